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
  m_port.store(m_socket->localPort());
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

uint16_t CUDPSocketThread::localPort() const { return m_port.load(); }

bool CUDPSocketThread::discoverExternal() {
  CTraces scope("CUDPSocketThread::discoverExternal()");
  // One exchange at a time; nothing else waits for this lock.
  std::lock_guard<std::mutex> discovering(m_discovering);
  const LibrarySettings now = settings();
  const uint16_t local = localPort();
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
    sockaddr_in answer{};
    if (!askStunServer(server, answer)) {
      scope.trace("No answer from the STUN server '%s'.", now.stunServer.c_str());
      return false;
    }
    address = answer.sin_addr.s_addr == 0 ? std::string() : qx::dottedIPv4(answer.sin_addr);
    mapped = ntohs(answer.sin_port);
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

// The session list guards itself and is held through each dispatch, so
// accounts come and go without waiting for a STUN exchange to end.
void CUDPSocketThread::addSession(CUDPSession* session) { m_sessions.addSession(session); }

void CUDPSocketThread::removeSession(CUDPSession* session) { m_sessions.removeSession(session); }

void CUDPSocketThread::dispatchData(const sockaddr_in& from, const char* data, size_t length) {
  if (data == nullptr || length < kMinSipDatagram) {
    CTraces scope;
    scope.trace("dispatchData() -> No SIP Package");
    return;
  }
  m_sessions.dispatchIncomingData(&from, reinterpret_cast<const unsigned char*>(data), length);
}

bool CUDPSocketThread::askStunServer(const sockaddr_in& server, sockaddr_in& mapped) {
  // Whoever reads the socket takes the answer (serviceLocked): the running
  // thread, else this loop. The thread lock is held only to send and to
  // read, so SIP goes on flowing and accounts come and go meanwhile.
  {
    CCriticalSectionLock hold(&m_lock);
    m_probe = StunProbe{};
    m_probe.server = server;
    m_probing = true;
  }
  m_stunAnswered.reset();
  const qx::Deadline total = qx::Deadline::in(*m_clock, kStunQueryMs);
  bool answered = false;
  // The attempts bound the exchange also when the clock stands still.
  for (int64_t attempt = 0; !answered && attempt < kStunQueryMs / kStunAttemptMs && !total.expired(*m_clock);
       ++attempt) {
    {
      CCriticalSectionLock hold(&m_lock);
      StunTransactionId id;
      const auto request = makeStunBindingRequest(&id);
      if (!m_socket->sendTo(server, reinterpret_cast<const char*>(request.data()), request.size())) break;
      // A late answer to an earlier request is as good.
      m_probe.ids.push_back(id);
    }
    const int64_t end = qx::monotonicMs() + kStunAttemptMs;
    for (int64_t left = kStunAttemptMs; !answered && left > 0; left = end - qx::monotonicMs()) {
      if (isStarted() && !isFinished()) {
        m_stunAnswered.wait(left);
      } else {
        CCriticalSectionLock hold(&m_lock);
        serviceLocked();
      }
      CCriticalSectionLock hold(&m_lock);
      answered = m_probe.answered;
    }
  }
  CCriticalSectionLock hold(&m_lock);
  m_probing = false;
  mapped = m_probe.mapped;
  return answered;
}

bool CUDPSocketThread::takeStunAnswer(const sockaddr_in& from, const char* data, size_t length) {
  if (!m_probing || from.sin_port != m_probe.server.sin_port ||
      from.sin_addr.s_addr != m_probe.server.sin_addr.s_addr) {
    return false;
  }
  for (const StunTransactionId& id : m_probe.ids) {
    if (parseStunBindingAnswer(reinterpret_cast<const uint8_t*>(data), length, id, &m_probe.mapped)) {
      m_probe.answered = true;
      m_stunAnswered.set();
      return true;
    }
  }
  CTraces scope("CUDPSocketThread::takeStunAnswer()");
  scope.trace("Ignoring a datagram from the STUN server that is no answer.");
  return true;
}

void CUDPSocketThread::serviceLocked() {
  // Bounded, so a flood cannot keep the sends from going out.
  for (int i = 0; i < 1000 && m_socket->isValid(); ++i) {
    sockaddr_in from{};
    size_t length = kMaxDatagram;
    if (!m_socket->recvFrom(&from, m_buffer.get(), &length)) break;
    if (takeStunAnswer(from, m_buffer.get(), length)) continue;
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
