#include "shared/worker_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/worker_thread.h"

using namespace QX_SHARED_NS;

namespace {

// Counts the instances alive and the threads that ran, so a second thread or
// a stop that does not join shows.
std::atomic<int> g_alive{0};
std::atomic<int> g_running{0};
std::atomic<int> g_started{0};

class CCountingWorker : public CWorkerThread {
 public:
  explicit CCountingWorker(int loopMs = 1) : m_loopMs(loopMs) { ++g_alive; }
  ~CCountingWorker() override {
    stopAndJoin();
    --g_alive;
  }
  std::atomic<bool> endByItself{false};

 protected:
  void run() override {
    ++g_started;
    ++g_running;
    // Slow to notice the stop: a stop that does not join returns first.
    while (!isStopRequested() && !endByItself) std::this_thread::sleep_for(std::chrono::milliseconds(m_loopMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(m_loopMs));
    --g_running;
  }

 private:
  int m_loopMs;
};

// Waits on its own event, as the lookup thread does: without the wake a stop
// would wait out the whole wait.
class CSleepyWorker : public CWorkerThread {
 public:
  ~CSleepyWorker() override { stopAndJoin(); }
  void wake() { m_wake.set(); }

 protected:
  void run() override {
    while (!isStopRequested()) m_wake.wait(60'000);
  }

 private:
  CEvent m_wake;
};

// Not a thread itself: start() returns nothing, as the audio library's.
struct CPlainOwner {
  void start() { ++starts; }
  void stopAndJoin() { ++stops; }
  int starts = 0;
  int stops = 0;
};

class WorkerSingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_alive = 0;
    g_running = 0;
    g_started = 0;
  }
};

TEST_F(WorkerSingletonTest, StartTwiceRunsOneThreadAndStopJoinsAndDeletes) {
  CWorkerSingleton<CCountingWorker> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_FALSE(slot.running());
  ASSERT_TRUE(slot.start(20));
  CCountingWorker* first = slot.get();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(slot.start(20));
  EXPECT_EQ(slot.get(), first);
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_TRUE(slot.running());

  slot.stop();
  // Joined and deleted before stop() returned, though the loop is slow.
  EXPECT_EQ(g_running.load(), 0);
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_EQ(g_started.load(), 1);
  slot.stop();  // a second stop finds nothing
  EXPECT_EQ(g_alive.load(), 0);

  // Startable again after a stop, with a fresh instance.
  ASSERT_TRUE(slot.start());
  EXPECT_EQ(g_alive.load(), 1);
  slot.stop();
  EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(WorkerSingletonTest, AWorkerThatEndedByItselfIsReplacedAtTheNextStart) {
  CWorkerSingleton<CCountingWorker> slot;
  ASSERT_TRUE(slot.start());
  CCountingWorker* first = slot.get();
  first->endByItself = true;
  first->join();
  EXPECT_FALSE(slot.running());
  ASSERT_TRUE(slot.start());
  EXPECT_TRUE(slot.running());
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_NE(slot.get(), nullptr);
  for (int i = 0; i < 2000 && g_started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(g_started.load(), 2);
  slot.stop();
  EXPECT_EQ(g_alive.load(), 0);
}

TEST_F(WorkerSingletonTest, StopWakesAWorkerWaitingOnItsOwnEvent) {
  CWorkerSingleton<CSleepyWorker> slot;
  ASSERT_TRUE(slot.start());
  const auto before = std::chrono::steady_clock::now();
  slot.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
}

TEST_F(WorkerSingletonTest, WithReachesTheInstanceOnlyWhileOneRuns) {
  CWorkerSingleton<CPlainOwner> slot;
  int seen = 0;
  EXPECT_FALSE(slot.with([&](CPlainOwner&) { ++seen; }));
  ASSERT_TRUE(slot.start());
  EXPECT_TRUE(slot.with([&](CPlainOwner& owner) { seen += owner.starts; }));
  EXPECT_EQ(seen, 1);
  slot.stop();
  EXPECT_FALSE(slot.with([&](CPlainOwner&) { ++seen; }));
  EXPECT_EQ(seen, 1);
}

// A worker whose last round reaches its own singleton, as a library's
// callbacks may: a stop that joins it must not deadlock.
class CSelfReaching;
CWorkerSingleton<CSelfReaching>& selfSlot() {
  static CWorkerSingleton<CSelfReaching> slot;
  return slot;
}
std::atomic<int> g_reachedWhileEnding{-1};

class CSelfReaching : public CWorkerThread {
 public:
  ~CSelfReaching() override { stopAndJoin(); }

 protected:
  void run() override {
    while (!isStopRequested()) waitForStop(1);
    const bool reached = selfSlot().with([](CSelfReaching&) {});
    g_reachedWhileEnding = reached || selfSlot().get() != nullptr ? 1 : 0;
  }
};

TEST_F(WorkerSingletonTest, TheEndingWorkerMayReachItsSingletonAndFindsItGone) {
  ASSERT_TRUE(selfSlot().start());
  selfSlot().stop();
  EXPECT_EQ(g_reachedWhileEnding.load(), 0);
}

TEST_F(WorkerSingletonTest, StartsRacingFromManyThreadsMakeOneInstance) {
  CWorkerSingleton<CCountingWorker> slot;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_TRUE(slot.start());
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(g_alive.load(), 1);
  EXPECT_TRUE(slot.running());
  slot.stop();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(g_started.load(), 1);
}

TEST_F(WorkerSingletonTest, ConcurrentStartsAndStopsLeaveAtMostOneAndNoLeak) {
  CWorkerSingleton<CCountingWorker> slot;
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 3 == 0) {
          slot.stop();
        } else {
          slot.start();
          slot.with([](CCountingWorker& w) { (void)w.isFinished(); });
        }
        int alive = g_alive.load();
        int previous = most.load();
        while (alive > previous && !most.compare_exchange_weak(previous, alive)) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  slot.stop();
  EXPECT_EQ(g_alive.load(), 0);
  EXPECT_EQ(g_running.load(), 0);
  // Stops join outside the lock, so one ending instance may overlap the
  // next; never more than that per stopper.
  EXPECT_LE(most.load(), 1 + 8);
}

}  // namespace
