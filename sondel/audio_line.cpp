#include "sondel/audio_line.h"

#include <algorithm>
#include <array>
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

namespace {
// A run of saturating adds folded into one function of the value it starts
// from: v -> min(hi, max(lo, v + add)). Adding x saturating after it is again
// such a function, so the lines after any one are summed in one pass.
constexpr int32_t kUnbounded = 1 << 30;
constexpr int kBlock = 160;  // samples a pass works on (the usual packet)

inline int32_t clampTo(int32_t v, int32_t lo, int32_t hi) { return std::min(hi, std::max(lo, v)); }
}  // namespace

void mixOtherLines(const int16_t* const* heard, int16_t* const* others, bool* held, int lines, int samples) {
  int first = lines;  // the first line that gave a packet
  int last = -1;      // and the last
  for (int i = 0; i < lines; ++i) {
    if (heard[i] == nullptr) continue;
    first = std::min(first, i);
    last = i;
  }
  for (int i = 0; i < lines; ++i) held[i] = others[i] != nullptr && (first < i || last > i);
  std::array<int32_t, kBlock> sum{};
  std::array<int32_t, kBlock> add{};
  std::array<int32_t, kBlock> lo{};
  std::array<int32_t, kBlock> hi{};
  std::array<int32_t, kBlock> alone{};
  for (int start = 0; start < samples; start += kBlock) {
    const int m = std::min(kBlock, samples - start);
    // Forward: a receiver after the first giver holds the sum of the lines
    // before it.
    for (int i = first; i < lines; ++i) {
      if (held[i] && i > first) {
        int16_t* out = others[i] + start;
        for (int s = 0; s < m; ++s) out[s] = static_cast<int16_t>(sum[s]);
      }
      if (heard[i] == nullptr) continue;
      const int16_t* x = heard[i] + start;
      if (i == first) {
        for (int s = 0; s < m; ++s) sum[s] = x[s];
      } else {
        for (int s = 0; s < m; ++s) sum[s] = clampTo(sum[s] + x[s], -kSampleLimit, kSampleLimit);
      }
    }
    // Backward: the lines after a receiver, folded into one function (add,
    // lo, hi), continue its sum; a receiver before the first giver gets
    // alone, the sum of the lines after it by themselves.
    for (int s = 0; s < m; ++s) {
      add[s] = 0;
      lo[s] = -kUnbounded;
      hi[s] = kUnbounded;
    }
    for (int i = last; i >= 0; --i) {
      if (held[i]) {
        int16_t* out = others[i] + start;
        if (i > first) {
          for (int s = 0; s < m; ++s) out[s] = static_cast<int16_t>(clampTo(out[s] + add[s], lo[s], hi[s]));
        } else {
          for (int s = 0; s < m; ++s) out[s] = static_cast<int16_t>(alone[s]);
        }
      }
      if (heard[i] == nullptr) continue;
      const int16_t* x = heard[i] + start;
      for (int s = 0; s < m; ++s) {
        // Copied first, then the lines after it; the identity leaves it as it is.
        alone[s] = clampTo(x[s] + add[s], lo[s], hi[s]);
        // Then: v -> f(clamp(v + x)), with f the function so far.
        const int32_t low = clampTo(add[s] - kSampleLimit, lo[s], hi[s]);
        hi[s] = clampTo(add[s] + kSampleLimit, lo[s], hi[s]);
        lo[s] = low;
        add[s] += x[s];
      }
    }
  }
}

CAudioLine::CAudioLine(int packetSize)
    : m_packetSize(packetSize),
      m_work(static_cast<size_t>(packetSize / 2)),
      m_heard(static_cast<size_t>(packetSize / 2)),
      m_others(static_cast<size_t>(packetSize / 2)),
      m_scratch(static_cast<size_t>(packetSize / 2)) {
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
  if (m_othersHeld) {
    addSaturated(m_work.data(), m_others.data(), n);
    m_othersHeld = false;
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

}  // namespace sondel
