#pragma once
// Time: 64-bit monotonic milliseconds, and an injectable clock so code with
// timers can be run through minutes of protocol time in a test.
#include <atomic>
#include <cstdint>

#include "platform/export.h"

namespace qx {

// Milliseconds of CLOCK_MONOTONIC; never wraps.
QX_PLATFORM_API int64_t monotonicMs();

// The monotonic clock cut to 32 bits, for interfaces that carry a tick count.
QX_PLATFORM_API uint32_t tickCount32();

// Sleeps the calling thread; negative or zero returns at once.
QX_PLATFORM_API void sleepMs(int64_t ms);

class QX_PLATFORM_API Clock {
 public:
  virtual ~Clock();
  virtual int64_t nowMs() const = 0;
  // Waits ms of this clock's time.
  virtual void sleepMs(int64_t ms) = 0;
};

// The real monotonic clock.
QX_PLATFORM_API Clock& systemClock();

// A clock that only moves when told to; sleeping advances it at once.
class QX_PLATFORM_API ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1000000) : m_now(startMs) {}
  int64_t nowMs() const override { return m_now.load(); }
  void sleepMs(int64_t ms) override { advance(ms); }
  void advance(int64_t ms) {
    if (ms > 0) m_now.fetch_add(ms);
  }
  void set(int64_t ms) { m_now.store(ms); }

 private:
  std::atomic<int64_t> m_now;
};

// How long a waiter may sleep in real time for a timer ms away on clock
// (negative: no timer, and it stays so). Only the system clock runs by
// itself; another clock moves when a test moves it, so the waiter looks
// again within capMs.
inline int64_t realWaitMs(const Clock& clock, int64_t ms, int64_t capMs = 1) {
  if (ms < 0) return -1;
  return &clock == &systemClock() || ms < capMs ? ms : capMs;
}

// A point in time on a clock; expired once the clock reaches it.
struct Deadline {
  int64_t atMs = 0;
  static Deadline in(const Clock& clock, int64_t ms) { return Deadline{clock.nowMs() + ms}; }
  bool expired(const Clock& clock) const { return clock.nowMs() >= atMs; }
  int64_t remainingMs(const Clock& clock) const {
    const int64_t left = atMs - clock.nowMs();
    return left > 0 ? left : 0;
  }
};

}  // namespace qx
