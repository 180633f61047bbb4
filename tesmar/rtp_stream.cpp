#include "tesmar/rtp_stream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/net.h"
#include "platform/random.h"
#include "shared/traces.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"

namespace tesmar {

namespace {
constexpr uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
constexpr uint8_t kPing[] = {'p', 'n', 'g'};
}  // namespace

CRTPStream::CRTPStream(void* user, bool video, qx::Clock* clock)
    : m_user(user),
      m_video(video),
      m_clock(clock != nullptr ? clock : &qx::systemClock()),
      m_session("RTPStream"),
      m_localMedia(kBufferSize),
      m_encodedData(2 * kBufferSize),
      m_receivedData(kBufferSize),
      m_decoded(kBufferSize) {
  m_sequenceNumber = static_cast<uint16_t>(qx::randomBelow(32768));
  m_ssrc = qx::randomU32();
  m_timestamp = qx::randomU32();
  m_createdAt = m_clock->nowMs();
  if (CUDPSocketThread* worker = mediaWorker()) {
    worker->addStreamSession(&m_session, video);
    m_registered = true;
  }
}

CRTPStream::~CRTPStream() {
  // The worker may be between rounds of this session: take it out first.
  if (m_registered) {
    if (CUDPSocketThread* worker = mediaWorker()) worker->removeStreamSession(&m_session);
  }
  {
    CCriticalSectionLock hold(&lock());
    m_session.setRTPStream(nullptr);
  }
  CTraces scope("CRTPStream::~CRTPStream()");
  scope.trace("%8u ms active.", static_cast<unsigned>(m_clock->nowMs() - m_createdAt));
  scope.trace("%8u packets (%8u bytes) transmitted.", m_packetsSent, m_bytesSent);
  scope.trace("%8u packets (%8u bytes) received.", m_packetsReceived, m_bytesReceived);
  scope.trace("Call is '%s'", m_onHold ? "on hold" : "active");
}

bool CRTPStream::setEncryption(bool on) {
  CCriticalSectionLock hold(&lock());
  const bool previous = m_encryptionEnabled;
  m_encryptionEnabled = on;
  CTraces scope("CRTPStream::setEncryption()");
  scope.trace("Encryption is now '%s'", on ? "enabled" : "disabled");
  return previous;
}

bool CRTPStream::getEncryption() const {
  CCriticalSectionLock hold(&lock());
  return m_encryptionEnabled;
}

bool CRTPStream::setOnHold(bool onHold, const uint8_t*, size_t) {
  CCriticalSectionLock hold(&lock());
  const bool previous = m_onHold;
  m_onHold = onHold;
  CTraces scope("CRTPStream::setOnHold()");
  scope.trace("New hold status: '%s'", onHold ? "on hold" : "not on hold");
  m_session.wakeServer();  // the keep-alive timer starts or ends
  return previous;
}

bool CRTPStream::isOnHold() const {
  CCriticalSectionLock hold(&lock());
  return m_onHold;
}

void CRTPStream::setRemoteHold(bool held) {
  CCriticalSectionLock hold(&lock());
  m_remoteHold = held;
  m_session.wakeServer();
}

bool CRTPStream::isRemoteHold() const {
  CCriticalSectionLock hold(&lock());
  return m_remoteHold;
}

void CRTPStream::setPayloadType(int payloadType) {
  CCriticalSectionLock hold(&lock());
  m_payloadType = payloadType & 0x7F;
}

int CRTPStream::getPayloadType() const {
  CCriticalSectionLock hold(&lock());
  return m_payloadType;
}

bool CRTPStream::setLineRecordCallback(TesmarLineRecordCallback callback) {
  CCriticalSectionLock hold(&lock());
  m_lineRecordCallback = callback;
  return true;
}

bool CRTPStream::setVideoRecordCallback(TesmarVideoRecordCallback callback) {
  CCriticalSectionLock hold(&lock());
  m_videoRecordCallback = callback;
  return true;
}

bool CRTPStream::setDestinationAddress(const char* address, uint16_t port) {
  CTraces scope("CRTPStream::setDestinationAddress()");
  const char* text = address != nullptr ? address : "";
  sockaddr_in resolved{};
  resolved.sin_family = AF_INET;
  resolved.sin_port = htons(port);
  // No address: nowhere to send (and no hello) until one comes.
  if (*text != '\0' && !qx::resolveIPv4(text, port, resolved)) {
    scope.trace("Unable to resolve IP address for '%s':'%d'", text, static_cast<int>(port));
    return false;
  }
  CCriticalSectionLock hold(&lock());
  m_destination = resolved;
  // One lookup: the session takes the address just resolved.
  m_session.setDestination(resolved, true);
  scope.trace("Destination address is now: '%s':'%u'", text, static_cast<unsigned>(port));
  scope.trace("Call is '%s'", m_onHold ? "on hold" : "active");
  if (*text != '\0') {
    // Opens NAT bindings and tells the peer where our media comes from.
    scope.trace("Sending initial 'hello' message to remote station.");
    m_session.addOutgoingData(kHello, sizeof kHello, &m_destination);
  }
  return true;
}

bool CRTPStream::sendPing() {
  CCriticalSectionLock hold(&lock());
  return m_session.addOutgoingData(kPing, sizeof kPing, &m_destination);
}

bool CRTPStream::isKeepAliveDue() {
  CCriticalSectionLock hold(&lock());
  if (!m_onHold && !m_remoteHold) {
    m_keepAliveDeadline = -1;
    return false;
  }
  const int64_t now = m_clock->nowMs();
  if (m_keepAliveDeadline < 0) {
    m_keepAliveDeadline = now + kKeepAliveMs;
    return false;
  }
  if (now < m_keepAliveDeadline) return false;
  m_keepAliveDeadline = -1;
  return true;
}

bool CRTPStream::encodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength, int) {
  if (*outLength < length) return false;
  std::memcpy(out, input, length);
  *outLength = length;
  return true;
}

bool CRTPStream::decodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength, int) {
  return CRTPStream::encodeData(input, length, out, outLength, 0);
}

bool CRTPStream::setPacketData(const uint8_t* data, size_t length) {
  m_outgoingPacket.reset();
  m_outgoingPacket.setPayloadType(m_payloadType);
  m_outgoingPacket.setSequenceNumber(m_sequenceNumber);
  m_outgoingPacket.setTimestamp(m_timestamp);
  m_outgoingPacket.setSsrc(m_ssrc);
  ++m_sequenceNumber;
  m_timestamp += m_timestampStep;
  const TesmarEncryptCallback encrypt = libraryCallbacks().encrypt.load();
  if (m_encryptionEnabled && encrypt != nullptr) {
    uint8_t out[kBufferSize];
    uint8_t trailer[kBufferSize];
    uint32_t outLength = sizeof out;
    uint32_t trailerLength = sizeof trailer;
    encrypt(m_user, data, static_cast<uint32_t>(length), out, &outLength, trailer, &trailerLength);
    // The trailer rides as padding, whose count is one byte.
    if (outLength > sizeof out || trailerLength > CRTPPacket::kMaxPadding - 1) {
      CTraces scope("CRTPStream::setPacketData()");
      scope.trace("Encryption returned %u payload and %u trailer bytes: packet dropped.", outLength, trailerLength);
      return false;
    }
    if (!m_outgoingPacket.setPayload(out, outLength)) return false;
    if (trailerLength > 0 && !m_outgoingPacket.setPadding(trailer, trailerLength)) return false;
    return true;
  }
  return m_outgoingPacket.setPayload(data, length);
}

bool CRTPStream::sendPacketData(bool marker) {
  m_outgoingPacket.setMarker(marker);
  if (!m_outgoingPacket.assemble() || m_outgoingPacket.length() == 0) {
    CTraces scope;
    scope.trace("CRTPStream::sendPacketData - no data to send");
    return false;
  }
  if (!m_session.addOutgoingData(m_outgoingPacket.data(), m_outgoingPacket.length(), &m_destination)) return false;
  ++m_packetsSent;
  m_bytesSent += static_cast<uint32_t>(m_outgoingPacket.length());
  return true;
}

bool CRTPStream::sendEncodedData(const uint8_t* data, size_t length) {
  for (size_t at = 0; at < length; at += kMaxChunk) {
    const size_t chunk = std::min(kMaxChunk, length - at);
    if (setPacketData(data + at, chunk)) sendPacketData(at + chunk == length);
  }
  return true;
}

bool CRTPStream::getIncomingPacket() {
  sockaddr_in from{};
  size_t length = 0;
  if (!m_session.getIncomingData(from, m_receivedData.data(), m_receivedData.size(), length)) return false;
  if (!m_incomingPacket.parse(m_receivedData.data(), length)) {
    // The peer's "hello" and "png" end here too.
    if (length >= CRTPPacket::kHeaderSize) {
      CTraces scope;
      scope.trace("CRTPStream::getIncomingPacket() - error while disassembling packet.");
    }
    return false;
  }
  const uint16_t sequence = m_incomingPacket.sequenceNumber();
  if (!m_receiving) {
    m_receiving = true;
    m_remotePayloadType = m_incomingPacket.payloadType();
    m_remoteSsrc = m_incomingPacket.ssrc();
    m_packetsLostBefore = 0;
  } else if (static_cast<uint16_t>(m_lastSequence - sequence) < 100) {
    // A repeat or a late packet.
    CTraces scope;
    scope.trace("CRTPStream::getIncomingPacket() - invalid packet.");
    return false;
  } else {
    m_packetsLostBefore = static_cast<uint16_t>(sequence - m_lastSequence) - 1;
  }
  m_lastSequence = sequence;
  const TesmarDecryptCallback decrypt = libraryCallbacks().decrypt.load();
  if (m_encryptionEnabled && decrypt != nullptr) {
    size_t payloadLength = 0, paddingLength = 0;
    const uint8_t* payload = m_incomingPacket.getPayload(&payloadLength);
    const uint8_t* padding = m_incomingPacket.getPadding(&paddingLength);
    uint8_t out[kBufferSize];
    uint32_t outLength = sizeof out;
    decrypt(m_user, payload, static_cast<uint32_t>(payloadLength), padding,
            static_cast<uint32_t>(paddingLength > 0 ? paddingLength - 1 : 0), out, &outLength);
    if (outLength > sizeof out) return false;
    m_incomingPacket.setPayload(out, outLength);
  }
  return true;
}

void CRTPStream::process() {
  if (isKeepAliveDue()) m_session.addOutgoingData(kPing, sizeof kPing, &m_destination);
  // An event replaces the audio while it runs; the audio clock runs on.
  const bool event = sendDueEvent();
  // Bounded: a source that never runs dry cannot hold the worker.
  for (int i = 0; i < 32 && readLocalMedia(); ++i) {
    size_t capacity = m_encodedData.size();
    if (encodeData(m_localMedia.data(), m_localMediaLength, m_encodedData.data(), &capacity, m_payloadType) &&
        capacity > 0 && !m_remoteHold) {
      if (!event) {
        sendEncodedData(m_encodedData.data(), capacity);
      } else {
        m_timestamp += m_timestampStep;
        m_running.audioReplaced = true;
      }
    }
  }
  for (int i = 0; i < 64 && getIncomingPacket(); ++i) {
    const int64_t now = m_clock->nowMs();
    if (m_lastReceiveTime >= 0 && now - m_lastReceiveTime >= 100) {
      CTraces scope("RTPStream - possible stall?");
      scope.trace("Audio gap of %u ms detected.", static_cast<unsigned>(now - m_lastReceiveTime));
    }
    m_lastReceiveTime = now;
    if (m_onHold && !decodesWhileHeld()) continue;
    size_t length = 0;
    const uint8_t* payload = m_incomingPacket.getPayload(&length);
    ++m_packetsReceived;
    m_bytesReceived += static_cast<uint32_t>(length);
    size_t outLength = m_decoded.size();
    decodeData(payload, length, m_decoded.data(), &outLength, m_incomingPacket.payloadType());
  }
}

int64_t CRTPStream::dueInMs() {
  CCriticalSectionLock hold(&lock());
  const int64_t now = m_clock->nowMs();
  int64_t due = -1;
  const auto at = [&](int64_t when) {
    const int64_t in = std::max<int64_t>(0, when - now);
    due = due < 0 ? in : std::min(due, in);
  };
  // Held: a keep-alive not armed yet is armed by the next pass.
  if (m_onHold || m_remoteHold) at(m_keepAliveDeadline < 0 ? now : m_keepAliveDeadline);
  if (m_running.active) {
    at(m_running.nextAt);
  } else if (!m_events.empty()) {
    at(m_nextEventAt);
  }
  return qx::realWaitMs(*m_clock, due);
}

bool CRTPStream::sendDTMF(int eventPayloadType, char digit, bool rfc2833, bool) {
  const char* at = std::strchr(kEventDigits, digit);
  if (digit == '\0' || at == nullptr) return false;
  if (!rfc2833) return true;
  // The worker sends it in real time (sendDueEvent).
  CCriticalSectionLock hold(&lock());
  if (m_events.size() >= kMaxQueuedEvents) {
    CTraces scope("CRTPStream::sendDTMF()");
    scope.trace("%zu digits wait already: '%c' dropped", m_events.size(), digit);
    return false;
  }
  m_events.push_back({static_cast<uint8_t>(at - kEventDigits), eventPayloadType & 0x7F});
  m_session.wakeServer();
  return true;
}

bool CRTPStream::eventsPending() const {
  CCriticalSectionLock hold(&lock());
  return m_running.active || !m_events.empty();
}

bool CRTPStream::sendDueEvent() {
  // Runs before every audio packet: nothing to send is the common case.
  if (!m_running.active && m_events.empty()) return false;
  constexpr int kPackets = kEventTonePackets + kEventEndCopies - 1;
  RunningEvent& e = m_running;
  auto finish = [&](int64_t now) {
    // Without audio under it the event still took its time.
    if (!e.audioReplaced) m_timestamp = e.timestamp + static_cast<uint32_t>(e.packetsSent) * kEventPacketSamples;
    e.active = false;
    m_nextEventAt = now + kEventPauseMs;
  };
  const int64_t now = m_clock->nowMs();
  if (m_onHold || m_remoteHold) {
    // A held call sends no digits, now or later.
    m_events.clear();
    if (e.active) finish(now);
    return false;
  }
  if (!e.active) {
    if (m_events.empty() || now < m_nextEventAt) return false;
    e = RunningEvent{true, m_events.front(), m_timestamp, now, 0, false};
    m_events.pop_front();
  }
  // Each packet a packet time after the one before: a late worker sends
  // on from now, never a burst.
  if (now < e.nextAt) return true;
  if (e.packetsSent == kPackets) {
    // The last end packet covered its packet time.
    finish(now);
    return false;
  }
  e.nextAt = now + kEventPacketMs;
  const int index = e.packetsSent++;
  const bool end = index >= kEventTonePackets - 1;
  const auto duration = static_cast<uint16_t>(std::min(index + 1, kEventTonePackets) * kEventPacketSamples);
  const uint8_t payload[4] = {e.event.code, static_cast<uint8_t>((end ? 0x80 : 0x00) | 10),
                              static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)};
  const int savedPayloadType = m_payloadType;
  const bool savedEncryption = m_encryptionEnabled;
  const uint32_t audioClock = m_timestamp;
  m_payloadType = e.event.payloadType;
  m_encryptionEnabled = false;  // events always travel in the clear
  m_timestamp = e.timestamp;
  if (setPacketData(payload, sizeof payload)) {
    m_sendingEventStart = index == 0;
    sendPacketData(index == 0);
    m_sendingEventStart = false;
  }
  m_timestamp = audioClock;
  m_payloadType = savedPayloadType;
  m_encryptionEnabled = savedEncryption;
  return true;
}

}  // namespace tesmar
