#include "tesmar/media_worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "shared/tests/address_util.h"
#include "shared/tests/stun_responder.h"
#include "shared/tests/trace_capture.h"
#include "shared/transport_settings.h"
#include "tesmar/tesmar.h"

using namespace tesmar;

namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in loopback(uint16_t port) { return qxtest::loopbackAddress(port); }

bool waitUntil(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

uint16_t portOf(const std::string& text) { return static_cast<uint16_t>(std::stoul(text)); }

// A plain UDP socket on 127.0.0.1, the peer the worker talks to.
class Peer {
 public:
  explicit Peer(uint16_t port = 0) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port);
    m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(m_fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool bound() const { return m_bound; }
  uint16_t port() const { return m_port; }
  sockaddr_in address() const { return loopback(m_port); }

  void sendTo(uint16_t port, const Bytes& data) const {
    const sockaddr_in to = loopback(port);
    ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One datagram within ms, with its sender's port.
  std::optional<std::pair<uint16_t, Bytes>> receive(int ms) const {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    Bytes data(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    data.resize(static_cast<size_t>(n));
    return std::make_pair(ntohs(from.sin_port), data);
  }

 private:
  int m_fd = -1;
  bool m_bound = false;
  uint16_t m_port = 0;
};

// A STUN server on 127.0.0.1 that answers binding requests with
// MAPPED-ADDRESS 203.0.113.5 and port 40000 for the first socket that asks,
// 40002 for the second, and records every datagram it gets.
class FakeStunServer {
 public:
  enum class Mode {
    Answer,            // a proper answer
    WrongIdFirst,      // an answer with a wrong id, then a proper one
    FromOtherPort,     // the proper answer, but sent from another port
    FirstSenderOnly,   // only the first socket that asks gets answers
  };
  struct Received {
    uint16_t fromPort;
    Bytes data;
  };

  explicit FakeStunServer(Mode mode = Mode::Answer) : m_mode(mode) {
    m_thread = std::thread([this] { loop(); });
  }
  ~FakeStunServer() {
    m_stop = true;
    m_thread.join();
  }

  uint16_t port() const { return m_socket.port(); }
  uint16_t otherPort() const { return m_other.port(); }
  std::string text() const { return "127.0.0.1:" + std::to_string(port()); }

  // A silent server records what it gets and answers nothing.
  void setSilent(bool silent) { m_silent = silent; }

  std::vector<Received> received() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_received;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_received.clear();
  }
  int count(uint16_t fromPort, const Bytes& data) const {
    int n = 0;
    for (const Received& r : received()) n += r.fromPort == fromPort && r.data == data ? 1 : 0;
    return n;
  }
  int requestsFrom(uint16_t fromPort) const {
    int n = 0;
    for (const Received& r : received()) n += r.fromPort == fromPort && r.data.size() == 28 ? 1 : 0;
    return n;
  }

  static Bytes answerFor(const Bytes& request, uint16_t mappedPort, bool wrongId = false) {
    std::string a = qxtest::stunBindingAnswer(std::string(request.begin(), request.end()), {203, 0, 113, 5}, mappedPort);
    if (wrongId) a[19] = static_cast<char>(a[19] ^ 0xFF);
    return Bytes(a.begin(), a.end());
  }

 private:
  void loop() {
    while (!m_stop) {
      auto got = m_socket.receive(10);
      if (!got) continue;
      const auto& [from, data] = *got;
      {
        std::lock_guard<std::mutex> g(m_lock);
        m_received.push_back({from, data});
      }
      if (data.size() != 28 || data[0] != 0x00 || data[1] != 0x01 || m_silent) continue;
      auto known = m_mapped.find(from);
      if (known == m_mapped.end()) {
        known = m_mapped.emplace(from, static_cast<uint16_t>(40000 + 2 * m_mapped.size())).first;
      }
      const uint16_t mappedPort = known->second;
      switch (m_mode) {
        case Mode::Answer:
          m_socket.sendTo(from, answerFor(data, mappedPort));
          break;
        case Mode::WrongIdFirst:
          m_socket.sendTo(from, answerFor(data, 1111, true));
          m_socket.sendTo(from, answerFor(data, mappedPort));
          break;
        case Mode::FromOtherPort:
          m_other.sendTo(from, answerFor(data, mappedPort));
          break;
        case Mode::FirstSenderOnly:
          if (mappedPort == 40000) m_socket.sendTo(from, answerFor(data, mappedPort));
          break;
      }
    }
  }

  const Mode m_mode;
  std::atomic<bool> m_silent{false};
  Peer m_socket;
  Peer m_other;
  std::map<uint16_t, uint16_t> m_mapped;  // sender port -> mapped port
  mutable std::mutex m_lock;
  std::vector<Received> m_received;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

const Bytes kPing{'p', 'n', 'g'};

bool isDecimalPort(const std::string& text) {
  if (text.empty() || text[0] == '0') return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(text) <= 65535;
}

// The worker, stopped and joined when the test ends.
class MediaWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_worker) m_worker->stopAndJoin();
    for (CUDPSession* s : m_sessions) {
      m_worker->removeStreamSession(s);
      delete s;
    }
    m_worker.reset();
  }

  CUDPSocketThread& makeWorker(qx::Clock* clock = nullptr, bool started = true) {
    m_worker = std::make_unique<CUDPSocketThread>(clock);
    if (started) {
      EXPECT_TRUE(m_worker->start());
    }
    return *m_worker;
  }

  // A media session of the worker whose peer is 127.0.0.1:peerPort.
  CUDPSession* addSession(uint16_t peerPort, bool video) {
    auto* s = new CUDPSession(video ? "video" : "audio");
    EXPECT_TRUE(s->setDestinationAddress("127.0.0.1", peerPort, true));
    m_worker->addStreamSession(s, video);
    m_sessions.push_back(s);
    return s;
  }

  static std::optional<Bytes> waitIncoming(CUDPSession* s, int ms, sockaddr_in* from = nullptr) {
    if (!waitUntil([s] { return s->hasIncomingData(); }, ms)) return std::nullopt;
    Bytes data(8192);
    sockaddr_in source{};
    size_t len = 0;
    if (!s->getIncomingData(source, data.data(), data.size(), len)) return std::nullopt;
    data.resize(len);
    if (from != nullptr) *from = source;
    return data;
  }

  // Outlives the worker, which reads it until joined.
  qx::ManualClock m_clock;
  std::unique_ptr<CUDPSocketThread> m_worker;
  std::vector<CUDPSession*> m_sessions;
};

TEST_F(MediaWorkerTest, StartsWithFreePortsAndExternalEqualToLocal) {
  CUDPSocketThread& worker = makeWorker();
  const MediaPorts p = worker.ports();
  EXPECT_TRUE(isDecimalPort(p.localAudio)) << p.localAudio;
  EXPECT_TRUE(isDecimalPort(p.localVideo)) << p.localVideo;
  EXPECT_NE(p.localAudio, p.localVideo);
  EXPECT_EQ(p.externalAudio, p.localAudio);
  EXPECT_EQ(p.externalVideo, p.localVideo);
}

TEST_F(MediaWorkerTest, DispatchesDatagramsBothWaysOnEachSocket) {
  CUDPSocketThread& worker = makeWorker();
  for (bool video : {false, true}) {
    SCOPED_TRACE(video ? "video" : "audio");
    const uint16_t workerPort =
        portOf(video ? worker.ports().localVideo : worker.ports().localAudio);
    Peer peer, stranger;
    CUDPSession* session = addSession(peer.port(), video);

    // In: only the session's peer reaches it.
    stranger.sendTo(workerPort, {'x'});
    const Bytes rtp{0x80, 0x00, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0x00, 0xFF};
    peer.sendTo(workerPort, rtp);
    sockaddr_in from{};
    const auto got = waitIncoming(session, 2000, &from);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, rtp);
    EXPECT_EQ(ntohs(from.sin_port), peer.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(session->hasIncomingData());

    // Out: queued data leaves through the worker's socket.
    const Bytes reply{1, 2, 3, 4, 5};
    ASSERT_TRUE(session->addOutgoingData(reply.data(), reply.size()));
    const auto out = peer.receive(2000);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, workerPort);
    EXPECT_EQ(out->second, reply);
  }
}

// A burst that reaches a sleeping worker at once is read whole and in
// order, though a round that finds one datagram reads only that one.
TEST_F(MediaWorkerTest, ABurstOfDatagramsArrivesWholeAndInOrder) {
  CUDPSocketThread& worker = makeWorker();
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  constexpr int kBurst = 40;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < kBurst; ++i)
      peer.sendTo(portOf(worker.ports().localAudio),
                  {0x80, 0x00, 0x00, uint8_t(i), 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(round)});
    std::vector<int> seen;
    const bool all = waitUntil(
        [&] {
          sockaddr_in from{};
          Bytes buffer(64);
          size_t len = 0;
          while (session->getIncomingData(from, buffer.data(), buffer.size(), len))
            if (len > 12 && buffer[12] == round) seen.push_back(buffer[3]);
          return seen.size() >= size_t(kBurst);
        },
        2000);
    ASSERT_TRUE(all) << seen.size() << " of " << kBurst;
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(seen[size_t(i)], i);
  }
}

// A pull in a round of many calls: every call's packet (more than one
// receive batch holds) reaches its own session, and what the sessions
// queued (more than one send batch) reaches each peer whole and in order.
TEST_F(MediaWorkerTest, APullServesManyCallsPacketsBothWays) {
  // Not started: the pull alone receives and sends, on this thread.
  CUDPSocketThread& worker = makeWorker(nullptr, false);
  const uint16_t port = portOf(worker.ports().localAudio);
  constexpr int kCalls = 70;
  constexpr int kReplies = 3;
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<CUDPSession*> sessions;
  for (int i = 0; i < kCalls; ++i) {
    peers.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(peers.back()->bound());
    sessions.push_back(addSession(peers.back()->port(), false));
  }
  const auto packet = [](int call, int n) {
    return Bytes{0x80, 0x00, 0x00, uint8_t(n), 0, 0, 0, 0, 0, 0, 0, 1, uint8_t(call)};
  };
  for (int i = 0; i < kCalls; ++i) {
    for (int n = 0; n < kReplies; ++n) {
      const Bytes reply = packet(i, 100 + n);
      ASSERT_TRUE(sessions[size_t(i)]->addOutgoingData(reply.data(), reply.size()));
    }
  }
  // On loopback a datagram is in the socket when sendto returns.
  for (int i = 0; i < kCalls; ++i) peers[size_t(i)]->sendTo(port, packet(i, 1));

  ASSERT_TRUE(worker.receiveAudioNow());
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    sockaddr_in from{};
    Bytes data(64);
    size_t len = 0;
    ASSERT_TRUE(sessions[size_t(i)]->getIncomingData(from, data.data(), data.size(), len));
    data.resize(len);
    EXPECT_EQ(data, packet(i, 1));
    EXPECT_FALSE(sessions[size_t(i)]->hasIncomingData()) << "only its own";
    for (int n = 0; n < kReplies; ++n) {
      const auto got = peers[size_t(i)]->receive(0);
      ASSERT_TRUE(got) << "reply " << n;
      EXPECT_EQ(got->first, port);
      EXPECT_EQ(got->second, packet(i, 100 + n));
    }
    EXPECT_FALSE(sessions[size_t(i)]->hasOutgoingData());
  }
}

// Waits until the worker has had no round for 100 ms: asleep, and no timer
// of its is due for seconds (the first keep-alive is 10 s away).
bool settles(const CUDPSocketThread& worker) {
  for (int i = 0; i < 50; ++i) {
    const uint64_t before = worker.rounds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (worker.rounds() == before) return true;
  }
  return false;
}

// An idle worker runs no rounds; each kind of input wakes it at once, and
// the input is served in the round it woke for, not by a timer.
TEST_F(MediaWorkerTest, SleepsWhileIdleAndWakesForEachKindOfInput) {
  CUDPSocketThread& worker = makeWorker();
  Peer audioPeer, videoPeer;
  CUDPSession* audio = addSession(audioPeer.port(), false);
  CUDPSession* video = addSession(videoPeer.port(), true);
  const Bytes data{0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0x55};
  int user = 0;
  std::atomic<bool> delivered{false};
  struct Case {
    const char* name;
    std::function<void()> act;
    std::function<bool()> served;
  };
  const Case cases[] = {
      {"audio datagram in", [&] { audioPeer.sendTo(portOf(worker.ports().localAudio), data); },
       [&] { return audio->hasIncomingData(); }},
      {"video datagram in", [&] { videoPeer.sendTo(portOf(worker.ports().localVideo), data); },
       [&] { return video->hasIncomingData(); }},
      {"audio datagram queued", [&] { audio->addOutgoingData(data.data(), data.size()); },
       [&] { return audioPeer.receive(0).has_value(); }},
      {"video datagram queued", [&] { video->addOutgoingData(data.data(), data.size()); },
       [&] { return videoPeer.receive(0).has_value(); }},
      {"callback posted", [&] { callbackQueue().post(&user, [&] { delivered = true; }); },
       [&] { return delivered.load(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settles(worker));
    const uint64_t before = worker.rounds();
    c.act();
    EXPECT_TRUE(waitUntil(c.served, 2000));
    EXPECT_GT(worker.rounds(), before);
    EXPECT_LE(worker.rounds(), before + 5) << "woken for the input, not polling";
    sockaddr_in from{};
    Bytes sink(64);
    size_t len = 0;
    audio->getIncomingData(from, sink.data(), sink.size(), len);
    video->getIncomingData(from, sink.data(), sink.size(), len);
  }
}

// Runs act while another thread holds the worker's lock, as its round does.
void whileInARound(CUDPSocketThread& worker, const std::function<void()>& act) {
  std::promise<void> held, release;
  std::thread round([&] {
    CCriticalSectionLock lock(&worker.threadLock());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  act();
  release.set_value();
  round.join();
}

// A stream that makes one datagram per packet the line gave it, as the
// audio stream does, and notes the thread that made it.
class LinePacketStream : public CUDPSessionStream {
 public:
  explicit LinePacketStream(CUDPSession& session) : m_session(session) { m_session.setRTPStream(this); }
  ~LinePacketStream() override { m_session.setRTPStream(nullptr); }
  void process() override {
    while (packets > 0) {
      --packets;
      const Bytes data{0x80, 0x00, 0x00, uint8_t(++made), 0, 0, 0, 0, 0, 0, 0, 1};
      m_session.addOutgoingData(data.data(), data.size());
      std::lock_guard<std::mutex> hold(lock);
      madeOn = std::this_thread::get_id();
    }
  }
  int64_t dueInMs() override { return timer ? 20 : -1; }

  std::atomic<int> packets{0};
  std::atomic<int> made{0};
  std::atomic<bool> timer{false};
  std::mutex lock;
  std::thread::id madeOn;

 private:
  CUDPSession& m_session;
};

// What the lines give the streams is made and sent on the thread that
// mixed it while the worker sleeps: no round, no hand-over. A worker in a
// round is not waited for (it is woken instead), and a stream timer the
// send started wakes the worker, which slept without it.
TEST_F(MediaWorkerTest, LinePacketsGoOutOnTheCallersThreadWhileTheWorkerSleeps) {
  CUDPSocketThread& worker = makeWorker();
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  LinePacketStream stream(*session);

  ASSERT_TRUE(settles(worker));
  uint64_t before = worker.rounds();
  for (int i = 1; i <= 3; ++i) {
    stream.packets = 1;
    ASSERT_TRUE(worker.sendAudioNow());
    const auto got = peer.receive(1000);
    ASSERT_TRUE(got.has_value()) << "not sent";
    EXPECT_EQ(got->second[3], i);
  }
  {
    std::lock_guard<std::mutex> hold(stream.lock);
    EXPECT_EQ(stream.madeOn, std::this_thread::get_id());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(worker.rounds(), before) << "the worker was woken for packets already sent";

  // The worker in a round: the caller does not wait for it.
  whileInARound(worker, [&] {
    stream.packets = 1;
    EXPECT_FALSE(worker.sendAudioNow());
  });
  worker.wake();
  const auto got = peer.receive(2000);
  ASSERT_TRUE(got.has_value()) << "the woken worker sent the packet";
  EXPECT_EQ(got->second[3], 4);

  ASSERT_TRUE(settles(worker));
  before = worker.rounds();
  stream.timer = true;
  stream.packets = 1;
  ASSERT_TRUE(worker.sendAudioNow());
  EXPECT_TRUE(waitUntil([&] { return worker.rounds() > before; }, 2000)) << "the stream's timer woke nobody";
  stream.timer = false;
}

// While the audio lines' thread pulls the audio socket at each of its
// rounds, the datagrams are received on that thread and the worker sleeps
// through them. A pull that finds the worker in a round wakes it to read
// them at once; when the pulls stop, the worker watches the socket again.
TEST_F(MediaWorkerTest, AudioPulledEachRoundIsReceivedOnThePullersThreadWhileTheWorkerSleeps) {
  CUDPSocketThread& worker = makeWorker();
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  const uint16_t port = portOf(worker.ports().localAudio);
  const auto packet = [](int i) { return Bytes{0x80, 0x00, 0x00, uint8_t(i), 0, 0, 0, 0, 0, 0, 0, 1}; };
  const auto take = [&]() -> std::optional<Bytes> {
    Bytes data(64);
    sockaddr_in from{};
    size_t len = 0;
    if (!session->getIncomingData(from, data.data(), data.size(), len)) return std::nullopt;
    data.resize(len);
    return data;
  };

  // The first pull: the worker, still waiting on the socket, reads the
  // next datagram itself and then leaves the socket to the pulls.
  ASSERT_TRUE(worker.receiveAudioNow());
  peer.sendTo(port, packet(0));
  ASSERT_TRUE(waitIncoming(session, 2000));

  // A loaded machine may hold this thread up past the pulls' time; the
  // worker then rightly serves the socket once more. Such late pulls are
  // counted, not timed.
  int latePulls = 0;
  auto lastPull = std::chrono::steady_clock::now();
  const auto pull = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastPull >= std::chrono::milliseconds(CUDPSocketThread::kAudioPullFreshMs)) ++latePulls;
    lastPull = now;
    return worker.receiveAudioNow();
  };
  // What a pull received; after a late pull the worker may have read it.
  const auto pullAndTake = [&]() -> std::optional<Bytes> {
    const int lateBefore = latePulls;
    std::optional<Bytes> got = pull() ? take() : std::nullopt;
    if (!got && latePulls > lateBefore) got = waitIncoming(session, 2000);
    return got;
  };
  const uint64_t before = worker.rounds();
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    // On loopback a datagram is in the socket when sendto returns.
    peer.sendTo(port, packet(i));
    EXPECT_EQ(pullAndTake(), packet(i)) << "received by the pull";
  }
  // A datagram too long is dropped; the one behind it comes in the same pull.
  peer.sendTo(port, Bytes(4097, 0x11));
  peer.sendTo(port, packet(11));
  EXPECT_EQ(pullAndTake(), packet(11)) << "left for the next round";
  // 11 packets; a look when the first pull's time ran out at most.
  EXPECT_LE(worker.rounds(), before + 2 + 2 * latePulls) << "the worker woke for the pulled packets";

  // A pull that finds the worker in a round leaves the packet to it, and
  // the worker reads it at once, though it does not watch the socket.
  whileInARound(worker, [&] {
    peer.sendTo(port, packet(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(worker.receiveAudioNow());
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitIncoming(session, 2000), packet(20));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(CUDPSocketThread::kAudioPullFreshMs / 2))
      << "read only when the pulls' time ran out";

  // No more pulls: the worker serves the socket again.
  std::this_thread::sleep_for(std::chrono::milliseconds(CUDPSocketThread::kAudioPullFreshMs + 50));
  const uint64_t idle = worker.rounds();
  peer.sendTo(port, packet(30));
  EXPECT_EQ(waitIncoming(session, 2000), packet(30));
  EXPECT_GT(worker.rounds(), idle);
}

// A call's pulls, one every 20 ms: the worker sleeps through them all, not
// waking to look whether they still come (it did every kAudioPullFreshMs).
// A gap between pulls of half that time, which a loaded machine may make,
// may let it look once: such gaps are counted, not timed. A pull happens
// somewhere between the readings of the clock on either side of it, so a
// gap is counted from the reading before the pull to the reading after the
// next one: never shorter than the worker saw it.
TEST_F(MediaWorkerTest, PullsThatKeepComingLetTheWorkerSleepThroughThem) {
  CUDPSocketThread& worker = makeWorker();
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  const uint16_t port = portOf(worker.ports().localAudio);
  const Bytes packet{0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_TRUE(worker.receiveAudioNow());
  peer.sendTo(port, packet);
  ASSERT_TRUE(waitIncoming(session, 2000));
  using Clock = std::chrono::steady_clock;
  constexpr auto kLate = std::chrono::milliseconds(CUDPSocketThread::kAudioPullFreshMs / 2);
  // The last pull began no earlier than this.
  auto lastPullFrom = Clock::now();
  // The worker's round for that datagram leaves the socket to the pulls.
  ASSERT_TRUE(waitUntil(
      [&] {
        lastPullFrom = Clock::now();
        return worker.receiveAudioNow();
      },
      2000));

  int latePulls = 0;
  const uint64_t before = worker.rounds();
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a packet's pace
    peer.sendTo(port, packet);
    const auto pullFrom = Clock::now();
    const bool pulled = worker.receiveAudioNow();
    if (Clock::now() - lastPullFrom >= kLate) ++latePulls;
    lastPullFrom = pullFrom;
    if (pulled) {
      EXPECT_TRUE(session->hasIncomingData()) << "pull " << i;
    }
    while (waitIncoming(session, 0)) {
    }
  }
  const uint64_t rounds = worker.rounds();
  // Held up after the last pull, the test may find the worker looked.
  if (Clock::now() - lastPullFrom >= kLate) ++latePulls;
  // One more: the round of the first datagram may still have been
  // counting when `before` was read (the fault woke it six times here).
  EXPECT_LE(rounds, before + 1 + 2 * static_cast<uint64_t>(latePulls))
      << "the worker woke while the pulls came (" << latePulls << " late)";
}

// New sockets: the worker leaves the closed descriptors and waits on the
// new ones.
TEST_F(MediaWorkerTest, WaitsOnTheNewSocketsAfterARebind) {
  CUDPSocketThread& worker = makeWorker();
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker.rebindSockets(0, 0));
    ASSERT_TRUE(settles(worker));
    peer.sendTo(portOf(worker.ports().localAudio), {'r', static_cast<uint8_t>(i)});
    const auto got = waitIncoming(session, 2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Bytes{'r', static_cast<uint8_t>(i)}));
  }
}

TEST_F(MediaWorkerTest, DropsDatagramsOver4096BytesAndGoesOn) {
  CUDPSocketThread& worker = makeWorker();
  const uint16_t workerPort = portOf(worker.ports().localAudio);
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  peer.sendTo(workerPort, Bytes(4097, 0x11));
  peer.sendTo(workerPort, Bytes(2048, 0x22));  // a media queue slot's size
  const auto got = waitIncoming(session, 2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(2048, 0x22));
  EXPECT_FALSE(session->hasIncomingData());
}

TEST_F(MediaWorkerTest, RebindToZeroMovesBothSocketsToNewPorts) {
  CUDPSocketThread& worker = makeWorker();
  const MediaPorts before = worker.ports();
  ASSERT_TRUE(worker.rebindSockets(0, 0));
  const MediaPorts after = worker.ports();
  EXPECT_NE(after.localAudio, before.localAudio);
  EXPECT_NE(after.localVideo, before.localVideo);
  EXPECT_EQ(after.externalAudio, after.localAudio);
  EXPECT_EQ(after.externalVideo, after.localVideo);

  // The new audio socket carries the media.
  Peer peer;
  CUDPSession* session = addSession(peer.port(), false);
  peer.sendTo(portOf(after.localAudio), {'a'});
  EXPECT_TRUE(waitIncoming(session, 2000));

  // Asking for the ports it already has keeps them.
  EXPECT_TRUE(worker.rebindSockets(portOf(after.localAudio), portOf(after.localVideo)));
  EXPECT_EQ(worker.ports().localAudio, after.localAudio);
}

TEST_F(MediaWorkerTest, RebindToAPortInUseFailsAndKeepsTheOldSockets) {
  CUDPSocketThread& worker = makeWorker();
  const MediaPorts before = worker.ports();
  Peer holder;  // holds the port, without SO_REUSEADDR
  ASSERT_TRUE(holder.bound());

  const std::pair<uint16_t, uint16_t> requests[] = {{holder.port(), 0}, {0, holder.port()}};
  for (const auto& [audio, video] : requests) {
    EXPECT_FALSE(worker.rebindSockets(audio, video));
    const MediaPorts now = worker.ports();
    EXPECT_EQ(now.localAudio, before.localAudio);
    EXPECT_EQ(now.localVideo, before.localVideo);
    EXPECT_EQ(now.externalAudio, before.externalAudio);
    EXPECT_EQ(now.externalVideo, before.externalVideo);
  }

  // The old sockets still carry media both ways.
  Peer audioPeer, videoPeer;
  CUDPSession* audio = addSession(audioPeer.port(), false);
  CUDPSession* video = addSession(videoPeer.port(), true);
  audioPeer.sendTo(portOf(before.localAudio), {'a'});
  videoPeer.sendTo(portOf(before.localVideo), {'v'});
  EXPECT_TRUE(waitIncoming(audio, 2000));
  EXPECT_TRUE(waitIncoming(video, 2000));
  const Bytes out{'o', 'k'};
  ASSERT_TRUE(video->addOutgoingData(out.data(), out.size()));
  const auto got = videoPeer.receive(2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, portOf(before.localVideo));
}

TEST_F(MediaWorkerTest, LearnsBothExternalPortsFromAStunServer) {
  FakeStunServer server;
  const std::string texts[] = {server.text(), "localhost:" + std::to_string(server.port())};
  CUDPSocketThread& worker = makeWorker();
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    server.clear();
    const MediaPorts before = worker.ports();
    worker.setStunServer(text);
    const MediaPorts p = worker.ports();
    EXPECT_EQ(p.externalAudio, "40000");
    EXPECT_EQ(p.externalVideo, "40002");
    EXPECT_EQ(p.localAudio, before.localAudio);
    EXPECT_EQ(p.localVideo, before.localVideo);

    // One binding request from each socket, the audio one first.
    const auto got = server.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].fromPort, portOf(p.localAudio));
    EXPECT_EQ(got[1].fromPort, portOf(p.localVideo));
    for (const auto& r : got) {
      ASSERT_EQ(r.data.size(), 28u);
      EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 4), (Bytes{0, 1, 0, 8}));
      EXPECT_EQ(Bytes(r.data.begin() + 20, r.data.end()), (Bytes{0, 3, 0, 4, 0, 0, 0, 0}));
    }
    EXPECT_NE(Bytes(got[0].data.begin() + 4, got[0].data.begin() + 20),
              Bytes(got[1].data.begin() + 4, got[1].data.begin() + 20));
    // The next server text makes the next query start fresh on the server.
    worker.setStunServer("");
    EXPECT_EQ(worker.ports().externalAudio, worker.ports().localAudio);
  }
}

// New ports with a STUN server that has gone silent: the exchange waits
// its seconds on the worker, not on the caller of the rebind, and media
// keeps flowing on the new socket meanwhile.
TEST_F(MediaWorkerTest, RebindDoesNotWaitForASilentStunServer) {
  FakeStunServer server;
  CUDPSocketThread& worker = makeWorker();
  worker.setStunServer(server.text());
  ASSERT_EQ(worker.ports().externalAudio, "40000");
  server.setSilent(true);
  server.clear();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.rebindSockets(0, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  const uint16_t audioPort = portOf(worker.ports().localAudio);
  // The new audio socket asks the server, from the worker.
  bool asked = false;
  for (int i = 0; i < 200 && !asked; ++i) {
    asked = server.requestsFrom(audioPort) > 0;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(asked);
  // The worker asks again for a few seconds: it stops while the server is
  // still there, or its retries would go to a closed port that another
  // test running beside this one may hold by then.
  worker.stopAndJoin();
}

TEST_F(MediaWorkerTest, IgnoresAnAnswerWithAnotherTransactionId) {
  FakeStunServer server(FakeStunServer::Mode::WrongIdFirst);
  CUDPSocketThread& worker = makeWorker();
  worker.setStunServer(server.text());
  EXPECT_EQ(worker.ports().externalAudio, "40000");
  EXPECT_EQ(worker.ports().externalVideo, "40002");
}

TEST_F(MediaWorkerTest, UnresolvableServerChangesNothing) {
  CUDPSocketThread& worker = makeWorker();
  const MediaPorts before = worker.ports();
  for (const char* text : {"no-such-host.invalid", "127.0.0.1:0", "127.0.0.1:70000",
                           "127.0.0.1:x", "127.0.0.1:"}) {
    worker.setStunServer(text);
    EXPECT_EQ(worker.ports().externalAudio, before.externalAudio) << text;
    EXPECT_EQ(worker.ports().externalVideo, before.externalVideo) << text;
  }
}

// Takes about 3 s: the audio query waits its full time.
TEST_F(MediaWorkerTest, AnswerFromAnotherPortIsNotTakenButDispatchedAsMedia) {
  FakeStunServer server(FakeStunServer::Mode::FromOtherPort);
  CUDPSocketThread& worker = makeWorker();
  const MediaPorts before = worker.ports();
  CUDPSession* session = addSession(server.otherPort(), false);

  const auto start = std::chrono::steady_clock::now();
  worker.setStunServer(server.text());
  const auto took = std::chrono::steady_clock::now() - start;

  const MediaPorts after = worker.ports();
  EXPECT_EQ(after.externalAudio, before.externalAudio);
  EXPECT_EQ(after.externalVideo, before.externalVideo);
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
  // A new request every 500 ms; the video socket was never asked.
  EXPECT_GE(server.requestsFrom(portOf(before.localAudio)), 5);
  EXPECT_EQ(server.requestsFrom(portOf(before.localVideo)), 0);
  // The answers reached the session whose peer sent them.
  const auto got = waitIncoming(session, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 32u);
}

// Takes about 3 s: the video query waits its full time.
TEST_F(MediaWorkerTest, SilentVideoQueryGivesExternalVideoPortZero) {
  FakeStunServer server(FakeStunServer::Mode::FirstSenderOnly);
  CUDPSocketThread& worker = makeWorker();
  const MediaPorts before = worker.ports();
  worker.setStunServer(server.text());
  const MediaPorts after = worker.ports();
  EXPECT_EQ(after.externalAudio, "40000");
  EXPECT_EQ(after.externalVideo, "0");
  EXPECT_EQ(after.localVideo, before.localVideo);
}

TEST_F(MediaWorkerTest, KeepAlivePingGoesToTheServerFromBothSocketsEvery10s) {
  FakeStunServer server;
  qx::ManualClock& clock = m_clock;
  CUDPSocketThread& worker = makeWorker(&clock, false);
  worker.setStunServer(server.text());
  ASSERT_EQ(worker.ports().externalAudio, "40000");
  const uint16_t audio = portOf(worker.ports().localAudio);
  const uint16_t video = portOf(worker.ports().localVideo);
  ASSERT_TRUE(worker.start());

  const auto pinged = [&] { return server.count(audio, kPing) >= 1 && server.count(video, kPing) >= 1; };
  // The loop arms the timer on its first round; step until it fires.
  bool first = false;
  for (int i = 0; i < 5 && !first; ++i) {
    clock.advance(CUDPSocketThread::kKeepAliveMs);
    first = waitUntil(pinged, 500);
  }
  ASSERT_TRUE(first);

  // After a ping the next one is due 10 s later, not before.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.clear();
  clock.advance(CUDPSocketThread::kKeepAliveMs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(server.count(audio, kPing), 0);
  EXPECT_EQ(server.count(video, kPing), 0);
  clock.advance(1);
  EXPECT_TRUE(waitUntil(pinged, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.count(audio, kPing), 1);
  EXPECT_EQ(server.count(video, kPing), 1);

  // Clearing the server text keeps the binding of the last server open.
  worker.setStunServer("");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.clear();
  clock.advance(CUDPSocketThread::kKeepAliveMs);
  EXPECT_TRUE(waitUntil(pinged, 2000));
}

// Without a STUN server the keep-alive has nowhere to go: the worker arms
// no timer for it and sleeps through its 10 s beats (on the hand-moved
// clock a timer of its would make it look every millisecond).
TEST_F(MediaWorkerTest, NoStunServerNoKeepAliveTimer) {
  qx::ManualClock& clock = m_clock;
  CUDPSocketThread& worker = makeWorker(&clock, false);
  worker.setStunServer("");
  ASSERT_FALSE(worker.ports().externalAudio.empty());  // the discovery is done
  ASSERT_TRUE(worker.start());
  for (int beat = 0; beat < 3; ++beat) {
    SCOPED_TRACE(beat);
    ASSERT_TRUE(settles(worker));
    clock.advance(CUDPSocketThread::kKeepAliveMs);
  }
  EXPECT_TRUE(settles(worker));
}

TEST_F(MediaWorkerTest, DeliversQueuedCallbacksOnTheWorkerThread) {
  makeWorker();
  std::atomic<bool> ran{false};
  std::thread::id where;
  int user = 0;
  callbackQueue().post(&user, [&] {
    where = std::this_thread::get_id();
    ran = true;
  });
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }, 2000));
  EXPECT_NE(where, std::this_thread::get_id());
}

// ---- CCallbackQueue ----

TEST(CallbackQueueTest, DeliversInOrderAndPurgesOneUser) {
  CCallbackQueue queue;
  int a = 0, b = 0;
  std::vector<std::string> calls;
  queue.post(&a, [&] { calls.push_back("a1"); });
  queue.post(&b, [&] { calls.push_back("b1"); });
  queue.post(&a, [&] { throw std::runtime_error("boom"); });
  queue.post(&a, [&] { calls.push_back("a2"); });
  queue.deliver();
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a2"}));

  calls.clear();
  queue.post(&a, [&] { calls.push_back("a3"); });
  queue.post(&b, [&] { calls.push_back("b2"); });
  queue.purge(&a);
  queue.deliver();
  EXPECT_EQ(calls, (std::vector<std::string>{"b2"}));
  queue.deliver();
  EXPECT_EQ(calls.size(), 1u);
}

TEST(CallbackQueueTest, PurgeInsideADeliveryDropsTheRestOfThatUsersCalls) {
  CCallbackQueue queue;
  int a = 0, b = 0;
  std::vector<std::string> calls;
  queue.post(&a, [&] {
    calls.push_back("a1");
    queue.purge(&a);  // the session deletes itself from its own callback
    queue.post(&b, [&] { calls.push_back("b-late"); });
  });
  queue.post(&a, [&] { calls.push_back("a2"); });
  queue.post(&b, [&] { calls.push_back("b1"); });
  queue.deliver();
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1"}));
  queue.deliver();
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "b-late"}));
}

TEST(CallbackQueueTest, PurgeWaitsForADeliveryInProgress) {
  CCallbackQueue queue;
  int a = 0;
  std::atomic<bool> started{false}, finished{false};
  queue.post(&a, [&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread deliverer([&] { queue.deliver(); });
  ASSERT_TRUE(waitUntil([&] { return started.load(); }, 2000));
  queue.purge(&a);
  EXPECT_TRUE(finished.load());
  deliverer.join();
}

// ---- Exports ----

class WorkerExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(startMediaWorker()); }
  void TearDown() override {
    stopMediaWorker();
    CTransportSettings::reset();
  }
};

TEST_F(WorkerExportsTest, RefusesBadPortTextsAndChangesNothing) {
  const std::string audio = rtpGetLocalRTPPort();
  const std::string video = rtpGetLocalRTPVideoPort();
  ASSERT_TRUE(isDecimalPort(audio));
  const std::pair<const char*, const char*> refused[] = {
      {nullptr, "0"}, {"0", nullptr}, {"", "5000"}, {"5000", ""}, {"abc", "0"},
      {"0", "12x"}, {"65536", "0"}, {"0", "99999999999999999999"}, {"-1", "0"}, {" 1", "0"},
  };
  for (const auto& [a, v] : refused) {
    EXPECT_FALSE(sipSetLocalRTPPort(a, v)) << (a ? a : "null") << " " << (v ? v : "null");
    EXPECT_EQ(rtpGetLocalRTPPort(), audio);
    EXPECT_EQ(rtpGetLocalRTPVideoPort(), video);
  }
}

TEST_F(WorkerExportsTest, RebindsThroughTheExportAndPublishesThePorts) {
  const std::string audio = rtpGetLocalRTPPort();
  ASSERT_TRUE(sipSetLocalRTPPort("0", "0"));
  const char* local = rtpGetLocalRTPPort();
  const char* localVideo = rtpGetLocalRTPVideoPort();
  const char* external = rtpGetExternalRTPPort();
  const char* externalVideo = rtpGetExternalRTPVideoPort();
  // Each getter has its own text; all stay valid together.
  EXPECT_NE(std::string(local), audio);
  EXPECT_TRUE(isDecimalPort(local));
  EXPECT_TRUE(isDecimalPort(localVideo));
  EXPECT_STREQ(external, local);
  EXPECT_STREQ(externalVideo, localVideo);

  Peer holder;
  EXPECT_FALSE(sipSetLocalRTPPort(std::to_string(holder.port()).c_str(), "0"));
  EXPECT_STREQ(rtpGetLocalRTPPort(), local);
}

TEST_F(WorkerExportsTest, TracesThePortsItSets) {
  tesmar::testing::TraceCapture capture;
  ASSERT_TRUE(sipSetLocalRTPPort("0", "0"));
  EXPECT_EQ(capture.countNested("Setting local audio port to: '0'"), 1);
  EXPECT_EQ(capture.countNested("Setting local video port to: '0'"), 1);
}

TEST_F(WorkerExportsTest, StunServerTextEmptyOrTooLong) {
  const std::string audio = rtpGetLocalRTPPort();
  rtpSetSTUNServerAddress("");
  EXPECT_STREQ(rtpGetExternalRTPPort(), audio.c_str());
  EXPECT_STREQ(rtpGetExternalRTPVideoPort(), rtpGetLocalRTPVideoPort());
  rtpSetSTUNServerAddress(nullptr);
  EXPECT_STREQ(rtpGetExternalRTPPort(), audio.c_str());

  // Refused at once: no discovery runs against it.
  FakeStunServer server;
  const std::string tooLong = server.text() + std::string(256, ' ');
  rtpSetSTUNServerAddress(tooLong.c_str());
  EXPECT_STREQ(rtpGetExternalRTPPort(), audio.c_str());
  EXPECT_TRUE(server.received().empty());

  rtpSetSTUNServerAddress(server.text().c_str());
  EXPECT_STREQ(rtpGetExternalRTPPort(), "40000");
  EXPECT_STREQ(rtpGetLocalRTPPort(), audio.c_str());
}

TEST_F(WorkerExportsTest, TunnelModeFollowsBothTexts) {
  rtpSetTunnelServerAddressAndPort("tunnel.example", "8080");
  EXPECT_TRUE(CTransportSettings::tunnelMode());
  rtpSetTunnelServerAddressAndPort("tunnel.example", nullptr);
  EXPECT_FALSE(CTransportSettings::tunnelMode());
  rtpSetTunnelServerAddressAndPort(std::string(300, 'h').c_str(), "8080");
  std::string host;
  uint16_t port = 0;
  EXPECT_TRUE(CTransportSettings::tunnelServer(host, port));
  EXPECT_EQ(host.size(), 255u);
  rtpSetTunnelServerAddressAndPort(nullptr, nullptr);
  EXPECT_FALSE(CTransportSettings::tunnelMode());
}

TEST(WorkerExportsNoWorkerTest, AnswerEmptyAndFalseWithoutAWorker) {
  ASSERT_TRUE(startMediaWorker());
  EXPECT_NE(mediaWorker(), nullptr);
  stopMediaWorker();
  EXPECT_EQ(mediaWorker(), nullptr);
  EXPECT_FALSE(sipSetLocalRTPPort("0", "0"));
  EXPECT_STREQ(rtpGetLocalRTPPort(), "");
  EXPECT_STREQ(rtpGetLocalRTPVideoPort(), "");
  EXPECT_STREQ(rtpGetExternalRTPPort(), "");
  EXPECT_STREQ(rtpGetExternalRTPVideoPort(), "");
  rtpSetSTUNServerAddress("127.0.0.1");
  stopMediaWorker();  // a second stop is harmless
}

}  // namespace
