// Accounts and their registration against a scripted registrar on
// 127.0.0.1: the REGISTER on the wire, digest, grants and refresh, timer E,
// 423, errors, de-registration, keep-alives, who may answer, and an account
// deleted while registered. Protocol time runs on a manual clock; the SIP
// socket thread and the peer use real UDP.
#include "halvek/sip_account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "halvek/digest.h"
#include "halvek/sip_builders.h"
#include "halvek/sip_client_transaction.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_socket_thread.h"
#include "halvek/stun_discovery.h"
#include "halvek/tests/account_fixture.h"
#include "shared/tests/trace_capture.h"

namespace halvek {
namespace {

using qxtest::Datagram;
using qxtest::headerOf;
using qxtest::responseTo;

// The two challenges differ in qop alone. With qop the client must add a cnonce and a count to the
// digest; without it the response depends on fixed inputs and can be compared with a constant.
constexpr const char* kChallengeQop = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"abc123\", qop=\"auth\"\r\n";
constexpr const char* kChallengePlain = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"abc123\"\r\n";

using AccountTest = qxtest::AccountFixture;

// Looks for the quoted form first, then the bare one, and gives an empty string when neither is
// there. The name goes into the pattern as it is and is not anchored, so the leftmost match
// counts, even inside a longer parameter name. A bare value runs up to a comma or quote, not a
// semicolon: a Via branch comes back with the parameters behind it, which is enough for comparing
// two branches.
std::string authParam(const std::string& header, const std::string& name) {
  const std::regex quoted(name + "=\"([^\"]*)\"");
  const std::regex bare(name + "=([^,\"]*)");
  std::smatch m;
  if (std::regex_search(header, m, quoted)) return m[1];
  if (std::regex_search(header, m, bare)) return m[1];
  return std::string();
}

// Compares the whole datagram with one pattern. regex_match has to consume every byte, so an extra
// header, a changed order or a body fails as surely as a wrong value.
TEST_F(AccountTest, FirstRegisterIsExactOnTheWire) {
  CSIPAccount* account = makeAccount("alice", "Alice");
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_CREATED);
  ASSERT_NE(account->registerAccount(true), nullptr);
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_REGISTERING);
  const Datagram reg = next();
  const std::string port = std::to_string(socket->localPort());
  // Fixed text stands literally, with its dots escaped. What differs per run is matched by shape:
  // branch and tag are 16 hex digits, the Call-ID four groups of four. The port is spliced in
  // twice, since Via and Contact must both name the socket the request left from.
  const std::regex expected(
      "REGISTER sip:example\\.test SIP/2\\.0\r\n"
      "Via: SIP/2\\.0/UDP 127\\.0\\.0\\.1:" + port + ";branch=z9hG4bK[0-9a-f]{16};rport\r\n"
      "From: \"Alice\" <sip:alice@example\\.test>;tag=[0-9a-f]{16}\r\n"
      "To: <sip:alice@example\\.test>\r\n"
      "Call-ID: [0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}\r\n"
      "CSeq: ([0-9]+) REGISTER\r\n"
      "Contact: <sip:alice@127\\.0\\.0\\.1:" + port + ">\r\n"
      "Expires: 3600\r\n"
      "Max-Forwards: 70\r\n"
      "User-Agent: UA/1\r\n"
      "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, SUBSCRIBE, NOTIFY, REFER, MESSAGE\r\n"
      "Accept: application/sdp\r\n"
      "Accept-Encoding: identity\r\n"
      "Content-Length: 0\r\n\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reg.text, m, expected)) << reg.text;
  const int cseq = std::stoi(m[1]);
  // The first CSeq is not a fixed number, so a range is checked. The upper bound leaves ample room
  // for counting up, as SIP limits a CSeq to less than 2^31.
  EXPECT_GE(cseq, 1);
  EXPECT_LE(cseq, 32768);
  EXPECT_EQ(headerOf(reg.text, "Call-ID"), registrationCallId()) << "one Call-ID for every registration";
}

// Runs the same exchange once with qop and once without: REGISTER, 401, REGISTER with credentials,
// 200. The answer has to be a new transaction in the same registration, which the header
// comparisons between the two datagrams establish.
TEST_F(AccountTest, ChallengeIsAnsweredOnceAndTheGrantArmsTheRefresh) {
  struct Case {
    const char* name;
    const char* challenge;
    bool qop;
  };
  const Case cases[] = {{"qop auth", kChallengeQop, true}, {"no qop", kChallengePlain, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by both cases; a REGISTERED post left from the first would satisfy
    // the wait of the second.
    posts.clear();
    CSIPAccount* account = makeAccount();
    CSIPTransaction* first = account->registerAccount(true);
    ASSERT_NE(first, nullptr);
    const Datagram reg = next();
    peer.send(responseTo(reg.text, 401, "Unauthorized", c.challenge), ourAddress);
    const Datagram again = next();

    EXPECT_EQ(headerOf(again.text, "Call-ID"), headerOf(reg.text, "Call-ID"));
    EXPECT_EQ(headerOf(again.text, "From"), headerOf(reg.text, "From")) << "same tag";
    // A new branch makes this a new transaction rather than a retransmission, while the Call-ID
    // and From tag stay. The CSeq goes up by exactly one.
    EXPECT_NE(authParam(headerOf(again.text, "Via"), "branch"), authParam(headerOf(reg.text, "Via"), "branch"));
    EXPECT_EQ(std::stoul(headerOf(again.text, "CSeq")), std::stoul(headerOf(reg.text, "CSeq")) + 1);

    const std::string auth = headerOf(again.text, "Authorization");
    ASSERT_FALSE(auth.empty()) << again.text;
    EXPECT_EQ(authParam(auth, "username"), "alice");
    EXPECT_EQ(authParam(auth, "realm"), "example.test");
    EXPECT_EQ(authParam(auth, "nonce"), "abc123");
    EXPECT_EQ(authParam(auth, "uri"), "sip:example.test");
    // The expected hash is rebuilt from the user, realm and password, so the check covers what
    // went into the digest and not just that a response was present.
    const std::string ha1 = digestCalcHA1("alice", "example.test", "secret");
    if (c.qop) {
      EXPECT_EQ(authParam(auth, "qop"), "auth");
      EXPECT_EQ(authParam(auth, "nc"), "00000001");
      // The client picks the cnonce, so it is read back from the header and fed into the same
      // calculation. The count is 00000001 because this nonce is used for the first time.
      const std::string cnonce = authParam(auth, "cnonce");
      EXPECT_EQ(authParam(auth, "response"),
                digestCalcResponse(ha1, "abc123", "00000001", cnonce, "auth", "REGISTER", "sip:example.test"));
    } else {
      EXPECT_EQ(auth.find("qop"), std::string::npos);
      // Without qop there is neither cnonce nor count. User, realm, password, nonce, method and
      // URI are all fixed here, so the response is the same on each run.
      EXPECT_EQ(authParam(auth, "response"), "ebc2386e4f0aa60ae81a2fca3c185a24");
    }
    ASSERT_TRUE(deliver(responseTo(again.text, 200, "OK", "Expires: 600\r\n"),
                        [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
    const auto seen = posts.wait(1);
    ASSERT_EQ(seen.size(), 1u) << "the challenge itself is not reported";
    EXPECT_EQ(seen[0].first, SIP_NOTIFY_STATE_REGISTERED);
    // A post carries its transaction's pointer as an integer. The 401 ended the work of the first
    // transaction, so the result must come with the pointer of the one that sent the credentials.
    EXPECT_NE(seen[0].second, reinterpret_cast<intptr_t>(first)) << "reported by the answering transaction";
    // The refresh is due ten seconds before the grant ends: 600 s - 10 s = 590000 ms. Equality can
    // be asked for because the manual clock does not move by itself.
    EXPECT_EQ(account->reRegisterRemainingMs(), 590000);
    delete account;
  }
}

// A grant arms the refresh, and the account's dump then ends with its
// transaction list's count.
TEST_F(AccountTest, TheAccountsDumpEndsWithItsTransactionCount) {
  // The capture has to be in place before the grant arrives, because the dump is written while
  // that answer is handled.
  testing::TraceCapture traces;
  CSIPAccount* account = makeAccount();
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram reg = next();
  ASSERT_TRUE(deliver(responseTo(reg.text, 200, "OK", "Expires: 600\r\n"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
  const std::vector<std::string> texts = traces.sameThreadAs("+- CSIPAccount::debugDump()");
  ASSERT_FALSE(texts.empty()) << "no dump";
  // A line holding just "+-" closes the dump, so the line before it is the last of the content.
  // The count is 1: the REGISTER that was just answered is still in the list.
  const auto end = std::find(texts.begin(), texts.end(), "+-");
  ASSERT_NE(end, texts.end());
  EXPECT_EQ(*(end - 1), "1 active transaction(s):");
  delete account;
}

// First a table of grants and the refresh time each one leads to, then one refresh followed onto
// the wire at its exact due time.
TEST_F(AccountTest, RefreshFollowsTheGrantAndThePreferredInterval) {
  // One grant and the time it leads to. A preferred interval of 0 leaves the choice to the grant.
  struct Case {
    const char* name;
    std::string grant;  // header lines of the 200
    uint32_t preferred;
    int64_t refreshMs;
  };
  // Must be the Contact our REGISTER carries, with the same user, address and port, since that is
  // how our own binding is told from others in the 200.
  const std::string ours = "<sip:alice@127.0.0.1:" + std::to_string(socket->localPort()) + ">";
  // The rule is grant minus 10 s: 3600 gives 3590 s and 11 gives 1 s. A grant of 8 s leaves
  // nothing after the subtraction, and 1790 s is used instead, as for a grant of 1800. A preferred
  // 60 s wins over 3600, but with a grant of 65 it lies less than 10 s before the end, so 65 - 10
  // = 55 s applies. With several Contacts, ours decides: 600 gives 590, and the other device's 30
  // is passed over.
  const Case cases[] = {
      {"Expires 3600", "Expires: 3600\r\n", 0, 3590000},
      {"too short", "Expires: 8\r\n", 0, 1790000},
      {"just long enough", "Expires: 11\r\n", 0, 1000},
      {"preferred below the grant", "Expires: 3600\r\n", 60, 60000},
      {"grant below preferred + 10", "Expires: 65\r\n", 60, 55000},
      {"our Contact's expires", "Contact: " + ours + ";expires=300\r\n", 0, 290000},
      {"another device's binding first", "Contact: <sip:alice@192.0.2.9:5060>;expires=30, " + ours + ";expires=600\r\n",
       0, 590000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSIPAccount* account = makeAccount();
    account->setPreferredRegisterInterval(c.preferred);
    registerWithGrant(account, c.grant);
    EXPECT_EQ(account->reRegisterRemainingMs(), c.refreshMs);
    delete account;
  }

  // The refresh goes out when due, with a higher CSeq and the same Call-ID.
  CSIPAccount* account = makeAccount();
  const Datagram first = registerWithGrant(account, "Expires: 600\r\n");
  // 589 s and then one more second bracket the due time of 590 s. The 50 ms of the receive are
  // real time, because the peer's socket does not follow the manual clock.
  clock.advance(589000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "not before 590 s";
  clock.advance(1000);
  const Datagram refresh = next();
  EXPECT_EQ(refresh.text.rfind("REGISTER ", 0), 0u);
  EXPECT_EQ(headerOf(refresh.text, "Call-ID"), headerOf(first.text, "Call-ID"));
  EXPECT_GT(std::stoul(headerOf(refresh.text, "CSeq")), std::stoul(headerOf(first.text, "CSeq")));
}

// Silence runs into two separate limits. The account reports the failure after 27 s, yet the
// transaction goes on resending until it ends at 32 s, so there are still resends after the
// report, but no second report.
TEST_F(AccountTest, TimerERetransmitsUntilTheServerIsGivenUp) {
  CSIPAccount* account = makeAccount();
  CSIPTransaction* reg = account->registerAccount(true);
  ASSERT_NE(reg, nullptr);
  const Datagram original = next();
  std::vector<int64_t> resent;
  // Steps of 500 ms suffice because each resend falls on a multiple of that; a larger step would
  // blur the times collected in the list.
  for (int64_t t = 500; t <= 32000; t += 500) {
    clock.advance(500);
    pump();
    if (std::optional<Datagram> d = peer.receiveSip(30)) {
      EXPECT_EQ(d->text, original.text) << "a copy of the request";
      resent.push_back(t);
    }
    if (t == 26500) {
      EXPECT_TRUE(posts.seen().empty()) << "nothing before 27 s";
    }
    if (t == 27000) {
      const auto seen = posts.wait(1, 1000);
      ASSERT_EQ(seen.size(), 1u);
      // No challenge came, so the transaction returned by registerAccount is still the one at
      // work, and its pointer is what the post must carry.
      EXPECT_EQ(seen[0], std::make_pair(static_cast<int>(SIP_NOTIFY_STATE_REGISTER_ERROR), reinterpret_cast<intptr_t>(reg)));
      EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_UNREGISTERED);
    }
  }
  // The gaps double from 0.5 s up to a ceiling of 4 s: 0.5, 1, 2, 4, 4 and so on, which sums to
  // 500, 1500, 3500, 7500, 11500. The one after 31500 would be due at 35500, past the
  // transaction's end at 32 s.
  EXPECT_EQ(resent, (std::vector<int64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  EXPECT_EQ(posts.seen().size(), 1u) << "reported once";
  // Well past any remaining timer of the transaction; the following round has to clear it out of
  // the account's list.
  clock.advance(40000);
  pump();
  EXPECT_EQ(account->transactions().size(), 0u) << "the transaction is gone";
}

// The parameter moves the moment of the report within the transaction's life. 0 means the default
// of 27 s, 5 is taken as it is, and 40 is cut to 32 s because the transaction ends then and cannot
// stay silent longer.
TEST_F(AccountTest, RegisterTimeoutSetsWhenSilenceIsReported) {
  struct Case {
    uint32_t timeoutSeconds;
    int64_t reportMs;
  };
  for (const Case c : {Case{0, 27000}, Case{5, 5000}, Case{40, 32000}}) {
    SCOPED_TRACE(c.timeoutSeconds);
    posts.clear();
    CSIPAccount* account = makeAccount();
    account->setNumber(kParamRegisterTimeout, c.timeoutSeconds);
    ASSERT_NE(account->registerAccount(true), nullptr);
    next();
    // One millisecond short of the limit nothing may be reported; the next millisecond brings the
    // report. A limit rounded to seconds or rounds would fail one of the two checks.
    clock.advance(c.reportMs - 1);
    pump();
    EXPECT_FALSE(posts.waitFor(SIP_NOTIFY_STATE_REGISTER_ERROR, 20));
    clock.advance(1);
    pump();
    EXPECT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTER_ERROR));
    EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_UNREGISTERED);
    delete account;
    // Empties the peer's socket of resends from this case. Left there, one of them would be taken
    // by the next case for its own first REGISTER.
    while (peer.receive(5)) {
    }
  }
}

// A provisional answer shows that the server has the request, so resending slows down at once to
// the 4 s ceiling instead of doubling its way up to it.
TEST_F(AccountTest, ProvisionalAnswerSlowsRetransmissionsToT2) {
  CSIPAccount* account = makeAccount();
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram reg = next();
  // The transaction itself is watched because a 100 changes nothing on the account. PROCEEDING has
  // to be reached before the clock moves, or the first resend would still arm the short next gap.
  CSIPTransaction* t = account->transactions().findRegistration();
  ASSERT_TRUE(deliver(responseTo(reg.text, 100, "Trying"),
                      [&] { return t->state() == SIP_TRANSACTIONSTATE_PROCEEDING; }));
  std::vector<int64_t> resent;
  for (int64_t ms = 500; ms <= 12000; ms += 500) {
    clock.advance(500);
    pump();
    if (peer.receiveSip(30)) resent.push_back(ms);
  }
  // E was due at 0.5 s; from then on every 4 s.
  EXPECT_EQ(resent, (std::vector<int64_t>{500, 4500, 8500}));
}

// A 423 is not reported while it can be helped: the REGISTER goes out again with the minimum the
// server named, here 7200 instead of the default 3600. A second 423 that asks for no more than was
// already offered ends the attempt, which keeps the two sides from looping.
TEST_F(AccountTest, TooBriefAsksAgainWithTheServersMinimum) {
  CSIPAccount* account = makeAccount();
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram reg = next();
  peer.send(responseTo(reg.text, 423, "Interval Too Brief", "Min-Expires: 7200\r\n"), ourAddress);
  const Datagram again = next();
  EXPECT_EQ(headerOf(again.text, "Expires"), "7200");
  EXPECT_TRUE(posts.seen().empty());
  // The raised interval has to reach the settings the registration works from, not just the
  // Expires line of one message.
  EXPECT_EQ(accountViewOf(*account->transactions().findRegistration()).registrationInterval, 7200u);

  // The same minimum again cannot help: an error.
  peer.send(responseTo(again.text, 423, "Interval Too Brief", "Min-Expires: 7200\r\n"), ourAddress);
  // A wait of 0 merely looks. The answer is handled inside pump(), on this thread, so the
  // condition is polled between rounds; blocking on the post without pumping would run into the
  // timeout.
  EXPECT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTER_ERROR, 0) ||
              qxtest::pumpUntil([&] { pump(); }, [&] { return posts.waitFor(SIP_NOTIFY_STATE_REGISTER_ERROR, 0); }));
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_UNREGISTERED);
}

// Plays a scripted list of answers, one per REGISTER, and checks three things: how many requests
// were sent, the single report, and the state the account ends in.
TEST_F(AccountTest, ErrorAnswersAreReported) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // one per REGISTER, last one final
    size_t registers;
    int report;
  };
  // stale=true says that the credentials were right and only the nonce has expired, so trying
  // again with the new nonce n2 makes sense.
  const std::string stale =
      "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n2\", qop=\"auth\", stale=true\r\n";
  // A second 401 without stale means the password was refused, so it is an error after two
  // requests. With stale it is answered once more, which makes three. 403 and 503 end the attempt
  // at the first request.
  const Case cases[] = {
      {"wrong password", {"401", "401"}, 2, SIP_NOTIFY_STATE_REGISTER_ERROR},
      {"stale nonce is answered", {"401", "401stale", "200"}, 3, SIP_NOTIFY_STATE_REGISTERED},
      {"forbidden", {"403"}, 1, SIP_NOTIFY_STATE_REGISTER_ERROR},
      {"server error", {"503"}, 1, SIP_NOTIFY_STATE_REGISTER_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    posts.clear();
    CSIPAccount* account = makeAccount();
    ASSERT_NE(account->registerAccount(true), nullptr);
    size_t registers = 0;
    // next() must return a REGISTER before each answer, so a script longer than the account's
    // patience fails right here. The answer is built from the latest request because its Via,
    // Call-ID and CSeq have to match that one.
    for (size_t i = 0; i < c.answers.size(); ++i) {
      const Datagram reg = next();
      ++registers;
      const std::string& a = c.answers[i];
      std::string response;
      if (a == "401") response = responseTo(reg.text, 401, "Unauthorized", kChallengeQop);
      if (a == "401stale") response = responseTo(reg.text, 401, "Unauthorized", stale);
      if (a == "403") response = responseTo(reg.text, 403, "Forbidden");
      if (a == "503") response = responseTo(reg.text, 503, "Service Unavailable");
      if (a == "200") response = responseTo(reg.text, 200, "OK", "Expires: 600\r\n");
      peer.send(response, ourAddress);
    }
    ASSERT_TRUE(qxtest::pumpUntil([&] { pump(); }, [&] { return !posts.seen().empty(); }));
    EXPECT_EQ(registers, c.registers);
    // The count taken in the loop cannot exceed the script's length; this look afterwards catches
    // a REGISTER sent beyond it.
    EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no further REGISTER";
    const auto seen = posts.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, c.report);
    EXPECT_EQ(account->state(), c.report == SIP_NOTIFY_STATE_REGISTERED ? SIP_ACCOUNT_STATE_REGISTERED
                                                                         : SIP_ACCOUNT_STATE_UNREGISTERED);
    if (c.report != SIP_NOTIFY_STATE_REGISTERED) {
      // After a failure no refresh may stay armed; -1 stands for none.
      EXPECT_EQ(account->reRegisterRemainingMs(), -1);
    }
    delete account;
  }
}

// De-registers with the Contact "*", which covers all bindings of the address and which SIP allows
// only together with Expires 0.
TEST_F(AccountTest, UnregisterRemovesEveryContactAndStopsTheRefresh) {
  CSIPAccount* account = makeAccount();
  registerWithGrant(account, "Expires: 600\r\n");
  ASSERT_GT(account->reRegisterRemainingMs(), 0);
  // Drops the REGISTERED post of the setup, so that the wait further down sees the result of the
  // de-registration alone.
  posts.clear();
  CSIPTransaction* unreg = account->registerAccount(false);
  ASSERT_NE(unreg, nullptr);
  // The refresh is cancelled as soon as the de-registration is asked for, without waiting for the
  // registrar. Otherwise it could fall due in between and register the account again.
  EXPECT_EQ(account->reRegisterRemainingMs(), -1);
  const Datagram reg = next();
  EXPECT_EQ(headerOf(reg.text, "Contact"), "*");
  EXPECT_EQ(headerOf(reg.text, "Expires"), "0");
  // The registrar challenges the de-registration too.
  peer.send(responseTo(reg.text, 401, "Unauthorized", kChallengeQop), ourAddress);
  const Datagram again = next();
  EXPECT_FALSE(headerOf(again.text, "Authorization").empty());
  EXPECT_EQ(headerOf(again.text, "Expires"), "0");
  ASSERT_TRUE(deliver(responseTo(again.text, 200, "OK"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_UNREGISTERED; }));
  const auto seen = posts.wait(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, SIP_NOTIFY_STATE_UNREGISTERED);
  // 4000 s lie beyond both the refresh at 590 s and the end of the 600 s grant, so a timer left
  // armed would have fired by now.
  clock.advance(4000000);
  pump();
  EXPECT_FALSE(peer.receiveSip(50).has_value()) << "no refresh after unregistering";
}

// The registrar holds the Contact it granted for as long as it granted
// it: a refresh it refused takes nothing away (the account is no longer
// registered, the binding is still there), a removal's 200 does, and so
// does the grant running out.
TEST_F(AccountTest, TheBindingIsHeldFromItsGrantUntilItRunsOutOrIsRemoved) {
  CSIPAccount* account = makeAccount();
  // With this flag off a removal names the account's own Contact instead of "*", so it takes away
  // this binding and leaves those of other devices.
  account->setFlag(kParamDeregisterAll, false);
  EXPECT_FALSE(account->holdsBinding());
  const Datagram first = registerWithGrant(account, "Expires: 600\r\n");
  EXPECT_TRUE(account->holdsBinding());
  // A refresh, refused.
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram refresh = next();
  ASSERT_TRUE(deliver(responseTo(refresh.text, 503, "Service Unavailable"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_UNREGISTERED; }));
  EXPECT_TRUE(account->holdsBinding()) << "a refused refresh leaves the binding";
  // The end of the grant is exclusive: held at 599 s, gone at exactly 600 s. No round runs in
  // between, so the answer comes from comparing the clock with the grant's end when asked, not
  // from a timer.
  clock.advance(599000);
  EXPECT_TRUE(account->holdsBinding());
  clock.advance(1000);
  EXPECT_FALSE(account->holdsBinding()) << "the grant ran out";

  // Registered again; a removal's 200 ends the binding.
  registerWithGrant(account, "Expires: 600\r\n");
  ASSERT_NE(account->removeBinding(), nullptr);
  const Datagram removal = next();
  // The registrar finds the binding by its Contact, so the removal has to repeat the one that was
  // registered.
  EXPECT_EQ(headerOf(removal.text, "Contact"), headerOf(first.text, "Contact"));
  EXPECT_EQ(headerOf(removal.text, "Expires"), "0");
  ASSERT_TRUE(deliver(responseTo(removal.text, 200, "OK"), [&] { return !account->holdsBinding(); }));
  EXPECT_FALSE(account->registrationUnderWay());
}

// A removal ends the REGISTER still under way (a refresh sent into a network
// that went away): none of its retransmissions follows the removal and lays
// the binding down again.
TEST_F(AccountTest, ARemovalEndsTheRefreshUnderWay) {
  CSIPAccount* account = makeAccount();
  account->setFlag(kParamDeregisterAll, false);
  registerWithGrant(account, "Expires: 600\r\n");
  // This refresh is left unanswered on purpose; its transaction still has resends ahead when the
  // removal starts.
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram refresh = next();
  EXPECT_TRUE(account->registrationUnderWay());
  ASSERT_NE(account->removeBinding(), nullptr);
  const Datagram removal = next();
  EXPECT_EQ(headerOf(removal.text, "Expires"), "0");
  // Eight steps of 500 ms cover 4 s, in which an unanswered request is resent at 0.5, 1.5 and 3.5
  // s. A refresh still alive would show up here beside the removal. The inner loop empties the
  // socket in each step, since more than one datagram may be waiting.
  for (int i = 0; i < 8; ++i) {
    clock.advance(500);
    pump();
    while (std::optional<Datagram> d = peer.receiveSip(20))
      EXPECT_EQ(d->text, removal.text) << "only the removal is sent again";
  }
  ASSERT_TRUE(deliver(responseTo(removal.text, 200, "OK"), [&] { return !account->holdsBinding(); }));
  EXPECT_FALSE(account->registrationUnderWay());
  // The two requests differ in their CSeq, so comparing whole texts above really does tell a
  // resent refresh from a resent removal.
  EXPECT_NE(headerOf(refresh.text, "CSeq"), headerOf(removal.text, "CSeq"));
}

// An account that registers can be called from now on: the thread that
// serves the accounts is asked, once, to ready its heap for a call's
// set-up after its round (what the first call would otherwise fault in
// page by page); an account that has not registered, or whose registrar
// refused it, asks nothing.
TEST_F(AccountTest, RegisteringAsksTheAccountThreadToReadyItsHeapForCalls) {
  CSIPAccount* refused = makeAccount("bob");
  // A round with the account merely present, so that a request for the heap made just by creating
  // or serving it would show in the next check.
  pump();
  EXPECT_FALSE(registry.warmHeapIfAsked()) << "asked before registering";
  ASSERT_NE(refused->registerAccount(true), nullptr);
  const Datagram reg = next();
  ASSERT_TRUE(deliver(responseTo(reg.text, 403, "Forbidden"), [&] { return !posts.seen().empty(); }));
  EXPECT_NE(refused->state(), SIP_ACCOUNT_STATE_REGISTERED);
  EXPECT_FALSE(registry.warmHeapIfAsked()) << "asked by a refused registration";
  delete refused;

  CSIPAccount* account = makeAccount();
  registerWithGrant(account, "Expires: 600\r\n");
  // Asking and clearing are one step: the first call takes the request and the second finds none,
  // so the work is done once per request.
  EXPECT_TRUE(registry.warmHeapIfAsked());
  EXPECT_FALSE(registry.warmHeapIfAsked()) << "taken once";
}

// Nothing is sent for an account that has not registered, even after a minute. Once the registrar
// has answered, a ping follows each 10 s, checked to the millisecond over three rounds to show
// that every ping arms the next.
TEST_F(AccountTest, KeepAlivesStartWithTheFirstDatagramWhileRegistered) {
  CSIPAccount* account = makeAccount();
  clock.advance(60000);
  pump();
  EXPECT_FALSE(peer.receive(50).has_value()) << "nothing before registering";
  registerWithGrant(account, "Expires: 3600\r\n");
  for (int round = 0; round < 3; ++round) {
    clock.advance(9999);
    pump();
    EXPECT_FALSE(peer.receive(30).has_value());
    clock.advance(1);
    // The ping is no SIP message, so it is read with receive() and not receiveSip(). It is kept
    // outside the lambda because the polling reads the socket many times and the one hit must
    // survive the loop.
    std::optional<Datagram> ping;
    qxtest::pumpUntil([&] { pump(); }, [&] { return (ping = peer.receive(2)).has_value(); });
    ASSERT_TRUE(ping.has_value()) << "round " << round;
    EXPECT_EQ(ping->text, "png");
  }
}

// The forged 200 matches the request in every header and differs just in the port it comes from.
// Accepting it would let any host that can guess or see the headers decide the account's state.
TEST_F(AccountTest, OnlyTheRegistrarMayAnswer) {
  CSIPAccount* account = makeAccount();
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram reg = next();
  qxtest::ScriptedPeer stranger;
  stranger.send(responseTo(reg.text, 200, "OK", "Expires: 600\r\n"), ourAddress);
  // There is no event to wait for when nothing should happen. Fifty rounds of about a millisecond
  // give the socket thread real time to hand the datagram over before the state is checked.
  for (int i = 0; i < 50; ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_REGISTERING);
  EXPECT_TRUE(posts.seen().empty());
  // The same text from the registrar's own address is accepted, so it was the sender that counted.
  // It also shows that the transaction was left waiting and not used up.
  ASSERT_TRUE(deliver(responseTo(reg.text, 200, "OK", "Expires: 600\r\n"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
}

TEST_F(AccountTest, CredentialsGoOnlyToTheRegistrarsRealm) {
  CSIPAccount* account = makeAccount();
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram reg = next();
  peer.send(responseTo(reg.text, 401, "Unauthorized", kChallengeQop), ourAddress);
  // The second REGISTER proves that the 401 has been handled; the realm is known from that point
  // on.
  next();
  EXPECT_EQ(account->registrarRealm(), "example.test");

  // A challenge of another realm, as a callee might send, gets nothing.
  CSIPRegisterTransaction other(account, false);
  // Stored directly in the transaction's challenges, past the network, to look at the request
  // builder alone. The realm differs from the one learned above.
  other.challenges().store(ChallengeKind::WWW, "Digest realm=\"elsewhere\", nonce=\"x\"");
  auto request = prepareRegisterRequest(other.registerDialog(), true);
  ASSERT_NE(request, nullptr);
  // The request is still built, but without an Authorization header: a digest over a foreign realm
  // would hand that party material for guessing the password.
  EXPECT_TRUE(request->getHeader(SIP_HEADER_AUTHORIZATION).empty()) << request->getText();
}

// Feeds broken input in two ways, straight into the account and through the real socket, while a
// REGISTER is waiting. Afterwards the genuine answer must still work.
TEST_F(AccountTest, MalformedDatagramsChangeNothing) {
  CSIPAccount* account = makeAccount();
  ASSERT_NE(account->registerAccount(true), nullptr);
  const Datagram reg = next();
  const std::string good = responseTo(reg.text, 200, "OK", "Expires: 600\r\n");
  // Each entry breaks something else: too short, no end of headers, zero bytes after the headers,
  // larger than a UDP datagram can be, nothing but line ends, a CSeq too large for 64 bits, and a
  // request that lacks Via, From and To.
  const std::vector<std::string> junk = {
      std::string(39, 'x'),
      good.substr(0, good.find("\r\n\r\n")),  // no empty line
      "SIP/2.0 200 OK\r\n\r\n" + std::string(100, '\0'),
      std::string(70000, 'A') + "\r\n\r\n",
      "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n",
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP x;branch=other\r\nCSeq: 99999999999999999999 REGISTER\r\n\r\n",
      "NOTIFY sip:bob@127.0.0.1 SIP/2.0\r\nCall-ID: x\r\nCSeq: 1 NOTIFY\r\n\r\n",
  };
  for (const std::string& d : junk) {
    // The direct call gives the registrar's address as the sender, so the text is not turned away
    // for its origin, and it takes lengths UDP cannot carry. The copy sent over the socket is cut
    // to 60000 bytes because a UDP payload over IPv4 ends at 65507.
    account->handleDatagram(d.data(), d.size(), peer.address());
    peer.send(d.substr(0, 60000), ourAddress);
  }
  for (int i = 0; i < 50; ++i) {
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_REGISTERING);
  // One transaction, the waiting REGISTER: the NOTIFY without the headers needed for an answer has
  // left none behind.
  EXPECT_EQ(account->transactions().size(), 1u);
  EXPECT_TRUE(posts.seen().empty());
  ASSERT_TRUE(deliver(good, [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
}

TEST_F(AccountTest, StrayNotifyIsAnsweredAndAByeForNoCallRefused) {
  CSIPAccount* account = makeAccount();
  registerWithGrant(account, "Expires: 600\r\n");
  posts.clear();
  // The Via names the peer's own port, where the answer has to go. The Content-Length of 23 is the
  // body's exact size including its line end, and the To carries no tag, as for a request outside
  // any dialog.
  const std::string notify =
      "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
      ";branch=z9hG4bKn1\r\nFrom: <sip:voicemail@example.test>;tag=vm1\r\nTo: <sip:alice@example.test>\r\n"
      "Call-ID: mwi-1\r\nCSeq: 5 NOTIFY\r\nEvent: message-summary\r\nContent-Type: application/simple-message-summary\r\n"
      "Content-Length: 23\r\n\r\nMessages-Waiting: yes\r\n";
  peer.send(notify, ourAddress);
  const Datagram ok = next();
  EXPECT_EQ(ok.text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << ok.text;
  EXPECT_NE(headerOf(ok.text, "To").find(";tag="), std::string::npos) << "a final answer names our side";
  EXPECT_EQ(headerOf(ok.text, "CSeq"), "5 NOTIFY");
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_NOTIFICATION));

  // The BYE claims a dialog by its Call-ID and both tags, but no call with these exists here. The
  // right answer is 481, still under the CSeq of the request.
  const std::string bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                          std::to_string(peer.port()) +
                          ";branch=z9hG4bKb1\r\nFrom: <sip:bob@example.test>;tag=b1\r\nTo: "
                          "<sip:alice@example.test>;tag=a1\r\nCall-ID: gone\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
  peer.send(bye, ourAddress);
  const Datagram byeOk = next();
  EXPECT_EQ(byeOk.text.rfind("SIP/2.0 481 ", 0), 0u) << "no such call: " << byeOk.text;
  EXPECT_EQ(headerOf(byeOk.text, "CSeq"), "2 BYE");
  // Answered transactions end: none piles up.
  clock.advance(40000);
  pump();
  EXPECT_EQ(account->transactions().size(), 0u);
}

// The account disappears from the registry's list at once but is served until the registrar has
// answered or 32 s are over, so the binding can be removed although the user no longer sees the
// account.
TEST_F(AccountTest, DeletedWhileRegisteredFinishesItsDeRegistration) {
  CSIPAccount* account = makeAccount();
  registerWithGrant(account, "Expires: 600\r\n");
  posts.clear();
  // The order matters: marking comes first so that the de-registration reports nothing, the
  // de-registration starts while the account is still in the list, and retiring then hands it over
  // to the registry.
  account->markDeleted();
  ASSERT_NE(account->registerAccount(false), nullptr);
  registry.retire(account, clock);
  EXPECT_FALSE(registry.contains(account));
  EXPECT_EQ(registry.retiringCount(), 1u);

  const Datagram reg = next();
  EXPECT_EQ(headerOf(reg.text, "Expires"), "0");
  peer.send(responseTo(reg.text, 401, "Unauthorized", kChallengeQop), ourAddress);
  const Datagram again = next();
  EXPECT_FALSE(headerOf(again.text, "Authorization").empty()) << "the challenge is still answered";
  // Reaching a count of 0 means the registry has let go of the account, so the pointer is not used
  // past this line.
  ASSERT_TRUE(deliver(responseTo(again.text, 200, "OK"), [&] { return registry.retiringCount() == 0; }));
  EXPECT_FALSE(posts.waitFor(SIP_NOTIFY_STATE_UNREGISTERED, 100)) << "a deleted account reports nothing";
  EXPECT_TRUE(posts.seen().empty());

  // A registrar that never answers keeps a retired account 32 s at most.
  CSIPAccount* silent = makeAccount();
  registerWithGrant(silent, "Expires: 600\r\n");
  silent->markDeleted();
  ASSERT_NE(silent->registerAccount(false), nullptr);
  registry.retire(silent, clock);
  next();
  // 26 s + 6 s make exactly the 32 s limit: still kept after the first step, gone after the
  // second.
  clock.advance(26000);
  pump();
  EXPECT_EQ(registry.retiringCount(), 1u);
  clock.advance(6000);
  pump();
  EXPECT_EQ(registry.retiringCount(), 0u);
}

// The lookup runs outside the account's round, so registerAccount returns and the state is
// REGISTERING before the address is known. The request line keeps the domain; the name decides
// only where the datagram goes.
TEST_F(AccountTest, ARegistrarNameIsLookedUpByTheSystemResolverOffTheRound) {
  CSIPAccount* account = makeAccount();
  account->setText(kParamRegistrarAddress, "localhost");
  ASSERT_NE(account->registerAccount(true), nullptr);
  EXPECT_EQ(account->state(), SIP_ACCOUNT_STATE_REGISTERING);
  const Datagram reg = next();
  EXPECT_EQ(reg.text.rfind("REGISTER sip:example.test SIP/2.0\r\n", 0), 0u);
  EXPECT_FALSE(account->lookupPending());
  EXPECT_TRUE(deliver(responseTo(reg.text, 200, "OK", "Expires: 600\r\n"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }))
      << "the answer comes from the address the name gave";
}

TEST_F(AccountTest, RegistrationNeedsAUserAndAKnownRegistrar) {
  CSIPAccount* noUser = makeAccount("");
  // Without a user there is nothing to register, so the call fails at once with null and without a
  // transaction.
  EXPECT_EQ(noUser->registerAccount(true), nullptr);
  EXPECT_EQ(noUser->state(), SIP_ACCOUNT_STATE_UNREGISTERED);

  // A registrar's name is looked up off the round; the failure comes with
  // a round after.
  CSIPAccount* unknown = makeAccount();
  // The top-level domain .invalid is reserved and does not resolve, so the failure does not depend
  // on the machine's network.
  unknown->setText(kParamRegistrarAddress, "no-such-host.invalid");
  // The transaction exists before the lookup has failed, which is why this returns a pointer where
  // the missing user above gave null. The failure is then posted with that same pointer.
  CSIPTransaction* lost = unknown->registerAccount(true);
  ASSERT_NE(lost, nullptr);
  // The system resolver works in real time and may try several servers, hence up to 30 s, which
  // the manual clock cannot shorten.
  EXPECT_TRUE(qxtest::pumpUntil([&] { pump(); },
                                [&] { return unknown->state() == SIP_ACCOUNT_STATE_UNREGISTERED; }, 30000));
  EXPECT_EQ(posts.waitPost(SIP_NOTIFY_STATE_REGISTER_ERROR), reinterpret_cast<intptr_t>(lost));
  EXPECT_FALSE(unknown->lookupPending());

  // Without a registrar, the SRV list is tried entry by entry.
  CSIPAccount* listed = makeAccount();
  listed->setText(kParamRegistrarAddress, "");
  EXPECT_EQ(listed->registerAccount(true), nullptr) << "an empty list";
  qxtest::ScriptedPeer second;
  // Both entries share the loopback address and differ in the port, so the socket that receives
  // the request tells which entry was chosen.
  listed->addRegistrarAddress("127.0.0.1", std::to_string(peer.port()));
  listed->addRegistrarAddress("127.0.0.1", std::to_string(second.port()));
  ASSERT_NE(listed->registerAccount(true), nullptr);
  next();
  clock.advance(8000);  // the first stays silent
  std::optional<Datagram> moved;
  qxtest::pumpUntil([&] { pump(); }, [&] { return (moved = second.receiveSip(2)).has_value(); });
  ASSERT_TRUE(moved.has_value()) << "the next server is asked";
  EXPECT_EQ(moved->text.rfind("REGISTER ", 0), 0u);
}

// A domain found by DNS: the SRV list names its servers and wins over the
// domain's name as the registrar (which need not be a host at all). A
// silent server is left for the next; the challenge and the refresh stay
// at the server that answered.
TEST_F(AccountTest, TheSrvListWinsAndKeepsTheServerThatAnswers) {
  CSIPAccount* account = makeAccount();
  // A name that cannot resolve: if it were looked up in spite of the list, the registration would
  // fail here.
  account->setText(kParamRegistrarAddress, "example.invalid");
  qxtest::ScriptedPeer silent;
  account->addRegistrarAddress("127.0.0.1", std::to_string(silent.port()));
  account->addRegistrarAddress("127.0.0.1", std::to_string(peer.port()));
  ASSERT_NE(account->registerAccount(true), nullptr);
  std::optional<Datagram> first;
  qxtest::pumpUntil([&] { pump(); }, [&] { return (first = silent.receiveSip(2)).has_value(); });
  ASSERT_TRUE(first.has_value()) << "the first listed server is asked first";
  EXPECT_EQ(first->text.rfind("REGISTER sip:example.test SIP/2.0\r\n", 0), 0u) << "the domain stays the request's";
  // Eight seconds without an answer are enough to leave the first server, well before the 27 s
  // after which silence is reported as an error.
  clock.advance(8000);
  const Datagram reg = next();
  ASSERT_EQ(reg.text.rfind("REGISTER ", 0), 0u) << reg.text;
  peer.send(responseTo(reg.text, 401, "Unauthorized", kChallengeQop), ourAddress);
  const Datagram answered = next();
  EXPECT_NE(answered.text.find("Authorization: Digest"), std::string::npos) << "to the server that challenged";
  // A grant of 60 s puts the refresh at 50 s, which is the step the clock takes below.
  ASSERT_TRUE(deliver(responseTo(answered.text, 200, "OK", "Expires: 60\r\n"),
                      [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
  // The silent server's socket still holds resends from before the change. They are removed so
  // that the last check sees just what was sent afterwards.
  while (silent.receiveSip(10).has_value()) {
  }  // its retransmissions before it was left
  clock.advance(50000);
  const Datagram refresh = next();
  EXPECT_EQ(refresh.text.rfind("REGISTER ", 0), 0u) << "the refresh goes where the grant came from";
  EXPECT_FALSE(silent.receiveSip(50).has_value()) << "the silent server is not asked again";
}

// The account thread sleeps while nothing is due. A request from the
// registrar wakes the socket thread by its arrival and the account thread
// by its hand-over: it is answered although no timer runs and the
// account's clock stands still.
TEST_F(AccountTest, ArrivingRequestWakesTheSleepingAccountThread) {
  makeAccount();
  // A real account thread serves the registry here. The polling below therefore passes an empty
  // function instead of pump(), which would run rounds on the test's thread as well and hide a
  // missing wake-up.
  CSIPAccountThread thread(registry);
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(qxtest::pumpUntil([] {}, [&] { return thread.rounds() >= 1; }));
  ASSERT_EQ(registry.nextDueMs(), -1) << "nothing due";
  // The number of rounds is the evidence: it must stay put over 100 ms of real time with nothing
  // due, and go up once the request has come in.
  const uint64_t asleep = thread.rounds();
  EXPECT_TRUE(peer.silentFor(100));
  ASSERT_EQ(thread.rounds(), asleep) << "no rounds while nothing happens";

  const std::string notify =
      "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
      ";branch=z9hG4bKwake1\r\nFrom: <sip:voicemail@example.test>;tag=w1\r\nTo: <sip:alice@example.test>\r\n"
      "Call-ID: wake-1\r\nCSeq: 5 NOTIFY\r\nEvent: message-summary\r\n"
      "Content-Type: application/simple-message-summary\r\nContent-Length: 23\r\n\r\nMessages-Waiting: yes\r\n";
  // The clock is compared again at the end, which rules out that a timer falling due had woken the
  // thread.
  const int64_t frozen = clock.nowMs();
  peer.send(notify, ourAddress);
  const std::optional<Datagram> answer = peer.receiveSip(5000);
  ASSERT_TRUE(answer.has_value()) << "the request was never handled";
  EXPECT_EQ(answer->text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer->text;
  EXPECT_EQ(headerOf(answer->text, "Call-ID"), "wake-1");
  EXPECT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_NOTIFICATION)) << "the account took it";
  // The count moves when the round that answered ends.
  EXPECT_TRUE(qxtest::pumpUntil([] {}, [&] { return thread.rounds() > asleep; }));
  EXPECT_EQ(clock.nowMs(), frozen);
  // Joined here, before the fixture tears down the account, registry and socket the thread works
  // with.
  thread.stopAndJoin();
}

// The round's next wake: the earliest of every transaction's timers, the
// refresh and the keep-alive, on the account's clock; an ended transaction
// makes it due at once. A clock a test moves by hand keeps waits short.
TEST_F(AccountTest, NextDueIsTheEarliestDeadline) {
  // One timer to arm: which of the case's three transactions, which slot in it, and how many
  // milliseconds ahead.
  struct Timer {
    int transaction;
    int slot;
    int64_t ms;
  };
  struct Case {
    const char* name;
    std::vector<Timer> timers;
    int64_t refreshSeconds;  // a grant; 0: no refresh
    int64_t advanceMs;       // the clock moves on after arming
    bool endOne;             // the first transaction ends
    int64_t dueInMs;         // -1: nothing due
  };
  // Some cases worked out: a grant of 20 s puts the refresh at 10 s, ahead of a timer at 32 s; a
  // 500 ms timer is due in 300 after the clock moved 200, and in 0 after it moved 800; an ended
  // transaction gives 0 however far away the rest is.
  const Case cases[] = {
      {"nothing armed", {}, 0, 0, false, -1},
      {"one timer", {{0, kTimerE, 500}}, 0, 0, false, 500},
      {"earliest slot of one transaction", {{0, kTimerF, 32000}, {0, kTimerK, 5000}, {0, kTimerE, 500}}, 0, 0,
       false, 500},
      {"earliest over transactions", {{0, kTimerF, 32000}, {1, kTimerA, 700}, {2, kTimerLinger, 300}}, 0, 0, false,
       300},
      {"refresh before the timers", {{0, kTimerF, 32000}}, 20, 0, false, 10000},
      {"timer before the refresh", {{0, kTimerB, 32000}, {1, kTimerG, 900}}, 3600, 0, false, 900},
      {"time moved on", {{0, kTimerE, 500}, {1, kTimerF, 32000}}, 0, 200, false, 300},
      {"overdue", {{0, kTimerE, 500}}, 0, 800, false, 0},
      {"an ended transaction", {{1, kTimerF, 32000}}, 3600, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSIPAccount* account = makeAccount();
    std::vector<CSIPTransaction*> transactions;
    for (int i = 0; i < 3; ++i) transactions.push_back(new CSIPTransaction(account));  // the account deletes them
    for (const Timer& t : c.timers) transactions[static_cast<size_t>(t.transaction)]->timers().arm(t.slot, t.ms);
    if (c.refreshSeconds > 0) account->setReRegister(c.refreshSeconds);
    // Ended before the clock is asked, without a round in between: the deadline has to become
    // immediate so that the next round comes soon and clears the transaction away.
    if (c.endOne) transactions[0]->setTerminated();
    clock.advance(c.advanceMs);
    const int64_t at = account->nextDeadline();
    // nextDeadline gives a point on the account's clock, or a negative value for none. It is
    // turned into a wait, with overdue points counted as 0 to match the table.
    EXPECT_EQ(at < 0 ? -1 : std::max<int64_t>(0, at - clock.nowMs()), c.dueInMs);
    // The registry's wait is capped at one round with a manual clock, because moving that clock
    // wakes nobody. A deadline 10 s away therefore gives kRoundMs, while "nothing due" stays -1.
    EXPECT_EQ(registry.nextDueMs(), c.dueInMs < 0 ? -1 : std::min(c.dueInMs, CSIPAccountThread::kRoundMs))
        << "a manual clock is looked at every round";
    delete account;
  }

  // The keep-alive, armed by the registrar's answer.
  CSIPAccount* account = makeAccount();
  ASSERT_TRUE(account->setParam(kParamKeepAliveInterval, "100"));
  registerWithGrant(account, "Expires: 3600\r\n");
  // The refresh of this grant is 3590 s away, so the 100 ms of the keep-alive decide.
  EXPECT_EQ(account->nextDeadline() - clock.nowMs(), 100);
  delete account;

  // On the system clock the wait is the deadline itself; a retiring
  // account's time limit counts.
  CSIPAccount::Texts texts;
  texts.userName = "carol";
  auto* real = new CSIPAccount(texts, 0, &registry, socket.get(), nullptr);
  EXPECT_EQ(registry.nextDueMs(), -1);
  (new CSIPTransaction(real))->timers().arm(kTimerF, 60000);
  // Real time passes between arming and asking, so a range is checked; the five seconds below the
  // deadline are slack for a slow machine.
  EXPECT_GT(registry.nextDueMs(), 55000);
  EXPECT_LE(registry.nextDueMs(), 60000);
  // The registry owns the account from here on. Its time limit is nearer than the 60 s timer and
  // must take over as the next wake, or a silent registrar would keep the account longer than
  // allowed.
  registry.retire(real, qx::systemClock());
  EXPECT_GT(registry.nextDueMs(), CSIPAccounts::kRetireLimitMs - 5000);
  EXPECT_LE(registry.nextDueMs(), CSIPAccounts::kRetireLimitMs);
}

// Tables the decision whether an incoming call belongs to an account, as a plain function of
// state, registrar, end of grant and current time.
TEST(IncomingCallOwner, Table) {
  constexpr int64_t kNow = 1000000;
  struct Case {
    const char* name;
    IncomingCallOwner in;
    bool owns;
  };
  // The columns are state, whether a registrar is set, the end of the grant (-1 for none) and now.
  // A registration under way owns calls whatever the grant says. Once unregistered, the grant must
  // end strictly later than now: kNow + 1 still counts, kNow does not. Without a registrar the
  // state is no obstacle.
  const Case cases[] = {
      {"registered", {SIP_ACCOUNT_STATE_REGISTERED, true, -1, kNow}, true},
      {"no registrar: anybody calls", {SIP_ACCOUNT_STATE_CREATED, false, -1, kNow}, true},
      {"first registration under way", {SIP_ACCOUNT_STATE_REGISTERING, true, -1, kNow}, true},
      {"never registered", {SIP_ACCOUNT_STATE_CREATED, true, -1, kNow}, false},
      {"refresh under way", {SIP_ACCOUNT_STATE_REGISTERING, true, kNow + 3000000, kNow}, true},
      {"refresh failed, grant left", {SIP_ACCOUNT_STATE_UNREGISTERED, true, kNow + 1, kNow}, true},
      {"refresh failed, grant over", {SIP_ACCOUNT_STATE_UNREGISTERED, true, kNow, kNow}, false},
      {"refresh under way, grant over", {SIP_ACCOUNT_STATE_REGISTERING, true, kNow - 1, kNow}, true},
      {"unregistered", {SIP_ACCOUNT_STATE_UNREGISTERED, true, -1, kNow}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ownsIncomingCalls(c.in), c.owns) << c.name;
}

// A leading 0 becomes +49, and the domain, if there is one, stays. Digits without that 0 lose the
// domain and get no prefix. Spaces and brackets are dropped from a number that already has its
// country code, and a name with letters is left alone.
TEST(CanonicalNumbers, Table) {
  struct Case {
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"030123", "+4930123"},
      {"030123@example.test", "+4930123@example.test"},
      {"30123@example.test", "30123"},
      {"+49 (30) 123", "+4930123"},
      {"alice@example.test", "alice@example.test"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalNumber(c.target), c.expected) << c.target;
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

TEST(StunDiscovery, RunsOnceFromTheDomainThenTheFallback) {
  // Settings and the record that discovery has run outlive a single test, so both are reset first;
  // a run made elsewhere in the process would otherwise make every call here return false.
  resetSettings();
  resetStunDiscovery();
  SipAccountView view;
  view.domain = "example.test";
  view.useExternalAddress = true;
  std::vector<std::string> asked;
  // Stands in for DNS and notes each name asked. The account's own domain gets a valid answer
  // without targets, which is what sends the search on to the fallback domain.
  auto lookup = [&](const std::string& name) {
    asked.push_back(name);
    SrvAnswer answer;
    answer.answered = true;
    if (name == "_stun._udp.fallback.test") answer.targets.push_back({"127.0.0.1", 3478, 0, 0, 60});
    return answer;
  };
  EXPECT_FALSE(discoverStunServer(view, lookup)) << "no fallback domain set";
  updateSettings([](LibrarySettings& s) { s.stunFallbackDomain = "fallback.test"; });
  view.useExternalAddress = false;
  EXPECT_FALSE(discoverStunServer(view, lookup)) << "the account does not want its external address";
  // Both refusals come before any lookup, and neither may use up the single run, since the next
  // call has to succeed.
  EXPECT_TRUE(asked.empty());

  view.useExternalAddress = true;
  EXPECT_TRUE(discoverStunServer(view, lookup));
  EXPECT_EQ(asked, (std::vector<std::string>{"_stun._udp.example.test", "_stun._udp.fallback.test"}));
  EXPECT_EQ(settings().stunServer, "127.0.0.1:3478");
  // With the found server removed again, the refusal that follows can be put down to the earlier
  // run and not to a server being set already. The unchanged count of two names confirms that DNS
  // was not asked.
  updateSettings([](LibrarySettings& s) { s.stunServer.clear(); });
  EXPECT_FALSE(discoverStunServer(view, lookup)) << "once per run";
  EXPECT_EQ(asked.size(), 2u);
  resetSettings();
}

}  // namespace
}  // namespace halvek
