#pragma once
// The SIP socket thread: every SIP datagram of the library goes through its
// one UDP socket. Each round it reads what arrived and hands each datagram
// to the accounts' sessions whose source matches, then sends what they
// queued. After every bind it asks the STUN server (when one is set) how
// the socket is seen from outside, and stores the result as the library's
// external address and port. A STUN exchange holds the socket only to send
// and to read: SIP flows on, and nothing else waits for it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "shared/stun.h"
#include "shared/udp_session.h"
#include "shared/udp_socket.h"
#include "shared/worker_thread.h"

namespace halvek {

class CUDPSocketThread : public CWorkerThread {
 public:
  static constexpr int64_t kStunQueryMs = 3000;
  static constexpr int64_t kStunAttemptMs = 500;
  static constexpr unsigned long kReceiveWaitMs = 10;
  // Shorter datagrams are no SIP messages (keep-alives, probes).
  static constexpr size_t kMinSipDatagram = 40;
  static constexpr size_t kMaxDatagram = 65535;

  // Binds to a free port and discovers; does not start the thread. The
  // SIP flag makes binds and discoveries update the library's port texts.
  explicit CUDPSocketThread(bool sipFlag = true, qx::Clock* clock = nullptr);
  ~CUDPSocketThread() override;

  // Binds a new socket to port (0: a free one) and, when that worked,
  // replaces the old one and discovers; otherwise the old socket stays and
  // the result is false.
  bool rebind(uint16_t port);
  // Read without the thread lock.
  uint16_t localPort() const;
  // The external address and port (STUN, or the host's own address and
  // the local port without a STUN server); false leaves them as they were.
  // Waits for the STUN server up to kStunQueryMs: never under the library
  // lock, nor on this thread.
  bool discoverExternal();

  void addSession(CUDPSession* session);
  void removeSession(CUDPSession* session);
  // One received datagram to the matching sessions.
  void dispatchData(const sockaddr_in& from, const char* data, size_t length);
  CCriticalSection& threadLock() const { return m_lock; }

 protected:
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
  // One pass: receive until nothing comes, then send. Lock held.
  void serviceLocked();
  // Binding requests to server until one is answered (mapped) or the time
  // is up; waits without the thread lock.
  bool askStunServer(const sockaddr_in& server, sockaddr_in& mapped);
  // Whether a received datagram is the STUN server's (then taken). Lock held.
  bool takeStunAnswer(const sockaddr_in& from, const char* data, size_t length);

  mutable CCriticalSection m_lock;
  const bool m_sip;
  qx::Clock* m_clock;
  std::unique_ptr<CUDPSocket> m_socket;
  std::atomic<uint16_t> m_port{0};
  CUDPSessions m_sessions;
  std::unique_ptr<char[]> m_buffer;
  std::mutex m_discovering;
  StunProbe m_probe;     // under m_lock
  bool m_probing = false;
  CEvent m_stunAnswered;
};

// Makes text ("host" or "host:port", empty for none) the library's STUN
// server and asks it at once; false (nothing changed) for a host that does
// not resolve.
bool useStunServer(const std::string& text);

// The library's SIP socket thread; null before start-up and after shut-down.
CUDPSocketThread* sipSocketThread();
bool startSipSocketThread();
void stopSipSocketThread();

}  // namespace halvek
