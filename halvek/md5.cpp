#include "halvek/md5.h"

namespace halvek {

void md5Init(MD5Context& context) { md5_init(&context.ctx); }

void md5Update(MD5Context& context, const void* data, size_t length) {
  if (length == 0) return;
  md5_update(&context.ctx, length, static_cast<const uint8_t*>(data));
}

void md5Final(unsigned char digest[kMD5DigestSize], MD5Context& context) {
  md5_digest(&context.ctx, kMD5DigestSize, digest);
}

void digestToHex(const unsigned char digest[kMD5DigestSize], char out[2 * kMD5DigestSize + 1]) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < kMD5DigestSize; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  out[2 * kMD5DigestSize] = '\0';
}

std::string digestToHex(const unsigned char digest[kMD5DigestSize]) {
  char out[2 * kMD5DigestSize + 1];
  digestToHex(digest, out);
  return std::string(out, 2 * kMD5DigestSize);
}

std::string md5Hex(std::string_view text) {
  MD5Context context;
  md5Init(context);
  md5Update(context, text.data(), text.size());
  unsigned char digest[kMD5DigestSize];
  md5Final(digest, context);
  return digestToHex(digest);
}

}  // namespace halvek
