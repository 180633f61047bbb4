#pragma once
// A PulseAudio daemon of the test's own: a private runtime folder, a socket
// of its own, null sinks and sources instead of sound cards, no D-Bus and
// nothing of the user's. The test process (and every program it starts)
// reaches it through PULSE_SERVER. pactl loads and unloads devices, parec
// records what a sink plays, pacat plays into one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxtest {

class PulseServer {
 public:
  static constexpr const char* kDaemon = "/usr/bin/pulseaudio";

  // script: lines of a PulseAudio start-up script after the socket's line
  // (load-module ... one a line).
  explicit PulseServer(const std::string& script) {
    if (access(kDaemon, X_OK) != 0) {
      m_why = "pulseaudio is not installed";
      return;
    }
    std::string t = (std::filesystem::temp_directory_path() / "qxpulse-XXXXXX").string();
    if (!mkdtemp(t.data())) return;
    m_dir = t;
    for (const char* sub : {"/run", "/home", "/state"}) std::filesystem::create_directories(m_dir + sub);
    std::filesystem::permissions(m_dir + "/run", std::filesystem::perms::owner_all);
    m_socket = m_dir + "/native";
    {
      std::ofstream out(m_dir + "/start.pa");
      out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << m_socket << "\n" << script;
    }
    // Its own folders; the test process's variables stay as they were but
    // for the server's address.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("PULSE_", 0) == 0 ||
          v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0)
        continue;
      env.push_back(v);
    }
    env.push_back("XDG_RUNTIME_DIR=" + m_dir + "/run");
    env.push_back("PULSE_RUNTIME_PATH=" + m_dir + "/run");
    env.push_back("PULSE_STATE_PATH=" + m_dir + "/state");
    env.push_back("HOME=" + m_dir + "/home");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string script_ = "-F" + m_dir + "/start.pa";
    const std::string log = m_dir + "/daemon.log";
    std::vector<const char*> argv{
        kDaemon,       "--daemonize=no",  "--exit-idle-time=-1", "-n",   script_.c_str(), "--use-pid-file=no",
        "--system=no", "--disallow-exit", "--log-target=stderr", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawn(&m_pid, kDaemon, &actions, nullptr, const_cast<char**>(argv.data()), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      m_pid = -1;
      m_why = "cannot start pulseaudio";
      return;
    }
    // Ready once its socket takes a connection (or it ended).
    for (int i = 0; i < 2000 && !m_ready; ++i) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      m_ready = connects();
      if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!m_ready) {
      m_why = "pulseaudio did not start: " + daemonLog();
      return;
    }
    m_oldServer = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
    setenv("PULSE_SERVER", address().c_str(), 1);
  }

  ~PulseServer() {
    if (m_ready) {
      if (m_oldServer.empty()) {
        unsetenv("PULSE_SERVER");
      } else {
        setenv("PULSE_SERVER", m_oldServer.c_str(), 1);
      }
    }
    for (pid_t p : m_children) stopChild(p);
    if (m_pid > 0) stopChild(m_pid);
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return m_ready; }
  const std::string& why() const { return m_why; }
  std::string address() const { return "unix:" + m_socket; }
  std::string file(const std::string& name) const { return m_dir + "/" + name; }
  std::string daemonLog() const {
    std::ifstream in(m_dir + "/daemon.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs pactl with args; its output, and whether it succeeded.
  bool pactl(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> all{"/usr/bin/pactl"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = file("pactl.out");
    const pid_t pid = spawn(all, out, "");
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    if (output) {
      std::ifstream in(out);
      *output = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Loads a null sink; its module's number, -1 on failure.
  int loadSink(const std::string& name, const std::string& description, int rate = 48000) {
    std::string out;
    if (!pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
                "sink_properties='device.description=\"" + description + "\"'"},
               &out))
      return -1;
    return std::atoi(out.c_str());
  }
  bool unloadModule(int module) { return pactl({"unload-module", std::to_string(module)}); }

  // parec records the monitor of sink into a raw file (mono, 8 kHz,
  // s16le) until stopped.
  pid_t record(const std::string& sink, const std::string& rawFile) {
    const pid_t pid = spawn({"/usr/bin/parec", "--raw", "--format=s16le", "--rate=8000", "--channels=1",
                             "--latency-msec=20", "-d", sink + ".monitor"},
                            rawFile, "");
    if (pid > 0) m_children.push_back(pid);
    return pid;
  }
  // pacat plays a raw file (mono, s16le, at rate) into sink, once.
  pid_t play(const std::string& sink, const std::string& rawFile, int rate) {
    const pid_t pid = spawn({"/usr/bin/pacat", "--playback", "--raw", "--format=s16le",
                             "--rate=" + std::to_string(rate), "--channels=1", "-d", sink},
                            "/dev/null", rawFile);
    if (pid > 0) m_children.push_back(pid);
    return pid;
  }
  void stop(pid_t pid) {
    std::erase(m_children, pid);
    stopChild(pid);
  }

 private:
  bool connects() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_socket.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  static pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& in) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static void stopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  std::string m_dir, m_socket, m_why, m_oldServer;
  pid_t m_pid = -1;
  bool m_ready = false;
  std::vector<pid_t> m_children;
};

}  // namespace qxtest
