// The kamailio registrar fixture and its configuration, proven with SIPp as
// the client on 127.0.0.1: digest registration with qop=auth, refusals,
// de-registration with Contact: *, interval limits, and call relay to a
// registered contact, with every request of its users outside a dialog
// challenged.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/kamailio_fixture.h"

namespace {

using qxtest::Binding;
using qxtest::ChildProcess;
using qxtest::KamailioRegistrar;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs SIPp scenarios as child processes against a private kamailio and judges them by sipp's exit
// status and, where bindings matter, by what the registrar reports. SetUp finds sipp and starts
// the registrar; tests go through runSipp, which takes its command line from sippArgs and waits
// for the child. The callee of the INVITE test runs in the background instead, and TearDown stops
// it. sippArgs appends two log paths per run to m_sippLogs, so a caller must pick its path before
// preparing another run. The last tests exercise the fixture and parseBindings without sipp.
constexpr const char* kScenarioDir = QX_SIPP_SCENARIO_DIR;
constexpr int kSippTimeoutSeconds = 10;

std::string localUri(const std::string& user, uint16_t port) {
  return "sip:" + user + "@127.0.0.1:" + std::to_string(port);
}

class KamailioSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KamailioRegistrar::available()) GTEST_SKIP() << "kamailio or kamcmd is not installed";
    m_sipp = qxtest::findProgram("sipp");
    if (m_sipp.empty()) GTEST_SKIP() << "sipp is not installed";
    std::string error;
    ASSERT_TRUE(m_registrar.start(&error)) << error << "\n--- kamailio log ---\n" << m_registrar.logText();
  }

  void TearDown() override {
    // Background children are stopped before the logs are read, so that what they write on the way
    // out is included.
    for (auto& callee : m_background) callee->stop(milliseconds(500));
    if (HasFailure()) {
      std::cout << "--- kamailio log ---\n" << m_registrar.logText() << "\n";
      for (const std::string& path : m_sippLogs) {
        const std::string text = qxtest::readTextFile(path);
        if (!text.empty()) std::cout << "--- " << path << " ---\n" << text << "\n";
      }
    }
  }

  // The sipp command line for one scenario run as a single call.
  std::vector<std::string> sippArgs(const std::string& scenario, uint16_t localPort,
                                    const std::vector<std::string>& extra, bool towardsRegistrar) {
    // The run number keeps repeated scenarios apart: the first run of "register" in a test gets
    // the tag "sipp-0-register". stem() drops the folder and ".xml" when the scenario is a path.
    const std::string tag = m_registrar.runDir() + "/sipp-" + std::to_string(m_runs++) + "-" +
                            std::filesystem::path(scenario).stem().string();
    // The order of these two matters: callers take the entry at size() - 2 as the child's output
    // file, which is the ".out" path just added.
    m_sippLogs.push_back(tag + ".out");
    m_sippLogs.push_back(tag + ".err");
    // A scenario filled in from a template lives in the run directory.
    const std::string file =
        scenario.find('/') != std::string::npos ? scenario : std::string(kScenarioDir) + "/" + scenario + ".xml";
    // "-m 1" ends sipp after one call. A receive may take 5 s and the whole run 10 s;
    // "-timeout_error" turns reaching that limit into a failing exit status. The media port is
    // picked afresh, so that a caller and a callee running together don't collide.
    std::vector<std::string> argv = {m_sipp,
                                     "-sf", file,
                                     "-m", "1",
                                     "-i", "127.0.0.1",
                                     "-p", std::to_string(localPort),
                                     "-mp", std::to_string(qxtest::freeUdpPort()),
                                     "-nostdin",
                                     "-timeout", std::to_string(kSippTimeoutSeconds),
                                     "-timeout_error",
                                     "-recv_timeout", "5000",
                                     "-auth_uri", KamailioRegistrar::kRealm,
                                     "-trace_err", "-error_file", tag + ".err"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A callee gets no remote address, because it waits for a call instead of sending the first
    // request.
    if (towardsRegistrar) argv.push_back("127.0.0.1:" + std::to_string(m_registrar.port()));
    return argv;
  }

  // Runs one scenario against the registrar; sipp's exit status (0: the call
  // went exactly as the scenario expects).
  int runSipp(const std::string& scenario, const std::vector<std::string>& extra, uint16_t localPort = 0) {
    if (localPort == 0) localPort = qxtest::freeUdpPort();
    const auto argv = sippArgs(scenario, localPort, extra, true);
    ChildProcess sipp;
    std::string error;
    if (!sipp.start(argv, m_sippLogs[m_sippLogs.size() - 2], &error)) {
      ADD_FAILURE() << error;
      return -1;
    }
    // 20 s, twice sipp's own limit of 10 s, so a stuck scenario normally ends by itself and leaves
    // its error file.
    const auto status = sipp.wait(seconds(kSippTimeoutSeconds + 10));
    // No status means the child was still running at the limit. ADD_FAILURE is needed besides the
    // -1: a test that expects a nonzero status would otherwise take the overrun for the refusal it
    // wants.
    if (!status) {
      ADD_FAILURE() << scenario << ": sipp overran its limit";
      return -1;
    }
    return *status;
  }

  // A scenario template with @METHOD@ and @FINAL@ filled in, written to
  // the run directory; its path for runSipp.
  std::string fromTemplate(const std::string& scenario, const std::string& method, int final) {
    std::string text = qxtest::readTextFile(std::string(kScenarioDir) + "/" + scenario + ".xml");
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_FALSE(text.empty()) << scenario;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"@METHOD@", method},
                                     std::pair<std::string, std::string>{"@FINAL@", std::to_string(final)}}) {
      // The search resumes at the start of the inserted value, so a value containing its own key
      // would loop forever.
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        text.replace(at, key.size(), value);
      }
    }
    // m_runs is read but not advanced: before any run, request_challenged with MESSAGE becomes
    // "request_challenged-MESSAGE-0.xml". The final code is not in the name, so two calls
    // differing only in it need a run in between, or the second overwrites the first. The slash in
    // the path is what tells sippArgs to use it as it is.
    const std::string path =
        m_registrar.runDir() + "/" + scenario + "-" + method + "-" + std::to_string(m_runs) + ".xml";
    // The temporary stream closes at the end of this statement, so the text is on disk before sipp
    // opens it.
    std::ofstream(path) << text;
    return path;
  }

  // Registers user with a contact on contactPort through register.xml.
  int registerUser(const std::string& user, const std::string& password, uint16_t contactPort, int expires) {
    // The contact port is only passed on as a key; sipp itself sends from a port that runSipp
    // picks. That leaves the contact port free for a callee to bind later.
    return runSipp("register", {"-s", user, "-au", user, "-ap", password, "-key", "expires",
                                std::to_string(expires), "-key", "contact_port", std::to_string(contactPort)});
  }

  // Declared before m_background, so the registrar is destroyed after the children that talk to
  // it.
  KamailioRegistrar m_registrar;
  std::string m_sipp;
  std::vector<std::string> m_sippLogs;
  std::vector<std::unique_ptr<ChildProcess>> m_background;
  int m_runs = 0;
};

// Suite names carry "kamailio" in lower case so `ctest -R kamailio` finds them.
using kamailio_sipp = KamailioSipp;

// ---- registration ----

struct UserCase {
  const char* user;
  const char* password;
  const char* other;  // a user whose bindings must stay untouched
};

// googletest finds this overload by the argument's type and prints the user in messages, where it
// would otherwise dump the struct's bytes.
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.user; }

class RegisterUser : public KamailioSipp, public ::testing::WithParamInterface<UserCase> {};

TEST_P(RegisterUser, DigestRegistrationCreatesOneBinding) {
  const UserCase c = GetParam();
  const uint16_t contactPort = qxtest::freeUdpPort();
  ASSERT_EQ(registerUser(c.user, c.password, contactPort, 60), 0);

  const std::vector<Binding> bindings = m_registrar.bindingsOf(c.user);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].uri, localUri(c.user, contactPort));
  // kamailio reports the seconds left, which run down from the 60 requested, so 51 to 60 is
  // accepted to allow for a slow machine.
  EXPECT_GT(bindings[0].expires, 50);
  EXPECT_LE(bindings[0].expires, 60);
  EXPECT_EQ(m_registrar.contactsOf(c.user), std::vector<std::string>{localUri(c.user, contactPort)});
  EXPECT_TRUE(m_registrar.contactsOf(c.other).empty());
}

// The two rows mirror each other, so each user is registered once and is once the one who must
// stay unbound. The generated names may hold only letters, digits and underscores, and must be
// unique.
INSTANTIATE_TEST_SUITE_P(kamailio, RegisterUser,
                         ::testing::Values(UserCase{"alice", "secret", "bob"}, UserCase{"bob", "secret2", "alice"}),
                         [](const auto& info) { return std::string(info.param.user); });

TEST_F(kamailio_sipp, RefreshKeepsOneBindingAndCapsTheInterval) {
  // Both registrations name this one port. A second port would be a second contact and so a second
  // binding, as the next test relies on.
  const uint16_t contactPort = qxtest::freeUdpPort();
  ASSERT_EQ(registerUser("alice", "secret", contactPort, 30), 0);
  ASSERT_EQ(m_registrar.bindingsOf("alice").size(), 1u);
  EXPECT_LE(m_registrar.bindingsOf("alice")[0].expires, 30);

  // Same contact again, asking for more than the registrar's maximum.
  ASSERT_EQ(registerUser("alice", "secret", contactPort, 7200), 0);
  const std::vector<Binding> bindings = m_registrar.bindingsOf("alice");
  ASSERT_EQ(bindings.size(), 1u);
  // 7200 s is cut to 3600 s. The lower bound also shows that the second request replaced the first
  // one's 30 s.
  EXPECT_GT(bindings[0].expires, 3500);
  EXPECT_LE(bindings[0].expires, 3600);
}

TEST_F(kamailio_sipp, ContactStarRemovesEveryBindingOfThatUserOnly) {
  const uint16_t first = qxtest::freeUdpPort();
  const uint16_t second = qxtest::freeUdpPort();
  const uint16_t bobPort = qxtest::freeUdpPort();
  ASSERT_EQ(registerUser("alice", "secret", first, 60), 0);
  ASSERT_EQ(registerUser("alice", "secret", second, 60), 0);
  ASSERT_EQ(registerUser("bob", "secret2", bobPort, 60), 0);
  // Checked before the removal, so that the empty list afterwards proves that two bindings went.
  ASSERT_EQ(m_registrar.contactsOf("alice").size(), 2u);

  EXPECT_EQ(runSipp("unregister_all", {"-s", "alice", "-au", "alice", "-ap", "secret"}), 0);
  EXPECT_TRUE(m_registrar.contactsOf("alice").empty());
  EXPECT_EQ(m_registrar.contactsOf("bob"), std::vector<std::string>{localUri("bob", bobPort)});
}

// toUser is the address to be bound and authUser the one whose credentials are given; they differ
// only in the AnotherUsersAddress row.
struct RefusalCase {
  const char* name;
  const char* scenario;  // expects the refusal as its final response
  const char* toUser;
  const char* authUser;
  const char* password;
  int expires;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedRegistration : public KamailioSipp, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRegistration, EndsInTheExpectedResponseAndLeavesNoBinding) {
  const RefusalCase c = GetParam();
  const uint16_t contactPort = qxtest::freeUdpPort();
  // Status 0 here means that the refusal arrived as the scenario expects, not that the
  // registration succeeded.
  EXPECT_EQ(runSipp(c.scenario, {"-s", c.toUser, "-au", c.authUser, "-ap", c.password, "-key", "expires",
                                 std::to_string(c.expires), "-key", "contact_port", std::to_string(contactPort)}),
            0);
  // Both users are checked because, when alice tries to bind bob's address, a binding under either
  // name would be wrong.
  EXPECT_TRUE(m_registrar.contactsOf(c.toUser).empty());
  EXPECT_TRUE(m_registrar.contactsOf(c.authUser).empty());
}

// Each row breaks one thing. "secret2" is bob's valid password, so it must not open alice's
// account, and the 5 s row has correct credentials, so only its interval can be the cause of the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    kamailio, RefusedRegistration,
    ::testing::Values(RefusalCase{"WrongPassword", "register_rejected", "alice", "alice", "wrong", 60},
                      RefusalCase{"OtherUsersPassword", "register_rejected", "alice", "alice", "secret2", 60},
                      RefusalCase{"UnknownUser", "register_rejected", "carol", "carol", "secret", 60},
                      RefusalCase{"AnotherUsersAddress", "register_forbidden", "bob", "alice", "secret", 60},
                      RefusalCase{"IntervalBelowMinimum", "register_too_brief", "alice", "alice", "secret", 5}),
    [](const auto& info) { return std::string(info.param.name); });

// The harness itself: a scenario that expects 200 must fail when the
// registrar answers otherwise, or the tests above could not fail either.
TEST_F(kamailio_sipp, SippFailsWhenTheFinalResponseIsNotTheExpectedOne) {
  EXPECT_NE(registerUser("alice", "wrong", qxtest::freeUdpPort(), 60), 0);
  // The reverse case: the password is right but the scenario expects a rejection. The binding
  // found below proves that sipp failed because kamailio accepted the request, not because it was
  // never reached. The contact port is fixed so that the URI can be written out there.
  EXPECT_NE(runSipp("register_rejected", {"-s", "alice", "-au", "alice", "-ap", "secret", "-key", "expires",
                                          "60", "-key", "contact_port", "5999"}),
            0);
  EXPECT_EQ(m_registrar.contactsOf("alice"), std::vector<std::string>{"sip:alice@127.0.0.1:5999"});
}

// ---- calls through the registrar ----

TEST_F(kamailio_sipp, InviteReachesTheRegisteredContactAndByeFollowsTheRoute) {
  // One port serves twice: it is the contact bob registers and then the local port on which the
  // callee listens.
  const uint16_t calleePort = qxtest::freeUdpPort();
  ASSERT_EQ(registerUser("bob", "secret2", calleePort, 60), 0);

  auto callee = std::make_unique<ChildProcess>();
  const auto argv = sippArgs("callee_answer", calleePort, {"-s", "bob"}, false);
  std::string error;
  // Must come before the next runSipp, which appends its own paths and shifts what size() - 2
  // refers to.
  ASSERT_TRUE(callee->start(argv, m_sippLogs[m_sippLogs.size() - 2], &error)) << error;
  // The raw pointer stays valid after the move, as m_background takes over the same object. From
  // then on TearDown stops the callee even if the test ends early.
  ChildProcess* calleeRef = callee.get();
  m_background.push_back(std::move(callee));
  // sipp binds its port at start; give it a moment before the call arrives.
  std::this_thread::sleep_for(milliseconds(300));

  EXPECT_EQ(runSipp("caller_invite", {"-s", "bob", "-au", "alice", "-ap", "secret"}), 0);
  // 15 s lies beyond the callee's own 10 s limit, so a call that never comes shows as a failing
  // status rather than a missing one.
  const auto calleeStatus = calleeRef->wait(seconds(kSippTimeoutSeconds + 5));
  ASSERT_TRUE(calleeStatus.has_value()) << "the callee never finished its call";
  EXPECT_EQ(*calleeStatus, 0);
}

TEST_F(kamailio_sipp, InviteToUserWithoutBindingGets404) {
  // Makes sure that the 404 can come from the missing binding; the caller's credentials are valid.
  ASSERT_TRUE(m_registrar.contactsOf("bob").empty());
  EXPECT_EQ(runSipp("caller_not_found", {"-s", "bob", "-au", "alice", "-ap", "secret"}), 0);
}

// ---- requests of the registrar's users are challenged as a provider does ----

struct ChallengeCase {
  const char* name;
  const char* method;
  const char* from;      // user@domain in From
  const char* to;        // the user addressed (none has a binding)
  const char* authUser;  // the credentials given after the challenge
  const char* password;
  int final;             // 404: passed; 407: challenged again; 403: refused
};

void PrintTo(const ChallengeCase& c, std::ostream* os) { *os << c.name; }

class ChallengedRequest : public KamailioSipp, public ::testing::WithParamInterface<ChallengeCase> {};

// Without credentials a 407; with them the request goes on to the lookup
// (404, nobody is bound), unless they are wrong or another user's.
TEST_P(ChallengedRequest, IsChallengedThenPassesOrIsRefused) {
  const ChallengeCase c = GetParam();
  const std::string from = c.from;
  EXPECT_EQ(runSipp(fromTemplate("request_challenged", c.method, c.final),
                    {"-s", c.to, "-au", c.authUser, "-ap", c.password, "-key", "from", from, "-key", "from_user",
                     from.substr(0, from.find('@'))}),
            0);
}

// The 404 rows have matching names and passwords and fail only at the lookup. In the two 403 rows
// alice's password is right, but From names bob in one, and in the other she publishes for bob's
// address.
INSTANTIATE_TEST_SUITE_P(
    kamailio, ChallengedRequest,
    ::testing::Values(ChallengeCase{"Message", "MESSAGE", "alice@example.test", "bob", "alice", "secret", 404},
                      ChallengeCase{"Subscribe", "SUBSCRIBE", "alice@example.test", "bob", "alice", "secret", 404},
                      ChallengeCase{"Refer", "REFER", "bob@example.test", "alice", "bob", "secret2", 404},
                      // A presence publication is about the sender's own address.
                      ChallengeCase{"Publish", "PUBLISH", "carol@example.test", "carol", "carol", "secret3", 404},
                      ChallengeCase{"Options", "OPTIONS", "alice@example.test", "bob", "alice", "secret", 404},
                      ChallengeCase{"WrongPassword", "MESSAGE", "alice@example.test", "bob", "alice", "wrong", 407},
                      ChallengeCase{"UnknownUser", "MESSAGE", "dave@example.test", "bob", "dave", "secret", 407},
                      ChallengeCase{"AnotherUsersName", "MESSAGE", "bob@example.test", "carol", "alice", "secret", 403},
                      ChallengeCase{"PublishForAnother", "PUBLISH", "alice@example.test", "bob", "alice", "secret",
                                    403}),
    [](const auto& info) { return std::string(info.param.name); });

// Peers of other domains are no users: their requests go on unchallenged,
// and the same scenario fails for a user's From (the proxy challenges it).
TEST_F(kamailio_sipp, RequestsOfOtherDomainsAreNotChallenged) {
  // One file serves both runs, so From is the only difference between the one that must pass and
  // the one that must fail. Neither is given credentials.
  const std::string scenario = fromTemplate("request_unchallenged", "MESSAGE", 404);
  EXPECT_EQ(runSipp(scenario, {"-s", "bob", "-key", "from", "voicemail@voicemail.test", "-key", "from_user",
                               "voicemail"}),
            0);
  EXPECT_NE(runSipp(scenario, {"-s", "bob", "-key", "from", "alice@example.test", "-key", "from_user", "alice"}), 0);
}

// ---- the fixture's own life cycle ----

TEST(kamailio_fixture, TwoRegistrarsRunSideBySideAndStopWithoutLeftovers) {
  if (!KamailioRegistrar::available()) GTEST_SKIP() << "kamailio or kamcmd is not installed";
  // Declared outside the block, because these copies are needed after the destructors of both
  // registrars have run.
  std::string dir;
  pid_t pid = -1;
  uint16_t port = 0;
  {
    KamailioRegistrar a;
    KamailioRegistrar b;
    std::string error;
    ASSERT_TRUE(a.start(&error)) << error << "\n" << a.logText();
    ASSERT_TRUE(b.start(&error)) << error << "\n" << b.logText();
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.runDir(), b.runDir());
    EXPECT_TRUE(a.contactsOf("alice").empty());
    std::string rpcError;
    // Nobody is registered yet. A user without bindings must come back as an empty result, not as
    // an error.
    a.bindingsOf("alice", &rpcError);
    EXPECT_EQ(rpcError, "");
    dir = a.runDir();
    pid = a.pid();
    port = a.port();
    // kill() reads zero and negative numbers as process groups, so the checks below mean something
    // only for a real pid. The -1 set above would turn into process 1 when negated.
    ASSERT_GT(pid, 0);
  }
  // The main process, its workers (which hold the socket) and the temp dir are gone.
  EXPECT_NE(::kill(pid, 0), 0);
  // Signal 0 delivers nothing and only asks whether the target exists; a negative pid asks about
  // the whole process group, here the workers.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_FALSE(std::filesystem::exists(dir));
  // SO_REUSEADDR is not set, so the bind below fails while a leftover worker still holds the port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port << " still held";
  ::close(fd);
}

TEST(kamailio_fixture, ParsesBindingsFromKamcmdOutput) {
  // Two contacts in kamcmd's nested layout. The second has a URI parameter, a word in place of the
  // seconds and no Q line.
  const std::string text =
      "{\n\tAoR: alice@example.test\n\tContacts: {\n\t\tContact: {\n"
      "\t\t\tAddress: sip:alice@127.0.0.1:5070\n\t\t\tExpires: 59\n\t\t\tQ: -1\n\t\t}\n"
      "\t\tContact: {\n\t\t\tAddress: sip:alice@127.0.0.1:5072;transport=udp\n"
      "\t\t\tExpires: permanent\n\t\t}\n\t}\n}\n";
  const std::vector<Binding> b = qxtest::parseBindings(text);
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].uri, "sip:alice@127.0.0.1:5070");
  EXPECT_EQ(b[0].expires, 59);
  EXPECT_EQ(b[1].uri, "sip:alice@127.0.0.1:5072;transport=udp");
  // "permanent" has no number of seconds and is reported as -1, which callers must not read as an
  // expired binding.
  EXPECT_EQ(b[1].expires, -1);
  // An error reply has no contacts, so it parses to an empty list just like a user who is not
  // registered.
  EXPECT_TRUE(qxtest::parseBindings("error: 500 - AOR not found in location table\n").empty());
}

}  // namespace
