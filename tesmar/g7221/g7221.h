#pragma once
// ITU-T G.722.1: the transform coder for 50..7000 Hz audio at 16 kHz, in
// 20 ms frames of 320 samples, at 24 kbit/s (60-byte frames) or
// 32 kbit/s (80-byte frames). The bit stream is the one RTP carries
// (RFC 5577): the coder's bits most significant first.
//
// Each frame is a modulated lapped transform (MLT) of the last 640
// samples; 14 regions of 20 coefficients (up to 7 kHz) are coded by their
// quantised power and by vectors of scalar-quantised coefficients whose
// fineness (the region's category) follows from the powers and the bits
// at hand. The decoder fills coarse and empty regions with noise, and
// repeats the last good frame once when a frame is lost or damaged.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tesmar::g7221 {

inline constexpr size_t kFrameSamples = 320;
inline constexpr int kSampleRate = 16000;

// 60 for 24000, 80 for 32000, 0 for any other rate.
size_t frameBytesOf(int bitRate);

// What the encoder decided for one frame; for tests and tools.
struct FrameInfo {
  std::array<int, 14> powerIndex{};  // quantised region powers, 2 steps per doubling of amplitude
  std::array<int, 14> category{};    // 0..7 after rate control
  int rateControl = 0;               // 0..15
  int envelopeBits = 0;              // region powers
  int vectorBits = 0;                // coefficient vectors (sign bits included)
};

class Encoder {
 public:
  // bitRate must be 24000 or 32000 (see valid()).
  explicit Encoder(int bitRate);
  bool valid() const { return m_frameBytes != 0; }
  size_t frameBytes() const { return m_frameBytes; }
  // Codes 320 samples into frameBytes() bytes. info may be null.
  void encode(const int16_t* pcm, uint8_t* out, FrameInfo* info = nullptr);

 private:
  size_t m_frameBytes;
  std::array<float, kFrameSamples> m_history{};  // the previous frame's samples
};

class Decoder {
 public:
  explicit Decoder(int bitRate);
  bool valid() const { return m_frameBytes != 0; }
  size_t frameBytes() const { return m_frameBytes; }
  // Decodes one frame of frameBytes() bytes into 320 samples. A frame
  // whose bits do not add up is treated as lost; returns false then (the
  // samples are still written: the concealment).
  bool decode(const uint8_t* frame, int16_t* pcm);
  // The samples for a frame that never came: the last good frame's
  // spectrum once, silence after that.
  void conceal(int16_t* pcm);

 private:
  void synthesise(int16_t* pcm);

  size_t m_frameBytes;
  uint16_t m_noise[4] = {1, 1, 1, 1};
  std::array<float, kFrameSamples> m_coefs{};
  std::array<float, kFrameSamples> m_lastGood{};
  std::array<float, kFrameSamples / 2> m_overlap{};
};

// The transform pair on its own (orthonormal; for tests): 320 new samples
// and the 320 before them to 320 coefficients, and back with overlap-add.
void forwardMlt(const float* previous, const float* current, float* coefs);
void inverseMlt(const float* coefs, float* overlap, float* samples);

}  // namespace tesmar::g7221
