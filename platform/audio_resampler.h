#pragma once
// Sample-rate conversion of 16-bit mono audio through speexdsp's resampler
// (a windowed-sinc filter), between the 8 kHz audio path and what a device
// or a sound file runs at. Its filter keeps what lies above the lower
// rate's band from folding back into it as aliasing.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/export.h"

struct SpeexResamplerState_;

namespace qx {

class QX_PLATFORM_API AudioResampler {
 public:
  // speexdsp's quality 0..10. 3, its own choice for voice, keeps the alias
  // of a full-scale tone far below -60 dBFS and the telephone band (to
  // 3.4 kHz) within about 1 dB, at 3 ms of delay each way; lower ones cut
  // into the band's top, higher ones add a millisecond a step.
  static constexpr int kQuality = 3;

  // Rates from 1000 to 384000 Hz; anything else leaves a resampler that is
  // not valid() and passes nothing.
  AudioResampler(uint32_t inRate, uint32_t outRate, int quality = kQuality);
  ~AudioResampler();
  AudioResampler(const AudioResampler&) = delete;
  AudioResampler& operator=(const AudioResampler&) = delete;

  bool valid() const { return m_state != nullptr; }
  uint32_t inRate() const { return m_in; }
  uint32_t outRate() const { return m_out; }
  // Converts count samples and appends what comes out: in time with the
  // input, about count * outRate / inRate samples (the filter's phase
  // gives one more or one less now and then).
  void process(const int16_t* in, size_t count, std::vector<int16_t>* out);
  // Forgets the filter's history (a stream that stopped and starts again).
  void reset();
  // The filter's delay in output samples.
  int outputDelay() const;

  // A whole sound at once: ceil(count * outRate / inRate) samples, the
  // filter's delay taken out, so the sound keeps its length and its start.
  static std::vector<int16_t> convert(const int16_t* in, size_t count, uint32_t inRate, uint32_t outRate);

 private:
  SpeexResamplerState_* m_state = nullptr;
  uint32_t m_in;
  uint32_t m_out;
  std::vector<float> m_inFloat, m_outFloat;  // kept: a packet allocates nothing
};

}  // namespace qx
