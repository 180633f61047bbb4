#pragma once
// A kamailio registrar on 127.0.0.1 for interop tests, and a small child
// process runner for the peers (kamailio, kamcmd, sipp) the tests start.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qxtest {

// One program run in its own process group: stdin from /dev/null, stdout and
// stderr into a file. The destructor kills the whole group and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& outputPath, std::string* error);
  // The exit status (128 + signal when killed by one), or nullopt while it
  // still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // SIGTERM to the group, SIGKILL after `grace`; returns the exit status.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  bool running() const { return m_pid > 0; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

std::string readTextFile(const std::string& path);
// The full path of an installed program (PATH, then the sbin folders); empty if none.
std::string findProgram(const std::string& name);
// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t freeUdpPort();
// A fresh directory under $TMPDIR (or /tmp); empty on failure.
std::string makeTempDir(const std::string& prefix);

struct Binding {
  std::string uri;   // Contact address, e.g. sip:alice@127.0.0.1:5070
  int expires = -1;  // seconds left, as the registrar reports it
};

// kamailio with tests/interop/kamailio/registrar.cfg: realm example.test,
// users alice/secret and bob/secret2, bindings in memory.
class KamailioRegistrar {
 public:
  static constexpr const char* kRealm = "example.test";
  static constexpr const char* kHost = "127.0.0.1";

  KamailioRegistrar();
  ~KamailioRegistrar();
  KamailioRegistrar(const KamailioRegistrar&) = delete;
  KamailioRegistrar& operator=(const KamailioRegistrar&) = delete;

  // kamailio and kamcmd are installed.
  static bool available();
  // Starts kamailio and waits until it answers OPTIONS and kamcmd.
  bool start(std::string* error);
  void stop();

  uint16_t port() const { return m_port; }
  pid_t pid() const { return m_kamailio.pid(); }
  // The temp directory holding the ctl socket and logs; removed by the destructor.
  const std::string& runDir() const { return m_dir; }
  std::string logText() const;

  // Current bindings of user@example.test; empty when there are none.
  std::vector<Binding> bindingsOf(const std::string& user, std::string* error = nullptr);
  std::vector<std::string> contactsOf(const std::string& user);
  // Polls until user has `count` bindings or `limit` passes.
  bool waitForBindings(const std::string& user, size_t count, std::chrono::milliseconds limit);
  // One RPC through kamcmd; its output, or nullopt when kamcmd failed.
  std::optional<std::string> rpc(const std::vector<std::string>& args, std::string* error = nullptr);

 private:
  bool launch(std::string* error);
  bool waitReady(std::string* error);

  std::string m_dir;
  std::string m_socket;
  uint16_t m_port = 0;
  int m_rpcCount = 0;
  ChildProcess m_kamailio;
};

// Parses kamcmd's ul.lookup / ul.dump text into bindings.
std::vector<Binding> parseBindings(const std::string& kamcmdOutput);

}  // namespace qxtest
