#include "shared/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/net.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"

namespace QX_SHARED_NS {

namespace {

// A STUN binding request: it must reach the STUN server by UDP even in
// tunnel mode, or the mapped address would be the tunnel server's.
constexpr size_t kStunRequestSize = 28;

#if !QX_SHARED_MEDIA
// Errors that mean the host lost its network, as opposed to errors about one
// destination (EHOSTUNREACH, EPERM from a firewall, ...) that a peer could
// provoke on purpose.
bool networkDown(int error) {
  return error == ENETDOWN || error == ENETUNREACH || error == EBADF || error == ENOTSOCK;
}
#endif

std::string dotted(const sockaddr_in& address) { return qx::dottedIPv4(address.sin_addr); }

unsigned portOf(const sockaddr_in& address) { return ntohs(address.sin_port); }

}  // namespace

#if QX_SHARED_MEDIA
CUDPSocket::CUDPSocket(bool audio, qx::Clock* clock)
    : m_tunnel(audio), m_audio(audio), m_clock(clock != nullptr ? clock : &qx::systemClock()) {}
#else
CUDPSocket::CUDPSocket() = default;
#endif

CUDPSocket::~CUDPSocket() { close(); }

bool CUDPSocket::isValid() const { return m_socket >= 0; }

bool CUDPSocket::create() {
  if (m_socket < 0) m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return m_socket >= 0;
}

bool CUDPSocket::close() {
  if (m_socket >= 0) {
    ::close(m_socket);
    m_socket = -1;
  }
  return true;
}

bool CUDPSocket::bindToLocalAddr(uint16_t port) {
  m_localPort = 0;
  close();
  if (!create()) {
    CTraces t("CUDPSocket::bindToLocalAddr() -  failed to create socket.");
    return false;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    const int error = errno;
    if (error != EADDRINUSE) {
      CTraces t("CUDPSocket::bindToLocalAddr()");
#if QX_SHARED_MEDIA
      t.trace("failed to bind to local port. Error: '%d'.", error);
#else
      t.trace("failed to bind to local port '%u'. Error: '%d'.", port, error);
#endif
      close();
      return false;
    }
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      CTraces t("CUDPSocket::bindToLocalAddr()");
      t.trace("failed to bind to local port. Error: port already in use ('%d').", errno);
      close();
      return false;
    }
  }
  m_localAddress = local;
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
    m_localPort = ntohs(bound.sin_port);
    m_localAddress.sin_port = bound.sin_port;
  }
  m_localPortText = std::to_string(m_localPort);
  const int bufferSize = kReceiveBufferSize;
  ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  return true;
}

bool CUDPSocket::setBroadcast() {
  if (m_socket < 0) return false;
  const int on = 1;
  return ::setsockopt(m_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

void CUDPSocket::setTimeout(unsigned long ms) {
  m_waitSeconds = static_cast<long>(ms / 1000);
  m_waitMicroseconds = static_cast<long>((ms % 1000) * 1000);
}

int CUDPSocket::waitMs() const {
  const long long ms = static_cast<long long>(m_waitSeconds) * 1000 + m_waitMicroseconds / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool CUDPSocket::canSendData(unsigned long ms) {
  if (m_socket < 0) {
    CTraces t("CUDPSocket::canSendData()");
    t.trace("invalid socket handle.");
    return false;
  }
  pollfd p{m_socket, POLLOUT, 0};
  const int wait = ms > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  return ::poll(&p, 1, wait) > 0 && (p.revents & POLLOUT) != 0;
}

int CUDPSocket::rawSendTo(const sockaddr_in& to, const char* data, size_t len, size_t& sent) {
  sent = 0;
  // A full send buffer loses the datagram rather than stall the socket thread.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t n = ::sendto(m_socket, data, len, MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) {
      sent = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
  return EINTR;
}

bool CUDPSocket::refusedDestination(const sockaddr_in& address, const char* scope) {
  if (address.sin_addr.s_addr != htonl(INADDR_ANY) && address.sin_port != 0) return false;
  CTraces t(scope);
  t.trace("Refusing to send to '%s':'%u'.", dotted(address).c_str(), portOf(address));
  return true;
}

void CUDPSocket::traceOutgoing(const char* scope, const sockaddr_in& address, const char* data,
                               size_t len) {
  if (!CTraces::enabled()) return;
  CTraces t(scope);
#if QX_SHARED_MEDIA
  // The tunnel path is the only one the media variant traces.
  t.trace("Outgoing message (%u bytes) for '%s':'%u' on audio/video channel:",
          static_cast<unsigned>(len), dotted(address).c_str(), portOf(address));
#else
  t.trace("Outgoing message (%u bytes) for '%s':'%u' on SIP channel:", static_cast<unsigned>(len),
          dotted(address).c_str(), portOf(address));
#endif
  if (len <= kMaxTracedDatagram) t.traceData(data, len);
}

#if QX_SHARED_MEDIA

bool CUDPSocket::sendPaused() const { return m_paused && m_clock->nowMs() < m_pauseEndMs; }

bool CUDPSocket::sendTo(const sockaddr_in& address, const char* data, size_t len) {
  if (CTransportSettings::tunnelMode()) return sendToTunnel(address, data, len);
  if (!directSendAllowed(address)) return false;
  // Media keeps flowing 50 packets a second; after the network failed, wait
  // a moment instead of failing every one of them.
  if (sendPaused()) return false;
  size_t sent = 0;
  const int error = rawSendTo(address, data, len, sent);
  if (error == 0) {
    m_paused = false;
    return sent == len;
  }
  sendFailed(address, len, error);
  return false;
}

void CUDPSocket::sendFailed(const sockaddr_in& address, size_t len, int error) {
  bool pause = true;
  if (len > 9) {
    CTraces t("CUDPSocket::send");
    t.trace("Error %u sending data to '%s:%u'.", static_cast<unsigned>(error),
            dotted(address).c_str(), portOf(address));
    pause = error == ENETDOWN || error == ENETUNREACH || error == ECONNRESET;
    if (!pause) t.trace("Ignoring error.");
  }
  if (pause) {
    m_paused = true;
    m_pauseEndMs = m_clock->nowMs() + kSendPauseMs;
  }
}

void CUDPSocket::sendEach(const Outgoing* datagrams, size_t count, bool* ok) {
  if (CTransportSettings::tunnelMode()) {
    for (size_t i = 0; i < count; ++i) ok[i] = sendTo(datagrams[i].to, datagrams[i].data, datagrams[i].len);
    return;
  }
  size_t i = 0;
  while (i < count) {
    // What sendTo() refuses before the network is refused here alike.
    if (!directSendAllowed(datagrams[i].to) || sendPaused()) {
      ok[i++] = false;
      continue;
    }
    // The run of datagrams after it that are allowed too goes in one call;
    // a refused one is met (and traced) by the loop in its turn.
    size_t end = i + 1;
    while (end < count && end - i < kMostSent && datagrams[end].to.sin_addr.s_addr != htonl(INADDR_ANY) &&
           datagrams[end].to.sin_port != 0) {
      ++end;
    }
    // Alone (one call's packet): sendto costs less than a batch of one.
    if (end - i == 1) {
      ok[i] = sendTo(datagrams[i].to, datagrams[i].data, datagrams[i].len);
      ++i;
      continue;
    }
    size_t sent[kMostSent];
    int error = 0;
    const size_t done = std::min(rawSendMany(datagrams + i, end - i, sent, error), end - i);
    for (size_t k = 0; k < done; ++k) ok[i + k] = sent[k] == datagrams[i + k].len;
    if (done > 0) m_paused = false;
    i += done;
    if (i < end) {
      // The one that failed: as sendTo() would have; the rest are tried.
      sendFailed(datagrams[i].to, datagrams[i].len, error != 0 ? error : EIO);
      ok[i++] = false;
    }
  }
}

size_t CUDPSocket::rawSendMany(const Outgoing* datagrams, size_t count, size_t* sent, int& error) {
  error = 0;
  count = std::min(count, kMostSent);
  mmsghdr messages[kMostSent]{};
  iovec parts[kMostSent];
  for (size_t i = 0; i < count; ++i) {
    parts[i] = {const_cast<char*>(datagrams[i].data), datagrams[i].len};
    messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&datagrams[i].to);
    messages[i].msg_hdr.msg_namelen = sizeof datagrams[i].to;
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  int interrupted = 0;
  // A call that stops short leaves its error to the next one, which starts
  // at the datagram that failed. A full send buffer loses the datagram
  // rather than stall the sending thread.
  while (done < count) {
    const int n =
        ::sendmmsg(m_socket, messages + done, static_cast<unsigned>(count - done), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR && ++interrupted < 4) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      error = EAGAIN;
      break;
    }
    for (int k = 0; k < n; ++k) sent[done + static_cast<size_t>(k)] = messages[done + static_cast<size_t>(k)].msg_len;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool CUDPSocket::sendDirect(const sockaddr_in& address, const char* data, size_t len) {
  size_t sent = 0;
  const int error = rawSendTo(address, data, len, sent);
  if (error == 0) return sent == len;
  CTraces t("CUDPSocket::sendToTunnel()");
  t.trace("Error %u sending data.", static_cast<unsigned>(error));
  // Media sockets are rebound by their worker; no one is notified.
  if (error == ENETDOWN || error == ENETUNREACH || error == EBADF || error == ENOTSOCK) close();
  return false;
}

#else

bool CUDPSocket::sendTo(const sockaddr_in& address, const char* data, size_t len) {
  if (CTransportSettings::tunnelMode()) return sendToTunnel(address, data, len);
  if (!directSendAllowed(address)) return false;
  traceOutgoing("CUDPSocket::sendTo()", address, data, len);
  return sendDirect(address, data, len);
}

bool CUDPSocket::sendDirect(const sockaddr_in& address, const char* data, size_t len) {
  size_t sent = 0;
  const int error = rawSendTo(address, data, len, sent);
  if (error == 0) return sent == len;
  bool down = networkDown(error);
  {
    CTraces t("CUDPSocket::sendTo()");
    t.trace("Error %u sending data.", static_cast<unsigned>(error));
    if (down) close();
  }
  // The owner rebinds the socket; the application restarts the library.
  if (down) CTransportSettings::notifyNetworkError();
  return false;
}

#endif

bool CUDPSocket::directSendAllowed(const sockaddr_in& address) {
  if (m_socket < 0) {
    CTraces t("CUDPSocket::sendTo()");
    t.trace("Invalid socket handle.");
    return false;
  }
  return !refusedDestination(address, "CUDPSocket::sendTo()");
}

bool CUDPSocket::sendToTunnel(const sockaddr_in& address, const char* data, size_t len) {
  if (m_socket < 0) return false;
  if (refusedDestination(address, "CUDPSocket::sendToTunnel()")) return false;
  traceOutgoing("CUDPSocket::sendToTunnel()", address, data, len);
  if (len == kStunRequestSize) return sendDirect(address, data, len);

  std::string host;
  uint16_t port = 0;
  if (!CTransportSettings::tunnelServer(host, port)) {
    CTraces t("CUDPSocket::sendToTunnel()");
    t.trace("No tunnel server set.");
    return false;
  }
#if QX_SHARED_MEDIA
  if (m_tunnelPort != 0) port = m_tunnelPort;
#endif
  if (!m_tunnel.connect(host.c_str(), port)) return false;
  return m_tunnel.send(address, data, len);
}

bool CUDPSocket::receiveDatagram(sockaddr_in* from, char* buffer, size_t* len, const char* scope) {
  sockaddr_in source{};
  socklen_t size = sizeof source;
  // MSG_TRUNC reports the real length, so a datagram that does not fit is
  // seen and dropped instead of handed on cut short.
  const ssize_t n = ::recvfrom(m_socket, buffer, *len, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&source), &size);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    m_droppedLast = true;
    CTraces t(scope);
    t.trace("Error %u receiving data.", static_cast<unsigned>(errno));
    return false;
  }
  if (static_cast<size_t>(n) > *len) {
    m_droppedLast = true;
    CTraces t(scope);
    t.trace("Error %u receiving data.", static_cast<unsigned>(EMSGSIZE));
    t.trace("Dropped a datagram of %zd bytes from '%s':'%u'; at most %zu fit.", n,
            dotted(source).c_str(), portOf(source), *len);
    return false;
  }
  *len = static_cast<size_t>(n);
  if (from != nullptr) *from = source;
  return true;
}

size_t CUDPSocket::receiveWaiting(char* buffers, size_t stride, size_t capacity, Received* out, size_t count) {
  m_droppedLast = false;
  count = std::min(count, kMostWaiting);
  if (CTransportSettings::tunnelMode() || count == 0 || out == nullptr || stride < capacity) return 0;
  if (!receiveArgumentsValid("CUDPSocket::receiveWaiting()", buffers, &capacity)) return 0;
  mmsghdr messages[kMostWaiting]{};
  iovec parts[kMostWaiting];
  sockaddr_in sources[kMostWaiting]{};
  for (size_t i = 0; i < count; ++i) {
    parts[i] = {buffers + i * stride, capacity};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's real one, so one that did not
  // fit is seen and dropped instead of handed on cut short.
  const int n = ::recvmmsg(m_socket, messages, static_cast<unsigned>(count), MSG_TRUNC | MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    m_droppedLast = true;
    CTraces t("CUDPSocket::receiveWaiting()");
    t.trace("Error %u receiving data.", static_cast<unsigned>(errno));
    return 0;
  }
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    out[i].from = sources[i];
    out[i].len = messages[i].msg_len;
    out[i].dropped = out[i].len > capacity || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    if (out[i].dropped) {
      CTraces t("CUDPSocket::receiveWaiting()");
      t.trace("Dropped a datagram of %zu bytes from '%s':'%u'; at most %zu fit.", out[i].len,
              dotted(sources[i]).c_str(), portOf(sources[i]), capacity);
    }
  }
  return static_cast<size_t>(n);
}

// Both receive paths refuse a closed socket and a missing buffer alike.
bool CUDPSocket::receiveArgumentsValid(const char* scope, const char* buffer, const size_t* len) const {
  if (m_socket < 0) {
    CTraces t(scope);
    t.trace("Invalid socket handle.");
    return false;
  }
  if (buffer == nullptr || len == nullptr) {
    CTraces t("CUDPSocket::read()");
    t.trace("invalid data buffer: buffer is NULL.");
    return false;
  }
  return true;
}

bool CUDPSocket::recvFrom(sockaddr_in* from, char* buffer, size_t* len) {
  m_droppedLast = false;
  if (CTransportSettings::tunnelMode()) return recvFromTunnel(from, buffer, len);
  if (!receiveArgumentsValid("CUDPSocket::recvFrom()", buffer, len)) return false;
  // A receive that must not wait asks the socket itself: one call, not two.
  const int wait = waitMs();
  if (wait != 0) {
    pollfd p{m_socket, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) return false;
  }
  sockaddr_in source{};
  if (!receiveDatagram(&source, buffer, len, "CUDPSocket::read()")) return false;
  if (from != nullptr) *from = source;
#if !QX_SHARED_MEDIA
  buffer[*len] = '\0';
  if (CTraces::enabled()) {
    CTraces t("CUDPSocket::read()");
    t.trace("Incoming message from '%s':'%u' (%u bytes) on SIP channel:", dotted(source).c_str(),
            portOf(source), static_cast<unsigned>(*len));
    t.traceData(buffer, *len);
  }
#endif
  return true;
}

size_t CUDPSocket::receiveHandles(int (&fds)[2]) const {
  size_t count = 0;
  fds[count++] = m_socket;
  if (CTransportSettings::tunnelMode() && m_tunnel.isConnected()) fds[count++] = m_tunnel.socketHandle();
  return count;
}

bool CUDPSocket::recvFromTunnel(sockaddr_in* from, char* buffer, size_t* len) {
  m_droppedLast = false;
  if (!receiveArgumentsValid("CUDPSocket::recvFromTunnel()", buffer, len)) return false;
  // One wait covers both ways in: STUN answers by UDP and frames by TCP.
  // Bytes already read from the tunnel need no wait.
  pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_tunnel.socketHandle(), POLLIN, 0}};
  const nfds_t count = m_tunnel.isConnected() ? 2 : 1;
  const int wait = m_tunnel.hasBufferedData() ? 0 : waitMs();
  if (::poll(fds, count, wait) < 0) return false;

  sockaddr_in source{};
  if (fds[0].revents != 0) {
    if (!receiveDatagram(&source, buffer, len, "CUDPSocket::read()")) return false;
  } else {
    m_tunnel.receiveAvailable();
    if (!m_tunnel.takeFrame(&source, buffer, len)) return false;
  }
  if (from != nullptr) *from = source;
  buffer[*len] = '\0';
  if (CTraces::enabled()) {
    CTraces t("CUDPSocket::read()");
    t.trace("Incoming message from '%s':'%u' on SIP channel:", dotted(source).c_str(),
            portOf(source));
    t.traceData(buffer, *len);
  }
  return true;
}

}  // namespace QX_SHARED_NS
