#pragma once
// A small library for the loader's tests. Its export list is generated from
// this header as the real libraries' are; the layout below holds what the
// generator must read right (and what it must not take for an export).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXPROBE_API __attribute__((visibility("default")))
#define QXPROBE_DECLARE(name) \
  QXPROBE_API int32_t name(void)

typedef int32_t (*QxProbeCallback)(int32_t value);

/* QXPROBE_API int32_t probeInBlockComment(void);
   QXPROBE_API int32_t probeInBlockCommentToo(void); */
// QXPROBE_API int32_t probeInLineComment(void);
QXPROBE_API int32_t probeAdd(int32_t a, int32_t b);
QXPROBE_API const char*
    probeName(void);
QXPROBE_API QxProbeCallback probeCallback(void);
QXPROBE_API int32_t *probeCounter(uint32_t index, const char text[16]);

#ifdef __cplusplus
}
#endif
