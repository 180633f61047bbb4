#pragma once
// A kamailio registrar on 127.0.0.1 for the interop tests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/peer_process.h"

namespace qxtest {

class NetNamespace;

struct Binding {
  std::string uri;   // Contact address, e.g. sip:alice@127.0.0.1:5070
  int expires = -1;  // seconds left, as the registrar reports it
};

// kamailio with tests/interop/kamailio/registrar.cfg: realm example.test,
// users alice/secret, bob/secret2 and carol/secret3, bindings in memory;
// it challenges every request its users start outside a dialog.
class KamailioRegistrar {
 public:
  static constexpr const char* kRealm = "example.test";
  static constexpr const char* kHost = "127.0.0.1";

  KamailioRegistrar();
  ~KamailioRegistrar();
  KamailioRegistrar(const KamailioRegistrar&) = delete;
  KamailioRegistrar& operator=(const KamailioRegistrar&) = delete;

  // Before start: relay message-summary SUBSCRIBEs for our users to this
  // SIP URI (e.g. sip:voicemail@127.0.0.1:5099), recording the route.
  void setVoicemail(const std::string& uri) { m_voicemail = uri; }
  // Before start: a second socket on this port of the same host, from which
  // the NOTIFYs it relays inside a dialog go out (another host of the
  // provider, as one of several edge proxies).
  void setNotifySocket(uint16_t port) { m_notifyPort = port; }
  uint16_t notifyPort() const { return m_notifyPort; }
  // Before start: run in that network namespace, listening on host (an
  // address of it) instead of 127.0.0.1. The namespace outlives the
  // registrar.
  void setNetwork(NetNamespace* ns, const std::string& host) {
    m_ns = ns;
    m_host = host;
  }
  const std::string& host() const { return m_host; }
  // Before start: this many UDP worker processes instead of kamailio's
  // default (8); a benchmark that warms the proxy before it measures runs
  // one, so that the warming reaches the worker its calls meet.
  void setUdpWorkers(int workers) { m_udpWorkers = workers; }

  // kamailio and kamcmd are installed.
  static bool available();
  // Starts kamailio and waits until it answers OPTIONS and kamcmd.
  bool start(std::string* error);
  void stop();
  // Stops kamailio and starts it again on the same port, as a registrar
  // that reboots: every binding is gone. False when the port stayed taken.
  bool restart(std::string* error);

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
  // Starts kamailio on m_port.
  bool launch(std::string* error);
  bool waitReady(std::string* error);
  // launch and waitReady, up to five times while the port is found taken:
  // on a new free port each time, or keepPort pausing between tries.
  bool launchReady(bool keepPort, std::string* error);

  std::string m_dir;
  std::string m_socket;
  std::string m_voicemail;
  uint16_t m_notifyPort = 0;
  int m_udpWorkers = 0;  // kamailio's default
  NetNamespace* m_ns = nullptr;
  std::string m_host = kHost;
  uint16_t m_port = 0;
  int m_rpcCount = 0;
  ChildProcess m_kamailio;
};

// Parses kamcmd's ul.lookup / ul.dump text into bindings.
std::vector<Binding> parseBindings(const std::string& kamcmdOutput);

}  // namespace qxtest
