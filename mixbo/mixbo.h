#pragma once
// Public C interface of libmixbo.so, the set-up wizard library.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIXBO_API __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif
