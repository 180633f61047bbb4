// The checks every received request passes before any account sees it: one
// table of faults, each a small change to a valid request, with the answer
// it must get; and the screen that turns the verdict into the socket's
// answers.
#include "halvek/sip_request_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvek/sip_frame.h"

namespace halvek {
namespace {

// Its size goes into Content-Length and must count every CRLF, the last one too. The lines here
// add up to 87 bytes, so invite() announces 87.
const std::string kSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// A valid INVITE; its body is kSdp.
std::string invite() {
  // The table finds its targets in this text by exact wording, so a changed name, blank or number
  // here means changing the edits that look for it. Edits above the blank line leave the body and
  // its announced length in step.
  return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKcheck1;rport\r\n"
         "Max-Forwards: 70\r\n"
         "From: \"Bob\" <sip:bob@example.test>;tag=b1\r\n"
         "To: <sip:alice@example.test>\r\n"
         "Call-ID: check-1@example.test\r\n"
         "CSeq: 5 INVITE\r\n"
         "Contact: <sip:bob@127.0.0.1:5099>\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
}

// A valid request without body.
std::string request(const std::string& method, const std::string& extra = std::string()) {
  // The method goes into both the Request-Line and CSeq, so any method passes the check that the
  // two agree. What extra holds must be whole header lines, each with its own CRLF, because it is
  // set in right before Content-Length.
  return method + " sip:alice@127.0.0.1 SIP/2.0\r\n"
                  "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKcheck2\r\n"
                  "From: <sip:bob@example.test>;tag=b2\r\n"
                  "To: <sip:alice@example.test>\r\n"
                  "Call-ID: check-2\r\n"
                  "CSeq: 7 " +
         method + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// text with the first occurrence of what replaced by with.
std::string edited(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  if (at == std::string::npos) {
    // A target that is not there would leave the request valid and the case would check nothing,
    // so it counts as a failure. ADD_FAILURE is used because gtest's ASSERT macros cannot stand in
    // a function that returns a value.
    ADD_FAILURE() << "no '" << what << "' in the request";
    return text;
  }
  return text.replace(at, what.size(), with);
}

// A body of the given type on a request of method (Content-Length fixed).
std::string withBody(const std::string& method, const std::string& type, const std::string& body) {
  // request() ends with "Content-Length: 0" and the blank line, so replacing both puts in the true
  // length and appends the body in one step. For MESSAGE with "hi" the tail becomes
  // "Content-Length: 2", the blank line and then the two bytes.
  return edited(request(method, "Content-Type: " + type + "\r\n"), "Content-Length: 0\r\n\r\n",
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Splitting comes before checking: a case in the table must be framed well enough for fromDatagram
// to return a message, or checkRequest never runs on it. Faults in the framing itself are tried
// through CRequestScreen further down.
RequestVerdict verdictOf(const std::string& wire) {
  const auto message = CSIPMessage::fromDatagram(wire);
  if (!message) {
    ADD_FAILURE() << "the splitter refused it";
    // The failure is already recorded; an empty verdict merely lets the loop go on to the next
    // case.
    return {};
  }
  return checkRequest(*message);
}

// Negative, so it can be neither a SIP status code nor the 0 that stands for a pass.
constexpr int kDrop = -1;

// A null reason or header means that part is not compared, while an empty reason demands an empty
// one, as for SIP/7.0. The wire is a std::string because some cases carry a NUL. Those give the
// literal's length, such as 8 for "Bob" with a NUL inside the quotes; without it the text would
// end at the NUL and leave an unclosed quote, which gets the same 400 for another fault.
struct Case {
  const char* name;
  std::string wire;
  int code;            // 0: passes; kDrop: dropped
  const char* reason;  // the phrase, when it names the fault
  const char* header;  // an extra line the answer must carry ("Name: value")
};

TEST(RequestCheck, EveryRuleHasItsAnswer) {
  // Must match the Via line of invite() byte for byte, CRLF included, so that replacing it with
  // nothing takes out the whole line and leaves no stray blank one that would end the headers
  // early.
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKcheck1;rport\r\n";
  // Each case should break one rule only: where the method is no token, CSeq is changed along with
  // it, so that the mismatch check cannot be what answers. Dropped are requests whose first Via
  // names no host to answer to, and a broken ACK. A first Via with a host but a bad port, 70000,
  // still gets its 400, and so does a broken second one. CSeq must stay below 2^31, hence
  // 2147483648 is refused.
  const std::vector<Case> cases = {
      {"valid INVITE", invite(), 0, nullptr, nullptr},
      {"valid OPTIONS", request("OPTIONS"), 0, nullptr, nullptr},
      {"sips Request-URI", edited(invite(), "INVITE sip:", "INVITE sips:"), 0, nullptr, nullptr},
      {"tel Request-URI", edited(invite(), "sip:alice@127.0.0.1 ", "tel:+4930123 "), 0, nullptr, nullptr},
      {"Max-Forwards 0 still reaches a UAS", edited(invite(), "Max-Forwards: 70", "Max-Forwards: 0"), 0, nullptr,
       nullptr},
      {"no Max-Forwards, no From tag (RFC 2543)", edited(edited(invite(), "Max-Forwards: 70\r\n", ""), ";tag=b1", ""),
       0, nullptr, nullptr},
      {"folded, spaced Via", edited(invite(), via, "Via: SIP / 2.0 / UDP\r\n  127.0.0.1 : 5099 ; branch = z9hG4bKx\r\n"),
       0, nullptr, nullptr},
      {"CANCEL ignores Require", request("CANCEL", "Require: 100rel\r\n"), 0, nullptr, nullptr},
      {"NOTIFY takes what was subscribed to", withBody("NOTIFY", "application/x-anything", "x"), 0, nullptr, nullptr},
      {"MESSAGE in text/plain", withBody("MESSAGE", "text/plain; charset=UTF-8", "hi"), 0, nullptr, nullptr},

      {"no Via", edited(invite(), via, ""), kDrop, nullptr, nullptr},
      {"Via without sent-by", edited(invite(), via, "Via: SIP/2.0/UDP ;branch=z9hG4bKx\r\n"), kDrop, nullptr, nullptr},
      {"Via that is no Via", edited(invite(), via, "Via: garbage\r\n"), kDrop, nullptr, nullptr},
      {"broken ACK", edited(request("ACK"), "CSeq: 7 ACK", "CSeq: 7"), kDrop, nullptr, nullptr},
      {"ACK with a Require", request("ACK", "Require: foo\r\n"), 0, nullptr, nullptr},

      {"SIP/7.0", edited(invite(), " SIP/2.0\r\n", " SIP/7.0\r\n"), 505, "", nullptr},
      {"SIP2.0", edited(invite(), " SIP/2.0\r\n", " SIP2.0\r\n"), 400, "Bad Request - Malformed SIP-Version", nullptr},
      {"/2.0", edited(invite(), " SIP/2.0\r\n", " /2.0\r\n"), 400, "Bad Request - Malformed SIP-Version", nullptr},
      {"two blanks", edited(invite(), "INVITE sip:", "INVITE  sip:"), 400, "Bad Request - Malformed Request-Line",
       nullptr},
      {"no version", edited(invite(), " SIP/2.0\r\n", "\r\n"), 400, "Bad Request - Malformed Request-Line", nullptr},
      {"method no token", edited(edited(invite(), "INVITE sip", "INV(TE sip"), "5 INVITE", "5 INV(TE"), 400,
       "Bad Request - Malformed Request-Line", nullptr},
      {"URI in <>", edited(invite(), "sip:alice@127.0.0.1 ", "<sip:alice@127.0.0.1> "), 400,
       "Bad Request - Malformed Request-URI", nullptr},
      {"URI without host", edited(invite(), "sip:alice@127.0.0.1 ", "sip:alice@ "), 400,
       "Bad Request - Malformed Request-URI", nullptr},
      {"headers in Request-URI", edited(invite(), "sip:alice@127.0.0.1 ", "sip:alice@127.0.0.1?Route=x "), 400,
       "Bad Request - Headers in Request-URI", nullptr},
      {"empty Via parameters", edited(invite(), ";rport\r\n", ";rport;;,;\r\n"), 400, "Bad Request - Malformed Via",
       nullptr},
      {"Via port out of range", edited(invite(), "127.0.0.1:5099;branch", "127.0.0.1:70000;branch"), 400,
       "Bad Request - Malformed Via", nullptr},
      {"second Via broken", edited(invite(), via, via + "Via: SIP/2.0/UDP\r\n"), 400, "Bad Request - Malformed Via",
       nullptr},
      {"no From", edited(invite(), "From: \"Bob\" <sip:bob@example.test>;tag=b1\r\n", ""), 400,
       "Bad Request - Missing From", nullptr},
      {"no To", edited(invite(), "To: <sip:alice@example.test>\r\n", ""), 400, "Bad Request - Missing To", nullptr},
      {"no Call-ID", edited(invite(), "Call-ID: check-1@example.test\r\n", ""), 400, "Bad Request - Missing Call-ID",
       nullptr},
      {"no CSeq", edited(invite(), "CSeq: 5 INVITE\r\n", ""), 400, "Bad Request - Missing CSeq", nullptr},
      {"two To", edited(invite(), "Call-ID:", "t: <sip:carol@example.test>\r\nCall-ID:"), 400,
       "Bad Request - Multiple To", nullptr},
      {"two Call-ID", edited(invite(), "CSeq:", "i: other\r\nCSeq:"), 400, "Bad Request - Multiple Call-ID", nullptr},
      {"unclosed quote in From", edited(invite(), "\"Bob\" <", "\"Bob <"), 400, "Bad Request - Malformed From", nullptr},
      // Raw control bytes stand nowhere in a From, To or URI: a NUL would cut
      // the caller's name short where it is read as a C string. Escaped in
      // a quoted string they are the grammar's own (RFC 4475's intmeth).
      {"NUL in From's name", edited(invite(), "\"Bob\" <", std::string("\"Bob\0\" <", 8)), 400,
       "Bad Request - Malformed From", nullptr},
      {"ESC in From's name", edited(invite(), "\"Bob\" <", "\"Bob\x1B[2J\" <"), 400, "Bad Request - Malformed From",
       nullptr},
      {"escaped NUL in From's name", edited(invite(), "\"Bob\" <", std::string("\"Bob\\\0\" <", 9)), 0, nullptr,
       nullptr},
      {"escaped ESC and a tab in From's name", edited(invite(), "\"Bob\" <", "\"B\tob\\\x1B\" <"), 0, nullptr,
       nullptr},
      {"NUL in From's URI", edited(invite(), "sip:bob@example.test", std::string("sip:bob\0@example.test", 21)), 400,
       "Bad Request - Malformed From", nullptr},
      {"NUL in a quoted From parameter", edited(invite(), ";tag=b1", std::string(";tag=b1;x=\"a\0\"", 14)), 400,
       "Bad Request - Malformed From", nullptr},
      {"DEL in To's name", edited(invite(), "To: <sip:alice", "To: \"Al\x7F\" <sip:alice"), 400,
       "Bad Request - Malformed To", nullptr},
      {"NUL in the Request-URI", edited(invite(), "sip:alice@127.0.0.1 ", std::string("sip:al\0ice@127.0.0.1 ", 21)),
       400, "Bad Request - Malformed Request-URI", nullptr},
      {"UTF-8 in an unquoted name", edited(invite(), "To: <sip:alice", "To: J\xc3\xbcrgen <sip:alice"), 0, nullptr,
       nullptr},
      {"comma in unquoted name", edited(invite(), "To: <sip:alice", "To: Smith, Alice <sip:alice"), 400,
       "Bad Request - Malformed To", nullptr},
      {"blanks inside <>", edited(invite(), "To: <sip:alice@example.test>", "To: < sip:alice@example.test >"), 400,
       "Bad Request - Malformed To", nullptr},
      {"no scheme in To", edited(invite(), "To: <sip:alice@example.test>", "To: <alice>"), 400,
       "Bad Request - Malformed To", nullptr},
      {"blank in Call-ID", edited(invite(), "check-1@example.test", "check 1"), 400, "Bad Request - Malformed Call-ID",
       nullptr},
      {"Call-ID ends in @", edited(invite(), "check-1@example.test", "check-1@"), 400,
       "Bad Request - Malformed Call-ID", nullptr},
      {"CSeq without method", edited(invite(), "CSeq: 5 INVITE", "CSeq: 5"), 400, "Bad Request - Malformed CSeq",
       nullptr},
      {"CSeq not a number", edited(invite(), "CSeq: 5 INVITE", "CSeq: x INVITE"), 400, "Bad Request - Malformed CSeq",
       nullptr},
      {"CSeq of 2^31", edited(invite(), "CSeq: 5 INVITE", "CSeq: 2147483648 INVITE"), 400,
       "Bad Request - Malformed CSeq", nullptr},
      {"CSeq of another method", edited(invite(), "CSeq: 5 INVITE", "CSeq: 5 OPTIONS"), 400,
       "Bad Request - CSeq method does not match the request", nullptr},
      {"CSeq method in other case", edited(invite(), "CSeq: 5 INVITE", "CSeq: 5 invite"), 400,
       "Bad Request - CSeq method does not match the request", nullptr},
      {"Max-Forwards not a number", edited(invite(), "Max-Forwards: 70", "Max-Forwards: seventy"), 400,
       "Bad Request - Malformed Max-Forwards", nullptr},
      {"Max-Forwards over 255", edited(invite(), "Max-Forwards: 70", "Max-Forwards: 300"), 400,
       "Bad Request - Malformed Max-Forwards", nullptr},
      {"unclosed Contact", edited(invite(), "<sip:bob@127.0.0.1:5099>", "<sip:bob@127.0.0.1:5099"), 400,
       "Bad Request - Malformed Contact", nullptr},
      {"Contact * on INVITE", edited(invite(), "<sip:bob@127.0.0.1:5099>", "*"), 400, "Bad Request - Malformed Contact",
       nullptr},
      {"two Contacts on INVITE", edited(invite(), "<sip:bob@127.0.0.1:5099>", "<sip:bob@a.test>, <sip:bob@b.test>"), 400,
       "Bad Request - Malformed Contact", nullptr},
      {"Contact with ? outside <>", request("OPTIONS", "Contact: sip:bob@a.test?Route=x\r\n"), 400,
       "Bad Request - Malformed Contact", nullptr},
      {"body without type", edited(invite(), "Content-Type: application/sdp\r\n", ""), 400,
       "Bad Request - Missing Content-Type", nullptr},

      {"unknown scheme", edited(invite(), "sip:alice@127.0.0.1 ", "mailto:alice@127.0.0.1 "), 416, nullptr, nullptr},
      {"known but not ours", request("PUBLISH"), 405, nullptr, "Allow: INVITE, ACK"},
      {"REGISTER to a phone", request("REGISTER"), 405, nullptr, "Allow: INVITE, ACK"},
      {"unknown method", request("FOO"), 501, nullptr, "Allow: INVITE, ACK"},
      {"methods are case-sensitive", request("invite"), 501, nullptr, nullptr},
      {"unknown extension", edited(invite(), "Contact:", "Require: 100rel, foo\r\nContact:"), 420, nullptr,
       "Unsupported: 100rel, foo"},
      {"INVITE body not SDP", edited(invite(), "application/sdp", "application/unknownformat"), 415, nullptr,
       "Accept: application/sdp"},
      {"MESSAGE in html", withBody("MESSAGE", "text/html", "<b>hi</b>"), 415, nullptr, "Accept: text/plain"},
      {"caller takes no SDP", edited(invite(), "Contact:", "Accept: text/nobodyKnowsThis\r\nContact:"), 406, nullptr,
       "Accept: application/sdp"},
      {"caller takes any application type", edited(invite(), "Contact:", "Accept: text/plain, application/*\r\nContact:"),
       0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // All cases run through the same few checks, so without the name a failure would not show
    // which row it came from.
    SCOPED_TRACE(c.name);
    const RequestVerdict v = verdictOf(c.wire);
    // For a dropped request no answer goes out, so its code and reason are left uncompared.
    if (c.code == kDrop) {
      EXPECT_TRUE(v.drop);
      continue;
    }
    EXPECT_FALSE(v.drop);
    EXPECT_EQ(v.code, c.code);
    // The 416, 405, 501, 420, 415 and 406 rows leave the phrase open and are held to their code
    // and, mostly, a header.
    if (c.reason != nullptr) {
      EXPECT_EQ(v.reason, c.reason);
    }
    if (c.header == nullptr) continue;
    // The answer is built from the request and the verdict, then split again, so the header is
    // checked as the caller would read it and not just as it stands in the verdict.
    const auto message = CSIPMessage::fromDatagram(statelessAnswer(*CSIPMessage::fromDatagram(c.wire), v.code,
                                                                   v.reason, v.headers));
    ASSERT_NE(message, nullptr);
    const std::string line(c.header);
    const size_t colon = line.find(':');
    // rfind with position 0 matches at the start only, so the expected value is a prefix: for
    // "Allow: INVITE, ACK" the colon is at 5, the name is "Allow", the value starts at 7, and the
    // answer may list further methods after ACK. The case's line needs exactly one blank after its
    // colon.
    EXPECT_EQ(message->getHeaderByName(line.substr(0, colon)).rfind(line.substr(colon + 2), 0), 0u)
        << message->getText();
  }
}

// The answers the screen gives: a refusal at once, else the answer for a
// request nobody takes, the same for every retransmission.
TEST(RequestCheck, ScreenAnswersOnceAndTheSameWay) {
  // One screen serves all the steps below, so what it answers must not depend on the requests it
  // saw before.
  CRequestScreen screen;
  sockaddr_in from{};

  // A refused request has its answer filled in and is not delivered. A request that passes is
  // delivered with an empty answer, and ifUnclaimed holds what to send if no account takes it.
  const auto bad = screen.screen(from, edited(invite(), "CSeq: 5 INVITE", "CSeq: 5"));
  EXPECT_FALSE(bad.deliver);
  // With a refusal already given, a second answer for the same request must not be left waiting.
  EXPECT_TRUE(bad.ifUnclaimed.empty());
  const auto refusal = CSIPMessage::fromDatagram(bad.answer);
  ASSERT_NE(refusal, nullptr) << bad.answer;
  EXPECT_EQ(refusal->getStartLine(), "SIP/2.0 400 Bad Request - Malformed CSeq");
  // The caller matches an answer to its request by these headers, so Via, Call-ID and even the
  // faulty CSeq "5" come back as they were sent.
  EXPECT_EQ(refusal->getHeader(SIP_HEADER_VIA), "SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bKcheck1;rport");
  EXPECT_EQ(refusal->getCallId(), "check-1@example.test");
  EXPECT_EQ(refusal->getHeader(SIP_HEADER_CSEQ), "5");
  // The To in invite() has no tag, so this one was added by the answer.
  EXPECT_FALSE(refusal->getToTag().empty());

  // What lacks From, To and Call-ID is still answered with what it has.
  const auto insufficient = screen.screen(
      from, edited(edited(edited(invite(), "From: \"Bob\" <sip:bob@example.test>;tag=b1\r\n", ""),
                          "To: <sip:alice@example.test>\r\n", ""),
                   "Call-ID: check-1@example.test\r\n", ""));
  // Three headers are missing but one phrase is sent: From is reported ahead of To and Call-ID.
  EXPECT_EQ(insufficient.answer.rfind("SIP/2.0 400 Bad Request - Missing From\r\n", 0), 0u) << insufficient.answer;

  const auto good = screen.screen(from, invite());
  EXPECT_TRUE(good.deliver);
  EXPECT_TRUE(good.answer.empty());
  const auto notFound = CSIPMessage::fromDatagram(good.ifUnclaimed);
  ASSERT_NE(notFound, nullptr);
  EXPECT_EQ(notFound->getStatusCode(), 404);
  EXPECT_FALSE(notFound->getToTag().empty());
  // The whole text is compared, so the To tag must come out the same on each call; a fresh random
  // tag would fail here.
  EXPECT_EQ(screen.screen(from, invite()).ifUnclaimed, good.ifUnclaimed) << "a retransmission gets the same answer";

  // A tag in To marks a request inside a dialog. When nobody knows that dialog the answer is 481,
  // where the same INVITE without the tag gets 404.
  const auto inDialog = screen.screen(from, edited(invite(), "To: <sip:alice@example.test>", "To: <sip:alice@example.test>;tag=gone"));
  EXPECT_EQ(CSIPMessage::fromDatagram(inDialog.ifUnclaimed)->getStatusCode(), 481);
  // CANCEL gets 481 even without a To tag, since it refers to an earlier request and not to a user
  // to be found.
  EXPECT_EQ(CSIPMessage::fromDatagram(screen.screen(from, request("CANCEL")).ifUnclaimed)->getStatusCode(), 481);

  const auto ack = screen.screen(from, request("ACK"));
  EXPECT_TRUE(ack.deliver);
  EXPECT_TRUE(ack.answer.empty());
  EXPECT_TRUE(ack.ifUnclaimed.empty()) << "an ACK is never answered";

  // This response lacks From, To and Call-ID and is still delivered: the rules for requests are
  // not applied to it, and a response is never answered.
  const auto response = screen.screen(from, "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKr\r\n"
                                            "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(response.deliver);
  EXPECT_TRUE(response.answer.empty());
  EXPECT_TRUE(response.ifUnclaimed.empty());

  // Broken framing: the head still says where the 400 goes.
  const auto shortBody = screen.screen(from, edited(invite(), "Content-Length: ", "Content-Length: 9"));
  // The edit puts a 9 before the announced length, turning 87 into 987 while the body keeps its 87
  // bytes.
  EXPECT_FALSE(shortBody.deliver);
  EXPECT_EQ(shortBody.answer.rfind("SIP/2.0 400 Bad Request - Body shorter than Content-Length\r\n", 0), 0u);
  const auto negative = screen.screen(from, edited(request("OPTIONS"), "Content-Length: 0", "Content-Length: -1"));
  EXPECT_EQ(negative.answer.rfind("SIP/2.0 400 Bad Request - Malformed Content-Length\r\n", 0), 0u);
  // Five bytes are announced and none follow. The same fault earns an INVITE a 400, but an ACK
  // gets no answer, so it is neither delivered nor answered.
  const auto ackShort = screen.screen(from, edited(request("ACK"), "Content-Length: 0", "Content-Length: 5"));
  EXPECT_FALSE(ackShort.deliver);
  EXPECT_TRUE(ackShort.answer.empty());

  // More than an account's queue takes (one byte past the largest UDP
  // payload), and the largest that it takes.
  const size_t padHead = std::string("X-Pad: \r\n").size();
  const auto padded = [&](size_t total) {
    return edited(request("OPTIONS"), "Content-Length:",
                  "X-Pad: " + std::string(total - request("OPTIONS").size() - padHead, 'x') + "\r\nContent-Length:");
  };
  const std::string big = padded(CUDPSocketThread::kMaxSessionDatagram + 1);
  // Makes sure of the padding sum first: one byte less and the request would be within the limit,
  // and the 513 below would fail for a reason that has nothing to do with the screen.
  ASSERT_EQ(big.size(), CUDPSocketThread::kMaxSessionDatagram + 1);
  EXPECT_EQ(screen.screen(from, big).answer.rfind("SIP/2.0 513 Message Too Large\r\n", 0), 0u);
  // The limit itself still passes, so the two sizes together pin the boundary to the byte.
  const auto largest = screen.screen(from, padded(CUDPSocketThread::kMaxSessionDatagram));
  EXPECT_TRUE(largest.deliver);
  EXPECT_TRUE(largest.answer.empty());
}

}  // namespace
}  // namespace halvek
