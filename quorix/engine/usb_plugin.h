/* USB handset plug-ins for Quorix: what a plug-in library exports and what
 * the phone hands it. Plain C, for plug-in writers; the phone includes it
 * too.
 *
 * A plug-in is a shared library (a ".so" file) in the folder "USB/" of the
 * installation. The phone lists a library only when it exports all eight
 * functions below with C linkage and DeviceGetInfo returns 0. The folder
 * must not be writable by group or others: the phone refuses to load
 * anything from such a folder.
 *
 * Calls come on the phone's main thread. The key callback may be called
 * from any thread of the plug-in, until DeviceShutDown has returned; a
 * plug-in running a thread of its own stops it in DeviceShutDown. */
#ifndef QUORIX_USB_PLUGIN_H
#define QUORIX_USB_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a plug-in says about its device. The texts are 8-bit, NUL-terminated
 * or filling their field. 292 bytes. */
typedef struct TUSBDevicePluginInfo {
  char DeviceID[32];
  char Manufacturer[128];
  char DeviceName[128];
  uint16_t MajorVersion;
  uint16_t MinorVersion;
} TUSBDevicePluginInfo;

#ifdef __cplusplus
static_assert(sizeof(TUSBDevicePluginInfo) == 292, "TUSBDevicePluginInfo is 292 bytes");
#else
_Static_assert(sizeof(TUSBDevicePluginInfo) == 292, "TUSBDevicePluginInfo is 292 bytes");
#endif

/* The phone's key callback: one key code of the table below. */
typedef void (*TUSBKeyCallback)(int32_t key);

/* Key codes. */
enum {
  QX_USB_KEY_0 = 0, /* .. 9: the digits */
  QX_USB_KEY_STAR = 10,
  QX_USB_KEY_HASH = 11,
  QX_USB_KEY_CONTACTS = 21,
  QX_USB_KEY_SETTINGS = 22,
  QX_USB_KEY_OFF_HOOK = 23, /* answers a ringing call, or dials */
  QX_USB_KEY_HANG_UP = 24,
  QX_USB_KEY_BACKSPACE = 30,
  QX_USB_KEY_SETTINGS2 = 32,
  QX_USB_KEY_LINE = 37, /* answers a ringing or held line, else hangs up */
  QX_USB_KEY_LEFT = 58,
  QX_USB_KEY_RIGHT = 59,
  QX_USB_KEY_UP = 60,
  QX_USB_KEY_DOWN = 61
};

/* Line signals handed to ExtSignal whenever a call changes its state. */
enum {
  QX_USB_SIGNAL_OFFERING = 1, /* a call rings */
  QX_USB_SIGNAL_CONNECTED = 2,
  QX_USB_SIGNAL_IDLE = 3,
  QX_USB_SIGNAL_DIALING = 4 /* dial tone, dialing, ring-back, proceeding */
};

/* Ring permission handed to DeviceRingAllowed. */
enum { QX_USB_RING_ALLOWED = -1, QX_USB_RING_NOT_ALLOWED = 0 };

/* The eight exports, as the phone calls them. */
/* Fills info; 0 when the device is there. Called while the phone lists the
 * plug-ins, with the library loaded only for that call. */
int32_t DeviceGetInfo(TUSBDevicePluginInfo* info);
/* Starts the device; 0 on success. reserved is always an empty text;
 * folder is the plug-in folder, ending in "/"; languageId is the phone's
 * language (a Windows LCID, -1 when none). */
int32_t DeviceInit(TUSBKeyCallback callback, const char* reserved, const char* folder, int32_t languageId);
/* Stops the device; no key may be sent once it returned. */
int32_t DeviceShutDown(void);
/* Shows the plug-in's own configuration; the result is the phone's too. */
int32_t DeviceConfig(void);
/* Shows the plug-in's help. Called with the library loaded only for it. */
int32_t DeviceHelp(void);
/* A line signal (QX_USB_SIGNAL_*). */
int32_t ExtSignal(int32_t signal);
/* The caller's number or name of a ringing call; the phone does not call it
 * yet, but a plug-in must export it. */
int32_t ExtSignalCallerID(const char* callerId);
/* Whether the device may ring (QX_USB_RING_*). */
int32_t DeviceRingAllowed(int32_t allowed);

#ifdef __cplusplus
}
#endif

#endif /* QUORIX_USB_PLUGIN_H */
