#pragma once
// The media side of one call: its codec lists, the SDP packet of the
// current local address and ports, the negotiated codecs, and the audio and
// video streams that the negotiations start and steer. Used under the
// library's session lock.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "tesmar/audio_stream.h"
#include "tesmar/media_data.h"
#include "tesmar/sdp.h"

namespace tesmar {

class CRTPSessionManager {
 public:
  explicit CRTPSessionManager(void* user, qx::Clock* clock = nullptr);
  ~CRTPSessionManager();
  CRTPSessionManager(const CRTPSessionManager&) = delete;
  CRTPSessionManager& operator=(const CRTPSessionManager&) = delete;

  void setCodecRanking(const char* audioRanking, const char* videoRanking);
  // A session with audio codecs takes its audio line when it is made, so a
  // call that could get none is refused before it rings; false when the
  // audio library has no line left.
  bool takeAudioLine();
  void setAddrAndPort(const char* address, uint16_t audioPort, uint16_t videoPort);
  // null remote: the offer; else the answer, or null after reading the
  // answer to our offer. The text lives until the next call.
  const char* getSDPPacket(const char* remote, int cseq);
  // The answer for the current state (hold included), from a fresh packet;
  // null when there is none. The text lives until the next call.
  const char* getCurrentSessionSDP(const char* remote, int cseq);
  void setHoldStatus(bool hold, const uint8_t* holdData, size_t length);
  bool sendDTMF(char digit, bool automatic, bool rfc2833, bool inband);
  bool takeOver(CRTPSessionManager* source);
  void shutdown();

  void setEncryption(bool on);
  void setDtmfFlag(bool on) { m_dtmfFlag = on; }
  bool isOnHold() const { return m_hold; }
  void* user() const { return m_user; }
  CMediaDescription* audioDescription() const { return m_audioDescription; }
  CRTPAudioStream* audioStream() const { return m_audioStream.get(); }
  CRTPStream* videoStream() const { return m_videoStream.get(); }

 private:
  // Points the streams at what a text of the peer said: its events and
  // whether it holds each stream.
  void applyRemote(const SdpDescription& remote);

  void* m_user;
  qx::Clock* m_clock;
  std::unique_ptr<CMediaData> m_mediaData;
  std::unique_ptr<CSDPPacket> m_packet;
  CMediaDescription* m_audioDescription = nullptr;
  CMediaDescription* m_videoDescription = nullptr;
  std::unique_ptr<CRTPAudioStream> m_audioStream;
  // The line taken for the audio stream that is not running yet.
  void* m_line = nullptr;
  std::unique_ptr<CRTPStream> m_videoStream;
  std::string m_audioRanking, m_videoRanking;
  std::string m_address;
  uint16_t m_audioPort = 0, m_videoPort = 0;
  std::string m_savedAddress;
  std::string m_currentAnswer;
  bool m_encryption = false;
  bool m_hold = true;
  bool m_dtmfFlag = true;
  // The peer's telephone-event payload type from its last SDP (-1: none).
  int m_remoteEventPayloadType = -1;
  // o= line: one id per session, a version per new packet.
  int64_t m_sessionId;
  int64_t m_sessionVersion;
};

}  // namespace tesmar
