#pragma once
// Peer programs run by the interop tests: each in its own process group,
// with its output in a file, always stopped and reaped.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/tests/free_ports.h"

namespace qxtest {

// One program run in its own process group: stdin from /dev/null, stdout and
// stderr into a file. The destructor kills the whole group and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  struct Options {
    // stdin from a pipe the test writes (writeInput), instead of /dev/null.
    bool inputPipe = false;
    // The whole environment of the program; the test's own when absent.
    std::optional<std::vector<std::string>> environment;
    // A failing test shows the end of the output and of these files the
    // program writes (name, path), as they are when it ends.
    bool watchOutput = true;
    std::vector<std::pair<std::string, std::string>> logs;
  };
  bool start(const std::vector<std::string>& argv, const std::string& outputPath, std::string* error,
             const Options& options);
  bool start(const std::vector<std::string>& argv, const std::string& outputPath, std::string* error) {
    return start(argv, outputPath, error, Options());
  }
  // A line on the program's stdin (with inputPipe); false when it is closed.
  bool writeInput(const std::string& text);
  void closeInput();
  // A signal to the program itself (not its group).
  void signal(int sig) const;
  // The exit status (128 + signal when killed by one), or nullopt while it
  // still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM to the group, SIGKILL after `grace`; returns the exit status.
  // In a test that has failed, the program gets at least 15 s to end on its
  // own: a program that writes its log as it ends then shows why.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  bool running() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

 private:
  void logsEnded();

  pid_t m_pid = -1;
  int m_input = -1;
  std::optional<int> m_status;
  std::vector<size_t> m_watched;  // failure_logs ids
};

std::string readTextFile(const std::string& path);
// The full path of an installed program (PATH, then the sbin folders); empty if none.
std::string findProgram(const std::string& name);
// A fresh directory under $TMPDIR (or /tmp); empty on failure.
std::string makeTempDir(const std::string& prefix);
// Whether a UDP socket is bound to 127.0.0.1:port, as /proc/net/udp shows.
bool udpPortBound(uint16_t port);
// Whether the process `pid` holds a UDP socket on 127.0.0.1:port or on the
// port of every address (and not another test that took the port first).
bool udpPortBoundBy(pid_t pid, uint16_t port);

}  // namespace qxtest
