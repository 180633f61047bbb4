#pragma once
// Named fixed ring of equal-sized audio packets: the only way audio moves
// between the threads of the library. A full ring never blocks and never
// grows: it drops its oldest packet and names itself in the trace file.
#include <cstddef>
#include <memory>

#include "shared/worker_thread.h"

namespace sondel {

class CDataQueue {
 public:
  // Longest name kept; longer names are cut.
  static constexpr size_t kMaxNameLength = 258;

  // The packet at the front of a queue, with the queue's lock held for as
  // long as this object lives. Empty (false) when the queue had no packet;
  // no lock is held then. Taking it removes the packet from the queue.
  class LockedPacket {
   public:
    LockedPacket() = default;
    LockedPacket(LockedPacket&& other) noexcept;
    LockedPacket& operator=(LockedPacket&& other) noexcept;
    LockedPacket(const LockedPacket&) = delete;
    LockedPacket& operator=(const LockedPacket&) = delete;
    ~LockedPacket();

    explicit operator bool() const { return m_data != nullptr; }
    const unsigned char* data() const { return m_data; }
    size_t size() const { return m_size; }
    // Leaves the queue's lock early; data() is null afterwards.
    void release();

   private:
    friend class CDataQueue;
    LockedPacket(CCriticalSection* lock, const unsigned char* data, size_t size)
        : m_lock(lock), m_data(data), m_size(size) {}
    CCriticalSection* m_lock = nullptr;
    const unsigned char* m_data = nullptr;
    size_t m_size = 0;
  };

  // A null name becomes "unknown". The queue has no buffer until allocate().
  explicit CDataQueue(const char* name = nullptr);
  virtual ~CDataQueue();
  CDataQueue(const CDataQueue&) = delete;
  CDataQueue& operator=(const CDataQueue&) = delete;

  // Replaces the buffer by one of capacity packets of packetSize bytes, empty.
  // False for a capacity or packet size of 0 or less, or when the memory
  // cannot be had; the queue then has no buffer.
  bool allocate(int capacity, int packetSize);
  // Drops the buffer; the queue refuses pushes and yields nothing until
  // allocated again.
  void freeBuffer();
  // Empties the queue and keeps the buffer.
  void reset();

  // Copies one packet (the first packetSize() bytes of packet) in at the
  // back. False when there is no buffer, packet is null or len is shorter
  // than a packet. A full queue drops its oldest packet first.
  bool push(const unsigned char* packet, size_t len);
  // Copies the oldest packet into buffer and removes it. False when the
  // queue is empty, has no buffer or capacity is shorter than a packet
  // (nothing is removed then).
  bool pop(unsigned char* buffer, size_t capacity);
  // Removes the oldest packet and hands it out with the lock still held;
  // for a consumer that reads the packet in place.
  LockedPacket popLocked();
  // pop() for a consumer that takes one packet per turn, with a bounded
  // catch-up: when every take of the last kCatchUpTakes found more than the
  // packet it took, what stood in the queue all that time is only delay
  // (a device or a peer that started late, clock drift), so the oldest of
  // those packets are dropped, once, and counted (catchUpDrops). A queue
  // that runs empty now and then is never cut.
  bool popCatchingUp(unsigned char* buffer, size_t capacity);
  // Drops up to n of the oldest packets as a catch-up of the consumer's
  // (counted and traced like popCatchingUp's); the number dropped.
  int dropOldest(int n);
  // Packets dropped by popCatchingUp and dropOldest since allocate().
  int catchUpDrops() const;
  // Copies the oldest packet into buffer and moves it to the back, in one
  // step: a sound kept in a queue repeats endlessly.
  bool cycle(unsigned char* buffer, size_t capacity);

  // Takes of popCatchingUp that one look covers: 200 ms of 20 ms packets.
  static constexpr int kCatchUpTakes = 10;
  // The catch-up rule: given the fewest packets a take found over one look
  // (the packet taken included), how many of the oldest to drop.
  static int standingPackets(int fewestFound) { return fewestFound > 1 ? fewestFound - 1 : 0; }

  int getNumberOfPackets() const;
  int capacity() const;
  int packetSize() const;
  bool isAllocated() const;
  const char* name() const { return m_name; }
  // Whether a full queue traces its name (on from construction).
  void setTraceOnFull(bool on);

 private:
  // The slot of the oldest packet after taking it off; lock held.
  unsigned char* takeFrontLocked();
  // Stores a packet; true when it dropped the oldest one. Lock held.
  bool storeLocked(const unsigned char* packet);
  void traceFull() const;

  mutable CCriticalSection m_lock;
  int m_capacity = 0;
  int m_packetSize = 0;
  std::unique_ptr<unsigned char[]> m_buffer;
  int m_count = 0;
  int m_write = 0;
  int m_read = 0;
  bool m_traceOnFull = true;
  int m_takesLooked = 0;  // takes of popCatchingUp in the current look
  int m_fewestFound = 0;  // the fewest packets one of them found
  int m_catchUpDrops = 0;
  char m_name[kMaxNameLength + 1] = {};
};

}  // namespace sondel
