// Calls against a scripted peer on 127.0.0.1 with the real media library:
// outgoing calls with every final answer, the ACK, CANCEL before and after a
// provisional answer, a challenge, the peer's BYE; incoming calls with 100
// and 180, the answer repeated until the ACK, CANCEL, a repeated INVITE,
// OPTIONS and requests for no call.
#include "halvek/sip_call.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "halvek/tests/account_fixture.h"
#include "sondel/sondel.h"

namespace halvek {
namespace {

using qxtest::Datagram;
using qxtest::headerOf;
using qxtest::responseTo;

const std::string kOffer =
    "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// Cuts the message at its empty Content-Length line and puts a typed body in its place, so it
// works for requests from inCall as well as for answers. The message has to end with exactly
// "Content-Length: 0" and the empty line. Without them find gives npos, substr keeps the whole
// text, and the new headers land behind the end of the header block. The length is counted from
// the body, so an edited offer stays consistent.
std::string withBody(const std::string& response, const std::string& body) {
  const size_t at = response.find("Content-Length: 0\r\n\r\n");
  return response.substr(0, at) + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// For an answer this yields "SIP/2.0", the text before its first blank, so comparing with a method
// name also proves that the datagram is a request.
std::string methodOf(const std::string& text) { return text.substr(0, text.find(' ')); }

std::string branchOf(const std::string& via) {
  // The value starts 7 characters on, after "branch=". When another parameter follows, as in
  // ";branch=z9hG4bKx;rport", the next semicolon ends it and the result is "z9hG4bKx". When
  // nothing follows, the second find gives npos, the computed length is still huge, and substr
  // stops at the end of the text.
  const size_t at = via.find("branch=");
  return at == std::string::npos ? std::string() : via.substr(at + 7, via.find(';', at) - at - 7);
}

// Each test starts with an account that is already registered for 3600 s, and plays the far end
// itself through the peer's socket. Two kinds of time are in use: the account's timers follow the
// test clock, which moves only when a test advances it, while datagrams, posts and media need real
// time. So a test first lets the account read what was sent and then moves the clock, or a timer
// may fire before the answer that was to stop it.
class CallTest : public qxtest::AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    account = makeAccount();
    registerWithGrant(account, "Expires: 3600\r\n");
    // Drops the reports of the registration. Tests that compare the whole of posts.seen() with the
    // reports of one call, or expect it to be empty, depend on this.
    posts.clear();
  }

  std::vector<int> statesOf(const void* call) { return posts.statesOf(call); }
  // Pumps a while in real time: what the peer sent has been read before the
  // clock moves (each round runs the timers first).
  void settle() {
    // Waits at least 50 ms of real time without touching the test clock. It is for datagrams whose
    // arrival leaves nothing to wait for, such as an ACK or the 200 to our BYE.
    for (int i = 0; i < 50; ++i) {
      pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Compares the call's whole history since the last clear, not just its newest report, so every
  // list has to start with the first report. A surplus or misplaced report before the match makes
  // it fail. One that comes after the match goes unnoticed, which is why several tests read
  // statesOf again at their end.
  bool waitStates(const void* call, const std::vector<int>& expected) {
    return qxtest::pumpUntil([&] { pump(); }, [&] { return statesOf(call) == expected; });
  }
  // Sends the peer's datagram and waits for the account's next one.
  Datagram answer(const std::string& text) {
    // Gives back the first datagram the account sends from now on, or one sent earlier that nobody
    // has read. Each expected datagram must therefore be taken before the next step: a new INVITE
    // gets a 100 here, and its 180 has to be fetched with next().
    peer.send(text, ourAddress);
    return next();
  }
  // An INVITE from the peer for alice.
  std::string invite(const std::string& branch = "z9hG4bKin1", int cseq = 1, const std::string& body = kOffer) {
    // Called twice with the same arguments it builds the same bytes, which is how the tests
    // retransmit an INVITE. The To carries no tag, so the request asks for a new call. Call-ID
    // "in-call-1" and the From tag "bob1" are repeated by inCall, which ties later requests to
    // this call. The Contact names the peer's own port, so requests we send to it come back to the
    // peer.
    const std::string via = "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=" + branch;
    return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: " + via +
           "\r\nFrom: \"Bob\" <sip:bob@example.test>;tag=bob1\r\nTo: <sip:alice@example.test>\r\n"
           "Call-ID: in-call-1\r\nCSeq: " + std::to_string(cseq) + " INVITE\r\nContact: <sip:bob@127.0.0.1:" +
           std::to_string(peer.port()) + ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The peer's call rings, we accept it and the peer acknowledges: the
  // call and our tag.
  void acceptIncoming(CSIPTransaction** call, std::string* ourTag, const std::string& offer = kOffer) {
    // Takes the answers in the order they come: 100 by answer, 180 by the first next, 200 by the
    // second. The function returns void because the ASSERT macros need that, so the results go out
    // through the pointers, and callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when it fails
    // half way.
    answer(invite("z9hG4bKin1", 1, offer));
    const Datagram ringing = next();
    const std::string toValue = headerOf(ringing.text, "To");
    *ourTag = toValue.substr(toValue.find(";tag=") + 5);
    *call = account->transactions().getCallHandle(0);
    ASSERT_NE(*call, nullptr);
    ASSERT_TRUE((*call)->acceptCall());
    next();
    // The ACK of a 2xx is a transaction of its own and so has another branch than the INVITE. It
    // is only sent here; the account has not read it when this returns. A test that moves the
    // clock next has to wait for ackReceived first, or the 200 is repeated.
    peer.send(inCall("ACK", *ourTag, 1, "z9hG4bKack"), ourAddress);
  }
  // A request of the peer inside the incoming call.
  std::string inCall(const std::string& method, const std::string& toTag, int cseq,
                     const std::string& branch = "z9hG4bKin2") {
    // An empty toTag leaves the tag out, as a CANCEL needs, because it repeats the To of the
    // INVITE it cancels. A CANCEL must also be given the INVITE's branch, and so must the ACK of a
    // refusal; the default branch is for new requests in the call. The text ends with an empty
    // Content-Length, so withBody can turn it into a re-INVITE.
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
           ";branch=" + branch + "\r\nFrom: \"Bob\" <sip:bob@example.test>;tag=bob1\r\nTo: <sip:alice@example.test>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: in-call-1\r\nCSeq: " + std::to_string(cseq) + " " +
           method + "\r\nContent-Length: 0\r\n\r\n";
  }

  // Answers our BYE and waits until the call has taken the answer.
  void answerBye(CSIPTransaction* call, const Datagram& bye) {
    // Waiting until the call has stored the answer matters to what follows: if the clock moved
    // while the 200 was still unread, the BYE would be due again and show up as a datagram nobody
    // expects.
    ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
    ASSERT_TRUE(deliver(responseTo(bye.text, 200, "OK"), [&] {
      return call->lastResponse() != nullptr && call->lastResponse()->getCSeqMethod() == "BYE";
    }));
  }

  CSIPAccount* account = nullptr;
};

// Follows one outgoing call through its whole life: ringing, answer, ACK, the peer's BYE and the
// removal of the transaction. The 180 gives the ringing report, and the 200 gives two at once,
// OUTGOING_CALL and CONNECTED. OUTGOING_CALL thus comes with the final answer and not when the
// INVITE is sent.
TEST_F(CallTest, OutgoingCallRingsConnectsAndIsAcknowledged) {
  CSIPTransaction* call = account->createCall("bob", true, false, false);
  ASSERT_NE(call, nullptr);
  const Datagram inviteSent = next();
  ASSERT_EQ(methodOf(inviteSent.text), "INVITE");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // "begins with". The tests use this form for request and status lines.
  EXPECT_EQ(inviteSent.text.rfind("INVITE sip:bob@example.test SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(inviteSent.text.find("m=audio "), std::string::npos) << "our offer";
  EXPECT_EQ(headerOf(inviteSent.text, "Content-Type"), "application/sdp");

  peer.send(responseTo(inviteSent.text, 180, "Ringing"), ourAddress);
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING}));
  // Nothing in this test listens on port 5099. The ACK names it in its request line and yet
  // arrives at the peer's own socket, which shows that the request URI follows the Contact while
  // the datagram goes to the account's usual next hop.
  std::string ok = responseTo(inviteSent.text, 200, "OK", "Contact: <sip:bob@127.0.0.1:5099>\r\n");
  ok = withBody(ok, kOffer);
  const Datagram ack = answer(ok);
  ASSERT_EQ(methodOf(ack.text), "ACK") << ack.text;
  EXPECT_EQ(ack.text.rfind("ACK sip:bob@127.0.0.1:5099 SIP/2.0\r\n", 0), 0u) << "to the 200's Contact";
  // stoul stops at the first character that is no digit, so "1 INVITE" gives 1 and the expected
  // value is "1 ACK": the same number as the INVITE, with the method changed.
  EXPECT_EQ(headerOf(ack.text, "CSeq"), std::to_string(std::stoul(headerOf(inviteSent.text, "CSeq"))) + " ACK");
  EXPECT_EQ(headerOf(ack.text, "Via").find(headerOf(inviteSent.text, "Via").substr(0, 60)), std::string::npos)
      << "the ACK of a 2xx has a branch of its own";
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_OUTGOING_CALL,
                                SIP_NOTIFY_STATE_CONNECTED}));
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 1);
  EXPECT_NE(call->getCodecId(), -1);

  // The peer hangs up: one 200 and one report.
  const std::string bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                          std::to_string(peer.port()) + ";branch=z9hG4bKbye\r\nFrom: " + headerOf(ok, "To") +
                          "\r\nTo: " + headerOf(ok, "From") + "\r\nCall-ID: " + headerOf(ok, "Call-ID") +
                          "\r\nCSeq: 7 BYE\r\nContent-Length: 0\r\n\r\n";
  // Seen from the peer the two sides are swapped: its From is the To of the 200, with its own tag,
  // and its To is our From. The CSeq of 7 needs no relation to ours, since each side of a dialog
  // numbers its own requests.
  const Datagram byeOk = answer(bye);
  EXPECT_EQ(byeOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << byeOk.text;
  EXPECT_EQ(headerOf(byeOk.text, "CSeq"), "7 BYE");
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "answered once";
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_OUTGOING_CALL,
                                SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_DISCONNECTED}));
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
  clock.advance(33000);
  pump();
  // The pointer is only looked up here, not followed. Once the transaction has been removed the
  // object behind it is gone, so nothing may call a method on it any more.
  EXPECT_FALSE(account->transactions().containsTransaction(call)) << "gone 32 s after the end";
}

// Places one call per row and refuses it with that row's status. Each refusal gives OUTGOING_CALL
// and then the report of its kind. After 603 the call is already over; after the other four it
// stays with the application until hangupCall, which adds DISCONNECTED without sending anything.
TEST_F(CallTest, FinalAnswersGiveTheirReportPairs) {
  struct Case {
    int code;
    const char* reason;
    int report;
  };
  const Case cases[] = {{486, "Busy Here", SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY},
                        {404, "Not Found", SIP_NOTIFY_STATE_USER_UNKNOWN},
                        {480, "Temporarily Unavailable", SIP_NOTIFY_STATE_USER_UNAVAILABLE},
                        {403, "Forbidden", SIP_NOTIFY_STATE_INVALID_NUMBER},
                        {603, "Decline", SIP_NOTIFY_STATE_DISCONNECTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CSIPTransaction* call = account->createCall("bob", true, false, false);
    ASSERT_NE(call, nullptr);
    const Datagram inviteSent = next();
    const Datagram ack = answer(responseTo(inviteSent.text, c.code, c.reason));
    ASSERT_EQ(methodOf(ack.text), "ACK");
    // The ACK of a refusal is part of the INVITE's own transaction, so whoever refused can match
    // it only by the same branch. The ACK of a 200 is the opposite case and gets a new one.
    EXPECT_EQ(branchOf(headerOf(ack.text, "Via")), branchOf(headerOf(inviteSent.text, "Via")))
        << "a failure's ACK belongs to the INVITE";
    ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL, c.report}));
    call->hangupCall();
    if (c.report != SIP_NOTIFY_STATE_DISCONNECTED) {
      ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL, c.report, SIP_NOTIFY_STATE_DISCONNECTED}))
          << "the application's hang-up ends it";
    }
    EXPECT_FALSE(peer.receiveSip(30).has_value()) << "nothing to send for a failed call";
  }
}

// A provisional answer has arrived, so the CANCEL may go out at once. It forms a transaction of
// its own with its own repeats, although it shares the INVITE's Via. The test therefore answers
// both: the CANCEL with a 200 and the INVITE with a 487.
TEST_F(CallTest, HangingUpWhileRingingCancels) {
  CSIPTransaction* call = account->createCall("bob", true, false, false);
  const Datagram inviteSent = next();
  peer.send(responseTo(inviteSent.text, 180, "Ringing"), ourAddress);
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING}));
  ASSERT_TRUE(call->hangupCall());
  const Datagram cancel = next();
  ASSERT_EQ(methodOf(cancel.text), "CANCEL");
  EXPECT_EQ(headerOf(cancel.text, "Via"), headerOf(inviteSent.text, "Via")) << "the INVITE's branch";
  // Takes the first two characters, the digit and the blank: "1 INVITE" gives "1 " and then "1
  // CANCEL". This holds as long as the INVITE's number has a single digit.
  EXPECT_EQ(headerOf(cancel.text, "CSeq"), headerOf(inviteSent.text, "CSeq").substr(0, 2) + "CANCEL");
  // Unanswered, the CANCEL goes again.
  clock.advance(500);
  const Datagram again = next();
  EXPECT_EQ(methodOf(again.text), "CANCEL");
  peer.send(responseTo(cancel.text, 200, "OK"), ourAddress);
  const Datagram ack = answer(responseTo(inviteSent.text, 487, "Request Terminated"));
  EXPECT_EQ(methodOf(ack.text), "ACK");
  // The next copy of an unanswered CANCEL would be due well within these 2 s, so silence
  // afterwards shows that the 200 stopped its timer.
  clock.advance(2000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "the CANCEL was answered";
  EXPECT_EQ(statesOf(call).back(), SIP_NOTIFY_STATE_DISCONNECTED);
}

// A CANCEL may not be sent before the far end has given a provisional answer, so the hang-up is
// remembered. The application hears DISCONNECTED at once, while the INVITE is still open on the
// wire and has to be cleaned up later, whichever answer comes.
TEST_F(CallTest, HangingUpBeforeAnyAnswerCancelsWithTheFirstOne) {
  CSIPTransaction* call = account->createCall("bob", true, false, false);
  const Datagram inviteSent = next();
  ASSERT_TRUE(call->hangupCall());
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_DISCONNECTED}));
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no CANCEL before a provisional answer";
  const Datagram cancel = answer(responseTo(inviteSent.text, 180, "Ringing"));
  EXPECT_EQ(methodOf(cancel.text), "CANCEL");
  // The callee answered before the CANCEL arrived: ACK, then BYE.
  const Datagram ack = answer(withBody(responseTo(inviteSent.text, 200, "OK", "Contact: <sip:bob@127.0.0.1:5099>\r\n"), kOffer));
  EXPECT_EQ(methodOf(ack.text), "ACK");
  const Datagram bye = next();
  EXPECT_EQ(methodOf(bye.text), "BYE") << bye.text;
  // Neither the late 180 nor the late 200 adds a report. For the application the call ended with
  // its hang-up, and the ACK and the BYE only finish the exchange with the far end.
  EXPECT_EQ(statesOf(call), (std::vector<int>{SIP_NOTIFY_STATE_DISCONNECTED})) << "never connected";
}

// The challenge ends the first INVITE like any refusal, with an ACK on the same branch. The retry
// is a new transaction: another branch, and a CSeq one higher, so 1 becomes 2. The nonce "n407" in
// its credentials proves that they answer this very challenge.
TEST_F(CallTest, ProxyChallengeIsAnsweredWithANewInvite) {
  CSIPTransaction* call = account->createCall("bob", true, false, false);
  const Datagram inviteSent = next();
  peer.send(responseTo(inviteSent.text, 407, "Proxy Authentication Required",
                       "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n407\"\r\n"),
            ourAddress);
  const Datagram ack = next();
  ASSERT_EQ(methodOf(ack.text), "ACK");
  EXPECT_EQ(branchOf(headerOf(ack.text, "Via")), branchOf(headerOf(inviteSent.text, "Via")));
  const Datagram second = next();
  ASSERT_EQ(methodOf(second.text), "INVITE");
  EXPECT_NE(branchOf(headerOf(second.text, "Via")), branchOf(headerOf(inviteSent.text, "Via")));
  EXPECT_EQ(std::stoul(headerOf(second.text, "CSeq")), std::stoul(headerOf(inviteSent.text, "CSeq")) + 1);
  EXPECT_NE(headerOf(second.text, "Proxy-Authorization").find("nonce=\"n407\""), std::string::npos);
  // A challenge is a matter between the account and the proxy, so the call has nothing to report
  // until the second INVITE gets an answer of its own.
  EXPECT_TRUE(statesOf(call).empty());
}

// Covers the whole way of an incoming INVITE: 100, 180, our 200 and its repeats when no ACK
// arrives. A repeated INVITE gets whatever was answered last, first the 180 and later the
// identical 200, and must not create a second call.
TEST_F(CallTest, IncomingCallRingsAnswersAndRepeatsTheAnswerUntilAcknowledged) {
  const Datagram trying = answer(invite());
  EXPECT_EQ(trying.text.rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << trying.text;
  EXPECT_EQ(headerOf(trying.text, "To").find(";tag="), std::string::npos) << "a 100 names no dialog";
  const Datagram ringing = next();
  EXPECT_EQ(ringing.text.rfind("SIP/2.0 180 Ringing\r\n", 0), 0u) << ringing.text;
  const std::string ourTag = headerOf(ringing.text, "To").substr(headerOf(ringing.text, "To").find(";tag=") + 5);
  ASSERT_FALSE(ourTag.empty());
  ASSERT_EQ(account->transactions().getNumberOfCalls(), 1);
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL}));
  EXPECT_EQ(remotePartyText(call->storedRequest()->getHeader(SIP_HEADER_FROM)), "Bob (bob@example.test)");

  // The same INVITE again gets the last answer again and no new call.
  const Datagram repeated = answer(invite());
  EXPECT_EQ(repeated.text.rfind("SIP/2.0 180 Ringing\r\n", 0), 0u);
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 1);

  ASSERT_TRUE(call->acceptCall());
  const Datagram ok = next();
  ASSERT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok.text;
  EXPECT_EQ(headerOf(ok.text, "Content-Type"), "application/sdp");
  EXPECT_NE(ok.text.find("m=audio "), std::string::npos);
  EXPECT_NE(headerOf(ok.text, "To").find(";tag=" + ourTag), std::string::npos) << "the same tag as the 180";
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED}));
  EXPECT_NE(call->getCodecId(), -1) << "the codec of an incoming call is known";

  // A retransmitted INVITE after the answer gets the same 200.
  const Datagram okAgain = answer(invite());
  // The text is compared as a whole, so the tag, the SDP and each header have to be the same. A
  // newly built 200 with another tag would look like a second dialog to the caller.
  EXPECT_EQ(okAgain.text, ok.text);

  // No ACK: the 200 goes again at 0.5, 1.5, 3.5, 7.5 and 15.5 s, then BYE.
  std::vector<int64_t> resent;
  bool byeSeen = false;
  // Moves the clock in steps of 500 ms, so that each due time falls into a round of its own and t
  // names it. The gaps between the copies double: 500, 1000, 2000, 4000 and 8000 ms add up to 500,
  // 1500, 3500, 7500 and 15500. The loop stops at the BYE, or at 16 s if none comes.
  for (int64_t t = 500; t <= 16000 && !byeSeen; t += 500) {
    clock.advance(500);
    pump();
    // Drains the peer's socket, since one round may bring more than one datagram. The 20 ms are
    // real time and do not count towards the timers.
    while (auto d = peer.receiveSip(20)) {
      if (methodOf(d->text) == "BYE") {
        byeSeen = true;
      } else {
        resent.push_back(t);
      }
    }
  }
  EXPECT_EQ(resent, (std::vector<int64_t>{500, 1500, 3500, 7500, 15500}));
  EXPECT_TRUE(byeSeen);
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                SIP_NOTIFY_STATE_DISCONNECTED}));
}

TEST_F(CallTest, IncomingCallEndsByAckAndBye) {
  std::string ourTag;
  CSIPTransaction* call = nullptr;
  ASSERT_NO_FATAL_FAILURE(acceptIncoming(&call, &ourTag));
  // ackReceived is asked through the class of incoming calls, so the general pointer is cast
  // first; a null result would mean that the handle is not an incoming call.
  auto* incoming = dynamic_cast<CSIPInviteServerTransactionUser*>(call);
  ASSERT_NE(incoming, nullptr);
  // The first repeat of the 200 is due 500 ms after it was sent. Moving the clock by 600 ms before
  // the ACK has been read would send that repeat and fail the check below.
  ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return incoming->ackReceived(); }));
  clock.advance(600);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "acknowledged: no repeat";

  // A CANCEL after the answer only gets its 200.
  const std::string cancel = inCall("CANCEL", "", 1, "z9hG4bKin1");
  // This CANCEL has the right branch but comes too late: the INVITE already has its final answer.
  // The CANCEL is answered for itself and the call stays connected.
  const Datagram cancelOk = answer(cancel);
  EXPECT_EQ(cancelOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no 487 after the answer";
  EXPECT_EQ(statesOf(call).back(), SIP_NOTIFY_STATE_CONNECTED);

  // The number 2 is above the INVITE's 1, as a new request in the dialog needs, and ourTag in the
  // To names our side of it.
  const Datagram byeOk = answer(inCall("BYE", ourTag, 2));
  EXPECT_EQ(byeOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(headerOf(byeOk.text, "CSeq"), "2 BYE");
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "answered once";
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                SIP_NOTIFY_STATE_DISCONNECTED}));
}

// The caller's hold and resume are reported as on the calls we place, each
// re-INVITE answered once.
TEST_F(CallTest, IncomingCallReportsTheCallersHoldAndResume) {
  std::string ourTag;
  CSIPTransaction* call = nullptr;
  ASSERT_NO_FATAL_FAILURE(acceptIncoming(&call, &ourTag));

  // Replacing 0 characters inserts the line in front of "m=audio", so the attribute stands at the
  // session level and applies to the audio because the audio has none of its own. Holding us with
  // sendonly has to be answered with recvonly.
  const std::string heldOffer = std::string(kOffer).replace(kOffer.find("m=audio"), 0, "a=sendonly\r\n");
  const Datagram held = answer(withBody(inCall("INVITE", ourTag, 2, "z9hG4bKre1"), heldOffer));
  EXPECT_EQ(held.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << held.text;
  EXPECT_NE(held.text.find("a=recvonly"), std::string::npos) << held.text;
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "one answer";
  const Datagram resumed = answer(withBody(inCall("INVITE", ourTag, 3, "z9hG4bKre2"), kOffer));
  EXPECT_EQ(resumed.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << resumed.text;
  EXPECT_EQ(resumed.text.find("a=recvonly"), std::string::npos) << resumed.text;
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD, SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD}));
  // The re-INVITEs carry our tag and so belong to the existing call at index 0. A handle at index
  // 1 would mean that one of them was taken for a new call.
  EXPECT_EQ(account->transactions().getCallHandle(1), nullptr) << "a re-INVITE became a call";
}

// RTP packets (version 2; not the pings) that reach sink within ms, up to
// count.
size_t rtpPackets(qxtest::ScriptedPeer& sink, size_t count, int ms) {
  // Media runs on real time, so the deadline comes from the steady clock and not from the test
  // clock. Each wait gets only what is left, and a datagram that is no RTP uses up time without
  // being counted. The result is below count when the time runs out first.
  size_t n = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (n < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const std::optional<Datagram> d = sink.receive(static_cast<int>(left.count()));
    if (!d) break;
    // The fixed RTP header has 12 bytes, and the top two bits of its first byte hold the version.
    // A first byte of 0x80 masked with 0xC0 stays 0x80, which is version 2; one of 0x00 gives 0
    // and is skipped.
    if (d->text.size() >= 12 && (static_cast<unsigned char>(d->text[0]) & 0xC0) == 0x80) ++n;
  }
  return n;
}

// As callee we hold and resume; the caller's answers to our re-INVITEs
// steer our media: an answer that holds us (sendonly) stops it, one that
// takes it (sendrecv) starts it again.
TEST_F(CallTest, AnswersToTheCalleesReinvitesSteerItsMedia) {
  qxtest::ScriptedPeer sink;  // the caller's RTP port
  // Puts the sink's real port in place of 40000, so that our media arrives where the test can
  // count it. The direction is appended behind the last audio line and applies to the audio alone.
  const auto offer = [&](const std::string& direction) {
    std::string text = kOffer;
    text.replace(text.find("40000"), 5, std::to_string(sink.port()));
    return text + "a=" + direction + "\r\n";
  };
  std::string ourTag;
  CSIPTransaction* call = nullptr;
  ASSERT_NO_FATAL_FAILURE(acceptIncoming(&call, &ourTag, offer("sendrecv")));
  // This is the baseline for the steps below. Had no media flowed at the start, the later checks
  // for silence would pass without proving anything.
  ASSERT_EQ(rtpPackets(sink, 5, 3000), 5u) << "no media once answered";
  struct Step {
    bool hold;
    const char* answered;
    bool media;  // afterwards
  };
  // In each row the peer's answer decides together with our own wish. The second row is the
  // telling one: we resume, but the answer says sendonly, so the caller holds us and our media
  // must stay off. Only the last row, a resume answered with sendrecv, opens it again.
  const Step steps[] = {{true, "recvonly", false},
                        {false, "sendonly", false},  // the caller holds us meanwhile
                        {true, "inactive", false},
                        {false, "sendrecv", true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.hold ? "hold" : "unhold") + ", answered " + step.answered);
    ASSERT_TRUE(step.hold ? call->holdCall(nullptr, 0) : call->unholdCall());
    const Datagram reinvite = next();
    ASSERT_EQ(methodOf(reinvite.text), "INVITE") << reinvite.text;
    const Datagram ack = answer(withBody(responseTo(reinvite.text, 200, "OK"), offer(step.answered)));
    ASSERT_EQ(methodOf(ack.text), "ACK") << ack.text;
    if (step.media) {
      EXPECT_EQ(rtpPackets(sink, 5, 3000), 5u) << "no media after the answer took it";
    } else {
      // Packets sent before the answer took effect may still lie in the socket. They are read away
      // for up to 300 ms, so that the 500 ms after that judge only what was sent later.
      rtpPackets(sink, 1000, 300);  // what was under way
      EXPECT_EQ(rtpPackets(sink, 1, 500), 0u) << "media after the answer held it";
    }
    clock.advance(600);  // the markers clear 500 ms after the ACK
    pump();
  }
}

// Here the CANCEL, found by the INVITE's branch, comes while the call still rings. It produces two
// answers that differ in their CSeq: a 200 for "1 CANCEL" and a 487 for "1 INVITE". The call ends
// without ever having been connected.
TEST_F(CallTest, IncomingCallCancelledBeforeTheAnswer) {
  answer(invite());
  next();  // 180
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  const Datagram cancelOk = answer(inCall("CANCEL", "", 1, "z9hG4bKin1"));
  EXPECT_EQ(cancelOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << cancelOk.text;
  EXPECT_EQ(headerOf(cancelOk.text, "CSeq"), "1 CANCEL");
  const Datagram terminated = next();
  EXPECT_EQ(terminated.text.rfind("SIP/2.0 487 ", 0), 0u) << terminated.text;
  EXPECT_EQ(headerOf(terminated.text, "CSeq"), "1 INVITE");
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_DISCONNECTED}));
  // A CANCEL with another branch cancels nothing.
  EXPECT_FALSE(call->matchRequest(*CSIPMessage::fromDatagram(inCall("CANCEL", "", 1, "z9hG4bKother"))));
}

// The registrar routes calls to us as long as it holds our binding, and a
// refresh leaves that binding alone: a call that comes while the refresh
// waits for its challenge, while the challenged REGISTER waits for its
// answer, and after a refresh that went unanswered rings; once the grant
// has run out it is refused.
TEST_F(CallTest, CallsDuringARefreshRingUntilTheGrantRunsOut) {
  // A new call from the peer: the status of our first answer. One that
  // rings is cancelled again, so that it holds no audio line.
  int calls = 0;
  // Each use gets its own Call-ID and branch, for instance "refresh-sent-1" with "z9hG4bK1r", so
  // it counts as a new call and not as a repeat. The result is 100 for a call that rang, which is
  // then cancelled and acknowledged completely, or else the status of the refusal. Everything the
  // account sent for a ringing call has been read when this returns, so the next datagram belongs
  // to the caller's next step.
  const auto firstAnswer = [&](const std::string& name) {
    const std::string callId = "refresh-" + name + "-" + std::to_string(++calls);
    const std::string branch = "z9hG4bK" + std::to_string(calls) + "r";
    std::string text = invite(branch);
    text.replace(text.find("in-call-1"), 9, callId);
    const Datagram first = answer(text);
    if (first.text.rfind("SIP/2.0 100 ", 0) != 0) {
      const auto refusal = CSIPMessage::fromDatagram(first.text);
      // A request in place of an answer, such as a repeated REGISTER left unread, has no status
      // code. It is reported with its text here, since the bare number 0 would say little about
      // what went wrong.
      if (!refusal || refusal->getStatusCode() == 0) ADD_FAILURE() << "not an answer:\n" << first.text;
      return refusal ? refusal->getStatusCode() : 0;
    }
    const Datagram ringing = next();
    EXPECT_EQ(ringing.text.rfind("SIP/2.0 180 ", 0), 0u) << ringing.text;
    CSIPTransaction* call = nullptr;
    // Looks the call up by Call-ID and not by index, because calls cancelled earlier may still be
    // in the list.
    for (int i = 0; i < account->transactions().getNumberOfCalls(); ++i) {
      CSIPTransaction* c = account->transactions().getCallHandle(i);
      if (c->storedRequest() != nullptr && c->storedRequest()->getHeader(SIP_HEADER_CALL_ID) == callId) call = c;
    }
    EXPECT_NE(call, nullptr);
    std::string cancel = inCall("CANCEL", "", 1, branch);
    cancel.replace(cancel.find("in-call-1"), 9, callId);
    EXPECT_EQ(answer(cancel).text.rfind("SIP/2.0 200 ", 0), 0u);
    const Datagram terminated = next();
    EXPECT_EQ(terminated.text.rfind("SIP/2.0 487 ", 0), 0u) << terminated.text;
    const std::string to = headerOf(terminated.text, "To");
    // The ACK of the 487 needs our tag, taken from the 487's To, and the INVITE's branch, since it
    // acknowledges a refusal.
    std::string ack = inCall("ACK", to.substr(to.find(";tag=") + 5), 1, branch);
    ack.replace(ack.find("in-call-1"), 9, callId);
    peer.send(ack, ourAddress);
    // Acknowledged before the clock moves on: the 487 is not sent again.
    EXPECT_TRUE(qxtest::pumpUntil([&] { pump(); },
                                  [&] {
                                    // The transaction is looked up before its state is read. If it
                                    // has been removed already, the left side is true and the
                                    // pointer is not followed.
                                    return !account->transactions().containsTransaction(call) ||
                                           call->state() == SIP_TRANSACTIONSTATE_CONFIRMED;
                                  }));
    return 100;
  };
  constexpr int kRings = 100;
  constexpr int kRefused = 404;

  // A preferred interval below the grant refreshes at once.
  account->setPreferredRegisterInterval(60);
  const Datagram refresh = next();
  ASSERT_EQ(refresh.text.rfind("REGISTER ", 0), 0u) << refresh.text;
  // The account is no longer in the state REGISTERED, and still the calls below have to ring. What
  // decides is the time left on the binding, not the state of the registration.
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_REGISTERING);
  EXPECT_EQ(firstAnswer("sent"), kRings);
  peer.send(responseTo(refresh.text, 401, "Unauthorized",
                       "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n"),
            ourAddress);
  const Datagram challenged = next();
  ASSERT_FALSE(headerOf(challenged.text, "Authorization").empty()) << challenged.text;
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_REGISTERING);
  EXPECT_EQ(firstAnswer("challenged"), kRings);
  ASSERT_TRUE(deliver(responseTo(challenged.text, 200, "OK", "Expires: 3600\r\n"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
  // The grant of 3600 s in milliseconds. It is exact because the test clock has not moved since
  // the 200 was read, so the new grant starts at its full length.
  EXPECT_EQ(account->bindingRemainingMs(), 3600000);

  // The next refresh goes unanswered: the application hears of the error,
  // the registrar still holds the last grant.
  clock.advance(account->reRegisterRemainingMs());
  // Moving the clock by the time left until the next refresh makes the REGISTER due at once. It is
  // read here and deliberately left unanswered.
  ASSERT_EQ(next().text.rfind("REGISTER ", 0), 0u);
  posts.clear();
  // Its copies stop with timer F; the transaction is gone a little later.
  for (int64_t ms = 0; ms < 40000; ms += 500) {
    // 80 steps of 500 ms make 40 s, which is past the 32 s after which an unanswered request is
    // given up.
    clock.advance(500);
    pump();
  }
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTER_ERROR));
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_UNREGISTERED);
  // Reads away the copies of the REGISTER that piled up in the loop. Left in the socket, the first
  // of them would be taken for the answer to the next INVITE.
  while (peer.receiveSip(5)) {
  }
  EXPECT_EQ(firstAnswer("failed"), kRings);

  // Goes to the last millisecond of the grant. With 1 ms left the call still rings, and after the
  // next step the remaining time is 0 and the same kind of call gets a 404, so the border itself
  // belongs to the time after the grant.
  clock.advance(account->bindingRemainingMs() - 1);
  EXPECT_EQ(firstAnswer("last-moment"), kRings);
  clock.advance(1);
  EXPECT_EQ(account->bindingRemainingMs(), 0);
  EXPECT_EQ(firstAnswer("grant-over"), kRefused);

  // A de-registration gives the binding back at once.
  registerWithGrant(account, "Expires: 3600\r\n");
  ASSERT_GT(account->bindingRemainingMs(), 0);
  ASSERT_NE(account->registerAccount(false), nullptr);
  // A binding given back reads -1, while one that ran out reads 0. The value changes as soon as
  // the de-registration is started, before the registrar has answered it.
  EXPECT_EQ(account->bindingRemainingMs(), -1);
  const Datagram goodbye = next();
  ASSERT_TRUE(
      deliver(responseTo(goodbye.text, 200, "OK"), [&] { return account->state() == SIP_ACCOUNT_STATE_UNREGISTERED; }));
  EXPECT_EQ(firstAnswer("unregistered"), kRefused);
}

TEST_F(CallTest, RejectedCallSends486AndTheAckConfirms) {
  answer(invite());
  const Datagram ringing = next();
  const std::string toValue = headerOf(ringing.text, "To");
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(call->rejectCall());
  const Datagram busy = next();
  EXPECT_EQ(busy.text.rfind("SIP/2.0 486 ", 0), 0u) << busy.text;
  // Unlike the ACK in acceptIncoming, this one acknowledges a refusal, so it has to reuse the
  // INVITE's branch "z9hG4bKin1" to be matched with the 486 and to confirm the transaction.
  peer.send(inCall("ACK", toValue.substr(toValue.find(";tag=") + 5), 1, "z9hG4bKin1"), ourAddress);
  ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return call->state() == SIP_TRANSACTIONSTATE_CONFIRMED; }));
  EXPECT_EQ(statesOf(call), (std::vector<int>{SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_DISCONNECTED}));
}

// Requests that need no call: an OPTIONS is answered with what we allow and where we are reached,
// and a BYE whose tag fits no dialog gets a 481.
TEST_F(CallTest, OptionsAndRequestsForNoCall) {
  const std::string options = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                              std::to_string(peer.port()) +
                              ";branch=z9hG4bKopt\r\nFrom: <sip:probe@example.test>;tag=p1\r\nTo: "
                              "<sip:alice@example.test>\r\nCall-ID: opt-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  const Datagram ok = answer(options);
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_FALSE(headerOf(ok.text, "Allow").empty());
  EXPECT_FALSE(headerOf(ok.text, "Contact").empty());

  const Datagram unknown = answer(inCall("BYE", "nosuch", 3));
  EXPECT_EQ(unknown.text.rfind("SIP/2.0 481 ", 0), 0u) << unknown.text;
  // Answered transactions are kept for a while so that repeats can be answered. 40 s is beyond the
  // 32 s of that time, so the list has to be empty afterwards.
  clock.advance(40000);
  pump();
  EXPECT_EQ(account->transactions().size(), 0u) << "nothing left behind";
}

TEST(RemoteParty, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string header;
    std::string text;
  };
  // The rule behind the rows: a name is followed by the address in parentheses, an address without
  // a name stands alone, and a name that begins with Anonymous hides the address. A quote that is
  // never closed gives an empty text. The row with a NUL needs the s suffix, since a plain literal
  // would end at that byte. Its two blanks are the NUL shown as one and the separator before the
  // address.
  const Case cases[] = {
      {"\"Bob\" <sip:bob@h>;tag=1", "Bob (bob@h)"},
      {"Anonymous <sip:anonymous@anonymous.invalid>", "Anonymous"},
      {"\"Anonymous\" <sip:x@y>", "Anonymous"},
      {"<sip:carol@example.test>", "carol@example.test"},
      // A bare address: its ";tag" is the header's, not the address's.
      {"sip:alice@foreign.test;tag=ft1", "alice@foreign.test"},
      {"SIP:alice@foreign.test", "alice@foreign.test"},
      {"<sip:alice@foreign.test;user=phone>;tag=2", "alice@foreign.test;user=phone"},
      {"Alice Example <sip:alice@foreign.test>;tag=3", "Alice Example (alice@foreign.test)"},
      {"\"Alice \\\"Al\\\" Example\" <sip:alice@foreign.test>", "Alice \"Al\" Example (alice@foreign.test)"},
      {"<tel:+4930123>", "tel:+4930123"},
      {"\"Alice <sip:alice@foreign.test>;tag=4", ""},
      {"", ""},
      // Control characters show as blanks: an escaped NUL never ends the
      // text before the address.
      {"\"+1 555 0100\\\0\" <sip:evil@lab.test>;tag=t23"s, "+1 555 0100  (evil@lab.test)"},
      {"\"a\\\x1B[2Jb\\\tc\" <sip:evil@lab.test>", "a [2Jb c (evil@lab.test)"},
      // A name's parentheses become brackets: the text's first "(" opens
      // the address, which is what the display and the history show.
      {"\"Bank (+1 555 0100) Support\" <sip:evil@lab.test>", "Bank [+1 555 0100] Support (evil@lab.test)"},
      {"\"Anonymous (+1 555 0100)\" <sip:evil@lab.test>", "Anonymous [+1 555 0100]"},
      {"Bank) (x <sip:evil@lab.test>", "Bank] [x (evil@lab.test)"},
      {"<sip:1(555)0100@lab.test>", "1(555)0100@lab.test"},
  };
  for (const Case& c : cases) EXPECT_EQ(remotePartyText(c.header), c.text) << c.header;
}

// Over the result's room the name gives way (cut at its end), then the
// address (cut in its middle, so its host stays); each cut is marked with
// an ellipsis and never splits a UTF-8 character.
TEST(RemoteParty, LongTextsKeepTheAddress) {
  // The ellipsis is one character but 3 bytes in UTF-8, and the limits below count bytes.
  const std::string e = "\xE2\x80\xA6";
  struct Case {
    const char* what;
    std::string header;
    size_t max;
    std::string text;
  };
  // "Bob Smith (bob@h)" has 17 bytes. With room for 16, the 8 bytes of " (bob@h)" stay, 3 go to
  // the ellipsis and 5 are left for "Bob S". With 18 bytes for the long address, "Bob (" and ")"
  // take 6 and the ellipsis 3; the remaining 9 hold "0123" and "@host". In the last row 3 bytes
  // are left for the name, but a second two-byte letter does not fit after the first, so the text
  // ends up at 11 bytes, not 12.
  const Case cases[] = {
      {"fits", "\"Bob Smith\" <sip:bob@h>", 17, "Bob Smith (bob@h)"},
      {"name cut", "\"Bob Smith\" <sip:bob@h>", 16, "Bob S" + e + " (bob@h)"},
      {"address cut in its middle", "\"Bob\" <sip:0123456789@host>", 18, "Bob (0123" + e + "@host)"},
      {"bare address cut in its middle", "<sip:0123456789@host>", 12, "0123" + e + "@host"},
      {"anonymous name cut", "\"Anonymous caller\" <sip:x@y>", 12, "Anonymous" + e},
      {"no character split", "\"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\" <sip:a@b>", 12, "\xC3\xA9" + e + " (a@b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(remotePartyText(c.header, c.max), c.text);
    EXPECT_LE(remotePartyText(c.header, c.max).size(), c.max);
  }

  // Names and user parts of kilobytes: the address is there, within the
  // export's room.
  const struct {
    std::string header, end;
  } longOnes[] = {
      {"\"" + std::string(4100, 'N') + "\" <sip:evil@lab.test>;tag=t1", " (evil@lab.test)"},
      {"\"" + std::string(10240, 'N') + "\" <sip:evil@lab.test>;tag=t2", " (evil@lab.test)"},
      {std::string(10240, 'N') + " <sip:evil@lab.test>;tag=t3", " (evil@lab.test)"},
      {"<sip:" + std::string(10240, '5') + "@lab.test>;tag=t4", "5555@lab.test"},
  };
  for (const auto& c : longOnes) {
    const std::string text = remotePartyText(c.header);
    EXPECT_LE(text.size(), kRemotePartyTextMax);
    // The lower bound catches a cut that throws away far more than it must: a text that was too
    // long has to fill the room but for 3 bytes at most.
    EXPECT_GE(text.size(), kRemotePartyTextMax - 3);
    ASSERT_GE(text.size(), c.end.size());
    EXPECT_EQ(text.substr(text.size() - c.end.size()), c.end) << text.substr(0, 40);
    EXPECT_NE(text.find(e), std::string::npos);
  }
}

// The display text of the RFC 4475 messages' From and To values: escaped
// control bytes (intmeth's BEL, NUL and DEL) show as blanks and the address
// still follows; odd schemes stay; an unclosed quote gives nothing.
TEST(Torture, RemotePartyTextsOfTheMessages) {
  // The directory comes from a macro that the build has to define. If a file is missing there, the
  // read gives an empty text and the test says so before it parses anything.
  const std::filesystem::path dir = QX_TORTURE_DIR;
  struct Case {
    const char* file;
    int header;
    const char* text;
  };
  const Case cases[] = {
      {"intmeth.dat", SIP_HEADER_TO,
       "BEL:  NUL:  DEL:  (1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com)"},
      {"intmeth.dat", SIP_HEADER_FROM, "token1~` token2'+_ token3*%!.- (mundane@example.com)"},
      {"wsinv.dat", SIP_HEADER_FROM, "J Rosenberg \\\" (jdrosen@example.com)"},
      {"esc01.dat", SIP_HEADER_FROM, "I%20have%20spaces@example.net"},
      {"esc02.dat", SIP_HEADER_FROM, "%Z%45 (resource@example.com)"},
      {"lwsdisp.dat", SIP_HEADER_FROM, "caller (caller@example.com)"},
      {"unksm2.dat", SIP_HEADER_FROM, "http://www.example.com"},
      {"inv2543.dat", SIP_HEADER_FROM, "+13035551111@ift.client.example.net;user=phone"},
      {"baddn.dat", SIP_HEADER_FROM, "Bell, Alexander (a.g.bell@example.com)"},
      {"quotbal.dat", SIP_HEADER_TO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + SIPHeaderTable[c.header].name);
    std::ifstream in(dir / c.file, std::ios::binary);
    // Binary mode keeps the line ends and control bytes as they are, which is what these messages
    // are about. The extra parentheses around the first iterator keep the line from being read as
    // the declaration of a function.
    std::string wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(wire.empty()) << "the RFC 4475 messages are missing at " << dir;
    if (std::string_view(c.file) == "baddn.dat") wire += "\r\n";  // this copy lacks the empty line
    const auto m = CSIPMessage::fromDatagram(wire);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(remotePartyText(m->getHeader(c.header)), c.text);
  }
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// A MESSAGE and a REFER that name no call of ours each get a transaction of their own. The text is
// accepted and reported to the application, while the REFER is declined with 603. After 40 s
// neither may be left in the list.
TEST_F(CallTest, MessageAndReferOutsideACallReachTheirTransactions) {
  const std::string message = "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                              std::to_string(peer.port()) +
                              ";branch=z9hG4bKmsg\r\nFrom: <sip:bob@example.test>;tag=m1\r\nTo: "
                              "<sip:alice@example.test>\r\nCall-ID: msg-1\r\nCSeq: 1 MESSAGE\r\nContent-Type: "
                              "text/plain\r\nContent-Length: 5\r\n\r\nhello";
  const Datagram ok = answer(message);
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok.text;
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_USER_MESSAGE));
  // Sends the identical bytes, as a sender does whose 200 was lost, and expects the answer again
  // in place of silence.
  const Datagram again = answer(message);
  EXPECT_EQ(again.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << "a repeat is answered again";

  const std::string refer = "REFER sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                            std::to_string(peer.port()) +
                            ";branch=z9hG4bKref\r\nFrom: <sip:bob@example.test>;tag=r1\r\nTo: "
                            "<sip:alice@example.test>\r\nCall-ID: ref-1\r\nCSeq: 1 REFER\r\nRefer-To: "
                            "<sip:carol@example.test>\r\nContent-Length: 0\r\n\r\n";
  const Datagram referAnswer = answer(refer);
  EXPECT_EQ(referAnswer.text.rfind("SIP/2.0 603 ", 0), 0u) << referAnswer.text;
  clock.advance(40000);
  pump();
  EXPECT_EQ(account->transactions().size(), 0u) << "both end";
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// An outgoing call brought up to CONNECTED; the 200 is kept.
struct Connected {
  // The texts are kept because later requests are derived from them: fromPeer takes both parties
  // with their tags and the Call-ID from ok, and invite serves to compare branches.
  CSIPTransaction* call = nullptr;
  std::string invite, ok;
};

class ConnectedCallTest : public CallTest {
 protected:
  // Answers the INVITE with a 200 straight away, without ringing, so the history starts with
  // OUTGOING_CALL and CONNECTED; tests built on this begin their lists with those two. The checks
  // are EXPECT because an ASSERT cannot be used in a function that returns a value.
  Connected connect(const std::string& sdp = kOffer) {
    Connected c;
    c.call = account->createCall("bob", true, false, false);
    EXPECT_NE(c.call, nullptr);
    c.invite = next().text;
    c.ok = withBody(responseTo(c.invite, 200, "OK", "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n"), sdp);
    answer(c.ok);  // the ACK
    EXPECT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED}));
    return c;
  }
  // A request of the peer inside the outgoing call c.
  std::string fromPeer(const Connected& c, const std::string& method, int cseq, const std::string& extra = "",
                       const std::string& body = "") {
    // The branch is made of the method and the number, so NOTIFY with 6 gets "z9hG4bKNOTIFY6". The
    // same pair again is a retransmission, and a new number is a new request. Whatever is passed
    // as extra has to end with a line break, since the Content-Length follows it directly.
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
           ";branch=z9hG4bK" + method + std::to_string(cseq) + "\r\nFrom: " + headerOf(c.ok, "To") +
           "\r\nTo: " + headerOf(c.ok, "From") + "\r\nCall-ID: " + headerOf(c.ok, "Call-ID") + "\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  // The transferee's NOTIFY of a transfer's progress.
  std::string progress(const Connected& c, int cseq, const std::string& state, const std::string& frag) {
    // Without a body there is no Content-Type either. This is how a NOTIFY that ends the
    // subscription without telling any outcome is built.
    const std::string type = frag.empty() ? "" : "Content-Type: message/sipfrag;version=2.0\r\n";
    return fromPeer(c, "NOTIFY", cseq, "Event: refer\r\nSubscription-State: " + state + "\r\n" + type, frag);
  }
};

// A hold and a resume are each a complete re-INVITE with its ACK inside the existing dialog. The
// expected list grows by one report per exchange, so each comparison also proves that the earlier
// steps were not reported twice.
TEST_F(ConnectedCallTest, HoldAndUnholdByReinvite) {
  Connected c = connect();
  ASSERT_TRUE(c.call->holdCall(nullptr, 0));
  const Datagram hold = next();
  ASSERT_EQ(methodOf(hold.text), "INVITE");
  EXPECT_EQ(hold.text.rfind("INVITE sip:bob@127.0.0.1:", 0), 0u) << "to the peer's Contact";
  EXPECT_NE(branchOf(headerOf(hold.text, "Via")), branchOf(headerOf(c.invite, "Via")));
  // Both ways to express a hold in SDP are accepted here, the zero address and sendonly. The
  // resume below must show neither of them.
  EXPECT_TRUE(hold.text.find("c=IN IP4 0.0.0.0") != std::string::npos ||
              hold.text.find("a=sendonly") != std::string::npos)
      << hold.text;
  EXPECT_FALSE(c.call->holdCall(nullptr, 0)) << "one hold exchange at a time";
  const Datagram ack = answer(withBody(responseTo(hold.text, 200, "OK"), kOffer));
  EXPECT_EQ(methodOf(ack.text), "ACK");
  std::vector<int> expected = {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_CALL_ON_HOLD};
  ASSERT_TRUE(waitStates(c.call, expected));
  clock.advance(600);  // the markers clear 500 ms after the ACK
  pump();
  ASSERT_TRUE(c.call->unholdCall());
  const Datagram unhold = next();
  EXPECT_EQ(methodOf(unhold.text), "INVITE");
  EXPECT_EQ(unhold.text.find("a=sendonly"), std::string::npos) << unhold.text;
  EXPECT_EQ(unhold.text.find("c=IN IP4 0.0.0.0"), std::string::npos) << unhold.text;
  answer(withBody(responseTo(unhold.text, 200, "OK"), kOffer));
  expected.push_back(SIP_NOTIFY_STATE_CALL_UN_HOLD);
  ASSERT_TRUE(waitStates(c.call, expected));
}

// What the final answer to a request of ours in a call, or no answer at
// all (0), makes of the call.
TEST(DialogFate, Table) {
  struct Case {
    const char* method;
    int status;
    DialogFate fate;
  };
  // The rows follow one pattern for INVITE and REFER: 408 and silence end the call with a BYE, 481
  // ends it without one, and other refusals such as 488, 491 or 603 leave it as it was. For BYE
  // and CANCEL none of the listed outcomes ends anything, because a request that is itself meant
  // to finish something must not set off another ending.
  const Case cases[] = {
      {"INVITE", 200, DialogFate::kGoesOn},       {"INVITE", 491, DialogFate::kGoesOn},
      {"INVITE", 488, DialogFate::kGoesOn},       {"INVITE", 500, DialogFate::kGoesOn},
      {"INVITE", 408, DialogFate::kEndsWithBye},  {"INVITE", 0, DialogFate::kEndsWithBye},
      {"INVITE", 481, DialogFate::kEndsQuietly},  {"REFER", 408, DialogFate::kEndsWithBye},
      {"REFER", 481, DialogFate::kEndsQuietly},   {"REFER", 0, DialogFate::kEndsWithBye},
      {"REFER", 603, DialogFate::kGoesOn},        {"BYE", 408, DialogFate::kGoesOn},
      {"BYE", 481, DialogFate::kGoesOn},          {"BYE", 0, DialogFate::kGoesOn},
      {"CANCEL", 481, DialogFate::kGoesOn},       {"CANCEL", 0, DialogFate::kGoesOn},
  };
  for (const Case& c : cases) EXPECT_EQ(dialogFateAfter(c.method, c.status), c.fate) << c.method << " " << c.status;
}

// A far end that vanished: our hold re-INVITE is answered 408 (a proxy's
// timeout) or 481 (no such dialog there), or not at all. The call ends at
// once, the application is told and the call's line is free; a BYE goes
// for the 408 and the silence (something on the way may still hold the
// dialog), none for the 481. Unanswered, the re-INVITE is sent again
// until 32 s have passed.
struct VanishedPeer {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  int status;  // 0: no answer at all
  bool bye;
};

// The base class is already a test fixture, so only the parameter interface is added; deriving
// from TestWithParam would bring in the test class a second time.
class VanishedPeerTest : public ConnectedCallTest, public ::testing::WithParamInterface<VanishedPeer> {};

TEST_P(VanishedPeerTest, TheHoldsFailureEndsTheCall) {
  const VanishedPeer& p = GetParam();
  Connected c = connect();
  ASSERT_TRUE(c.call->holdCall(nullptr, 0));
  const Datagram hold = next();
  ASSERT_EQ(methodOf(hold.text), "INVITE");
  // On a call we placed, CALL_ON_HOLD is reported before the re-INVITE has any answer. The list is
  // waited for here, ahead of the failure, and only DISCONNECTED may follow it.
  std::vector<int> expected = {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_CALL_ON_HOLD};
  ASSERT_TRUE(waitStates(c.call, expected));
  if (p.status == 0) {
    int repeats = 0;
    int64_t waited = 0;
    // Runs up to one step before the give-up. With 32000 ms the last round starts at 31000 and
    // leaves waited at 31500; the advance after the loop adds the missing 500. Moving the clock
    // past the limit in one go would not show that the call still stands just before it.
    for (; waited + 500 < k64T1; waited += 500) {
      clock.advance(500);
      pump();
      while (const auto again = peer.receiveSip(2)) {
        EXPECT_EQ(again->text, hold.text) << "the same re-INVITE again";
        ++repeats;
      }
    }
    // With gaps that double from 500 ms, copies fall at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s.
    // Asking for at least five leaves room for the last one, close to the limit.
    EXPECT_GE(repeats, 5) << "T1, 2T1, 4T1 ... within 32 s";
    EXPECT_EQ(statesOf(c.call), expected) << "the call stands while the re-INVITE may still be answered";
    clock.advance(k64T1 - waited);
  } else {
    const Datagram ack = answer(responseTo(hold.text, p.status, p.status == 408 ? "Request Timeout" : "No Dialog"));
    EXPECT_EQ(methodOf(ack.text), "ACK") << ack.text;
  }
  expected.push_back(SIP_NOTIFY_STATE_DISCONNECTED);
  ASSERT_TRUE(waitStates(c.call, expected));
  // The call no longer counts although its BYE may still be waiting for an answer, so the
  // application can use the line again at once.
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
  if (p.bye) {
    const Datagram bye = next();
    ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
    EXPECT_EQ(headerOf(bye.text, "Call-ID"), headerOf(c.ok, "Call-ID"));
    answerBye(c.call, bye);
  }
  pump();
  EXPECT_FALSE(peer.receiveSip(100).has_value()) << "nothing more";
  EXPECT_EQ(statesOf(c.call), expected);
}

// Makes three separate tests out of one body, with names that end in Timeout408, NoDialog481 and
// NoAnswer.
INSTANTIATE_TEST_SUITE_P(Answers, VanishedPeerTest,
                         ::testing::Values(VanishedPeer{"Timeout408", 408, true}, VanishedPeer{"NoDialog481", 481, false},
                                           VanishedPeer{"NoAnswer", 0, true}),
                         [](const ::testing::TestParamInfo<VanishedPeer>& info) { return info.param.name; });

// The same for a call we answered, whose caller vanished, and for a
// REFER that meets a dialog its peer no longer knows.
TEST_F(CallTest, AnIncomingCallWhoseCallerVanishedEndsWithTheHoldsTimeout) {
  CSIPTransaction* call = nullptr;
  std::string ourTag;
  ASSERT_NO_FATAL_FAILURE(acceptIncoming(&call, &ourTag));
  ASSERT_TRUE(call->holdCall(nullptr, 0));
  const Datagram hold = next();
  ASSERT_EQ(methodOf(hold.text), "INVITE") << hold.text;
  peer.send(responseTo(hold.text, 100, "Trying"), ourAddress);
  // The 100 has to be read before the clock jumps, or the jump would be taken as silence and the
  // call would be given up.
  settle();
  clock.advance(k64T1 + 1000);
  pump();
  EXPECT_FALSE(peer.receiveSip(100).has_value()) << "a provisional answer stops the retransmissions and the give-up";
  const Datagram ack = answer(responseTo(hold.text, 408, "Request Timeout"));
  EXPECT_EQ(methodOf(ack.text), "ACK") << ack.text;
  const Datagram bye = next();
  ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
  EXPECT_EQ(headerOf(bye.text, "Call-ID"), "in-call-1");
  // There is no CALL_ON_HOLD in this list, unlike in the test for a call we placed: on an incoming
  // call the hold is not reported when the re-INVITE goes out, and this one was refused.
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                SIP_NOTIFY_STATE_DISCONNECTED}));
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
}

TEST_F(ConnectedCallTest, AReferTheFarEndKnowsNoDialogForEndsTheCall) {
  Connected c = connect();
  ASSERT_TRUE(c.call->transferCall("carol"));
  const Datagram refer = next();
  ASSERT_EQ(methodOf(refer.text), "REFER");
  peer.send(responseTo(refer.text, 481, "Call/Transaction Does Not Exist"), ourAddress);
  // The refused transfer is reported first and the end of the call second. The same 481 thus tells
  // the application both what became of its request and that the dialog is gone.
  ASSERT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                  SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED, SIP_NOTIFY_STATE_DISCONNECTED}));
  pump();
  EXPECT_FALSE(peer.receiveSip(100).has_value()) << "no BYE into a dialog the far end does not know";
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
}

// An unhold asked while our hold is still under way (the peer resumed just
// after we mirrored its hold) is not lost: it goes out once the hold's
// exchange is over, and so does a hold asked during an unhold. The same
// request twice stays one exchange.
TEST_F(ConnectedCallTest, HoldOrUnholdAskedDuringTheOtherFollowsIt) {
  Connected c = connect();
  std::vector<int> expected = {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED};
  struct Step {
    bool hold;
    const char* direction;  // of the re-INVITE it sends
    int report;
  };
  // Each row after the first is asked for while the row before it is still under way, so the table
  // is also the order in which the re-INVITEs have to appear.
  const Step steps[] = {{true, "a=sendonly", SIP_NOTIFY_STATE_CALL_ON_HOLD},
                        {false, "a=sendrecv", SIP_NOTIFY_STATE_CALL_UN_HOLD},
                        {true, "a=sendonly", SIP_NOTIFY_STATE_CALL_ON_HOLD}};
  ASSERT_TRUE(c.call->holdCall(nullptr, 0));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Datagram reinvite = next();
    ASSERT_EQ(methodOf(reinvite.text), "INVITE");
    EXPECT_NE(reinvite.text.find(steps[i].direction), std::string::npos) << reinvite.text;
    // Asked again the same way, then the other way, while it is under way.
    EXPECT_FALSE(steps[i].hold ? c.call->holdCall(nullptr, 0) : c.call->unholdCall());
    // In the last round nothing new is asked for, so the chain ends there and the silence at the
    // end of the test can be checked. The false that the opposite request returns means only that
    // nothing is sent now; the request is kept and goes out in the next round.
    if (i + 1 < std::size(steps)) {
      EXPECT_FALSE(steps[i].hold ? c.call->unholdCall() : c.call->holdCall(nullptr, 0));
    }
    // Each answer a new version of the peer's SDP, as a peer sends it.
    std::string body = kOffer;
    // Raises the version in the o= line: round 0 sends "o=bob 1 2" and round 1 "o=bob 1 3". The 9
    // characters replaced are "o=bob 1 1".
    body.replace(body.find("o=bob 1 1"), 9, "o=bob 1 " + std::to_string(i + 2));
    answer(withBody(responseTo(reinvite.text, 200, "OK"), body));
    expected.push_back(steps[i].report);
    ASSERT_TRUE(waitStates(c.call, expected));
    // This step also releases the request that was kept, and next() at the top of the loop picks
    // it up.
    clock.advance(600);  // the markers clear 500 ms after the ACK
  }
  pump();
  EXPECT_TRUE(peer.silentFor(100)) << "nothing more was asked";
}

TEST_F(ConnectedCallTest, PeerReinviteReportsRemoteHoldAndInfoIsStored) {
  Connected c = connect();
  // The 18 characters are the whole connection line. The zero address is the older way to put the
  // other side on hold, without any direction attribute, so this covers another form than the
  // sendonly used for incoming calls.
  const std::string heldOffer = std::string(kOffer).replace(kOffer.find("c=IN IP4 127.0.0.1"), 18, "c=IN IP4 0.0.0.0");
  const Datagram ok = answer(fromPeer(c, "INVITE", 2, "Content-Type: application/sdp\r\n", heldOffer));
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok.text;
  EXPECT_NE(ok.text.find("m=audio "), std::string::npos);
  // Our answer takes the hold rather than offering anew.
  EXPECT_TRUE(ok.text.find("a=recvonly") != std::string::npos || ok.text.find("a=inactive") != std::string::npos)
      << ok.text;
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "one answer";
  // linphone's resume: audio again, beside its disabled video. The video
  // holds nothing.
  const std::string resume = kOffer + "a=sendrecv\r\nm=video 0 RTP/AVP 96 97 98\r\na=inactive\r\n";
  const Datagram resumed = answer(fromPeer(c, "INVITE", 3, "Content-Type: application/sdp\r\n", resume));
  EXPECT_EQ(resumed.text.find("a=recvonly"), std::string::npos) << resumed.text;
  EXPECT_NE(resumed.text.find("a=sendrecv"), std::string::npos) << resumed.text;
  EXPECT_NE(resumed.text.find("m=video 0 "), std::string::npos) << "the video stays declined: " << resumed.text;
  ASSERT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                  SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD, SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD}));

  const Datagram infoOk = answer(fromPeer(c, "INFO", 4, "Content-Type: text/plain\r\n", "credit=5"));
  // The body of an INFO is kept with the call for the application to fetch, and the sender just
  // gets its 200.
  EXPECT_EQ(infoOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(c.call->infoMessage(), "credit=5");
}

// Walks through a transfer that works: REFER, 202, a NOTIFY with progress, a NOTIFY with success
// and finally our own BYE. The BYE goes out only after the NOTIFY has been answered, so the
// transferee does not lose the answer to a dialog that is already closed.
TEST_F(ConnectedCallTest, BlindTransferSucceedsAndOurByeEndsTheCall) {
  Connected c = connect();
  ASSERT_TRUE(c.call->transferCall("carol"));
  const Datagram refer = next();
  ASSERT_EQ(methodOf(refer.text), "REFER");
  EXPECT_EQ(headerOf(refer.text, "Refer-To"), "<sip:carol@example.test;method=INVITE>");
  EXPECT_EQ(headerOf(refer.text, "Call-ID"), headerOf(c.ok, "Call-ID"));
  EXPECT_NE(branchOf(headerOf(refer.text, "Via")), branchOf(headerOf(c.invite, "Via")));
  // Unanswered, the REFER goes again; the 202 stops it.
  clock.advance(500);
  EXPECT_EQ(methodOf(next().text), "REFER");
  peer.send(responseTo(refer.text, 202, "Accepted"), ourAddress);
  std::vector<int> expected = {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                               SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED};
  ASSERT_TRUE(waitStates(c.call, expected));
  EXPECT_EQ(answer(progress(c, 5, "active;expires=60", "SIP/2.0 100 Trying\r\n")).text.rfind("SIP/2.0 200 OK", 0), 0u);
  expected.push_back(SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE);
  ASSERT_TRUE(waitStates(c.call, expected));
  // The requests that arrive during the call must not take the place of the INVITE that set it up.
  EXPECT_EQ(c.call->storedRequest()->getMessageType(), SIP_MESSAGE_INVITE);

  // The transferee's call stands: the NOTIFY is answered, then we hang up.
  const Datagram ok = answer(progress(c, 6, "terminated;reason=noresource", "SIP/2.0 200 OK\r\n"));
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK", 0), 0u);
  EXPECT_EQ(headerOf(ok.text, "CSeq"), "6 NOTIFY");
  const Datagram bye = next();
  ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
  EXPECT_EQ(headerOf(bye.text, "Call-ID"), headerOf(c.ok, "Call-ID"));
  EXPECT_EQ(headerOf(bye.text, "To"), headerOf(c.ok, "To"));
  expected.push_back(SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED);
  expected.push_back(SIP_NOTIFY_STATE_DISCONNECTED);
  ASSERT_TRUE(waitStates(c.call, expected));
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);

  // The NOTIFY again (our 200 was lost): answered, nothing more happens.
  EXPECT_EQ(answer(progress(c, 6, "terminated;reason=noresource", "SIP/2.0 200 OK\r\n")).text.rfind("SIP/2.0 200", 0),
            0u);
  // The BYE stays unanswered until here on purpose, so that the repeated NOTIFY meets a call that
  // is over but whose BYE is still open. The clock has not moved meanwhile, so no second BYE was
  // due.
  answerBye(c.call, bye);
  clock.advance(1000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "one BYE, answered";
  EXPECT_EQ(statesOf(c.call), expected);
}

TEST_F(ConnectedCallTest, TransferOutcomeFollowsTheSipfragStatus) {
  struct Notify {
    std::string state;  // Subscription-State
    std::string frag;   // the body; empty: none
  };
  struct Case {
    const char* name;
    std::vector<Notify> notifies;
    std::vector<int> reports;  // after CONNECTED and TRANSFER_ACCEPTED
    bool ended;                // our BYE ends the call
  };
  const int active = SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE;
  const int failed = SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED;
  const int done = SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED;
  // The status in the body decides, not the state of the subscription: a 202 while still active
  // already means success. A subscription that ends without a valid final status counts as a
  // failure. In the row of bad lines the two active NOTIFYs give a single ACTIVE report, since
  // "2OO" is written with letters and "HTTP/1.1" is no SIP; the ending with "99" then gives the
  // rejection.
  const Case cases[] = {
      {"ringing, then answered", {{"active", "SIP/2.0 180 Ringing"}, {"terminated", "SIP/2.0 200 OK"}},
       {active, done, SIP_NOTIFY_STATE_DISCONNECTED}, true},
      {"a 2xx while still active", {{"active;expires=60", "SIP/2.0 202 Accepted"}},
       {done, SIP_NOTIFY_STATE_DISCONNECTED}, true},
      {"unknown user", {{"active", "SIP/2.0 100 Trying"}, {"terminated", "SIP/2.0 404 Not Found\r\n"}},
       {active, failed}, false},
      {"busy", {{"terminated;reason=noresource", "SIP/2.0 486 Busy Here"}}, {failed}, false},
      {"declined", {{"terminated", "SIP/2.0 603 Decline"}}, {failed}, false},
      {"no final status", {{"active", "SIP/2.0 100 Trying"}, {"terminated;reason=timeout", ""}}, {active, failed},
       false},
      {"bad status lines are ignored",
       {{"active", "HTTP/1.1 200 OK"}, {"active", "SIP/2.0 2OO OK"}, {"terminated", "SIP/2.0 99 Weird"}},
       {active, failed}, false},
      {"a status line cut short", {{"terminated", "SIP/2.0 20"}}, {failed}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected call = connect();
    // The call is put on hold first, as it usually is before a transfer. The reports of each row
    // therefore follow CALL_ON_HOLD, and a failed transfer has to leave the call in that state.
    ASSERT_TRUE(call.call->holdCall(nullptr, 0));
    const Datagram hold = next();
    answer(withBody(responseTo(hold.text, 200, "OK"), kOffer));  // the ACK
    clock.advance(600);
    pump();
    ASSERT_TRUE(call.call->transferCall("carol"));
    const Datagram refer = next();
    peer.send(responseTo(refer.text, 202, "Accepted"), ourAddress);
    // Counts up for each NOTIFY, because fromPeer builds the branch from it. With a fixed number
    // the second NOTIFY of a row would pass for a repeat of the first.
    int cseq = 10;
    for (const Notify& n : c.notifies) {
      const Datagram ok = answer(progress(call, cseq++, n.state, n.frag));
      EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK", 0), 0u) << ok.text;
    }
    std::vector<int> expected = {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                 SIP_NOTIFY_STATE_CALL_ON_HOLD, SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED};
    expected.insert(expected.end(), c.reports.begin(), c.reports.end());
    EXPECT_TRUE(waitStates(call.call, expected)) << ::testing::PrintToString(statesOf(call.call));
    // Read once and judged below in both directions: a successful transfer must have sent its BYE
    // by now, and a failed one nothing.
    const std::optional<Datagram> after = peer.receiveSip(100);
    if (c.ended) {
      ASSERT_TRUE(after.has_value());
      answerBye(call.call, *after);
    } else {
      // The call stays, held: resuming or ending it is the application's call.
      EXPECT_FALSE(after.has_value()) << after->text;
      EXPECT_TRUE(call.call->isActiveCall());
      ASSERT_TRUE(call.call->hangupCall());
      answerBye(call.call, next());
    }
  }
}

TEST_F(ConnectedCallTest, NotifyWithoutATransferEndsNothing) {
  Connected c = connect();
  // No REFER went out: a transfer's success names nothing of ours.
  EXPECT_EQ(answer(progress(c, 3, "terminated", "SIP/2.0 200 OK")).text.rfind("SIP/2.0 200 OK", 0), 0u);
  // Another event package in the call is the application's to read.
  const std::string dialogEvent = fromPeer(c, "NOTIFY", 4, "Event: dialog\r\nSubscription-State: active\r\n"
                                           "Content-Type: application/dialog-info+xml\r\n", "<dialog-info/>");
  EXPECT_EQ(answer(dialogEvent).text.rfind("SIP/2.0 200 OK", 0), 0u);
  // The first NOTIFY, a transfer's success without a transfer, is answered but leaves no report.
  // The single NOTIFICATION in the list comes from the dialog event.
  ASSERT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                  SIP_NOTIFY_STATE_NOTIFICATION}));
  CSIPTransaction::TextPair front;
  ASSERT_TRUE(c.call->frontNotification(&front));
  EXPECT_EQ(front.second, "<dialog-info/>");
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no BYE";
  EXPECT_TRUE(c.call->isActiveCall());

  // A transfer the peer refused ends with its answer; its NOTIFYs then
  // change nothing either.
  ASSERT_TRUE(c.call->transferCall("carol"));
  const Datagram refer = next();
  // The refusal is sent first and so is read first; the NOTIFY that follows then finds no transfer
  // under way any more.
  peer.send(responseTo(refer.text, 403, "Forbidden"), ourAddress);
  answer(progress(c, 5, "terminated", "SIP/2.0 200 OK"));
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no BYE";
  ASSERT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                  SIP_NOTIFY_STATE_NOTIFICATION, SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED}));
}

TEST_F(CallTest, TransferOfAnIncomingCallEndsItOnSuccess) {
  answer(invite());
  const Datagram ringing = next();
  const std::string toValue = headerOf(ringing.text, "To");
  const std::string ourTag = toValue.substr(toValue.find(";tag=") + 5);
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(call->acceptCall());
  next();  // 200
  // The ACK is on its way but not yet read when the transfer is asked for, so the REFER may have
  // to wait for it. next() pumps until the REFER appears.
  peer.send(inCall("ACK", ourTag, 1, "z9hG4bKin1"), ourAddress);
  ASSERT_TRUE(call->transferCall("carol"));
  const Datagram refer = next();
  ASSERT_EQ(methodOf(refer.text), "REFER");
  peer.send(responseTo(refer.text, 202, "Accepted"), ourAddress);
  std::string notify = inCall("NOTIFY", ourTag, 2);
  // Replaces everything from the empty Content-Length on with the headers and body of a transfer's
  // NOTIFY. The body "SIP/2.0 200 OK" has 14 characters and its line break 2, which gives the 16.
  notify.replace(notify.find("Content-Length: 0\r\n"), std::string::npos,
                 "Event: refer\r\nSubscription-State: terminated\r\nContent-Type: message/sipfrag\r\n"
                 "Content-Length: 16\r\n\r\nSIP/2.0 200 OK\r\n");
  EXPECT_EQ(answer(notify).text.rfind("SIP/2.0 200 OK", 0), 0u);
  const Datagram bye = next();
  ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
  EXPECT_EQ(headerOf(bye.text, "Call-ID"), "in-call-1");
  EXPECT_EQ(headerOf(bye.text, "From"), headerOf(refer.text, "From"));
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED,
                                SIP_NOTIFY_STATE_DISCONNECTED}));
}

TEST(Sipfrag, StatusComesFromAWholeFirstLineOnly) {
  struct Case {
    std::string body;
    int status;
  };
  // A status counts only if the first line starts right at the beginning with SIP/2.0, in either
  // case of letters, and then has exactly three digits from 100 to 699. The reason may be missing,
  // as in "SIP/2.0 603". A NUL at the end does no harm; its row gives the length 15 so that the
  // byte is really part of the body. A first line of 100000 characters is not accepted, whatever
  // it starts with.
  const Case cases[] = {
      {"SIP/2.0 200 OK", 200},
      {"SIP/2.0 100 Trying\r\nContent-Length: 0\r\n\r\n", 100},
      {"sip/2.0 486 Busy Here\n", 486},
      {"SIP/2.0 603", 603},
      {"", 0},
      {"\r\nSIP/2.0 200 OK", 0},
      {" SIP/2.0 200 OK", 0},
      {"SIP/2.0 20 OK", 0},
      {"SIP/2.0 2000 OK", 0},
      {"SIP/2.0 099 Low", 0},
      {"SIP/2.0 700 High", 0},
      {"SIP/3.0 200 OK", 0},
      {"HTTP/1.1 200 OK", 0},
      {"INVITE sip:carol@example.test SIP/2.0", 0},
      {std::string("SIP/2.0 200 OK\0", 15), 200},
      {"SIP/2.0 200 " + std::string(100000, 'x'), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sipfragStatus(c.body), c.status) << c.body.substr(0, 40);
}

TEST_F(ConnectedCallTest, AttendedTransferNamesTheOtherDialog) {
  Connected first = connect();
  // The second call comes in and is answered.
  answer(invite());
  const Datagram ringing = next();
  // The outgoing call has index 0, so the incoming one is found at 1.
  CSIPTransaction* second = account->transactions().getCallHandle(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->acceptCall());
  next();
  ASSERT_TRUE(first.call->transferCallEx(second));
  const Datagram refer = next();
  ASSERT_EQ(methodOf(refer.text), "REFER");
  const std::string ourTag = headerOf(ringing.text, "To").substr(headerOf(ringing.text, "To").find(";tag=") + 5);
  const std::string referTo = headerOf(refer.text, "Refer-To");
  // Decoded, the parameter reads "in-call-1;to-tag=bob1;from-tag=" and then our tag. The tags are
  // given from the view of the party that will receive the Replaces: bob's own tag is the to-tag
  // and ours is the from-tag. The wrong way round, that party would not find the dialog.
  EXPECT_EQ(referTo, "<sip:bob@example.test;method=INVITE?Replaces=" + escapeUrl("in-call-1") + "%3bto%2dtag%3dbob1" +
                         "%3bfrom%2dtag%3d" + escapeUrl(ourTag) + ">");
  EXPECT_EQ(headerOf(refer.text, "From"), headerOf(first.ok, "From"));
  EXPECT_EQ(headerOf(refer.text, "To"), headerOf(first.ok, "To"));

  // bob's call to the other party stands: the first call ends, the other
  // is left to its party (who replaces it).
  peer.send(responseTo(refer.text, 202, "Accepted"), ourAddress);
  answer(progress(first, 5, "terminated", "SIP/2.0 200 OK"));
  const Datagram bye = next();
  ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
  EXPECT_EQ(headerOf(bye.text, "Call-ID"), headerOf(first.ok, "Call-ID"));
  answerBye(first.call, bye);
  EXPECT_FALSE(peer.receiveSip(50).has_value());
  // Only the call that carried the REFER is ended by us. The second dialog has to stay until its
  // party replaces it, or the transfer would lose the call it is meant to take over.
  EXPECT_TRUE(second->isActiveCall());
  EXPECT_EQ(statesOf(first.call).back(), SIP_NOTIFY_STATE_DISCONNECTED);
}

TEST_F(ConnectedCallTest, InDialogRequestsFromOthersAreIgnored) {
  Connected c = connect();
  qxtest::ScriptedPeer stranger;
  // The BYE is correct in each header and differs only in the socket it comes from. It has to fail
  // on the sender's address alone.
  stranger.send(fromPeer(c, "BYE", 9), ourAddress);
  for (int i = 0; i < 50; ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Our account hears only its registrar: for the socket the BYE names no dialog.
  const auto refusedStranger = stranger.receiveSip(200);
  ASSERT_TRUE(refusedStranger.has_value());
  EXPECT_EQ(refusedStranger->text.rfind("SIP/2.0 481 ", 0), 0u) << refusedStranger->text;
  EXPECT_EQ(statesOf(c.call).back(), SIP_NOTIFY_STATE_CONNECTED) << "a stranger cannot end the call";
  // A BYE with the wrong tag names no call.
  const std::string wrongTag = fromPeer(c, "BYE", 9);
  // Swaps the 10 characters of ";tag=peer1", the tag that responseTo put into the 200, and sends
  // the result from the right address. This time the tag alone has to make the request fail.
  const std::string forged = std::string(wrongTag).replace(wrongTag.find(";tag=peer1"), 10, ";tag=other");
  const Datagram refused = answer(forged);
  EXPECT_EQ(refused.text.rfind("SIP/2.0 481 ", 0), 0u) << refused.text;
  EXPECT_EQ(statesOf(c.call).back(), SIP_NOTIFY_STATE_CONNECTED);
}

TEST_F(ConnectedCallTest, DtmfGoesOutAsTelephoneEvents) {
  qxtest::ScriptedPeer media;
  std::string offer = kOffer;
  // The 13 characters are "m=audio 40000"; the port of a real socket takes their place so that the
  // packets can be read.
  offer.replace(offer.find("m=audio 40000"), 13, "m=audio " + std::to_string(media.port()));
  Connected c = connect(offer);
  ASSERT_TRUE(c.call->sendDTMF('5'));
  // RFC 4733 packets of payload type 101 carrying event 5.
  bool seen = false;
  // Up to 200 reads of 20 ms each, about 4 s at the most. Ordinary audio arrives on the same port
  // and is skipped.
  for (int i = 0; i < 200 && !seen; ++i) {
    const auto packet = media.receive(20);
    // The mask drops the marker bit, which shares the byte with the payload type: 0xE5 becomes
    // 0x65, which is 101. The 16 bytes are the RTP header of 12 and the event of 4, whose first
    // byte, at index 12, is the event's code.
    if (packet && packet->text.size() >= 16 && (static_cast<uint8_t>(packet->text[1]) & 0x7F) == 101) {
      seen = static_cast<uint8_t>(packet->text[12]) == 5;
    }
  }
  EXPECT_TRUE(seen) << "no telephone-event for 5";
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

TEST_F(CallTest, WithoutRegistrarOnlyTheProxyMayNotify) {
  CSIPAccount::Texts texts;
  texts.userName = "carol";
  texts.realm = "example.test";
  auto* direct = new CSIPAccount(texts, 0, &registry, socket.get(), &clock);
  // The Via names port 1, where nobody waits, and the test still receives the answers. They go
  // back to the address the datagram came from and not to the one written in it.
  const std::string notify = "NOTIFY sip:carol@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKn\r\n"
                             "From: <sip:vm@example.test>;tag=v\r\nTo: <sip:carol@example.test>\r\nCall-ID: mwi-9\r\n"
                             "CSeq: 1 NOTIFY\r\nEvent: message-summary\r\nContent-Length: 0\r\n\r\n";
  qxtest::ScriptedPeer stranger;
  stranger.send(notify, ourAddress);
  for (int i = 0; i < 50; ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // No account takes it: the stranger is told so, and nothing is reported.
  const auto refused = stranger.receiveSip(200);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text.rfind("SIP/2.0 404 ", 0), 0u) << refused->text;
  EXPECT_EQ(direct->transactions().size(), 0u);

  // Makes the same sender the account's proxy. The identical NOTIFY that was refused with 404
  // before is now accepted, so the sender's address alone makes the difference.
  direct->setOutboundProxy("127.0.0.1", std::to_string(stranger.port()));
  stranger.send(notify, ourAddress);
  // The condition itself reads the stranger's socket and keeps what it got, since next() listens
  // only on the usual peer.
  const auto ok = [&] {
    std::optional<Datagram> got;
    qxtest::pumpUntil([&] { pump(); }, [&] { return (got = stranger.receiveSip(2)).has_value(); });
    return got;
  }();
  ASSERT_TRUE(ok.has_value()) << "the proxy's NOTIFY is answered";
  EXPECT_EQ(ok->text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

TEST_F(ConnectedCallTest, UnholdAfterThePeersRecvonlyOffersSendrecv) {
  Connected c = connect();
  ASSERT_TRUE(c.call->holdCall(nullptr, 0));
  const Datagram hold = next();
  // The peer answers our hold the usual way.
  std::string recvonly = kOffer + "a=recvonly\r\n";
  // An answer of recvonly to our hold is normal and describes the peer's side during the hold. It
  // must not be carried over into our next offer, which has to ask for both directions again.
  answer(withBody(responseTo(hold.text, 200, "OK"), recvonly));
  clock.advance(600);
  pump();
  ASSERT_TRUE(c.call->unholdCall());
  const Datagram unhold = next();
  // Keeps only the part from the empty line on, so that the search looks at the SDP and not at the
  // headers.
  const std::string sdp = unhold.text.substr(unhold.text.find("\r\n\r\n"));
  EXPECT_EQ(sdp.find("a=sendonly"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find("a=inactive"), std::string::npos) << sdp;
  answer(withBody(responseTo(unhold.text, 200, "OK"), kOffer));
  // The call still ends with a BYE along the dialog's route.
  clock.advance(600);
  pump();
  ASSERT_TRUE(c.call->hangupCall());
  const Datagram bye = next();
  EXPECT_EQ(methodOf(bye.text), "BYE");
  EXPECT_EQ(bye.text.rfind("BYE sip:bob@127.0.0.1:", 0), 0u) << bye.text;
}

// The program holds a call it answered at once when another line is the
// active one: the re-INVITE waits for the caller's ACK of our 200, which it
// would otherwise overtake on a proxy with several workers.
TEST_F(CallTest, IncomingCallHoldSendsAReinviteAfterTheAckAndReportsWithItsAnswer) {
  answer(invite());
  const Datagram ringing = next();
  const std::string ourTag = headerOf(ringing.text, "To").substr(headerOf(ringing.text, "To").find(";tag=") + 5);
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(call->acceptCall());
  const Datagram ok = next();
  // Returns true although nothing leaves yet: the hold has been accepted and waits for the ACK.
  // The checks that follow show the wire silent but for the repeated 200.
  ASSERT_TRUE(call->holdCall(nullptr, 0));
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "nothing in the dialog before the ACK";
  clock.advance(500);
  EXPECT_EQ(next().text, ok.text) << "the 200 repeats until the ACK";
  peer.send(inCall("ACK", ourTag, 1, "z9hG4bKack"), ourAddress);
  const Datagram hold = next();
  ASSERT_EQ(methodOf(hold.text), "INVITE") << hold.text;
  EXPECT_EQ(hold.text.rfind("INVITE sip:bob@127.0.0.1:", 0), 0u) << "to the caller's Contact";
  EXPECT_EQ(headerOf(hold.text, "From"), headerOf(ok.text, "To")) << "our side, with our tag";
  EXPECT_EQ(headerOf(hold.text, "To"), headerOf(ok.text, "From"));
  EXPECT_EQ(headerOf(hold.text, "Call-ID"), "in-call-1");
  const Datagram ack = answer(withBody(responseTo(hold.text, 200, "OK"), kOffer + "a=recvonly\r\n"));
  EXPECT_EQ(methodOf(ack.text), "ACK");
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED,
                                SIP_NOTIFY_STATE_CALL_ON_HOLD}));
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "the hold went once";
}

// Every request of ours in a call we answered waits for the caller's ACK of
// our 200, which repeats meanwhile, even after a hang-up; then it goes out.
// A hang-up drops what waited before it.
struct AwaitedRequest {
  const char* name;
  // The action under test, which has to return true even though its request cannot go out yet.
  std::function<bool(CSIPTransaction*)> ask;
  const char* method;  // what goes out once the ACK came
  bool endsAtOnce;     // the call is reported ended before the ACK
};

// The test library finds this by the type's namespace and uses it to print the parameter. Without
// it the library would fall back on a dump of the object's bytes.
void PrintTo(const AwaitedRequest& r, std::ostream* os) { *os << r.name; }

class AwaitedAckTest : public CallTest, public ::testing::WithParamInterface<AwaitedRequest> {};

TEST_P(AwaitedAckTest, TheRequestGoesOutAfterTheAck) {
  const AwaitedRequest& c = GetParam();
  answer(invite());
  const Datagram ringing = next();
  const std::string ourTag = headerOf(ringing.text, "To").substr(headerOf(ringing.text, "To").find(";tag=") + 5);
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(call->acceptCall());
  const Datagram ok = next();
  ASSERT_TRUE(c.ask(call));
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "nothing in the dialog before the ACK";
  // A hang-up is final for the application at once, so DISCONNECTED comes before the ACK, while
  // the BYE itself still has to wait.
  if (c.endsAtOnce) {
    ASSERT_TRUE(
        waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_DISCONNECTED}));
  }
  for (int i = 0; i < 2; ++i) {
    // The 200 is due 500 ms after it was sent and again 1000 ms later. Taking the two steps
    // separately shows that the waiting request does not disturb that timer, nor does a hang-up.
    clock.advance(i == 0 ? 500 : 1000);
    EXPECT_EQ(next().text, ok.text) << "the 200 repeats until the ACK";
  }
  peer.send(inCall("ACK", ourTag, 1, "z9hG4bKack"), ourAddress);
  const Datagram request = next();
  ASSERT_EQ(methodOf(request.text), c.method) << request.text;
  EXPECT_EQ(headerOf(request.text, "Call-ID"), "in-call-1");
  EXPECT_EQ(headerOf(request.text, "From"), headerOf(ok.text, "To")) << "our side, with our tag";
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "that request alone";
  if (std::string(c.method) != "INVITE") {
    // Unanswered, it repeats on its own timer, from when it went out.
    clock.advance(500);
    // 1500 ms have passed since the request was asked for, but its timer starts only when it is
    // sent. The first repeat therefore comes 500 ms after the ACK, with the same text.
    EXPECT_EQ(next().text, request.text);
  }
}

// The last row asks for two things before the ACK. Both calls have to succeed, yet only the BYE
// may appear: the hold that waited is dropped, since it makes no sense in a call that is ending.
INSTANTIATE_TEST_SUITE_P(
    Calls, AwaitedAckTest,
    ::testing::Values(
        AwaitedRequest{"hold", [](CSIPTransaction* c) { return c->holdCall(nullptr, 0); }, "INVITE", false},
        AwaitedRequest{"transfer", [](CSIPTransaction* c) { return c->transferCall("carol"); }, "REFER", false},
        AwaitedRequest{"hangup", [](CSIPTransaction* c) { return c->hangupCall(); }, "BYE", true},
        AwaitedRequest{"hold_then_hangup",
                       [](CSIPTransaction* c) { return c->holdCall(nullptr, 0) && c->hangupCall(); }, "BYE", true}),
    [](const ::testing::TestParamInfo<AwaitedRequest>& info) { return std::string(info.param.name); });

// No ACK ever comes: when our 200 gives up, what waited goes out, and then
// our BYE ends the call.
TEST_F(CallTest, WhatWaitedForTheAckGoesOutWhenTheAnswerGivesUp) {
  answer(invite());
  next();  // 180
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(call->acceptCall());
  const Datagram ok = next();
  ASSERT_TRUE(call->holdCall(nullptr, 0));
  std::vector<std::pair<int64_t, std::string>> sent;  // (ms, what)
  // Records each datagram with the time of its round, so the comparison covers both the order and
  // the moment. At 15500 ms three of them go in the same round: the last 200, then the hold that
  // waited, then the BYE, which has to come last because it closes the dialog.
  for (int64_t t = 500; t <= 15500; t += 500) {
    clock.advance(500);
    pump();
    while (auto d = peer.receiveSip(20)) sent.emplace_back(t, d->text == ok.text ? "200" : methodOf(d->text));
  }
  // The 200 at 0.5, 1.5, 3.5, 7.5 and 15.5 s, then the hold and our BYE.
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {500, "200"}, {1500, "200"}, {3500, "200"}, {7500, "200"}, {15500, "200"}, {15500, "INVITE"}, {15500, "BYE"}};
  EXPECT_EQ(sent, expected);
}

// The caller ends the call before its ACK reached us: what waited for the
// ACK never goes, not even when the ACK comes late.
TEST_F(CallTest, TheCallersByeDropsWhatWaitedForTheAck) {
  answer(invite());
  const Datagram ringing = next();
  const std::string ourTag = headerOf(ringing.text, "To").substr(headerOf(ringing.text, "To").find(";tag=") + 5);
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_TRUE(call->acceptCall());
  next();  // 200
  ASSERT_TRUE(call->holdCall(nullptr, 0));
  const Datagram byeOk = answer(inCall("BYE", ourTag, 2));
  EXPECT_EQ(byeOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << byeOk.text;
  EXPECT_EQ(headerOf(byeOk.text, "CSeq"), "2 BYE");
  // The late ACK is what would normally release the waiting hold. After the caller's BYE there
  // must be nothing left for it to release.
  peer.send(inCall("ACK", ourTag, 1, "z9hG4bKack"), ourAddress);
  settle();
  // One second would cover the repeat of the 200 due after 500 ms, so silence shows that this
  // timer was stopped too.
  clock.advance(1000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no hold and no repeated 200 after the caller's BYE";
  ASSERT_TRUE(
      waitStates(call, {SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_DISCONNECTED}));
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// The peer's answer to request naming tag as its side (none: no tag).
std::string answerTagged(const std::string& request, int code, const std::string& reason, const std::string& tag,
                         const std::string& extra = "") {
  // responseTo may have put ";tag=peer1" into the To. If so, its 10 characters are exchanged for
  // the wanted tag, or removed when tag is empty. If not, an empty tag leaves the text alone and
  // any other tag is added at the end of the To line.
  std::string text = responseTo(request, code, reason, extra);
  const size_t at = text.find(";tag=peer1");
  if (at != std::string::npos) text.replace(at, 10, tag.empty() ? "" : ";tag=" + tag);
  if (tag.empty() || at != std::string::npos) return text;
  // The search starts at the line break before "To: ". Going on from 2 characters later skips that
  // break, so the next one found is the end of the To line, where the tag belongs.
  const size_t to = text.find("\r\nTo: ");
  return text.insert(text.find("\r\n", to + 2), ";tag=" + tag);
}

// A proxy that challenges our INVITE in front of a callee on the peer.
class ChallengedCallTest : public ConnectedCallTest {
 protected:
  // Both addresses lead to the peer's own socket, so it plays the proxy and the callee at once and
  // receives everything sent along the route. The lr in the route keeps the callee's Contact in
  // the request line and moves the proxy into the Route header.
  std::string contact() const { return "<sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">"; }
  std::string recordRoute() const { return "<sip:127.0.0.1:" + std::to_string(peer.port()) + ";lr>"; }

  // Our INVITE is challenged with the proxy's tag, the retry rings and is
  // answered by the callee.
  Connected connectThroughProxy() {
    Connected c;
    c.call = account->createCall("bob", true, false, false);
    EXPECT_NE(c.call, nullptr);
    const std::string first = next().text;
    // The challenge brings a tag and a Contact of the proxy itself. Neither may end up in the
    // dialog; the checks on the ACK below would show "proxy" or port 9 if one did.
    peer.send(answerTagged(first, 407, "Proxy Authentication Required", "proxy",
                           "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n"
                           "Contact: <sip:proxy@127.0.0.1:9>\r\n"),
              ourAddress);
    EXPECT_EQ(methodOf(next().text), "ACK");
    c.invite = next().text;
    EXPECT_EQ(methodOf(c.invite), "INVITE");
    const std::string dialog = "Contact: " + contact() + "\r\nRecord-Route: " + recordRoute() + "\r\n";
    peer.send(answerTagged(c.invite, 100, "Trying", ""), ourAddress);
    peer.send(answerTagged(c.invite, 180, "Ringing", "callee", dialog), ourAddress);
    EXPECT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING}));
    // The same Contact and Record-Route as in the 180, now with the SDP. The ACK then has to show
    // all three parts of the dialog: the Contact in its request line, the callee's tag in the To
    // and the Route.
    c.ok = withBody(answerTagged(c.invite, 200, "OK", "callee", dialog), kOffer);
    const Datagram ack = answer(c.ok);
    EXPECT_EQ(ack.text.rfind("ACK sip:bob@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0\r\n", 0), 0u)
        << ack.text;
    EXPECT_NE(headerOf(ack.text, "To").find(";tag=callee"), std::string::npos) << ack.text;
    EXPECT_EQ(headerOf(ack.text, "Route"), recordRoute());
    EXPECT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_OUTGOING_CALL,
                                    SIP_NOTIFY_STATE_CONNECTED}));
    return c;
  }
};

TEST_F(ChallengedCallTest, TheCalleeHoldsAndHangsUpInsideTheDialog) {
  Connected c = connectThroughProxy();
  // Had the challenge's tag stayed with the call, the callee's requests below would match no
  // dialog and be refused or ring as a new call.
  EXPECT_EQ(c.call->remoteTag, "callee");
  const std::string heldOffer = std::string(kOffer).replace(kOffer.find("c=IN IP4 127.0.0.1"), 18, "c=IN IP4 0.0.0.0");
  const std::string extra = "Contact: " + contact() + "\r\nContent-Type: application/sdp\r\n";
  const Datagram held = answer(fromPeer(c, "INVITE", 1, extra, heldOffer));
  EXPECT_EQ(held.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << held.text;
  EXPECT_NE(held.text.find("m=audio "), std::string::npos);
  EXPECT_EQ(headerOf(held.text, "To"), headerOf(c.ok, "From")) << "our side of the same dialog";
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "answered once, no new call rings";
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 1);

  const Datagram byeOk = answer(fromPeer(c, "BYE", 2));
  EXPECT_EQ(byeOk.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << byeOk.text;
  ASSERT_TRUE(waitStates(c.call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_OUTGOING_CALL,
                                  SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD,
                                  SIP_NOTIFY_STATE_DISCONNECTED}));
  // Compares the number of all reports since the set-up with those of this one call. An extra call
  // created by the re-INVITE would make the first number larger.
  EXPECT_EQ(posts.seen().size(), statesOf(c.call).size()) << "no other call was reported";
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
}

TEST_F(ChallengedCallTest, OurByeNamesTheCallee) {
  Connected c = connectThroughProxy();
  ASSERT_TRUE(c.call->hangupCall());
  const Datagram bye = next();
  ASSERT_EQ(methodOf(bye.text), "BYE") << bye.text;
  EXPECT_EQ(bye.text.rfind("BYE sip:bob@127.0.0.1:" + std::to_string(peer.port()) + " SIP/2.0\r\n", 0), 0u);
  EXPECT_EQ(headerOf(bye.text, "To"), headerOf(c.ok, "To"));
  EXPECT_NE(headerOf(bye.text, "To").find(";tag=callee"), std::string::npos);
  EXPECT_EQ(headerOf(bye.text, "Route"), recordRoute());
  peer.send(responseTo(bye.text, 200, "OK"), ourAddress);
  settle();
  // The first repeat of an unanswered BYE is due after 500 ms, so 600 ms are enough to show that
  // the 200 was taken.
  clock.advance(600);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "the BYE was answered";
}

TEST_F(ChallengedCallTest, OnlyResponsesThatCreateTheDialogNameIt) {
  CSIPTransaction* call = account->createCall("bob", true, false, false);
  ASSERT_NE(call, nullptr);
  const std::string first = next().text;
  peer.send(answerTagged(first, 407, "Proxy Authentication Required", "proxy",
                         "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n"
                         "Contact: <sip:proxy@127.0.0.1:9>\r\nRecord-Route: <sip:proxy.invalid;lr>\r\n"),
            ourAddress);
  next();  // ACK
  const std::string invite = next().text;
  // All three parts of the dialog are still empty, although the 407 brought a tag, a Contact and a
  // Record-Route. Only an answer between 101 and 299 that carries a tag can create a dialog.
  EXPECT_EQ(call->remoteTag, "") << "a challenge creates no dialog";
  EXPECT_EQ(call->remoteTarget, "");
  EXPECT_EQ(call->routeSet, "");

  // Ringing without a tag: still no dialog.
  peer.send(answerTagged(invite, 180, "Ringing", "", "Contact: <sip:nobody@127.0.0.1:8>\r\n"), ourAddress);
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING}));
  EXPECT_EQ(call->remoteTag, "");
  EXPECT_EQ(call->remoteTarget, "");

  // An early dialog, then the 2xx of another branch: the 2xx wins whole.
  peer.send(answerTagged(invite, 183, "Session Progress", "early",
                         "Contact: <sip:early@127.0.0.1:7>\r\nRecord-Route: <sip:rr1.invalid;lr>\r\n"),
            ourAddress);
  // The 183 gives no new report to wait for, so the test watches the tag itself before it looks at
  // the other two values.
  ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return call->remoteTag == "early"; }));
  EXPECT_EQ(call->remoteTarget, "<sip:early@127.0.0.1:7>");
  EXPECT_EQ(call->routeSet, "<sip:rr1.invalid;lr>");
  const std::string ok = withBody(answerTagged(invite, 200, "OK", "callee",
                                               "Contact: " + contact() + "\r\nRecord-Route: " + recordRoute() + "\r\n"),
                                  kOffer);
  const Datagram ack = answer(ok);
  ASSERT_EQ(methodOf(ack.text), "ACK");
  // The tag, the target and the route have to change together. A mix, such as the callee's tag
  // with the early branch's route, would send the later requests to the wrong place.
  EXPECT_EQ(call->remoteTag, "callee");
  EXPECT_EQ(call->remoteTarget, contact());
  EXPECT_EQ(call->routeSet, recordRoute());

  // A 2xx of yet another branch is acknowledged; the call stays the callee's.
  const Datagram forkAck = answer(withBody(answerTagged(invite, 200, "OK", "fork",
                                                        "Contact: <sip:fork@127.0.0.1:6>\r\n"),
                                           kOffer));
  // The peer that sent this second 200 would repeat it until it sees an ACK, so it gets one with
  // its own tag, while the values of the call stay untouched.
  EXPECT_EQ(methodOf(forkAck.text), "ACK");
  EXPECT_NE(headerOf(forkAck.text, "To").find(";tag=fork"), std::string::npos);
  EXPECT_EQ(call->remoteTag, "callee");
  EXPECT_EQ(call->remoteTarget, contact());

  // Requests of the callee: an INFO leaves the target, a re-INVITE moves it.
  Connected c{call, invite, ok};
  // Both requests carry a new Contact, but only the re-INVITE may change where our requests go.
  // The route set is fixed when the dialog is created, and neither request alters it.
  answer(fromPeer(c, "INFO", 1, "Contact: <sip:elsewhere@127.0.0.1:5>\r\n"));
  EXPECT_EQ(call->remoteTarget, contact());
  answer(fromPeer(c, "INVITE", 2, "Contact: <sip:moved@127.0.0.1:4>\r\nContent-Type: application/sdp\r\n", kOffer));
  EXPECT_EQ(call->remoteTarget, "<sip:moved@127.0.0.1:4>");
  EXPECT_EQ(call->remoteTag, "callee");
  EXPECT_EQ(call->routeSet, recordRoute());
  // The re-INVITE carried an ordinary offer without a hold before it, and it is still reported as
  // REMOTE_CALL_UN_HOLD.
  ASSERT_TRUE(waitStates(call, {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_OUTGOING_CALL,
                                SIP_NOTIFY_STATE_CONNECTED, SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD}));
}

TEST_F(CallTest, RepeatedFinalAnswersAreAcknowledgedAndReportedOnce) {
  struct Case {
    int code;
    const char* reason;
    std::vector<int> reports;
  };
  const Case cases[] = {
      {200, "OK", {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_CONNECTED}},
      {486, "Busy Here", {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY}},
      {603, "Decline", {SIP_NOTIFY_STATE_OUTGOING_CALL, SIP_NOTIFY_STATE_DISCONNECTED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    CSIPTransaction* call = account->createCall("bob", true, false, false);
    ASSERT_NE(call, nullptr);
    const std::string invite = next().text;
    std::string final = responseTo(invite, c.code, c.reason, "Contact: <sip:bob@127.0.0.1:5099>\r\n");
    if (c.code == 200) final = withBody(final, kOffer);
    const Datagram ack = answer(final);
    ASSERT_EQ(methodOf(ack.text), "ACK") << ack.text;
    ASSERT_TRUE(waitStates(call, c.reports));
    for (int again = 0; again < 3; ++again) {
      // A far end repeats its final answer when the ACK was lost, so each copy needs the ACK
      // again, with the same text. The application must not hear of the copies.
      const Datagram ackAgain = answer(final);
      EXPECT_EQ(ackAgain.text, ack.text) << "the same ACK again";
    }
    // Let any late post arrive before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pump();
    EXPECT_EQ(statesOf(call), c.reports) << "reported once";
    EXPECT_FALSE(peer.receiveSip(30).has_value());
    call->hangupCall();
    if (c.code == 200) {
      const Datagram bye = next();
      peer.send(responseTo(bye.text, 200, "OK"), ourAddress);
      settle();
    }
    std::vector<int> ended = c.reports;
    // The row with 603 already ends with DISCONNECTED, and hanging up adds nothing there. In the
    // other two rows the hang-up adds it.
    if (ended.back() != SIP_NOTIFY_STATE_DISCONNECTED) ended.push_back(SIP_NOTIFY_STATE_DISCONNECTED);
    ASSERT_TRUE(waitStates(call, ended));
    // 40 s is long enough for the finished transactions to be removed before the next row starts.
    clock.advance(40000);
    pump();
    // Reports are kept by the address of the call. A later call may be created at an address that
    // has become free, and old reports would then count as its own.
    posts.clear();
  }
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// Every audio line of the audio library taken (by other calls, here by the
// test), but for the ones given back.
class AllLinesTaken {
 public:
  // Asks for lines until the library has none left and returns null, so the test does not need to
  // know how many there are.
  AllLinesTaken() {
    while (void* line = sipAudioCreateLine()) m_lines.push_back(line);
  }
  // The lines belong to the library and outlive a test. Without this every later test in the same
  // process would find none free, also when an assertion has ended the test early.
  ~AllLinesTaken() {
    for (void* line : m_lines) sipAudioDeleteLine(line);
  }
  // A copy would hold the same lines and delete each of them a second time.
  AllLinesTaken(const AllLinesTaken&) = delete;
  AllLinesTaken& operator=(const AllLinesTaken&) = delete;
  size_t size() const { return m_lines.size(); }
  // Needs at least one line to be held, as back() on an empty vector is undefined; the tests check
  // size() first. The line is also taken off the list, or the destructor would delete it again.
  void giveBackOne() {
    sipAudioDeleteLine(m_lines.back());
    m_lines.pop_back();
  }

 private:
  std::vector<void*> m_lines;
};

TEST_F(CallTest, WithoutAFreeAudioLineCallsAreRefusedBeforeTheyAreReported) {
  AllLinesTaken lines;
  // If there were no lines to begin with, the refusals below would prove nothing about lines being
  // in use.
  ASSERT_GT(lines.size(), 0u);

  // In: busy here, and the application hears nothing of it.
  const Datagram trying = answer(invite());
  EXPECT_EQ(trying.text.rfind("SIP/2.0 100 ", 0), 0u) << trying.text;
  const Datagram busy = next();
  ASSERT_EQ(busy.text.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u) << busy.text;
  EXPECT_EQ(headerOf(busy.text, "CSeq"), "1 INVITE");
  const std::string busyTo = headerOf(busy.text, "To");
  ASSERT_NE(busyTo.find(";tag="), std::string::npos);
  // The refused INVITE still has a transaction, which repeats the 486 and waits for the ACK, but
  // it does not count as a call and has no handle.
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
  EXPECT_EQ(account->transactions().getCallHandle(0), nullptr);
  const Datagram busyAgain = answer(invite());
  EXPECT_EQ(busyAgain.text, busy.text) << "a repeated INVITE gets the same refusal";
  peer.send(inCall("ACK", busyTo.substr(busyTo.find(";tag=") + 5), 1, "z9hG4bKin1"), ourAddress);
  settle();
  clock.advance(1000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "acknowledged: not repeated";

  // Out: no call, nothing sent.
  EXPECT_EQ(account->createCall("bob", true, false, false), nullptr);
  // createCall has to find out about the missing line before it sends anything. An INVITE that
  // went out first would ring at the far end for a call that cannot have audio.
  EXPECT_FALSE(peer.receiveSip(50).has_value());
  // Posts arrive in real time, so a late one gets 50 ms to show up before the list is found empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(posts.seen().empty()) << "nothing was reported";

  // A call that ends gives its line back: the next one rings.
  lines.giveBackOne();
  // Another branch and another Call-ID make this a new call; with the old ones it would be a
  // repeat and get the 486 again.
  const std::string next1 = [&] {
    std::string text = invite("z9hG4bKin9");
    return text.replace(text.find("in-call-1"), 9, "in-call-9");
  }();
  answer(next1);  // 100
  const Datagram ringing = next();
  EXPECT_EQ(ringing.text.rfind("SIP/2.0 180 ", 0), 0u) << ringing.text;
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_INCOMING_CALL));
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 1);
  CSIPTransaction* call = account->transactions().getCallHandle(0);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(account->createCall("bob", true, false, false), nullptr) << "that line is the ringing call's";
  ASSERT_TRUE(call->rejectCall());
  next();  // 486
  // The line is free as soon as the call is rejected. The ACK of the 486 has not been sent, and
  // the transaction lives on until the clock is moved below.
  EXPECT_NE(account->createCall("bob", true, false, false), nullptr) << "the refused call gave its line back";
  // The refused call is gone 32 s later.
  clock.advance(40000);
  pump();
  EXPECT_FALSE(account->transactions().containsTransaction(call));
}

// An offer without a codec of ours is refused before anything else goes
// back: no 100, no 180, the application never hears of it, and the audio
// line its media session held is free again at once.
TEST_F(CallTest, AnOfferWithoutOurCodecsIsRefusedBeforeAnyProvisionalAnswer) {
  AllLinesTaken lines;
  ASSERT_GT(lines.size(), 0u);
  // Exactly one line is left for the whole test. If the refused call kept it, the second call
  // further down would be answered with 486 and not ring.
  lines.giveBackOne();  // the one line the calls below may have
  const std::string opus =
      "v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 40000 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n";
  // answer() gives back the first datagram after the INVITE, so getting the 488 here also proves
  // that no 100 went before it. The missing line in the test above is found later, after the 100.
  // The telephone-event in this offer does not save it, since it carries no speech.
  const Datagram refused = answer(invite("z9hG4bKin1", 1, opus));
  ASSERT_EQ(refused.text.rfind("SIP/2.0 488 Not Acceptable Here\r\n", 0), 0u) << refused.text;
  EXPECT_EQ(headerOf(refused.text, "Warning"), "305 127.0.0.1 \"Incompatible media format\"");
  EXPECT_EQ(headerOf(refused.text, "CSeq"), "1 INVITE");
  const std::string refusedTo = headerOf(refused.text, "To");
  ASSERT_NE(refusedTo.find(";tag="), std::string::npos);
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 0);
  EXPECT_EQ(answer(invite("z9hG4bKin1", 1, opus)).text, refused.text) << "a repeated INVITE gets the same refusal";
  // Acknowledges the refusal with our tag from the 488 and the INVITE's branch, which stops its
  // repeats. The silence after the second that follows depends on it.
  peer.send(inCall("ACK", refusedTo.substr(refusedTo.find(";tag=") + 5), 1, "z9hG4bKin1"), ourAddress);
  settle();
  clock.advance(1000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "acknowledged: not repeated";
  EXPECT_TRUE(posts.seen().empty()) << "nothing was reported";

  // The line is free: a call we can take rings on it.
  std::string next1 = invite("z9hG4bKin9");
  next1.replace(next1.find("in-call-1"), 9, "in-call-9");
  EXPECT_EQ(answer(next1).text.rfind("SIP/2.0 100 ", 0), 0u);
  const Datagram ringing = next();
  EXPECT_EQ(ringing.text.rfind("SIP/2.0 180 ", 0), 0u) << ringing.text;
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_INCOMING_CALL));
  EXPECT_EQ(account->transactions().getNumberOfCalls(), 1);
}

}  // namespace
}  // namespace halvek
