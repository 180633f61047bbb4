#pragma once
// G.728 (LD-CELP, 16 kbit/s): our own encoder and decoder.
//
// Every 5 samples become one 10-bit codeword: a 7-bit excitation shape and a
// 3-bit gain (sign and one of four magnitudes). Nothing else is sent: the
// 50th-order synthesis filter and the excitation gain are adapted backwards
// from what has already been decoded, so the encoder runs a copy of the
// decoder and both must stay in step sample for sample. The encoder chooses
// each codeword through a perceptual weighting filter; the decoder can run
// a pitch and formant postfilter on its output.
//
// Audio is 16-bit linear at 8000 samples per second. RTP (RFC 3551) packs
// four codewords (2.5 ms) into 5 bytes, most significant bit first.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tesmar::g728 {

constexpr size_t kVectorSamples = 5;
constexpr size_t kCodewordsPerFrame = 4;
constexpr size_t kFrameSamples = kVectorSamples * kCodewordsPerFrame;  // 2.5 ms
constexpr size_t kFrameBytes = 5;                                      // 40 bits
constexpr uint16_t kCodewordMask = 0x3FF;

// A codeword: shape index in the high 7 bits, then the gain's sign bit
// (set: negative) and its 2-bit magnitude index.
constexpr uint16_t makeCodeword(unsigned shape, bool negative, unsigned magnitude) {
  return static_cast<uint16_t>(((shape & 0x7F) << 3) | (negative ? 4u : 0u) | (magnitude & 3));
}

void packFrame(const uint16_t codewords[kCodewordsPerFrame], uint8_t out[kFrameBytes]);
void unpackFrame(const uint8_t in[kFrameBytes], uint16_t codewords[kCodewordsPerFrame]);

struct EncoderOptions {
  // The perceptual weighting filter (1 - A(z/zeros)) / (1 - A(z/poles)):
  // only the encoder uses it, so decoders follow whatever is chosen. The
  // Recommendation's 0.9 and 0.6 shape the noise most; 0.8 for the poles
  // shapes it less and keeps more of the waveform (about 0.9 dB of
  // segmental SNR on speech).
  double weightingZeros = 0.9;
  double weightingPoles = 0.8;
};

class Encoder {
 public:
  explicit Encoder(const EncoderOptions& options = {});
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Codes kVectorSamples samples into one codeword.
  uint16_t encodeVector(const int16_t* pcm);
  // Codes frames * kFrameSamples samples into frames * kFrameBytes bytes.
  void encodeFrames(const int16_t* pcm, size_t frames, uint8_t* out);
  // What a decoder without postfilter makes of the last codeword: the
  // encoder's own copy of the decoder.
  const int16_t* lastDecoded() const { return m_decoded; }

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  int16_t m_decoded[kVectorSamples] = {};
};

class Decoder {
 public:
  explicit Decoder(bool postfilter = true);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one codeword (its low 10 bits) into kVectorSamples samples.
  void decodeVector(uint16_t codeword, int16_t* pcm);
  // Decodes frames * kFrameBytes bytes into frames * kFrameSamples samples.
  void decodeFrames(const uint8_t* in, size_t frames, int16_t* pcm);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace tesmar::g728
