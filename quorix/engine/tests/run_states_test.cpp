// The engine's run states against fake parts and a hand-moved clock.
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/local_socket.h"
#include "quorix/foundation/sys_numbers.h"

namespace quorix::engine::test {
namespace {

using Engine = EngineFixture;

TEST_F(Engine, StartBuildsThePartsInOrderAndRunsAt25Ms) {
  Start();
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(engine->SipLibrariesLoaded());
  EXPECT_NE(engine->SipEngine(), nullptr);
  // The phone window first, shown; then the managers; the first tick runs
  // at once and services everything.
  EXPECT_EQ(world.journal, (std::vector<std::string>{"show", "accounts.make", "lines.make", "refresh", "poll",
                                                      "dispatch", "sound", "levels:0/0"}));
  EXPECT_EQ(engine->RunState(), ersRunning);
  EXPECT_TRUE(engine->EngineRunning());
  EXPECT_TRUE(engine->RunTimerActive());
  EXPECT_EQ(engine->RunTimerInterval(), 25);
  ASSERT_NE(engine->DialingRules(), nullptr);
  ASSERT_NE(engine->SysNumbers(), nullptr);
  EXPECT_EQ(engine->SysNumbers()->Lines().size(), 10u);
  EXPECT_TRUE(log.Contains("StartEngine"));
  engine->StartEngine();  // once per process
  EXPECT_EQ(started, 1);
}

TEST_F(Engine, NoGuiOrStartMinimizedLeavesThePhoneHidden) {
  struct Case {
    bool noGui, minimized, shown;
  };
  for (const Case c : {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}}) {
    world.journal.clear();
    settings.Vars.NoGUI = c.noGui;
    store.OpenKey("\\GUI\\", true);
    store.WriteBool("StartMinimized", c.minimized);
    store.OpenKey("\\", false);
    Start();
    EXPECT_EQ(world.Count("show"), c.shown ? 1 : 0) << c.noGui << c.minimized;
    // The window exists in every case: the run timer refreshes it.
    EXPECT_NE(engine->PhoneView(), nullptr);
    engine->ShowPhone();
    EXPECT_EQ(world.Count("show"), c.shown ? 2 : (c.noGui ? 0 : 1));
    engine.reset();
  }
}

TEST_F(Engine, EngineGateServicesThePartsOnEveryFourthTick) {
  settings.Vars.EngineRunTimerIntervalMS = 100;
  Start();
  std::string pattern;
  for (int i = 0; i < 12; ++i) {
    const int before = world.Count("poll");
    Tick(25);
    const int polls = world.Count("poll") - before;
    pattern += polls ? 'P' : '.';
    // Each service runs together with the poll.
    EXPECT_EQ(world.Count("dispatch"), world.Count("poll"));
    EXPECT_EQ(world.Count("sound"), world.Count("poll"));
  }
  EXPECT_EQ(pattern, "...P...P...P");
}

TEST_F(Engine, ShutdownPaths) {
  struct Case {
    const char* name;
    int calls;
    bool hangUpEndsCalls;
    int unregisterPolls;  // -1 never
    std::vector<int> states;
    int64_t minMs, maxMs;  // time from ShutDownEngine to state 5
    const char* logged;    // a line the path must write; empty: none
  };
  const Case cases[] = {
      {"no calls", 0, true, 0, {1, 2, 3, 4, 5}, 0, 1000, ""},
      {"a call to hang up", 1, true, 0, {1, 2, 3, 4, 5}, 0, 1000, ""},
      {"accounts slow to unregister", 0, true, 5, {1, 2, 3, 4, 5}, 500, 1500, ""},
      {"accounts that never unregister", 0, true, -1, {1, 2, 3, 4, 5}, 10000, 11000,
       "gave up waiting for the accounts"},
      {"a call that never ends", 2, false, 0, {1, 2, 3, 4, 5}, 10000, 11000, "gave up waiting for the calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = FakeWorld{};
    world.calls = c.calls;
    world.connected = c.calls > 0;
    world.hangUpEndsCalls = c.hangUpEndsCalls;
    world.unregisterPolls = c.unregisterPolls;
    realTerminates = shutDowns = 0;
    Start();
    Tick();
    const int64_t begin = clock.nowMs();
    engine->ShutDownEngine();
    EXPECT_EQ(shutDowns, 1);
    EXPECT_EQ(engine->RunState(), ersShutdownHangUp);
    EXPECT_EQ(RunUntil(ersShutdownDone), c.states);
    const int64_t took = clock.nowMs() - begin;
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    if (*c.logged) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    EXPECT_FALSE(engine->EngineRunning());
    // Hang up before the un-REGISTER, every account freed before the lines.
    const int hangup = world.Find("hangup");
    const int unregister = world.Find("accounts.shutdown");
    ASSERT_GE(hangup, 0);
    EXPECT_GT(unregister, hangup);
    EXPECT_LT(world.Find("sound.disable"), world.Find("sound.free"));
    EXPECT_LT(world.Find("accounts.free"), world.Find("lines.free"));
    EXPECT_EQ(engine->SipEngine(), nullptr);
    EXPECT_EQ(engine->Accounts(), nullptr);
    // ShutDownEngineEx fired it once; state 5 fires it again and stops.
    EXPECT_EQ(realTerminates, 1);
    Tick(100);
    EXPECT_EQ(realTerminates, 2);
    EXPECT_FALSE(engine->RunTimerActive());
    const size_t journal = world.journal.size();
    engine->ShutDownEngine();  // a second shutdown (session end and SIGTERM) changes nothing
    EXPECT_EQ(shutDowns, 1);
    EXPECT_EQ(world.journal.size(), journal);
    engine.reset();
  }
}

// Whether this process holds the engine name: its own socket bound to it.
bool HeldHere() {
  std::ifstream unix("/proc/net/unix");
  std::string line, inode;
  while (std::getline(unix, line))
    if (const std::string name = "@" + TPhoneEngine::EngineName();
        line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) {
      std::istringstream fields(line);
      std::string f;
      for (int i = 0; i < 7 && fields >> f; ++i) inode = f;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]") return true;
      }
    }
  return false;
}

// Engines of other test processes (this same user) may hold the name while
// their calls run, for many seconds on a loaded machine; the running engine
// takes it over once they let go.
template <typename TickFn>
bool WaitUntilHeldHere(TickFn tick) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!HeldHere() && std::chrono::steady_clock::now() < giveUp) {
    qx::sleepMs(5);
    tick();
  }
  return HeldHere();
}

TEST_F(Engine, ShutdownSavesTheListsAndReleasesTheEngineName) {
  struct Case {
    bool historyEnabled;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.historyEnabled);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    settings.Vars.CallHistoryEnabled = c.historyEnabled;
    Start();
    EXPECT_TRUE(WaitUntilHeldHere([this] { Tick(); }));
    engine->BannedList().insert("sip:spam@example.net");
    engine->BannedList().insert("sip:spam@example.net");
    foundation::TMyCallHistoryListItem* item = engine->CallHistory().Add();
    item->ID = foundation::NewGuid();
    item->Origin = foundation::coInbound;
    item->RemoteParty = "sip:100@127.0.0.1";
    item->CreatedTime = foundation::NowDateTime();
    engine->ShutDownEngine();
    RunUntil(ersShutdownDone);
    EXPECT_FALSE(HeldHere());
    // Recordings and announcements always; the history only when enabled.
    EXPECT_TRUE(std::filesystem::exists(engine->RecordingsFile()));
    EXPECT_TRUE(std::filesystem::exists(engine->AnnouncementsFile()));
    EXPECT_EQ(std::filesystem::exists(engine->CallHistoryFile()), c.historyEnabled);
    EXPECT_TRUE(log.Contains("ShutDownEngineEx"));
    engine.reset();
  }
  // The banned list went to the store, once; a new engine reads it back.
  store.OpenKey("\\Accounts\\", false);
  foundation::TMemoryStream banned;
  ASSERT_TRUE(store.ReadBinaryData("BannedList", banned));
  EXPECT_EQ(banned.Text(), "sip:spam@example.net\r\n");
  store.OpenKey("\\", false);
  settings.Vars.CallHistoryEnabled = true;
  Start();
  EXPECT_EQ(engine->BannedList(), (std::set<std::string>{"sip:spam@example.net"}));
  EXPECT_EQ(engine->CallHistory().Count(), 1);
}

TEST_F(Engine, TheEngineNameIsHeldByThisProcessWhileItRuns) {
  EXPECT_FALSE(HeldHere());
  Start();
  EXPECT_TRUE(WaitUntilHeldHere([this] { Tick(); }));
  engine->ShutDownEngine();
  RunUntil(ersShutdownDone);
  EXPECT_FALSE(HeldHere());
}

// Each user has an engine name of their own: another user holding theirs
// (or the bare machine-wide name) leaves ours free.
TEST_F(Engine, AnotherUsersEngineNameDoesNotStopOurs) {
  const uint32_t us = static_cast<uint32_t>(::geteuid());
  EXPECT_NE(TPhoneEngine::EngineName(1000), TPhoneEngine::EngineName(1001));
  EXPECT_NE(TPhoneEngine::EngineName(10), TPhoneEngine::EngineName(100));
  EXPECT_EQ(TPhoneEngine::EngineName(), TPhoneEngine::EngineName(us));
  {
    foundation::test::EnvGuard unscoped("QUORIX_NAME_SCOPE", nullptr);
    EXPECT_EQ(TPhoneEngine::EngineName(1000), std::string(TPhoneEngine::kEngineMutexName) + "-1000");
  }
  const foundation::TUnixFd theirs = foundation::HoldAbstractName(TPhoneEngine::EngineName(us + 4242));
  const foundation::TUnixFd bare = foundation::HoldAbstractName(TPhoneEngine::kEngineMutexName);
  ASSERT_TRUE(theirs.Valid());
  Start();
  EXPECT_TRUE(WaitUntilHeldHere([this] { Tick(); }));
  engine->ShutDownEngine();
  RunUntil(ersShutdownDone);
}

// A session with a name scope (every test run has one) holds a name of its
// own: the user's running phone, which holds the plain name, and another
// session leave it free, and the plain name is never taken.
TEST_F(Engine, ASessionsEngineNameIsApartFromTheRunningPhones) {
  const std::string scope = qx::nameScope();
  ASSERT_FALSE(scope.empty()) << "the tests run in a session of their own";
  const std::string plain = std::string(TPhoneEngine::kEngineMutexName) + "-" + std::to_string(::geteuid());
  EXPECT_EQ(TPhoneEngine::EngineName(), plain + "-" + scope);
  // The user's phone may be running and hold the plain name already.
  const foundation::TUnixFd runningPhone = foundation::HoldAbstractName(plain);
  const foundation::TUnixFd otherRun = foundation::HoldAbstractName(plain + "-qxtest-other");
  ASSERT_TRUE(runningPhone.Valid() || foundation::AbstractNameHeld(plain));
  ASSERT_TRUE(otherRun.Valid());
  Start();
  EXPECT_TRUE(WaitUntilHeldHere([this] { Tick(); }));
  engine->ShutDownEngine();
  RunUntil(ersShutdownDone);
  EXPECT_FALSE(HeldHere());
}

TEST_F(Engine, ShutdownBeforeStartStillEnds) {
  Make();
  engine->ShutDownEngine();
  EXPECT_TRUE(engine->RunTimerActive());
  EXPECT_EQ(RunUntil(ersShutdownDone), (std::vector<int>{1, 2, 3, 4, 5}));
  Tick(100);
  EXPECT_EQ(realTerminates, 2);
}

TEST_F(Engine, NetworkErrorRebuildsTheBindingAfterTheAccountsAreGone) {
  world.unregisterPolls = 2;
  Start();
  world.calls = 1;
  world.connected = true;
  world.journal.clear();
  engine->NetworkError();
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  Tick();
  EXPECT_TRUE(engine->NetworkRestartActive());
  EXPECT_EQ(engine->RunState(), ersNetworkRebuild);
  EXPECT_EQ(world.calls, 0);
  EXPECT_GE(world.Find("disconnect"), 0);
  EXPECT_EQ(world.journal.front().rfind("message:", 0), 0u);
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{7, 0}));
  EXPECT_FALSE(engine->NetworkRestartActive());
  // The old accounts went before the binding they belong to; new ones came.
  EXPECT_EQ(world.accountsMade, 2);
  const int freed = world.Find("accounts.free");
  ASSERT_GE(freed, 0);
  EXPECT_GT(world.Find("accounts.make", freed), freed);
  EXPECT_NE(engine->Accounts(), nullptr);
  EXPECT_NE(engine->SipEngine(), nullptr);
  EXPECT_TRUE(log.Contains("RecreateSipEngine"));
  // Lines and the sound engine are not touched by a rebuild.
  EXPECT_EQ(world.Count("lines.free"), 0);
  Tick();
  EXPECT_TRUE(engine->EngineRunning());
}

TEST_F(Engine, NetworkErrorStatesLeaveTheRunningFlagAlone) {
  world.unregisterPolls = -1;  // state 7 waits until its time limit
  Start();
  engine->NetworkError();
  Tick();
  EXPECT_TRUE(engine->EngineRunning());
  Tick();
  EXPECT_EQ(engine->RunState(), ersNetworkRebuild);
  EXPECT_TRUE(engine->EngineRunning());
  EXPECT_EQ(RunUntil(ersRunning, 1000), (std::vector<int>{7, 0}));
  EXPECT_TRUE(log.Contains("gave up waiting for the accounts"));
}

TEST_F(Engine, NetworkErrorsDuringShutdownAreIgnored) {
  world.unregisterPolls = 3;
  Start();
  engine->ShutDownEngine();
  std::vector<int> states{engine->RunState()};
  for (int i = 0; i < 100 && engine->RunState() != ersShutdownDone; ++i) {
    engine->NetworkError();
    Tick(100);
    if (engine->RunState() != states.back()) states.push_back(engine->RunState());
  }
  EXPECT_EQ(states, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(world.accountsMade, 1);
  EXPECT_TRUE(log.Contains("Network error ignored"));
}

TEST_F(Engine, RebuildsPauseAndThePauseGrows) {
  Start();
  auto rebuild = [&] {
    std::vector<int> seen = RunUntil(ersRunning);
    return seen.size() > 1;
  };
  engine->NetworkError();
  ASSERT_TRUE(rebuild());
  EXPECT_EQ(world.accountsMade, 2);
  // A second error soon after waits for the 30 s pause, then rebuilds.
  Tick(1000);
  engine->NetworkError();
  EXPECT_EQ(engine->RunState(), ersRunning);
  for (int i = 0; i < 27; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersRunning);
  for (int i = 0; i < 3 && engine->RunState() == ersRunning; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  ASSERT_TRUE(rebuild());
  EXPECT_EQ(world.accountsMade, 3);
  // Close on the last one: the pause doubles to 60 s.
  Tick(1000);
  engine->NetworkError();
  for (int i = 0; i < 55; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersRunning);
  for (int i = 0; i < 6 && engine->RunState() == ersRunning; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  ASSERT_TRUE(rebuild());
  // After a quiet spell the pause is back to 30 s.
  for (int i = 0; i < 300; ++i) Tick(1000);
  engine->NetworkError();
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  ASSERT_TRUE(rebuild());
  Tick(1000);
  engine->NetworkError();
  for (int i = 0; i < 31 && engine->RunState() == ersRunning; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersNetworkError);
}

TEST(NetworkChangeAction, WhatAChangedNetworkAsksOfTheEngine) {
  const TNetworkView up = FakeNetworkControl::Up("192.0.2.10");
  const TNetworkView down = FakeNetworkControl::Down();
  const TNetworkView moved = FakeNetworkControl::Up("192.0.2.20");
  // A second interface: the address of the binding still works, though the
  // way out now leaves from the other.
  const TNetworkView both{true, "192.0.2.20", {"127.0.0.1", "192.0.2.10", "192.0.2.20"}};
  const struct {
    const char* what;
    TNetworkChange change;
    TNetworkAction action;
  } cases[] = {
      {"nothing that matters", {up, up, "192.0.2.10", false}, TNetworkAction::None},
      {"the way out goes", {up, down, "192.0.2.10", false}, TNetworkAction::Gone},
      {"still gone", {down, down, "192.0.2.10", false}, TNetworkAction::None},
      {"back on the same address", {down, up, "192.0.2.10", false}, TNetworkAction::Back},
      {"back after the library lost its socket", {down, up, "192.0.2.10", true}, TNetworkAction::Rebuild},
      {"a change while an error waits", {up, up, "192.0.2.10", true}, TNetworkAction::Rebuild},
      {"gone with an error waiting", {up, down, "192.0.2.10", true}, TNetworkAction::Gone},
      {"the address changed", {up, moved, "192.0.2.10", false}, TNetworkAction::Rebuild},
      {"back on another address", {down, moved, "192.0.2.10", false}, TNetworkAction::Rebuild},
      {"another way out, ours still works", {up, both, "192.0.2.10", false}, TNetworkAction::None},
      {"made without a way out, now back", {down, up, "", false}, TNetworkAction::Back},
      {"made without a way out, an address comes", {up, moved, "", false}, TNetworkAction::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NetworkChangeAction(c.change), c.action);
  }
}

// The network goes and comes back on its address while a call talks: the
// window says there is no network meanwhile, nothing is rebuilt, the call
// goes on, and the accounts waiting to register try at once.
TEST_F(Engine, ANetworkThatComesBackOnItsAddressKeepsTheCall) {
  Start();
  world.calls = 1;
  world.connected = true;
  EXPECT_FALSE(engine->NetworkAway());
  EXPECT_NE(std::find(world.network.peers.begin(), world.network.peers.end(), "198.51.100.1"),
            world.network.peers.end())
      << "the network is seen towards the accounts' registrar";
  world.journal.clear();
  world.network.Set(FakeNetworkControl::Down());
  EXPECT_TRUE(engine->NetworkAway());
  EXPECT_TRUE(log.Contains("Network gone"));
  // 30 s away: within what a call waits for it.
  for (int i = 0; i < 300; ++i) Tick(100);
  EXPECT_EQ(engine->RunState(), ersRunning);
  EXPECT_EQ(world.calls, 1);
  world.network.Set(FakeNetworkControl::Up());
  EXPECT_FALSE(engine->NetworkAway());
  EXPECT_TRUE(log.Contains("Network back on 192.0.2.10"));
  EXPECT_EQ(world.Count("accounts.retry"), 1);
  for (int i = 0; i < 10; ++i) Tick(100);
  EXPECT_EQ(engine->RunState(), ersRunning);
  EXPECT_EQ(world.calls, 1);
  EXPECT_EQ(world.Count("disconnect"), 0);
  EXPECT_EQ(world.accountsMade, 1);
}

// The network goes under a call and stays away: the call waits for it as
// long as a SIP request waits for its answer, then ends with the
// failed-call text on the window; nothing is rebuilt into no network. A
// call that came after the network went waits no longer than that either.
TEST_F(Engine, CallsThatWaitTooLongForTheNetworkEndWithTheFailedCallText) {
  Start();
  world.calls = 1;
  world.connected = true;
  world.journal.clear();
  world.network.Set(FakeNetworkControl::Down());
  const int64_t gone = clock.nowMs();
  while (clock.nowMs() - gone < TPhoneEngine::kCallsWaitForNetworkMs - 1000) Tick(500);
  EXPECT_EQ(world.calls, 1) << "ended before its time";
  EXPECT_EQ(world.Find("disconnect"), -1);
  // The engine sleeps no longer than the call's time.
  for (int i = 0; i < 100 && world.calls > 0; ++i) Tick(engine->RunTimerInterval());
  EXPECT_EQ(world.calls, 0);
  EXPECT_LE(clock.nowMs() - gone, TPhoneEngine::kCallsWaitForNetworkMs + 1000);
  EXPECT_GE(world.Find("message:" + foundation::GetLangStr(13)), 0) << "the window does not say why";
  EXPECT_LT(world.Find("message:" + foundation::GetLangStr(13)), world.Find("disconnect"));
  EXPECT_TRUE(log.Contains("No network for 32 s: the calls end"));
  EXPECT_EQ(engine->RunState(), ersRunning);
  EXPECT_EQ(world.accountsMade, 1);
  EXPECT_EQ(world.Count("disconnect"), 1);
  // The lines take a few ticks to let an ended call go: it is ended once.
  world.disconnectEndsCalls = false;
  world.calls = 1;
  Tick(100);
  EXPECT_EQ(world.Count("disconnect"), 2);
  for (int i = 0; i < 100; ++i) Tick(100);
  EXPECT_EQ(world.Count("disconnect"), 2) << "once";
  // Gone; a call made while the network is still away cannot reach anyone.
  world.disconnectEndsCalls = true;
  world.calls = 0;
  Tick(100);
  world.calls = 1;
  Tick(100);
  EXPECT_EQ(world.Count("disconnect"), 3);
  EXPECT_EQ(world.calls, 0);
  world.network.Set(FakeNetworkControl::Up());
  EXPECT_EQ(world.Count("accounts.retry"), 1);
  EXPECT_EQ(engine->RunState(), ersRunning);
}

// The first send that finds no network comes before the kernel's word on
// it has settled (the network part has not told yet): the engine looks
// itself, and the call waits for the network instead of ending at once;
// the network's return rebuilds the binding that lost its socket, which
// ends the call with the failed-call text.
TEST_F(Engine, ANetworkErrorUnderACallWaitsForTheNetworkBeforeItRebuilds) {
  Start();
  world.calls = 1;
  world.connected = true;
  world.journal.clear();
  world.network.view = FakeNetworkControl::Down();
  engine->NetworkError();
  EXPECT_TRUE(engine->NetworkAway());
  EXPECT_TRUE(log.Contains("Network gone: no way out"));
  EXPECT_TRUE(log.Contains("Network error: rebuild when the network returns"));
  for (int i = 0; i < 100; ++i) Tick(100);
  EXPECT_EQ(engine->RunState(), ersRunning);
  EXPECT_EQ(world.calls, 1);
  EXPECT_EQ(world.accountsMade, 1);
  world.network.Set(FakeNetworkControl::Up());
  EXPECT_TRUE(log.Contains("Network back on 192.0.2.10 after a network error: rebuild"));
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{6, 7, 0}));
  EXPECT_EQ(world.calls, 0);
  EXPECT_GE(world.Find("message:" + foundation::GetLangStr(13)), 0);
  EXPECT_EQ(world.accountsMade, 2);
}

// While the network is away a network error's rebuild waits for its
// return, however long: no timer rebuilds into a network that is not
// there. Its return rebuilds at once, without telling of failed calls
// when none was ended.
TEST_F(Engine, ARebuildAfterANetworkErrorWaitsForTheNetworksReturn) {
  Start();
  engine->NetworkError();
  ASSERT_EQ(RunUntil(ersRunning), (std::vector<int>{6, 7, 0}));
  ASSERT_EQ(world.accountsMade, 2);
  world.network.Set(FakeNetworkControl::Down());
  // The new binding's first REGISTER meets no network either.
  Tick(5000);
  engine->NetworkError();
  EXPECT_TRUE(log.Contains("Network error: rebuild when the network returns"));
  for (int i = 0; i < 20 * 60; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersRunning);
  EXPECT_EQ(world.accountsMade, 2);
  world.journal.clear();
  world.network.Set(FakeNetworkControl::Up());
  EXPECT_TRUE(log.Contains("after a network error: rebuild"));
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{6, 7, 0}));
  EXPECT_EQ(world.accountsMade, 3);
  for (const std::string& entry : world.journal) EXPECT_EQ(entry.rfind("message:", 0), std::string::npos) << entry;

  // Where changes are not watched the timer stays in charge.
  world.network.watching = false;
  world.network.Set(FakeNetworkControl::Down());
  Tick(1000);
  engine->NetworkError();
  for (int i = 0; i < 61 && engine->RunState() == ersRunning; ++i) Tick(1000);
  EXPECT_EQ(engine->RunState(), ersNetworkError);
}

// The address the binding was made on is gone: the binding is made anew
// (the registrar must learn the new Contact), and a call on the old address
// ends with the failed-call text on the window.
TEST_F(Engine, ANewAddressRebuildsTheBindingAndEndsTheCallsThatCannotFollow) {
  Start();
  world.calls = 1;
  world.connected = true;
  world.journal.clear();
  world.network.Set(FakeNetworkControl::Up("192.0.2.20"));
  EXPECT_TRUE(log.Contains("Address 192.0.2.10 gone, now 192.0.2.20: rebuild"));
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{6, 7, 0}));
  EXPECT_EQ(world.calls, 0);
  EXPECT_GE(world.Find("disconnect"), 0);
  EXPECT_GE(world.Find("message:" + foundation::GetLangStr(13)), 0);
  EXPECT_EQ(world.accountsMade, 2);
  // Made on the new address now: another interface coming adds nothing.
  world.network.Set({true, "192.0.2.30", {"127.0.0.1", "192.0.2.20", "192.0.2.30"}});
  for (int i = 0; i < 10; ++i) Tick(100);
  EXPECT_EQ(world.accountsMade, 2);
  // A change during the shutdown rebuilds nothing.
  engine->ShutDownEngine();
  world.network.Set(FakeNetworkControl::Up("192.0.2.40"));
  EXPECT_EQ(RunUntil(ersShutdownDone), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(world.accountsMade, 2);
}

TEST_F(Engine, SettingsRestartWaitsForCallsAndAccountsThenRebuilds) {
  settings.Vars.EngineRunTimerIntervalMS = 100;
  world.unregisterPolls = 1;
  Start();
  world.calls = 1;
  engine->StartSettingsRestart();
  EXPECT_EQ(engine->RunState(), ersRestartUnregister);
  // A call keeps state 8 waiting; the work runs on the engine gate only.
  world.journal.clear();
  for (int i = 0; i < 8; ++i) Tick(25);
  EXPECT_EQ(engine->RunState(), ersRestartUnregister);
  EXPECT_EQ(world.Count("poll"), 2);
  EXPECT_FALSE(engine->EngineRunning());
  world.calls = 0;
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{8, 9, 10, 0}));
  EXPECT_EQ(world.accountsMade, 2);
  EXPECT_LT(world.Find("accounts.shutdown"), world.Find("accounts.free"));
  Tick();
  EXPECT_TRUE(engine->EngineRunning());
  // Only from the running state.
  engine->ShutDownEngine();
  engine->StartSettingsRestart();
  EXPECT_EQ(engine->RunState(), ersShutdownHangUp);
}

TEST_F(Engine, NetworkErrorDuringASettingsRestartTakesTheNetworkPath) {
  world.unregisterPolls = -1;
  Start();
  engine->StartSettingsRestart();
  RunUntil(ersRestartWaitAccounts);
  engine->NetworkError();
  EXPECT_EQ(engine->RunState(), ersNetworkError);
  // The lost network ends the registrations; the settings restart is not
  // resumed.
  world.unregisterPolls = 0;
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{6, 7, 0}));
  EXPECT_EQ(world.accountsMade, 2);
  for (int i = 0; i < 10; ++i) Tick();
  EXPECT_EQ(engine->RunState(), ersRunning);
}

TEST_F(Engine, ShutdownDuringARestartTakesOver) {
  world.unregisterPolls = -1;
  Start();
  engine->StartSettingsRestart();
  RunUntil(ersRestartWaitAccounts);
  engine->ShutDownEngine();
  world.unregisterPolls = 0;
  EXPECT_EQ(RunUntil(ersShutdownDone), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(world.accountsMade, 1);
}

TEST_F(Engine, TerminateRequests) {
  Start();
  // Running: fired at once.
  engine->RequestAppTerminate();
  EXPECT_EQ(terminateRequests, 1);
  // A connected call with DontCloseWhenActiveCalls: refused, and not kept.
  world.calls = 1;
  world.connected = true;
  settings.Vars.DontCloseWhenActiveCalls = true;
  engine->RequestAppTerminate();
  EXPECT_EQ(terminateRequests, 1);
  settings.Vars.DontCloseWhenActiveCalls = false;
  engine->RequestAppTerminate();
  EXPECT_EQ(terminateRequests, 2);
  world.calls = 0;
  world.connected = false;
  // During a restart: kept and acted on once the engine runs again.
  engine->StartSettingsRestart();
  Tick(100);
  engine->RequestAppTerminate();
  engine->RequestAppTerminate();
  EXPECT_EQ(terminateRequests, 2);
  RunUntil(ersRunning);
  EXPECT_EQ(terminateRequests, 2);
  Tick();
  EXPECT_EQ(terminateRequests, 3);
  Tick();
  EXPECT_EQ(terminateRequests, 3);
  // During a shutdown: nothing to do.
  engine->ShutDownEngine();
  engine->RequestAppTerminate();
  RunUntil(ersShutdownDone);
  EXPECT_EQ(terminateRequests, 3);
}

TEST_F(Engine, UnknownRunStatesStopTheTimer) {
  Start();
  engine->SetRunState(42);
  Tick();
  EXPECT_FALSE(engine->RunTimerActive());
  EXPECT_EQ(engine->RunState(), 42);
}

TEST_F(Engine, PredialDigitsGoOnePerGateAndOnlyDialable) {
  settings.Vars.PredialingSendDTMFDelayMS = 100;
  Start();
  int call = 0;
  engine->SetPostDialDigits("12a#", &call);
  std::vector<std::string> left;
  for (int i = 0; i < 20; ++i) {
    const std::string before = engine->PostDialDigits();
    Tick(25);
    if (engine->PostDialDigits() != before) left.push_back(engine->PostDialDigits());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"2a#", "a#", "#", ""}));
}

TEST_F(Engine, AudioLevelsReachThePhoneWindowSpeakerFirst) {
  settings.Vars.AudioLevelCallbackIntervalMs = 80;
  Start();
  world.journal.clear();
  for (int i = 0; i < 8; ++i) Tick(25);
  // Every 80 ms of ticks at 25 ms: at 100 and 200 ms.
  int levels = 0;
  for (const std::string& e : world.journal) levels += e.rfind("levels:", 0) == 0;
  EXPECT_EQ(levels, 2);
  EXPECT_GE(world.Find("levels:0/0"), 0);
}

TEST_F(Engine, MissingPartsAreSkipped) {
  Make();
  engine->SetParts(TEngineParts{});
  engine->StartEngine();
  engine->NetworkError();
  EXPECT_EQ(RunUntil(ersRunning), (std::vector<int>{6, 7, 0}));
  engine->RequestAppTerminate();
  EXPECT_EQ(terminateRequests, 1);
  engine->ShutDownEngine();
  EXPECT_EQ(RunUntil(ersShutdownDone), (std::vector<int>{1, 2, 3, 4, 5}));
}

// On a clock of a test's own the run timer is armed but never fires by
// itself: the ticks are the test's alone, so a busy machine cannot add one
// at a time the test did not give.
TEST_F(Engine, OnATestsClockTheRunTimerIsArmedButTicksOnlyByHand) {
  Start();
  ASSERT_TRUE(engine->RunTimerActive());
  const int64_t sleep = engine->RunTimerSleepMs();
  ASSERT_GT(sleep, 0);
  // The clock moves past the timer's sleep and the engine's gate, and real
  // time passes over many sleeps: still no tick.
  clock.advance(std::max<int64_t>(sleep, 100));
  world.journal.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(world.Count("dispatch"), 0);
  EXPECT_TRUE(engine->RunTimerActive());
  EXPECT_EQ(engine->RunTimerSleepMs(), sleep);
  // The test's tick runs what was due.
  Tick(0);
  EXPECT_EQ(world.Count("dispatch"), 1);
}

// The running state's timer sleeps while no part has work: armed for the
// tick on which the earliest work's gate comes, woken by what makes work.
class SleepingRunTimer : public EngineFixture {
 protected:
  // Started on parts that say when they have work, and run until the timer
  // sleeps for good (the tick after the start's work shows it).
  void StartQuiet() {
    world.quiet = true;
    settings.Vars.EngineRunTimerIntervalMS = 100;
    Start();
    for (int i = 0; i < 4 && Sleep() > 0 && Sleep() <= 100; ++i) Tick(int(Sleep()));
  }
  int64_t Sleep() const { return engine->RunTimerSleepMs(); }
  bool Asleep() const { return Sleep() == -1; }
};

TEST_F(SleepingRunTimer, SleepsUntilTheEarliestWorkAndRunsItOnTheTickItIsDue) {
  StartQuiet();
  ASSERT_TRUE(Asleep()) << Sleep();
  // The account knows its next work (a retry, a renewal): the timer sleeps
  // to the first 25 ms tick at or after it, and the accounts are polled
  // there, followed by one more gated tick for the window.
  clock.advance(500);
  world.journal.clear();
  const int64_t workAt = clock.nowMs() + 1010;
  world.accountWorkMs = workAt;
  engine->WakeRunTimer();
  EXPECT_EQ(Sleep(), 25);
  Tick(25);
  EXPECT_EQ(world.Count("poll"), 1);  // the wake's tick: its gate was long due
  EXPECT_EQ(Sleep(), 100);
  Tick(100);
  EXPECT_EQ(world.Count("poll"), 2);  // the tick after work, for the window
  const int64_t until = world.accountWorkMs - clock.nowMs();
  EXPECT_EQ(Sleep(), (until + 24) / 25 * 25);
  Tick(int(Sleep()));
  EXPECT_GE(clock.nowMs(), workAt);
  EXPECT_LT(clock.nowMs(), workAt + 25);
  EXPECT_EQ(world.Count("poll"), 3);
  EXPECT_EQ(world.accountWorkMs, kNoWork);  // done on its tick
  Tick(int(Sleep()));
  EXPECT_EQ(world.Count("poll"), 4);
  EXPECT_TRUE(Asleep()) << Sleep();
  // Each gated tick ran every service of the engine tick, in order.
  EXPECT_EQ(world.Count("dispatch"), 4);
  EXPECT_EQ(world.Count("sound"), 4);
  EXPECT_EQ(world.Count("refresh"), 4);

  // A call keeps the engine gate on every 100 ms and the meters on their
  // 80 ms gate, as a timer that never sleeps would.
  world.calls = 1;
  engine->WakeRunTimer();
  world.journal.clear();
  std::string pattern;
  for (int i = 0; i < 12; ++i) {
    ASSERT_GT(Sleep(), 0);
    ASSERT_LE(Sleep(), 100);
    const int64_t sleep = Sleep();
    const int polls = world.Count("poll"), levels = world.Count("levels:0/0");
    Tick(int(sleep));
    pattern += std::to_string(sleep / 25);
    pattern += world.Count("poll") > polls ? "P" : "";
    pattern += world.Count("levels:0/0") > levels ? "L" : "";
    pattern += " ";
  }
  // The wake's tick comes before any gate is due again; from then on both
  // gates run every fourth tick, as on a timer that never sleeps.
  EXPECT_EQ(pattern, "1 3PL 4PL 4PL 4PL 4PL 4PL 4PL 4PL 4PL 4PL 4PL ");
}

// The window's refresh on the seconds of a call's clock is a tick of its
// own: the polls run on it as on every gated tick, but no tick follows it
// for the window, which it has just refreshed. Work of another part on
// that tick still owes the window the tick after.
TEST_F(SleepingRunTimer, TheWindowsOwnRefreshOwesNoTickAfterIt) {
  StartQuiet();
  ASSERT_TRUE(Asleep()) << Sleep();
  clock.advance(500);
  // The ticks from the one due at due on, for half a second (the wake's
  // own ticks come before it).
  const auto refreshesFrom = [&](int64_t due) {
    engine->WakeRunTimer();
    while (Sleep() > 0 && clock.nowMs() + Sleep() < due) Tick(int(Sleep()));
    world.journal.clear();
    const int64_t end = due + 500;
    while (Sleep() > 0 && clock.nowMs() + Sleep() < end) Tick(int(Sleep()));
    return world.Count("refresh");
  };
  world.windowWorkMs = clock.nowMs() + 500;  // a call's clock
  EXPECT_EQ(refreshesFrom(world.windowWorkMs), 1) << testing::PrintToString(world.journal);
  EXPECT_EQ(world.Count("poll"), 1);

  world.windowWorkMs = world.accountWorkMs = clock.nowMs() + 500;
  EXPECT_EQ(refreshesFrom(world.windowWorkMs), 2) << testing::PrintToString(world.journal);
}

TEST_F(SleepingRunTimer, WhatMakesWorkWakesTheTimerForItsNextTick) {
  struct Case {
    const char* name;
    std::function<void(TPhoneEngine&)> act;
    // After the woken tick.
    std::function<bool(const FakeWorld&, const TPhoneEngine&)> done;
  } cases[] = {
      {"a command", [](TPhoneEngine& e) { e.CallCommands(); },
       [](const FakeWorld& w, const TPhoneEngine&) { return w.Count("poll") == 1 && w.Count("refresh") == 1; }},
      {"the programs' commands", [](TPhoneEngine& e) { e.AppCommands(); },
       [](const FakeWorld& w, const TPhoneEngine&) { return w.Count("poll") == 1; }},
      {"a library event (the wake it calls)", [](TPhoneEngine& e) { e.WakeRunTimer(); },
       [](const FakeWorld& w, const TPhoneEngine&) { return w.Count("poll") == 1; }},
      {"digits to send after connecting", [](TPhoneEngine& e) { e.SetPostDialDigits("12", nullptr); },
       [](const FakeWorld&, const TPhoneEngine& e) { return e.PostDialDigits() == "2"; }},
      {"the settings restart", [](TPhoneEngine& e) { e.StartSettingsRestart(); },
       [](const FakeWorld& w, const TPhoneEngine&) { return w.Count("accounts.shutdown") == 1; }},
      {"the shutdown", [](TPhoneEngine& e) { e.ShutDownEngine(); },
       [](const FakeWorld& w, const TPhoneEngine&) { return w.Count("hangup") == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world = FakeWorld{};
    world.clock = &clock;
    StartQuiet();
    ASSERT_TRUE(Asleep()) << Sleep();
    clock.advance(1234);  // asleep a while: every gate is due
    world.journal.clear();
    c.act(*engine);
    EXPECT_TRUE(engine->RunTimerActive());
    // The next tick of the grid the last tick began.
    EXPECT_GT(Sleep(), 0);
    EXPECT_LE(Sleep(), 25);
    EXPECT_EQ((1234 + Sleep()) % 25, 0);
    Tick(int(Sleep()));
    EXPECT_TRUE(c.done(world, *engine)) << testing::PrintToString(world.journal);
    engine.reset();
  }
}

// A wake measures the sleep it cuts short on the engine's clock. A program
// whose thread was busy (a slow machine, a test on a manual clock) finds
// the real timer's remainder near zero, but the sleep is still owed on the
// engine's clock: the wake arms the next tick of the grid all the same.
TEST_F(SleepingRunTimer, AWakeAfterTheThreadWasBusyStillArmsTheNextTick) {
  StartQuiet();
  world.calls = 1;  // the gates' sleeps in a call are 100 ms
  engine->WakeRunTimer();
  for (int i = 0; i < 8 && Sleep() != 100; ++i) Tick(int(Sleep()));
  ASSERT_EQ(Sleep(), 100);
  // The real timer's 100 ms pass while the thread does other work.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const int64_t lastTick = clock.nowMs();
  clock.advance(10);
  engine->WakeRunTimer();
  EXPECT_EQ(Sleep(), 15);
  EXPECT_EQ((clock.nowMs() + Sleep() - lastTick) % 25, 0);
  // Another wake finds that tick armed and leaves it.
  engine->WakeRunTimer();
  EXPECT_EQ(Sleep(), 15);
}

// The accounts' look (their library may change one without telling) wakes
// the engine gate although nothing else has work: such a tick asks the
// accounts only, and one that changed a state owes the window a full tick.
TEST_F(SleepingRunTimer, AnAccountsLookAsksOnlyTheAccounts) {
  world.accountLookMs = 1000;
  StartQuiet();
  world.journal.clear();
  // The window, the calls, the tones and the meters (their gate is due on
  // every look, a second apart).
  const auto ranEverything = [this] {
    int levels = 0;
    for (const std::string& e : world.journal) levels += e.rfind("levels:", 0) == 0;
    return world.Count("refresh") + world.Count("dispatch") + world.Count("sound") + levels;
  };
  for (int look = 1; look <= 3; ++look) {
    SCOPED_TRACE(look);
    ASSERT_GE(Sleep(), 975);
    ASSERT_LE(Sleep(), 1025);
    Tick(int(Sleep()));
    EXPECT_EQ(world.Count("poll"), look);
    EXPECT_EQ(ranEverything(), 0) << testing::PrintToString(world.journal);
  }
  // A look that changes an account: the window's tick follows on the next
  // gate and runs every service, the accounts included.
  world.pollChangesState = true;
  Tick(int(Sleep()));
  world.pollChangesState = false;
  EXPECT_EQ(world.Count("poll"), 4);
  EXPECT_EQ(ranEverything(), 0);
  EXPECT_EQ(Sleep(), 100);
  Tick(100);
  EXPECT_EQ(world.Count("poll"), 5);
  EXPECT_EQ(world.Count("refresh"), 1);
  EXPECT_EQ(world.Count("dispatch"), 1);
  EXPECT_EQ(world.Count("sound"), 1);
  EXPECT_GE(Sleep(), 975);
  // An event between looks gets a full tick of its own, on the engine
  // gate's next beat.
  world.journal.clear();
  engine->WakeRunTimer();
  for (int i = 0; i < 4 && world.Count("poll") == 0; ++i) Tick(int(Sleep()));
  EXPECT_EQ(world.Count("refresh"), 1);
  EXPECT_EQ(world.Count("poll"), 1);
}

// A talking call keeps the meters on their gate; the engine gate's ticks
// on the same beat ask the accounts only when their look is due, and the
// window only when a part has work (the call's clock).
TEST_F(SleepingRunTimer, ACallsMetersLeaveTheAccountsToTheirLook) {
  world.accountLookMs = 1000;
  StartQuiet();
  world.calls = 1;
  world.callsSettled = true;
  engine->WakeRunTimer();
  for (int i = 0; i < 3; ++i) Tick(int(Sleep()));  // the wake's tick and the one it owes the window
  world.journal.clear();
  const int64_t begin = clock.nowMs();
  std::vector<int64_t> polls;
  int ticks = 0;
  while (clock.nowMs() - begin < 3000) {
    ASSERT_GT(Sleep(), 0);
    ASSERT_LE(Sleep(), 100);
    const int before = world.Count("poll");
    Tick(int(Sleep()));
    ++ticks;
    if (world.Count("poll") > before) polls.push_back(clock.nowMs() - begin);
  }
  EXPECT_EQ(world.Count("levels:0/0"), ticks);
  EXPECT_GE(ticks, 29);
  ASSERT_EQ(polls.size(), 3u) << testing::PrintToString(world.journal);
  EXPECT_EQ(polls[1] - polls[0], 1000);
  EXPECT_EQ(polls[2] - polls[1], 1000);
  EXPECT_EQ(world.Count("refresh"), 0);
  EXPECT_EQ(world.Count("dispatch"), 0);
  // The call's clock still refreshes the window on its second.
  world.journal.clear();
  world.windowWorkMs = clock.nowMs() + 300;
  engine->WakeRunTimer();
  while (clock.nowMs() - begin < 4000) Tick(int(Sleep()));
  EXPECT_GE(world.Count("refresh"), 2);  // the wake's tick and the clock's
}

// On a library that tells the meters' changes, a call's meters wake the
// engine only when they change: a silent call lets the timer sleep, but for
// a look a second later whether the library still calls back (it does only
// while its microphone records; without, the gate reads the meters again).
// Ticks that run anyway (the call's clock) still read them, and they are
// cleared once the call ends.
TEST_F(SleepingRunTimer, ACallsMetersFollowTheChangesTheLibraryTells) {
  TFakeSipLibrary fake;
  fake.SetClock(clock);
  world.quiet = true;
  settings.Vars.EngineRunTimerIntervalMS = 100;
  Start(&fake);
  for (int i = 0; i < 4 && Sleep() > 0 && Sleep() <= 100; ++i) Tick(int(Sleep()));
  ASSERT_TRUE(Asleep()) << Sleep();
  EXPECT_FALSE(fake.HasAudioLevelsCallback());

  world.calls = 1;
  world.callsSettled = true;
  engine->WakeRunTimer();
  for (int i = 0; i < 3 && Sleep() > 0 && Sleep() <= 100; ++i) Tick(int(Sleep()));
  EXPECT_TRUE(fake.HasAudioLevelsCallback());
  EXPECT_GT(Sleep(), 500) << "no beat of the meters' gate in a silent call";

  const auto shown = [&] {
    std::vector<std::string> out;
    for (const std::string& e : world.journal)
      if (e.rfind("levels:", 0) == 0) out.push_back(e);
    return out;
  };
  world.journal.clear();
  for (const auto& [in, out] : {std::pair{300, 1200}, {300, 1200}, {300, 1200}, {0, 900}})
    std::thread([&, in = in, out = out] { fake.FireAudioLevels(in, out); }).join();
  ASSERT_TRUE(PumpUntil([&] { return shown().size() >= 2; }));
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_EQ(shown(), (std::vector<std::string>{"levels:1200/300", "levels:900/0"}));
  EXPECT_GT(Sleep(), 500);

  // The call's clock ticks the window; the meters are read on that tick.
  world.journal.clear();
  fake.SetAudioLevels(0, 700);
  const int64_t second = clock.nowMs() + 1000;
  world.windowWorkMs = second;
  engine->WakeRunTimer();
  for (int i = 0; i < 50 && Sleep() > 0 && clock.nowMs() < second; ++i) Tick(int(Sleep()));
  EXPECT_GE(world.Count("refresh"), 1);
  ASSERT_FALSE(shown().empty());
  EXPECT_EQ(shown().back(), "levels:700/0");
  // The library called back since the last look: a second's sleep again.
  std::thread([&] { fake.FireAudioLevels(0, 700); }).join();
  Tick(int(Sleep()));
  EXPECT_GT(Sleep(), 500);

  // It stops calling back (no microphone): from the look a second later on
  // the gate reads the meters at its beat, until the library calls again.
  world.windowWorkMs = kNoWork;
  Tick(int(Sleep()));
  world.journal.clear();
  fake.SetAudioLevels(0, 500);
  for (int i = 0; i < 5; ++i) {
    ASSERT_LE(Sleep(), 100);
    Tick(int(Sleep()));
  }
  EXPECT_GE(shown().size(), 4u);
  EXPECT_EQ(shown().back(), "levels:500/0");
  std::thread([&] { fake.FireAudioLevels(0, 500); }).join();
  Tick(int(Sleep()));
  EXPECT_GT(Sleep(), 500);

  // The call ends: the callback goes, and the meters are read until clear.
  world.calls = 0;
  world.windowWorkMs = kNoWork;
  fake.SetAudioLevels(0, 0);
  world.journal.clear();
  engine->WakeRunTimer();
  for (int i = 0; i < 8 && Sleep() > 0; ++i) Tick(int(Sleep()));
  EXPECT_FALSE(fake.HasAudioLevelsCallback());
  EXPECT_TRUE(Asleep()) << Sleep();
  const std::vector<std::string> cleared = shown();
  ASSERT_FALSE(cleared.empty());
  EXPECT_EQ(std::count(cleared.begin(), cleared.end(), "levels:0/0"), long(cleared.size()));
  engine.reset();  // before the library it is bound to
}

TEST(EngineTickScope, OnlyALookAloneIsALook) {
  constexpr int64_t kNow = 5000;
  struct Case {
    const char* name;
    bool woken, tickOwed;
    int64_t partsWorkMs, lookMs;
    TEngineTickScope scope;
  } cases[] = {
      {"nothing but the look", false, false, kNoWork, kNow, TEngineTickScope::AccountsLook},
      {"the look overdue", false, false, kNoWork, kNow - 400, TEngineTickScope::AccountsLook},
      {"a part's work later", false, false, kNow + 1, kNow, TEngineTickScope::AccountsLook},
      {"a part's work due now", false, false, kNow, kNow + 1, TEngineTickScope::Everything},
      {"a part's work overdue", false, false, kNow - 400, kNoWork, TEngineTickScope::Everything},
      {"an event woke the timer", true, false, kNoWork, kNoWork, TEngineTickScope::Everything},
      {"the window is owed a tick", false, true, kNoWork, kNow + 1, TEngineTickScope::Everything},
      {"all of them", true, true, kNow, kNow, TEngineTickScope::Everything},
      {"another gate's tick: the look later", false, false, kNow + 1, kNow + 1, TEngineTickScope::Nothing},
      {"another gate's tick: no look at all", false, false, kNoWork, kNoWork, TEngineTickScope::Nothing},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EngineTickScope(c.woken, c.tickOwed, c.partsWorkMs, c.lookMs, kNow), c.scope) << c.name;
}

}  // namespace
}  // namespace quorix::engine::test
