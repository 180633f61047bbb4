#pragma once
// Keeps a sound device to real time when the device itself has no clock:
// ALSA's null and file PCMs take and give any amount of audio at once, and
// the virtual sound card is only a clock. On a real card the device is the
// limit and the pacer never holds anything back.
#include <cstdint>

#include "platform/clock.h"
#include "platform/export.h"

namespace qx {

class QX_PLATFORM_API AudioPacer {
 public:
  // initialFrames may be moved at once after restart() (a playback buffer
  // filled ahead); the credit never grows past maxCreditFrames, the excess
  // is counted as dropped (the device would have over- or underrun).
  // tolerancePermille lets the device run that much faster than the clock,
  // so a real card whose crystal is slightly fast is never throttled.
  AudioPacer(Clock& clock, uint32_t sampleRate, int64_t initialFrames, int64_t maxCreditFrames,
             uint32_t tolerancePermille = 0);

  // Anchors the time line at the clock's now: nothing moved, nothing dropped.
  void restart();
  // Frames that may be moved now (0..maxCreditFrames).
  int64_t credit();
  // Reports frames moved; they are taken from the credit.
  void consume(int64_t frames);
  // Frames dropped by the credit limit since the last call.
  int64_t takeDropped();

  int64_t maxCredit() const { return m_max; }
  // The time line: its start on the clock, and the frames it has passed
  // (moved or cut off) up to the last credit().
  int64_t startMs() const { return m_startMs; }
  int64_t framesPassed() const { return m_moved + m_skipped; }
  Clock& clock() const { return m_clock; }

 private:
  Clock& m_clock;
  uint32_t m_rate;
  int64_t m_initial;
  int64_t m_max;
  uint32_t m_tolerance;
  int64_t m_startMs = 0;
  int64_t m_moved = 0;    // frames consumed since restart
  int64_t m_skipped = 0;  // frames the limit cut off since restart
  int64_t m_dropped = 0;  // not yet reported by takeDropped
};

}  // namespace qx
