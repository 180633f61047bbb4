// The SIP socket thread on 127.0.0.1: binding and rebinding, handing
// datagrams to the accounts' sessions, sending theirs, and STUN discovery
// against a scripted server.
#include "halvek/sip_socket_thread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "halvek/tests/sip_peer.h"
#include "shared/tests/address_util.h"
#include "shared/tests/stun_responder.h"
#include "shared/tests/trace_capture.h"
#include "tests/support/net_namespace.h"

namespace halvek {
namespace {

class Udp {
 public:
  explicit Udp(uint16_t port = 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = qxtest::loopbackAddress(port);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
  }
  ~Udp() { ::close(m_fd); }
  uint16_t port() const { return m_port; }
  void send(uint16_t port, const std::string& data) {
    sockaddr_in a = qxtest::loopbackAddress(port);
    ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> receive(int timeoutMs, sockaddr_in* from = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buffer[4096];
    sockaddr_in a{};
    socklen_t n = sizeof a;
    const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&a), &n);
    if (got < 0) return std::nullopt;
    if (from != nullptr) *from = a;
    return std::string(buffer, static_cast<size_t>(got));
  }
  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

const std::string kOptions =
    "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nCall-ID: socket-test\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";

bool waitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SipSocket, BindsAndRebindsKeepingTheOldSocketOnFailure) {
  resetSettings();
  CUDPSocketThread thread;
  const uint16_t first = thread.localPort();
  ASSERT_NE(first, 0);
  const LibrarySettings s = settings();
  EXPECT_EQ(s.localSipPort, std::to_string(first));
  EXPECT_EQ(s.externalPort, std::to_string(first)) << "no STUN server: external = local";
  // The primary interface's address is no external one: none is learnt.
  EXPECT_EQ(s.externalAddress, "");

  Udp taken;
  EXPECT_FALSE(thread.rebind(taken.port())) << "a port in use";
  EXPECT_EQ(thread.localPort(), first) << "the old socket stays";
  EXPECT_TRUE(thread.rebind(first)) << "the port we hold";
  ASSERT_TRUE(thread.rebind(0));
  EXPECT_NE(thread.localPort(), 0);
  EXPECT_EQ(settings().localSipPort, std::to_string(thread.localPort()));
  resetSettings();
}

TEST(SipSocket, DatagramsReachTheirSessionAndSessionsSend) {
  testing::TraceCapture traces;
  resetSettings();
  CUDPSocketThread thread;
  Udp peer;
  CUDPSession session("account", false);
  ASSERT_TRUE(session.setDestinationAddress("127.0.0.1", peer.port(), true));
  thread.addSession(&session);
  ASSERT_TRUE(thread.start());
  peer.send(thread.localPort(), "png");  // too short for SIP
  peer.send(thread.localPort(), kOptions);
  std::string got;
  ASSERT_TRUE(waitFor([&] {
    sockaddr_in from{};
    unsigned char buffer[4096];
    size_t length = 0;
    if (!session.getIncomingData(from, buffer, sizeof buffer, length)) return false;
    got.assign(reinterpret_cast<char*>(buffer), length);
    return true;
  }));
  EXPECT_EQ(got, kOptions);
  EXPECT_TRUE(waitFor([&] { return traces.countNested("dispatchData() -> No SIP Package") == 1; }));
  // A stranger's datagram goes nowhere.
  Udp stranger;
  stranger.send(thread.localPort(), kOptions);
  ASSERT_TRUE(session.addOutgoingData(reinterpret_cast<const unsigned char*>(kOptions.data()), kOptions.size()));
  thread.wake();  // whoever queues wakes the thread
  const auto sent = peer.receive(3000);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, kOptions);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sockaddr_in from{};
  unsigned char buffer[4096];
  size_t length = 0;
  EXPECT_FALSE(session.getIncomingData(from, buffer, sizeof buffer, length)) << "source filter";
  thread.removeSession(&session);
  thread.stopAndJoin();
  resetSettings();
}

TEST(SipSocket, StunDiscoveryTakesOnlyTheServersAnswer) {
  resetSettings();
  Udp server;
  std::atomic<bool> stop{false};
  // Answers every binding request with 203.0.113.9:41000, after first
  // sending an answer from another port (which must not count).
  std::thread responder([&] {
    Udp elsewhere;
    while (!stop) {
      sockaddr_in from{};
      const auto request = server.receive(50, &from);
      if (!request || request->size() != 28) continue;
      const std::string answer = qxtest::stunBindingAnswer(*request, {203, 0, 113, 9}, 41000);
      const uint16_t port = ntohs(from.sin_port);
      std::string wrong = answer;
      wrong[27] = static_cast<char>(0x29);  // another port, from another socket
      elsewhere.send(port, wrong);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::sendto(server.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  });
  updateSettings([&](LibrarySettings& s) { s.stunServer = "127.0.0.1:" + std::to_string(server.port()); });
  CUDPSocketThread thread;
  stop = true;
  responder.join();
  const LibrarySettings s = settings();
  EXPECT_EQ(s.externalAddress, "203.0.113.9");
  EXPECT_EQ(s.externalPort, "41000");
  EXPECT_EQ(s.localSipPort, std::to_string(thread.localPort()));
  resetSettings();
}

// A rebind while the thread sleeps on the old socket: the thread must wait
// on the new one, where the STUN answer of the rebind's discovery and then
// the sessions' datagrams arrive.
TEST(SipSocket, RunningThreadFollowsARebind) {
  resetSettings();
  qxtest::StunResponder server({198, 51, 100, 7}, 40000);
  CUDPSocketThread thread;
  Udp peer;
  CUDPSession session("account", false);
  ASSERT_TRUE(session.setDestinationAddress("127.0.0.1", peer.port(), true));
  std::atomic<int> told{0};
  thread.addSession(&session, [&] { ++told; });
  ASSERT_TRUE(thread.start());
  updateSettings([&](LibrarySettings& s) { s.stunServer = server.server(); });
  const uint16_t old = thread.localPort();
  ASSERT_TRUE(thread.rebind(0));
  ASSERT_NE(thread.localPort(), old);
  EXPECT_GE(server.asked(), 1);
  EXPECT_EQ(settings().externalAddress, "198.51.100.7") << "the answer on the new socket was read";
  EXPECT_EQ(settings().externalPort, "40000");

  peer.send(thread.localPort(), kOptions);
  ASSERT_TRUE(waitFor([&] { return told.load() == 1; })) << "the owner is told of its datagram";
  sockaddr_in from{};
  unsigned char buffer[4096];
  size_t length = 0;
  ASSERT_TRUE(session.getIncomingData(from, buffer, sizeof buffer, length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), kOptions);
  // A stranger's datagram reaches no session, so its owner hears nothing.
  Udp stranger;
  stranger.send(thread.localPort(), kOptions);
  peer.send(thread.localPort(), kOptions);
  ASSERT_TRUE(waitFor([&] { return told.load() == 2; }));
  EXPECT_TRUE(session.getIncomingData(from, buffer, sizeof buffer, length));
  EXPECT_FALSE(session.getIncomingData(from, buffer, sizeof buffer, length));
  thread.removeSession(&session);
  thread.stopAndJoin();
  resetSettings();
}

// The host loses its network: the first send that finds no route closes the
// socket and tells the application once (NETWORK_ERROR, lParam 0), so it
// rebuilds the library; later sends meet the closed socket and tell nobody.
// Before, the library closed the socket but nobody heard of it, and the
// account retried into a closed socket for good.
TEST(SipSocket, ASendThatFindsNoNetworkClosesTheSocketAndTellsTheApplicationOnce) {
  qxtest::NetNamespace offline;
  std::string why;
  if (!offline.create(&why)) GTEST_SKIP() << why;
  testing::TraceCapture traces;
  resetSettings();
  qxtest::NotificationWindow posts;
  updateSettings([&](LibrarySettings& s) {
    s.notificationWindow = posts.window();
    s.notificationMessage = 1025;
  });
  reportNetworkErrors(true);
  // The socket is made in the namespace; the thread that serves it need not be.
  std::unique_ptr<CUDPSocketThread> thread;
  offline.run([&] { thread = std::make_unique<CUDPSocketThread>(); });
  // The namespace has a route to nothing but its loopback.
  CUDPSession session("account", false);
  ASSERT_TRUE(session.setDestinationAddress("192.0.2.9", 5060, true));
  thread->addSession(&session);
  ASSERT_TRUE(thread->start());
  const auto queue = [&] {
    ASSERT_TRUE(session.addOutgoingData(reinterpret_cast<const unsigned char*>(kOptions.data()), kOptions.size()));
    thread->wake();
  };
  queue();
  ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_NETWORK_ERROR)) << traces.text();
  EXPECT_TRUE(waitFor([&] { return traces.countNested("Error 101 sending data.") == 1; }));
  queue();
  EXPECT_TRUE(waitFor([&] { return traces.countNested("Invalid socket handle.") >= 1; }));
  EXPECT_EQ(posts.seen(), (std::vector<qxtest::NotificationWindow::Post>{{SIP_NOTIFY_STATE_NETWORK_ERROR, 0}}));

  // Switched off (the library unloads): a closed socket tells nobody. The
  // closed socket is opened again on its port (as the library's shutdown
  // does to take its binding away); an open one stays.
  reportNetworkErrors(false);
  posts.clear();
  const uint16_t port = thread->localPort();
  offline.run([&] { ASSERT_TRUE(thread->reopen()); });
  EXPECT_EQ(thread->localPort(), port);
  EXPECT_TRUE(thread->reopen());
  EXPECT_EQ(thread->localPort(), port);
  queue();
  EXPECT_TRUE(waitFor([&] { return traces.countNested("Error 101 sending data.") == 2; }));
  EXPECT_TRUE(posts.seen().empty());
  thread->removeSession(&session);
  thread->stopAndJoin();
  resetSettings();
}

TEST(SipSocket, PortExports) {
  resetSettings();
  EXPECT_STREQ(sipGetLocalSIPPort(), "") << "no socket thread yet";
  EXPECT_FALSE(sipSetLocalSIPPort("5062"));
  ASSERT_TRUE(startSipSocketThread());
  const std::string port = sipGetLocalSIPPort();
  EXPECT_FALSE(port.empty());
  EXPECT_FALSE(sipSetLocalSIPPort(""));
  EXPECT_FALSE(sipSetLocalSIPPort(nullptr));
  EXPECT_EQ(std::string(sipGetLocalSIPPort()), port);
  ASSERT_TRUE(sipSetLocalSIPPort("0"));
  EXPECT_NE(std::string(sipGetLocalSIPPort()), "");
  stopSipSocketThread();
  EXPECT_STREQ(sipGetLocalSIPPort(), "");
  resetSettings();
}

}  // namespace
}  // namespace halvek
