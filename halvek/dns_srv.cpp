#include "halvek/dns_srv.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "halvek/sip_frame.h"
#include "platform/net.h"

namespace halvek {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough for any answer over TCP (two-byte length prefix).
constexpr size_t kMaxAnswer = 65536;

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

struct Server {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct Query {
  unsigned char bytes[NS_PACKETSZ];
  size_t size = 0;
  std::string question;  // the question name as dn_expand spells it
};

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The reply must carry our id and our question, so that a stray or forged
// datagram is not taken for the answer.
bool isReplyTo(const Query& query, const unsigned char* reply, size_t size) {
  if (size < NS_HFIXEDSZ) return false;
  if (reply[0] != query.bytes[0] || reply[1] != query.bytes[1]) return false;
  if ((reply[2] & 0x80) == 0) return false;              // not a response
  if (((reply[2] >> 3) & 0x0f) != ns_o_query) return false;
  const unsigned qdcount = ns_get16(reply + 4);
  // Some servers drop the question when they refuse the query outright.
  if (qdcount == 0) return (reply[3] & 0x0f) != ns_r_noerror;
  if (qdcount != 1) return false;
  const unsigned char* end = reply + size;
  char name[NS_MAXDNAME];
  const int n = ::dn_expand(reply, end, reply + NS_HFIXEDSZ, name, sizeof name);
  if (n < 0 || NS_HFIXEDSZ + static_cast<size_t>(n) + 4 > size) return false;
  const unsigned char* p = reply + NS_HFIXEDSZ + n;
  return ns_get16(p) == ns_t_srv && ns_get16(p + 2) == ns_c_in && ::strcasecmp(name, query.question.c_str()) == 0;
}

// Sends or receives exactly size bytes before the deadline.
bool transferAll(int fd, unsigned char* data, size_t size, bool sending, Clock::time_point deadline) {
  while (size > 0) {
    if (!waitFor(fd, sending ? POLLOUT : POLLIN, deadline)) return false;
    const ssize_t n = sending ? ::send(fd, data, size, MSG_NOSIGNAL) : ::recv(fd, data, size, 0);
    if (n == 0 && !sending) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One query over TCP; the reply's length, 0 without one.
size_t exchangeTcp(const Server& server, const Query& query, unsigned char* reply, Clock::time_point deadline) {
  Fd fd(::socket(server.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) {
    if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) return 0;
    int error = 0;
    socklen_t n = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &n) != 0 || error != 0) return 0;
  }
  unsigned char framed[2 + NS_PACKETSZ];
  ns_put16(static_cast<unsigned>(query.size), framed);
  std::memcpy(framed + 2, query.bytes, query.size);
  if (!transferAll(fd.get(), framed, query.size + 2, true, deadline)) return 0;
  unsigned char prefix[2];
  if (!transferAll(fd.get(), prefix, 2, false, deadline)) return 0;
  const size_t size = ns_get16(prefix);
  if (!transferAll(fd.get(), reply, size, false, deadline)) return 0;
  return isReplyTo(query, reply, size) ? size : 0;
}

// One query over UDP, then TCP when the reply was truncated; the reply's
// length, 0 without one.
size_t exchange(const Server& server, const Query& query, unsigned char* reply, Clock::time_point deadline) {
  Fd fd(::socket(server.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  // Connected, so the kernel drops datagrams from anyone but the server.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) return 0;
  if (::send(fd.get(), query.bytes, query.size, 0) != static_cast<ssize_t>(query.size)) return 0;
  for (;;) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return 0;
    const ssize_t n = ::recv(fd.get(), reply, kMaxAnswer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return 0;  // e.g. ICMP port unreachable
    }
    const size_t size = static_cast<size_t>(n);
    if (!isReplyTo(query, reply, size)) continue;
    if ((reply[2] & 0x02) == 0) return size;
    // Truncated: the full answer over TCP, else what the datagram held.
    auto full = std::make_unique<unsigned char[]>(kMaxAnswer);
    const size_t fullSize = exchangeTcp(server, query, full.get(), deadline);
    if (fullSize == 0) return size;
    std::memcpy(reply, full.get(), fullSize);
    return fullSize;
  }
}

std::optional<SrvTarget> readSrv(const ns_msg& message, const ns_rr& rr) {
  if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) return std::nullopt;
  const size_t rdlength = ns_rr_rdlen(rr);
  const unsigned char* rdata = ns_rr_rdata(rr);
  if (rdlength < 6) return std::nullopt;
  char host[NS_MAXDNAME];
  const int n = ::dn_expand(ns_msg_base(message), ns_msg_end(message), rdata + 6, host, sizeof host);
  if (n < 0 || 6 + static_cast<size_t>(n) > rdlength) return std::nullopt;
  SrvTarget target;
  target.host = host;
  while (!target.host.empty() && target.host.back() == '.') target.host.pop_back();
  // "." means the service is not offered; escapes mean no usable host name.
  if (target.host.empty() || target.host.find('\\') != std::string::npos) return std::nullopt;
  target.priority = static_cast<uint16_t>(ns_get16(rdata));
  target.weight = static_cast<uint16_t>(ns_get16(rdata + 2));
  target.port = static_cast<uint16_t>(ns_get16(rdata + 4));
  target.ttl = ns_rr_ttl(rr);
  return target;
}

void readTargets(const unsigned char* reply, size_t size, SrvAnswer& answer) {
  ns_msg message;
  if (::ns_initparse(reply, static_cast<int>(size), &message) < 0) return;
  const int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (::ns_parserr(&message, ns_s_an, i, &rr) < 0) continue;
    if (auto target = readSrv(message, rr)) answer.targets.push_back(std::move(*target));
  }
  std::stable_sort(answer.targets.begin(), answer.targets.end(), [](const SrvTarget& a, const SrvTarget& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
}

std::vector<Server> configuredServers(const struct __res_state& state) {
  std::vector<Server> servers;
  for (int i = 0; i < state.nscount && i < MAXNS; ++i) {
    Server s;
    if (state.nsaddr_list[i].sin_family == AF_INET) {
      std::memcpy(&s.address, &state.nsaddr_list[i], sizeof(sockaddr_in));
      s.length = sizeof(sockaddr_in);
    } else if (state._u._ext.nsaddrs[i] != nullptr) {
      // glibc keeps IPv6 name servers apart.
      std::memcpy(&s.address, state._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
      s.length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    servers.push_back(s);
  }
  return servers;
}

// Closes the resolver state on every path.
class ResolverState {
 public:
  ResolverState() { m_ready = ::res_ninit(&m_state) == 0; }
  // res_nclose on a state res_ninit failed to set up would close fd 0.
  ~ResolverState() {
    if (m_ready) ::res_nclose(&m_state);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;
  bool ready() const { return m_ready; }
  struct __res_state& get() { return m_state; }

 private:
  struct __res_state m_state{};
  bool m_ready = false;
};

// The library's own name server, when one is set.
std::optional<sockaddr_in> libraryServer() {
  const std::string text = settings().dnsServer;
  if (text.empty()) return std::nullopt;
  const size_t colon = text.find(':');
  uint16_t port = NS_DEFAULTPORT;
  sockaddr_in address{};
  if (colon != std::string::npos && !qx::parsePortText(text.c_str() + colon + 1, port)) return std::nullopt;
  if (!qx::parseDottedIPv4(text.substr(0, colon).c_str(), address.sin_addr)) return std::nullopt;
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  return address;
}

}  // namespace

SrvAnswer lookupSrv(const std::string& name, const sockaddr_in* server, int timeoutMs) {
  SrvAnswer answer;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // A state of our own: the shared _res is not safe across threads.
  ResolverState state;
  if (!state.ready()) return answer;

  Query query;
  const int size = ::res_nmkquery(&state.get(), ns_o_query, name.c_str(), ns_c_in, ns_t_srv, nullptr, 0, nullptr,
                                  query.bytes, sizeof query.bytes);
  if (size <= NS_HFIXEDSZ) return answer;
  query.size = static_cast<size_t>(size);
  char question[NS_MAXDNAME];
  if (::dn_expand(query.bytes, query.bytes + query.size, query.bytes + NS_HFIXEDSZ, question, sizeof question) < 0)
    return answer;
  query.question = question;

  std::vector<Server> servers;
  const std::optional<sockaddr_in> library = server != nullptr ? std::nullopt : libraryServer();
  if (server != nullptr || library) {
    Server s;
    std::memcpy(&s.address, server != nullptr ? server : &*library, sizeof(sockaddr_in));
    s.length = sizeof(sockaddr_in);
    servers.push_back(s);
  } else {
    servers = configuredServers(state.get());
  }

  // We send ourselves rather than through res_nsend: it waits in whole
  // seconds and hides the rcode of a SERVFAIL or REFUSED answer.
  auto reply = std::make_unique<unsigned char[]>(kMaxAnswer);
  std::optional<int> refusal;
  for (size_t i = 0; i < servers.size(); ++i) {
    // Share what is left among the servers not yet asked.
    const auto left = deadline - Clock::now();
    const auto share = left / static_cast<long>(servers.size() - i);
    const size_t got = exchange(servers[i], query, reply.get(), Clock::now() + share);
    if (got == 0) continue;
    const int rcode = reply[3] & 0x0f;
    const bool tryNext = rcode == ns_r_servfail || rcode == ns_r_notimpl || rcode == ns_r_refused;
    if (tryNext && i + 1 < servers.size()) {
      refusal = rcode;
      continue;
    }
    answer.answered = true;
    answer.rcode = rcode;
    // Records beside an error are not to be trusted.
    if (rcode == ns_r_noerror) readTargets(reply.get(), got, answer);
    return answer;
  }
  if (refusal) {
    answer.answered = true;
    answer.rcode = *refusal;
  }
  return answer;
}

std::string srvRecordText(const SrvAnswer& answer) {
  std::string text;
  for (const SrvTarget& t : answer.targets) {
    text += "RecordType=33;TimeToLive=" + std::to_string(t.ttl) + ";srvhostname=" + t.host +
            ";priority=" + std::to_string(t.priority) + ";weight=" + std::to_string(t.weight) +
            ";port=" + std::to_string(t.port) + ";";
  }
  return text;
}

}  // namespace halvek
