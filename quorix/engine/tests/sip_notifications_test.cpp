// The notification handler on the fake library: every call state the
// library posts, the incoming-call rules, the connected step, the status
// codes, INFO video calls and remote hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/foundation/byte_stream.h"

namespace quorix::engine::test {
namespace {

// Library notifications are fed to the handler through Deliver, and the outcome is read from the
// line manager, the fake library's journal, the display texts and the log. A change of a call's
// state is posted to its line, so Dispatch has to run before StateOf shows it, whereas library
// calls such as sipAcceptCall are in the journal as soon as Deliver returns. MaxLines is set
// before Make() builds the objects. ClearJournal drops the calls made while a test prepares
// itself, so that later counts cover the step under test.
class SipNotificationsTest : public CallsFixture {
 public:
  // -1: the call comes for an account no slot holds.
  int slotOfCall = 0;

 protected:
  // Builds the text of a journal entry for a call whose one argument is the handle. It must match
  // the fake's format exactly; an entry with more arguments needs them inserted before the closing
  // bracket.
  std::string Entry(const char* function, void* handle) const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s(%p)", function, handle);
    return buf;
  }
};

// One row brings a call to the state in from, delivers the notification and compares what the line
// then holds. An endReason of 0 means that no reason was recorded.
struct StateRow {
  SIPNotifyState notification;
  TMyLineCallState from;  // mlcsProceeding or mlcsConnected
  TMyLineCallState expected;
  uint8_t endReason;
  bool numberInvalid;
};

class NotificationStates : public SipNotificationsTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(NotificationStates, MoveTheCallOfTheirLine) {
  const StateRow row = GetParam();
  Make();
  PlaceCall();
  // PlaceCall alone leaves the call in mlcsProceeding, so only the rows that start connected need
  // this step.
  if (row.from == mlcsConnected) Connect(1);
  void* h = Line(1)->GetSipHandle();
  Deliver(row.notification, h);
  Dispatch();
  EXPECT_EQ(StateOf(1), row.expected);
  TMyCall* call = Line(1);
  // A call that has ended may already have left its line, and then there is no reason or flag to
  // read.
  if (call != nullptr) {
    EXPECT_EQ(call->GetEndReason(), row.endReason);
    EXPECT_EQ(call->IsNumberInvalid(), row.numberInvalid);
  }
  // The transfer's progress is logged by name and leaves the call as it is.
  const bool handled = row.expected != row.from || row.notification == SIP_NOTIFY_STATE_CONNECTED ||
                       row.notification == SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED;
  // Of the rows below, SIP_NOTIFY_STATE_OUTGOING_CALL alone is unhandled: it leaves the state as
  // it was and is neither of the two exceptions named above.
  if (handled) {
    EXPECT_TRUE(log.Contains(SipNotifyStateName(TSipNotifyState(row.notification))));
  } else {
    EXPECT_TRUE(log.Contains("UNHANDLED SIP MESSAGE"));
  }
}

// The un-hold row starts from mlcsProceeding, so the move to mlcsConnected does not depend on the
// call having been held. SIP_NOTIFY_STATE_USER_UNKNOWN appears twice because its result depends on
// the start: a proceeding call turns busy with a reason, a connected one disconnects with reason
// 0, and both are marked as an invalid number.
INSTANTIATE_TEST_SUITE_P(
    Rows, NotificationStates,
    ::testing::Values(StateRow{SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, mlcsProceeding, mlcsRingBack, 0, false},
                      StateRow{SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY, mlcsProceeding, mlcsBusy, cerBusy, false},
                      StateRow{SIP_NOTIFY_STATE_USER_UNAVAILABLE, mlcsProceeding, mlcsBusy, cerUnavailable, false},
                      StateRow{SIP_NOTIFY_STATE_CONNECTED, mlcsProceeding, mlcsConnected, 0, false},
                      StateRow{SIP_NOTIFY_STATE_DISCONNECTED, mlcsConnected, mlcsDisconnected, 0, false},
                      StateRow{SIP_NOTIFY_STATE_USER_UNKNOWN, mlcsProceeding, mlcsBusy, cerNumberInvalid, true},
                      StateRow{SIP_NOTIFY_STATE_INVALID_NUMBER, mlcsProceeding, mlcsBusy, cerNumberInvalid, true},
                      // A connected call that hears of it only ends.
                      StateRow{SIP_NOTIFY_STATE_USER_UNKNOWN, mlcsConnected, mlcsDisconnected, 0, true},
                      StateRow{SIP_NOTIFY_STATE_CALL_ON_HOLD, mlcsConnected, mlcsOnHold, 0, false},
                      StateRow{SIP_NOTIFY_STATE_CALL_UN_HOLD, mlcsProceeding, mlcsConnected, 0, false},
                      // States that concern no call leave it alone.
                      StateRow{SIP_NOTIFY_STATE_OUTGOING_CALL, mlcsProceeding, mlcsProceeding, 0, false},
                      StateRow{SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, mlcsConnected, mlcsConnected, 0, false}));

TEST_F(SipNotificationsTest, UnhandledStatesAndUnknownLinesOnlyLog) {
  Make();
  // A transaction of a known account that belongs to no line, so a lookup of its call finds
  // nothing.
  void* other = fake.AddTransaction(Account());
  for (SIPNotifyState s : {SIP_NOTIFY_STATE_REGISTERED, SIP_NOTIFY_STATE_USER_ONLINE, SIP_NOTIFY_STATE_USER_OFFLINE})
    Deliver(s, other);
  EXPECT_TRUE(log.Contains("UNHANDLED SIP MESSAGE 0x1"));
  EXPECT_TRUE(log.Contains("UNHANDLED SIP MESSAGE 0xe"));
  // Call states for a transaction without a line, and for a forgotten one.
  for (SIPNotifyState s : {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_DISCONNECTED,
                           SIP_NOTIFY_STATE_USER_UNKNOWN, SIP_NOTIFY_STATE_CALL_ON_HOLD, SIP_NOTIFY_STATE_INFO,
                           SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD}) {
    Deliver(s, other);
    // An address the fake never handed out: the handler may compare it but must not read through
    // it.
    Deliver(s, reinterpret_cast<void*>(0xdead));
  }
  EXPECT_EQ(lines->GetCallCount(), 0);
  // Two of the delivered states concern holding, and without a line neither may lead to a library
  // call.
  EXPECT_EQ(Calls("sipHoldCall"), 0u);
}

// A sent transfer waits for the far end: a refusal keeps the call held on
// its line, a refusal for a call with no transfer running changes nothing.
TEST_F(SipNotificationsTest, ARefusedTransferKeepsTheCallHeld) {
  Make();
  PlaceCall();
  void* h = Connect(1);
  // Puts the line on hold directly through its event, as the transfer below starts from a held
  // call.
  lines->PostLineEvent(1, mlcsOnHold);
  Dispatch();
  // Delivered before a transfer exists. The single sipTransferCall at the end also shows that this
  // early refusal started nothing.
  Deliver(SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED, h);  // nothing running yet
  TMyCall* call = Line(1);
  call->SetTransferPending(true);
  call->SetTransferTarget("sip:carol@example.test");
  call->StartBlindTransfer(true);
  Dispatch();
  ASSERT_TRUE(call->IsTransferRunning());
  // Both report progress, so the transfer must still count as running after them; it is the
  // refusal that ends it.
  for (SIPNotifyState s : {SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE})
    Deliver(s, h);
  Dispatch();
  EXPECT_TRUE(call->IsTransferRunning());
  Deliver(SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED, h);
  Dispatch(3);
  EXPECT_FALSE(call->IsTransferRunning());
  EXPECT_FALSE(call->IsTransferPending());
  EXPECT_EQ(StateOf(1), mlcsOnHold);
  // The refusal clears the transfer without sending it again.
  EXPECT_EQ(Calls("sipTransferCall"), 1u);
}

// ---- The incoming-call road ----

struct RoadRow {
  const char* name;
  // Runs after Make() and before the journal is cleared, so a call placed here counts in
  // callsAfter but not in the library call numbers.
  std::function<void(SipNotificationsTest&)> setup;
  int callsAfter;       // calls of the line manager afterwards
  size_t accepts;       // sipAcceptCall
  size_t rejectsNow;    // sipRejectCall at once
  size_t refusedLater;  // after the grace time
  int shown;            // phone brought to the front
};

// The parameter is an index into RoadRows().
class IncomingRoad : public SipNotificationsTest, public ::testing::WithParamInterface<int> {};

const std::vector<RoadRow>& RoadRows() {
  // Built on the first call, so the table exists whenever the instantiation below asks for its
  // size. The rows show two kinds of refusal: a call for no account or without a free line is
  // rejected at once, while bans, do not disturb, the wizard and knock off let the caller wait for
  // the grace time.
  static const std::vector<RoadRow> rows = {
      {"rings", [](SipNotificationsTest&) {}, 1, 0, 0, 0, 1},
      {"no pop-up", [](SipNotificationsTest& t) { t.settings.Vars.PopUpIfIncomingCall = false; }, 1, 0, 0, 0, 0},
      {"banned by address under another name",
       [](SipNotificationsTest& t) { t.banned.insert("Someone Else (SIP:Bob@Example.test)"); }, 0, 0, 0, 1, 0},
      {"banned bare address", [](SipNotificationsTest& t) { t.banned.insert("sip:bob@example.test"); }, 0, 0, 0, 1, 0},
      {"a ban on the name alone does not match",
       [](SipNotificationsTest& t) { t.banned.insert("Bob (sip:robert@example.test)"); }, 1, 0, 0, 0, 1},
      {"do not disturb", [](SipNotificationsTest& t) { t.settings.Vars.State_DND = true; }, 0, 0, 0, 1, 0},
      {"wizard running", [](SipNotificationsTest& t) { t.mixboard = true; }, 0, 0, 0, 1, 0},
      {"auto-answer", [](SipNotificationsTest& t) { t.settings.Vars.State_AA = true; }, 1, 1, 0, 0, 1},
      {"no account of ours", [](SipNotificationsTest& t) { t.slotOfCall = -1; }, 0, 0, 1, 0, 0},
      {"knock off, a call exists, no voice mail",
       [](SipNotificationsTest& t) {
         // The placed call is the one that remains in callsAfter; the new caller gets no line.
         t.settings.Vars.AllowKnock = false;
         t.PlaceCall();
       },
       1, 0, 0, 1, 0},
      {"knock on, all lines busy",
       [](SipNotificationsTest& t) { t.PlaceCall(); }, 1, 0, 1, 0, 0},
  };
  return rows;
}

TEST_P(IncomingRoad, DecidesWhatHappensToTheCall) {
  const RoadRow& row = RoadRows()[size_t(GetParam())];
  SCOPED_TRACE(row.name);
  Make();
  row.setup(*this);
  fake.ClearJournal();
  // A null account stands for a call that no slot can claim.
  void* h = fake.AddIncomingCall(slotOfCall < 0 ? nullptr : Account(), "Bob (sip:bob@example.test)");
  Deliver(SIP_NOTIFY_STATE_INCOMING_CALL, h);
  EXPECT_EQ(lines->GetCallCount(), row.callsAfter);
  EXPECT_EQ(Calls("sipAcceptCall"), row.accepts);
  EXPECT_EQ(Calls("sipRejectCall"), row.rejectsNow);
  EXPECT_EQ(phoneShown, row.shown);
  if (row.refusedLater > 0) {
    // While the refusal is pending, the ignored call must not occupy a line.
    EXPECT_EQ(lines->FindCallBySipHandle(h), nullptr);
    // The caller hears ringing for the grace time, then gets its answer.
    Dispatch(1, int(TLineManager::kIgnoredCallGraceMs) - 100);
    EXPECT_EQ(Calls("sipRejectCall"), row.rejectsNow);
    // Completes the grace time exactly: the step above stopped 100 ms short of it and had to leave
    // the reject count unchanged.
    Dispatch(1, 100);
    EXPECT_EQ(fake.CallsOf("sipRejectCall").back(), Entry("sipRejectCall", h));
  }
  EXPECT_EQ(Calls("sipRejectCall"), row.rejectsNow + row.refusedLater);
}

// Range leaves out its end, so eleven rows give the indexes 0 to 10, and an added row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, IncomingRoad, ::testing::Range(0, int(RoadRows().size())));

TEST_F(SipNotificationsTest, AnIgnoredCallerThatGivesUpIsNotAnswered) {
  Make();
  settings.Vars.State_DND = true;
  void* h = Incoming();
  // The caller hangs up within the grace time, so its transaction is over when the refusal falls
  // due.
  fake.EndTransaction(h);
  Dispatch(1, int(TLineManager::kIgnoredCallGraceMs));
  EXPECT_EQ(Calls("sipRejectCall"), 0u);
  // The entry must also be removed, not merely skipped, or it would stay pending for a call that
  // no longer exists.
  EXPECT_EQ(lines->PendingRefusals(), 0u);
}

TEST_F(SipNotificationsTest, WithoutKnockAVoiceMailAccountTakesTheSecondCallAtOnce) {
  settings.Vars.MaxLines = 2;
  settings.Vars.AllowKnock = false;
  {
    foundation::TMyRegistry& s = settings.Store();
    // Voice mail is enabled in the key of account slot 0 before Make(), so it is in the store when
    // the accounts are built.
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\VoiceMail\\", true));
    s.WriteBool("Enabled", true);
  }
  Make();
  PlaceCall();
  fake.ClearJournal();
  void* h = Incoming();
  TMyCall* call = lines->FindCallBySipHandle(h);
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->IsAnswerNow());
  EXPECT_EQ(call->GetLineID(), 2);
  EXPECT_EQ(fake.CallsOf("sipAcceptCall"), (std::vector<std::string>{Entry("sipAcceptCall", h)}));
  // The call is answered for the voice mail, so the phone does not come to the front.
  EXPECT_EQ(phoneShown, 0);
}

TEST_F(SipNotificationsTest, TheSameCallSignalledTwiceGetsOneLine) {
  settings.Vars.MaxLines = 2;
  Make();
  void* h = Incoming();
  // Incoming() has already signalled this handle once; the second notification must find the
  // existing call and not take another line.
  Deliver(SIP_NOTIFY_STATE_INCOMING_CALL, h);
  EXPECT_EQ(lines->GetCallCount(), 1);
  EXPECT_EQ(Line(2)->GetState(), mlcsOffering);
  EXPECT_EQ(Line(2)->GetRemoteParty(), "Bob (sip:bob)");
}

TEST_F(SipNotificationsTest, AutoConferenceJoinsTheNewCallToTheOthers) {
  settings.Vars.MaxLines = 3;
  settings.Vars.State_AC = true;
  Make();
  void* h1 = Connect(PlaceCall());
  fake.ClearJournal();
  void* h2 = Incoming();
  // Auto-conference accepts the call within the notification, with no action by the user.
  EXPECT_EQ(fake.CallsOf("sipAcceptCall"), (std::vector<std::string>{Entry("sipAcceptCall", h2)}));
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h2);
  Dispatch();
  EXPECT_EQ(StateOf(3), mlcsConnected);
  lines->StartConference();
  // Both calls have to be connected before StartConference, and both must be marked as joined, the
  // older one included.
  EXPECT_TRUE(Line(1)->IsConferenced());
  EXPECT_TRUE(Line(3)->IsConferenced());
  (void)h1;
}

// ---- The connected step ----

TEST_F(SipNotificationsTest, ACallConnectingOffTheActiveLineWaitsOnHold) {
  settings.Vars.MaxLines = 3;
  Make();
  void* h1 = Connect(PlaceCall("111"));
  // Line 1 is active; a second placed call connects on line 2.
  lines->AddOutgoingCall({.target = "222", .dialImmediately = true});
  Dispatch();
  lines->SelectLine(1);
  void* h2 = Line(2)->GetSipHandle();
  fake.ClearJournal();
  // Inserting at size minus 1 lands just before the closing bracket, so "sipHoldCall(h2)" becomes
  // "sipHoldCall(h2, null, 0)", with h2 printed as a pointer.
  const std::string holdOf2 = Entry("sipHoldCall", h2).insert(Entry("sipHoldCall", h2).size() - 1, ", null, 0");
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h2);
  // Checked before Dispatch: the hold is sent inside the notification, so the call does not wait
  // for the loop to be silenced.
  EXPECT_EQ(fake.CallsOf("sipHoldCall"), (std::vector<std::string>{holdOf2}));
  Dispatch();
  // The line still reads mlcsConnected, so a library hold sent for this reason is not visible in
  // the call's state.
  EXPECT_EQ(StateOf(2), mlcsConnected);
  // The active line connecting (again, as after a re-INVITE) holds the others.
  fake.ClearJournal();
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h1);
  // The exact list also shows that the active call itself is not held.
  EXPECT_EQ(fake.CallsOf("sipHoldCall"), (std::vector<std::string>{holdOf2}));
}

TEST_F(SipNotificationsTest, ACompanionVideoCallConnectingAttachesTheReceiver) {
  // Writes into a vector owned by the test, because the factory below gives the object away as a
  // unique_ptr and the test keeps no pointer to it.
  struct Companions final : public TCallCompanions {
    explicit Companions(std::vector<void*>& seen) : attached(seen) {}
    void AttachVideoReceiver(void* handle) override { attached.push_back(handle); }
    std::vector<void*>& attached;
  };
  std::vector<void*> attached;
  Make();
  // Set before the call is placed, so that the factory is there when the main call connects and
  // attaches its receiver.
  lines->Context().makeCompanions = [&attached](TMyCall&) { return std::make_unique<Companions>(attached); };
  PlaceCall();
  Connect(1);
  Line(1)->StartSpecialCall("sip:video@example.test");
  void* special = Line(1)->GetSpecialHandle();
  Deliver(SIP_NOTIFY_STATE_CONNECTED, special);
  // The main call (placed with video allowed) attached when it connected.
  EXPECT_EQ(attached, (std::vector<void*>{Line(1)->GetSipHandle(), special}));
  // Remote hold goes to both; the end of the call ends the companion.
  fake.ClearJournal();
  Deliver(SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD, Line(1)->GetSipHandle());
  EXPECT_EQ(Calls("sipHoldCall"), 2u);
  // Delivered for the companion's handle this time, and still both calls are released: either
  // handle leads to the same line.
  Deliver(SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD, special);
  EXPECT_EQ(Calls("sipUnholdCall"), 2u);
  void* main = Line(1)->GetSipHandle();
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, main);
  // Only the companion is hung up. The main call has already ended at the far side, so hanging it
  // up as well would show as a second entry.
  EXPECT_EQ(fake.CallsOf("sipHangupCall"), (std::vector<std::string>{Entry("sipHangupCall", special)}));
  EXPECT_EQ(Line(1)->GetSpecialHandle(), nullptr);
}

// ---- INFO video calls ----

TEST_F(SipNotificationsTest, AnInfoOpensAVideoCallOnlyWhenAllowedAndInTheCallsDomain) {
  Make();
  Incoming("Bob (sip:bob@peer.test)");
  lines->SwitchToLine(1);
  void* h = Line(1)->GetSipHandle();
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h);
  Dispatch();
  struct Row {
    bool allowed;
    const char* address;
    bool placed;
  };
  for (const Row& row : {Row{false, "sip:video@peer.test", false}, Row{true, "sip:video@evil.test", false},
                         Row{true, "sip:video@127.0.0.1:5090", true}, Row{true, "sip:video@peer.test", true}}) {
    SCOPED_TRACE(row.address);
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\System\\", true));
    // Changed between notifications on the same engine, so the handler has to read the setting at
    // each INFO and not once at the start.
    s.WriteBool(TSipNotifications::kAllowInfoVideoCall, row.allowed);
    // Ends the video call of an earlier row, so the handle checked below belongs to this row. It
    // comes before ClearJournal so that the hang-up is not recorded.
    Line(1)->HangUpSpecialCall();
    fake.ClearJournal();
    fake.SetInfoBody(h, std::string("<sipUri value=\"") + row.address + "\"/>");
    Deliver(SIP_NOTIFY_STATE_INFO, h);
    // The address is logged before or regardless of the decision, so refused addresses show up as
    // well.
    EXPECT_TRUE(log.Contains(std::string("SPECIAL CALL: \"") + row.address + "\""));
    EXPECT_EQ(Calls("sipCreateCall"), row.placed ? 1u : 0u);
    EXPECT_EQ(Line(1)->GetSpecialHandle() != nullptr, row.placed);
  }
}

TEST(SpecialCallAllowed, ComparesTheHostsOnly) {
  // Port, parameters and letter case play no part: "Peer.Test:5062;transport=udp" is compared as
  // peer.test, and the caller's address is taken out of the brackets after the name.
  EXPECT_TRUE(SpecialCallAllowed("sip:v@Peer.Test:5062;transport=udp", "Bob (sip:bob@peer.test)", "", ""));
  EXPECT_TRUE(SpecialCallAllowed("sip:v@registrar.test", "x", "registrar.test", ""));
  EXPECT_TRUE(SpecialCallAllowed("<sip:v@realm.test>", "", "", "realm.test"));
  // The whole host must be equal; peer.test.evil merely begins with the caller's host.
  EXPECT_FALSE(SpecialCallAllowed("sip:v@peer.test.evil", "sip:bob@peer.test", "", ""));
  EXPECT_FALSE(SpecialCallAllowed("", "sip:bob@peer.test", "", ""));
  // Empty hosts match nothing, so without a caller, registrar or realm every address is refused.
  EXPECT_FALSE(SpecialCallAllowed("sip:v@x", "", "", ""));
}

TEST(CallerIsBanned, MatchesTheAddressNotTheName) {
  // The three forms an entry may have: a name with the address in brackets, a bare SIP address and
  // a plain number.
  const std::set<std::string> banned{"Spammer (sip:spam@bad.test)", "sip:robo@bad.test", "1234"};
  EXPECT_TRUE(CallerIsBanned(banned, "Friendly Name (sip:spam@bad.test)"));
  EXPECT_TRUE(CallerIsBanned(banned, "sip:ROBO@bad.test"));
  EXPECT_TRUE(CallerIsBanned(banned, "Anyone (1234)"));
  // The name equals that of a banned entry, but the address differs, so the call goes through.
  EXPECT_FALSE(CallerIsBanned(banned, "Spammer (sip:friend@good.test)"));
  EXPECT_FALSE(CallerIsBanned(banned, ""));
  EXPECT_FALSE(CallerIsBanned({}, "sip:spam@bad.test"));
}

// ---- The status-code step ----

TEST_F(SipNotificationsTest, StatusCodesEndShowOrAreSkipped) {
  settings.Vars.MaxLines = 2;
  {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\Special\\", true));
    // The skip list is stored as text with one code per line, and it is written before Make() so
    // that the account has it from the start.
    foundation::TMemoryStream lines("486\r\n480\r\n");
    s.WriteBinaryData("SkipSipMessages", lines);
  }
  Make();
  PlaceCall();
  void* h = Line(1)->GetSipHandle();

  // 486 on the skip list: only the log line.
  fake.SetStatus(h, 486, "Busy Here", "SIP/2.0 486 Busy Here");
  Deliver(SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY, h);
  EXPECT_TRUE(log.Contains("SKIPPING SIP MSG: 486 (SIP/2.0 486 Busy Here)"));
  EXPECT_TRUE(display.empty());

  // Another code: its text on the display.
  fake.SetStatus(h, 503, "Service Unavailable", "SIP/2.0 503 Service Unavailable");
  // The same notification as for the skipped 486. What is shown therefore depends on the status
  // code and not on the notification.
  Deliver(SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY, h);
  EXPECT_EQ(display, (std::vector<std::string>{"Service Unavailable"}));

  // 403 and 487: the header in the log.
  fake.SetStatus(h, 403, "Forbidden", "SIP/2.0 403 Forbidden\r\nWarning: no");
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h);
  EXPECT_TRUE(log.Contains("SIP/2.0 403 Forbidden"));
  // Still the one text from the 503: a 403 goes to the log and is not shown.
  EXPECT_EQ(display.size(), 1u);

  // A 404 ends the call of the line as an invalid number, shown as busy is.
  lines->DisconnectAllLines();
  Dispatch(3);
  PlaceCall();
  h = Line(1)->GetSipHandle();
  fake.SetStatus(h, 404, "Not Found", "SIP/2.0 404 Not Found");
  // By itself this notification leaves a call alone, as the table above shows, so the change comes
  // from the 404.
  Deliver(SIP_NOTIFY_STATE_OUTGOING_CALL, h);
  ASSERT_NE(Line(1), nullptr);
  // The mark is set during delivery, whereas the move to mlcsBusy needs the Dispatch that follows.
  EXPECT_TRUE(Line(1)->IsNumberInvalid());
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsBusy);
  EXPECT_EQ(Line(1)->GetEndReason(), cerNumberInvalid);
}

TEST_F(SipNotificationsTest, A404WithoutACallAndAFailedSubscriptionChangeNothing) {
  Make();
  void* other = fake.AddTransaction(Account());
  fake.SetStatus(other, 404, "Not Found", "SIP/2.0 404 Not Found");
  Deliver(SIP_NOTIFY_STATE_OUTGOING_CALL, other);  // no line: nothing to end
  fake.SetStatus(other, 404, "Not Found", "SIP/2.0 404 Not Found");
  // Whatever the first 404 may have shown is dropped, so the check below sees the subscription's
  // effect alone.
  display.clear();
  // A running call is needed as a witness: a 404 applied to the wrong call would mark it as an
  // invalid number.
  PlaceCall();
  // A subscription's 404 is not shown and ends no call.
  Deliver(SIP_NOTIFY_STATE_SUBSCRIBE_FAILED, other);
  EXPECT_TRUE(display.empty());
  EXPECT_EQ(StateOf(1), mlcsProceeding);
  EXPECT_FALSE(Line(1)->IsNumberInvalid());
}

TEST_F(SipNotificationsTest, AccountNotificationsReachTheAccountManager) {
  Make();
  void* h = fake.AddTransaction(Account());
  fake.SetStatus(h, 403, "Forbidden", "SIP/2.0 403 Forbidden");
  Deliver(SIP_NOTIFY_STATE_REGISTER_ERROR, h);
  EXPECT_EQ(accounts->GetAccount(0)->GetState(), masRegisterError);
  EXPECT_EQ(accounts->GetAccount(0)->GetLastStatusCode(), 403);
  EXPECT_TRUE(log.Contains("ACCOUNT_HANDLE=0x"));
  // In a message-summary body the first pair counts new and old messages, so 2/8 means 2 new and 8
  // old; the pair in brackets counts the urgent ones and must not enter NewCount.
  fake.QueueNotify(h, "Event: message-summary", "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n");
  Deliver(SIP_NOTIFY_STATE_NOTIFICATION, h);
  EXPECT_EQ(accounts->GetAccount(0)->VoiceMail().NewCount(), 2);
}

}  // namespace
}  // namespace quorix::engine::test
