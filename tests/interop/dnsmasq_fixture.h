#pragma once
// dnsmasq on 127.0.0.1 serving the records of a configuration file (and of
// options given on its command line), on a free port of its own, for the
// tests that point the SIP library's DNS client at it
// (QUORIX_DNS_SERVER=address()).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/tests/free_ports.h"
#include "tests/interop/peer_process.h"

namespace qxtest {

class Dnsmasq {
 public:
  ~Dnsmasq() {
    m_process.stop();
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }

  static std::string program() { return findProgram("dnsmasq"); }

  // extra: more options, e.g. "--srv-host=..." with a port known only now.
  bool start(const std::string& confFile, std::string* error, const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    m_dir = makeTempDir("qx-dnsmasq");
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_port = freeUdpTcpPort();
      m_process.stop();
      std::vector<std::string> argv = {program(), "--no-daemon", "--conf-file=" + confFile,
                                       "--port=" + std::to_string(m_port), "--listen-address=127.0.0.1",
                                       "--bind-interfaces", "--pid-file=", "--log-facility=-", "--log-queries"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      // As root dnsmasq would change to an unprivileged user; as anyone
      // else it must not try.
      if (::geteuid() == 0) argv.push_back("--user=root");
      if (!m_process.start(argv, log(), error)) return false;
      for (int i = 0; i < 100 && m_process.running(); ++i) {
        if (udpPortBoundBy(m_process.pid(), m_port)) return true;
        if (m_process.wait(50ms)) break;
      }
      if (logText().find("in use") == std::string::npos) break;
    }
    if (error) *error = "dnsmasq did not start: " + logText();
    return false;
  }
  uint16_t port() const { return m_port; }
  std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
  std::string logText() const { return readTextFile(log()); }

 private:
  std::string log() const { return m_dir + "/dnsmasq.log"; }
  ChildProcess m_process;
  std::string m_dir;
  uint16_t m_port = 0;
};

}  // namespace qxtest
