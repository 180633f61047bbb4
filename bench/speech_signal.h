#pragma once
// The codec benchmarks' input: two tones and some noise at a speech-like
// level, so a coder visits most of its segments and quantizer levels. The
// same seed every time, so every run codes the same samples.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxbench {

struct SpeechLike {
  double lowAmplitude = 9000.0;
  double lowStep = 0.07;  // radians a sample
  double highAmplitude = 4000.0;
  double highStep = 0.53;
  double noiseAmplitude = 3000.0;
};

inline std::vector<int16_t> speechLike(size_t samples, const SpeechLike& s = {}) {
  std::vector<int16_t> v(samples);
  uint32_t seed = 12345;
  for (size_t i = 0; i < v.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const double noise = static_cast<double>((seed >> 16) & 0x7fff) / 32768.0 - 0.5;
    const double t = static_cast<double>(i);
    v[i] = static_cast<int16_t>(s.lowAmplitude * std::sin(s.lowStep * t) + s.highAmplitude * std::sin(s.highStep * t) +
                                s.noiseAmplitude * noise);
  }
  return v;
}

}  // namespace qxbench
