#pragma once
// The application's own datagram socket: the application picks the port,
// is told of every datagram by notification 30 and reads it, and sends to
// any address once a datagram has arrived. One process-wide thread owns the
// socket and the two bounded queues.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "shared/udp_socket.h"
#include "shared/worker_thread.h"

namespace halvek {

struct AppDatagram {
  sockaddr_in address{};
  std::vector<char> data;
};

class CUDPAddSocketThread : public CWorkerThread {
 public:
  // Longer datagrams are dropped whole.
  static constexpr size_t kMaxDatagram = 4096;
  static constexpr size_t kMaxReceived = 40;
  static constexpr size_t kMaxOutgoing = 39;
  // Largest UDP payload over IPv4.
  static constexpr size_t kMaxSendLength = 65507;

  CUDPAddSocketThread();
  ~CUDPAddSocketThread() override;

  // Port 0 closes the socket. Another port is bound first and replaces the
  // old socket only when that worked; on failure nothing changes and the
  // result is false. A success clears the ready flag.
  bool setPort(uint16_t port, uint32_t userValue);
  // Queues one datagram; false while no datagram arrived since the port
  // was set (or with no socket open).
  bool send(const sockaddr_in& to, const char* data, size_t len);
  // Takes the oldest received datagram; false when there is none.
  bool take(AppDatagram& out);
  // The sender of the datagram the last take returned; false when that take
  // found none or nothing was taken yet from this socket thread.
  bool lastTakenFrom(sockaddr_in& out) const;
  uint16_t localPort() const;
  bool ready() const;

 protected:
  const char* threadName() const override { return "hv-app-udp"; }
  void run() override;

 private:
  void sendPending(CUDPSocket& socket, uint64_t generation);
  // True when the pass stopped with more datagrams possibly waiting.
  bool receivePending(CUDPSocket& socket, uint64_t generation);

  mutable CCriticalSection m_lock;
  // Shared with the thread's pass, so a port change never closes a socket
  // the thread is waiting on; only the thread does I/O on it.
  std::shared_ptr<CUDPSocket> m_socket;
  // Counts socket changes: a datagram read from a replaced socket is dropped.
  uint64_t m_generation = 0;
  uint32_t m_userValue = 0;
  bool m_ready = false;
  std::deque<AppDatagram> m_received;
  std::deque<AppDatagram> m_outgoing;
  // What the application read last belongs to this thread's lifetime, so a
  // restart (unload and load) starts with nothing read.
  sockaddr_in m_takenFrom{};
  bool m_haveTaken = false;
  std::unique_ptr<char[]> m_buffer;  // the thread's, room for the zero byte
};

// The library's thread; null before start-up and after shut-down.
CUDPAddSocketThread* appDatagramThread();
bool startAppDatagramThread();
void stopAppDatagramThread();

}  // namespace halvek
