#include "halvek/sip_socket_thread.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string>

#include "halvek/sip_frame.h"
#include "platform/net.h"
#include "shared/stun.h"
#include "shared/traces.h"

namespace halvek {

namespace {
constexpr uint16_t kDefaultStunPort = 3478;
}  // namespace

CUDPSocketThread::CUDPSocketThread(bool sipFlag, qx::Clock* clock)
    : m_sip(sipFlag),
      m_clock(clock != nullptr ? clock : &qx::systemClock()),
      m_socket(std::make_unique<CUDPSocket>()),
      m_buffer(new char[kMaxDatagram + 1]) {
  rebind(0);
}

CUDPSocketThread::~CUDPSocketThread() { stopAndJoin(); }

bool CUDPSocketThread::bindLocked(uint16_t port) {
  // Asking for the port we hold keeps the socket: a new one could not bind.
  if (port != 0 && m_socket->isValid() && m_socket->localPort() == port) return true;
  auto fresh = std::make_unique<CUDPSocket>();
  if (!fresh->bindToLocalAddr(port)) {
    CTraces scope("CUDPSocketThread::rebind()");
    scope.trace("Cannot bind port %u; the old socket stays.", static_cast<unsigned>(port));
    return false;
  }
  fresh->setTimeout(kReceiveWaitMs);
  m_socket = std::move(fresh);
  if (m_sip) {
    const std::string text = m_socket->localPortText();
    updateSettings([&](LibrarySettings& s) { s.localSipPort = text; });
  }
  return true;
}

bool CUDPSocketThread::rebind(uint16_t port) {
  {
    CCriticalSectionLock hold(&m_lock);
    if (!bindLocked(port)) return false;
  }
  discoverExternal();
  return true;
}

uint16_t CUDPSocketThread::localPort() const {
  CCriticalSectionLock hold(&m_lock);
  return m_socket->localPort();
}

bool CUDPSocketThread::discoverExternal() {
  CTraces scope("CUDPSocketThread::discoverExternal()");
  const LibrarySettings now = settings();
  CCriticalSectionLock hold(&m_lock);
  const uint16_t local = m_socket->localPort();
  std::string address;
  uint16_t mapped = 0;
  if (now.stunServer.empty()) {
    // The host's own address: the known external one looked up again, else
    // the primary interface's.
    sockaddr_in resolved{};
    address = !now.externalAddress.empty() && qx::resolveIPv4(now.externalAddress.c_str(), 0, resolved)
                  ? qx::dottedIPv4(resolved.sin_addr)
                  : qx::primaryLocalAddressText();
    mapped = local;
  } else {
    const size_t colon = now.stunServer.find(':');
    const std::string host = now.stunServer.substr(0, colon);
    uint16_t port = kDefaultStunPort;
    if (colon != std::string::npos && !qx::parsePortText(now.stunServer.c_str() + colon + 1, port)) {
      scope.trace("Bad STUN server '%s'.", now.stunServer.c_str());
      return false;
    }
    sockaddr_in server{};
    if (!qx::resolveIPv4(host.c_str(), port, server)) {
      scope.trace("Cannot resolve the STUN server '%s'.", host.c_str());
      return false;
    }
    StunQueryResult result;
    const bool answered = queryStunServer(
        *m_socket, server, *m_clock, kStunQueryMs, kStunAttemptMs, kReceiveWaitMs,
        [this](const sockaddr_in& from, char* data, size_t length) {
          // SIP keeps flowing while we wait.
          dispatchData(from, data, length);
          m_sessions.dispatchOutgoingData(m_socket.get());
        },
        result);
    if (!answered) {
      scope.trace("No answer from the STUN server '%s'.", now.stunServer.c_str());
      return false;
    }
    address = result.externalAddress.s_addr == 0 ? std::string() : qx::dottedIPv4(result.externalAddress);
    mapped = result.externalPort;
  }
  updateSettings([&](LibrarySettings& s) {
    s.externalAddress = address;
    if (m_sip) {
      s.externalPort = std::to_string(mapped);
      s.localSipPort = std::to_string(local);
    }
  });
  return true;
}

void CUDPSocketThread::addSession(CUDPSession* session) {
  CCriticalSectionLock hold(&m_lock);
  m_sessions.addSession(session);
}

void CUDPSocketThread::removeSession(CUDPSession* session) {
  CCriticalSectionLock hold(&m_lock);
  m_sessions.removeSession(session);
}

void CUDPSocketThread::dispatchData(const sockaddr_in& from, const char* data, size_t length) {
  if (data == nullptr || length < kMinSipDatagram) {
    CTraces scope;
    scope.trace("dispatchData() -> No SIP Package");
    return;
  }
  m_sessions.dispatchIncomingData(&from, reinterpret_cast<const unsigned char*>(data), length);
}

void CUDPSocketThread::serviceLocked() {
  // Bounded, so a flood cannot keep the sends from going out.
  for (int i = 0; i < 1000 && m_socket->isValid(); ++i) {
    sockaddr_in from{};
    size_t length = kMaxDatagram;
    if (!m_socket->recvFrom(&from, m_buffer.get(), &length)) break;
    dispatchData(from, m_buffer.get(), length);
  }
  m_sessions.dispatchOutgoingData(m_socket.get());
}

void CUDPSocketThread::run() {
  CTraces scope("CUDPSocketThread::run()");
  while (!isStopRequested()) {
    {
      CCriticalSectionLock hold(&m_lock);
      serviceLocked();
    }
    if (waitForStop(1)) break;
  }
}

namespace {
std::atomic<CUDPSocketThread*> g_thread{nullptr};
std::mutex g_lifecycle;
}  // namespace

CUDPSocketThread* sipSocketThread() { return g_thread.load(); }

bool startSipSocketThread() {
  std::lock_guard<std::mutex> hold(g_lifecycle);
  if (g_thread.load() != nullptr) return true;
  auto thread = std::make_unique<CUDPSocketThread>(true);
  if (!thread->start()) return false;
  g_thread.store(thread.release());
  return true;
}

void stopSipSocketThread() {
  std::lock_guard<std::mutex> hold(g_lifecycle);
  CUDPSocketThread* thread = g_thread.exchange(nullptr);
  if (thread != nullptr) thread->stopAndJoin();
  delete thread;
}

bool useStunServer(const std::string& text) {
  if (!text.empty()) {
    // The host must be known; a port after a colon is the server's.
    const std::string host = text.substr(0, text.find(':'));
    sockaddr_in resolved{};
    if (!qx::resolveIPv4(host.c_str(), 0, resolved)) return false;
  }
  updateSettings([&](LibrarySettings& s) { s.stunServer = text; });
  if (CUDPSocketThread* thread = sipSocketThread()) thread->discoverExternal();
  return true;
}

}  // namespace halvek
