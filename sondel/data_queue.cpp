/*
 * Moves audio packets between threads through one fixed buffer used as a ring of equal slots.
 * Producers copy in at m_write, consumers take from m_read, and m_count tells a full ring from an
 * empty one, since both indices are equal in either case. Each public method takes m_lock itself,
 * while the helpers ending in Locked expect it held. Storage must come from allocate() before
 * packets can pass. Memory is obtained and traces are written with the lock free, so a thread
 * moving audio does not wait for them.
 */
#include "sondel/data_queue.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "shared/traces.h"

namespace sondel {

// Emptying the source matters: its destructor also calls release() and would otherwise unlock the
// queue a second time.
CDataQueue::LockedPacket::LockedPacket(LockedPacket&& other) noexcept
    : m_lock(std::exchange(other.m_lock, nullptr)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

CDataQueue::LockedPacket& CDataQueue::LockedPacket::operator=(LockedPacket&& other) noexcept {
  if (this != &other) {
    // The packet held so far gives its lock back first; overwriting m_lock without this would
    // leave that queue locked for good.
    release();
    m_lock = std::exchange(other.m_lock, nullptr);
    m_data = std::exchange(other.m_data, nullptr);
    m_size = std::exchange(other.m_size, 0);
  }
  return *this;
}

CDataQueue::LockedPacket::~LockedPacket() { release(); }

void CDataQueue::LockedPacket::release() {
  if (m_lock != nullptr) m_lock->unlock();
  m_lock = nullptr;
  m_data = nullptr;
  m_size = 0;
}

CDataQueue::CDataQueue(const char* name) {
  const char* text = name != nullptr ? name : "unknown";
  // At most 258 characters are copied into an array of 259, which leaves room for the terminator.
  const size_t n = strnlen(text, kMaxNameLength);
  std::memcpy(m_name, text, n);
  m_name[n] = '\0';
}

CDataQueue::~CDataQueue() { freeBuffer(); }

bool CDataQueue::allocate(int capacity, int packetSize) {
  // The old buffer goes before the arguments are checked, so every failure below leaves the queue
  // without one.
  freeBuffer();
  // A ring without slots would divide by zero when it advances.
  if (capacity <= 0 || packetSize <= 0) return false;
  const size_t bytes = static_cast<size_t>(capacity) * static_cast<size_t>(packetSize);
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[bytes]);
  if (!buffer) return false;
  std::lock_guard<CCriticalSection> guard(m_lock);
  m_buffer = std::move(buffer);
  m_capacity = capacity;
  m_packetSize = packetSize;
  m_count = 0;
  m_write = 0;
  m_read = 0;
  m_takesLooked = 0;
  m_catchUpDrops = 0;
  return true;
}

void CDataQueue::freeBuffer() {
  std::unique_ptr<unsigned char[]> old;
  {
    std::lock_guard<CCriticalSection> guard(m_lock);
    // The old memory moves to a variable outside this block, so it is freed only after the lock is
    // left.
    old = std::move(m_buffer);
    m_capacity = 0;
    m_packetSize = 0;
    m_count = 0;
    m_write = 0;
    m_read = 0;
  }
}

void CDataQueue::reset() {
  std::lock_guard<CCriticalSection> guard(m_lock);
  // Restarts the catch-up look, as counts found before the reset say nothing about the emptied
  // queue. The total in m_catchUpDrops stays.
  m_takesLooked = 0;
  m_count = 0;
  m_write = 0;
  m_read = 0;
}

bool CDataQueue::storeLocked(const unsigned char* packet) {
  bool dropped = false;
  // In a full ring m_write equals m_read, so the new packet overwrites the oldest. With 3 slots
  // and both at 1, slot 1 is rewritten, both move to 2 and the count stays 3.
  if (m_count == m_capacity) {
    m_read = (m_read + 1) % m_capacity;
    dropped = true;
  } else {
    ++m_count;
  }
  std::memcpy(m_buffer.get() + static_cast<size_t>(m_write) * static_cast<size_t>(m_packetSize), packet,
              static_cast<size_t>(m_packetSize));
  m_write = (m_write + 1) % m_capacity;
  return dropped;
}

// The bytes stay in the slot, but it now counts as free: the caller must finish reading before the
// lock is left or another packet is stored.
unsigned char* CDataQueue::takeFrontLocked() {
  if (!m_buffer || m_count == 0) return nullptr;
  unsigned char* slot = m_buffer.get() + static_cast<size_t>(m_read) * static_cast<size_t>(m_packetSize);
  m_read = (m_read + 1) % m_capacity;
  --m_count;
  return slot;
}

void CDataQueue::traceFull() const {
  CTraces scope("CDataQueue::push() - queue full.");
  scope.trace("Queue name: '%s'", m_name);
}

bool CDataQueue::push(const unsigned char* packet, size_t len) {
  if (packet == nullptr) return false;
  bool dropped = false;
  bool trace = false;
  {
    std::lock_guard<CCriticalSection> guard(m_lock);
    // Without a buffer m_packetSize is 0 and any length would pass, hence the separate buffer
    // test.
    if (!m_buffer || len < static_cast<size_t>(m_packetSize)) return false;
    dropped = storeLocked(packet);
    trace = dropped && m_traceOnFull;
  }
  // The name never changes, so the file is written outside the lock and
  // the audio threads never wait for it.
  if (trace) traceFull();
  return true;
}

bool CDataQueue::pop(unsigned char* buffer, size_t capacity) {
  if (buffer == nullptr) return false;
  std::lock_guard<CCriticalSection> guard(m_lock);
  if (capacity < static_cast<size_t>(m_packetSize)) return false;
  const unsigned char* slot = takeFrontLocked();
  if (slot == nullptr) return false;
  std::memcpy(buffer, slot, static_cast<size_t>(m_packetSize));
  return true;
}

bool CDataQueue::popCatchingUp(unsigned char* buffer, size_t capacity) {
  if (buffer == nullptr) return false;
  int standing = 0;
  {
    std::lock_guard<CCriticalSection> guard(m_lock);
    if (!m_buffer || capacity < static_cast<size_t>(m_packetSize)) return false;
    // The first take of a look sets the minimum afresh. A take that finds the queue empty counts
    // as 0 and so rules out a drop.
    m_fewestFound = m_takesLooked == 0 ? m_count : std::min(m_fewestFound, m_count);
    if (++m_takesLooked == kCatchUpTakes) {
      standing = standingPackets(m_fewestFound);
      m_takesLooked = 0;
    }
  }
  // If ten takes found at least 3 packets each, 2 are dropped here and pop() hands out the next
  // one.
  if (standing > 0) dropOldest(standing);
  return pop(buffer, capacity);
}

int CDataQueue::dropOldest(int n) {
  int dropped = 0;
  {
    std::lock_guard<CCriticalSection> guard(m_lock);
    while (dropped < n && takeFrontLocked() != nullptr) ++dropped;
    m_catchUpDrops += dropped;
  }
  if (dropped > 0) {
    CTraces scope("CDataQueue::dropOldest()");
    scope.trace("Queue '%s' caught up: %d packets dropped.", m_name, dropped);
  }
  return dropped;
}

int CDataQueue::catchUpDrops() const {
  std::lock_guard<CCriticalSection> guard(m_lock);
  return m_catchUpDrops;
}

CDataQueue::LockedPacket CDataQueue::popLocked() {
  // Locked by hand because the lock outlives this call: it passes to the returned LockedPacket,
  // which must not outlive the queue. Only the empty case unlocks here.
  m_lock.lock();
  const unsigned char* slot = takeFrontLocked();
  if (slot == nullptr) {
    m_lock.unlock();
    return LockedPacket();
  }
  return LockedPacket(&m_lock, slot, static_cast<size_t>(m_packetSize));
}

bool CDataQueue::cycle(unsigned char* buffer, size_t capacity) {
  if (buffer == nullptr) return false;
  std::lock_guard<CCriticalSection> guard(m_lock);
  if (capacity < static_cast<size_t>(m_packetSize)) return false;
  const unsigned char* slot = takeFrontLocked();
  if (slot == nullptr) return false;
  // The packet is stored again from the caller's copy, because in a full ring the freed slot is
  // also the one written next.
  std::memcpy(buffer, slot, static_cast<size_t>(m_packetSize));
  // One slot was just freed, so this never drops a packet.
  storeLocked(buffer);
  return true;
}

int CDataQueue::getNumberOfPackets() const {
  std::lock_guard<CCriticalSection> guard(m_lock);
  return m_count;
}

int CDataQueue::capacity() const {
  std::lock_guard<CCriticalSection> guard(m_lock);
  return m_capacity;
}

int CDataQueue::packetSize() const {
  std::lock_guard<CCriticalSection> guard(m_lock);
  return m_packetSize;
}

bool CDataQueue::isAllocated() const {
  std::lock_guard<CCriticalSection> guard(m_lock);
  return static_cast<bool>(m_buffer);
}

void CDataQueue::setTraceOnFull(bool on) {
  std::lock_guard<CCriticalSection> guard(m_lock);
  m_traceOnFull = on;
}

}  // namespace sondel
