// ITU-T G.726 ADPCM, in the fixed-point arithmetic of the standard so that
// the code words match other conforming implementations bit for bit.
//
// The per-sample step is written without data-dependent branches (sign and
// clamp decisions become selects) and is instantiated once per rate, so the
// quantizer's levels are constants; a block keeps the state in locals.
#include "tesmar/g726.h"

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <type_traits>

namespace tesmar {
namespace {

// Per-rate tables of the standard: quantizer decision levels (log domain),
// reconstruction levels, scale factor multipliers W (already scaled to the
// yu arithmetic) and transition weights F, indexed by code.
template <int Bits>
struct Rate;

template <>
struct Rate<2> {
  static constexpr int levels[] = {261};
  static constexpr int dqln[] = {116, 365, 365, 116};
  static constexpr int wi[] = {-704, 14048, 14048, -704};
  static constexpr int fi[] = {0, 0xE00, 0xE00, 0};
};

template <>
struct Rate<3> {
  static constexpr int levels[] = {8, 218, 331};
  static constexpr int dqln[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
  static constexpr int wi[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
  static constexpr int fi[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};
};

template <>
struct Rate<4> {
  static constexpr int levels[] = {-124, 80, 178, 246, 300, 349, 400};
  static constexpr int dqln[] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
  static constexpr int wi[] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                               35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
  static constexpr int fi[] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};
};

template <>
struct Rate<5> {
  static constexpr int levels[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
  static constexpr int dqln[] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                                 566,   539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28,  -66, -2048};
  static constexpr int wi[] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,  4512,  5728,  7008,
                               8960,  11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960,  7008,
                               5728,  4512,  3200,  1856,  1312,  1280,  1248,  768,   448,   448};
  static constexpr int fi[] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                               0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                               0x200, 0x200, 0x200, 0x200, 0x200, 0,     0,     0,     0,     0};
};

// All of -1 when v is negative, else 0.
inline int signMask(int v) { return v >> 31; }

// Significant bits of v (0 .. 2^31 - 1); the low bit set keeps the count
// defined at zero without a test.
inline int bitWidth(int v) { return 31 - std::countl_zero((static_cast<unsigned>(v) << 1) | 1u); }

// Number of significant bits, capped at 15 like the standard's exponent.
inline int expOf(int mag) { return std::min(bitWidth(mag), 15); }

// FMULT: coefficient times a value in the 4-bit exponent, 6-bit mantissa
// format. The coefficient's magnitude has at most 14 bits, so the product's
// exponent lies in -19 .. 10 and one 64-bit shift covers both directions.
inline int fmult(int an, int srn) {
  const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  const int width = bitWidth(anmag);
  const int anmant = anmag == 0 ? 32 : (anmag << 6) >> width;
  const int wanexp = width + ((srn >> 6) & 0xF) - 19;
  const auto wanmant = static_cast<uint64_t>((anmant * (srn & 0x3F) + 0x30) >> 4);
  const int r = static_cast<int>(((wanmant << 19) >> (19 - wanexp)) & 0x7FFF);
  const int neg = signMask(an ^ srn);
  return (r ^ neg) - neg;
}

// The standard's signal words (SEZI, SEI, SR, DQSEZ) are 16-bit two's
// complement; sums wrap rather than grow.
inline int wrap16(int v) { return static_cast<int16_t>(v); }

// Magnitude (below 2^15) to the 4-bit exponent, 6-bit mantissa format; a
// zero magnitude has mantissa 32, and negatives carry the sign in bit 10.
inline int16_t toFloat(int mag, bool negative) {
  const int exp = expOf(mag);
  const int mant = mag == 0 ? 32 : (mag << 6) >> exp;
  return static_cast<int16_t>((exp << 6) + mant - (negative ? 0x400 : 0));
}

struct Estimate {
  int sez;  // from the zero predictor alone
  int se;   // full signal estimate
};

[[gnu::always_inline]] inline Estimate estimate(const G726State& s) {
  int zero = 0;
  for (int i = 0; i < 6; ++i) zero += fmult(s.b[i] >> 2, s.dq[i]);
  const int sezi = wrap16(zero);
  const int pole = wrap16(fmult(s.a[1] >> 2, s.sr[1]) + fmult(s.a[0] >> 2, s.sr[0]));
  return {sezi >> 1, wrap16(sezi + pole) >> 1};
}

// Mixes the fast and slow scale factors by the speed control. Once ap
// reaches 256 the weight stops at 64/64, which gives yu itself.
inline int stepSize(const G726State& s) {
  const int yl = s.yl >> 6;
  const int dif = s.yu - yl;
  const int al = std::min(s.ap >> 2, 64);
  return yl + (dif * al) / 64;  // rounds toward zero either side
}

// Position of the log-magnitude of d among the decision levels, mapped to
// a code: negatives count down from the top, and the lowest positive cell
// shares the top code (at 16 kbit/s it is code 0).
template <int Bits>
struct QuantizerTable {
  static constexpr int kLow = Rate<Bits>::levels[0] - 1;
  static constexpr int kHigh = std::end(Rate<Bits>::levels)[-1];
  // Cell of every log-magnitude from kLow to kHigh; the ends cover the rest.
  std::array<uint8_t, kHigh - kLow + 1> cell{};
  // Code of each cell, positive then negative.
  std::array<uint8_t, 2 * std::size(Rate<Bits>::levels) + 2> code{};

  constexpr QuantizerTable() {
    for (int dln = kLow; dln <= kHigh; ++dln) {
      int i = 0;
      for (int level : Rate<Bits>::levels) i += dln >= level ? 1 : 0;
      cell[static_cast<size_t>(dln - kLow)] = static_cast<uint8_t>(i);
    }
    constexpr int top = (1 << Bits) - 1;
    constexpr size_t cells = std::size(Rate<Bits>::levels) + 1;
    for (size_t i = 0; i < cells; ++i) {
      code[i] = static_cast<uint8_t>(i != 0 ? static_cast<int>(i) : (Bits == 2 ? 0 : top));
      code[cells + i] = static_cast<uint8_t>(top - static_cast<int>(i));
    }
  }
};

template <int Bits>
constexpr QuantizerTable<Bits> kQuantizer{};

template <int Bits>
inline int quantize(int d, int y) {
  constexpr const QuantizerTable<Bits>& q = kQuantizer<Bits>;
  const int neg = signMask(d);
  const int dqm = (d ^ neg) - neg;
  const int exp = expOf(dqm >> 1);
  const int mant = ((dqm << 7) >> exp) & 0x7F;
  const int dln = std::clamp((exp << 7) + mant - (y >> 2), q.kLow, q.kHigh);
  const int cell = q.cell[static_cast<size_t>(dln - q.kLow)];
  return q.code[static_cast<size_t>(cell + (neg & static_cast<int>(std::size(Rate<Bits>::levels) + 1)))];
}

// Quantized difference from a code: the magnitude in bits 0-14 and, for a
// negative code, minus 0x8000 so that the word's sign is the code's.
template <int Bits>
inline int reconstruct(int code, int y) {
  const int dql = Rate<Bits>::dqln[code] + (y >> 2);
  const int dqlPos = std::max(dql, 0);
  const int dex = (dqlPos >> 7) & 15;
  const int dqt = 128 + (dqlPos & 127);
  const int mag = ((dqt << 7) >> (14 - dex)) & ~signMask(dql);
  return mag - ((code >> (Bits - 1)) << 15);
}

template <int Bits>
[[gnu::always_inline]] inline void update(G726State& s, int code, int y, int dq, int sr, int dqsez) {
  const int pk0 = dqsez < 0 ? 1 : 0;
  const int mag = dq & 0x7FFF;
  const int wi = Rate<Bits>::wi[code];
  const int fi = Rate<Bits>::fi[code];

  // Transition detection from the locked scale factor.
  const int ylint = s.yl >> 15;
  const int ylfrac = (s.yl >> 10) & 0x1F;
  const int thr2 = ylint > 9 ? 31 << 10 : (32 + ylfrac) << ylint;
  const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  const bool tr = s.td != 0 && mag > dqthr;

  s.yu = std::clamp(y + ((wi - y) >> 5), 544, 5120);
  s.yl += s.yu + ((-s.yl) >> 6);

  int a2p = 0;
  if (tr) {  // rare: a tone ended
    s.a[0] = s.a[1] = 0;
    for (int& b : s.b) b = 0;
  } else {
    const int pks1 = pk0 ^ s.pk[0];
    const int fa1 = pks1 != 0 ? s.a[0] : -s.a[0];
    const int step2 = (std::clamp(fa1, -8192, 8191) >> 5) + ((pk0 ^ s.pk[1]) != 0 ? -0x80 : 0x80);
    // a2 stays within +-12288 even when only the leak applies.
    a2p = std::clamp(s.a[1] - (s.a[1] >> 7) + (dqsez != 0 ? step2 : 0), -12288, 12288);
    s.a[1] = a2p;

    const int step1 = dqsez == 0 ? 0 : (pks1 == 0 ? 192 : -192);
    // Keep the pole pair stable.
    const int a1ul = 15360 - a2p;
    s.a[0] = std::clamp(s.a[0] - (s.a[0] >> 8) + step1, -a1ul, a1ul);

    constexpr int leak = Bits == 5 ? 9 : 8;
    const int sign = mag != 0 ? 128 : 0;
    for (int i = 0; i < 6; ++i) {
      const int step = signMask(dq ^ s.dq[i]) != 0 ? -sign : sign;
      s.b[i] += step - (s.b[i] >> leak);
    }
  }

  for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
  s.dq[0] = toFloat(mag, dq < 0);
  s.sr[1] = s.sr[0];
  // -32768 has no 15-bit magnitude and is kept as a negative zero.
  s.sr[0] = toFloat((sr < 0 ? -sr : sr) & 0x7FFF, sr < 0);

  s.pk[1] = s.pk[0];
  s.pk[0] = pk0;

  s.td = a2p < -11776 ? 1 : 0;  // a2p is 0 after a transition

  // Adaptation speed control.
  s.dms += (fi - s.dms) >> 5;
  s.dml += ((fi << 2) - s.dml) >> 7;
  const int diff = (s.dms << 2) - s.dml;
  const bool changing = (y < 1536) | (s.td == 1) | ((diff < 0 ? -diff : diff) >= (s.dml >> 3));
  const int ap = s.ap + (changing ? (0x200 - s.ap) >> 4 : (-s.ap) >> 4);
  s.ap = tr ? 256 : ap;
}

// Reconstructed signal from the estimate and the quantized difference,
// then the adaptation; returns sr.
template <int Bits>
[[gnu::always_inline]] inline int finish(G726State& s, const Estimate& e, int code, int y) {
  constexpr int srMask = Bits == 5 ? 0x7FFF : 0x3FFF;
  const int dq = reconstruct<Bits>(code, y);
  const int neg = signMask(dq);
  const int part = dq & (srMask | ~neg);  // a negative dq counts srMask bits
  const int sr = wrap16(e.se + ((part ^ neg) - neg));
  update<Bits>(s, code, y, dq, sr, wrap16(sr + e.sez - e.se));
  return sr;
}

template <int Bits>
[[gnu::always_inline]] inline int encodeOne(G726State& s, int16_t sample) {
  const int sl = sample >> 2;  // the codec runs on a 14-bit signal
  const Estimate e = estimate(s);
  const int y = stepSize(s);
  const int code = quantize<Bits>(sl - e.se, y);
  finish<Bits>(s, e, code, y);
  return code;
}

template <int Bits>
[[gnu::always_inline]] inline int16_t decodeOne(G726State& s, int code) {
  code &= (1 << Bits) - 1;
  const Estimate e = estimate(s);
  const int sr = finish<Bits>(s, e, code, stepSize(s));
  // sr can exceed 14 bits on overload; saturate rather than wrap.
  return static_cast<int16_t>(std::clamp(sr * 4, -32768, 32767));
}

// The state lives in a local for the block so that the output stores
// (which may alias anything) do not force it back to memory every sample.
template <int Bits>
void encodeBlock(G726State& state, const int16_t* samples, size_t count, uint8_t* codes) {
  G726State s = state;
  for (size_t i = 0; i < count; ++i) codes[i] = static_cast<uint8_t>(encodeOne<Bits>(s, samples[i]));
  state = s;
}

template <int Bits>
void decodeBlock(G726State& state, const uint8_t* codes, size_t count, int16_t* samples) {
  G726State s = state;
  for (size_t i = 0; i < count; ++i) samples[i] = decodeOne<Bits>(s, codes[i]);
  state = s;
}

// Runs f with the rate as a compile-time constant; false for a bad bits.
template <typename F>
bool withRate(int bits, F&& f) {
  switch (bits) {
    case 2: f(std::integral_constant<int, 2>{}); return true;
    case 3: f(std::integral_constant<int, 3>{}); return true;
    case 4: f(std::integral_constant<int, 4>{}); return true;
    case 5: f(std::integral_constant<int, 5>{}); return true;
    default: return false;
  }
}

}  // namespace

int g726Encode(G726State& state, int16_t sample, int bits) {
  int code = 0;
  withRate(bits, [&](auto rate) { code = encodeOne<decltype(rate)::value>(state, sample); });
  return code;
}

int16_t g726Decode(G726State& state, int code, int bits) {
  int16_t sample = 0;
  withRate(bits, [&](auto rate) { sample = decodeOne<decltype(rate)::value>(state, code); });
  return sample;
}

size_t g726EncodeBlock(G726State& state, const int16_t* samples, size_t count, int bits, uint8_t* codes) {
  const bool ok =
      withRate(bits, [&](auto rate) { encodeBlock<decltype(rate)::value>(state, samples, count, codes); });
  return ok ? count : 0;
}

size_t g726DecodeBlock(G726State& state, const uint8_t* codes, size_t count, int bits, int16_t* samples) {
  const bool ok =
      withRate(bits, [&](auto rate) { decodeBlock<decltype(rate)::value>(state, codes, count, samples); });
  return ok ? count : 0;
}

size_t g726PackedBytes(size_t count, int bits) {
  if (bits < 2 || bits > 5) return 0;
  return (count * static_cast<size_t>(bits) + 7) / 8;
}

size_t g726Pack(const uint8_t* codes, size_t count, int bits, uint8_t* out) {
  if (bits < 2 || bits > 5) return 0;
  const unsigned mask = (1u << bits) - 1;
  unsigned acc = 0;
  int held = 0;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    acc |= (codes[i] & mask) << held;
    held += bits;
    if (held >= 8) {
      out[n++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
  if (held > 0) out[n++] = static_cast<uint8_t>(acc);
  return n;
}

size_t g726Unpack(const uint8_t* bytes, size_t length, int bits, uint8_t* codes, size_t capacity) {
  if (bits < 2 || bits > 5) return 0;
  const unsigned mask = (1u << bits) - 1;
  size_t total = length * 8 / static_cast<size_t>(bits);
  if (total > capacity) total = capacity;
  unsigned acc = 0;
  int held = 0;
  size_t in = 0;
  for (size_t i = 0; i < total; ++i) {
    if (held < bits) {
      acc |= static_cast<unsigned>(bytes[in++]) << held;
      held += 8;
    }
    codes[i] = static_cast<uint8_t>(acc & mask);
    acc >>= bits;
    held -= bits;
  }
  return total;
}

}  // namespace tesmar
