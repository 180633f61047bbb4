// The SIP library, loaded as the program loads it, registering at SIPp
// playing a scripted registrar on 127.0.0.1: digest answers that SIPp
// verifies itself, a wrong password, 423 with Min-Expires, refusals, and
// calls that come while the account refreshes its registration. Beside
// SIPp's own checks, the REGISTERs it logged are compared here.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint32_t kMessage = 0x8001;
constexpr const char* kScenarioDir = QX_SIPP_SCENARIO_DIR;
constexpr int kSippTimeoutSeconds = 15;

// The library, bound by name as the program binds it.
struct Halvek : qxtest::HalvekLibrary {
  bool load(std::string* error) { return HalvekLibrary::load(QX_HALVEK_PATH, error); }
};

// ---- SIPp's message log ----

struct LoggedMessage {
  bool received = false;
  std::string startLine;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), trimmed; nullopt if absent.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
  std::string text() const {
    std::string out = startLine + "\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\n";
    return out;
  }
};

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The messages of a -trace_msg file: blocks opened by a line of dashes,
// then "UDP message received|sent ...", a blank line and the message.
std::vector<LoggedMessage> parseSippMessages(const std::string& text) {
  std::vector<LoggedMessage> out;
  std::istringstream in(text);
  std::string line;
  enum { kOutside, kBanner, kStart, kHeaders, kBody } state = kOutside;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("----------------", 0) == 0) {
      out.emplace_back();
      state = kBanner;
      continue;
    }
    switch (state) {
      case kOutside:
      case kBody:
        break;
      case kBanner:
        if (line.find("message received") != std::string::npos) out.back().received = true;
        if (line.empty()) state = kStart;
        break;
      case kStart:
        if (!line.empty()) {
          out.back().startLine = line;
          state = kHeaders;
        }
        break;
      case kHeaders: {
        if (line.empty()) {
          state = kBody;
          break;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) break;
        out.back().headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        break;
      }
    }
  }
  return out;
}

std::vector<LoggedMessage> receivedRegisters(const std::vector<LoggedMessage>& all) {
  std::vector<LoggedMessage> out;
  for (const LoggedMessage& m : all) {
    if (m.received && m.startLine.rfind("REGISTER ", 0) == 0) out.push_back(m);
  }
  return out;
}

// One parameter of a header: `name=value` or `name="value"`, unquoted;
// nullopt if absent. The name must follow the start, a blank, ',' or ';'.
std::optional<std::string> param(const std::optional<std::string>& header, const std::string& name) {
  if (!header) return std::nullopt;
  const std::regex re("(^|[ ,;])" + name + "\\s*=\\s*(\"([^\"]*)\"|([^ ,;\"]*))", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(*header, m, re)) return std::nullopt;
  return m[3].matched ? m[3].str() : m[4].str();
}

long cseqNumber(const LoggedMessage& m) {
  const auto cseq = m.header("CSeq");
  return cseq ? std::strtol(cseq->c_str(), nullptr, 10) : -1;
}

// The REGISTERs of one registration: same Call-ID and From tag, CSeq one up
// each time, a new branch each time (every one is a new transaction).
void expectOneRegistrationDialog(const std::vector<LoggedMessage>& regs) {
  ASSERT_FALSE(regs.empty());
  const LoggedMessage& first = regs.front();
  ASSERT_TRUE(first.header("Call-ID")) << first.text();
  ASSERT_TRUE(param(first.header("From"), "tag")) << first.text();
  std::vector<std::string> branches;
  for (size_t i = 0; i < regs.size(); ++i) {
    SCOPED_TRACE("REGISTER #" + std::to_string(i + 1) + "\n" + regs[i].text());
    EXPECT_EQ(regs[i].startLine, "REGISTER sip:example.test SIP/2.0");
    EXPECT_EQ(regs[i].header("Call-ID"), first.header("Call-ID"));
    EXPECT_EQ(param(regs[i].header("From"), "tag"), param(first.header("From"), "tag"));
    EXPECT_EQ(param(regs[i].header("To"), "tag"), std::nullopt);
    EXPECT_NE(regs[i].header("From").value_or("").find("<sip:alice@example.test>"), std::string::npos);
    EXPECT_NE(regs[i].header("To").value_or("").find("<sip:alice@example.test>"), std::string::npos);
    EXPECT_EQ(regs[i].header("CSeq"), std::to_string(cseqNumber(first) + static_cast<long>(i)) + " REGISTER");
    const auto branch = param(regs[i].header("Via"), "branch");
    ASSERT_TRUE(branch);
    EXPECT_EQ(branch->rfind("z9hG4bK", 0), 0u) << *branch;
    EXPECT_EQ(std::count(branches.begin(), branches.end(), *branch), 0) << "branch reused: " << *branch;
    branches.push_back(*branch);
  }
}

// ---- the fixture ----

std::string randomHex(size_t digits) {
  std::random_device rd;
  std::string out;
  while (out.size() < digits) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", rd());
    out += buf;
  }
  return out.substr(0, digits);
}


class SippRegistrar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    m_sipp.setTimeout(seconds(kSippTimeoutSeconds));
    std::string error;
    ASSERT_TRUE(sip.load(&error)) << error;
    sip.sipSetNotificationMessage(posts.window(), kMessage);
    sip.sipSetUserAgent("QuorixTest/1");
  }

  void TearDown() override {
    // The library first: a registered account says goodbye to a live SIPp.
    if (sip.loaded()) sip.sipShutdown();
    m_sipp.stop();
    if (HasFailure()) {
      std::cout << "--- notifications:";
      for (const auto& p : posts.seen()) std::cout << " (" << p.first << ", " << p.second << ")";
      std::cout << "\n";
      m_sipp.dump();
    }
  }

  // Starts SIPp as the registrar with the scenario and waits until it listens.
  bool startSipp(const std::string& scenario, const std::vector<std::string>& keys) {
    std::vector<std::string> extra = {"-m", "1", "-recv_timeout", "8000"};
    extra.insert(extra.end(), keys.begin(), keys.end());
    std::string error;
    if (!m_sipp.start(scenario, extra, &error)) {
      ADD_FAILURE() << error;
      return false;
    }
    m_port = m_sipp.port();
    return true;
  }

  // SIPp's exit status once its one call ended (0: as the scenario expects).
  int sippStatus() {
    const int status = m_sipp.status();
    if (status == -1) ADD_FAILURE() << "sipp overran its limit";
    return status;
  }

  std::vector<LoggedMessage> registers() {
    return receivedRegisters(parseSippMessages(m_sipp.log("sipp.msg")));
  }

  void* account(const char* password) {
    const std::string port = std::to_string(m_port);
    // PCMU and PCMA by their codec ids: the callers offer PCMU, and a call
    // with no codec in common never rings.
    void* handle = sip.sipCreateAccount("127.0.0.1", port.c_str(), "alice", password, "example.test", "alice",
                                        nullptr, 7, "70 0", "");
    // The Contact names 127.0.0.1, where SIPp answers.
    EXPECT_TRUE(sip.sipSetAccountUseExternalAddress(handle, false));
    return handle;
  }

  std::string ourContact() { return std::string("<sip:alice@127.0.0.1:") + sip.sipGetLocalSIPPort() + ">"; }

  // Waits for the first post of state, giving up early on an error post
  // (unless that is the state waited for); its lParam, 0 when none came.
  intptr_t waitPost(int state, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
      for (const auto& post : posts.seen()) {
        if (post.first == state) return post.second;
        if (post.first == SIP_NOTIFY_STATE_REGISTER_ERROR) return 0;
      }
      if (std::chrono::steady_clock::now() >= end) return 0;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  size_t postsOf(int state) {
    const auto seen = posts.seen();
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == state; }));
  }

  // Registers alice and expects REGISTERED for this account.
  void expectRegistered(void* alice) {
    ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
    const intptr_t post = waitPost(SIP_NOTIFY_STATE_REGISTERED);
    ASSERT_NE(post, 0) << "no REGISTERED post";
    EXPECT_EQ(sip.sipGetAccountHandle(reinterpret_cast<void*>(post)), alice);
    EXPECT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERED);
  }
  // Registers alice and expects REGISTER_ERROR for this account.
  void expectRegisterError(void* alice) {
    ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
    const intptr_t post = waitPost(SIP_NOTIFY_STATE_REGISTER_ERROR);
    ASSERT_NE(post, 0) << "no REGISTER_ERROR post";
    EXPECT_EQ(sip.sipGetAccountHandle(reinterpret_cast<void*>(post)), alice);
    EXPECT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_UNREGISTERED);
  }
  // Unregisters alice and expects UNREGISTERED, the registrar agreeing.
  void expectUnregistered(void* alice) {
    ASSERT_TRUE(sip.sipUnregisterAccount(alice));
    ASSERT_NE(waitPost(SIP_NOTIFY_STATE_UNREGISTERED), 0) << "no UNREGISTERED post";
    EXPECT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_UNREGISTERED);
  }
  // A first REGISTER as sent before any challenge.
  void expectPlainFirstRegister(const LoggedMessage& r) {
    SCOPED_TRACE(r.text());
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("Contact"), ourContact());
    EXPECT_EQ(r.header("Expires"), "3600");
  }
  void expectDeregistrationOfAll(const LoggedMessage& r) {
    SCOPED_TRACE(r.text());
    EXPECT_EQ(r.header("Contact"), "*");
    EXPECT_EQ(r.header("Expires"), "0");
  }

  Halvek sip;
  qxtest::NotificationWindow posts;
  qxtest::Sipp m_sipp;
  uint16_t m_port = 0;
};

// ---- digest answers, verified by SIPp ----

struct DigestCase {
  const char* name;
  const char* challenge;  // parameters after realm and nonce
  bool qop;               // the answer must carry qop=auth, nc and cnonce
  const char* opaque;     // to be echoed; null when the challenge has none
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DigestRegistration : public SippRegistrar, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestRegistration, AnswersTheChallengeRegistersAndUnregistersAll) {
  const DigestCase c = GetParam();
  const std::string nonce = randomHex(24);
  ASSERT_TRUE(startSipp("registrar_digest", {"-key", "nonce", nonce, "-key", "challenge", c.challenge}));
  void* alice = account("secret");
  ASSERT_NE(alice, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectRegistered(alice));
  ASSERT_NO_FATAL_FAILURE(expectUnregistered(alice));
  EXPECT_EQ(sippStatus(), 0) << "sipp saw a bad digest answer or an unexpected REGISTER";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 0u);
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTERED), 1u);

  const auto regs = registers();
  ASSERT_EQ(regs.size(), 3u);
  expectOneRegistrationDialog(regs);
  expectPlainFirstRegister(regs[0]);
  expectDeregistrationOfAll(regs[2]);

  const LoggedMessage& answer = regs[1];
  SCOPED_TRACE(answer.text());
  EXPECT_EQ(answer.header("Contact"), ourContact());
  EXPECT_EQ(answer.header("Expires"), "3600");
  const auto auth = answer.header("Authorization");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->rfind("Digest ", 0), 0u);
  EXPECT_EQ(param(auth, "username"), "alice");
  EXPECT_EQ(param(auth, "realm"), "example.test");
  EXPECT_EQ(param(auth, "nonce"), nonce);
  EXPECT_EQ(param(auth, "uri"), "sip:example.test");
  EXPECT_TRUE(std::regex_match(param(auth, "response").value_or(""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(param(auth, "algorithm").value_or("MD5"), "MD5");
  EXPECT_EQ(param(auth, "opaque"), c.opaque ? std::optional<std::string>(c.opaque) : std::nullopt);
  if (c.qop) {
    EXPECT_EQ(param(auth, "qop"), "auth");
    EXPECT_EQ(param(auth, "nc"), "00000001");
    EXPECT_FALSE(param(auth, "cnonce").value_or("").empty());
  } else {
    EXPECT_EQ(param(auth, "qop"), std::nullopt);
    EXPECT_EQ(param(auth, "nc"), std::nullopt);
    EXPECT_EQ(param(auth, "cnonce"), std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    sipp, DigestRegistration,
    ::testing::Values(DigestCase{"QopAuth", ", qop=\"auth\"", true, nullptr},
                      DigestCase{"NoQop", "", false, nullptr},
                      // Both offered: auth is the one without a body hash.
                      DigestCase{"QopAuthOrAuthIntWithOpaque",
                                 ", qop=\"auth,auth-int\", algorithm=MD5, opaque=\"qx-Op4que\"", true,
                                 "qx-Op4que"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals ----

TEST_F(SippRegistrar, WrongPasswordIsAnErrorWithoutAThirdRegister) {
  const std::string nonce = randomHex(24);
  ASSERT_TRUE(startSipp("registrar_wrong_password", {"-key", "nonce", nonce}));
  void* alice = account("not-secret");
  ASSERT_NO_FATAL_FAILURE(expectRegisterError(alice));
  // SIPp waits 1.5 s for a third REGISTER and fails if one comes.
  EXPECT_EQ(sippStatus(), 0) << "the digest answer verified, or a third REGISTER came";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTERED), 0u);
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 1u);

  const auto regs = registers();
  ASSERT_EQ(regs.size(), 2u);
  expectOneRegistrationDialog(regs);
  expectPlainFirstRegister(regs[0]);
  EXPECT_EQ(param(regs[1].header("Authorization"), "nonce"), nonce) << regs[1].text();
}

TEST_F(SippRegistrar, IntervalTooBriefIsRetriedWithMinExpires) {
  ASSERT_TRUE(startSipp("registrar_too_brief", {}));
  void* alice = account("secret");
  ASSERT_NO_FATAL_FAILURE(expectRegistered(alice));
  ASSERT_NO_FATAL_FAILURE(expectUnregistered(alice));
  EXPECT_EQ(sippStatus(), 0) << "the retry did not ask for 7200 s, or the de-registration was wrong";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 0u);

  const auto regs = registers();
  ASSERT_EQ(regs.size(), 3u);
  expectOneRegistrationDialog(regs);
  expectPlainFirstRegister(regs[0]);
  EXPECT_EQ(regs[1].header("Expires"), "7200") << regs[1].text();
  EXPECT_EQ(regs[1].header("Contact"), ourContact()) << regs[1].text();
  expectDeregistrationOfAll(regs[2]);
}

TEST_F(SippRegistrar, RepeatedIntervalTooBriefIsAnError) {
  ASSERT_TRUE(startSipp("registrar_too_brief_again", {}));
  void* alice = account("secret");
  ASSERT_NO_FATAL_FAILURE(expectRegisterError(alice));
  // SIPp waits 1 s for a third REGISTER and fails if one comes.
  EXPECT_EQ(sippStatus(), 0) << "the retry did not ask for 7200 s, or a third REGISTER came";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTERED), 0u);
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 1u);
  const auto regs = registers();
  ASSERT_EQ(regs.size(), 2u);
  expectOneRegistrationDialog(regs);
  EXPECT_EQ(regs[1].header("Expires"), "7200") << regs[1].text();
}

TEST_F(SippRegistrar, StaleNonceIsAnsweredAgainWithTheNewNonce) {
  const std::string nonce = randomHex(24);
  ASSERT_TRUE(startSipp("registrar_stale", {"-key", "nonce", nonce}));
  void* alice = account("secret");
  ASSERT_NO_FATAL_FAILURE(expectRegistered(alice));
  ASSERT_NO_FATAL_FAILURE(expectUnregistered(alice));
  EXPECT_EQ(sippStatus(), 0) << "sipp saw a bad digest answer or an unexpected REGISTER";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 0u);

  const auto regs = registers();
  ASSERT_EQ(regs.size(), 4u);
  expectOneRegistrationDialog(regs);
  expectPlainFirstRegister(regs[0]);
  const auto first = regs[1].header("Authorization");
  const auto second = regs[2].header("Authorization");
  EXPECT_EQ(param(first, "nonce"), nonce) << regs[1].text();
  EXPECT_EQ(param(second, "nonce"), nonce + "s2") << regs[2].text();
  // A new nonce counts from one again, with a fresh cnonce.
  EXPECT_EQ(param(second, "nc"), "00000001") << regs[2].text();
  EXPECT_NE(param(second, "cnonce"), param(first, "cnonce")) << regs[2].text();
  expectDeregistrationOfAll(regs[3]);
}

struct RefusalCase {
  const char* code;  // registrar_refuse_<code>.xml answers with it
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.code; }

class RefusedRegistration : public SippRegistrar, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRegistration, FinalRefusalIsAnErrorWithoutARetry) {
  const RefusalCase c = GetParam();
  ASSERT_TRUE(startSipp(std::string("registrar_refuse_") + c.code, {}));
  void* alice = account("secret");
  ASSERT_NO_FATAL_FAILURE(expectRegisterError(alice));
  // SIPp waits 1 s for another REGISTER and fails if one comes.
  EXPECT_EQ(sippStatus(), 0) << "a REGISTER followed the refusal";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTERED), 0u);
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 1u);
  const auto regs = registers();
  ASSERT_EQ(regs.size(), 1u);
  expectPlainFirstRegister(regs[0]);
}

INSTANTIATE_TEST_SUITE_P(sipp, RefusedRegistration,
                         ::testing::Values(RefusalCase{"403"}, RefusalCase{"404"}, RefusalCase{"503"},
                                           // The ends of the range: a redirect and a global refusal.
                                           RefusalCase{"302"}, RefusalCase{"603"}),
                         [](const auto& info) { return std::string(info.param.code); });

// A 405 to a REGISTER whose Via names our local address is retried only
// when an external address is known to try instead. None is known here
// (no STUN server): a retry would send the same REGISTER and draw the same
// 405, again and again.
TEST_F(SippRegistrar, MethodNotAllowedWithoutAnExternalAddressIsNotRepeated) {
  ASSERT_TRUE(startSipp("registrar_refuse_405", {}));
  void* alice = account("secret");
  ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
  // SIPp waits 1 s for another REGISTER and fails if one comes.
  EXPECT_EQ(sippStatus(), 0) << "a REGISTER followed the 405";
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTERED), 0u);
  const auto regs = registers();
  ASSERT_FALSE(regs.empty());
  expectPlainFirstRegister(regs[0]);
  // The transaction may send its REGISTER again; a new one has a new branch.
  for (const LoggedMessage& r : regs) {
    EXPECT_EQ(param(r.header("Via"), "branch"), param(regs[0].header("Via"), "branch")) << r.text();
    EXPECT_EQ(r.header("CSeq"), regs[0].header("CSeq")) << r.text();
  }
}

// ---- calls while the account refreshes ----

// One SIPp is registrar and caller at once, as a registrar with its proxy:
// its out-of-call scenario (registrar_holding) grants alice 11 s, so she
// refreshes every second, and holds each of her refreshes twice:
// the first REGISTER until a caller has rung her, then challenged; the
// answered REGISTER until the next caller has rung, then granted. The
// callers (caller_during_refresh) ring from the registrar's address, each
// in its turn, and cancel once it rings. A refusal fails SIPp's call.
// The second row holds the first registration as well: a registrar saves
// the binding before its 200 reaches us, and calls may come meanwhile.
class CallsDuringRefresh : public SippRegistrar, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr int kRefreshes = 3;
  void SetUp() override {
    // The calls ring on the virtual sound card: silent, no files.
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    for (const char* name : {qx::kVirtualMicEnv, qx::kVirtualSpeakerEnv, qx::kVirtualRingEnv}) ::unsetenv(name);
    SippRegistrar::SetUp();
  }
};

TEST_P(CallsDuringRefresh, EveryCallRingsWhileTheRefreshWaitsForItsChallengeAndItsGrant) {
  if (IsSkipped()) return;
  const bool holdFirst = GetParam();
  const std::string nonce = randomHex(24);
  const int heldRegistrations = kRefreshes + (holdFirst ? 1 : 0);
  const int calls = 2 * heldRegistrations;
  std::string error;
  m_sipp.setTimeout(seconds(60));
  // SIPp calls us from where it registers us; the turns it keeps itself.
  ASSERT_TRUE(m_sipp.start(
      "caller_during_refresh",
      {"-oocsf", std::string(kScenarioDir) + "/registrar_holding.xml", "-key", "nonce", nonce, "-key", "refreshes",
       std::to_string(kRefreshes), "-key", "holdfirst", holdFirst ? "1" : "0", "-s", "alice", "-m",
       std::to_string(calls), "-r", "50", "-recv_timeout", "20000"},
      &error, std::string("127.0.0.1:") + sip.sipGetLocalSIPPort()))
      << error;
  m_port = m_sipp.port();
  void* alice = account("secret");
  ASSERT_NE(alice, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectRegistered(alice));

  // Each call is reported and ends with its CANCEL; the last refresh is
  // granted for an hour, so no other REGISTER crosses the de-registration.
  const auto end = std::chrono::steady_clock::now() + seconds(45);
  while ((postsOf(SIP_NOTIFY_STATE_DISCONNECTED) < static_cast<size_t>(calls) ||
          postsOf(SIP_NOTIFY_STATE_REGISTERED) < static_cast<size_t>(1 + kRefreshes)) &&
         std::chrono::steady_clock::now() < end && m_sipp.running()) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_INCOMING_CALL), static_cast<size_t>(calls));
  EXPECT_EQ(postsOf(SIP_NOTIFY_STATE_REGISTER_ERROR), 0u);
  ASSERT_NO_FATAL_FAILURE(expectUnregistered(alice));
  EXPECT_EQ(sippStatus(), 0) << "a call was refused, or a digest answer was wrong";

  // Every INVITE went out while a REGISTER of alice waited for its answer:
  // one per refresh before its challenge, one after it before the grant.
  const auto log = parseSippMessages(m_sipp.log("sipp.msg"));
  std::optional<LoggedMessage> held;  // the REGISTER waiting for our answer
  int beforeChallenge = 0, beforeGrant = 0, refused = 0;
  for (const LoggedMessage& m : log) {
    const std::string cseq = m.header("CSeq").value_or("");
    if (m.received && m.startLine.rfind("REGISTER ", 0) == 0) {
      held = m;
    } else if (!m.received && m.startLine.rfind("SIP/2.0 ", 0) == 0 && cseq.find("REGISTER") != std::string::npos) {
      held.reset();
    } else if (!m.received && m.startLine.rfind("INVITE ", 0) == 0) {
      if (!held) {
        ADD_FAILURE() << "an INVITE while no REGISTER waited:\n" << m.text();
      } else if (held->header("Authorization")) {
        ++beforeGrant;
      } else {
        ++beforeChallenge;
      }
    } else if (m.received && m.startLine.rfind("SIP/2.0 ", 0) == 0 && cseq.find("INVITE") != std::string::npos) {
      const int status = std::atoi(m.startLine.c_str() + 8);
      if (status >= 300 && status != 487) ++refused;
    }
  }
  EXPECT_EQ(beforeChallenge, heldRegistrations);
  EXPECT_EQ(beforeGrant, heldRegistrations);
  EXPECT_EQ(refused, 0);
  // The registration, the refreshes and the de-registration, two
  // REGISTERs each but the last, all in one dialog; a REGISTER held long
  // on a loaded machine may have come again (the same branch).
  std::vector<LoggedMessage> regs;
  for (const LoggedMessage& r : registers()) {
    const auto branch = param(r.header("Via"), "branch");
    if (std::none_of(regs.begin(), regs.end(),
                     [&](const LoggedMessage& seen) { return param(seen.header("Via"), "branch") == branch; }))
      regs.push_back(r);
  }
  EXPECT_EQ(regs.size(), static_cast<size_t>(2 + 2 * kRefreshes + 1));
  expectOneRegistrationDialog(regs);
}

INSTANTIATE_TEST_SUITE_P(Registrations, CallsDuringRefresh, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "FirstRegistrationToo" : "RefreshesOnly";
                         });

// ---- a binding left behind ----

// The registrar refuses a refresh (as when the network went and the
// refresh met none): its binding stays until it runs out. The application
// rebuilds the library (shutdown, a new account), as it does when the
// network comes back. The shutdown removes the binding the registrar still
// holds, with Expires 0 and a digest answer SIPp verifies; the new account
// then registers. Before, the shutdown sent nothing for an account that
// was not registered, and the old binding stayed beside the new one.
TEST_F(SippRegistrar, TheShutdownRemovesABindingARefusedRefreshLeftBehind) {
  const std::string nonce = randomHex(24);
  ASSERT_TRUE(startSipp("registrar_left_behind", {"-key", "nonce", nonce}));
  void* alice = account("secret");
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(sip.sipSetDeregisterAllContacts(alice, false));
  ASSERT_NO_FATAL_FAILURE(expectRegistered(alice));
  // A new interval refreshes at once; the registrar refuses it.
  sip.sipSetPreferredRegisterInterval(alice, 60);
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTER_ERROR));
  ASSERT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_UNREGISTERED);

  // The registrar takes the next REGISTER only once it answered the
  // removal: the new account's registration shows the shutdown waited.
  sip.sipShutdown();
  posts.clear();
  void* again = account("secret");
  ASSERT_NE(again, nullptr);
  ASSERT_NO_FATAL_FAILURE(expectRegistered(again));
  EXPECT_EQ(sippStatus(), 0) << "sipp saw a bad digest answer or an unexpected REGISTER";

  const auto regs = registers();
  ASSERT_EQ(regs.size(), 7u);
  EXPECT_EQ(regs[2].header("Expires"), "3600") << "the refused refresh\n" << regs[2].text();
  for (size_t i : {size_t{3}, size_t{4}}) {
    SCOPED_TRACE(regs[i].text());
    EXPECT_EQ(regs[i].header("Contact"), ourContact());
    EXPECT_EQ(regs[i].header("Expires"), "0");
  }
  EXPECT_EQ(regs[3].header("Authorization"), std::nullopt);
  EXPECT_EQ(param(regs[4].header("Authorization"), "nonce"), nonce + "r");
  for (size_t i : {size_t{5}, size_t{6}}) EXPECT_EQ(regs[i].header("Expires"), "3600") << regs[i].text();
  EXPECT_EQ(param(regs[6].header("Authorization"), "nonce"), nonce + "n");
}

// The registrar binds alice but its 200 never reaches her (lost, or still
// on its way when the network moves and the application rebuilds the
// library). The shutdown removes what that REGISTER asked for, with
// Expires 0 and a digest answer SIPp verifies. Before, an account whose
// REGISTER was unanswered sent nothing, and the registrar kept the binding
// for its hour.
TEST_F(SippRegistrar, TheShutdownRemovesTheBindingOfARegisterStillWaitingForItsAnswer) {
  const std::string nonce = randomHex(24);
  ASSERT_TRUE(startSipp("registrar_grant_lost", {"-key", "nonce", nonce}));
  void* alice = account("secret");
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(sip.sipSetDeregisterAllContacts(alice, false));
  ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
  // SIPp has taken the answer to its challenge.
  const auto end = std::chrono::steady_clock::now() + milliseconds(30000);
  while (registers().size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_GE(registers().size(), 2u) << "alice did not answer the challenge";
  EXPECT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERING);

  sip.sipShutdown();
  EXPECT_EQ(sippStatus(), 0) << "sipp saw no removal, a bad digest answer or an unexpected REGISTER";
  const auto regs = registers();
  ASSERT_GE(regs.size(), 4u);
  const LoggedMessage& asked = regs[1];
  const LoggedMessage& removal = regs[regs.size() - 1];
  EXPECT_EQ(asked.header("Expires"), "3600") << asked.text();
  SCOPED_TRACE(removal.text());
  EXPECT_EQ(removal.header("Contact"), asked.header("Contact"));
  EXPECT_EQ(removal.header("Expires"), "0");
  EXPECT_EQ(param(removal.header("Authorization"), "nonce"), nonce + "r");
}

// A registrar that a busy machine makes slow answers each step of the
// removal after 1.5 s, and wants three steps (a challenge, then a stale
// nonce): the shutdown waits for each answer in turn, and the removal is
// done. Before, the shutdown gave up 2 s after it began, and the binding
// stayed.
TEST_F(SippRegistrar, TheShutdownWaitsForAnAnsweringRegistrarToTakeTheRemoval) {
  const std::string nonce = randomHex(24);
  ASSERT_TRUE(startSipp("registrar_slow_removal", {"-key", "nonce", nonce}));
  void* alice = account("secret");
  ASSERT_NE(alice, nullptr);
  ASSERT_TRUE(sip.sipSetDeregisterAllContacts(alice, false));
  ASSERT_NO_FATAL_FAILURE(expectRegistered(alice));
  sip.sipShutdown();
  EXPECT_EQ(sippStatus(), 0) << "sipp saw the removal end early, a bad digest answer or an unexpected REGISTER";
  // Each once: the REGISTERs sent again while SIPp paused are left out.
  std::vector<LoggedMessage> regs;
  for (const LoggedMessage& r : registers())
    if (regs.empty() || regs.back().header("CSeq") != r.header("CSeq")) regs.push_back(r);
  ASSERT_EQ(regs.size(), 5u);
  for (size_t i : {size_t{2}, size_t{3}, size_t{4}}) {
    SCOPED_TRACE(regs[i].text());
    EXPECT_EQ(regs[i].header("Contact"), ourContact());
    EXPECT_EQ(regs[i].header("Expires"), "0");
  }
  EXPECT_EQ(param(regs[4].header("Authorization"), "nonce"), nonce + "s");
}

// ---- the log reader the checks above rely on ----

TEST(SippMessageLog, ReadsReceivedRequestsAndTheirParameters) {
  const std::string log =
      "----------------------------------------------- 2026-01-01 10:00:00.000000\n"
      "UDP message received [100] bytes :\n\n"
      "REGISTER sip:example.test SIP/2.0\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1;rport\n"
      "CSeq: 7 REGISTER\n"
      "Authorization: Digest username=\"alice\", cnonce=\"c1\", nonce=\"n, 1\", nc=00000001\n"
      "Content-Length: 0\n\n\n"
      "----------------------------------------------- 2026-01-01 10:00:00.000100\n"
      "UDP message sent (50 bytes):\n\n"
      "SIP/2.0 401 Unauthorized\n"
      "CSeq: 7 REGISTER\n\n";
  const auto all = parseSippMessages(log);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].received);
  EXPECT_FALSE(all[1].received);
  const auto regs = receivedRegisters(all);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(cseqNumber(regs[0]), 7);
  EXPECT_EQ(param(regs[0].header("via"), "branch"), "z9hG4bK-1");
  const auto auth = regs[0].header("Authorization");
  EXPECT_EQ(param(auth, "nonce"), "n, 1");
  EXPECT_EQ(param(auth, "cnonce"), "c1");
  EXPECT_EQ(param(auth, "nc"), "00000001");
  EXPECT_EQ(param(auth, "qop"), std::nullopt);
}

}  // namespace
