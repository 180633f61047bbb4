#pragma once
// Ring of datagrams with their IPv4 addresses. A full ring drops its oldest
// datagram; it never blocks. Its slots start small and grow, all at once, to
// the longest datagram queued so far (up to the slot size), so a queue of
// small packets costs little; slots grown past kKeptSlotSize shrink back to
// it when the queue empties.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "shared/worker_thread.h"

namespace QX_SHARED_NS {

class CPacketQueue {
 public:
  // The longest UDP payload over IPv4.
  static constexpr size_t kMaxUdpPayload = 65507;
  // SIP slots take any datagram (offers with video, many codecs or long Via
  // chains pass 4 KiB); media slots 2048 bytes.
  static constexpr size_t kDefaultSlotSize = QX_SHARED_MEDIA ? 2048 : kMaxUdpPayload;
  // Slots grown past this size go back to it once the queue is empty, so
  // one long datagram does not keep the whole ring at 64 KiB a slot.
  static constexpr size_t kKeptSlotSize = 4096;
  // What a slot holds before a longer datagram comes: a 20 ms G.711 packet
  // (172 bytes) and a 30 ms one (252) fit.
  static constexpr size_t kInitialSlotSize = 256;

  explicit CPacketQueue(size_t slotSize = kDefaultSlotSize);
  virtual ~CPacketQueue();
  CPacketQueue(const CPacketQueue&) = delete;
  CPacketQueue& operator=(const CPacketQueue&) = delete;

  // n empty slots, replacing any there were; false for n <= 0 or when the
  // memory cannot be had (a refused n <= 0 leaves the queue as it was).
  bool allocateBuffer(int n);
  void releaseBuffer();
  void reset();

  // False when there are no slots, len exceeds the slot size, or the slots
  // must grow for it and the memory cannot be had (nothing is stored or
  // dropped then).
  bool enqueue(const sockaddr_in& address, const unsigned char* data, size_t len);
  // Copies the oldest datagram into buffer under the lock, so a producer can
  // never overwrite it while the caller reads it. False when empty (address
  // and len zeroed). A datagram longer than capacity is dropped and traced,
  // never handed out cut short; the call then also returns false with
  // address and len zeroed.
  bool dequeue(sockaddr_in& address, unsigned char* buffer, size_t capacity, size_t& len);
  int getNumberOfPackets() const;
  int capacity() const;
  // The longest datagram the queue takes.
  size_t slotSize() const { return m_slotSize; }
  // The longest datagram the slots hold without growing.
  size_t reservedSlotSize() const;

 private:
  struct Slot;
  void inc(int& index) const;
  unsigned char* slotAt(int index) const;
  static size_t strideFor(size_t bytes);
  // Moves the queued datagrams into slots of at least len bytes; lock held.
  bool growLocked(size_t len);
  // Empty slots of kKeptSlotSize bytes in place of larger ones; lock held.
  void shrinkLocked();

  mutable CCriticalSection m_lock;
  const size_t m_slotSize;
  size_t m_reserved;  // bytes each slot holds now
  size_t m_stride;    // bytes from one slot's head to the next
  std::unique_ptr<unsigned char[]> m_memory;
  int m_capacity = 0;
  int m_count = 0;
  int m_write = 0;
  int m_read = 0;
};

}  // namespace QX_SHARED_NS
