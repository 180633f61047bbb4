#include "tesmar/audio_stream.h"

#include <cmath>
#include <cstring>

#include "platform/audio_probe.h"
#include "shared/traces.h"
#include "sondel/sondel.h"
#include "tesmar/codec_table.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"

namespace tesmar {

namespace {

struct TonePair {
  char digit;
  int low, high;
};

constexpr TonePair kTones[] = {
    {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633},
    {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633},
    {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477}, {'C', 852, 1633},
    {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477}, {'D', 941, 1633},
};

const TonePair* toneOf(char digit) {
  for (const TonePair& t : kTones) {
    if (t.digit == digit) return &t;
  }
  return nullptr;
}

int16_t saturate(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32767, 32767)); }

// One frame in the payload's clock, which need not be the line's 8000 Hz.
uint32_t timestampStepOf(const CCodecState& codec) {
  return rtpTimestampStep(codec.frameSize(), codec.media() != nullptr ? codec.media()->clockRate : 8000);
}

}  // namespace

int16_t CRTPAudioStream::toneSample(char digit, int phase) {
  const TonePair* t = toneOf(digit);
  if (t == nullptr) return 0;
  const double p = static_cast<double>(phase);
  const double v = 16383.0 * std::sin(2 * M_PI * t->low * p / 8000.0) + 16383.0 * std::sin(2 * M_PI * t->high * p / 8000.0);
  return saturate(static_cast<int32_t>(v));  // truncated toward zero
}

CRTPAudioStream::CRTPAudioStream(void* user, qx::Clock* clock, void* line)
    : CRTPStream(user, false, clock),
      m_line(line != nullptr ? line : sipAudioCreateLine()),
      m_localBlock(kBufferSize),
      m_remoteBlock(kBufferSize) {
  m_timestampStep = 160;
  CCriticalSectionLock hold(&lock());
  m_session.setRTPStream(this);
}

CRTPAudioStream::~CRTPAudioStream() {
  {
    // The worker calls process() no more once the session forgets us.
    CCriticalSectionLock hold(&lock());
    m_session.setRTPStream(nullptr);
  }
  if (m_line != nullptr) sipAudioDeleteLine(m_line);
}

void CRTPAudioStream::setCodecState(CCodecState* codec) {
  CCriticalSectionLock hold(&lock());
  m_codecState = codec;
  m_timestampStep = codec != nullptr ? timestampStepOf(*codec) : 160;
  if (codec != nullptr) codec->setTelephoneEventPayloadType(m_remoteEventPayloadType >= 0 ? m_remoteEventPayloadType
                                                                                        : m_localEventPayloadType);
}

void CRTPAudioStream::setTelephoneEventPayloadTypes(int local, int remote) {
  CCriticalSectionLock hold(&lock());
  m_localEventPayloadType = local;
  m_remoteEventPayloadType = remote;
  if (m_codecState != nullptr) m_codecState->setTelephoneEventPayloadType(remote >= 0 ? remote : local);
}

bool CRTPAudioStream::setOnHold(bool onHold, const uint8_t* data, size_t length) {
  CCriticalSectionLock hold(&lock());
  const bool previous = CRTPStream::setOnHold(onHold, data, length);
  if (m_line != nullptr) {
    sipAudioSetLineMute(m_line, onHold);
    sipAudioSetOnHoldBuffer(m_line, data, static_cast<uint32_t>(data != nullptr ? length : 0));
  }
  if (!onHold) {
    // The peer's stream starts afresh after a hold.
    m_receiving = false;
    m_lastSequence = 0;
    m_remoteSsrc = 0;
  }
  return previous;
}

bool CRTPAudioStream::sendDTMF(int eventPayloadType, char digit, bool rfc2833, bool inband) {
  if (isOnHold()) return true;
  const bool result = CRTPStream::sendDTMF(eventPayloadType, digit, rfc2833, inband);
  if (inband) {
    std::lock_guard<std::mutex> hold(m_toneLock);
    if (m_toneQueue.size() + kTonePackets < kToneQueueSize) m_toneQueue.append(kTonePackets, digit);
    if (m_toneQueue.size() + kTonePackets < kToneQueueSize) m_toneQueue.append(kTonePackets, ' ');
  }
  return result;
}

bool CRTPAudioStream::setPlaybackBuffer(const uint8_t* sound, size_t length, int micPercent, int speakerPercent,
                                        int repeat, TesmarPlaybackDoneCallback done) {
  if (m_line == nullptr) return false;
  return sipAudioSetPlaybackBuffer(m_line, m_user, sound, static_cast<uint32_t>(length), micPercent, speakerPercent,
                                   repeat, done);
}

bool CRTPAudioStream::setDetachAudioLine(bool detach) {
  if (m_line == nullptr) return false;
  sipAudioSetLineDetach(m_line, detach);
  return true;
}

bool CRTPAudioStream::setLineRecordCallback(TesmarLineRecordCallback callback) {
  if (m_line == nullptr) return false;
  return CRTPStream::setLineRecordCallback(callback);
}

void CRTPAudioStream::fillTone(char digit, uint8_t* packet, size_t length, int* phase) {
  for (size_t i = 0; i + 1 < length; i += 2) {
    const int16_t s = toneSample(digit, *phase);
    std::memcpy(packet + i, &s, 2);
    *phase = (*phase + 1) % 8000;
  }
}

bool CRTPAudioStream::readLocalMedia() {
  if (m_line == nullptr) return false;
  if (m_onHold) {
    std::lock_guard<std::mutex> hold(m_toneLock);
    m_toneQueue.clear();
  }
  uint32_t length = static_cast<uint32_t>(m_localMedia.size());
  if (!sipAudioGetLineData(m_line, m_localMedia.data(), &length)) return false;
  m_localMediaLength = length;
  if (m_onHold) {
    length = static_cast<uint32_t>(m_localMedia.size());
    if (!sipAudioGetOnHoldPacket(m_line, m_localMedia.data(), &length)) return false;
    m_localMediaLength = length;
    recordLocal(m_localMedia.data(), m_localMediaLength);
    return true;
  }
  {
    std::lock_guard<std::mutex> hold(m_toneLock);
    if (!m_toneQueue.empty()) {
      const char c = m_toneQueue.front();
      m_toneQueue.erase(0, 1);
      if (c == ' ') {
        std::memset(m_localMedia.data(), 0, m_localMediaLength);
        m_tonePhase = 0;
      } else if (toneOf(c) != nullptr) {
        fillTone(c, m_localMedia.data(), m_localMediaLength, &m_tonePhase);
      }
    }
  }
  recordLocal(m_localMedia.data(), m_localMediaLength);
  qx::audioProbeBytes("stream-out", m_localMedia.data(), m_localMediaLength);
  return true;
}

bool CRTPAudioStream::encodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength,
                                 int payloadType) {
  if (*outLength < length || m_codecState == nullptr) return false;
  if (!m_codecState->addInputData(input, length)) return false;
  // On the stack: nothing is allocated per packet.
  uint8_t frame[CCodecState::kMaxFrameBytes];
  const size_t frameBytes =
      m_codecState->takeFrame(m_codecState->frameSize(), m_codecState->inputQueue(), frame, sizeof frame);
  if (frameBytes == 0) return false;
  // Goes out on the socket later in this round of the worker.
  qx::audioProbeBytes("socket-queued", frame, frameBytes);
  m_timestampStep = timestampStepOf(*m_codecState);
  *outLength = m_codecState->encode(frame, frameBytes, out, *outLength, payloadType);
  return *outLength > 0;
}

bool CRTPAudioStream::sendPacketData(bool) {
  // Audio never carries the marker; the first packet of a telephone event
  // does.
  return CRTPStream::sendPacketData(sendingEventStart());
}

bool CRTPAudioStream::decodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength,
                                 int receivedPayloadType) {
  if (*outLength < length) {
    CTraces scope("CRTPAudioStream::decodeData() - buffer too small.");
    return false;
  }
  if (m_codecState == nullptr) {
    CTraces scope("CRTPAudioStream::decodeData() - m_pCodecState is NULL.");
    return false;
  }
  const bool event = (m_remoteEventPayloadType >= 0 && receivedPayloadType == m_remoteEventPayloadType) ||
                     (m_localEventPayloadType >= 0 && receivedPayloadType == m_localEventPayloadType) ||
                     (m_remoteEventPayloadType < 0 && m_localEventPayloadType < 0 && receivedPayloadType > 96);
  size_t decoded = 0;
  if (!event) {
    // A packet lost before this one plays first as its concealment.
    const size_t concealed = concealLost(length, receivedPayloadType, out, *outLength);
    decoded =
        concealed + m_codecState->decode(input, length, out + concealed, *outLength - concealed, receivedPayloadType);
  } else {
    // Only the end of an event counts; it comes three times: report it once.
    if (length != 4 || (input[1] & 0x80) == 0 || input[0] >= 16) return false;
    const uint32_t timestamp = m_incomingPacket.timestamp();
    if (m_eventReported && timestamp == m_lastEventTimestamp) return false;
    m_eventReported = true;
    m_lastEventTimestamp = timestamp;
    const char digit = kEventDigits[input[0]];
    if (const TesmarDTMFCallback dtmf = libraryCallbacks().dtmf.load()) {
      void* user = m_user;
      const bool tone = m_playLocalEventTone;
      callbackQueue().post(user, [dtmf, user, digit, tone] { dtmf(user, digit, tone); });
    }
    if (!m_playLocalEventTone || *outLength < 160) return false;
    int phase = 0;
    fillTone(digit, out, 160, &phase);
    decoded = 160;
  }
  if (decoded == 0 || m_line == nullptr) {
    CTraces scope("CRTPAudioStream::decodeData() - unable to decode data.");
    return decoded != 0;
  }
  *outLength = decoded;
  if (!m_codecState->addOutputData(out, decoded)) return false;
  uint8_t block[kLinePacket];
  for (;;) {
    const size_t bytes = m_codecState->takeFrame(kLinePacket, m_codecState->outputQueue(), block, sizeof block);
    if (bytes == 0) break;
    qx::audioProbeBytes("stream-in", block, bytes);
    sipAudioSetLineData(m_line, block, static_cast<uint32_t>(bytes));
    recordRemote(block, bytes);
  }
  return true;
}

size_t CRTPAudioStream::concealLost(size_t length, int payloadType, uint8_t* out, size_t capacity) {
  const int lost = m_packetsLostBefore;
  if (lost <= 0 || lost > kMaxConcealedPackets) return 0;
  // Each lost packet held as many frames as this one.
  const int frames = m_codecState->framesIn(length, payloadType);
  const size_t own = static_cast<size_t>(frames) * m_codecState->frameSize();
  if (frames <= 0 || own >= capacity) return 0;
  const size_t concealed = m_codecState->concealLoss(lost * frames, out, capacity - own);
  CTraces scope;
  scope.trace("CRTPAudioStream::decodeData() - %d packets lost: %u bytes of concealment.", lost,
              static_cast<unsigned>(concealed));
  return concealed;
}

void CRTPAudioStream::deliverRecord(const uint8_t* data, size_t length) {
  const TesmarLineRecordCallback callback = m_lineRecordCallback;
  void* user = m_user;
  std::vector<uint8_t> copy(data, data + length);
  callbackQueue().post(user, [callback, user, copy = std::move(copy)] {
    callback(user, copy.data(), static_cast<uint32_t>(copy.size()));
  });
}

void CRTPAudioStream::recordLocal(const uint8_t* data, size_t length) { record(true, data, length); }

void CRTPAudioStream::recordRemote(const uint8_t* data, size_t length) { record(false, data, length); }

void CRTPAudioStream::record(bool local, const uint8_t* data, size_t length) {
  if (m_lineRecordCallback == nullptr || m_user == nullptr || length > kBufferSize) return;
  std::vector<uint8_t>& block = local ? m_localBlock : m_remoteBlock;
  bool& pending = local ? m_localBlockPending : m_remoteBlockPending;
  // A direction that sent twice in a row goes out alone.
  if (pending) deliverRecord(block.data(), length);
  std::memcpy(block.data(), data, length);
  pending = true;
  if (m_localBlockPending && m_remoteBlockPending) {
    for (size_t i = 0; i + 1 < length; i += 2) {
      int16_t a, b;
      std::memcpy(&a, m_localBlock.data() + i, 2);
      std::memcpy(&b, m_remoteBlock.data() + i, 2);
      const int16_t s = saturate(int32_t{a} + b);
      std::memcpy(m_localBlock.data() + i, &s, 2);
    }
    deliverRecord(m_localBlock.data(), length);
    m_localBlockPending = m_remoteBlockPending = false;
  }
}

}  // namespace tesmar
