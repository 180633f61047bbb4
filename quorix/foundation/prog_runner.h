#pragma once
// Interval gates: one fast timer drives several tasks at their own rates.
// Each gate is due when at least its interval passed since it was last due;
// the tick count is 32 bits and the difference is taken modulo 2^32, so a
// wrap never stalls a gate.
#include <cstdint>

namespace qx {
class Clock;
}

namespace quorix::foundation {

struct TMyGate {
  uint32_t lastTick = 0;
  uint32_t interval = 0;
  // Due at current: moves lastTick to current and returns true.
  bool Due(uint32_t current);
};

class TMyProgRunner {
 public:
  // Ticks come from clock, cut to 32 bits (the system clock by default).
  explicit TMyProgRunner(const qx::Clock* clock = nullptr);

  // Samples the tick count once; the gate tests below use that sample.
  void UpdateTickCount();
  uint32_t CurrentTick() const { return m_current; }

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
  TMyGate m_engine{0, 100};
  TMyGate m_dtmf{0, 100};
  TMyGate m_audioLevel{0, 80};
  TMyGate m_frame{0, 100};
  int m_frameRate = 10;
};

}  // namespace quorix::foundation
