#pragma once
// Interval gates: one fast timer drives several tasks at their own rates.
// Each gate is due when at least its interval passed since it was last due;
// the tick count is 32 bits and the difference is taken modulo 2^32, so a
// wrap never stalls a gate.
#include <cstdint>
#include <limits>

namespace qx {
class Clock;
}

namespace quorix::foundation {

struct TMyGate {
  uint32_t lastTick = 0;
  uint32_t interval = 0;
  // Due at current: moves lastTick to current and returns true.
  bool Due(uint32_t current);
  // Milliseconds from current until the gate is due; 0 when it is.
  uint32_t DueIn(uint32_t current) const;
};

// When each gate's step next has work, on the clock the runner reads (ms);
// kNoWork while only an event can give it some.
struct TGateWork {
  static constexpr int64_t kNoWork = std::numeric_limits<int64_t>::max();
  int64_t engine = kNoWork;
  int64_t dtmf = kNoWork;
  int64_t audioLevel = kNoWork;
  int64_t frame = kNoWork;
};

class TMyProgRunner {
 public:
  // Ticks come from clock, cut to 32 bits (the system clock by default).
  explicit TMyProgRunner(const qx::Clock* clock = nullptr);

  // Samples the tick count once; the gate tests below use that sample.
  void UpdateTickCount();
  uint32_t CurrentTick() const { return m_current; }
  // The clock's time of the last UpdateTickCount, uncut.
  int64_t CurrentMs() const { return m_currentMs; }

  // How long the run timer may sleep after the current tick: the time to
  // the first tick of its grid (tickMs apart, counted from the current one)
  // on which a gate is due and its step has work, so every step still runs
  // on the very tick it would have run on with the timer never sleeping.
  // At least one tick; kSleepForever when no step has work.
  static constexpr int64_t kSleepForever = -1;
  int64_t SleepMs(const TGateWork& work, uint32_t tickMs) const;

  bool EngineTickDue() { return m_engine.Due(m_current); }
  bool DtmfSendDue() { return m_dtmf.Due(m_current); }
  bool AudioLevelDue() { return m_audioLevel.Due(m_current); }
  bool FrameDue() { return m_frame.Due(m_current); }

  // Frame interval = 1000 div rate; a rate of 0 or less gives one frame a
  // second rather than a division by zero.
  void SetFrameRate(int framesPerSecond);
  int FrameRate() const { return m_frameRate; }
  uint32_t FrameInterval() const { return m_frame.interval; }

  // Owner-set intervals in milliseconds (settings EngineRunTimerIntervalMS,
  // PredialingSendDTMFDelayMS, AudioLevelCallbackIntervalMs).
  uint32_t engineInterval() const { return m_engine.interval; }
  uint32_t dtmfInterval() const { return m_dtmf.interval; }
  uint32_t audioLevelInterval() const { return m_audioLevel.interval; }
  void SetEngineInterval(uint32_t ms) { m_engine.interval = ms; }
  void SetDtmfInterval(uint32_t ms) { m_dtmf.interval = ms; }
  void SetAudioLevelInterval(uint32_t ms) { m_audioLevel.interval = ms; }

 private:
  const qx::Clock* m_clock;
  uint32_t m_current = 0;
  int64_t m_currentMs = 0;
  TMyGate m_engine{0, 100};
  TMyGate m_dtmf{0, 100};
  TMyGate m_audioLevel{0, 80};
  TMyGate m_frame{0, 100};
  int m_frameRate = 10;
};

}  // namespace quorix::foundation
