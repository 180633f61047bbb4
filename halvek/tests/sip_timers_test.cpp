// Transaction timers on a manual clock: the retransmission series and the
// time-outs of RFC 3261, and no early deadlines whatever the clock's value.
#include "halvek/sip_timers.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvek {
namespace {

// The times (from arming) at which a retransmitting slot fires, advancing
// after each run, until stop ms have passed.
std::vector<int64_t> firings(int64_t interval, int64_t cap, int64_t stop, int64_t startMs = 1000000) {
  qx::ManualClock clock(startMs);
  CTimerTable timers(&clock);
  timers.arm(kTimerE, interval, cap);
  std::vector<int64_t> at;
  for (int64_t t = 0; t <= stop; ++t) {
    timers.poll([&](int slot) {
      at.push_back(t);
      timers.advance(slot);
    });
    clock.advance(1);
  }
  return at;
}

TEST(SipTimers, RetransmissionSeries) {
  // Timer A (INVITE, no cap): 500, 1000, 2000, ... after each other.
  EXPECT_EQ(firings(kT1, 0, 32000), (std::vector<int64_t>{500, 1500, 3500, 7500, 15500, 31500}));
  // Timer E (non-INVITE, capped at T2): 500, 1000, 2000, 4000, 4000 ...
  EXPECT_EQ(firings(kT1, kT2, 20000), (std::vector<int64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500}));
  // Timer G (INVITE server answers, capped at T2 as well).
  EXPECT_EQ(firings(kT1, kT2, 12000), (std::vector<int64_t>{500, 1500, 3500, 7500, 11500}));
}

TEST(SipTimers, TimeOutsFireOnceAtTheirValue) {
  struct Case {
    int slot;
    int64_t interval;
  };
  // B, F, H: 64*T1; I and K: T4; J: 64*T1 (also the life time).
  for (const Case c : {Case{kTimerB, k64T1}, Case{kTimerF, k64T1}, Case{kTimerH, k64T1}, Case{kTimerI, kT4},
                       Case{kTimerJ, k64T1}, Case{kTimerK, kT4}}) {
    qx::ManualClock clock;
    CTimerTable timers(&clock);
    timers.arm(c.slot, c.interval);
    std::vector<int> fired;
    clock.advance(c.interval - 1);
    timers.poll([&](int slot) { fired.push_back(slot); });
    EXPECT_TRUE(fired.empty()) << c.slot << " early";
    EXPECT_EQ(timers.remaining(c.slot), 1);
    clock.advance(1);
    timers.poll([&](int slot) {
      fired.push_back(slot);
      timers.clear(slot);
    });
    EXPECT_EQ(fired, std::vector<int>{c.slot});
    clock.advance(100000);
    timers.poll([&](int slot) { fired.push_back(slot); });
    EXPECT_EQ(fired.size(), 1u) << "cleared slots stay quiet";
    EXPECT_EQ(timers.remaining(c.slot), -1);
  }
}

TEST(SipTimers, NoEarlyDeadlinesAroundOldWrapPoints) {
  // Deadlines near 2^24 ms and 2^32 ms used to fire at once or never.
  for (int64_t start : {int64_t{16777000}, int64_t{4294967000}, int64_t{0}}) {
    EXPECT_EQ(firings(kT1, kT2, 8000, start), (std::vector<int64_t>{500, 1500, 3500, 7500})) << start;
  }
}

TEST(SipTimers, SlotsAreIndependentAndResetClearsAll) {
  qx::ManualClock clock;
  CTimerTable timers(&clock);
  timers.arm(kTimerA, kT1);
  timers.arm(kTimerB, k64T1);
  timers.arm(kTimerHoldCleanup, 500);
  clock.advance(500);
  std::vector<int> due;
  timers.poll([&](int slot) {
    due.push_back(slot);
    timers.clear(slot);
  });
  EXPECT_EQ(due, (std::vector<int>{kTimerA, kTimerHoldCleanup}));
  EXPECT_TRUE(timers.isArmed(kTimerB));
  timers.reset();
  EXPECT_FALSE(timers.isArmed(kTimerB));
  // Out-of-range slots are ignored.
  timers.arm(16, 10);
  timers.arm(-1, 10);
  clock.advance(100);
  due.clear();
  timers.poll([&](int slot) { due.push_back(slot); });
  EXPECT_TRUE(due.empty());
}

}  // namespace
}  // namespace halvek
