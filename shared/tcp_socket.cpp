#include "shared/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/net.h"
#include "shared/traces.h"

namespace QX_SHARED_NS {

namespace {

// Waits for events on one descriptor for at most ms; a signal does not cut
// the wait short. >0 ready (or failed: the next call reports why), 0 time-out.
int pollFor(int fd, short events, int64_t ms) {
  const int64_t end = qx::monotonicMs() + std::max<int64_t>(ms, 0);
  for (;;) {
    const int64_t left = std::max<int64_t>(end - qx::monotonicMs(), 0);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
    if (left == 0) return 0;
  }
}

int64_t remainingMs(int64_t end) { return std::max<int64_t>(end - qx::monotonicMs(), 0); }

// Non-blocking connect bounded by timeoutMs; 0 or the errno value.
int connectWithin(int fd, const sockaddr_in& address, int timeoutMs) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int error = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      const int r = pollFor(fd, POLLOUT, timeoutMs);
      if (r > 0) {
        socklen_t size = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
      } else {
        error = r == 0 ? ETIMEDOUT : errno;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return error;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal digits only, 1..max; anything else (sign, blank, overflow) fails.
bool parseBounded(std::string_view s, int max, int& out) {
  if (s.empty()) return false;
  long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > max) return false;
  }
  if (value < 1) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- CTCPSocket

CTCPSocket::CTCPSocket() { create(); }

CTCPSocket::~CTCPSocket() { close(); }

bool CTCPSocket::create() {
  if (m_socket >= 0) return false;
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return m_socket >= 0;
}

bool CTCPSocket::bind(uint16_t port, int sendTimeoutMs, int receiveTimeoutMs) {
  if (m_socket < 0) return false;
  if (sendTimeoutMs >= 0) m_sendTimeoutMs = sendTimeoutMs;
  if (receiveTimeoutMs >= 0) m_receiveTimeoutMs = receiveTimeoutMs;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    const int on = 1;
    ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
      close();
      return false;
    }
  }
  setTimeouts(-1, -1);
  return true;
}

void CTCPSocket::setTimeouts(int sendTimeoutMs, int receiveTimeoutMs) {
  if (sendTimeoutMs >= 0) m_sendTimeoutMs = sendTimeoutMs;
  if (receiveTimeoutMs >= 0) m_receiveTimeoutMs = receiveTimeoutMs;
  if (m_socket < 0) return;
  // The loops below bound every wait themselves; these only back them up.
  const timeval rcv{m_receiveTimeoutMs / 1000, (m_receiveTimeoutMs % 1000) * 1000};
  const timeval snd{m_sendTimeoutMs / 1000, (m_sendTimeoutMs % 1000) * 1000};
  ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  ::setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

bool CTCPSocket::connect(const char* host, uint16_t port) {
  if (m_socket < 0) return false;
  const int error = qx::resolveIPv4(host, port, m_peer)
                        ? connectWithin(m_socket, m_peer, m_sendTimeoutMs)
                        : EDESTADDRREQ;
  if (error != 0) {
    CTraces t("CTCPSocket::connect()");
    t.trace("Unable to connect to '%s':'%u'. Error %d.", host ? host : "", port, error);
    close();
    return false;
  }
  return true;
}

bool CTCPSocket::connectTo(const char* host, uint16_t port) {
  if (m_socket < 0) create();
  return bind(0, -1, -1) && connect(host, port);
}

bool CTCPSocket::write(const char* data, size_t len) {
  if (m_socket < 0 || (len > 0 && data == nullptr)) return false;
  const int64_t end = qx::monotonicMs() + m_sendTimeoutMs;
  size_t sent = 0;
  while (sent < len) {
    if (pollFor(m_socket, POLLOUT, remainingMs(end)) <= 0) return false;
    const ssize_t n = ::send(m_socket, data + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (remainingMs(end) == 0) return false;
        continue;
      }
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool CTCPSocket::readlp(char* buffer, size_t n) {
  if (m_socket < 0 || (n > 0 && buffer == nullptr)) return false;
  const int64_t end = qx::monotonicMs() + m_receiveTimeoutMs;
  size_t got = 0;
  int last = 0;  // what the last attempt gave: -1 error or time-out, 0 closed
  while (got < n) {
    if (pollFor(m_socket, POLLIN, remainingMs(end)) <= 0) {
      last = -1;
      break;
    }
    const ssize_t r = ::recv(m_socket, buffer + got, n - got, MSG_DONTWAIT);
    if (r < 0) {
      if ((errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && remainingMs(end) > 0)
        continue;
      last = -1;
      break;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  CTraces t("CTCPSocket::readlp()");
  t.trace("recv() returned %d bytes - %d bytes expected.", got > 0 ? static_cast<int>(got) : last,
          static_cast<int>(n));
  return false;
}

bool CTCPSocket::close() {
  if (m_socket < 0) return false;
  ::close(m_socket);
  m_socket = -1;
  return true;
}

bool CTCPSocket::writeShort(uint16_t value) {
  const uint16_t net = htons(value);
  char bytes[2];
  std::memcpy(bytes, &net, sizeof bytes);
  return write(bytes, sizeof bytes);
}

bool CTCPSocket::readShort(uint16_t& value) {
  char bytes[2];
  value = 0;
  if (!readlp(bytes, sizeof bytes)) return false;
  uint16_t net;
  std::memcpy(&net, bytes, sizeof net);
  value = ntohs(net);
  return true;
}

// ---------------------------------------------------------------- CTCPTunnel

#if QX_SHARED_MEDIA
CTCPTunnel::CTCPTunnel(bool audio) : m_audio(audio) {
#else
CTCPTunnel::CTCPTunnel() {
#endif
  m_header.reserve(2048);
  m_payload.reserve(2048);
  resetFrame();
}

CTCPTunnel::~CTCPTunnel() { close(); }

bool CTCPTunnel::connect(const char* serverHost, uint16_t port) {
  if (m_socket >= 0) return true;
  CTraces t("CTCPTunnel::connect()");
  sockaddr_in server{};
  if (port == 0 || !qx::resolveIPv4(serverHost, port, server)) {
    t.trace("Unknown tunnel server '%s':'%u'.", serverHost ? serverHost : "", port);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    t.trace("Unable to create socket. Error %d.", errno);
    return false;
  }
  const int error = connectWithin(fd, server, kConnectTimeoutMs);
  if (error != 0) {
    t.trace("Unable to connect to tunnel server '%s':'%u'. Error %d.", serverHost, port, error);
    ::close(fd);
    return false;
  }
  // Frames are small datagrams: send each at once. The descriptor stays
  // non-blocking; every wait is a bounded poll.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  m_socket = fd;
  m_server = server;
  // A new connection starts a new stream: nothing of the old one is kept.
  resetFrame();
  m_inbox.clear();
  m_inboxPos = 0;
  return true;
}

int CTCPTunnel::close() {
  int closed = 0;
  if (m_socket >= 0) {
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_socket = -1;
    closed = 1;
  }
  // Clears a framing error too, so the next connection parses afresh.
  resetFrame();
  m_inbox.clear();
  m_inboxPos = 0;
  return closed;
}

bool CTCPTunnel::send(const sockaddr_in& destination, const char* payload, size_t len) {
  if (m_socket < 0) return false;
  if (m_framingError) {
    close();
    return false;
  }
  if (len + kHeaderAllowance > kMaxFrame) return false;
  // The server cannot deliver to port 0, and a frame without payload is a
  // framing error at the other end.
  if (destination.sin_port == 0 || len == 0 || payload == nullptr) return false;

#if QX_SHARED_MEDIA
  const char* media = m_audio ? "audio" : "video";
#else
  const char* media = "sip";
#endif
  char header[kHeaderAllowance];
  const int headerLen = std::snprintf(header, sizeof header,
                                      "Host: %s:%u\r\nMedia: %s\r\nContent-Length: %zu\r\n\r\n",
                                      qx::dottedIPv4(destination.sin_addr).c_str(),
                                      static_cast<unsigned>(ntohs(destination.sin_port)), media, len);
  if (headerLen <= 0 || static_cast<size_t>(headerLen) >= sizeof header) return false;
  std::string frame;
  frame.reserve(static_cast<size_t>(headerLen) + len);
  frame.append(header, static_cast<size_t>(headerLen));
  frame.append(payload, len);

  const int64_t end = qx::monotonicMs() + kSendTimeoutMs;
  size_t sent = 0;
  while (sent < frame.size()) {
    if (pollFor(m_socket, POLLOUT, remainingMs(end)) <= 0) break;
    const ssize_t n =
        ::send(m_socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if ((errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) && remainingMs(end) > 0)
        continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  if (sent == frame.size()) return true;
  // Some of the frame may be on the stream now; only a new connection is in step.
  CTraces t("CTCPTunnel::send()");
  t.trace("Sent %zu of %zu bytes - closing the tunnel connection.", sent, frame.size());
  close();
  return false;
}

void CTCPTunnel::receiveAvailable() {
  // Enough reads for the largest frame; the rest waits for the next call.
  constexpr int kMaxReads = 8;
  int reads = 0;
  for (;;) {
    if (hasBufferedData()) {
      size_t consumed = 0;
      feed(m_inbox.data() + m_inboxPos, m_inbox.size() - m_inboxPos, consumed);
      m_inboxPos += consumed;
      if (m_framingError) {
        CTraces t("CTCPTunnel::receiveAvailable()");
        t.trace("Framing error - closing the tunnel connection.");
        close();
        return;
      }
      if (m_frameComplete) return;
    }
    if (m_socket < 0 || reads >= kMaxReads) return;
    char chunk[4096];
    const ssize_t n = ::recv(m_socket, chunk, sizeof chunk, MSG_DONTWAIT);
    ++reads;
    if (n > 0) {
      m_inbox.assign(chunk, static_cast<size_t>(n));
      m_inboxPos = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Closed by the server, or failed: a half-read frame cannot be finished.
    CTraces t("CTCPTunnel::receiveAvailable()");
    if (n == 0)
      t.trace("Tunnel server closed the connection.");
    else
      t.trace("Error %d receiving from the tunnel.", errno);
    close();
    return;
  }
}

bool CTCPTunnel::takeFrame(sockaddr_in* from, char* buffer, size_t* len) {
  if (!m_headerComplete || !m_frameComplete || len == nullptr || buffer == nullptr ||
      *len < m_payload.size())
    return false;
  std::memcpy(buffer, m_payload.data(), m_payload.size());
  *len = m_payload.size();
  if (from != nullptr) {
    *from = sockaddr_in{};
    from->sin_family = AF_INET;
    from->sin_addr = m_hostAddress;
    from->sin_port = htons(static_cast<uint16_t>(m_port));
  }
  resetFrame();
  return true;
}

bool CTCPTunnel::feed(const char* data, size_t len, size_t& consumed) {
  consumed = 0;
  if (m_framingError) {
    consumed = len;  // ignored until the connection starts again
    return false;
  }
  while (consumed < len) {
    if (m_frameComplete) resetFrame();  // not taken: the next frame replaces it
    if (!m_headerComplete) {
      m_header.push_back(data[consumed++]);
      if (m_header.size() >= 4 && std::string_view(m_header).ends_with("\r\n\r\n")) {
        m_headerComplete = true;
        if (!parseHeader()) {
          m_framingError = true;
          consumed = len;
          return false;
        }
      } else if (m_header.size() >= kMaxHeader) {
        m_framingError = true;
        consumed = len;
        return false;
      }
    } else {
      const size_t want = static_cast<size_t>(m_contentLength) - m_payload.size();
      const size_t take = std::min(want, len - consumed);
      m_payload.append(data + consumed, take);
      consumed += take;
      if (m_payload.size() == static_cast<size_t>(m_contentLength)) {
        m_frameComplete = true;
        return true;
      }
    }
  }
  return m_frameComplete;
}

bool CTCPTunnel::parseHeader() {
  std::string_view rest(m_header);
  rest.remove_suffix(4);  // the empty line
  bool haveHost = false, haveLength = false;
  for (;;) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (sameName(name, "Host")) {
        if (haveHost) return false;  // two answers to where it came from
        haveHost = true;
        const size_t sep = value.find(':');
        if (sep == std::string_view::npos) return false;
        // Dotted text only: a received frame never causes a name lookup.
        const std::string host(value.substr(0, sep));
        in_addr address{};
        if (!qx::parseDottedIPv4(host.c_str(), address)) return false;
        int port = 0;
        if (!parseBounded(value.substr(sep + 1), 65535, port)) return false;
        m_host = host;
        m_hostAddress = address;
        m_port = port;
      } else if (sameName(name, "Content-Length")) {
        if (haveLength) return false;
        haveLength = true;
        if (!parseBounded(value, static_cast<int>(kMaxContentLength), m_contentLength))
          return false;
      }
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return haveHost && haveLength;
}

void CTCPTunnel::resetFrame() {
  m_framingError = false;
  m_headerComplete = false;
  m_frameComplete = false;
  m_header.clear();
  m_payload.clear();
  m_host.clear();
  m_hostAddress = in_addr{};
  m_port = 0;
  m_contentLength = 0;
}

}  // namespace QX_SHARED_NS
