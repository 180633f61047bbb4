// The application's datagram socket through its exports, against scripted
// peers on 127.0.0.1: notifications, the bounded receive queue, the ready
// rule for sends, the sender of each datagram, sizes and port changes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvek/app_datagram_thread.h"
#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "halvek/tests/sip_peer.h"
#include "shared/tests/address_util.h"
#include "shared/tests/free_ports.h"

namespace {

using qxtest::NotificationWindow;
using qxtest::ScriptedPeer;

constexpr uint32_t kMessage = 0x8123;
// High bit set: the value must reach lParam unchanged.
constexpr uint32_t kUserValue = 0xFEDCBA98u;

// The application's ports are picked below the kernel's range for ports
// bound to 0: other tests' sockets and the peers they send to live there,
// and a stray datagram of theirs would count as one of ours.
using qxtest::freeUdpPort;

// Whether a plain socket can take the port (it is closed on our side).
bool portIsFree(uint16_t port) {
  // The probe does not set SO_REUSEADDR, and it binds to every local address, so it fails as long
  // as another socket holds the port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = qxtest::makeAddress(INADDR_ANY, port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The text is built from the reported length, not up to the first zero byte. The length starts at
// an odd value, so that a read which leaves it unwritten is noticed.
std::string readMessage(uint32_t* lenOut = nullptr) {
  uint32_t len = 12345;
  const char* data = sipReadApplicationMessage(&len);
  if (lenOut != nullptr) *lenOut = len;
  return data == nullptr ? std::string("<null>") : std::string(data, len);
}

// Each test gets a running socket thread, a window for its notifications and an open application
// port. The scripted peers send to that port, and the tests read, answer or move it through the
// exports.
class AppDatagrams : public ::testing::Test {
 protected:
  void SetUp() override {
    halvek::resetSettings();
    ASSERT_TRUE(halvek::startAppDatagramThread());
    // Set before the port is opened, so that no datagram can arrive without a window to report it
    // to.
    sipSetNotificationMessage(window.window(), kMessage);
    // Another process may take the candidate between the search and the bind, so a few more are
    // tried; port stays 0 if all of them fail.
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const uint16_t candidate = freeUdpPort();
      if (sipSetApplicationPort(candidate, kUserValue)) port = candidate;
    }
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // The thread ends first, so nothing is posted any more when the window is taken away.
    halvek::stopAppDatagramThread();
    sipSetNotificationMessage(0, 0);
  }

  sockaddr_in app() const { return qxtest::loopbackAddress(port); }
  // Sends one datagram from peer and waits for its notification.
  void deliver(ScriptedPeer& from, const std::string& text) {
    // Waiting for the post before returning fixes the order: datagrams delivered by successive
    // calls are queued in that order, even from different peers.
    const size_t before = window.seen().size();
    ASSERT_TRUE(from.send(text, app()));
    ASSERT_EQ(window.wait(before + 1).size(), before + 1);
  }

  NotificationWindow window;
  ScriptedPeer peer;
  uint16_t port = 0;
};

TEST_F(AppDatagrams, FloodBeforeReadingKeepsNewestFortyInOrder) {
  // The queue holds 40, so of 45 datagrams the oldest five, 0 to 4, are dropped and the first read
  // gives "datagram 5". All 45 are still notified, so there can be more posts than datagrams left
  // to read.
  constexpr int kSent = 45;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(peer.send("datagram " + std::to_string(i), app()));
  const auto posts = window.wait(kSent);
  ASSERT_EQ(posts.size(), static_cast<size_t>(kSent));
  for (const auto& post : posts) {
    EXPECT_EQ(post.first, SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE);
    // The user value is widened without its sign: with a 64-bit intptr_t, 0xFEDCBA98 must not turn
    // into 0xFFFFFFFFFEDCBA98.
    EXPECT_EQ(post.second, static_cast<intptr_t>(kUserValue));
  }
  for (int i = kSent - 40; i < kSent; ++i) {
    uint32_t len = 0;
    const std::string expected = "datagram " + std::to_string(i);
    EXPECT_EQ(readMessage(&len), expected);
    EXPECT_EQ(len, expected.size());
  }
  // An empty queue gives an empty text, not null, and sets the length to 0, however often it is
  // read.
  for (int i = 0; i < 2; ++i) {
    uint32_t len = 99;
    const char* data = sipReadApplicationMessage(&len);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data, "");
    EXPECT_EQ(len, 0U);
  }
  // Nothing was posted for the reads.
  EXPECT_EQ(window.seen().size(), static_cast<size_t>(kSent));
}

TEST_F(AppDatagrams, SendingWaitsForTheFirstDatagram) {
  // The port is open, but nothing has arrived on it yet, and that alone makes the send fail.
  EXPECT_FALSE(sipSendApplicationMessage("127.0.0.1", peer.port(), "early", 5));
  EXPECT_TRUE(peer.silentFor(150)) << "a refused send must not be queued";

  deliver(peer, "hello");
  EXPECT_TRUE(sipSendApplicationMessage("127.0.0.1", peer.port(), "answer", 6));
  const auto got = peer.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "answer");
  EXPECT_EQ(ntohs(got->from.sin_port), port) << "sent from the application socket";

  // Binary data with a zero inside goes out whole.
  const std::string binary("a\0b\xff", 4);
  // The host may also be a name. The length of 4 carries the bytes past the zero, where a C string
  // would end after "a".
  EXPECT_TRUE(sipSendApplicationMessage("localhost", peer.port(), binary.data(), 4));
  const auto second = peer.receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, binary);
}

TEST_F(AppDatagrams, EveryPortChangeWaitsForADatagramAgain) {
  deliver(peer, "hello");
  ASSERT_TRUE(sipSendApplicationMessage("127.0.0.1", peer.port(), "x", 1));
  // Setting the port already in use counts as a change too: it takes back the readiness that
  // "hello" gave.
  ASSERT_TRUE(sipSetApplicationPort(port, kUserValue));
  EXPECT_FALSE(sipSendApplicationMessage("127.0.0.1", peer.port(), "x", 1));
  deliver(peer, "again");
  EXPECT_TRUE(sipSendApplicationMessage("127.0.0.1", peer.port(), "x", 1));
}

TEST_F(AppDatagrams, SenderNamesThePeerOfTheLastRead) {
  char host[32] = "kept";
  uint16_t from = 7;
  // A refused call leaves both outputs as they were.
  EXPECT_FALSE(sipGetApplicationMessageSender(host, sizeof host, &from)) << "nothing read yet";
  EXPECT_STREQ(host, "kept");
  EXPECT_EQ(from, 7);

  ScriptedPeer other;
  deliver(peer, "first");
  // Both datagrams are queued before the first read, so the last one received and the one read
  // come from different peers.
  deliver(other, "second");

  EXPECT_EQ(readMessage(), "first");
  ASSERT_TRUE(sipGetApplicationMessageSender(host, sizeof host, &from));
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(from, peer.port());

  EXPECT_EQ(readMessage(), "second");
  ASSERT_TRUE(sipGetApplicationMessageSender(host, sizeof host, &from));
  EXPECT_EQ(from, other.port()) << "the sender of the datagram read, not of the last received";

  // Either output may be left out; a short buffer gets nothing.
  from = 0;
  EXPECT_TRUE(sipGetApplicationMessageSender(nullptr, 0, &from));
  EXPECT_EQ(from, other.port());
  char small[9] = "kept";
  EXPECT_FALSE(sipGetApplicationMessageSender(small, sizeof small, nullptr));
  EXPECT_STREQ(small, "kept");
  char exact[10];
  EXPECT_TRUE(sipGetApplicationMessageSender(exact, sizeof exact, nullptr));
  EXPECT_STREQ(exact, "127.0.0.1");

  // A read that finds nothing leaves no sender behind.
  EXPECT_EQ(readMessage(), "");
  EXPECT_FALSE(sipGetApplicationMessageSender(host, sizeof host, &from));

  // Nor does an unload and load again (the thread's restart).
  deliver(peer, "third");
  EXPECT_EQ(readMessage(), "third");
  ASSERT_TRUE(sipGetApplicationMessageSender(nullptr, 0, &from));
  halvek::stopAppDatagramThread();
  EXPECT_FALSE(sipGetApplicationMessageSender(nullptr, 0, &from)) << "no socket thread, no sender";
  ASSERT_TRUE(halvek::startAppDatagramThread());
  EXPECT_FALSE(sipGetApplicationMessageSender(nullptr, 0, &from)) << "a fresh thread has read nothing";
}

TEST_F(AppDatagrams, LargestDatagramWholeLongerOneDropped) {
  std::string largest(halvek::CUDPAddSocketThread::kMaxDatagram, 'x');
  // The pattern repeats every 251 bytes, which matches no power-of-two block size, so a shifted or
  // repeated block would show in the comparison.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<char>(i * 7 % 251);
  const std::string tooLong(halvek::CUDPAddSocketThread::kMaxDatagram + 1, 'y');

  // The long datagram goes first: the two behind it show that it is dropped without blocking the
  // queue.
  ASSERT_TRUE(peer.send(tooLong, app()));
  ASSERT_TRUE(peer.send(largest, app()));
  ASSERT_TRUE(peer.send("tail", app()));
  ASSERT_EQ(window.wait(2).size(), 2U);
  EXPECT_EQ(window.wait(3, 200).size(), 2U) << "the long datagram is not reported";

  uint32_t len = 0;
  const char* data = sipReadApplicationMessage(&len);
  ASSERT_EQ(len, largest.size());
  EXPECT_EQ(std::memcmp(data, largest.data(), len), 0);
  // A zero follows the data although the length does not count it.
  EXPECT_EQ(data[len], '\0');
  EXPECT_EQ(readMessage(), "tail");
  EXPECT_EQ(readMessage(), "");
}

TEST_F(AppDatagrams, PortZeroClosesTheSocket) {
  deliver(peer, "before");
  ASSERT_TRUE(sipSetApplicationPort(0, kUserValue));
  EXPECT_FALSE(sipSendApplicationMessage("127.0.0.1", peer.port(), "x", 1));
  // The port is polled for up to two seconds, so the socket need not be gone the moment the export
  // returns.
  EXPECT_TRUE(qxtest::pumpUntil([] {}, [&] { return portIsFree(port); }, 2000)) << "port still held";

  // Clears the post for "before", so that the wait sees only what comes after the close.
  window.clear();
  peer.send("after", app());
  EXPECT_EQ(window.wait(1, 200).size(), 0U);
  // What arrived before the close can still be read.
  EXPECT_EQ(readMessage(), "before");
  EXPECT_EQ(readMessage(), "");
}

TEST_F(AppDatagrams, FailedBindKeepsTheOldSocket) {
  // The scripted peer holds its port without SO_REUSEADDR.
  EXPECT_FALSE(sipSetApplicationPort(peer.port(), 17));

  ScriptedPeer sender;
  deliver(sender, "still here");
  const auto posts = window.seen();
  ASSERT_EQ(posts.size(), 1U);
  // The user value 17 of the refused call must not replace the old one: port and value change
  // together.
  EXPECT_EQ(posts[0].second, static_cast<intptr_t>(kUserValue)) << "the failed call changed nothing";
  EXPECT_EQ(readMessage(), "still here");

  // Moving to a free port works and the old one is given up.
  uint16_t next = 0;
  for (int attempt = 0; attempt < 5 && next == 0; ++attempt) {
    const uint16_t candidate = freeUdpPort();
    if (sipSetApplicationPort(candidate, 18)) next = candidate;
  }
  ASSERT_NE(next, 0);
  // The old port must be free again after the move, not just unused.
  EXPECT_TRUE(qxtest::pumpUntil([] {}, [&] { return portIsFree(port); }, 2000));
  window.clear();
  ASSERT_TRUE(sender.send("moved", qxtest::loopbackAddress(next)));
  const auto moved = window.wait(1);
  ASSERT_EQ(moved.size(), 1U);
  // Posts carry the value given with the new port.
  EXPECT_EQ(moved[0].second, 18);
  EXPECT_EQ(readMessage(), "moved");
}

TEST_F(AppDatagrams, SendRefusesBadArguments) {
  // Opens the way for sends first, so that each refusal below comes from its arguments and not
  // from the ready rule.
  deliver(peer, "hello");
  const uint16_t to = peer.port();
  struct Case {
    const char* name;
    const char* host;
    uint16_t port;
    const char* data;
    uint32_t len;
  };
  // 70000 bytes are more than the 16-bit length field of UDP can express.
  const std::vector<char> huge(70000, 'z');
  const Case cases[] = {
      {"null host", nullptr, to, "x", 1},
      {"empty host", "", to, "x", 1},
      {"unknown name", "no-such-host.invalid", to, "x", 1},
      {"loose numeric form", "127.1", to, "x", 1},
      {"any address", "0.0.0.0", to, "x", 1},
      {"port 0", "127.0.0.1", 0, "x", 1},
      {"null data with a length", "127.0.0.1", to, nullptr, 3},
      {"longer than UDP carries", "127.0.0.1", to, huge.data(), static_cast<uint32_t>(huge.size())},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(sipSendApplicationMessage(c.host, c.port, c.data, c.len)) << c.name;
  }
  // One silent wait covers all the cases: none of them let a datagram through.
  EXPECT_TRUE(peer.silentFor(150));
}

// Uses no fixture, because the thread must not be running. Even port 0, which closes the socket in
// the tests above, is refused here, and reads still give an empty text, with or without a place
// for the length.
TEST(AppDatagramsWithoutThread, ExportsAnswerEmpty) {
  ASSERT_EQ(halvek::appDatagramThread(), nullptr);
  EXPECT_FALSE(sipSetApplicationPort(0, 1));
  EXPECT_FALSE(sipSendApplicationMessage("127.0.0.1", 5060, "x", 1));
  uint32_t len = 5;
  EXPECT_STREQ(sipReadApplicationMessage(&len), "");
  EXPECT_EQ(len, 0U);
  EXPECT_STREQ(sipReadApplicationMessage(nullptr), "");
  EXPECT_FALSE(sipGetApplicationMessageSender(nullptr, 0, nullptr));
}

// The thread ends promptly on request whatever it is doing.
TEST(AppDatagramThread, StopsOnRequestInEveryState) {
  // Covers a thread that has no socket and one that waits on a bound one. The unbound case starts
  // out ready and skips the loop.
  for (const bool bound : {false, true}) {
    halvek::CUDPAddSocketThread thread;
    bool ready = !bound;
    for (int attempt = 0; attempt < 5 && !ready; ++attempt) ready = thread.setPort(freeUdpPort(), 0);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(thread.start());
    // Gives the thread time to settle into its wait, so that the stop has to wake it up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    thread.stopAndJoin();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500)) << bound;
  }
}

}  // namespace
