// The phone's network going away and coming back, for real: kamailio in a
// network namespace of its own, the phone in another, a veth pair between
// them. The SIP library (through qxphone) tells of a send that found no
// network; the program (quorix, headless) registers, loses its link for
// 30 s, registers again once the link is back, and again from its new
// address when the address changes, and its log says what happened. Each
// time the registrar is left with the one binding the phone can be reached
// at (the old one removed), and a call through it rings the phone once.
//
// Bounds: after the link comes back, or the address changes, the account is
// registered again (the engine lets the burst of changes settle for 0.5 s,
// rebuilds its binding at once, which takes a second or two, and
// registers; a few seconds in all, which each test prints). kBackMs bounds
// a hang only: a busy machine may take many times as long.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"
#include "tests/interop/phone_process.h"
#include "tests/support/net_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kRegistrarAddress = "10.57.0.1";
constexpr const char* kPhoneAddress = "10.57.0.2";
constexpr const char* kNewPhoneAddress = "10.57.0.3";
constexpr const char* kThirdPhoneAddress = "10.57.0.4";
constexpr int kOutageMs = 30000;
constexpr int kBackMs = 60000;
constexpr int kNoAddressMs = 12000;

// Waits until done() or limitMs pass, looking every 100 ms.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
  const auto end = Clock::now() + milliseconds(limitMs);
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

// Whether text holds line.
bool says(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

class NetworkReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    std::string why;
    if (!m_registrarSide.create(&why) || !m_phoneSide.create(&why)) GTEST_SKIP() << why;
    // The pair: qxp on the phone's side, qxr on the registrar's.
    if (!m_phoneSide.ip({"link", "add", "qxp", "type", "veth", "peer", "name", "qxr", "netns", m_registrarSide.path()}))
      GTEST_SKIP() << "this kernel makes no veth pairs";
    ASSERT_TRUE(m_registrarSide.ip({"addr", "add", std::string(kRegistrarAddress) + "/24", "dev", "qxr"}));
    ASSERT_TRUE(m_registrarSide.ip({"link", "set", "qxr", "up"}));
    ASSERT_TRUE(m_phoneSide.ip({"addr", "add", std::string(kPhoneAddress) + "/24", "dev", "qxp"}));
    ASSERT_TRUE(m_phoneSide.ip({"link", "set", "qxp", "up"}));
    m_dir = qxtest::makeTempDir("qx-netreturn");
    ASSERT_FALSE(m_dir.empty());
    m_kamailio.setNetwork(&m_registrarSide, kRegistrarAddress);
    std::string error;
    ASSERT_TRUE(m_kamailio.start(&error)) << error;
  }
  void TearDown() override {
    // The program ends first (on SIGTERM, writing its log) and kamailio
    // after it: a failure shows the end of both logs and of the phone's
    // output.
    m_phone.reset();
    m_kamailio.stop();
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  // The contacts kamailio holds for alice now.
  std::vector<std::string> contacts() { return m_kamailio.contactsOf("alice"); }
  // The REGISTERs of alice kamailio has taken so far.
  int registers() const {
    const std::string log = m_kamailio.logText();
    int n = 0;
    for (size_t at = log.find("alice proven for REGISTER"); at != std::string::npos;
         at = log.find("alice proven for REGISTER", at + 1))
      ++n;
    return n;
  }
  bool registeredFrom(const std::string& address) {
    for (const std::string& c : contacts())
      if (says(c, "@" + address + ":")) return true;
    return false;
  }
  // kamailio holds alice at address alone: one binding, none left behind.
  bool onlyBindingFrom(const std::string& address) {
    const std::vector<std::string> now = contacts();
    return now.size() == 1 && says(now[0], "@" + address + ":");
  }
  std::string bindingsText() {
    std::string text;
    for (const qxtest::Binding& b : m_kamailio.bindingsOf("alice"))
      text += b.uri + " (" + std::to_string(b.expires) + " s left) ";
    return text.empty() ? "none" : text;
  }
  // Moves the phone from one address to another on its link, without an
  // address for gapMs between (the time is the scenario's).
  void move(const std::string& from, const std::string& to, int gapMs = 0) {
    ASSERT_TRUE(m_phoneSide.ip({"addr", "del", from + "/24", "dev", "qxp"}));
    if (gapMs > 0) std::this_thread::sleep_for(milliseconds(gapMs));
    ASSERT_TRUE(m_phoneSide.ip({"addr", "add", to + "/24", "dev", "qxp"}));
  }

  // The program with the shipped settings, account 0 at the registrar and a
  // short registration interval (20 s: the library refreshes 10 s early, and
  // a grant of 10 s or less only after half an hour), headless, on the
  // virtual sound card, in the phone's namespace; extra: more settings.
  void startProgram(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    m_home = m_dir + "/home";
    std::filesystem::create_directories(m_home);
    for (const char* d : {"/run", "/config", "/data"}) std::filesystem::create_directories(m_dir + d);
    std::filesystem::permissions(m_dir + "/run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const std::string store = m_home + "/quorix.krg";
    std::filesystem::copy_file(QX_DEFAULT_KRG_PATH, store);
    std::vector<std::pair<std::string, std::string>> values = {
        {"\\Media\\Wizard", "bool StartupEnabled = false"},
        {"\\GUI", "bool NoGUI = true"},
        {"\\Accounts", "int PreferredRegisterInterval = 20"},
        {"\\Accounts\\Account_0", "bool Enabled = true"},
        {"\\Accounts\\Account_0", std::string("string Server = \"") + kRegistrarAddress + "\""},
        {"\\Accounts\\Account_0", "int Port = " + std::to_string(m_kamailio.port())},
        {"\\Accounts\\Account_0", "string Username = \"alice\""},
        {"\\Accounts\\Account_0", "string Password = \"secret\""},
        {"\\Accounts\\Account_0", "string Realm = \"example.test\""},
    };
    values.insert(values.end(), extra.begin(), extra.end());
    for (const auto& [key, value] : values)
      ASSERT_EQ(qxtest::runToEnd({QX_KSTORE_PATH, "set", store, key, value}), 0) << key << " " << value;

    m_phone = std::make_unique<qxtest::PhoneProcess>(qxtest::netToolPath("nsenter"));
    std::string error;
    ASSERT_TRUE(m_phone->start({"--net=" + m_phoneSide.path(), "--", QX_QUORIX_PATH, "--log"},
                               {"QT_QPA_PLATFORM=offscreen", "QUORIX_AUDIO=virtual", "QUORIX_HOME=" + m_home,
                                "XDG_RUNTIME_DIR=" + m_dir + "/run", "XDG_CONFIG_HOME=" + m_dir + "/config",
                                "XDG_DATA_HOME=" + m_dir + "/data"},
                               m_dir + "/phone.out", &error, {{"quorix log", m_home + "/quorix.log"}}))
        << error;
  }
  // Ends the program with SIGTERM; its log, written as it ends.
  std::string endProgram() {
    m_phone->signal(SIGTERM);
    const auto status = m_phone->wait(milliseconds(30000));
    EXPECT_TRUE(status.has_value()) << "the program did not end on SIGTERM";
    if (status) {
      EXPECT_EQ(*status, 0) << "the program did not end cleanly";
    }
    return qxtest::readTextFile(m_home + "/quorix.log");
  }

  qxtest::NetNamespace m_registrarSide, m_phoneSide;
  qxtest::KamailioRegistrar m_kamailio;
  std::string m_dir, m_home;
  std::unique_ptr<qxtest::PhoneProcess> m_phone;
};

// The library alone: a REGISTER that finds no route tells the application
// once (qxphone prints every notification). The phone's side has no route
// to the registrar while its link is down.
TEST_F(NetworkReturn, TheLibraryTellsOfASendThatFoundNoNetwork) {
  ASSERT_TRUE(m_phoneSide.ip({"link", "set", "qxp", "down"}));
  m_phone = std::make_unique<qxtest::PhoneProcess>(qxtest::netToolPath("nsenter"));
  const std::string registrar = std::string(kRegistrarAddress) + ":" + std::to_string(m_kamailio.port());
  std::vector<std::string> args = {"--net=" + m_phoneSide.path(), "--", QX_PHONE_PATH, "--registrar", registrar};
  for (const char* a : {"--user", "alice", "--password", "secret", "--realm", qxtest::KamailioRegistrar::kRealm})
    args.emplace_back(a);
  std::string error;
  ASSERT_TRUE(m_phone->start(args, {"QUORIX_AUDIO=virtual"}, m_dir + "/phone.out", &error)) << error;
  ASSERT_TRUE(m_phone->waitLine("event SIP_NOTIFY_STATE_NETWORK_ERROR 0x0", milliseconds(kBackMs)))
      << m_phone->output();
  ASSERT_TRUE(m_phone->send("quit"));
  EXPECT_TRUE(m_phone->wait(milliseconds(10000)).has_value());
  EXPECT_EQ(m_phone->count("event SIP_NOTIFY_STATE_NETWORK_ERROR"), 1) << "once for the closed socket";
}

// The program: registered; the link goes for 30 s (its refresh meets no
// network); back, it registers again; a new address gets a new registration
// with that address in its Contact. It ends cleanly on SIGTERM, and its log
// tells the story.
TEST_F(NetworkReturn, TheProgramRegistersAgainWhenItsNetworkComesBack) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(waitUntil([&] { return registeredFrom(kPhoneAddress); }, kBackMs)) << "no first registration";

  // The link goes for 30 s (the time is the scenario's, not a wait for
  // something). The phone's refresh, due 10 s after each registration,
  // finds no network, and nothing reaches the registrar meanwhile.
  ASSERT_TRUE(m_phoneSide.ip({"link", "set", "qxp", "down"}));
  const auto down = Clock::now();
  const int before = registers();
  std::this_thread::sleep_until(down + milliseconds(kOutageMs));
  EXPECT_EQ(registers(), before) << "a REGISTER passed a link that was down";
  ASSERT_TRUE(m_phoneSide.ip({"link", "set", "qxp", "up"}));
  const auto up = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return registers() > before; }, kBackMs))
      << "not registered again within " << kBackMs << " ms of the link's return";
  std::cout << "registered again " << std::chrono::duration_cast<milliseconds>(Clock::now() - up).count()
            << " ms after the link came back\n";
  // The rebuilt library has a new port: the binding of the old one goes.
  EXPECT_TRUE(waitUntil([&] { return onlyBindingFrom(kPhoneAddress); }, kBackMs)) << bindingsText();

  // A new address: the old one goes, the new one comes, and the registrar
  // holds the new binding alone.
  ASSERT_NO_FATAL_FAILURE(move(kPhoneAddress, kNewPhoneAddress));
  const auto moved = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return onlyBindingFrom(kNewPhoneAddress); }, kBackMs))
      << "not registered from the new address alone within " << kBackMs << " ms: " << bindingsText();
  std::cout << "registered from the new address alone "
            << std::chrono::duration_cast<milliseconds>(Clock::now() - moved).count() << " ms after it came\n";

  const std::string log = endProgram();
  for (const std::string& line : {std::string("Network gone"), std::string("Network error"),
                                  "Network back on " + std::string(kPhoneAddress) + " after a network error: rebuild",
                                  std::string("Session end: SIGTERM")})
    EXPECT_TRUE(says(log, line)) << "the log does not say \"" << line << "\"";
  // The new address rebuilds the binding: for the address alone, or, when a
  // REGISTER went out between the old address's going and the new one's
  // coming, for the network error that send met.
  const std::string newAddress =
      "Address " + std::string(kPhoneAddress) + " gone, now " + kNewPhoneAddress + ": rebuild";
  const std::string backMoved = "Network back on " + std::string(kNewPhoneAddress) + " after a network error: rebuild";
  EXPECT_TRUE(says(log, newAddress) || says(log, backMoved))
      << "the log says neither \"" << newAddress << "\" nor \"" << backMoved << "\"";
}


// The program moves from address to address: at once, and then with 12 s
// without an address between, in which the refresh (due 10 s after each
// registration) meets no network. After each move kamailio holds the one
// binding the phone is at, its old one removed by a REGISTER that names it
// with Expires 0, sent from the new address and answering kamailio's
// challenge. A caller then reaches the phone through kamailio: the one
// branch rings the program once and it answers. Before, a move whose
// refresh had met no network left its binding at kamailio for up to an
// hour, and every call was forked to the address the phone had left.
TEST_F(NetworkReturn, AfterEachMoveTheRegistrarHoldsOneBindingAndACallRingsOnce) {
  const std::string sipp = qxtest::findProgram("sipp");
  if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
  // Calls are answered at once.
  ASSERT_NO_FATAL_FAILURE(startProgram({{"\\System", "bool Remember_AA = true"}, {"\\System", "bool State_AA = true"}}));
  ASSERT_TRUE(waitUntil([&] { return onlyBindingFrom(kPhoneAddress); }, kBackMs)) << bindingsText();
  const std::vector<std::string> addresses = {kPhoneAddress, kNewPhoneAddress, kThirdPhoneAddress};
  const int gapsMs[] = {0, 0, kNoAddressMs};
  for (size_t i = 1; i < addresses.size(); ++i) {
    ASSERT_NO_FATAL_FAILURE(move(addresses[i - 1], addresses[i], gapsMs[i]));
    const auto moved = Clock::now();
    ASSERT_TRUE(waitUntil([&] { return onlyBindingFrom(addresses[i]); }, kBackMs))
        << "the registrar does not hold " << addresses[i] << " alone within " << kBackMs
        << " ms: " << bindingsText();
    std::cout << "one binding, at " << addresses[i] << ", "
              << std::chrono::duration_cast<milliseconds>(Clock::now() - moved).count() << " ms after the move\n";
  }

  // A caller of another domain (kamailio does not challenge it) calls alice
  // through kamailio from the registrar's side.
  const std::string calls = m_dir + "/callees.csv";
  {
    std::ofstream out(calls);
    out << "SEQUENTIAL\nalice;\n";
  }
  const uint16_t sippPort = 5070;
  std::vector<std::string> argv = m_registrarSide.prefix();
  for (const std::string& a :
       {sipp, std::string("-sf"), std::string(QX_SIPP_SCENARIO_DIR) + "/caller_via_proxy.xml", std::string("-inf"),
        calls, std::string("-key"), std::string("domain"), std::string("example.test"), std::string("-i"),
        std::string(kRegistrarAddress), std::string("-p"), std::to_string(sippPort), std::string("-m"),
        std::string("1"), std::string("-d"), std::string("500"), std::string("-nostdin"), std::string("-timeout"),
        std::string("30"), std::string("-timeout_error"), std::string("-trace_msg"), std::string("-message_file"),
        m_dir + "/sipp.msg", std::string(kRegistrarAddress) + ":" + std::to_string(m_kamailio.port())})
    argv.push_back(a);
  qxtest::ChildProcess caller;
  std::string error;
  ASSERT_TRUE(caller.start(argv, m_dir + "/sipp.out", &error)) << error;
  const auto status = caller.wait(milliseconds(40000));
  ASSERT_TRUE(status.has_value()) << "sipp did not end";
  EXPECT_EQ(*status, 0) << "the call did not go as scripted\n"
                        << qxtest::readTextFile(m_dir + "/sipp.out") << qxtest::readTextFile(m_dir + "/sipp.msg");

  const std::string log = endProgram();
  size_t rings = 0;
  for (size_t at = log.find("New incoming call signaled"); at != std::string::npos;
       at = log.find("New incoming call signaled", at + 1))
    ++rings;
  EXPECT_EQ(rings, 1u) << "the call rang " << rings << " times";
}

}  // namespace
