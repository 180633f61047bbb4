#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Clock, MonotonicAndTickAgree) {
  const int64_t a = qx::monotonicMs();
  const uint32_t tick = qx::tickCount32();
  const int64_t b = qx::monotonicMs();
  EXPECT_LE(a, b);
  // The tick is the same clock cut to 32 bits.
  const uint32_t lo = static_cast<uint32_t>(a);
  EXPECT_LE(static_cast<uint32_t>(tick - lo), static_cast<uint32_t>(b - a));
  EXPECT_EQ(&qx::systemClock(), &qx::systemClock());
  const int64_t c = qx::systemClock().nowMs();
  EXPECT_LE(b, c);
  EXPECT_LE(c - b, 1000);
}

TEST(Clock, SleepWaitsAtLeastTheTime) {
  const auto t0 = std::chrono::steady_clock::now();
  qx::sleepMs(30);
  const auto slept = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(slept, std::chrono::milliseconds(30));

  const int64_t before = qx::monotonicMs();
  qx::sleepMs(0);
  qx::sleepMs(-100);
  qx::systemClock().sleepMs(-1);
  EXPECT_LT(qx::monotonicMs() - before, 20);
}

TEST(Clock, ManualClockAndDeadline) {
  qx::ManualClock clock(5000);
  const qx::Deadline d = qx::Deadline::in(clock, 100);
  EXPECT_FALSE(d.expired(clock));
  EXPECT_EQ(d.remainingMs(clock), 100);
  clock.sleepMs(60);
  EXPECT_EQ(d.remainingMs(clock), 40);
  clock.advance(-10);  // time never runs back
  EXPECT_EQ(clock.nowMs(), 5060);
  clock.advance(40);
  EXPECT_TRUE(d.expired(clock));
  EXPECT_EQ(d.remainingMs(clock), 0);
}

}  // namespace
