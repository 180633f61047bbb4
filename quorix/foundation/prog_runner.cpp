/*
 * Tells which timed tasks are due at the sampled tick and how long the timer may sleep;
 * UpdateTickCount has to come before both questions.
 */
#include "quorix/foundation/prog_runner.h"

#include <algorithm>

#include "platform/clock.h"

namespace quorix::foundation {

bool TMyGate::Due(uint32_t current) {
  if (uint32_t(current - lastTick) < interval) return false;
  // Counts on from current, not from lastTick plus interval, so one late tick does not make the
  // gate due several times in a row.
  lastTick = current;
  return true;
}

uint32_t TMyGate::DueIn(uint32_t current) const {
  const uint32_t since = current - lastTick;
  return since >= interval ? 0 : interval - since;
}

TMyProgRunner::TMyProgRunner(const qx::Clock* clock) : m_clock(clock ? clock : &qx::systemClock()) {}

void TMyProgRunner::UpdateTickCount() {
  m_currentMs = m_clock->nowMs();
  m_current = uint32_t(uint64_t(m_currentMs));
}

int64_t TMyProgRunner::SleepMs(const TGateWork& work, uint32_t tickMs) const {
  if (tickMs == 0) tickMs = 1;
  int64_t best = kSleepForever;
  const auto consider = [&](const TMyGate& gate, int64_t workMs) {
    if (workMs == TGateWork::kNoWork) return;
    // Gate and work must both be ready, so the later one decides: 30 and 45 ms with ticks of 20 ms
    // give 3 ticks, 60 ms.
    const int64_t wait = std::max<int64_t>(int64_t(gate.DueIn(m_current)), workMs - m_currentMs);
    // Whole ticks, and never the current one again.
    const int64_t ticks = std::max<int64_t>(1, (wait + tickMs - 1) / tickMs);
    const int64_t ms = ticks * tickMs;
    if (best == kSleepForever || ms < best) best = ms;
  };
  consider(m_engine, work.engine);
  consider(m_dtmf, work.dtmf);
  consider(m_audioLevel, work.audioLevel);
  consider(m_frame, work.frame);
  return best;
}

void TMyProgRunner::SetFrameRate(int framesPerSecond) {
  m_frameRate = framesPerSecond;
  m_frame.interval = framesPerSecond > 0 ? uint32_t(1000 / framesPerSecond) : 1000u;
}

}  // namespace quorix::foundation
