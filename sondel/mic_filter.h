#pragma once
// Microphone clean-up used while the echo canceller is off: removes the DC
// offset with a running mean and shapes the signal with a 13-tap filter.
// One object serves the input path; its mean and history live as long as
// the object, across device stops and starts.
#include <cstddef>
#include <cstdint>

namespace sondel {

class CMicFilter {
 public:
  static constexpr int kTaps = 13;

  CMicFilter() = default;

  // One sample in, one filtered sample out. The filter can gain up to 1.6
  // times, so the result saturates to -32767..32767 instead of wrapping.
  int16_t processSample(int sample);
  // Filters count samples in place.
  void process(int16_t* samples, size_t count);
  // Filters a packet of native-order 16-bit samples in place; an odd last
  // byte is left alone.
  void processPacket(unsigned char* packet, size_t bytes);

  // Forgets the mean and the history.
  void reset();
  double mean() const { return m_mean; }

 private:
  double m_mean = 0.0;
  double m_history[kTaps] = {};  // newest first
};

}  // namespace sondel
