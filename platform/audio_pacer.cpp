/*
 * Derives a frame allowance from clock time since restart(), less what consume() reported and what
 * the cap cut off.
 */
#include "platform/audio_pacer.h"

namespace qx {

AudioPacer::AudioPacer(Clock& clock, uint32_t sampleRate, int64_t initialFrames,
                       int64_t maxCreditFrames, uint32_t tolerancePermille)
    : m_clock(clock),
      m_rate(sampleRate),
      m_initial(initialFrames < 0 ? 0 : initialFrames),
      m_max(maxCreditFrames < 0 ? 0 : maxCreditFrames),
      m_tolerance(tolerancePermille) {
  if (m_initial > m_max) m_initial = m_max;
  restart();
}

void AudioPacer::restart() {
  m_startMs = m_clock.nowMs();
  m_moved = 0;
  m_skipped = 0;
  m_dropped = 0;
}

int64_t AudioPacer::credit() {
  int64_t elapsedMs = m_clock.nowMs() - m_startMs;
  if (elapsedMs < 0) elapsedMs = 0;
  // Computed from the start each time, so rounding does not add up: 20 ms at 8000 Hz with 5
  // permille gives 160.8, cut to 160.
  const int64_t elapsed =
      elapsedMs * static_cast<int64_t>(m_rate) * (1000 + m_tolerance) / 1000000;
  int64_t c = m_initial + elapsed - m_skipped - m_moved;
  if (c > m_max) {
    // Stays subtracted until restart(), so later calls do not offer the excess again.
    m_skipped += c - m_max;
    m_dropped += c - m_max;
    c = m_max;
  }
  // Overconsumption reads as 0, but the debt remains in m_moved until time covers it.
  return c < 0 ? 0 : c;
}

void AudioPacer::consume(int64_t frames) {
  if (frames > 0) m_moved += frames;
}

int64_t AudioPacer::takeDropped() {
  const int64_t d = m_dropped;
  m_dropped = 0;
  return d;
}

}  // namespace qx
