// The benchmarks' /proc reader: wake-ups counted thread by thread through a
// window, so threads that end or start within it are counted.
#include "bench/proc_load.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

qxbench::ThreadLooks Looks(std::initializer_list<std::tuple<pid_t, const char*, uint64_t>> threads) {
  qxbench::ThreadLooks out;
  for (const auto& [tid, name, switches] : threads) out[tid] = qxbench::ThreadLook{name, switches};
  return out;
}

// The count over a window: the first look begins it.
qxbench::WakeupCount CountOver(const std::vector<qxbench::ThreadLooks>& looks) {
  qxbench::WakeupCount count;
  count.begin(looks.front());
  for (size_t i = 1; i < looks.size(); ++i) count.look(looks[i]);
  return count;
}

TEST(ProcLoad, WakeupsOfThreadsThatEndStartOrComeBackUnderAnOldId) {
  const struct {
    const char* what;
    std::vector<qxbench::ThreadLooks> looks;  // the first begins the window
    uint64_t total;
    std::map<std::string, uint64_t> byName;
  } cases[] = {
      {"threads alive all through",
       {Looks({{1, "main", 100}, {2, "audio", 10}}), Looks({{1, "main", 150}, {2, "audio", 60}})},
       100,
       {{"main", 50}, {"audio", 50}}},
      {"a thread that ended keeps what it did up to the last look",
       {Looks({{1, "main", 100}, {2, "pool", 10}}), Looks({{1, "main", 110}, {2, "pool", 40}}),
        Looks({{1, "main", 120}})},
       50,
       {{"main", 20}, {"pool", 30}}},
      {"a thread born in the window counts from zero",
       {Looks({{1, "main", 100}}), Looks({{1, "main", 101}, {7, "pool", 25}}),
        Looks({{1, "main", 102}, {7, "pool", 30}})},
       32,
       {{"main", 2}, {"pool", 30}}},
      {"an id taken again by a new thread: both counted",
       {Looks({{1, "main", 0}, {5, "old", 100}}), Looks({{1, "main", 0}, {5, "old", 140}}),
        Looks({{1, "main", 0}, {5, "new", 3}})},
       43,
       {{"main", 0}, {"old", 40}, {"new", 3}}},
      {"a process gone: the last looks stand",
       {Looks({{1, "main", 10}}), Looks({{1, "main", 15}}), Looks({})},
       5,
       {{"main", 5}}},
  };
  for (const auto& c : cases) {
    const qxbench::WakeupCount count = CountOver(c.looks);
    EXPECT_EQ(count.total(), c.total) << c.what;
    EXPECT_EQ(count.byName(), c.byName) << c.what;
  }
}

// Time on a CPU is counted as the wake-ups are: a thread that ended keeps
// its last look, one born in the window counts from zero, and an id taken
// again is seen by either count going back.
TEST(ProcLoad, RunTimeOfThreadsCountsLikeTheirWakeups) {
  using L = qxbench::ThreadLook;
  const auto looks = [](std::initializer_list<std::pair<const pid_t, L>> l) { return qxbench::ThreadLooks(l); };
  const struct {
    const char* what;
    std::vector<qxbench::ThreadLooks> looks;
    uint64_t runNs;
    std::map<std::string, uint64_t> byName;
  } cases[] = {
      {"alive all through",
       {looks({{1, L{"main", 1, 1000}}, {2, L{"audio", 1, 500}}}),
        looks({{1, L{"main", 2, 4000}}, {2, L{"audio", 9, 2500}}})},
       5000,
       {{"main", 3000}, {"audio", 2000}}},
      {"ended, then born",
       {looks({{1, L{"main", 1, 0}}, {2, L{"pool", 1, 100}}}), looks({{1, L{"main", 1, 0}}, {2, L{"pool", 2, 700}}}),
        looks({{1, L{"main", 1, 0}}, {9, L{"new", 1, 50}}})},
       650,
       {{"main", 0}, {"pool", 600}, {"new", 50}}},
      {"an id taken again, its switches not yet below the old one's",
       {looks({{5, L{"old", 10, 9000}}}), looks({{5, L{"old", 12, 9500}}}), looks({{5, L{"new", 40, 20}}})},
       520,
       {{"old", 500}, {"new", 20}}},
  };
  for (const auto& c : cases) {
    const qxbench::WakeupCount count = CountOver(c.looks);
    EXPECT_EQ(count.runNs(), c.runNs) << c.what;
    EXPECT_EQ(count.runNsByName(), c.byName) << c.what;
  }
}

// Live: a thread that sleeps many times and ends inside the window still
// counts what it did up to the watch's last look at it (read at the ends
// alone, its count went with it).
TEST(ProcLoad, WatchCountsAThreadThatEndedInTheWindow) {
  using namespace std::chrono_literals;
  qxbench::LoadWatch watch(::getpid(), 2ms);
  constexpr int kSleeps = 40;
  std::mutex mutex;
  std::condition_variable changed;
  bool slept = false, release = false;
  std::thread sleeper([&] {
    pthread_setname_np(pthread_self(), "qx-sleeper");
    for (int i = 0; i < kSleeps; ++i) std::this_thread::sleep_for(1ms);
    std::unique_lock<std::mutex> lock(mutex);
    slept = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return slept; }));
  }
  // Two looks more: one of them began after the sleeps.
  const uint64_t looked = watch.looks();
  for (auto end = std::chrono::steady_clock::now() + 30s;
       watch.looks() < looked + 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  sleeper.join();
  const auto load = watch.finish();
  ASSERT_TRUE(load);
  std::string seen;
  for (const auto& [name, rate] : load->wakeupsByThread) seen += "'" + name + "' ";
  ASSERT_EQ(load->wakeupsByThread.count("qx-sleeper"), 1u) << seen;
  EXPECT_GE(load->wakeupsByThread.at("qx-sleeper") * load->seconds, kSleeps - 0.5);
  EXPECT_GE(load->wakeupsPerSecond * load->seconds, kSleeps - 0.5);
  EXPECT_GT(load->rssMb, 0);
  EXPECT_GE(load->threads, 1u);
  // The sleeper is none of the process's first thread: its wake-ups count
  // among the others'.
  EXPECT_GE(load->otherThreadsSeen, 1u);
  EXPECT_GE((load->wakeupsPerSecond - load->mainWakeupsPerSecond) * load->seconds, kSleeps - 0.5);
  // Gone at the end: no figures.
  qxbench::LoadWatch gone(-1);
  EXPECT_FALSE(gone.finish());
}

// A peer's pacing threads are charged for each wake-up beyond one a packet
// each, and for their CPU in the same proportion; never below nothing.
TEST(ProcLoad, PacingShareIsTheWakeupsBeyondOneAPacket) {
  const struct {
    const char* what;
    double cpuPercent, wakeups;
    size_t threads;
    double cpuShare, excess;
  } cases[] = {
      {"99 threads waking every 4 ms", 40, 99 * 250.0, 99, 40 * 0.8, 99 * 200.0},
      {"one thread, once a packet", 1, 50, 1, 0, 0},
      {"fewer wake-ups than packets", 1, 30, 1, 0, 0},
      {"no such thread", 0.5, 100, 0, 0.5, 100},
      {"no wake-ups at all", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const qxbench::PacingShare share = qxbench::pacingShare(c.cpuPercent, c.wakeups, c.threads, 50);
    EXPECT_DOUBLE_EQ(share.wakeupsPerSecond, c.excess) << c.what;
    EXPECT_DOUBLE_EQ(share.cpuPercent, c.cpuShare) << c.what;
  }
}

// A voluntary switch is a sleep ended, a forced one another thread taking
// the CPU from a running one: wake-ups count the first alone, and a forced
// count that goes back shows an id taken again as the others do.
TEST(ProcLoad, WakeupsAreVoluntarySwitchesAndForcedOnesCountApart) {
  using L = qxbench::ThreadLook;
  const auto looks = [](std::initializer_list<std::pair<const pid_t, L>> l) { return qxbench::ThreadLooks(l); };
  const struct {
    const char* what;
    std::vector<qxbench::ThreadLooks> looks;
    uint64_t wakeups, forced;
    uint64_t mainWakeups, mainForced;  // of thread 1
  } cases[] = {
      {"a phone preempted at each message of a sound server",
       {looks({{1, L{"main", 10, 0, 5}}, {2, L{"audio", 100, 0, 40}}}),
        looks({{1, L{"main", 12, 0, 5}}, {2, L{"audio", 150, 0, 88}}})},
       52,
       48,
       2,
       0},
      {"forced switches alone wake nothing",
       {looks({{1, L{"main", 7, 0, 0}}}), looks({{1, L{"main", 7, 0, 30}}})},
       0,
       30,
       0,
       30},
      {"an id taken again, seen by its forced count going back",
       {looks({{1, L{"main", 0, 0, 0}}, {5, L{"old", 9, 10, 50}}}),
        looks({{1, L{"main", 0, 0, 0}}, {5, L{"old", 11, 20, 60}}}),
        looks({{1, L{"main", 0, 0, 0}}, {5, L{"new", 12, 30, 4}}})},
       2 + 12,
       10 + 4,
       0,
       0},
  };
  for (const auto& c : cases) {
    const qxbench::WakeupCount count = CountOver(c.looks);
    EXPECT_EQ(count.total(), c.wakeups) << c.what;
    EXPECT_EQ(count.forcedTotal(), c.forced) << c.what;
    EXPECT_EQ(count.doneOf(1), c.mainWakeups) << c.what;
    EXPECT_EQ(count.forcedOf(1), c.mainForced) << c.what;
  }
}

// The pacing measured: each wake-up beyond one a packet per thread at what
// an empty wake-up of the loop cost, never more than the threads took.
TEST(ProcLoad, MeasuredPacingShareIsTheExtraWakeupsAtTheirMeasuredCost) {
  const struct {
    const char* what;
    double cpuPercent, wakeups;
    size_t threads;
    double nsPerWakeup;
    double cpuShare, excess;
  } cases[] = {
      // 99 x 195 extra wake-ups a second at 10 us: 0.193 s a second.
      {"99 threads waking every 4 ms", 40, 99 * 245.0, 99, 10000, 19.305, 99 * 195.0},
      {"one thread at 8 us", 2, 245, 1, 8000, 0.156, 195},
      {"the measured cost above the threads' own CPU", 0.5, 245, 1, 50000, 0.5, 195},
      {"once a packet: nothing to take off", 1, 50, 1, 10000, 0, 0},
      {"fewer wake-ups than packets", 1, 30, 1, 10000, 0, 0},
      {"no cost measured", 1, 245, 1, 0, 0, 195},
      {"a cost below nothing", 1, 245, 1, -5, 0, 195},
  };
  for (const auto& c : cases) {
    const qxbench::PacingShare share =
        qxbench::measuredPacingShare(c.cpuPercent, c.wakeups, c.threads, 50, c.nsPerWakeup);
    EXPECT_NEAR(share.wakeupsPerSecond, c.excess, 1e-9) << c.what;
    EXPECT_NEAR(share.cpuPercent, c.cpuShare, 1e-9) << c.what;
    // The proportional figure takes off the same wake-ups.
    EXPECT_NEAR(qxbench::pacingShare(c.cpuPercent, c.wakeups, c.threads, 50).wakeupsPerSecond, c.excess, 1e-9)
        << c.what;
  }
}

// Live: the loop's threads sleep and wake as a pacing thread does; their
// wake-ups are counted from the kernel's figures and each has a cost.
TEST(ProcLoad, PacingLoopMeasuresWhatItsWakeupsCost) {
  using namespace std::chrono_literals;
  constexpr uint64_t kRounds = 30;
  qxbench::PacingLoop loop(2, 1ms);
  for (auto end = std::chrono::steady_clock::now() + 30s;
       loop.rounds() < kRounds && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  ASSERT_GE(loop.rounds(), kRounds);
  const auto cost = loop.finish();
  ASSERT_TRUE(cost);
  EXPECT_EQ(cost->threads, 2u);
  EXPECT_GT(cost->nsPerWakeup, 0);
  EXPECT_GT(cost->wakeupsPerSecond, 0);
  // No threads, no figure.
  qxbench::PacingLoop none(0, 1ms);
  EXPECT_FALSE(none.finish());
}

}  // namespace
