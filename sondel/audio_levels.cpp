/*
 * Measures and scales packets of 16-bit samples and keeps the state the devices and the mixer
 * share. A peak meter needs no timer: noting a packet stores its peak and time as one word, and a
 * reading works out hold and fall from that word and the clock. The callback's settings and
 * deadline change under one mutex, while the levels, look-ahead and longest delay are single
 * atomics.
 */
#include "sondel/audio_levels.h"

#include <algorithm>

namespace sondel {

namespace {

int16_t sampleAt(const unsigned char* p) {
  int16_t s;
  __builtin_memcpy(&s, p, sizeof s);
  return s;
}

void storeSample(unsigned char* p, int16_t s) { __builtin_memcpy(p, &s, sizeof s); }

// Where unsigned long has 64 bits, a 32-bit interval of all ones widens to 0xFFFFFFFF, which
// differs from kCallbackOff, so both are tested.
bool isOff(unsigned long interval) {
  return interval == CAudioLibraryState::kCallbackOff || interval == 0xFFFFFFFFul;
}

}  // namespace

int packetPeak(const unsigned char* packet, size_t bytes) {
  if (packet == nullptr) return 0;
  int lowest = 0;
  int highest = 0;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const int s = sampleAt(packet + i);
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  // Negated as int: 32768 would not fit an int16_t.
  return std::max(-lowest, highest);
}

void scalePacket(unsigned char* packet, size_t bytes, int percent) {
  if (packet == nullptr || percent == 100) return;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t out = 0;
    if (percent > 0) {
      // At 50 percent -5 gives -2; at 200 percent 30000 gives 60000, which the clamp below cuts to
      // 32767.
      const int v = sampleAt(packet + i) * percent / 100;  // truncates toward zero
      out = static_cast<int16_t>(std::clamp(v, -32767, 32767));
    }
    storeSample(packet + i, out);
  }
}

void CPeakMeter::note(int peak, int64_t nowMs) {
  peak = std::clamp(peak, 0, 32768);
  // A quieter packet leaves a held or falling louder one alone.
  if (peak < read(nowMs)) return;
  // An equal peak gets here too and restarts the hold. The clamp above keeps the peak within the
  // low 16 bits, clear of the time.
  m_held.store((static_cast<uint64_t>(nowMs) << 16) | static_cast<uint64_t>(peak));
}

int CPeakMeter::read(int64_t nowMs) const {
  const uint64_t held = m_held.load();
  const int64_t peak = static_cast<int64_t>(held & 0xFFFFu);
  // Also the state after reset(), whose time of 0 means nothing.
  if (peak == 0) return 0;
  const int64_t age = nowMs - (static_cast<int64_t>(held) >> 16);
  if (age <= kHoldMs) return static_cast<int>(peak);
  if (age >= kHoldMs + kFallMs) return 0;
  // A peak of 1000 read 300 ms after it was noted gives 1000 * 100 / 200 = 500.
  return static_cast<int>(peak * (kHoldMs + kFallMs - age) / kFallMs);
}

CAudioLibraryState::CAudioLibraryState(qx::Clock* clock)
    : m_clock(clock != nullptr ? clock : &qx::systemClock()) {}

void CAudioLibraryState::setDeviceLevels(int inputPercent, int outputPercent) {
  if (inputPercent >= 0 && inputPercent <= kMaxLevel) m_inputLevel.store(inputPercent);
  if (outputPercent >= 0 && outputPercent <= kMaxLevel) m_outputLevel.store(outputPercent);
}

void CAudioLibraryState::setLevelsCallback(AudioLevelsCallback callback, unsigned long intervalMs,
                                           uintptr_t user) {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  m_callback = callback;
  m_interval = intervalMs;
  m_user = user;
  m_nextCallSet = false;
}

AudioLevelsCallback CAudioLibraryState::levelsCallback() const {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  return m_callback;
}

unsigned long CAudioLibraryState::levelsCallbackInterval() const {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  return m_interval;
}

unsigned long CAudioLibraryState::levelsCallbackUser() const {
  std::lock_guard<std::mutex> lock(m_callbackLock);
  return m_user;
}

void CAudioLibraryState::checkLevelsCallback() {
  AudioLevelsCallback callback;
  uintptr_t user;
  {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    if (m_callback == nullptr || isOff(m_interval)) {
      m_nextCallSet = false;
      return;
    }
    // 64-bit monotonic time: a deadline never wraps.
    const int64_t now = m_clock->nowMs();
    if (m_nextCallSet && now < m_nextCallMs) return;
    m_nextCallSet = true;
    // Counted from this call, not from the old deadline, so a late packet causes no burst. At
    // interval 50 with packets at 0, 20, 40 and 60 ms, calls come at 0 and 60, and the next is due
    // at 110.
    m_nextCallMs = now + static_cast<int64_t>(m_interval);
    callback = m_callback;
    user = m_user;
  }
  // Called without the lock, so the callback may set a new one.
  try {
    callback(inputPeak(), outputPeak(), user);
  } catch (...) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    // The callback may have set a different one before it threw; that one stays.
    if (m_callback == callback) {
      m_callback = nullptr;
      m_user = 0;
      m_nextCallSet = false;
    }
  }
}

void CAudioLibraryState::setMinLookAhead(unsigned long packets) {
  m_minLookAhead.store(std::max(packets, kMinLookAhead));
}

void CAudioLibraryState::noteDoneDelay(uint32_t ms) {
  uint32_t seen = m_maxDoneDelay.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored a delay at
  // least as long.
  while (ms > seen && !m_maxDoneDelay.compare_exchange_weak(seen, ms)) {
  }
}

}  // namespace sondel
