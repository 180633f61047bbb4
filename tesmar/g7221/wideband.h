#pragma once
// The 16 kHz side of a wideband codec behind the 8 kHz audio path: the
// line's samples are doubled in rate on the way in and halved on the way
// out by one half-band low-pass filter (flat to about 3.3 kHz, more than
// 70 dB down from 4.7 kHz). Each direction keeps its own filter state.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesmar {

class Upsampler2 {
 public:
  // count samples at 8 kHz into 2 * count samples at 16 kHz.
  void run(const int16_t* in, size_t count, int16_t* out);

 private:
  std::vector<float> m_line;  // the samples the filter still needs, then the new ones
};

class Downsampler2 {
 public:
  // count samples at 16 kHz (even) into count / 2 samples at 8 kHz.
  void run(const int16_t* in, size_t count, int16_t* out);

 private:
  std::vector<float> m_line;
};

}  // namespace tesmar
