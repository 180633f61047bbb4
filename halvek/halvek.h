#pragma once
// Public C interface of libhalvek.so, the SIP stack library.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HALVEK_API __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif
