#include "shared/packet_queue.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "shared/traces.h"

namespace QX_SHARED_NS {

// Head of one slot; the datagram's bytes follow it.
struct CPacketQueue::Slot {
  sockaddr_in address;
  size_t length;
};

CPacketQueue::CPacketQueue(size_t slotSize)
    : m_slotSize(slotSize),
      m_reserved(std::min(slotSize, kInitialSlotSize)),
      m_stride(strideFor(m_reserved)) {}

size_t CPacketQueue::strideFor(size_t bytes) {
  return (sizeof(Slot) + bytes + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
}

size_t CPacketQueue::reservedSlotSize() const {
  CCriticalSectionLock lock(&m_lock);
  return m_reserved;
}

CPacketQueue::~CPacketQueue() { releaseBuffer(); }

bool CPacketQueue::allocateBuffer(int n) {
  // A ring without slots would advance its indices modulo zero.
  if (n <= 0) return false;
  CCriticalSectionLock lock(&m_lock);
  const size_t stride = m_stride;
  if (static_cast<size_t>(n) > std::numeric_limits<size_t>::max() / stride) return false;
  // Left untouched: a slot is written before it is read, and the pages of
  // a ring that never fills (the SIP accounts' while idle) stay out of
  // memory until used.
  std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[stride * static_cast<size_t>(n)]);
  if (!memory) return false;
  m_memory = std::move(memory);
  m_capacity = n;
  m_count = 0;
  m_write = 0;
  m_read = 0;
  return true;
}

bool CPacketQueue::growLocked(size_t len) {
  // Powers of two: a queue whose datagrams lengthen step by step moves few
  // times.
  size_t reserved = m_reserved;
  while (reserved < len) reserved *= 2;
  reserved = std::min(reserved, m_slotSize);
  const size_t stride = strideFor(reserved);
  const auto n = static_cast<size_t>(m_capacity);
  std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[stride * n]);
  if (!memory) return false;
  // The queued datagrams move to the front of the new ring, oldest first;
  // the other slots are left untouched, as a new ring's are: the first
  // long datagram of every session would otherwise fault in all its pages.
  int from = m_read;
  for (size_t i = 0; i < static_cast<size_t>(m_count); ++i) {
    unsigned char* to = memory.get() + stride * i;
    const unsigned char* at = slotAt(from);
    const Slot* slot = reinterpret_cast<const Slot*>(at);
    new (to) Slot{*slot};
    if (slot->length > 0) std::memcpy(to + sizeof(Slot), at + sizeof(Slot), slot->length);
    inc(from);
  }
  m_memory = std::move(memory);
  m_reserved = reserved;
  m_stride = stride;
  m_read = 0;
  m_write = m_count == m_capacity ? 0 : m_count;
  return true;
}

void CPacketQueue::shrinkLocked() {
  if (m_count != 0 || m_reserved <= kKeptSlotSize || m_capacity <= 0) return;
  const size_t stride = strideFor(kKeptSlotSize);
  const auto n = static_cast<size_t>(m_capacity);
  std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[stride * n]);
  if (!memory) return;  // the large slots stay; nothing is lost
  m_memory = std::move(memory);
  m_reserved = kKeptSlotSize;
  m_stride = stride;
  m_read = 0;
  m_write = 0;
}

void CPacketQueue::releaseBuffer() {
  std::unique_ptr<unsigned char[]> old;
  {
    CCriticalSectionLock lock(&m_lock);
    old = std::move(m_memory);
    m_capacity = 0;
    m_count = 0;
    m_write = 0;
    m_read = 0;
  }
}

void CPacketQueue::reset() {
  CCriticalSectionLock lock(&m_lock);
  m_count = 0;
  m_write = 0;
  m_read = 0;
}

void CPacketQueue::inc(int& index) const { index = (index + 1) % m_capacity; }

unsigned char* CPacketQueue::slotAt(int index) const {
  return m_memory.get() + m_stride * static_cast<size_t>(index);
}

bool CPacketQueue::enqueue(const sockaddr_in& address, const unsigned char* data, size_t len) {
  if (len > 0 && data == nullptr) return false;
  bool dropped = false;
  {
    CCriticalSectionLock lock(&m_lock);
    if (!m_memory || m_capacity <= 0) return false;
    if (len > m_slotSize) return false;
    if (len > m_reserved && !growLocked(len)) {
      CTraces scope("CPacketQueue::enqueue");
      scope.trace("Error - no memory to grow the slots to %zu bytes; datagram dropped.", len);
      return false;
    }
    if (m_count == m_capacity) {
      inc(m_read);  // the oldest datagram makes room
      dropped = true;
    } else {
      ++m_count;
    }
    unsigned char* at = slotAt(m_write);
    new (at) Slot{address, len};
    if (len > 0) std::memcpy(at + sizeof(Slot), data, len);
    inc(m_write);
  }
  // Traced after the queue is unlocked: its consumer never waits on a trace.
  if (dropped) {
#if QX_SHARED_MEDIA
    CTraces scope("CPacketQueue::enqueue(): Caution - queue full.");
#else
    CTraces scope("CPacketQueue::enqueue");
    scope.trace("Caution - queue full.");
#endif
  }
  return true;
}

bool CPacketQueue::dequeue(sockaddr_in& address, unsigned char* buffer, size_t capacity, size_t& len) {
  std::memset(&address, 0, sizeof(address));
  len = 0;
  size_t tooLong = 0;
  {
    CCriticalSectionLock lock(&m_lock);
    if (!m_memory || m_count == 0) return false;
    const unsigned char* at = slotAt(m_read);
    const Slot* slot = reinterpret_cast<const Slot*>(at);
    if (slot->length > capacity || (slot->length > 0 && buffer == nullptr)) {
      tooLong = slot->length;  // never handed out cut short
    } else {
      if (slot->length > 0) std::memcpy(buffer, at + sizeof(Slot), slot->length);
      address = slot->address;
      len = slot->length;
    }
    inc(m_read);
    --m_count;
    // An emptied ring starts again at its first slot: a queue drained as it
    // fills (a SIP account's, a call's media) keeps writing the same few
    // pages instead of touching every slot in turn.
    if (m_count == 0) m_read = m_write = 0;
    shrinkLocked();
  }
  if (tooLong > 0) {
    CTraces scope("CPacketQueue::dequeue");
    scope.trace("Error - datagram of %zu bytes does not fit %zu bytes; dropped.", tooLong, capacity);
    return false;
  }
  return true;
}

int CPacketQueue::getNumberOfPackets() const {
  CCriticalSectionLock lock(&m_lock);
  return m_count;
}

int CPacketQueue::capacity() const {
  CCriticalSectionLock lock(&m_lock);
  return m_capacity;
}

}  // namespace QX_SHARED_NS
