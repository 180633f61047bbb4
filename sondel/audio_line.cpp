#include "sondel/audio_line.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "shared/traces.h"

namespace sondel {

namespace {
constexpr int32_t kSampleLimit = 32767;

unsigned char* bytes(int16_t* samples) { return reinterpret_cast<unsigned char*>(samples); }
}  // namespace

int16_t saturate(int32_t value) {
  return static_cast<int16_t>(std::clamp(value, -kSampleLimit, kSampleLimit));
}

void addSaturated(int16_t* a, const int16_t* b, int samples) {
  for (int i = 0; i < samples; ++i) a[i] = saturate(int32_t{a[i]} + int32_t{b[i]});
}

void blend(int16_t* a, const int16_t* b, int samples, int percent) {
  const double share = percent / 100.0;
  for (int i = 0; i < samples; ++i) {
    const double mixed = a[i] * (1.0 - share) + b[i] * share;
    // The conversion truncates toward zero; the range keeps it defined.
    a[i] = saturate(static_cast<int32_t>(std::clamp(mixed, -40000.0, 40000.0)));
  }
}

CAudioLine::CAudioLine(int packetSize)
    : m_packetSize(packetSize),
      m_work(static_cast<size_t>(packetSize / 2)),
      m_others(static_cast<size_t>(packetSize / 2)),
      m_scratch(static_cast<size_t>(packetSize / 2)) {
  m_otherLineDataQueue.allocate(kQueuePackets, packetSize);
  m_inputQueue.allocate(kQueuePackets, packetSize);
  m_outputQueue.allocate(kQueuePackets, packetSize);
}

CAudioLine::~CAudioLine() = default;

void CAudioLine::setMute(bool mute) {
  m_muted = mute;
  m_inputQueue.reset();
  m_outputQueue.reset();
}

bool CAudioLine::setLineData(const unsigned char* packet, uint32_t len) {
  if (m_muted || packet == nullptr || len != static_cast<uint32_t>(m_packetSize)) return false;
  return m_inputQueue.push(packet, len);
}

bool CAudioLine::getLineData(unsigned char* buffer, uint32_t& len) {
  if (buffer == nullptr || len < static_cast<uint32_t>(m_packetSize)) return false;
  if (!m_outputQueue.pop(buffer, len)) return false;
  if (m_muted) std::memset(buffer, 0, static_cast<size_t>(m_packetSize));
  len = static_cast<uint32_t>(m_packetSize);
  return true;
}

bool CAudioLine::setPlaybackBuffer(void* user, const unsigned char* sound, uint32_t len,
                                   int micPercent, int speakerPercent, int repeat,
                                   PlaybackDoneCallback callback) {
  if (m_muted) return false;
  std::lock_guard<CCriticalSection> hold(m_lock);
  m_spkPlaybackQueue.freeBuffer();
  m_micPlaybackQueue.freeBuffer();
  if (micPercent >= 0 && micPercent <= 100) m_micPlaybackPercent = micPercent;
  if (speakerPercent >= 0 && speakerPercent <= 100) m_spkPlaybackPercent = speakerPercent;
  const uint32_t packets = sound == nullptr ? 0 : len / static_cast<uint32_t>(m_packetSize);
  if (repeat > 0) {
    const int64_t total = int64_t{repeat} * packets;
    m_playbackPacketsLeft = static_cast<int>(std::min<int64_t>(total, INT_MAX));
  } else {
    m_playbackPacketsLeft = -1;
  }
  m_playbackDone = callback;
  m_playbackUser = user;
  if (packets == 0 || packets > static_cast<uint32_t>(INT_MAX)) return true;
  if (!m_spkPlaybackQueue.allocate(static_cast<int>(packets), m_packetSize) ||
      !m_micPlaybackQueue.allocate(static_cast<int>(packets), m_packetSize)) {
    m_spkPlaybackQueue.freeBuffer();
    m_micPlaybackQueue.freeBuffer();
    return true;
  }
  for (uint32_t i = 0; i < packets; ++i) {
    const unsigned char* packet = sound + size_t{i} * static_cast<size_t>(m_packetSize);
    m_spkPlaybackQueue.push(packet, static_cast<size_t>(m_packetSize));
    m_micPlaybackQueue.push(packet, static_cast<size_t>(m_packetSize));
  }
  return true;
}

int CAudioLine::micPlaybackPercent() const {
  std::lock_guard<CCriticalSection> hold(m_lock);
  return m_micPlaybackPercent;
}

int CAudioLine::speakerPlaybackPercent() const {
  std::lock_guard<CCriticalSection> hold(m_lock);
  return m_spkPlaybackPercent;
}

int CAudioLine::playbackPacketsLeft() const {
  std::lock_guard<CCriticalSection> hold(m_lock);
  return m_playbackPacketsLeft;
}

bool CAudioLine::setOnHoldBuffer(const unsigned char* sound, uint32_t len) {
  m_onHoldQueue.freeBuffer();
  const uint32_t packets = sound == nullptr ? 0 : len / static_cast<uint32_t>(m_packetSize);
  if (packets == 0 || packets > static_cast<uint32_t>(INT_MAX)) return true;
  if (!m_onHoldQueue.allocate(static_cast<int>(packets), m_packetSize)) return true;
  for (uint32_t i = 0; i < packets; ++i) {
    m_onHoldQueue.push(sound + size_t{i} * static_cast<size_t>(m_packetSize),
                       static_cast<size_t>(m_packetSize));
  }
  return true;
}

bool CAudioLine::getOnHoldPacket(unsigned char* buffer, uint32_t& len) {
  if (buffer == nullptr || len == 0 || len < static_cast<uint32_t>(m_packetSize)) return false;
  if (!m_onHoldQueue.cycle(buffer, len)) return false;
  len = static_cast<uint32_t>(m_packetSize);
  return true;
}

bool CAudioLine::hasOnHoldSound() const { return m_onHoldQueue.getNumberOfPackets() > 0; }

void CAudioLine::setUseSystemAudioDevices(bool attached) {
  CTraces scope(attached ? "setUseSystemAudioDevices(true)" : "setUseSystemAudioDevices(false)");
  m_attached = attached;
}

void CAudioLine::clearPlaybackLocked() {
  m_spkPlaybackQueue.freeBuffer();
  m_micPlaybackQueue.freeBuffer();
  m_micPlaybackPercent = 0;
  m_spkPlaybackPercent = 0;
  m_playbackPacketsLeft = -1;
  m_playbackDone = nullptr;
  m_playbackUser = nullptr;
}

bool CAudioLine::takeMicrophone(const int16_t* mic, PlaybackDone& done) {
  if (!takesPart()) return false;
  const int n = samples();
  std::copy(mic, mic + n, m_work.begin());
  if (m_otherLineDataQueue.pop(bytes(m_scratch.data()), static_cast<size_t>(m_packetSize))) {
    addSaturated(m_work.data(), m_scratch.data(), n);
  }
  bool ended = false;
  {
    std::lock_guard<CCriticalSection> hold(m_lock);
    // The sound advances and counts down even at 0 %, so a counted playback
    // always ends and reports, whatever its mix.
    if (m_micPlaybackQueue.cycle(bytes(m_scratch.data()), static_cast<size_t>(m_packetSize))) {
      if (m_micPlaybackPercent > 0) blend(m_work.data(), m_scratch.data(), n, m_micPlaybackPercent);
      if (m_playbackPacketsLeft == 1) {
        // Cleared before the caller is told, so a sound it chains from the
        // callback is kept.
        done.callback = m_playbackDone;
        done.user = m_playbackUser;
        ended = done.callback != nullptr;
        clearPlaybackLocked();
      } else if (m_playbackPacketsLeft > 1) {
        --m_playbackPacketsLeft;
      }
    }
  }
  m_outputQueue.push(bytes(m_work.data()), static_cast<size_t>(m_packetSize));
  m_dataReady.set();
  return ended;
}

bool CAudioLine::takeSpeakerPacket(int16_t* buffer) {
  if (!takesPart()) return false;
  if (!m_inputQueue.popCatchingUp(bytes(buffer), static_cast<size_t>(m_packetSize))) return false;
  std::lock_guard<CCriticalSection> hold(m_lock);
  if (m_spkPlaybackPercent > 0 &&
      m_spkPlaybackQueue.cycle(bytes(m_scratch.data()), static_cast<size_t>(m_packetSize))) {
    blend(buffer, m_scratch.data(), samples(), m_spkPlaybackPercent);
  }
  return true;
}

void CAudioLine::accumulateOtherLine(const int16_t* packet) {
  if (!takesPart()) return;
  std::lock_guard<CCriticalSection> hold(m_lock);
  if (m_othersHeld) {
    addSaturated(m_others.data(), packet, samples());
  } else {
    std::copy(packet, packet + samples(), m_others.begin());
    m_othersHeld = true;
  }
}

void CAudioLine::flushOtherLines() {
  std::lock_guard<CCriticalSection> hold(m_lock);
  if (!m_othersHeld) return;
  m_otherLineDataQueue.push(bytes(m_others.data()), static_cast<size_t>(m_packetSize));
  m_othersHeld = false;
}

}  // namespace sondel
