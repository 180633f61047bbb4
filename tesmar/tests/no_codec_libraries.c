// Stands in for a system without FFmpeg, spandsp, libgsm, libspeex and
// bcg729: preloaded into the codec probe, it refuses to open their
// libraries (not speexdsp's).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
  static void* (*real)(const char*, int) = NULL;
  if (real == NULL) real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  static const char* const refused[] = {"libavcodec", "libspandsp", "libgsm.so", "libspeex.so", "libbcg729.so"};
  for (size_t i = 0; file != NULL && i < sizeof refused / sizeof refused[0]; ++i)
    if (strstr(file, refused[i]) != NULL) return NULL;
  return real(file, mode);
}
