// The line manager on the fake library: free lines, selection, the line
// buttons in every state, hanging up everything (also calls without a SIP
// call), dial targets and the conference rules.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/engine/tests/calls_fixture.h"

namespace quorix::engine::test {
namespace {

// Drives the line manager through its public calls and judges it by two traces: the state of each
// line and the journal of calls made to the fake SIP library. A test fills in the settings first,
// then calls Make(), sets up calls with PlaceCall, Connect and Incoming, and clears the journal
// just before the action it checks. Posted line events take effect in Dispatch, and the fake does
// not answer a hang-up or hold by itself, so the tests post or deliver those answers. The value
// -99 stands for no line and for no account slot.
class LineManagerTest : public CallsFixture {};

TEST_F(LineManagerTest, OutgoingCallsTakeTheLowestLineAndIncomingTheHighest) {
  struct Row {
    int maxLines;
    std::vector<int> outgoingLines, incomingLines;
  };
  for (const Row& row : {Row{1, {1, -99}, {-99}}, Row{3, {1, 2}, {3, -99}}}) {
    SCOPED_TRACE(row.maxLines);
    // GoogleTest runs these two once per test, so the loop runs them by hand to give each row a
    // fresh fixture. MaxLines has to be set after SetUp and before Make.
    TearDown();
    SetUp();
    settings.Vars.MaxLines = row.maxLines;
    Make();
    std::vector<int> out, in;
    for (size_t i = 0; i < row.outgoingLines.size(); ++i)
      out.push_back(lines->AddOutgoingCall({.target = "12" + std::to_string(i), .dialImmediately = true}));
    Dispatch();
    for (size_t i = 0; i < row.incomingLines.size(); ++i)
      in.push_back(lines->AddIncomingCall(fake.AddIncomingCall(Account(), "x"), 0, false));
    EXPECT_EQ(out, row.outgoingLines);
    EXPECT_EQ(in, row.incomingLines);
    // Nothing is created for a refused line.
    EXPECT_EQ(lines->GetCallCount(), row.maxLines);
  }
}

TEST_F(LineManagerTest, ASecondIncomingCallOnOneLineIsRefusedAndTheButtonAnswersTheFirst) {
  Make();
  void* first = Incoming();
  ASSERT_EQ(StateOf(1), mlcsOffering);
  // The library's transaction carries the line number as its user data, here 1.
  EXPECT_EQ(fake.TransactionUserData(first), 1u);
  EXPECT_EQ(alertsShown, 1);
  void* second = Incoming("Eve (sip:eve@example.test)");
  EXPECT_EQ(lines->GetCallCount(), 1);
  char rejected[48];
  // The journal holds each call as text with its arguments, so printing the handle into the
  // expected string proves which call was rejected. Comparing the whole list also proves that it
  // was the only one.
  std::snprintf(rejected, sizeof rejected, "sipRejectCall(%p)", second);
  EXPECT_EQ(fake.CallsOf("sipRejectCall"), (std::vector<std::string>{rejected}));
  lines->SwitchToLine(1);
  char accepted[48];
  std::snprintf(accepted, sizeof accepted, "sipAcceptCall(%p)", first);
  EXPECT_EQ(fake.CallsOf("sipAcceptCall"), (std::vector<std::string>{accepted}));
}

TEST_F(LineManagerTest, SelectionFollowsTheButtonsAndEmptiesWithTheLastCall) {
  settings.Vars.MaxLines = 3;
  Make();
  EXPECT_EQ(lines->GetActiveLine(), -99);
  PlaceCall("111");
  Connect(1);
  EXPECT_EQ(lines->GetActiveLine(), 1);
  // An incoming call while one is selected does not take the selection.
  Incoming();
  EXPECT_EQ(lines->GetActiveLine(), 1);
  EXPECT_EQ(lines->GetOfferingCount(), 1);
  ASSERT_NE(lines->GetLatestOfferingCall(), nullptr);
  // With three lines the ringing call sits on the highest, 3, while the selection stays on 1.
  EXPECT_EQ(lines->GetLatestOfferingCall()->GetLineID(), 3);
  lines->SelectLine(3);
  // Selecting the line that is already selected must leave it selected.
  lines->SelectLine(3);
  EXPECT_EQ(lines->GetActiveLine(), 3);
  lines->DisconnectAllLines();
  // Ending a call takes several passes: it becomes disconnected, then idle, and stays listed until
  // the following tick purges it.
  Dispatch(3);
  EXPECT_EQ(lines->GetCallCount(), 0);
  EXPECT_EQ(lines->GetActiveLine(), -99);
  EXPECT_EQ(lines->GetOfferingCount(), 0);
}

TEST_F(LineManagerTest, TheLineButtonActsByTheCallsState) {
  settings.Vars.MaxLines = 2;
  struct Row {
    const char* name;
    // The state the line is brought to before the press; the last field is the state after the
    // press and one Dispatch.
    TMyLineCallState reach;
    const char* library;  // the library call the button makes, "" none
    TMyLineCallState after;
  };
  // Rows that call the library keep their state, because nothing here delivers its answer: a held
  // line is still mlcsOnHold after sipUnholdCall. Rows without a library call change within the
  // one Dispatch.
  const Row rows[] = {
      {"empty line opens a dial tone", mlcsIdle, "", mlcsDialtone},
      {"ringing is answered", mlcsOffering, "sipAcceptCall", mlcsOffering},
      {"dial tone ends", mlcsDialtone, "", mlcsIdle},
      {"dialling ends", mlcsDialing, "", mlcsIdle},
      {"placing is hung up", mlcsProceeding, "sipHangupCall", mlcsProceeding},
      {"ring-back is hung up", mlcsRingBack, "sipHangupCall", mlcsRingBack},
      {"busy ends", mlcsBusy, "", mlcsDisconnected},
      {"selected connected is held", mlcsConnected, "sipHoldCall", mlcsConnected},
      {"held is taken back", mlcsOnHold, "sipUnholdCall", mlcsOnHold},
  };
  Make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    switch (row.reach) {
      case mlcsIdle:
        break;
      case mlcsOffering:
        Incoming();
        break;
      case mlcsDialtone:
      case mlcsDialing:
        // An empty target gives a dial tone. "12" without dialImmediately stays in mlcsDialing, as
        // the number may still grow.
        lines->AddOutgoingCall({.target = row.reach == mlcsDialing ? "12" : ""});
        Dispatch();
        break;
      default:
        // PlaceCall alone leaves the line in mlcsProceeding; the other states are reached by an
        // event on top of it. A held call passes through mlcsConnected first, so it takes two
        // events, each with its own Dispatch.
        PlaceCall();
        if (row.reach != mlcsProceeding) {
          lines->PostLineEvent(1, row.reach == mlcsOnHold ? mlcsConnected : row.reach);
          Dispatch();
        }
        if (row.reach == mlcsOnHold) {
          lines->PostLineEvent(1, mlcsOnHold);
          Dispatch();
        }
        break;
    }
    const int line = row.reach == mlcsOffering ? 2 : 1;
    ASSERT_EQ(StateOf(line), row.reach);
    // Setting up the state may already have called the library, so the counts below must start
    // from an empty journal.
    fake.ClearJournal();
    lines->SwitchToLine(line);
    Dispatch();
    EXPECT_EQ(StateOf(line), row.after);
    if (*row.library != '\0') {
      EXPECT_EQ(Calls(row.library), 1u);
    }
    // For a row with "" no name matches, so all four calls are required to be absent; otherwise
    // the three that the row doesn't name.
    for (const char* other : {"sipAcceptCall", "sipHangupCall", "sipHoldCall", "sipUnholdCall"}) {
      if (std::string(other) != row.library) {
        EXPECT_EQ(Calls(other), 0u) << other;
      }
    }
    if (lines->GetCallCount() > 0) {
      EXPECT_EQ(lines->GetActiveLine(), line);
    }
    // All rows share one manager, and each expects its line to be free. The ASSERT below ends the
    // test if a call is left over, instead of letting later rows fail for the wrong reason.
    lines->DisconnectAllLines();
    Dispatch(3);
    ASSERT_EQ(lines->GetCallCount(), 0);
  }
}

TEST_F(LineManagerTest, PressingAnotherLineHoldsTheConnectedOne) {
  settings.Vars.MaxLines = 2;
  Make();
  void* h1 = Connect(PlaceCall("111"));
  lines->SwitchToLine(2);  // a dial tone on line 2
  Dispatch();
  EXPECT_EQ(StateOf(2), mlcsDialtone);
  char held[48];
  std::snprintf(held, sizeof held, "sipHoldCall(%p, null, 0)", h1);
  EXPECT_EQ(fake.CallsOf("sipHoldCall"), (std::vector<std::string>{held}));

  // Holding is not allowed: pressing the selected line does nothing.
  settings.Vars.AllowHold = false;
  lines->DisconnectAllLines();
  Dispatch(3);
  fake.ClearJournal();
  Connect(PlaceCall("222"));
  lines->SwitchToLine(1);
  EXPECT_EQ(Calls("sipHoldCall"), 0u);
}

TEST_F(LineManagerTest, ANewOutgoingCallEndsTheLinesStillDialling) {
  settings.Vars.MaxLines = 3;
  Make();
  // Both calls are added before the first Dispatch and both survive it, one in dial tone and one
  // dialling.
  lines->AddOutgoingCall({});
  lines->AddOutgoingCall({.target = "12"});
  Dispatch();
  ASSERT_EQ(StateOf(1), mlcsDialtone);
  ASSERT_EQ(StateOf(2), mlcsDialing);
  EXPECT_EQ(lines->AddOutgoingCall({.target = "0301234", .dialImmediately = true}), 3);
  Dispatch();
  EXPECT_EQ(Line(1), nullptr);
  EXPECT_EQ(Line(2), nullptr);
  EXPECT_EQ(StateOf(3), mlcsProceeding);
}

TEST_F(LineManagerTest, ACallTakesTheGuidItIsGivenOnlyWhenWellFormed) {
  // The six rows each add a call and no Dispatch runs between them to free a line, so six lines
  // are needed.
  settings.Vars.MaxLines = 6;
  Make();
  // The bytes stand in the order in which the digits are read in the text, with no group swapped.
  const foundation::TGuid given = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  struct Row {
    const char* text;
    bool taken;
  };
  // Braces and dashes are required, and the case of the hex digits does not matter. The refused
  // rows are empty, lack the braces, end in a G, or lack the dashes.
  for (const Row& row : {Row{"{01234567-89AB-CDEF-0123-456789ABCDEF}", true},
                         Row{"{01234567-89ab-cdef-0123-456789abcdef}", true}, Row{"", false},
                         Row{"01234567-89AB-CDEF-0123-456789ABCDEF", false},
                         Row{"{01234567-89AB-CDEF-0123-456789ABCDEG}", false},
                         Row{"{0123456789ABCDEF0123456789ABCDEF}", false}}) {
    SCOPED_TRACE(row.text);
    const int line = lines->AddOutgoingCall({.guid = row.text});
    // A malformed text does not refuse the call; the call exists but has a GUID other than the
    // given one.
    ASSERT_NE(Line(line), nullptr);
    EXPECT_EQ(Line(line)->GetGuid() == given, row.taken);
  }
}

// The phone window walks the calls by index once per tick: a finished call
// in the list must not make it miss the one after it.
TEST_F(LineManagerTest, WalkingByIndexSeesEveryCallOnceAlsoPastAFinishedOne) {
  settings.Vars.MaxLines = 3;
  Make();
  const int first = PlaceCall("0301");
  const int second = PlaceCall("0302");
  lines->PostLineEvent(first, mlcsDisconnected);
  Dispatch(2);  // disconnected, then idle: still listed until the next purge
  std::vector<int> seen;
  // The count is read once, before the walk. If GetCallByIndex freed the finished call at index 0,
  // the second call would move down to 0 and index 1 would find nothing.
  const int count = lines->GetCallCount();
  ASSERT_EQ(count, 2);
  for (int i = 0; i < count; ++i)
    if (const TMyCall* call = lines->GetCallByIndex(i)) seen.push_back(call->GetLineID());
  EXPECT_EQ(seen, (std::vector<int>{first, second}));
  EXPECT_EQ(lines->GetCallByIndex(0)->GetState(), mlcsIdle);
  // The next tick frees it.
  Dispatch();
  EXPECT_EQ(lines->GetCallCount(), 1);
}

TEST_F(LineManagerTest, HangUpAllEndsEveryCallAlsoThoseWithoutASipCall) {
  settings.Vars.MaxLines = 6;
  Make();
  void* h2 = Connect(PlaceCall("222"));  // line 1: connected
  PlaceCall("333");                      // line 2: placing, its SIP call gone
  fake.EndTransaction(Line(2)->GetSipHandle());
  PlaceCall("444");                      // line 3: busy, its dialog ended
  lines->PostLineEvent(3, mlcsBusy);
  Dispatch();
  fake.EndTransaction(Line(3)->GetSipHandle());
  void* h4 = Incoming();                 // line 6: ringing
  // The dial tone comes last because a further outgoing call would end it.
  lines->AddOutgoingCall({});            // line 4: dial tone
  Dispatch();
  ASSERT_EQ(StateOf(3), mlcsBusy);
  ASSERT_EQ(StateOf(4), mlcsDialtone);
  lines->RefuseLater(fake.AddIncomingCall(Account(), "ignored"));  // an ignored caller
  ASSERT_EQ(lines->GetCallCount(), 5);
  fake.ClearJournal();

  lines->HangUpAll();
  char buf[48];
  std::snprintf(buf, sizeof buf, "sipHangupCall(%p)", h2);
  EXPECT_EQ(fake.CallsOf("sipHangupCall"), (std::vector<std::string>{buf}));
  // The ringing call and the ignored one get their final answer.
  EXPECT_EQ(Calls("sipRejectCall"), 2u);
  std::snprintf(buf, sizeof buf, "sipRejectCall(%p)", h4);
  // The ignored caller is rejected first, so the ringing call is the second entry.
  EXPECT_EQ(fake.CallsOf("sipRejectCall")[1], buf);
  // Hanging up everything does not wait for the grace time of an ignored call.
  EXPECT_EQ(lines->PendingRefusals(), 0u);
  // The library reports the end of the calls it hung up.
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h2);
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h4);
  Dispatch(4);
  EXPECT_EQ(lines->GetCallCount(), 0);
}

TEST_F(LineManagerTest, ALostNetworkForgetsTheCallsStillToBeRefused) {
  Make();
  lines->RefuseLater(fake.AddIncomingCall(Account(), "ignored"));
  ASSERT_EQ(lines->PendingRefusals(), 1u);
  // Pending refusals are dropped here without a rejection being sent, unlike in HangUpAll.
  lines->DisconnectAllLines();
  EXPECT_EQ(lines->PendingRefusals(), 0u);
  // The whole grace time passes, after which a refusal still pending would be due.
  Dispatch(1, int(TLineManager::kIgnoredCallGraceMs));
  EXPECT_EQ(Calls("sipRejectCall"), 0u);
}

TEST_F(LineManagerTest, CallsOfASlotAreCountedAndEndedTogether) {
  settings.Vars.MaxLines = 3;
  Make({0, 1});
  // The digit after # picks the account slot and is not dialled: "#0111" goes through slot 0 and
  // "#1222" through slot 1.
  PlaceCall("#0111");
  PlaceCall("#1222");
  EXPECT_EQ(Line(1)->GetAccountSlot(), 0);
  EXPECT_EQ(Line(2)->GetAccountSlot(), 1);
  EXPECT_EQ(lines->CountCallsOfSlot(0), 1);
  EXPECT_EQ(lines->CountCallsOfSlot(1), 1);
  EXPECT_EQ(lines->CountCallsOfSlot(2), 0);
  lines->DisconnectCallsOfSlot(1);
  Dispatch(3);
  EXPECT_EQ(lines->CountCallsOfSlot(1), 0);
  EXPECT_EQ(lines->CountCallsOfSlot(0), 1);
}

struct ResolveRow {
  const char* text;
  // True bypasses both the dialling rules and the country code, so "0301234" stays as typed; false
  // turns it into "49301234".
  bool skipRules;
  const char* expectedUri;
  int expectedSlot;
};

class ResolveDialTarget : public LineManagerTest, public ::testing::WithParamInterface<ResolveRow> {};

TEST_P(ResolveDialTarget, GivesSlotAndAddress) {
  const ResolveRow row = GetParam();
  settings.Vars.MaxProxies = 3;
  WriteAccount(1, false);  // slot 1 configured but not enabled, never registered
  Make({0, 2});
  // A rule: numbers starting with 9 lose it and go through slot 2.
  foundation::TMyDialingRuleItem* rule = rules.AddRule();
  rule->Enabled = true;
  rule->PrefixStr = "9";
  // Replacing the prefix with an empty WorkStr simply removes it, so "9112" becomes "112".
  rule->Operation = foundation::drReplace;
  rule->WorkStr = "";
  rule->ProxyID = 2;
  dialCode = "49";
  const TLineManager::TDialTarget t = lines->ResolveDialTarget(row.text, row.skipRules);
  EXPECT_EQ(t.uri, row.expectedUri) << row.text;
  EXPECT_EQ(t.slot, row.expectedSlot) << row.text;
}

// Spaces around the text are trimmed and a leading + becomes 00. After # a digit names the slot,
// while in "#x123" only the # is dropped and slot 0 is used. A slot named with # survives the
// rules: "#20301234" gets the country code and keeps slot 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolveDialTarget,
    ::testing::Values(ResolveRow{" 0301234 ", true, "0301234", 0},
                      ResolveRow{"#20301234", true, "0301234", 2},
                      // Slot 1 is not registered: the call will not be placed.
                      ResolveRow{"#10301234", true, "0301234", -99},
                      ResolveRow{"#x123", true, "x123", 0},
                      ResolveRow{"+4930123", true, "004930123", 0},
                      ResolveRow{"bob@example.test", true, "bob", 0},
                      ResolveRow{"sip:bob@example.test", true, "sip:bob", 0},
                      // The rules: country code for national numbers, a rule's slot.
                      ResolveRow{"0301234", false, "49301234", 0},
                      ResolveRow{"9112", false, "112", 2},
                      ResolveRow{"#20301234", false, "49301234", 2}));

TEST_F(LineManagerTest, TheSipSuffixStaysWhenTheSettingIsOff) {
  settings.Vars.StripSipSuffix = false;
  Make();
  EXPECT_EQ(lines->ResolveDialTarget("bob@example.test", true).uri, "bob@example.test");
  // Without any enabled account nothing can be placed.
  TearDown();
  SetUp();
  // The only slot is written as disabled, which leaves no default slot to fall back on.
  WriteAccount(0, false);
  settings.Vars.MaxProxies = 1;
  Make({});
  EXPECT_EQ(lines->ResolveDialTarget("123", true).slot, -99);
}

TEST_F(LineManagerTest, AConferenceNeedsTwoCallsAndEndsWithTheSecondLast) {
  settings.Vars.MaxLines = 3;
  Make();
  void* h1 = Connect(PlaceCall("111"));
  EXPECT_FALSE(lines->CanStartConference());
  // With a single call this has no effect, as the next check shows.
  lines->StartConference();
  EXPECT_FALSE(lines->HasConferencedCall());

  lines->HoldAllConnectedCalls();
  lines->PostLineEvent(1, mlcsOnHold);
  Dispatch();
  void* h2 = Connect(PlaceCall("222"));
  ASSERT_TRUE(lines->CanStartConference());
  fake.ClearJournal();
  lines->StartConference();
  char buf[48];
  std::snprintf(buf, sizeof buf, "sipUnholdCall(%p)", h1);
  EXPECT_EQ(fake.CallsOf("sipUnholdCall"), (std::vector<std::string>{buf}));
  EXPECT_TRUE(Line(1)->IsConferenced());
  EXPECT_TRUE(Line(2)->IsConferenced());

  fake.ClearJournal();
  lines->HoldConferencedCalls();
  EXPECT_EQ(Calls("sipHoldCall"), 2u);
  EXPECT_TRUE(Line(1)->IsConferenced());

  // One member leaves: the other is no longer in a conference.
  lines->PostLineEvent(2, mlcsDisconnected);
  Dispatch();
  EXPECT_FALSE(Line(1)->IsConferenced());
  // That the call once was in a conference is remembered after the membership ends.
  EXPECT_TRUE(Line(1)->WasConferenced());
  (void)h2;
}

TEST_F(LineManagerTest, LeavingAConferenceHoldsItsCalls) {
  settings.Vars.MaxLines = 3;
  Make();
  Connect(PlaceCall("111"));
  lines->HoldAllConnectedCalls();
  lines->PostLineEvent(1, mlcsOnHold);
  Dispatch();
  Connect(PlaceCall("222"));
  lines->StartConference();
  // Plays the library's answer to the unhold made by StartConference, so both members are
  // connected when they leave.
  lines->PostLineEvent(1, mlcsConnected);
  Dispatch();
  fake.ClearJournal();
  lines->LeaveConference();
  EXPECT_EQ(Calls("sipHoldCall"), 2u);
  // Unlike HoldConferencedCalls, leaving also clears the membership.
  EXPECT_FALSE(lines->HasConferencedCall());
}

// A call whose post-dial detector throws.
class ThrowingCompanions final : public TCallCompanions {
 public:
  void PostDialStep() override { throw std::runtime_error("detector"); }
};

TEST_F(LineManagerTest, AFailingCallDoesNotStopTheOthers) {
  settings.Vars.MaxLines = 2;
  Make();
  // The factory is set only while the first call is added, so the second one gets no throwing
  // companions.
  lines->Context().makeCompanions = [](TMyCall&) { return std::make_unique<ThrowingCompanions>(); };
  lines->AddOutgoingCall({.target = "111", .dialImmediately = true});
  lines->Context().makeCompanions = nullptr;
  lines->AddOutgoingCall({.target = "222", .dialImmediately = true});
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsProceeding);
  EXPECT_EQ(StateOf(2), mlcsProceeding);
  EXPECT_TRUE(log.Contains("Call dispatch failed: detector"));
}

}  // namespace
}  // namespace quorix::engine::test
