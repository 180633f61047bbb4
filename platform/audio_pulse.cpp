// Sound server backend on the PulseAudio client API, which PipeWire serves
// too (pipewire-pulse). The streams of a direction share a connection
// whose main loop (ours, on the library's loop interface) runs only inside
// the streams' calls and the owner's wait: no thread of ours and no
// wake-up the owner did not make. Opening waits for nothing: connecting,
// listing the devices and making the stream take the server milliseconds
// (tens on PipeWire), and a call's streams open in its answer. Each step
// is taken as the server's answer comes, on the owner's next look; the
// connections are made ahead while idle (prepareAudioStreams) and the last
// stream's is kept for the next, with nothing run on it meanwhile.
// The device runs at its own rate; the 8 kHz path is converted here
// (audio_resampler.h), so the server does not convert a second time.
// The server's news (recorded audio, requests for more) is taken at most
// once a millisecond: the owner asks several questions a round, and each
// turn of the loop costs a handful of system calls. A stream waiting for
// the server (capture for audio; playback for a request, once the time it
// told has passed) hands the owner its connection's descriptors, so the
// owner wakes when the news comes rather than at a guess.
#include <errno.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_backends.h"
#include "platform/audio_resampler.h"

namespace qx::audio_detail {

namespace {

constexpr const char* kAppName = "Quorix";
constexpr const char* kAppId = "quorix";
constexpr int kConnectTimeoutMs = 3000;
// A device's rate outside this is not believed; the stream then runs at 8 kHz
// and the server converts.
constexpr uint32_t kMinDeviceRate = 8000;
constexpr uint32_t kMaxDeviceRate = 192000;
// A stream waiting for the server on a shared connection looks again
// this often: another stream's turn may take its news off the socket.
constexpr int64_t kSharedWaitMs = 2;
// An answer nobody gave is asked again after this long.
constexpr int64_t kNoServerRetryMs = 5000;

// News taken this recently is not asked for again.
constexpr int64_t kNewsFreshUs = 1000;
// A capture stream's timer runs this long past the audio's expected
// arrival: the descriptors wake the owner first, the timer only when the
// server is late.
constexpr int64_t kArrivalMarginMs = 5;

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t monotonicMs() { return monotonicUs() / 1000; }

// Connections waiting for streams: one for each direction's (each costs
// 25-45 KB resident, the client library's buffers). A call's first
// streams then open on them, sparing the call's answer the client
// library's first use and the connections' set-up.
constexpr size_t kKeptConnections = 2;

}  // namespace

class OwnLoop;

}  // namespace qx::audio_detail

// The client library's loop events, as our loop keeps them. Freed events
// stay (dead) until the turn that dispatches them is over.
struct pa_io_event {
  qx::audio_detail::OwnLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t cb;
  void* userdata;
  pa_io_event_destroy_cb_t destroy;
  bool dead;
  bool socket;  // a read may leave part of a message for the next
};
struct pa_time_event {
  qx::audio_detail::OwnLoop* loop;
  bool enabled;
  int64_t dueUs;  // CLOCK_MONOTONIC
  timeval tv;     // as given, for the callback
  pa_time_event_cb_t cb;
  void* userdata;
  pa_time_event_destroy_cb_t destroy;
  bool dead;
};
struct pa_defer_event {
  qx::audio_detail::OwnLoop* loop;
  bool enabled;
  pa_defer_event_cb_t cb;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy;
  bool dead;
};

namespace qx::audio_detail {
namespace {

// The client library marks a time on its own clock (CLOCK_MONOTONIC) with
// this bit in tv_usec; without it a time is the wall clock's.
constexpr suseconds_t kRtClockBit = suseconds_t(1) << 30;

int64_t monotonicUsOf(const timeval& tv) {
  if ((tv.tv_usec & kRtClockBit) != 0) return int64_t(tv.tv_sec) * 1000000 + (tv.tv_usec & ~kRtClockBit);
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t wallUs = int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
  return monotonicUs() + (int64_t(tv.tv_sec) * 1000000 + tv.tv_usec - wallUs);
}

}  // namespace

// The connection's main loop, run only by its owner's calls (no thread),
// with its descriptors handed to the owner's wait. The library's own loop
// (pa_mainloop) cost a wake-up pipe write and read for each deferred send
// and a poll of its own for each look, some 15 system calls a round per
// stream.
class OwnLoop {
 public:
  OwnLoop() {
    m_api.userdata = this;
    m_api.io_new = &OwnLoop::ioNew;
    m_api.io_enable = [](pa_io_event* e, pa_io_event_flags_t events) { e->events = events; };
    m_api.io_free = [](pa_io_event* e) { e->loop->kill(e); };
    m_api.io_set_destroy = [](pa_io_event* e, pa_io_event_destroy_cb_t cb) { e->destroy = cb; };
    m_api.time_new = &OwnLoop::timeNew;
    m_api.time_restart = [](pa_time_event* e, const timeval* tv) { setTime(e, tv); };
    m_api.time_free = [](pa_time_event* e) { e->loop->kill(e); };
    m_api.time_set_destroy = [](pa_time_event* e, pa_time_event_destroy_cb_t cb) { e->destroy = cb; };
    m_api.defer_new = &OwnLoop::deferNew;
    m_api.defer_enable = [](pa_defer_event* e, int b) { e->enabled = b != 0; };
    m_api.defer_free = [](pa_defer_event* e) { e->loop->kill(e); };
    m_api.defer_set_destroy = [](pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { e->destroy = cb; };
    m_api.quit = [](pa_mainloop_api*, int) {};
  }
  ~OwnLoop() {
    for (auto& e : m_ios) kill(e.get());
    for (auto& e : m_times) kill(e.get());
    for (auto& e : m_defers) kill(e.get());
    collect();
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  pa_mainloop_api* api() { return &m_api; }

  // One turn: what was deferred, the descriptors polled (waiting up to
  // timeoutMs while nothing else is due), what they and the timers bring,
  // and what that deferred. Returns how many callbacks ran; -1 when the
  // poll failed.
  int turn(int timeoutMs) {
    int ran = sendDeferred();
    const int64_t timerMs = nextTimerMs();
    if (ran > 0 || anyDeferred()) {
      timeoutMs = 0;
    } else if (timerMs >= 0 && (timeoutMs < 0 || timerMs < timeoutMs)) {
      timeoutMs = static_cast<int>(timerMs);
    }
    m_polled.clear();
    m_polledEvents.clear();
    for (auto& e : m_ios) {
      if (e->dead || e->events == PA_IO_EVENT_NULL) continue;
      short want = 0;
      if ((e->events & PA_IO_EVENT_INPUT) != 0) want |= POLLIN;
      if ((e->events & PA_IO_EVENT_OUTPUT) != 0) want |= POLLOUT;
      m_polled.push_back({e->fd, want, 0});
      m_polledEvents.push_back(e.get());
    }
    const int r = ::poll(m_polled.data(), m_polled.size(), timeoutMs);
    if (r < 0 && errno != EINTR) return -1;
    m_socketRead = false;
    for (size_t i = 0; r > 0 && i < m_polled.size(); ++i) {
      pa_io_event* e = m_polledEvents[i];
      const short got = m_polled[i].revents;
      if (got == 0 || e->dead) continue;
      int flags = 0;
      if ((got & POLLIN) != 0) flags |= PA_IO_EVENT_INPUT;
      if ((got & POLLOUT) != 0) flags |= PA_IO_EVENT_OUTPUT;
      if ((got & POLLHUP) != 0) flags |= PA_IO_EVENT_HANGUP;
      if ((got & (POLLERR | POLLNVAL)) != 0) flags |= PA_IO_EVENT_ERROR;
      m_socketRead |= e->socket && (flags & PA_IO_EVENT_INPUT) != 0;
      e->cb(&m_api, e, e->fd, static_cast<pa_io_event_flags_t>(flags), e->userdata);
      ++ran;
    }
    ran += runTimers();
    ran += sendDeferred();
    collect();
    if (ran > 0) ++m_turns;
    return ran;
  }

  // The descriptors the loop waits on for reading, appended to fds, and
  // the milliseconds within which it must turn whatever they say: its next
  // timer, or 0 when it has work now or a send waits for room (-1: none).
  // Runs what was deferred first; polls nothing.
  int64_t addWaitFds(std::vector<int>* fds) {
    flush();
    bool wantsOut = false;
    for (auto& e : m_ios) {
      if (e->dead) continue;
      if ((e->events & PA_IO_EVENT_OUTPUT) != 0) wantsOut = true;
      // Streams that share the connection each hand its descriptors over.
      if ((e->events & PA_IO_EVENT_INPUT) != 0 && std::find(fds->begin(), fds->end(), e->fd) == fds->end())
        fds->push_back(e->fd);
    }
    if (wantsOut || anyDeferred()) return 0;
    return nextTimerMs();
  }

  // What was deferred (the library's sends), without a poll.
  void flush() {
    if (sendDeferred() > 0) {
      ++m_turns;
      collect();
    }
  }

  // The last turn read from a socket: the client library reads a message
  // in parts (its header, then its body), a turn each, so more may wait.
  // News by the shared ring (PulseAudio's) comes whole.
  bool readSocket() const { return m_socketRead; }

  // Turns in which a callback ran: what the server tells (requests,
  // recorded audio, state) arrives only in one.
  uint64_t turns() const { return m_turns; }

  // How often any loop of this process ran what the library deferred,
  // its sends to the server among it (tests).
  static inline std::atomic<uint64_t> s_sendRuns{0};
  // How often any loop asked the kernel what a descriptor is (tests).
  static inline std::atomic<uint64_t> s_kindChecks{0};

 private:
  static pa_io_event* ioNew(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                            void* userdata) {
    auto* self = static_cast<OwnLoop*>(a->userdata);
    const bool socket = self->isSocket(fd);
    self->m_ios.push_back(
        std::make_unique<pa_io_event>(pa_io_event{self, fd, events, cb, userdata, nullptr, false, socket}));
    return self->m_ios.back().get();
  }
  static pa_time_event* timeNew(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb, void* userdata) {
    auto* self = static_cast<OwnLoop*>(a->userdata);
    self->m_times.push_back(
        std::make_unique<pa_time_event>(pa_time_event{self, false, 0, {}, cb, userdata, nullptr, false}));
    setTime(self->m_times.back().get(), tv);
    return self->m_times.back().get();
  }
  static pa_defer_event* deferNew(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata) {
    auto* self = static_cast<OwnLoop*>(a->userdata);
    self->m_defers.push_back(
        std::make_unique<pa_defer_event>(pa_defer_event{self, true, cb, userdata, nullptr, false}));
    return self->m_defers.back().get();
  }
  static void setTime(pa_time_event* e, const timeval* tv) {
    e->enabled = tv != nullptr;
    if (tv) {
      e->tv = *tv;
      e->dueUs = monotonicUsOf(*tv);
    }
  }

  // Asked of the kernel once a descriptor: the client library makes a
  // socket's event anew after each read (it frees it while the socket is
  // both readable and writable), which cost an fstat for each part of each
  // message. A connection's descriptors keep their kind while it lives.
  bool isSocket(int fd) {
    for (const auto& [known, socket] : m_kinds)
      if (known == fd) return socket;
    struct stat st {};
    const bool socket = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    m_kinds.emplace_back(fd, socket);
    s_kindChecks.fetch_add(1, std::memory_order_relaxed);
    return socket;
  }

  template <typename Event>
  void kill(Event* e) {
    if (e->dead) return;
    e->dead = true;
    m_dead = true;
  }

  // Frees the dead events, each destroy callback run once.
  void collect() {
    if (!m_dead) return;
    m_dead = false;
    sweep(m_ios);
    sweep(m_times);
    sweep(m_defers);
  }
  template <typename Event>
  void sweep(std::vector<std::unique_ptr<Event>>& events) {
    // A destroy callback may free or make events: those are seen next time.
    std::vector<std::unique_ptr<Event>> gone;
    for (auto& e : events)
      if (e->dead) gone.push_back(std::move(e));
    std::erase(events, nullptr);
    for (auto& e : gone)
      if (e->destroy) e->destroy(&m_api, e.get(), e->userdata);
  }

  // runDeferred(), counted when it ran anything.
  int sendDeferred() {
    const int ran = runDeferred();
    if (ran > 0) s_sendRuns.fetch_add(1, std::memory_order_relaxed);
    return ran;
  }

  bool anyDeferred() const {
    return std::any_of(m_defers.begin(), m_defers.end(), [](const auto& e) { return e->enabled && !e->dead; });
  }

  // Deferred callbacks run until none is left enabled, a few passes at most
  // (one that stays enabled is run again at the next turn).
  int runDeferred() {
    int ran = 0;
    for (int pass = 0; pass < 4 && anyDeferred(); ++pass) {
      // Callbacks may make events: by index, over those there now.
      const size_t n = m_defers.size();
      for (size_t i = 0; i < n; ++i) {
        pa_defer_event* e = m_defers[i].get();
        if (!e->enabled || e->dead) continue;
        e->cb(&m_api, e, e->userdata);
        ++ran;
      }
    }
    return ran;
  }

  int runTimers() {
    int ran = 0;
    const int64_t now = monotonicUs();
    const size_t n = m_times.size();
    for (size_t i = 0; i < n; ++i) {
      pa_time_event* e = m_times[i].get();
      if (!e->enabled || e->dead || e->dueUs > now) continue;
      e->enabled = false;  // the callback restarts it if it wants
      const timeval tv = e->tv;
      e->cb(&m_api, e, &tv, e->userdata);
      ++ran;
    }
    return ran;
  }

  // Milliseconds until the next timer is due (rounded up; 0: due); -1: none.
  int64_t nextTimerMs() const {
    int64_t due = INT64_MAX;
    for (const auto& e : m_times)
      if (e->enabled && !e->dead) due = std::min(due, e->dueUs);
    if (due == INT64_MAX) return -1;
    const int64_t left = due - monotonicUs();
    return left <= 0 ? 0 : (left + 999) / 1000;
  }

  pa_mainloop_api m_api{};
  std::vector<std::unique_ptr<pa_io_event>> m_ios;
  std::vector<std::unique_ptr<pa_time_event>> m_times;
  std::vector<std::unique_ptr<pa_defer_event>> m_defers;
  std::vector<pollfd> m_polled;
  std::vector<pa_io_event*> m_polledEvents;
  std::vector<std::pair<int, bool>> m_kinds;  // descriptor, whether a socket
  bool m_dead = false;
  bool m_socketRead = false;
  uint64_t m_turns = 0;
};

namespace {

// A connection to the server on a main loop of its own, run by the caller.
class PulseConnection {
 public:
  PulseConnection() {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kAppName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kAppId);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kAppId);
    m_context = pa_context_new_with_proplist(m_loop.api(), kAppName, props);
    pa_proplist_free(props);
  }
  ~PulseConnection() {
    if (m_context) {
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
    }
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return m_context; }

  // Never starts a server: a phone that finds none uses ALSA.
  bool connect(std::string* why) {
    if (!begin(why)) return false;
    runUntil(
        [this] {
          const pa_context_state_t s = pa_context_get_state(m_context);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectTimeoutMs);
    if (pa_context_get_state(m_context) == PA_CONTEXT_READY) return true;
    return fail(why, std::string("sound server: ") + pa_strerror(pa_context_errno(m_context)));
  }

  // Asks for the connection without waiting for it; false, with why, when
  // no server is there.
  bool begin(std::string* why) {
    if (!m_context) return fail(why, "cannot make a sound server connection");
    s_connects.fetch_add(1, std::memory_order_relaxed);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || !good())
      return fail(why, std::string("sound server: ") + pa_strerror(pa_context_errno(m_context)));
    return true;
  }

  bool good() const { return m_context && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); }
  bool ready() const { return m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY; }

  // Runs the loop until done() holds, the time is up or the loop fails.
  template <typename Done>
  bool runUntil(Done done, int timeoutMs) {
    const int64_t end = monotonicMs() + timeoutMs;
    while (!done()) {
      const int64_t left = end - monotonicMs();
      if (left <= 0) return false;
      if (m_loop.turn(static_cast<int>(left)) < 0) return false;
    }
    return true;
  }

  // Waits for an operation; false when it did not finish.
  bool wait(pa_operation* op) {
    if (!op) return false;
    const bool done = runUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kConnectTimeoutMs);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done && good();
  }

  // Takes what the server sent and sends what waits, without waiting.
  // A turn sends what came asks for in the same turn; a message on the
  // socket may take a few.
  void pump() {
    for (int i = 0; i < 8; ++i)
      if (m_loop.turn(0) <= 0 || !m_loop.readSocket()) break;
    m_pumpedUs = monotonicUs();
  }
  // Sends what waits (a write), without looking for news.
  void flush() { m_loop.flush(); }

  // pump(), unless that was done a moment ago and the owner has not
  // waited since.
  void takeNews() {
    if (monotonicUs() - m_pumpedUs >= kNewsFreshUs) pump();
  }
  // The owner waits now: news it wakes for is taken on its next question.
  void newsMayCome() { m_pumpedUs = INT64_MIN / 2; }
  // Counts the loop's turns that brought something: what the server tells
  // (requests, recorded audio, state) arrives only on one.
  uint64_t turns() const { return m_loop.turns(); }

  // The descriptors the loop waits on, appended to fds (nothing is read
  // from them), and the milliseconds until its own next timer (-1: none;
  // 0: it has work now, look again at once).
  int64_t addWaitFds(std::vector<int>* fds) { return m_loop.addWaitFds(fds); }

 private:
  static bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }

  OwnLoop m_loop;
  pa_context* m_context = nullptr;
  int64_t m_pumpedUs = 0;

 public:
  static inline std::atomic<uint64_t> s_connects{0};
  // How often a stream called the client library for its audio or its
  // room (tests): each such call costs a system call, the library's check
  // whether the process has forked.
  static inline std::atomic<uint64_t> s_streamCalls{0};
  static void countStreamCall() { s_streamCalls.fetch_add(1, std::memory_order_relaxed); }
};

std::string serverAddress() {
  std::string a;
  for (const char* v : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "XDG_RUNTIME_DIR"}) {
    const char* s = std::getenv(v);
    a += s ? s : "";
    a += '\n';
  }
  return a;
}

// A connection the library's streams of one direction share: the
// microphones on one, the speaker, the ring and whatever else plays on
// another. A call's streams then pay no connection of their own (both are
// made ahead), and its outputs wait on one set of descriptors. The
// directions stay apart: the owner waits on the microphone's descriptors
// all through a call, and each message on them wakes it; on one
// connection the speaker's requests (one a packet, at the device's own
// time) would wake it a second time each packet. Its users take the lock
// for each use: the client library runs any stream's callbacks in
// whichever turn brings their news. When the last user leaves, the
// connection is kept for the next streams.
struct SharedConnection {
  SharedConnection(std::unique_ptr<PulseConnection> c, std::string at, bool wasKept)
      : conn(std::move(c)), address(std::move(at)), kept(wasKept) {}
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  std::mutex mutex;
  std::unique_ptr<PulseConnection> conn;  // used under mutex
  const std::string address;
  const bool kept;  // made before its first stream: the server may have dropped it unseen
  // Seen to fail, or left with a stream the server may still make for
  // nobody: no new stream joins it, and it is not kept.
  std::atomic<bool> lost{false};
};

// Connections made ahead or left by closed streams, for the next streams
// of the same server. One that the server dropped meanwhile (a restart)
// is found so when taken and left.
class KeptConnections {
 public:
  // A connection that answers: a kept one, else a new one (null, with
  // why, when the server does not answer). Without wait, a new one is
  // only asked for: the caller's loop finishes it.
  // kept tells which it was: one the server dropped unseen fails its first
  // question, and is worth one more try on a new one.
  std::unique_ptr<PulseConnection> take(std::string* why, bool wait = true, bool* kept = nullptr) {
    if (kept) *kept = false;
    const std::string address = serverAddress();
    for (;;) {
      std::unique_ptr<PulseConnection> c;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_address != address) m_kept.clear();
        if (m_kept.empty()) break;
        c = std::move(m_kept.back());
        m_kept.pop_back();
      }
      // What came while it waited (a hang-up) is taken in first.
      c->pump();
      if (c->ready()) {
        if (kept) *kept = true;
        return c;
      }
    }
    auto c = std::make_unique<PulseConnection>();
    if (!(wait ? c->connect(why) : c->begin(why))) return nullptr;
    return c;
  }

  // Keeps a connection that answers, up to kKeptConnections.
  void giveBack(std::unique_ptr<PulseConnection> c) {
    if (!c) return;
    c->pump();  // sends what the last owner left, e.g. a stream's end
    if (!c->ready()) return;
    const std::string address = serverAddress();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_address != address) {
      m_kept.clear();
      m_address = address;
    }
    if (m_kept.size() < kKeptConnections) m_kept.push_back(std::move(c));
  }

  // The connection the streams of a direction share (joined, or made:
  // then from those kept, else asked for without waiting); null, with why,
  // when no server answers. joined tells whether it was made before this
  // stream (the server may have dropped it unseen).
  std::shared_ptr<SharedConnection> share(AudioDirection direction, std::string* why, bool* joined) {
    *joined = false;
    const std::string address = serverAddress();
    std::weak_ptr<SharedConnection>& shared = m_shared[direction == AudioDirection::Capture ? 1 : 0];
    std::shared_ptr<SharedConnection> s;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      s = shared.lock();
    }
    if (s && s->address == address && !s->lost.load()) {
      *joined = true;
      return s;
    }
    bool kept = false;
    std::unique_ptr<PulseConnection> c = take(why, false, &kept);
    if (!c) return nullptr;
    s = std::make_shared<SharedConnection>(std::move(c), address, kept);
    *joined = kept;
    std::lock_guard<std::mutex> lock(m_mutex);
    shared = s;
    return s;
  }

  // Those kept for the server the environment names now.
  size_t count() {
    const std::string address = serverAddress();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_address != address) m_kept.clear();
    return m_kept.size();
  }

 private:
  std::mutex m_mutex;
  std::string m_address;
  std::vector<std::unique_ptr<PulseConnection>> m_kept;
  std::array<std::weak_ptr<SharedConnection>, 2> m_shared;  // playback, capture
};

// Never destroyed: streams may close while the process's statics go.
KeptConnections& keptConnections() {
  static KeptConnections* const kept = new KeptConnections;
  return *kept;
}

SharedConnection::~SharedConnection() {
  // The last user has left: nobody holds the lock.
  if (!lost.load()) keptConnections().giveBack(std::move(conn));
}

struct ServerDevice {
  std::string name;
  std::string description;
  uint32_t rate = 0;
};

struct ServerDevices {
  std::vector<ServerDevice> devices;  // without the default entry
  std::string defaultName;
};

// The devices of one direction and the server's default, both asked at
// once (one round trip to the server, in a call's answer) and answered as
// the connection's loop turns.
class DeviceQuestion {
 public:
  DeviceQuestion() = default;
  DeviceQuestion(const DeviceQuestion&) = delete;
  DeviceQuestion& operator=(const DeviceQuestion&) = delete;
  ~DeviceQuestion() { reset(); }

  bool ask(pa_context* c, bool capture) {
    reset();
    m_capture = capture;
    m_waiting = 2;
    m_ops[0] = capture ? pa_context_get_source_info_list(c, &DeviceQuestion::onSource, this)
                       : pa_context_get_sink_info_list(c, &DeviceQuestion::onSink, this);
    m_ops[1] = pa_context_get_server_info(c, &DeviceQuestion::onServer, this);
    return m_ops[0] && m_ops[1];
  }
  bool answered() const { return m_waiting == 0; }
  bool failed() const { return m_failed; }
  const ServerDevices& devices() const { return m_devices; }
  ServerDevices take() { return std::move(m_devices); }

  // Forgets the question and what came of it; one still open is cancelled.
  void reset() {
    for (pa_operation*& op : m_ops) {
      if (op) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
      }
      op = nullptr;
    }
    m_devices = ServerDevices{};
    m_waiting = 0;
    m_failed = false;
  }

 private:
  void add(const char* name, const char* description, uint32_t rate) {
    m_devices.devices.push_back({name, description ? description : "", rate});
  }
  bool ended(int eol) {
    if (eol == 0) return false;
    m_failed |= eol < 0;
    --m_waiting;
    return true;
  }
  static void onSource(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* self = static_cast<DeviceQuestion*>(user);
    // A monitor records what a sink plays: no microphone.
    if (!self->ended(eol) && i && i->name && i->monitor_of_sink == PA_INVALID_INDEX)
      self->add(i->name, i->description, i->sample_spec.rate);
  }
  static void onSink(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* self = static_cast<DeviceQuestion*>(user);
    if (!self->ended(eol) && i && i->name) self->add(i->name, i->description, i->sample_spec.rate);
  }
  static void onServer(pa_context*, const pa_server_info* i, void* user) {
    auto* self = static_cast<DeviceQuestion*>(user);
    const char* name = i ? (self->m_capture ? i->default_source_name : i->default_sink_name) : nullptr;
    if (name) self->m_devices.defaultName = name;
    --self->m_waiting;
  }

  ServerDevices m_devices;
  std::array<pa_operation*, 2> m_ops{};
  int m_waiting = 0;
  bool m_failed = false;
  bool m_capture = false;
};

bool readDevices(PulseConnection& c, AudioDirection direction, ServerDevices* out) {
  DeviceQuestion q;
  if (!q.ask(c.context(), direction == AudioDirection::Capture)) return false;
  if (!c.runUntil([&] { return q.answered() || !c.good(); }, kConnectTimeoutMs) || !q.answered() || q.failed())
    return false;
  *out = q.take();
  return c.good();
}

const ServerDevice* findDevice(const ServerDevices& d, const std::string& name) {
  for (const ServerDevice& x : d.devices)
    if (x.name == name) return &x;
  return nullptr;
}

std::vector<AudioDeviceInfo> toList(const ServerDevices& d, AudioDirection direction) {
  std::vector<AudioDeviceInfo> list;
  const ServerDevice* def = findDevice(d, d.defaultName);
  std::string text = direction == AudioDirection::Capture ? "Default input" : "Default output";
  if (def && !def->description.empty()) text += " (" + def->description + ")";
  list.push_back({kPulseDefaultName, text, def ? def->description : std::string()});
  for (const ServerDevice& x : d.devices) list.push_back({x.name, x.description});
  return list;
}

class PulseStream final : public AudioStream {
 public:
  PulseStream() = default;
  ~PulseStream() override { close(); }

  AudioBackend backend() const override { return AudioBackend::Pulse; }

  bool open(const AudioStreamParams& params) override {
    close();
    m_error.clear();
    if (!validateParams(params, &m_error)) return false;
    m_params = params;
    // The server connects, answers for its devices and makes the stream
    // while the owner goes on (on PipeWire that takes tens of
    // milliseconds, in a call's answer): the owner's next looks take each
    // step, and the stream starts when made if it was asked to.
    std::string why;
    m_shared = keptConnections().share(params.direction, &why, &m_connKept);
    if (!m_shared) return setError(why);
    Hold hold(this);
    m_phase = Phase::Connecting;
    advance();
    // A device chosen by its place in the list is looked up now: one that
    // is no longer there fails the open, as on other backends.
    if (params.deviceIndex != 0)
      runUntil(
          [this] {
            advance();
            return m_phase != Phase::Connecting && m_phase != Phase::Listing;
          },
          kConnectTimeoutMs);
    if (m_phase == Phase::Failed || (m_phase == Phase::Connecting && params.deviceIndex != 0)) {
      const std::string error = m_error.empty() ? std::string("sound server: no answer") : m_error;
      close();
      return setError(error);
    }
    m_open = true;
    return true;
  }

  void close() override {
    Hold hold(this);
    m_running = false;
    // A stream the server is still making cannot be ended yet: its answer
    // is waited for (else the stream would be made for nobody), and a
    // connection that did not give it is kept no longer.
    if (m_phase == Phase::Creating && m_shared) {
      runUntil(
          [this] {
            advance();
            return m_phase != Phase::Creating;
          },
          kConnectTimeoutMs);
    }
    if (m_phase == Phase::Creating && m_shared) m_shared->lost = true;
    m_asked.reset();
    if (m_stream) {
      pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
      pa_stream_set_write_callback(m_stream, nullptr, nullptr);
      pa_stream_set_read_callback(m_stream, nullptr, nullptr);
      pa_stream_disconnect(m_stream);
      pa_stream_unref(m_stream);
      m_stream = nullptr;
      // The stream's end goes now, not with another stream's next message.
      conn()->flush();
    }
    // The last stream to leave the connection keeps it for the next.
    leaveConnection();
    m_phase = Phase::Closed;
    m_resampler.reset();
    m_fifo.clear();
    m_pending.clear();
    m_open = false;
    m_resting = false;
    m_writableNews = UINT64_MAX;  // the next stream is asked afresh
    m_readable = 0;
  }

  bool start() override {
    Hold hold(this);
    if (!m_open) return setError("not open");
    if (m_running) return true;
    if (!streamGood() && !connecting()) return setError("sound server: the stream ended");
    if (m_resampler) m_resampler->reset();
    m_fifo.clear();
    m_pending.clear();
    m_awaitingNews = false;
    m_told.fill(Told{});
    m_running = true;
    if (m_phase == Phase::Ready) run();
    return true;
  }

  bool setResting(bool on) override {
    Hold hold(this);
    if (!m_open || isCapture()) return false;
    // The stream the server has made meanwhile is taken first, so that
    // waking it plays at once.
    takeNews();
    if (on == m_resting) return m_resting;
    m_resting = on;
    if (on) m_pending.clear();  // silence kept for a stream still being made
    if (!m_running || !streamGood()) return m_resting;
    // Paused, the server neither plays the stream nor asks for it: no
    // message either way until it is woken. Woken, it starts from empty;
    // its first write starts it playing.
    if (on) fireAndForget(pa_stream_cork(m_stream, 1, nullptr, nullptr));
    fireAndForget(pa_stream_flush(m_stream, nullptr, nullptr));
    if (!on) {
      if (m_resampler) m_resampler->reset();
      fireAndForget(pa_stream_cork(m_stream, 0, nullptr, nullptr));
    }
    conn()->pump();
    m_told.fill(Told{});
    ++m_news;
    return m_resting;
  }

  void holdSends(bool on) override {
    Hold hold(this);
    m_holdSends = on;
    if (!on && m_shared) conn()->flush();
  }

  void stop() override {
    Hold hold(this);
    if (!m_running) return;
    m_running = false;
    m_pending.clear();
    if (!streamGood()) return;
    fireAndForget(pa_stream_cork(m_stream, 1, nullptr, nullptr));
    fireAndForget(pa_stream_flush(m_stream, nullptr, nullptr));
    conn()->pump();
    m_fifo.clear();
    ++m_news;  // the flush empties the queue: its room is asked again
  }

  size_t readablePackets() override {
    Hold hold(this);
    if (!m_running || !isCapture()) return 0;
    takeRecorded();
    return m_fifo.size() / packetFrames();
  }

  size_t read(uint8_t* data, size_t maxPackets) override {
    Hold hold(this);
    if (!m_running || !isCapture() || !data) return 0;
    takeRecorded();
    const size_t pf = packetFrames();
    const size_t n = std::min(maxPackets, m_fifo.size() / pf);
    if (n == 0) return 0;
    std::memcpy(data, m_fifo.data(), n * pf * 2);
    m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(n * pf));
    return n;
  }

  size_t writablePackets() override {
    Hold hold(this);
    if (!m_running || isCapture() || m_resting) return 0;
    takeNews();
    if (connecting()) return (pendingLimit() - std::min(m_pending.size(), pendingLimit())) / packetFrames();
    return writableBytes() / m_devicePacketBytes;
  }

  size_t queuedPackets() override {
    Hold hold(this);
    if (!m_running || isCapture() || m_resting) return 0;
    takeNews();
    if (connecting()) return (m_pending.size() + packetFrames() - 1) / packetFrames();
    return (queuedBytes() + m_devicePacketBytes - 1) / m_devicePacketBytes;
  }

  size_t write(const uint8_t* data, size_t packets) override {
    Hold hold(this);
    if (!m_running || isCapture() || m_resting || !data) return 0;
    takeNews();
    if (connecting()) {
      // Kept until the server has made the stream: what the owner writes
      // ahead (its silence first) plays as on a ready one.
      const size_t room = pendingLimit() - std::min(m_pending.size(), pendingLimit());
      const size_t n = std::min(packets, room / packetFrames());
      const auto* first = reinterpret_cast<const int16_t*>(data);
      m_pending.insert(m_pending.end(), first, first + n * packetFrames());
      return n;
    }
    // All the packets that fit go in one message, sent at once: the
    // server is told once however many there are.
    const size_t n = std::min(packets, writableBytes() / m_devicePacketBytes);
    if (n == 0) return 0;
    const size_t frames = n * packetFrames();
    int err;
    if (m_resampler) {
      m_samples.resize(frames);
      std::memcpy(m_samples.data(), data, frames * 2);
      m_converted.clear();
      m_resampler->process(m_samples.data(), frames, &m_converted);
      err = m_converted.empty() ? 0 : writeToServer(m_converted.data(), m_converted.size() * 2);
    } else {
      err = writeToServer(data, frames * 2);
    }
    if (err < 0) {
      setError(std::string("sound server: ") + pa_strerror(-err));  // a negative error code
      return 0;
    }
    if (!m_holdSends) conn()->flush();
    return n;
  }

  int64_t readyInMs(size_t queuedBelow) override {
    Hold hold(this);
    if (!m_running || m_resting) return -1;
    takeNews();
    if (connecting()) {
      // The server's answer wakes the owner (addWakeFds).
      m_awaitingNews = true;
      return m_fragmentMs;
    }
    if (!streamGood()) return -1;
    const int64_t pf = packetFrames();
    if (isCapture()) {
      takeRecorded();
      const int64_t missing = pf - static_cast<int64_t>(m_fifo.size());
      m_awaitingNews = missing > 0;
      if (missing <= 0) return 0;
      // The server hands audio over a fragment at a time: the packet is
      // whole when the fragments still missing have come, counted from
      // the last one's arrival. A server that is late is waited for a
      // fragment more.
      const int64_t fragments = (missing + m_fragmentFrames - 1) / m_fragmentFrames;
      int64_t in = m_arrivedMs + fragments * m_fragmentMs - monotonicMs();
      if (in < 1) in = m_fragmentMs;
      return in + kArrivalMarginMs;
    }
    m_awaitingNews = false;
    if (queuedBelow == 0) return 0;
    // The queue in frames of the 8 kHz path, as of the server's last
    // request: it tells what it played only a request at a time.
    const int64_t queued = static_cast<int64_t>(queuedBytes() / 2) * kAudioSampleRate / m_rate;
    const int64_t keep = static_cast<int64_t>(queuedBelow - 1) * pf;
    if (queued <= keep) return 0;
    const int64_t untilMs = ((queued - keep) * 1000 + kAudioSampleRate - 1) / kAudioSampleRate;
    // A time told before that came with nothing new since (no request,
    // nothing written): played down by now, but only the server's next
    // request says so and makes room. Waited for on the descriptors, not
    // asked again and again.
    const int64_t now = monotonicMs();
    Told& told = m_told[std::min<size_t>(queuedBelow, m_told.size() - 1)];
    if (told.news == m_news && now >= told.atMs) {
      m_awaitingNews = true;
      return m_fragmentMs;
    }
    told = Told{m_news, now + untilMs};
    return untilMs;
  }

  int64_t addWakeFds(std::vector<int>* fds) override {
    Hold hold(this);
    if (m_shared) conn()->flush();  // what a held round wrote goes now, last before the wait
    if (!m_running || m_resting || (!streamGood() && !connecting())) return -1;
    conn()->newsMayCome();
    // Only a stream waiting for the server (capture for audio, playback
    // for a request, either for the stream itself) is woken by it.
    if (!m_awaitingNews) return -1;
    const size_t before = fds->size();
    const bool wasReady = m_phase == Phase::Ready;
    const size_t writable = isCapture() || !wasReady ? 0 : writableBytes();
    const uint64_t turns = conn()->turns();
    const int64_t loopMs = conn()->addWaitFds(fds);
    // News taken in while the descriptors were looked at is not on them.
    if (wasReady && conn()->turns() == turns) return loopMs;
    if (!wasReady) {
      const Phase phase = m_phase;
      advance();
      if (m_phase == phase && connecting()) return loopMs;
      fds->resize(before);
      return 0;
    }
    // On a shared connection it may be another stream's, which has looked
    // already: all look again.
    if (m_shared.use_count() > 1 || (isCapture() ? m_readable > 0 : writableBytes() != writable)) {
      fds->resize(before);
      return 0;
    }
    return loopMs;
  }

 private:
  // The lock of the shared connection, held through a call of the
  // owner's (the outermost one takes it) and let go while it waits.
  class Hold {
   public:
    explicit Hold(PulseStream* s) : m_s(s) {
      if (s->m_shared && !s->m_held.owns_lock()) {
        s->m_held = std::unique_lock<std::mutex>(s->m_shared->mutex);
        m_took = true;
      }
    }
    ~Hold() {
      if (m_took && m_s->m_held.owns_lock()) m_s->m_held.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    PulseStream* m_s;
    bool m_took = false;
  };

  PulseConnection* conn() const { return m_shared->conn.get(); }

  // Moves to another connection (one the server dropped is left), its lock
  // taken in place of the old one's if that was held.
  void switchTo(std::shared_ptr<SharedConnection> next) {
    const bool held = m_held.owns_lock();
    if (held) m_held.unlock();
    m_held = std::unique_lock<std::mutex>();
    m_shared = std::move(next);  // the old one may go here: nobody holds its lock
    if (held && m_shared) m_held = std::unique_lock<std::mutex>(m_shared->mutex);
  }
  void leaveConnection() { switchTo(nullptr); }

  // Turns the connection until done() holds or the time is up. The lock
  // is let go while it waits (the other streams go on meanwhile, and may
  // take this one's news: so the wait is short).
  template <typename Done>
  bool runUntil(Done done, int timeoutMs) {
    const int64_t end = monotonicMs() + timeoutMs;
    std::vector<int> fds;
    std::vector<pollfd> polled;
    while (!done()) {
      const int64_t left = end - monotonicMs();
      if (left <= 0 || !m_shared) return false;
      fds.clear();
      const int64_t loopMs = conn()->addWaitFds(&fds);
      const int64_t waitMs = std::min<int64_t>({loopMs < 0 ? left : loopMs, left, kSharedWaitMs});
      if (waitMs > 0) {
        polled.clear();
        for (int fd : fds) polled.push_back({fd, POLLIN, 0});
        const bool held = m_held.owns_lock();
        if (held) m_held.unlock();
        ::poll(polled.data(), polled.size(), static_cast<int>(waitMs));
        if (held) m_held.lock();
      }
      conn()->pump();
    }
    return true;
  }

  // Counted by the callbacks, which run in whichever stream's turn brings
  // the news; taken into the owner's count by the owner.
  static void onXrun(pa_stream*, void* user) {
    static_cast<PulseStream*>(user)->m_serverXruns.fetch_add(1, std::memory_order_relaxed);
  }
  static void onRequest(pa_stream*, size_t, void* user) { ++static_cast<PulseStream*>(user)->m_news; }
  // All that is readable now, after each message that brought audio.
  static void onRead(pa_stream*, size_t bytes, void* user) { static_cast<PulseStream*>(user)->m_readable = bytes; }
  static void fireAndForget(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  bool isCapture() const { return m_params.direction == AudioDirection::Capture; }

  // The server's news, and the stream taken as ready when it came.
  void takeNews() {
    conn()->takeNews();
    m_xruns += m_serverXruns.exchange(0, std::memory_order_relaxed);
    if (!conn()->good()) m_shared->lost = true;
    settle();
  }

  // Opened, the server not done with it yet.
  bool connecting() const {
    return m_shared && (m_phase == Phase::Connecting || m_phase == Phase::Listing || m_phase == Phase::Creating);
  }

  // What may be written before the stream is made, in 8 kHz samples.
  size_t pendingLimit() const { return size_t(m_params.bufferedPackets) * packetFrames(); }

  void settle() {
    if (m_shared) advance();
  }

  void failOpen(const std::string& text) {
    m_phase = Phase::Failed;
    setError(text);
  }

  std::string serverError() const {
    return std::string("sound server: ") + pa_strerror(pa_context_errno(conn()->context()));
  }

  // Takes each step of the open whose answer has come.
  void advance() {
    for (;;) {
      const Phase before = m_phase;
      switch (m_phase) {
        case Phase::Connecting: {
          const pa_context_state_t state = pa_context_get_state(conn()->context());
          if (state == PA_CONTEXT_READY) {
            askDevices();
          } else if (!PA_CONTEXT_IS_GOOD(state) && !connectAgain()) {
            failOpen(serverError());
          }
          break;
        }
        case Phase::Listing:
          if (!conn()->good()) {
            if (!connectAgain()) failOpen(serverError());
          } else if (m_asked.answered()) {
            makeStream();
          }
          break;
        case Phase::Creating: {
          const pa_stream_state_t state = pa_stream_get_state(m_stream);
          if (state == PA_STREAM_READY) {
            becomeReady();
          } else if (!PA_STREAM_IS_GOOD(state) || !conn()->good()) {
            failOpen("sound server: '" + m_deviceName +
                     "' did not open: " + pa_strerror(pa_context_errno(conn()->context())));
          }
          break;
        }
        default: return;
      }
      if (m_phase == before) return;
    }
  }

  // A connection made before this stream that the server dropped unseen
  // (a restart while idle) is replaced once by a new one.
  bool connectAgain() {
    if (!m_connKept) return false;
    m_connKept = false;
    m_asked.reset();
    m_shared->lost = true;
    std::string why;
    bool joined = false;
    std::shared_ptr<SharedConnection> fresh = keptConnections().share(m_params.direction, &why, &joined);
    if (!fresh) {
      m_phase = Phase::Failed;
      setError(why);
      return true;
    }
    switchTo(std::move(fresh));
    m_writableNews = UINT64_MAX;  // the next stream is asked afresh
    m_phase = Phase::Connecting;
    return true;
  }

  void askDevices() {
    m_phase = Phase::Listing;
    if (!m_asked.ask(conn()->context(), isCapture())) failOpen(serverError());
  }

  // The device known: the stream at its rate, asked of the server.
  void makeStream() {
    if (m_asked.failed()) {
      m_asked.reset();
      return failOpen("sound server: cannot list devices");
    }
    const ServerDevices devices = m_asked.take();
    m_asked.reset();
    const AudioStreamParams& params = m_params;
    const bool capture = isCapture();
    const std::vector<AudioDeviceInfo> list = toList(devices, params.direction);
    if (params.deviceIndex >= list.size())
      return failOpen("no audio " + std::string(capture ? "input" : "output") + " device " +
                      std::to_string(params.deviceIndex) + " (" + std::to_string(list.size()) + " present)");
    const std::string name = list[params.deviceIndex].name;
    const ServerDevice* device = findDevice(devices, params.deviceIndex == 0 ? devices.defaultName : name);
    uint32_t rate = device ? device->rate : kAudioSampleRate;
    if (rate < kMinDeviceRate || rate > kMaxDeviceRate) rate = kAudioSampleRate;

    m_rate = rate;
    const uint32_t pf = packetFrames();
    m_devicePacketBytes = 2 * static_cast<uint32_t>((uint64_t(pf) * rate + kAudioSampleRate - 1) / kAudioSampleRate);
    m_deviceName = name;

    const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
    pa_proplist* props = pa_proplist_new();
    const bool event = params.role == AudioRole::Event;
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, event ? "event" : "phone");
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, event ? "Ring tone" : capture ? "Call (microphone)" : "Call");
    if (event) pa_proplist_sets(props, PA_PROP_EVENT_ID, "phone-incoming-call");
    pa_stream* stream =
        pa_stream_new_with_proplist(conn()->context(), event ? "Ring tone" : "Call", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream) return failOpen(serverError());
    pa_stream_set_underflow_callback(stream, &PulseStream::onXrun, this);
    pa_stream_set_overflow_callback(stream, &PulseStream::onXrun, this);
    pa_stream_set_write_callback(stream, &PulseStream::onRequest, this);
    pa_stream_set_read_callback(stream, &PulseStream::onRead, this);

    pa_buffer_attr attr{};
    const uint32_t buffer = m_devicePacketBytes * params.bufferedPackets;
    attr.maxlength = capture ? buffer : static_cast<uint32_t>(-1);
    attr.tlength = capture ? static_cast<uint32_t>(-1) : buffer;
    attr.prebuf = capture ? static_cast<uint32_t>(-1) : m_devicePacketBytes;
    attr.minreq = capture ? static_cast<uint32_t>(-1) : m_devicePacketBytes;
    attr.fragsize = capture ? m_devicePacketBytes : static_cast<uint32_t>(-1);
    // Recorded audio comes a fragment (a packet) at a time. Playback asks
    // for a packet at a time: the server then runs the device with a
    // packet of latency of its own, beside what the owner keeps queued (as
    // on a card), and wakes it no more often. Left to adjust the latency
    // to the buffer, it kept up to 80 ms more in the device, handed over
    // in large, uneven requests.
    const auto flags = static_cast<pa_stream_flags_t>((capture ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_EARLY_REQUESTS) |
                                                      PA_STREAM_START_CORKED);
    const char* dev = params.deviceIndex == 0 ? nullptr : name.c_str();
    const int err = capture ? pa_stream_connect_record(stream, dev, &attr, flags)
                            : pa_stream_connect_playback(stream, dev, &attr, flags, nullptr, nullptr);
    if (err < 0) {
      pa_stream_set_underflow_callback(stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      return failOpen("sound server: cannot open '" + name + "': " + pa_strerror(pa_context_errno(conn()->context())));
    }
    m_attr = attr;
    takeFragment();
    m_stream = stream;
    if (rate != kAudioSampleRate) {
      m_resampler = capture ? std::make_unique<AudioResampler>(rate, kAudioSampleRate)
                            : std::make_unique<AudioResampler>(kAudioSampleRate, rate);
    }
    m_phase = Phase::Creating;
    conn()->pump();
  }

  void becomeReady() {
    m_phase = Phase::Ready;
    if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(m_stream)) m_attr = *got;
    takeFragment();
    if (m_running) run();
  }

  // What one hand-over of recorded audio holds, in frames of the 8 kHz
  // path, and how long it takes to record.
  void takeFragment() {
    const uint32_t fragment = isCapture() && m_attr.fragsize != static_cast<uint32_t>(-1) && m_attr.fragsize >= 2
                                  ? m_attr.fragsize
                                  : m_devicePacketBytes;
    m_fragmentFrames = std::max<int64_t>(1, int64_t(fragment / 2) * kAudioSampleRate / m_rate);
    m_fragmentMs = std::max<int64_t>(1, int64_t(fragment / 2) * 1000 / m_rate);
  }

  // A ready stream starts: what was written meanwhile goes first.
  void run() {
    if (isCapture()) fireAndForget(pa_stream_flush(m_stream, nullptr, nullptr));
    // A resting stream stays paused until woken; what it was given meanwhile
    // was silence.
    if (m_resting) {
      m_pending.clear();
      return;
    }
    if (!m_pending.empty()) {
      const int16_t* samples = m_pending.data();
      size_t count = m_pending.size();
      if (m_resampler) {
        m_converted.clear();
        m_resampler->process(m_pending.data(), m_pending.size(), &m_converted);
        samples = m_converted.data();
        count = m_converted.size();
      }
      const size_t bytes = std::min(count * 2, writableBytes());
      if (bytes > 0) writeToServer(samples, bytes);
      m_pending.clear();
    }
    fireAndForget(pa_stream_cork(m_stream, 0, nullptr, nullptr));
    conn()->pump();
    m_arrivedMs = monotonicMs();
  }
  bool streamGood() const {
    return m_stream && m_shared && conn()->good() && pa_stream_get_state(m_stream) == PA_STREAM_READY;
  }

  // Asked of the library only when news may have changed it: the server's
  // requests (onRequest; any turn of the loop may bring one, a send's
  // among them) and a pause or a flush of ours. Each question costs a
  // system call (its fork check), and the owner asks several times a round.
  size_t writableBytes() {
    if (!streamGood()) return 0;
    if (m_writableNews != m_news) {
      PulseConnection::countStreamCall();
      const size_t w = pa_stream_writable_size(m_stream);
      m_writable = w == static_cast<size_t>(-1) ? 0 : w;
      m_writableNews = m_news;
    }
    return m_writable;
  }

  // Writes bytes (no more than writableBytes()) to the stream. The room
  // left is the room before less what was written, as the library counts
  // it: not asked again.
  int writeToServer(const void* data, size_t bytes) {
    PulseConnection::countStreamCall();
    const size_t room = writableBytes();
    const int err = pa_stream_write(m_stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    if (err < 0) return err;
    ++m_news;
    m_writable = room > bytes ? room - bytes : 0;
    m_writableNews = m_news;
    return err;
  }

  size_t queuedBytes() {
    const size_t w = writableBytes();
    return m_attr.tlength > w ? m_attr.tlength - w : 0;
  }

  // Moves what the server recorded into the 8 kHz queue.
  void takeRecorded() {
    takeNews();
    if (!streamGood()) return;
    // What the server's last message left readable is known (onRead):
    // a drained stream is not asked again.
    bool arrived = false;
    while (m_readable > 0) {
      const void* p = nullptr;
      size_t bytes = 0;
      PulseConnection::countStreamCall();
      // Nothing recorded after all (the queue flushed): no bytes and nothing to drop.
      if (pa_stream_peek(m_stream, &p, &bytes) < 0 || bytes == 0) {
        m_readable = 0;
        break;
      }
      m_readable -= std::min(bytes, m_readable);
      arrived = true;
      m_samples.resize(bytes / 2);
      if (p) {
        std::memcpy(m_samples.data(), p, m_samples.size() * 2);
      } else {
        std::fill(m_samples.begin(), m_samples.end(), 0);  // a hole: audio lost on the way
      }
      PulseConnection::countStreamCall();
      pa_stream_drop(m_stream);
      if (m_resampler) {
        m_resampler->process(m_samples.data(), m_samples.size(), &m_fifo);
      } else {
        m_fifo.insert(m_fifo.end(), m_samples.begin(), m_samples.end());
      }
    }
    if (arrived) m_arrivedMs = monotonicMs();
    // An owner that stopped reading loses the oldest audio, as a card would.
    const size_t limit = size_t(m_params.bufferedPackets) * packetFrames();
    if (m_fifo.size() > limit) {
      const size_t drop = (m_fifo.size() - limit + packetFrames() - 1) / packetFrames() * packetFrames();
      m_fifo.erase(m_fifo.begin(), m_fifo.begin() + static_cast<std::ptrdiff_t>(std::min(drop, m_fifo.size())));
      ++m_xruns;
    }
  }

  std::shared_ptr<SharedConnection> m_shared;
  std::unique_lock<std::mutex> m_held;  // m_shared's lock, while a call of the owner's runs
  std::atomic<uint64_t> m_serverXruns{0};
  pa_stream* m_stream = nullptr;
  // The open's steps, each taken when the server's answer comes.
  enum class Phase { Closed, Connecting, Listing, Creating, Ready, Failed };
  Phase m_phase = Phase::Closed;
  DeviceQuestion m_asked;          // the open's question for the devices
  bool m_connKept = false;         // the connection was made before this stream
  std::vector<int16_t> m_pending;  // written before it was made, at 8 kHz
  pa_buffer_attr m_attr{};
  uint32_t m_rate = kAudioSampleRate;
  uint32_t m_devicePacketBytes = 320;
  int64_t m_fragmentFrames = 160;  // recorded audio handed over at once, at 8 kHz
  int64_t m_fragmentMs = 20;
  int64_t m_arrivedMs = 0;      // when recorded audio last came
  bool m_awaitingNews = false;  // as the last readyInMs() found
  bool m_holdSends = false;     // writes wait for the owner's wait (holdSends)
  // Playback: what changed its queue (requests, writes), and the times
  // told for each mark since.
  struct Told {
    uint64_t news = UINT64_MAX;
    int64_t atMs = 0;
  };
  uint64_t m_news = 0;
  std::array<Told, 8> m_told{};
  // writableBytes() as of m_news.
  size_t m_writable = 0;
  uint64_t m_writableNews = UINT64_MAX;
  size_t m_readable = 0;  // capture: bytes the client library holds (onRead), less those taken
  std::unique_ptr<AudioResampler> m_resampler;
  std::vector<int16_t> m_fifo;  // recorded, at 8 kHz
  std::vector<int16_t> m_samples, m_converted;
};

// What was last asked of which server address.
struct ServerAnswer {
  std::string address;
  bool answers = false;
  int64_t askedMs = 0;
};

}  // namespace

bool pulseServerAnswers() {
  static std::mutex mutex;
  static std::optional<ServerAnswer> last;
  const std::string address = serverAddress();
  const int64_t now = monotonicMs();
  std::lock_guard<std::mutex> lock(mutex);
  if (last && last->address == address && (last->answers || now - last->askedMs < kNoServerRetryMs))
    return last->answers;
  std::unique_ptr<PulseConnection> c = keptConnections().take(nullptr);
  const bool answers = c != nullptr;
  keptConnections().giveBack(std::move(c));
  last = ServerAnswer{address, answers, now};
  return answers;
}

std::vector<AudioDeviceInfo> pulseDevices(AudioDirection direction) {
  bool kept = false;
  std::unique_ptr<PulseConnection> c = keptConnections().take(nullptr, true, &kept);
  ServerDevices devices;
  if (c && !readDevices(*c, direction, &devices) && kept) {
    devices = ServerDevices{};
    c = keptConnections().take(nullptr);
    if (c && !readDevices(*c, direction, &devices)) c.reset();
  }
  if (!c) return {};
  keptConnections().giveBack(std::move(c));
  return toList(devices, direction);
}

void preparePulseStreams() {
  KeptConnections& kept = keptConnections();
  for (size_t n = kept.count(); n < kKeptConnections; ++n) {
    auto c = std::make_unique<PulseConnection>();
    if (!c->connect(nullptr)) return;
    kept.giveBack(std::move(c));
  }
}

size_t pulseKeptConnections() { return keptConnections().count(); }

uint64_t pulseConnectionsMade() { return PulseConnection::s_connects.load(std::memory_order_relaxed); }

uint64_t pulseSendRuns() { return OwnLoop::s_sendRuns.load(std::memory_order_relaxed); }

uint64_t pulseDescriptorChecks() { return OwnLoop::s_kindChecks.load(std::memory_order_relaxed); }

uint64_t pulseStreamCalls() { return PulseConnection::s_streamCalls.load(std::memory_order_relaxed); }

std::unique_ptr<AudioStream> makePulseStream() { return std::make_unique<PulseStream>(); }

}  // namespace qx::audio_detail
