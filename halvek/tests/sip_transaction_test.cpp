// The transaction base and the registry of an account: states, the posting
// rule, timers on a manual clock, the send path, and the registry's
// searches and deletions.
#include "halvek/sip_transaction.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvek/tests/sip_peer.h"
#include "shared/tests/trace_capture.h"

namespace halvek {
namespace {

// An account as the transactions see it: it keeps what they queue.
class FakeAccount : public CSIPTransactionOwner {
 public:
  bool isDeleted() const override { return deleted; }
  CSIPTransactions& transactions() override { return registry; }
  // Nothing reaches a socket: each send lands in sent as its wire text and destination, and the
  // answer is always yes, so no test here covers a refused send.
  bool queueMessage(const std::string& wire, const sockaddr_in& to) override {
    sent.emplace_back(wire, to);
    return true;
  }
  // The transactions run on this manual clock, so their timers move only when a test advances
  // time.
  qx::Clock* clock() override { return &time; }

  bool deleted = false;
  qx::ManualClock time;
  std::vector<std::pair<std::string, sockaddr_in>> sent;
  // Members are destroyed in reverse order of declaration, so time and sent are still alive while
  // the registry deletes its transactions. A member added below it would be gone by then.
  CSIPTransactions registry;  // last: deletes its transactions first
};

// The two forms differ in origin: with received the message is parsed from text, as if it came off
// the wire, otherwise it is built from a start line and one header. isIncomingInvite() tells them
// apart, so tests of incoming calls need received. The built form carries no CSeq.
std::unique_ptr<CSIPMessage> request(const char* method, bool received = false) {
  const std::string text = std::string(method) + " sip:bob@example.com SIP/2.0\r\nCall-ID: abc\r\nCSeq: 1 " + method;
  if (received) return std::make_unique<CSIPMessage>(text.data(), text.size(), nullptr, 0);
  auto m = std::make_unique<CSIPMessage>();
  m->setStartLine(std::string(method) + " sip:bob@example.com SIP/2.0");
  m->addHeader("Call-ID:", "abc");
  return m;
}

// A transaction that takes requests of one Call-ID and counts its state
// switches.
class TestTransaction : public CSIPTransaction {
 public:
  // An empty takes makes a transaction that claims no request at all.
  TestTransaction(CSIPTransactionOwner* owner, std::string takes = "") : CSIPTransaction(owner), m_takes(std::move(takes)) {}
  // Without the test for empty, a transaction made without a Call-ID would claim any message that
  // has none either.
  bool matchRequest(const CSIPMessage& m) override { return !m_takes.empty() && m.getCallId() == m_takes; }
  // Counts the calls, not the changes: switches rises even when setState() answers false because
  // the state is already TRYING.
  bool switchStateOnOutgoingMessage(const CSIPMessage&) override {
    ++switches;
    return setState(SIP_TRANSACTIONSTATE_TRYING);
  }
  void onTimer(int slot) override {
    // The base goes first, so by the time the slot is recorded it has been cleared and the hold
    // markers are freed.
    CSIPTransaction::onTimer(slot);
    fired.push_back(slot);
    // Timer J stands for the end of the life time here: the flag set now makes the registry delete
    // this object in the same polling round.
    if (slot == kTimerJ) setTerminated();
  }
  int switches = 0;
  std::vector<int> fired;

 private:
  std::string m_takes;
};

// Notifications posted to a message window named in the settings.
struct Posts : qxtest::NotificationWindow {
  // The settings must name the window before a transaction notifies, so a test creates its Posts
  // first.
  Posts() {
    updateSettings([&](LibrarySettings& s) {
      s.notificationWindow = window();
      s.notificationMessage = 1025;
    });
  }
  // This body runs before the base's destructor, so the settings are reset while the window still
  // exists.
  ~Posts() { resetSettings(); }
};

TEST(SipTransaction, StatesAndTheSendPath) {
  testing::TraceCapture traces;
  FakeAccount account;
  // The constructor enters the transaction in the account's registry, which deletes it. A delete
  // in the test would free it twice.
  auto* t = new TestTransaction(&account);
  EXPECT_EQ(t->state(), SIP_TRANSACTIONSTATE_CREATED);
  // Setting the state it already has changes nothing and answers false.
  EXPECT_FALSE(t->setState(SIP_TRANSACTIONSTATE_CREATED));
  EXPECT_TRUE(t->setState(SIP_TRANSACTIONSTATE_CALLING));
  EXPECT_EQ(traces.countNested("Switching state from 'SIP_TRANSACTIONSTATE_CREATED' to 'SIP_TRANSACTIONSTATE_CALLING'"), 1);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5060);
  to.sin_addr.s_addr = htonl(0x7F000001);
  t->setDestination(to);
  // A null message is refused before anything is queued or traced: the counts of two below include
  // only the real sends.
  EXPECT_FALSE(t->sendMessage(nullptr));
  // The second argument suppresses the state switch only; the message itself goes out all the
  // same.
  ASSERT_TRUE(t->sendMessage(request("OPTIONS"), true));
  EXPECT_EQ(t->switches, 0) << "no state switch when told";
  ASSERT_TRUE(t->sendMessage(request("OPTIONS")));
  EXPECT_EQ(t->switches, 1);
  ASSERT_EQ(account.sent.size(), 2u);
  // The request was built without a Content-Length, so the send path must have added it along with
  // the blank line that ends the headers.
  EXPECT_NE(account.sent[0].first.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << "finished";
  EXPECT_EQ(account.sent[0].second.sin_port, htons(5060));
  EXPECT_EQ(traces.countNested("Type: 'SIP_MESSAGE_OPTIONS'"), 2);

  // A body goes out once, after the length that counts it.
  auto withBody = request("MESSAGE");
  ASSERT_TRUE(withBody->setBody("hello"));
  ASSERT_TRUE(t->sendMessage(std::move(withBody), true));
  // This refers into the sent vector, so it holds only until the next message is queued.
  const std::string& wire = account.sent.back().first;
  const std::string tail = "\r\nContent-Length: 5\r\n\r\nhello";
  // Were the wire text shorter than the tail, the unsigned subtraction below would wrap and
  // substr() would throw.
  ASSERT_GE(wire.size(), tail.size());
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
  // The registry owns it from now on.
  EXPECT_TRUE(account.registry.containsTransaction(t));
}

TEST(SipTransaction, PostingRuleAndDeletedAccounts) {
  Posts posts;
  FakeAccount account;
  auto* call = new TestTransaction(&account);
  auto* registration = new TestTransaction(&account);
  // Eleven calls follow and six posts are expected. Repeated ringing and disconnecting post once
  // each, a repeated registration posts both times, the four text calls yield two posts, and the
  // one made after the account is deleted yields none.
  call->notifyApplication(SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING);
  call->notifyApplication(SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING);
  registration->notifyApplication(SIP_NOTIFY_STATE_REGISTERED);
  registration->notifyApplication(SIP_NOTIFY_STATE_REGISTERED);
  call->setInfoMessage("one");
  call->setInfoMessage("one");
  call->setInfoMessage("two");
  call->setAccessURL("");
  call->notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
  call->notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
  EXPECT_TRUE(call->isDisconnected());
  account.deleted = true;
  registration->notifyApplication(SIP_NOTIFY_STATE_REGISTERED);
  posts.wait(6);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong seventh
  // Collected again after the pause, so the exact comparison also fails on a surplus post.
  const auto seen = posts.wait(6);
  // The second half of each post is the transaction's address, which shows who sent it.
  const auto c = reinterpret_cast<intptr_t>(call);
  const auto r = reinterpret_cast<intptr_t>(registration);
  EXPECT_EQ(seen, (std::vector<std::pair<int, intptr_t>>{{6, c}, {1, r}, {1, r}, {23, c}, {23, c}, {9, c}}));
  EXPECT_EQ(call->infoMessage(), "two");
}

TEST(SipTransaction, TimersRunTheirSlots) {
  FakeAccount account;
  auto* t = new TestTransaction(&account);
  t->holdMarker = "z9hG4bKhold";
  t->timers().arm(kTimerHoldCleanup, 500);
  t->timers().arm(kTimerE, kT1, kT2);
  // Both slots are due at 500 ms: the poll at 499 must run neither, the one a millisecond later
  // both.
  account.time.advance(499);
  account.registry.pollTimers();
  EXPECT_TRUE(t->fired.empty());
  account.time.advance(1);
  account.registry.pollTimers();
  // Timer E comes first although it was armed second, so the order of arming does not decide the
  // order of running.
  EXPECT_EQ(t->fired, (std::vector<int>{kTimerE, kTimerHoldCleanup}));
  EXPECT_EQ(t->holdMarker, "") << "the hold clean-up frees the markers";
  EXPECT_FALSE(t->timers().isArmed(kTimerE)) << "the base clears a slot it ran";
}

TEST(SipTransactions, CallsRegistrationAndMatching) {
  FakeAccount account;
  auto* registration = new TestTransaction(&account, "reg");
  // The stored request decides what a transaction counts as: INVITE makes it a call, REGISTER the
  // registration, which the call count leaves out.
  registration->setStoredRequest(request("REGISTER"));
  auto* older = new TestTransaction(&account, "abc");
  older->setStoredRequest(request("INVITE"));
  auto* younger = new TestTransaction(&account, "abc");
  younger->setStoredRequest(request("INVITE", true));
  EXPECT_EQ(account.registry.getNumberOfCalls(), 2);
  // The index runs over calls only, oldest first, and gives null past the end.
  EXPECT_EQ(account.registry.getCallHandle(0), older);
  EXPECT_EQ(account.registry.getCallHandle(1), younger);
  EXPECT_EQ(account.registry.getCallHandle(2), nullptr);
  EXPECT_EQ(account.registry.findRegistration(), registration);
  EXPECT_TRUE(younger->isIncomingInvite());
  EXPECT_FALSE(older->isIncomingInvite());
  // The oldest transaction that takes a message gets it.
  EXPECT_EQ(account.registry.matchRequest(*request("BYE", true)), older);
  // TestTransaction overrides only matchRequest(), so the base's matchResponse() answers here and
  // claims nothing.
  EXPECT_EQ(account.registry.matchResponse(*request("BYE", true)), nullptr);
  // A disconnected call is no longer counted, though it stays listed.
  older->notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
  EXPECT_EQ(account.registry.getNumberOfCalls(), 1);
  // Indexes close up when a call disconnects: the younger call moves from 1 to 0, so an index must
  // not be kept across state changes.
  EXPECT_EQ(account.registry.getCallHandle(0), younger);
  EXPECT_TRUE(account.registry.containsTransaction(older));
  // The search has to cope with an address that was never a transaction, so it may compare the
  // pointer but not look behind it.
  int local = 0;
  EXPECT_FALSE(account.registry.containsTransaction(&local));
  EXPECT_FALSE(account.registry.containsTransaction(nullptr));
}

TEST(SipTransactions, FinishedTransactionsGoInTheRoundThatFlagsThem) {
  FakeAccount account;
  auto* a = new TestTransaction(&account);
  auto* b = new TestTransaction(&account);
  auto* c = new TestTransaction(&account);
  // The first and last of three expire together with a survivor between them, so the round must go
  // on correctly after deleting an entry. From the poll on, a and c are dangling.
  a->timers().arm(kTimerJ, k64T1);
  c->timers().arm(kTimerJ, k64T1);
  account.time.advance(k64T1);
  account.registry.pollTimers();
  EXPECT_EQ(account.registry.size(), 1u) << "both flagged transactions deleted in one round";
  EXPECT_TRUE(account.registry.containsTransaction(b));
  // This also removes b, which never terminated.
  account.registry.deleteAll();
  EXPECT_EQ(account.registry.size(), 0u);
}

// The list's dump counts its transactions, into the caller's trace scope or
// into one of its own.
TEST(SipTransactions, TheDumpCountsTheTransactions) {
  FakeAccount empty, account;
  // No pointer is kept: constructing the transaction is enough to list it. Both are made before
  // the capture starts, which keeps their own traces out of the comparison.
  new TestTransaction(&account);
  new TestTransaction(&account);
  testing::TraceCapture traces;
  empty.registry.debugDump();
  {
    // The inner block closes this scope before the comparison, since its closing line is among the
    // expected ones.
    CTraces scope("caller");
    account.registry.debugDump(&scope);
  }
  EXPECT_EQ(traces.sameThreadAs("+- CSIPTransactions::debugDump()"),
            (std::vector<std::string>{"+- CSIPTransactions::debugDump()", "0 active transaction(s):", "+-", "+- caller",
                                      "2 active transaction(s):", "+-"}));
}

// The linger is the base's: a subclass's onTimer never sees it, a new
// linger starts the wait again, a cancelled one ends nothing.
TEST(SipTransaction, LingerEndsTheTransactionOnceItsWaitIsOver) {
  FakeAccount account;
  auto* t = new TestTransaction(&account);
  t->lingerThenEnd(1000);
  account.time.advance(600);
  // Restarted at 600 ms, the wait now ends at 1600. The poll at 1200 lies past the first deadline
  // of 1000 and must still end nothing.
  t->lingerThenEnd(1000);
  account.time.advance(600);
  // Polling the transaction itself only flags it. The registry's poll would delete it, and the
  // checks below still read it.
  t->pollTimers();
  EXPECT_FALSE(t->isTerminated()) << "the second linger restarted the wait";
  account.time.advance(400);
  t->pollTimers();
  EXPECT_TRUE(t->isTerminated());
  EXPECT_TRUE(t->fired.empty()) << "the linger reached the subclass";
  EXPECT_FALSE(t->timers().isArmed(kTimerLinger));

  auto* kept = new TestTransaction(&account);
  kept->lingerThenEnd();
  kept->cancelLinger();
  account.time.advance(2 * k64T1);
  account.registry.pollTimers();
  // The registry's round removes t although it was flagged earlier, outside that round. Only the
  // address is used here, as the object is gone.
  EXPECT_FALSE(account.registry.containsTransaction(t));
  EXPECT_TRUE(account.registry.containsTransaction(kept));
  EXPECT_FALSE(kept->isTerminated());
}

TEST(SipTransaction, ReceivedMessagesAndQueues) {
  FakeAccount account;
  auto* t = new TestTransaction(&account);
  const std::string notify = "NOTIFY sip:a@b SIP/2.0\r\nCall-ID: x\r\nContent-Length: 4\r\n\r\nbody";
  auto message = CSIPMessage::fromDatagram(notify);
  ASSERT_NE(message, nullptr);
  // storeReceived() sorts by kind: a request leaves lastResponse() null, and the response stored
  // further down fills it.
  t->storeReceived(*message);
  ASSERT_NE(t->lastReceivedRequest(), nullptr);
  EXPECT_EQ(t->lastResponse(), nullptr);
  t->storeNotification(*message);
  CSIPTransaction::TextPair front;
  // Reading the front copies it out and leaves it queued; removeNotification() takes it off, and
  // answers false once the queue is empty.
  ASSERT_TRUE(t->frontNotification(&front));
  EXPECT_EQ(front.second, "body");
  EXPECT_TRUE(t->removeNotification());
  EXPECT_FALSE(t->removeNotification());
  EXPECT_FALSE(t->frontUserMessage(&front)) << "nothing fills the user-message queue";
  auto response = CSIPMessage::fromDatagram("SIP/2.0 200 OK\r\nCall-ID: x\r\n\r\n");
  ASSERT_NE(response, nullptr);
  t->storeReceived(*response);
  ASSERT_NE(t->lastResponse(), nullptr);
  EXPECT_EQ(t->lastResponse()->getStatusCode(), 200);
  // Without a media session the media operations refuse (encryption keeps
  // its flag and says yes).
  EXPECT_EQ(t->getCodecId(), -1);
  EXPECT_EQ(t->getCodecDesc(), "");
  EXPECT_TRUE(t->enableEncryption(true));
  EXPECT_FALSE(t->detachAudioLine(true));
  EXPECT_FALSE(t->resetVideoStreamEncoder());
}

TEST(SipTransaction, TransfersAndDigitsNeedTheirParts) {
  FakeAccount account;
  auto* t = new TestTransaction(&account);
  EXPECT_FALSE(t->sendDTMF('5')) << "no media session";
  EXPECT_FALSE(t->transferCallEx(nullptr));
  EXPECT_FALSE(t->transferCall("sip:carol@example.com")) << "nothing to transfer yet";
  EXPECT_TRUE(account.sent.empty());
  // A call with its dialog: the blind REFER goes out.
  t->setStoredRequest(request("INVITE"));
  // The REFER is addressed to this target without its angle brackets, not to the remote party's
  // address.
  t->remoteTarget = "<sip:bob@192.0.2.5:5060>";
  t->remoteParty = "<sip:bob@example.com>;tag=b1";
  t->localParty = "<sip:alice@example.com>;tag=a1";
  t->callId = "abc";
  ASSERT_TRUE(t->transferCall("sip:carol@example.com"));
  ASSERT_EQ(account.sent.size(), 1u);
  // rfind() from position 0 can match only at the start, so this checks the beginning of the text.
  EXPECT_EQ(account.sent[0].first.rfind("REFER sip:bob@192.0.2.5:5060 SIP/2.0\r\n", 0), 0u) << account.sent[0].first;
  // The closing bracket is left out of the search, so the URI may carry more after the host.
  EXPECT_NE(account.sent[0].first.find("Refer-To: <sip:carol@example.com"), std::string::npos)
      << account.sent[0].first;
}

TEST(SipTransaction, MessageBodyIsTheMediaSessionsSdp) {
  ::setenv("QUORIX_AUDIO", "virtual", 1);
  FakeAccount account;
  auto* t = new TestTransaction(&account);
  // The request is moved in and not handed back on refusal, so each attempt needs a fresh one.
  EXPECT_EQ(t->prepareMessageBody(request("INVITE")), nullptr) << "no media session";
  t->mediaSession = rtpCreateSessionManager(t, "70 0", "", true);
  ASSERT_NE(t->mediaSession, nullptr);
  auto invite = t->prepareMessageBody(request("INVITE"));
  ASSERT_NE(invite, nullptr);
  const std::string body = invite->getBody();
  EXPECT_EQ(body.rfind("v=0\r\n", 0), 0u) << body;
  // The port is asked of the media library, as the test cannot know in advance which one it took.
  EXPECT_NE(body.find("m=audio " + std::string(rtpGetLocalRTPPort()) + " RTP/AVP 0 8 101"), std::string::npos) << body;
  // The transaction keeps the same text that went into the message, byte for byte.
  EXPECT_EQ(t->localSdp, body);
  // The transaction deletes its media session with itself.
}

}  // namespace
}  // namespace halvek
