#pragma once
// Library-wide state of the audio path: the level percents the user sets,
// the peaks the devices read, the levels callback, the microphone filter,
// the echo reference and the look-ahead of the outputs. One object per
// library (tests build their own), shared by the devices and the mixer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "sondel/echo_canceller.h"
#include "sondel/mic_filter.h"

namespace sondel {

// Called with the two peaks and the user value at the registered interval.
using AudioLevelsCallback = void (*)(int inputPeak, int outputPeak, uintptr_t user);

// Largest absolute sample of a packet of native-order 16-bit samples:
// 0 for silence, 32768 for a sample of -32768. An odd last byte is ignored.
int packetPeak(const unsigned char* packet, size_t bytes);

// Scales a packet in place by percent: 0 or less gives silence, 100 leaves
// it, other values multiply and truncate toward zero, saturating to
// -32767..32767.
void scalePacket(unsigned char* packet, size_t bytes, int percent);

// One level meter, as peak meters show a signal: a packet's peak shows at
// once, is held for kHoldMs and then falls linearly to 0 within kFallMs. A
// reader that looks at least every kHoldMs so sees the loudest packet since
// its last look, whatever the packets in between (silence, an empty play
// queue), and every reader sees the same value at the same moment. One
// thread notes packets, any thread reads; no locks, the audio path must
// never wait.
class CPeakMeter {
 public:
  static constexpr int64_t kHoldMs = 200;
  static constexpr int64_t kFallMs = 200;

  // A packet's peak (0..32768, larger values are clamped) at nowMs.
  void note(int peak, int64_t nowMs);
  // The reading at nowMs: 0..32768.
  int read(int64_t nowMs) const;
  // Reads 0 at once, until the next packet.
  void reset() { m_held.store(0); }

 private:
  // The held peak in the low 16 bits, the time it was noted above them: one
  // word, so a reader never sees a peak with another packet's time.
  std::atomic<uint64_t> m_held{0};
};

class CAudioLibraryState {
 public:
  static constexpr int kMaxLevel = 200;
  static constexpr unsigned long kMinLookAhead = 4;
  // An interval with all bits set (in 32 or 64 bits) switches the levels
  // callback off.
  static constexpr unsigned long kCallbackOff = ~0ul;

  // The clock times the levels callback and paces the devices' streams;
  // null means the system clock. It must outlive the state.
  explicit CAudioLibraryState(qx::Clock* clock = nullptr);
  CAudioLibraryState(const CAudioLibraryState&) = delete;
  CAudioLibraryState& operator=(const CAudioLibraryState&) = delete;

  qx::Clock& clock() const { return *m_clock; }

  // Each value in 0..200 replaces its level; any other value is ignored.
  void setDeviceLevels(int inputPercent, int outputPercent);
  int inputLevel() const { return m_inputLevel.load(); }
  int outputLevel() const { return m_outputLevel.load(); }

  // The meters of the recorded packets (before the input level) and of the
  // packets handed to the output device (after the output level, silence
  // when the queue ran empty), read now on the state's clock. A device
  // resets its meter when it stops.
  int inputPeak() const { return m_inputPeak.read(m_clock->nowMs()); }
  int outputPeak() const { return m_outputPeak.read(m_clock->nowMs()); }
  void noteInputPeak(int peak) { m_inputPeak.note(peak, m_clock->nowMs()); }
  void noteOutputPeak(int peak) { m_outputPeak.note(peak, m_clock->nowMs()); }
  void resetInputPeak() { m_inputPeak.reset(); }
  void resetOutputPeak() { m_outputPeak.reset(); }

  // Null or an interval of kCallbackOff switches it off. The next recorded
  // packet calls a new callback at once.
  void setLevelsCallback(AudioLevelsCallback callback, unsigned long intervalMs,
                         uintptr_t user);
  AudioLevelsCallback levelsCallback() const;
  unsigned long levelsCallbackInterval() const;
  uintptr_t levelsCallbackUser() const;
  // Once per recorded packet: calls the callback when its time has come. A
  // callback that throws is dropped together with its user value.
  void checkLevelsCallback();

  // Output look-ahead in packets; never below kMinLookAhead.
  void setMinLookAhead(unsigned long packets);
  unsigned long minLookAhead() const { return m_minLookAhead.load(); }

  // Longest gap seen between two services of the output device.
  void noteDoneDelay(uint32_t ms);
  uint32_t maxDoneDelay() const { return m_maxDoneDelay.load(); }

  // The input path's filter; the audio thread is its only user.
  CMicFilter& micFilter() { return m_micFilter; }
  // Far-end reference from the output device to the input device.
  CEchoReference& echoReference() { return m_echoReference; }

 private:
  qx::Clock* m_clock;
  std::atomic<int> m_inputLevel{100};
  std::atomic<int> m_outputLevel{100};
  CPeakMeter m_inputPeak;
  CPeakMeter m_outputPeak;
  std::atomic<unsigned long> m_minLookAhead{kMinLookAhead};
  std::atomic<uint32_t> m_maxDoneDelay{0};

  mutable std::mutex m_callbackLock;
  AudioLevelsCallback m_callback = nullptr;
  unsigned long m_interval = kCallbackOff;
  uintptr_t m_user = 0;
  bool m_nextCallSet = false;  // false: call at the next packet
  int64_t m_nextCallMs = 0;

  CMicFilter m_micFilter;
  CEchoReference m_echoReference;
};

}  // namespace sondel
