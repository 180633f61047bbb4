// Calls end to end: the engine as the program runs it (the real libraries,
// the virtual sound card, the line manager and the notification handling),
// registered at kamailio, with baresip as the far end. A call out and a
// call in on the lines they belong on, with audio both ways checked as
// tones on the virtual card's speaker file and in baresip's recording; hold
// and resume; a blind transfer to a second baresip; a banned caller
// refused with a final response; and each finished call in the call
// history file with its parties and times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/tests/engine_harness.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"
#include "tests/interop/tone_check.h"

namespace quorix::engine::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kOurTone = 1000;   // our microphone
constexpr double kBobTone = 700;    // bob's source
constexpr int kTalkMs = 3000;       // audio time per checked stretch
constexpr int kLines = 4;
// A second of date-time, for the times in the history.
constexpr foundation::TDateTime kSecond = 1.0 / 86400;

class EngineCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    ASSERT_TRUE(bob.startRegistered(kamailio, qxtest::BaresipOptions(), &error)) << error;

    engine.SetAccount(0, {"alice", "secret", "127.0.0.1", kamailio.port(), "example.test", "Alice"});
    foundation::TSettings& v = engine.Settings().Vars;
    v.MaxLines = kLines;
    v.AllowHold = true;
    v.CallsAllowVideo = false;
    ASSERT_TRUE(engine.Start(&error)) << error;
    ASSERT_NE(engine.Lines(), nullptr) << "the program's parts have no line manager";
    ASSERT_TRUE(PumpUntil([&] { return engine.AccountState(0) == masRegistered; }, seconds(15)))
        << AccountStateName(engine.AccountState(0));
    ASSERT_TRUE(kamailio.waitForBindings("alice", 1, seconds(5)));
  }
  void TearDown() override {
    if (HasFailure()) {
      engine.DumpLog();
      std::cerr << "--- bob ---\n" << bob.logText() << "\n";
      if (carol.pid() > 0) std::cerr << "--- carol ---\n" << carol.logText() << "\n";
      std::cerr << "--- kamailio ---\n" << kamailio.logText() << "\n";
    }
    engine.ShutDown();
    bob.stop();
    carol.stop();
  }

  TLineManager& Lines() { return *engine.Lines(); }
  TMyLineCallState StateOn(int line) {
    TMyCall* call = Lines().FindCallByLine(line);
    return call != nullptr ? call->GetState() : mlcsIdle;
  }
  bool WaitState(int line, TMyLineCallState state, milliseconds limit = milliseconds(60000)) {
    return PumpUntil([&] { return StateOn(line) == state; }, limit);
  }
  // The n-th event of type from peer, while the engine runs on (a plain
  // wait would stop its run timer).
  bool WaitEvent(qxtest::BaresipPeer& peer, const std::string& type, size_t n = 1,
                 milliseconds limit = milliseconds(10000)) {
    return PumpUntil([&] { return peer.eventCount(type) >= n; }, limit);
  }
  std::string StateText(int line) { return LineCallStateName(StateOn(line)); }
  // The line is free again: its call ended and was let go.
  bool WaitLineFree(int line, milliseconds limit = milliseconds(60000)) {
    return PumpUntil([&] { return Lines().FindCallByLine(line) == nullptr; }, limit);
  }

  // Talks for ms, then: each side heard the other's tone (and not its own)
  // in that time, or (heard false) neither heard the other.
  void Talk(int ms, bool heard, const char* when) {
    SCOPED_TRACE(when);
    const qxtest::AudioMarks from = qxtest::audioMarks(engine.SpeakerPath(), bob);
    PumpFor(milliseconds(ms));
    if (heard) {
      qxtest::expectAudioBothWays(engine.SpeakerPath(), bob, from, kOurTone, kBobTone, ms / 2);
      return;
    }
    qxtest::expectSilenceBothWays(engine.SpeakerPath(), bob, from, kOurTone, kBobTone);
  }

  // Our call to bob on the first free line, connected; the line.
  int CallBob() {
    const int line = Lines().AddOutgoingCall({.target = "bob", .dialImmediately = true, .skipDialingRules = true});
    EXPECT_EQ(line, 1) << "an outgoing call takes the lowest free line";
    EXPECT_TRUE(WaitState(line, mlcsConnected, seconds(15))) << StateText(line);
    EXPECT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED")) << "bob did not establish the call";
    return line;
  }

  // Hold on the selected line, as the phone's line button does, and wait
  // for the state.
  void SwitchAndWait(int line, TMyLineCallState state) {
    Lines().SwitchToLine(line);
    ASSERT_TRUE(WaitState(line, state)) << "line " << line << ": " << StateText(line);
  }

  // The history file as the engine left it at shutdown.
  std::vector<foundation::TMyCallHistoryListItem> SavedHistory() {
    EXPECT_TRUE(engine.ShutDown());
    foundation::TMyCallHistoryList list(engine.DataFolder() + "/Recording/");
    EXPECT_TRUE(list.LoadFromFile(engine.HistoryFile())) << engine.HistoryFile();
    std::vector<foundation::TMyCallHistoryListItem> items;
    for (int32_t i = 0; i < list.Count(); ++i) items.push_back(*list.GetItemAt(i));
    // Each record was announced as it was added.
    EXPECT_EQ(size_t(engine.HeardCount(foundation::leCallHistoryItemAdded)), items.size());
    return items;
  }

  qxtest::KamailioRegistrar kamailio;
  qxtest::BaresipPeer bob;
  qxtest::BaresipPeer carol;
  EngineHarness engine{kOurTone, "qx-e2e-calls"};
};

// The times of one call as the test saw them around it.
struct Around {
  foundation::TDateTime placed, connected, hangUp, ended;
};

void ExpectRecord(const foundation::TMyCallHistoryListItem& item, foundation::TMyCallListItemOrigin origin,
                  const Around& t) {
  EXPECT_EQ(item.Origin, origin);
  EXPECT_EQ(item.Slot, 0);
  EXPECT_NE(item.LocalParty.toStdString().find("alice"), std::string::npos) << item.LocalParty.toStdString();
  EXPECT_NE(item.RemoteParty.toStdString().find("bob"), std::string::npos) << item.RemoteParty.toStdString();
  // Stored with whole-second precision at most: a second of slack.
  EXPECT_GE(item.CreatedTime, t.placed - kSecond);
  EXPECT_LE(item.CreatedTime, t.connected + kSecond);
  EXPECT_GE(item.ConnectedTime, item.CreatedTime - kSecond);
  EXPECT_LE(item.ConnectedTime, t.connected + kSecond);
  EXPECT_GE(item.DisconnectedTime, t.hangUp - kSecond);
  EXPECT_LE(item.DisconnectedTime, t.ended + kSecond);
  // The call lasted what the test talked.
  const double seconds = (item.DisconnectedTime - item.ConnectedTime) / kSecond;
  EXPECT_NEAR(seconds, (t.hangUp - t.connected) / kSecond, 2.0);
}

TEST_F(EngineCalls, ACallOutTakesTheFirstLineTalksBothWaysHoldsAndResumes) {
  Around t{};
  t.placed = foundation::NowDateTime();
  const int line = CallBob();
  ASSERT_FALSE(HasFailure());
  t.connected = foundation::NowDateTime();
  TMyCall* call = Lines().FindCallByLine(line);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->IsOutgoing());
  EXPECT_NE(call->GetRemoteParty().find("bob"), std::string::npos) << call->GetRemoteParty();
  // Every state the call went through was announced.
  EXPECT_GE(engine.HeardCount(foundation::leCallStateChanged), 3);
  ASSERT_NO_FATAL_FAILURE(Talk(kTalkMs, true, "connected"));

  ASSERT_NO_FATAL_FAILURE(SwitchAndWait(line, mlcsOnHold));
  PumpFor(milliseconds(500));  // audio already under way drains
  ASSERT_NO_FATAL_FAILURE(Talk(2000, false, "on hold"));

  ASSERT_NO_FATAL_FAILURE(SwitchAndWait(line, mlcsConnected));
  PumpFor(milliseconds(500));
  ASSERT_NO_FATAL_FAILURE(Talk(kTalkMs, true, "resumed"));

  // bob hangs up.
  t.hangUp = foundation::NowDateTime();
  std::string error;
  ASSERT_TRUE(bob.command("hangup", "", &error)) << error;
  ASSERT_TRUE(WaitLineFree(line)) << StateText(line);
  t.ended = foundation::NowDateTime();
  EXPECT_EQ(Lines().GetCallCount(), 0);

  const std::vector<foundation::TMyCallHistoryListItem> history = SavedHistory();
  ASSERT_EQ(history.size(), 1u);
  ExpectRecord(history[0], foundation::coOutbound, t);
}

TEST_F(EngineCalls, ACallInRingsOnTheLastLineIsAnsweredTalksBothWaysAndWeHangUp) {
  Around t{};
  t.placed = foundation::NowDateTime();
  std::string error;
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  ASSERT_TRUE(PumpUntil([&] { return Lines().GetOfferingCount() == 1; }, seconds(10)))
      << "no incoming call rings";
  TMyCall* call = Lines().GetLatestOfferingCall();
  ASSERT_NE(call, nullptr);
  const int line = call->GetLineID();
  EXPECT_EQ(line, kLines) << "an incoming call takes the highest free line";
  EXPECT_TRUE(call->IsIncoming());
  EXPECT_EQ(call->GetState(), mlcsOffering);
  EXPECT_NE(call->GetRemoteParty().find("bob"), std::string::npos) << call->GetRemoteParty();

  // Taking the ringing line answers it.
  ASSERT_NO_FATAL_FAILURE(SwitchAndWait(line, mlcsConnected));
  t.connected = foundation::NowDateTime();
  EXPECT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED")) << "bob did not establish the call";
  ASSERT_NO_FATAL_FAILURE(Talk(kTalkMs, true, "connected"));

  // We hang up, as the hang-up of the selected line does.
  t.hangUp = foundation::NowDateTime();
  call = Lines().FindCallByLine(line);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(engine.Engine().SipEngine()->HangupCall(call->GetSipHandle()));
  ASSERT_TRUE(WaitLineFree(line)) << StateText(line);
  t.ended = foundation::NowDateTime();
  EXPECT_TRUE(WaitEvent(bob, "CALL_CLOSED")) << "bob's call did not end";

  const std::vector<foundation::TMyCallHistoryListItem> history = SavedHistory();
  ASSERT_EQ(history.size(), 1u);
  ExpectRecord(history[0], foundation::coInbound, t);
}

TEST_F(EngineCalls, ABlindTransferHandsBobToASecondBaresipAndEndsOurLine) {
  qxtest::BaresipOptions c;
  c.user = "carol";
  c.password = "secret3";
  c.toneHz = 500;
  std::string error;
  ASSERT_TRUE(carol.startRegistered(kamailio, c, &error)) << error;

  Around t{};
  t.placed = foundation::NowDateTime();
  const int line = CallBob();
  ASSERT_FALSE(HasFailure());
  t.connected = foundation::NowDateTime();
  PumpFor(milliseconds(1000));

  // As the phone's transfer does: the call waits on hold while it goes.
  ASSERT_NO_FATAL_FAILURE(SwitchAndWait(line, mlcsOnHold));
  TMyCall* call = Lines().FindCallByLine(line);
  ASSERT_NE(call, nullptr);
  t.hangUp = foundation::NowDateTime();
  call->SetTransferPending(true);
  call->SetTransferTarget("carol");
  call->StartBlindTransfer(true);

  ASSERT_TRUE(WaitEvent(carol, "CALL_ESTABLISHED", 1, seconds(15))) << "carol got no call";
  EXPECT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED", 2)) << "bob's call to carol was not established";
  ASSERT_TRUE(WaitLineFree(line)) << StateText(line);
  t.ended = foundation::NowDateTime();
  EXPECT_EQ(Lines().GetCallCount(), 0);

  // carol's call came from bob, and goes on without us.
  const std::string invite = qxtest::logged::messageStartingWith(carol.logText(), "INVITE sip:carol");
  EXPECT_NE(qxtest::logged::headerOf(invite, "From").value_or("").find("sip:bob@example.test"), std::string::npos)
      << invite;
  PumpFor(milliseconds(500));
  for (const qxtest::BaresipEvent& e : carol.events()) EXPECT_NE(e.type, "CALL_CLOSED") << "carol's call ended";

  const std::vector<foundation::TMyCallHistoryListItem> history = SavedHistory();
  ASSERT_EQ(history.size(), 1u);
  ExpectRecord(history[0], foundation::coOutbound, t);
}

// The REFER being taken is not the transfer being done: when the far end
// reports the transfer failed, the call is still ours, on hold.
TEST_F(EngineCalls, AFailedBlindTransferKeepsTheCallHeldOnItsLine) {
  const int line = CallBob();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(SwitchAndWait(line, mlcsOnHold));
  TMyCall* call = Lines().FindCallByLine(line);
  ASSERT_NE(call, nullptr);
  // bob takes the REFER, but nobody is registered under that name.
  call->SetTransferPending(true);
  call->SetTransferTarget("nobody");
  const size_t bobLog = bob.logText().size();
  call->StartBlindTransfer(true);
  ASSERT_TRUE(
      PumpUntil([&] { return bob.logText().find("REFER sip:", bobLog) != std::string::npos; }, seconds(10)))
      << "no REFER reached bob";
  // bob's call to nobody fails and he reports it in his NOTIFY; the call
  // stays ours, on hold.
  ASSERT_TRUE(WaitEvent(bob, "CALL_CLOSED")) << "bob's call to nobody did not end";
  PumpFor(seconds(1));
  ASSERT_EQ(StateText(line), "mlcsOnHold") << "the failed transfer ended our line";
  // bob's own call to nobody ended; the one with us did not.
  for (const qxtest::BaresipEvent& e : bob.events()) {
    if (e.type != "CALL_CLOSED") continue;
    EXPECT_EQ(qxtest::jsonString(e.json, "peeruri").value_or("").find("alice"), std::string::npos)
        << "bob's call with us ended: " << e.json;
  }

  // Taken back, it talks again.
  ASSERT_NO_FATAL_FAILURE(SwitchAndWait(line, mlcsConnected));
  PumpFor(milliseconds(500));
  ASSERT_NO_FATAL_FAILURE(Talk(kTalkMs, true, "taken back"));
}

TEST_F(EngineCalls, ABannedCallerGetsAFinalResponseAndNoLine) {
  engine.Engine().BannedList().insert("Mallory (sip:bob@example.test)");
  // Banned by address: the name in the list is not the one bob sends.
  const size_t bobLog = bob.logText().size();
  std::string error;
  const auto dialed = std::chrono::steady_clock::now();
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;

  // It never takes a line, and bob's INVITE gets its final answer once the
  // grace time has passed.
  bool tookLine = false;
  const bool closed = PumpUntil(
      [&] {
        tookLine |= Lines().GetCallCount() != 0;
        return WaitEvent(bob, "CALL_CLOSED", 1, milliseconds(0));
      },
      milliseconds(TLineManager::kIgnoredCallGraceMs + 10000));
  ASSERT_TRUE(closed) << "bob's call was never answered";
  // Ignored, not refused at once: it rang on at bob for the grace time.
  EXPECT_GE(std::chrono::steady_clock::now() - dialed, milliseconds(TLineManager::kIgnoredCallGraceMs - 1000));
  EXPECT_FALSE(tookLine);
  const std::string log = bob.logText().substr(bobLog);
  std::string answer;
  for (size_t at = log.find("SIP/2.0 "); at != std::string::npos; at = log.find("SIP/2.0 ", at + 1)) {
    const std::string message = qxtest::logged::messageStartingWith(log, "SIP/2.0 ", at);
    if (qxtest::logged::headerOf(message, "CSeq").value_or("").find("INVITE") == std::string::npos) continue;
    // kamailio's challenge of bob's INVITE is not our answer.
    const int code = std::atoi(message.c_str() + 8);
    if (code >= 300 && code != 401 && code != 407) answer = message;
  }
  ASSERT_FALSE(answer.empty()) << "no final refusal of the INVITE:\n" << log;
  for (const qxtest::BaresipEvent& e : bob.events()) EXPECT_NE(e.type, "CALL_ESTABLISHED");

  EXPECT_TRUE(SavedHistory().empty()) << "a refused call is no call";
}

}  // namespace
}  // namespace quorix::engine::test
