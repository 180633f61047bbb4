#include "tesmar/session_manager.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "shared/traces.h"
#include "sondel/sondel.h"
#include "tesmar/video_stream.h"

namespace tesmar {

CRTPSessionManager::CRTPSessionManager(void* user, qx::Clock* clock) : m_user(user), m_clock(clock) {
  CTraces scope("CRTPSessionManager::CRTPSessionManager()");
  // Seconds since 1900, as NTP counts them.
  m_sessionId = static_cast<int64_t>(std::time(nullptr)) + 2208988800LL;
  m_sessionVersion = m_sessionId;
}

CRTPSessionManager::~CRTPSessionManager() { shutdown(); }

void CRTPSessionManager::setCodecRanking(const char* audioRanking, const char* videoRanking) {
  m_audioDescription = m_videoDescription = nullptr;
  m_audioRanking = audioRanking != nullptr ? audioRanking : "";
  m_videoRanking = videoRanking != nullptr ? videoRanking : "";
  m_mediaData = std::make_unique<CMediaData>(m_audioRanking.c_str(), m_videoRanking.c_str());
}

bool CRTPSessionManager::takeAudioLine() {
  if (m_line != nullptr || !m_mediaData) return true;
  const auto& list = m_mediaData->sAudioMediaList;
  // Telephone events alone carry no sound.
  if (std::none_of(list.begin(), list.end(),
                   [](const auto& m) { return m->kvCodecId != CMediaDescription::kTelephoneEventId; })) {
    return true;
  }
  m_line = sipAudioCreateLine();
  if (m_line != nullptr) return true;
  CTraces scope("CRTPSessionManager::takeAudioLine()");
  scope.trace("No audio line left for the session.");
  return false;
}

void CRTPSessionManager::setAddrAndPort(const char* address, uint16_t audioPort, uint16_t videoPort) {
  m_address = address != nullptr ? address : "";
  m_audioPort = audioPort;
  m_videoPort = videoPort;
  m_packet = std::make_unique<CSDPPacket>(m_mediaData.get(), m_address.c_str(), audioPort, videoPort, m_sessionId,
                                          m_sessionVersion++);
}

void CRTPSessionManager::applyRemote(const SdpDescription& remote) {
  int clock = 8000;
  if (m_mediaData) {
    if (const CMediaDescription* event = m_mediaData->telephoneEvent()) clock = event->clockRate;
  }
  m_remoteEventPayloadType = remote.telephoneEventPayloadType(clock);
  const int local = m_mediaData ? m_mediaData->getTelephoneEventPayloadType() : -1;
  if (m_audioStream) {
    m_audioStream->setTelephoneEventPayloadTypes(local, m_remoteEventPayloadType);
    m_audioStream->setRemoteHold(remote.holds("audio"));
  }
  if (m_videoStream) m_videoStream->setRemoteHold(remote.holds("video"));
}

const char* CRTPSessionManager::getSDPPacket(const char* remote, int) {
  CTraces scope("RTPSessionManager::getSDPPacket()");
  if (!m_mediaData || !m_packet) return nullptr;
  m_audioDescription = m_videoDescription = nullptr;
  if (remote == nullptr || *remote == '\0') return m_packet->printSDPOffer();
  const char* result = m_packet->printSDPAnswer(remote, &m_videoDescription, &m_audioDescription);
  // The streams follow every text of the peer, also one the packet does not
  // read again (it answered an offer before): the answer to a re-INVITE of
  // ours, built on another packet, tells whether the peer takes our media.
  SdpDescription given;
  const bool readable = parseSdp(remote, &given);
  if (m_audioDescription != nullptr) {
    scope.trace("starting audio RTP-Stream");
    if (!m_audioStream) {
      m_audioStream = std::make_unique<CRTPAudioStream>(m_user, m_clock, std::exchange(m_line, nullptr));
    }
    m_audioStream->setOnHold(m_hold, nullptr, 0);
    m_audioStream->setCodecState(m_audioDescription->createCodecState());
    m_audioStream->setPayloadType(m_audioDescription->payloadType);
    m_audioStream->setEncryption(m_encryption);
    m_audioStream->setDestinationAddress(m_audioDescription->remoteAddress.c_str(), m_audioDescription->remotePort);
  } else if (m_audioStream && readable) {
    // A stored answer: keep the stream pointed at the peer's audio.
    if (const SdpMedia* audio = given.find("audio"); audio != nullptr && audio->port != 0) {
      m_audioStream->setDestinationAddress(audio->connection.c_str(), audio->port);
    }
  }
  if (m_videoDescription != nullptr && !m_videoStream) {
    scope.trace("starting video RTP-Stream");
    m_videoStream = std::make_unique<CRTPVideoStream>(m_user, m_clock);
    m_videoStream->setOnHold(m_hold, nullptr, 0);
    m_videoStream->setEncryption(m_encryption);
    m_videoStream->setPayloadType(m_videoDescription->payloadType);
    m_videoStream->setDestinationAddress(m_videoDescription->remoteAddress.c_str(), m_videoDescription->remotePort);
  }
  if (readable) applyRemote(given);
  return result;
}

const char* CRTPSessionManager::getCurrentSessionSDP(const char* remote, int cseq) {
  CTraces scope("RTPSessionManager::getCurrentSessionSDP()");
  if (!m_mediaData || !m_packet) return getSDPPacket(remote, cseq);
  CMediaData data(m_audioRanking.c_str(), m_videoRanking.c_str());
  CSDPPacket packet(&data, m_address.c_str(), m_audioPort, m_videoPort, m_sessionId, m_sessionVersion++);
  packet.setHold(m_hold);
  scope.trace("!!!!!!!!");
  scope.trace("Call state: '%s'", m_hold ? "on hold" : "not on hold");
  scope.trace("!!!!!!!!");
  CMediaDescription* audio = nullptr;
  CMediaDescription* video = nullptr;
  const char* text = packet.printSDPAnswer(remote, &video, &audio);
  if (text == nullptr) return nullptr;
  m_currentAnswer = text;
  if (audio != nullptr && m_audioStream) {
    m_audioStream->setDestinationAddress(audio->remoteAddress.c_str(), audio->remotePort);
  }
  if (packet.remoteRead()) applyRemote(packet.remote());
  return m_currentAnswer.c_str();
}

void CRTPSessionManager::setHoldStatus(bool hold, const uint8_t* holdData, size_t length) {
  m_hold = hold;
  const bool withData = holdData != nullptr && length > 0;
  if (m_packet) {
    if (hold && !withData) {
      if (!m_packet->isHold()) m_savedAddress = m_address;
      m_packet->setConnectionAddress("0.0.0.0");
    } else if (!hold && !m_savedAddress.empty()) {
      m_packet->setConnectionAddress(m_savedAddress.c_str());
    }
  }
  if (m_audioStream) m_audioStream->setOnHold(hold, holdData, length);
  if (m_videoStream) m_videoStream->setOnHold(hold, holdData, length);
}

bool CRTPSessionManager::sendDTMF(char digit, bool automatic, bool rfc2833, bool inband) {
  if (!m_audioStream || !m_mediaData) return false;
  if (automatic) {
    // Events only when the peer said it takes them; tones otherwise.
    rfc2833 = m_remoteEventPayloadType >= 0;
    inband = !rfc2833;
  }
  int payloadType = m_remoteEventPayloadType >= 0 ? m_remoteEventPayloadType : m_mediaData->getTelephoneEventPayloadType();
  return m_audioStream->sendDTMF(payloadType, digit, rfc2833, inband);
}

void CRTPSessionManager::setEncryption(bool on) {
  m_encryption = on;
  if (m_audioStream) m_audioStream->setEncryption(on);
  if (m_videoStream) m_videoStream->setEncryption(on);
}

bool CRTPSessionManager::takeOver(CRTPSessionManager* source) {
  if (source == nullptr || source == this) return false;
  shutdown();
  m_user = source->m_user;
  m_mediaData = std::move(source->m_mediaData);
  m_packet = std::move(source->m_packet);
  m_audioDescription = source->m_audioDescription;
  m_videoDescription = source->m_videoDescription;
  source->m_audioDescription = source->m_videoDescription = nullptr;
  m_audioStream = std::move(source->m_audioStream);
  m_line = std::exchange(source->m_line, nullptr);
  m_videoStream = std::move(source->m_videoStream);
  m_savedAddress = std::move(source->m_savedAddress);
  source->m_savedAddress.clear();
  m_encryption = source->m_encryption;
  m_hold = source->m_hold;
  m_dtmfFlag = source->m_dtmfFlag;
  m_remoteEventPayloadType = source->m_remoteEventPayloadType;
  return true;
}

void CRTPSessionManager::shutdown() {
  CTraces scope("CRTPSessionManager::shutdown()");
  if (m_audioStream) {
    scope.trace("...deleting RTP audio stream...");
    m_audioStream.reset();
    scope.trace("...done.");
  }
  if (m_videoStream) {
    scope.trace("...deleting RTP video stream...");
    m_videoStream.reset();
    scope.trace("...done.");
  }
  if (m_line != nullptr) sipAudioDeleteLine(std::exchange(m_line, nullptr));
  m_packet.reset();
  m_audioDescription = m_videoDescription = nullptr;
  m_mediaData.reset();
}

}  // namespace tesmar
