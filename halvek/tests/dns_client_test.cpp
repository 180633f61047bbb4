// SRV lookups against a scripted name server on 127.0.0.1: ordering, error
// answers, time-outs, malformed and forged replies, the TCP fallback (a
// truncated answer, a server without UDP, broken or silent TCP answers).
#include "halvek/dns_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvek/tests/dns_wire.h"
#include "shared/tests/address_util.h"

namespace halvek {
namespace {

// The labels matter as well as the text: kDomainAt counts the bytes of the first two, so changing
// either of them moves every target that is compressed against the question.
const std::string kName = "_sip._udp.example.test";
// Where the question name starts in every message, and its "example.test".
constexpr size_t kQuestionAt = 12;
// Each label costs a length byte plus its text, so "_sip" and "_udp" take five bytes apiece and
// "example.test" starts at 12 + 5 + 5 = 22. This holds only in messages whose question is kName.
constexpr size_t kDomainAt = kQuestionAt + 5 + 5;

// What the server understood of one query. The scripts build their replies from it, and the tests
// read it back through received() to see what the client asked and over which transport.
struct Received {
  uint16_t id = 0;
  std::string name;
  unsigned qtype = 0;
  unsigned qclass = 0;
  bool overTcp = false;
};

// Expects a fresh q, since labels are appended to q.name. On false, q may be partly filled and has
// to be discarded, as both callers do.
bool parseQuery(const std::string& d, Received& q) {
  // The cast keeps bytes of 0x80 and above from turning negative where char is signed, which would
  // spoil the shifts and the label lengths.
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 12) return false;
  q.id = static_cast<uint16_t>(at(0) << 8 | at(1));
  size_t p = 12;
  while (p < d.size() && at(p) != 0) {
    const size_t len = at(p);
    // 63 is the longest label DNS allows. Larger values include compression pointers, which are
    // not followed here, so a query using one is refused.
    if (len > 63 || p + 1 + len > d.size()) return false;
    if (!q.name.empty()) q.name += '.';
    q.name += d.substr(p + 1, len);
    p += 1 + len;
  }
  // The name's closing zero byte, the type and the class take 1 + 2 + 2 bytes from p. A name that
  // ran to the end of the data without its zero byte leaves p at d.size() and fails here too.
  if (p + 5 > d.size()) return false;
  q.qtype = at(p + 1) << 8 | at(p + 2);
  q.qclass = at(p + 3) << 8 | at(p + 4);
  return true;
}

// The parts of a reply that the tests vary. reply() ORs rcode into the low bits of flags, so
// 0x8180 with rcode 3 goes out as 0x8183. ancount is sent as given and is not checked against the
// records appended later.
struct Header {
  unsigned flags = 0x8180;  // response, recursion desired and available
  unsigned rcode = 0;
  unsigned ancount = 0;
  unsigned qtype = 33;
};

// Header and question of a reply carrying id and name.
Wire reply(uint16_t id, const std::string& name, const Header& h) {
  Wire w;
  // Six 16-bit fields make the 12-byte header, which is what puts the question name at
  // kQuestionAt. The counts sit at offsets 4, 6, 8 and 10, and some callers patch the last three
  // once their records are written.
  w.u16(id).u16(h.flags | h.rcode).u16(1).u16(h.ancount).u16(0).u16(0);
  w.name(name).u16(h.qtype).u16(1);
  return w;
}

// The usual reply to an SRV query: it echoes the id and name, which the client compares with its
// own query before taking the answer.
Wire reply(const Received& q, unsigned ancount, unsigned rcode = 0) {
  return reply(q.id, q.name, Header{0x8180, rcode, ancount, 33});
}

// An SRV record owned by the question name; target writes the target name.
// rdlength counts what was written unless given.
void srv(Wire& w, uint32_t ttl, unsigned priority, unsigned weight, unsigned port,
         const std::function<void(Wire&)>& target, int rdlength = -1) {
  w.pointer(kQuestionAt).u16(33).u16(1).u32(ttl);
  // Remembers where the length field lies, because the size of the target is known only after the
  // callback has written it.
  const size_t at = w.size();
  w.u16(0).u16(priority).u16(weight).u16(port);
  target(w);
  // The two bytes of the length field do not count towards it. A root target, a single zero byte,
  // gives 6 + 1 = 7: priority, weight and port, then the name.
  w.patch16(at, rdlength >= 0 ? static_cast<unsigned>(rdlength) : static_cast<unsigned>(w.size() - at - 2));
}

// The host is captured by value, so the writer stays usable after the caller's string is gone.
std::function<void(Wire&)> named(const std::string& host) {
  return [host](Wire& w) { w.name(host); };
}

// What a TCP connection gets back: these bytes as they stand (length
// prefixes and all), then the server closes it, or holds it open until the
// client leaves.
struct TcpReply {
  std::string bytes;
  bool holdOpen = false;
};
using TcpScript = std::function<TcpReply(const Received&)>;

// Each message with its two-byte length prefix.
TcpScript framed(std::function<std::vector<std::string>(const Received&)> messages) {
  return [messages](const Received& q) {
    TcpReply r;
    for (const std::string& d : messages(q)) {
      Wire prefix;
      // The prefix holds 16 bits, so a message must stay below 65536 bytes to be framed correctly.
      prefix.u16(static_cast<unsigned>(d.size()));
      r.bytes += prefix.bytes() + d;
    }
    return r;
  };
}

// A name server that answers each query with the datagrams its script gives,
// and answers over TCP on the same port when given a TCP script.
class ScriptedDns {
 public:
  using Script = std::function<std::vector<std::string>(const Received&)>;

  // The kernel picks a free UDP port, getsockname reads it back, and TCP then tries the same
  // number. That number may be taken for TCP, in which case the next round starts over with a new
  // UDP port. After 20 failed rounds the last UDP socket stays in use and hasTcp() is false, so
  // tests that need TCP skip themselves.
  ScriptedDns() {
    for (int attempt = 0; attempt < 20 && m_tcp < 0; ++attempt) {
      if (m_udp >= 0) ::close(m_udp);
      m_udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a = qxtest::loopbackAddress(0);
      ::bind(m_udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t n = sizeof a;
      ::getsockname(m_udp, reinterpret_cast<sockaddr*>(&a), &n);
      m_address = a;
      const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
      // Listening from construction on lets the kernel queue a client's connection before the
      // server thread gets round to accepting it.
      if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(tcp, 4) == 0) {
        m_tcp = tcp;
      } else {
        ::close(tcp);
      }
    }
  }
  // The thread uses both sockets, so it has to end before they are closed. Destroying a thread
  // that is still joinable would also terminate the program.
  ~ScriptedDns() {
    join();
    ::close(m_udp);
    if (m_tcp >= 0) ::close(m_tcp);
  }
  ScriptedDns(const ScriptedDns&) = delete;
  ScriptedDns& operator=(const ScriptedDns&) = delete;

  const sockaddr_in& address() const { return m_address; }
  bool hasTcp() const { return m_tcp >= 0; }

  // Datagrams to the port are refused from now on (ICMP port unreachable):
  // the socket, still holding the port, is connected elsewhere.
  void refuseUdp() {
    sockaddr_in elsewhere = qxtest::loopbackAddress(1);
    ::connect(m_udp, reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere);
  }

  // Serves up to `queries` queries over UDP, then (with a TCP script) one
  // connection; every wait is bounded so the thread always ends.
  void serve(Script udp, int queries = 1, TcpScript tcp = nullptr) {
    // The scripts are copied into the thread because serve() returns while they are still needed.
    // A second serve() needs a join() first, since assigning to a running std::thread terminates
    // the program.
    m_thread = std::thread([this, udp, queries, tcp] {
      for (int i = 0; i < queries; ++i) {
        auto query = receive();
        // A wait that ran out or a query that did not parse ends the UDP turn early, but the TCP
        // turn below still follows.
        if (!query) break;
        for (const std::string& d : udp(query->first)) {
          ::sendto(m_udp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&query->second),
                   sizeof query->second);
        }
      }
      // TCP gets its turn only after the UDP loop has ended, so `queries` must match what the
      // client sends first. With a count too high, a waiting connection sits in the backlog until
      // the UDP wait runs out.
      if (tcp && m_tcp >= 0) serveTcp(tcp);
    });
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  // Copies under the lock, so it may be called while the server runs. The list is certain to be
  // complete only after join().
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

 private:
  // Waits up to three seconds for one datagram and returns the query with its sender, to whom the
  // reply must go. A query is recorded before its script runs, and one that does not parse is not
  // recorded at all.
  std::optional<std::pair<Received, sockaddr_in>> receive() {
    pollfd p{m_udp, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return std::nullopt;
    char buffer[4096];
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(m_udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
    Received q;
    if (got < 0 || !parseQuery(std::string(buffer, static_cast<size_t>(got)), q)) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.push_back(q);
    return std::make_pair(q, from);
  }

  // Serves a single connection: gather the query, record it, send the scripted bytes, close. A
  // client that never connects costs three seconds.
  void serveTcp(const TcpScript& tcp) {
    pollfd p{m_tcp, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return;
    const int c = ::accept(m_tcp, nullptr, nullptr);
    if (c < 0) return;
    std::string data;
    char buffer[4096];
    // TCP keeps no message boundaries, so the query may arrive in pieces. A prefix of 00 28
    // announces 40 bytes, and reading stops once 42 are there, or earlier on a time-out, an error
    // or a close.
    for (;;) {
      pollfd pc{c, POLLIN, 0};
      if (::poll(&pc, 1, 3000) <= 0) break;
      const ssize_t got = ::recv(c, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      if (data.size() >= 2) {
        const size_t length = static_cast<size_t>(static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1]));
        if (data.size() >= 2 + length) break;
      }
    }
    Received q;
    q.overTcp = true;
    // The parser expects a bare DNS message, so the two prefix bytes come off first. A query that
    // does not parse is neither recorded nor answered, and the connection is simply closed.
    if (data.size() > 2 && parseQuery(data.substr(2), q)) {
      {
        // The lock covers just the append. Sending and holding the connection open can take
        // seconds, during which received() must not block.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(q);
      }
      const TcpReply out = tcp(q);
      // In pieces, so the reader has to gather the answer.
      for (size_t at = 0; at < out.bytes.size(); at += 997) {
        ::send(c, out.bytes.data() + at, std::min<size_t>(997, out.bytes.size() - at), MSG_NOSIGNAL);
        // The pause makes it likely that the pieces reach the client as separate reads instead of
        // being merged.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Until the client hangs up (bounded).
      if (out.holdOpen) {
        pollfd pc{c, POLLIN, 0};
        // Ten seconds is well beyond the lookup time-outs used with holdOpen, so the client is
        // expected to give up first. Its close makes recv return 0 and ends the loop.
        while (::poll(&pc, 1, 10000) > 0 && ::recv(c, buffer, sizeof buffer, 0) > 0) {
        }
      }
    }
    ::close(c);
  }

  int m_udp = -1;
  // Stays -1 when no TCP port matching the UDP one could be had.
  int m_tcp = -1;
  sockaddr_in m_address{};
  std::thread m_thread;
  // Guards m_received, which the server thread appends to and the test thread copies.
  std::mutex m_mutex;
  std::vector<Received> m_received;
};

// May be called right after serve(), before the thread has started: the sockets are already bound,
// so an early query waits in the kernel.
SrvAnswer ask(const ScriptedDns& dns, int timeoutMs = 2000, const std::string& name = kName) {
  return lookupSrv(name, &dns.address(), timeoutMs);
}

std::vector<std::string> hosts(const SrvAnswer& a) {
  std::vector<std::string> out;
  for (const SrvTarget& t : a.targets) out.push_back(t.host);
  return out;
}

// Googletest builds a new fixture for each TEST_F, so each gets its own server and port. Tests
// that loop over cases create a ScriptedDns per round instead, as a server runs one script at a
// time.
class DnsSrvTest : public ::testing::Test {
 protected:
  void TearDown() override { dns.join(); }
  ScriptedDns dns;
};

// The records are sent as c (20/0), a (10/5), b (10/60), d (20/0), with an A record in between.
// The lower priority comes first, then the higher weight, giving b, a, c, d. The order is fixed,
// not a weighted draw, so it can be compared exactly.
TEST_F(DnsSrvTest, OrdersTargetsByPriorityThenWeightAndFormatsThem) {
  dns.serve([](const Received& q) {
    // Five counts the A record too: the header has to match all records in the answer section, not
    // just the SRV ones.
    Wire w = reply(q, 5);
    srv(w, 300, 20, 0, 5062, named("c.example.test"));
    // An A record in the answer is not a target.
    w.pointer(kQuestionAt).u16(1).u16(1).u32(300).u16(4).u32(0x7f000001);
    srv(w, 600, 10, 5, 5060, named("a.example.test"));
    // The target is the label "b" followed by a pointer to the question's "example.test", so the
    // client has to expand it to get b.example.test.
    srv(w, 60, 10, 60, 5061, [](Wire& t) { t.label("b").pointer(kDomainAt); });
    srv(w, 300, 20, 0, 5063, named("d.example.test."));
    return std::vector<std::string>{w.bytes()};
  });
  const SrvAnswer a = ask(dns);
  dns.join();

  const auto queries = dns.received();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, kName);
  EXPECT_EQ(queries[0].qtype, 33u);
  EXPECT_EQ(queries[0].qclass, 1u);

  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.rcode, 0);
  // Equal priority and weight keep the answer's order.
  ASSERT_EQ(hosts(a), (std::vector<std::string>{"b.example.test", "a.example.test", "c.example.test", "d.example.test"}));
  EXPECT_EQ(a.targets[0].port, 5061);
  EXPECT_EQ(a.targets[0].priority, 10);
  EXPECT_EQ(a.targets[0].weight, 60);
  EXPECT_EQ(a.targets[0].ttl, 60u);
  EXPECT_EQ(a.targets[1].port, 5060);
  EXPECT_EQ(a.targets[1].ttl, 600u);
  EXPECT_EQ(a.targets[3].port, 5063);
  EXPECT_EQ(srvRecordText(a),
            "RecordType=33;TimeToLive=60;srvhostname=b.example.test;priority=10;weight=60;port=5061;"
            "RecordType=33;TimeToLive=600;srvhostname=a.example.test;priority=10;weight=5;port=5060;"
            "RecordType=33;TimeToLive=300;srvhostname=c.example.test;priority=20;weight=0;port=5062;"
            "RecordType=33;TimeToLive=300;srvhostname=d.example.test;priority=20;weight=0;port=5063;");
}

// The text is built from the targets alone, so an answer with an error code and no targets gives
// an empty string.
TEST(DnsSrv, RecordTextOfNoTargetsIsEmpty) { EXPECT_EQ(srvRecordText(SrvAnswer{true, 3, {}}), ""); }

// The codes are 3 (no such name), 2 (server failure) and 5 (refused). Each still counts as an
// answer, unlike silence, and a caller can tell them apart by rcode.
TEST(DnsSrv, ErrorAnswersAreAnsweredWithTheirCodeAndNoTargets) {
  for (unsigned rcode : {3u, 2u, 5u}) {
    SCOPED_TRACE(rcode);
    ScriptedDns dns;
    dns.serve([rcode](const Received& q) {
      // A record beside an error is not trusted.
      Wire w = reply(q, 1, rcode);
      srv(w, 300, 10, 0, 5060, named("stale.example.test"));
      return std::vector<std::string>{w.bytes()};
    });
    const SrvAnswer a = ask(dns);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.rcode, static_cast<int>(rcode));
    EXPECT_TRUE(a.targets.empty());
  }
}

TEST_F(DnsSrvTest, SilentServerIsNotAnAnswer) {
  dns.serve([](const Received&) { return std::vector<std::string>{}; });
  const auto start = std::chrono::steady_clock::now();
  const SrvAnswer a = ask(dns, 300);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(a.answered);
  EXPECT_TRUE(a.targets.empty());
  // The bound is loose for slow machines, yet below the three seconds the server itself would
  // wait.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  dns.join();
  // Shows that the query did arrive, so the missing answer is due to the silence. The server reads
  // one query here, so this says nothing about repeats.
  EXPECT_EQ(dns.received().size(), 1u);
}

TEST(DnsSrv, ClosedPortIsNotAnAnswer) {
  sockaddr_in closed;
  {
    // Leaving the scope closes both sockets, which yields an address on which this test no longer
    // has anything listening.
    ScriptedDns gone;
    closed = gone.address();
  }
  const SrvAnswer a = lookupSrv(kName, &closed, 1000);
  EXPECT_FALSE(a.answered);
  EXPECT_TRUE(a.targets.empty());
}

TEST(DnsSrv, UnqueryableNameIsNotAnAnswer) {
  ScriptedDns dns;
  // A DNS label holds at most 63 bytes, so one of 300 cannot be put into a query. No script is
  // served because no query is expected.
  const SrvAnswer a = ask(dns, 300, std::string(300, 'a') + ".example.test");
  EXPECT_FALSE(a.answered);
  EXPECT_TRUE(a.targets.empty());
}

// build returns the raw message, and hosts lists the targets that must survive it, mostly none.
struct Malformed {
  const char* what;
  std::function<std::string(const Received&)> build;
  std::vector<std::string> hosts;
};

TEST(DnsSrv, MalformedAnswersGiveNoBogusTargets) {
  const std::vector<Malformed> cases = {
      {"rdata cut off by the end of the message",
       [](const Received& q) {
         Wire w = reply(q, 1);
         // The record claims 20 bytes of data, but the message ends after 8: six of fixed fields
         // and two for the label "a".
         w.pointer(kQuestionAt).u16(33).u16(1).u32(300).u16(20).u16(10).u16(0).u16(5060).label("a");
         return w.bytes();
       },
       {}},
      {"target pointing at itself",
       [](const Received& q) {
         Wire w = reply(q, 1);
         // t.size() is the offset at which the pointer itself is about to be written, so following
         // it leads straight back to it.
         srv(w, 300, 10, 0, 5060, [](Wire& t) { t.pointer(t.size()); });
         return w.bytes();
       },
       {}},
      {"two pointers pointing at each other",
       [](const Received& q) {
         Wire w = reply(q, 1);
         srv(w, 300, 10, 0, 5060, [](Wire& t) {
           const size_t at = t.size();
           // The first pointer, at `at`, leads to at + 2, where the second leads back to `at`. A
           // reader that follows pointers without a limit would never finish.
           t.pointer(at + 2).pointer(at);
         });
         return w.bytes();
       },
       {}},
      {"pointer past the end",
       [](const Received& q) {
         Wire w = reply(q, 1);
         // 0x3fff is the largest offset a pointer's 14 bits can hold, far beyond the end of this
         // short message.
         srv(w, 300, 10, 0, 5060, [](Wire& t) { t.label("a").pointer(0x3fff); });
         return w.bytes();
       },
       {}},
      {"rdlength ending inside the target",
       [](const Received& q) {
         // The pointer ending the target doubles as the owner of an A
         // record, so the message as a whole still parses.
         Wire w = reply(q, 2);
         // The length of 8 covers the six fixed bytes and the two of label "x", leaving out the
         // two-byte pointer. The next record therefore starts at that pointer and reads it as its
         // owner, example.test.
         srv(w, 300, 10, 0, 5060, [](Wire& t) { t.label("x").pointer(kDomainAt); }, 8);
         w.u16(1).u16(1).u32(300).u16(4).u32(0x7f000001);
         return w.bytes();
       },
       {}},
      {"more records counted than sent",
       [](const Received& q) {
         // The one record present is well formed, but a message that ends before its announced
         // count is expected to give no targets at all.
         Wire w = reply(q, 2);
         srv(w, 300, 10, 0, 5060, named("a.example.test"));
         return w.bytes();
       },
       {}},
      {"reply shorter than a header",
       [](const Received& q) {
         Wire w;
         w.u16(q.id).u16(0x8180);
         return w.bytes();
       },
       {}},
      {"record too short for its fixed fields, beside a good one",
       [](const Received& q) {
         Wire w = reply(q, 2);
         // Four bytes hold the priority and weight but no port or target. The length agrees with
         // what is written, so the reader can step over this record and still find the good one
         // after it.
         w.pointer(kQuestionAt).u16(33).u16(1).u32(300).u16(4).u16(10).u16(0);
         srv(w, 300, 10, 0, 5060, named("good.example.test"));
         return w.bytes();
       },
       {"good.example.test"}},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDns dns;
    // Capturing c by reference works because dns is destroyed, and its thread joined, before the
    // loop moves to the next case.
    dns.serve([&c](const Received& q) { return std::vector<std::string>{c.build(q)}; });
    const SrvAnswer a = ask(dns, 500);
    EXPECT_EQ(hosts(a), c.hosts);
  }
}

// A target of "." is the standard way to say that a service is not offered. The lookup still
// counts as answered without error, and only that record is dropped when others stand beside it.
TEST(DnsSrv, RootTargetMeansTheServiceIsNotOffered) {
  for (bool withOther : {false, true}) {
    SCOPED_TRACE(withOther);
    ScriptedDns dns;
    dns.serve([withOther](const Received& q) {
      Wire w = reply(q, withOther ? 2 : 1);
      // A single zero byte is the empty, or root, name.
      srv(w, 300, 0, 0, 0, [](Wire& t) { t.u8(0); });
      if (withOther) srv(w, 300, 10, 0, 5060, named("sip.example.test"));
      return std::vector<std::string>{w.bytes()};
    });
    const SrvAnswer a = ask(dns);
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.rcode, 0);
    EXPECT_EQ(hosts(a), withOther ? std::vector<std::string>{"sip.example.test"} : std::vector<std::string>{});
    if (!withOther) {
      EXPECT_EQ(srvRecordText(a), "");
    }
  }
}

struct Forged {
  const char* what;
  std::function<Wire(const Received&)> header;
};

// Each forgery differs from a proper reply in one respect: id, name, type or the response bit. The
// client must pass over it and keep waiting, which the genuine datagram sent right after it
// checks, and must end unanswered when nothing else comes.
TEST(DnsSrv, RepliesToAnotherQueryAreNotTaken) {
  const std::vector<Forged> forged = {
      {"another transaction id",
       [](const Received& q) { return reply(static_cast<uint16_t>(q.id ^ 0x5a5a), q.name, {0x8180, 0, 1, 33}); }},
      {"another name", [](const Received& q) { return reply(q.id, "_sip._udp.evil.test", {0x8180, 0, 1, 33}); }},
      {"another type", [](const Received& q) { return reply(q.id, q.name, {0x8180, 0, 1, 1}); }},
      {"a query, not a reply", [](const Received& q) { return reply(q.id, q.name, {0x0100, 0, 1, 33}); }},
  };
  for (bool genuineFollows : {true, false}) {
    for (const Forged& f : forged) {
      SCOPED_TRACE(std::string(f.what) + (genuineFollows ? ", then the genuine reply" : ", alone"));
      ScriptedDns dns;
      dns.serve([&f, genuineFollows](const Received& q) {
        Wire bad = f.header(q);
        // Priority 0 would sort this target ahead of the genuine one at 10, so accepting both
        // replies would show as well.
        srv(bad, 300, 0, 0, 5060, named("evil.example.test"));
        std::vector<std::string> out{bad.bytes()};
        if (genuineFollows) {
          Wire good = reply(q, 1);
          srv(good, 300, 10, 0, 5060, named("good.example.test"));
          out.push_back(good.bytes());
        }
        return out;
      });
      // With a forgery alone the lookup is expected to run to its deadline, so that deadline is
      // kept short.
      const SrvAnswer a = ask(dns, genuineFollows ? 2000 : 300);
      EXPECT_EQ(a.answered, genuineFollows);
      EXPECT_EQ(hosts(a), genuineFollows ? std::vector<std::string>{"good.example.test"} : std::vector<std::string>{});
    }
  }
}

TEST(DnsSrv, QuestionNameMatchesWithoutRegardToCase) {
  ScriptedDns dns;
  dns.serve([](const Received& q) {
    Wire w = reply(q.id, "_SIP._UDP.Example.TEST", {});
    // The default Header announces no records. Offset 6 is the answer count, raised here for the
    // one SRV record that follows.
    w.patch16(6, 1);
    srv(w, 300, 10, 0, 5060, named("sip.example.test"));
    return std::vector<std::string>{w.bytes()};
  });
  EXPECT_EQ(hosts(ask(dns)), std::vector<std::string>{"sip.example.test"});
}

TEST_F(DnsSrvTest, TruncatedReplyIsAskedAgainOverTcp) {
  if (!dns.hasTcp()) GTEST_SKIP() << "no TCP port beside the UDP one";
  constexpr unsigned kTargets = 2000;  // some 50 KiB
  dns.serve(
      [](const Received& q) {
        // 0x8380 is the usual 0x8180 plus the truncation bit 0x0200. The datagram carries no
        // records, so all targets must come from TCP.
        Wire w = reply(q.id, q.name, {0x8380, 0, 0, 33});
        return std::vector<std::string>{w.bytes()};
      },
      1, framed([](const Received& q) {
        Wire w = reply(q, kTargets);
        for (unsigned i = 0; i < kTargets; ++i) {
          // Priorities fall from 2000 for h0 to 1 for h1999, so the sorted result is the reverse
          // of the order sent. A record takes at most 26 bytes (12 up to the data, 6 fixed, 8 of
          // target), so 2000 of them stay within the 65535 the TCP prefix can express.
          srv(w, 300, kTargets - i, 0, 5060, [i](Wire& t) { t.label("h" + std::to_string(i)).pointer(kDomainAt); });
        }
        return std::vector<std::string>{w.bytes()};
      }));
  const SrvAnswer a = ask(dns, 3000);
  dns.join();
  const auto queries = dns.received();
  // One datagram and one connection, in that order: a truncated reply leads to a change of
  // transport, not to another datagram.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_FALSE(queries[0].overTcp);
  EXPECT_TRUE(queries[1].overTcp);
  EXPECT_EQ(queries[1].name, kName);
  EXPECT_TRUE(a.answered);
  ASSERT_EQ(a.targets.size(), kTargets);
  EXPECT_EQ(a.targets.front().host, "h" + std::to_string(kTargets - 1) + ".example.test");
  EXPECT_EQ(a.targets.front().priority, 1);
  EXPECT_EQ(a.targets.back().host, "h0.example.test");
}

// The truncated datagram's own records, when the TCP answer cannot be had.
Wire truncatedWithOneTarget(const Received& q) {
  // The host name says which transport a target came from: udp.example.test here, tcp.example.test
  // in the answers sent over TCP.
  Wire w = reply(q.id, q.name, {0x8380, 0, 1, 33});
  srv(w, 300, 10, 0, 5060, named("udp.example.test"));
  return w;
}

Wire oneTarget(const Received& q, const std::string& host) {
  Wire w = reply(q, 1);
  srv(w, 300, 10, 0, 5060, named(host));
  return w;
}

std::string prefix(unsigned length) {
  Wire w;
  w.u16(length);
  return w.bytes();
}

// The truncated datagram already holds a usable target. Whatever goes wrong on TCP, the lookup
// must fall back to that one and must not report failure or take anything from the broken stream.
TEST(DnsSrv, BrokenOrSilentTcpAnswerLeavesTheTruncatedOne) {
  struct Case {
    const char* what;
    TcpScript tcp;
  };
  const std::vector<Case> cases = {
      {"a length prefix of zero",
       [](const Received& q) { return TcpReply{prefix(0) + oneTarget(q, "tcp.example.test").bytes()}; }},
      {"a length prefix past the end of the stream",
       [](const Received& q) {
         const std::string m = oneTarget(q, "tcp.example.test").bytes();
         // Announces 100 bytes more than are sent before the close, so the message never becomes
         // complete although its real content is all there.
         return TcpReply{prefix(static_cast<unsigned>(m.size() + 100)) + m};
       }},
      {"a length prefix cutting the message short",
       [](const Received& q) {
         const std::string m = oneTarget(q, "tcp.example.test").bytes();
         // The announced message ends after the header, which still counts one question and one
         // answer. The bytes behind it must not be read as part of the message.
         return TcpReply{prefix(dns::kHeaderSize) + m};
       }},
      {"half a length prefix", [](const Received&) { return TcpReply{std::string(1, '\x01')}; }},
      {"nothing, then the close", [](const Received&) { return TcpReply{}; }},
      {"nothing, the connection held open", [](const Received&) { return TcpReply{{}, true}; }},
      {"a length prefix past what comes, the connection held open",
       [](const Received& q) {
         const std::string m = oneTarget(q, "tcp.example.test").bytes();
         // One byte short with the connection left open: the client sees neither the full length
         // nor a close, so only its own deadline can end the wait.
         return TcpReply{prefix(static_cast<unsigned>(m.size() + 1)) + m, true};
       }},
  };
  constexpr int kTimeoutMs = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDns dns;
    if (!dns.hasTcp()) GTEST_SKIP() << "no TCP port beside the UDP one";
    dns.serve([](const Received& q) { return std::vector<std::string>{truncatedWithOneTarget(q).bytes()}; }, 1,
              c.tcp);
    const auto start = std::chrono::steady_clock::now();
    const SrvAnswer a = ask(dns, kTimeoutMs);
    const auto took = std::chrono::steady_clock::now() - start;
    dns.join();
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(hosts(a), std::vector<std::string>{"udp.example.test"});
    // A silent server costs the lookup its deadline, never more (the bound
    // leaves room for a loaded machine).
    EXPECT_LT(took, std::chrono::milliseconds(kTimeoutMs + 2500));
    const auto queries = dns.received();
    // Two queries prove that TCP was really tried, and that the UDP target is not there merely
    // because the client skipped the second step.
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_TRUE(queries[1].overTcp);
  }
}

TEST_F(DnsSrvTest, ServerRefusingDatagramsIsAskedOverTcp) {
  if (!dns.hasTcp()) GTEST_SKIP() << "no TCP port beside the UDP one";
  dns.refuseUdp();
  // Zero UDP queries sends the server thread straight to the TCP turn. Its socket is connected
  // elsewhere, so waiting for datagrams would only use up time.
  dns.serve([](const Received&) { return std::vector<std::string>{}; }, 0,
            framed([](const Received& q) { return std::vector<std::string>{oneTarget(q, "tcp.example.test").bytes()}; }));
  const SrvAnswer a = ask(dns);
  dns.join();
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(hosts(a), std::vector<std::string>{"tcp.example.test"});
  const auto queries = dns.received();
  // The refused datagram never reached the server, so the TCP query is the only one recorded.
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].overTcp);
  EXPECT_EQ(queries[0].qtype, 33u);
}

TEST_F(DnsSrvTest, LookupsRunConcurrently) {
  constexpr int kThreads = 6;
  // One server thread answers all six queries in turn, sending each reply to the address its query
  // came from with that query's id, so lookups sharing state would show up as missing or wrong
  // results.
  dns.serve(
      [](const Received& q) {
        Wire w = reply(q, 1);
        srv(w, 300, 10, 0, 5060, named("sip.example.test"));
        return std::vector<std::string>{w.bytes()};
      },
      kThreads);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Threads only count successes, and the comparison is made once after all have been joined.
      if (hosts(ask(dns)) == std::vector<std::string>{"sip.example.test"}) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), kThreads);
}

// A server without recursion referring to name servers of the zone; every
// name server answers on the scripted server's address.
struct Step {
  const char* ns1;  // the name servers of a referral, null for none
  const char* ns2;
  bool glue;
  unsigned rcode;
  bool final;  // an answer with one SRV record
  bool addressOfNs = false;  // an A record for the name asked
};

// addressOfNs wins over final, and a step with neither becomes a referral. The records point into
// the question, so a referral fits only a query for kName, while the address reply works for any
// name.
Wire referralOrAnswer(const Received& q, const Step& s) {
  if (s.addressOfNs) {
    // 0x8580 is 0x8180 plus the authoritative bit 0x0400, and the question type is 1, since the
    // client is asking for an address here.
    Wire w = reply(q.id, q.name, {0x8580, 0, 1, 1});
    w.pointer(kQuestionAt).u16(1).u16(1).u32(60).u16(4).u32(0x7f000001);
    return w;
  }
  if (s.final) {
    // The SRV record is sent even with an error code, so a refusing step also checks that a record
    // beside the error is not taken.
    Wire w = reply(q.id, q.name, {0x8500, s.rcode, 1, 33});  // authoritative, no recursion
    srv(w, 300, 10, 0, 5060, named("sip.example.test"));
    return w;
  }
  Wire w = reply(q.id, q.name, {0x8100, s.rcode, 0, 33});
  unsigned ns = 0, glue = 0;
  for (const char* n : {s.ns1, s.ns2}) {
    if (n == nullptr) continue;
    ++ns;
    // The NS data is the name in wire form, two bytes longer than its text: a leading length byte
    // and the closing zero. "ns1.example.test" has 16 characters and so takes 18 bytes.
    w.pointer(kDomainAt).u16(2).u16(1).u32(60).u16(static_cast<unsigned>(std::string(n).size() + 2)).name(n);
  }
  // A second pass is needed because the address records belong to the additional section, which
  // must follow all NS records.
  for (const char* n : {s.ns1, s.ns2}) {
    if (n == nullptr || !s.glue) continue;
    ++glue;
    w.name(n).u16(1).u16(1).u32(60).u16(4).u32(0x7f000001);
  }
  // Offsets 8 and 10 are the authority and additional counts, which reply() left at zero. Without
  // them the client would not know the records are there.
  w.patch16(8, ns);
  w.patch16(10, glue);
  return w;
}

// Compares the exact sequence of names asked, so both a skipped name server and one asked twice
// make a case fail. In the circular case the server, ns1 and ns2 are asked once each, three
// queries in all, and the lookup then ends unanswered.
TEST(DnsSrv, ReferralsAreFollowedOncePerNameServer) {
  struct Case {
    const char* what;
    std::vector<Step> steps;  // the answer to each query in turn
    std::vector<std::string> asked;  // the names queried in turn
    std::vector<std::string> hosts;
  };
  const std::vector<Case> cases = {
      {"the first name server answers",
       {{"ns1.example.test", "ns2.example.test", true, 0, false}, {nullptr, nullptr, false, 0, true}},
       {kName, kName},
       {"sip.example.test"}},
      {"the first refuses, the second answers",
       {{"ns1.example.test", "ns2.example.test", true, 0, false},
        {nullptr, nullptr, false, 5, true},
        {nullptr, nullptr, false, 0, true}},
       {kName, kName, kName},
       {"sip.example.test"}},
      {"a name server without glue is looked up first",
       {{"ns3.example.test", nullptr, false, 0, false},
        {nullptr, nullptr, false, 0, false, true},
        {nullptr, nullptr, false, 0, true}},
       {kName, "ns3.example.test", kName},
       {"sip.example.test"}},
      {"name servers referring back to each other are each asked once",
       {{"ns1.example.test", "ns2.example.test", true, 0, false},
        {"ns2.example.test", "ns1.example.test", true, 0, false},
        {"ns1.example.test", "ns2.example.test", true, 0, false}},
       {kName, kName, kName},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDns dns;
    // The script is copied on its way into the thread. Sharing the counter through a pointer keeps
    // all copies on the same step.
    auto step = std::make_shared<size_t>(0);
    const std::vector<Step> steps = c.steps;
    dns.serve(
        [step, steps](const Received& q) {
          const size_t at = (*step)++;
          if (at >= steps.size()) return std::vector<std::string>{};
          return std::vector<std::string>{referralOrAnswer(q, steps[at]).bytes()};
        },
        static_cast<int>(c.asked.size()) + 1);
    const SrvAnswer a = ask(dns, 1500);
    EXPECT_EQ(hosts(a), c.hosts);
    EXPECT_EQ(a.answered, !c.hosts.empty());
    // A last query of our own ends the server's turn: anything the lookup
    // asked beyond the script shows before it.
    std::vector<uint8_t> last;
    // Any name the lookup does not ask for would do. It is past the last step, so the script
    // leaves it unanswered, but receive() has already recorded it.
    ASSERT_TRUE(dns::buildQuery(1, "end.test", 1, last));
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::sendto(fd, last.data(), last.size(), 0, reinterpret_cast<const sockaddr*>(&dns.address()), sizeof(sockaddr_in));
    ::close(fd);
    // Needed before received(), as the server may not yet have read the closing datagram.
    dns.join();
    std::vector<std::string> asked;
    for (const Received& q : dns.received()) asked.push_back(q.name);
    std::vector<std::string> expected = c.asked;
    expected.push_back("end.test");
    EXPECT_EQ(asked, expected);
  }
}

}  // namespace
}  // namespace halvek
