#pragma once
// SIPp runs of the scenarios in tests/interop/sipp, and reading SIP
// messages out of the logs of SIPp and baresip. Test binaries that use it
// define QX_SIPP_SCENARIO_DIR.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

#ifndef QX_SIPP_SCENARIO_DIR
#error "QX_SIPP_SCENARIO_DIR must name tests/interop/sipp"
#endif

namespace qxtest {

// Messages as SIPp and baresip log them (lines may end in LF alone).
namespace logged {

inline std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The values of every header `name` in one SIP message's text, in order.
inline std::vector<std::string> headersOf(const std::string& message, const std::string& name) {
  std::vector<std::string> values;
  const std::regex re("(^|\n)" + name + "[ \t]*:[ \t]*([^\r\n]*)", std::regex::icase);
  for (auto it = std::sregex_iterator(message.begin(), message.end(), re); it != std::sregex_iterator(); ++it)
    values.push_back(trim((*it)[2].str()));
  return values;
}

// The value of the first header `name` in one SIP message's text.
inline std::optional<std::string> headerOf(const std::string& message, const std::string& name) {
  std::vector<std::string> values = headersOf(message, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

inline std::optional<std::string> tagOf(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::smatch m;
  if (!std::regex_search(*header, m, std::regex(";\\s*tag=([^;>\\s]+)", std::regex::icase))) return std::nullopt;
  return m[1].str();
}

// The message in a baresip -s log (or SIPp log) that starts with `start`,
// up to the blank line closing its headers; empty when there is none.
inline std::string messageStartingWith(const std::string& log, const std::string& start, size_t from = 0) {
  const size_t at = log.find(start, from);
  if (at == std::string::npos) return {};
  size_t end = log.find("\n\n", at);
  const size_t endCr = log.find("\r\n\r\n", at);
  if (endCr != std::string::npos && (end == std::string::npos || endCr < end)) end = endCr;
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace logged

// One SIPp run of a scenario in tests/interop/sipp, with its message log.
class Sipp {
 public:
  using milliseconds = std::chrono::milliseconds;
  using seconds = std::chrono::seconds;
  static constexpr int kTimeoutSeconds = 30;
  // Before start: how long the whole run may take (SIPp's -timeout).
  void setTimeout(seconds limit) { m_timeout = limit; }
  ~Sipp() {
    stop();
    if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
    }
  }
  // Listens on a free port as the UAS, or sends to `remote` as the UAC.
  // `port` 0 takes a free one, and another when a test running beside this
  // one took it before SIPp bound it.
  bool start(const std::string& scenario, const std::vector<std::string>& extra, std::string* error,
             const std::string& remote = std::string(), uint16_t port = 0) {
    const std::string program = findProgram("sipp");
    if (m_dir.empty()) m_dir = makeTempDir("qx-sipp-");
    for (int attempt = 0;; ++attempt) {
      m_port = port != 0 ? port : freeUdpPort();
      std::vector<std::string> argv = {program, "-sf", std::string(QX_SIPP_SCENARIO_DIR) + "/" + scenario + ".xml",
                                       "-i", "127.0.0.1", "-p", std::to_string(m_port),
                                       "-mp", std::to_string(freeUdpPort()), "-nostdin",
                                       "-timeout", std::to_string(m_timeout.count()), "-timeout_error",
                                       "-trace_msg", "-message_file", m_dir + "/sipp.msg",
                                       "-trace_err", "-error_file", m_dir + "/sipp.err"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      if (!remote.empty()) argv.push_back(remote);
      ChildProcess::Options options;
      options.logs = {{"sipp messages", m_dir + "/sipp.msg"}, {"sipp errors", m_dir + "/sipp.err"}};
      if (!m_process.start(argv, m_dir + "/sipp.out", error, options)) return false;
      // A loaded machine starts SIPp slowly: the bound is generous, the
      // wait ends as soon as the port is SIPp's or SIPp has ended.
      for (const auto end = std::chrono::steady_clock::now() + kBindLimit; std::chrono::steady_clock::now() < end;) {
        if (udpPortBoundBy(m_process.pid(), m_port)) return true;
        if (m_process.wait(milliseconds(0))) break;
        std::this_thread::sleep_for(milliseconds(20));
      }
      m_process.stop(milliseconds(0));
      const bool taken = (log("sipp.out") + log("sipp.err")).find("Address already in use") != std::string::npos;
      if (!taken || attempt == 4) break;
    }
    *error = "sipp does not listen on 127.0.0.1:" + std::to_string(m_port) + "\n" + log("sipp.out");
    return false;
  }
  // The exit status once SIPp finished its calls (0: all as scripted).
  int status() {
    const auto s = m_process.wait(m_timeout + seconds(5));
    return s ? *s : -1;
  }
  void stop() {
    if (m_process.running()) m_process.stop(milliseconds(500));
  }
  uint16_t port() const { return m_port; }
  pid_t pid() const { return m_process.pid(); }
  bool running() { return m_process.running() && !m_process.wait(milliseconds(0)); }
  std::string log(const char* name) const { return m_dir.empty() ? std::string() : readTextFile(m_dir + "/" + name); }
  void dump() const {
    if (m_dir.empty()) return;
    for (const char* name : {"sipp.out", "sipp.err", "sipp.msg"}) std::cerr << "--- " << name << " ---\n" << log(name) << "\n";
  }

 private:
  static constexpr seconds kBindLimit{30};
  std::string m_dir;
  uint16_t m_port = 0;
  seconds m_timeout{kTimeoutSeconds};
  ChildProcess m_process;
};

}  // namespace qxtest
