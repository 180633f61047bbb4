// ITU-T G.726 ADPCM, in the fixed-point arithmetic of the standard so that
// the code words match other conforming implementations bit for bit.
#include "tesmar/g726.h"

#include <bit>

namespace tesmar {
namespace {

// Per-rate tables of the standard: quantizer decision levels (log domain),
// reconstruction levels, scale factor multipliers W (already scaled to the
// yu arithmetic) and transition weights F, indexed by code.
struct Rate {
  const int* levels;
  int levelCount;
  const int* dqln;
  const int* wi;
  const int* fi;
  int signBit;
  int srMask;  // magnitude of a negative dq when forming sr
};

constexpr int kLevels16[] = {261};
constexpr int kDqln16[] = {116, 365, 365, 116};
constexpr int kW16[] = {-704, 14048, 14048, -704};
constexpr int kF16[] = {0, 0xE00, 0xE00, 0};

constexpr int kLevels24[] = {8, 218, 331};
constexpr int kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int kW24[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int kF24[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int kLevels32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int kDqln32[] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int kW32[] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                        35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
constexpr int kF32[] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr int kLevels40[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
constexpr int kDqln40[] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566,
                           566,   539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int kW40[] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,  4512,  5728,  7008,
                        8960,  11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960,  7008,
                        5728,  4512,  3200,  1856,  1312,  1280,  1248,  768,   448,   448};
constexpr int kF40[] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                        0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                        0x200, 0x200, 0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

constexpr Rate kRates[4] = {
    {kLevels16, 1, kDqln16, kW16, kF16, 0x02, 0x3FFF},
    {kLevels24, 3, kDqln24, kW24, kF24, 0x04, 0x3FFF},
    {kLevels32, 7, kDqln32, kW32, kF32, 0x08, 0x3FFF},
    {kLevels40, 15, kDqln40, kW40, kF40, 0x10, 0x7FFF},
};

inline const Rate* rateFor(int bits) { return (bits >= 2 && bits <= 5) ? &kRates[bits - 2] : nullptr; }

// Number of significant bits, capped at 15 like the standard's exponent.
inline int expOf(int mag) {
  const int w = std::bit_width(static_cast<unsigned>(mag));
  return w > 15 ? 15 : w;
}

// FMULT: coefficient times a value in the 4-bit exponent, 6-bit mantissa format.
inline int fmult(int an, int srn) {
  const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  const int anexp = expOf(anmag) - 6;
  const int anmant = anmag == 0 ? 32 : (anexp >= 0 ? anmag >> anexp : anmag << -anexp);
  const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
  const int wanmant = (anmant * (srn & 0x3F) + 0x30) >> 4;
  const int r = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
  return ((an ^ srn) < 0) ? -r : r;
}

// The standard's signal words (SEZI, SEI, SR, DQSEZ) are 16-bit two's
// complement; sums wrap rather than grow.
inline int wrap16(int v) { return static_cast<int16_t>(v); }

inline int predictorZero(const G726State& s) {
  int sum = 0;
  for (int i = 0; i < 6; ++i) sum += fmult(s.b[i] >> 2, s.dq[i]);
  return wrap16(sum);
}

inline int predictorPole(const G726State& s) {
  return wrap16(fmult(s.a[1] >> 2, s.sr[1]) + fmult(s.a[0] >> 2, s.sr[0]));
}

struct Estimate {
  int sez;  // from the zero predictor alone
  int se;   // full signal estimate
};

inline Estimate estimate(const G726State& s) {
  const int sezi = predictorZero(s);
  return {sezi >> 1, wrap16(sezi + predictorPole(s)) >> 1};
}

inline int stepSize(const G726State& s) {
  if (s.ap >= 256) return s.yu;
  int y = s.yl >> 6;
  const int dif = s.yu - y;
  const int al = s.ap >> 2;
  if (dif > 0) {
    y += (dif * al) >> 6;
  } else if (dif < 0) {
    y += (dif * al + 0x3F) >> 6;
  }
  return y;
}

inline int quantize(int d, int y, const Rate& r) {
  const int dqm = d < 0 ? -d : d;
  const int exp = expOf(dqm >> 1);
  const int mant = ((dqm << 7) >> exp) & 0x7F;
  const int dln = (exp << 7) + mant - (y >> 2);
  int i = 0;
  while (i < r.levelCount && dln >= r.levels[i]) ++i;
  const int top = (r.levelCount << 1) + 1;
  if (d < 0) return top - i;
  return i == 0 ? top : i;
}

inline int reconstruct(bool negative, int dqln, int y) {
  const int dql = dqln + (y >> 2);
  if (dql < 0) return negative ? -0x8000 : 0;
  const int dex = (dql >> 7) & 15;
  const int dqt = 128 + (dql & 127);
  const int dq = (dqt << 7) >> (14 - dex);
  return negative ? dq - 0x8000 : dq;
}

// Magnitude to the 4-bit exponent, 6-bit mantissa format; negatives carry
// the sign in bit 10.
inline int16_t toFloat(int mag, bool negative) {
  const int exp = expOf(mag);
  const int f = (exp << 6) + ((mag << 6) >> exp);
  return static_cast<int16_t>(negative ? f - 0x400 : f);
}

void update(G726State& s, int bits, int y, int wi, int fi, int dq, int sr, int dqsez) {
  const int pk0 = dqsez < 0 ? 1 : 0;
  const int mag = dq & 0x7FFF;

  // Transition detection from the locked scale factor.
  const int ylint = s.yl >> 15;
  const int ylfrac = (s.yl >> 10) & 0x1F;
  const int thr1 = (32 + ylfrac) << ylint;
  const int thr2 = ylint > 9 ? 31 << 10 : thr1;
  const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  const bool tr = s.td != 0 && mag > dqthr;

  s.yu = y + ((wi - y) >> 5);
  if (s.yu < 544) {
    s.yu = 544;
  } else if (s.yu > 5120) {
    s.yu = 5120;
  }
  s.yl += s.yu + ((-s.yl) >> 6);

  int a2p = 0;
  if (tr) {
    s.a[0] = s.a[1] = 0;
    for (int& b : s.b) b = 0;
  } else {
    const int pks1 = pk0 ^ s.pk[0];
    a2p = s.a[1] - (s.a[1] >> 7);
    if (dqsez != 0) {
      const int fa1 = pks1 ? s.a[0] : -s.a[0];
      if (fa1 < -8191) {
        a2p -= 0x100;
      } else if (fa1 > 8191) {
        a2p += 0xFF;
      } else {
        a2p += fa1 >> 5;
      }
      if (pk0 ^ s.pk[1]) {
        if (a2p <= -12160) {
          a2p = -12288;
        } else if (a2p >= 12416) {
          a2p = 12288;
        } else {
          a2p -= 0x80;
        }
      } else if (a2p <= -12416) {
        a2p = -12288;
      } else if (a2p >= 12160) {
        a2p = 12288;
      } else {
        a2p += 0x80;
      }
    }
    s.a[1] = a2p;

    s.a[0] -= s.a[0] >> 8;
    if (dqsez != 0) s.a[0] += pks1 == 0 ? 192 : -192;
    // Keep the pole pair stable.
    const int a1ul = 15360 - a2p;
    if (s.a[0] < -a1ul) {
      s.a[0] = -a1ul;
    } else if (s.a[0] > a1ul) {
      s.a[0] = a1ul;
    }

    const int leak = bits == 5 ? 9 : 8;
    for (int i = 0; i < 6; ++i) {
      s.b[i] -= s.b[i] >> leak;
      if (mag != 0) s.b[i] += ((dq ^ s.dq[i]) >= 0) ? 128 : -128;
    }
  }

  for (int i = 5; i > 0; --i) s.dq[i] = s.dq[i - 1];
  if (mag == 0) {
    s.dq[0] = static_cast<int16_t>(dq >= 0 ? 0x20 : 0xFC20 - 0x10000);
  } else {
    s.dq[0] = toFloat(mag, dq < 0);
  }

  s.sr[1] = s.sr[0];
  if (sr == 0) {
    s.sr[0] = 0x20;
  } else if (sr > 0) {
    s.sr[0] = toFloat(sr, false);
  } else if (sr > -32768) {
    s.sr[0] = toFloat(-sr, true);
  } else {
    s.sr[0] = static_cast<int16_t>(0xFC20 - 0x10000);
  }

  s.pk[1] = s.pk[0];
  s.pk[0] = pk0;

  s.td = (!tr && a2p < -11776) ? 1 : 0;

  // Adaptation speed control.
  s.dms += (fi - s.dms) >> 5;
  s.dml += ((fi << 2) - s.dml) >> 7;
  if (tr) {
    s.ap = 256;
  } else {
    const int diff = (s.dms << 2) - s.dml;
    const bool changing = y < 1536 || s.td == 1 || (diff < 0 ? -diff : diff) >= (s.dml >> 3);
    s.ap += changing ? (0x200 - s.ap) >> 4 : (-s.ap) >> 4;
  }
}

}  // namespace

int g726Encode(G726State& state, int16_t sample, int bits) {
  const Rate* r = rateFor(bits);
  if (r == nullptr) return 0;
  const int sl = sample >> 2;  // the codec runs on a 14-bit signal
  const auto [sez, se] = estimate(state);
  const int d = sl - se;
  const int y = stepSize(state);
  int code = quantize(d, y, *r);
  // The 2-bit quantizer only has three levels; the fourth is made here.
  if (bits == 2 && code == 3 && d >= 0) code = 0;
  const int dq = reconstruct((code & r->signBit) != 0, r->dqln[code], y);
  const int sr = wrap16(dq < 0 ? se - (dq & r->srMask) : se + dq);
  update(state, bits, y, r->wi[code], r->fi[code], dq, sr, wrap16(sr + sez - se));
  return code;
}

int16_t g726Decode(G726State& state, int code, int bits) {
  const Rate* r = rateFor(bits);
  if (r == nullptr) return 0;
  code &= (1 << bits) - 1;
  const auto [sez, se] = estimate(state);
  const int y = stepSize(state);
  const int dq = reconstruct((code & r->signBit) != 0, r->dqln[code], y);
  const int sr = wrap16(dq < 0 ? se - (dq & r->srMask) : se + dq);
  update(state, bits, y, r->wi[code], r->fi[code], dq, sr, wrap16(sr + sez - se));
  // sr can exceed 14 bits on overload; saturate rather than wrap.
  const int out = sr * 4;
  if (out > 32767) return 32767;
  if (out < -32768) return -32768;
  return static_cast<int16_t>(out);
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
