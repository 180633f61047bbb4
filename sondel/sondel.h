#pragma once
// Public C interface of libsondel.so, the audio device library.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SONDEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif
