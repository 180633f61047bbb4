#include "shared/packet_queue.h"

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
      m_stride((sizeof(Slot) + slotSize + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot)) {}

CPacketQueue::~CPacketQueue() { releaseBuffer(); }

bool CPacketQueue::allocateBuffer(int n) {
  // A ring without slots would advance its indices modulo zero.
  if (n <= 0) return false;
  const size_t stride = m_stride;
  if (static_cast<size_t>(n) > std::numeric_limits<size_t>::max() / stride) return false;
  releaseBuffer();
  std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[stride * static_cast<size_t>(n)]);
  if (!memory) return false;
  for (int i = 0; i < n; ++i) {
    new (memory.get() + stride * static_cast<size_t>(i)) Slot{};
  }
  CCriticalSectionLock lock(&m_lock);
  m_memory = std::move(memory);
  m_capacity = n;
  m_count = 0;
  m_write = 0;
  m_read = 0;
  return true;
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
    if (m_count == m_capacity) {
      inc(m_read);  // the oldest datagram makes room
      dropped = true;
    } else {
      ++m_count;
    }
    unsigned char* at = slotAt(m_write);
    Slot* slot = reinterpret_cast<Slot*>(at);
    slot->length = len;
    if (len > 0) std::memcpy(at + sizeof(Slot), data, len);
    slot->address = address;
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
