#include "sondel/mic_filter.h"

#include <algorithm>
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
  // The same sums in the same order as processSample, over the history and
  // the block laid out oldest first: no shift of the history per sample,
  // and the taps added for many samples at once (each sample's sum still
  // tap after tap, so every result is the same to the bit).
  constexpr size_t kKept = kTaps - 1;
  constexpr size_t kBlock = 256;
  double x[kKept + kBlock];
  double y[kBlock];
  for (size_t k = 0; k < kKept; ++k) x[k] = m_history[kKept - 1 - k];
  const size_t count = bytes / 2;
  for (size_t from = 0; from < count; from += kBlock) {
    const size_t n = std::min(kBlock, count - from);
    unsigned char* at = packet + from * 2;
    // The mean is a running one: brought up to date sample by sample.
    for (size_t i = 0; i < n; ++i) {
      int16_t s;
      std::memcpy(&s, at + 2 * i, sizeof s);
      const double u = static_cast<double>(s);
      m_mean += kMeanRate * (u - m_mean);
      x[kKept + i] = u - m_mean;
    }
    for (size_t i = 0; i < n; ++i) y[i] = 0.0;
    for (int k = 0; k < kTaps; ++k) {
      const double c = kCoefficients[k];
      const double* tap = x + kKept - static_cast<size_t>(k);
      for (size_t i = 0; i < n; ++i) y[i] += c * tap[i];
    }
    for (size_t i = 0; i < n; ++i) {
      double v = y[i];
      if (v > kLimit) v = kLimit;
      if (v < -kLimit) v = -kLimit;
      const auto s = static_cast<int16_t>(v);  // truncates toward zero
      std::memcpy(at + 2 * i, &s, sizeof s);
    }
    // The newest kTaps values become the history, newest first; the block
    // after this one starts from its last kKept.
    for (int k = 0; k < kTaps; ++k) m_history[k] = x[kKept + n - 1 - static_cast<size_t>(k)];
    std::memmove(x, x + n, sizeof(double) * kKept);
  }
}

void CMicFilter::reset() {
  m_mean = 0.0;
  for (double& h : m_history) h = 0.0;
}

}  // namespace sondel
