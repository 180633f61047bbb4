#pragma once
// The SIP socket thread: every SIP datagram of the library goes through its
// one UDP socket. It sleeps until a datagram arrives or somebody wakes it
// (a datagram queued, a rebind, a STUN query); then it reads what arrived,
// hands each datagram to the accounts' sessions whose source matches (and
// tells their owners), and sends what they queued. After every bind it asks the STUN server (when one is set) how
// the socket is seen from outside, and stores the result as the library's
// external address and port. A STUN exchange holds the socket only to send
// and to read: SIP flows on, and nothing else waits for it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "shared/stun.h"
#include "shared/udp_session.h"
#include "shared/udp_socket.h"
#include "shared/worker_thread.h"

namespace halvek {

// Looks at every datagram before the sessions get it; runs on the socket
// thread with its lock held. The library installs the SIP request checks.
class CDatagramScreen {
 public:
  struct Verdict {
    bool deliver = true;      // hand the datagram to the sessions
    std::string answer;       // sent to the source at once
    std::string ifUnclaimed;  // sent to the source when no session's owner takes it
  };
  virtual ~CDatagramScreen() = default;
  virtual Verdict screen(const sockaddr_in& from, std::string_view datagram) = 0;
};

class CUDPSocketThread : public CWorkerThread {
 public:
  static constexpr int64_t kStunQueryMs = 3000;
  static constexpr int64_t kStunAttemptMs = 500;
  // How long a STUN query without the thread waits per read, and how soon
  // a send that failed is tried again.
  static constexpr unsigned long kReceiveWaitMs = 10;
  // Datagrams read per pass, so a flood cannot keep the sends back.
  static constexpr int kMaxReadsPerPass = 1000;
  // Shorter datagrams are no SIP messages (keep-alives, probes).
  static constexpr size_t kMinSipDatagram = 40;
  static constexpr size_t kMaxDatagram = 65535;
  // The longest datagram a session queues.
  static constexpr size_t kMaxSessionDatagram = CPacketQueue::kDefaultSlotSize;
  // How long the owners of the sessions a request went to have to settle it.
  static constexpr int64_t kSettleMs = 5000;
  static constexpr size_t kMaxUnsettled = 256;

  // Binds to a free port and discovers; does not start the thread. The
  // SIP flag makes binds and discoveries update the library's port texts.
  explicit CUDPSocketThread(bool sipFlag = true, qx::Clock* clock = nullptr);
  ~CUDPSocketThread() override;

  // Binds a new socket to port (0: a free one) and, when that worked,
  // replaces the old one (the thread is woken to wait on it) and
  // discovers; otherwise the old socket stays and the result is false.
  // Without discover the external address is left for the caller to ask for
  // (a STUN exchange takes seconds).
  bool rebind(uint16_t port, bool discover = true);
  // A socket a network error closed is bound again, on its port when that
  // is free (else on another); an open one stays. False when none could be.
  bool reopen();
  // Read without the thread lock.
  uint16_t localPort() const;
  // The external address and port: STUN's answer; without a STUN server an
  // external address already known (else none) and the local port. False
  // leaves them as they were.
  // Waits for the STUN server up to kStunQueryMs: never under the library
  // lock, nor on this thread.
  bool discoverExternal();

  // onInput runs on this thread, after a datagram was handed to session,
  // so that its owner can take it at once; it may be empty.
  void addSession(CUDPSession* session, std::function<void()> onInput = nullptr);
  void removeSession(CUDPSession* session);
  // One received datagram, through the screen, to the matching sessions.
  // Lock held.
  void dispatchData(const sockaddr_in& from, const char* data, size_t length);
  // null: every datagram goes to the sessions as it came, unanswered.
  void setScreen(CDatagramScreen* screen);
  // A session owner's word on a datagram it was handed: taken or not. Once
  // every session that got it has spoken and none took it, the screen's
  // answer for that case goes out. Any thread.
  void settle(const sockaddr_in& from, std::string_view datagram, bool taken);
  // Requests still waiting for their owners' word.
  size_t unsettledCount() const;
  CCriticalSection& threadLock() const { return m_lock; }

 protected:
  const char* threadName() const override { return "hv-sip-socket"; }
  void run() override;

 private:
  // A STUN binding request that waits for its answer.
  struct StunProbe {
    sockaddr_in server{};
    std::vector<StunTransactionId> ids;
    bool answered = false;
    sockaddr_in mapped{};
  };

  bool bindLocked(uint16_t port);
  // One pass: receive until nothing comes (the first read waits up to
  // waitMs), then send. Lock held. How long the thread may sleep after it
  // (0: at once, -1: until input or a wake).
  int64_t serviceLocked(unsigned long waitMs = 0);
  // Tells the owners of the sessions a datagram from from went to.
  void notifyOwners(const sockaddr_in& from);
  // Binding requests to server until one is answered (mapped) or the time
  // is up; waits without the thread lock.
  bool askStunServer(const sockaddr_in& server, sockaddr_in& mapped);
  // Whether a received datagram is the STUN server's (then taken). Lock held.
  bool takeStunAnswer(const sockaddr_in& from, const char* data, size_t length);
  // The sessions' queued datagrams and the screen's answers. Lock held.
  void sendLocked();

  // A request handed to sessions whose owners have not all spoken yet.
  struct Unsettled {
    uint64_t key;
    sockaddr_in from;
    std::string answer;
    int64_t deadline;
    long remaining;  // sessions yet to speak; below 0 while the hand-out runs
    bool handedOut;
    bool taken;
  };
  static uint64_t keyOf(const sockaddr_in& from, std::string_view datagram);
  // Queues the answer of an entry that is settled unclaimed and forgets
  // settled and expired entries. m_settleLock held.
  void reapLocked(int64_t now);

  mutable CCriticalSection m_lock;
  const bool m_sip;
  qx::Clock* m_clock;
  std::unique_ptr<CUDPSocket> m_socket;
  std::atomic<uint16_t> m_port{0};
  CUDPSessions m_sessions;
  std::mutex m_ownersLock;  // m_owners
  std::vector<std::pair<CUDPSession*, std::function<void()>>> m_owners;
  std::unique_ptr<char[]> m_buffer;
  std::mutex m_discovering;
  StunProbe m_probe;     // under m_lock
  bool m_probing = false;
  CEvent m_stunAnswered;
  CDatagramScreen* m_screen = nullptr;  // guarded by m_lock

  mutable std::mutex m_settleLock;  // the two lists below
  std::vector<Unsettled> m_unsettled;
  std::vector<std::pair<sockaddr_in, std::string>> m_answers;
};

// Makes text ("host" or "host:port", empty for none) the library's STUN
// server and asks it at once; false (nothing changed) for a host that does
// not resolve.
bool useStunServer(const std::string& text);
// Whether text has the form of a STUN server: a host, optionally ":port".
bool stunServerTextValid(const std::string& text);

// The library's SIP socket thread; null before start-up and after shut-down.
CUDPSocketThread* sipSocketThread();
bool startSipSocketThread();
void stopSipSocketThread();

}  // namespace halvek
