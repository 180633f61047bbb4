// The request and response builders: the exact lines and their order, the
// dialog rules (tags, branches, route sets), the transfer REFERs, and a
// second opinion from libosip2 on every message built.
#include "halvek/sip_builders.h"

#include <gtest/gtest.h>
#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "halvek/sip_transaction.h"
#include "tesmar/tesmar.h"

namespace halvek {
namespace {

// libosip2 wants its parser tables set up once per program.
class OsipEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this before the first test body, so the variable is in place before a test
  // makes its first media session. The final 1 overwrites a value inherited from the shell, which
  // keeps runs alike on different machines.
  void SetUp() override {
    ::setenv("QUORIX_AUDIO", "virtual", 1);
    // osip_init allocates the osip_t and writes its address into the member, which is why the
    // member starts as nullptr and its own address is passed. osipParses() relies on this having
    // run.
    osip_init(&osip);
  }
  void TearDown() override { osip_release(osip); }
  osip_t* osip = nullptr;
};
// The static initialiser registers the environment while the program starts, before the tests run;
// registering it later would be too late. GoogleTest owns the object and deletes it, so nothing
// here may. The variable exists for its initialiser alone, hence maybe_unused.
[[maybe_unused]] const auto* const kOsip = ::testing::AddGlobalTestEnvironment(new OsipEnvironment);

// The wire text sendMessage would produce.
std::string wire(const CSIPMessage& message) {
  // finish() changes the message, so it works on a copy. The caller's message stays as the builder
  // left it and can still be compared header by header afterwards.
  CSIPMessage copy(&message);
  copy.finish();
  return copy.getText();
}

// True when libosip2 both allocates a message and parses the text with return code 0. It judges
// syntax and compares no field, so the exact values need their own expectations. The text is held
// in a local because the parser gets a bare pointer and length. The parsed message is freed on
// success and on failure alike.
bool osipParses(const CSIPMessage& message) {
  const std::string text = wire(message);
  osip_message_t* parsed = nullptr;
  if (osip_message_init(&parsed) != 0) return false;
  const int rc = osip_message_parse(parsed, text.data(), text.size());
  osip_message_free(parsed);
  return rc == 0;
}

// Header names in wire order (the built text has no Content-Length yet).
std::vector<std::string> headerNames(const CSIPMessage& message) {
  // Repeated headers stay repeated, so two Via lines give two "Via" entries and a test can check
  // both count and order. Reading stops at the blank line, which arrives as a lone "\r" since
  // getline removes just the "\n"; otherwise SDP lines would be taken for headers.
  std::vector<std::string> names;
  std::istringstream lines(message.getText());
  std::string line;
  std::getline(lines, line);  // start line
  while (std::getline(lines, line) && line != "\r" && !line.empty()) names.push_back(line.substr(0, line.find(':')));
  return names;
}

// Returns one value per matching line, so an empty vector means the header is absent and two
// entries mean it was sent twice. The match is a case-sensitive prefix test: for "Via" a line has
// to start with "Via: ", and the value begins after those five characters. Unlike headerNames() it
// does not stop at the blank line, so a body line of the same form would count too.
std::vector<std::string> headerLines(const CSIPMessage& message, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream lines(message.getText());
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(name + ": ", 0) == 0) values.push_back(line.substr(name.size() + 2));
  }
  return values;
}

// Goes through the constructor that takes raw text, whereas ours() assembles a message with
// setters. The texts passed in use "\r\n" between lines and end without a blank line. No sender
// address is given.
std::unique_ptr<CSIPMessage> received(const std::string& text) {
  return std::make_unique<CSIPMessage>(text.data(), text.size(), nullptr, 0);
}

// A message as we would have built and sent it.
std::unique_ptr<CSIPMessage> ours(const std::string& text) {
  auto message = std::make_unique<CSIPMessage>();
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  message->setStartLine(line);
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    message->addHeader(line.substr(0, colon + 1), line.substr(colon + 2));
  }
  return message;
}

// The least an owner has to offer a transaction. Tests change the account by writing to view, and
// accountView() hands out a copy of its current state. The registry holds the transactions the
// tests create with new, so no test deletes them itself.
class FakeAccount : public CSIPTransactionOwner {
 public:
  bool isDeleted() const override { return false; }
  CSIPTransactions& transactions() override { return registry; }
  // Reports success without sending anything; the tests look at the message a builder returns and
  // need no network.
  bool queueMessage(const std::string&, const sockaddr_in&) override { return true; }
  SipAccountView accountView() const override { return view; }
  // Hands out the current number and then counts on: the first REGISTER gets 7 and leaves 8
  // behind.
  uint32_t takeRegisterCSeq() override { return registerCSeq++; }

  SipAccountView view;
  // Starts at 7 while fresh() sets a transaction's own cseq to 1, so a REGISTER numbered 7 proves
  // that the account's counter was used and not the transaction's.
  uint32_t registerCSeq = 7;
  CSIPTransactions registry;  // last: deletes its transactions first
};

// Adds no behaviour. The inherited constructor takes the owner, or nullptr for a transaction that
// belongs to no account.
class TestTransaction : public CSIPTransaction {
 public:
  using CSIPTransaction::CSIPTransaction;
};

// Written with bare "\n" because ours() reads it. Branch, From tag and CSeq number agree with what
// fresh() sets, but the Call-ID "call-1" does not, so a test can tell whether a builder took the
// Call-ID from the stored request or from the transaction.
const char* const kOutgoingInvite =
    "INVITE sip:bob@example.test SIP/2.0\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bKorig;rport\n"
    "From: \"Alice\" <sip:alice@example.test>;tag=ourtag\n"
    "To: <sip:bob@example.test>\n"
    "Call-ID: call-1\n"
    "CSeq: 1 INVITE\n"
    "Contact: <sip:alice@192.0.2.10:5070>\n"
    "Max-Forwards: 70";

const char* const kOutgoing200 =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bKorig;rport\r\n"
    "Record-Route: <sip:p1.test;lr>, <sip:p2.test;lr>\r\n"
    "Record-Route: <sip:p3.test;lr>\r\n"
    "From: \"Alice\" <sip:alice@example.test>;tag=ourtag\r\n"
    "To: <sip:bob@example.test>;tag=bobtag\r\n"
    "Call-ID: call-1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:bob@198.51.100.7:5062>";

// The second Via uses the compact name "v", which a response has to give back as a Via in second
// place. The 5 in CSeq belongs to the peer's numbering and has no bearing on the numbers of our
// own requests. The Timestamp is there to be echoed in a 100 and left out of a 180.
const char* const kIncomingInvite =
    "INVITE sip:alice@192.0.2.10:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bKpeer\r\n"
    "v: SIP/2.0/UDP 203.0.113.1;branch=z9hG4bKproxy\r\n"
    "Record-Route: <sip:p1.test;lr>\r\n"
    "From: \"Bob\" <sip:bob@example.test>;tag=bobtag\r\n"
    "To: <sip:alice@example.test>\r\n"
    "Call-ID: call-2\r\n"
    "CSeq: 5 INVITE\r\n"
    "Timestamp: 54\r\n"
    "Contact: <sip:bob@198.51.100.7:5062>\r\n"
    "Max-Forwards: 70";

// Serves as WWW-Authenticate value when stored directly and as Proxy-Authenticate value in the 407
// of the hold test.
const char* const kChallenge = "Digest realm=\"example.test\", nonce=\"abc123\", qop=\"auth\"";

class Builders : public ::testing::Test {
 public:
  // The library settings are shared by the whole program, so they are reset before and after each
  // test; a port or external address set by one test would otherwise show up in the Via and
  // Contact of the next.
  void SetUp() override {
    resetSettings();
    updateSettings([](LibrarySettings& s) {
      s.localSipPort = "5070";
      s.userAgent = "UA/1";
    });
    account.view.userName = "alice";
    account.view.domain = "example.test";
    account.view.password = "secret";
    account.view.localAddress = "192.0.2.10";
    // A registrar address marks an account whose calls go through its provider. Tests clear this
    // field to get a direct call, where the dialled host takes the place of the account's domain.
    account.view.registrarAddress = "192.0.2.1";
    account.view.registrationInterval = 3600;
  }
  void TearDown() override { resetSettings(); }

  // Gives a transaction with fixed identifiers, so that whole header lines can be compared. It has
  // no stored request yet, and builders that need one return null for it. With cseq at 1 the next
  // new request carries 2, as in "2 INVITE" or "2 MESSAGE".
  TestTransaction* fresh() {
    auto* t = new TestTransaction(&account);  // the registry owns it
    t->callId = "a1b2-c3d4-e5f6-0789";
    t->localTag = "ourtag";
    t->branch = "z9hG4bKorig";
    t->cseq = 1;
    if (challenged) t->challenges().store(ChallengeKind::WWW, kChallenge);
    return t;
  }
  // The state of a call we placed and the peer answered: our INVITE as stored request, the 200 as
  // last response, and the dialog fields written directly, since no transaction logic runs here.
  // Each call returns a new transaction, so two of them can stand for two calls.
  TestTransaction* outgoingCall() {
    TestTransaction* t = fresh();
    t->setStoredRequest(ours(kOutgoingInvite));
    t->storeReceived(*received(kOutgoing200));
    t->remoteTarget = "<sip:bob@198.51.100.7:5062>";
    t->remoteParty = "<sip:bob@example.test>;tag=bobtag";
    t->localParty = "\"Alice\" <sip:alice@example.test>;tag=ourtag";
    // Kept in the order the hops were recorded, p1 to p3. Turning it round for the caller is the
    // builders' work; storing it reversed here would make the Route headers come out in the wrong
    // order.
    t->routeSet = "<sip:p1.test;lr>,<sip:p2.test;lr>,<sip:p3.test;lr>";  // as the 200 gave it
    return t;
  }
  // The mirror image of outgoingCall(): the stored request came from the peer, so its From is the
  // remote party and its To, with our tag added, the local one. cseq is 0 because we have sent no
  // request of our own in this call. The remote target and the route set are not written here, yet
  // a BYE still finds the peer's Contact and a Route.
  TestTransaction* incomingCall() {
    TestTransaction* t = fresh();
    t->setStoredRequest(received(kIncomingInvite));
    t->cseq = 0;
    t->remoteParty = "\"Bob\" <sip:bob@example.test>;tag=bobtag";
    t->localParty = "<sip:alice@example.test>;tag=ourtag";
    return t;
  }
  void withMedia(CSIPTransaction* t) {
    // The session has to exist before prepareMessageBody() can add SDP to a message, so the order
    // of these steps matters. An ASSERT needs a function returning void and, when it fails, leaves
    // this helper but not the calling test, which then goes on and sees a null message from the
    // builder.
    t->mediaSession = rtpCreateSessionManager(t, "70 0", "", true);
    ASSERT_NE(t->mediaSession, nullptr);
    t->remoteSdp =
        "v=0\r\no=bob 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    // The call's first offer sets the session up, as the INVITE did.
    ASSERT_NE(t->prepareMessageBody(ours(kOutgoingInvite)), nullptr);
  }

  FakeAccount account;
  // Read by fresh() at the moment a transaction is made, so it must be set before that;
  // transactions that exist already are not changed.
  bool challenged = false;
};

// The second opinion is worth something only if it can say no.
TEST(OsipOracle, RejectsABrokenStartLine) {
  // The request line has a method and a version but no URI between them. The second message is
  // well formed, so the pair shows that the oracle tells good from bad and does not simply give
  // one answer to everything.
  EXPECT_FALSE(osipParses(*ours("INVITE SIP/2.0\nCall-ID: x\nCSeq: 1 INVITE")));
  EXPECT_TRUE(osipParses(*ours("OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nCall-ID: x\n"
                               "From: <sip:a@b>;tag=1\nTo: <sip:a@b>\nCSeq: 1 OPTIONS")));
}

TEST_F(Builders, CommonPieces) {
  // A copy, so that the changes to the user name below do not reach the account.
  SipAccountView view = account.view;
  // Without a branch the Via ends at the port; a branch brings both itself and the rport
  // parameter, which asks the peer to answer to the port the request came from.
  EXPECT_EQ(makeVia(view), "SIP/2.0/UDP 192.0.2.10:5070");
  EXPECT_EQ(makeVia(view, "z9hG4bK1"), "SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bK1;rport");
  EXPECT_EQ(makeContact(view), "<sip:alice@192.0.2.10:5070>");
  EXPECT_EQ(makeOwnAddress(view), "<sip:alice@example.test>");
  EXPECT_EQ(makeOwnUri(view), "sip:alice@example.test");
  // A user name that already holds an "@" is taken as a complete address: the account's domain
  // example.test is not appended.
  view.userName = "alice@other.test";
  EXPECT_EQ(makeOwnAddress(view), "<sip:alice@other.test>");
  EXPECT_EQ(makeOwnUri(view), "sip:alice@other.test");

  // The external address is used only when known and wanted.
  updateSettings([](LibrarySettings& s) {
    s.externalAddress = "203.0.113.9";
    s.externalPort = "6000";
  });
  view = account.view;
  EXPECT_EQ(addressAndPort(view), std::make_pair(std::string("203.0.113.9"), std::string("6000")));
  EXPECT_EQ(makeContact(view), "<sip:alice@203.0.113.9:6000>");
  view.useExternalAddress = false;
  EXPECT_EQ(addressAndPort(view), std::make_pair(std::string("192.0.2.10"), std::string("5070")));
}

TEST_F(Builders, IdentityQuotesTheDisplayName) {
  // A display name is put in quotes, with a backslash before each quote and backslash in it, so
  // Smith, "Al" becomes "Smith, \"Al\"". Commas and angle brackets need no escape inside the
  // quotes. An empty name leaves the quotes out altogether. The tag stands after the closing
  // bracket, which makes it a parameter of the header and not of the URI.
  struct Case {
    const char* user;
    const char* display;
    const char* tag;
    const char* expected;
  } cases[] = {
      {"alice", "", "", "<sip:alice@example.test>"},
      {"alice", "", "t1", "<sip:alice@example.test>;tag=t1"},
      {"alice", "Alice", "", "\"Alice\" <sip:alice@example.test>"},
      {"alice", "Smith, \"Al\"", "t1", "\"Smith, \\\"Al\\\"\" <sip:alice@example.test>;tag=t1"},
      {"alice", "back\\slash <x>", "", "\"back\\\\slash <x>\" <sip:alice@example.test>"},
      {"al@other.test", "Al", "t2", "\"Al\" <sip:al@other.test>;tag=t2"},
  };
  for (const Case& c : cases) {
    SipAccountView view = account.view;
    view.userName = c.user;
    view.displayName = c.display;
    EXPECT_EQ(makeFromIdentity(view, c.tag), c.expected) << c.display;
  }
  // A REGISTER carrying such a name still parses.
  account.view.displayName = "Smith, \"Al\" <boss>";
  // Unquoted, this name would break the header: the comma would start a second address and <boss>
  // would be read as the URI. The parser accepts the message because the whole name sits in one
  // quoted string.
  auto reg = prepareRegisterRequest(fresh()->registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(osipParses(*reg)) << wire(*reg);
}

TEST_F(Builders, TargetsAndRouteSets) {
  struct Target {
    const char* in;
    const char* out;
  } targets[] = {
      {"bob", "sip:bob@example.test"},
      {"bob@other.test", "sip:bob@other.test"},
      {"sip:bob@other.test", "sip:bob@other.test"},
      {"sip:bob", "sip:bob@example.test"},
      {"+4930123", "sip:+4930123@example.test"},
  };
  for (const Target& c : targets) EXPECT_EQ(normaliseTarget(c.in, "example.test"), c.out) << c.in;

  // A comma parts two entries only when it stands outside quotes and angle brackets. The last case
  // has three commas, one in the name "x, y", one in "h=1,2" and one real separator, and so yields
  // two entries. Blanks after a separator are dropped and the result is joined by bare commas.
  struct List {
    const char* in;
    const char* out;
  } lists[] = {
      {"", ""},
      {"<sip:a;lr>", "<sip:a;lr>"},
      {"<sip:a;lr>,<sip:b;lr>,<sip:c;lr>", "<sip:c;lr>,<sip:b;lr>,<sip:a;lr>"},
      {"<sip:a;lr>, <sip:b;lr>", "<sip:b;lr>,<sip:a;lr>"},
      {"\"x, y\" <sip:a>,<sip:b?h=1,2>", "<sip:b?h=1,2>,\"x, y\" <sip:a>"},
  };
  for (const List& c : lists) EXPECT_EQ(reverseList(c.in), c.out) << c.in;
}

TEST_F(Builders, HeaderOrderOfEveryBuilder) {
  using Build = std::function<std::unique_ptr<CSIPMessage>(Builders&)>;
  // The build step is a function and not a finished message because it must run late: the loop
  // first clears the account fields, and the challenge has to be switched on before fresh() runs.
  struct Case {
    const char* name;
    Build build;
    std::vector<std::string> headers;
  };
  // Authorization comes last and appears because this test stores a challenge. The REGISTER in the
  // next test has none stored and ends with Accept-Encoding.
  const std::vector<std::string> registerOrder = {
      "Via", "From", "To", "Call-ID", "CSeq", "Contact", "Expires", "Max-Forwards", "User-Agent", "Allow",
      "Accept", "Accept-Encoding", "Authorization"};
  std::vector<Case> cases = {
      {"100", [](Builders& f) { return prepareResponse(f.incomingCall()->dialog(), 100); },
       {"Via", "Via", "From", "To", "Call-ID", "CSeq", "Timestamp", "Record-Route", "User-Agent", "Max-Forwards"}},
      {"180", [](Builders& f) { return prepareResponse(f.incomingCall()->dialog(), 180, nullptr, true); },
       {"Via", "Via", "From", "To", "Call-ID", "CSeq", "Record-Route", "User-Agent", "Max-Forwards", "Contact"}},
      {"CANCEL", [](Builders& f) { return prepareCancelRequest(f.outgoingCall()->dialog()); },
       {"Call-ID", "To", "From", "CSeq", "Via", "Max-Forwards"}},
      {"BYE out", [](Builders& f) { return prepareByeRequest(f.outgoingCall()->dialog()); },
       {"Via", "From", "To", "Call-ID", "CSeq", "Route", "User-Agent", "Max-Forwards"}},
      {"BYE in", [](Builders& f) { return prepareByeRequest(f.incomingCall()->dialog()); },
       {"Via", "From", "To", "Call-ID", "CSeq", "Route", "User-Agent", "Max-Forwards"}},
      {"ACK 2xx",
       [](Builders& f) {
         // The dialog and the response must come from the same transaction, and each
         // outgoingCall() makes a new one, so the pointer is kept.
         TestTransaction* t = f.outgoingCall();
         return prepareAckRequest(t->dialog(), t->lastResponse(), true);
       },
       {"Route", "To", "From", "Via", "CSeq", "Call-ID", "User-Agent", "Max-Forwards", "Contact"}},
      {"ACK 407",
       [](Builders& f) {
         TestTransaction* t = f.outgoingCall();
         auto reject = received(
             "SIP/2.0 407 Proxy Authentication Required\r\nVia: SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bKorig\r\n"
             "From: <sip:alice@example.test>;tag=ourtag\r\nTo: <sip:bob@example.test>;tag=x\r\nCall-ID: call-1\r\n"
             "CSeq: 1 INVITE");
         // Without a route set the ACK has no Route to carry, which leaves the short list of five
         // headers. The ACK of the 2xx above keeps its route set and therefore starts with Route.
         t->routeSet.clear();
         return prepareAckRequest(t->dialog(), reject.get(), false);
       },
       {"To", "From", "Via", "CSeq", "Call-ID"}},
      {"REGISTER", [](Builders& f) { return prepareRegisterRequest(f.fresh()->registerDialog(), true); }, registerOrder},
      {"INVITE",
       [](Builders& f) {
         TestTransaction* t = f.fresh();
         f.withMedia(t);
         return prepareInviteRequest(t->dialog(), "bob");
       },
       {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Max-Forwards", "User-Agent", "Allow", "Content-Type",
        "Authorization"}},
      {"INVITE anonymous",
       [](Builders& f) {
         TestTransaction* t = f.fresh();
         f.withMedia(t);
         t->anonymous = true;
         return prepareInviteRequest(t->dialog(), "bob");
       },
       {"Via", "From", "Privacy", "To", "Call-ID", "CSeq", "Contact", "Max-Forwards", "User-Agent", "Allow",
        "Content-Type", "Authorization"}},
      {"hold",
       [](Builders& f) {
         TestTransaction* t = f.outgoingCall();
         f.withMedia(t);
         return prepareInviteRequestForHold(t->dialog(), nullptr);
       },
       {"Via", "Contact", "Max-Forwards", "To", "From", "Route", "Call-ID", "CSeq", "User-Agent", "Allow",
        "Content-Type", "Authorization"}},
      {"SUBSCRIBE",
       [](Builders& f) {
         // Set before dialog() is called, because the dialog takes its copy of the account at that
         // moment. The service route is what puts the Route header into this request, which is
         // sent outside any dialog.
         f.account.view.serviceRoute = "<sip:edge.test;lr>";
         return prepareSubscribeRequest(f.fresh()->dialog(), 600, "presence", "bob", "application/pidf+xml", "eventlist",
                                        "<x/>", "application/resource-lists+xml");
       },
       {"Via", "From", "To", "Call-ID", "CSeq", "Max-Forwards", "User-Agent", "Contact", "Expires", "Event",
        "P-Preferred-Identity", "Route", "Accept", "Supported", "Authorization", "Content-Type"}},
      {"event SUBSCRIBE",
       [](Builders& f) {
         f.account.view.serviceRoute = "<sip:edge.test;lr>";
         return prepareEventSubscribeRequest(f.fresh()->dialog(), "message-summary", "alice", true, 60);
       },
       {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Expires", "Route", "P-Preferred-Identity",
        "Max-Forwards", "User-Agent", "Event", "Authorization"}},
      {"MESSAGE", [](Builders& f) { return prepareMessageRequest(f.fresh()->dialog(), "bob", "hello"); },
       {"Via", "From", "To", "Call-ID", "CSeq", "Max-Forwards", "User-Agent", "Authorization", "Privacy",
        "P-Preferred-Identity", "Content-Type"}},
      {"PUBLISH",
       [](Builders& f) {
         f.account.view.serviceRoute = "<sip:edge.test;lr>";
         // A known entity tag turns the PUBLISH into an update of an earlier one and brings in the
         // SIP-If-Match header.
         f.account.view.entityTag = "etag1";
         return preparePublishRequest(f.fresh()->dialog(), "<presence/>", "");
       },
       {"Via", "From", "To", "Call-ID", "CSeq", "Route", "Max-Forwards", "Event", "SIP-If-Match", "Allow",
        "P-Preferred-Identity", "Expires", "Authorization", "Content-Type"}},
      {"REFER", [](Builders& f) { return prepareReferRequest(f.outgoingCall()->dialog(), "carol"); },
       {"To", "From", "Via", "Call-ID", "CSeq", "Max-Forwards", "Refer-To", "Referred-By", "Contact", "Route"}},
      {"REFER Replaces",
       [](Builders& f) {
         TestTransaction* t = f.outgoingCall();
         TestTransaction* other = f.outgoingCall();
         // The two calls are built from the same texts, so the other one gets tags of its own. The
         // remote tag is required: without it the builder sees no dialog to replace and returns
         // null.
         other->remoteTag = "c";
         other->localTag = "a";
         return prepareReplacesReferRequest(t->dialog(), *other);
       },
       {"Via", "From", "To", "Contact", "Call-ID", "CSeq", "Refer-To", "Referred-By", "Max-Forwards",
        "User-Agent", "Route"}},
  };
  // A stored challenge shows where the authorization goes; the builders
  // that take none must leave it out.
  challenged = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases set these two account fields. Left standing, they would add a Route or
    // SIP-If-Match to the requests of later cases.
    account.view.serviceRoute.clear();
    account.view.entityTag.clear();
    auto message = c.build(*this);
    ASSERT_NE(message, nullptr);
    // The lists must agree in number and order, repeated headers included. They name no
    // Content-Length because the message is not finished yet; the parser check on the next line
    // uses the finished text.
    EXPECT_EQ(headerNames(*message), c.headers) << message->getText();
    EXPECT_TRUE(osipParses(*message)) << wire(*message);
  }
}

TEST_F(Builders, RegisterAndDeregister) {
  TestTransaction* t = fresh();
  auto reg = prepareRegisterRequest(t->registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->getStartLine(), "REGISTER sip:example.test SIP/2.0");
  const std::string text = reg->getText();
  const std::regex expected(
      "REGISTER sip:example\\.test SIP/2\\.0\r\n"
      "Via: SIP/2\\.0/UDP 192\\.0\\.2\\.10:5070;branch=z9hG4bKorig;rport\r\n"
      "From: <sip:alice@example\\.test>;tag=ourtag\r\n"
      "To: <sip:alice@example\\.test>\r\n"
      "Call-ID: a1b2-c3d4-e5f6-0789\r\n"
      "CSeq: 7 REGISTER\r\n"
      "Contact: <sip:alice@192\\.0\\.2\\.10:5070>\r\n"
      "Expires: 3600\r\n"
      "Max-Forwards: 70\r\n"
      "User-Agent: UA/1\r\n"
      "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, SUBSCRIBE, NOTIFY, REFER, MESSAGE\r\n"
      "Accept: application/sdp\r\n"
      "Accept-Encoding: identity\r\n");
  // regex_match has to cover the whole text, so an extra header or a changed order fails the test.
  // The dots are escaped to stand for themselves.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_TRUE(osipParses(*reg)) << wire(*reg);

  // The account's counter goes on; a de-REGISTER keeps our Contact unless
  // every contact is to go.
  auto unreg = prepareRegisterRequest(t->registerDialog(), false);
  ASSERT_NE(unreg, nullptr);
  // The same transaction builds both requests, yet the number moves from 7 to 8, since each
  // registerDialog() takes the next one from the account.
  EXPECT_EQ(unreg->getHeader(SIP_HEADER_CSEQ), "8 REGISTER");
  EXPECT_EQ(unreg->getHeader(SIP_HEADER_EXPIRES), "0");
  EXPECT_EQ(unreg->getHeader(SIP_HEADER_CONTACT), "<sip:alice@192.0.2.10:5070>");
  // SIP allows the Contact "*" just with Expires 0, where it removes the user's bindings from all
  // devices. The flag therefore affects the de-REGISTER alone, and the REGISTER built after it
  // names our own Contact again.
  account.view.deregisterAllContacts = true;
  unreg = prepareRegisterRequest(t->registerDialog(), false);
  ASSERT_NE(unreg, nullptr);
  EXPECT_EQ(unreg->getHeader(SIP_HEADER_CONTACT), "*");
  EXPECT_EQ(unreg->getHeader(SIP_HEADER_EXPIRES), "0");
  EXPECT_TRUE(osipParses(*unreg)) << wire(*unreg);
  reg = prepareRegisterRequest(t->registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->getHeader(SIP_HEADER_CONTACT), "<sip:alice@192.0.2.10:5070>") << "a REGISTER never says *";

  // A new transaction gets a branch, a tag and a Call-ID of its own.
  auto* bare = new TestTransaction(&account);
  // Nothing is set on this transaction, so the builder has to fill in the identifiers. The branch
  // starts with z9hG4bK, the mark by which SIP elements recognise a branch that is unique for its
  // transaction, followed by 16 hex digits.
  reg = prepareRegisterRequest(bare->registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(std::regex_match(reg->getBranch(), std::regex("z9hG4bK[0-9a-f]{16}"))) << reg->getBranch();
  EXPECT_TRUE(std::regex_match(reg->getFromTag(), std::regex("[0-9a-f]{16}"))) << reg->getFromTag();
  EXPECT_FALSE(reg->getCallId().empty());

  // Without an account: the transaction's own counter and 1800 seconds.
  TestTransaction lone(nullptr);
  lone.cseq = 4;
  reg = prepareRegisterRequest(lone.registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->getHeader(SIP_HEADER_CSEQ), "5 REGISTER");
  EXPECT_EQ(reg->getHeader(SIP_HEADER_EXPIRES), "1800");
  // The builder wrote the number back: cseq went from 4 to 5, so the dialog is the transaction's
  // own state and not a copy. The next request would otherwise reuse the number.
  EXPECT_EQ(lone.cseq, 5u);
}

TEST_F(Builders, RegisterAnswersAStoredChallenge) {
  TestTransaction* t = fresh();
  ASSERT_TRUE(t->challenges().store(ChallengeKind::WWW, kChallenge));
  auto reg = prepareRegisterRequest(t->registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  const std::string auth = reg->getHeader(SIP_HEADER_AUTHORIZATION);
  // The digest covers the URI, so it must name the same one as the request line, sip:example.test.
  // The test checks the parts known beforehand and leaves the computed response value out.
  EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << auth;
  EXPECT_NE(auth.find("uri=\"sip:example.test\""), std::string::npos) << auth;
  EXPECT_NE(auth.find("nonce=\"abc123\""), std::string::npos) << auth;
}

TEST_F(Builders, Responses) {
  TestTransaction* t = incomingCall();
  // Cleared so that the test can see when a tag comes into being: the 100 leaves it empty, the 180
  // creates it and stores it in the transaction, and the 200 uses it again. A different tag in the
  // 200 would look like a second dialog to the caller.
  t->localTag.clear();

  auto trying = prepareResponse(t->dialog(), 100);
  ASSERT_NE(trying, nullptr);
  EXPECT_EQ(trying->getStartLine(), "SIP/2.0 100 Trying");
  EXPECT_EQ(trying->getHeader(SIP_HEADER_TO), "<sip:alice@example.test>") << "no tag on 100";
  EXPECT_EQ(headerLines(*trying, "Timestamp"), std::vector<std::string>{"54"});
  // The Via list must keep its order, because the response travels back hop by hop along it. The
  // line received as "v:" comes out under the full name.
  EXPECT_EQ(headerLines(*trying, "Via"),
            (std::vector<std::string>{"SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bKpeer",
                                      "SIP/2.0/UDP 203.0.113.1;branch=z9hG4bKproxy"}));
  EXPECT_EQ(trying->getCallId(), "call-2");
  EXPECT_EQ(trying->getHeader(SIP_HEADER_CSEQ), "5 INVITE");
  EXPECT_TRUE(t->localTag.empty()) << "a 100 makes no tag";

  auto ringing = prepareResponse(t->dialog(), 180);
  ASSERT_NE(ringing, nullptr);
  EXPECT_EQ(ringing->getStartLine(), "SIP/2.0 180 Ringing");
  ASSERT_FALSE(t->localTag.empty());
  EXPECT_EQ(ringing->getHeader(SIP_HEADER_TO), "<sip:alice@example.test>;tag=" + t->localTag);
  EXPECT_TRUE(headerLines(*ringing, "Timestamp").empty());
  EXPECT_TRUE(headerLines(*ringing, "Contact").empty());
  EXPECT_TRUE(osipParses(*ringing)) << wire(*ringing);
  auto ok = prepareResponse(t->dialog(), 200, nullptr, true);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->getToTag(), t->localTag) << "one tag for the dialog";
  EXPECT_EQ(ok->getHeader(SIP_HEADER_CONTACT), "<sip:alice@192.0.2.10:5070>");
  EXPECT_TRUE(headerLines(*ok, "Allow").empty()) << "only OPTIONS gets Allow";

  // A request of the dialog keeps its To; one outside it gets our tag.
  auto bye = received(
      "BYE sip:alice@192.0.2.10:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bKbye\r\n"
      "From: \"Bob\" <sip:bob@example.test>;tag=bobtag\r\nTo: <sip:alice@example.test>;tag=dialogtag\r\n"
      "Call-ID: call-2\r\nCSeq: 6 BYE");
  // The third argument is the request to answer in place of the stored one. The number 6 and the
  // branch come from the BYE, and its To already has the tag "dialogtag", which is kept although
  // the transaction's own tag is another.
  auto byeOk = prepareResponse(t->dialog(), 200, bye.get());
  ASSERT_NE(byeOk, nullptr);
  EXPECT_EQ(byeOk->getHeader(SIP_HEADER_TO), "<sip:alice@example.test>;tag=dialogtag");
  EXPECT_EQ(byeOk->getHeader(SIP_HEADER_CSEQ), "6 BYE");
  EXPECT_EQ(byeOk->getBranch(), "z9hG4bKbye");
  auto notify = received(
      "NOTIFY sip:alice@192.0.2.10:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKn\r\n"
      "From: <sip:alice@example.test>;tag=srv\r\nTo: <sip:alice@example.test>\r\n"
      "Call-ID: mwi-1\r\nCSeq: 3 NOTIFY\r\nEvent: message-summary");
  auto* other = fresh();
  other->localTag.clear();
  // This transaction has neither a stored request nor a tag. The To of the NOTIFY has no tag
  // either, so the builder makes one, puts it into the response and remembers it in localTag.
  auto notifyOk = prepareResponse(other->dialog(), 200, notify.get());
  ASSERT_NE(notifyOk, nullptr);
  EXPECT_FALSE(notifyOk->getToTag().empty()) << notifyOk->getText();
  EXPECT_EQ(notifyOk->getToTag(), other->localTag);
  EXPECT_EQ(notifyOk->getCallId(), "mwi-1") << "no stored request: the answered one's";
  EXPECT_TRUE(osipParses(*notifyOk)) << wire(*notifyOk);

  auto options = received(
      "OPTIONS sip:alice@192.0.2.10:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.50;branch=z9hG4bKo\r\n"
      "From: <sip:probe@example.test>;tag=p\r\nTo: <sip:alice@example.test>\r\nCall-ID: opt-1\r\nCSeq: 1 OPTIONS");
  auto* answering = fresh();
  // The request moves into the transaction, so the following call can leave out the third
  // argument. Its To has no tag and gets "ourtag", which fresh() had set.
  answering->setStoredRequest(std::move(options));
  auto optionsOk = prepareResponse(answering->dialog(), 200, nullptr, true);
  ASSERT_NE(optionsOk, nullptr);
  EXPECT_EQ(optionsOk->getHeader(SIP_HEADER_ALLOW), allowedMethods());
  EXPECT_EQ(optionsOk->getToTag(), "ourtag");
  EXPECT_TRUE(osipParses(*optionsOk)) << wire(*optionsOk);

  // With neither a stored request nor one passed in, there are no headers to copy, and the builder
  // returns null instead of a half-filled response.
  EXPECT_EQ(prepareResponse(fresh()->dialog(), 200), nullptr) << "nothing to answer";
  auto noVia = received("OPTIONS sip:alice@example.test SIP/2.0\r\nFrom: <sip:x@y>;tag=1\r\nTo: <sip:alice@example.test>\r\n"
                        "Call-ID: nv\r\nCSeq: 1 OPTIONS");
  EXPECT_EQ(prepareResponse(fresh()->dialog(), 200, noVia.get()), nullptr) << "a response without Via cannot be routed";
}

TEST_F(Builders, AckBranches) {
  TestTransaction* t = outgoingCall();
  auto ack = prepareAckRequest(t->dialog(), t->lastResponse(), true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->getStartLine(), "ACK sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_NE(ack->getBranch(), "z9hG4bKorig") << "the ACK of a 2xx is a new exchange";
  EXPECT_TRUE(std::regex_match(ack->getBranch(), std::regex("z9hG4bK[0-9a-f]{16}")));
  // An ACK repeats the number of the INVITE it confirms, so cseq is not counted on.
  EXPECT_EQ(ack->getHeader(SIP_HEADER_CSEQ), "1 ACK");
  EXPECT_EQ(ack->getHeader(SIP_HEADER_ROUTE), "<sip:p3.test;lr>,<sip:p2.test;lr>,<sip:p1.test;lr>")
      << "the caller routes along the Record-Route list backwards";
  EXPECT_EQ(ack->getHeader(SIP_HEADER_TO), "<sip:bob@example.test>;tag=bobtag");
  EXPECT_EQ(ack->getHeader(SIP_HEADER_CONTACT), "<sip:alice@192.0.2.10:5070>");
  // Unlike a BYE, this ACK does not replace the transaction's branch. No response comes back for
  // an ACK, so there is nothing to match against the new one.
  EXPECT_EQ(t->branch, "z9hG4bKorig");

  auto busy = received(
      "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 192.0.2.10:5070;branch=z9hG4bKorig;rport\r\n"
      "From: \"Alice\" <sip:alice@example.test>;tag=ourtag\r\nTo: <sip:bob@example.test>;tag=b2\r\n"
      "Call-ID: call-1\r\nCSeq: 1 INVITE");
  // With no remote target the ACK falls back to the URI of the INVITE. The third argument stays
  // true as in the call before, so it is the status 486 that makes the builder keep the INVITE's
  // branch and leave the Contact out.
  t->remoteTarget.clear();
  ack = prepareAckRequest(t->dialog(), busy.get(), true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->getBranch(), "z9hG4bKorig") << "the ACK of a failure belongs to the INVITE";
  EXPECT_EQ(ack->getStartLine(), "ACK sip:bob@example.test SIP/2.0");
  EXPECT_TRUE(headerLines(*ack, "Contact").empty());
  EXPECT_TRUE(osipParses(*ack)) << wire(*ack);

  // The ACK of a 407 copies nothing more; the ACK after a challenged INVITE
  // carries that INVITE's Proxy-Authorization.
  auto* challenged = fresh();
  // The extra header is joined with a bare "\n" because ours() splits the text there.
  challenged->setStoredRequest(ours(std::string(kOutgoingInvite) + "\nProxy-Authorization: Digest username=\"alice\""));
  challenged->storeReceived(*received(kOutgoing200));
  ack = prepareAckRequest(challenged->dialog(), challenged->lastResponse(), true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->getHeader(SIP_HEADER_PROXY_AUTHORIZATION), "Digest username=\"alice\"");

  // Null twice: first there is no response to confirm, then there is a response but no stored
  // INVITE to take the headers from.
  EXPECT_EQ(prepareAckRequest(t->dialog(), nullptr, true), nullptr);
  EXPECT_EQ(prepareAckRequest(fresh()->dialog(), busy.get(), true), nullptr);
}

TEST_F(Builders, ByeAndCancel) {
  TestTransaction* t = outgoingCall();
  auto bye = prepareByeRequest(t->dialog());
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(bye->getStartLine(), "BYE sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_EQ(bye->getHeader(SIP_HEADER_ROUTE), "<sip:p3.test;lr>,<sip:p2.test;lr>,<sip:p1.test;lr>")
      << "the 200's three Record-Route entries, reversed";
  EXPECT_EQ(bye->getHeader(SIP_HEADER_FROM), "\"Alice\" <sip:alice@example.test>;tag=ourtag");
  EXPECT_EQ(bye->getHeader(SIP_HEADER_TO), "<sip:bob@example.test>;tag=bobtag");
  // The INVITE used number 1, so the first BYE has 2 and a repeated one 3. Requests within a
  // dialog must count upwards, or the peer rejects them as out of order.
  EXPECT_EQ(bye->getHeader(SIP_HEADER_CSEQ), "2 BYE");
  const std::string first = bye->getBranch();
  EXPECT_NE(first, "z9hG4bKorig");
  EXPECT_EQ(t->branch, first) << "responses are matched by the new branch";
  bye = prepareByeRequest(t->dialog());
  ASSERT_NE(bye, nullptr);
  EXPECT_NE(bye->getBranch(), first);
  EXPECT_EQ(bye->getHeader(SIP_HEADER_CSEQ), "3 BYE");

  // In the INVITE of this call Bob stood in the From header. In our BYE the sides change places:
  // From is the local party and To the remote one, each with its tag.
  TestTransaction* in = incomingCall();
  in->routeSet = "<sip:p1.test;lr>";
  bye = prepareByeRequest(in->dialog());
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(bye->getStartLine(), "BYE sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_EQ(bye->getHeader(SIP_HEADER_FROM), "<sip:alice@example.test>;tag=ourtag");
  EXPECT_EQ(bye->getHeader(SIP_HEADER_TO), "\"Bob\" <sip:bob@example.test>;tag=bobtag");
  EXPECT_EQ(bye->getHeader(SIP_HEADER_ROUTE), "<sip:p1.test;lr>");
  EXPECT_EQ(bye->getCallId(), "call-2");
  EXPECT_NE(bye->getBranch(), "z9hG4bKpeer");
  EXPECT_TRUE(osipParses(*bye)) << wire(*bye);

  auto cancel = prepareCancelRequest(outgoingCall()->dialog());
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->getStartLine(), "CANCEL sip:bob@example.test SIP/2.0");
  EXPECT_EQ(cancel->getBranch(), "z9hG4bKorig") << "a CANCEL matches its INVITE";
  EXPECT_EQ(cancel->getHeader(SIP_HEADER_CSEQ), "1 CANCEL");

  EXPECT_EQ(prepareByeRequest(fresh()->dialog()), nullptr);
  EXPECT_EQ(prepareCancelRequest(fresh()->dialog()), nullptr);
}

TEST_F(Builders, UserPhoneForNumbersOfTheServiceDomain) {
  // A number gets user=phone when it begins with "+" and more, or with "00", has no "@", and the
  // account's domain equals a service domain that is not empty. So +4930123 qualifies and 030123
  // does not. The domains are compared letter by letter: "Example.test" does not match
  // "example.test".
  struct Case {
    const char* target;
    const char* domain;
    const char* serviceDomain;
    bool phone;
  } cases[] = {
      {"+4930123", "example.test", "example.test", true},
      {"004930123", "example.test", "example.test", true},
      {"030123", "example.test", "example.test", false},
      {"4930123", "example.test", "example.test", false},
      {"+4930123@example.test", "example.test", "example.test", false},
      {"+", "example.test", "example.test", false},
      {"00", "example.test", "example.test", true},
      {"+4930123", "other.test", "example.test", false},
      {"+4930123", "Example.test", "example.test", false},
      {"+4930123", "example.test", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Set before dialog() is called, since that is when the dialog picks up the account's domain.
    account.view.domain = c.domain;
    TestTransaction* t = fresh();
    withMedia(t);
    auto invite = prepareInviteRequest(t->dialog(), c.target, c.serviceDomain);
    ASSERT_NE(invite, nullptr);
    const std::string start = invite->getStartLine();
    // The parameter belongs to the request URI in the start line. The To header goes on naming the
    // plain address.
    EXPECT_EQ(start.find(";user=phone") != std::string::npos, c.phone) << start;
    EXPECT_EQ(invite->getHeader(SIP_HEADER_TO).find("user=phone"), std::string::npos);
    EXPECT_TRUE(osipParses(*invite)) << wire(*invite);
  }
}

TEST_F(Builders, InviteOfADirectCallLeavesTheAccountAlone) {
  account.view.registrarAddress.clear();
  TestTransaction* t = fresh();
  withMedia(t);
  // A target left over from an earlier dialog must not steer a new INVITE. The builder ignores it
  // for the start line and clears it, so that later requests cannot pick it up either.
  t->remoteTarget = "<sip:stale@host>";
  auto invite = prepareInviteRequest(t->dialog(), "bob@10.0.0.9");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->getStartLine(), "INVITE sip:bob@10.0.0.9 SIP/2.0");
  EXPECT_EQ(invite->getHeader(SIP_HEADER_FROM), "<sip:alice@10.0.0.9>;tag=ourtag");
  EXPECT_EQ(invite->getHeader(SIP_HEADER_TO), "<sip:bob@10.0.0.9>");
  EXPECT_EQ(invite->getHeader(SIP_HEADER_CSEQ), "2 INVITE");
  // The dialled URI is remembered in the transaction; a later transfer of a direct call takes its
  // host from there.
  EXPECT_EQ(t->requestUri, "sip:bob@10.0.0.9");
  EXPECT_TRUE(t->remoteTarget.empty());
  EXPECT_EQ(account.view.domain, "example.test");
  EXPECT_FALSE(invite->getBody().empty());
  // The next registration-less request of another transaction is not moved.
  auto message = prepareMessageRequest(fresh()->dialog(), "carol", "hi");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->getStartLine(), "MESSAGE sip:carol@example.test SIP/2.0");

  // With a registrar the dialled host does not change our identity.
  account.view.registrarAddress = "192.0.2.1";
  TestTransaction* viaRegistrar = fresh();
  withMedia(viaRegistrar);
  invite = prepareInviteRequest(viaRegistrar->dialog(), "sip:bob@10.0.0.9");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->getHeader(SIP_HEADER_FROM), "<sip:alice@example.test>;tag=ourtag");

  TestTransaction* anonymous = fresh();
  withMedia(anonymous);
  // Anonymity replaces the name and address in From but not the tag, since the tag is needed to
  // recognise the dialog. The Privacy value "id" asks the network to withhold the asserted
  // identity as well.
  anonymous->anonymous = true;
  invite = prepareInviteRequest(anonymous->dialog(), "bob");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->getHeader(SIP_HEADER_FROM), "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=ourtag");
  EXPECT_EQ(invite->getHeaderByName("Privacy:"), "id");

  EXPECT_EQ(prepareInviteRequest(fresh()->dialog(), "bob"), nullptr) << "no media session, no SDP";
}

TEST_F(Builders, HoldReInvite) {
  TestTransaction* t = outgoingCall();
  // Checked before withMedia(), as the same transaction gets its session right after. The refusal
  // must leave the call's state alone: the hold that follows still has number 2.
  EXPECT_EQ(prepareInviteRequestForHold(t->dialog(), nullptr), nullptr) << "no media session";
  withMedia(t);
  auto hold = prepareInviteRequestForHold(t->dialog(), nullptr);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->getStartLine(), "INVITE sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_EQ(t->requestUri, "sip:bob@198.51.100.7:5062");
  EXPECT_EQ(hold->getHeader(SIP_HEADER_CSEQ), "2 INVITE");
  EXPECT_EQ(hold->getHeader(SIP_HEADER_TO), t->remoteParty);
  EXPECT_EQ(hold->getHeader(SIP_HEADER_FROM), "\"Alice\" <sip:alice@example.test>;tag=ourtag");
  EXPECT_EQ(hold->getHeader(SIP_HEADER_ROUTE), "<sip:p3.test;lr>,<sip:p2.test;lr>,<sip:p1.test;lr>");
  EXPECT_FALSE(hold->getBody().empty());
  // The transaction keeps the SDP it sent, letter for letter the body of the re-INVITE.
  EXPECT_EQ(t->localSdp, hold->getBody());
  ASSERT_NE(t->lastReceivedRequest(), nullptr);
  // Whatever the name suggests, what is kept here is the re-INVITE just built: it carries our
  // number 2, while the stored response has number 1.
  EXPECT_EQ(t->lastReceivedRequest()->getHeader(SIP_HEADER_CSEQ), "2 INVITE");

  // The retry after a challenge: a fresh branch, the full URI, and the
  // challenge answered.
  t->remoteTarget.clear();
  // Saved before the retry, because the builder writes a new branch into the transaction. The 407
  // below has to carry the branch of the first re-INVITE, being the answer to it.
  const std::string before = t->branch;
  auto challenge = received(
      "SIP/2.0 407 Proxy Authentication Required\r\nVia: " + makeVia(account.view, before) +
      "\r\nFrom: \"Alice\" <sip:alice@example.test>;tag=ourtag\r\nTo: <sip:bob@example.test>;tag=bobtag\r\n"
      "Call-ID: call-1\r\nCSeq: 2 INVITE\r\nProxy-Authenticate: " + std::string(kChallenge));
  // Passing the 407 makes the builder answer its challenge. A retry is a new transaction, so both
  // branch and number change, the latter from 2 to 3. The remote target was cleared above, yet the
  // start line and the digest still name the full URI with port 5062.
  auto retry = prepareInviteRequestForHold(t->dialog(), challenge.get());
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(retry->getStartLine(), "INVITE sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_NE(retry->getBranch(), before);
  EXPECT_NE(retry->getBranch(), "z9hG4bKorig");
  // Exactly one Via with the new branch: the one of the refused request must not be carried along.
  EXPECT_EQ(headerLines(*retry, "Via"), std::vector<std::string>{makeVia(account.view, t->branch)});
  EXPECT_EQ(retry->getHeader(SIP_HEADER_CSEQ), "3 INVITE");
  const std::string auth = retry->getHeader(SIP_HEADER_PROXY_AUTHORIZATION);
  EXPECT_NE(auth.find("uri=\"sip:bob@198.51.100.7:5062\""), std::string::npos) << auth;
  EXPECT_TRUE(osipParses(*retry)) << wire(*retry);
  auto ack = prepareAckRequest(t->dialog(), challenge.get(), false);
  ASSERT_NE(ack, nullptr);
  EXPECT_TRUE(headerLines(*ack, "Proxy-Authorization").empty()) << "the ACK of a 407 answers nothing";
  // The 2xx of the retried re-INVITE: its ACK carries the same credentials.
  auto accepted = received(
      "SIP/2.0 200 OK\r\nVia: " + makeVia(account.view, t->branch) +
      "\r\nFrom: \"Alice\" <sip:alice@example.test>;tag=ourtag\r\nTo: <sip:bob@example.test>;tag=bobtag\r\n"
      "Call-ID: call-1\r\nCSeq: 3 INVITE\r\nContact: <sip:bob@198.51.100.7:5062>");
  // The branch of this 200 is that of the retry, and its ACK takes number 3 from it. The
  // credentials must equal those of the retried INVITE, which is why auth was kept.
  ack = prepareAckRequest(t->dialog(), accepted.get(), true);
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->getHeader(SIP_HEADER_PROXY_AUTHORIZATION), auth);
  EXPECT_EQ(ack->getHeader(SIP_HEADER_CSEQ), "3 ACK");

  // An incoming call: the peer's Contact, our party as From.
  TestTransaction* in = incomingCall();
  withMedia(in);
  // The stored response belongs to another Call-ID, "call-1". The hold still has to go out under
  // "call-2", the Call-ID of the INVITE that opened this call.
  in->storeReceived(*received(kOutgoing200));
  hold = prepareInviteRequestForHold(in->dialog(), nullptr);
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->getStartLine(), "INVITE sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_EQ(hold->getHeader(SIP_HEADER_FROM), in->localParty);
  EXPECT_EQ(hold->getCallId(), "call-2");
}

TEST_F(Builders, SubscribeExpiresAndBody) {
  // A subscription runs for at least 10 seconds: 5 and 0 are raised to 10, while 10 and 60 stay.
  // With subscribe false the value passed in does not matter, so 60 becomes 0, which ends the
  // subscription.
  struct Case {
    uint32_t expires;
    bool subscribe;
    const char* header;
  } cases[] = {{5, true, "10"}, {10, true, "10"}, {60, true, "60"}, {0, true, "10"}, {60, false, "0"}};
  for (const Case& c : cases) {
    auto sub = prepareEventSubscribeRequest(fresh()->dialog(), "presence", "bob", c.subscribe, c.expires);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->getHeader(SIP_HEADER_EXPIRES), c.header) << c.expires;
  }
  // A complete URI is accepted as target and is not given a second scheme or domain.
  auto mwi = prepareEventSubscribeRequest(fresh()->dialog(), "message-summary", makeOwnUri(account.view), true, 60);
  ASSERT_NE(mwi, nullptr);
  EXPECT_EQ(mwi->getStartLine(), "SUBSCRIBE sip:alice@example.test SIP/2.0");
  EXPECT_EQ(mwi->getHeader(SIP_HEADER_TO), "<sip:alice@example.test>");
  EXPECT_EQ(mwi->getHeader(SIP_HEADER_CSEQ), "2 SUBSCRIBE");
  EXPECT_EQ(prepareEventSubscribeRequest(fresh()->dialog(), "", "bob", true, 60), nullptr);
  EXPECT_EQ(prepareEventSubscribeRequest(fresh()->dialog(), "presence", "", true, 60), nullptr);

  // Empty strings switch off the optional parts: no Accept, no body and no Content-Type. An empty
  // target is allowed here, while the event builder above refuses one; an empty event name is
  // refused by both.
  auto general = prepareSubscribeRequest(fresh()->dialog(), 300, "dialog", "", "", "", "", "");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->getStartLine(), "SUBSCRIBE sip:alice@example.test SIP/2.0") << "empty target: ourselves";
  EXPECT_EQ(general->getHeader(SIP_HEADER_EXPIRES), "300");
  EXPECT_TRUE(headerLines(*general, "Accept").empty());
  EXPECT_TRUE(headerLines(*general, "Content-Type").empty());
  EXPECT_EQ(prepareSubscribeRequest(fresh()->dialog(), 300, "", "bob", "", "", "", ""), nullptr);
  EXPECT_EQ(prepareSubscribeRequest(fresh()->dialog(), 300, "dialog", "bob", "", "", "<x/>", ""), nullptr)
      << "a body needs its type";
  auto withBody = prepareSubscribeRequest(fresh()->dialog(), 300, "dialog", "bob", "", "", "<x/>", "application/xml");
  ASSERT_NE(withBody, nullptr);
  EXPECT_EQ(withBody->getHeader(SIP_HEADER_CONTENT_TYPE), "application/xml");
  EXPECT_EQ(withBody->getBody(), "<x/>");
  EXPECT_TRUE(osipParses(*withBody)) << wire(*withBody);
}

TEST_F(Builders, MessageAndPublish) {
  auto message = prepareMessageRequest(fresh()->dialog(), "bob@other.test", "<b>hi</b>");
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->getStartLine(), "MESSAGE sip:bob@other.test SIP/2.0");
  // The text is declared as plain, so the markup in it travels unchanged and is not meant to be
  // rendered.
  EXPECT_EQ(message->getHeader(SIP_HEADER_CONTENT_TYPE), "text/plain;charset=UTF-8");
  EXPECT_EQ(message->getHeaderByName("Privacy:"), "none");
  EXPECT_EQ(message->getBody(), "<b>hi</b>");
  EXPECT_EQ(message->getHeader(SIP_HEADER_CSEQ), "2 MESSAGE");

  account.view.serviceRoute = "<sip:edge.test;lr>";
  // An empty content type stands for application/pidf+xml. The account's entity tag is empty too,
  // so this counts as a first publication and has no SIP-If-Match. The service route gets the
  // parameter ";orig" appended.
  auto publish = preparePublishRequest(fresh()->dialog(), "<presence/>", "");
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->getStartLine(), "PUBLISH sip:example.test SIP/2.0");
  EXPECT_EQ(publish->getHeader(SIP_HEADER_CONTENT_TYPE), "application/pidf+xml");
  EXPECT_EQ(publish->getHeader(SIP_HEADER_ROUTE), "<sip:edge.test;lr>;orig");
  EXPECT_TRUE(headerLines(*publish, "SIP-If-Match").empty());
  EXPECT_EQ(publish->getHeader(SIP_HEADER_EXPIRES), "3600");
  publish = preparePublishRequest(fresh()->dialog(), "<presence/>", "application/xpidf+xml");
  ASSERT_NE(publish, nullptr);
  EXPECT_EQ(publish->getHeader(SIP_HEADER_CONTENT_TYPE), "application/xpidf+xml");
}

TEST_F(Builders, Transfers) {
  TestTransaction* t = outgoingCall();
  auto refer = prepareReferRequest(t->dialog(), "carol");
  ASSERT_NE(refer, nullptr);
  EXPECT_EQ(refer->getStartLine(), "REFER sip:bob@198.51.100.7:5062 SIP/2.0");
  // "carol" is completed with the account's domain. The method parameter sits inside the angle
  // brackets and so belongs to the URI that the peer is asked to call.
  EXPECT_EQ(refer->getHeader(SIP_HEADER_REFER_TO), "<sip:carol@example.test;method=INVITE>");
  // This REFER names our Contact address as the referrer, while the one with Replaces further down
  // names the address at our domain.
  EXPECT_EQ(refer->getHeaderByName("Referred-By:"), "<sip:alice@192.0.2.10:5070>");
  EXPECT_EQ(refer->getHeader(SIP_HEADER_CSEQ), "2 REFER");
  const std::string first = refer->getBranch();
  EXPECT_NE(first, "z9hG4bKorig");
  refer = prepareReferRequest(t->dialog(), "carol@other.test");
  ASSERT_NE(refer, nullptr);
  EXPECT_EQ(refer->getHeader(SIP_HEADER_REFER_TO), "<sip:carol@other.test;method=INVITE>");
  EXPECT_NE(refer->getBranch(), first);
  EXPECT_EQ(prepareReferRequest(fresh()->dialog(), "carol"), nullptr);
  // A direct call transfers to a number at the host it dialled.
  account.view.registrarAddress.clear();
  t->requestUri = "sip:bob@10.0.0.9";
  refer = prepareReferRequest(t->dialog(), "carol");
  ASSERT_NE(refer, nullptr);
  EXPECT_EQ(refer->getHeader(SIP_HEADER_REFER_TO), "<sip:carol@10.0.0.9;method=INVITE>");
  EXPECT_EQ(account.view.domain, "example.test");
  account.view.registrarAddress = "192.0.2.1";

  // The other call, whichever side placed it, by its dialog state.
  TestTransaction* other = incomingCall();
  other->remoteParty = "\"Carol\" <sip:carol@example.test>;tag=c.2-x";
  other->remoteTag = "c.2-x";
  other->localTag = "a-1.b";
  auto replaces = prepareReplacesReferRequest(t->dialog(), *other);
  ASSERT_NE(replaces, nullptr);
  EXPECT_EQ(replaces->getStartLine(), "REFER sip:bob@198.51.100.7:5062 SIP/2.0");
  // Replaces is a header packed into a URI, so its separators must be escaped: ";" as %3b, "=" as
  // %3d, "-" as %2d and "." as %2e. The tag "c.2-x" thus reads c%2e2%2dx. The to-tag is the other
  // call's remote tag, because Carol's side, which receives the new INVITE, knows that tag as its
  // own.
  EXPECT_EQ(replaces->getHeader(SIP_HEADER_REFER_TO),
            "<sip:carol@example.test;method=INVITE?Replaces=" + escapeUrl(other->storedRequest()->getCallId()) +
                "%3bto%2dtag%3dc%2e2%2dx%3bfrom%2dtag%3da%2d1%2eb>");
  EXPECT_EQ(replaces->getCallId(), "call-1");
  EXPECT_EQ(replaces->getHeader(SIP_HEADER_FROM), "\"Alice\" <sip:alice@example.test>;tag=ourtag");
  EXPECT_EQ(replaces->getHeader(SIP_HEADER_TO), "<sip:bob@example.test>;tag=bobtag");
  EXPECT_EQ(replaces->getHeaderByName("Referred-By:"), "<sip:alice@example.test>");
  const std::string branch = replaces->getBranch();
  EXPECT_TRUE(std::regex_match(branch, std::regex("z9hG4bK[0-9a-f]{16}"))) << branch;
  auto again = prepareReplacesReferRequest(t->dialog(), *other);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->getBranch(), branch);
  EXPECT_TRUE(osipParses(*replaces)) << wire(*replaces);
  other->remoteTag.clear();
  EXPECT_EQ(prepareReplacesReferRequest(t->dialog(), *other), nullptr) << "no dialog yet";
}

// Text from outside never splits a header line: the builder refuses.
TEST_F(Builders, LineBreaksInInputAreRefused) {
  // The inputs cover "\r\n", a lone "\n" and a lone "\r", since some parsers end a line at either
  // character. They arrive as event, Accept, content type, target, display name and entity tag,
  // and each time the whole message is refused, not a cleaned one sent.
  EXPECT_EQ(prepareEventSubscribeRequest(fresh()->dialog(), "presence\r\nX-Evil: 1", "bob", true, 60), nullptr);
  EXPECT_EQ(prepareSubscribeRequest(fresh()->dialog(), 60, "dialog", "bob", "a/b\r\nX: 1", "", "", ""), nullptr);
  EXPECT_EQ(prepareSubscribeRequest(fresh()->dialog(), 60, "dialog", "bob", "", "", "<x/>", "a/b\nX: 1"), nullptr);
  EXPECT_EQ(prepareMessageRequest(fresh()->dialog(), "bob\r\nX: 1", "hi"), nullptr);
  EXPECT_EQ(prepareReferRequest(outgoingCall()->dialog(), "carol\r\nX: 1"), nullptr);
  EXPECT_EQ(preparePublishRequest(fresh()->dialog(), "<p/>", "a/b\rX: 1"), nullptr);
  account.view.displayName = "Alice\r\nX-Evil: 1";
  EXPECT_EQ(prepareRegisterRequest(fresh()->registerDialog(), true), nullptr);
  // Cleared so that the refusal below can come from the entity tag alone.
  account.view.displayName.clear();
  account.view.entityTag = "e\nX: 1";
  EXPECT_EQ(preparePublishRequest(fresh()->dialog(), "<p/>", ""), nullptr);
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// Inside a call the caller routes through the Record-Route list backwards,
// the callee in the order it came.
TEST_F(Builders, RouteOrderDependsOnTheSide) {
  TestTransaction* outgoing = outgoingCall();
  outgoing->routeSet = "<sip:p1.test;lr>,<sip:p2.test;lr>";
  auto refer = prepareReferRequest(outgoing->dialog(), "carol");
  ASSERT_NE(refer, nullptr);
  EXPECT_EQ(refer->getHeader(SIP_HEADER_ROUTE), "<sip:p2.test;lr>,<sip:p1.test;lr>");

  TestTransaction* incoming = incomingCall();
  // Both calls get the same route set, so the difference in the Route header comes from the side
  // that placed the call and from nothing else.
  incoming->remoteTarget = "<sip:bob@198.51.100.7:5062>";
  incoming->routeSet = "<sip:p1.test;lr>,<sip:p2.test;lr>";
  refer = prepareReferRequest(incoming->dialog(), "carol");
  ASSERT_NE(refer, nullptr);
  EXPECT_EQ(refer->getHeader(SIP_HEADER_ROUTE), "<sip:p1.test;lr>,<sip:p2.test;lr>");
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// A refresh goes inside the subscription's dialog; a first SUBSCRIBE opens one.
TEST_F(Builders, SubscribeRefreshStaysInItsDialog) {
  // No remote tag is set yet, so the first SUBSCRIBE goes to the normalised address and its To has
  // no tag.
  TestTransaction* t = fresh();
  auto first = prepareEventSubscribeRequest(t->dialog(), "presence", "bob", true, 600);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getStartLine(), "SUBSCRIBE sip:bob@example.test SIP/2.0");
  EXPECT_EQ(first->getHeader(SIP_HEADER_TO), "<sip:bob@example.test>");
  // Stands for what the notifier's answer would bring. With the remote tag known, the next request
  // goes to the notifier's Contact and has the tag in To; a missing tag would make it open a
  // second subscription.
  t->remoteTag = "notifier1";
  t->remoteTarget = "<sip:bob@198.51.100.7:5062>";
  auto refresh = prepareEventSubscribeRequest(t->dialog(), "presence", "bob", true, 600);
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->getStartLine(), "SUBSCRIBE sip:bob@198.51.100.7:5062 SIP/2.0");
  EXPECT_EQ(refresh->getHeader(SIP_HEADER_TO), "<sip:bob@example.test>;tag=notifier1");
  EXPECT_EQ(refresh->getCallId(), first->getCallId());
  EXPECT_TRUE(refresh->getHeader(SIP_HEADER_ROUTE).empty()) << "no proxy recorded a route";
  t->routeSet = "<sip:p1.test;lr>,<sip:p2.test;lr>";
  // Ending the subscription also stays inside the dialog. We are the subscriber and so the calling
  // side, hence the recorded route is used backwards.
  refresh = prepareEventSubscribeRequest(t->dialog(), "presence", "bob", false, 0);
  ASSERT_NE(refresh, nullptr);
  EXPECT_EQ(refresh->getHeader(SIP_HEADER_ROUTE), "<sip:p2.test;lr>,<sip:p1.test;lr>");
  auto general = prepareSubscribeRequest(t->dialog(), 60, "dialog", "bob", "", "", "", "");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->getHeader(SIP_HEADER_TO), "<sip:bob@example.test>;tag=notifier1");
}

}  // namespace
}  // namespace halvek

namespace halvek {
namespace {

// The builders need nothing but the dialog value: no transaction, no
// account object, no network.
TEST(PlainDialog, BuildsFromTheValueAlone) {
  // This test does not use the fixture, so it resets the shared settings itself, here and at the
  // end.
  resetSettings();
  updateSettings([](LibrarySettings& s) { s.localSipPort = "5070"; });
  SipDialog d;
  d.account.userName = "alice";
  d.account.domain = "example.test";
  d.account.localAddress = "192.0.2.10";
  // A number other than zero is used as it stands and remembered in the dialog. After registerCSeq
  // goes back to 0 the builder counts on from it, which gives 43. The builder also writes the
  // Call-ID and tag it makes into the value, so both requests belong together.
  d.registerCSeq = 42;

  auto first = prepareRegisterRequest(d, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getHeader(SIP_HEADER_CSEQ), "42 REGISTER") << "the account's number";
  EXPECT_EQ(first->getHeader(SIP_HEADER_CONTACT), "<sip:alice@192.0.2.10:5070>");
  EXPECT_FALSE(d.callId.empty());
  EXPECT_FALSE(d.localTag.empty());
  EXPECT_TRUE(osipParses(*first)) << wire(*first);
  d.registerCSeq = 0;
  auto second = prepareRegisterRequest(d, true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getHeader(SIP_HEADER_CSEQ), "43 REGISTER") << "counted on from the last";

  EXPECT_EQ(prepareInviteRequest(d, "bob"), nullptr) << "no SDP source, no INVITE";
  // The callback takes over the message and returns it with a body. The builder depends on this
  // hook alone for SDP, so any function will do here in place of a media session.
  d.addSdp = [](std::unique_ptr<CSIPMessage> message) {
    message->setBody("v=0\r\n");
    return message;
  };
  auto invite = prepareInviteRequest(d, "bob");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->getStartLine(), "INVITE sip:bob@example.test SIP/2.0");
  EXPECT_EQ(invite->getBody(), "v=0\r\n");
  resetSettings();
}

// The transaction hands the builders its account as it is now, and takes a
// REGISTER number from the account only for a REGISTER.
TEST_F(Builders, TheTransactionRefreshesItsDialogForEachBuild) {
  TestTransaction* t = fresh();
  auto before = prepareEventSubscribeRequest(t->dialog(), "presence", "bob", true, 60);
  ASSERT_NE(before, nullptr);
  EXPECT_TRUE(headerLines(*before, "Route").empty());
  // Changed after the first build. The second request shows both new values because dialog() reads
  // the account's view each time it is called.
  account.view.serviceRoute = "<sip:edge.test;lr>";
  account.view.localAddress = "192.0.2.77";
  auto after = prepareEventSubscribeRequest(t->dialog(), "presence", "bob", true, 60);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(headerLines(*after, "Route"), std::vector<std::string>{"<sip:edge.test;lr>;orig"});
  EXPECT_EQ(after->getHeader(SIP_HEADER_CONTACT), "<sip:alice@192.0.2.77:5070>");

  EXPECT_EQ(account.registerCSeq, 7u) << "only a REGISTER takes a number";
  auto reg = prepareRegisterRequest(t->registerDialog(), true);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->getHeader(SIP_HEADER_CSEQ), "7 REGISTER");
  // Zero means that no number was taken from the account. Had dialog() drawn one as
  // registerDialog() does, the counter would stand above 8 and the REGISTER numbers would have
  // gaps.
  EXPECT_EQ(t->dialog().registerCSeq, 0u);
  EXPECT_EQ(account.registerCSeq, 8u);
}

}  // namespace
}  // namespace halvek
