// The listener list, system numbers, interval gates and hidden windows.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/prog_runner.h"
#include "quorix/foundation/sys_numbers.h"
#include "quorix/foundation/tests/held_delivery_thread.h"
#include "test_support.h"
#include "quorix/foundation/util_window.h"

namespace quorix::foundation {
namespace {

// A listener that records its calls and can act on the list when called.
struct Recorder {
  std::string name;
  // Shared by the recorders of a test and not owned, so the order of its entries is the order of
  // the calls across listeners.
  std::vector<std::string>* log = nullptr;
  std::function<void()> action;
  // Static, so that it can be passed as a plain function with the recorder as context. An entry
  // reads name:event:sender and param; "a:260:s0" is recorder a, event 260, a non-null sender and
  // param 0.
  static void Proc(void* ctx, TMyListenerEvent event, void* sender, int32_t param) {
    auto* self = static_cast<Recorder*>(ctx);
    self->log->push_back(self->name + ":" + std::to_string(int(event)) + ":" +
                         (sender ? "s" : "-") + std::to_string(param));
    // Runs after the entry is written, so a call whose action throws or changes the list is still
    // on record.
    if (self->action) self->action();
  }
};

TEST(ListenerList, OrderDuplicatesAndThrowingListener) {
  TMyListenerList list;
  std::vector<std::string> log;
  Recorder a{"a", &log}, b{"b", &log}, c{"c", &log};
  list.Broadcast(leCallStateChanged, nullptr, 0);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(list.Add(&Recorder::Proc, &a));
  // The pair of function and context identifies a listener: the same pair is refused, while the
  // same function with &b is accepted below.
  EXPECT_FALSE(list.Add(&Recorder::Proc, &a));
  EXPECT_FALSE(list.Add(nullptr, &a));
  EXPECT_TRUE(list.Add(&Recorder::Proc, &b));
  EXPECT_TRUE(list.Add(&Recorder::Proc, &c));
  // The middle listener throws, so the entry of c proves that the broadcast goes on past a fault
  // and that the exception does not reach the caller.
  b.action = [] { throw std::runtime_error("listener fault"); };
  int sender = 0;
  list.Broadcast(leRecordingAdded, &sender, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a:260:s0", "b:260:s0", "c:260:s0"}));
  EXPECT_EQ(list.Count(), 3u);  // the throwing one stays
  EXPECT_TRUE(list.Remove(&Recorder::Proc, &b));
  EXPECT_FALSE(list.Remove(&Recorder::Proc, &b));
}

TEST(ListenerList, ListenersRemovingAndAddingDuringBroadcast) {
  TMyListenerList list;
  std::vector<std::string> log;
  Recorder a{"a", &log}, b{"b", &log}, c{"c", &log}, d{"d", &log}, late{"late", &log};
  for (Recorder* r : {&a, &b, &c, &d}) list.Add(&Recorder::Proc, r);
  // b removes itself and d (not yet called) and adds a new listener.
  b.action = [&] {
    // The list changes while it is being walked. d loses its turn although the broadcast began
    // with it registered, c is not skipped by the shift in positions, and late has to wait for the
    // next broadcast.
    list.Remove(&Recorder::Proc, &b);
    list.Remove(&Recorder::Proc, &d);
    list.Add(&Recorder::Proc, &late);
  };
  list.Broadcast(leCallHistoryItemAdded, nullptr, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a:259:-0", "b:259:-0", "c:259:-0"}));
  log.clear();
  list.Broadcast(leAccountStateChanged, nullptr, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a:256:-0", "c:256:-0", "late:256:-0"}));
}

TEST(ListenerList, ProgramListExistsOnlyBetweenCreateAndFree) {
  std::vector<std::string> log;
  Recorder a{"a", &log};
  // The free functions work on one program-wide list and report false while it does not exist.
  EXPECT_FALSE(AddEventListener(&Recorder::Proc, &a));
  EXPECT_FALSE(BroadcastEvent(leCallStateChanged, nullptr, 0));
  CreateListenerList();
  EXPECT_TRUE(AddEventListener(&Recorder::Proc, &a));
  EXPECT_TRUE(BroadcastEvent(leAccountMessagesChanged, nullptr, 0));
  EXPECT_TRUE(RemoveEventListener(&Recorder::Proc, &a));
  // Still true with no listener left: the result tells whether the list exists, not whether anyone
  // was called.
  EXPECT_TRUE(BroadcastEvent(leAccountMessagesChanged, nullptr, 0));
  FreeListenerList();
  EXPECT_FALSE(RemoveEventListener(&Recorder::Proc, &a));
  EXPECT_EQ(log, std::vector<std::string>{"a:258:-0"});
}

// Gives the stored text unparsed, so that tests can compare order and spelling too. The two
// markers keep a missing key apart from a missing value.
std::string storedSysNumbers(TMyRegistry& store) {
  TStoreKeyGuard guard(store);
  if (!store.OpenKey("\\System\\", false)) return "<no key>";
  TMemoryStream s;
  return store.ReadBinaryData("SysNumbers", s) ? s.Text() : "<no value>";
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and the
// calling test runs on.
void putSysNumbers(TMyRegistry& store, const std::string& text) {
  TStoreKeyGuard guard(store);
  ASSERT_TRUE(store.OpenKey("\\System\\", true));
  TMemoryStream s(text);
  store.WriteBinaryData("SysNumbers", s);
}

TEST(SysNumbers, StoreCommandLineAndSaveKeepOneRunOverridesOut) {
  TMyRegistry store;
  putSysNumbers(store, "$sysnumber1=110\r\n$SYSNUMBER10=999\r\n");
  // Another key is left open on purpose, to show that Load and Save both put the store's current
  // key back.
  store.OpenKey("\\GUI\\", true);
  const int32_t before = store.CurrentKeyId();
  TSysNumbers numbers;
  // Covers both prefixes, an empty value, and a leading zero that must survive because values are
  // texts, not numbers.
  numbers.Load(store, TCommandLine({"/$sysnumber1=112", "/$sysnumber2=", "-$sysnumber3=07"}));
  EXPECT_EQ(store.CurrentKeyId(), before);
  EXPECT_EQ(numbers.GetValue("$SysNumber1"), "112");
  EXPECT_EQ(numbers.GetValue("$sysnumber2"), "");
  EXPECT_EQ(numbers.GetValue("$sysnumber3"), "07");
  EXPECT_EQ(numbers.GetValue("$sysnumber10"), "999");
  EXPECT_EQ(numbers.GetValue("unknown"), "");
  // The ten names 0 to 9 are always filled in, and the stored $SYSNUMBER10 makes eleven.
  EXPECT_EQ(numbers.Lines().size(), 11u);
  numbers.SetValue("$sysnumber4", "200");
  // Stored lines keep their place and spelling, and the missing names follow in rising order.
  // Number 1 goes back as 110 and number 3 as empty, whereas the 200 given through SetValue is
  // kept.
  numbers.Save(store);
  EXPECT_EQ(store.CurrentKeyId(), before);
  // The override 112 and 07 were for this run only.
  EXPECT_EQ(storedSysNumbers(store),
            "$sysnumber1=110\r\n$SYSNUMBER10=999\r\n$sysnumber0=\r\n$sysnumber2=\r\n"
            "$sysnumber3=\r\n$sysnumber4=200\r\n$sysnumber5=\r\n$sysnumber6=\r\n"
            "$sysnumber7=\r\n$sysnumber8=\r\n$sysnumber9=\r\n");

  TSysNumbers again;
  again.Load(store, TCommandLine(std::vector<std::string>{}));
  EXPECT_EQ(again.GetValue("$sysnumber1"), "110");
  EXPECT_EQ(again.GetValue("$sysnumber4"), "200");
}

TEST(SysNumbers, WithoutSystemKeyNothingIsReadOrWritten) {
  TMyRegistry store;
  TSysNumbers numbers;
  numbers.Load(store, TCommandLine({"/$sysnumber9=0800"}));
  EXPECT_EQ(numbers.Lines().size(), 10u);
  EXPECT_EQ(numbers.GetValue("$sysnumber9"), "0800");
  // Save does not create the key by itself; without it the numbers live only in memory.
  numbers.Save(store);
  EXPECT_FALSE(store.KeyExists("\\System\\"));
  store.CreateKey("\\System\\");
  // Loading again also drops the earlier override of number 9, so nothing of the previous command
  // line leaks into this save.
  numbers.Load(store, TCommandLine(std::vector<std::string>{}));  // empty value: ten empty lines
  EXPECT_EQ(numbers.GetValue("$sysnumber9"), "");
  numbers.Save(store);
  const std::string saved = storedSysNumbers(store);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 10);
}

TEST(Gates, DefaultsFirstTestBoundaryWrapAndZeroInterval) {
  qx::ManualClock clock(0);
  TMyProgRunner runner(&clock);
  EXPECT_EQ(runner.engineInterval(), 100u);
  EXPECT_EQ(runner.dtmfInterval(), 100u);
  EXPECT_EQ(runner.audioLevelInterval(), 80u);
  EXPECT_EQ(runner.FrameInterval(), 100u);
  EXPECT_EQ(runner.FrameRate(), 10);

  // Far from zero, every gate is due at its first test after start.
  clock.set(5000);
  // The gates compare against the tick taken here, not against the clock itself, so each clock
  // change in these tests is followed by this call.
  runner.UpdateTickCount();
  EXPECT_TRUE(runner.EngineTickDue());
  EXPECT_TRUE(runner.DtmfSendDue());
  EXPECT_TRUE(runner.AudioLevelDue());
  EXPECT_TRUE(runner.FrameDue());
  clock.advance(99);
  runner.UpdateTickCount();
  EXPECT_FALSE(runner.EngineTickDue());
  EXPECT_TRUE(runner.AudioLevelDue());  // 80 ms gate
  clock.advance(1);
  runner.UpdateTickCount();
  EXPECT_TRUE(runner.EngineTickDue());
  // Asking is not a pure query: a true answer starts the gate's next interval, so a second
  // question on the same tick gets false.
  EXPECT_FALSE(runner.EngineTickDue());  // only once per interval

  // Across the 32-bit wrap.
  clock.set((int64_t(1) << 32) - 30);
  runner.UpdateTickCount();
  EXPECT_TRUE(runner.EngineTickDue());
  clock.advance(99);
  runner.UpdateTickCount();
  // The gate last ran 30 ms before the wrap, so the tick is now 69. The unsigned difference still
  // comes to 99, one short of the interval, and the next millisecond makes the gate due.
  EXPECT_LT(runner.CurrentTick(), 100u);
  EXPECT_FALSE(runner.EngineTickDue());
  clock.advance(1);
  runner.UpdateTickCount();
  EXPECT_TRUE(runner.EngineTickDue());

  // With a zero interval the gate is due at each question, even twice on one tick.
  runner.SetDtmfInterval(0);
  EXPECT_TRUE(runner.DtmfSendDue());
  EXPECT_TRUE(runner.DtmfSendDue());
}

TEST(Gates, FrameRates) {
  struct Case { int fps; uint32_t interval; };
  // The interval is 1000 / fps in whole milliseconds, so 15 gives 66 and 2000 gives 0. Rates below
  // 1 count as one frame a second, yet FrameRate still returns the number that was set.
  for (const Case& c : {Case{15, 66}, Case{10, 100}, Case{30, 33}, Case{1, 1000},
                        Case{0, 1000}, Case{-5, 1000}, Case{2000, 0}}) {
    TMyProgRunner runner;
    runner.SetFrameRate(c.fps);
    EXPECT_EQ(runner.FrameInterval(), c.interval) << c.fps;
    EXPECT_EQ(runner.FrameRate(), c.fps);
  }
}

TEST(Gates, SleepReachesTheFirstTickOnWhichAStepWithWorkIsDue) {
  constexpr int64_t kNo = TGateWork::kNoWork;
  constexpr int64_t t0 = 10000;  // every gate last ran here
  struct Case {
    const char* name;
    int64_t now;  // the current tick
    // The fields stand for engine, DTMF, levels and frames in that order, each the time from which
    // that gate has work.
    TGateWork work;
    // Milliseconds from now, a whole number of 25 ms timer ticks. A gate due 80 ms from now gives
    // 100. Once 10 ms have passed, 70 ms remain and three ticks, 75, are enough. The result is at
    // least one tick, even when work and gate are both due already.
    int64_t sleep;
  } cases[] = {
      {"nothing has work", t0, {}, TMyProgRunner::kSleepForever},
      {"engine work now: its gate's next turn", t0, {t0, kNo, kNo, kNo}, 100},
      {"engine gate due and work now: the next tick", t0 + 100, {t0 + 100, kNo, kNo, kNo}, 25},
      {"level gate (80 ms) lands on the 4th tick", t0, {kNo, kNo, t0, kNo}, 100},
      {"level gate after 10 ms: the 3rd tick", t0 + 10, {kNo, kNo, t0 + 10, kNo}, 75},
      {"the earliest of two", t0, {t0, t0, t0, kNo}, 100},
      {"frame gate (66 ms) beats the engine", t0, {t0, kNo, kNo, t0}, 75},
      {"work later than the gate: the tick at or after it", t0, {t0 + 1010, kNo, kNo, kNo}, 1025},
      {"work exactly on a tick", t0, {t0 + 1000, kNo, kNo, kNo}, 1000},
      {"work long past: the gate decides", t0 + 40, {t0 - 5000, kNo, kNo, kNo}, 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qx::ManualClock clock(t0);
    TMyProgRunner runner(&clock);
    runner.SetFrameRate(15);
    runner.UpdateTickCount();
    // Asking the gates here is what makes t0 their last run, the starting point for the expected
    // sleeps.
    ASSERT_TRUE(runner.EngineTickDue() && runner.DtmfSendDue() && runner.AudioLevelDue() && runner.FrameDue());
    clock.set(c.now);
    runner.UpdateTickCount();
    EXPECT_EQ(runner.SleepMs(c.work, 25), c.sleep);
  }
}

// The timer that sleeps over idle ticks against one that fires every 25 ms,
// on the same work: each piece of work is done on the very tick the busy
// timer does it, no gate runs more often than its interval, and the
// sleeping timer wakes only on ticks that do work (or on an event).
TEST(Gates, SleepingTimerDoesEveryStepOnTheTickTheBusyTimerDoes) {
  constexpr int kTick = 25;
  struct Work {
    int gate;      // 0 engine, 1 DTMF, 2 levels, 3 frames
    int64_t from;  // known in advance, or made by an event at this time
    // An event is unknown to the sleeping timer until its time comes; other work can be armed for
    // from the start.
    bool event;
  };
  const std::vector<Work> works = {
      {0, 40, true},   {0, 1000, false}, {1, 300, true},  {2, 320, true},  {3, 2000, false},
      {0, 2010, true}, {1, 5000, false}, {0, 7777, true}, {2, 7777, true},
  };
  constexpr int64_t kEnd = 10000;
  // done[i]: the tick at which work i was done; the gates' run times.
  struct Run {
    std::vector<int64_t> done;
    std::vector<std::vector<int64_t>> gateRuns{4};
    int wakeups = 0;
  };
  // Both timers run through the same loop and differ only in how the next wake-up is chosen.
  const auto simulate = [&](bool sleeping) {
    Run r;
    r.done.assign(works.size(), -1);
    qx::ManualClock clock(0);
    TMyProgRunner runner(&clock);
    runner.SetFrameRate(15);
    const auto pending = [&](int gate, int64_t now) {
      for (size_t i = 0; i < works.size(); ++i)
        if (works[i].gate == gate && r.done[i] < 0 && works[i].from <= now) return true;
      return false;
    };
    int64_t next = 0;
    while (next <= kEnd) {
      clock.set(next);
      runner.UpdateTickCount();
      ++r.wakeups;
      // The gates are all asked before any work is done, and each true answer restarts its
      // interval even if that gate has nothing to do. Such idle turns are recorded too, as they
      // count for the spacing check below.
      const bool due[4] = {runner.EngineTickDue(), runner.DtmfSendDue(), runner.AudioLevelDue(), runner.FrameDue()};
      for (int g = 0; g < 4; ++g) {
        if (!due[g]) continue;
        r.gateRuns[size_t(g)].push_back(next);
        for (size_t i = 0; i < works.size(); ++i)
          if (works[i].gate == g && r.done[i] < 0 && works[i].from <= next) r.done[i] = next;
      }
      if (!sleeping) {
        next += kTick;
        continue;
      }
      // Armed for the work known now; an event before then wakes the
      // timer on the next tick of its grid.
      TGateWork w;
      // Lets a gate number pick its field. Fields left untouched keep their default, which means
      // no work.
      int64_t* at[4] = {&w.engine, &w.dtmf, &w.audioLevel, &w.frame};
      for (size_t i = 0; i < works.size(); ++i) {
        // Leaves out finished work and events still to come, since a real timer could not arm
        // itself for something it has not heard of.
        if (r.done[i] >= 0 || (works[i].event && works[i].from > next)) continue;
        *at[works[i].gate] = std::min(*at[works[i].gate], works[i].from);
      }
      for (int g = 0; g < 4; ++g)
        if (pending(g, next)) *at[g] = std::min(*at[g], next);
      const int64_t sleep = runner.SleepMs(w, kTick);
      // kSleepForever is a marker and not a duration, so it must not be added to the time. Going
      // past kEnd ends the loop unless an event below brings the wake-up forward.
      int64_t wake = sleep == TMyProgRunner::kSleepForever ? kEnd + 1 : next + sleep;
      // An event's time is rounded up to the timer's grid: from 0, an event at 40 gives (40 + 24)
      // / 25 * 25 = 50.
      for (const Work& e : works)
        if (e.event && e.from > next && e.from < wake)
          wake = std::min(wake, next + (e.from - next + kTick - 1) / kTick * kTick);
      next = wake;
    }
    return r;
  };
  const Run busy = simulate(false);
  const Run sleeping = simulate(true);
  for (size_t i = 0; i < works.size(); ++i) {
    SCOPED_TRACE(i);
    // Work the busy timer never did would hold -1 and make the comparison below meaningless, so
    // the test stops here. The sleeping timer may not act before the work exists nor later than
    // the busy one.
    ASSERT_GE(busy.done[i], 0);
    EXPECT_GE(sleeping.done[i], works[i].from);
    EXPECT_LE(sleeping.done[i], busy.done[i]);
  }
  const uint32_t intervals[4] = {100, 100, 80, 66};
  for (int g = 0; g < 4; ++g)
    for (size_t k = 1; k < sleeping.gateRuns[size_t(g)].size(); ++k)
      EXPECT_GE(sleeping.gateRuns[size_t(g)][k] - sleeping.gateRuns[size_t(g)][k - 1], intervals[g]) << g;
  // The busy timer fires 401 times; the sleeping one about once per work.
  EXPECT_EQ(busy.wakeups, 401);
  // For nine pieces of work the limit is 20: two wake-ups each, as an event may come before its
  // gate is due, and two to spare.
  EXPECT_LE(sleeping.wakeups, int(2 * works.size() + 2));
}

class UtilWindowTest : public ::testing::Test {
 protected:
  // Messages are handled from the Qt event loop, so the application object must exist before the
  // first window test.
  static void SetUpTestSuite() { test::EnsureCoreApplication(); }
  // Runs the event loop until pred holds or a few seconds passed.
  static bool spinUntil(const std::function<bool()>& pred) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asks once more, so that a timeout gives false and a lost message fails the test instead of
    // hanging it.
    return pred();
  }
};

TEST_F(UtilWindowTest, EachWindowGetsItsOwnMessagesOnTheQtThreadInOrder) {
  const std::thread::id uiThread = std::this_thread::get_id();
  std::vector<std::string> got;
  bool wrongThread = false;
  auto method = [&](const char* tag) {
    // The tag is copied because the handler outlives this call; the other captures are locals of
    // the test and live until both windows are gone.
    return [&, tag](TMyWindowMessage& m) {
      if (std::this_thread::get_id() != uiThread) wrongThread = true;
      got.push_back(std::string(tag) + std::to_string(m.msg) + "/" + std::to_string(m.wParam) +
                    "/" + std::to_string(m.lParam));
    };
  };
  const QxWindow a = AllocateUtilWindow("MyAudioPlayer", method("a"));
  const QxWindow b = AllocateUtilWindow("MySoundEngine", method("b"));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(UtilWindowName(a), "MyAudioPlayer");
  // Posted from another thread, as the libraries do.
  std::thread poster([&] {
    qx::postWindowMessage(a, 0x400, 1, -1);
    qx::postWindowMessage(b, 0x401, 2, 7);
    qx::postWindowMessage(a, 0x402, 3, 0);
  });
  poster.join();
  ASSERT_TRUE(spinUntil([&] { return got.size() == 3; }));
  EXPECT_FALSE(wrongThread);
  // Order is checked within one window only; how the messages of a and b interleave is left open.
  std::vector<std::string> forA;
  for (const auto& s : got)
    if (s[0] == 'a') forA.push_back(s);
  EXPECT_EQ(forA, (std::vector<std::string>{"a1024/1/-1", "a1026/3/0"}));
  EXPECT_NE(std::find(got.begin(), got.end(), "b1025/2/7"), got.end());

  // After deallocation the handle is dead and queued messages never arrive.
  qx::postWindowMessage(a, 0x403, 0, 0);
  DeallocateUtilWindow(a);
  EXPECT_FALSE(qx::postWindowMessage(a, 0x404, 0, 0));
  EXPECT_EQ(UtilWindowName(a), "");
  // Serves as a marker: it is posted after 0x403, so once it has arrived the count of a's messages
  // shows that the queued one was dropped.
  ASSERT_TRUE(qx::postWindowMessage(b, 0x405, 0, 0));
  ASSERT_TRUE(spinUntil([&] { return got.back() == "b1029/0/0"; }));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s[0] == 'a'; }), 2);
  DeallocateUtilWindow(b);
  DeallocateUtilWindow(b);  // twice is harmless
}

// A message posted straight from another thread reaches the handler on
// the Qt thread in the order posted while the platform's delivery thread
// is held up; a destroyed or unknown window takes none.
TEST_F(UtilWindowTest, APostStraightToTheWindowPassesThePlatformsDeliveryThread) {
  const std::thread::id uiThread = std::this_thread::get_id();
  std::vector<std::string> got;
  bool wrongThread = false;
  const QxWindow w = AllocateUtilWindow("SipEngine", [&](TMyWindowMessage& m) {
    if (std::this_thread::get_id() != uiThread) wrongThread = true;
    got.push_back(std::to_string(m.msg) + "/" + std::to_string(m.wParam) + "/" + std::to_string(m.lParam));
  });
  ASSERT_NE(w, 0u);
  // With the delivery thread held, only a path that goes around it can bring a message to the
  // handler.
  test::HeldDeliveryThread held;
  ASSERT_TRUE(held.Hold());
  // Through the platform: waits behind the held thread.
  ASSERT_TRUE(qx::postWindowMessage(w, 0x400, 0, 0));
  std::thread poster([&] {
    EXPECT_TRUE(PostUtilWindowMessage(w, 0x8002, 1, -1));
    EXPECT_TRUE(PostUtilWindowMessage(w, 0x8002, 2, 5));
  });
  poster.join();
  // The 0x400 message was posted first but is not among these two, so the direct posts did
  // overtake it.
  ASSERT_TRUE(spinUntil([&] { return got.size() == 2; })) << got.size();
  EXPECT_EQ(got, (std::vector<std::string>{"32770/1/-1", "32770/2/5"}));
  EXPECT_FALSE(wrongThread);
  held.Release();
  ASSERT_TRUE(spinUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got.back(), "1024/0/0");

  // Posted, then the window destroyed before the loop ran: never handled.
  ASSERT_TRUE(PostUtilWindowMessage(w, 0x8002, 3, 0));
  DeallocateUtilWindow(w);
  EXPECT_FALSE(PostUtilWindowMessage(w, 0x8002, 4, 0));
  EXPECT_FALSE(PostUtilWindowMessage(0, 0x8002, 4, 0));
  // Gives a leftover message the chance to arrive; the unchanged count of 3 shows that destroying
  // the window discarded it.
  QCoreApplication::processEvents();
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace quorix::foundation
