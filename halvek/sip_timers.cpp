/*
 * Keeps a fixed array of timers as deadlines on an injected clock, where a negative deadline means
 * off. Nothing fires by itself: the owner sleeps until nextDeadline and then polls. Arming and
 * advancing store the new deadline first and then run the armed hook, so a hook that asks for the
 * next deadline sees it. A slot number out of range is ignored, or reads as off.
 */
#include "halvek/sip_timers.h"

#include <utility>

namespace halvek {

namespace {
bool validSlot(int slot) { return slot >= 0 && slot < kTimerSlots; }
}  // namespace

CTimerTable::CTimerTable(qx::Clock* clock, std::function<void()> armed)
    : m_clock(clock != nullptr ? clock : &qx::systemClock()), m_armed(std::move(armed)) {}

void CTimerTable::reset() {
  for (Slot& s : m_slots) s = Slot();
}

void CTimerTable::arm(int slot, int64_t intervalMs, int64_t capMs) {
  if (!validSlot(slot)) return;
  Slot& s = m_slots[static_cast<size_t>(slot)];
  s.interval = intervalMs < 0 ? 0 : intervalMs;
  s.cap = capMs < 0 ? 0 : capMs;
  s.deadline = m_clock->nowMs() + s.interval;
  if (m_armed) m_armed();
}

void CTimerTable::clear(int slot) {
  if (validSlot(slot)) m_slots[static_cast<size_t>(slot)] = Slot();
}

// Counts from now, not from the missed deadline, so a late poll shifts later runs. Armed with 500
// and cap 4000, successive calls give 1000, 2000, 4000, 4000.
void CTimerTable::advance(int slot) {
  if (!validSlot(slot)) return;
  Slot& s = m_slots[static_cast<size_t>(slot)];
  if (s.cap != 0 && s.interval >= s.cap) {
    s.interval = s.cap;
  } else {
    // Zero would stay zero when doubled, so it steps to 1.
    s.interval = s.interval == 0 ? 1 : s.interval * 2;
    if (s.cap != 0 && s.interval > s.cap) s.interval = s.cap;
  }
  s.deadline = m_clock->nowMs() + s.interval;
  if (m_armed) m_armed();
}

bool CTimerTable::isArmed(int slot) const { return validSlot(slot) && m_slots[static_cast<size_t>(slot)].deadline >= 0; }

int64_t CTimerTable::interval(int slot) const { return validSlot(slot) ? m_slots[static_cast<size_t>(slot)].interval : 0; }

int64_t CTimerTable::remaining(int slot) const {
  if (!isArmed(slot)) return -1;
  const int64_t left = m_slots[static_cast<size_t>(slot)].deadline - m_clock->nowMs();
  return left > 0 ? left : 0;
}

int64_t CTimerTable::nextDeadline() const {
  int64_t next = -1;
  for (const Slot& s : m_slots) {
    if (s.deadline >= 0 && (next < 0 || s.deadline < next)) next = s.deadline;
  }
  return next;
}

}  // namespace halvek
