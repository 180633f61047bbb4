#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx {

void randomBytes(void* buffer, size_t len) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (len > 0) {
    const ssize_t got = getrandom(out, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "qxplatform: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += got;
    len -= static_cast<size_t>(got);
  }
}

uint32_t randomU32() {
  uint32_t v = 0;
  randomBytes(&v, sizeof v);
  return v;
}

uint64_t randomU64() {
  uint64_t v = 0;
  randomBytes(&v, sizeof v);
  return v;
}

uint32_t randomBelow(uint32_t bound) {
  if (bound == 0) return 0;
  // Values below 2^32 mod bound would make the low results more likely;
  // draw again when one comes up.
  const uint32_t threshold = static_cast<uint32_t>(-bound) % bound;
  for (;;) {
    const uint32_t r = randomU32();
    if (r >= threshold) return r % bound;
  }
}

std::string randomHex(size_t byteCount) {
  static const char kDigits[] = "0123456789abcdef";
  unsigned char chunk[64];
  std::string text;
  text.reserve(byteCount * 2);
  while (byteCount > 0) {
    const size_t n = byteCount < sizeof chunk ? byteCount : sizeof chunk;
    randomBytes(chunk, n);
    for (size_t i = 0; i < n; ++i) {
      text.push_back(kDigits[chunk[i] >> 4]);
      text.push_back(kDigits[chunk[i] & 0x0f]);
    }
    byteCount -= n;
  }
  return text;
}

}  // namespace qx
