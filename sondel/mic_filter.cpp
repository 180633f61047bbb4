#include "sondel/mic_filter.h"

#include <cstring>

namespace sondel {

namespace {

// Symmetric, so the order in which the history meets them does not matter.
constexpr double kCoefficients[CMicFilter::kTaps] = {
    -0.06773047, 1.0917077e-8, -0.11904480, 0.038106874, -0.16058441, 0.062815264, 0.70614368,
    0.062815264, -0.16058441, 0.038106874, -0.11904480, 1.0917077e-8, -0.06773047};

constexpr double kMeanRate = 0.01;
constexpr double kLimit = 32767.0;

}  // namespace

int16_t CMicFilter::processSample(int sample) {
  const double u = static_cast<double>(sample);
  // The mean is brought up to date first, then taken away from this sample.
  m_mean += kMeanRate * (u - m_mean);
  std::memmove(m_history + 1, m_history, sizeof(double) * (kTaps - 1));
  m_history[0] = u - m_mean;
  double y = 0.0;
  for (int k = 0; k < kTaps; ++k) y += kCoefficients[k] * m_history[k];
  if (y > kLimit) y = kLimit;
  if (y < -kLimit) y = -kLimit;
  return static_cast<int16_t>(y);  // truncates toward zero
}

void CMicFilter::process(int16_t* samples, size_t count) {
  for (size_t i = 0; i < count; ++i) samples[i] = processSample(samples[i]);
}

void CMicFilter::processPacket(unsigned char* packet, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t s;
    std::memcpy(&s, packet + i, sizeof s);
    s = processSample(s);
    std::memcpy(packet + i, &s, sizeof s);
  }
}

void CMicFilter::reset() {
  m_mean = 0.0;
  for (double& h : m_history) h = 0.0;
}

}  // namespace sondel
