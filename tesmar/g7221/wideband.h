#pragma once
// The 16 kHz side of a wideband codec behind the 8 kHz audio path: the
// line's samples are doubled in rate on the way in and halved on the way
// out by one half-band low-pass filter (flat to about 3.3 kHz, more than
// 70 dB down from 4.7 kHz). Each direction keeps its own filter state.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tesmar {

class Upsampler2 {
 public:
  // count samples at 8 kHz into 2 * count samples at 16 kHz.
  void run(const int16_t* in, size_t count, int16_t* out);

 private:
  std::array<float, 64> m_history{};  // the latest input samples, newest last
};

class Downsampler2 {
 public:
  // count samples at 16 kHz (even) into count / 2 samples at 8 kHz.
  void run(const int16_t* in, size_t count, int16_t* out);

 private:
  std::array<float, 128> m_history{};
};

}  // namespace tesmar
