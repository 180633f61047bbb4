// Subscriptions, publication, instant messages and REFER outside calls
// against a scripted peer on 127.0.0.1 (the account's registrar): what goes
// on the wire, what is reported, repeated requests, challenges, and how
// long each transaction lives (on a manual clock). Then the event exports
// on the library's own accounts.
#include "halvek/sip_event_transactions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/sip_builders.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_socket_thread.h"
#include "halvek/tests/account_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

namespace halvek {
namespace {

using qxtest::Datagram;
using qxtest::headerOf;
using qxtest::responseTo;

// Runs SIP transactions outside calls against a peer played by the test, and checks the datagrams,
// the reports and the moment a transaction disappears. In EventTest the test does the driving:
// pump() runs the account's rounds, advance() moves the clock, next() takes what reached the peer,
// and deliver() or peer.send() plays the answer. Reports arrive in posts as pairs of state and
// transaction handle, which postsFor() filters by transaction. EventExports goes through the
// exported functions instead, with the library's socket thread running, so it waits in real time
// and does not pump.
constexpr const char* kOwnUri = "sip:alice@example.test";

// Takes the value after name=, without an opening quote, up to the next quote, semicolon or comma.
// name goes into the regular expression as it is and also matches the end of a longer name, which
// is why the callers below put a semicolon in front. A missing parameter and an empty one both
// give an empty string.
std::string param(const std::string& header, const std::string& name) {
  const std::regex re(name + "=\"?([^\";,]*)");
  std::smatch m;
  return std::regex_search(header, m, re) ? std::string(m[1]) : std::string();
}

std::string tagOf(const std::string& header) { return param(header, ";tag"); }
std::string branchOf(const std::string& text) { return param(headerOf(text, "Via"), ";branch"); }
// std::stoul stops at the blank before the method, so "2 NOTIFY" gives 2. It throws when the
// header does not begin with a number.
unsigned long cseqOf(const std::string& text) { return std::stoul(headerOf(text, "CSeq")); }

// A request from the peer with the usual lines and a body.
struct PeerRequest {
  std::string method = "NOTIFY";
  std::string callId = "peer-call-1";
  std::string fromTag = "notifier1";
  // Without a tag this is a request outside a dialog. To place it in a subscription, a test puts
  // the From header of our SUBSCRIBE here, which brings our tag along.
  std::string to = "<sip:alice@example.test>";
  // Left unchanged together with branch, a second send is a retransmission; a new request needs
  // both changed.
  uint32_t cseq = 1;
  std::string branch = "z9hG4bKpeer1";
  // Goes in between Max-Forwards and the content headers without any addition, so each line in it
  // must bring its own CRLF.
  std::string extra;  // header lines
  std::string body;

  // peerPort goes into Via and Contact. Content-Length is computed from the body and is sent for
  // an empty body too, while Content-Type is left out then.
  std::string text(uint16_t peerPort) const {
    std::string t = method + " sip:alice@127.0.0.1 SIP/2.0\r\n";
    t += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) + ";branch=" + branch + "\r\n";
    t += "From: <sip:server@example.test>;tag=" + fromTag + "\r\n";
    t += "To: " + to + "\r\n";
    t += "Call-ID: " + callId + "\r\n";
    t += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
    t += "Contact: <sip:server@127.0.0.1:" + std::to_string(peerPort) + ">\r\n";
    t += "Max-Forwards: 70\r\n" + extra;
    if (!body.empty()) t += "Content-Type: text/plain\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return t;
  }
};

class EventTest : public qxtest::AccountFixture {
 protected:
  // The base fixture comes first, since makeAccount() builds on what it sets up.
  void SetUp() override {
    qxtest::AccountFixture::SetUp();
    account = makeAccount();
  }

  // What the account's dispatcher does with a request no transaction
  // takes: a MESSAGE or REFER gets a transaction of its own.
  CSIPTransaction* dispatch(const std::string& text) {
    std::unique_ptr<CSIPMessage> request = CSIPMessage::fromDatagram(text, &peer.address());
    EXPECT_TRUE(request);
    if (!request) return nullptr;
    // Held from the search to the state change, so that the transaction found or made cannot be
    // changed in between by other code that takes this lock.
    CCriticalSectionLock hold(&registry.lock());
    CSIPTransaction* t = account->transactions().matchRequest(*request);
    if (t == nullptr) {
      // Nothing here deletes the new transaction. It is held in the account's list, where a second
      // dispatch finds it again, and it goes when its life is over.
      if (request->getMessageType() == SIP_MESSAGE_MESSAGE) t = new CSIPMessageTransaction(account, true);
      if (request->getMessageType() == SIP_MESSAGE_REFER) t = new CSIPReferTransaction(account);
      if (t == nullptr) return nullptr;
      // Just a new transaction takes over the request's branch; one that was matched keeps the
      // branch it has.
      t->branch = request->getBranch();
    }
    // The destination and the received request are in place before the state changes, because an
    // answer needs an address to go to and a request whose headers it repeats.
    t->setDestination(peer.address());
    t->storeReceived(*request);
    t->switchStateOnIncomingMessage(*request);
    return t;
  }

  CSIPSubscribeTransaction* subscription(const std::string& uri = kOwnUri) {
    return dynamic_cast<CSIPSubscribeTransaction*>(account->transactions().findSubscription(uri));
  }

  // The transaction a response from the peer goes to.
  CSIPTransaction* answeredBy(const std::string& response) {
    // Looks the transaction up without handing it the response. Tests use this to get the pointer
    // behind a request they sent, even with a 200 that never goes out. The message made here is
    // gone on return; the transaction stays.
    std::unique_ptr<CSIPMessage> message = CSIPMessage::fromDatagram(response, &peer.address());
    return message ? account->transactions().matchResponse(*message) : nullptr;
  }

  // Moves the manual clock in steps, running the account's rounds.
  void advance(int64_t ms) {
    // One jump of the clock and then one call of pump(). Tests that check an exact deadline
    // therefore stop one millisecond before it, look, and go the last millisecond separately.
    clock.advance(ms);
    pump();
  }

  // t may already be deleted, so once this gives false the pointer must not be read any more.
  bool alive(const CSIPTransaction* t) const { return account->transactions().containsTransaction(t); }

  // Empties the notification queue; how many entries it held.
  size_t queued(CSIPTransaction* t) {
    // The entries are gone afterwards, so a test reads the front entry before it counts.
    size_t n = 0;
    while (t->removeNotification()) ++n;
    return n;
  }

  std::vector<int> postsFor(const CSIPTransaction* t) {
    std::vector<int> states;
    for (const auto& p : posts.seen()) {
      // The second value of a post is the transaction's address. A later transaction may get the
      // address of a deleted one, so tests that loop over cases clear the posts at the start of
      // each.
      if (p.second == reinterpret_cast<intptr_t>(t)) states.push_back(p.first);
    }
    return states;
  }

  // The account that the helpers work on, read anew at each call: one test deletes it and puts
  // another in its place.
  CSIPAccount* account = nullptr;
};

TEST_F(EventTest, MessageWaitingSubscriptionIsExactAndLivesUntilItsExpiry) {
  ASSERT_TRUE(subscribeForMessageWaiting(*account, true));
  const Datagram sub = next();
  const std::string port = std::to_string(socket->localPort());
  // regex_match needs the whole datagram to fit, so the pattern fixes the order of the headers and
  // rules out any extra one. Just the port is filled in; branch, tag, Call-ID and CSeq are checked
  // by form because they differ from run to run.
  const std::regex expected(
      "SUBSCRIBE sip:alice@example\\.test SIP/2\\.0\r\n"
      "Via: SIP/2\\.0/UDP 127\\.0\\.0\\.1:" + port + ";branch=z9hG4bK[0-9a-f]+;rport\r\n"
      "From: <sip:alice@example\\.test>;tag=[0-9a-f]+\r\n"
      "To: <sip:alice@example\\.test>\r\n"
      "Call-ID: [0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\r\n"
      "CSeq: [0-9]+ SUBSCRIBE\r\n"
      "Contact: <sip:alice@127\\.0\\.0\\.1:" + port + ">\r\n"
      "Expires: 60\r\n"
      "P-Preferred-Identity: <sip:alice@127\\.0\\.0\\.1:" + port + ">\r\n"
      "Max-Forwards: 70\r\n"
      "User-Agent: UA/1\r\n"
      "Event: message-summary\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(std::regex_match(sub.text, expected)) << sub.text;
  EXPECT_NE(headerOf(sub.text, "Call-ID"), registrationCallId()) << "a Call-ID of its own";

  CSIPSubscribeTransaction* s = subscription();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind(), CSIPSubscribeTransaction::kKindMessageWaiting);
  ASSERT_TRUE(deliver(responseTo(sub.text, 200, "OK", "Expires: 60\r\n"),
                      [&] { return s->state() == SIP_TRANSACTIONSTATE_COMPLETED; }));
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_SUBSCRIBE_OK));
  // The comparison of the full list also shows that the 200 was reported once and nothing else
  // was.
  EXPECT_EQ(postsFor(s), std::vector<int>{SIP_NOTIFY_STATE_SUBSCRIBE_OK});

  // The answer granted 60 s and the clock has not moved since, so 59999 ms and 1 ms meet the
  // expiry exactly.
  advance(59999);
  EXPECT_TRUE(alive(s)) << "not before the expiry";
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no retransmission after the answer, no refresh";
  advance(1);
  EXPECT_FALSE(alive(s)) << "deleted at the expiry";
}

TEST_F(EventTest, NotifyIsQueuedReportedAndAnsweredOncePerRequest) {
  ASSERT_TRUE(subscribeForMessageWaiting(*account, true));
  const Datagram sub = next();
  CSIPSubscribeTransaction* s = subscription();
  ASSERT_NE(s, nullptr);

  // The NOTIFY may come before the 2xx: it names the dialog by our tag.
  PeerRequest notify;
  // The Call-ID and the From header of the SUBSCRIBE, used as To, are what place the request in
  // the dialog. The notifier's own tag is still unknown, as no 2xx has come.
  notify.callId = headerOf(sub.text, "Call-ID");
  notify.to = headerOf(sub.text, "From");
  notify.extra = "Event: message-summary\r\nSubscription-State: active;expires=60\r\n";
  notify.body = "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n";
  peer.send(notify.text(peer.port()), ourAddress);
  const Datagram ok = next();
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok.text;
  EXPECT_EQ(headerOf(ok.text, "CSeq"), "1 NOTIFY");
  EXPECT_EQ(tagOf(headerOf(ok.text, "To")), tagOf(headerOf(sub.text, "From"))) << "our tag, not a new one";
  EXPECT_FALSE(headerOf(ok.text, "Contact").empty());
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_NOTIFICATION));

  // Our 200 got lost: the same NOTIFY is answered again, not reported again.
  peer.send(notify.text(peer.port()), ourAddress);
  const Datagram again = next();
  // An equal To header means an equal tag: the repeated request gets the same answer again and not
  // one with a new tag.
  EXPECT_EQ(headerOf(again.text, "To"), headerOf(ok.text, "To"));
  EXPECT_EQ(headerOf(again.text, "CSeq"), "1 NOTIFY");

  // The next NOTIFY is news even with the same body.
  notify.cseq = 2;
  notify.branch = "z9hG4bKpeer2";
  peer.send(notify.text(peer.port()), ourAddress);
  EXPECT_EQ(headerOf(next().text, "CSeq"), "2 NOTIFY");
  // Three NOTIFY datagrams have been sent by now. Exactly two reports means that the repeated one
  // was answered without being reported.
  posts.wait(2, 2000);
  EXPECT_EQ(postsFor(s), (std::vector<int>{SIP_NOTIFY_STATE_NOTIFICATION, SIP_NOTIFY_STATE_NOTIFICATION}));

  CSIPTransaction::TextPair front;
  ASSERT_TRUE(s->frontNotification(&front));
  EXPECT_EQ(front.second, notify.body);
  // The first text of an entry is the received message with its headers, the second is the body.
  EXPECT_NE(front.first.find("CSeq: 1 NOTIFY"), std::string::npos) << "queued in order";
  EXPECT_EQ(queued(s), 2u);
  EXPECT_EQ(s->state(), SIP_TRANSACTIONSTATE_TRYING) << "the NOTIFY does not answer the SUBSCRIBE";
}

TEST_F(EventTest, NotifyBelongsToTheSubscriptionByCallIdAndBothTags) {
  ASSERT_TRUE(subscribeForMessageWaiting(*account, true));
  const Datagram sub = next();
  CSIPSubscribeTransaction* s = subscription();
  ASSERT_NE(s, nullptr);
  const std::string callId = headerOf(sub.text, "Call-ID");
  const std::string ourTag = tagOf(headerOf(sub.text, "From"));
  ASSERT_TRUE(deliver(responseTo(sub.text, 200, "OK", "Expires: 600\r\n"),
                      [&] { return s->state() == SIP_TRANSACTIONSTATE_COMPLETED; }));
  // responseTo tags the 200 "peer1": that is the notifier from now on.
  struct Case {
    const char* name;
    std::string callId, toTag, fromTag;
    bool matches;
  };
  const Case cases[] = {
      {"the dialog", callId, ourTag, "peer1", true},
      {"another Call-ID", "other-call", ourTag, "peer1", false},
      {"not our tag", callId, "someoneelse", "peer1", false},
      {"no To tag", callId, "", "peer1", false},
      {"another notifier", callId, ourTag, "intruder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRequest notify;
    notify.callId = c.callId;
    notify.fromTag = c.fromTag;
    // An empty toTag leaves the parameter out altogether, which is a different case from a tag
    // that does not fit.
    notify.to = "<sip:alice@example.test>" + (c.toTag.empty() ? std::string() : ";tag=" + c.toTag);
    // Parsed without a source address, so the outcome depends on Call-ID and tags alone. Each row
    // but the first changes one of the three and must fail because of it.
    std::unique_ptr<CSIPMessage> request = CSIPMessage::fromDatagram(notify.text(peer.port()));
    ASSERT_TRUE(request);
    EXPECT_EQ(s->matchRequest(*request), c.matches);
  }
}

// A provider runs several hosts: its NOTIFY may come from another address
// than the one our SUBSCRIBE went to. The account is set up as the program
// sets it up (made empty, then given its registrar, so its session hears
// every address) and registered: the NOTIFY belongs to the subscription by the dialog's
// Call-ID and tags, is answered where it came from and reported. From
// there, one that names no dialog of ours is still not taken.
TEST_F(EventTest, NotifyFromAnotherHostOfTheProviderBelongsToTheSubscription) {
  while (CSIPAccount* made = registry.at(0)) delete made;
  // The loop above ends because deleting an account takes it out of the registry. The new account
  // starts with empty texts and gets its settings through setParam, the path this test is about;
  // makeAccount() in SetUp went another way.
  account = new CSIPAccount(CSIPAccount::Texts{}, 7, &registry, socket.get(), &clock);
  account->setFlag(halvek::kParamUseExternal, false);
  const std::pair<int, std::string> params[] = {{halvek::kParamRegistrarAddress, "127.0.0.1"},
                                                {halvek::kParamRegistrarPort, std::to_string(peer.port())},
                                                {halvek::kParamUserName, "alice"},
                                                {halvek::kParamPassword, "secret"},
                                                {halvek::kParamRealm, "example.test"}};
  for (const auto& [id, value] : params) ASSERT_TRUE(account->setParam(id, value.c_str())) << id;
  // The subscription below is made on a registered account, as in the program.
  registerWithGrant(account, "Expires: 3600\r\n");
  ASSERT_TRUE(subscribeForMessageWaiting(*account, true));
  const Datagram sub = next();
  CSIPSubscribeTransaction* s = subscription();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(deliver(responseTo(sub.text, 200, "OK", "Expires: 600\r\n"),
                      [&] { return s->state() == SIP_TRANSACTIONSTATE_COMPLETED; }));

  // A second peer with its own socket and port, so its datagrams do not come from where the
  // SUBSCRIBE went.
  qxtest::ScriptedPeer otherHost;
  PeerRequest notify;
  notify.callId = headerOf(sub.text, "Call-ID");
  notify.fromTag = "peer1";  // the notifier's tag of the 200
  notify.to = headerOf(sub.text, "From");
  notify.extra = "Event: message-summary\r\nSubscription-State: active;expires=600\r\n";
  notify.body = "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n";
  otherHost.send(notify.text(otherHost.port()), ourAddress);
  std::optional<Datagram> ok;
  // The end condition does the receiving as well: each round waits 2 ms for a datagram and keeps
  // it in ok, so the rounds of the account and the peer's socket take turns on one thread.
  qxtest::pumpUntil([&] { pump(); }, [&] { return (ok = otherHost.receiveSip(2)).has_value(); });
  ASSERT_TRUE(ok.has_value()) << "no answer where the NOTIFY came from";
  EXPECT_EQ(ok->text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok->text;
  EXPECT_EQ(tagOf(headerOf(ok->text, "To")), tagOf(headerOf(sub.text, "From")));
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_NOTIFICATION));
  CSIPTransaction::TextPair front;
  ASSERT_TRUE(s->frontNotification(&front));
  EXPECT_EQ(front.second, notify.body);

  // A copy that differs in Call-ID and branch. With the old branch it could be taken for a
  // retransmission of the first NOTIFY, and the 481 would prove nothing.
  PeerRequest stranger = notify;
  stranger.callId = "no-such-dialog";
  stranger.branch = "z9hG4bKpeer9";
  otherHost.send(stranger.text(otherHost.port()), ourAddress);
  std::optional<Datagram> refused;
  qxtest::pumpUntil([&] { pump(); }, [&] { return (refused = otherHost.receiveSip(2)).has_value(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->text.rfind("SIP/2.0 481 ", 0), 0u) << refused->text;
  // Reading the front entry above did not remove it, so the dialog's one NOTIFY is still counted.
  EXPECT_EQ(queued(s), 1u) << "only the dialog's NOTIFY";
}

// Which requests inside a dialog are taken from any address.
TEST(RequestSource, Table) {
  struct Case {
    int request, dialog;
    bool anySource;
  };
  // Neither side decides alone: NOTIFY is bound to the source in an INVITE dialog, and BYE is
  // bound to it in a SUBSCRIBE dialog. Just the pair of NOTIFY and SUBSCRIBE is open.
  const Case cases[] = {
      {SIP_MESSAGE_NOTIFY, SIP_MESSAGE_SUBSCRIBE, true}, {SIP_MESSAGE_NOTIFY, SIP_MESSAGE_INVITE, false},
      {SIP_MESSAGE_BYE, SIP_MESSAGE_INVITE, false},      {SIP_MESSAGE_INVITE, SIP_MESSAGE_INVITE, false},
      {SIP_MESSAGE_INFO, SIP_MESSAGE_INVITE, false},     {SIP_MESSAGE_BYE, SIP_MESSAGE_SUBSCRIBE, false},
      {SIP_MESSAGE_NOTIFY, SIP_MESSAGE_UNKNOWN, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(takenFromAnySource(c.request, c.dialog), c.anySource) << c.request << " in " << c.dialog;
  }
}

TEST_F(EventTest, AnswersDecideReportAndLife) {
  // One answer to a SUBSCRIBE and what follows. A 200 that grants 3600 s keeps the transaction for
  // 3600000 ms; the other rows keep it for 32000 ms, which is 64 * T1 with T1 = 500 ms. An empty
  // list of reports means that nothing may be reported.
  struct Case {
    const char* name;
    int code;  // 0: no answer at all
    std::string extra;
    std::vector<int> reports;
    int64_t lifeMs;  // from the answer (or from the timeout)
  };
  const Case cases[] = {
      {"200 with Expires", 200, "Expires: 3600\r\n", {SIP_NOTIFY_STATE_SUBSCRIBE_OK}, 3600000},
      {"202 without Expires", 202, "", {}, 32000},
      {"404", 404, "", {SIP_NOTIFY_STATE_SUBSCRIBE_FAILED}, 32000},
      {"489 Bad Event", 489, "", {SIP_NOTIFY_STATE_SUBSCRIBE_FAILED}, 32000},
      {"no answer", 0, "", {SIP_NOTIFY_STATE_SUBSCRIBE_FAILED}, 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts.clear();
    ASSERT_TRUE(subscribeToEvent(*account, 3600, "presence", "bob", "application/pidf+xml", "", ""));
    const Datagram sub = next();
    EXPECT_EQ(headerOf(sub.text, "Expires"), "3600");
    EXPECT_EQ(headerOf(sub.text, "Accept"), "application/pidf+xml");
    CSIPSubscribeTransaction* s = subscription("sip:bob@example.test");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind(), CSIPSubscribeTransaction::kKindOther);
    if (c.code == 0) {
      // The failure is reported at 32 s and the life of the row starts then, so an unanswered
      // subscription stays for 64 s in all. The requests repeated meanwhile wait at the peer and
      // are drained at the end, or a later next() would take them for new ones.
      advance(32000);  // timer F
    } else {
      ASSERT_TRUE(deliver(responseTo(sub.text, c.code, "Answer", c.extra),
                          [&] { return s->state() != SIP_TRANSACTIONSTATE_TRYING; }));
    }
    posts.wait(c.reports.size(), 2000);
    EXPECT_EQ(postsFor(s), c.reports);
    advance(c.lifeMs - 1);
    EXPECT_TRUE(alive(s));
    advance(1);
    EXPECT_FALSE(alive(s));
    // Drain the retransmissions of the unanswered case.
    while (peer.receiveSip(20)) {
    }
  }
}

TEST_F(EventTest, ChallengeIsAnsweredOnceAndOnlyForOurRealm) {
  // One challenge and the answer expected. A 401 is answered with Authorization and a 407 with
  // Proxy-Authorization; a challenge for a realm other than the account's gets no credentials at
  // all.
  struct Case {
    const char* name;
    int code;
    std::string challenge;
    const char* credentials;  // the header of the retry; null: no retry
  };
  const Case cases[] = {
      {"401", 401, "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n", "Authorization"},
      {"407", 407, "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n1\", qop=\"auth\"\r\n",
       "Proxy-Authorization"},
      {"foreign realm", 401, "WWW-Authenticate: Digest realm=\"elsewhere.test\", nonce=\"n1\"\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts.clear();
    ASSERT_TRUE(subscribeForMessageWaiting(*account, true));
    const Datagram sub = next();
    CSIPSubscribeTransaction* s = subscription();
    ASSERT_NE(s, nullptr);
    peer.send(responseTo(sub.text, c.code, "Challenge", c.challenge), ourAddress);
    if (c.credentials != nullptr) {
      const Datagram retry = next();
      EXPECT_EQ(retry.text.rfind("SUBSCRIBE sip:alice@example.test SIP/2.0\r\n", 0), 0u);
      // The retry stays in the same dialog, with equal Call-ID and From tag, but is a request of
      // its own: the CSeq goes up by one and the branch is new.
      EXPECT_EQ(headerOf(retry.text, "Call-ID"), headerOf(sub.text, "Call-ID"));
      EXPECT_EQ(headerOf(retry.text, "From"), headerOf(sub.text, "From"));
      EXPECT_EQ(cseqOf(retry.text), cseqOf(sub.text) + 1);
      EXPECT_NE(branchOf(retry.text), branchOf(sub.text)) << "a new transaction";
      EXPECT_EQ(headerOf(retry.text, "Event"), "message-summary");
      EXPECT_EQ(headerOf(retry.text, "Expires"), "60");
      const std::string auth = headerOf(retry.text, c.credentials);
      EXPECT_EQ(param(auth, "username"), "alice");
      EXPECT_EQ(param(auth, "nonce"), "n1");
      // Challenged again: the password is wrong.
      ASSERT_TRUE(deliver(responseTo(retry.text, c.code, "Challenge", c.challenge),
                          [&] { return s->state() == SIP_TRANSACTIONSTATE_TERMINATED; }));
    } else {
      // No datagram marks the end here, so the test pumps until the state shows that the
      // transaction gave up.
      ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return s->state() == SIP_TRANSACTIONSTATE_TERMINATED; }));
    }
    EXPECT_FALSE(peer.receiveSip(100).has_value()) << "no further SUBSCRIBE";
    posts.wait(1, 2000);
    // One failure report, although the first two rows saw two challenges: the first challenge is
    // dealt with silently.
    EXPECT_EQ(postsFor(s), std::vector<int>{SIP_NOTIFY_STATE_SUBSCRIBE_FAILED});
    advance(32000);
    EXPECT_FALSE(alive(s));
  }
}

TEST_F(EventTest, PresenceSubscriptionToTheSameTargetIsReused) {
  // An empty target is refused before a transaction is made, as the count of 0 shows.
  EXPECT_FALSE(subscribeToPresence(*account, "", true, 600));
  EXPECT_EQ(account->transactions().size(), 0u);

  ASSERT_TRUE(subscribeToPresence(*account, "bob", true, 600));
  const Datagram first = next();
  EXPECT_EQ(first.text.rfind("SUBSCRIBE sip:bob@example.test SIP/2.0\r\n", 0), 0u);
  EXPECT_EQ(headerOf(first.text, "Event"), "presence");
  EXPECT_EQ(headerOf(first.text, "Expires"), "600");
  CSIPSubscribeTransaction* s = subscription("sip:bob@example.test");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(deliver(responseTo(first.text, 200, "OK", "Expires: 600\r\n"),
                      [&] { return s->state() == SIP_TRANSACTIONSTATE_COMPLETED; }));

  // The same target, written otherwise: the running subscription ends.
  ASSERT_TRUE(subscribeToPresence(*account, "sip:bob@example.test", false, 600));
  // The end of a subscription is a SUBSCRIBE with Expires 0 in the same dialog. The target was
  // given as "bob" before and as a full URI now, so targets are compared in their completed form.
  const Datagram end = next();
  EXPECT_EQ(account->transactions().size(), 1u) << "no second transaction";
  EXPECT_EQ(subscription("sip:bob@example.test"), s);
  EXPECT_EQ(headerOf(end.text, "Call-ID"), headerOf(first.text, "Call-ID"));
  EXPECT_EQ(headerOf(end.text, "From"), headerOf(first.text, "From"));
  EXPECT_EQ(cseqOf(end.text), cseqOf(first.text) + 1);
  EXPECT_NE(branchOf(end.text), branchOf(first.text));
  EXPECT_EQ(headerOf(end.text, "Expires"), "0");
  // Ended, but still in the list. The next subscription to bob must not pick up this one, which is
  // what the last part of the test checks.
  ASSERT_TRUE(deliver(responseTo(end.text, 200, "OK", "Expires: 0\r\n"),
                      [&] { return s->state() == SIP_TRANSACTIONSTATE_TERMINATED; }));

  // Another target, or a subscription on its way out: a new one.
  ASSERT_TRUE(subscribeToPresence(*account, "carol", true, 600));
  EXPECT_NE(headerOf(next().text, "Call-ID"), headerOf(first.text, "Call-ID"));
  ASSERT_TRUE(subscribeToPresence(*account, "bob", true, 600));
  EXPECT_NE(headerOf(next().text, "Call-ID"), headerOf(first.text, "Call-ID"));
  // The ended subscription to bob, the one to carol and the new one to bob.
  EXPECT_EQ(account->transactions().size(), 3u);
}

TEST_F(EventTest, WatcherInfoAndGeneralSubscriptions) {
  // The target is the account's own URI, since this asks who watches alice. The 5 s asked for are
  // raised to 10.
  ASSERT_TRUE(subscribeToWatcherInfo(*account, 5));
  const Datagram winfo = next();
  EXPECT_EQ(winfo.text.rfind("SUBSCRIBE sip:alice@example.test SIP/2.0\r\n", 0), 0u);
  EXPECT_EQ(headerOf(winfo.text, "Event"), "presence.winfo");
  EXPECT_EQ(headerOf(winfo.text, "Accept"), "application/watcherinfo+xml");
  EXPECT_EQ(headerOf(winfo.text, "Expires"), "10") << "at least 10 s";

  // A body goes out only with its content type.
  EXPECT_FALSE(subscribeToEvent(*account, 60, "dialog", "bob", "", "", "<x/>"));
  // An event package without a name is refused too.
  EXPECT_FALSE(subscribeToEvent(*account, 60, "", "bob", "", "", ""));
  EXPECT_EQ(account->transactions().size(), 1u) << "refused requests leave no transaction";
  // The empty argument is the Accept value, "eventlist" goes to Supported, and the last two are
  // the body and its content type.
  ASSERT_TRUE(subscribeToEvent(*account, 60, "dialog", "bob", "", "eventlist", "<x/>", "application/xml"));
  const Datagram general = next();
  EXPECT_EQ(headerOf(general.text, "Content-Type"), "application/xml");
  EXPECT_EQ(headerOf(general.text, "Supported"), "eventlist");
  EXPECT_EQ(general.text.substr(general.text.size() - 4), "<x/>");
}

TEST_F(EventTest, PublicationKeepsTheEntityTagAndEnds) {
  const std::string body = "<?xml version=\"1.0\"?><presence entity=\"sip:alice@example.test\"/>";
  ASSERT_TRUE(publishPresence(*account, body));
  const Datagram pub = next();
  // The request line names just the domain, unlike the SUBSCRIBE requests, which name a user.
  EXPECT_EQ(pub.text.rfind("PUBLISH sip:example.test SIP/2.0\r\n", 0), 0u) << pub.text;
  EXPECT_EQ(headerOf(pub.text, "Event"), "presence");
  EXPECT_EQ(headerOf(pub.text, "Content-Type"), "application/pidf+xml");
  EXPECT_EQ(headerOf(pub.text, "SIP-If-Match"), "");
  EXPECT_EQ(pub.text.substr(pub.text.size() - body.size()), body);

  // Unanswered, it is sent again (timer E).
  advance(500);
  // The repeated request is equal byte for byte, with the same branch and CSeq; a change would
  // make it a new request for the server.
  EXPECT_EQ(next().text, pub.text);

  // One text serves twice: first to find the transaction, which publishPresence does not hand out,
  // then as the answer that is delivered.
  const std::string ok = responseTo(pub.text, 200, "OK", "SIP-ETag: etag-1\r\nExpires: 3600\r\n");
  auto* p = dynamic_cast<CSIPPublishTransaction*>(answeredBy(ok));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(deliver(ok, [&] { return p->state() == SIP_TRANSACTIONSTATE_COMPLETED; }));
  EXPECT_EQ(p->entityTag(), "etag-1");
  EXPECT_TRUE(posts.seen().empty()) << "a publication reports nothing";
  // The Expires of 3600 in the answer does not extend the life: the transaction goes after 32 s
  // and sends no refresh before.
  advance(31999);
  EXPECT_FALSE(peer.receiveSip(50).has_value());
  EXPECT_TRUE(alive(p));
  advance(1);
  EXPECT_FALSE(alive(p));
}

TEST_F(EventTest, NextPublicationCarriesTheAccountsEntityTag) {
  ASSERT_TRUE(publishPresence(*account, "<presence/>"));
  const Datagram first = next();
  EXPECT_TRUE(headerOf(first.text, "SIP-If-Match").empty());
  peer.send(responseTo(first.text, 200, "OK", "SIP-ETag: etag-7\r\n"), ourAddress);
  // The tag moves from the transaction to the account when the 200 is handled. The second
  // publication must wait for that, or it would go out without SIP-If-Match.
  ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return account->accountView().entityTag == "etag-7"; }));
  ASSERT_TRUE(publishPresence(*account, "<presence/>"));
  const Datagram second = next();
  EXPECT_EQ(headerOf(second.text, "SIP-If-Match"), "etag-7");
  // The server forgot the tag: the next publication starts afresh.
  peer.send(responseTo(second.text, 412, "Conditional Request Failed"), ourAddress);
  ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return account->accountView().entityTag.empty(); }));
}

TEST_F(EventTest, PublicationChallengeAndFailures) {
  // retry is set where the first answer must lead to a second PUBLISH. Both paths end in
  // TERMINATED, without a report.
  struct Case {
    const char* name;
    int code;
    std::string extra;
    bool retry;
  };
  const Case cases[] = {
      {"407 answered once", 407, "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n2\"\r\n", true},
      {"412", 412, "", false},
      {"500", 500, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(publishPresence(*account, "<presence/>"));
    Datagram pub = next();
    const std::string first = responseTo(pub.text, c.code, "No", c.extra);
    // Looked up before the answer is sent, while the branch of the first request still leads to
    // the transaction; the retry gets a branch of its own.
    CSIPTransaction* p = answeredBy(first);
    ASSERT_NE(p, nullptr);
    peer.send(first, ourAddress);
    if (c.retry) {
      pub = next();
      EXPECT_FALSE(headerOf(pub.text, "Proxy-Authorization").empty());
      EXPECT_EQ(pub.text.substr(pub.text.size() - 11), "<presence/>");
      // The same challenge again, for credentials already given, ends the publication instead of
      // causing a third request.
      peer.send(responseTo(pub.text, c.code, "No", c.extra), ourAddress);
    }
    ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return p->state() == SIP_TRANSACTIONSTATE_TERMINATED; }));
    EXPECT_FALSE(peer.receiveSip(100).has_value()) << "no further PUBLISH";
    // The wait of 32 s starts with the final answer. Until then the pointer may be read,
    // afterwards just compared.
    advance(31999);
    EXPECT_TRUE(alive(p));
    advance(1);
    EXPECT_FALSE(alive(p));
  }
  EXPECT_TRUE(posts.seen().empty());
}

// The status the application reads for a message transaction's report.
int reportedStatus(const CSIPTransaction* t) {
  // -1 stands for no response at all, which no SIP status can equal.
  return t->lastResponse() != nullptr ? t->lastResponse()->getStatusCode() : -1;
}

TEST_F(EventTest, OutgoingMessageGoesUntilAnsweredAndReportsDeliveryOnce) {
  EXPECT_FALSE(sendUserMessage(*account, "", "hello"));
  // An empty target is refused without leaving a transaction.
  EXPECT_EQ(account->transactions().size(), 0u);

  ASSERT_TRUE(sendUserMessage(*account, "bob", "hello <b>bob</b>"));
  const Datagram msg = next();
  EXPECT_EQ(msg.text.rfind("MESSAGE sip:bob@example.test SIP/2.0\r\n", 0), 0u) << msg.text;
  EXPECT_EQ(headerOf(msg.text, "To"), "<sip:bob@example.test>");
  EXPECT_EQ(headerOf(msg.text, "Content-Type"), "text/plain;charset=UTF-8");
  // The body is 16 characters long and goes out as it was given; the markup in it is not escaped.
  EXPECT_EQ(msg.text.substr(msg.text.size() - 16), "hello <b>bob</b>");
  EXPECT_EQ(headerOf(msg.text, "Contact"), "");
  EXPECT_TRUE(headerOf(msg.text, "Proxy-Authorization").empty());

  const std::string ok = responseTo(msg.text, 200, "OK");
  CSIPTransaction* m = answeredBy(ok);
  ASSERT_NE(m, nullptr);
  // A lost MESSAGE (or a lost answer) is made good by timer E; after a 100
  // it goes every 4 s.
  advance(500);
  EXPECT_EQ(next().text, msg.text);
  peer.send(responseTo(msg.text, 100, "Trying"), ourAddress);
  ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return m->state() == SIP_TRANSACTIONSTATE_PROCEEDING; }));
  // The interval of 1000 ms was already running when the 100 came, so it is finished first; from
  // then on the gap is 4000 ms.
  for (const int64_t wait : {1000, 4000}) {
    advance(wait - 1);
    EXPECT_FALSE(peer.receiveSip(30).has_value());
    advance(1);
    EXPECT_EQ(next().text, msg.text);
  }
  EXPECT_TRUE(posts.seen().empty()) << "nothing to report before the final answer";

  ASSERT_TRUE(deliver(ok, [&] { return m->state() == SIP_TRANSACTIONSTATE_COMPLETED; }));
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_USER_MESSAGE));
  EXPECT_EQ(reportedStatus(m), 200);
  EXPECT_FALSE(m->frontNotification(nullptr)) << "a sent message queues nothing";
  // A repeated 200 neither reports nor changes the status read.
  peer.send(responseTo(msg.text, 202, "Accepted"), ourAddress);
  advance(10000);
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no retransmission after the answer";
  EXPECT_EQ(postsFor(m), std::vector<int>{SIP_NOTIFY_STATE_USER_MESSAGE});
  EXPECT_EQ(reportedStatus(m), 200);
  // It stays readable for 32 s after the answer.
  advance(21999);
  EXPECT_TRUE(alive(m));
  advance(1);
  EXPECT_FALSE(alive(m));
}

TEST_F(EventTest, MessageAnswersChallengesAndReportsItsFinalResult) {
  const std::string proxyChallenge = "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n1\", qop=\"auth\"\r\n";
  const std::string staleChallenge =
      "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"n2\", qop=\"auth\", stale=true\r\n";
  const std::string wwwChallenge = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"w1\"\r\n";
  struct Answer {
    int code;
    std::string extra;
  };
  // One conversation about a single message. The answers are given in order, and the status
  // reported is that of the last one, whatever came before it.
  struct Case {
    const char* name;
    std::vector<Answer> answers;  // one per MESSAGE sent, in order
    const char* credentials;      // the header every retry carries
    int reported;                 // the status the report carries
  };
  const Case cases[] = {
      {"407 then 202", {{407, proxyChallenge}, {202, ""}}, "Proxy-Authorization", 202},
      {"401 then 200", {{401, wwwChallenge}, {200, ""}}, "Authorization", 200},
      {"wrong password", {{407, proxyChallenge}, {407, proxyChallenge}}, "Proxy-Authorization", 407},
      {"stale nonce", {{407, proxyChallenge}, {407, staleChallenge}, {200, ""}}, "Proxy-Authorization", 200},
      {"foreign realm",
       {{407, "Proxy-Authenticate: Digest realm=\"elsewhere.test\", nonce=\"x\"\r\n"}},
       nullptr,
       407},
      {"404", {{404, ""}}, nullptr, 404},
      {"488 after a 100", {{100, ""}, {488, ""}}, nullptr, 488},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts.clear();
    ASSERT_TRUE(sendUserMessage(*account, "bob", "hi bob"));
    const Datagram first = next();
    Datagram sent = first;
    unsigned long cseq = cseqOf(first.text);
    // Found with a 200 that is never sent, because the pointer must be known before the first real
    // answer changes anything.
    CSIPTransaction* m = answeredBy(responseTo(first.text, 200, "OK"));
    ASSERT_NE(m, nullptr);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // A new MESSAGE is awaited just after a final answer. In "488 after a 100" the 100 is below
      // 200, so the 488 goes to the request already held; in "407 then 202" the retry is fetched
      // first and gets the 202.
      if (i > 0 && c.answers[i - 1].code >= 200) {
        sent = next();
        ASSERT_EQ(sent.text.rfind("MESSAGE sip:bob@example.test SIP/2.0\r\n", 0), 0u) << sent.text;
        EXPECT_EQ(headerOf(sent.text, "Call-ID"), headerOf(first.text, "Call-ID"));
        EXPECT_EQ(headerOf(sent.text, "From"), headerOf(first.text, "From"));
        // cseq is raised here with each retry, so the stale-nonce row expects first + 1 and then
        // first + 2.
        EXPECT_EQ(cseqOf(sent.text), ++cseq) << "a new CSeq per retry";
        EXPECT_NE(branchOf(sent.text), branchOf(first.text)) << "a new transaction";
        EXPECT_EQ(sent.text.substr(sent.text.size() - 6), "hi bob");
        // Stops a row that expects no retry before its null header name is used.
        ASSERT_NE(c.credentials, nullptr);
        const std::string auth = headerOf(sent.text, c.credentials);
        EXPECT_EQ(param(auth, "username"), "alice") << sent.text;
        EXPECT_EQ(param(auth, "uri"), "sip:bob@example.test");
        const std::string challenged = c.answers[i - 1].extra;
        // In the stale row the second retry must carry n2. The new nonce marked stale=true is why
        // a second 407 is answered there, while the same challenge repeated counts as a wrong
        // password.
        EXPECT_EQ(param(auth, "nonce"), param(challenged, "nonce")) << "answers the last challenge";
      }
      peer.send(responseTo(sent.text, c.answers[i].code, "Answer", c.answers[i].extra), ourAddress);
    }
    ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return !postsFor(m).empty(); }));
    EXPECT_FALSE(peer.receiveSip(100).has_value()) << "nothing more is sent";
    EXPECT_EQ(postsFor(m), std::vector<int>{SIP_NOTIFY_STATE_USER_MESSAGE}) << "reported once";
    // Read while the transaction still lives; 32 s later it is gone together with its last
    // response.
    EXPECT_EQ(reportedStatus(m), c.reported);
    advance(32000);
    EXPECT_FALSE(alive(m));
  }
}

TEST_F(EventTest, UnansweredMessageFailsAfter32Seconds) {
  ASSERT_TRUE(sendUserMessage(*account, "carol", "anyone?"));
  const Datagram msg = next();
  CSIPTransaction* m = answeredBy(responseTo(msg.text, 200, "OK"));
  ASSERT_NE(m, nullptr);
  // Timer E doubles up to 4 s; timer F ends it at 32 s.
  int64_t now = 0;
  // The gaps are 500, 1000, 2000 and then 4000 ms: 500, 1500, 3500, 7500 and so on up to 31500.
  // The last entry is the timeout, where nothing more is sent.
  for (const int64_t at : {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500, 32000}) {
    SCOPED_TRACE(at);
    // Goes to one millisecond before the next point. For 1500 with now at 500 that is 999 ms, then
    // the check that nothing came early, then the last millisecond.
    advance(at - 1 - now);
    EXPECT_FALSE(peer.receiveSip(20).has_value());
    advance(1);
    now = at;
    if (at < 32000) {
      EXPECT_EQ(next().text, msg.text);
    }
  }
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "given up, not sent again";
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_USER_MESSAGE));
  EXPECT_EQ(postsFor(m), std::vector<int>{SIP_NOTIFY_STATE_USER_MESSAGE});
  // No answer ever came from the peer, yet there is a last response to read: the timeout leaves a
  // 408 in its place.
  EXPECT_EQ(reportedStatus(m), 408) << "a timeout reads as 408";
  // A late answer changes nothing.
  peer.send(responseTo(msg.text, 200, "OK"), ourAddress);
  // Another 32 s, counted from the timeout and not from the sending.
  advance(31999);
  EXPECT_FALSE(peer.receiveSip(50).has_value());
  EXPECT_EQ(reportedStatus(m), 408);
  EXPECT_EQ(postsFor(m).size(), 1u);
  EXPECT_TRUE(alive(m));
  advance(1);
  EXPECT_FALSE(alive(m));
}

TEST_F(EventTest, IncomingMessageIsReportedOnceAndAnsweredEveryTime) {
  PeerRequest message;
  message.method = "MESSAGE";
  message.callId = "msg-call-1";
  message.fromTag = "sender1";
  message.body = "Hello Alice";
  // Goes through dispatch() and not through the socket, so the test gets the transaction's pointer
  // at once.
  CSIPTransaction* m = dispatch(message.text(peer.port()));
  ASSERT_NE(m, nullptr);
  const Datagram ok = next();
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok.text;
  EXPECT_EQ(headerOf(ok.text, "Contact"), "") << "a MESSAGE answer has no Contact";
  EXPECT_FALSE(tagOf(headerOf(ok.text, "To")).empty()) << "a final answer has a To tag";
  EXPECT_EQ(headerOf(ok.text, "CSeq"), "1 MESSAGE");
  EXPECT_EQ(headerOf(ok.text, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=z9hG4bKpeer1");
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_USER_MESSAGE));

  // Time passes before the repeat, so the end of the life checked below can tell whether it is
  // counted from the first request or from the last.
  advance(20000);
  EXPECT_EQ(dispatch(message.text(peer.port())), m) << "the retransmission finds its transaction";
  EXPECT_EQ(headerOf(next().text, "To"), headerOf(ok.text, "To")) << "the same answer";

  message.cseq = 2;
  message.branch = "z9hG4bKpeer2";
  message.body = "Still there?";
  // Another CSeq and branch with the same Call-ID and From tag: the new message joins the existing
  // transaction, but is reported and queued as a message of its own.
  EXPECT_EQ(dispatch(message.text(peer.port())), m);
  EXPECT_EQ(headerOf(next().text, "CSeq"), "2 MESSAGE");
  posts.wait(2, 2000);
  EXPECT_EQ(postsFor(m), (std::vector<int>{SIP_NOTIFY_STATE_USER_MESSAGE, SIP_NOTIFY_STATE_USER_MESSAGE}));

  CSIPTransaction::TextPair front;
  ASSERT_TRUE(m->frontNotification(&front));
  EXPECT_EQ(front.second, "Hello Alice");
  EXPECT_NE(front.first.find("From: <sip:server@example.test>;tag=sender1"), std::string::npos);
  // Two entries for three datagrams, since the retransmission was answered but not queued.
  EXPECT_EQ(queued(m), 2u);

  // Counted from the last message: the transaction is already 20 s old here and still gets its
  // full 32 s.
  advance(31999);
  EXPECT_TRUE(alive(m));
  advance(1);
  EXPECT_FALSE(alive(m));
}

TEST_F(EventTest, ReferOutsideACallIsDeclinedAndLeavesNothingBehind) {
  PeerRequest refer;
  refer.method = "REFER";
  refer.callId = "refer-call-1";
  refer.extra = "Refer-To: <sip:carol@example.test>\r\n";
  CSIPTransaction* r = dispatch(refer.text(peer.port()));
  ASSERT_NE(r, nullptr);
  const Datagram answer = next();
  EXPECT_EQ(answer.text.rfind("SIP/2.0 603 Decline\r\n", 0), 0u) << answer.text;
  EXPECT_FALSE(tagOf(headerOf(answer.text, "To")).empty());
  EXPECT_EQ(headerOf(answer.text, "CSeq"), "1 REFER");

  for (int i = 0; i < 3; ++i) {
    advance(500);
    // Without this match each retransmission would make a new transaction, and the peer would get
    // answers with different To tags.
    EXPECT_EQ(dispatch(refer.text(peer.port())), r) << "a retransmission makes no transaction";
    EXPECT_EQ(next().text, answer.text);
  }
  EXPECT_EQ(account->transactions().size(), 1u);
  // 64*T1 from the last answer: long enough for any retransmission.
  advance(32000 - 1);
  EXPECT_TRUE(alive(r));
  advance(1);
  EXPECT_EQ(account->transactions().size(), 0u);
  EXPECT_TRUE(posts.seen().empty()) << "nothing to report";
}

// ---- SIPp as the notifier ------------------------------------------------

constexpr const char* kNotifierScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="message-summary notifier">
  <recv request="SUBSCRIBE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="subscriber"/>
      <ereg regexp="sip:[^>;]*" search_in="hdr" header="Contact:" check_it="true" assign_to="target"/>
      <ereg regexp="message-summary" search_in="hdr" header="Event:" check_it="true" assign_to="event"/>
      <ereg regexp="60" search_in="hdr" header="Expires:" check_it="true" assign_to="expires"/>
    </action>
  </recv>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:];tag=[pid]notifier[call_number]
[last_Call-ID:]
[last_CSeq:]
Expires: 60
Contact: <sip:notifier@[local_ip]:[local_port]>
Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
NOTIFY [$target] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@example.test>;tag=[pid]notifier[call_number]
To: [$subscriber]
Call-ID: [call_id]
CSeq: 1 NOTIFY
Contact: <sip:notifier@[local_ip]:[local_port]>
Max-Forwards: 70
Event: message-summary
Subscription-State: active;expires=60
Content-Type: application/simple-message-summary
Content-Length: [len]

Messages-Waiting: yes
Voice-Message: 3/1
    ]]>
  </send>
  <recv response="200">
    <action>
      <ereg regexp="tag=" search_in="hdr" header="To:" check_it="true" assign_to="totag"/>
    </action>
  </recv>
  <send>
    <![CDATA[
NOTIFY [$target] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:alice@example.test>;tag=[pid]notifier[call_number]
To: [$subscriber]
Call-ID: [call_id]
CSeq: 2 NOTIFY
Contact: <sip:notifier@[local_ip]:[local_port]>
Max-Forwards: 70
Event: message-summary
Subscription-State: active;expires=50
Content-Type: application/simple-message-summary
Content-Length: [len]

Messages-Waiting: no
    ]]>
  </send>
  <recv response="200"/>
  <Reference variables="event,expires,totag"/>
</scenario>
)";

bool udpPortBound(uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X ", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  // Also the result when the table cannot be opened, as no line is read then; the caller gives up
  // waiting after a while.
  return false;
}

TEST_F(EventTest, SippNotifierSeesItsNotificationsAnswered) {
  const std::string sipp = qxtest::findProgram("sipp");
  if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
  const std::string dir = qxtest::makeTempDir("qx-sipp-notify-");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/notifier.xml") << kNotifierScenario;
  const uint16_t port = qxtest::freeUdpPort();
  qxtest::ChildProcess process;
  std::string error;
  // SIPp plays one call (-m 1) and stops by itself after 15 s with an error, so a scenario that
  // hangs ends in a bad exit status and not in a test that never returns.
  ASSERT_TRUE(process.start({sipp, "-sf", dir + "/notifier.xml", "-m", "1", "-i", "127.0.0.1", "-p",
                             std::to_string(port), "-mp", std::to_string(qxtest::freeUdpPort()), "-nostdin",
                             "-timeout", "15", "-timeout_error", "-recv_timeout", "8000", "-trace_err",
                             "-error_file", dir + "/sipp.err"},
                            dir + "/sipp.out", &error))
      << error;
  // Waits up to 250 * 20 ms = 5 s for SIPp to listen. The test does not move the clock, so a
  // SUBSCRIBE sent too early would be lost without a repeat.
  for (int i = 0; i < 250 && !udpPortBound(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  CSIPAccount::Texts texts;
  texts.registrarAddress = "127.0.0.1";
  texts.registrarPort = std::to_string(port);
  texts.userName = "alice";
  texts.password = "secret";
  texts.realm = "example.test";
  // A second account in the same registry, whose registrar is SIPp's port; the one from SetUp
  // keeps pointing at the scripted peer and sends nothing here.
  auto* remote = new CSIPAccount(texts, 7, &registry, socket.get(), &clock);
  remote->setFlag(kParamUseExternal, false);
  ASSERT_TRUE(subscribeForMessageWaiting(*remote, true));
  auto* s = dynamic_cast<CSIPSubscribeTransaction*>(remote->transactions().findSubscription(kOwnUri));
  ASSERT_NE(s, nullptr);

  std::optional<int> status;
  // A wait of 0 ms just asks whether SIPp has ended, so the rounds go on and our answers leave
  // while it runs.
  qxtest::pumpUntil([&] { pump(); }, [&] { return (status = process.wait(std::chrono::milliseconds(0))).has_value(); },
                    15000);
  ASSERT_TRUE(status.has_value()) << "SIPp still runs";
  // Status 0 means that the scenario ran to its end, including both 200 answers to the NOTIFY
  // requests and the tag it looks for in the first.
  EXPECT_EQ(*status, 0) << qxtest::readTextFile(dir + "/sipp.out") << qxtest::readTextFile(dir + "/sipp.err");
  posts.wait(3, 2000);
  // The order is fixed by the scenario: SIPp sends its 200 first, and the second NOTIFY goes out
  // when the first has been answered.
  EXPECT_EQ(postsFor(s), (std::vector<int>{SIP_NOTIFY_STATE_SUBSCRIBE_OK, SIP_NOTIFY_STATE_NOTIFICATION,
                                           SIP_NOTIFY_STATE_NOTIFICATION}));
  CSIPTransaction::TextPair front;
  ASSERT_TRUE(s->frontNotification(&front));
  EXPECT_EQ(front.second.rfind("Messages-Waiting: yes", 0), 0u) << front.second;
  EXPECT_EQ(queued(s), 2u);
  // After a failure the directory stays, with SIPp's scenario and output in it.
  if (!HasFailure()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// ---- The exports, on the library's own accounts --------------------------

class EventExports : public ::testing::Test {
 protected:
  // Started once for all tests of the suite. Each test makes its account anew and shuts it down
  // again.
  static void SetUpTestSuite() { startSipSocketThread(); }
  static void TearDownTestSuite() {
    // Accounts are shut down while the thread still runs, and the thread is stopped after that.
    sipShutdown();
    stopSipSocketThread();
  }
  void SetUp() override {
    // Set before the account is made, so that no report can come before there is a window to take
    // it.
    sipSetNotificationMessage(posts.window(), 1025);
    const std::string port = std::to_string(peer.port());
    account = sipCreateAccount("127.0.0.1", port.c_str(), "alice", "secret", "example.test", "", nullptr, 0, "", "");
    ASSERT_NE(account, nullptr);
    ASSERT_TRUE(sipSetAccountParam(account, 15, "0"));
  }
  void TearDown() override {
    // The accounts go before the window is unset, and both happen before the members are
    // destroyed, so no report is sent to a window that is gone.
    sipShutdown();
    sipSetNotificationMessage(0, 0);
  }
  qxtest::NotificationWindow posts;
  qxtest::ScriptedPeer peer;
  void* account = nullptr;
};

TEST_F(EventExports, UnknownHandlesAreRefused) {
  // An address with no object behind it. An export that read through the handle before looking it
  // up would crash here instead of returning false.
  void* const stranger = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000));
  const char* message = "untouched";
  const char* body = "untouched";
  struct Case {
    const char* name;
    bool result;
  };
  for (void* handle : {stranger, static_cast<void*>(nullptr)}) {
    // The exports are called while the table is filled, once for each handle, and the loop below
    // just reads the results.
    const Case cases[] = {
        {"sipSubscribe", sipSubscribe(handle, 60, "presence", "bob", nullptr, nullptr, nullptr)},
        {"sipSubscribeAccountForMWI", sipSubscribeAccountForMWI(handle, true)},
        {"sipSubscribeUserPresence", sipSubscribeUserPresence(handle, "bob", true, 60)},
        {"sipSubscribeWatcherInfo", sipSubscribeWatcherInfo(handle, 60)},
        {"sipPublishPresence", sipPublishPresence(handle, 0, "<presence/>")},
        {"sipSendUserMessage", sipSendUserMessage(handle, "bob", "hi")},
        {"sipGetNotifyMessage", sipGetNotifyMessage(handle, &message, &body)},
        {"sipRemoveNotifyMessage", sipRemoveNotifyMessage(handle)},
        {"sipGetUserMessage", sipGetUserMessage(handle, &message, &body)},
        {"sipRemoveUserMessage", sipRemoveUserMessage(handle)},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.result) << c.name;
  }
  // An account is no transaction, and a transaction no account.
  EXPECT_FALSE(sipGetNotifyMessage(account, &message, &body));
  EXPECT_STREQ(message, "untouched");
  EXPECT_STREQ(body, "untouched");
  EXPECT_FALSE(sipSubscribeUserPresence(account, "", true, 60)) << "an empty target";
  EXPECT_FALSE(sipSubscribeUserPresence(account, nullptr, true, 60));
}

TEST_F(EventExports, NotifyIsReadThroughTheReportedHandle) {
  ASSERT_TRUE(sipSubscribeAccountForMWI(account, true));
  std::optional<Datagram> sub = peer.receiveSip(3000);
  ASSERT_TRUE(sub);
  EXPECT_EQ(headerOf(sub->text, "Event"), "message-summary");
  peer.send(responseTo(sub->text, 200, "OK", "Expires: 60\r\n"), sub->from);
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_SUBSCRIBE_OK));

  PeerRequest notify;
  notify.callId = headerOf(sub->text, "Call-ID");
  notify.to = headerOf(sub->text, "From");
  // The tag that responseTo put into the 200 above. Another one would make this a different
  // notifier, and the NOTIFY would not match.
  notify.fromTag = "peer1";
  for (uint32_t n = 1; n <= 2; ++n) {
    notify.cseq = n;
    notify.branch = "z9hG4bKn" + std::to_string(n);
    notify.body = "Messages-Waiting: " + std::string(n == 1 ? "yes" : "no") + "\r\n";
    peer.send(notify.text(peer.port()), sub->from);
    // Waiting for the 200 before the next NOTIFY keeps the two reports and queue entries in order.
    std::optional<Datagram> ok = peer.receiveSip(3000);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text.rfind("SIP/2.0 200 OK", 0), 0u);
  }
  const auto seen = posts.wait(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].first, SIP_NOTIFY_STATE_NOTIFICATION);
  EXPECT_EQ(seen[2].first, SIP_NOTIFY_STATE_NOTIFICATION);
  // The first post was for the SUBSCRIBE's 200, so index 1 is the first NOTIFY. The posted value
  // is the handle that the exports take.
  void* handle = reinterpret_cast<void*>(seen[1].second);
  EXPECT_EQ(sipGetAccountHandle(handle), account);

  EXPECT_TRUE(sipGetNotifyMessage(handle, nullptr, nullptr)) << "null out pointers are skipped";
  const char* message = nullptr;
  const char* body = nullptr;
  ASSERT_TRUE(sipGetNotifyMessage(handle, &message, &body));
  EXPECT_STREQ(body, "Messages-Waiting: yes\r\n");
  EXPECT_NE(std::string(message).find("NOTIFY sip:alice@127.0.0.1 SIP/2.0"), std::string::npos);
  const char* again = nullptr;
  ASSERT_TRUE(sipGetNotifyMessage(handle, nullptr, &again));
  // Compares the pointers, not the characters: a second read must not move the text that the
  // caller already holds.
  EXPECT_EQ(again, body) << "reading the same entry keeps the texts handed out";
  EXPECT_FALSE(sipGetUserMessage(handle, &message, &body)) << "nothing fills the user-message queue";
  EXPECT_FALSE(sipRemoveUserMessage(handle));

  ASSERT_TRUE(sipRemoveNotifyMessage(handle));
  // Removing the front entry uncovers the next one. Once both are removed, reading and removing
  // give false.
  ASSERT_TRUE(sipGetNotifyMessage(handle, &message, &body));
  EXPECT_STREQ(body, "Messages-Waiting: no\r\n");
  ASSERT_TRUE(sipRemoveNotifyMessage(handle));
  EXPECT_FALSE(sipGetNotifyMessage(handle, &message, &body));
  EXPECT_FALSE(sipRemoveNotifyMessage(handle));
}

TEST_F(EventExports, RequestsGoOutThroughTheAccount) {
  struct Case {
    const char* name;
    // A function and not a result, so that each request is made inside the loop and its datagram
    // is read before the next one goes out.
    std::function<bool()> call;
    const char* startLine;
  };
  const Case cases[] = {
      {"presence", [&] { return sipSubscribeUserPresence(account, "bob", true, 300); },
       "SUBSCRIBE sip:bob@example.test SIP/2.0"},
      {"watcher info", [&] { return sipSubscribeWatcherInfo(account, 300); },
       "SUBSCRIBE sip:alice@example.test SIP/2.0"},
      {"any event", [&] { return sipSubscribe(account, 300, "dialog", "carol", nullptr, nullptr, nullptr); },
       "SUBSCRIBE sip:carol@example.test SIP/2.0"},
      {"publication", [&] { return sipPublishPresence(account, 1, "<presence/>"); }, "PUBLISH sip:example.test SIP/2.0"},
      {"message", [&] { return sipSendUserMessage(account, "bob", "hi"); }, "MESSAGE sip:bob@example.test SIP/2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call());
    std::optional<Datagram> d = peer.receiveSip(3000);
    ASSERT_TRUE(d);
    // Just the request line is compared here; the headers of these requests are checked in the
    // EventTest cases.
    EXPECT_EQ(d->text.substr(0, d->text.find("\r\n")), c.startLine);
  }
  EXPECT_FALSE(sipSubscribe(account, 300, "dialog", "carol", nullptr, nullptr, "<body/>"))
      << "a body without its content type is refused";
}

TEST_F(EventExports, SentMessageResultIsReadThroughTheReportedHandle) {
  struct Case {
    const char* name;
    // The code of a first answer that asks for credentials. Where it is set, the final answer goes
    // to the retry and not to the first request.
    int challenge;  // 0: none
    int final;
    const char* statusLine;
  };
  const Case cases[] = {
      {"delivered after a challenge", 407, 200, "200 OK"},
      {"refused", 0, 404, "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts.clear();
    ASSERT_TRUE(sipSendUserMessage(account, "bob", "hi"));
    std::optional<Datagram> sent = peer.receiveSip(3000);
    ASSERT_TRUE(sent);
    if (c.challenge != 0) {
      peer.send(responseTo(sent->text, c.challenge, "Proxy Authentication Required",
                           "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"e1\"\r\n"),
                sent->from);
      sent = peer.receiveSip(3000);
      ASSERT_TRUE(sent);
      EXPECT_NE(headerOf(sent->text, "Proxy-Authorization").find("nonce=\"e1\""), std::string::npos) << sent->text;
    }
    // Skips the code and the blank: "404 Not Found" + 4 is "Not Found", so the reason sent and the
    // status line expected come from one text.
    peer.send(responseTo(sent->text, c.final, c.statusLine + 4), sent->from);
    ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_USER_MESSAGE));
    // The posts were cleared for this row, so the last one belongs to the message just sent and
    // not to the row before.
    void* handle = reinterpret_cast<void*>(posts.seen().back().second);
    EXPECT_EQ(sipGetAccountHandle(handle), account);
    EXPECT_EQ(sipGetLastStatusCode(handle), c.final);
    EXPECT_STREQ(sipGetLastStatusMessage(handle), c.statusLine);
    const char* header = sipGetLastStatusMessageHeader(handle);
    ASSERT_NE(header, nullptr);
    const std::string headerText = header;
    // The header text starts with the status line itself, which sipGetLastStatusMessage gives
    // without the "SIP/2.0 " in front.
    EXPECT_EQ(headerText.rfind(std::string("SIP/2.0 ") + c.statusLine + "\r\n", 0), 0u) << headerText;
    EXPECT_NE(headerText.find("\r\nCSeq: "), std::string::npos) << headerText;
    EXPECT_NE(headerText.find("\r\nContent-Length: 0"), std::string::npos) << "the whole header: " << headerText;
    const char* text = nullptr;
    EXPECT_FALSE(sipGetNotifyMessage(handle, &text, nullptr)) << "nothing queued: a result, not a received message";
    EXPECT_FALSE(sipGetUserMessage(handle, &text, nullptr));
    EXPECT_FALSE(peer.receiveSip(100).has_value());
    // The challenge was dealt with without a post, so the application hears of the message once,
    // with the final result.
    EXPECT_EQ(posts.seen().size(), 1u) << "one report";
  }
}

TEST_F(EventExports, IncomingMessageIsReadThroughTheReportedHandle) {
  PeerRequest message;
  message.method = "MESSAGE";
  message.callId = "msg-call-9";
  message.body = "Hi from the peer";
  {
    // What the account's dispatcher does for a MESSAGE no transaction takes.
    CCriticalSectionLock hold(&accountRegistry().lock());
    // The handle given out by sipCreateAccount is the account object's address.
    auto* owner = static_cast<CSIPAccount*>(account);
    std::unique_ptr<CSIPMessage> request = CSIPMessage::fromDatagram(message.text(peer.port()), &peer.address());
    ASSERT_TRUE(request);
    // Not deleted here: the account keeps the transaction, and sipShutdown in TearDown clears it
    // away with the account.
    auto* t = new CSIPMessageTransaction(owner, true);
    t->branch = request->getBranch();
    t->setDestination(peer.address());
    t->storeReceived(*request);
    t->switchStateOnIncomingMessage(*request);
  }
  std::optional<Datagram> ok = peer.receiveSip(3000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text.rfind("SIP/2.0 200 OK", 0), 0u);
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_USER_MESSAGE));
  void* handle = reinterpret_cast<void*>(posts.seen().back().second);
  const char* text = nullptr;
  const char* body = nullptr;
  // A received message is read with the same export as a NOTIFY; sipGetUserMessage is not the one
  // that returns it.
  ASSERT_TRUE(sipGetNotifyMessage(handle, &text, &body));
  EXPECT_STREQ(body, "Hi from the peer");
  EXPECT_NE(std::string(text).find("Call-ID: msg-call-9"), std::string::npos);
  ASSERT_TRUE(sipRemoveNotifyMessage(handle));
  EXPECT_FALSE(sipGetNotifyMessage(handle, &text, &body));
}

}  // namespace
}  // namespace halvek
