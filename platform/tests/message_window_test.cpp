#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 5s;  // upper bound for anything a test waits for

struct Received {
  QxWindow window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  std::thread::id thread;
};

// Collects what a window receives; tests wait on it with a bound.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Received> got;

  static void proc(void* context, QxWindow window, uint32_t message, uintptr_t wParam,
                   intptr_t lParam) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->got.push_back({window, message, wParam, lParam, std::this_thread::get_id()});
    self->changed.notify_all();
  }

  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return got.size() >= count; });
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

// A one-shot gate that callbacks block on; every wait is bounded.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  void enterAndWait() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kWait, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// Destroys every window a test made, so no test leaves the delivery thread busy.
class MessageWindowTest : public ::testing::Test {
 protected:
  QxWindow make(QxWindowProc proc, void* context) {
    const QxWindow w = qx::createMessageWindow(proc, context);
    if (w) made.push_back(w);
    return w;
  }
  void TearDown() override {
    for (QxWindow w : made) qx::destroyMessageWindow(w);
  }
  std::vector<QxWindow> made;
};

TEST_F(MessageWindowTest, ManyThreadsKeepPostOrderPerWindowAndLoseNothing) {
  constexpr int kWindows = 3;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;  // per window
  Recorder rec[kWindows];
  QxWindow windows[kWindows];
  for (int i = 0; i < kWindows; ++i) {
    windows[i] = make(&Recorder::proc, &rec[i]);
    ASSERT_NE(windows[i], 0u);
  }
  std::atomic<int> failedPosts{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        for (int w = 0; w < kWindows; ++w) {
          if (!qx::postWindowMessage(windows[w], 7, static_cast<uintptr_t>(t), seq)) ++failedPosts;
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(failedPosts.load(), 0);

  std::set<std::thread::id> deliveryThreads;
  for (int w = 0; w < kWindows; ++w) {
    ASSERT_TRUE(rec[w].waitFor(kThreads * kPerThread));
    std::lock_guard<std::mutex> lock(rec[w].mutex);
    EXPECT_EQ(rec[w].got.size(), static_cast<size_t>(kThreads * kPerThread));
    std::map<uintptr_t, intptr_t> next;
    for (const Received& r : rec[w].got) {
      EXPECT_EQ(r.window, windows[w]);
      EXPECT_EQ(r.message, 7u);
      EXPECT_EQ(r.lParam, next[r.wParam]) << "thread " << r.wParam << " out of order";
      next[r.wParam] = r.lParam + 1;
      deliveryThreads.insert(r.thread);
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
  }
  // One delivery thread for everything, and never a posting thread.
  EXPECT_EQ(deliveryThreads.size(), 1u);
  EXPECT_EQ(deliveryThreads.count(std::this_thread::get_id()), 0u);
}

TEST_F(MessageWindowTest, DeliveryFollowsGlobalPostOrderAcrossWindows) {
  Recorder rec;  // both windows share it, so its list shows the global order
  const QxWindow a = make(&Recorder::proc, &rec);
  const QxWindow b = make(&Recorder::proc, &rec);
  const uint32_t pattern[] = {1, 1, 2, 1, 2, 2, 2, 1, 2, 1};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(qx::postWindowMessage(pattern[i] == 1 ? a : b, pattern[i], 0, i));
  }
  ASSERT_TRUE(rec.waitFor(10));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rec.got[i].lParam, i);
    EXPECT_EQ(rec.got[i].window, pattern[i] == 1 ? a : b);
  }
}

// The delivery thread carries a name of its own, so ps, top and a profiler
// tell it from the program's other threads.
TEST_F(MessageWindowTest, TheDeliveryThreadIsNamed) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::string name;
    static void proc(void* context, QxWindow, uint32_t, uintptr_t, intptr_t) {
      auto* self = static_cast<Seen*>(context);
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->name = name;
      self->changed.notify_all();
    }
  } seen;
  const QxWindow w = make(&Seen::proc, &seen);
  ASSERT_TRUE(qx::postWindowMessage(w, 1, 0, 0));
  std::unique_lock<std::mutex> lock(seen.mutex);
  ASSERT_TRUE(seen.changed.wait_for(lock, kWait, [&] { return !seen.name.empty(); }));
  EXPECT_EQ(seen.name, "qx-messages");
}

TEST_F(MessageWindowTest, InvalidHandlesAndNullProc) {
  Recorder rec;
  EXPECT_EQ(qx::createMessageWindow(nullptr, &rec), 0u);
  EXPECT_FALSE(qx::postWindowMessage(0, 1, 0, 0));
  EXPECT_FALSE(qx::isMessageWindow(0));
  EXPECT_FALSE(qx::destroyMessageWindow(0));
  const QxWindow w = make(&Recorder::proc, &rec);
  EXPECT_TRUE(qx::isMessageWindow(w));
  EXPECT_FALSE(qx::postWindowMessage(w + 1000000, 1, 0, 0));  // never handed out
  EXPECT_FALSE(qx::destroyMessageWindow(w + 1000000));
  EXPECT_TRUE(qx::destroyMessageWindow(w));
  EXPECT_FALSE(qx::isMessageWindow(w));
  EXPECT_FALSE(qx::postWindowMessage(w, 1, 0, 0));
  EXPECT_FALSE(qx::destroyMessageWindow(w));
}

TEST_F(MessageWindowTest, HandlesAreNeverReused) {
  Recorder rec;
  std::set<QxWindow> seen;
  for (int i = 0; i < 200; ++i) {
    const QxWindow w = qx::createMessageWindow(&Recorder::proc, &rec);
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(seen.insert(w).second) << "handle " << w << " came back";
    if (i % 3 != 0) qx::destroyMessageWindow(w);  // mix live and destroyed
    else made.push_back(w);
  }
}

// While a callback runs, destroy from another thread waits for it; posts to
// the window fail at once, and the messages it still had are dropped.
TEST_F(MessageWindowTest, DestroyWaitsForRunningCallbackAndDropsPending) {
  struct Ctx {
    Gate gate;
    std::atomic<int> calls{0};
    std::atomic<bool> callbackDone{false};
  } ctx;
  auto proc = [](void* c, QxWindow, uint32_t, uintptr_t, intptr_t) {
    auto* ctx = static_cast<Ctx*>(c);
    if (ctx->calls.fetch_add(1) == 0) ctx->gate.enterAndWait();
    ctx->callbackDone = true;
  };
  const QxWindow w = make(proc, &ctx);
  Recorder marker;
  const QxWindow other = make(&Recorder::proc, &marker);
  ASSERT_TRUE(qx::postWindowMessage(w, 1, 0, 0));
  ASSERT_TRUE(ctx.gate.waitEntered());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(qx::postWindowMessage(w, 2, 0, i));

  std::atomic<bool> destroyReturned{false};
  std::atomic<bool> doneWhenReturned{false};
  std::thread destroyer([&] {
    EXPECT_TRUE(qx::destroyMessageWindow(w));
    doneWhenReturned = ctx.callbackDone.load();
    destroyReturned = true;
  });
  // The window is gone for posters even while destroy is still waiting.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (qx::isMessageWindow(w) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(qx::postWindowMessage(w, 3, 0, 0));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(destroyReturned.load()) << "destroy returned while the callback still ran";

  ctx.gate.release();
  destroyer.join();
  EXPECT_TRUE(destroyReturned.load());
  EXPECT_TRUE(doneWhenReturned.load());

  // Global FIFO: once a later message to another window arrived, none of the
  // dropped ones can still come.
  ASSERT_TRUE(qx::postWindowMessage(other, 9, 0, 0));
  ASSERT_TRUE(marker.waitFor(1));
  EXPECT_EQ(ctx.calls.load(), 1);
}

TEST_F(MessageWindowTest, CallbacksMayDestroyCreateAndPost) {
  struct Ctx {
    QxWindow self = 0;
    QxWindow victim = 0;
    Recorder* rec = nullptr;
    std::atomic<bool> destroySelf{false}, destroyVictim{false}, postAfter{true};
    std::atomic<QxWindow> created{0};
  };
  Recorder rec;
  Ctx ctx;
  ctx.rec = &rec;
  auto proc = [](void* c, QxWindow window, uint32_t message, uintptr_t, intptr_t) {
    auto* ctx = static_cast<Ctx*>(c);
    if (message == 1) {
      ctx->destroySelf = qx::destroyMessageWindow(window);
      ctx->postAfter = qx::postWindowMessage(window, 2, 0, 0);
      ctx->destroyVictim = qx::destroyMessageWindow(ctx->victim);
      const QxWindow fresh = qx::createMessageWindow(&Recorder::proc, ctx->rec);
      qx::postWindowMessage(fresh, 3, 0, 0);
      ctx->created = fresh;
    }
  };
  Recorder victimRec;
  ctx.victim = make(&Recorder::proc, &victimRec);
  ctx.self = make(proc, &ctx);
  ASSERT_TRUE(qx::postWindowMessage(ctx.self, 1, 0, 0));
  ASSERT_TRUE(rec.waitFor(1));
  made.push_back(ctx.created.load());
  EXPECT_TRUE(ctx.destroySelf.load());
  EXPECT_FALSE(ctx.postAfter.load());
  EXPECT_TRUE(ctx.destroyVictim.load());
  EXPECT_FALSE(qx::isMessageWindow(ctx.self));
  EXPECT_FALSE(qx::isMessageWindow(ctx.victim));
  EXPECT_EQ(rec.got[0].message, 3u);
}

// With no other window alive, the delivery thread stops from inside its own
// callback; the next create must get a working thread again.
TEST_F(MessageWindowTest, LastWindowDestroyedFromItsCallbackThenCreateAgain) {
  struct Ctx {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto proc = [](void* c, QxWindow window, uint32_t, uintptr_t, intptr_t) {
    auto* ctx = static_cast<Ctx*>(c);
    qx::destroyMessageWindow(window);
    std::lock_guard<std::mutex> lock(ctx->m);
    ctx->done = true;
    ctx->cv.notify_all();
  };
  for (int round = 0; round < 20; ++round) {
    Ctx ctx;
    const QxWindow w = qx::createMessageWindow(proc, &ctx);
    ASSERT_TRUE(qx::postWindowMessage(w, 1, 0, 0));
    std::unique_lock<std::mutex> lock(ctx.m);
    ASSERT_TRUE(ctx.cv.wait_for(lock, kWait, [&] { return ctx.done; })) << "round " << round;
  }
  Recorder rec;
  const QxWindow w = make(&Recorder::proc, &rec);
  ASSERT_TRUE(qx::postWindowMessage(w, 5, 0, 0));
  ASSERT_TRUE(rec.waitFor(1));
}

TEST_F(MessageWindowTest, FullQueueRefusesPostsForThatWindowOnly) {
  struct Ctx {
    Gate gate;
    std::atomic<int> calls{0};
  } ctx;
  auto proc = [](void* c, QxWindow, uint32_t, uintptr_t, intptr_t) {
    auto* ctx = static_cast<Ctx*>(c);
    if (ctx->calls.fetch_add(1) == 0) ctx->gate.enterAndWait();
  };
  const QxWindow w = make(proc, &ctx);
  Recorder rec;
  const QxWindow other = make(&Recorder::proc, &rec);
  ASSERT_TRUE(qx::postWindowMessage(w, 1, 0, 0));
  ASSERT_TRUE(ctx.gate.waitEntered());  // that one is no longer pending
  for (int i = 0; i < qx::kMaxPendingMessages; ++i) {
    ASSERT_TRUE(qx::postWindowMessage(w, 2, 0, i)) << "post " << i;
  }
  EXPECT_FALSE(qx::postWindowMessage(w, 2, 0, -1));
  EXPECT_TRUE(qx::postWindowMessage(other, 3, 0, 0));
  ctx.gate.release();
  ASSERT_TRUE(rec.waitFor(1));  // FIFO: everything posted to w came first
  EXPECT_EQ(ctx.calls.load(), qx::kMaxPendingMessages + 1);
  EXPECT_TRUE(qx::postWindowMessage(w, 4, 0, 0));  // room again
}

TEST_F(MessageWindowTest, ThrowingCallbackDoesNotStopDelivery) {
  auto proc = [](void*, QxWindow, uint32_t, uintptr_t, intptr_t) {
    throw std::runtime_error("callback failure");
  };
  const QxWindow bad = make(proc, nullptr);
  Recorder rec;
  const QxWindow good = make(&Recorder::proc, &rec);
  ASSERT_TRUE(qx::postWindowMessage(bad, 1, 0, 0));
  ASSERT_TRUE(qx::postWindowMessage(good, 2, 0, 0));
  ASSERT_TRUE(rec.waitFor(1));
}

// Threads creating, posting to and destroying windows at once, including the
// last one, must neither deadlock nor crash.
TEST_F(MessageWindowTest, ConcurrentCreateDestroyChurn) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        // Safe on the stack: destroy returns only once no callback uses it.
        Recorder rec;
        const QxWindow w = qx::createMessageWindow(&Recorder::proc, &rec);
        if (!w || !qx::postWindowMessage(w, 1, 0, i)) failed = true;
        if (i % 2 == 0 && !rec.waitFor(1)) failed = true;
        if (!qx::destroyMessageWindow(w)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
}

// The child of a fork has no delivery thread of its own; it must start one
// when it makes a window, and exit() must stop it without hanging.
TEST_F(MessageWindowTest, WorksInForkedChildAndStopsAtExit) {
  Recorder parentRec;
  const QxWindow parentWindow = make(&Recorder::proc, &parentRec);
  ASSERT_TRUE(qx::postWindowMessage(parentWindow, 1, 0, 0));
  ASSERT_TRUE(parentRec.waitFor(1));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    if (qx::isMessageWindow(parentWindow)) code = 10;
    Recorder rec;
    const QxWindow w = qx::createMessageWindow(&Recorder::proc, &rec);
    if (w == 0 || w == parentWindow) code = 11;
    for (int i = 0; i < 5; ++i) qx::postWindowMessage(w, 2, 0, i);
    if (!rec.waitFor(5)) code = 12;
    // Left alive on purpose: unload has to stop the thread.
    qx::postWindowMessage(w, 3, 0, 0);
    exit(code);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + kWait;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "child hung";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent is unaffected.
  ASSERT_TRUE(qx::postWindowMessage(parentWindow, 4, 0, 0));
  ASSERT_TRUE(parentRec.waitFor(2));
}

}  // namespace
