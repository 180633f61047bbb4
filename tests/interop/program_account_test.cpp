// The account's server fields as users fill them in, on the program as a
// process (offscreen, the virtual card, its log on) against kamailio, the
// provider's names served by dnsmasq: a server without a domain, a server
// typed as host:port, "Find server by DNS" (by the domain's SRV record, or
// with a port given by the server's address), a domain without a server
// (by its SRV record, or its address with a port given). Each registers
// alice at kamailio, with the Request-URI and the DNS questions the fields
// call for; an SRV record is looked up on the SIP library's own thread and
// its server's address asked for next.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorix/foundation/tests/test_support.h"
#include "tests/interop/dnsmasq_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"
#include "tests/interop/program_home.h"

#if !defined(QX_QUORIX_PATH) || !defined(QX_LSAN_DESKTOP_SUPP) || !defined(QX_DNSMASQ_DIR)
#error "QX_QUORIX_PATH, QX_LSAN_DESKTOP_SUPP and QX_DNSMASQ_DIR must be defined"
#endif

// Named: the test programs are built in unity batches beside other files.
namespace program_account_test {

using quorix::foundation::test::kHangMs;
using std::chrono::milliseconds;

constexpr uint16_t kPortOfTheRegistrar = 0;  // a row's port: kamailio's

struct Fields {
  const char* name;
  const char* server;  // "%": kamailio's port goes in its place
  uint16_t port;       // kPortOfTheRegistrar: kamailio's
  const char* realm;
  bool useDNS;
  bool srvRecord;          // dnsmasq names kamailio in _sip._udp.example.test
  const char* requestUri;  // of the REGISTER kamailio takes
  const char* asked;       // questions dnsmasq must have had, in this order, "|" between; "" none
  const char* notAsked;    // one it must not have had; "" none
};

class ProgramAccount : public ::testing::TestWithParam<Fields> {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (qxtest::Dnsmasq::program().empty()) GTEST_SKIP() << "dnsmasq is not installed";
    m_dir = qxtest::makeTempDir("qx-account-");
    ASSERT_FALSE(m_dir.empty());
    std::string error;
    ASSERT_TRUE(m_registrar.start(&error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- kamailio ---\n" << m_registrar.logText() << "\n--- dnsmasq ---\n" << m_dns.logText() << "\n";
      if (m_program) std::cerr << "--- quorix.log ---\n" << m_program->log() << "\n";
    }
    if (m_process.running()) m_process.stop(milliseconds(5000));
    m_registrar.stop();
    if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) std::filesystem::remove_all(m_dir);
  }

  std::string m_dir;
  qxtest::KamailioRegistrar m_registrar;
  qxtest::Dnsmasq m_dns;
  std::optional<qxtest::ProgramHome> m_program;
  qxtest::ChildProcess m_process;
};

// The questions of a row's text, "|" between them.
std::vector<std::string> questions(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t bar = std::min(text.find('|', at), text.size());
    out.push_back(text.substr(at, bar - at));
    at = bar + 1;
  }
  return out;
}

bool waitFor(const std::function<bool()>& done, int limitMs = kHangMs) {
  const auto end = std::chrono::steady_clock::now() + milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

TEST_P(ProgramAccount, Registers) {
  const Fields& f = GetParam();
  const std::string port = std::to_string(m_registrar.port());
  std::vector<std::string> records;
  if (f.srvRecord) records.push_back("--srv-host=_sip._udp.example.test,sip.example.test," + port + ",10,0");
  std::string error;
  ASSERT_TRUE(m_dns.start(QX_DNSMASQ_DIR "/registrar_names.conf", &error, records)) << error;

  std::string server = f.server;
  if (const size_t at = server.find('%'); at != std::string::npos) server.replace(at, 1, port);
  m_program.emplace(m_dir + "/root", QX_QUORIX_PATH);
  const qxtest::ProgramHome::Account account{server, f.port == kPortOfTheRegistrar ? m_registrar.port() : f.port,
                                             f.realm, f.useDNS};
  ASSERT_TRUE(m_program->writeSettings(account, &error)) << error;
  const char* own = std::getenv("LSAN_OPTIONS");
  ASSERT_TRUE(m_program->start(m_process, &error,
                               {"QUORIX_DNS_SERVER=" + m_dns.address(),
                                std::string("LSAN_OPTIONS=suppressions=") + QX_LSAN_DESKTOP_SUPP +
                                    (own != nullptr && *own != '\0' ? std::string(":") + own : std::string())}))
      << error;

  const std::string proven = std::string("alice proven for REGISTER to ") + f.requestUri;
  ASSERT_TRUE(waitFor([&] { return m_registrar.logText().find(proven) != std::string::npos; }))
      << "no REGISTER to " << f.requestUri;
  EXPECT_TRUE(m_registrar.waitForBindings("alice", 1, milliseconds(kHangMs)));
  const std::string asked = m_dns.logText();
  size_t from = 0;
  for (const std::string& question : questions(f.asked)) {
    from = asked.find(question, from);
    EXPECT_NE(from, std::string::npos) << question << " in:\n" << asked;
    if (from == std::string::npos) break;
  }
  if (*f.notAsked != '\0') {
    EXPECT_EQ(asked.find(f.notAsked), std::string::npos) << asked;
  }
  m_process.signal(SIGTERM);
  const auto ended = m_process.wait(milliseconds(kHangMs));
  ASSERT_TRUE(ended.has_value()) << "the program did not end on SIGTERM";
  EXPECT_EQ(*ended, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ProgramAccount,
    ::testing::Values(Fields{"ServerUserAndPasswordOnly", "example.test", kPortOfTheRegistrar, "", false, false,
                             "sip:example.test", "query[A] example.test", "query[SRV]"},
                      Fields{"ServerTypedAsHostAndPort", "example.test:%", 5060, "", false, false, "sip:example.test",
                             "query[A] example.test", "query[SRV]"},
                      Fields{"FindByDnsWithAPortGivenAsksTheAddress", "lab.test", kPortOfTheRegistrar, "example.test",
                             true, false, "sip:example.test", "query[A] lab.test", "query[SRV]"},
                      Fields{"FindByDnsBySrv", "example.test", 5060, "example.test", true, true, "sip:example.test",
                             "query[SRV] _sip._udp.example.test|query[A] sip.example.test", "query[A] example.test"},
                      Fields{"ADomainWithoutServerBySrv", "", 5060, "example.test", false, true, "sip:example.test",
                             "query[SRV] _sip._udp.example.test|query[A] sip.example.test", "query[A] example.test"},
                      Fields{"ADomainWithoutServerWithAPortByItsAddress", "", kPortOfTheRegistrar, "example.test",
                             false, false, "sip:example.test", "query[A] example.test", "query[SRV]"}),
    [](const ::testing::TestParamInfo<Fields>& info) { return info.param.name; });

}  // namespace program_account_test
