// The probe library. Built whole, and built short (QXPROBE_SHORT) without
// probeName and probeCounter, as a library that lacks exports its header
// declares.
#include "tests/loader/probe.h"

#include <stddef.h>

static int32_t twice(int32_t value) { return 2 * value; }

int32_t probeAdd(int32_t a, int32_t b) { return a + b; }

#ifndef QXPROBE_SHORT
const char* probeName(void) { return "probe"; }
#endif

QxProbeCallback probeCallback(void) { return twice; }

#ifndef QXPROBE_SHORT
static int32_t g_counters[4];

int32_t* probeCounter(uint32_t index, const char text[16]) {
  (void)text;
  return index < 4 ? &g_counters[index] : NULL;
}
#endif
