/*
 * Exercises CUDPSocket over real loopback sockets: binding, timeouts, single and batched receives,
 * sends, and what each send error does to the socket. Errors the kernel won't produce on demand
 * are injected by subclasses that override rawSendTo() or rawSendMany(), so the logic above those
 * calls still runs for real. Many tests send from the fixture's a to its b, with
 * CTransportSettings reset before and after. QX_SHARED_MEDIA selects between two groups of
 * send-error tests: without it a lost network closes the socket and calls the network error
 * handler, with it sends pause for a while, timed by a ManualClock.
 */
#include "shared/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/tests/address_util.h"
#include "shared/tests/trace_capture.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"

using namespace QX_SHARED_NS;

namespace {

sockaddr_in loopback(uint16_t port) { return qxtest::loopbackAddress(port); }

// Rounds down to whole milliseconds and uses the steady clock, so a change of the wall time during
// a test can't distort a wait.
int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

using QX_SHARED_NS::testing::TraceCapture;

// A socket whose sends can be made to fail with a chosen error.
class FaultySocket : public CUDPSocket {
 public:
  using CUDPSocket::CUDPSocket;
  int failWith = 0;  // 0: really send
  int sends = 0;     // attempts that reached the network layer

 protected:
  // Returns an errno value, 0 for success. The attempt is counted before the injected failure, so
  // sends also grows for a datagram that fails here, and stays put only if the caller gave up
  // earlier.
  int rawSendTo(const sockaddr_in& to, const char* data, size_t len, size_t& sent) override {
    ++sends;
    if (failWith != 0) {
      sent = 0;
      return failWith;
    }
    return CUDPSocket::rawSendTo(to, data, len, sent);
  }
};

// A global because the handler is a plain function; SetUp() zeroes it, so each fixture test counts
// from 0.
int g_networkErrors = 0;
void countNetworkError(void*) { ++g_networkErrors; }

class UdpSocketTest : public ::testing::Test {
 protected:
  // Both sockets take ports chosen by the kernel, so parallel runs don't collide. A failed ASSERT
  // here makes gtest skip the test body.
  void SetUp() override {
    CTransportSettings::reset();
    g_networkErrors = 0;
    CTransportSettings::setNetworkErrorHandler(countNetworkError, nullptr);
    ASSERT_TRUE(a.bindToLocalAddr(0));
    ASSERT_TRUE(b.bindToLocalAddr(0));
    b.setTimeout(2000);  // upper bound only: data on loopback is there at once
  }
  // Runs even after a failed ASSERT in the test, so a handler or tunnel server set there doesn't
  // reach the next test.
  void TearDown() override { CTransportSettings::reset(); }

  // Receives on b into a buffer of cap + 1 bytes pre-filled with 'x'.
  bool receive(size_t cap, std::string& out, sockaddr_in* from = nullptr) {
    // The extra byte leaves room for a terminator and keeps buffer[len] readable at the limit:
    // with cap 8 and a datagram of 8 bytes, lastTail is buffer[8], the ninth byte.
    std::vector<char> buffer(cap + 1, 'x');
    // In and out: the capacity goes in, the length of the datagram comes back.
    size_t len = cap;
    if (!b.recvFrom(from, buffer.data(), &len)) return false;
    EXPECT_LE(len, cap);
    out.assign(buffer.data(), len);
    lastTail = buffer[len];
    return true;
  }

  FaultySocket a;
  CUDPSocket b;
  // The byte right after the last datagram received: still 'x' if recvFrom() wrote nothing there,
  // '\0' if it terminated the data. A failed receive() leaves it as it was.
  char lastTail = 0;
};

}  // namespace

// Until create() or a bind there is no descriptor: sends and receives fail, while close() succeeds
// because nothing is left to close. create() alone makes the socket valid, without a bind.
TEST(UdpSocket, FreshSocketIsInvalidAndRefusesEverything) {
  CUDPSocket s;
  EXPECT_FALSE(s.isValid());
  EXPECT_EQ(s.localPort(), 0);
  EXPECT_EQ(s.waitSeconds(), 0);
  EXPECT_EQ(s.waitMicroseconds(), 0);
  char buffer[16];
  size_t len = sizeof buffer - 1;
  sockaddr_in from{};
  EXPECT_FALSE(s.recvFrom(&from, buffer, &len));
  EXPECT_FALSE(s.sendTo(loopback(9), "x", 1));
  EXPECT_FALSE(s.canSendData(0));
  EXPECT_FALSE(s.setBroadcast());
  EXPECT_TRUE(s.close());
  EXPECT_TRUE(s.create());
  EXPECT_TRUE(s.isValid());
}

TEST(UdpSocket, BindToPortZeroGivesPortAndItsText) {
  CUDPSocket s;
  ASSERT_TRUE(s.bindToLocalAddr(0));
  EXPECT_TRUE(s.isValid());
  EXPECT_NE(s.localPort(), 0);
  EXPECT_EQ(std::string(s.localPortText()), std::to_string(s.localPort()));
  EXPECT_EQ(ntohs(s.localAddress().sin_port), s.localPort());
  EXPECT_EQ(s.localAddress().sin_addr.s_addr, htonl(INADDR_ANY));

  // Asks the kernel itself, so that the port, buffer size and flags are checked against the real
  // socket and not just against what the class remembers.
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ASSERT_EQ(::getsockname(s.socketHandle(), reinterpret_cast<sockaddr*>(&bound), &size), 0);
  EXPECT_EQ(ntohs(bound.sin_port), s.localPort());
  int rcvbuf = 0;
  size = sizeof rcvbuf;
  ASSERT_EQ(::getsockopt(s.socketHandle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &size), 0);
  // At least, not equal: Linux doubles the requested size for its own bookkeeping and reports the
  // doubled value.
  EXPECT_GE(rcvbuf, CUDPSocket::kReceiveBufferSize);
  // Close-on-exec keeps the descriptor, and with it the port, from leaking into programs this
  // process starts.
  EXPECT_NE(::fcntl(s.socketHandle(), F_GETFD) & FD_CLOEXEC, 0);

  // A rebind closes the old socket and gets a new port.
  const int oldHandle = s.socketHandle();
  ASSERT_TRUE(s.bindToLocalAddr(0));
  EXPECT_TRUE(s.isValid());
  EXPECT_NE(s.localPort(), 0);
  // The kernel may hand the freed descriptor number straight to the new socket. So the old number
  // must be either closed or the very one now in use; an open number that differs would be a leak.
  EXPECT_EQ(::fcntl(oldHandle, F_GETFD) >= 0, oldHandle == s.socketHandle());
  EXPECT_TRUE(s.canSendData(100));
  EXPECT_TRUE(s.setBroadcast());
}

// Linux lets two UDP sockets share an address and port only if both have SO_REUSEADDR, so success
// here shows that s ended up setting the option too.
TEST(UdpSocket, PortHeldWithReuseAddrIsBoundOnTheSecondTry) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t size = sizeof any;
  // The bind asked for port 0; this overwrites the same struct with the port the kernel picked.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &size), 0);
  const uint16_t port = ntohs(any.sin_port);

  CUDPSocket s;
  EXPECT_TRUE(s.bindToLocalAddr(port));
  EXPECT_EQ(s.localPort(), port);
  EXPECT_EQ(std::string(s.localPortText()), std::to_string(port));
  ::close(holder);
}

// A port bound by another CUDPSocket is not shared. The failed rebind also costs s the port it
// had: the old socket is gone and localPort() reads 0.
TEST(UdpSocket, PortHeldWithoutReuseAddrFailsAndLeavesTheSocketClosed) {
  CUDPSocket holder;
  ASSERT_TRUE(holder.bindToLocalAddr(0));
  CUDPSocket s;
  ASSERT_TRUE(s.bindToLocalAddr(0));
  // Copied into a string, so the later comparison is not with a buffer that the failed bind might
  // have changed.
  const std::string text = s.localPortText();
  EXPECT_FALSE(s.bindToLocalAddr(holder.localPort()));
  EXPECT_FALSE(s.isValid());
  EXPECT_EQ(s.localPort(), 0);
  EXPECT_EQ(std::string(s.localPortText()), text);  // the last good text stays
}

TEST(UdpSocket, SetTimeoutSplitsIntoSecondsAndMicroseconds) {
  // The remainder below a second is multiplied by 1000: 61001 ms gives 61 s and 1 ms, which is
  // 1000 microseconds. Exactly 1000 ms must carry over to 1 s and 0, and seconds don't wrap at a
  // minute.
  struct Case {
    unsigned long ms;
    long seconds;
    long micros;
  } cases[] = {{10, 0, 10000}, {1500, 1, 500000}, {0, 0, 0}, {999, 0, 999000}, {1000, 1, 0},
               {61001, 61, 1000}};
  CUDPSocket s;
  for (const Case& c : cases) {
    s.setTimeout(c.ms);
    EXPECT_EQ(s.waitSeconds(), c.seconds) << c.ms;
    EXPECT_EQ(s.waitMicroseconds(), c.micros) << c.ms;
  }
}

TEST_F(UdpSocketTest, IdleReceiveWaitsOnlyTheReceiveWait) {
  char buffer[64];
  size_t len = sizeof buffer - 1;
  // Replaces the 2000 ms from SetUp(), with which the hundred idle receives below would take 200
  // seconds.
  b.setTimeout(0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(b.recvFrom(nullptr, buffer, &len));
  EXPECT_LT(elapsedMs(start), 500);  // 100 polls that do not wait

  b.setTimeout(100);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.recvFrom(nullptr, buffer, &len));
  // The lower bound allows a little for timer rounding, the upper one is wide so that a loaded
  // machine doesn't fail the test.
  EXPECT_GE(elapsedMs(start), 90);
  EXPECT_LT(elapsedMs(start), 2000);
}

TEST_F(UdpSocketTest, DatagramTravelsBetweenTwoSocketsWithItsSender) {
  ASSERT_TRUE(a.sendTo(loopback(b.localPort()), "hello", 5));
  std::string got;
  sockaddr_in from{};
  ASSERT_TRUE(receive(100, got, &from));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(from.sin_port), a.localPort());
  EXPECT_TRUE(a.isValid());
}

// Eight bytes into a capacity of eight is the edge case: it must not count as too long.
TEST_F(UdpSocketTest, DatagramOfExactlyTheLimitIsStoredWhole) {
  ASSERT_TRUE(a.sendTo(loopback(b.localPort()), "12345678", 8));
  std::string got;
  ASSERT_TRUE(receive(8, got));
  EXPECT_EQ(got, "12345678");
#if QX_SHARED_MEDIA
  EXPECT_EQ(lastTail, 'x');  // media datagrams are binary: no terminator
#else
  EXPECT_EQ(lastTail, '\0');
#endif
}

TEST_F(UdpSocketTest, LongerDatagramIsDroppedNotCutAndTheNextOneArrives) {
  TraceCapture traces;
  ASSERT_TRUE(a.sendTo(loopback(b.localPort()), "123456789", 9));
  ASSERT_TRUE(a.sendTo(loopback(b.localPort()), "abc", 3));
  std::string got;
  // This call takes the nine-byte datagram off the queue and reports failure, so the next call
  // finds "abc" and not the rest of the long one.
  EXPECT_FALSE(receive(8, got));
  ASSERT_TRUE(receive(8, got));
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(b.isValid());
  const std::string text = traces.text();
  EXPECT_NE(text.find("Error " + std::to_string(EMSGSIZE) + " receiving data."), std::string::npos)
      << text;
}

// The datagrams waiting, in batches without a wait: in order with their
// sender, a long one dropped (never cut) in its place, a batch that comes
// back short means none was left, and nothing is written after a datagram.
TEST_F(UdpSocketTest, WaitingDatagramsComeInBatchesInOrderWithALongOneDropped) {
  TraceCapture traces;
  const std::vector<std::string> sent = {"one", "123456789", "two", "three", "four"};
  for (const std::string& d : sent) ASSERT_TRUE(a.sendTo(loopback(b.localPort()), d.data(), d.size()));
  // Each slot is one byte longer than the capacity, so even an eight-byte datagram is followed by
  // an 'x' that shows an overrun.
  constexpr size_t kCap = 8, kStride = kCap + 1;
  std::vector<std::string> got;
  std::vector<size_t> batches;
  bool sawDrop = false;
  // A deadline, so that a lost datagram fails the comparison below instead of looping forever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{b.socketHandle(), POLLIN, 0};
    // receiveWaiting() doesn't wait, so poll() does the waiting for it.
    if (::poll(&p, 1, 100) <= 0) continue;
    std::vector<char> buffers(3 * kStride, 'x');
    CUDPSocket::Received info[3];
    const size_t n = b.receiveWaiting(buffers.data(), kStride, kCap, info, 3);
    batches.push_back(n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ntohs(info[i].from.sin_port), a.localPort());
      // A dropped datagram still takes its place in info and reports its full length, 9, which is
      // over the capacity; its slot in buffers must not be read as data.
      if (info[i].dropped) {
        EXPECT_EQ(info[i].len, 9u);
        sawDrop = true;
        got.push_back("(dropped)");
        continue;
      }
      // Slot i starts at i * kStride, so the third one starts at byte 18.
      got.emplace_back(buffers.data() + i * kStride, info[i].len);
      EXPECT_EQ(buffers[i * kStride + info[i].len], 'x') << "nothing after the datagram";
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "(dropped)", "two", "three", "four"}));
  EXPECT_TRUE(sawDrop);
  EXPECT_NE(traces.text().find("Dropped a datagram of 9 bytes"), std::string::npos) << traces.text();
  // Read in batches of at most three.
  EXPECT_GE(batches.size(), 2u);

  // An empty socket: nothing, and nothing dropped.
  char buffer[kStride];
  CUDPSocket::Received info[1];
  EXPECT_EQ(b.receiveWaiting(buffer, kStride, kCap, info, 1), 0u);
  // Tells of the latest call alone: an earlier batch did drop a datagram.
  EXPECT_FALSE(b.droppedLast());
  // Arguments that cannot hold a datagram, and tunnel mode, take nothing.
  ASSERT_TRUE(a.sendTo(loopback(b.localPort()), "kept", 4));
  // A null buffer, then a stride shorter than the capacity, where slots would overlap. Each
  // refused call must leave "kept" in the queue, which the last receive proves.
  EXPECT_EQ(b.receiveWaiting(nullptr, kStride, kCap, info, 1), 0u);
  EXPECT_EQ(b.receiveWaiting(buffer, kCap - 1, kCap, info, 1), 0u);
  // Setting a tunnel server switches tunnel mode on; reset() below switches it off again so that
  // "kept" can be read.
  CTransportSettings::setTunnelServer("127.0.0.1", "9");
  EXPECT_EQ(b.receiveWaiting(buffer, kStride, kCap, info, 1), 0u);
  CTransportSettings::reset();
  pollfd p{b.socketHandle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_EQ(b.receiveWaiting(buffer, kStride, kCap, info, 1), 1u);
  EXPECT_EQ(std::string(buffer, info[0].len), "kept");
}

TEST_F(UdpSocketTest, NullBufferIsRefused) {
  size_t len = 10;
  EXPECT_FALSE(b.recvFrom(nullptr, nullptr, &len));
  char buffer[4];
  EXPECT_FALSE(b.recvFrom(nullptr, buffer, nullptr));
}

TEST_F(UdpSocketTest, UnspecifiedAddressAndPortZeroAreNeverSentTo) {
  sockaddr_in anyAddress = loopback(b.localPort());
  anyAddress.sin_addr.s_addr = htonl(INADDR_ANY);  // Linux would deliver it locally
  const sockaddr_in portZero = loopback(0);
  for (const sockaddr_in& to : {anyAddress, portZero}) {
    EXPECT_FALSE(a.sendTo(to, "hello", 5));
    EXPECT_FALSE(a.sendToTunnel(to, "hello", 5));
    EXPECT_TRUE(a.isValid());
  }
  // Zero attempts shows that the address was refused before the network layer, not rejected by the
  // kernel.
  EXPECT_EQ(a.sends, 0);
  std::string got;
  // The wait runs to its end because nothing arrives, so the two seconds from SetUp() are cut
  // down.
  b.setTimeout(50);
  EXPECT_FALSE(receive(100, got));
  EXPECT_EQ(g_networkErrors, 0);
}

// UDP sends a datagram whole or not at all, so a count of 4 for 5 bytes must be a failure even
// though the error is 0.
TEST_F(UdpSocketTest, ShortSendIsAFailure) {
  class ShortSocket : public CUDPSocket {
   protected:
    int rawSendTo(const sockaddr_in&, const char*, size_t len, size_t& sent) override {
      sent = len - 1;
      return 0;
    }
  } s;
  ASSERT_TRUE(s.bindToLocalAddr(0));
  EXPECT_FALSE(s.sendTo(loopback(b.localPort()), "hello", 5));
  EXPECT_TRUE(s.isValid());
}

#if !QX_SHARED_MEDIA

TEST_F(UdpSocketTest, OrdinarySendErrorsLoseTheDatagramAndKeepTheSocket) {
  TraceCapture traces;
  for (int error : {EINVAL, EHOSTUNREACH, EPERM, EACCES, EAGAIN, ENOBUFS, ECONNREFUSED, EMSGSIZE}) {
    a.failWith = error;
    EXPECT_FALSE(a.sendTo(loopback(b.localPort()), "hello", 5)) << error;
    EXPECT_TRUE(a.isValid()) << error;
    // The traces pile up over the loop, yet each search finds its own error: " sending" right
    // after the number keeps "Error 1" from matching "Error 11".
    EXPECT_NE(traces.text().find("Error " + std::to_string(error) + " sending data."),
              std::string::npos)
        << error;
  }
  EXPECT_EQ(g_networkErrors, 0);
  a.failWith = 0;
  EXPECT_TRUE(a.sendTo(loopback(b.localPort()), "after", 5));
  std::string got;
  ASSERT_TRUE(receive(100, got));
  EXPECT_EQ(got, "after");
}

// Here failWith stays 0, so the error comes from the kernel and not from the override.
TEST_F(UdpSocketTest, RealOversizeSendErrorKeepsTheSocket) {
  const std::string huge(70000, 'h');  // more than UDP can carry: EMSGSIZE
  EXPECT_FALSE(a.sendTo(loopback(b.localPort()), huge.data(), huge.size()));
  EXPECT_TRUE(a.isValid());
  EXPECT_EQ(g_networkErrors, 0);
}

TEST_F(UdpSocketTest, NetworkDownClosesTheSocketAndNotifies) {
  int expectedNotifications = 0;
  for (int error : {ENETDOWN, ENETUNREACH, EBADF, ENOTSOCK}) {
    // The previous round closed the socket, so each error needs a fresh bind.
    ASSERT_TRUE(a.bindToLocalAddr(0));
    a.failWith = error;
    EXPECT_FALSE(a.sendTo(loopback(b.localPort()), "hello", 5)) << error;
    EXPECT_FALSE(a.isValid()) << error;
    // Exactly one notification for each error: the count must be 1, 2, 3 and 4 in turn.
    EXPECT_EQ(g_networkErrors, ++expectedNotifications) << error;
  }
  // Closed: later sends fail without reaching the network or notifying.
  const int attempts = a.sends;
  EXPECT_FALSE(a.sendTo(loopback(b.localPort()), "hello", 5));
  EXPECT_EQ(a.sends, attempts);
  EXPECT_EQ(g_networkErrors, expectedNotifications);
}

TEST_F(UdpSocketTest, OutgoingAndIncomingTracesAreBoundedByTheLength) {
  TraceCapture traces;
  // Not terminated: the trace must stop after 3 bytes.
  const char png[8] = {'p', 'n', 'g', 'Z', 'Z', 'Z', 'Z', 'Z'};
  ASSERT_TRUE(a.sendTo(loopback(b.localPort()), png, 3));
  std::string got;
  ASSERT_TRUE(receive(100, got));
  const std::string text = traces.text();
  const std::string outgoing = "Outgoing message (3 bytes) for '127.0.0.1':'" +
                               std::to_string(b.localPort()) + "' on SIP channel:";
  EXPECT_NE(text.find(outgoing), std::string::npos) << text;
  EXPECT_NE(text.find("png"), std::string::npos);
  // The capture holds the outgoing and the incoming trace, so this one search covers both.
  EXPECT_EQ(text.find("pngZ"), std::string::npos) << text;
  const std::string incoming = "Incoming message from '127.0.0.1':'" +
                               std::to_string(a.localPort()) + "' (3 bytes) on SIP channel:";
  EXPECT_NE(text.find(incoming), std::string::npos) << text;
}

#else  // media variant

TEST_F(UdpSocketTest, NetworkErrorsPauseSendsForOneSecond) {
  // Declared before the socket that uses it, so it is destroyed after it. Time moves only by
  // advance(), which makes the edge of the pause exact.
  qx::ManualClock clock;
  FaultySocket s(true, &clock);
  ASSERT_TRUE(s.bindToLocalAddr(0));
  const sockaddr_in to = loopback(b.localPort());
  for (int error : {ENETDOWN, ENETUNREACH, ECONNRESET}) {
    s.failWith = error;
    const int before = s.sends;
    EXPECT_FALSE(s.sendTo(to, "rtp packet", 10)) << error;
    EXPECT_TRUE(s.sendPaused()) << error;
    // The fault is cleared before the clock moves, so the refusal at 999 ms can only come from the
    // pause. One more millisecond makes 1000, and the send goes through.
    s.failWith = 0;
    clock.advance(999);
    EXPECT_FALSE(s.sendTo(to, "rtp packet", 10)) << error;
    EXPECT_EQ(s.sends, before + 1) << "paused sends must not be tried";
    clock.advance(1);
    EXPECT_TRUE(s.sendTo(to, "rtp packet", 10)) << error;
    EXPECT_EQ(s.sends, before + 2);
    EXPECT_FALSE(s.sendPaused());
    std::string got;
    ASSERT_TRUE(receive(100, got));
    EXPECT_EQ(got, "rtp packet");
  }
  EXPECT_TRUE(s.isValid());
  // The media variant pauses instead of calling the network error handler.
  EXPECT_EQ(g_networkErrors, 0);
}

// Errors that say nothing about the whole network cost one datagram. Even EBADF, which closes the
// socket in the other variant, leaves it valid and unpaused here.
TEST_F(UdpSocketTest, OtherErrorsAreIgnoredWithoutPause) {
  TraceCapture traces;
  qx::ManualClock clock;
  FaultySocket s(false, &clock);
  ASSERT_TRUE(s.bindToLocalAddr(0));
  const sockaddr_in to = loopback(b.localPort());
  for (int error : {EHOSTUNREACH, EPERM, EINVAL, ENOBUFS, EBADF}) {
    s.failWith = error;
    EXPECT_FALSE(s.sendTo(to, "rtp packet", 10)) << error;
    EXPECT_FALSE(s.sendPaused()) << error;
  }
  const std::string text = traces.text();
  EXPECT_NE(text.find("Error " + std::to_string(EHOSTUNREACH) + " sending data to '127.0.0.1:" +
                      std::to_string(b.localPort()) + "'."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Ignoring error."), std::string::npos);
  s.failWith = 0;
  EXPECT_TRUE(s.sendTo(to, "rtp packet", 10));
  EXPECT_TRUE(s.isValid());
  EXPECT_EQ(g_networkErrors, 0);
}

// Length matters: EHOSTUNREACH doesn't pause after a ten-byte datagram, but after this three-byte
// one it does, and without a trace.
TEST_F(UdpSocketTest, FailedShortDatagramPausesWithoutTrace) {
  TraceCapture traces;
  qx::ManualClock clock;
  FaultySocket s(true, &clock);
  ASSERT_TRUE(s.bindToLocalAddr(0));
  s.failWith = EHOSTUNREACH;
  EXPECT_FALSE(s.sendTo(loopback(b.localPort()), "png", 3));
  EXPECT_TRUE(s.sendPaused());
  EXPECT_EQ(traces.text().find("sending data"), std::string::npos);
  clock.advance(CUDPSocket::kSendPauseMs);
  EXPECT_FALSE(s.sendPaused());
}

TEST_F(UdpSocketTest, RealOversizeSendErrorIsIgnored) {
  qx::ManualClock clock;
  CUDPSocket s(true, &clock);
  ASSERT_TRUE(s.bindToLocalAddr(0));
  const std::string huge(70000, 'h');  // EMSGSIZE
  EXPECT_FALSE(s.sendTo(loopback(b.localPort()), huge.data(), huge.size()));
  EXPECT_FALSE(s.sendPaused());
  EXPECT_TRUE(s.isValid());
}

// Counts its batched calls to the network and fails the datagram whose
// bytes are failData with failWith, after sending the ones before it.
class BatchSocket : public CUDPSocket {
 public:
  using CUDPSocket::CUDPSocket;
  int calls = 0;
  std::string failData;
  int failWith = 0;

 protected:
  // Returns how many datagrams went out; error then belongs to the one at that index. With
  // failData at index 5 of 10, the base sends 0 to 4 and the result is 5 with failWith.
  size_t rawSendMany(const Outgoing* datagrams, size_t count, size_t* sent, int& error) override {
    ++calls;
    size_t upTo = count;
    // Stops at the first match; upTo stays equal to count if nothing is to fail.
    for (size_t i = 0; i < count && failWith != 0 && upTo == count; ++i) {
      if (std::string(datagrams[i].data, datagrams[i].len) == failData) upTo = i;
    }
    error = 0;
    // With the very first datagram failing there is nothing to send, so the base is not called
    // with an empty batch.
    const size_t done = upTo == 0 ? 0 : CUDPSocket::rawSendMany(datagrams, upTo, sent, error);
    // Only if the base sent everything before the match; if it stopped earlier, its own error
    // stands.
    if (done == upTo && upTo < count) error = failWith;
    return done;
  }
};

// Everything waiting on socket now, as texts.
std::vector<std::string> drain(CUDPSocket& socket) {
  // The zero wait stays set on the socket afterwards. It is enough here because loopback data is
  // queued by the time the send returns.
  socket.setTimeout(0);
  std::vector<std::string> got;
  char buffer[256];
  size_t len = sizeof buffer - 1;
  while (socket.recvFrom(nullptr, buffer, &len)) {
    got.emplace_back(buffer, len);
    // recvFrom() replaced the capacity with the length received. Without this, "datagram 9" would
    // leave room for 10 bytes and the 11 of "datagram 12" would be dropped.
    len = sizeof buffer - 1;
  }
  return got;
}

TEST_F(UdpSocketTest, SendEachSendsEveryDatagramInOrderInFewCalls) {
  qx::ManualClock clock;
  BatchSocket s(true, &clock);
  ASSERT_TRUE(s.bindToLocalAddr(0));
  CUDPSocket peers[3];
  for (CUDPSocket& peer : peers) ASSERT_TRUE(peer.bindToLocalAddr(0));
  // One full call and a part of a second, hence the two calls expected below.
  constexpr size_t kCount = CUDPSocket::kMostSent + 36;
  std::vector<std::string> texts(kCount);
  std::vector<CUDPSocket::Outgoing> batch(kCount);
  std::vector<std::string> expected[3];
  for (size_t i = 0; i < kCount; ++i) {
    texts[i] = "datagram " + std::to_string(i);
    // Outgoing only points at the bytes, so texts got its full size beforehand; growing it now
    // could move the strings and leave the pointers dangling. The peers take turns, so one batch
    // mixes destinations.
    batch[i] = {loopback(peers[i % 3].localPort()), texts[i].data(), texts[i].size()};
    expected[i % 3].push_back(texts[i]);
  }
  // A plain array, since std::vector<bool> packs its bits and has no bool* to pass; the trailing
  // parentheses start it all false.
  std::unique_ptr<bool[]> ok(new bool[kCount]());
  s.sendEach(batch.data(), kCount, ok.get());
  EXPECT_EQ(std::count(ok.get(), ok.get() + kCount, true), static_cast<long>(kCount));
  EXPECT_EQ(s.calls, 2) << "one call for each " << CUDPSocket::kMostSent;
  for (int p = 0; p < 3; ++p) EXPECT_EQ(drain(peers[p]), expected[p]) << "peer " << p;
}

// A datagram that fails costs itself alone, as it would through sendTo():
// the others go out, in order; a network gone pauses the rest.
TEST_F(UdpSocketTest, SendEachLosesOnlyAFailedDatagramUnlessTheNetworkIsGone) {
  struct Case {
    const char* name;
    int error;       // 0: the datagram is refused for its address instead
    size_t failing;  // which of the ten
    bool pauses;
  };
  // The failing index covers both ends of the batch, 0 and 9, as well as places inside it.
  const Case cases[] = {
      {"send buffer full", EAGAIN, 3, false},        {"refused by an ICMP port unreachable", ECONNREFUSED, 0, false},
      {"host unreachable", EHOSTUNREACH, 9, false},  {"address 0.0.0.0", 0, 4, false},
      {"network unreachable", ENETUNREACH, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture traces;
    qx::ManualClock clock;
    BatchSocket s(true, &clock);
    ASSERT_TRUE(s.bindToLocalAddr(0));
    std::vector<std::string> texts;
    std::vector<CUDPSocket::Outgoing> batch;
    for (size_t i = 0; i < 10; ++i) texts.push_back("rtp packet " + std::to_string(i));
    // A second loop because texts must stop growing before pointers into it are taken.
    for (size_t i = 0; i < 10; ++i) batch.push_back({loopback(b.localPort()), texts[i].data(), texts[i].size()});
    if (c.error == 0) {
      batch[c.failing].to = loopback(b.localPort());
      batch[c.failing].to.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
      s.failData = texts[c.failing];
      s.failWith = c.error;
    }
    bool ok[10] = {};
    s.sendEach(batch.data(), batch.size(), ok);
    std::vector<std::string> expected;
    for (size_t i = 0; i < 10; ++i) {
      // With 3 failing and no pause, all but 3 go out; with 5 failing and a pause, only 0 to 4 do.
      const bool out = i < c.failing || (i > c.failing && !c.pauses);
      EXPECT_EQ(ok[i], out) << i;
      if (out) expected.push_back(texts[i]);
    }
    EXPECT_EQ(drain(b), expected);
    EXPECT_EQ(s.sendPaused(), c.pauses);
    const std::string text = traces.text();
    if (c.error == 0) {
      EXPECT_NE(text.find("Refusing to send to '0.0.0.0'"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("Error " + std::to_string(c.error) + " sending data"), std::string::npos) << text;
    }
  }
}

TEST_F(UdpSocketTest, SendEachOnAPausedSocketTriesNothing) {
  qx::ManualClock clock;
  BatchSocket s(true, &clock);
  ASSERT_TRUE(s.bindToLocalAddr(0));
  const std::string text = "rtp packet";
  const CUDPSocket::Outgoing one{loopback(b.localPort()), text.data(), text.size()};
  s.failData = text;
  s.failWith = ENETDOWN;
  // Starts out true, so the false results below must have been written by sendEach().
  bool ok[3] = {true, true, true};
  const CUDPSocket::Outgoing three[3] = {one, one, one};
  s.sendEach(three, 3, ok);
  // The first datagram meets ENETDOWN and starts the pause, so no further call is made for the
  // other two.
  EXPECT_EQ(s.calls, 1);
  EXPECT_FALSE(ok[0] || ok[1] || ok[2]);
  s.failWith = 0;
  s.sendEach(three, 3, ok);
  EXPECT_EQ(s.calls, 1) << "paused";
  clock.advance(CUDPSocket::kSendPauseMs);
  s.sendEach(three, 3, ok);
  EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
  // Exactly three copies: nothing from the two earlier calls reached b.
  EXPECT_EQ(drain(b), std::vector<std::string>(3, text));
}

// The first constructor argument tells audio from video, and the tunnel port reads 0 until it is
// set.
TEST_F(UdpSocketTest, MediaSocketKnowsItsTunnelKind) {
  CUDPSocket audio(true), video(false);
  EXPECT_TRUE(audio.carriesAudio());
  EXPECT_FALSE(video.carriesAudio());
  EXPECT_EQ(audio.tunnelPort(), 0);
  audio.setTunnelPort(4000);
  EXPECT_EQ(audio.tunnelPort(), 4000);
}

#endif
