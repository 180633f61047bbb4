#pragma once
// Random values for branches, tags, Call-IDs, SSRCs, nonces and cipher
// nonces: always from the kernel (getrandom), never from a seeded rand().
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/export.h"

namespace qx {

// Fills buffer with len random bytes. Aborts the process when the kernel
// cannot supply them: there is no safe fallback for key material.
QX_PLATFORM_API void randomBytes(void* buffer, size_t len);
QX_PLATFORM_API uint32_t randomU32();
QX_PLATFORM_API uint64_t randomU64();
// A value in [0, bound) without modulo bias; 0 for bound 0.
QX_PLATFORM_API uint32_t randomBelow(uint32_t bound);
// byteCount random bytes as lower-case hexadecimal text.
QX_PLATFORM_API std::string randomHex(size_t byteCount);

}  // namespace qx
