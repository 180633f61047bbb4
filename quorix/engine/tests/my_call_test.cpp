// A call's states on the fake library: the block table with its
// fall-through, placing the SIP call, what connecting and ending bring,
// the time-outs, the transfers and the history record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorix/engine/tests/calls_fixture.h"

namespace quorix::engine::test {
namespace {

class MyCallTest : public CallsFixture {};

TEST_F(MyCallTest, StateNamesAndCodecNames) {
  EXPECT_STREQ(LineCallStateName(mlcsIdle), "mlcsIdle");
  EXPECT_STREQ(LineCallStateName(mlcsOnHoldPendTransfer), "mlcsOnHoldPendTransfer");
  EXPECT_STREQ(LineCallStateName(mlcsUnknown), "mlcsUnknown");
  EXPECT_STREQ(LineCallStateName(17), "");
  EXPECT_STREQ(LineCallStateName(-1), "");
  EXPECT_EQ(foundation::CodecName(0), "G711a");
  EXPECT_EQ(foundation::CodecName(70), "G711u");
  EXPECT_EQ(foundation::CodecName(-99), "");
}

TEST_F(MyCallTest, MakeCallGoesFromNewToProceedingAndPlacesTheCallInOneDispatch) {
  Make();
  const int line = lines->AddOutgoingCall({.target = "0301234", .dialImmediately = true});
  ASSERT_EQ(line, 1);
  EXPECT_EQ(StateOf(1), mlcsNew);
  Dispatch();
  TMyCall* call = Line(1);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->GetState(), mlcsProceeding);
  ASSERT_EQ(Calls("sipCreateCall"), 1u);
  const std::string acc = fake.CallsOf("sipCreateCall")[0];
  EXPECT_NE(acc.find("\"0301234\", true, true, false)"), std::string::npos) << acc;
  void* h = call->GetSipHandle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fake.TransactionUserData(h), 1u);
  // One processed event: one announcement after three state changes.
  EXPECT_EQ(changes.size(), 1u);
  for (const char* state : {"(mlcsDialtone)", "(mlcsDialing)", "(mlcsProceeding)"})
    EXPECT_TRUE(log.Contains(state)) << state;
  EXPECT_TRUE(log.Contains("Initiate call [Uri=0301234] [Slot=0x0] [Anonymous=False]"));
  EXPECT_EQ(lines->LastDialTarget(), "0301234");
  EXPECT_EQ(lines->LastDialSlot(), 0);
  EXPECT_TRUE(call->ReachedProceeding());
  EXPECT_EQ(call->GetRemoteParty(), "0301234");
}

// How the call reaches each state before the row's event.
enum class Start { Offering, Dialtone, Dialing, Proceeding, RingBack, Busy, Connected, OnHold };

struct TableRow {
  Start start;
  TMyLineCallState event;
  TMyLineCallState expected;
};

class CallReach : public MyCallTest {
 protected:
  void Reach(Start start) {
    switch (start) {
      case Start::Offering:
        Incoming();
        ASSERT_EQ(StateOf(1), mlcsOffering);
        return;
      case Start::Dialtone:
        lines->AddOutgoingCall({});
        Dispatch();
        ASSERT_EQ(StateOf(1), mlcsDialtone);
        return;
      case Start::Dialing:
        lines->AddOutgoingCall({.target = "123"});
        Dispatch();
        ASSERT_EQ(StateOf(1), mlcsDialing);
        return;
      default:
        break;
    }
    PlaceCall();
    ASSERT_EQ(StateOf(1), mlcsProceeding);
    const TMyLineCallState next = start == Start::RingBack ? mlcsRingBack
                                  : start == Start::Busy   ? mlcsBusy
                                                           : mlcsConnected;
    if (start == Start::Proceeding) return;
    lines->PostLineEvent(1, next);
    Dispatch();
    if (start == Start::OnHold) {
      lines->PostLineEvent(1, mlcsOnHold);
      Dispatch();
    }
  }
};

class CallTable : public CallReach, public ::testing::WithParamInterface<TableRow> {};

TEST_P(CallTable, EventMovesTheCall) {
  const TableRow row = GetParam();
  Make();
  Reach(row.start);
  const size_t placed = Calls("sipCreateCall");
  lines->PostLineEvent(1, row.event);
  Dispatch();
  EXPECT_EQ(StateOf(1), row.expected);
  // Only dialling to Proceeding places a call; nothing places one twice.
  const bool places = row.start == Start::Dialing && row.event == mlcsProceeding;
  EXPECT_EQ(Calls("sipCreateCall"), placed + (places ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CallTable,
    ::testing::Values(TableRow{Start::Offering, mlcsOffering, mlcsOffering},
                      TableRow{Start::Offering, mlcsConnected, mlcsConnected},
                      // Offering, dial tone and dialling end within the event.
                      TableRow{Start::Offering, mlcsDisconnected, mlcsIdle},
                      TableRow{Start::Offering, mlcsRingBack, mlcsOffering},
                      TableRow{Start::Dialtone, mlcsDialtone, mlcsDialtone},
                      TableRow{Start::Dialtone, mlcsDialing, mlcsDialing},
                      TableRow{Start::Dialtone, mlcsDisconnected, mlcsIdle},
                      TableRow{Start::Dialtone, mlcsConnected, mlcsDialtone},
                      TableRow{Start::Dialing, mlcsDialing, mlcsDialing},
                      TableRow{Start::Dialing, mlcsProceeding, mlcsProceeding},
                      TableRow{Start::Dialing, mlcsDisconnected, mlcsIdle},
                      TableRow{Start::Dialing, mlcsRingBack, mlcsDialing},
                      TableRow{Start::Proceeding, mlcsConnected, mlcsConnected},
                      TableRow{Start::Proceeding, mlcsRingBack, mlcsRingBack},
                      // The others keep Disconnected until the next dispatch.
                      TableRow{Start::Proceeding, mlcsDisconnected, mlcsDisconnected},
                      TableRow{Start::Proceeding, mlcsBusy, mlcsBusy},
                      TableRow{Start::Proceeding, mlcsOnHold, mlcsProceeding},
                      TableRow{Start::RingBack, mlcsConnected, mlcsConnected},
                      TableRow{Start::RingBack, mlcsDisconnected, mlcsDisconnected},
                      TableRow{Start::RingBack, mlcsBusy, mlcsBusy},
                      TableRow{Start::RingBack, mlcsRingBack, mlcsRingBack},
                      TableRow{Start::Busy, mlcsDisconnected, mlcsDisconnected},
                      TableRow{Start::Busy, mlcsConnected, mlcsBusy},
                      TableRow{Start::Connected, mlcsDisconnected, mlcsDisconnected},
                      TableRow{Start::Connected, mlcsOnHold, mlcsOnHold},
                      TableRow{Start::Connected, mlcsRingBack, mlcsConnected},
                      TableRow{Start::Connected, mlcsConnected, mlcsConnected},
                      TableRow{Start::OnHold, mlcsConnected, mlcsConnected},
                      TableRow{Start::OnHold, mlcsDisconnected, mlcsDisconnected},
                      TableRow{Start::OnHold, mlcsOnHold, mlcsOnHold}));

TEST_F(MyCallTest, ADisconnectedCallIsIdleOnTheNextDispatchAndThenFreed) {
  Make();
  PlaceCall();
  void* h = Connect(1);
  lines->PostLineEvent(1, mlcsDisconnected);
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDisconnected);
  EXPECT_EQ(lines->GetCallCount(), 1);
  Dispatch();
  EXPECT_EQ(lines->GetCallCount(), 1);  // idle, freed on the next pass
  EXPECT_TRUE(log.Contains("CALL DISPATCHER: DISCONNECTED -> IDLE"));
  Dispatch();
  EXPECT_EQ(lines->GetCallCount(), 0);
  EXPECT_TRUE(log.Contains("A CALL MUST BE DELETED FROM CALL LIST"));
  EXPECT_EQ(lines->FindCallBySipHandle(h), nullptr);
}

// Which calls have ended for their line: a far end's end is final once it
// is queued; a dropped line in dial tone or dialling ends on its own step.
TEST(CallHasEnded, ByStateAndQueuedEnd) {
  struct Row {
    TMyLineCallState state;
    bool ended, endedWithEndQueued;
  };
  for (const Row& r : {Row{mlcsIdle, true, true}, Row{mlcsDisconnected, true, true}, Row{mlcsNew, false, false},
                       Row{mlcsDialtone, false, false}, Row{mlcsDialing, false, false}, Row{mlcsOffering, false, true},
                       Row{mlcsProceeding, false, true}, Row{mlcsRingBack, false, true}, Row{mlcsBusy, false, true},
                       Row{mlcsConnected, false, true}, Row{mlcsOnHold, false, true}, Row{mlcsUnknown, false, false}}) {
    SCOPED_TRACE(LineCallStateName(r.state));
    EXPECT_EQ(CallHasEnded(r.state, false), r.ended);
    EXPECT_EQ(CallHasEnded(r.state, true), r.endedWithEndQueued);
  }
}

// A new call finds the line of a call whose end has come free at once: the
// ended call steps to idle and is freed first (with one line, a caller who
// calls again right after hanging up is not told busy).
TEST_F(MyCallTest, TheLineOfAnEndedCallIsFreeForTheNextCallAtOnce) {
  Make();
  PlaceCall();
  void* talked = Connect(1);
  // The far end hung up; a new caller comes before the next tick.
  lines->PostLineEvent(1, mlcsDisconnected);
  void* ringing = fake.AddIncomingCall(Account(), "x");
  EXPECT_EQ(lines->AddIncomingCall(ringing, 0, false), 1);
  EXPECT_EQ(lines->FindCallBySipHandle(talked), nullptr);
  // The ended call went its usual way: disconnected, then idle, then freed.
  EXPECT_TRUE(log.Contains("CALL DISPATCHER: DISCONNECTED -> IDLE"));
  EXPECT_TRUE(log.Contains("A CALL MUST BE DELETED FROM CALL LIST"));
  EXPECT_EQ(historyEvents, 1);
  // That caller gives up; the user dials at once.
  lines->PostLineEvent(1, mlcsDisconnected);
  EXPECT_EQ(lines->AddOutgoingCall({.target = "0301235", .dialImmediately = true}), 1);
  EXPECT_EQ(lines->GetCallCount(), 1);
  EXPECT_EQ(lines->FindCallBySipHandle(ringing), nullptr);
  // A call still alive keeps its line.
  EXPECT_EQ(lines->AddIncomingCall(fake.AddIncomingCall(Account(), "y"), 0, false), kNoLine);
}

TEST_F(MyCallTest, ConnectingSetsCodecAndEchoCancellerAndAnUnholdKeepsTheFirstConnectTime) {
  settings.Vars.UseAEC = true;
  settings.Vars.AEC_FilterValue = -55;
  settings.Vars.AEC_SuppressionValue = 63;
  Make();
  PlaceCall();
  fake.SetCallMedia(Line(1)->GetSipHandle(), true, false, 70);
  nowDate = 46000.25;
  Connect(1);
  TMyCall* call = Line(1);
  EXPECT_EQ(call->GetCodecName(), "G711u");
  EXPECT_TRUE(call->IsConnected());
  EXPECT_EQ(call->GetConnectedTime(), 46000.25);
  EXPECT_EQ(fake.CallsOf("sipAudioSetAEC"), (std::vector<std::string>{"sipAudioSetAEC(3, true, -55)"}));
  EXPECT_EQ(fake.CallsOf("sipAudioSetAECSuppression"), (std::vector<std::string>{"sipAudioSetAECSuppression(63)"}));

  lines->PostLineEvent(1, mlcsOnHold);
  Dispatch();
  EXPECT_TRUE(call->IsConnected());  // still set: only a disconnect clears it
  nowDate = 46000.5;
  lines->PostLineEvent(1, mlcsConnected);
  Dispatch();
  EXPECT_EQ(call->GetConnectedTime(), 46000.25);
  EXPECT_EQ(Calls("sipAudioSetAEC"), 2u);
}

TEST_F(MyCallTest, SameStateLogsAWarningAndKeepsTheClock) {
  Make();
  lines->AddOutgoingCall({});
  Dispatch();
  TMyCall* call = Line(1);
  clock.advance(14000);
  call->SetState(mlcsDialtone);
  EXPECT_TRUE(log.Contains("SAME STATE?"));
  Dispatch(1, 1000);  // 15 s since the dial tone began
  Dispatch(1, 0);
  EXPECT_EQ(lines->FindCallByLine(1), nullptr);
}

struct TimeoutRow {
  const char* name;
  bool withTarget;  // dialling, else dial tone
  int32_t mode;     // 1 HangUp, 2 Dial, 0 NoAction
  bool dialToneEnabled;
  int64_t waitMs;
  TMyLineCallState expected;
  size_t placed;
};

class CallTimeouts : public MyCallTest, public ::testing::WithParamInterface<TimeoutRow> {};

TEST_P(CallTimeouts, FireAfterTheirTime) {
  const TimeoutRow row = GetParam();
  settings.Vars.DialingTimeOutMode = row.mode;
  settings.Vars.DialToneTimeOutEnabled = row.dialToneEnabled;
  Make();
  lines->AddOutgoingCall({.target = row.withTarget ? "0301234" : ""});
  Dispatch(1, 0);
  Dispatch(1, int(row.waitMs));  // the time-out posts its event here
  Dispatch(1, 0);                // and the event is worked off here
  EXPECT_EQ(StateOf(1), row.expected) << row.name;
  EXPECT_EQ(Calls("sipCreateCall"), row.placed) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CallTimeouts,
    ::testing::Values(TimeoutRow{"dial tone before 15 s", false, 1, true, 14999, mlcsDialtone, 0},
                      TimeoutRow{"dial tone at 15 s", false, 1, true, 15000, mlcsIdle, 0},
                      TimeoutRow{"dial tone time-out off", false, 1, false, 60000, mlcsDialtone, 0},
                      TimeoutRow{"hang-up mode before 40 s", true, 1, true, 39999, mlcsDialing, 0},
                      TimeoutRow{"hang-up mode at 40 s", true, 1, true, 40000, mlcsIdle, 0},
                      TimeoutRow{"dial mode places the call", true, 2, true, 40000, mlcsProceeding, 1},
                      TimeoutRow{"no action", true, 0, true, 600000, mlcsDialing, 0}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

TEST_F(MyCallTest, EveryDigitRestartsTheDialingClock) {
  Make();
  lines->AddOutgoingCall({.target = "03"});
  Dispatch(1, 0);
  Dispatch(1, 30000);
  Line(1)->SetDialTarget("030");
  Dispatch(1, 30000);
  Dispatch(1, 0);
  EXPECT_EQ(StateOf(1), mlcsDialing);
  Dispatch(1, 10000);
  Dispatch(1, 0);
  EXPECT_EQ(lines->FindCallByLine(1), nullptr);
}

TEST_F(MyCallTest, APlacementThatCannotBeMadeEndsWithAReason) {
  settings.Vars.MaxLines = 2;
  Make({0});
  // #2 names an account that is not registered: nothing is placed.
  lines->AddOutgoingCall({.target = "#20301234", .dialImmediately = true});
  Dispatch();
  TMyCall* call = Line(1);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->GetState(), mlcsDisconnected);
  EXPECT_EQ(call->GetEndReason(), cerNotPlaced);
  EXPECT_EQ(call->GetDialTarget(), "0301234");
  EXPECT_EQ(Calls("sipCreateCall"), 0u);
  EXPECT_TRUE(log.Contains("not placed: no usable account"));

  // The library refuses the call (its account is gone).
  lines->AddOutgoingCall({.target = "777", .dialImmediately = true});
  fake.ScriptCreateCallRefused(true);
  Dispatch(3);
  EXPECT_EQ(lines->GetCallCount(), 0);
  EXPECT_TRUE(log.Contains("not placed"));
}

TEST_F(MyCallTest, AnonymousCallsFollowTheSettings) {
  struct Row {
    bool available, activated, account;
    const char* expected;
  };
  for (const Row& row : {Row{true, false, false, "false)"}, Row{true, true, false, "true)"},
                         Row{false, true, true, "false)"}}) {
    SCOPED_TRACE(row.expected);
    settings.Vars.AnonymousAvailble = row.available;
    settings.Vars.AnonymousCallsActivated = row.activated;
    if (!accounts) Make();
    PlaceCall();
    const std::vector<std::string> placed = fake.CallsOf("sipCreateCall");
    ASSERT_FALSE(placed.empty());
    EXPECT_TRUE(placed.back().ends_with(row.expected)) << placed.back();
    lines->DisconnectAllLines();
    Dispatch(3);
  }
}

TEST_F(MyCallTest, PredialingPlacesTheCallToTheConfiguredNumber) {
  settings.Vars.PreDialing_Enabled = true;
  settings.Vars.TelephoneNumber = "0800111";
  Make();
  PlaceCall("0301234");
  ASSERT_EQ(Calls("sipCreateCall"), 1u);
  EXPECT_NE(fake.CallsOf("sipCreateCall")[0].find("\"0800111\""), std::string::npos);
  EXPECT_TRUE(log.Contains("PreDialing: 0800111"));
  EXPECT_EQ(Line(1)->GetResolvedUri(), "0301234");
}

// A call that talks or is held sleeps until an event or a command: the
// engine need not dispatch it on every tick. Every other moment of a call
// wants the next dispatch.
struct WaitRow {
  Start start;
  bool waits;
};

class CallWork : public CallReach, public ::testing::WithParamInterface<WaitRow> {};

TEST_P(CallWork, OnlyATalkingOrHeldCallWaitsForItsEvents) {
  constexpr int64_t kNow = 5000;
  const WaitRow row = GetParam();
  Make();
  Reach(row.start);
  TMyCall* call = Line(1);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->NextWorkMs(kNow), row.waits ? kNoWork : kNow);
  EXPECT_EQ(lines->NextWorkMs(kNow), row.waits ? kNoWork : kNow);
  if (!row.waits) return;
  // What the next dispatch must see wakes it; once seen, the call waits again.
  const TMyLineCallState same = call->GetState();
  const struct {
    const char* what;
    std::function<void(bool on)> set;
  } pending[] = {
      {"an event",
       [&](bool on) {
         if (on)
           lines->PostLineEvent(1, same);
         else
           Dispatch();
       }},
      {"a pending transfer", [&](bool on) { call->SetTransferPending(on); }},
      {"a consultation", [&](bool on) { call->SetConsultation(on); }},
  };
  for (const auto& p : pending) {
    SCOPED_TRACE(p.what);
    p.set(true);
    EXPECT_EQ(lines->NextWorkMs(kNow), kNow);
    p.set(false);
    EXPECT_EQ(lines->NextWorkMs(kNow), kNoWork);
  }
  EXPECT_EQ(StateOf(1), same);
  call->StartBlindTransfer(false);
  EXPECT_EQ(lines->NextWorkMs(kNow), kNow);
}

INSTANTIATE_TEST_SUITE_P(Rows, CallWork,
                         ::testing::Values(WaitRow{Start::Offering, false}, WaitRow{Start::Dialtone, false},
                                           WaitRow{Start::Dialing, false}, WaitRow{Start::Proceeding, false},
                                           WaitRow{Start::RingBack, false}, WaitRow{Start::Busy, false},
                                           WaitRow{Start::Connected, true}, WaitRow{Start::OnHold, true}));

// How a blind transfer ends: the library refuses to send it, the far end
// refuses it after it was sent, or it succeeds (the library then ends the
// call, which reaches the call as a disconnect).
enum class TransferOutcome { NotSent, Refused, Done };

TEST_F(MyCallTest, BlindTransferRunsAfterTheCountdownAndOnlySuccessEndsTheCall) {
  settings.Vars.MaxLines = 2;
  Make();
  for (TransferOutcome outcome : {TransferOutcome::Done, TransferOutcome::Refused, TransferOutcome::NotSent}) {
    SCOPED_TRACE(int(outcome));
    const size_t before = Calls("sipTransferCall");
    const int line = PlaceCall();
    void* h = Connect(line);
    lines->PostLineEvent(line, mlcsOnHold);
    Dispatch();
    TMyCall* call = Line(line);
    call->SetTransferPending(true);
    call->SetTransferTarget("sip:carol@example.test");
    EXPECT_EQ(call->GetTransferTarget(), "sip:carol@example.test");
    call->StartBlindTransfer(false);
    Dispatch(TMyCall::kBlindTransferLimit);
    EXPECT_EQ(Calls("sipTransferCall"), before);  // still counting down
    if (outcome == TransferOutcome::NotSent) fake.EndTransaction(h);
    Dispatch();
    EXPECT_EQ(Calls("sipTransferCall"), before + 1);
    Dispatch(3);
    // Sent or not, the call waits on hold and the transfer is not sent again.
    EXPECT_EQ(Calls("sipTransferCall"), before + 1);
    EXPECT_EQ(StateOf(line), mlcsOnHold);
    EXPECT_FALSE(call->IsBlindTransferArmed());
    EXPECT_EQ(call->IsTransferRunning(), outcome != TransferOutcome::NotSent);
    switch (outcome) {
      case TransferOutcome::Done:
        lines->PostLineEvent(line, mlcsDisconnected);
        Dispatch(3);
        EXPECT_EQ(lines->FindCallByLine(line), nullptr);
        continue;
      case TransferOutcome::Refused:
        call->TransferFailed();
        Dispatch();
        EXPECT_TRUE(log.Contains("did not take the transfer; the call stays on hold"));
        break;
      case TransferOutcome::NotSent: EXPECT_TRUE(log.Contains("failed; the call stays on hold")); break;
    }
    EXPECT_EQ(StateOf(line), mlcsOnHold);
    EXPECT_FALSE(call->IsTransferRunning());
    EXPECT_FALSE(call->IsTransferPending());
    lines->DisconnectAllLines();
    Dispatch(4);
    ASSERT_EQ(lines->GetCallCount(), 0);
  }
}

TEST_F(MyCallTest, TheTransferTargetIsKeptOnlyForAPendingTransfer) {
  Make();
  PlaceCall();
  TMyCall* call = Line(1);
  call->SetTransferTarget("sip:x@y");
  EXPECT_EQ(call->GetTransferTarget(), "");
  call->SetConsultation(true);
  call->SetTransferTarget("sip:x@y");
  EXPECT_EQ(call->GetTransferTarget(), "sip:x@y");
}

TEST_F(MyCallTest, ConsultationTransferJoinsTheHeldCallToTheConsultationCall) {
  settings.Vars.MaxLines = 3;
  Make();
  for (bool works : {true, false}) {
    SCOPED_TRACE(works);
    const int line = PlaceCall();
    void* h1 = Connect(line);
    lines->PostLineEvent(line, mlcsOnHold);
    Dispatch();
    TMyCall* held = Line(line);
    held->SetConsultation(true);
    Dispatch();
    ASSERT_NE(held->GetConsultationCallID(), 0);
    TMyCall* consult = lines->FindCallByID(held->GetConsultationCallID());
    ASSERT_NE(consult, nullptr);
    const int consultLine = consult->GetLineID();
    EXPECT_NE(consultLine, line);
    EXPECT_EQ(consult->GetState(), mlcsNew);  // stepped from the next tick on
    Dispatch();
    EXPECT_EQ(consult->GetState(), mlcsDialtone);
    EXPECT_TRUE(consult->IsConsultationCall());
    // The consultation call is not ended by the dial-tone time-out.
    Dispatch(1, 20000);
    Dispatch();
    EXPECT_EQ(consult->GetState(), mlcsDialtone);

    consult->SetDialTarget("0309999");
    lines->PostLineEvent(consultLine, mlcsDialing);
    lines->PostLineEvent(consultLine, mlcsProceeding);
    Dispatch();
    void* h2 = Connect(consultLine);
    Dispatch();
    EXPECT_EQ(Calls("sipTransferCallEx"), works ? 0u : 1u);  // waits for the announcement
    consult->SetAnnouncementPlayed(true);
    if (!works) fake.EndTransaction(h2);
    Dispatch();
    const std::vector<std::string> ex = fake.CallsOf("sipTransferCallEx");
    ASSERT_FALSE(ex.empty());
    char expected[64];
    std::snprintf(expected, sizeof expected, "sipTransferCallEx(%p, %p)", h1, h2);
    EXPECT_EQ(ex.back(), expected);
    Dispatch(2);
    // Sent once, and the held call waits for the outcome.
    EXPECT_EQ(fake.CallsOf("sipTransferCallEx").size(), ex.size());
    EXPECT_EQ(StateOf(line), mlcsOnHold);
    if (works) {
      EXPECT_TRUE(held->IsTransferRunning());
      // The far end refuses: the call stays held and can be taken back.
      held->TransferFailed();
      Dispatch();
      EXPECT_FALSE(held->IsTransferRunning());
    }
    EXPECT_EQ(StateOf(line), mlcsOnHold);
    EXPECT_FALSE(held->IsConsultation());
    lines->DisconnectAllLines();
    Dispatch(4);
    ASSERT_EQ(lines->GetCallCount(), 0);
  }
}

TEST_F(MyCallTest, AFinishedCallIsWrittenToTheHistoryOnceWithItsParties) {
  Make();
  PlaceCall("bob@example.test");
  nowDate = 46000.25;
  Connect(1);
  nowDate = 46000.5;
  lines->PostLineEvent(1, mlcsDisconnected);
  lines->PostLineEvent(1, mlcsDisconnected);
  Dispatch(3);
  ASSERT_EQ(history.Count(), 1);
  EXPECT_EQ(historyEvents, 1);
  const foundation::TMyCallHistoryListItem* item = history.GetItemAt(0);
  EXPECT_EQ(item->Origin, foundation::coOutbound);
  EXPECT_EQ(item->LocalParty.toStdString(), "Alice (alice0)");
  EXPECT_EQ(item->RemoteParty.toStdString(), "bob");
  EXPECT_EQ(item->ConnectedTime, 46000.25);
  EXPECT_EQ(item->DisconnectedTime, 46000.5);

  // An abandoned dial tone leaves nothing; a missed incoming call does.
  lines->AddOutgoingCall({});
  Dispatch();
  lines->PostLineEvent(1, mlcsDisconnected);
  Dispatch(2);
  EXPECT_EQ(history.Count(), 1);
  void* h = Incoming("Carol (sip:carol@example.test)");
  fake.EndTransaction(h);
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h);
  lines->PostLineEvent(1, mlcsDisconnected);
  Dispatch(2);
  ASSERT_EQ(history.Count(), 2);
  EXPECT_EQ(history.GetItemAt(1)->Origin, foundation::coInbound);
  EXPECT_EQ(history.GetItemAt(1)->RemoteParty.toStdString(), "Carol (sip:carol)");
  EXPECT_EQ(history.GetItemAt(1)->ConnectedTime, foundation::kEmptyDateTime);
}

TEST_F(MyCallTest, TheRecordingStopsWhenTheLastLiveCallEnds) {
  settings.Vars.MaxLines = 3;
  Make();
  PlaceCall("111");
  Connect(1);
  PlaceCall("222");
  Connect(2);
  // Both end in one tick: the second one to end is the last live call.
  lines->DisconnectAllLines();
  Dispatch();
  EXPECT_EQ(recordingStops, 1);
  Dispatch(3);
  EXPECT_EQ(recordingStops, 1);

  PlaceCall("333");
  Connect(1);
  PlaceCall("444");
  Connect(2);
  lines->PostLineEvent(1, mlcsDisconnected);
  Dispatch(2);
  EXPECT_EQ(recordingStops, 1);  // one call still talks
  lines->PostLineEvent(2, mlcsDisconnected);
  Dispatch(2);
  EXPECT_EQ(recordingStops, 2);
}

TEST_F(MyCallTest, ACompanionVideoCallIsPlacedOnceAndHungUpWithTheCall) {
  Make();
  PlaceCall();
  Connect(1);
  TMyCall* call = Line(1);
  call->StartSpecialCall("sip:vid@example.test");
  call->StartSpecialCall("sip:vid2@example.test");
  ASSERT_EQ(Calls("sipCreateCall"), 2u);
  EXPECT_TRUE(fake.CallsOf("sipCreateCall")[1].ends_with("\"sip:vid@example.test\", false, true, false)"));
  void* special = call->GetSpecialHandle();
  ASSERT_NE(special, nullptr);
  EXPECT_EQ(int32_t(fake.TransactionUserData(special)), -1);
  EXPECT_EQ(call->GetVideoHandle(), special);
  EXPECT_TRUE(call->HasVideo());
  call->HangUpSpecialCall();
  EXPECT_EQ(Calls("sipHangupCall"), 1u);
  EXPECT_EQ(call->GetSpecialHandle(), nullptr);
  EXPECT_EQ(call->GetVideoHandle(), call->GetSipHandle());
}

}  // namespace
}  // namespace quorix::engine::test
