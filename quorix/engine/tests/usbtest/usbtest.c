/* A USB handset plug-in for the tests. Every call is appended to "usbtest.log"
 * in the library's own folder as one line, "<library file> <call>", so
 * tests see what the phone did with which copy. Optional settings come from
 * "<library file without .so>.cfg" beside it, one "key=value" a line:
 *   id, name, manufacturer  the device texts (id "usbtest" by default)
 *   major, minor            the version (1.2 by default)
 *   getinfo, init, config   the results of those calls (0 by default)
 * UsbTestPressKeys presses keys on a thread of the plug-in's own, as a
 * handset's driver does; DeviceShutDown waits for it.
 * Built without USBTEST_NO_EXTCID it has all eight exports; with it, one is
 * missing. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorix/engine/usb_plugin.h"

#define EXPORT __attribute__((visibility("default")))

static TUSBKeyCallback g_callback;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_t g_thread;
static int g_threadRunning;
static int32_t g_keys[16];
static int g_keyCount;

/* The folder and file name of this library. */
static void SelfPath(char* folder, size_t folderSize, char* file, size_t fileSize) {
  Dl_info info;
  memset(&info, 0, sizeof info);
  const char* path = dladdr((void*)&SelfPath, &info) && info.dli_fname ? info.dli_fname : "./usbtest.so";
  const char* slash = strrchr(path, '/');
  size_t n = slash ? (size_t)(slash - path) : 1;
  if (n >= folderSize) n = folderSize - 1;
  memcpy(folder, slash ? path : ".", n);
  folder[n] = 0;
  snprintf(file, fileSize, "%s", slash ? slash + 1 : path);
}

static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Log(const char* format, ...) {
  char folder[4096], file[256], path[4400], text[1024];
  SelfPath(folder, sizeof folder, file, sizeof file);
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  snprintf(path, sizeof path, "%s/usbtest.log", folder);
  pthread_mutex_lock(&g_lock);
  FILE* f = fopen(path, "a");
  if (f) {
    fprintf(f, "%s %s\n", file, text);
    fclose(f);
  }
  pthread_mutex_unlock(&g_lock);
}

/* The value of key in this copy's settings file, or fallback. */
static void Setting(const char* key, const char* fallback, char* out, size_t size) {
  char folder[4096], file[256], path[4400], line[512];
  snprintf(out, size, "%s", fallback);
  SelfPath(folder, sizeof folder, file, sizeof file);
  char* dot = strstr(file, ".so");
  if (dot) *dot = 0;
  snprintf(path, sizeof path, "%s/%s.cfg", folder, file);
  FILE* f = fopen(path, "r");
  if (!f) return;
  const size_t keyLength = strlen(key);
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
      snprintf(out, size, "%s", line + keyLength + 1);
      break;
    }
  }
  fclose(f);
}

static int32_t IntSetting(const char* key, int32_t fallback) {
  char text[64], def[32];
  snprintf(def, sizeof def, "%d", fallback);
  Setting(key, def, text, sizeof text);
  return (int32_t)strtol(text, NULL, 10);
}

/* Copies text into a field, NUL-terminated only when it is shorter. */
static void Field(char* field, size_t size, const char* text) {
  const size_t n = strlen(text);
  memset(field, 0, size);
  memcpy(field, text, n < size ? n : size);
}

EXPORT int32_t DeviceGetInfo(TUSBDevicePluginInfo* info) {
  char text[256];
  Log("DeviceGetInfo");
  if (!info) return 1;
  Setting("id", "usbtest", text, sizeof text);
  Field(info->DeviceID, sizeof info->DeviceID, text);
  Setting("manufacturer", "Quorix tests", text, sizeof text);
  Field(info->Manufacturer, sizeof info->Manufacturer, text);
  Setting("name", "Test handset", text, sizeof text);
  Field(info->DeviceName, sizeof info->DeviceName, text);
  info->MajorVersion = (uint16_t)IntSetting("major", 1);
  info->MinorVersion = (uint16_t)IntSetting("minor", 2);
  return IntSetting("getinfo", 0);
}

EXPORT int32_t DeviceInit(TUSBKeyCallback callback, const char* reserved, const char* folder, int32_t languageId) {
  Log("DeviceInit reserved=\"%s\" folder=\"%s\" language=%d callback=%s", reserved ? reserved : "(null)",
      folder ? folder : "(null)", languageId, callback ? "set" : "none");
  g_callback = callback;
  return IntSetting("init", 0);
}

static void* PressKeys(void* unused) {
  (void)unused;
  for (int i = 0; i < g_keyCount; ++i) {
    Log("press %d", g_keys[i]);
    if (g_callback) g_callback(g_keys[i]);
  }
  return NULL;
}

static void JoinKeyThread(void) {
  if (g_threadRunning) pthread_join(g_thread, NULL);
  g_threadRunning = 0;
}

EXPORT int32_t DeviceShutDown(void) {
  JoinKeyThread();
  Log("DeviceShutDown");
  g_callback = NULL;
  return 0;
}

EXPORT int32_t DeviceConfig(void) {
  Log("DeviceConfig");
  return IntSetting("config", 0);
}

EXPORT int32_t DeviceHelp(void) {
  Log("DeviceHelp");
  return 0;
}

EXPORT int32_t ExtSignal(int32_t signal) {
  Log("ExtSignal %d", signal);
  return 0;
}

#ifndef USBTEST_NO_EXTCID
EXPORT int32_t ExtSignalCallerID(const char* callerId) {
  Log("ExtSignalCallerID %s", callerId ? callerId : "(null)");
  return 0;
}
#endif

EXPORT int32_t DeviceRingAllowed(int32_t allowed) {
  Log("DeviceRingAllowed %d", allowed);
  return 0;
}

/* For the tests: presses count keys, in order, on a new thread of the
 * plug-in; waits for an earlier run first. 0 when the thread started. */
EXPORT int32_t UsbTestPressKeys(const int32_t* keys, int32_t count) {
  JoinKeyThread();
  if (count < 0 || count > (int32_t)(sizeof g_keys / sizeof g_keys[0])) return 1;
  memcpy(g_keys, keys, (size_t)count * sizeof keys[0]);
  g_keyCount = count;
  if (pthread_create(&g_thread, NULL, PressKeys, NULL) != 0) return 1;
  g_threadRunning = 1;
  return 0;
}

/* For the tests: waits until the keys were pressed. */
EXPORT void UsbTestWaitKeys(void) { JoinKeyThread(); }
