#include "tesmar/video_stream.h"

#include <arpa/inet.h>

#include <cstring>
#include <utility>

#include "shared/traces.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"

namespace tesmar {

CRTPVideoStream::CRTPVideoStream(void* user, qx::Clock* clock) : CRTPStream(user, true, clock) {
  m_firstTimestamp = m_timestamp;
  CCriticalSectionLock hold(&lock());
  m_session.setRTPStream(this);
}

CRTPVideoStream::~CRTPVideoStream() {
  CCriticalSectionLock hold(&lock());
  m_session.setRTPStream(nullptr);
  finitEncoder();
  m_decoder.reset();
}

bool CRTPVideoStream::setVideoStreamData(const TesmarBitmapInfo& format, const uint8_t* bits, size_t length) {
  CTraces scope("CRTPVideoStream::setVideoStreamData()");
  if (format.biCompression != 0) {
    scope.trace("setVideoStreamData() - invalid compression format");
    return false;
  }
  if (format.biBitCount != 24) {
    scope.trace("setVideoStreamData() - invalid biBitCount value (24 expected)");
    return false;
  }
  if (format.biPlanes != 1) {
    scope.trace("setVideoStreamData() - invalid biPlanes value (1 expected)");
    return false;
  }
  if (h263::sourceFormatOf(format.biWidth, format.biHeight) == 0) {
    scope.trace("invalid image dimension: %d x %d", format.biWidth, format.biHeight);
    return false;
  }
  const size_t bytes = static_cast<size_t>(format.biWidth) * static_cast<size_t>(format.biHeight) * 3;
  if (bits == nullptr || length < bytes) {
    scope.trace("%zu bytes for a %d x %d picture (%zu needed)", bits == nullptr ? 0 : length, format.biWidth,
                format.biHeight, bytes);
    return false;
  }
  CCriticalSectionLock hold(&lock());
  // Only what the picture is matters: a header that differs in its image
  // size field alone keeps the encoder (and its inter pictures).
  const TesmarBitmapInfo& e = m_encoderHeader;
  if (!m_encoder || e.biWidth != format.biWidth || e.biHeight != format.biHeight ||
      e.biBitCount != format.biBitCount || e.biPlanes != format.biPlanes || e.biCompression != format.biCompression) {
    finitEncoder();
    if (!initEncoder(format.biWidth, format.biHeight)) scope.trace("failed to initialize the image encoder.");
  }
  m_pendingFrame.assign(bits, bits + bytes);
  m_framePending = true;
  // The worker sleeps until woken: the picture goes out on its next pass.
  session().wakeServer();
  return true;
}

bool CRTPVideoStream::resetVideoStreamEncoder() {
  CTraces scope("CRTPVideoStream::resetVideoStreamEncoder()");
  CCriticalSectionLock hold(&lock());
  finitEncoder();
  return true;
}

bool CRTPVideoStream::initEncoder(int width, int height) {
  CTraces scope("CRTPVideoStream::initEncoder ()");
  scope.trace("image width: %d  height: %d", width, height);
  m_encoderHeader = bitmapInfoFor(width, height);
  m_encoder = CH263Encoder::create(width, height, libraryCallbacks().videoEncoderBitRate.load());
  return m_encoder != nullptr;
}

void CRTPVideoStream::finitEncoder() {
  m_encoder.reset();
  m_encoderHeader = TesmarBitmapInfo{};
}

bool CRTPVideoStream::readLocalMedia() {
  // The worker holds the stream's lock. A held call shows no picture.
  if (!m_framePending || !m_encoder || m_onHold || m_remoteHold) return false;
  m_frame.swap(m_pendingFrame);
  m_framePending = false;
  encodeFrame();
  return false;
}

void CRTPVideoStream::encodeFrame() {
  if (!m_encoder->encode(m_frame.data(), &m_encoded)) {
    CTraces scope("CRTPVideoStream::encodeFrame()");
    scope.trace("The encoder gave no picture.");
    return;
  }
  const auto payloads = h263::packetize(m_encoded.data(), m_encoded.size());
  if (payloads.empty()) {
    CTraces scope("CRTPVideoStream::encodeFrame()");
    scope.trace("The encoded picture has no valid picture header (%zu bytes).", m_encoded.size());
    return;
  }
  // The clock of the pictures is real time, whatever rate they come at;
  // two pictures never share a timestamp.
  uint32_t timestamp = m_firstTimestamp + static_cast<uint32_t>((clock().nowMs() - m_createdAt) * (kClockRate / 1000));
  if (m_sentPicture && static_cast<int32_t>(timestamp - m_lastPictureTimestamp) <= 0) {
    timestamp = m_lastPictureTimestamp + 1;
  }
  m_timestamp = timestamp;
  m_timestampStep = 0;  // every fragment carries the picture's timestamp
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (setPacketData(payloads[i].data(), payloads[i].size())) sendPacketData(i + 1 == payloads.size());
  }
  m_lastPictureTimestamp = timestamp;
  m_sentPicture = true;
  ++m_picturesSent;
}

bool CRTPVideoStream::decodeData(const uint8_t* input, size_t length, uint8_t*, size_t*, int) {
  using Outcome = h263::Reassembler::Outcome;
  const Outcome outcome = m_reassembler.add(input, length, m_incomingPacket.sequenceNumber(),
                                            m_incomingPacket.marker(), m_decoder ? m_decoderFormat : 0);
  if (outcome == Outcome::kDiscarded) {
    CTraces scope("CRTPVideoStream::decodeData()");
    scope.trace("packet #%05u: %zu bytes: %s", static_cast<unsigned>(m_incomingPacket.sequenceNumber()), length,
                m_reassembler.why());
    if (m_reassembler.waitingForIntra()) requestIntraPicture();
  } else if (outcome == Outcome::kPicture) {
    decodePicture();
  }
  return false;
}

void CRTPVideoStream::requestIntraPicture() {
  const int64_t now = clock().nowMs();
  if (m_lastIntraRequest >= 0 && now - m_lastIntraRequest < kIntraRequestMs) return;
  const uint16_t port = ntohs(m_destination.sin_port);
  if (port == 0 || port == 65535 || m_destination.sin_addr.s_addr == 0) return;
  m_lastIntraRequest = now;
  // A compound packet: an empty receiver report, then the indication.
  const auto put32 = [](uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
  };
  uint8_t rtcp[20] = {0x80, 201, 0, 1, 0, 0, 0, 0, 0x81, 206, 0, 2};
  put32(rtcp + 4, m_ssrc);
  put32(rtcp + 12, m_ssrc);
  put32(rtcp + 16, m_remoteSsrc);
  sockaddr_in to = m_destination;
  to.sin_port = htons(static_cast<uint16_t>(port + 1));
  m_session.addOutgoingData(rtcp, sizeof rtcp, &to);
}

void CRTPVideoStream::decodePicture() {
  CTraces scope("CRTPVideoStream::decodeData()");
  const int format = m_reassembler.pictureHeader().sourceFormat;
  int width = 0, height = 0;
  h263::sourceFormatSize(format, &width, &height);
  if (!m_decoder || m_decoderFormat != format) {
    scope.trace("Image dimension: %d x %d pixel.", width, height);
    m_decoder = CH263Decoder::create();
    m_decoderFormat = m_decoder ? format : 0;
    if (!m_decoder) {
      scope.trace("Unable to create the H.263 decoder.");
      return;
    }
  }
  const std::vector<uint8_t>& picture = m_reassembler.picture();
  if (!m_decoder->decode(picture.data(), picture.size())) {
    scope.trace("Error while decoding the frame (%zu bytes).", picture.size());
    return;
  }
  // The bitstream, not the payload header, says what was decoded.
  if (m_decoder->width() != width || m_decoder->height() != height) {
    scope.trace("Decoded %d x %d where %d x %d was announced: picture dropped.", m_decoder->width(),
                m_decoder->height(), width, height);
    return;
  }
  ++m_picturesDecoded;
  if (m_onHold) return;
  TesmarVideoRecordCallback callback = m_videoRecordCallback;
  if (callback == nullptr) callback = libraryCallbacks().globalVideoRecord.load();
  if (callback == nullptr) return;
  if (!m_decoder->toBgr(&m_decodedBits)) {
    scope.trace("Error while converting color space.");
    return;
  }
  void* user = m_user;
  const TesmarBitmapInfo header = bitmapInfoFor(width, height);
  callbackQueue().post(user, [callback, user, header, bits = m_decodedBits] {
    callback(user, header, bits.data(), static_cast<uint32_t>(bits.size()));
  });
}

bool CRTPVideoStream::hasEncoder() const {
  CCriticalSectionLock hold(&lock());
  return m_encoder != nullptr;
}

bool CRTPVideoStream::hasDecoder() const {
  CCriticalSectionLock hold(&lock());
  return m_decoder != nullptr;
}

uint32_t CRTPVideoStream::picturesSent() const {
  CCriticalSectionLock hold(&lock());
  return m_picturesSent;
}

uint32_t CRTPVideoStream::picturesDecoded() const {
  CCriticalSectionLock hold(&lock());
  return m_picturesDecoded;
}

}  // namespace tesmar
