// Stands in for a system without FFmpeg and spandsp: preloaded into the
// codec probe, it refuses to open their libraries.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
  static void* (*real)(const char*, int) = NULL;
  if (real == NULL) real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  if (file != NULL && (strstr(file, "libavcodec") != NULL || strstr(file, "libspandsp") != NULL)) return NULL;
  return real(file, mode);
}
