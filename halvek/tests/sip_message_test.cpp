// SIP message text: header lookups, classification, building, the received
// datagram splitter and the RFC 4475 torture messages, with libosip2 as the
// second opinion on what we build and read.
#include "halvek/sip_message.h"

#include <gtest/gtest.h>
#include <osip2/osip.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace halvek {
namespace {

// libosip2 takes parameter names as char*.
char kBranch[] = "branch";
char kTag[] = "tag";

// What libosip2 reads from a message; parsed is false when it refuses it.
struct OsipView {
  // Stays false unless the parse succeeds. The other members keep their empty or zero defaults for
  // whatever the message lacks, so they compare equal to the empty results of CSIPMessage.
  bool parsed = false;
  std::string method, requestUri, callId, cseqNumber, cseqMethod, branch, fromTag, toTag;
  int statusCode = 0;
  size_t bodyLength = 0;
};

// libosip2 wants its global parser tables set up (osip_init) before any
// parse; the instance lives for the whole test program.
class OsipEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { osip_init(&m_osip); }
  void TearDown() override {
    // The check covers a SetUp that produced no instance, and clearing the pointer below rules out
    // a second release.
    if (m_osip != nullptr) osip_release(m_osip);
    m_osip = nullptr;
  }

 private:
  osip_t* m_osip = nullptr;
};
// GoogleTest takes ownership of the environment, so nothing deletes it here. Registering it from a
// static initializer puts it in place before RUN_ALL_TESTS without a main of our own.
const ::testing::Environment* const kOsip = ::testing::AddGlobalTestEnvironment(new OsipEnvironment);



// The osip to_str functions hand over an allocated string. It is copied first and then released
// with osip_free, the counterpart of libosip2's own allocator; a null pointer reads as an empty
// string.
std::string takeOsipString(char* s) {
  std::string out = s == nullptr ? "" : s;
  osip_free(s);
  return out;
}

// Parses wire with libosip2 and copies the parts the tests compare into plain strings and numbers.
// The result therefore stays usable after the osip message is freed at the end.
OsipView osipView(const std::string& wire) {

  OsipView view;
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return view;
  // Zero means success in libosip2. On a refusal the block is skipped, but the message still has
  // to be freed below.
  if (osip_message_parse(sip, wire.data(), wire.size()) == 0) {
    view.parsed = true;
    // libosip2 leaves the pointer of a missing part null, so each one is checked before it is
    // read. A response, for example, has no method and no request URI.
    if (sip->sip_method != nullptr) view.method = sip->sip_method;
    if (sip->req_uri != nullptr) {
      char* uri = nullptr;
      if (osip_uri_to_str(sip->req_uri, &uri) == 0) view.requestUri = takeOsipString(uri);
    }
    view.statusCode = sip->status_code;
    if (sip->call_id != nullptr) {
      char* id = nullptr;
      if (osip_call_id_to_str(sip->call_id, &id) == 0) view.callId = takeOsipString(id);
    }
    if (sip->cseq != nullptr) {
      // The number is kept as the text on the wire, leading zeros included, so a caller has to
      // convert it before comparing it with getCSeqNumber().
      if (sip->cseq->number != nullptr) view.cseqNumber = sip->cseq->number;
      if (sip->cseq->method != nullptr) view.cseqMethod = sip->cseq->method;
    }
    osip_via_t* via = nullptr;
    osip_generic_param_t* param = nullptr;
    // Position 0 is the topmost Via, the one getBranch() reads as well. These getters return a
    // negative value when nothing is found, and gvalue is null for a parameter written without a
    // value.
    if (osip_message_get_via(sip, 0, &via) >= 0 && via != nullptr &&
        osip_uri_param_get_byname(&via->via_params, kBranch, &param) >= 0 && param != nullptr &&
        param->gvalue != nullptr) {
      view.branch = param->gvalue;
    }
    // Cleared before each lookup, so that a search that finds nothing cannot leave the Via branch
    // behind to be read as a tag.
    param = nullptr;
    if (sip->from != nullptr && osip_uri_param_get_byname(&sip->from->gen_params, kTag, &param) >= 0 &&
        param != nullptr && param->gvalue != nullptr) {
      view.fromTag = param->gvalue;
    }
    param = nullptr;
    if (sip->to != nullptr && osip_uri_param_get_byname(&sip->to->gen_params, kTag, &param) >= 0 && param != nullptr &&
        param->gvalue != nullptr) {
      view.toTag = param->gvalue;
    }
    // libosip2 splits multipart bodies into parts: its Content-Length gives
    // the whole body when there is one.
    osip_body_t* body = nullptr;
    if (sip->content_length != nullptr && sip->content_length->value != nullptr) {
      // The value is the length the sender declared, not a count of the bytes that arrived.
      view.bodyLength = std::strtoul(sip->content_length->value, nullptr, 10);
    } else if (osip_message_get_body(sip, 0, &body) >= 0 && body != nullptr) {
      view.bodyLength = body->length;
    }
  }
  // Reached on a refused parse as well, so the message is freed on both paths.
  osip_message_free(sip);
  return view;
}

bool osipParses(const std::string& wire) { return osipView(wire).parsed; }

// A received message from header lines joined with CRLF (no empty line).
CSIPMessage received(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string text;
  // CRLF goes between the lines and not after the last one. The header text and the body reach the
  // constructor separately, so these tests do not depend on how a datagram is split.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
  return CSIPMessage(text.data(), text.size(), body.data(), body.size());
}

// Every header whose name another header's name or value contains, so an
// unanchored search finds the wrong one.
const std::vector<std::string> kCrowded = {
    "INVITE sip:bob@example.com SIP/2.0",
    "Reply-To: <sip:reply@example.com>",
    "Refer-To: <sip:refer@example.com>",
    "Min-Expires: 60",
    "Session-Expires: 1800",
    "Record-Route: <sip:rr1.example.com;lr>",
    "Allow-Events: presence",
    "Proxy-Require: foo",
    "Proxy-Authorization: Digest username=\"p\"",
    "X-Note: To: nobody; Expires: 5; Route: none",
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1",
    "v: SIP/2.0/UDP b.example.com;branch=z9hG4bK2",
    "To : <sip:bob@example.com>;tag=tt",
    "f: \"Al\" <sip:al@example.com>;tag=ff",
    "cseq: 7 INVITE",
    "Subject: first",
    " \t part two",
    "i: cid-1@host",
    "Record-Route: <sip:rr2.example.com;lr>",
    "Route: <sip:r1.example.com;lr>",
    "EXPIRES: 120",
    "Event: dialog",
    "Require: 100rel",
    "Contact:",
    " <sip:al@10.0.0.1:5060>",
};

// Only the longer names are present: the short ones must not be found.
const std::vector<std::string> kDecoys = {
    "t: sip:start-line@example.com SIP/2.0",
    "Reply-To: <sip:reply@example.com>",
    "Min-Expires: 60",
    "Session-Expires: 1800",
    "Record-Route: <sip:rr1.example.com;lr>",
    "Allow-Events: presence",
    "Proxy-Require: foo",
    "Proxy-Authorization: Digest username=\"p\"",
    "X-Note: To: nobody",
    "X-Host: m:5060 f: i:",
    "Referred-By: <sip:x@example.com>",
    "Via: SIP/2.0/UDP host.example.com:5060;branch=z9hG4bKq",
};

// One lookup in one of the two shared header lists; expected is empty when nothing may be found.
// The label becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
struct LookupCase {
  const char* label;
  const std::vector<std::string>* lines;
  int index;
  const char* expected;
};

class HeaderLookup : public ::testing::TestWithParam<LookupCase> {};

// A name has to match whole and at the start of a line. In kCrowded, Expires must give 120 from
// "EXPIRES: 120", not 60 from Min-Expires or 5 from inside X-Note, although both of those come
// earlier.
TEST_P(HeaderLookup, FindsTheAnchoredHeaderOnly) {
  const LookupCase& c = GetParam();
  const CSIPMessage m = received(*c.lines);
  EXPECT_EQ(m.getHeader(c.index), c.expected);
  // The table name through getHeaderByName reads the same.
  if (c.index >= 0 && c.index < SIP_HEADER_COUNT) {
    // The table may be indexed only inside its range, whereas getHeader() itself is also called
    // with -1 and SIP_HEADER_COUNT and must answer with an empty string.
    EXPECT_EQ(m.getHeaderByName(SIPHeaderTable[c.index].name), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderLookup,
    ::testing::Values(
        LookupCase{"to_after_refer_and_reply_to", &kCrowded, SIP_HEADER_TO, "<sip:bob@example.com>;tag=tt"},
        LookupCase{"expires_after_min_expires", &kCrowded, SIP_HEADER_EXPIRES, "120"},
        LookupCase{"min_expires", &kCrowded, SIP_HEADER_MIN_EXPIRES, "60"},
        LookupCase{"route_after_record_route", &kCrowded, SIP_HEADER_ROUTE, "<sip:r1.example.com;lr>"},
        LookupCase{"event_after_allow_events", &kCrowded, SIP_HEADER_EVENT, "dialog"},
        LookupCase{"require_after_proxy_require", &kCrowded, SIP_HEADER_REQUIRE, "100rel"},
        LookupCase{"authorization_not_proxy", &kCrowded, SIP_HEADER_AUTHORIZATION, ""},
        LookupCase{"proxy_authorization", &kCrowded, SIP_HEADER_PROXY_AUTHORIZATION, "Digest username=\"p\""},
        LookupCase{"first_via_of_two_forms", &kCrowded, SIP_HEADER_VIA, "SIP/2.0/UDP a.example.com;branch=z9hG4bK1"},
        LookupCase{"compact_from", &kCrowded, SIP_HEADER_FROM, "\"Al\" <sip:al@example.com>;tag=ff"},
        LookupCase{"compact_call_id", &kCrowded, SIP_HEADER_CALL_ID, "cid-1@host"},
        LookupCase{"lower_case_cseq", &kCrowded, SIP_HEADER_CSEQ, "7 INVITE"},
        LookupCase{"folded_subject", &kCrowded, SIP_HEADER_SUBJECT, "first part two"},
        LookupCase{"value_on_next_line", &kCrowded, SIP_HEADER_CONTACT, "<sip:al@10.0.0.1:5060>"},
        LookupCase{"first_record_route", &kCrowded, SIP_HEADER_RECORD_ROUTE, "<sip:rr1.example.com;lr>"},
        LookupCase{"absent", &kCrowded, SIP_HEADER_CONTENT_TYPE, ""},
        LookupCase{"index_past_table", &kCrowded, SIP_HEADER_COUNT, ""},
        LookupCase{"negative_index", &kCrowded, -1, ""}, LookupCase{"decoy_to", &kDecoys, SIP_HEADER_TO, ""},
        LookupCase{"decoy_expires", &kDecoys, SIP_HEADER_EXPIRES, ""},
        LookupCase{"decoy_route", &kDecoys, SIP_HEADER_ROUTE, ""},
        LookupCase{"decoy_event", &kDecoys, SIP_HEADER_EVENT, ""},
        LookupCase{"decoy_require", &kDecoys, SIP_HEADER_REQUIRE, ""},
        LookupCase{"decoy_authorization", &kDecoys, SIP_HEADER_AUTHORIZATION, ""},
        LookupCase{"decoy_compact_in_value", &kDecoys, SIP_HEADER_CONTACT, ""},
        LookupCase{"decoy_compact_call_id", &kDecoys, SIP_HEADER_CALL_ID, ""},
        LookupCase{"decoy_refer_to_in_referred_by", &kDecoys, SIP_HEADER_REFER_TO, ""},
        LookupCase{"start_line_is_no_header", &kDecoys, SIP_HEADER_TO, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HeaderByName, CaseWhitespaceAndCompactForms) {
  const CSIPMessage m =
      received({"OPTIONS sip:a@example.com SIP/2.0", "i: c1", "X-Custom  \t: hello ", "x-custom: second", "l: 0"});
  // The colon in the argument is optional. Blanks between the name and its colon on the wire, and
  // around the value, are dropped, so "X-Custom  \t: hello " gives "hello".
  EXPECT_EQ(m.getHeaderByName("X-Custom:"), "hello");
  EXPECT_EQ(m.getHeaderByName("x-CUSTOM"), "hello");
  // False as the second argument makes the comparison case-sensitive. The line written X-Custom is
  // passed over and the second one answers; for X-CUSTOM no line matches.
  EXPECT_EQ(m.getHeaderByName("x-custom:", false), "second");
  EXPECT_EQ(m.getHeaderByName("X-CUSTOM:", false), "");
  // The long and the compact name find each other in both directions: Call-ID finds the "i: c1"
  // line, and so does "I:".
  EXPECT_EQ(m.getHeaderByName("Call-ID"), "c1");
  EXPECT_EQ(m.getHeaderByName("I:"), "c1");
  EXPECT_EQ(m.getHeaderByName("Content-Length"), "0");
  EXPECT_EQ(m.getHeaderByName("call-id:"), "c1");
  EXPECT_EQ(m.getHeaderByName("Content-Length:"), "0");
  // A mere beginning of a name is no match, and an empty name must not match a line either.
  EXPECT_EQ(m.getHeaderByName("X-Cust"), "");
  EXPECT_EQ(m.getHeaderByName(""), "");
  EXPECT_EQ(m.getHeaderByName(":"), "");
}

TEST(HeaderLookupEdges, EmptyFirstValueFallsToNextAndGarbageIsHarmless) {
  // A header without a value does not end the search. "s:" is passed over for "Subject: real", and
  // a Call-ID of blanks only counts as empty, so the compact "i: second" answers.
  const CSIPMessage m = received({"BYE sip:a SIP/2.0", "s:", "Subject: real", "Call-ID:   ", "i: second"});
  EXPECT_EQ(m.getHeader(SIP_HEADER_SUBJECT), "real");
  EXPECT_EQ(m.getCallId(), "second");

  // The three NUL characters need an explicit length, since a string built from the bare literal
  // would be empty. "SIP/2.0 2" stops inside the status code and has to be read without running
  // past the end.
  for (const std::string& garbage : {std::string(), std::string("\r\n"), std::string(":"), std::string("\0\0\0", 3),
                                     std::string("SIP/2.0"), std::string("SIP/2.0 2"), std::string("a\r\n\tb:\r\n:")}) {
    const CSIPMessage g(garbage.data(), garbage.size(), nullptr, 0);
    // Each reader has to fall back to its own empty result, 0 or an empty string, so a caller can
    // query a malformed message without checking it first.
    EXPECT_EQ(g.getMessageType(), 0);
    EXPECT_EQ(g.getStatusCode(), 0);
    EXPECT_EQ(g.getCallId(), "");
    EXPECT_EQ(g.getBranch(), "");
    EXPECT_EQ(g.getCSeqNumber(), 0u);
    EXPECT_EQ(g.getCSeqMethod(), "");
    EXPECT_EQ(g.getStatusLine(), "");
    EXPECT_EQ(g.getToUri(), "");
    for (int i = 0; i < SIP_HEADER_COUNT; ++i) EXPECT_EQ(g.getHeader(i), "") << i;
  }
}

TEST(AllHeaderValues, JoinsEveryFormInWireOrder) {
  const CSIPMessage m = received({"SIP/2.0 200 OK", "Record-Route: <sip:p1;lr>", "Via: SIP/2.0/UDP a;branch=z9hG4bK1",
                                  "v: SIP/2.0/UDP b;branch=z9hG4bK2", "record-route: <sip:p2;lr>,", " <sip:p3;lr>",
                                  "VIA : SIP/2.0/UDP c", "X-Record-Route: <sip:no>", "Route: <sip:r;lr>"});
  // Values from separate lines are joined by a bare comma. The blank before p3 comes from the
  // folded line, whose break turns into one blank. X-Record-Route adds nothing, because it merely
  // ends in the wanted name.
  EXPECT_EQ(m.getAllHeaderValues("Record-Route:"), "<sip:p1;lr>,<sip:p2;lr>, <sip:p3;lr>");
  EXPECT_EQ(m.getAllHeaderValues("Via"), "SIP/2.0/UDP a;branch=z9hG4bK1,SIP/2.0/UDP b;branch=z9hG4bK2,SIP/2.0/UDP c");
  EXPECT_EQ(m.getAllHeaderValues("Route:"), "<sip:r;lr>");
  EXPECT_EQ(m.getAllHeaderValues("Service-Route:"), "");
}

TEST(CopyHeader, CopiesMatchingLinesInWireOrderUnderTheTableName) {
  const CSIPMessage request = received({"INVITE sip:b@example.com SIP/2.0", "Via: SIP/2.0/UDP first;branch=z9hG4bK1",
                                        "Contact: <sip:a@example.com:5060>", "v: SIP/2.0/UDP second;branch=z9hG4bK2",
                                        "X-Host: m: example.com:5060", "via: SIP/2.0/UDP third", "m: <sip:a@10.0.0.1>",
                                        "Record-Route: <sip:p1;lr>", "Record-Route: <sip:p2;lr>"});
  CSIPMessage response;
  ASSERT_TRUE(response.setStartLine("SIP/2.0 200 OK"));
  // Copies every Via line, long or compact, as a line of its own and under the table's long name.
  // Via order decides the way a response takes back, so the wire order has to survive.
  response.copyHeader(SIP_HEADER_VIA, &request);
  // Both the Contact and the "m:" line are copied. The "m:" inside the value of X-Host does not
  // begin a line and is left alone.
  response.copyHeader(SIP_HEADER_CONTACT, &request);
  // An empty third argument keeps the header's own name. The next call gives "Route:" instead,
  // which turns the recorded route into Route lines in the same order.
  response.copyHeaderLines("Record-Route:", &request, "");
  response.copyHeaderLines("record-route", &request, "Route:");
  response.copyHeader(SIP_HEADER_COUNT, &request);  // ignored
  response.copyHeader(SIP_HEADER_VIA, nullptr);     // ignored
  // The text ends after the last header line: Content-Length and the empty line appear only once
  // finish() is called, which this test leaves out.
  EXPECT_EQ(response.getText(),
            "SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP first;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP second;branch=z9hG4bK2\r\n"
            "Via: SIP/2.0/UDP third\r\n"
            "Contact: <sip:a@example.com:5060>\r\n"
            "Contact: <sip:a@10.0.0.1>\r\n"
            "Record-Route: <sip:p1;lr>\r\n"
            "Record-Route: <sip:p2;lr>\r\n"
            "Route: <sip:p1;lr>\r\n"
            "Route: <sip:p2;lr>\r\n");
}

// response and request are separate fields because a broken status line is neither. A single flag
// would force it into one of the two.
struct TypeCase {
  const char* startLine;
  int32_t type;
  bool response;
  bool request;
  int status;
};

class MessageType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MessageType, ClassifiesTheStartLine) {
  const TypeCase& c = GetParam();
  // The second line keeps the start line from being the whole text, so the classification has to
  // stop at the line end.
  const CSIPMessage m = received({c.startLine, "Call-ID: x"});
  EXPECT_EQ(m.getMessageType(), c.type);
  EXPECT_EQ(m.isResponse(), c.response);
  EXPECT_EQ(m.isRequest(), c.request);
  EXPECT_EQ(m.getStatusCode(), c.status);
}

// An unknown method such as PUBLISH has type 0 but remains a request. A status code must be
// exactly three digits: 20 and 2x0 are refused, and so is 4294967301, which is 2^32 + 5 and would
// become 5 if cut to 32 bits. The reason phrase may be missing, as in "SIP/2.0 606".
INSTANTIATE_TEST_SUITE_P(
    Table, MessageType,
    ::testing::Values(
        TypeCase{"REGISTER sip:r SIP/2.0", 1, false, true, 0}, TypeCase{"INVITE sip:b SIP/2.0", 2, false, true, 0},
        TypeCase{"ACK sip:b SIP/2.0", 3, false, true, 0}, TypeCase{"CANCEL sip:b SIP/2.0", 4, false, true, 0},
        TypeCase{"BYE sip:b SIP/2.0", 5, false, true, 0}, TypeCase{"OPTIONS sip:b SIP/2.0", 6, false, true, 0},
        TypeCase{"SUBSCRIBE sip:b SIP/2.0", 7, false, true, 0}, TypeCase{"NOTIFY sip:b SIP/2.0", 8, false, true, 0},
        TypeCase{"REFER sip:b SIP/2.0", 9, false, true, 0}, TypeCase{"INFO sip:b SIP/2.0", 10, false, true, 0},
        TypeCase{"MESSAGE sip:b SIP/2.0", 11, false, true, 0}, TypeCase{"PUBLISH sip:b SIP/2.0", 0, false, true, 0},
        TypeCase{"INVITEX sip:b SIP/2.0", 0, false, true, 0}, TypeCase{"INFORMATION sip:b SIP/2.0", 0, false, true, 0},
        TypeCase{"BYE", 5, false, true, 0}, TypeCase{"invite sip:b SIP/2.0", 2, false, true, 0},
        TypeCase{"SIP/2.0 180 Ringing", 12, true, false, 180}, TypeCase{"SIP/2.0 100 ", 12, true, false, 100},
        TypeCase{"SIP/2.0 606", 12, true, false, 606}, TypeCase{"sip/2.0 200 OK", 12, true, false, 200},
        TypeCase{"SIP/2.0 4294967301 Huge", 0, false, false, 0}, TypeCase{"SIP/2.0 20 Short", 0, false, false, 0},
        TypeCase{"SIP/2.0 2x0 Letters", 0, false, false, 0}, TypeCase{"SIP/7.0 200 OK", 0, false, false, 0}));

TEST(StartLine, PartsOfRequestsAndResponses) {
  const CSIPMessage ringing = received({"SIP/2.0 180 Ringing", "Via: SIP/2.0/UDP h"});
  EXPECT_EQ(ringing.getStartLine(), "SIP/2.0 180 Ringing");
  EXPECT_EQ(ringing.getStatusLine(), "180 Ringing");
  // The method word is simply the first word of the start line, so for a response it is the
  // protocol version. Check isRequest() before taking it for a method.
  EXPECT_EQ(ringing.getMethodWord(), "SIP/2.0");
  EXPECT_EQ(ringing.getRequestUri(), "");

  const CSIPMessage invite =
      received({"INVITE sip:bob@example.com;transport=udp SIP/2.0", "To: <sip:bob@example.com>"});
  EXPECT_EQ(invite.getMethodWord(), "INVITE");
  EXPECT_EQ(invite.getStatusLine(), "");
  EXPECT_EQ(invite.getRequestUri(), "sip:bob@example.com;transport=udp");
  // Only the scheme goes; parameters of the URI stay. For the tel URI below the result is empty,
  // so an empty string does not mean that the request has no URI.
  EXPECT_EQ(invite.getRequestUriWithoutScheme(), "bob@example.com;transport=udp");

  const CSIPMessage tel = received({"INVITE tel:+4930123 SIP/2.0"});
  EXPECT_EQ(tel.getRequestUri(), "tel:+4930123");
  EXPECT_EQ(tel.getRequestUriWithoutScheme(), "");
}

// A To value with the tag and the URI expected from it; an empty string means that the part must
// not be found.
struct ParamCase {
  const char* to;
  const char* toTag;
  const char* toUri;
};

class ToParameters : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ToParameters, TagAndUri) {
  const ParamCase& c = GetParam();
  // The value is embedded in a whole message, so the header lookup runs before the parameters are
  // read.
  const CSIPMessage m = received({"BYE sip:a SIP/2.0", std::string("To: ") + c.to});
  EXPECT_EQ(m.getToTag(), c.toTag) << c.to;
  EXPECT_EQ(m.getToUri(), c.toUri) << c.to;
}

// The forms of RFC 3261's name-addr and addr-spec, each read into its
// display name, URI and header parameters.
TEST(NameAddr, EveryFormOfTheValue) {
  // The three expected parts are checked as raw text: params begins with its semicolon and keeps
  // inner blanks, as in "; tag = x", while quotes and backslash escapes are already removed from
  // name.
  struct Case {
    std::string_view value;
    const char* name;
    const char* uri;
    const char* params;
  };
  const Case cases[] = {
      // addr-spec: everything after the URI's first ";" is the header's.
      {"sip:alice@foreign.test;tag=ft1", "", "sip:alice@foreign.test", ";tag=ft1"},
      {"  sip:alice@foreign.test  ", "", "sip:alice@foreign.test", ""},
      {"sip:alice@foreign.test ; tag = x", "", "sip:alice@foreign.test", "; tag = x"},
      {"sip:+4930@gw.test;user=phone", "", "sip:+4930@gw.test", ";user=phone"},
      {"sip:a@x,sip:b@y", "", "sip:a@x", ""},
      {"tel:+4930123", "", "tel:+4930123", ""},
      // name-addr without and with a display name.
      {"<sip:alice@foreign.test>", "", "sip:alice@foreign.test", ""},
      {"<sip:alice@foreign.test;user=phone>;tag=1", "", "sip:alice@foreign.test;user=phone", ";tag=1"},
      {"\"Alice Example\" <sip:alice@foreign.test>;tag=2", "Alice Example", "sip:alice@foreign.test", ";tag=2"},
      {"Alice Example <sip:alice@foreign.test>", "Alice Example", "sip:alice@foreign.test", ""},
      {"alice<sip:alice@foreign.test>", "alice", "sip:alice@foreign.test", ""},
      {R"("Al \"the\" <boss>; x" <sip:a@b>)", R"(Al "the" <boss>; x)", "sip:a@b", ""},
      {R"("back\\slash" <sip:a@b>)", R"(back\slash)", "sip:a@b", ""},
      {"\"\" <sip:a@b>", "", "sip:a@b", ""},
      {"< sip:a@b >", "", "sip:a@b", ""},
      {"<sip:a@b?Route=%3Csip:p%3E>", "", "sip:a@b?Route=%3Csip:p%3E", ""},
      // Neither form: nothing.
      {"\"Alice <sip:alice@foreign.test>", "", "", ""},
      {"\"Alice\" sip:alice@foreign.test", "", "", ""},
      {"<sip:alice@foreign.test", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const SIPNameAddr a = parseNameAddr(c.value);
    EXPECT_EQ(a.displayName, c.name) << c.value;
    EXPECT_EQ(a.uri, c.uri) << c.value;
    EXPECT_EQ(a.params, c.params) << c.value;
    // angleOrWhole() must agree with the parser's URI in every row, including the malformed
    // values, where both give an empty string.
    EXPECT_EQ(angleOrWhole(std::string(c.value)), c.uri) << c.value;
  }
}

TEST(QuotedStrings, EscapesAndUnclosedQuotes) {
  // Both results are indexes into value. quoteEnd is the quote that closes the one at index 0, and
  // angleOpen is the first "<" outside a quoted string.
  struct Case {
    std::string_view value;
    size_t quoteEnd;   // from the first character
    size_t angleOpen;
  };
  constexpr size_t npos = std::string_view::npos;
  // A backslash takes the next character with it. In the second row the quote at index 4 is
  // escaped, so the string closes at 9 and the bracket at 6 is passed over for the one at 11. In
  // the third row the backslash is itself escaped, so the quote at 5 does close.
  const Case cases[] = {
      {R"("a" <b>)", 2, 4},
      {R"("a \" <x>" <b>)", 9, 11},
      {R"("a \\" <b>)", 5, 7},
      {R"("never closed <b>)", npos, npos},
      {R"("ends in \)", npos, npos},
      {R"("\)", npos, npos},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteEnd(c.value, 0), c.quoteEnd) << c.value;
    // An unclosed quote swallows the rest, so no bracket is found even where one follows. A
    // backslash as the last character must not make the scan step past the end.
    EXPECT_EQ(angleOpen(c.value), c.angleOpen) << c.value;
  }
  EXPECT_EQ(angleOpen("sip:b@example.com"), npos);
  EXPECT_EQ(angleOpen("<sip:b@example.com>"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToParameters,
    ::testing::Values(ParamCase{"<sip:b@example.com>;tag=abc", "abc", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com>;xtag=no", "", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com>;xtag=no;tag=yes", "yes", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com;tag=uri>", "", "sip:b@example.com;tag=uri"},
                      ParamCase{"\"x;tag=q <y>\" <sip:b@example.com> ; TAG = t1 ;lr", "t1", "sip:b@example.com"},
                      ParamCase{"sip:b@example.com;tag=bare", "bare", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com>;tag=a,<sip:c@example.com>;tag=b", "a", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com>;tag", "", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com>;tag;tag=second", "second", "sip:b@example.com"},
                      ParamCase{"\"a \\\" <x>;tag=in\" <sip:b@example.com>;tag=out", "out", "sip:b@example.com"},
                      ParamCase{"<sip:b@example.com", "", ""}, ParamCase{"", "", ""}));

TEST(ViaAndCSeq, BranchReceivedAndSequence) {
  // The first Via line carries two entries separated by a comma, and another line follows. Branch
  // and received must come from the very first entry, and xbranch must not pass for branch.
  const CSIPMessage m =
      received({"SIP/2.0 200 OK",
                "Via: SIP/2.0/UDP 10.0.0.1;rport=5060;xbranch=no;branch=z9hG4bKa;received=192.0.2.7,"
                " SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKb",
                "Via: SIP/2.0/UDP 10.0.0.3;branch=z9hG4bKc", "From: <sip:a@x>;tag=f1", "CSeq:  0042   INVITE"});
  EXPECT_EQ(m.getBranch(), "z9hG4bKa");
  EXPECT_EQ(m.getReceived(), "192.0.2.7");
  EXPECT_EQ(m.getFromTag(), "f1");
  // Leading zeros do not make the number octal: 0042 is 42.
  EXPECT_EQ(m.getCSeqNumber(), 42u);
  EXPECT_EQ(m.getCSeqMethod(), "INVITE");

  // 4294967295 is the largest value that fits in 32 bits. Anything above gives 0, as do text that
  // is no number and an empty header, so 0 alone does not tell these cases apart.
  for (const auto& [cseq, number] : std::vector<std::pair<std::string, uint32_t>>{{"4294967295 ACK", 4294967295u},
                                                                                  {"4294967296 ACK", 0u},
                                                                                  {"36893488147419103232 INVITE", 0u},
                                                                                  {"x1 BYE", 0u},
                                                                                  {"", 0u}}) {
    EXPECT_EQ(received({"ACK sip:a SIP/2.0", "CSeq: " + cseq}).getCSeqNumber(), number) << cseq;
  }
}

// Codes without a phrase give an empty string and not null; EXPECT_STREQ tells the two apart. That
// lets a caller append the result to a start line without a check. 406 and 606 share one phrase,
// while 488 has its own.
TEST(ReasonPhrase, SectionTwentyOneAndAccepted) {
  const std::map<int, std::string> expected = {{100, "Trying"},
                                               {180, "Ringing"},
                                               {183, "Session Progress"},
                                               {200, "OK"},
                                               {202, "Accepted"},
                                               {302, "Moved Temporarily"},
                                               {401, "Unauthorized"},
                                               {406, "Not Acceptable"},
                                               {407, "Proxy Authentication Required"},
                                               {408, "Request Timeout"},
                                               {414, "Request-URI Too Long"},
                                               {423, "Interval Too Brief"},
                                               {481, "Call/Transaction Does Not Exist"},
                                               {487, "Request Terminated"},
                                               {488, "Not Acceptable Here"},
                                               {504, "Server Time-out"},
                                               {513, "Message Too Large"},
                                               {603, "Decline"},
                                               {606, "Not Acceptable"},
                                               {0, ""},
                                               {-1, ""},
                                               {199, ""},
                                               {201, ""},
                                               {599, ""},
                                               {607, ""},
                                               {1000, ""}};
  for (const auto& [code, phrase] : expected) EXPECT_STREQ(getReasonPhrase(code), phrase.c_str()) << code;
  // Every RFC 3261 response code has a phrase.
  for (int code : {181, 182, 300, 301, 305, 380, 400, 402, 403, 404, 405, 410, 413, 415, 416, 420,
                   421, 480, 482, 483, 484, 485, 486, 491, 493, 500, 501, 502, 503, 505, 600, 604}) {
    EXPECT_STRNE(getReasonPhrase(code), "") << code;
  }
}

// Leaves the message open: no body, no Content-Length and no finish(), which the callers add as
// they need them. Call-ID is passed without a colon among names with one, because addHeader()
// takes both spellings.
void buildInvite(CSIPMessage& m) {
  m.setStartLine("INVITE sip:bob@example.com SIP/2.0");
  m.addHeader("Via:", "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKbuild1;rport");
  m.addHeader("Max-Forwards:", "70");
  m.addHeader("From:", "\"Alice\" <sip:alice@example.com>;tag=fa");
  m.addHeader("To:", "<sip:bob@example.com>");
  m.addHeader("Call-ID", "build-1@10.0.0.5");
  m.addHeader("CSeq:", "1 INVITE");
  m.addHeader("Contact:", "<sip:alice@10.0.0.5:5060>");
  m.addHeader("Content-Type:", "application/sdp");
}

TEST(HeaderList, EntriesKeepCommasInsideAnglesAndQuotes) {
  const struct {
    const char* list;
    // placeholder
    std::vector<std::string> entries;
  } cases[] = {
      {"INVITE, ACK,CANCEL ,\tBYE", {"INVITE", "ACK", "CANCEL", "BYE"}},
      {"<sip:a;lr>, <sip:b,c;lr>", {"<sip:a;lr>", "<sip:b,c;lr>"}},
      {"\"Doe, J\" <sip:j@x>;q=1, <sip:k@x>", {"\"Doe, J\" <sip:j@x>;q=1", "<sip:k@x>"}},
      {"\"a\\\", b\" <sip:a@x>, c", {"\"a\\\", b\" <sip:a@x>", "c"}},
      {"a, \"open, never closed", {"a", "\"open, never closed"}},
      {"x>, y", {"x>", "y"}},
      {" , ,a,, ", {"a"}},
      {"", {}},
  };
  // An escaped quote does not close a quoted string, an unclosed one makes the rest a single
  // entry, and a stray ">" must not upset the bracket tracking: "x>, y" still splits. Empty
  // entries are dropped, so " , ,a,, " gives just "a".
  for (const auto& c : cases) EXPECT_EQ(splitHeaderList(c.list), c.entries) << c.list;
}

TEST(Building, LookupsSeeEveryHeaderAsItIsAdded) {
  CSIPMessage m;
  ASSERT_TRUE(m.setStartLine("OPTIONS sip:a@example.com SIP/2.0"));
  // This lookup comes before the header exists. Its empty result must not be remembered, or the
  // branch would be missing after the next call.
  EXPECT_EQ(m.getHeader(SIP_HEADER_VIA), "");
  ASSERT_TRUE(m.addHeader("Via:", "SIP/2.0/UDP a;branch=z9hG4bK1"));
  EXPECT_EQ(m.getBranch(), "z9hG4bK1");
  EXPECT_EQ(m.getAllHeaderValues("Via"), "SIP/2.0/UDP a;branch=z9hG4bK1");
  // A header added under its compact name has to join the Via line already there, in the order of
  // the calls.
  ASSERT_TRUE(m.addHeader("v", "SIP/2.0/UDP b;branch=z9hG4bK2"));
  EXPECT_EQ(m.getAllHeaderValues("Via"), "SIP/2.0/UDP a;branch=z9hG4bK1,SIP/2.0/UDP b;branch=z9hG4bK2");
  ASSERT_TRUE(m.addHeader("Call-ID", "c1"));
  EXPECT_EQ(m.getCallId(), "c1");
  // The body contains a line that looks like a header. The lookup after finish() must still see
  // only c1, so the search has to stop where the headers end. The length is 5 bytes for "v=0" and
  // 15 for the other line, line ends included.
  ASSERT_TRUE(m.setBody("v=0\r\nCall-ID: body\r\n"));
  m.finish();
  EXPECT_EQ(m.getHeaderValues("Call-ID"), std::vector<std::string>{"c1"});
  EXPECT_EQ(m.getHeader(SIP_HEADER_CONTENT_LENGTH), "20");
}

TEST(LineEnds, ReceivedTextTakesMixedLineEnds) {
  const struct {
    std::string text;
    const char* callId;
    const char* subject;
  } cases[] = {
      {"BYE sip:a SIP/2.0\r\nCall-ID: c\r\nSubject: s", "c", "s"},
      {"BYE sip:a SIP/2.0\nCall-ID: c\nSubject: s\n", "c", "s"},
      {"BYE sip:a SIP/2.0\r\nCall-ID: c\rSubject: s\r\n", "c Subject: s", ""},
      {"BYE sip:a SIP/2.0\r\nCall-ID: c\r\r\nSubject: s", "c", "s"},
      {"BYE sip:a SIP/2.0\r\nCall-ID: c\r\n folded\nSubject: s\r", "c folded", "s"},
  };
  for (const auto& c : cases) {
    // The constructor brings line ends into one form. A bare LF ends a line, but a CR without LF
    // turns into a blank: "c\rSubject: s" becomes the single value "c Subject: s" and no Subject
    // is found. In "c\r\r\n" that blank is trimmed from the end of the value.
    const CSIPMessage m(c.text.data(), c.text.size(), nullptr, 0);
    EXPECT_EQ(m.getCallId(), c.callId) << c.text;
    EXPECT_EQ(m.getHeader(SIP_HEADER_SUBJECT), c.subject) << c.text;
    // Only CRLF pairs are left as line breaks.
    std::string rest = m.getText();
    // Removes the proper pairs, so that a CR or LF still present afterwards is a stray one.
    for (size_t p; (p = rest.find("\r\n")) != std::string::npos;) rest.erase(p, 2);
    EXPECT_EQ(rest.find_first_of("\r\n"), std::string::npos) << c.text;
  }
}

TEST(Building, WritesHeadersContentLengthAndBody) {
  CSIPMessage m;
  buildInvite(m);
  // A message being built can be queried at once but is not finished until finish() is called.
  EXPECT_FALSE(m.isFinished());
  EXPECT_FALSE(m.isReceived());
  EXPECT_EQ(m.getCallId(), "build-1@10.0.0.5");
  // A refused call must leave the text as it was; the exact comparison further down would show a
  // trace of any of these.
  EXPECT_FALSE(m.addHeader("", "x"));
  EXPECT_FALSE(m.addHeader(":", "x"));
  EXPECT_FALSE(m.addHeader("Subject:", ""));
  // A line break in a value would begin a header line of its own, here a second To, so names and
  // values containing one are refused.
  EXPECT_FALSE(m.addHeader("Subject:", "a\r\nTo: <sip:evil@example.com>"));
  EXPECT_FALSE(m.addHeader("X-A\nB:", "v"));
  EXPECT_FALSE(m.setBody(""));
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
  // setBody() appends. The body arrives here in two pieces, and Content-Length has to count both.
  EXPECT_TRUE(m.setBody(sdp.substr(0, 10)));
  EXPECT_TRUE(m.setBody(sdp.substr(10)));
  m.finish();
  EXPECT_TRUE(m.isFinished());
  // The four characters added are the CRLF pair that ends the last header and the one that forms
  // the empty line.
  const std::string headers = m.getText().substr(0, m.getText().find("\r\n\r\n") + 4);
  EXPECT_EQ(headers,
            "INVITE sip:bob@example.com SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKbuild1;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: \"Alice\" <sip:alice@example.com>;tag=fa\r\n"
            "To: <sip:bob@example.com>\r\n"
            "Call-ID: build-1@10.0.0.5\r\n"
            "CSeq: 1 INVITE\r\n"
            "Contact: <sip:alice@10.0.0.5:5060>\r\n"
            "Content-Type: application/sdp\r\n"
            "Content-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n");
  EXPECT_EQ(m.getText(), headers + sdp);
  EXPECT_EQ(m.getBody(), sdp);
  // Lookups stay in the header part: the SDP's "m=" and "c=" lines are no headers.
  EXPECT_EQ(m.getHeader(SIP_HEADER_CONTENT_TYPE), "application/sdp");
  EXPECT_EQ(m.getHeader(SIP_HEADER_CONTENT_LENGTH), std::to_string(sdp.size()));

  // After finish() the length is written and the body stands behind the headers, so a late header
  // is refused and a second finish() changes nothing.
  EXPECT_FALSE(m.addHeader("Subject:", "late"));
  m.finish();
  EXPECT_EQ(m.getText(), headers + sdp);

  // libosip2 reads the finished text independently, so a mistake that our writer and our reader
  // share would still show.
  const OsipView osip = osipView(m.getText());
  ASSERT_TRUE(osip.parsed);
  EXPECT_EQ(osip.method, "INVITE");
  EXPECT_EQ(osip.callId, m.getCallId());
  EXPECT_EQ(osip.cseqNumber, "1");
  EXPECT_EQ(osip.bodyLength, sdp.size());
}

TEST(Building, ResponseWithoutBodyAndStartLineReopens) {
  const CSIPMessage request =
      received({"REGISTER sip:example.com SIP/2.0", "v: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bKr",
                "f: <sip:a@example.com>;tag=1", "t: <sip:a@example.com>", "i: reg-9", "CSeq: 3 REGISTER", "l: 0"});
  CSIPMessage response;
  ASSERT_TRUE(response.setStartLine(std::string("SIP/2.0 200 ") + getReasonPhrase(200)));
  // The request uses compact names, yet the response carries the long ones. Its "l: 0" is not
  // copied, because finish() writes the response's own Content-Length; copying it would give two.
  for (int h : {SIP_HEADER_VIA, SIP_HEADER_FROM, SIP_HEADER_TO, SIP_HEADER_CALL_ID, SIP_HEADER_CSEQ}) {
    response.copyHeader(h, &request);
  }
  response.finish();
  EXPECT_EQ(response.getText(),
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bKr\r\nFrom: <sip:a@example.com>;tag=1\r\n"
            "To: <sip:a@example.com>\r\nCall-ID: reg-9\r\nCSeq: 3 REGISTER\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(osipParses(response.getText()));
  EXPECT_EQ(osipView(response.getText()).statusCode, 200);
  EXPECT_EQ(response.getBranch(), "z9hG4bKr");
  // A new start line reopens a finished message.
  EXPECT_TRUE(response.setStartLine("X"));
  EXPECT_FALSE(response.isFinished());
}

TEST(Copies, CopyAndReplaceKeepTextFlagsAndSource) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(5062);
  auto in = CSIPMessage::fromDatagram("OPTIONS sip:a SIP/2.0\r\nCall-ID: c\r\nContent-Length: 2\r\n\r\nhi", &from);
  ASSERT_NE(in, nullptr);
  // The port keeps the network byte order of the sockaddr_in, so it is converted before the
  // comparison.
  EXPECT_EQ(ntohs(in->source().sin_port), 5062);
  CSIPMessage* slot = nullptr;
  replaceMessage(slot, in.get());
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(slot->isReceived());
  EXPECT_TRUE(slot->isFinished());
  EXPECT_EQ(slot->getText(), in->getText());
  EXPECT_EQ(slot->getBody(), "hi");
  EXPECT_EQ(ntohs(slot->source().sin_port), 5062);
  // Source and destination are the same object here. Deleting the old message before copying it
  // would read freed memory.
  replaceMessage(slot, slot);  // keeps what it holds
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->getCallId(), "c");
  CSIPMessage built;
  buildInvite(built);
  built.finish();
  // The received flag follows the new source: a built message replaces a received one, and nothing
  // of the old state may remain.
  replaceMessage(slot, &built);
  EXPECT_FALSE(slot->isReceived());
  EXPECT_EQ(slot->getText(), built.getText());
  replaceMessage(slot, nullptr);
  EXPECT_EQ(slot, nullptr);
  // The cast selects the constructor that takes a message pointer. A null pointer there gives an
  // empty message.
  const CSIPMessage empty(static_cast<const CSIPMessage*>(nullptr));
  EXPECT_EQ(empty.getText(), "");
}

// A raw datagram with the status and the two parts expected from it. For a refused datagram both
// parts are expected to be empty.
struct SplitCase {
  const char* label;
  std::string datagram;
  DatagramStatus status;
  std::string text;
  std::string body;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, HonoursContentLength) {
  const SplitCase& c = GetParam();
  // Both outputs start with old content, so a refusal that fails to clear them is noticed.
  std::string text = "stale";
  std::string body = "stale";
  EXPECT_EQ(splitDatagram(c.datagram, text, body), c.status);
  EXPECT_EQ(text, c.text);
  EXPECT_EQ(body, c.body);
  // fromDatagram() must return a message exactly when the splitter reports kOk, so a null result
  // stands for any of the refusals.
  EXPECT_EQ(CSIPMessage::fromDatagram(c.datagram) != nullptr, c.status == DatagramStatus::kOk);
}

// GoogleTest finds this overload through the parameter's namespace. Without it a failure could
// print a datagram as large as the cap, byte by byte.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.label; }

// Ends with a CRLF, so a case can append another header or the empty line directly. Where nothing
// is appended, the expected text is shortened by those two characters.
const std::string kHead = "MESSAGE sip:a@b SIP/2.0\r\nCall-ID: s1\r\n";

// Content-Length decides the body: 5 takes "hello" from "hello, and more", 5 with 4 is refused, 5
// with 005 agrees. Without it the rest of the datagram is the body. A literal appended to a
// std::string stops at its first NUL, so the NUL in the l:3 body comes from std::string(1, '\0').
// The at_cap datagram is kMaxMessageSize bytes long in all, so the limit itself is still allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, Split,
    ::testing::Values(
        SplitCase{"exact", kHead + "Content-Length: 5\r\n\r\nhello", DatagramStatus::kOk, kHead + "Content-Length: 5",
                  "hello"},
        SplitCase{"extra_trimmed", kHead + "l: 5\r\n\r\nhello, and more", DatagramStatus::kOk, kHead + "l: 5", "hello"},
        SplitCase{"zero_with_trailing_request", kHead + "Content-Length: 0\r\n\r\nINVITE sip:x SIP/2.0\r\n\r\n",
                  DatagramStatus::kOk, kHead + "Content-Length: 0", ""},
        SplitCase{"short_body", kHead + "Content-Length: 9999\r\n\r\nhello", DatagramStatus::kShortBody, "", ""},
        SplitCase{"no_content_length_takes_all", kHead + "\r\nall of\r\nit\0x", DatagramStatus::kOk,
                  kHead.substr(0, kHead.size() - 2), "all of\r\nit"},
        SplitCase{"body_with_nul", kHead + "l:3\r\n\r\na\0b" + std::string(1, '\0') + "b", DatagramStatus::kOk,
                  kHead + "l:3", std::string("a\0b", 3)},
        SplitCase{"negative", kHead + "Content-Length: -999\r\n\r\n", DatagramStatus::kBadContentLength, "", ""},
        SplitCase{"not_a_number", kHead + "Content-Length: 5x\r\n\r\nhello", DatagramStatus::kBadContentLength, "", ""},
        SplitCase{"conflicting", kHead + "Content-Length: 5\r\nl: 4\r\n\r\nhello", DatagramStatus::kBadContentLength,
                  "", ""},
        SplitCase{"agreeing", kHead + "Content-Length: 5\r\nl: 005\r\n\r\nhello", DatagramStatus::kOk,
                  kHead + "Content-Length: 5\r\nl: 005", "hello"},
        SplitCase{"bare_lf", "NOTIFY sip:a SIP/2.0\nCall-ID: n\nContent-Length: 2\n\nok", DatagramStatus::kOk,
                  "NOTIFY sip:a SIP/2.0\r\nCall-ID: n\r\nContent-Length: 2", "ok"},
        SplitCase{"mixed_line_ends", "BYE sip:a SIP/2.0\r\nCall-ID: m\n\r\nxy", DatagramStatus::kOk,
                  "BYE sip:a SIP/2.0\r\nCall-ID: m", "xy"},
        SplitCase{"bare_cr_is_no_line_end", "BYE sip:a SIP/2.0\r\nCall-ID: c\r\r\nl: 1\r\n\r\nz", DatagramStatus::kOk,
                  "BYE sip:a SIP/2.0\r\nCall-ID: c \r\nl: 1", "z"},
        SplitCase{"keep_alive_before", "\r\n\r\nBYE sip:a SIP/2.0\r\nl: 0\r\n\r\n", DatagramStatus::kOk,
                  "BYE sip:a SIP/2.0\r\nl: 0", ""},
        SplitCase{"no_empty_line", "BYE sip:a SIP/2.0\r\nl: 0\r\n", DatagramStatus::kOk, "BYE sip:a SIP/2.0\r\nl: 0",
                  ""},
        SplitCase{"no_empty_line_short", "BYE sip:a SIP/2.0\r\nl: 1\r\n", DatagramStatus::kShortBody, "", ""},
        SplitCase{"keep_alive_only", "\r\n\r\n", DatagramStatus::kEmpty, "", ""},
        SplitCase{"empty", "", DatagramStatus::kEmpty, "", ""},
        SplitCase{"over_cap", kHead + "\r\n" + std::string(kMaxMessageSize, 'x'), DatagramStatus::kTooLarge, "", ""},
        SplitCase{"at_cap", kHead + "\r\n" + std::string(kMaxMessageSize - kHead.size() - 2, 'x'), DatagramStatus::kOk,
                  kHead.substr(0, kHead.size() - 2), std::string(kMaxMessageSize - kHead.size() - 2, 'x')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Cap, BuildingAndReceivingStayUnderIt) {
  CSIPMessage m;
  ASSERT_TRUE(m.setStartLine("MESSAGE sip:a@b SIP/2.0"));
  const std::string chunk(8 * 1024, 'a');
  int taken = 0;
  while (m.setBody(chunk)) ++taken;
  // Seven chunks make 57344 bytes. An eighth would bring the body to 65536 with the start line on
  // top, and is refused whole: the size check below finds exactly seven.
  EXPECT_EQ(taken, 7);
  EXPECT_FALSE(m.addHeader("X-Big:", chunk));
  // A refusal for size does not close the message; a header that still fits is accepted.
  EXPECT_TRUE(m.addHeader("X-Small:", "1"));
  // finish() adds Content-Length and the empty line, so the calls before it must have left room
  // for both.
  m.finish();
  EXPECT_LE(m.getText().size(), kMaxMessageSize);
  EXPECT_EQ(m.getBody().size(), 7 * chunk.size());

  const std::string big(kMaxMessageSize, 'h');
  // Header text and body count together: kMaxMessageSize plus 1 is over the cap, and then neither
  // part is kept. One character less of text makes the sum exactly the cap, which is allowed.
  const CSIPMessage tooBig(big.data(), big.size(), "b", 1);
  EXPECT_FALSE(tooBig.isValid());
  EXPECT_EQ(tooBig.getText(), "");
  EXPECT_EQ(tooBig.getBody(), "");
  const CSIPMessage fine(big.data(), big.size() - 1, "b", 1);
  EXPECT_TRUE(fine.isValid());
  EXPECT_EQ(fine.getBody(), "b");
}

// The RFC 4475 torture messages.
std::string readFile(const std::filesystem::path& path) {
  // Binary mode keeps line ends and raw control bytes as they are. A file that cannot be opened
  // reads as an empty string, which a caller has to check for.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One row of the index. cls is the column that picks the messages for the comparison with
// libosip2.
struct TortureEntry {
  std::string file, section, cls, handling;
};

std::vector<TortureEntry> tortureIndex(const std::filesystem::path& dir) {
  std::vector<TortureEntry> entries;
  std::ifstream in(dir / "INDEX.tsv");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    // Splits the row at tabs into its first four columns. Missing columns stay empty, further ones
    // are ignored, and a row without a file name is dropped.
    std::istringstream row(line);
    TortureEntry e;
    std::getline(row, e.file, '\t');
    std::getline(row, e.section, '\t');
    std::getline(row, e.cls, '\t');
    std::getline(row, e.handling, '\t');
    if (!e.file.empty()) entries.push_back(e);
  }
  return entries;
}

class Torture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = QX_TORTURE_DIR;
    // A fatal failure in SetUp keeps the test body from running, so a missing directory is
    // reported once and not as a series of empty reads.
    ASSERT_TRUE(std::filesystem::exists(m_dir / "INDEX.tsv")) << "the RFC 4475 messages are missing at " << m_dir;
    m_entries = tortureIndex(m_dir);
    // The tests loop over the entries, so a shortened index would let them pass while checking
    // less. The fixed count prevents that.
    ASSERT_EQ(m_entries.size(), 49u);
  }
  std::filesystem::path m_dir;
  std::vector<TortureEntry> m_entries;
};

// Every message: split, read everything, answer it; nothing may crash (the
// test runs under ASan/UBSan).
TEST_F(Torture, EveryMessageIsHandledSafely) {
  int accepted = 0;
  for (const TortureEntry& e : m_entries) {
    SCOPED_TRACE(e.file);
    const std::string wire = readFile(m_dir / e.file);
    ASSERT_FALSE(wire.empty());
    DatagramStatus status;
    const auto m = CSIPMessage::fromDatagram(wire, nullptr, &status);
    // A refusal is a valid outcome here; the count after the loop makes sure that not too many
    // messages are refused.
    if (!m) continue;
    ++accepted;
    // The results are discarded on purpose, since for malformed input only the reading itself is
    // under test.
    for (int i = 0; i < SIP_HEADER_COUNT; ++i) (void)m->getHeader(i);
    (void)m->getAllHeaderValues("Via");
    (void)m->getToTag();
    (void)m->getFromTag();
    (void)m->getBranch();
    (void)m->getReceived();
    (void)m->getToUri();
    (void)m->getRequestUriWithoutScheme();
    CSIPMessage response;
    response.setStartLine("SIP/2.0 400 Bad Request");
    for (int h : {SIP_HEADER_VIA, SIP_HEADER_FROM, SIP_HEADER_TO, SIP_HEADER_CALL_ID, SIP_HEADER_CSEQ}) {
      response.copyHeader(h, m.get());
    }
    response.finish();
    // The copied Call-ID must read back the same from the answer. A message without one gives an
    // empty string on both sides.
    EXPECT_EQ(response.getCallId(), m->getCallId());
  }
  // Without this limit a splitter that refused every message would pass the test.
  EXPECT_GE(accepted, 40);
}

// The From, To and Contact values of the torture messages, in every form
// they take: folded, quoted with escapes and raw control bytes, token
// display names with and without a blank before "<", bare URIs whose
// parameters are the header's, URI parameters and headers inside "<>",
// other schemes; and the broken ones, which give nothing.
TEST_F(Torture, NameAddrValuesOfTheMessages) {
  // The name is a std::string because one display name contains a NUL, which a C string could not
  // carry.
  struct Case {
    const char* file;
    int header;
    std::string name;
    const char* uri;
    const char* params;
  };
  // The explicit length 17 in the first intmeth.dat row covers the whole literal; without it the
  // name would end at the NUL. Parameters are compared unparsed, so the blanks in ";   tag    =
  // 1918181833n" remain, while percent escapes in URIs and names are left undecoded.
  const Case cases[] = {
      {"wsinv.dat", SIP_HEADER_TO, "", "sip:vivekg@chair-dnrc.example.com", ";   tag    = 1918181833n"},
      {"wsinv.dat", SIP_HEADER_FROM, R"(J Rosenberg \")", "sip:jdrosen@example.com", "; tag = 98asjd8"},
      {"wsinv.dat", SIP_HEADER_CONTACT, R"(Quoted string "")", "sip:jdrosen@example.com",
       "; newparam = newvalue ; secondparam ; q = 0.33"},
      {"intmeth.dat", SIP_HEADER_TO, std::string("BEL:\a NUL:\0 DEL:\x7F", 17),
       "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*@example.com", ""},
      {"intmeth.dat", SIP_HEADER_FROM, "token1~` token2'+_ token3*%!.-", "sip:mundane@example.com",
       ";fromParam''~+*_!.-%=\"\xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB0\xD1\x8E\xD1\x89\xD0\xB8\xD0\xB9\";tag="
       "_token~1'+`*%!-."},
      {"esc01.dat", SIP_HEADER_TO, "", "sip:%75se%72@example.com", ""},
      {"esc01.dat", SIP_HEADER_FROM, "", "sip:I%20have%20spaces@example.net", ";tag=938"},
      {"esc01.dat", SIP_HEADER_CONTACT, "", "sip:cal%6Cer@host5.example.net;%6C%72;n%61me=v%61lue%25%34%31", ""},
      {"esc02.dat", SIP_HEADER_FROM, "%Z%45", "sip:resource@example.com", ";tag=f232jadfj23"},
      {"lwsdisp.dat", SIP_HEADER_FROM, "caller", "sip:caller@example.com", ";tag=323"},
      {"semiuri.dat", SIP_HEADER_FROM, "", "sip:caller@example.org", ";tag=33242"},
      {"cparam01.dat", SIP_HEADER_CONTACT, "", "sip:+19725552222@gw1.example.net", ";unknownparam"},
      {"cparam02.dat", SIP_HEADER_CONTACT, "", "sip:+19725552222@gw1.example.net;unknownparam", ""},
      {"regescrt.dat", SIP_HEADER_CONTACT, "", "sip:user@example.com?Route=%3Csip:sip.example.com%3E", ""},
      {"unksm2.dat", SIP_HEADER_TO, "", "isbn:2983792873", ""},
      {"unksm2.dat", SIP_HEADER_FROM, "", "http://www.example.com", ";tag=3234233"},
      {"unksm2.dat", SIP_HEADER_CONTACT, "", "name:John_Smith", ""},
      {"inv2543.dat", SIP_HEADER_FROM, "", "sip:+13035551111@ift.client.example.net;user=phone", ""},
      {"inv2543.dat", SIP_HEADER_TO, "", "sip:+16505552222@ss1.example.net", ";user=phone"},
      // Invalid, but read as a tolerant peer would.
      {"badaspec.dat", SIP_HEADER_TO, "Watson, Thomas", "sip:t.watson@example.org", ""},
      {"baddn.dat", SIP_HEADER_FROM, "Bell, Alexander", "sip:a.g.bell@example.com", ";tag=43"},
      // An unclosed quote: nothing.
      {"quotbal.dat", SIP_HEADER_TO, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + SIPHeaderTable[c.header].name);
    std::string wire = readFile(m_dir / c.file);
    if (std::string_view(c.file) == "baddn.dat") wire += "\r\n";  // this copy lacks the empty line
    const auto m = CSIPMessage::fromDatagram(wire);
    ASSERT_NE(m, nullptr);
    // Two steps work together: getHeader() finds the line and unfolds it, and parseNameAddr() then
    // divides the value. An error in either one shows here.
    const SIPNameAddr a = parseNameAddr(m->getHeader(c.header));
    EXPECT_EQ(a.displayName, c.name);
    EXPECT_EQ(a.uri, c.uri);
    EXPECT_EQ(a.params, c.params);
  }
}

// Datagrams whose framing is broken are refused by the splitter.
TEST_F(Torture, BrokenFramingIsRefused) {
  // The first file declares more body than it carries. The other two fail on the Content-Length
  // itself, which is reported before any body is measured.
  for (const auto& [file, status] :
       std::vector<std::pair<std::string, DatagramStatus>>{{"clerr.dat", DatagramStatus::kShortBody},
                                                           {"ncl.dat", DatagramStatus::kBadContentLength},
                                                           {"mcl01.dat", DatagramStatus::kBadContentLength}}) {
    std::string text, body;
    EXPECT_EQ(splitDatagram(readFile(m_dir / file), text, body), status) << file;
  }
}

// Valid messages: expected values come from libosip2's parse of the same
// file, and for a few messages also from a table written by hand from the
// RFC's text (intmeth, which libosip2 refuses, only from that table).
TEST_F(Torture, ValidMessagesReadLikeLibosip) {
  struct Hand {
    const char* method;
    const char* requestUri;
    const char* callId;
    uint32_t cseq;
    const char* cseqMethod;
    size_t bodyLength;
  };
  // Hand-written from the RFC's text.
  const std::map<std::string, Hand> kHand = {
      {"intmeth.dat",
       {"!interesting-Method0123456789_*+`.%indeed'~",
        "sip:1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*:&it+has=1,weird!*pas$wo~d_too.(doesn't-it)@example.com",
        "intmeth.word%ZK-!.*_+'@word`~)(><:\\/\"][?}{", 139122385, "!interesting-Method0123456789_*+`.%indeed'~", 0}},
      {"wsinv.dat",
       {"INVITE", "sip:vivekg@chair-dnrc.example.com;unknownparam", "wsinv.ndaksdj@192.0.2.1", 9, "INVITE", 150}},
      {"esc02.dat",
       {"RE%47IST%45R", "sip:registrar.example.com", "esc02.asdfnqwo34rq23i34jrjasdcnl23nrlknsdf", 29344,
        "RE%47IST%45R", 0}},
      {"dblreq.dat", {"REGISTER", "sip:example.com", "dblreq.0ha0isndaksdj99sdfafnl3lk233412", 8, "REGISTER", 0}},
  };
  int compared = 0;
  for (const TortureEntry& e : m_entries) {
    // rfind with position 0 tests only the beginning, so a class starting with "invalid" is
    // skipped although it contains the word "valid".
    if (e.cls.rfind("valid", 0) != 0) continue;
    SCOPED_TRACE(e.file);
    const std::string wire = readFile(m_dir / e.file);
    const auto m = CSIPMessage::fromDatagram(wire);
    // These messages are valid, so a refusal by the splitter is a failure here, unlike in the test
    // that reads every message.
    ASSERT_NE(m, nullptr);
    const auto hand = kHand.find(e.file);
    // The hand-written values are checked before libosip2 is asked, so they count even for a
    // message it refuses. In dblreq.dat the body length is 0: what follows a Content-Length of 0
    // must not be taken as body.
    if (hand != kHand.end()) {
      const Hand& h = hand->second;
      EXPECT_EQ(m->getMethodWord(), h.method);
      EXPECT_EQ(m->getRequestUri(), h.requestUri);
      EXPECT_EQ(m->getCallId(), h.callId);
      EXPECT_EQ(m->getCSeqNumber(), h.cseq);
      EXPECT_EQ(m->getCSeqMethod(), h.cseqMethod);
      EXPECT_EQ(m->getBodyLength(), h.bodyLength);
    }
    const OsipView osip = osipView(wire);
    // With no second reading to compare, the hand-written table is the only reference, so the file
    // must be listed there or it would pass unchecked.
    if (!osip.parsed) {
      EXPECT_NE(hand, kHand.end()) << "libosip2 refuses it: add it to the hand-written table";
      ++compared;
      continue;
    }
    // A response has no method or request URI to compare, and a request has no status code.
    if (m->isResponse()) {
      EXPECT_EQ(m->getStatusCode(), osip.statusCode);
    } else {
      EXPECT_EQ(m->getMethodWord(), osip.method);
      EXPECT_EQ(m->getRequestUri(), osip.requestUri);
    }
    EXPECT_EQ(m->getCallId(), osip.callId);
    EXPECT_EQ(m->getCSeqNumber(), std::strtoul(osip.cseqNumber.c_str(), nullptr, 10));  // "0009" is 9
    EXPECT_EQ(m->getCSeqMethod(), osip.cseqMethod);
    EXPECT_EQ(m->getBodyLength(), osip.bodyLength);
    // A missing parameter is empty in both readings, so messages without a branch or tag need no
    // special case.
    EXPECT_EQ(m->getBranch(), osip.branch);
    EXPECT_EQ(m->getFromTag(), osip.fromTag);
    EXPECT_EQ(m->getToTag(), osip.toTag);
    ++compared;
  }
  // Counts both the compared messages and those covered only by the table, so a changed class
  // column or a skipped file is noticed.
  EXPECT_EQ(compared, 15);
}

}  // namespace
}  // namespace halvek
