#pragma once
// The RTP stream that carries a call's camera pictures: H.263 with the
// RFC 2190 payload header. Local pictures come from the application as
// 24-bit bottom-up bitmaps; the newest one waits until the media worker's
// next pass encodes and sends it. Received payloads are put back together
// into pictures, decoded and handed to the application's callback as
// bitmaps of the same kind; after a loss, pictures wait for an intra one,
// which the sender is asked for with an RTCP picture loss indication (the
// only RTCP this library sends). The stream's lock guards the coders and
// the pending picture.
#include <cstdint>
#include <memory>
#include <vector>

#include "tesmar/h263_codec.h"
#include "tesmar/h263_rtp.h"
#include "tesmar/rtp_stream.h"

namespace tesmar {

class CRTPVideoStream : public CRTPStream {
 public:
  static constexpr uint32_t kClockRate = 90000;
  // While pictures wait for an intra one, the sender is asked for it this
  // often at most.
  static constexpr int64_t kIntraRequestMs = 1000;

  explicit CRTPVideoStream(void* user, qx::Clock* clock = nullptr);
  ~CRTPVideoStream() override;

  // Takes a local picture (one of the five H.263 sizes, at least w * h * 3
  // bytes) in place of any that still waits; false for anything else.
  bool setVideoStreamData(const TesmarBitmapInfo& format, const uint8_t* bits, size_t length) override;
  // The next picture makes a new encoder (it starts with an intra picture).
  bool resetVideoStreamEncoder() override;

  bool hasEncoder() const;
  bool hasDecoder() const;
  uint32_t picturesSent() const;
  uint32_t picturesDecoded() const;

 protected:
  // Encodes and sends the waiting picture; always false (one picture per
  // worker pass).
  bool readLocalMedia() override;
  // Collects one payload; a whole picture is decoded and delivered (not
  // while held).
  bool decodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength,
                  int receivedPayloadType) override;
  // A peer sends its one intra picture as the call starts, often before
  // our unhold: it is decoded, so later pictures have their reference.
  bool decodesWhileHeld() const override { return true; }

 private:
  bool initEncoder(int width, int height);
  void finitEncoder();
  void encodeFrame();
  void decodePicture();
  // An RTCP picture loss indication (RFC 4585) to the sender's RTCP port:
  // most senders make an intra picture only when asked.
  void requestIntraPicture();

  std::unique_ptr<CH263Encoder> m_encoder;
  TesmarBitmapInfo m_encoderHeader{};
  std::vector<uint8_t> m_pendingFrame;
  bool m_framePending = false;
  std::vector<uint8_t> m_frame;  // the picture being encoded
  std::vector<uint8_t> m_encoded;
  uint32_t m_firstTimestamp;
  uint32_t m_lastPictureTimestamp = 0;
  bool m_sentPicture = false;

  h263::Reassembler m_reassembler;
  std::unique_ptr<CH263Decoder> m_decoder;
  int m_decoderFormat = 0;
  std::vector<uint8_t> m_decodedBits;
  int64_t m_lastIntraRequest = -1;

  uint32_t m_picturesSent = 0;
  uint32_t m_picturesDecoded = 0;
};

}  // namespace tesmar
