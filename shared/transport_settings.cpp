#include "platform/net.h"
#include "shared/transport_settings.h"

#include <atomic>
#include <mutex>

namespace QX_SHARED_NS {

namespace {

struct State {
  std::mutex mutex;
  std::string localAddress;
  uint16_t localPort = 0;
  std::string tunnelHost;
  std::string tunnelPort;
  CTransportSettings::NetworkErrorHandler handler = nullptr;
  void* handlerContext = nullptr;
  // Asked several times a packet by the media path: read without the lock.
  std::atomic<bool> tunnel{false};
};

State& state() {
  static State s;
  return s;
}

bool parsePort(const std::string& text, uint16_t& port) { return qx::parsePortText(text.c_str(), port); }

}  // namespace

void CTransportSettings::setLocalEndpoint(const std::string& address, uint16_t port) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.localAddress = address;
  s.localPort = port;
}

void CTransportSettings::localEndpoint(std::string& address, uint16_t& port) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  address = s.localAddress;
  port = s.localPort;
}

void CTransportSettings::setTunnelServer(const std::string& host, const std::string& port) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.tunnelHost = host;
  s.tunnelPort = port;
  uint16_t parsed = 0;
  s.tunnel.store(!host.empty() && parsePort(port, parsed), std::memory_order_release);
}

bool CTransportSettings::tunnelServer(std::string& host, uint16_t& port) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  host.clear();
  port = 0;
  uint16_t parsed = 0;
  if (s.tunnelHost.empty() || !parsePort(s.tunnelPort, parsed)) return false;
  host = s.tunnelHost;
  port = parsed;
  return true;
}

bool CTransportSettings::tunnelMode() { return state().tunnel.load(std::memory_order_acquire); }

void CTransportSettings::setNetworkErrorHandler(NetworkErrorHandler handler, void* context) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.handler = handler;
  s.handlerContext = context;
}

void CTransportSettings::notifyNetworkError() {
  NetworkErrorHandler handler = nullptr;
  void* context = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    handler = s.handler;
    context = s.handlerContext;
  }
  // Called unlocked: the handler may well change these settings.
  if (handler != nullptr) handler(context);
}

void CTransportSettings::reset() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.localAddress.clear();
  s.localPort = 0;
  s.tunnelHost.clear();
  s.tunnelPort.clear();
  s.tunnel.store(false, std::memory_order_release);
  s.handler = nullptr;
  s.handlerContext = nullptr;
}

}  // namespace QX_SHARED_NS
