/*
 * Tests CTCPSocket, the frame parser of CTCPTunnel, the tunnel over a live connection, and
 * CUDPSocket when its datagrams travel through a tunnel. The live tests talk to a loopback
 * listener that the test steps by hand; the kernel completes a connect from the listen queue, so
 * one thread can connect first and accept afterwards. Incoming bytes are fed to the parser or read
 * from the connection until a frame is complete, and the frame is then taken out. The tunnel-mode
 * tests change process-wide transport settings, which their fixture resets before and after each
 * test.
 */
#include "shared/tcp_socket.h"
#include "shared/tests/trace_capture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/traces.h"
#include "shared/transport_settings.h"
#include "shared/udp_socket.h"

using namespace QX_SHARED_NS;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the bounds valid when the system time is changed during a test. Fractions
// of a millisecond are cut off.
int64_t elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The port is given in host order and stored in network order, so tests read it back through
// ntohs(). Port 0 serves where just the address part is compared.
sockaddr_in address(const char* dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// A TCP peer on 127.0.0.1 that a test drives step by step; every wait is
// bounded.
class StubServer {
 public:
  // The socket listens as soon as the object exists, so a client can connect before accept() is
  // called. A backlog of 0 is for the test that needs a full queue.
  explicit StubServer(int backlog = 8) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel pick a free port, which getsockname() reads back below; test runs
    // side by side do not fight over a fixed number.
    sockaddr_in a = address("127.0.0.1", 0);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, backlog);
    socklen_t size = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &size);
    m_port = ntohs(a.sin_port);
  }
  // Once the listener is closed its port refuses connections. Tests use a short-lived server to
  // get such a port.
  ~StubServer() {
    closeClient();
    if (m_listen >= 0) ::close(m_listen);
  }
  uint16_t port() const { return m_port; }
  std::string portText() const { return std::to_string(m_port); }

  // Drops the earlier client first, so one server can follow a tunnel through several reconnects.
  // The poll bounds the wait, since accept4() on this blocking listener would otherwise hang when
  // nobody connects.
  bool accept(int timeoutMs = 2000) {
    closeClient();
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    return m_client >= 0;
  }
  // A connection waits to be accepted.
  bool pending(int timeoutMs) {
    // The connection is not taken from the queue, so a later accept() still gets it.
    pollfd p{m_listen, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }
  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the test process. A partial send is continued by the loop.
      const ssize_t n = ::send(m_client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes, or what came before the time-out or the close.
  std::string receive(size_t n, int timeoutMs = 2000) {
    std::string out;
    const auto start = Clock::now();
    while (out.size() < n) {
      // The remaining time is worked out anew each turn, so bytes trickling in cannot stretch the
      // whole wait beyond timeoutMs.
      const int64_t left = timeoutMs - elapsedMs(start);
      pollfd p{m_client, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buffer[8192];
      // Asks for no more than is still missing, so bytes of a following frame stay in the socket
      // for the next receive().
      const ssize_t r = ::recv(m_client, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buffer, static_cast<size_t>(r));
    }
    return out;
  }
  // True when the peer closed the connection within the time-out (bytes
  // still in flight are read and thrown away).
  bool closedByPeer(int timeoutMs = 2000) {
    const auto start = Clock::now();
    for (;;) {
      const int64_t left = timeoutMs - elapsedMs(start);
      pollfd p{m_client, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buffer[4096];
      const ssize_t r = ::recv(m_client, buffer, sizeof buffer, 0);
      // 0 is an orderly close and a negative result an error such as a reset, which the kernel
      // sends when a socket is closed with unread data. Both count as closed.
      if (r <= 0) return true;
    }
  }
  // The handle goes back to -1 so that a repeated call, from accept() or the destructor, does not
  // close a number the system may have given to another socket.
  void closeClient() {
    if (m_client >= 0) ::close(m_client);
    m_client = -1;
  }

 private:
  int m_listen = -1;
  int m_client = -1;
  uint16_t m_port = 0;
};

using QX_SHARED_NS::testing::TraceCapture;

std::string frame(const std::string& host, const std::string& payload,
                  const std::string& media = "sip") {
  return "Host: " + host + "\r\nMedia: " + media +
         "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

// The caller owns the tunnel. With media support the constructor takes a flag, and true gives the
// audio kind that kMedia names.
CTCPTunnel* newTunnel() {
#if QX_SHARED_MEDIA
  return new CTCPTunnel(true);
#else
  return new CTCPTunnel();
#endif
}

// The Media value expected in frames sent by newTunnel() and by the fixture's socket.
// QX_SHARED_MEDIA stands in an expression here, so it has to be defined as a number in builds
// without media too.
const char* kMedia = QX_SHARED_MEDIA ? "audio" : "sip";

// Reads from the tunnel until a frame is complete, the connection is gone
// or the time-out passes.
bool pumpUntilFrame(CTCPTunnel& tunnel, int timeoutMs = 2000) {
  const auto start = Clock::now();
  // Bounded by rounds as well as by time, so a socket that keeps polling as readable cannot spin
  // here for the whole time-out.
  for (int round = 0; round < 1000 && elapsedMs(start) < timeoutMs; ++round) {
    // Reading comes before polling: a frame that arrived together with an earlier one already sits
    // in the tunnel, where a poll on the socket would not see it.
    tunnel.receiveAvailable();
    if (tunnel.frameComplete()) return true;
    // Asked after frameComplete(), so a frame finished just before the close is still reported as
    // received.
    if (!tunnel.isConnected()) return false;
    pollfd p{tunnel.socketHandle(), POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  return false;
}

}  // namespace

// ------------------------------------------------------------- CTCPSocket

TEST(TcpSocket, CreateOnAnExistingSocketKeepsIt) {
  CTCPSocket s;
  ASSERT_TRUE(s.isValid());
  const int handle = s.socketHandle();
  // create() does not replace a live socket: it returns false and leaves the handle and time-outs
  // alone. After close() the calls fail until create() succeeds again.
  EXPECT_FALSE(s.create());
  EXPECT_EQ(s.socketHandle(), handle);
  EXPECT_EQ(s.sendTimeout(), 10000);
  EXPECT_EQ(s.receiveTimeout(), 10000);
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.close());
  EXPECT_FALSE(s.write("x", 1));
  char c;
  EXPECT_FALSE(s.readlp(&c, 1));
  EXPECT_FALSE(s.bind(0, 1, 1));
  EXPECT_TRUE(s.create());
}

TEST(TcpSocket, BindKeepsTimeOutsGivenAsNegative) {
  CTCPSocket s;
  ASSERT_TRUE(s.bind(0, 700, 800));
  EXPECT_EQ(s.sendTimeout(), 700);
  EXPECT_EQ(s.receiveTimeout(), 800);
  CTCPSocket t;
  // The arguments are port, send time-out and receive time-out. The -1 leaves the send default of
  // 10000 in place while the receive value is taken over.
  ASSERT_TRUE(t.bind(0, -1, 300));
  EXPECT_EQ(t.sendTimeout(), 10000);
  EXPECT_EQ(t.receiveTimeout(), 300);
}

TEST(TcpSocket, WriteShortWritesNetworkOrder) {
  StubServer server;
  CTCPSocket s;
  ASSERT_TRUE(s.connectTo("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  EXPECT_EQ(ntohs(s.peerAddress().sin_port), server.port());
  // Network order puts 0x12 on the wire first, whatever the byte order of the machine.
  ASSERT_TRUE(s.writeShort(0x1234));
  EXPECT_EQ(server.receive(2), std::string("\x12\x34", 2));
}

TEST(TcpSocket, ValueSplitOverSegmentsIsReadWhole) {
  StubServer server;
  CTCPSocket s;
  ASSERT_TRUE(s.bind(0, 2000, 2000));
  ASSERT_TRUE(s.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  // The pause between the two bytes makes readShort() meet half a value first, so it has to keep
  // reading. The pauses stay far below the 2000 ms receive time-out.
  std::thread writer([&] {
    server.send("\x12");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.send("\x34");
    // A DNS answer arriving in three pieces.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      server.send(std::string(100, static_cast<char>('a' + i)));
    }
  });
  uint16_t value = 0;
  // EXPECT rather than ASSERT until the join: an ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  EXPECT_TRUE(s.readShort(value));
  EXPECT_EQ(value, 0x1234);
  std::string body(300, '\0');
  EXPECT_TRUE(s.readlp(body.data(), body.size()));
  writer.join();
  EXPECT_EQ(body, std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c'));
}

TEST(TcpSocket, ReadOfTwoBytesAgainstOneByteAndCloseFails) {
  TraceCapture traces;
  StubServer server;
  CTCPSocket s;
  // The receive time-out of 5000 lies well above the 2000 checked below, so a read that waited it
  // out would fail the test.
  ASSERT_TRUE(s.bind(0, 2000, 5000));
  ASSERT_TRUE(s.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  server.send("\x07");
  server.closeClient();
  const auto start = Clock::now();
  char buffer[2];
  EXPECT_FALSE(s.readlp(buffer, 2));
  EXPECT_LT(elapsedMs(start), 2000);  // the close ends the read, not the time-out
  const std::string text = traces.text();
  EXPECT_NE(text.find("CTCPSocket::readlp()"), std::string::npos) << text;
  // The trace has to give both counts, got and wanted, so a log shows how far the read came.
  EXPECT_NE(text.find("recv() returned 1 bytes - 2 bytes expected."), std::string::npos) << text;
}

TEST(TcpSocket, ReadGivesUpAfterTheReceiveTimeOut) {
  StubServer server;
  CTCPSocket s;
  ASSERT_TRUE(s.bind(0, 2000, 200));
  ASSERT_TRUE(s.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  server.send("\x07");
  const auto start = Clock::now();
  uint16_t value = 99;
  EXPECT_FALSE(s.readShort(value));
  // The preset 99 shows that a failed read stores 0 and does not leave the old value or the single
  // byte that arrived.
  EXPECT_EQ(value, 0);
  // The lower bound leaves slack under the 200 ms time-out for timer rounding; the upper one is
  // wide so that a busy machine does not fail the test.
  EXPECT_GE(elapsedMs(start), 150);
  EXPECT_LT(elapsedMs(start), 3000);
}

// A caller with one deadline shortens the time-outs of a connected socket
// as its time runs out.
TEST(TcpSocket, TimeOutsSetAfterConnectingBoundTheNextCalls) {
  StubServer server;
  CTCPSocket s;
  ASSERT_TRUE(s.bind(0, 10000, 10000));
  ASSERT_TRUE(s.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  // The negative send value means keep, as in bind(), so it stays at 10000 while the receive
  // time-out drops to 200.
  s.setTimeouts(-1, 200);
  EXPECT_EQ(s.sendTimeout(), 10000);
  EXPECT_EQ(s.receiveTimeout(), 200);
  timeval backup{};
  socklen_t size = sizeof backup;
  // Asks the kernel instead of the object: the new value has to be set on the open socket at once,
  // not just remembered for the next one.
  ASSERT_EQ(::getsockopt(s.socketHandle(), SOL_SOCKET, SO_RCVTIMEO, &backup, &size), 0);
  EXPECT_EQ(backup.tv_sec * 1000 + backup.tv_usec / 1000, 200);
  const auto start = Clock::now();
  uint16_t value = 99;
  EXPECT_FALSE(s.readShort(value));
  EXPECT_LT(elapsedMs(start), 5000);  // not the 10 s given at bind
  // And the send time-out likewise, on a socket not yet made.
  CTCPSocket t;
  t.close();
  // No socket exists after close(), so the values have to be stored in the object.
  t.setTimeouts(300, -1);
  EXPECT_EQ(t.sendTimeout(), 300);
  EXPECT_EQ(t.receiveTimeout(), 10000);
}

TEST(TcpSocket, LargeWriteIsLoopedUntilComplete) {
  StubServer server;
  CTCPSocket s;
  ASSERT_TRUE(s.connectTo("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  std::string data(4 * 1024 * 1024, '\0');
  // The pattern repeats every 256 bytes, so a piece lost or sent twice shows up unless its size is
  // a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  // The reader has to run beside the write. With nobody draining the connection, the buffers could
  // fill up and stall write() until its time-out.
  std::thread reader([&] { received = server.receive(data.size(), 10000); });
  EXPECT_TRUE(s.write(data.data(), data.size()));
  reader.join();
  // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MiB of data twice.
  EXPECT_TRUE(received == data);
}

TEST(TcpSocket, ConnectToAClosedPortFailsAndANewConnectWorks) {
  uint16_t closedPort;
  {
    // The server is destroyed at the end of the block, which leaves a port number nobody listens
    // on.
    StubServer gone;
    closedPort = gone.port();
  }
  CTCPSocket s;
  EXPECT_FALSE(s.connectTo("127.0.0.1", closedPort));
  EXPECT_FALSE(s.isValid());
  EXPECT_FALSE(s.connectTo("", 53));
  EXPECT_FALSE(s.isValid());
  StubServer server;
  // A failed attempt leaves the object without a socket; connectTo() makes a new one itself, so no
  // create() is needed in between.
  EXPECT_TRUE(s.connectTo("127.0.0.1", server.port()));
  EXPECT_TRUE(server.accept());
}

TEST(TcpSocket, ConnectHonoursTheSendTimeOut) {
  // A listener whose accept queue is full drops further connection requests,
  // so the last connect can only end by its time-out.
  StubServer server(0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a filler that meets the full queue would otherwise hang in its own
    // connect(). Their results do not matter.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = address("127.0.0.1", server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
    // Gives each handshake time to reach the queue before the next connect starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  CTCPSocket s;
  ASSERT_TRUE(s.bind(0, 300, 300));
  const auto start = Clock::now();
  const bool connected = s.connect("127.0.0.1", server.port());
  // Taken before the fillers are closed, so that work does not count towards the measured time.
  const int64_t took = elapsedMs(start);
  for (int fd : fillers) ::close(fd);
  // If the connect went through after all, there was no time-out to measure. The fillers are
  // already closed by now, so skipping leaks no handles.
  if (connected) GTEST_SKIP() << "this kernel accepted beyond the backlog";
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
}

// ------------------------------------------------------------- frame parser

namespace {

// With ok set, the bytes form exactly one complete frame; otherwise they must end in a framing
// error and not in a parser that waits for more.
struct ParseCase {
  const char* name;
  std::string bytes;
  bool ok;
};

}  // namespace

TEST(TunnelFrameParser, HeaderVariants) {
  // Fills a header up to the limit, with the closing empty line counted: the fixed text is 43
  // bytes long, so 4053 fill bytes make 4096. The case that adds one more 'f' has 4097 and is
  // refused.
  const std::string maxHeaderFill(4096 - std::string("Host: 1.2.3.4:5\r\nContent-Length: 1\r\nX: \r\n\r\n").size(), 'f');
  const ParseCase cases[] = {
      {"plain", "Host: 10.0.0.1:5060\r\nMedia: sip\r\nContent-Length: 4\r\n\r\nabcd", true},
      {"reordered, extra line", "Content-Length: 4\r\nX-Y: z\r\nHost: 10.0.0.1:5060\r\n\r\nabcd", true},
      {"names in any case, blanks", "host:\t10.0.0.1:5060 \r\ncontent-length:  4\r\n\r\nabcd", true},
      {"largest payload", "Host: 10.0.0.1:1\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'p'), true},
      {"largest port", "Host: 10.0.0.1:65535\r\nContent-Length: 1\r\n\r\nq", true},
      {"header of exactly 4096 bytes",
       "Host: 1.2.3.4:5\r\nContent-Length: 1\r\nX: " + maxHeaderFill + "\r\n\r\nq", true},
      {"no Host", "Media: sip\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"Host without port", "Host: 10.0.0.1\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"port 0", "Host: 10.0.0.1:0\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"port 65536", "Host: 10.0.0.1:65536\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"port not a number", "Host: 10.0.0.1:50x\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"host name", "Host: sip.example.com:5060\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"two Host lines", "Host: 10.0.0.1:5060\r\nHost: 10.0.0.2:5060\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"no Content-Length", "Host: 10.0.0.1:5060\r\n\r\nabcd", false},
      {"Content-Length 0", "Host: 10.0.0.1:5060\r\nContent-Length: 0\r\n\r\n", false},
      {"Content-Length 4097", "Host: 10.0.0.1:5060\r\nContent-Length: 4097\r\n\r\nabcd", false},
      {"Content-Length 99999999", "Host: 10.0.0.1:5060\r\nContent-Length: 99999999\r\n\r\nabcd", false},
      {"Content-Length -4", "Host: 10.0.0.1:5060\r\nContent-Length: -4\r\n\r\nabcd", false},
      {"Content-Length +4", "Host: 10.0.0.1:5060\r\nContent-Length: +4\r\n\r\nabcd", false},
      {"Content-Length 4x", "Host: 10.0.0.1:5060\r\nContent-Length: 4x\r\n\r\nabcd", false},
      {"header over 4096 bytes",
       "Host: 1.2.3.4:5\r\nContent-Length: 1\r\nX: " + maxHeaderFill + "f\r\n\r\nq", false},
      {"garbage without end", std::string(5000, '\x01'), false},
  };
  for (const ParseCase& c : cases) {
    // A new tunnel for each case, never connected: feed() works on bytes alone and needs no
    // socket.
    std::unique_ptr<CTCPTunnel> tunnel(newTunnel());
    size_t consumed = 0;
    const bool complete = tunnel->feed(c.bytes.data(), c.bytes.size(), consumed);
    EXPECT_EQ(complete, c.ok) << c.name;
    EXPECT_EQ(tunnel->framingError(), !c.ok) << c.name;
    // Bad input is used up as well. What follows a framing error is swallowed, since the parser
    // can no longer tell where a frame begins.
    EXPECT_EQ(consumed, c.bytes.size()) << c.name;
    // Holds for the 5000 bytes without a header end too: the stored header must not grow with what
    // the peer sends.
    EXPECT_LE(tunnel->headerText().size(), CTCPTunnel::kMaxHeader) << c.name;
    // Nothing more is parsed after a framing error.
    if (!c.ok) {
      const std::string good = frame("10.0.0.1:5060", "abcd");
      // The error sticks: even a good frame is refused until resetFrame() clears it, after which
      // the same bytes parse.
      EXPECT_FALSE(tunnel->feed(good.data(), good.size(), consumed)) << c.name;
      tunnel->resetFrame();
      EXPECT_TRUE(tunnel->feed(good.data(), good.size(), consumed)) << c.name;
    }
  }
}

TEST(TunnelFrameParser, FrameDeliversPayloadAndSender) {
  std::unique_ptr<CTCPTunnel> tunnel(newTunnel());
  const std::string bytes = frame("10.0.0.1:5060", "abcd");
  size_t consumed = 0;
  ASSERT_TRUE(tunnel->feed(bytes.data(), bytes.size(), consumed));
  EXPECT_EQ(tunnel->peerHost(), "10.0.0.1");
  EXPECT_EQ(tunnel->peerPort(), 5060);
  EXPECT_EQ(tunnel->contentLength(), 4);

  char buffer[8] = {};
  // len carries the room in the buffer on the way in and the payload size on the way out. Three
  // bytes are too few for "abcd", and the frame stays so that the caller can try again with more
  // room.
  size_t len = 3;
  EXPECT_FALSE(tunnel->takeFrame(nullptr, buffer, &len));  // does not fit: kept
  EXPECT_TRUE(tunnel->frameComplete());
  len = 4;
  sockaddr_in from{};
  ASSERT_TRUE(tunnel->takeFrame(&from, buffer, &len));
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(from.sin_addr.s_addr, address("10.0.0.1", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 5060);
  EXPECT_FALSE(tunnel->frameComplete());
  // A frame is handed out once; the successful call above cleared it, so there is nothing left to
  // take.
  EXPECT_FALSE(tunnel->takeFrame(&from, buffer, &len));
}

TEST(TunnelFrameParser, StopsAtTheFrameBoundaryAndSplitsDoNotMatter) {
  const std::string first = frame("10.0.0.1:5060", "abcd");
  const std::string second = frame("192.168.1.7:7078", std::string(300, 'z'));
  const std::string stream = first + second;
  // The whole stream at once, single bytes, and two sizes that do not line up with the frames.
  for (size_t step : {stream.size(), size_t{1}, size_t{3}, size_t{64}}) {
    std::unique_ptr<CTCPTunnel> tunnel(newTunnel());
    std::vector<std::string> got;
    size_t pos = 0;
    // The guard ends the loop if feed() should stop consuming, in which case pos would not move.
    for (int guard = 0; pos < stream.size() && guard < 10000; ++guard) {
      size_t consumed = 0;
      const size_t piece = std::min(step, stream.size() - pos);
      if (tunnel->feed(stream.data() + pos, piece, consumed)) {
        char buffer[4096];
        size_t len = sizeof buffer;
        sockaddr_in from{};
        ASSERT_TRUE(tunnel->takeFrame(&from, buffer, &len));
        got.push_back(tunnel->peerHost() + std::to_string(ntohs(from.sin_port)) + "/" +
                      std::string(buffer, len));
      }
      // Advances by what feed() used and not by piece. The first frame is 58 bytes long, so with
      // step 64 the first call consumes 58 and the other 6 are offered again as the start of the
      // second frame.
      pos += consumed;
      // Since feed() stops at the end of a frame, pos meets this value for each step size, and by
      // then the first frame must have been delivered.
      if (pos == first.size()) {
        EXPECT_EQ(got.size(), 1u) << "step " << step;
      }
    }
    ASSERT_EQ(got.size(), 2u) << "step " << step;
    // No host stands before the port: takeFrame() has already cleared the frame when peerHost() is
    // read, so the sender is to be taken from the address it fills in.
    EXPECT_EQ(got[0], "5060/abcd");
    EXPECT_EQ(got[1], "7078/" + std::string(300, 'z'));
  }
}

TEST(TunnelFrameParser, FrameNotTakenIsDiscardedByTheNextOne) {
  std::unique_ptr<CTCPTunnel> tunnel(newTunnel());
  const std::string stream = frame("10.0.0.1:5060", "old!") + frame("10.0.0.2:5062", "new");
  size_t consumed = 0;
  ASSERT_TRUE(tunnel->feed(stream.data(), stream.size(), consumed));
  // Worked out before the next feed(), which overwrites consumed.
  const size_t rest = stream.size() - consumed;
  // The complete frame was not taken, and feeding on starts a new one in its place. A caller that
  // wants a frame has to take it before it passes in more bytes.
  ASSERT_TRUE(tunnel->feed(stream.data() + consumed, rest, consumed));
  EXPECT_EQ(consumed, rest);
  char buffer[16];
  size_t len = sizeof buffer;
  ASSERT_TRUE(tunnel->takeFrame(nullptr, buffer, &len));
  EXPECT_EQ(std::string(buffer, len), "new");
}

// ------------------------------------------------------------- CTCPTunnel

namespace {

// Starts each test with a tunnel connected to a server that has accepted it. The server is
// declared first, so it is built before the tunnel and destroyed after it.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tunnel.reset(newTunnel());
    ASSERT_TRUE(tunnel->connect("127.0.0.1", server.port()));
    ASSERT_TRUE(server.accept());
  }
  StubServer server;
  std::unique_ptr<CTCPTunnel> tunnel;
};

}  // namespace

TEST_F(TunnelTest, SentFrameHasExactBytes) {
  // The payload holds a zero byte and its length is passed along; code that treated it as a C
  // string would send 2 bytes instead of 4.
  ASSERT_TRUE(tunnel->send(address("10.0.0.1", 5060), "ab\0d", 4));
  const std::string expected = std::string("Host: 10.0.0.1:5060\r\nMedia: ") + kMedia +
                               "\r\nContent-Length: 4\r\n\r\n" + std::string("ab\0d", 4);
  EXPECT_EQ(server.receive(expected.size()), expected);
}

#if QX_SHARED_MEDIA
TEST(TcpTunnel, VideoTunnelSaysVideo) {
  StubServer server;
  // false selects the video kind, which shows in the Media line of the frames it sends.
  CTCPTunnel video(false);
  ASSERT_TRUE(video.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(video.send(address("10.0.0.1", 5004), "v", 1));
  const std::string expected = "Host: 10.0.0.1:5004\r\nMedia: video\r\nContent-Length: 1\r\n\r\nv";
  EXPECT_EQ(server.receive(expected.size()), expected);
}
#endif

TEST_F(TunnelTest, PayloadLimitIs3840Bytes) {
  // One byte over the sending limit. That limit is lower than the 4096 bytes the parser takes for
  // an incoming payload.
  const std::string big(3841, 'b');
  EXPECT_FALSE(tunnel->send(address("10.0.0.1", 5060), big.data(), big.size()));
  EXPECT_TRUE(tunnel->isConnected());
  ASSERT_TRUE(tunnel->send(address("10.0.0.1", 5060), big.data(), 3840));
  const std::string expected = frame("10.0.0.1:5060", big.substr(0, 3840), kMedia);
  // The refused frame left nothing on the stream: the first bytes are the good frame's.
  EXPECT_EQ(server.receive(expected.size()), expected);
  EXPECT_EQ(server.receive(1, 100), "");
}

TEST_F(TunnelTest, RefusesPortZeroAndEmptyPayload) {
  EXPECT_FALSE(tunnel->send(address("10.0.0.1", 0), "abcd", 4));
  EXPECT_FALSE(tunnel->send(address("10.0.0.1", 5060), "", 0));
  EXPECT_TRUE(tunnel->isConnected());
  // A silence of 100 ms shows that neither refused call wrote so much as a header.
  EXPECT_EQ(server.receive(1, 100), "");
}

TEST_F(TunnelTest, IncomingFrameDeliversPayloadFromItsHost) {
  // The frame says "sip" in media builds too: an incoming frame is delivered even though its Media
  // line differs from the tunnel's own kind.
  ASSERT_TRUE(server.send(frame("10.0.0.1:5060", "wxyz")));
  ASSERT_TRUE(pumpUntilFrame(*tunnel));
  char buffer[16];
  size_t len = sizeof buffer;
  sockaddr_in from{};
  ASSERT_TRUE(tunnel->takeFrame(&from, buffer, &len));
  EXPECT_EQ(std::string(buffer, len), "wxyz");
  EXPECT_EQ(from.sin_addr.s_addr, address("10.0.0.1", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 5060);
}

TEST_F(TunnelTest, FrameSplitOverSegmentsIsJoined) {
  const std::string bytes = frame("10.0.0.1:5060", std::string(1000, 'k'));
  // Cuts inside the word Host, inside the address, inside the Media line, right behind the header
  // and within the payload.
  const size_t cuts[] = {0, 3, 11, 30, bytes.size() - 1000, bytes.size() - 400, bytes.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(server.send(bytes.substr(cuts[i], cuts[i + 1] - cuts[i])));
    // Gives the piece time to arrive, so receiveAvailable() meets the pieces one by one rather
    // than joined by the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tunnel->receiveAvailable();
    // There are seven cuts, so i runs from 0 to 5; the last piece, i = 5, completes the frame and
    // is exempt.
    if (i + 2 < std::size(cuts)) {
      EXPECT_FALSE(tunnel->frameComplete()) << i;
    }
  }
  ASSERT_TRUE(pumpUntilFrame(*tunnel));
  EXPECT_EQ(tunnel->payload(), std::string(1000, 'k'));
}

TEST_F(TunnelTest, TwoFramesBackToBackAreDeliveredInTurn) {
  ASSERT_TRUE(server.send(frame("10.0.0.1:5060", "one") + frame("10.0.0.2:5070", "two")));
  // Lets both frames reach the socket, so that the first read picks them up together.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pumpUntilFrame(*tunnel));
  char buffer[16];
  size_t len = sizeof buffer;
  sockaddr_in from{};
  ASSERT_TRUE(tunnel->takeFrame(&from, buffer, &len));
  EXPECT_EQ(std::string(buffer, len), "one");
  // The second frame was read with the first and waits in the tunnel.
  EXPECT_TRUE(tunnel->hasBufferedData());
  tunnel->receiveAvailable();
  ASSERT_TRUE(tunnel->frameComplete());
  // takeFrame() has set len to 3, the size of "one", so the room has to be given again before each
  // call.
  len = sizeof buffer;
  ASSERT_TRUE(tunnel->takeFrame(&from, buffer, &len));
  EXPECT_EQ(std::string(buffer, len), "two");
  EXPECT_EQ(ntohs(from.sin_port), 5070);
}

TEST_F(TunnelTest, FramingErrorClosesTheConnectionAndAReconnectWorks) {
  const std::string bad[] = {
      "Media: sip\r\nContent-Length: 4\r\n\r\nabcd",
      "Host: 10.0.0.1\r\nContent-Length: 4\r\n\r\nabcd",
      "Host: 10.0.0.1:0\r\nContent-Length: 4\r\n\r\nabcd",
      "Host: 10.0.0.1:5060\r\nContent-Length: 0\r\n\r\n",
      "Host: 10.0.0.1:5060\r\nContent-Length: four\r\n\r\nabcd",
      "Host: 10.0.0.1:5060\r\nContent-Length: 99999999\r\n\r\nabcd",
      "Host: 10.0.0.1:5060\r\nX: " + std::string(5000, 'x') + "\r\n\r\n",
  };
  for (const std::string& bytes : bad) {
    // Shortened so that a failure in the last case does not print thousands of bytes.
    const std::string label = bytes.substr(0, 40);
    ASSERT_TRUE(server.send(bytes)) << label;
    // The tunnel closes the connection itself on a framing error, so the pump ends on
    // isConnected() and well before its time-out.
    EXPECT_FALSE(pumpUntilFrame(*tunnel)) << label;
    EXPECT_FALSE(tunnel->isConnected()) << label;
    EXPECT_FALSE(tunnel->framingError()) << label;  // a new connection parses afresh
    EXPECT_TRUE(server.closedByPeer()) << label;
    // CTCPTunnel::send() does not reconnect by itself; the caller has to call connect() again, as
    // the next step does.
    EXPECT_FALSE(tunnel->send(address("10.0.0.1", 5060), "late", 4)) << label;

    ASSERT_TRUE(tunnel->connect("127.0.0.1", server.port())) << label;
    ASSERT_TRUE(server.accept()) << label;
    ASSERT_TRUE(tunnel->send(address("10.0.0.1", 5060), "good", 4)) << label;
    const std::string expected = frame("10.0.0.1:5060", "good", kMedia);
    EXPECT_EQ(server.receive(expected.size()), expected) << label;
    ASSERT_TRUE(server.send(frame("10.0.0.3:5080", "back"))) << label;
    ASSERT_TRUE(pumpUntilFrame(*tunnel)) << label;
    EXPECT_EQ(tunnel->payload(), "back") << label;
    // payload() looks at the frame without taking it, so the frame is dropped here to start the
    // next round empty.
    tunnel->resetFrame();
  }
}

TEST_F(TunnelTest, ServerCloseEndsTheConnection) {
  // The connection ends in the middle of a header. The half header has to go with it, or it would
  // run into the first bytes of the next connection.
  server.send("Host: 10.0.0.1:5060\r\nContent-Len");
  server.closeClient();
  EXPECT_FALSE(pumpUntilFrame(*tunnel));
  EXPECT_FALSE(tunnel->isConnected());
  EXPECT_FALSE(tunnel->headerComplete());
  EXPECT_TRUE(tunnel->headerText().empty());
}

TEST(TcpTunnel, ConnectFailuresAreReportedAndRetried) {
  std::unique_ptr<CTCPTunnel> tunnel(newTunnel());
  EXPECT_FALSE(tunnel->send(address("10.0.0.1", 5060), "abcd", 4));  // not connected
  uint16_t closedPort;
  {
    StubServer gone;
    closedPort = gone.port();
  }
  EXPECT_FALSE(tunnel->connect("127.0.0.1", closedPort));
  EXPECT_FALSE(tunnel->connect("", 1234));
  // A missing host, given as empty or null, and port 0 are refused like a failed connect and leave
  // the tunnel ready for another try.
  EXPECT_FALSE(tunnel->connect(nullptr, 1234));
  EXPECT_FALSE(tunnel->connect("127.0.0.1", 0));
  EXPECT_FALSE(tunnel->isConnected());
  StubServer server;
  ASSERT_TRUE(tunnel->connect("127.0.0.1", server.port()));
  // Succeeds although nobody listens on that port, which shows that a connected tunnel keeps its
  // connection and does not look at the new target.
  EXPECT_TRUE(tunnel->connect("127.0.0.1", closedPort));  // already connected
  // Returns 1 when there was a connection to close and 0 when there was none.
  EXPECT_EQ(tunnel->close(), 1);
  EXPECT_EQ(tunnel->close(), 0);
}

// ------------------------------------------------- UDP socket in tunnel mode

namespace {

// Puts a CUDPSocket in tunnel mode against the stub server, with a second one as the direct UDP
// partner. The settings are static and outlive a test, so they are cleared on both sides;
// otherwise later tests in the process would run in tunnel mode.
class TunnelModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CTransportSettings::reset();
    CTransportSettings::setTunnelServer("127.0.0.1", server.portText());
    ASSERT_TRUE(CTransportSettings::tunnelMode());
    ASSERT_TRUE(sock.bindToLocalAddr(0));
    ASSERT_TRUE(peer.bindToLocalAddr(0));
    peer.setTimeout(200);
  }
  void TearDown() override { CTransportSettings::reset(); }

  // Waits for a datagram on the UDP peer (which is not in tunnel mode's way:
  // its sends would go through the tunnel too, its receives read UDP first).
  bool peerReceives(std::string& out) {
    // Uses poll() and recv() on the bare handle, so what arrives here came by UDP and cannot be a
    // frame from a tunnel.
    pollfd p{peer.socketHandle(), POLLIN, 0};
    if (::poll(&p, 1, 300) <= 0) return false;
    char buffer[256];
    const ssize_t n = ::recv(peer.socketHandle(), buffer, sizeof buffer, 0);
    if (n < 0) return false;
    out.assign(buffer, static_cast<size_t>(n));
    return true;
  }

  // Polls sock until it delivers a datagram (bounded).
  bool sockReceives(std::string& out, sockaddr_in& from, char& tail, int attempts = 100) {
    // Many short attempts instead of one long wait: a false from recvFrom() does not end the
    // search, as a later call may still bring the datagram.
    sock.setTimeout(20);
    for (int i = 0; i < attempts; ++i) {
      char buffer[256];
      // The fill makes it visible whether recvFrom() writes a byte behind the payload; tail hands
      // that byte to the test.
      std::fill(std::begin(buffer), std::end(buffer), 'x');
      // A limit of 100 in a buffer of 256 leaves room for the byte behind the payload and lets a
      // test send a payload of 101 that does not fit.
      size_t len = 100;
      if (sock.recvFrom(&from, buffer, &len)) {
        out.assign(buffer, len);
        tail = buffer[len];
        return true;
      }
    }
    return false;
  }

  StubServer server;
#if QX_SHARED_MEDIA
  CUDPSocket sock{true};
#else
  CUDPSocket sock;
#endif
  CUDPSocket peer;
};

}  // namespace

TEST_F(TunnelModeTest, StunSizedDatagramGoesByUdpOthersThroughTheTunnel) {
  const sockaddr_in to = address("127.0.0.1", peer.localPort());
  // 28 bytes is the size of a binding request. The route is chosen by length: these are plain
  // letters and still go by UDP.
  const std::string stun(28, 's');
  ASSERT_TRUE(sock.sendTo(to, stun.data(), stun.size()));
  std::string got;
  ASSERT_TRUE(peerReceives(got));
  EXPECT_EQ(got, stun);
  EXPECT_FALSE(server.pending(100));  // no tunnel connection for STUN

  const std::string other(29, 'o');
  // One byte more takes the tunnel. The connection is made by this first send, which is why
  // pending() saw none before.
  ASSERT_TRUE(sock.sendTo(to, other.data(), other.size()));
  ASSERT_TRUE(server.accept());
  const std::string expected = frame("127.0.0.1:" + std::to_string(peer.localPort()), other, kMedia);
  EXPECT_EQ(server.receive(expected.size()), expected);
  // The datagram went one way only: nothing reaches the UDP peer although it was the addressee.
  EXPECT_FALSE(peerReceives(got));
}

TEST_F(TunnelModeTest, FramesAndUdpDatagramsAreBothReceived) {
  // The connection exists once something was sent.
  ASSERT_TRUE(sock.sendTo(address("10.0.0.1", 5060), "hello there", 11));
  ASSERT_TRUE(server.accept());
  const std::string hello = frame("10.0.0.1:5060", "hello there", kMedia);
  EXPECT_EQ(server.receive(hello.size()), hello);

  ASSERT_TRUE(server.send(frame("10.0.0.1:5060", "wxyz")));
  std::string got;
  sockaddr_in from{};
  char tail = 'x';
  ASSERT_TRUE(sockReceives(got, from, tail));
  EXPECT_EQ(got, "wxyz");
  // recvFrom() ends the payload with a zero byte that len does not count, so a caller's buffer
  // needs one byte more than the limit it passes.
  EXPECT_EQ(tail, '\0');
  EXPECT_EQ(from.sin_addr.s_addr, address("10.0.0.1", 0).sin_addr.s_addr);
  EXPECT_EQ(ntohs(from.sin_port), 5060);

  // A STUN answer comes by UDP.
  const sockaddr_in self = address("127.0.0.1", sock.localPort());
  // Sent on the bare handle because sendTo() would put these 11 bytes into the peer's own tunnel.
  ASSERT_EQ(::sendto(peer.socketHandle(), "stun answer", 11, 0,
                     reinterpret_cast<const sockaddr*>(&self), sizeof self),
            11);
  ASSERT_TRUE(sockReceives(got, from, tail));
  EXPECT_EQ(got, "stun answer");
  EXPECT_EQ(ntohs(from.sin_port), peer.localPort());

  // A frame whose payload does not fit the caller's limit is not delivered.
  ASSERT_TRUE(server.send(frame("10.0.0.1:5060", std::string(101, 'L')) +
                          frame("10.0.0.1:5060", "fits")));
  // The payload of 101 bytes exceeds the limit of 100 in sockReceives(). It is dropped without
  // closing the connection, and the frame behind it still arrives.
  ASSERT_TRUE(sockReceives(got, from, tail));
  EXPECT_EQ(got, "fits");
}

TEST_F(TunnelModeTest, FramingErrorClosesAndTheNextSendReconnects) {
  ASSERT_TRUE(sock.sendTo(address("10.0.0.1", 5060), "first datagram", 14));
  ASSERT_TRUE(server.accept());
  const std::string first = frame("10.0.0.1:5060", "first datagram", kMedia);
  EXPECT_EQ(server.receive(first.size()), first);

  // A host name in place of a dotted address is a framing error, even with the rest of the frame
  // in order.
  ASSERT_TRUE(server.send("Host: sip.example.com:5060\r\nContent-Length: 4\r\n\r\nabcd"));
  std::string got;
  sockaddr_in from{};
  char tail;
  // These calls make the socket read the bad bytes and close the connection, so they have to come
  // before the check on the server's side. Ten attempts keep the wait for nothing short.
  EXPECT_FALSE(sockReceives(got, from, tail, 10));
  EXPECT_TRUE(server.closedByPeer());

  // Unlike CTCPTunnel::send(), the socket's sendTo() opens a new connection by itself when the old
  // one is gone.
  ASSERT_TRUE(sock.sendTo(address("10.0.0.1", 5060), "second datagram", 15));
  ASSERT_TRUE(server.accept());
  const std::string second = frame("10.0.0.1:5060", "second datagram", kMedia);
  EXPECT_EQ(server.receive(second.size()), second);
}

TEST_F(TunnelModeTest, NoServerMeansTheSendFails) {
  {
    StubServer gone;
    // Replaces the server set in SetUp() before anything is sent, so the first send tries this
    // port, which is closed when the block ends.
    CTransportSettings::setTunnelServer("127.0.0.1", gone.portText());
  }
  EXPECT_FALSE(sock.sendTo(address("10.0.0.1", 5060), "nobody listens", 14));
  // The failed tunnel connection costs this one datagram; the UDP socket itself stays open for
  // later sends.
  EXPECT_TRUE(sock.isValid());
}

#if QX_SHARED_MEDIA
TEST_F(TunnelModeTest, MediaSocketUsesItsOwnTunnelPort) {
  StubServer own;
  CUDPSocket video(false);
  ASSERT_TRUE(video.bindToLocalAddr(0));
  // Overrides the port from the settings for this socket alone, while the host still comes from
  // there. The fixture's server must therefore see no connection.
  video.setTunnelPort(own.port());
  ASSERT_TRUE(video.sendTo(address("10.0.0.1", 5004), "video data", 10));
  ASSERT_TRUE(own.accept());
  const std::string expected = frame("10.0.0.1:5004", "video data", "video");
  EXPECT_EQ(own.receive(expected.size()), expected);
  EXPECT_FALSE(server.pending(50));
}
#endif
