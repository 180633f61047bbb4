#include "tesmar/media_worker.h"

#include <arpa/inet.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/net.h"
#include "shared/stun.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"
#include "shared/worker_singleton.h"

namespace tesmar {

namespace {

constexpr size_t kMaxDatagram = 4096;
constexpr size_t kBufferSize = 4104;
constexpr uint16_t kDefaultStunPort = 3478;
constexpr size_t kMaxText = 255;
// A flood must not keep a round from sending.
constexpr int kMaxReceivesPerRound = 1000;
// A round that took this many datagrams is followed by the minimum gap.
constexpr int kBusyRound = 8;
// What the worker waits on: the audio and the video socket, their tunnels,
// and the audio pulls' timer.
constexpr int kWaitFds = 5;
constexpr int kPullTimerFd = 4;

bool parsePort(const std::string& text, uint16_t& port) { return qx::parsePortText(text.c_str(), port); }

}  // namespace

struct CUDPSocketThread::State {
  explicit State(qx::Clock* c) : clock(c != nullptr ? c : &qx::systemClock()) {}

  qx::Clock* clock;

  // Under the thread lock.
  std::unique_ptr<CUDPSocket> audio;
  std::unique_ptr<CUDPSocket> video;
  CUDPSessions audioSessions;
  CUDPSessions videoSessions;
  unsigned long receiveWaitMs = 0;  // what the sockets wait outside STUN queries
  bool keepAliveArmed = false;
  int64_t keepAliveAtMs = 0;
  sockaddr_in stunAddress{};
  bool stunAddressSet = false;
  bool discoveryDone = false;
  // The last pull of the audio socket by the lines' thread (monotonic ms).
  bool audioPulled = false;
  int64_t audioPulledAtMs = 0;
  // Wakes the worker when the pulls stop: each pull that finds it due
  // within half the pulls' time pushes it on, so while they come it never
  // fires and the worker sleeps through the call. -1: none could be made;
  // the worker then looks every kAudioPullFreshMs.
  int pullTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  int64_t pullTimerDueMs = 0;
  // Where datagrams are received, by the worker or a pull.
  std::unique_ptr<char[]> buffer{new char[kBufferSize]};
  // Where a batch of them is received (each with room for a zero byte):
  // 99 calls' packets of a round in about 7 receives. A slot's page is
  // resident only once that many datagrams waited at once.
  static constexpr size_t kBatch = CUDPSocket::kMostWaiting;
  std::unique_ptr<char[]> batch{new char[kBatch * (kMaxDatagram + 1)]};
  CUDPSocket::Received batchInfo[kBatch];

  // Texts shared with other threads.
  mutable std::mutex textLock;
  MediaPorts ports;
  std::string stunServer;
  std::string externalAddress;
  std::string tunnelAddress, tunnelPort;

  ~State() {
    if (pullTimer >= 0) ::close(pullTimer);
  }
  // Arms the pull timer to fire at dueMs (monotonic); thread lock held.
  void armPullTimer(int64_t nowMs, int64_t dueMs) {
    if (pullTimer < 0) return;
    const int64_t ms = std::max<int64_t>(1, dueMs - nowMs);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (::timerfd_settime(pullTimer, 0, &spec, nullptr) == 0) pullTimerDueMs = nowMs + ms;
  }
};

namespace {

}  // namespace

CUDPSocketThread::CUDPSocketThread(qx::Clock* clock) : m_state(std::make_unique<State>(clock)) {
  m_state->audioSessions.setServer(this);
  m_state->videoSessions.setServer(this);
  m_state->audio = std::make_unique<CUDPSocket>(true, m_state->clock);
  m_state->video = std::make_unique<CUDPSocket>(false, m_state->clock);
  rebindSockets(0, 0);
}

CUDPSocketThread::~CUDPSocketThread() {
  stopAndJoin();
  // The session lists delete the sessions still in them; the sockets close.
}

bool CUDPSocketThread::rebindSockets(uint16_t audioPort, uint16_t videoPort) {
  CCriticalSectionLock lock(&m_threadLock);
  State& s = *m_state;
  // A socket already on the asked port stays: a new one could not bind
  // there while the old one holds it.
  const auto keeps = [](const std::unique_ptr<CUDPSocket>& socket, uint16_t port) {
    return port != 0 && socket->isValid() && socket->localPort() == port;
  };
  std::unique_ptr<CUDPSocket> audio, video;
  if (!keeps(s.audio, audioPort)) {
    audio = std::make_unique<CUDPSocket>(true, s.clock);
    if (!audio->bindToLocalAddr(audioPort)) {
      CTraces t("CUDPSocketThread::rebindSockets()");
      t.trace("Cannot bind the audio socket to port %u; the old one stays.", audioPort);
      return false;
    }
  }
  if (!keeps(s.video, videoPort)) {
    video = std::make_unique<CUDPSocket>(false, s.clock);
    if (!video->bindToLocalAddr(videoPort)) {
      CTraces t("CUDPSocketThread::rebindSockets()");
      t.trace("Cannot bind the video socket to port %u; the old one stays.", videoPort);
      return false;
    }
  }
  if (audio) {
    audio->setTimeout(s.receiveWaitMs);
    s.audio = std::move(audio);
  }
  if (video) {
    video->setTimeout(s.receiveWaitMs);
    s.video = std::move(video);
  }
  // The worker may be waiting on the descriptors just closed.
  wake();
  {
    std::lock_guard<std::mutex> texts(s.textLock);
    s.ports.localAudio = s.audio->localPortText();
    s.ports.localVideo = s.video->localPortText();
  }
  bool stun = false;
  {
    std::lock_guard<std::mutex> texts(s.textLock);
    stun = !s.stunServer.empty();
  }
  if (stun && isStarted() && !isFinished()) {
    m_discoveryDue.store(true);
    wake();
  } else {
    discoverExternalAddress();
  }
  return true;
}

void CUDPSocketThread::setStunServer(const std::string& server) {
  {
    std::lock_guard<std::mutex> texts(m_state->textLock);
    m_state->stunServer = server.substr(0, kMaxText);
  }
  discoverExternalAddress();
}

void CUDPSocketThread::setTunnelServer(const std::string& address, const std::string& port) {
  const std::string a = address.substr(0, kMaxText);
  const std::string p = port.substr(0, kMaxText);
  {
    std::lock_guard<std::mutex> texts(m_state->textLock);
    m_state->tunnelAddress = a;
    m_state->tunnelPort = p;
  }
  CTransportSettings::setTunnelServer(a, p);
  // Tunnel mode changes what the worker waits on.
  wake();
}

MediaPorts CUDPSocketThread::ports() const {
  std::lock_guard<std::mutex> texts(m_state->textLock);
  return m_state->ports;
}

void CUDPSocketThread::addStreamSession(CUDPSession* session, bool video) {
  CCriticalSectionLock lock(&m_threadLock);
  (video ? m_state->videoSessions : m_state->audioSessions).addSession(session);
  wake();
}

void CUDPSocketThread::removeStreamSession(CUDPSession* session) {
  CCriticalSectionLock lock(&m_threadLock);
  m_state->audioSessions.removeSession(session);
  m_state->videoSessions.removeSession(session);
  wake();
}

bool CUDPSocketThread::discoverExternalAddress() {
  CTraces scope("CUDPSocketThread::discoverExternalAddress()");
  State& s = *m_state;
  std::string server, externalText;
  {
    std::lock_guard<std::mutex> texts(s.textLock);
    server = s.stunServer;
    externalText = s.externalAddress;
  }

  if (server.empty()) {
    CCriticalSectionLock lock(&m_threadLock);
    // The host's own address; it only tells that there is one.
    in_addr own{};
    if (externalText.empty() || !qx::parseDottedIPv4(externalText.c_str(), own)) {
      sockaddr_in resolved{};
      own = !externalText.empty() && qx::resolveIPv4(externalText.c_str(), 0, resolved)
                ? resolved.sin_addr
                : qx::primaryLocalAddress();
    }
    if (own.s_addr == 0) return false;
    std::lock_guard<std::mutex> texts(s.textLock);
    s.externalAddress = qx::dottedIPv4(own);
    s.ports.localAudio = s.audio->localPortText();
    s.ports.externalAudio = s.ports.localAudio;
    s.ports.localVideo = s.video->localPortText();
    s.ports.externalVideo = s.ports.localVideo;
    s.discoveryDone = true;
    wake();  // the keep-alive timer starts
    return true;
  }

  std::string host = server;
  uint16_t port = kDefaultStunPort;
  bool portValid = true;
  const size_t colon = server.find(':');
  if (colon != std::string::npos) {
    host = server.substr(0, colon);
    portValid = parsePort(server.substr(colon + 1), port);
  }
  // Resolved before the lock: a name lookup may take long.
  sockaddr_in address{};
  const bool resolved = portValid && qx::resolveIPv4(host.c_str(), port, address);

  CCriticalSectionLock lock(&m_threadLock);
  s.stunAddress = resolved ? address : sockaddr_in{};
  s.stunAddressSet = resolved;
  if (!resolved) {
    scope.trace("Cannot resolve the STUN server '%s'.", server.c_str());
    return false;
  }

  // Datagrams that are no answer are media: they go to the streams, and
  // what the streams queue goes out.
  auto mediaOf = [](CUDPSocket& socket, CUDPSessions& sessions) {
    return [&socket, &sessions](const sockaddr_in& from, char* data, size_t length) {
      sessions.dispatchIncomingData(&from, reinterpret_cast<const unsigned char*>(data), length);
      sessions.dispatchOutgoingData(&socket);
    };
  };
  StunQueryResult audio;
  if (!queryStunServer(*s.audio, s.stunAddress, *s.clock, kStunQueryMs, kStunAttemptMs, s.receiveWaitMs,
                       mediaOf(*s.audio, s.audioSessions), audio) ||
      audio.externalAddress.s_addr == 0) {
    scope.trace("No answer from the STUN server '%s'.", server.c_str());
    return false;
  }
  {
    std::lock_guard<std::mutex> texts(s.textLock);
    s.externalAddress = qx::dottedIPv4(audio.externalAddress);
    s.ports.externalAudio = std::to_string(audio.externalPort);
    s.ports.localAudio = std::to_string(audio.localPort);
  }
  s.discoveryDone = true;
  wake();  // the keep-alive timer starts

  StunQueryResult video;
  const bool videoAnswered = queryStunServer(*s.video, s.stunAddress, *s.clock, kStunQueryMs, kStunAttemptMs,
                                             s.receiveWaitMs, mediaOf(*s.video, s.videoSessions), video);
  std::lock_guard<std::mutex> texts(s.textLock);
  s.ports.externalVideo = videoAnswered ? std::to_string(video.externalPort) : "0";
  s.ports.localVideo = std::to_string(video.localPort);
  return true;
}

int64_t CUDPSocketThread::keepAliveDueInMs() const {
  const State& s = *m_state;
  // Without a STUN server there is no binding to keep open: no timer, so
  // an idle worker sleeps until a socket or a caller wakes it.
  if (!s.discoveryDone || s.stunAddress.sin_family != AF_INET) return -1;
  // Not armed yet: the next round arms it.
  if (!s.keepAliveArmed) return 0;
  return std::max<int64_t>(0, s.keepAliveAtMs - s.clock->nowMs());
}

bool CUDPSocketThread::sendAudioNow() {
  std::unique_lock<CCriticalSection> lock(m_threadLock, std::try_to_lock);
  if (!lock.owns_lock() || CTransportSettings::tunnelMode()) return false;
  State& s = *m_state;
  s.audioSessions.dispatchOutgoingData(s.audio.get());
  if (s.audioSessions.dueInMs() >= 0) wake();
  return true;
}

int CUDPSocketThread::receiveInto(CUDPSocket& socket, CUDPSessions& sessions, int limit) {
  // More than one: the datagrams waiting are read in batches, and a batch
  // that comes back short ends it without another call to find the socket
  // empty (a pull a packet took two receives before).
  if (limit > 1 && !CTransportSettings::tunnelMode()) return receiveWaitingInto(socket, sessions, limit);
  char* buffer = m_state->buffer.get();
  int received = 0;
  // A dropped datagram counts against the limit but does not end the
  // batch: the ones behind it are read now, not a round later.
  for (int i = 0; i < limit; ++i) {
    sockaddr_in from{};
    size_t len = kMaxDatagram;
    if (!socket.recvFrom(&from, buffer, &len)) {
      if (socket.droppedLast()) continue;
      break;
    }
    ++received;
    buffer[len] = '\0';
    sessions.dispatchIncomingData(&from, reinterpret_cast<const unsigned char*>(buffer), len);
  }
  return received;
}

int CUDPSocketThread::receiveWaitingInto(CUDPSocket& socket, CUDPSessions& sessions, int limit) {
  State& s = *m_state;
  constexpr size_t kStride = kMaxDatagram + 1;
  int received = 0, taken = 0;
  while (taken < limit) {
    const size_t want = std::min<size_t>(State::kBatch, static_cast<size_t>(limit - taken));
    const size_t got = socket.receiveWaiting(s.batch.get(), kStride, kMaxDatagram, s.batchInfo, want);
    if (got == 0) {
      // An error took something off: more may be waiting.
      if (!socket.droppedLast()) break;
      ++taken;
      continue;
    }
    taken += static_cast<int>(got);
    for (size_t i = 0; i < got; ++i) {
      const CUDPSocket::Received& d = s.batchInfo[i];
      if (d.dropped) continue;
      char* datagram = s.batch.get() + i * kStride;
      datagram[d.len] = '\0';
      ++received;
      sessions.dispatchIncomingData(&d.from, reinterpret_cast<const unsigned char*>(datagram), d.len);
    }
    if (got < want) break;
  }
  return received;
}

bool CUDPSocketThread::receiveAudioNow() {
  std::unique_lock<CCriticalSection> lock(m_threadLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    m_audioPullMissed.store(true);
    wake();
    return false;
  }
  if (CTransportSettings::tunnelMode()) return false;
  State& s = *m_state;
  const int64_t now = qx::monotonicMs();
  if (!s.audioPulled || s.pullTimerDueMs - now < kAudioPullFreshMs / 2) s.armPullTimer(now, now + kAudioPullFreshMs);
  s.audioPulled = true;
  s.audioPulledAtMs = now;
  // The streams work on what arrived (their process() runs as their
  // queues are served) and send what they queued.
  if (receiveInto(*s.audio, s.audioSessions, kMaxReceivesPerRound) > 0) {
    s.audioSessions.dispatchOutgoingData(s.audio.get());
    if (s.audioSessions.dueInMs() >= 0) wake();
  }
  return true;
}

void CUDPSocketThread::run() {
  CTraces scope("CUDPSocketThread::run()");
  State& s = *m_state;
  {
    CCriticalSectionLock lock(&m_threadLock);
    // The loop waits for the sockets itself; receiving never blocks.
    s.receiveWaitMs = 0;
    s.audio->setTimeout(s.receiveWaitMs);
    s.video->setTimeout(s.receiveWaitMs);
  }
  callbackQueue().attach(this);
  int received = 0;  // datagrams of the current round
  const auto receiveAll = [&](CUDPSocket& socket, CUDPSessions& sessions, int limit) {
    received += receiveInto(socket, sessions, limit);
  };
  const auto soonest = [](int64_t a, int64_t b) { return a < 0 ? b : (b < 0 ? a : std::min(a, b)); };

  auto lastRound = std::chrono::steady_clock::now() - kMinRoundGap;
  bool busy = false;  // the last round took a batch of datagrams
  // What the last wait found readable (the first round asks both): a round
  // woken for a packet to send does not ask idle sockets.
  bool ready[kWaitFds] = {true, true, true, true, false};
  // A socket readable after a wait that found it idle most likely holds
  // the one datagram of a stream's packet: that one is read, and a next one
  // wakes the wait at once. Readable twice in a row (a burst, a flood), it
  // is drained as far as a round goes.
  bool readyBefore[2] = {true, true};
  const auto limitOf = [&](int socket, bool tunnel) {
    return tunnel || readyBefore[socket] ? kMaxReceivesPerRound : 1;
  };
  while (!isStopRequested()) {
    if (m_discoveryDue.exchange(false)) discoverExternalAddress();
    // Under a flood of datagrams each round serves a batch: no more rounds
    // than the streams' millisecond pace needs.
    // A round that found little needs no pause: a stream's packet and a
    // datagram a moment apart are served at once.
    const auto sinceLast = std::chrono::steady_clock::now() - lastRound;
    if (busy && sinceLast < kMinRoundGap) std::this_thread::sleep_for(kMinRoundGap - sinceLast);
    lastRound = std::chrono::steady_clock::now();

    int fds[kWaitFds] = {-1, -1, -1, -1, -1};
    int64_t waitMs = -1;
    {
      CCriticalSectionLock lock(&m_threadLock);
      // Counted as it starts, under the lock: whoever takes the lock after
      // a round sees it counted.
      ++m_rounds;
      received = 0;
      // The tunnel's frames and buffered bytes are not seen on the sockets.
      const bool tunnel = CTransportSettings::tunnelMode();
      if (m_audioPullMissed.exchange(false))
        receiveAll(*s.audio, s.audioSessions, kMaxReceivesPerRound);
      else if (tunnel || ready[0])
        receiveAll(*s.audio, s.audioSessions, limitOf(0, tunnel));
      if (tunnel || ready[1]) receiveAll(*s.video, s.videoSessions, limitOf(1, tunnel));
      busy = received >= kBusyRound;

      // Keeps the NAT binding towards the STUN server open.
      if (s.discoveryDone && s.stunAddress.sin_family == AF_INET) {
        const int64_t now = s.clock->nowMs();
        if (!s.keepAliveArmed) {
          s.keepAliveArmed = true;
          s.keepAliveAtMs = now + kKeepAliveMs;
        } else if (now >= s.keepAliveAtMs) {
          s.keepAliveArmed = false;
          if (s.stunAddress.sin_family == AF_INET) {
            if (!s.stunAddressSet) {
              scope.trace(
                  "Strange - STUN server address family set but 'm_bStunServerAddressSet' not "
                  "set.");
            }
            static const char kPing[] = "png";
            s.audio->sendTo(s.stunAddress, kPing, 3);
            s.video->sendTo(s.stunAddress, kPing, 3);
          }
        }
      }

      s.audioSessions.dispatchOutgoingData(s.audio.get());
      s.videoSessions.dispatchOutgoingData(s.video.get());

      // What the next wait covers: both sockets, the tunnels in tunnel
      // mode, and the soonest timer.
      fds[0] = s.audio->socketHandle();
      fds[1] = s.video->socketHandle();
      waitMs = qx::realWaitMs(*s.clock, keepAliveDueInMs());
      // The lines' thread pulls the audio socket each round: the worker
      // looks again only when the pulls stop, woken by their timer.
      if (!tunnel && s.audioPulled) {
        const int64_t now = qx::monotonicMs();
        const int64_t pullLeftMs = s.audioPulledAtMs + kAudioPullFreshMs - now;
        if (ready[kPullTimerFd] && s.pullTimer >= 0) {
          uint64_t expired = 0;
          [[maybe_unused]] const ssize_t n = ::read(s.pullTimer, &expired, sizeof expired);
        }
        if (pullLeftMs <= 0) {
          s.audioPulled = false;
        } else if (s.pullTimer < 0) {
          fds[0] = -1;
          waitMs = soonest(waitMs, pullLeftMs);
        } else {
          fds[0] = -1;
          // Fired early (pushed on less than the last pull's full time): the rest.
          if (s.pullTimerDueMs <= now) s.armPullTimer(now, now + pullLeftMs);
          fds[kPullTimerFd] = s.pullTimer;
        }
      }
      if (CTransportSettings::tunnelMode()) {
        for (CUDPSocket* socket : {s.audio.get(), s.video.get()}) {
          CTCPTunnel& tunnel = socket->tunnel();
          if (tunnel.isConnected()) fds[socket == s.audio.get() ? 2 : 3] = tunnel.socketHandle();
          // Frames already read wait in the tunnel's buffer.
          if (tunnel.hasBufferedData()) waitMs = 0;
        }
      }
      waitMs = soonest(waitMs, s.audioSessions.dueInMs());
      waitMs = soonest(waitMs, s.videoSessions.dueInMs());
    }
    // Application callbacks run with no lock of ours held.
    callbackQueue().deliver();
    readyBefore[0] = ready[0];
    readyBefore[1] = ready[1];
    waitForWork(fds, waitMs, ready);
  }
  callbackQueue().detach(this);
}

// ---- The library's worker ----

namespace {
constinit CWorkerSingleton<CUDPSocketThread> g_worker;
}  // namespace

CUDPSocketThread* mediaWorker() { return g_worker.get(); }

bool startMediaWorker() {
  try {
    return g_worker.start();
  } catch (const std::exception& e) {
    CTraces t("startMediaWorker()");
    t.trace("Failed: %s", e.what());
    return false;
  }
}

void stopMediaWorker() { g_worker.stop(); }

void sendLineData() {
  g_worker.with([](CUDPSocketThread& worker) {
    if (!worker.sendAudioNow()) worker.wake();
  });
}

void receiveLineData() {
  g_worker.with([](CUDPSocketThread& worker) { worker.receiveAudioNow(); });
}

// ---- Callbacks ----

void CCallbackQueue::post(void* user, Call call) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_pending.push_back(Entry{user, std::move(call)});
  if (m_deliverer != nullptr && !m_deliverer->isWorkerThread()) m_deliverer->wake();
}

void CCallbackQueue::attach(CWorkerThread* deliverer) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_deliverer = deliverer;
  // Calls posted before the worker ran are waiting.
  if (!m_pending.empty()) deliverer->wake();
}

void CCallbackQueue::detach(CWorkerThread* deliverer) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_deliverer == deliverer) m_deliverer = nullptr;
}

void CCallbackQueue::deliver() {
  std::lock_guard<std::recursive_mutex> delivering(m_delivering);
  if (m_depth > 0) return;  // a callback asked for a delivery: the outer one goes on
  ++m_depth;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running.swap(m_pending);
  }
  for (size_t i = 0;; ++i) {
    Call call;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (i >= m_running.size()) break;
      call = std::move(m_running[i].call);
    }
    if (!call) continue;  // purged
    try {
      call();
    } catch (const std::exception& e) {
      CTraces t("CCallbackQueue::deliver()");
      t.trace("A callback threw: %s", e.what());
    } catch (...) {
      CTraces t("CCallbackQueue::deliver()");
      t.trace("A callback threw.");
    }
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_running.clear();
  }
  --m_depth;
}

void CCallbackQueue::purge(void* user) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                                   [user](const Entry& e) { return e.user == user; }),
                    m_pending.end());
    for (Entry& e : m_running) {
      if (e.user == user) e.call = nullptr;
    }
  }
  // Waits out a delivery in progress; one on this thread passes.
  std::lock_guard<std::recursive_mutex> delivering(m_delivering);
}

CCallbackQueue& callbackQueue() {
  static CCallbackQueue queue;
  return queue;
}

}  // namespace tesmar
