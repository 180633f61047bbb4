#pragma once
// One peer of a shared UDP socket (CUDPSession: its addresses and a queue
// each way) and the socket thread's list of them (CUDPSessions), which hands
// every received datagram to the sessions it belongs to and drains their
// outgoing queues through the socket.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/namespace.h"
#include "shared/packet_queue.h"
#include "shared/worker_thread.h"

namespace QX_SHARED_NS {

class CUDPSocket;

#if QX_SHARED_MEDIA
// The stream served by a session: process() produces its due outgoing
// packets. It runs under the session lock just before each outgoing dequeue,
// so packets are made right when the socket drains them.
class CUDPSessionStream {
 public:
  virtual ~CUDPSessionStream() = default;
  virtual void process() = 0;
  // Real milliseconds until process() has timed work (0: now); negative
  // when it has none. Anything else it waits for wakes the socket thread.
  virtual int64_t dueInMs() { return -1; }
};
#endif

class CUDPSession {
 public:
  // Slots per queue.
  static constexpr int kQueueSlots = QX_SHARED_MEDIA ? 80 : 100;

#if QX_SHARED_MEDIA
  explicit CUDPSession(const char* name);
#else
  // A local session takes the library's local endpoint as destination and
  // source, and accepts datagrams from every source.
  CUDPSession(const char* name, bool local);
#endif
  ~CUDPSession();
  CUDPSession(const CUDPSession&) = delete;
  CUDPSession& operator=(const CUDPSession&) = delete;

  // Resolves host (dotted or a name) into the destination; with matchSource
  // it becomes the source too. Returns whether the destination is valid.
  bool setDestinationAddress(const char* host, uint16_t port, bool matchSource);
  // The same for an address already resolved (sends to 0.0.0.0 or port 0
  // are refused when queued).
  bool setDestination(const sockaddr_in& address, bool matchSource);
  // Returns whether the source is valid.
  bool setSourceAddress(const char* host, uint16_t port);

  // Queues a datagram for to, or for the destination when to is null or
  // 0.0.0.0. False (and traced) when it is longer than a slot or when it
  // would go to no usable address (0.0.0.0 or port 0).
  bool addOutgoingData(const unsigned char* data, size_t len, const sockaddr_in* to = nullptr);
  // Takes the oldest outgoing datagram into buffer; see CPacketQueue::dequeue.
  bool getOutgoingData(sockaddr_in& to, unsigned char* buffer, size_t capacity, size_t& len);
  bool hasOutgoingData() const;

  // Queues a received datagram; false when from is null or it does not fit.
  bool addIncomingData(const sockaddr_in* from, const unsigned char* data, size_t len);
  bool getIncomingData(sockaddr_in& from, unsigned char* buffer, size_t capacity, size_t& len);
  bool hasIncomingData() const;

  // Whether a datagram from this address belongs to the session: a local
  // session takes everything; otherwise family, port and address must equal
  // the source, which must have been set.
  bool matchSourceAddress(const sockaddr_in* from) const;

  sockaddr_in destination() const;
  sockaddr_in source() const;
  bool isDestinationValid() const;
  bool isSourceValid() const;
  // Wakes the thread that serves the session (see CUDPSessions::setServer)
  // so it sees at once what was queued or changed; queuing an outgoing
  // datagram does it by itself.
  void wakeServer() const;
  const char* name() const { return m_name.c_str(); }
  bool isLocal() const { return m_local; }

#if QX_SHARED_MEDIA
  // The stream whose process() runs before each outgoing dequeue; may be
  // null. The session does not own it.
  void setRTPStream(CUDPSessionStream* stream);
  // Serves process(), the addresses and the hand-over of datagrams; the
  // stream code may hold it around several calls (it is re-entrant).
  CCriticalSection& sessionLock() const { return m_sessionLock; }
#endif

 private:
  friend class CUDPSessions;
  // Runs the stream's processing, then dequeues; the session lock is held.
  bool takeOutgoing(sockaddr_in& to, unsigned char* buffer, size_t capacity, size_t& len);

  mutable CCriticalSection m_sessionLock;  // addresses, flags, stream, server
  CWorkerThread* m_server = nullptr;
  sockaddr_in m_destination{};
  bool m_destinationValid = false;
  sockaddr_in m_source{};
  bool m_sourceValid = false;
  // The valid source packed into one word (0: none), so matching a
  // datagram against every session of a socket takes no lock each; written
  // under the session lock with m_source.
  std::atomic<uint64_t> m_sourceKey{0};
  CPacketQueue m_outgoing;
  CPacketQueue m_incoming;
  const std::string m_name;
  const bool m_local;
#if QX_SHARED_MEDIA
  CUDPSessionStream* m_stream = nullptr;
  // The SSRC of the RTP stream the session takes among sessions that share
  // its source, with kPeerSsrcKnown set; 0 until it has taken one, and again
  // whenever its source changes.
  static constexpr uint64_t kPeerSsrcKnown = uint64_t(1) << 32;
  std::atomic<uint64_t> m_peerSsrc{0};
#endif
};

// The sessions of one socket. In the SIP library the list does not own its
// sessions (each account owns its own and removes it before deleting it).
// In the media library the list owns the sessions still in it and deletes
// them when it is destroyed; removeSession only takes a session out, and
// whoever removed it deletes it.
class CUDPSessions {
 public:
  CUDPSessions();
  ~CUDPSessions();
  CUDPSessions(const CUDPSessions&) = delete;
  CUDPSessions& operator=(const CUDPSessions&) = delete;

  // The thread that serves the list, woken by its sessions' wakeServer();
  // set before sessions are added.
  void setServer(CWorkerThread* thread);

  // Appends; false for null or a session already in the list.
  bool addSession(CUDPSession* session);
  void removeSession(CUDPSession* session);
  size_t size() const;
#if QX_SHARED_MEDIA
  // The soonest dueInMs() of the sessions' streams; negative for none.
  int64_t dueInMs() const;
#endif

  // Gives every session whose source matches from its own copy; returns how
  // many sessions took it. In the media library an RTP packet whose source
  // several sessions share (two calls with a peer that sends every call from
  // one port) goes to one of them only: the one that has been taking its
  // SSRC, else the first that has taken none yet; one that none of them can
  // claim still goes to each.
  size_t dispatchIncomingData(const sockaddr_in* from, const unsigned char* data, size_t len);
  // Sends the queued datagrams of every session through socket, at most one
  // queue's worth per session and round; returns how many were sent. After a
  // failed send the session's rest waits for the next round. Media sessions'
  // datagrams leave together (CUDPSocket::sendEach): each pass takes the
  // next datagram of every session still sending, in session order, and
  // sends them before the next pass, so each session's go out in order.
  size_t dispatchOutgoingData(CUDPSocket* socket);
  // Whether any session still has a datagram queued for sending.
  bool hasOutgoingData() const;

  // Held for the whole of both dispatch operations.
  CCriticalSection& lock() const { return m_lock; }

 private:
  static void attach(CUDPSession* session, CWorkerThread* server);
#if QX_SHARED_MEDIA
  // The datagrams waiting in the batch out through socket; those that
  // failed end their sessions' round. Returns how many went out.
  size_t sendPass(CUDPSocket* socket);
  size_t dispatchInPasses(CUDPSocket* socket);
  // The one session that takes this datagram among those matching its
  // source (it learns the packet's SSRC); null when each match takes a copy.
  CUDPSession* soleTaker(const sockaddr_in* from, const unsigned char* data, size_t len) const;
  bool m_batchInUse = false;
  struct SendBatch;
  std::unique_ptr<SendBatch> m_batch;  // made on the first send
  // Changed by every add and remove: a round that sees it change stops
  // after its pass (its session list is no longer the one it walks).
  uint64_t m_generation = 0;
#endif

  mutable CCriticalSection m_lock;
  CWorkerThread* m_server = nullptr;
  std::vector<CUDPSession*> m_sessions;
  std::unique_ptr<unsigned char[]> m_buffer;  // one datagram, for sending
};

}  // namespace QX_SHARED_NS
