#include "halvek/app_datagram_thread.h"

#include <span>
#include <utility>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "shared/traces.h"
#include "shared/worker_singleton.h"

namespace halvek {

namespace {
// Reads per pass, so a flood cannot hold back the sends for long.
constexpr int kMaxReadsPerPass = 64;
}  // namespace

CUDPAddSocketThread::CUDPAddSocketThread() : m_buffer(new char[kMaxDatagram + 1]) {}

CUDPAddSocketThread::~CUDPAddSocketThread() { stopAndJoin(); }

bool CUDPAddSocketThread::setPort(uint16_t port, uint32_t userValue) {
  CTraces scope("CUDPAddSocketThread::setPort()");
  std::shared_ptr<CUDPSocket> fresh;
  if (port != 0) {
    {
      CCriticalSectionLock hold(&m_lock);
      // Our own port cannot be bound a second time; keep the socket.
      if (m_socket != nullptr && m_socket->isValid() && m_socket->localPort() == port) {
        m_userValue = userValue;
        m_ready = false;
        return true;
      }
    }
    fresh = std::make_shared<CUDPSocket>();
    if (!fresh->bindToLocalAddr(port)) {
      scope.trace("Cannot bind port %u; the old socket stays.", static_cast<unsigned>(port));
      return false;
    }
    // The thread waits in poll; reads never wait.
    fresh->setTimeout(0);
    fresh->setBroadcast();
  }
  std::shared_ptr<CUDPSocket> old;
  {
    CCriticalSectionLock hold(&m_lock);
    old = std::exchange(m_socket, std::move(fresh));
    ++m_generation;
    m_userValue = userValue;
    m_ready = false;
  }
  // The thread may still hold the old socket for the rest of its pass (the
  // last owner closes it), or sleep on it: it looks again.
  wake();
  return true;
}

bool CUDPAddSocketThread::send(const sockaddr_in& to, const char* data, size_t len) {
  AppDatagram entry;
  entry.address = to;
  if (len > 0) entry.data.assign(data, data + len);
  {
    CCriticalSectionLock hold(&m_lock);
    if (!m_ready || m_socket == nullptr) return false;
    m_outgoing.push_back(std::move(entry));
    while (m_outgoing.size() > kMaxOutgoing) m_outgoing.pop_front();
  }
  wake();
  return true;
}

bool CUDPAddSocketThread::take(AppDatagram& out) {
  CCriticalSectionLock hold(&m_lock);
  m_haveTaken = !m_received.empty();
  if (!m_haveTaken) return false;
  out = std::move(m_received.front());
  m_received.pop_front();
  m_takenFrom = out.address;
  return true;
}

bool CUDPAddSocketThread::lastTakenFrom(sockaddr_in& out) const {
  CCriticalSectionLock hold(&m_lock);
  if (m_haveTaken) out = m_takenFrom;
  return m_haveTaken;
}

uint16_t CUDPAddSocketThread::localPort() const {
  CCriticalSectionLock hold(&m_lock);
  return m_socket != nullptr && m_socket->isValid() ? m_socket->localPort() : 0;
}

bool CUDPAddSocketThread::ready() const {
  CCriticalSectionLock hold(&m_lock);
  return m_ready;
}

void CUDPAddSocketThread::sendPending(CUDPSocket& socket, uint64_t generation) {
  for (size_t i = 0; i < kMaxOutgoing; ++i) {
    AppDatagram entry;
    {
      CCriticalSectionLock hold(&m_lock);
      if (generation != m_generation || !m_ready || m_outgoing.empty()) return;
      entry = std::move(m_outgoing.front());
      m_outgoing.pop_front();
    }
    // A failed send is the socket's to report.
    socket.sendTo(entry.address, entry.data.data(), entry.data.size());
    if (!socket.isValid()) return;
  }
}

bool CUDPAddSocketThread::receivePending(CUDPSocket& socket, uint64_t generation) {
  for (int i = 0; i < kMaxReadsPerPass && !isStopRequested() && socket.isValid(); ++i) {
    // Reads without the lock; they never wait.
    sockaddr_in from{};
    size_t length = kMaxDatagram;
    if (!socket.recvFrom(&from, m_buffer.get(), &length)) return socket.hasBufferedData();
    uint32_t userValue = 0;
    {
      CCriticalSectionLock hold(&m_lock);
      // The application moved to another port meanwhile: the loop picks
      // up the new one.
      if (generation != m_generation) return true;
      m_ready = true;
      while (m_received.size() >= kMaxReceived) m_received.pop_front();
      AppDatagram entry;
      entry.address = from;
      entry.data.assign(m_buffer.get(), m_buffer.get() + length);
      m_received.push_back(std::move(entry));
      userValue = m_userValue;
    }
    postNotification(SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE, static_cast<intptr_t>(userValue));
  }
  return socket.isValid() && !isStopRequested();
}

void CUDPAddSocketThread::run() {
  CTraces scope("CUDPAddSocketThread::run()");
  while (!isStopRequested()) {
    std::shared_ptr<CUDPSocket> socket;
    uint64_t generation = 0;
    {
      CCriticalSectionLock hold(&m_lock);
      socket = m_socket;
      generation = m_generation;
    }
    // Without a socket only setPort (or a stop) wakes us.
    if (socket == nullptr || !socket->isValid()) {
      if (waitForWork({}, -1)) break;
      continue;
    }
    sendPending(*socket, generation);
    const bool more = receivePending(*socket, generation);
    int fds[2] = {-1, -1};
    const size_t count = socket->receiveHandles(fds);
    // Readable, a send queued or the port changed: send() and setPort() wake us.
    if (waitForWork(std::span<const int>(fds, count), more ? 0 : -1)) break;
  }
}

namespace {
constinit CWorkerSingleton<CUDPAddSocketThread> g_thread;
}  // namespace

CUDPAddSocketThread* appDatagramThread() { return g_thread.get(); }

bool startAppDatagramThread() { return g_thread.start(); }

// Deleting the thread closes the socket and drops both queues.
void stopAppDatagramThread() { g_thread.stop(); }

}  // namespace halvek
