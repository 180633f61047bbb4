#pragma once
// MD5 (RFC 1321) for digest authentication. The arithmetic is Nettle's; this
// keeps the Init/Update/Final shape of the reference implementation.
#include <nettle/md5.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace halvek {

constexpr size_t kMD5DigestSize = 16;

struct MD5Context {
  md5_ctx ctx;
};

void md5Init(MD5Context& context);
void md5Update(MD5Context& context, const void* data, size_t length);
// Writes the 16-byte digest and leaves the context ready for a new message.
void md5Final(unsigned char digest[kMD5DigestSize], MD5Context& context);

// 32 lower-case hexadecimal digits and a terminator.
void digestToHex(const unsigned char digest[kMD5DigestSize], char out[2 * kMD5DigestSize + 1]);
std::string digestToHex(const unsigned char digest[kMD5DigestSize]);

// The hexadecimal MD5 of a text, as digest authentication uses it.
std::string md5Hex(std::string_view text);

}  // namespace halvek
