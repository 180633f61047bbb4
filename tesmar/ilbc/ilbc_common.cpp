// What encoder and decoder share: the bit stream, the LSF quantiser and
// filters, the codebook and the start state.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "tesmar/ilbc/ilbc.h"

namespace tesmar::ilbc {

namespace {

constexpr ModeParams kMode20 = {20, 160, 4, 2, 1, 57, 38, &kBits20ms};
constexpr ModeParams kMode30 = {30, 240, 6, 4, 2, 58, 50, &kBits30ms};

// Bits go most significant first, class by class: a parameter's highest
// bits in class 1, the next in class 2, its lowest in class 3.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* out, size_t bytes) : m_out(out) { std::memset(out, 0, bytes); }
  void put(int value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if ((value >> i) & 1) m_out[m_pos / 8] |= static_cast<uint8_t>(0x80u >> (m_pos % 8));
      ++m_pos;
    }
  }

 private:
  uint8_t* m_out;
  size_t m_pos = 0;
};

class BitReader {
 public:
  explicit BitReader(const uint8_t* in) : m_in(in) {}
  int get(int bits) {
    int value = 0;
    for (int i = 0; i < bits; ++i) {
      value = (value << 1) | ((m_in[m_pos / 8] >> (7 - m_pos % 8)) & 1);
      ++m_pos;
    }
    return value;
  }

 private:
  const uint8_t* m_in;
  size_t m_pos = 0;
};

// Calls f(classes, value) for every parameter in bit-stream order.
template <class F>
void forEachField(const ModeParams& mode, FrameParams& p, F&& f) {
  const BitAllocation& b = *mode.bits;
  for (int k = 0; k < kLsfSplits * mode.lpcSets; ++k) f(b.lsf[k], p.lsf[k]);
  f(b.start, p.start);
  f(b.stateFirst, p.stateFirst);
  f(b.scale, p.scale);
  for (int k = 0; k < mode.stateShort; ++k) f(b.stateSample, p.state[k]);
  for (int k = 0; k < kStages; ++k) f(b.extraIndex[k], p.extraIndex[k]);
  for (int k = 0; k < kStages; ++k) f(b.extraGain[k], p.extraGain[k]);
  for (int i = 0; i < mode.codedSubframes; ++i)
    for (int k = 0; k < kStages; ++k) f(b.index[i][k], p.index[i][k]);
  for (int i = 0; i < mode.codedSubframes; ++i)
    for (int k = 0; k < kStages; ++k) f(b.gain[i][k], p.gain[i][k]);
}

// The first subframe beside the start state has only 80 samples of real
// memory: its second and third stages carry 7-bit indices into the part of
// the 256-entry codebook that lies in it.
int expandFirstIndex(int index) {
  if (index >= 44 && index < 108) return index + 64;
  if (index >= 108 && index < 128) return index + 128;
  return index;
}

// x through A_rev(z)/A(z), A_rev the reversed polynomial: an all-pass
// filter, from rest.
void allPass(const float* x, const float* a, int length, float* y) {
  // The first kOrder samples have fewer before them; the rest the full
  // (unrolled) filter.
  const int head = std::min(length, kOrder);
  for (int n = 0; n < head; ++n) {
    float acc = 0.0f;
    for (int k = 0; k <= n; ++k) acc += a[kOrder - k] * x[n - k];
    for (int k = 1; k <= n; ++k) acc -= a[k] * y[n - k];
    y[n] = acc;
  }
  for (int n = head; n < length; ++n) {
    float acc = 0.0f;
    for (int k = 0; k <= kOrder; ++k) acc += a[kOrder - k] * x[n - k];
    for (int k = 1; k <= kOrder; ++k) acc -= a[k] * y[n - k];
    y[n] = acc;
  }
}

}  // namespace

const ModeParams& modeParams(int ms) { return ms == 20 ? kMode20 : kMode30; }

void packFrame(const ModeParams& mode, const FrameParams& params, uint8_t* out) {
  FrameParams p = params;
  // The first coded subframe's later stages travel in their 7-bit form.
  for (int k = 1; k < kStages; ++k) {
    int& i = p.index[0][k];
    if (i >= 108 && i < 172) {
      i -= 64;
    } else if (i >= 236) {
      i -= 128;
    }
  }
  BitWriter writer(out, mode.frameBytes);
  for (int cls = 0; cls < 3; ++cls) {
    forEachField(mode, p, [&](const BitClasses& b, int& value) {
      const int below = (cls < 2 ? b.c[cls + 1] : 0) + (cls < 1 ? b.c[2] : 0);
      writer.put((value >> below) & ((1 << b.c[cls]) - 1), b.c[cls]);
    });
  }
  writer.put(0, 1);  // a 1 would mark the frame empty
}

bool unpackFrame(const ModeParams& mode, const uint8_t* in, FrameParams* params) {
  FrameParams p;
  forEachField(mode, p, [](const BitClasses&, int& value) { value = 0; });
  BitReader reader(in);
  for (int cls = 0; cls < 3; ++cls) {
    forEachField(mode, p, [&](const BitClasses& b, int& value) {
      const int below = (cls < 2 ? b.c[cls + 1] : 0) + (cls < 1 ? b.c[2] : 0);
      value |= reader.get(b.c[cls]) << below;
    });
  }
  const bool empty = reader.get(1) != 0;
  for (int k = 1; k < kStages; ++k) p.index[0][k] = expandFirstIndex(p.index[0][k]);
  *params = p;
  if (empty || p.start < 1 || p.start >= mode.subframes) return false;
  const int extraSize = codebookSize(kStateMemory, kStateBlock - mode.stateShort);
  for (int k = 0; k < kStages; ++k) {
    if (p.extraIndex[k] >= extraSize) return false;
  }
  return true;
}

// ---- LSF ------------------------------------------------------------------

void dequantizeLsf(const ModeParams& mode, const FrameParams& params, float* lsf) {
  for (int set = 0; set < mode.lpcSets; ++set) {
    int pos = 0;
    const float* book = kLsfCodebook;
    for (int s = 0; s < kLsfSplits; ++s) {
      const int dim = kLsfSplitDim[s];
      const int index = std::clamp(params.lsf[set * kLsfSplits + s], 0, kLsfSplitSize[s] - 1);
      std::memcpy(lsf + set * kOrder + pos, book + index * dim, dim * sizeof(float));
      book += kLsfSplitSize[s] * dim;
      pos += dim;
    }
  }
  stabilizeLsf(lsf, mode.lpcSets);
}

void stabilizeLsf(float* lsf, int sets) {
  // At least about 50 Hz between neighbours, all inside (0, pi).
  constexpr float kMinGap = 0.039f;
  constexpr float kHalfGap = 0.0195f;
  constexpr float kLowest = 0.01f;
  constexpr float kHighest = 3.14f;
  for (int pass = 0; pass < 2; ++pass) {
    for (int set = 0; set < sets; ++set) {
      float* f = lsf + set * kOrder;
      for (int k = 0; k < kOrder - 1; ++k) {
        if (f[k + 1] - f[k] < kMinGap) {
          if (f[k + 1] < f[k]) {
            const float lower = f[k + 1];
            f[k + 1] = f[k] + kHalfGap;
            f[k] = lower - kHalfGap;
          } else {
            f[k] -= kHalfGap;
            f[k + 1] += kHalfGap;
          }
        }
        f[k] = std::clamp(f[k], kLowest, kHighest);
      }
      f[kOrder - 1] = std::clamp(f[kOrder - 1], kLowest, kHighest);
    }
  }
}

void lsfToLpc(const float* lsf, float* a) {
  // P'(z) from the odd LSFs, Q'(z) from the even ones, each a product of
  // (1 - 2 cos(w) z^-1 + z^-2); A = ((1 + z^-1) P' + (1 - z^-1) Q') / 2.
  double p[kOrder + 1] = {1.0};
  double q[kOrder + 1] = {1.0};
  for (int i = 0; i < kOrder / 2; ++i) {
    const double cp = -2.0 * std::cos(static_cast<double>(lsf[2 * i]));
    const double cq = -2.0 * std::cos(static_cast<double>(lsf[2 * i + 1]));
    const int degree = 2 * i;  // of the product so far
    for (int k = degree + 2; k >= 2; --k) {
      p[k] += cp * p[k - 1] + p[k - 2];
      q[k] += cq * q[k - 1] + q[k - 2];
    }
    p[1] += cp * p[0];
    q[1] += cq * q[0];
  }
  a[0] = 1.0f;
  for (int k = 1; k <= kOrder; ++k) {
    const double pk = p[k] + p[k - 1];
    const double qk = q[k] - q[k - 1];
    a[k] = static_cast<float>(0.5 * (pk + qk));
  }
}

namespace {

constexpr int kGrid = 1024;

// A symmetric polynomial c[0..10] on the unit circle, without its linear
// phase: c5 + 2 * sum c_k cos((5 - k) w), as a series of Chebyshev
// polynomials in x = cos(w) (Clenshaw's recurrence): no cosine per point.
double symmetricAt(const double* c, double x) {
  double b1 = 0.0, b2 = 0.0;
  for (int j = 5; j >= 1; --j) {
    const double b0 = 2.0 * c[5 - j] + 2.0 * x * b1 - b2;
    b2 = b1;
    b1 = b0;
  }
  return c[5] + x * b1 - b2;
}

// cos(pi * g / kGrid) for the grid of the root search, made once.
const std::array<double, kGrid + 1>& gridCosines() {
  static const std::array<double, kGrid + 1> table = [] {
    std::array<double, kGrid + 1> t{};
    for (int g = 0; g <= kGrid; ++g) t[g] = std::cos(M_PI * g / kGrid);
    return t;
  }();
  return table;
}

// The first five roots in (0, pi) of a symmetric polynomial, rising: a
// sign change on the grid, then halving the step in x = cos(w).
int rootsOf(const double* c, double* out) {
  const std::array<double, kGrid + 1>& grid = gridCosines();
  int n = 0;
  double lastValue = symmetricAt(c, grid[0]);
  for (int g = 1; g <= kGrid && n < kOrder / 2; ++g) {
    const double value = symmetricAt(c, grid[g]);
    if ((value <= 0.0) != (lastValue <= 0.0)) {
      double lo = grid[g - 1], hi = grid[g], flo = lastValue;
      for (int it = 0; it < 24; ++it) {
        const double mid = 0.5 * (lo + hi);
        const double fm = symmetricAt(c, mid);
        if ((fm <= 0.0) == (flo <= 0.0)) {
          lo = mid;
          flo = fm;
        } else {
          hi = mid;
        }
      }
      out[n++] = std::acos(0.5 * (lo + hi));
    }
    lastValue = value;
  }
  return n;
}

}  // namespace

bool lpcToLsf(const float* a, float* lsf) {
  double p[kOrder + 1], q[kOrder + 1];
  // P = A + z^-11 A(1/z) without its root at z = -1; Q = A - z^-11 A(1/z)
  // without its root at z = 1. Their roots on the unit circle interleave,
  // the lowest one P's.
  double prevP = 0.0, prevQ = 0.0;
  for (int k = 0; k <= kOrder; ++k) {
    const double mirror = k >= 1 ? a[kOrder + 1 - k] : 0.0;
    p[k] = a[k] + mirror - prevP;
    q[k] = a[k] - mirror + prevQ;
    prevP = p[k];
    prevQ = q[k];
  }
  double pr[kOrder / 2], qr[kOrder / 2];
  if (rootsOf(p, pr) != kOrder / 2 || rootsOf(q, qr) != kOrder / 2) return false;
  for (int i = 0; i < kOrder / 2; ++i) {
    lsf[2 * i] = static_cast<float>(pr[i]);
    lsf[2 * i + 1] = static_cast<float>(qr[i]);
  }
  for (int k = 1; k < kOrder; ++k) {
    if (!(lsf[k] > lsf[k - 1])) return false;
  }
  return true;
}

void interpolateLpc(const ModeParams& mode, const float* lsfOld, const float* lsf, float chirp, float* out) {
  const float* weights = mode.lpcSets == 2 ? kLsfWeights30ms : kLsfWeights20ms;
  for (int i = 0; i < mode.subframes; ++i) {
    // The 30 ms mode moves from the old set to the first in the first
    // subframe, then from the first to the second.
    const float* from = (mode.lpcSets == 1 || i == 0) ? lsfOld : lsf;
    const float* to = (mode.lpcSets == 1 || i == 0) ? lsf : lsf + kOrder;
    float mixed[kOrder];
    for (int k = 0; k < kOrder; ++k) mixed[k] = weights[i] * from[k] + (1.0f - weights[i]) * to[k];
    float* a = out + i * (kOrder + 1);
    lsfToLpc(mixed, a);
    float factor = chirp;
    for (int k = 1; k <= kOrder; ++k) {
      a[k] *= factor;
      factor *= chirp;
    }
  }
}

// ---- Codebook ---------------------------------------------------------------

int codebookSize(int lMem, int length) {
  const int regular = lMem - length + 1;
  const int base = regular + (length == kSubframe ? kSubframe / 2 : 0);
  return 2 * base;
}

namespace {

// A 40-sample vector repeating the last `lag` (20..39) samples before
// `end`, the five samples before the repeat faded toward the cycle before.
void periodicVector(const float* end, int lag, float* out) {
  for (int j = 0; j < lag; ++j) out[j] = end[j - lag];
  for (int m = 0; m < 5; ++m) {
    const int j = lag - 5 + m;
    const float alpha = 0.2f * static_cast<float>(m);
    out[j] = (1.0f - alpha) * end[j - lag] + alpha * end[j - 2 * lag];
  }
  for (int j = lag; j < kSubframe; ++j) out[j] = end[j - 2 * lag];
}

void vectorOf(const float* memory, int lMem, int index, int length, float* out) {
  const int regular = lMem - length + 1;
  if (index < regular) {
    std::memcpy(out, memory + lMem - length - index, length * sizeof(float));
  } else {
    periodicVector(memory + lMem, index - regular + kSubframe / 2, out);
  }
}

}  // namespace

void filterCodebookMemory(const float* memory, int lMem, float* filtered) {
  // The memory through the half-sample filter, zero beyond its ends: the
  // ends with the taps that reach outside left out, the middle in full.
  auto edge = [&](int i) {
    float acc = 0.0f;
    for (int m = 0; m < 8; ++m) {
      const int at = i + 4 - m;
      if (at >= 0 && at < lMem) acc += kCodebookFilter[m] * memory[at];
    }
    filtered[i] = acc;
  };
  const int middleEnd = std::max(3, lMem - 4);
  for (int i = 0; i < std::min(3, lMem); ++i) edge(i);
  for (int i = 3; i < middleEnd; ++i) {
    float acc = 0.0f;
    for (int m = 0; m < 8; ++m) acc += kCodebookFilter[m] * memory[i + 4 - m];
    filtered[i] = acc;
  }
  for (int i = middleEnd; i < lMem; ++i) edge(i);
}

void codebookVector(const float* memory, const float* filtered, int lMem, int index, int length, float* out) {
  const int half = codebookSize(lMem, length) / 2;
  if (index < 0 || index >= 2 * half) {
    std::fill(out, out + length, 0.0f);
  } else if (index < half) {
    vectorOf(memory, lMem, index, length, out);
  } else {
    vectorOf(filtered, lMem, index - half, length, out);
  }
}

void codebookVector(const float* memory, int lMem, int index, int length, float* out) {
  float filtered[kMemory];
  if (index >= codebookSize(lMem, length) / 2) filterCodebookMemory(memory, lMem, filtered);
  codebookVector(memory, filtered, lMem, index, length, out);
}

namespace {

float dequantizeGain(int stage, int index, float previous) {
  const float scale = std::max(std::fabs(previous), 0.1f);
  switch (stage) {
    case 0: return scale * kGain5[std::clamp(index, 0, 31)];
    case 1: return scale * kGain4[std::clamp(index, 0, 15)];
    default: return scale * kGain3[std::clamp(index, 0, 7)];
  }
}

}  // namespace

void constructCodebook(const float* memory, int lMem, const int* index, const int* gain, int length, float* out) {
  std::fill(out, out + length, 0.0f);
  // The filtered memory only when a stage takes a vector from it.
  float filtered[kMemory];
  const int half = codebookSize(lMem, length) / 2;
  if (std::any_of(index, index + kStages, [&](int i) { return i >= half; })) {
    filterCodebookMemory(memory, lMem, filtered);
  }
  float previous = 1.0f;
  float vector[kSubframe];
  for (int s = 0; s < kStages; ++s) {
    const float g = dequantizeGain(s, gain[s], previous);
    previous = g;
    codebookVector(memory, filtered, lMem, index[s], length, vector);
    for (int n = 0; n < length; ++n) out[n] += g * vector[n];
  }
}

void constructState(int scale, const int* state, const float* synth, int length, float* out) {
  const float amplitude = std::pow(10.0f, kStateMaxLog[std::clamp(scale, 0, 63)]) / 4.5f;
  float in[2 * kMaxStateShort] = {};
  float filtered[2 * kMaxStateShort];
  // Reversed in time, through the all-pass filter, folded and reversed
  // back: the inverse of what the encoder did.
  for (int k = 0; k < length; ++k) in[k] = amplitude * kStateLevels[state[length - 1 - k] & 7];
  allPass(in, synth, 2 * length, filtered);
  for (int k = 0; k < length; ++k) out[k] = filtered[length - 1 - k] + filtered[2 * length - 1 - k];
}

void decodeResidual(const ModeParams& mode, const FrameParams& p, const float* synth, float* residual) {
  const int stateBlockStart = (p.start - 1) * kSubframe;
  const int extra = kStateBlock - mode.stateShort;
  const int statePos = stateBlockStart + (p.stateFirst ? 0 : extra);
  constructState(p.scale, p.state.data(), synth + (p.start - 1) * (kOrder + 1), mode.stateShort, residual + statePos);

  float memory[kMemory];
  // The rest of the 80 samples, predicted from the state: after it, or
  // before it in reversed time.
  std::fill(memory, memory + kMemory, 0.0f);
  if (p.stateFirst) {
    std::memcpy(memory + kMemory - mode.stateShort, residual + statePos, mode.stateShort * sizeof(float));
    constructCodebook(memory + kMemory - kStateMemory, kStateMemory, p.extraIndex.data(), p.extraGain.data(), extra,
                      residual + statePos + mode.stateShort);
  } else {
    for (int k = 0; k < mode.stateShort; ++k) memory[kMemory - 1 - k] = residual[statePos + k];
    float reversed[kStateBlock];
    constructCodebook(memory + kMemory - kStateMemory, kStateMemory, p.extraIndex.data(), p.extraGain.data(), extra,
                      reversed);
    for (int k = 0; k < extra; ++k) residual[statePos - 1 - k] = reversed[k];
  }

  int coded = 0;
  // Subframes after the state's two, forward in time.
  const int forward = mode.subframes - p.start - 1;
  if (forward > 0) {
    std::fill(memory, memory + kMemory, 0.0f);
    std::memcpy(memory + kMemory - kStateBlock, residual + stateBlockStart, kStateBlock * sizeof(float));
    for (int i = 0; i < forward; ++i, ++coded) {
      float* sub = residual + (p.start + 1 + i) * kSubframe;
      constructCodebook(memory, kMemory, p.index[coded].data(), p.gain[coded].data(), kSubframe, sub);
      std::memmove(memory, memory + kSubframe, (kMemory - kSubframe) * sizeof(float));
      std::memcpy(memory + kMemory - kSubframe, sub, kSubframe * sizeof(float));
    }
  }
  // Subframes before them, backward in time.
  const int backward = p.start - 1;
  if (backward > 0) {
    std::fill(memory, memory + kMemory, 0.0f);
    const int have = std::min(kMemory, kSubframe * (mode.subframes + 1 - p.start));
    for (int k = 0; k < have; ++k) memory[kMemory - 1 - k] = residual[stateBlockStart + k];
    float reversed[kMaxBlock];
    for (int i = 0; i < backward; ++i, ++coded) {
      float* sub = reversed + i * kSubframe;
      constructCodebook(memory, kMemory, p.index[coded].data(), p.gain[coded].data(), kSubframe, sub);
      std::memmove(memory, memory + kSubframe, (kMemory - kSubframe) * sizeof(float));
      std::memcpy(memory + kMemory - kSubframe, sub, kSubframe * sizeof(float));
    }
    for (int k = 0; k < kSubframe * backward; ++k) residual[stateBlockStart - 1 - k] = reversed[k];
  }
}

}  // namespace tesmar::ilbc
