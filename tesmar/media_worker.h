#pragma once
// The media worker: one thread that owns the audio and the video UDP socket
// of all calls. Each round it receives on both sockets and hands every
// datagram to the stream whose peer sent it, lets every stream do its work
// (process), sends what the streams queued, keeps the STUN binding open,
// then delivers the application callbacks the round produced, outside its
// locks. Between rounds it sleeps until a datagram arrives, a timer of its
// own or of a stream is due, or it is woken: by a datagram queued for
// sending, a session added or removed, a callback posted, new sockets, the
// tunnel, the STUN results, or the audio lines having packets to send
// that their own thread could not send (sendLineData). While the audio
// lines' thread receives the audio datagrams itself at each round
// (receiveLineData), the worker does not wait on that socket. It also
// learns the external ports through a STUN server and publishes the local
// and external ports as decimal texts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/udp_session.h"
#include "shared/udp_socket.h"
#include "shared/worker_thread.h"

namespace tesmar {

struct MediaPorts {
  std::string localAudio, localVideo, externalAudio, externalVideo;
};

class CUDPSocketThread : public CWorkerThread {
 public:
  static constexpr int64_t kKeepAliveMs = 10000;
  static constexpr int64_t kStunQueryMs = 3000;
  static constexpr int64_t kStunAttemptMs = 500;
  // After a round that took a batch of datagrams the next one is at least
  // this far off, so a flood is served in batches.
  static constexpr std::chrono::microseconds kMinRoundGap{1000};

  // Binds both sockets to free ports and discovers (no STUN server yet, so
  // the external ports equal the local ones). Does not start the thread.
  explicit CUDPSocketThread(qx::Clock* clock = nullptr);
  ~CUDPSocketThread() override;

  // Binds new sockets to the ports (0: free ones) and, when both bound,
  // replaces the old sockets and discovers; otherwise keeps the old ones
  // and returns false. With a STUN server and the thread running, the
  // exchange (seconds when the server is silent) runs on the thread and the
  // caller goes on.
  bool rebindSockets(uint16_t audioPort, uint16_t videoPort);
  // "host[:port]" or empty; then discovers on the caller's thread.
  void setStunServer(const std::string& server);
  bool discoverExternalAddress();
  void setTunnelServer(const std::string& address, const std::string& port);

  // A copy of the four port texts, taken under their lock.
  MediaPorts ports() const;

  // Under the thread lock; every RTP stream registers its UDP session.
  void addStreamSession(CUDPSession* session, bool video);
  void removeStreamSession(CUDPSession* session);

  // The lock the worker holds for a whole round; streams are created and
  // deleted under it, between rounds.
  CCriticalSection& threadLock() { return m_threadLock; }

  // Rounds begun so far (counted under the thread lock); tests tell by it
  // whether the worker woke.
  uint64_t rounds() const { return m_rounds.load(); }
  // The audio streams' work and sending, on the caller's thread; false
  // when the worker is in a round (it does the same there) or the
  // datagrams go through a tunnel (its buffers are the worker's). A
  // stream's timer that this starts wakes the worker, which sleeps
  // without knowing it.
  bool sendAudioNow();
  // The audio socket's datagrams, received and handed to the streams on
  // the caller's thread (the audio lines', at the start of each round).
  // While such pulls keep coming the worker leaves the audio socket to
  // them and need not wake for each packet, nor to look whether they still
  // come (their timer, pushed on by the pulls, wakes it when they stop);
  // kAudioPullFreshMs after the last one it watches the socket again.
  // False when the worker is in a
  // round (it is woken to receive them instead) or the datagrams go
  // through a tunnel.
  bool receiveAudioNow();
  static constexpr int64_t kAudioPullFreshMs = 200;

 protected:
  const char* threadName() const override { return "tm-media"; }
  void run() override;

 private:
  // Real milliseconds until the STUN keep-alive is due; negative without
  // one. Thread lock held.
  int64_t keepAliveDueInMs() const;
  // Up to limit datagrams of socket to its sessions; thread lock held.
  int receiveInto(CUDPSocket& socket, CUDPSessions& sessions, int limit);
  int receiveWaitingInto(CUDPSocket& socket, CUDPSessions& sessions, int limit);

  // Defined by the implementation.
  struct State;
  std::unique_ptr<State> m_state;
  std::atomic<bool> m_discoveryDue{false};
  CCriticalSection m_threadLock;
  std::atomic<uint64_t> m_rounds{0};
  // A pull found the worker in a round: the next round reads the socket.
  std::atomic<bool> m_audioPullMissed{false};
};

// The library's worker; null before start-up and after shut-down.
CUDPSocketThread* mediaWorker();
// Library start-up and shut-down: create, start; stop (join), delete.
bool startMediaWorker();
void stopMediaWorker();
// The audio lines have packets for the streams to send: the audio streams
// read, encode and send them on the caller's thread when the worker is
// between rounds (no hand-over to it, and no wait); else the worker is
// woken for them.
void sendLineData();
// The audio lines' round starts: the audio streams receive what arrived
// for them on the caller's thread, when the worker is between rounds.
void receiveLineData();

// Application callbacks made on the media thread are queued here and
// delivered by the worker after each round, outside every lock an export
// takes. A session being deleted drops its pending callbacks and waits for
// a delivery in progress.
class CCallbackQueue {
 public:
  using Call = std::function<void()>;
  // Queues call for user's session.
  void post(void* user, Call call);
  // Runs everything queued (worker thread, no other lock held).
  void deliver();
  // The worker that delivers, woken by post(); detach forgets it only when
  // it is still the one attached.
  void attach(CWorkerThread* deliverer);
  void detach(CWorkerThread* deliverer);
  // Drops user's pending calls and waits until no delivery runs (unless the
  // caller is inside one).
  void purge(void* user);

 private:
  struct Entry {
    void* user;
    Call call;
  };
  std::mutex m_lock;
  CWorkerThread* m_deliverer = nullptr;
  std::vector<Entry> m_pending;
  // The batch being delivered, so a purge can drop its not yet run calls
  // (under m_lock).
  std::vector<Entry> m_running;
  std::recursive_mutex m_delivering;
  int m_depth = 0;  // under m_delivering; a nested deliver() does nothing
};

CCallbackQueue& callbackQueue();

}  // namespace tesmar
