#include "halvek/dns_client.h"

#include <arpa/inet.h>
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "halvek/sip_frame.h"
#include "platform/net.h"
#include "platform/random.h"
#include "shared/tcp_socket.h"
#include "shared/traces.h"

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
  std::vector<uint8_t> bytes;
  std::string question;  // the question name as the reader writes it
  uint16_t type = 0;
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
std::optional<dns::Message> replyTo(const Query& query, const uint8_t* reply, size_t size) {
  std::optional<dns::Message> m = dns::parseMessage(reply, size);
  if (!m || size < dns::kHeaderSize || reply[0] != query.bytes[0] || reply[1] != query.bytes[1]) return std::nullopt;
  if (!m->isResponse() || m->opcode() != 0) return std::nullopt;
  // Some servers drop the question when they refuse the query outright.
  if (m->qdcount == 0 && m->rcode() != 0) return m;
  if (m->qdcount != 1 || m->qtype != query.type || m->qclass != dns::kClassIN) return std::nullopt;
  if (::strcasecmp(m->question.c_str(), query.question.c_str()) != 0) return std::nullopt;
  return m;
}

// One query over TCP through the library's TCP client, with its two-byte
// length prefix; each step may wait what is left of the deadline. The TCP
// client speaks IPv4 only: an IPv6 name server is asked over UDP alone.
std::optional<dns::Message> exchangeTcp(const Server& server, const Query& query, uint8_t* reply,
                                        Clock::time_point deadline) {
  if (server.address.ss_family != AF_INET || query.bytes.size() > UINT16_MAX) return std::nullopt;
  const auto& address = reinterpret_cast<const sockaddr_in&>(server.address);
  char host[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host) == nullptr) return std::nullopt;
  CTCPSocket tcp;
  const auto timeLeft = [&] {
    const int left = remainingMs(deadline);
    tcp.setTimeouts(left, left);
    return left > 0;
  };
  if (!timeLeft() || !tcp.bind(0, -1, -1) || !tcp.connect(host, ntohs(address.sin_port))) return std::nullopt;
  if (!timeLeft() || !tcp.writeShort(static_cast<uint16_t>(query.bytes.size())) ||
      !tcp.write(reinterpret_cast<const char*>(query.bytes.data()), query.bytes.size()))
    return std::nullopt;
  uint16_t size = 0;
  if (!timeLeft() || !tcp.readShort(size) || size == 0) return std::nullopt;
  if (!timeLeft() || !tcp.readlp(reinterpret_cast<char*>(reply), size)) return std::nullopt;
  return replyTo(query, reply, size);
}

// One query over UDP, then TCP when the reply was truncated or the server
// takes no datagrams.
std::optional<dns::Message> exchange(const Server& server, const Query& query, uint8_t* reply,
                                     Clock::time_point deadline) {
  Fd fd(::socket(server.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  // Connected, so the kernel drops datagrams from anyone but the server.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) return std::nullopt;
  if (::send(fd.get(), query.bytes.data(), query.bytes.size(), 0) != static_cast<ssize_t>(query.bytes.size()))
    return std::nullopt;
  for (;;) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd.get(), reply, kMaxAnswer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // ICMP port unreachable: the server may answer over TCP alone.
      if (errno == ECONNREFUSED) return exchangeTcp(server, query, reply, deadline);
      return std::nullopt;
    }
    std::optional<dns::Message> m = replyTo(query, reply, static_cast<size_t>(n));
    if (!m) continue;
    if (!m->truncated()) return m;
    // Truncated: the full answer over TCP, else what the datagram held.
    if (std::optional<dns::Message> full = exchangeTcp(server, query, reply, deadline)) return full;
    return m;
  }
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

Server serverAt(const sockaddr_in& address) {
  Server s;
  std::memcpy(&s.address, &address, sizeof address);
  s.length = sizeof address;
  return s;
}

// "a.b.c.d[:port]".
std::optional<Server> dottedServer(const std::string& text) {
  const size_t colon = text.find(':');
  uint16_t port = NS_DEFAULTPORT;
  sockaddr_in address{};
  if (colon != std::string::npos && !qx::parsePortText(text.c_str() + colon + 1, port)) return std::nullopt;
  if (!qx::parseDottedIPv4(text.substr(0, colon).c_str(), address.sin_addr)) return std::nullopt;
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  return serverAt(address);
}

// The library's setting, else the test override, else resolv.conf.
std::vector<Server> defaultServers() {
  const std::string setting = settings().dnsServer;
  const char* env = std::getenv(kDnsServerEnv);
  const std::string text = !setting.empty() ? setting : (env != nullptr ? env : "");
  if (!text.empty()) {
    if (std::optional<Server> s = dottedServer(text)) return {*s};
    return {};
  }
  // A state of our own: the shared _res is not safe across threads.
  ResolverState state;
  return state.ready() ? configuredServers(state.get()) : std::vector<Server>{};
}

}  // namespace

bool hasOwnNameServer() {
  const char* env = std::getenv(kDnsServerEnv);
  return !settings().dnsServer.empty() || (env != nullptr && *env != '\0');
}

namespace {

uint16_t portOf(const Server& s) {
  if (s.address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s.address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(s.address).sin_port);
}

bool sameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// A server without recursion sending only name servers of the zone.
bool isReferral(const dns::Message& m) {
  if (m.recursionAvailable() || (m.flags1 & 0x04) != 0 || m.nscount == 0) return false;
  bool hasNs = false;
  for (const dns::Record& r : m.records) {
    if (r.section == dns::Section::Answer) return false;
    hasNs = hasNs || (r.section == dns::Section::Authority && r.type == dns::kTypeNS && r.known);
  }
  return hasNs;
}

// One lookup with its own referral state: the name servers it asked, how
// many queries it made, one deadline for all.
class Lookup {
 public:
  explicit Lookup(Clock::time_point deadline) : m_deadline(deadline), m_reply(std::make_unique<uint8_t[]>(kMaxAnswer)) {}

  // Asks servers in turn; the deadline is shared among them.
  DnsAnswer ask(const std::vector<Server>& servers, const std::string& name, uint16_t type) {
    DnsAnswer answer;
    Query query;
    query.type = type;
    if (!dns::buildQuery(static_cast<uint16_t>(qx::randomU32()), name, type, query.bytes)) return answer;
    size_t at = dns::kHeaderSize;
    if (!dns::readName(query.bytes.data(), query.bytes.size(), at, query.question)) return answer;
    std::optional<int> refusal;
    for (size_t i = 0; i < servers.size() && m_queries < kMaxQueries; ++i) {
      ++m_queries;
      const auto share = (m_deadline - Clock::now()) / static_cast<long>(servers.size() - i);
      std::optional<dns::Message> m = exchange(servers[i], query, m_reply.get(), Clock::now() + share);
      if (!m) continue;
      const int rcode = m->rcode();
      const bool tryNext = rcode == ns_r_servfail || rcode == ns_r_notimpl || rcode == ns_r_refused;
      if (tryNext && i + 1 < servers.size()) {
        refusal = rcode;
        continue;
      }
      answer.answered = true;
      answer.rcode = rcode;
      answer.message = std::move(m);
      return answer;
    }
    if (refusal) {
      answer.answered = true;
      answer.rcode = *refusal;
    }
    return answer;
  }

  // Asks servers and follows referrals from there.
  DnsAnswer walk(const std::vector<Server>& servers, const std::string& name, uint16_t type, int depth) {
    DnsAnswer answer = ask(servers, name, type);
    if (!answer.ok() || !isReferral(*answer.message)) return answer;
    CTraces scope("DNS referral");
    const dns::Message referral = *answer.message;
    // Name servers listen where the referring one does (53 outside tests).
    const uint16_t port = servers.empty() ? NS_DEFAULTPORT : portOf(servers.front());
    for (const dns::Record& r : referral.records) {
      if (r.section != dns::Section::Authority || r.type != dns::kTypeNS || !r.known) continue;
      if (depth >= kMaxDepth || m_queries >= kMaxQueries || remainingMs(m_deadline) == 0) break;
      const std::string& ns = r.fields[0].text;
      // Each name server once per lookup: a referral loop ends here.
      bool asked = false;
      for (const std::string& a : m_asked) asked = asked || sameName(a, ns);
      if (asked) continue;
      m_asked.push_back(ns);
      const std::vector<Server> nsServers = addressesOf(ns, referral, port);
      scope.trace("asking name server '%s' (%zu addresses)", ns.c_str(), nsServers.size());
      if (nsServers.empty()) continue;
      DnsAnswer next = walk(nsServers, name, type, depth + 1);
      if (next.ok()) return next;
    }
    scope.trace("Lookup was not successful");
    return DnsAnswer{};
  }

  void setRoots(std::vector<Server> roots) { m_roots = std::move(roots); }

 private:
  static constexpr int kMaxDepth = 4;
  static constexpr int kMaxQueries = 12;

  // The name server's addresses: the referral's glue, else asked of the
  // servers the lookup began with.
  std::vector<Server> addressesOf(const std::string& ns, const dns::Message& referral, uint16_t port) {
    std::vector<Server> out;
    auto collect = [&](const dns::Message& m, dns::Section section) {
      for (const dns::Record& r : m.records) {
        if (r.section != section || r.type != dns::kTypeA || !r.known || !sameName(r.owner, ns)) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(r.fields[0].number);
        out.push_back(serverAt(a));
      }
    };
    collect(referral, dns::Section::Additional);
    if (out.empty() && !m_roots.empty()) {
      const DnsAnswer a = ask(m_roots, ns, dns::kTypeA);
      if (a.ok()) collect(*a.message, dns::Section::Answer);
    }
    return out;
  }

  Clock::time_point m_deadline;
  std::unique_ptr<uint8_t[]> m_reply;
  std::vector<Server> m_roots;
  std::vector<std::string> m_asked;
  int m_queries = 0;
};

Clock::time_point deadlineIn(int timeoutMs) { return Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0)); }

std::optional<SrvTarget> srvTarget(const dns::Record& r) {
  if (r.section != dns::Section::Answer || r.type != dns::kTypeSRV || r.rclass != dns::kClassIN || !r.known)
    return std::nullopt;
  SrvTarget target;
  target.host = r.fields[3].text;
  // "." means the service is not offered; escapes mean no usable host name.
  if (target.host.empty() || target.host.find('\\') != std::string::npos) return std::nullopt;
  target.priority = static_cast<uint16_t>(r.fields[0].number);
  target.weight = static_cast<uint16_t>(r.fields[1].number);
  target.port = static_cast<uint16_t>(r.fields[2].number);
  target.ttl = r.ttl;
  return target;
}

}  // namespace

DnsAnswer queryDns(const std::string& name, uint16_t type, const std::string& server, int timeoutMs) {
  CTraces scope("queryDns()");
  try {
    Lookup lookup(deadlineIn(timeoutMs));
    std::vector<Server> servers;
    const std::vector<Server> roots = defaultServers();
    lookup.setRoots(roots);
    if (server.empty()) {
      servers = roots;
    } else if (std::optional<Server> s = dottedServer(server)) {
      servers = {*s};
    } else {
      // A server named by its host name: its addresses first.
      const DnsAnswer a = lookup.ask(roots, server, dns::kTypeA);
      for (const dns::Record& r : a.ok() ? a.message->records : std::vector<dns::Record>{}) {
        if (r.section != dns::Section::Answer || r.type != dns::kTypeA || !r.known) continue;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(NS_DEFAULTPORT);
        address.sin_addr.s_addr = htonl(r.fields[0].number);
        servers.push_back(serverAt(address));
      }
    }
    if (servers.empty()) {
      scope.trace("no DNS server for '%s'", name.c_str());
      return {};
    }
    DnsAnswer answer = lookup.walk(servers, name, type, 0);
    if (answer.answered && answer.rcode != 0) scope.trace("Query failed ResponseCode: '%u'", static_cast<unsigned>(answer.rcode));
    return answer;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> dnsRecordText(const std::string& name, uint16_t type, const std::string& server,
                                         int timeoutMs, size_t limit) {
  const DnsAnswer answer = queryDns(name, type, server, timeoutMs);
  if (!answer.ok()) return std::nullopt;
  return dns::responseText(*answer.message, limit);
}

SrvAnswer lookupSrv(const std::string& name, const sockaddr_in* server, int timeoutMs) {
  SrvAnswer answer;
  DnsAnswer reply;
  if (server != nullptr) {
    try {
      Lookup lookup(deadlineIn(timeoutMs));
      lookup.setRoots({serverAt(*server)});
      reply = lookup.walk({serverAt(*server)}, name, dns::kTypeSRV, 0);
    } catch (const std::exception&) {
      return answer;
    }
  } else {
    reply = queryDns(name, dns::kTypeSRV, std::string(), timeoutMs);
  }
  answer.answered = reply.answered;
  answer.rcode = reply.rcode;
  // Records beside an error are not to be trusted.
  if (!reply.ok()) return answer;
  for (const dns::Record& r : reply.message->records) {
    if (std::optional<SrvTarget> t = srvTarget(r)) answer.targets.push_back(std::move(*t));
  }
  std::stable_sort(answer.targets.begin(), answer.targets.end(), [](const SrvTarget& a, const SrvTarget& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.weight > b.weight;
  });
  return answer;
}

std::string srvRecordText(const SrvAnswer& answer) {
  std::string text;
  for (const SrvTarget& t : answer.targets) {
    dns::Record r;
    r.type = dns::kTypeSRV;
    r.ttl = t.ttl;
    r.known = true;
    r.fields = {{t.priority, {}}, {t.weight, {}}, {t.port, {}}, {0, t.host}};
    text += dns::recordText(r);
  }
  return text;
}

}  // namespace halvek
