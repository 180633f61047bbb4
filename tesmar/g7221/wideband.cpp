#include "tesmar/g7221/wideband.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tesmar {

namespace {

// A 63-tap half-band filter (Kaiser window, beta 8) at 16 kHz: every
// second tap but the centre one is zero.
constexpr int kTaps = 63;
constexpr int kCentre = kTaps / 2;

double besselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 40; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

struct HalfBand {
  float tap[kTaps];
  HalfBand() {
    constexpr double kBeta = 8.0;
    for (int n = 0; n < kTaps; ++n) {
      const int k = n - kCentre;
      const double sinc = k == 0 ? 0.5 : std::sin(std::numbers::pi * k / 2) / (std::numbers::pi * k);
      const double r = static_cast<double>(k) / kCentre;
      const double window = besselI0(kBeta * std::sqrt(1 - r * r)) / besselI0(kBeta);
      tap[n] = static_cast<float>(sinc * window);
    }
  }
};

const HalfBand& halfBand() {
  static const HalfBand h;
  return h;
}

int16_t clampSample(float v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f))); }

}  // namespace

// Both keep the inputs the filter still reaches back to in front of the
// new ones, in one line, so each output is a plain dot product.

void Upsampler2::run(const int16_t* in, size_t count, int16_t* out) {
  const HalfBand& h = halfBand();
  // With zeros between the input samples, outputs between two inputs see
  // the odd taps and outputs on an input only the centre tap; the gain of
  // 2 restores the level the zeros took.
  constexpr size_t kSide = (kCentre + 1) / 2;  // input samples on each side of an output
  constexpr size_t kKeep = 2 * kSide - 1;
  if (m_line.size() < kKeep) m_line.assign(kKeep, 0.0f);
  m_line.resize(kKeep + count);
  for (size_t i = 0; i < count; ++i) m_line[kKeep + i] = in[i];
  for (size_t i = 0; i < count; ++i) {
    const float* x = m_line.data() + kKeep + i;  // newest
    const float on = h.tap[kCentre] * x[-static_cast<ptrdiff_t>(kSide)];
    float between = 0;
    for (size_t j = 0; j < 2 * kSide; ++j) between += h.tap[2 * j] * x[-static_cast<ptrdiff_t>(j)];
    out[2 * i] = clampSample(2 * on);
    out[2 * i + 1] = clampSample(2 * between);
  }
  std::copy(m_line.end() - kKeep, m_line.end(), m_line.begin());
  m_line.resize(kKeep);
}

void Downsampler2::run(const int16_t* in, size_t count, int16_t* out) {
  const HalfBand& h = halfBand();
  constexpr size_t kKeep = kTaps - 1;
  if (m_line.size() < kKeep) m_line.assign(kKeep, 0.0f);
  count &= ~size_t{1};
  m_line.resize(kKeep + count);
  for (size_t i = 0; i < count; ++i) m_line[kKeep + i] = in[i];
  for (size_t i = 0; i + 1 < count; i += 2) {
    const float* x = m_line.data() + kKeep + i + 1;  // newest
    float sum = h.tap[kCentre] * x[-kCentre];
    for (int n = 0; n < kTaps; n += 2) sum += h.tap[n] * x[-n];
    out[i / 2] = clampSample(sum);
  }
  std::copy(m_line.end() - kKeep, m_line.end(), m_line.begin());
  m_line.resize(kKeep);
}

}  // namespace tesmar
