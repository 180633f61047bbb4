#pragma once
// The H.263 encoder and decoder of the video stream: libavcodec's baseline
// h263 coder, with libswscale between the 24-bit bottom-up BGR pictures the
// application trades (rows of width * 3 bytes, the last row first) and
// YUV 4:2:0. Not thread-safe: the video stream holds its lock around them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tesmar/av_handles.h"
#include "tesmar/tesmar.h"

struct SwsContext;

namespace tesmar {

// The header of a 24-bit bitmap of w x h: size 40, one plane, no
// compression, image size w * h * 3, the rest 0.
TesmarBitmapInfo bitmapInfoFor(int width, int height);

class CScaler {
 public:
  CScaler() = default;
  ~CScaler();
  CScaler(const CScaler&) = delete;
  CScaler& operator=(const CScaler&) = delete;
  // Bottom-up BGR of w x h into frame (YUV 4:2:0 of the same size).
  bool toYuv(const uint8_t* bgr, int width, int height, AVFrame* frame);
  // A decoded frame into bottom-up BGR (width * height * 3 bytes).
  bool toBgr(const AVFrame* frame, uint8_t* bgr);

 private:
  SwsContext* m_context = nullptr;
};

class CH263Encoder {
 public:
  static constexpr int kFramesPerSecond = 25;
  // An intra picture every two seconds, so a receiver that joins late or
  // lost packets is not left waiting long.
  static constexpr int kIntraInterval = 2 * kFramesPerSecond;

  // Null when libavcodec refuses the size or the rate.
  static std::unique_ptr<CH263Encoder> create(int width, int height, uint32_t bitRate);
  // One bottom-up BGR picture of the encoder's size into out; false when
  // the encoder gave nothing.
  bool encode(const uint8_t* bgr, std::vector<uint8_t>* out);
  int width() const { return m_width; }
  int height() const { return m_height; }

 private:
  CH263Encoder(AvContext context, AvFrame frame, AvPacket packet, int width, int height);
  AvContext m_context;
  AvFrame m_frame;
  AvPacket m_packet;
  CScaler m_scaler;
  int m_width, m_height;
  int64_t m_pts = 0;
};

class CH263Decoder {
 public:
  static std::unique_ptr<CH263Decoder> create();
  // One whole encoded picture; the decoded picture's size comes from the
  // bitstream. False when libavcodec rejects it or gives no picture.
  bool decode(const uint8_t* data, size_t length);
  // The last decoded picture's real size.
  int width() const;
  int height() const;
  // The last decoded picture as bottom-up BGR (width * height * 3 bytes).
  bool toBgr(std::vector<uint8_t>* out);

 private:
  CH263Decoder(AvContext context, AvFrame frame, AvPacket packet);
  AvContext m_context;
  AvFrame m_frame;
  AvPacket m_packet;
  CScaler m_scaler;
};

}  // namespace tesmar
