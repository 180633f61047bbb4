// The monitor sleeper on a manual clock and a fake desktop whose idle time
// and monitor power the test holds.
#include "quorix/engine/monitor_sleeper.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock.h"
#include "platform/monitor_power.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine {
namespace {

using foundation::test::TempDir;

// Checks when the monitor sleeper switches the screen off and on, without real time or a real
// screen. The fixture owns a manual clock, a call count and this desktop record; FakePower
// computes idle time from them and records each power command. Make() reads the ini file, so
// WriteConfig has to run before it. After that the tests call Tick() themselves through Idle and
// Touch, then compare the state, the wake tick and the recorded commands.
struct TFakeDesktop {
  int64_t lastInputMs = 0;  // on the test's clock
  bool readable = true;
  std::vector<bool> powerCalls;  // true: on
};

class FakePower final : public qx::MonitorPower {
 public:
  // The sleeper owns this object, but the desktop and clock are only referenced. They are fixture
  // members and so outlive the sleepers, which are locals of the tests.
  FakePower(TFakeDesktop& desk, const qx::Clock& clock) : m_desk(desk), m_clock(clock) {}
  // Idle time is the clock minus the last input, so 59 seconds without input read as 59000. On
  // failure *ms is left unset and must not be used.
  bool idleMs(uint32_t* ms) override {
    if (!m_desk.readable) return false;
    *ms = uint32_t(m_clock.nowMs() - m_desk.lastInputMs);
    return true;
  }
  void setMonitorOn(bool on) override { m_desk.powerCalls.push_back(on); }

 private:
  TFakeDesktop& m_desk;
  const qx::Clock& m_clock;
};

class MonitorSleeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::test::CreateApplicationOnce<QCoreApplication>("engine_tests");
    // Starts every test with an idle time of zero.
    desk.lastInputMs = clock.nowMs();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // LoadSettings reads it.
  void WriteConfig(const std::string& text) { std::ofstream(file) << text; }
  std::unique_ptr<TMonitorSleeper> Make(bool withPower = true) {
    TMonitorSleeperContext c{
        .clock = clock,
        .configFile = [this] { return file; },
        .callCount = [this] { return calls; },
        .openPower = {},
    };
    // Without this the opener stays empty, which stands for a machine with no desktop to control.
    if (withPower) c.openPower = [this] { return std::make_unique<FakePower>(desk, clock); };
    auto s = std::make_unique<TMonitorSleeper>(std::move(c));
    s->LoadSettings();
    return s;
  }
  // Seconds pass without input, checked every tick's worth of a second.
  void Idle(TMonitorSleeper& s, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before the tick, so the last tick of Idle(s, 60) sees the full 60 seconds.
      clock.advance(1000);
      s.Tick();
    }
  }
  void Touch(TMonitorSleeper& s) {
    // Input arrives without time passing, so this tick sees an idle time of zero.
    desk.lastInputMs = clock.nowMs();
    s.Tick();
  }

  TempDir dir{"qx-sleeper"};
  // Built from dir, which therefore has to be declared before it.
  std::string file = dir.path() + "/browser.ini";
  qx::ManualClock clock;
  TFakeDesktop desk;
  int calls = 0;
};

TEST_F(MonitorSleeperTest, SettingsAndTheirDefaults) {
  // A missing time-out gives ten minutes, 600 seconds, and values below one minute are raised to
  // one, so 0 and -5 both give 60. The time-out is read even when sleeping is disabled.
  struct Case {
    const char* ini;
    int64_t timeOutSeconds;
    bool running;
  } const cases[] = {
      {nullptr, 600, false},  // no file
      {"[Monitor]\nSleepEnabled=1\n", 600, true},
      {"[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=3\n", 180, true},
      {"[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=0\n", 60, true},
      {"[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=-5\n", 60, true},
      {"[Monitor]\nSleepEnabled=0\nSleepTimeOutMinutes=2\n", 120, false},
      {"[Other]\nSleepEnabled=1\n", 600, false},
  };
  for (const Case& c : cases) {
    // Removes the previous row's file, so a row without ini text really has none.
    std::remove(file.c_str());
    if (c.ini) WriteConfig(c.ini);
    auto s = Make();
    EXPECT_EQ(s->TimeOutSeconds(), c.timeOutSeconds) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(s->Running(), c.running) << (c.ini ? c.ini : "no file");
    EXPECT_EQ(s->State(), TMonitorSleeper::msOn);
  }
}

TEST_F(MonitorSleeperTest, IdleSwitchesOffInputSwitchesOn) {
  WriteConfig("[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=0\n");
  auto s = Make();
  Idle(*s, 59);
  EXPECT_EQ(s->State(), TMonitorSleeper::msOn);
  EXPECT_TRUE(desk.powerCalls.empty());
  // The limit is inclusive: nothing happens at 59 seconds, and the 60th switches off.
  Idle(*s, 1);
  EXPECT_EQ(s->State(), TMonitorSleeper::msOff);
  EXPECT_EQ(desk.powerCalls, std::vector<bool>{false});
  // Off stays off: no second command.
  Idle(*s, 30);
  EXPECT_EQ(desk.powerCalls.size(), 1u);
  Touch(*s);
  EXPECT_EQ(s->State(), TMonitorSleeper::msOn);
  // Waking by input leaves the wake tick at 0; only a call sets it.
  EXPECT_EQ(s->WakeTick(), 0);
  EXPECT_EQ(desk.powerCalls, (std::vector<bool>{false, true}));
}

TEST_F(MonitorSleeperTest, ACallKeepsTheMonitorOnAndWakesIt) {
  WriteConfig("[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=1\n");
  auto s = Make();
  calls = 1;
  Idle(*s, 300);
  EXPECT_EQ(s->State(), TMonitorSleeper::msOn) << "a call in progress keeps it on";
  calls = 0;
  // No time passes here. The desktop has already been idle for 300 seconds, so the first tick
  // without a call switches off.
  s->Tick();
  EXPECT_EQ(s->State(), TMonitorSleeper::msOff);
  // A call while it is off switches it on and sets the wake tick.
  Idle(*s, 10);
  calls = 1;
  s->Tick();
  EXPECT_EQ(s->State(), TMonitorSleeper::msOn);
  EXPECT_EQ(s->WakeTick(), clock.nowMs());
  const int64_t woke = clock.nowMs();
  // The call ends and the user types meanwhile: idleness still counts from
  // the wake, so the monitor goes off a minute after it.
  Idle(*s, 20);
  calls = 0;
  Touch(*s);
  // Counted from the wake, the input came at 20 seconds and this ends at 59, still on. One more
  // second makes 60 and switches off, although the last input is only 40 seconds old.
  Idle(*s, 39);
  EXPECT_EQ(s->State(), TMonitorSleeper::msOn);
  Idle(*s, 1);
  EXPECT_EQ(clock.nowMs() - woke, 60000);
  EXPECT_EQ(s->State(), TMonitorSleeper::msOff);
  // Switching off clears the wake tick, so the next idle period is not measured from an old wake.
  EXPECT_EQ(s->WakeTick(), 0);
}

TEST_F(MonitorSleeperTest, NothingHappensWhenDisabledUnreadableOrWithoutADesktop) {
  WriteConfig("[Monitor]\nSleepEnabled=0\nSleepTimeOutMinutes=1\n");
  auto off = Make();
  EXPECT_FALSE(off->Running());
  // Its tick is not running; the desktop is never asked.
  desk.readable = true;

  WriteConfig("[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=1\n");
  auto unreadable = Make();
  desk.readable = false;
  // Twice the time-out passes, but an idle time that can't be read never leads to a power command.
  Idle(*unreadable, 120);
  EXPECT_EQ(unreadable->State(), TMonitorSleeper::msOn);
  EXPECT_TRUE(desk.powerCalls.empty());

  // The capture has to exist before Make, which is where the message is logged.
  foundation::test::LogCapture log;
  auto none = Make(false);
  // The ini file still enables sleeping, so it is the missing power access that keeps it from
  // running.
  EXPECT_FALSE(none->Running());
  Idle(*none, 120);
  EXPECT_EQ(none->State(), TMonitorSleeper::msOn);
  EXPECT_TRUE(log.Contains("Monitor sleep is not available"));
}

TEST_F(MonitorSleeperTest, AReloadKeepsTheStateAndChangesTheRest) {
  WriteConfig("[Monitor]\nSleepEnabled=1\nSleepTimeOutMinutes=1\n");
  auto s = Make();
  Idle(*s, 60);
  ASSERT_EQ(s->State(), TMonitorSleeper::msOff);
  WriteConfig("[Monitor]\nSleepEnabled=0\nSleepTimeOutMinutes=5\n");
  s->LoadSettings();
  // Disabling by a reload does not switch the monitor back on; only the time-out, now 300 seconds,
  // and the running flag change.
  EXPECT_EQ(s->State(), TMonitorSleeper::msOff);
  EXPECT_EQ(s->TimeOutSeconds(), 300);
  EXPECT_FALSE(s->Running());
}

}  // namespace
}  // namespace quorix::engine
