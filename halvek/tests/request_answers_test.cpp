// What a running account's socket answers over UDP on 127.0.0.1: requests
// that no account takes get 404 (481 inside a dialog) once, malformed ones
// never reach an account, and every RFC 4475 torture message gets the
// answer written down for it below.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "halvek/sdp_offer_check.h"
#include "halvek/sip_account.h"
#include "halvek/tests/account_fixture.h"
#include "shared/tests/trace_capture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

namespace halvek {
namespace {

using qxtest::Datagram;

class RequestAnswers : public qxtest::AccountFixture {
 protected:
  // An account without registrar: it takes requests from anywhere.
  CSIPAccount* directAccount(const std::string& user) {
    CSIPAccount::Texts texts;
    texts.userName = user;
    texts.realm = "example.test";
    texts.audioRanking = "70 0";
    auto* account = new CSIPAccount(texts, 9, &registry, socket.get(), &clock);
    account->setFlag(kParamUseExternal, false);
    return account;
  }

  // Every SIP datagram that arrives while the accounts run: once at least
  // `expected` have come (a loaded machine may take seconds), and within
  // ms after that, which is where a duplicate would show.
  std::vector<Datagram> answers(int ms, size_t expected = 0) {
    std::vector<Datagram> got;
    const auto step = [&] {
      pump();
      if (auto d = peer.receiveSip(2)) got.push_back(*d);
    };
    qxtest::pumpUntil(step, [&] { return got.size() >= expected; });
    qxtest::pumpUntil(
        step, [] { return false; }, ms);
    return got;
  }

  // The first SIP datagram within ms while the accounts run.
  std::optional<Datagram> answer(int ms = 3000) {
    std::optional<Datagram> got;
    qxtest::pumpUntil([&] { pump(); }, [&] { return (got = peer.receiveSip(2)).has_value(); }, ms);
    return got;
  }

  static int statusOf(const Datagram& d) {
    const auto m = CSIPMessage::fromDatagram(d.text);
    return m ? m->getStatusCode() : 0;
  }
};

std::string invite(const std::string& user, const std::string& toTag = std::string()) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  return "INVITE sip:" + user + "@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKnobody" + user + "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:bob@example.test>;tag=b1\r\n"
         "To: <sip:" + user + "@example.test>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
         "Call-ID: nobody-" + user + "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:bob@127.0.0.1:5099>\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

TEST_F(RequestAnswers, WithNoAccountAtAllTheSocketAnswers) {
  peer.send(invite("carol"), ourAddress);
  const std::vector<Datagram> got = answers(400, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(statusOf(got[0]), 404);
  const auto notFound = CSIPMessage::fromDatagram(got[0].text);
  EXPECT_EQ(notFound->getCallId(), "nobody-carol");
  EXPECT_EQ(notFound->getHeader(SIP_HEADER_CSEQ), "1 INVITE");
  EXPECT_FALSE(notFound->getToTag().empty());
  // The ACK of that 404 is answered by nobody.
  peer.send("ACK sip:carol@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKnobodycarol\r\n"
            "From: <sip:bob@example.test>;tag=b1\r\nTo: <sip:carol@example.test>;tag=" + notFound->getToTag() +
                "\r\nCall-ID: nobody-carol\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
            ourAddress);
  EXPECT_TRUE(answers(300).empty());
}

// Two accounts, neither of them carol: one 404 after both had their
// chance, the same again for a retransmission, and nothing left waiting.
TEST_F(RequestAnswers, RequestForNobodyIsAnsweredOnceAfterEveryAccount) {
  directAccount("alice");
  directAccount("dave");
  peer.send(invite("carol"), ourAddress);
  std::vector<Datagram> got = answers(400, 1);
  ASSERT_EQ(got.size(), 1u) << "one answer, not one per account";
  EXPECT_EQ(statusOf(got[0]), 404);
  peer.send(invite("carol"), ourAddress);
  const std::vector<Datagram> again = answers(400, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].text, got[0].text) << "a retransmission gets the same answer";
  EXPECT_EQ(socket->unsettledCount(), 0u);
  EXPECT_EQ(registry.at(0)->transactions().size(), 0u);
  EXPECT_EQ(registry.at(1)->transactions().size(), 0u);

  // A request inside a dialog nobody has: 481.
  peer.send(invite("carol", "gone"), ourAddress);
  got = answers(400, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(statusOf(got[0]), 481);

  // One that an account takes gets that account's answer only.
  peer.send(invite("dave"), ourAddress);
  got = answers(400, 1);
  ASSERT_FALSE(got.empty());
  for (const Datagram& d : got) EXPECT_NE(statusOf(d), 404) << d.text;
  EXPECT_EQ(statusOf(got[0]), 100);
}

// The phone makes an account for each of its ten slots, set up or not; a
// slot set up with nothing has no registrar, so its session takes a copy
// of every datagram. Those copies are settled unread (a request for nobody
// still gets its one 404), and the ten sessions taking one datagram wake
// the account thread once, not ten times, until a round has started.
TEST_F(RequestAnswers, SlotsSetUpWithNothingSettleUnreadAndWakeTheRoundOnce) {
  halvek::testing::TraceCapture traces;
  directAccount("dave");
  for (int slot = 1; slot < 10; ++slot) new CSIPAccount(CSIPAccount::Texts{}, 0, &registry, socket.get(), &clock);
  CWorkerThread roundThread;  // never started: its wakes are only counted
  registry.attachThread(&roundThread);
  // Listed after the accounts, so told of a datagram after all of them.
  CUDPSession observer("observer", true);
  std::atomic<int> told{0};
  socket->addSession(&observer, [&] { ++told; });
  const auto toldOf = [&](int n) { return qxtest::pumpUntil([] {}, [&] { return told.load() >= n; }); };
  // The observer's copies are settled as not taken, as an account would.
  const auto settleObserved = [&] {
    sockaddr_in from{};
    size_t length = 0;
    unsigned char buffer[CUDPSocketThread::kMaxDatagram];
    while (observer.getIncomingData(from, buffer, sizeof buffer, length)) {
      socket->settle(from, std::string_view(reinterpret_cast<const char*>(buffer), length), false);
    }
  };

  peer.send(invite("carol"), ourAddress);
  ASSERT_TRUE(toldOf(1));
  peer.send(invite("erin"), ourAddress);
  ASSERT_TRUE(toldOf(2));
  EXPECT_EQ(registry.wakesPassedOn(), 1u) << "ten sessions, two datagrams, no round between";

  std::vector<Datagram> got;
  ASSERT_TRUE(qxtest::pumpUntil(
      [&] {
        settleObserved();
        pump();
        if (auto d = peer.receiveSip(2)) got.push_back(*d);
      },
      [&] { return got.size() >= 2; }));
  for (const Datagram& d : got) EXPECT_EQ(statusOf(d), 404) << d.text;
  EXPECT_EQ(traces.countNested("Incoming call for account:"), 2) << "read by dave's account alone";

  peer.send(invite("frank"), ourAddress);
  ASSERT_TRUE(toldOf(3));
  EXPECT_EQ(registry.wakesPassedOn(), 2u) << "a round ran: the next datagram wakes it again";
  settleObserved();
  ASSERT_TRUE(answer().has_value());
  EXPECT_EQ(socket->unsettledCount(), 0u);

  socket->removeSession(&observer);
  registry.detachThread(&roundThread);
}

// An account at a registrar only hears its registrar; what the registrar
// forwards for another user, or for us before we registered, gets 404.
TEST_F(RequestAnswers, RegistrarForwardsForSomeoneElse) {
  CSIPAccount* alice = makeAccount("alice");
  ASSERT_EQ(alice->state(), SIP_ACCOUNT_STATE_CREATED);
  for (const std::string user : {"carol", "alice"}) {
    SCOPED_TRACE(user);
    peer.send(invite(user), ourAddress);
    const auto got = answer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(statusOf(*got), 404);
  }
  EXPECT_EQ(alice->transactions().size(), 0u);
}

// A malformed request for an account is refused before the account sees it.
TEST_F(RequestAnswers, MalformedRequestNeverReachesTheAccount) {
  CSIPAccount* alice = directAccount("alice");
  std::string bad = invite("alice");
  bad.replace(bad.find("SIP/2.0\r\n"), 7, "SIP/7.0");
  peer.send(bad, ourAddress);
  auto got = answers(400, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(statusOf(got[0]), 505);
  EXPECT_EQ(alice->transactions().size(), 0u);
  EXPECT_FALSE(posts.waitFor(SIP_NOTIFY_STATE_INCOMING_CALL, 100));
}

// SIPp, a real SIP stack, takes our stateless answers as the answers to
// its requests: a 404 for a user nobody has (which it ACKs), a 400 naming
// the fault, and between them the 200 of the account it did reach.
constexpr const char* kCallerScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="requests for nobody and malformed ones">
  <send retrans="500">
    <![CDATA[
INVITE sip:carol@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]>;tag=[pid]caller[call_number]
To: <sip:carol@[remote_ip]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
    ]]>
  </send>
  <recv response="404" rtd="true"/>
  <send>
    <![CDATA[
ACK sip:carol@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: <sip:sipp@[local_ip]>;tag=[pid]caller[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]>;tag=[pid]caller[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 2 OPTIONS
Max-Forwards: 300
Content-Length: 0

    ]]>
  </send>
  <recv response="400">
    <action>
      <ereg regexp="Bad Request - Malformed Max-Forwards" search_in="msg" check_it="true" assign_to="fault"/>
    </action>
  </recv>
  <send retrans="500">
    <![CDATA[
OPTIONS sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]>;tag=[pid]caller[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 3 OPTIONS
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <Reference variables="fault"/>
</scenario>
)";

TEST_F(RequestAnswers, SippTakesOurAnswersAsItsOwn) {
  const std::string sipp = qxtest::findProgram("sipp");
  if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
  directAccount("alice");
  const std::string dir = qxtest::makeTempDir("qx-sipp-answers-");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/caller.xml") << kCallerScenario;
  qxtest::ChildProcess process;
  std::string error;
  ASSERT_TRUE(process.start({sipp, "127.0.0.1:" + std::to_string(socket->localPort()), "-sf", dir + "/caller.xml",
                             "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(qxtest::freeUdpPort()), "-mp",
                             std::to_string(qxtest::freeUdpPort()), "-nostdin", "-timeout", "15", "-timeout_error",
                             "-recv_timeout", "8000", "-trace_err", "-error_file", dir + "/sipp.err"},
                            dir + "/sipp.out", &error))
      << error;
  std::optional<int> status;
  qxtest::pumpUntil([&] { pump(); }, [&] { return (status = process.wait(std::chrono::milliseconds(0))).has_value(); },
                    15000);
  ASSERT_TRUE(status.has_value()) << "SIPp still runs";
  EXPECT_EQ(*status, 0) << qxtest::readTextFile(dir + "/sipp.out") << qxtest::readTextFile(dir + "/sipp.err");
  EXPECT_EQ(socket->unsettledCount(), 0u);
}

// Offers that cannot give a call audio are refused before it rings, with
// no 1xx before the refusal: a text that is no valid SDP with 400, a valid
// one without a stream we could take, or without a codec of ours, with 488
// and a Warning naming why.
std::string inviteWith(const std::string& callId, const std::string& sdp) {
  return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK" +
         callId +
         "\r\n"
         "Max-Forwards: 70\r\n"
         "From: <sip:bob@example.test>;tag=b1\r\n"
         "To: <sip:alice@example.test>\r\n"
         "Call-ID: " +
         callId +
         "\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:bob@127.0.0.1:5099>\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

TEST_F(RequestAnswers, OffersWithoutUsableAudioAreRefused) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
  const std::string c = "c=IN IP4 127.0.0.1\r\n";
  const std::string t = "t=0 0\r\n";
  struct Case {
    const char* name;
    std::string sdp;
    int first;     // the first answer
    int warning;   // the Warning code of a 488
    int accepted;  // what accepting the ringing call sends
  };
  const Case cases[] = {
      {"plain", head + c + t + "m=audio 4000 RTP/AVP 0\r\n", 100, 0, 200},
      {"lf-only", "v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n", 100, 0,
       200},
      {"audio-behind-video", head + c + t + "m=video 4002 RTP/AVP 34\r\nm=audio 4000 RTP/AVP 8 0\r\n", 100, 0, 200},
      {"hold", head + "c=IN IP4 0.0.0.0\r\n" + t + "m=audio 4000 RTP/AVP 0\r\n", 100, 0, 200},
      {"media-level-c", head + t + "m=audio 4000 RTP/AVP 0\r\n" + c, 100, 0, 200},
      {"static-type-alone", head + c + t + "m=audio 4000 RTP/AVP 8\r\n", 100, 0, 200},
      {"no-common-codec", head + c + t + "m=audio 4000 RTP/AVP 126\r\na=rtpmap:126 opus/48000/2\r\n", 488, 305, 0},
      {"codec-not-ranked", head + c + t + "m=audio 4000 RTP/AVP 3\r\n", 488, 305, 0},
      {"reserved-type", head + c + t + "m=audio 4000 RTP/AVP 2\r\n", 488, 305, 0},
      {"garbage-c", head + "c=IN IP4 999.1.1.1\r\n" + t + "m=audio 4000 RTP/AVP 0\r\n", 400, 0, 0},
      {"garbage-c-words", head + "c=garbage\r\n" + t + "m=audio 4000 RTP/AVP 0\r\n", 400, 0, 0},
      {"garbage-m", head + c + t + "m=audio xyz RTP/AVP 0\r\n", 400, 0, 0},
      {"empty-m", head + c + t + "m=\r\n", 400, 0, 0},
      {"m-without-format", head + c + t + "m=audio 4000 RTP/AVP\r\n", 400, 0, 0},
      {"m-format-not-a-number", head + c + t + "m=audio 4000 RTP/AVP PCMU\r\n", 400, 0, 0},
      {"version-1", "v=1\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + c + t + "m=audio 4000 RTP/AVP 0\r\n", 400, 0, 0},
      {"no-v-line", "o=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + c + t + "m=audio 4000 RTP/AVP 0\r\n", 400, 0, 0},
      {"not-sdp", "hello there\r\n", 400, 0, 0},
      {"no-connection", head + t + "m=audio 4000 RTP/AVP 0\r\n", 400, 0, 0},
      {"video-only", head + c + t + "m=video 4002 RTP/AVP 34\r\n", 488, 304, 0},
      {"audio-declined", head + c + t + "m=audio 0 RTP/AVP 0\r\n", 488, 304, 0},
      {"no-media", head + c + t, 488, 304, 0},
      {"secure-profile", head + c + t + "m=audio 4000 RTP/SAVP 0\r\n", 488, 302, 0},
      {"ipv6", head + "c=IN IP6 ::1\r\n" + t + "m=audio 4000 RTP/AVP 0\r\n", 488, 301, 0},
  };
  CSIPAccount* account = directAccount("alice");
  const auto incomingCalls = [&] {
    size_t n = 0;
    for (const auto& post : posts.seen()) n += post.first == SIP_NOTIFY_STATE_INCOMING_CALL ? 1 : 0;
    return n;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string callId = std::string("sdp-") + k.name;
    ASSERT_TRUE(posts.flush());
    const size_t ringingBefore = incomingCalls();
    peer.send(inviteWith(callId, k.sdp), ourAddress);
    const auto got = answer();
    ASSERT_TRUE(got.has_value());
    const auto first = CSIPMessage::fromDatagram(got->text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getStatusCode(), k.first) << got->text;
    if (k.first == 488) {
      EXPECT_EQ(first->getHeaderByName("Warning").rfind(std::to_string(k.warning) + " 127.0.0.1 \"", 0), 0u)
          << got->text;
    }
    if (k.first != 100) {
      // Codecs are the account's to judge; the socket refuses the rest.
      if (k.warning == 305) {
        EXPECT_EQ(account->transactions().getNumberOfCalls(), 0) << "a refused offer never rings";
        ASSERT_TRUE(posts.flush());
        EXPECT_EQ(incomingCalls(), ringingBefore) << "nothing rang";
        // The refusal waits for its ACK a while: the next case starts afresh.
        delete account;
        account = directAccount("alice");
      } else {
        EXPECT_EQ(account->transactions().size(), 0u) << "a refused offer never rings";
      }
      continue;
    }
    CSIPTransaction* call = nullptr;
    qxtest::pumpUntil([&] { pump(); }, [&] { return (call = account->transactions().getCallHandle(0)) != nullptr; });
    ASSERT_NE(call, nullptr);
    while (peer.receive(50)) {
    }
    ASSERT_TRUE(call->acceptCall());
    std::optional<Datagram> last;
    qxtest::pumpUntil([&] { pump(); },
                      [&] {
                        const auto d = peer.receiveSip(2);
                        if (d && statusOf(*d) >= 200) last = d;
                        return last.has_value();
                      });
    ASSERT_TRUE(last.has_value());
    const auto final = CSIPMessage::fromDatagram(last->text);
    EXPECT_EQ(final->getStatusCode(), k.accepted) << last->text;
    if (k.accepted == 200) {
      EXPECT_TRUE(checkOwnAnswer(final->getBody()).usable()) << final->getBody();
      EXPECT_NE(final->getBody().find("m=audio "), std::string::npos);
      EXPECT_EQ(final->getBody().find("m=audio 0 "), std::string::npos) << final->getBody();
    } else {
      EXPECT_EQ(final->getHeaderByName("Warning"), "305 127.0.0.1 \"Incompatible media format\"");
    }
    call->hangupCall();
    delete account;
    while (peer.receive(50)) {
    }
    account = directAccount("alice");
  }
}

// INVITEs past 4 KiB (video, many codecs, long Via chains) up to the
// largest UDP datagram are read whole and ring like any other.
TEST_F(RequestAnswers, LongInvitesUpToTheLargestDatagramRing) {
  CSIPAccount* account = directAccount("alice");
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0\r\n";
  for (const size_t size : {size_t(4277), size_t(10 * 1024), size_t(CPacketQueue::kMaxUdpPayload)}) {
    SCOPED_TRACE(size);
    const std::string callId = "long-" + std::to_string(size);
    std::string text = inviteWith(callId, sdp);
    const std::string padHead = "X-Pad: ";
    const size_t room = size - text.size() - padHead.size() - 2;
    text.insert(text.find("Max-Forwards:"), padHead + std::string(room, 'p') + "\r\n");
    ASSERT_EQ(text.size(), size);
    peer.send(text, ourAddress);
    const auto got = answer();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(statusOf(*got), 100) << got->text.substr(0, 200);
    CSIPTransaction* call = nullptr;
    qxtest::pumpUntil([&] { pump(); }, [&] { return (call = account->transactions().getCallHandle(0)) != nullptr; });
    ASSERT_NE(call, nullptr) << "the call rings";
    call->rejectCall();
    delete account;
    while (peer.receive(50)) {
    }
    account = directAccount("alice");
  }
}

// SIPp sends a garbage offer, one in SDP version 1 and one with video
// only, ACKs each refusal, and reads the reason and the Warning.
constexpr const char* kBadOfferScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="offers without usable audio">
  <send retrans="500">
    <![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]>;tag=[pid]a[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio junk RTP/AVP 0
    ]]>
  </send>
  <recv response="400">
    <action>
      <ereg regexp="Bad Request - Malformed SDP media line" search_in="msg" check_it="true" assign_to="fault1"/>
    </action>
  </recv>
  <send>
    <![CDATA[
ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: <sip:sipp@[local_ip]>;tag=[pid]a[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]>;tag=[pid]b[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 2 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=1
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
    ]]>
  </send>
  <recv response="400"/>
  <send>
    <![CDATA[
ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: <sip:sipp@[local_ip]>;tag=[pid]b[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 2 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]>;tag=[pid]c[call_number]
To: <sip:alice@[remote_ip]>
Call-ID: [call_id]
CSeq: 3 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=video [media_port] RTP/AVP 34
    ]]>
  </send>
  <recv response="488">
    <action>
      <ereg regexp="304 [^ ]+ .No audio stream offered." search_in="hdr" header="Warning:" check_it="true" assign_to="warning"/>
    </action>
  </recv>
  <send>
    <![CDATA[
ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: <sip:sipp@[local_ip]>;tag=[pid]c[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 3 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <Reference variables="fault1,warning"/>
</scenario>
)";

TEST_F(RequestAnswers, SippGetsRefusalsForOffersWithoutAudio) {
  const std::string sipp = qxtest::findProgram("sipp");
  if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
  CSIPAccount* account = directAccount("alice");
  const std::string dir = qxtest::makeTempDir("qx-sipp-offers-");
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir + "/caller.xml") << kBadOfferScenario;
  qxtest::ChildProcess process;
  std::string error;
  ASSERT_TRUE(process.start({sipp,
                             "127.0.0.1:" + std::to_string(socket->localPort()),
                             "-sf",
                             dir + "/caller.xml",
                             "-m",
                             "1",
                             "-i",
                             "127.0.0.1",
                             "-p",
                             std::to_string(qxtest::freeUdpPort()),
                             "-mp",
                             std::to_string(qxtest::freeUdpPort()),
                             "-nostdin",
                             "-timeout",
                             "15",
                             "-timeout_error",
                             "-recv_timeout",
                             "8000",
                             "-trace_err",
                             "-error_file",
                             dir + "/sipp.err"},
                            dir + "/sipp.out", &error))
      << error;
  std::optional<int> status;
  qxtest::pumpUntil([&] { pump(); }, [&] { return (status = process.wait(std::chrono::milliseconds(0))).has_value(); },
                    15000);
  ASSERT_TRUE(status.has_value()) << "SIPp still runs";
  EXPECT_EQ(*status, 0) << qxtest::readTextFile(dir + "/sipp.out") << qxtest::readTextFile(dir + "/sipp.err");
  EXPECT_EQ(account->transactions().size(), 0u);
  EXPECT_FALSE(posts.waitFor(SIP_NOTIFY_STATE_INCOMING_CALL, 100)) << "nothing rang";
}

// The RFC 4475 messages.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Expected {
  const char* user;  // the account's user name
  int status;        // the first answer; 0: nothing comes back
};

// Written from each message: the account is "user" unless the message is
// meant to reach one of ours under another name.
const std::map<std::string, Expected> kTorture = {
    // Valid: parsed, then dispatched like any request.
    {"wsinv.dat", {"user", 481}},         // a To tag no dialog of ours has
    {"intmeth.dat", {"user", 501}},       // a method we do not know
    {"esc01.dat", {"user", 404}},         // user "sips%3Auser%40example.com" is not ours
    {"escnull.dat", {"user", 405}},       // REGISTER to a phone
    {"esc02.dat", {"user", 501}},         // RE%47IST%45R is no REGISTER
    {"lwsdisp.dat", {"user", 200}},       // OPTIONS
    {"longreq.dat", {"user", 100}},       // an incoming call
    {"dblreq.dat", {"user", 405}},        // the REGISTER only; the INVITE behind it is ignored
    {"semiuri.dat", {"user", 404}},       // user "user;par=u%40example.net" is not "user"
    {"transports.dat", {"user", 200}},    // answered to where it came from
    {"mpart01.dat", {"user", 415}},       // multipart/signed is no text we show
    {"unreason.dat", {"user", 0}},        // a response to nothing of ours
    {"noreason.dat", {"user", 0}},        // the same
    {"badbranch.dat", {"user", 200}},     // a bare magic cookie is still a branch
    {"inv2543.dat", {"UserB", 100}},      // RFC 2543 INVITE: a call
    // Invalid.
    {"badinv01.dat", {"user", 400}},
    {"clerr.dat", {"user", 400}},
    {"ncl.dat", {"user", 400}},
    {"scalar02.dat", {"user", 400}},
    {"scalarlg.dat", {"user", 0}},
    {"quotbal.dat", {"user", 400}},
    {"ltgtruri.dat", {"user", 400}},
    {"lwsruri.dat", {"user", 400}},
    {"lwsstart.dat", {"user", 400}},
    {"trws.dat", {"user", 400}},
    {"escruri.dat", {"user", 400}},
    {"baddate.dat", {"user", 100}},       // we read no Date: a call
    {"regbadct.dat", {"user", 400}},
    {"badaspec.dat", {"user", 400}},
    {"baddn.dat", {"user", 400}},
    {"badvers.dat", {"user", 505}},
    {"mismatch01.dat", {"user", 400}},
    {"mismatch02.dat", {"user", 400}},
    {"bigcode.dat", {"user", 0}},
    // Semantic.
    {"insuf.dat", {"user", 400}},
    {"unkscm.dat", {"user", 416}},
    {"novelsc.dat", {"user", 416}},
    {"unksm2.dat", {"user", 405}},        // odd schemes in To, From, Contact are fine; REGISTER is not
    {"bext01.dat", {"user", 420}},
    {"invut.dat", {"user", 415}},
    {"regaut01.dat", {"user", 405}},
    {"multi01.dat", {"user", 400}},
    {"mcl01.dat", {"user", 400}},
    {"bcast.dat", {"user", 0}},
    {"zeromf.dat", {"user", 200}},        // Max-Forwards 0 still reaches us
    {"cparam01.dat", {"user", 405}},
    {"cparam02.dat", {"user", 405}},
    {"regescrt.dat", {"user", 405}},
    {"sdp01.dat", {"user", 406}},         // it takes no SDP in return
};

TEST_F(RequestAnswers, TortureMessagesGetTheirAnswers) {
  const std::filesystem::path dir = QX_TORTURE_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "INDEX.tsv")) << "the RFC 4475 messages are missing at " << dir;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.path().extension() == ".dat";
  EXPECT_EQ(files, kTorture.size()) << "every message has its line";
  for (const auto& [file, expected] : kTorture) {
    SCOPED_TRACE(file);
    CSIPAccount* account = directAccount(expected.user);
    peer.send(readFile(dir / file), ourAddress);
    if (expected.status == 0) {
      EXPECT_TRUE(answers(200).empty());
    } else {
      const auto got = answer(2000);
      ASSERT_TRUE(got.has_value()) << "no answer";
      EXPECT_EQ(statusOf(*got), expected.status) << got->text;
      // A refusal comes once, from the socket, and the account never saw it.
      if (expected.status >= 300) {
        EXPECT_TRUE(answers(100).empty());
        EXPECT_EQ(account->transactions().size(), 0u);
      }
    }
    delete account;
    // What a deleted call still had queued is no answer to the next file.
    while (peer.receive(50)) {
    }
  }
}

}  // namespace
}  // namespace halvek
