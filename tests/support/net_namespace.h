#pragma once
// A network namespace of a test's own, for what only a network that goes
// away shows: an empty one (lo alone, down) where every send finds no
// route, or one the test wires with veth pairs and takes down and up.
//
// A thread of the test process lives in the namespace: sockets made by
// run() belong to it for good, and ip() and the programs a test starts
// through prefix() reach it from outside with nsenter. The namespace, with
// every interface in it, goes when the object and the last process in it
// are gone: nothing is left on the host, also when a test fails or dies.
// Where namespaces cannot be made (not root, no CAP_SYS_ADMIN, no ip or
// nsenter) create() says why, and the test skips with that reason.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxtest {

// The full path of the first of these programs found in PATH or the sbin
// folders; empty when none is.
inline std::string netToolPath(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (size_t start = 0; start <= p.size();) {
      const size_t colon = p.find(':', start);
      dirs.push_back(p.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(d);
  for (const std::string& d : dirs) {
    const std::string candidate = d + "/" + name;
    if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Runs argv to its end with its output into outPath (or /dev/null); its
// exit status, -1 when it could not start.
inline int runToEnd(const std::vector<std::string>& argv, const std::string& outPath = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class NetNamespace {
 public:
  NetNamespace() = default;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

  // Makes the namespace with lo up; false with the reason when this machine
  // does not let us.
  bool create(std::string* why) {
    m_ip = netToolPath("ip");
    m_nsenter = netToolPath("nsenter");
    if (m_ip.empty() || m_nsenter.empty()) {
      if (why) *why = "ip (iproute2) or nsenter (util-linux) is not installed";
      return false;
    }
    int error = 0;
    bool ready = false;
    m_thread = std::thread([this, &error, &ready] {
      const int rc = ::unshare(CLONE_NEWNET);
      {
        std::lock_guard<std::mutex> hold(m_lock);
        error = rc == 0 ? 0 : errno;
        m_path = "/proc/" + std::to_string(::getpid()) + "/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
        ready = true;
      }
      m_wake.notify_all();
      if (rc != 0) return;
      serve();
    });
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_wake.wait(hold, [&] { return ready; });
    }
    if (error != 0) {
      m_thread.join();
      if (why) *why = std::string("cannot make a network namespace: ") + std::strerror(error);
      return false;
    }
    if (!ip({"link", "set", "lo", "up"})) {
      if (why) *why = "ip cannot configure a network namespace";
      return false;
    }
    return true;
  }

  // The namespace's file, for nsenter --net= and ip's netns.
  const std::string& path() const { return m_path; }
  // What runs a program inside: prefix() followed by its argv.
  std::vector<std::string> prefix() const { return {m_nsenter, "--net=" + m_path, "--"}; }

  // Runs fn on the namespace's thread (sockets it makes live here) and
  // waits for it.
  void run(const std::function<void()>& fn) {
    bool done = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_jobs.push_back([&] {
        fn();
        std::lock_guard<std::mutex> finished(m_lock);
        done = true;
      });
    }
    m_wake.notify_all();
    std::unique_lock<std::mutex> hold(m_lock);
    m_wake.wait(hold, [&] { return done; });
  }

  // ip with args inside the namespace; true when it succeeded. out: what
  // it printed.
  bool ip(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::vector<std::string> argv = prefix();
    argv.push_back(m_ip);
    argv.insert(argv.end(), args.begin(), args.end());
    char name[] = "/tmp/qx-ip-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return false;
    ::close(fd);
    const int status = runToEnd(argv, name);
    if (out) {
      out->clear();
      if (FILE* f = std::fopen(name, "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
        std::fclose(f);
      }
    }
    ::unlink(name);
    return status == 0;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
      m_wake.wait(hold, [&] { return m_stop || !m_jobs.empty(); });
      if (m_jobs.empty()) return;
      std::function<void()> job = std::move(m_jobs.front());
      m_jobs.pop_front();
      hold.unlock();
      job();
      m_wake.notify_all();
      hold.lock();
    }
  }

  std::string m_ip, m_nsenter, m_path;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_jobs;
  bool m_stop = false;
};

}  // namespace qxtest
