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

void Upsampler2::run(const int16_t* in, size_t count, int16_t* out) {
  const HalfBand& h = halfBand();
  // With zeros between the input samples, the even outputs see the odd
  // taps and the odd outputs only the centre tap; the gain of 2 restores
  // the level the zeros took.
  constexpr int kSide = (kCentre + 1) / 2;  // input samples on each side of an output
  for (size_t i = 0; i < count; ++i) {
    std::copy(m_history.begin() + 1, m_history.end(), m_history.begin());
    m_history.back() = in[i];
    const float* x = m_history.data() + m_history.size() - 1;  // newest
    // Two outputs per input: the first falls on an input sample (only the
    // centre tap sees it), the second between two of them.
    const float on = h.tap[kCentre] * x[-kSide];
    float between = 0;
    for (int j = 0; j < 2 * kSide; ++j) between += h.tap[2 * j] * x[-j];
    out[2 * i] = clampSample(2 * on);
    out[2 * i + 1] = clampSample(2 * between);
  }
}

void Downsampler2::run(const int16_t* in, size_t count, int16_t* out) {
  const HalfBand& h = halfBand();
  for (size_t i = 0; i + 1 < count; i += 2) {
    std::copy(m_history.begin() + 2, m_history.end(), m_history.begin());
    m_history[m_history.size() - 2] = in[i];
    m_history.back() = in[i + 1];
    const float* x = m_history.data() + m_history.size() - 1;  // newest
    float sum = h.tap[kCentre] * x[-kCentre];
    for (int n = 0; n < kTaps; n += 2) sum += h.tap[n] * x[-n];
    out[i / 2] = clampSample(sum);
  }
}

}  // namespace tesmar
