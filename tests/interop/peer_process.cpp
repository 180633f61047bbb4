#include "tests/interop/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/failure_logs.h"

extern char** environ;

namespace qxtest {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// ---- ChildProcess ----

ChildProcess::~ChildProcess() {
  stop(milliseconds(0));
  closeInput();
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outputPath, std::string* error,
                         const Options& options) {
  if (m_pid > 0 || argv.empty()) {
    if (error) *error = "child already running or no program given";
    return false;
  }
  m_status.reset();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    for (const std::string& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  int pipeFds[2] = {-1, -1};
  if (options.inputPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.inputPipe) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so stop() reaches the program's own children too;
  // default signal handling, whatever the test runner blocked.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), options.environment ? env.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (options.inputPipe) ::close(pipeFds[0]);
  if (rc != 0) {
    if (options.inputPipe) ::close(pipeFds[1]);
    if (error) *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return false;
  }
  m_pid = pid;
  m_input = pipeFds[1];
  // Named by the program itself, also when a namespace tool starts it.
  std::string name = argv[0];
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "--") name = argv[i + 1];
  name = std::filesystem::path(name).filename().string();
  if (options.watchOutput) m_watched.push_back(failure_logs::watch(name + " output", outputPath));
  for (const auto& [logName, path] : options.logs) m_watched.push_back(failure_logs::watch(logName, path));
  return true;
}

void ChildProcess::logsEnded() {
  for (size_t id : m_watched) failure_logs::ended(id);
  m_watched.clear();
}

bool ChildProcess::writeInput(const std::string& text) {
  if (m_input < 0) return false;
  // A child that is gone has closed its end: the write fails with EPIPE
  // instead of SIGPIPE ending the test program before it says why.
  sigset_t pipeSignal, old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  const ssize_t written = ::write(m_input, text.data(), text.size());
  if (written < 0 && errno == EPIPE) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written == static_cast<ssize_t>(text.size());
}

void ChildProcess::closeInput() {
  if (m_input >= 0) ::close(m_input);
  m_input = -1;
}

void ChildProcess::signal(int sig) const {
  if (m_pid > 0) ::kill(m_pid, sig);
}

std::optional<int> ChildProcess::wait(milliseconds limit) {
  if (m_pid <= 0) return m_status;
  const auto end = Clock::now() + limit;
  for (;;) {
    // Seen without reaping: the group id cannot be reused until we reap.
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == m_pid) break;
    if (rc != 0 && errno != EINTR) break;
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Whatever the program left behind in its group goes with it.
  ::kill(-m_pid, SIGKILL);
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
  m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  logsEnded();
  return m_status;
}

std::optional<int> ChildProcess::stop(milliseconds grace) {
  if (m_pid <= 0) return m_status;
  if (failure_logs::testFailing()) grace = std::max(grace, milliseconds(15000));
  ::kill(-m_pid, SIGTERM);
  if (auto status = wait(grace)) return status;
  ::kill(-m_pid, SIGKILL);
  return wait(milliseconds(10000));
}

std::string readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string findProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
      const size_t colon = p.find(':', start);
      const std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) dirs.push_back(dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* d : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/local/bin", "/usr/bin"}) dirs.push_back(d);
  for (const std::string& dir : dirs) {
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

std::string makeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // The ctl socket path must fit in sun_path, so stay short.
  std::string base = (tmp && *tmp && std::strlen(tmp) < 60) ? tmp : "/tmp";
  std::string pattern = base + "/" + prefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

bool udpPortBound(uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X ", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

bool udpPortBoundBy(pid_t pid, uint16_t port) {
  if (pid <= 0) return false;
  // /proc/net/udp: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode".
  // On 127.0.0.1 or on every address.
  char loopback[32], any[32];
  std::snprintf(loopback, sizeof loopback, "0100007F:%04X", port);
  std::snprintf(any, sizeof any, "00000000:%04X", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::vector<std::string> inodes;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    if (local == loopback || local == any) inodes.push_back("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fdDir, ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (linkError) continue;
    for (const auto& i : inodes) {
      if (target == i) return true;
    }
  }
  return false;
}

}  // namespace qxtest
