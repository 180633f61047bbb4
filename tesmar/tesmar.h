#pragma once
// Public C interface of libtesmar.so, the media library.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TESMAR_API __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif
