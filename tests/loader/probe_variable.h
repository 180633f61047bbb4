#pragma once
// An exported variable: the generator must refuse it, since the loader
// binds functions only.
#define QXPROBE_API __attribute__((visibility("default")))
QXPROBE_API int probeFunction(void);
QXPROBE_API extern int probeVariable;
