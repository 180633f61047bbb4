#pragma once
// One qxphone process with a pipe on its stdin and its output in a file, for
// the tests that drive it and the call benchmark. The destructor stops its
// whole process group and reaps it.
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/interop/peer_process.h"

extern char** environ;

namespace qxtest {

class PhoneProcess {
 public:
  using milliseconds = std::chrono::milliseconds;
  explicit PhoneProcess(std::string program) : m_program(std::move(program)) {}
  PhoneProcess(const PhoneProcess&) = delete;
  PhoneProcess& operator=(const PhoneProcess&) = delete;
  ~PhoneProcess() { stop(milliseconds(2000)); }

  // env: extra NAME=VALUE entries; the caller's own QUORIX_* variables are
  // dropped. logs: files it writes (name, path) that a failing test shows.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& outPath,
             std::string* error, const std::vector<std::pair<std::string, std::string>>& logs = {}) {
    m_out = outPath;
    std::vector<std::string> argv = {m_program};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.inputPipe = true;
    options.environment.emplace();
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QUORIX_", 7) != 0) options.environment->emplace_back(*e);
    }
    options.environment->insert(options.environment->end(), env.begin(), env.end());
    options.logs = logs;
    return m_process.start(argv, outPath, error, options);
  }

  // One command line; false when its stdin is closed.
  [[nodiscard]] bool send(const std::string& line) { return m_process.writeInput(line + "\n"); }
  void closeInput() { m_process.closeInput(); }

  std::string output() const { return readTextFile(m_out); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // The n-th output line starting with prefix, once it is there.
  std::optional<std::string> waitLine(const std::string& prefix, milliseconds limit = milliseconds(60000),
                                      int n = 1) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      int seen = 0;
      for (const std::string& line : lines()) {
        if (line.rfind(prefix, 0) == 0 && ++seen == n) return line;
      }
      std::this_thread::sleep_for(milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  int count(const std::string& prefix) const {
    int seen = 0;
    for (const std::string& line : lines()) seen += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return seen;
  }

  // The exit status, or nothing while it still runs after limit.
  std::optional<int> wait(milliseconds limit) { return m_process.wait(limit); }
  void signal(int sig) const { m_process.signal(sig); }
  // SIGTERM to the group, SIGKILL after grace.
  std::optional<int> stop(milliseconds grace) { return m_process.stop(grace); }
  pid_t pid() const { return m_process.pid(); }

 private:
  std::string m_program;
  std::string m_out;
  ChildProcess m_process;
};

}  // namespace qxtest
