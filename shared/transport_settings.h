#pragma once
// What the transport classes need to know of their library: the local
// address and SIP port of local sessions, the tunnel server, and who to tell
// when the network fails. Each library has its own copy (its namespace).
#include <cstdint>
#include <string>

#include "shared/namespace.h"

namespace QX_SHARED_NS {

class CTransportSettings {
 public:
  static void setLocalEndpoint(const std::string& address, uint16_t port);
  static void localEndpoint(std::string& address, uint16_t& port);

  // Tunnel mode is on while both a server host and a valid port (decimal
  // text 1..65535) are set.
  static void setTunnelServer(const std::string& host, const std::string& port);
  static bool tunnelServer(std::string& host, uint16_t& port);
  static bool tunnelMode();

  // Called (never under a transport lock) when a socket had to be closed
  // because the network is gone.
  using NetworkErrorHandler = void (*)(void* context);
  static void setNetworkErrorHandler(NetworkErrorHandler handler, void* context);
  static void notifyNetworkError();

  // Back to the start-up state (library unload, tests).
  static void reset();
};

}  // namespace QX_SHARED_NS
