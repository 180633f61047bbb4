#include "shared/udp_session.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/net.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"
#include "shared/udp_socket.h"

namespace QX_SHARED_NS {

namespace {

// Nothing is ever sent to 0.0.0.0 or to port 0.
bool usableAddress(const sockaddr_in& address) {
  return address.sin_family == AF_INET && address.sin_addr.s_addr != 0 && address.sin_port != 0;
}

// Family, port and address in one word; never 0 for an IPv4 address.
uint64_t sourceKey(const sockaddr_in& address) {
  return static_cast<uint64_t>(address.sin_family) << 48 | static_cast<uint64_t>(address.sin_port) << 32 |
         address.sin_addr.s_addr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CUDPSession

#if QX_SHARED_MEDIA
CUDPSession::CUDPSession(const char* name) : m_name(name != nullptr ? name : ""), m_local(false) {
  m_outgoing.allocateBuffer(kQueueSlots);
  m_incoming.allocateBuffer(kQueueSlots);
}
#else
CUDPSession::CUDPSession(const char* name, bool local)
    : m_name(name != nullptr ? name : ""), m_local(local) {
  m_outgoing.allocateBuffer(kQueueSlots);
  m_incoming.allocateBuffer(kQueueSlots);
  if (m_local) {
    std::string address;
    uint16_t port = 0;
    CTransportSettings::localEndpoint(address, port);
    setDestinationAddress(address.c_str(), port, true);
  }
}
#endif

CUDPSession::~CUDPSession() = default;

bool CUDPSession::setDestinationAddress(const char* host, uint16_t port, bool matchSource) {
  // Resolved unlocked: a name lookup may take a while, and the socket
  // thread takes this lock every round.
  sockaddr_in resolved{};
  if (!qx::resolveIPv4(host, port, resolved)) {
    CCriticalSectionLock lock(&m_sessionLock);
    m_destination = resolved;
    m_destinationValid = false;
    return false;
  }
  return setDestination(resolved, matchSource);
}

bool CUDPSession::setDestination(const sockaddr_in& address, bool matchSource) {
  const bool valid = address.sin_family == AF_INET;
  CCriticalSectionLock lock(&m_sessionLock);
  m_destination = address;
  m_destinationValid = valid;
  if (valid && matchSource) {
    m_source = address;
    m_sourceValid = true;
    m_sourceKey.store(sourceKey(address), std::memory_order_release);
#if QX_SHARED_MEDIA
    m_peerSsrc.store(0, std::memory_order_relaxed);
#endif
  }
  return valid;
}

bool CUDPSession::setSourceAddress(const char* host, uint16_t port) {
  sockaddr_in resolved{};
  const bool valid = qx::resolveIPv4(host, port, resolved);
  CCriticalSectionLock lock(&m_sessionLock);
  m_source = resolved;
  m_sourceValid = valid;
  m_sourceKey.store(valid ? sourceKey(resolved) : 0, std::memory_order_release);
#if QX_SHARED_MEDIA
  m_peerSsrc.store(0, std::memory_order_relaxed);
#endif
  return valid;
}

bool CUDPSession::addOutgoingData(const unsigned char* data, size_t len, const sockaddr_in* to) {
  CCriticalSectionLock lock(&m_sessionLock);
  sockaddr_in target{};
  if (to != nullptr && to->sin_addr.s_addr != 0) {
    target = *to;
  } else if (m_destinationValid || m_local) {
    target = m_destination;
  }
  if (!usableAddress(target)) {
    CTraces scope("CUDPSession::addOutgoingData()");
    scope.trace("Error - no destination for session '%s'; datagram of %zu bytes dropped.",
                m_name.c_str(), len);
    return false;
  }
  if (len > m_outgoing.slotSize()) {
    CTraces scope("CUDPSession::addOutgoingData()");
    scope.trace("Error - datagram of %zu bytes is too large for session '%s'.", len,
                m_name.c_str());
    return false;
  }
  if (!m_outgoing.enqueue(target, data, len)) return false;
  wakeServer();
  return true;
}

namespace {
// The server whose sessions this thread is sending for: a datagram queued
// meanwhile (by a stream's process()) goes out in the same pass, so it
// needs no wake-up of the server.
thread_local const CWorkerThread* t_sendingFor = nullptr;
}  // namespace

void CUDPSession::wakeServer() const {
  CCriticalSectionLock lock(&m_sessionLock);
  if (m_server != nullptr && m_server != t_sendingFor && !m_server->isWorkerThread()) m_server->wake();
}

bool CUDPSession::getOutgoingData(sockaddr_in& to, unsigned char* buffer, size_t capacity,
                                  size_t& len) {
  return takeOutgoing(to, buffer, capacity, len);
}

bool CUDPSession::takeOutgoing(sockaddr_in& to, unsigned char* buffer, size_t capacity,
                               size_t& len) {
#if QX_SHARED_MEDIA
  CCriticalSectionLock lock(&m_sessionLock);
  if (m_stream != nullptr) m_stream->process();
#endif
  return m_outgoing.dequeue(to, buffer, capacity, len);
}

bool CUDPSession::hasOutgoingData() const { return m_outgoing.getNumberOfPackets() > 0; }

bool CUDPSession::addIncomingData(const sockaddr_in* from, const unsigned char* data, size_t len) {
  if (from == nullptr) return false;
#if QX_SHARED_MEDIA
  CCriticalSectionLock lock(&m_sessionLock);
#endif
  return m_incoming.enqueue(*from, data, len);
}

bool CUDPSession::getIncomingData(sockaddr_in& from, unsigned char* buffer, size_t capacity,
                                  size_t& len) {
  return m_incoming.dequeue(from, buffer, capacity, len);
}

bool CUDPSession::hasIncomingData() const { return m_incoming.getNumberOfPackets() > 0; }

bool CUDPSession::matchSourceAddress(const sockaddr_in* from) const {
  if (from == nullptr) return false;
  if (m_local) return true;
  // Field by field (the padding of a caller's address need not be zero),
  // without the session lock: a socket's every datagram is matched against
  // every one of its sessions.
  const uint64_t key = m_sourceKey.load(std::memory_order_acquire);
  return key != 0 && key == sourceKey(*from);
}

sockaddr_in CUDPSession::destination() const {
  CCriticalSectionLock lock(&m_sessionLock);
  return m_destination;
}

sockaddr_in CUDPSession::source() const {
  CCriticalSectionLock lock(&m_sessionLock);
  return m_source;
}

bool CUDPSession::isDestinationValid() const {
  CCriticalSectionLock lock(&m_sessionLock);
  return m_destinationValid;
}

bool CUDPSession::isSourceValid() const {
  CCriticalSectionLock lock(&m_sessionLock);
  return m_sourceValid;
}

#if QX_SHARED_MEDIA
void CUDPSession::setRTPStream(CUDPSessionStream* stream) {
  CCriticalSectionLock lock(&m_sessionLock);
  m_stream = stream;
}
#endif

// ---------------------------------------------------------------------------
// CUDPSessions

CUDPSessions::CUDPSessions() : m_buffer(new unsigned char[CPacketQueue::kDefaultSlotSize]) {}

CUDPSessions::~CUDPSessions() {
  CCriticalSectionLock lock(&m_lock);
#if QX_SHARED_MEDIA
  for (CUDPSession* session : m_sessions) delete session;
#else
  // Sessions still listed outlive the list only when it had a server to
  // forget; otherwise they are left untouched, as they may be gone already.
  if (m_server != nullptr) {
    for (CUDPSession* session : m_sessions) attach(session, nullptr);
  }
#endif
  m_sessions.clear();
}

void CUDPSessions::attach(CUDPSession* session, CWorkerThread* server) {
  CCriticalSectionLock hold(&session->m_sessionLock);
  session->m_server = server;
}

void CUDPSessions::setServer(CWorkerThread* thread) {
  CCriticalSectionLock lock(&m_lock);
  m_server = thread;
  for (CUDPSession* session : m_sessions) attach(session, thread);
}

bool CUDPSessions::addSession(CUDPSession* session) {
  if (session == nullptr) return false;
  CCriticalSectionLock lock(&m_lock);
  // Listed twice, a session would get every datagram twice (and, in the
  // media library, be deleted twice).
  if (std::find(m_sessions.begin(), m_sessions.end(), session) != m_sessions.end()) return false;
  m_sessions.push_back(session);
#if QX_SHARED_MEDIA
  ++m_generation;
#endif
  attach(session, m_server);
  return true;
}

void CUDPSessions::removeSession(CUDPSession* session) {
  CCriticalSectionLock lock(&m_lock);
  const auto gone = std::remove(m_sessions.begin(), m_sessions.end(), session);
  if (gone == m_sessions.end()) return;
  m_sessions.erase(gone, m_sessions.end());
#if QX_SHARED_MEDIA
  ++m_generation;
#endif
  attach(session, nullptr);
}

size_t CUDPSessions::size() const {
  CCriticalSectionLock lock(&m_lock);
  return m_sessions.size();
}

#if QX_SHARED_MEDIA
int64_t CUDPSessions::dueInMs() const {
  CCriticalSectionLock lock(&m_lock);
  int64_t soonest = -1;
  for (CUDPSession* session : m_sessions) {
    CCriticalSectionLock hold(&session->m_sessionLock);
    if (session->m_stream == nullptr) continue;
    const int64_t due = session->m_stream->dueInMs();
    if (due >= 0 && (soonest < 0 || due < soonest)) soonest = due;
  }
  return soonest;
}
#endif

size_t CUDPSessions::dispatchIncomingData(const sockaddr_in* from, const unsigned char* data,
                                          size_t len) {
  CTraces scope("CUDPSessions::dispatchIncomingData()");
  CCriticalSectionLock lock(&m_lock);
#if QX_SHARED_MEDIA
  // Media sessions are never local: the one taker is the only one.
  if (CUDPSession* const sole = soleTaker(from, data, len)) {
    scope.trace("adding data to session '%s'", sole->name());
    return sole->addIncomingData(from, data, len) ? 1 : 0;
  }
#endif
  bool matched = false;
  size_t taken = 0;
  // By index: a session's code may remove a session on this thread (the
  // lock is re-entrant) without leaving this loop on a stale iterator.
  for (size_t i = 0; i < m_sessions.size(); ++i) {
    CUDPSession* session = m_sessions[i];
    if (!session->matchSourceAddress(from)) continue;
    matched = true;
    scope.trace("adding data to session '%s'", session->name());
    if (session->addIncomingData(from, data, len)) ++taken;
  }
#if QX_SHARED_MEDIA
  if (!matched && from != nullptr && CTraces::enabled()) {
    const std::string address = qx::dottedIPv4(from->sin_addr);
    scope.trace("Unmatched data from %15s:%5u", address.c_str(),
                static_cast<unsigned>(ntohs(from->sin_port)));
  }
#else
  (void)matched;
#endif
  return taken;
}

#if QX_SHARED_MEDIA
namespace {
// The SSRC of what looks like an RTP packet (version 2, a whole header);
// RTCP sharing the port (its types 200-204 read as RTP types 72-76) is not.
bool rtpSsrc(const unsigned char* data, size_t len, uint32_t& ssrc) {
  constexpr size_t kRtpHeader = 12;
  if (data == nullptr || len < kRtpHeader || (data[0] & 0xC0) != 0x80) return false;
  const unsigned type = data[1] & 0x7F;
  if (type >= 72 && type <= 76) return false;
  ssrc = uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
  return true;
}
}  // namespace

CUDPSession* CUDPSessions::soleTaker(const sockaddr_in* from, const unsigned char* data, size_t len) const {
  uint32_t ssrc = 0;
  if (from == nullptr || !rtpSsrc(data, len, ssrc)) return nullptr;
  const uint64_t tagged = CUDPSession::kPeerSsrcKnown | ssrc;
  CUDPSession* same = nullptr;
  CUDPSession* fresh = nullptr;
  CUDPSession* last = nullptr;
  size_t matches = 0;
  for (CUDPSession* session : m_sessions) {
    if (!session->matchSourceAddress(from)) continue;
    ++matches;
    last = session;
    const uint64_t peer = session->m_peerSsrc.load(std::memory_order_relaxed);
    if (peer == tagged && same == nullptr) same = session;
    if (peer == 0 && fresh == nullptr) fresh = session;
  }
  // A session alone on its source takes whatever comes from it, and what it
  // takes is its stream from then on (a peer may change its SSRC).
  CUDPSession* taker = matches == 1 ? last : same != nullptr ? same : fresh;
  // Every match already takes another stream: the peer changed one of them,
  // and which cannot be told.
  if (taker == nullptr) return nullptr;
  taker->m_peerSsrc.store(tagged, std::memory_order_relaxed);
  return taker;
}

// Where a pass's datagrams wait to go out: packed one after the other, each
// with the session it came from.
struct CUDPSessions::SendBatch {
  static constexpr size_t kBytes = 32 * 1024;
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kBytes]};
  CUDPSocket::Outgoing datagrams[CUDPSocket::kMostSent];
  CUDPSession* from[CUDPSocket::kMostSent] = {};
  bool ok[CUDPSocket::kMostSent] = {};
  size_t count = 0;  // datagrams waiting
  size_t used = 0;   // their bytes
  // The sessions still sending this round, in list order.
  std::vector<CUDPSession*> sending;
};

size_t CUDPSessions::sendPass(CUDPSocket* socket) {
  SendBatch& b = *m_batch;
  const size_t count = b.count;
  b.count = 0;
  b.used = 0;
  if (count == 0) return 0;
  socket->sendEach(b.datagrams, count, b.ok);
  size_t sent = 0;
  for (size_t i = 0; i < count; ++i) {
    if (b.ok[i]) {
      ++sent;
      continue;
    }
    CTraces failure("CUDPSessions::dispatchOutgoingData()");
    failure.trace("Error - unable to send data.");
    // Its session's rest waits for the next round.
    const auto at = std::find(b.sending.begin(), b.sending.end(), b.from[i]);
    if (at != b.sending.end()) *at = nullptr;
  }
  return sent;
}
#endif

size_t CUDPSessions::dispatchOutgoingData(CUDPSocket* socket) {
  if (socket == nullptr) return 0;
  CCriticalSectionLock lock(&m_lock);
  const CWorkerThread* const outer = t_sendingFor;
  t_sendingFor = m_server;
  size_t sent = 0;
#if QX_SHARED_MEDIA
  // One session (one call) has nothing to send together: it sends as
  // before, one by one. A stream's process() that sends through this list
  // again (the lock is re-entrant) finds the batch in use: what waits in it
  // goes first, so each session's datagrams stay in order, then it sends
  // one by one.
  if (!m_batchInUse && m_sessions.size() > 1) {
    m_batchInUse = true;
    sent = dispatchInPasses(socket);
    m_batchInUse = false;
    t_sendingFor = outer;
    return sent;
  }
  if (m_batchInUse) sent += sendPass(socket);
#endif
  for (size_t i = 0; i < m_sessions.size(); ++i) {
    CUDPSession* session = m_sessions[i];
    // Bounded: a producer on another thread (or a stream's process()) may
    // keep refilling the queue; the rest goes out next round.
    for (int n = 0; n < CUDPSession::kQueueSlots; ++n) {
      sockaddr_in to{};
      size_t len = 0;
      if (!session->takeOutgoing(to, m_buffer.get(), CPacketQueue::kDefaultSlotSize, len)) break;
      if (!socket->sendTo(to, reinterpret_cast<const char*>(m_buffer.get()), len)) {
        CTraces failure("CUDPSessions::dispatchOutgoingData()");
        failure.trace("Error - unable to send data.");
        break;
      }
      ++sent;
    }
  }
  t_sendingFor = outer;
  return sent;
}

#if QX_SHARED_MEDIA
size_t CUDPSessions::dispatchInPasses(CUDPSocket* socket) {
  if (!m_batch) m_batch = std::make_unique<SendBatch>();
  SendBatch& b = *m_batch;
  b.sending.assign(m_sessions.begin(), m_sessions.end());
  b.count = 0;
  b.used = 0;
  const uint64_t generation = m_generation;
  size_t sent = 0;
  // Bounded: a producer on another thread (or a stream's process()) may
  // keep refilling a queue; the rest goes out next round.
  for (int pass = 0; pass < CUDPSession::kQueueSlots; ++pass) {
    bool took = false;
    for (CUDPSession*& session : b.sending) {
      // A session added or removed meanwhile (by a stream's code on this
      // thread): the list walked may hold one deleted; the rest waits.
      if (m_generation != generation) break;
      if (session == nullptr) continue;
      // Full: what the pass has goes out first, the rest of it after.
      if (b.count == CUDPSocket::kMostSent || SendBatch::kBytes - b.used < CPacketQueue::kDefaultSlotSize) {
        sent += sendPass(socket);
        if (session == nullptr) continue;
      }
      unsigned char* at = b.bytes.get() + b.used;
      size_t len = 0;
      sockaddr_in to{};
      if (!session->takeOutgoing(to, at, CPacketQueue::kDefaultSlotSize, len)) {
        session = nullptr;  // drained (or its datagram dropped): done this round
        continue;
      }
      took = true;
      b.datagrams[b.count] = {to, reinterpret_cast<const char*>(at), len};
      b.from[b.count] = session;
      ++b.count;
      // Past it, also when process() sent what waited before it (above).
      b.used = static_cast<size_t>(at - b.bytes.get()) + (len + 15) / 16 * 16;
    }
    sent += sendPass(socket);
    if (!took || m_generation != generation) break;
  }
  b.sending.clear();
  return sent;
}
#endif

bool CUDPSessions::hasOutgoingData() const {
  CCriticalSectionLock lock(&m_lock);
  return std::any_of(m_sessions.begin(), m_sessions.end(),
                     [](const CUDPSession* session) { return session->hasOutgoingData(); });
}

}  // namespace QX_SHARED_NS
