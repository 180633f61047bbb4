/*
 * Tests Digest authentication from the hash upward: MD5, the response calculation, the built
 * header value, the nonce bookkeeping, the slots that hold challenges, and the parser beneath
 * them. A challenge goes in as text, is parsed or stored in a slot, and comes out as an
 * Authorization value that the helpers take apart again. With a fixed cnonce the whole output can
 * be compared with known text, and the same response hashes recur in several tests. With a random
 * cnonce the response is recomputed from the fields that were sent. Slot tests depend on call
 * order, because adding a header can change what the next one carries.
 */
#include "halvek/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "halvek/md5.h"
#include "shared/tests/trace_capture.h"

using namespace halvek;

namespace {

// The parameters of a built Authorization value, unquoted.
std::map<std::string, std::string> paramsOf(const std::string& value) {
  // A repeated name keeps its last value here, since each assignment overwrites the one before.
  // Use namesOf where order or repeats matter.
  std::map<std::string, std::string> out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // check does not stop the function: a value shorter than 7 characters makes the substr below
  // throw std::out_of_range.
  EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
  std::optional<std::vector<AuthParam>> params = parseAuthParams(value.substr(7));
  EXPECT_TRUE(params.has_value()) << value;
  if (params) {
    for (const AuthParam& p : *params) out[p.name] = p.value;
  }
  return out;
}

// The names of a value's parameters in order.
std::vector<std::string> namesOf(const std::string& value) {
  // Order is kept, unlike in the sorted map of paramsOf. Text that does not parse gives an empty
  // list, which then fails the caller's comparison.
  std::vector<std::string> out;
  std::optional<std::vector<AuthParam>> params = parseAuthParams(value.substr(7));
  if (params) {
    for (const AuthParam& p : *params) out.push_back(p.name);
  }
  return out;
}

// regex_match must cover the whole string, so 15 or 17 digits, or upper-case letters, are refused.
bool isCnonce(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{16}")); }

// Recomputes a value's response from its own fields and the password.
std::string expectedResponse(const std::map<std::string, std::string>& p, const std::string& password,
                             const std::string& method) {
  // Taking username, realm and uri from the sent value proves that the header agrees with its own
  // hash, not that the fields are the right ones; callers check those separately. at() throws when
  // a field is missing.
  std::string ha1 = md5Hex(p.at("username") + ":" + p.at("realm") + ":" + password);
  std::string ha2 = md5Hex(method + ":" + p.at("uri"));
  // Without qop the older three-part form applies and nc and cnonce stay out of the hash. HA2 here
  // covers method and URI only, so this helper fits a value with qop auth or none, not auth-int,
  // which also hashes the body.
  if (p.count("qop") == 0) return md5Hex(ha1 + ":" + p.at("nonce") + ":" + ha2);
  return md5Hex(ha1 + ":" + p.at("nonce") + ":" + p.at("nc") + ":" + p.at("cnonce") + ":" + p.at("qop") + ":" +
                ha2);
}

}  // namespace

// ---------------------------------------------------------------- MD5

TEST(Md5Test, Rfc1321Suite) {
  // Inputs run from 0 to 80 bytes, so both the empty message and one longer than a 64-byte block
  // are covered.
  const struct {
    const char* input;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5Hex(c.input), c.hex) << '"' << c.input << '"';

    // Fed in uneven pieces across the 64-byte block edge, through the
    // Init/Update/Final interface and the C-style hex writer.
    MD5Context context;
    md5Init(context);
    size_t length = std::strlen(c.input);
    for (size_t pos = 0; pos < length;) {
      // Piece sizes run 1, 2, 4 and repeat every 7 bytes: position 0 gives 1, position 1 gives 2,
      // position 3 gives 4, position 7 gives 1 again. In the 80-byte input the one-byte piece at
      // position 63 fills the first block exactly, and the next piece opens the second.
      size_t piece = std::min<size_t>(length - pos, 1 + pos % 7);
      md5Update(context, c.input + pos, piece);
      pos += piece;
    }
    // An update of zero bytes must leave the digest as it was. For the empty input it is the only
    // update made.
    md5Update(context, "", 0);
    unsigned char digest[kMD5DigestSize];
    md5Final(digest, context);
    // 32 hex digits and the terminating zero. Filling the array with 'x' first means a digit or
    // terminator that was not written cannot pass unnoticed.
    char hex[33];
    std::memset(hex, 'x', sizeof hex);
    digestToHex(digest, hex);
    EXPECT_STREQ(hex, c.hex) << '"' << c.input << '"';
  }
}

// md5Final must leave the context as md5Init does. The second message is added without a new init,
// and any state left from "junk" would change the known digest of "abc".
TEST(Md5Test, ContextIsReusableAfterFinal) {
  MD5Context context;
  md5Init(context);
  md5Update(context, "junk", 4);
  unsigned char digest[kMD5DigestSize];
  md5Final(digest, context);
  md5Update(context, "abc", 3);
  md5Final(digest, context);
  EXPECT_EQ(digestToHex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

// ---------------------------------------------------------------- responses

TEST(DigestCalcTest, Rfc2617Example) {
  // HA1 is worked out first because digestCalcResponse takes it in place of user, realm and
  // password.
  std::string ha1 = digestCalcHA1("Mufasa", "testrealm@host.com", "Circle Of Life");
  EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
  EXPECT_EQ(digestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                               "/dir/index.html"),
            "6629fae49393a05397450978507c4ef1");
}

TEST(DigestCalcTest, ResponsesByQop) {
  // Expected values computed separately (Python hashlib) for user "alice",
  // realm "example.test", password "secret", REGISTER sip:example.test.
  const std::string ha1 = digestCalcHA1("alice", "example.test", "secret");
  // Each row below starts from this HA1, so a wrong one stops the test here instead of failing the
  // whole table.
  ASSERT_EQ(ha1, "4842575394a190ef4c973253ba19099c");
  // The two "auth" rows differ in both nc and cnonce and must give different responses, while the
  // two rows without qop differ in the same fields and must give the same one.
  const struct {
    const char* qop;
    const char* nc;
    const char* cnonce;
    const char* response;
  } cases[] = {
      // No qop: MD5(HA1:nonce:HA2); nc and cnonce play no part.
      {"", "", "", "ebc2386e4f0aa60ae81a2fca3c185a24"},
      {"", "00000001", "0123456789abcdef", "ebc2386e4f0aa60ae81a2fca3c185a24"},
      {"auth", "00000001", "0123456789abcdef", "a2694c487f23942ed9a50c9c41978b92"},
      {"auth", "00000002", "fedcba9876543210", "139224a96a1ad3fea1afe1be5eed17da"},
      // auth-int over an empty body.
      {"auth-int", "00000001", "0123456789abcdef", "6108bdccd26fd96335445daed71f29b2"},
  };
  for (const auto& c : cases) {
    // No entity hash is passed here. The auth-int row still has to give the 6108... value that an
    // explicit md5Hex("") gives below, so leaving the argument out means an empty body.
    EXPECT_EQ(digestCalcResponse(ha1, "abc123", c.nc, c.cnonce, c.qop, "REGISTER", "sip:example.test"), c.response)
        << "qop '" << c.qop << "' nc " << c.nc;
  }
  // An explicit entity hash is used for auth-int.
  EXPECT_EQ(digestCalcResponse(ha1, "abc123", "00000001", "0123456789abcdef", "auth-int", "REGISTER",
                               "sip:example.test", md5Hex("")),
            "6108bdccd26fd96335445daed71f29b2");
}

// Sixteen hex digits hold 64 bits, so two evenly random values being equal by chance is not a
// practical concern for the inequality check.
TEST(DigestCalcTest, CnonceIsSixteenRandomHexDigits) {
  std::string a = makeCnonce();
  std::string b = makeCnonce();
  EXPECT_TRUE(isCnonce(a)) << a;
  EXPECT_TRUE(isCnonce(b)) << b;
  EXPECT_NE(a, b);
}

// ---------------------------------------------------------------- value text

TEST(AuthorizationValueTest, ExactTextWithQop) {
  // A cnonce in the stored text (our own bookkeeping) makes it repeatable.
  std::string value =
      buildAuthorizationValue("alice", "secret", "REGISTER", "sip:example.test", "ignored.example",
                              "Digest realm=\"example.test\", nonce=\"abc123\", qop=\"auth\", "
                              "opaque=\"o,1\", cnonce=\"0123456789abcdef\"");
  // The realm comes from the challenge, so the domain argument has no effect. The challenge has no
  // nc, which makes the count 00000001, and the response is therefore the first "auth" row of
  // ResponsesByQop. nc, algorithm and qop are written without quotes, and the comma inside opaque
  // survives because that value is quoted.
  EXPECT_EQ(value,
            "Digest username=\"alice\",realm=\"example.test\",nonce=\"abc123\",uri=\"sip:example.test\","
            "response=\"a2694c487f23942ed9a50c9c41978b92\",algorithm=MD5,nc=00000001,"
            "cnonce=\"0123456789abcdef\",opaque=\"o,1\",qop=auth");
}

TEST(AuthorizationValueTest, ExactTextWithoutQop) {
  std::string value = buildAuthorizationValue("alice", "secret", "REGISTER", "sip:example.test", "example.org",
                                               "Digest realm=\"example.test\",nonce=\"abc123\"");
  // The response is the one from the rows without qop in ResponsesByQop. nc, cnonce and qop are
  // left out together, since they have meaning only when a qop was offered.
  EXPECT_EQ(value,
            "Digest username=\"alice\",realm=\"example.test\",nonce=\"abc123\",uri=\"sip:example.test\","
            "response=\"ebc2386e4f0aa60ae81a2fca3c185a24\",algorithm=MD5");
  // A cnonce in the challenge is not sent without qop.
  EXPECT_EQ(buildAuthorizationValue("alice", "secret", "REGISTER", "sip:example.test", "example.org",
                                    "Digest realm=\"example.test\",nonce=\"abc123\",cnonce=\"0123456789abcdef\""),
            value);
}

TEST(AuthorizationValueTest, FreshCnonceAndCountOneWhenChallengeHasNone) {
  std::string value = buildAuthorizationValue("alice", "secret", "REGISTER", "sip:example.test", "example.org",
                                              "Digest realm=\"example.test\",nonce=\"abc123\",qop=\"auth\"");
  // The cnonce is new on each call, so the exact text cannot be known in advance. The fields are
  // checked one by one and the response is recomputed from the cnonce that was sent.
  std::map<std::string, std::string> p = paramsOf(value);
  EXPECT_EQ(p["nc"], "00000001");
  EXPECT_TRUE(isCnonce(p["cnonce"])) << value;
  EXPECT_EQ(p["response"], expectedResponse(p, "secret", "REGISTER"));
  // Order is checked on the list from namesOf, because the map above has sorted the names.
  EXPECT_EQ(namesOf(value), (std::vector<std::string>{"username", "realm", "nonce", "uri", "response", "algorithm",
                                                      "nc", "cnonce", "qop"}));
}

TEST(AuthorizationValueTest, QuotesAndEscapesAndDigestsTheUnescapedText) {
  // Behind the C++ escapes the user is a"b and the challenge carries r\\x, which unquotes to r\x.
  // The hash covers those plain forms, while the header writes the quote and the backslash escaped
  // again.
  std::string value = buildAuthorizationValue("a\"b", "pw", "INVITE", "sip:bob@x", "d",
                                               "Digest realm=\"r\\\\x\",nonce=\"n1\"");
  EXPECT_EQ(value,
            "Digest username=\"a\\\"b\",realm=\"r\\\\x\",nonce=\"n1\",uri=\"sip:bob@x\","
            "response=\"cb6d67db21d9ca71439503f7fe7eba7a\",algorithm=MD5");
  // The escaped value reads back as the original texts.
  std::map<std::string, std::string> p = paramsOf(value);
  EXPECT_EQ(p["username"], "a\"b");
  EXPECT_EQ(p["realm"], "r\\x");
}

TEST(AuthorizationValueTest, AuthIntOnlyWhenAuthIsNotOffered) {
  // Ends right after "qop=" so that each case can append its own quoted list. The fixed cnonce
  // makes the responses match the rows of ResponsesByQop.
  const char* kBase = "Digest realm=\"example.test\",nonce=\"abc123\",cnonce=\"0123456789abcdef\",qop=";
  std::map<std::string, std::string> both = paramsOf(buildAuthorizationValue(
      "alice", "secret", "REGISTER", "sip:example.test", "", std::string(kBase) + "\"auth-int,auth\""));
  // "auth" is taken although it stands second in the offered list, so the choice goes by
  // preference and not by position.
  EXPECT_EQ(both["qop"], "auth");
  EXPECT_EQ(both["response"], "a2694c487f23942ed9a50c9c41978b92");
  std::map<std::string, std::string> only = paramsOf(buildAuthorizationValue(
      "alice", "secret", "REGISTER", "sip:example.test", "", std::string(kBase) + "\"auth-int\""));
  EXPECT_EQ(only["qop"], "auth-int");
  EXPECT_EQ(only["response"], "6108bdccd26fd96335445daed71f29b2");
}

TEST(AuthorizationValueTest, UnanswerableInputsGiveNothing) {
  // Rows cover an algorithm other than plain MD5, a missing nonce, another scheme, an empty
  // challenge, and line breaks. A line break in user or URI would end the header line early and
  // turn the rest into a header of its own.
  const struct {
    const char* what;
    std::string user;
    std::string uri;
    std::string challenge;
  } cases[] = {
      {"SHA-256", "alice", "sip:x", "Digest realm=\"r\",nonce=\"n\",algorithm=SHA-256"},
      {"MD5-sess", "alice", "sip:x", "Digest realm=\"r\",nonce=\"n\",algorithm=MD5-sess"},
      {"no nonce", "alice", "sip:x", "Digest realm=\"r\""},
      {"Basic", "alice", "sip:x", "Basic realm=\"r\""},
      {"empty", "alice", "sip:x", ""},
      {"line break in user", "al\r\nX: y", "sip:x", "Digest realm=\"r\",nonce=\"n\""},
      {"line break in uri", "alice", "sip:x\r\n", "Digest realm=\"r\",nonce=\"n\""},
  };
  for (const auto& c : cases) {
    // The empty string is the one sign of refusal; there is no partly filled value.
    EXPECT_EQ(buildAuthorizationValue(c.user, "pw", "INVITE", c.uri, "d", c.challenge), "") << c.what;
  }
}

// ---------------------------------------------------------------- bookkeeping

TEST(NonceCountTest, Advance) {
  // The stored nc is the count the next request will use. A challenge without nc stands for a
  // first use with 1, so advancing it gives 2. The carry works in hexadecimal: 00000009 becomes
  // 0000000a and 000000ff becomes 00000100.
  const struct {
    const char* in;
    const char* nc;  // expected nc after; nullptr: unchanged
  } cases[] = {
      {"Digest realm=\"r\",nonce=\"n\",qop=\"auth\"", "00000002"},
      {"Digest realm=\"r\",nonce=\"n\",qop=\"auth\",cnonce=\"0123456789abcdef\",nc=00000002", "00000003"},
      // Written in hexadecimal, as RFC 2617 counts.
      {"Digest realm=\"r\",nonce=\"n\",qop=\"auth\",nc=00000009", "0000000a"},
      {"Digest realm=\"r\",nonce=\"n\",qop=\"auth\",nc=000000ff", "00000100"},
      {"Digest realm=\"r\",nonce=\"n\"", nullptr},
      {"not a challenge", nullptr},
  };
  for (const auto& c : cases) {
    std::string out = advanceNonceCount(c.in);
    if (c.nc == nullptr) {
      // Without qop no count is sent, so there is nothing to advance, and text that is no
      // challenge comes back untouched as well.
      EXPECT_EQ(out, c.in);
      continue;
    }
    DigestChallenge parsed = parseChallenge(out);
    EXPECT_EQ(parsed.nc, c.nc) << out;
    EXPECT_TRUE(isCnonce(parsed.cnonce)) << out;
    // Matters for the second row, the one that starts with this cnonce: advancing must replace it
    // and not only raise nc.
    EXPECT_NE(parsed.cnonce, "0123456789abcdef");
    EXPECT_EQ(parsed.nonce, "n");
    EXPECT_EQ(parsed.realm, "r");
    // One cnonce and one nc, the old ones dropped.
    std::vector<std::string> names;
    for (const AuthParam& p : parsed.params) names.push_back(p.name);
    // The same list is expected whether or not the input had a cnonce or nc, so the new pair takes
    // the place of the old one, with cnonce before nc, after the fields that were kept.
    EXPECT_EQ(names, (std::vector<std::string>{"realm", "nonce", "qop", "cnonce", "nc"})) << out;
  }
}

TEST(NonceCountTest, RewriteAuthenticationInfo) {
  const std::string original =
      "Digest realm=\"r\",nonce=\"old\",opaque=\"op\",qop=\"auth\",cnonce=\"0123456789abcdef\",nc=00000005";
  DigestChallenge c = parseChallenge(rewriteAuthenticationInfo(
      "nextnonce=\"fresh\", qop=auth, rspauth=\"x\", cnonce=\"0123456789abcdef\", nc=00000005", original));
  // The result is a full challenge that can be answered at once. The nonce comes from nextnonce
  // and realm and opaque from the original, while the cnonce and nc of both inputs are dropped,
  // because a count belongs to one nonce.
  EXPECT_TRUE(c.answerable());
  EXPECT_EQ(c.nonce, "fresh");
  EXPECT_EQ(c.realm, "r");
  EXPECT_EQ(c.opaque, "op");
  EXPECT_EQ(c.qop(), "auth");
  EXPECT_EQ(c.nc, "");  // counted from 1 again
  EXPECT_EQ(c.cnonce, "");

  // Without a challenge to start from only the nonce and qop remain.
  DigestChallenge bare = parseChallenge(rewriteAuthenticationInfo("qop=auth,nextnonce=\"f2\"", ""));
  EXPECT_EQ(bare.nonce, "f2");
  // The empty realm is still usable: when a header is built, the domain takes its place, as
  // NoQopChallengeAndMissingRealm shows.
  EXPECT_EQ(bare.realm, "");
  EXPECT_EQ(bare.qop(), "auth");

  // An empty result means there is no new challenge. Missing nextnonce, text that does not parse
  // and empty input all end this way, even with a good original.
  EXPECT_EQ(rewriteAuthenticationInfo("qop=auth, rspauth=\"x\"", original), "");
  EXPECT_EQ(rewriteAuthenticationInfo("nextnonce=\"unterminated", original), "");
  EXPECT_EQ(rewriteAuthenticationInfo("", original), "");
}

TEST(DigestUriTest, FromRequestUriOrStartLine) {
  // A given request URI wins over the start line. Otherwise the URI is the second word of the
  // start line, but only when something follows it: "REGISTER sip:example.org" without a version
  // falls back to "sip:" and the domain. Several blanks between the words count as one gap.
  const struct {
    const char* startLine;
    const char* requestUri;
    const char* expected;
  } cases[] = {
      {"INVITE sip:bob@example.org SIP/2.0", "sip:bob@10.0.0.2:5060", "sip:bob@10.0.0.2:5060"},
      {"REGISTER sip:example.org SIP/2.0", "", "sip:example.org"},
      {"SUBSCRIBE   sip:carol@example.org SIP/2.0", "", "sip:carol@example.org"},
      {"REGISTER", "", "sip:domain.test"},
      {"REGISTER sip:example.org", "", "sip:domain.test"},
      {"REGISTER  ", "", "sip:domain.test"},
      {"", "", "sip:domain.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestUriOf(c.startLine, c.requestUri, "domain.test"), c.expected) << '"' << c.startLine << '"';
  }
  // The method is the text up to the first blank, or the whole line when there is none.
  EXPECT_EQ(methodOf("REGISTER sip:example.org SIP/2.0"), "REGISTER");
  EXPECT_EQ(methodOf("ACK"), "ACK");
}

// ---------------------------------------------------------------- slots

class ChallengeSlotsTest : public ::testing::Test {
 protected:
  // Reads creds at the time of the call, so a test can change them before adding. A call may also
  // advance the stored count, so two calls in a row need not give the same header.
  std::optional<AuthorizationHeader> add(const std::string& method = "REGISTER") {
    return slots.addAuthorization(method, "sip:example.test", creds);
  }

  // The framework builds a new fixture object for each test, so the slots start out empty every
  // time.
  CDigestChallenges slots;
  // In order: user name, authorization name, password, domain, allowed realm. An empty
  // authorization name leaves the user name in use, and an empty allowed realm accepts whatever
  // realm the challenge names.
  DigestCredentials creds{"alice", "", "secret", "example.test", ""};
  // Has no cnonce or nc, as when a challenge is first received, so the first answer must make its
  // own cnonce and start at 1.
  const std::string kQopChallenge = "Digest realm=\"example.test\", nonce=\"abc123\", qop=\"auth\"";
};

TEST_F(ChallengeSlotsTest, EmptySlotsAddNothing) {
  EXPECT_TRUE(slots.empty());
  EXPECT_FALSE(add().has_value());
}

TEST_F(ChallengeSlotsTest, ProxySlotCountsUpWithNewCnonce) {
  ASSERT_TRUE(slots.store(ChallengeKind::Proxy, kQopChallenge));
  // The answer is built from the slot as it stands and the slot is advanced afterwards, so the
  // first request carries 1 and not 2.
  std::optional<AuthorizationHeader> first = add();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "Proxy-Authorization:");
  std::map<std::string, std::string> p1 = paramsOf(first->value);
  EXPECT_EQ(p1["nc"], "00000001");
  EXPECT_TRUE(isCnonce(p1["cnonce"]));
  EXPECT_EQ(namesOf(first->value).back(), "qop");
  EXPECT_EQ(p1["qop"], "auth");
  EXPECT_EQ(p1["response"], expectedResponse(p1, "secret", "REGISTER"));

  // The slot now holds the same fields, a new cnonce and a count of 2 ...
  DigestChallenge stored = parseChallenge(slots.slot(ChallengeKind::Proxy));
  EXPECT_EQ(stored.realm, "example.test");
  EXPECT_EQ(stored.nonce, "abc123");
  EXPECT_EQ(stored.nc, "00000002");
  EXPECT_TRUE(isCnonce(stored.cnonce));
  EXPECT_NE(stored.cnonce, p1["cnonce"]);

  // ... which the next request carries.
  std::map<std::string, std::string> p2 = paramsOf(add("INVITE")->value);
  // The count belongs to the nonce and not to the method: REGISTER used 1, so INVITE uses 2.
  EXPECT_EQ(p2["nc"], "00000002");
  // The cnonce saved in the slot is the one sent, not another new one.
  EXPECT_EQ(p2["cnonce"], stored.cnonce);
  EXPECT_EQ(p2["response"], expectedResponse(p2, "secret", "INVITE"));
  EXPECT_EQ(parseChallenge(slots.slot(ChallengeKind::Proxy)).nc, "00000003");
}

TEST_F(ChallengeSlotsTest, WwwSlotKeepsCountOne) {
  ASSERT_TRUE(slots.store(ChallengeKind::WWW, kQopChallenge));
  // Unlike the proxy slot, this one is not advanced by an answer. Each header gets a new cnonce
  // with count 1, and the stored text has to stay the same to the last character.
  const std::string before = slots.slot(ChallengeKind::WWW);
  std::string cnonce;
  for (int i = 0; i < 3; ++i) {
    std::optional<AuthorizationHeader> h = add();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->name, "Authorization:");
    std::map<std::string, std::string> p = paramsOf(h->value);
    EXPECT_EQ(p["nc"], "00000001");
    // In the first round this compares with an empty string; from the second round on it shows
    // that the cnonce changes between requests.
    EXPECT_NE(p["cnonce"], cnonce);
    cnonce = p["cnonce"];
  }
  EXPECT_EQ(slots.slot(ChallengeKind::WWW), before);
}

TEST_F(ChallengeSlotsTest, NoQopChallengeAndMissingRealm) {
  ASSERT_TRUE(slots.store(ChallengeKind::WWW, "Digest nonce=\"n2\""));
  // The challenge has no realm, so the domain is sent as the realm and also enters the hash. There
  // is no qop and so no random part, which allows a comparison with fixed text.
  creds.domain = "example.org";
  std::optional<AuthorizationHeader> h = slots.addAuthorization("INVITE", "sip:bob@example.org", creds);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->value,
            "Digest username=\"alice\",realm=\"example.org\",nonce=\"n2\",uri=\"sip:bob@example.org\","
            "response=\"271612d66a46816dbf6b7dc13ee45510\",algorithm=MD5");
}

TEST_F(ChallengeSlotsTest, MissingCredentialAddsNothingAndKeepsCount) {
  // Each row spoils one thing. The "user" row keeps an authorization name, which shows that this
  // name does not make up for a missing user name.
  const struct {
    const char* what;
    DigestCredentials creds;
    const char* method;
  } cases[] = {
      {"password", {"alice", "", "", "example.test", ""}, "REGISTER"},
      {"user", {"", "authname", "secret", "example.test", ""}, "REGISTER"},
      {"domain", {"alice", "", "secret", "", ""}, "REGISTER"},
      {"method", {"alice", "", "secret", "example.test", ""}, ""},
      {"other realm", {"alice", "", "secret", "example.test", "elsewhere.test"}, "REGISTER"},
  };
  for (const auto& c : cases) {
    CDigestChallenges s;
    // The proxy kind is used because a successful answer changes its slot. If a refused attempt
    // used up a count, the comparison with the earlier text would show it.
    s.store(ChallengeKind::Proxy, kQopChallenge);
    const std::string before = s.slot(ChallengeKind::Proxy);
    EXPECT_FALSE(s.addAuthorization(c.method, "sip:example.test", c.creds).has_value()) << c.what;
    EXPECT_EQ(s.slot(ChallengeKind::Proxy), before) << c.what;
  }
  // The counterpart of the "other realm" row: the same limit lets the challenge through when the
  // realm matches.
  creds.allowedRealm = "example.test";
  slots.store(ChallengeKind::Proxy, kQopChallenge);
  EXPECT_TRUE(add().has_value());
}

TEST_F(ChallengeSlotsTest, AuthorizationNameReplacesUserName) {
  creds.authorizationName = "alice-auth";
  slots.store(ChallengeKind::WWW, kQopChallenge);
  std::map<std::string, std::string> p = paramsOf(add()->value);
  EXPECT_EQ(p["username"], "alice-auth");
  // expectedResponse takes the username from the header, so a match proves that the authorization
  // name went into the hash as well as into the field.
  EXPECT_EQ(p["response"], expectedResponse(p, "secret", "REGISTER"));
}

TEST_F(ChallengeSlotsTest, WwwTakesPrecedenceOverProxy) {
  slots.store(ChallengeKind::Proxy, "Digest realm=\"proxy\",nonce=\"p\"");
  slots.store(ChallengeKind::WWW, "Digest realm=\"registrar\",nonce=\"w\"");
  // Both slots can be answered, yet one call gives one header, the one for the WWW slot.
  std::optional<AuthorizationHeader> h = add();
  EXPECT_EQ(h->name, "Authorization:");
  EXPECT_EQ(paramsOf(h->value)["realm"], "registrar");
}

TEST_F(ChallengeSlotsTest, NextnonceIsAnsweredInTheChallengesKind) {
  for (ChallengeKind kind : {ChallengeKind::WWW, ChallengeKind::Proxy}) {
    const char* header = kind == ChallengeKind::WWW ? "Authorization:" : "Proxy-Authorization:";
    CDigestChallenges s;
    s.store(kind, "Digest realm=\"example.test\",nonce=\"abc123\",opaque=\"op\",qop=\"auth\"");
    // Two answers first, so that in the proxy case the old nonce is already past count 1 when the
    // nextnonce arrives.
    s.addAuthorization("REGISTER", "sip:example.test", creds);
    s.addAuthorization("REGISTER", "sip:example.test", creds);
    ASSERT_TRUE(s.storeAuthenticationInfo("nextnonce=\"next1\", qop=auth, rspauth=\"aa\", "
                                          "cnonce=\"0123456789abcdef\", nc=00000001"));
    // The call above does not say which kind the nextnonce belongs to. The slots work it out
    // themselves, and it decides the header name of the next answer.
    EXPECT_EQ(s.infoKind(), kind);

    std::optional<AuthorizationHeader> h = s.addAuthorization("REGISTER", "sip:example.test", creds);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->name, header);
    std::map<std::string, std::string> p = paramsOf(h->value);
    EXPECT_EQ(p["nonce"], "next1");
    // The new nonce starts at 1 again, whatever count the old one had reached and whatever nc the
    // info text carried.
    EXPECT_EQ(p["nc"], "00000001");
    EXPECT_EQ(p["opaque"], "op");
    EXPECT_EQ(p["realm"], "example.test");
    EXPECT_EQ(p["response"], expectedResponse(p, "secret", "REGISTER"));
    // An answer from a nextnonce is counted up for both kinds, also for WWW, whose own slot would
    // have stayed at 1.
    EXPECT_EQ(paramsOf(s.addAuthorization("REGISTER", "sip:example.test", creds)->value)["nc"], "00000002");

    // A second nextnonce continues from the first, in the same kind.
    ASSERT_TRUE(s.storeAuthenticationInfo("nextnonce=\"next2\""));
    // This info text names only the nonce. The nc checked below is sent only with a qop, so the
    // qop must have been carried over from the first nextnonce.
    h = s.addAuthorization("REGISTER", "sip:example.test", creds);
    EXPECT_EQ(h->name, header);
    EXPECT_EQ(paramsOf(h->value)["nonce"], "next2");
    EXPECT_EQ(paramsOf(h->value)["nc"], "00000001");
  }
}

TEST_F(ChallengeSlotsTest, InfoWithoutNextnonceKeepsTheChallenge) {
  slots.store(ChallengeKind::WWW, kQopChallenge);
  add();
  // False means nothing was stored. The Info slot stays empty and the original challenge goes on
  // answering.
  EXPECT_FALSE(slots.storeAuthenticationInfo("qop=auth, rspauth=\"aa\""));
  EXPECT_FALSE(slots.storeAuthenticationInfo(""));
  EXPECT_EQ(slots.slot(ChallengeKind::Info), "");
  EXPECT_EQ(paramsOf(add()->value)["nonce"], "abc123");
}

TEST_F(ChallengeSlotsTest, NewChallengeSupersedesPendingNextnonce) {
  slots.store(ChallengeKind::WWW, kQopChallenge);
  add();
  ASSERT_TRUE(slots.storeAuthenticationInfo("nextnonce=\"next1\""));
  slots.store(ChallengeKind::WWW, "Digest realm=\"example.test\", nonce=\"again\", stale=true");
  // A real challenge empties the Info slot, so the next answer carries the nonce "again" and not
  // the pending "next1".
  EXPECT_EQ(slots.slot(ChallengeKind::Info), "");
  EXPECT_EQ(paramsOf(add()->value)["nonce"], "again");
}

// There is one flag for all slots, and each store sets it anew: the proxy challenge with
// stale=false clears what the WWW challenge had set. The value is read in any case and with or
// without quotes.
TEST_F(ChallengeSlotsTest, StaleFlagFollowsTheLastChallenge) {
  EXPECT_FALSE(slots.isStale());
  slots.store(ChallengeKind::WWW, "Digest realm=\"r\", nonce=\"n\", stale=TRUE");
  EXPECT_TRUE(slots.isStale());
  slots.store(ChallengeKind::Proxy, "Digest realm=\"r\", nonce=\"n\", stale=false");
  EXPECT_FALSE(slots.isStale());
  slots.store(ChallengeKind::Proxy, "Digest realm=\"r\", nonce=\"n\", stale=\"true\"");
  EXPECT_TRUE(slots.isStale());
  slots.clear();
  EXPECT_FALSE(slots.isStale());
  EXPECT_TRUE(slots.empty());
}

TEST_F(ChallengeSlotsTest, StoreChoosesTheMd5ChallengeOrNothing) {
  // With a list, the return value tells whether one of the challenges could be stored. The SHA-256
  // one comes first and is passed over.
  EXPECT_TRUE(slots.store(ChallengeKind::WWW, std::vector<std::string>{
                                                  "Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256",
                                                  "Digest realm=\"r\", nonce=\"md5\", algorithm=MD5"}));
  EXPECT_EQ(parseChallenge(slots.slot(ChallengeKind::WWW)).nonce, "md5");
  // A later unanswerable challenge replaces it: the old nonce is dead.
  EXPECT_FALSE(slots.store(ChallengeKind::WWW, "Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256"));
  // A store that returns false still empties its slot, so false does not mean that the earlier
  // challenge is kept.
  EXPECT_EQ(slots.slot(ChallengeKind::WWW), "");
  EXPECT_FALSE(add().has_value());
  EXPECT_FALSE(slots.store(ChallengeKind::Proxy, std::string(kMaxChallengeLength + 1, 'a')));
}

TEST_F(ChallengeSlotsTest, TracesNameTheHeaderAndMethod) {
  // Has to exist before the calls whose traces are counted.
  halvek::testing::TraceCapture capture;
  slots.store(ChallengeKind::WWW, kQopChallenge);
  add("REGISTER");
  // Without this the WWW slot would still be filled and would be answered first, so the INVITE
  // trace would name the wrong header.
  slots.clear();
  slots.store(ChallengeKind::Proxy, kQopChallenge);
  add("INVITE");
  // From here the answer comes from the Info slot: the trace says "for info:" while the header
  // name remains that of the proxy challenge.
  slots.storeAuthenticationInfo("nextnonce=\"n\"");
  add("BYE");
  EXPECT_EQ(capture.countNested("Adding 'Authorization:' for: 'REGISTER' method."), 1) << capture.text();
  EXPECT_EQ(capture.countNested("Adding 'Proxy-Authorization:' for: 'INVITE' method."), 1) << capture.text();
  EXPECT_EQ(capture.countNested("Adding 'Proxy-Authorization:' for info: 'BYE' method."), 1) << capture.text();
  // The password from creds must not turn up anywhere in the captured traces.
  EXPECT_EQ(capture.text().find("secret"), std::string::npos);
}

// ---------------------------------------------------------------- parsing

TEST(ChallengeParseTest, Table) {
  // The qop column holds the single value chosen, not the list offered, and is empty both for a
  // missing qop and for an empty one. A Digest challenge that cannot be answered, as with SHA-256,
  // still gives its fields, while another scheme gives none.
  const struct {
    const char* text;
    bool answerable;
    const char* realm;
    const char* nonce;
    const char* opaque;
    const char* qop;
    bool stale;
  } cases[] = {
      {"Digest realm=\"r\", nonce=\"n\"", true, "r", "n", "", "", false},
      // Scheme and names in any case, blanks optional.
      {"digest REALM=\"r\",Nonce=\"n\",QOP=\"auth\"", true, "r", "n", "", "auth", false},
      {"DIGEST   realm = \"r\" ,  nonce= n  ", true, "r", "n", "", "", false},
      // Commas and escapes inside quoted strings.
      {"Digest realm=\"a,b\", nonce=\"n\", opaque=\"x,\\\"y\\\\z\"", true, "a,b", "n", "x,\"y\\z", "", false},
      // "nonce" is a whole name, never part of nextnonce or cnonce.
      {"Digest nextnonce=\"next\", cnonce=\"c\", realm=\"r\", nonce=\"real\"", true, "r", "real", "", "", false},
      {"Digest cnonce=\"c\", realm=\"r\"", false, "r", "", "", "", false},
      // qop lists: auth preferred, else the first; unquoted accepted.
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", true, "r", "n", "", "auth", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", true, "r", "n", "", "auth-int", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=AUTH", true, "r", "n", "", "auth", false},
      {"Digest realm=\"r\", nonce=\"n\", qop=\"\"", true, "r", "n", "", "", false},
      // Algorithms.
      {"Digest realm=\"r\", nonce=\"n\", algorithm=md5", true, "r", "n", "", "", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=\"MD5\"", true, "r", "n", "", "", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", false, "r", "n", "", "", false},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", false, "r", "n", "", "", false},
      // Stale.
      {"Digest realm=\"r\", nonce=\"n\", stale=TRUE", true, "r", "n", "", "", true},
      {"Digest realm=\"r\", nonce=\"n\", stale=\"true\"", true, "r", "n", "", "", true},
      {"Digest realm=\"r\", nonce=\"n\", stale=false", true, "r", "n", "", "", false},
      // The first of a repeated name counts.
      {"Digest realm=\"r1\", realm=\"r2\", nonce=\"n\"", true, "r1", "n", "", "", false},
      // Not Digest.
      {"Basic realm=\"r\"", false, "", "", "", "", false},
      {"Digestive realm=\"r\", nonce=\"n\"", false, "", "", "", "", false},
  };
  for (const auto& c : cases) {
    DigestChallenge d = parseChallenge(c.text);
    EXPECT_EQ(d.answerable(), c.answerable) << c.text;
    EXPECT_EQ(d.realm, c.realm) << c.text;
    EXPECT_EQ(d.nonce, c.nonce) << c.text;
    EXPECT_EQ(d.opaque, c.opaque) << c.text;
    EXPECT_EQ(d.qop(), c.qop) << c.text;
    EXPECT_EQ(d.stale, c.stale) << c.text;
    // The canonical text parses back to the same fields.
    if (d.valid) {
      // Writing must put back the escapes that parsing removed. The opaque read as x,"y\z has to
      // be quoted again, or its quote would end the value early on the second reading.
      DigestChallenge again = parseChallenge(d.text());
      EXPECT_EQ(again.realm, d.realm);
      EXPECT_EQ(again.nonce, d.nonce);
      EXPECT_EQ(again.opaque, d.opaque);
      EXPECT_EQ(again.qop(), d.qop());
      EXPECT_EQ(again.stale, d.stale);
    }
  }
}

TEST(ChallengeParseTest, MalformedInputsAreInvalid) {
  // One bad part spoils the whole challenge, even when a good realm came before it. Among the rows
  // are an unclosed quote, a closing quote lost to a backslash, a missing name or value, text
  // right after a closing quote, and a line break inside quotes.
  const char* cases[] = {
      "",
      "Digest",
      "Digest ",
      "Digest,realm=\"r\",nonce=\"n\"",
      "Digest realm=\"r\", nonce=\"n",
      "Digest realm=\"r\", nonce=\"n\\",
      "Digest realm=\"r\", nonce=",
      "Digest realm=\"r\", nonce=\"n\"junk",
      "Digest realm=\"r\", =\"n\"",
      "Digest realm=\"r\", nonce=\"n\r\nX: y\"",
      "Digest realm=\"r\", nonce=n\"x",
      "Digest ;;;",
      "\"Digest\" realm=\"r\", nonce=\"n\"",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parseChallenge(text).valid) << '"' << text << '"';
  }
  // Well formed apart from its size: the nonce alone fills the limit and the text around it goes
  // past.
  std::string longValue = "Digest realm=\"r\", nonce=\"" + std::string(kMaxChallengeLength, 'n') + "\"";
  EXPECT_FALSE(parseChallenge(longValue).valid);
  EXPECT_EQ(chooseChallenge({longValue}), "");
}

TEST(ChallengeParseTest, ChooseChallenge) {
  // The first challenge that can be answered wins, in the order given. A missing algorithm counts
  // as MD5, which is why "none" is chosen ahead of the one that names MD5.
  const struct {
    std::vector<std::string> values;
    const char* nonce;  // of the chosen one; "" when none
  } cases[] = {
      {{"Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256", "Digest realm=\"r\", nonce=\"md5\", algorithm=MD5"},
       "md5"},
      {{"Digest realm=\"r\", nonce=\"none\"", "Digest realm=\"r\", nonce=\"md5\", algorithm=MD5"}, "none"},
      // Several challenges in one value.
      {{"Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256, Digest realm=\"r\", nonce=\"md5\""}, "md5"},
      {{"Basic realm=\"r\", Digest realm=\"r\", nonce=\"d\", qop=\"auth\""}, "d"},
      {{"Digest realm=\"r\", nonce=\"sha\", algorithm=SHA-256"}, ""},
      {{"Basic realm=\"r\""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string chosen = chooseChallenge(c.values);
    // When nothing is chosen the text is empty and parses to an empty nonce, so the same
    // comparison serves those rows. The check below it makes sure that the text itself is empty.
    EXPECT_EQ(parseChallenge(chosen).nonce, c.nonce) << chosen;
    EXPECT_EQ(chosen.empty(), *c.nonce == '\0');
  }
  std::vector<DigestChallenge> all =
      parseChallenges("Digest realm=\"a\", nonce=\"1\", qop=\"auth\", Digest realm=\"b\", nonce=\"2\"");
  // Commas separate parameters as well as challenges, so the parser has to see the second "Digest"
  // as a new start. Stopping here on a wrong count keeps the indexing below within range.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].realm, "a");
  EXPECT_EQ(all[0].qop(), "auth");
  EXPECT_EQ(all[1].realm, "b");
}

TEST(ChallengeParseTest, RandomInputNeverCrashes) {
  // The seed is fixed, and the engine's output is set by the C++ standard, so a failing round can
  // be repeated. Changing the number of draws in one round changes all the texts after it.
  std::mt19937 rng(20261213);
  // Holds the letters of the known names and also the characters that steer parsing: quotes, a
  // backslash, commas, equals signs, blanks, line breaks, a control byte and a byte outside ASCII.
  const std::string alphabet = "Digest realm=\"nonce,qop\\auth-int \tnextnonce=cnonce=nc=stale=true\r\n\x01\xff";
  const std::string seeds[] = {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", opaque=\"o\"",
                               "nextnonce=\"x\", qop=auth, nc=00000001, cnonce=\"c\""};
  // Shared by all rounds, so each store and answer also meets whatever state the earlier rounds
  // left.
  CDigestChallenges slots;
  DigestCredentials creds{"alice", "", "pw", "d.test", ""};
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      // A mutated well-formed value.
      text = seeds[i % 4 / 2];
      for (int m = 0; m < 3; ++m) {
        // The added 1 allows a position at the very end and keeps the divisor above zero when an
        // earlier cut has emptied the text. Inserting at the end is allowed; erasing there is
        // skipped by the check below.
        size_t pos = rng() % (text.size() + 1);
        switch (rng() % 3) {
          case 0: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
          case 1: if (pos < text.size()) text.erase(pos, 1); break;
          default: text = text.substr(0, pos); break;
        }
      }
    } else {
      // Pure noise of 0 to 79 characters, the empty text included.
      size_t length = rng() % 80;
      for (size_t k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    }
    DigestChallenge c = parseChallenge(text);
    (void)c.text();
    (void)parseAuthParams(text);
    std::string value = buildAuthorizationValue("alice", "pw", "INVITE", "sip:x", "d", text);
    // Whatever the challenge held, a built value must stay on one line. A refusal gives an empty
    // string, which passes too.
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << text;
    (void)advanceNonceCount(text);
    (void)rewriteAuthenticationInfo(text, text);
    // The kind runs through 0, 1 and 2 while the text alternates between mutated and random, so
    // within six rounds each kind meets both sorts.
    slots.store(static_cast<ChallengeKind>(i % 3), text);
    std::optional<AuthorizationHeader> h = slots.addAuthorization("INVITE", "sip:x", creds);
    if (h) {
      // The same one-line rule for the slots' own path, where the answer may come from a challenge
      // stored in an earlier round.
      EXPECT_EQ(h->value.find_first_of("\r\n"), std::string::npos);
    }
  }
}
