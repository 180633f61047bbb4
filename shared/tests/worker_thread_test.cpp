/*
 * Exercises a worker thread base class, a scoped lock and an event against real threads, sockets
 * and sleeps. The small worker classes derive from the base, override run() and publish what their
 * loops did, mostly through atomics, which the tests poll with waitUntil() before acting. A test
 * usually starts a worker, waits for proof that its loop is in a known state, stops or wakes it,
 * then checks flags, round counts or elapsed time. The fixture arms a fresh watchdog around each
 * test body, so a join that never returns ends the process instead of blocking the run.
 */
#include "shared/worker_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

using namespace QX_SHARED_NS;

namespace {

// Polls pred every millisecond for at most limitMs.
template <class Pred>
bool waitUntil(Pred pred, int64_t limitMs = 2000) {
  // The deadline comes from a monotonic clock, so a change of the system time neither shortens nor
  // stretches the wait.
  const int64_t end = qx::monotonicMs() + limitMs;
  // The condition is tested before the deadline, so it is checked at least once even with a limit
  // of 0, and a change during the last sleep still counts.
  while (!pred()) {
    if (qx::monotonicMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the process when a test is stuck (a stop that never arrives, a join
// that never returns), so a fault shows as a failure instead of a hang.
class Watchdog {
 public:
  explicit Watchdog(int64_t limitMs) {
    // Started in the body, not in the initializer list: by then the mutex, the condition variable
    // and m_done, all used by the new thread, are constructed.
    m_thread = std::thread([this, limitMs] {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The predicate form ignores spurious wakes and returns at once if m_done was set before the
      // wait began. It gives false only when the limit passed with m_done still false.
      if (!m_cond.wait_for(lock, std::chrono::milliseconds(limitMs), [this] { return m_done; })) {
        std::fprintf(stderr, "%s: stuck for %lld ms\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                     static_cast<long long>(limitMs));
        // Ends without running destructors or exit handlers, since those could block on the very
        // thread that is stuck. The non-zero status marks the run as failed.
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      // Set under the mutex, so the change cannot fall between the watcher's check of m_done and
      // its going to sleep, where the notify would be missed.
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cond.notify_all();
    // The thread uses this object's members, so it must have ended before they are destroyed.
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_done = false;
  std::thread m_thread;
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  // The limit of 20 s lies well above the 2 s default of waitUntil(), so an ordinary failed wait
  // is reported by its own assertion first.
  void SetUp() override { m_watchdog = std::make_unique<Watchdog>(20000); }
  // Runs after the test body's locals are destroyed, so the joins in the workers' destructors are
  // still watched.
  void TearDown() override { m_watchdog.reset(); }

 private:
  std::unique_ptr<Watchdog> m_watchdog;
};

// The lock and event tests wait on other threads too.
class CriticalSectionLockTest : public WorkerThreadTest {};
class EventTest : public WorkerThreadTest {};

// Counts its rounds and sleeps between them through waitForStop.
class SleepingWorker : public CWorkerThread {
 public:
  explicit SleepingWorker(int64_t sleepMs) : m_sleepMs(sleepMs) {}
  // Each derived worker joins in its own destructor: run() uses members of the derived class,
  // which would be gone by the time a base destructor ran.
  ~SleepingWorker() override { stopAndJoin(); }

  std::atomic<bool> entered{false};
  std::atomic<int> rounds{0};

 protected:
  void run() override {
    // Set before the first look at the stop, so a thread let through with a stop already pending
    // shows entered as true and rounds as 0.
    entered = true;
    while (!isStopRequested()) {
      ++rounds;
      // The result can be ignored because the loop condition reads the stop again.
      waitForStop(m_sleepMs);
    }
  }

 private:
  const int64_t m_sleepMs;
};

// Notices a stop only between plain sleeps, like a loop busy with a device.
class SlowWorker : public CWorkerThread {
 public:
  ~SlowWorker() override { stopAndJoin(); }
  std::atomic<bool> entered{false};

 protected:
  void run() override {
    entered = true;
    while (!isStopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

// Returns at once.
class OneShotWorker : public CWorkerThread {
 public:
  ~OneShotWorker() override { stopAndJoin(); }
  std::atomic<bool> ran{false};

 protected:
  void run() override { ran = true; }
};

// Joins itself, which must neither block nor detach.
class SelfJoiningWorker : public CWorkerThread {
 public:
  ~SelfJoiningWorker() override { stopAndJoin(); }
  std::atomic<bool> joined{false};

 protected:
  void run() override {
    // Called on the worker's own thread. The flag below is reached only if this call returns.
    join();
    joined = true;
  }
};

TEST_F(WorkerThreadTest, StartsRunsAndStopsWithJoin) {
  SleepingWorker worker(5);
  EXPECT_FALSE(worker.isStarted());
  ASSERT_TRUE(worker.start(false));
  EXPECT_TRUE(worker.isStarted());
  ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() >= 2; }));
  EXPECT_FALSE(worker.isFinished());
  EXPECT_FALSE(worker.isStopRequested());

  worker.stopAndJoin();
  EXPECT_TRUE(worker.isStopRequested());
  EXPECT_TRUE(worker.isFinished());
  const int rounds = worker.rounds.load();
  // 20 ms is room for about four rounds of 5 ms, so a loop still running would move the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rounds, worker.rounds.load()) << "the loop went on after the join";
}

// A worker names its thread, so ps, top and a profiler tell the libraries'
// threads apart (the kernel keeps 15 characters); without a name it keeps
// the process's.
class NamedWorker : public CWorkerThread {
 public:
  explicit NamedWorker(const char* name) : m_name(name) {}
  ~NamedWorker() override { stopAndJoin(); }
  // A plain string is enough: the test reads it only after join(), which orders the read after the
  // worker's write.
  std::string seen;

 protected:
  const char* threadName() const override { return m_name; }
  void run() override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }

 private:
  const char* m_name;
};

TEST_F(WorkerThreadTest, TheThreadCarriesTheWorkersName) {
  // On Linux a new thread inherits the name of the thread that creates it, so the unnamed case is
  // compared with the name of this test thread.
  char own[32] = {};
  pthread_getname_np(pthread_self(), own, sizeof own);
  const struct {
    const char* name;
    std::string expected;
  } cases[] = {
      {"hv-sip-socket", "hv-sip-socket"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
      {nullptr, own},
  };
  // The second name is cut after 15 characters, giving "a-name-longer-t", while the first has 13
  // and stays whole.
  for (const auto& c : cases) {
    NamedWorker worker(c.name);
    ASSERT_TRUE(worker.start());
    worker.join();
    EXPECT_EQ(worker.seen, c.expected) << (c.name ? c.name : "(none)");
  }
}

TEST_F(WorkerThreadTest, SecondStartIsRefusedAndKeepsThePendingStop) {
  SleepingWorker worker(5);
  ASSERT_TRUE(worker.start(false));
  // Makes sure run() has begun, so the second start meets a live thread and not one still on its
  // way.
  ASSERT_TRUE(waitUntil([&] { return worker.entered.load(); }));

  // A stop is pending (the loop may not have seen it yet): a refused start
  // must not wipe it, or the owner's join would wait forever.
  worker.requestStop(false);
  EXPECT_FALSE(worker.start(false));
  EXPECT_TRUE(worker.isStopRequested());
  worker.join();
  EXPECT_TRUE(worker.isFinished());

  // Finished: still no second thread, and the finished flag stays.
  EXPECT_FALSE(worker.start(false));
  EXPECT_TRUE(worker.isFinished());
  EXPECT_TRUE(worker.isStopRequested());
}

TEST_F(WorkerThreadTest, StartClearsAStopRequestedBeforeAnyThreadExisted) {
  SleepingWorker worker(5);
  worker.requestStop(false);
  ASSERT_TRUE(worker.start(false));
  EXPECT_FALSE(worker.isStopRequested());
  // A counted round proves the old stop was cleared before the loop first looked; otherwise the
  // loop would end with rounds at 0.
  ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() >= 1; }));
  terminateWorkerThread(&worker);
  EXPECT_TRUE(worker.isFinished());
}

TEST_F(WorkerThreadTest, TerminateReturnsAtOnceWhenThereIsNothingToStop) {
  const int64_t begin = qx::monotonicMs();
  terminateWorkerThread(nullptr);

  SleepingWorker neverStarted(5);
  terminateWorkerThread(&neverStarted);
  // Terminating a worker without a thread must leave both flags as they were, not mark it stopped
  // or finished.
  EXPECT_FALSE(neverStarted.isStopRequested());
  EXPECT_FALSE(neverStarted.isFinished());

  OneShotWorker finished;
  ASSERT_TRUE(finished.start(false));
  // Waits for isFinished() and not for ran, because ran is set while the thread is still inside
  // run().
  ASSERT_TRUE(waitUntil([&] { return finished.isFinished(); }));
  terminateWorkerThread(&finished);
  EXPECT_FALSE(finished.isStopRequested());
  EXPECT_TRUE(finished.ran.load());
  EXPECT_LT(qx::monotonicMs() - begin, 2000);
}

TEST_F(WorkerThreadTest, TerminateWaitsForALoopThatIsSlowToNotice) {
  SlowWorker worker;
  ASSERT_TRUE(worker.start(false));
  // Once entered is set the loop may be in a 300 ms sleep that a stop cannot cut short, so
  // terminate has to wait for its end.
  ASSERT_TRUE(waitUntil([&] { return worker.entered.load(); }));
  terminateWorkerThread(&worker);
  // No give-up: once terminate returns the loop has ended.
  EXPECT_TRUE(worker.isStopRequested());
  EXPECT_TRUE(worker.isFinished());
}

TEST_F(WorkerThreadTest, SuspendedThreadRunsOnlyOnceLetThrough) {
  SleepingWorker worker(5);
  ASSERT_TRUE(worker.start(true));
  EXPECT_TRUE(worker.isStarted());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(worker.entered.load()) << "a suspended thread ran";

  // The true argument also lets the suspended thread through; the next test passes false and the
  // thread stays at its gate.
  worker.requestStop(true);
  worker.join();
  EXPECT_TRUE(worker.entered.load());
  EXPECT_TRUE(worker.isFinished());
  // run() was entered with the stop already set, so the loop body was never executed.
  EXPECT_EQ(0, worker.rounds.load()) << "the loop must see the stop on its first round";
}

TEST_F(WorkerThreadTest, StopWithoutResumeKeepsTheThreadSuspendedUntilTerminated) {
  SleepingWorker worker(5);
  ASSERT_TRUE(worker.start(true));
  worker.requestStop(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(worker.entered.load());
  EXPECT_FALSE(worker.isFinished());

  // The stop was already requested, so terminate only joins; that must
  // still let the thread through its gate instead of waiting forever.
  terminateWorkerThread(&worker);
  EXPECT_TRUE(worker.isFinished());
}

TEST_F(WorkerThreadTest, LoopSleepingOnTheStopWakesAtOnce) {
  // The sleep of 10 s is far above the 2 s bound below, so only a wait cut short by the stop can
  // pass.
  SleepingWorker worker(10000);
  ASSERT_TRUE(worker.start(false));
  ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() >= 1; }));
  const int64_t begin = qx::monotonicMs();
  terminateWorkerThread(&worker);
  EXPECT_TRUE(worker.isFinished());
  EXPECT_LT(qx::monotonicMs() - begin, 2000) << "the stop waited out the loop's sleep";
}

// Sleeps without limit on one descriptor, counting rounds and what it read.
class InputWorker : public CWorkerThread {
 public:
  // The descriptor is borrowed: the tests close it, and only after the block holding the worker
  // has ended and joined it.
  explicit InputWorker(int fd) : m_fd(fd) {}
  ~InputWorker() override { stopAndJoin(); }
  std::atomic<int> rounds{0};
  std::atomic<int> bytes{0};

 protected:
  void run() override {
    const int fds[] = {m_fd};
    while (true) {
      char buffer[64];
      ssize_t n;
      while ((n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) bytes += static_cast<int>(n);
      ++rounds;
      // A true result means stop and ends the loop. Input or a wake gives false, and the next
      // round drains the socket before waiting again.
      if (waitForWork(fds, -1)) break;
    }
  }

 private:
  const int m_fd;
};

// With no time limit, only input, wake() or a stop can end the wait: a
// round count that moves proves which one did.
TEST_F(WorkerThreadTest, WaitForWorkEndsOnInputWakeAndStopOnly) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    InputWorker worker(pair[0]);
    ASSERT_TRUE(worker.start(false));
    // The first round is counted just before the first wait, so 1 means the loop has drained the
    // empty socket and is about to sleep.
    ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(worker.rounds.load(), 1) << "an idle wait woke by itself";

    ASSERT_EQ(::send(pair[1], "ping", 4, 0), 4);
    ASSERT_TRUE(waitUntil([&] { return worker.bytes.load() == 4; })) << "a datagram did not wake the loop";
    // Checked apart from the byte count, which the worker raises before it counts the round.
    ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() == 2; }));

    // Wakes are consumed: after a burst (the worker may run between them)
    // the loop settles into a quiet wait again.
    for (int i = 0; i < 5; ++i) worker.wake();
    ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() >= 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int settled = worker.rounds.load();
    // Two rounds had passed before the burst, and five wakes can add at most one round each. Wakes
    // that arrive together may merge, so fewer is fine.
    EXPECT_LE(settled, 2 + 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(worker.rounds.load(), settled) << "a consumed wake kept waking the loop";

    worker.requestStop();
    worker.join();
    EXPECT_TRUE(worker.isFinished());
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// Records what each wait found readable among two descriptors, as the
// media worker's rounds use it to leave idle sockets alone.
class ReadyWorker : public CWorkerThread {
 public:
  ReadyWorker(int a, int b) : m_fds{a, b} {}
  ~ReadyWorker() override { stopAndJoin(); }
  std::atomic<int> rounds{0};
  std::atomic<int> lastReady{-1};  // bit 0: a, bit 1: b

 protected:
  void run() override {
    // Both start as true because no wait has filled them yet, so the first round reports 1 | 2 =
    // 3.
    bool ready[2] = {true, true};
    while (true) {
      char buffer[64];
      for (int fd : m_fds)
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
      // Stored before the round is counted, so a test that sees the new count reads the value
      // belonging to that round. Input on the second descriptor alone gives 0 | 2 = 2.
      lastReady = (ready[0] ? 1 : 0) | (ready[1] ? 2 : 0);
      ++rounds;
      if (waitForWork(m_fds, -1, ready)) break;
    }
  }

 private:
  const int m_fds[2];
};

TEST_F(WorkerThreadTest, TheWaitTellsWhichDescriptorsHaveInput) {
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, b), 0);
  {
    ReadyWorker worker(a[0], b[0]);
    ASSERT_TRUE(worker.start(false));
    ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() == 1; }));
    EXPECT_EQ(worker.lastReady.load(), 3) << "the first round asks every descriptor";
    const struct {
      const char* what;
      std::function<void()> act;
      int ready;
    } steps[] = {
        {"input on the second", [&] { ASSERT_EQ(::send(b[1], "x", 1, 0), 1); }, 2},
        {"input on the first", [&] { ASSERT_EQ(::send(a[1], "x", 1, 0), 1); }, 1},
        {"a wake alone", [&] { worker.wake(); }, 0},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      // Taken before the action: a quick worker could otherwise finish its round before the
      // snapshot, and the wait for a higher count would time out.
      const int before = worker.rounds.load();
      step.act();
      ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() > before; }));
      EXPECT_EQ(worker.lastReady.load(), step.ready);
    }
  }
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST_F(WorkerThreadTest, WakeBeforeTheWaitIsNotLost) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  {
    InputWorker worker(pair[0]);
    worker.wake();  // before the thread exists
    ASSERT_TRUE(worker.start(false));
    // Round 1 comes before the first wait. With no input and no time limit, only the wake kept
    // from before the start can bring round 2.
    ASSERT_TRUE(waitUntil([&] { return worker.rounds.load() == 2; })) << "an early wake was lost";
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(WorkerThreadTest, JoinFromTheWorkerItselfReturns) {
  SelfJoiningWorker worker;
  ASSERT_TRUE(worker.start(false));
  // Polls instead of joining, so a worker stuck in its own join shows as a failed wait here.
  ASSERT_TRUE(waitUntil([&] { return worker.isFinished(); }));
  EXPECT_TRUE(worker.joined.load());
}

TEST_F(WorkerThreadTest, DestructorStopsAndJoinsARunningThread) {
  const int64_t begin = qx::monotonicMs();
  {
    CWorkerThread base;  // its own loop sleeps 100 ms per round
    ASSERT_TRUE(base.start(false));
    // Destroyed before base, as locals go in reverse order. Its 10 s sleep must be cut short by
    // the destructor's stop for the time bound to hold.
    SleepingWorker derived(10000);
    ASSERT_TRUE(derived.start(false));
    ASSERT_TRUE(waitUntil([&] { return derived.rounds.load() >= 1; }));
  }
  EXPECT_LT(qx::monotonicMs() - begin, 2000);
}

TEST_F(WorkerThreadTest, RequestStopAndQueriesAreSafeFromManyThreads) {
  SleepingWorker worker(1);
  ASSERT_TRUE(worker.start(false));
  // The total is not checked, since it depends on when the stop lands among the polls. It only
  // gives the reading threads something to do with the answers.
  std::atomic<int> seen{0};
  std::thread a([&] {
    for (int i = 0; i < 1000; ++i) seen += worker.isStopRequested() ? 1 : 0;
  });
  std::thread b([&] {
    for (int i = 0; i < 1000; ++i) seen += worker.isFinished() ? 1 : 0;
  });
  // The stop may land before, during or after the 1000 polls of either reader; in each case the
  // worker must end.
  std::thread c([&] { worker.requestStop(true); });
  a.join();
  b.join();
  c.join();
  worker.join();
  EXPECT_TRUE(worker.isFinished());
}

// ---------------------------------------------------------------------------

// Whether another thread could enter the section right now.
bool freeForOthers(CCriticalSection& section) {
  // Written by the helper thread and read only after its join, so it needs no atomic.
  bool entered = false;
  // The try has to come from another thread: the section is re-entrant, so a try by the thread
  // that holds it would succeed.
  std::thread other([&] {
    if (section.try_lock()) {
      entered = true;
      section.unlock();
    }
  });
  other.join();
  return entered;
}

TEST_F(CriticalSectionLockTest, HoldsUntilDestroyed) {
  CCriticalSection section;
  {
    CCriticalSectionLock lock(&section);
    EXPECT_FALSE(freeForOthers(section));
  }
  EXPECT_TRUE(freeForOthers(section));
}

TEST_F(CriticalSectionLockTest, UnlockThenDestroyLeavesOnlyOnce) {
  CCriticalSection section;
  section.lock();  // an outer hold by this thread; the section is re-entrant
  {
    // The hold count goes 1 for the outer lock, 2 here, back to 1 at the first unlock. The second
    // unlock and the destructor must leave it at 1, and the final section.unlock() frees it.
    CCriticalSectionLock lock(&section);
    lock.unlock();
    lock.unlock();  // harmless
    EXPECT_FALSE(freeForOthers(section)) << "unlock left the outer hold too";
  }
  EXPECT_FALSE(freeForOthers(section)) << "the destructor left the section again";
  section.unlock();
  EXPECT_TRUE(freeForOthers(section));
}

TEST_F(CriticalSectionLockTest, RelocksAfterUnlockAndToleratesNull) {
  CCriticalSection section;
  {
    CCriticalSectionLock lock(&section);
    lock.unlock();
    EXPECT_TRUE(freeForOthers(section));
    // Locking again also gives the destructor its duty back, as the check after the block shows.
    lock.lock();
    EXPECT_FALSE(freeForOthers(section));
  }
  EXPECT_TRUE(freeForOthers(section));

  // With no section, unlock, lock and the destructor must all do nothing.
  CCriticalSectionLock none(nullptr);
  none.unlock();
  none.lock();
}

// ---------------------------------------------------------------------------

TEST_F(EventTest, AutoResetClearsOnWaitManualResetStays) {
  // The first argument chooses manual reset, the second the initial state: this one starts unset
  // and is cleared by a successful wait.
  CEvent autoEvent(false, false);
  EXPECT_FALSE(autoEvent.wait(0));
  autoEvent.set();
  // Asking does not consume the event; the wait on the next line still succeeds and is what clears
  // it.
  EXPECT_TRUE(autoEvent.isSet());
  EXPECT_TRUE(autoEvent.wait(0));
  EXPECT_FALSE(autoEvent.isSet());
  EXPECT_FALSE(autoEvent.wait(0));

  CEvent manual(true, true);
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));
  manual.reset();
  // After the reset nobody sets the event, so the wait runs out its 10 ms and reports false.
  EXPECT_FALSE(manual.wait(10));
}

TEST_F(EventTest, WaitWakesWhenAnotherThreadSets) {
  CEvent event;
  std::thread setter([&] {
    // The delay makes it likely that the main thread is already waiting when the event is set. If
    // it is not, the event stays set and the wait still succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.set();
  });
  const int64_t begin = qx::monotonicMs();
  EXPECT_TRUE(event.wait(5000));
  // The bound is below the 5 s wait limit, so a wait that only noticed the event at its timeout
  // would fail.
  EXPECT_LT(qx::monotonicMs() - begin, 2000);
  // The setter uses the local event, so it must end before the event is destroyed.
  setter.join();
}

}  // namespace
