#include "quorix/foundation/prog_runner.h"

#include "platform/clock.h"

namespace quorix::foundation {

bool TMyGate::Due(uint32_t current) {
  if (uint32_t(current - lastTick) < interval) return false;
  lastTick = current;
  return true;
}

TMyProgRunner::TMyProgRunner(const qx::Clock* clock) : m_clock(clock ? clock : &qx::systemClock()) {}

void TMyProgRunner::UpdateTickCount() { m_current = uint32_t(uint64_t(m_clock->nowMs())); }

void TMyProgRunner::SetFrameRate(int framesPerSecond) {
  m_frameRate = framesPerSecond;
  m_frame.interval = framesPerSecond > 0 ? uint32_t(1000 / framesPerSecond) : 1000u;
}

}  // namespace quorix::foundation
