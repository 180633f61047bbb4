#include "halvek/sip_socket_thread.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "halvek/sip_frame.h"
#include "platform/net.h"
#include "shared/stun.h"
#include "shared/traces.h"
#include "shared/worker_singleton.h"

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
  // The thread waits in poll, outside the lock; reads never wait.
  fresh->setTimeout(0);
  m_socket = std::move(fresh);
  m_port.store(m_socket->localPort());
  if (m_sip) {
    const std::string text = m_socket->localPortText();
    updateSettings([&](LibrarySettings& s) { s.localSipPort = text; });
  }
  return true;
}

bool CUDPSocketThread::rebind(uint16_t port, bool discover) {
  {
    CCriticalSectionLock hold(&m_lock);
    if (!bindLocked(port)) return false;
  }
  // The thread may sleep on the old socket.
  wake();
  if (discover) discoverExternal();
  return true;
}

bool CUDPSocketThread::reopen() {
  {
    CCriticalSectionLock hold(&m_lock);
    if (m_socket->isValid()) return true;
  }
  return rebind(localPort(), false) || rebind(0, false);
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
  const auto said = [](const std::string& text) { updateSettings([&](LibrarySettings& s) { s.stunResult = text; }); };
  if (now.stunServer.empty()) {
    // Only a known external address (looked up again) stays. The primary
    // interface's address is none: without one, requests and SDP name the
    // interface the route to the peer leaves by.
    sockaddr_in resolved{};
    address = !now.externalAddress.empty() && qx::resolveIPv4(now.externalAddress.c_str(), 0, resolved)
                  ? qx::dottedIPv4(resolved.sin_addr)
                  : std::string();
    mapped = local;
  } else {
    const size_t colon = now.stunServer.find(':');
    const std::string host = now.stunServer.substr(0, colon);
    uint16_t port = kDefaultStunPort;
    if (colon != std::string::npos && !qx::parsePortText(now.stunServer.c_str() + colon + 1, port)) {
      scope.trace("Bad STUN server '%s'.", now.stunServer.c_str());
      said(now.stunServer + " is no STUN server address");
      return false;
    }
    sockaddr_in server{};
    if (!qx::resolveIPv4(host.c_str(), port, server)) {
      scope.trace("Cannot resolve the STUN server '%s'.", host.c_str());
      said(now.stunServer + " cannot be resolved");
      return false;
    }
    const std::string asked =
        now.stunServer + " (" + qx::dottedIPv4(server.sin_addr) + ":" + std::to_string(ntohs(server.sin_port)) + ")";
    sockaddr_in answer{};
    if (!askStunServer(server, answer)) {
      scope.trace("No answer from the STUN server '%s'.", now.stunServer.c_str());
      said(asked + " gave no answer");
      return false;
    }
    address = answer.sin_addr.s_addr == 0 ? std::string() : qx::dottedIPv4(answer.sin_addr);
    mapped = ntohs(answer.sin_port);
    said(asked + ": external address " + (address.empty() ? std::string("none") : address) + ":" +
         std::to_string(mapped));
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
void CUDPSocketThread::addSession(CUDPSession* session, std::function<void()> onInput) {
  if (!m_sessions.addSession(session)) return;
  if (onInput) {
    std::lock_guard<std::mutex> hold(m_ownersLock);
    m_owners.emplace_back(session, std::move(onInput));
  }
}

void CUDPSocketThread::removeSession(CUDPSession* session) {
  {
    // Once this returns, the session's owner is told nothing more.
    std::lock_guard<std::mutex> hold(m_ownersLock);
    std::erase_if(m_owners, [session](const auto& owner) { return owner.first == session; });
  }
  m_sessions.removeSession(session);
}

void CUDPSocketThread::notifyOwners(const sockaddr_in& from) {
  std::lock_guard<std::mutex> hold(m_ownersLock);
  for (const auto& [session, onInput] : m_owners) {
    if (session->matchSourceAddress(&from)) onInput();
  }
}

void CUDPSocketThread::setScreen(CDatagramScreen* screen) {
  CCriticalSectionLock hold(&m_lock);
  m_screen = screen;
}

uint64_t CUDPSocketThread::keyOf(const sockaddr_in& from, std::string_view datagram) {
  // Each session gets the very bytes we got, so its owner names the same key.
  uint64_t key = std::hash<std::string_view>{}(datagram);
  key ^= (static_cast<uint64_t>(from.sin_addr.s_addr) << 16 | from.sin_port) * 0x9E3779B97F4A7C15ULL;
  return key;
}

void CUDPSocketThread::dispatchData(const sockaddr_in& from, const char* data, size_t length) {
  if (data == nullptr || length < kMinSipDatagram) {
    CTraces scope;
    scope.trace("dispatchData() -> No SIP Package");
    return;
  }
  const std::string_view datagram(data, length);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  CDatagramScreen::Verdict verdict;
  {
    CCriticalSectionLock hold(&m_lock);
    if (m_screen != nullptr) verdict = m_screen->screen(from, datagram);
  }
  if (!verdict.answer.empty()) {
    std::lock_guard<std::mutex> hold(m_settleLock);
    m_answers.emplace_back(from, std::move(verdict.answer));
  }
  if (!verdict.deliver) return;
  if (verdict.ifUnclaimed.empty()) {
    if (m_sessions.dispatchIncomingData(&from, bytes, length) > 0) notifyOwners(from);
    return;
  }
  // Listed before the hand-out: an owner may settle before it is over.
  const uint64_t key = keyOf(from, datagram);
  const int64_t now = m_clock->nowMs();
  auto find = [&]() {
    return std::find_if(m_unsettled.begin(), m_unsettled.end(), [&](const Unsettled& u) { return u.key == key; });
  };
  {
    std::lock_guard<std::mutex> hold(m_settleLock);
    auto entry = find();
    if (entry != m_unsettled.end()) {
      entry->handedOut = false;  // a retransmission while the first copy waits
    } else {
      if (m_unsettled.size() >= kMaxUnsettled) m_unsettled.erase(m_unsettled.begin());
      m_unsettled.push_back({key, from, std::move(verdict.ifUnclaimed), now + kSettleMs, 0, false, false});
    }
  }
  const size_t taken = m_sessions.dispatchIncomingData(&from, bytes, length);
  if (taken > 0) notifyOwners(from);
  std::lock_guard<std::mutex> hold(m_settleLock);
  auto entry = find();
  if (entry == m_unsettled.end()) return;
  entry->remaining += static_cast<long>(taken);
  entry->handedOut = true;
  reapLocked(now);
}

void CUDPSocketThread::settle(const sockaddr_in& from, std::string_view datagram, bool taken) {
  const uint64_t key = keyOf(from, datagram);
  const int64_t now = m_clock->nowMs();
  bool answer = false;
  {
    std::lock_guard<std::mutex> hold(m_settleLock);
    for (Unsettled& u : m_unsettled) {
      if (u.key != key) continue;
      --u.remaining;
      u.taken = u.taken || taken;
      break;
    }
    reapLocked(now);
    answer = !m_answers.empty();
  }
  if (answer) wake();
}

void CUDPSocketThread::reapLocked(int64_t now) {
  for (auto it = m_unsettled.begin(); it != m_unsettled.end();) {
    if (it->handedOut && it->remaining <= 0) {
      if (!it->taken) m_answers.emplace_back(it->from, std::move(it->answer));
      it = m_unsettled.erase(it);
    } else if (now >= it->deadline) {
      CTraces scope("CUDPSocketThread::reapLocked()");
      scope.trace("A request's sessions never settled it; no answer.");
      it = m_unsettled.erase(it);
    } else {
      ++it;
    }
  }
}

size_t CUDPSocketThread::unsettledCount() const {
  std::lock_guard<std::mutex> hold(m_settleLock);
  return m_unsettled.size();
}

void CUDPSocketThread::sendLocked() {
  m_sessions.dispatchOutgoingData(m_socket.get());
  std::vector<std::pair<sockaddr_in, std::string>> answers;
  {
    std::lock_guard<std::mutex> hold(m_settleLock);
    reapLocked(m_clock->nowMs());
    answers.swap(m_answers);
  }
  for (const auto& [to, text] : answers) m_socket->sendTo(to, text.data(), text.size());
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
    wake();
    const int64_t end = qx::monotonicMs() + kStunAttemptMs;
    for (int64_t left = kStunAttemptMs; !answered && left > 0; left = end - qx::monotonicMs()) {
      if (isStarted() && !isFinished()) {
        m_stunAnswered.wait(left);
      } else {
        CCriticalSectionLock hold(&m_lock);
        serviceLocked(static_cast<unsigned long>(std::min<int64_t>(left, kReceiveWaitMs)));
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

int64_t CUDPSocketThread::serviceLocked(unsigned long waitMs) {
  int reads = 0;
  for (; reads < kMaxReadsPerPass && m_socket->isValid(); ++reads) {
    m_socket->setTimeout(reads == 0 ? waitMs : 0);
    sockaddr_in from{};
    size_t length = kMaxDatagram;
    if (!m_socket->recvFrom(&from, m_buffer.get(), &length)) break;
    if (takeStunAnswer(from, m_buffer.get(), length)) continue;
    dispatchData(from, m_buffer.get(), length);
  }
  m_socket->setTimeout(0);
  sendLocked();
  if (!m_socket->isValid()) return -1;  // a rebind wakes us
  // More may wait to be read: datagrams past the bound, or tunnel frames
  // already read from the connection, which poll does not see.
  if (reads == kMaxReadsPerPass || m_socket->hasBufferedData()) return 0;
  // A send that failed leaves the rest queued: try again soon.
  return m_sessions.hasOutgoingData() ? static_cast<int64_t>(kReceiveWaitMs) : -1;
}

void CUDPSocketThread::run() {
  CTraces scope("CUDPSocketThread::run()");
  while (!isStopRequested()) {
    int fds[2] = {-1, -1};
    size_t count = 0;
    int64_t waitMs = -1;
    {
      CCriticalSectionLock hold(&m_lock);
      waitMs = serviceLocked();
      count = m_socket->receiveHandles(fds);
    }
    // Outside the lock: exports and STUN queries use the socket meanwhile.
    if (waitForWork(std::span<const int>(fds, count), waitMs)) break;
  }
}

namespace {
constinit CWorkerSingleton<CUDPSocketThread> g_thread;
}  // namespace

CUDPSocketThread* sipSocketThread() { return g_thread.get(); }

bool startSipSocketThread() { return g_thread.start(true); }

void stopSipSocketThread() { g_thread.stop(); }

bool stunServerTextValid(const std::string& text) {
  const size_t colon = text.find(':');
  uint16_t port = 0;
  return colon != 0 && !text.empty() &&
         (colon == std::string::npos || qx::parsePortText(text.c_str() + colon + 1, port));
}

bool useStunServer(const std::string& text) {
  if (!text.empty()) {
    // The host must be known; a port after a colon is the server's.
    const std::string host = text.substr(0, text.find(':'));
    sockaddr_in resolved{};
    if (!qx::resolveIPv4(host.c_str(), 0, resolved)) {
      updateSettings([&](LibrarySettings& s) { s.stunResult = text + " cannot be resolved"; });
      return false;
    }
  }
  updateSettings([&](LibrarySettings& s) {
    s.stunServer = text;
    s.stunResult.clear();
  });
  if (CUDPSocketThread* thread = sipSocketThread()) thread->discoverExternal();
  return true;
}

}  // namespace halvek
