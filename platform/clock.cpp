#include "platform/clock.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace qx {

int64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t tickCount32() { return static_cast<uint32_t>(monotonicMs()); }

void sleepMs(int64_t ms) {
  if (ms <= 0) return;
  // An absolute wake-up time, so signals that interrupt the sleep do not
  // stretch it.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

Clock::~Clock() = default;

namespace {

class SystemClock final : public Clock {
 public:
  int64_t nowMs() const override { return monotonicMs(); }
  void sleepMs(int64_t ms) override { qx::sleepMs(ms); }
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: timers may still ask for the time during static
  // destruction of other modules.
  alignas(SystemClock) static unsigned char storage[sizeof(SystemClock)];
  static SystemClock* const clock = new (storage) SystemClock();
  return *clock;
}

}  // namespace qx
