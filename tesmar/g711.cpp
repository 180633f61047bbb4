// ITU-T G.711 A-law and u-law.
#include "tesmar/g711.h"

#include <array>
#include <bit>

namespace tesmar {
namespace {

constexpr uint8_t computeA(int16_t sample) {
  int v = sample >> 3;
  int mask = 0xD5;
  if (sample < 0) {
    v = ~v;  // one's complement keeps -1 and 0 in the same (lowest) level
    mask = 0x55;
  }
  // v is 0..0xFFF here, so it always falls in one of the 8 segments.
  const int width = std::bit_width(static_cast<unsigned>(v));
  const int seg = width > 5 ? width - 5 : 0;
  const int shift = seg < 2 ? 1 : seg;
  return static_cast<uint8_t>(((seg << 4) | ((v >> shift) & 0x0F)) ^ mask);
}

constexpr int16_t computeDecodeA(uint8_t code) {
  const int a = code ^ 0x55;
  int t = (a & 0x0F) << 4;
  const int seg = (a >> 4) & 7;
  if (seg == 0) {
    t += 8;
  } else if (seg == 1) {
    t += 0x108;
  } else {
    t = (t + 0x108) << (seg - 1);
  }
  return static_cast<int16_t>((code & 0x80) ? t : -t);
}

constexpr uint8_t computeU(int16_t sample) {
  int v = sample >> 2;
  int mask = 0xFF;
  if (sample < 0) {
    v = -v;
    mask = 0x7F;
  }
  if (v > 8159) v = 8159;
  v += 33;
  const int width = std::bit_width(static_cast<unsigned>(v));
  const int seg = width > 6 ? width - 6 : 0;
  if (seg > 7) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

constexpr int16_t computeDecodeU(uint8_t code) {
  const int u = ~code & 0xFF;
  const int t = (((u & 0x0F) << 3) + 0x84) << ((u >> 4) & 7);
  return static_cast<int16_t>((code & 0x80) ? t - 0x84 : 0x84 - t);
}

// The encoders only look at the sample's top 13 (A-law) or 14 (u-law) bits,
// so small tables over those bits give the same codes as the arithmetic
// without its per-sample branches.
template <int kDrop>
constexpr auto makeEncodeTable(uint8_t (*encode)(int16_t)) {
  std::array<uint8_t, (1 << (16 - kDrop))> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = encode(static_cast<int16_t>(static_cast<uint16_t>(i << kDrop)));
  }
  return t;
}

constexpr auto makeDecodeTable(int16_t (*decode)(uint8_t)) {
  std::array<int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = decode(static_cast<uint8_t>(i));
  return t;
}

constexpr auto kEncodeA = makeEncodeTable<3>(computeA);
constexpr auto kEncodeU = makeEncodeTable<2>(computeU);
constexpr auto kDecodeA = makeDecodeTable(computeDecodeA);
constexpr auto kDecodeU = makeDecodeTable(computeDecodeU);

inline uint8_t encodeA(int16_t sample) { return kEncodeA[static_cast<uint16_t>(sample) >> 3]; }
inline uint8_t encodeU(int16_t sample) { return kEncodeU[static_cast<uint16_t>(sample) >> 2]; }
inline int16_t decodeA(uint8_t code) { return kDecodeA[code]; }
inline int16_t decodeU(uint8_t code) { return kDecodeU[code]; }

}  // namespace

uint8_t linearToAlaw(int16_t sample) { return encodeA(sample); }
int16_t alawToLinear(uint8_t code) { return decodeA(code); }
uint8_t linearToUlaw(int16_t sample) { return encodeU(sample); }
int16_t ulawToLinear(uint8_t code) { return decodeU(code); }

void alawEncode(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) codes[i] = encodeA(samples[i]);
}

void alawDecode(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = decodeA(codes[i]);
}

void ulawEncode(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) codes[i] = encodeU(samples[i]);
}

void ulawDecode(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = decodeU(codes[i]);
}

}  // namespace tesmar
