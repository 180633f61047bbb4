#pragma once
// A sound server of the test's own: a PulseAudio daemon, or PipeWire with
// its session manager and pipewire-pulse; a private runtime folder, a
// socket of its own, null sinks and sources instead of sound cards and
// nothing of the user's (PipeWire's session manager gets a private session
// bus; PulseAudio needs none). The test process (and every program it
// starts) reaches it through PULSE_SERVER. pactl loads and unloads devices,
// parec records what a sink plays, pacat plays into one.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qxtest {

// Waits for what a server does on its own time, polling; false when it did
// not come in time (a bound for a broken run, not a measure).
template <typename F>
bool waitFor(F done, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

enum class SoundServerKind { PulseAudio, PipeWire };

inline const char* SoundServerName(SoundServerKind k) {
  return k == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

class PulseServer {
 public:
  using Kind = SoundServerKind;
  static constexpr const char* kDaemon = "/usr/bin/pulseaudio";
  static constexpr const char* kDbus = "/usr/bin/dbus-daemon";
  static constexpr const char* kPipeWire = "/usr/bin/pipewire";
  static constexpr const char* kPipeWirePulse = "/usr/bin/pipewire-pulse";
  static constexpr const char* kWirePlumber = "/usr/bin/wireplumber";

  // script: lines of a PulseAudio start-up script after the socket's line
  // (load-module ... one a line; set-default-sink and -source too). On
  // PipeWire each line is given to pactl once the server answers.
  explicit PulseServer(const std::string& script, Kind kind = Kind::PulseAudio) : m_script(script), m_kind(kind) {
    for (const char* program : kind == Kind::PipeWire ? std::vector<const char*>{kDbus, kPipeWire, kPipeWirePulse,
                                                                                 kWirePlumber, "/usr/bin/pactl"}
                                                      : std::vector<const char*>{kDaemon, "/usr/bin/pactl"}) {
      if (access(program, X_OK) != 0) {
        m_why = std::string(program) + " is not installed";
        return;
      }
    }
    std::string t = (std::filesystem::temp_directory_path() / "qxpulse-XXXXXX").string();
    if (!mkdtemp(t.data())) return;
    m_dir = t;
    for (const char* sub :
         {"/run", "/home", "/state", "/config/wireplumber/main.lua.d", "/config/wireplumber/bluetooth.lua.d"})
      std::filesystem::create_directories(m_dir + sub);
    std::filesystem::permissions(m_dir + "/run", std::filesystem::perms::owner_all);
    {
      std::ofstream out(m_dir + "/start.pa");
      out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << m_dir << "/native\n" << script;
    }
    {
      // No sound cards, cameras or Bluetooth of the machine's: the null
      // sinks are the only devices.
      std::ofstream(m_dir + "/config/wireplumber/main.lua.d/51-quorix-test.lua")
          << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
      std::ofstream(m_dir + "/config/wireplumber/bluetooth.lua.d/51-quorix-test.lua")
          << "bluez_monitor.enabled = false\n";
    }
    // pipewire-pulse puts its socket into PULSE_RUNTIME_PATH.
    m_socket = kind == Kind::PipeWire ? m_dir + "/run/native" : m_dir + "/native";
    // Its own folders; the test process's variables stay as they were but
    // for the server's address.
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0 || v.rfind("PULSE_", 0) == 0 ||
          v.rfind("PIPEWIRE_", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
          v.rfind("WAYLAND_DISPLAY=", 0) == 0)
        continue;
      m_env.push_back(v);
    }
    m_env.push_back("XDG_RUNTIME_DIR=" + m_dir + "/run");
    m_env.push_back("XDG_CONFIG_HOME=" + m_dir + "/config");
    m_env.push_back("XDG_STATE_HOME=" + m_dir + "/state");
    m_env.push_back("PULSE_RUNTIME_PATH=" + m_dir + "/run");
    m_env.push_back("PULSE_STATE_PATH=" + m_dir + "/state");
    m_env.push_back("HOME=" + m_dir + "/home");
    m_env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + m_dir + "/run/bus");
    m_oldServer = getenv("PULSE_SERVER") ? getenv("PULSE_SERVER") : "";
    m_ready = startServer();
  }

  ~PulseServer() {
    if (m_addressSet && m_oldServer.empty()) unsetenv("PULSE_SERVER");
    if (m_addressSet && !m_oldServer.empty()) setenv("PULSE_SERVER", m_oldServer.c_str(), 1);
    for (pid_t p : m_children) stopChild(p);
    stopServer();
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return m_ready; }
  Kind kind() const { return m_kind; }
  const std::string& why() const { return m_why; }
  std::string address() const { return "unix:" + m_socket; }
  std::string file(const std::string& name) const { return m_dir + "/" + name; }
  std::string daemonLog() const {
    std::ifstream in(m_dir + "/daemon.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The server goes away (its clients see their connections end).
  void stopServer() {
    for (auto p = m_daemons.rbegin(); p != m_daemons.rend(); ++p) stopChild(*p);
    m_daemons.clear();
  }

  // Starts it (again) with the start-up script: what was loaded since is
  // gone. False, with why(), when it did not come up.
  bool startServer() {
    stopServer();
    if (m_dir.empty()) return false;
    setenv("PULSE_SERVER", address().c_str(), 1);
    m_addressSet = true;
    const std::string bus = m_dir + "/run/bus";
    bool ok;
    if (m_kind == Kind::PulseAudio) {
      const std::string script = "-F" + m_dir + "/start.pa";
      ok = daemon({kDaemon, "--daemonize=no", "--exit-idle-time=-1", "-n", script, "--use-pid-file=no", "--system=no",
                   "--disallow-exit", "--log-target=stderr"}) &&
           waitUntil([this] { return connects(m_socket); });
    } else {
      // The session manager links streams to devices and keeps the
      // defaults; it wants a session bus.
      std::error_code ec;
      std::filesystem::remove(bus, ec);
      ok = daemon({kDbus, "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}) &&
           waitUntil([&] { return connects(bus); }) && daemon({kPipeWire}) &&
           waitUntil([this] { return connects(m_dir + "/run/pipewire-0"); }) && daemon({kWirePlumber}) &&
           daemon({kPipeWirePulse}) && waitUntil([this] { return connects(m_socket); }) && waitUntil([this] {
             std::string clients;
             return pactl({"list", "clients"}, &clients) && clients.find("\"WirePlumber\"") != std::string::npos;
           });
      std::istringstream lines(m_script);
      for (std::string line; ok && std::getline(lines, line);) {
        if (line.empty()) continue;
        const std::vector<std::string> args = words(line);
        ok = pactl(args);
        for (const std::string& a : args) {
          if (ok && a.rfind("sink_name=", 0) == 0) ok = waitListed("sinks", a.substr(10));
          if (ok && a.rfind("source_name=", 0) == 0) ok = waitListed("sources", a.substr(12));
        }
      }
    }
    if (!ok) m_why = std::string(SoundServerName(m_kind)) + " did not start: " + daemonLog();
    return ok;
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
    if (m_kind == Kind::PipeWire && !waitListed("sinks", name)) return -1;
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
  static bool connects(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Waits for a daemon's readiness while none of them ended (a bound for a
  // broken start, not a measure).
  template <typename F>
  bool waitUntil(F done) {
    for (int i = 0; i < 1000; ++i) {
      for (pid_t p : m_daemons)
        if (waitpid(p, nullptr, WNOHANG) == p) {
          std::erase(m_daemons, p);
          return false;
        }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // PipeWire makes a loaded device a moment after pactl returns: true once
  // the server lists it.
  bool waitListed(const std::string& what, const std::string& name) {
    return waitUntil([&] {
      std::string list;
      if (!pactl({"list", "short", what}, &list)) return false;
      std::istringstream lines(list);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string index, listed;
        if (fields >> index >> listed && listed == name) return true;
      }
      return false;
    });
  }

  // A line of the start-up script as pactl's arguments: split at blanks
  // outside quotes, the quotes kept for the module's own parser.
  static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    char quote = 0;
    for (char c : line) {
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ' ' || c == '\t') {
        if (!word.empty()) out.push_back(word);
        word.clear();
        continue;
      }
      word += c;
    }
    if (!word.empty()) out.push_back(word);
    return out;
  }

  // Starts one of the server's daemons in the private folders, its output
  // into daemon.log.
  bool daemon(const std::vector<std::string>& args) {
    std::vector<char*> envp;
    for (auto& v : m_env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = m_dir + "/daemon.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    m_daemons.push_back(pid);
    return true;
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

  std::string m_script;
  Kind m_kind;
  std::string m_dir, m_socket, m_why, m_oldServer;
  std::vector<std::string> m_env;
  std::vector<pid_t> m_daemons;
  bool m_ready = false, m_addressSet = false;
  std::vector<pid_t> m_children;
};

}  // namespace qxtest
