#pragma once
// The sixteen timer slots of a transaction. Slots 3 to 13 are the timers
// of RFC 3261 (A = 3 ... K = 13); 12 also serves as a registration's life
// time, 2 the linger before a transaction ends, 14 the registration retry,
// 15 the hold clean-up, 0 and 1 a call's own re-INVITE (A and B of that
// exchange, while the call's A and B may still serve its first INVITE).
// Deadlines are 64-bit
// monotonic milliseconds from an injectable clock: they never wrap.
#include <array>
#include <cstdint>
#include <functional>

#include "platform/clock.h"

namespace halvek {

enum TimerSlot : int {
  kTimerReinviteA = 0,
  kTimerReinviteB = 1,
  kTimerLinger = 2,
  kTimerA = 3,
  kTimerB = 4,
  kTimerC = 5,
  kTimerD = 6,
  kTimerE = 7,
  kTimerF = 8,
  kTimerG = 9,
  kTimerH = 10,
  kTimerI = 11,
  kTimerJ = 12,  // and a registration's life time
  kTimerK = 13,
  kTimerRegistrationRetry = 14,
  kTimerHoldCleanup = 15,
  kTimerSlots = 16,
};

// RFC 3261 values in milliseconds.
constexpr int64_t kT1 = 500;
constexpr int64_t kT2 = 4000;
constexpr int64_t kT4 = 5000;
constexpr int64_t k64T1 = 64 * kT1;

class CTimerTable {
 public:
  // Null: the system clock. armed runs after every new deadline (arm,
  // advance), so a loop that sleeps until the earliest one looks again.
  explicit CTimerTable(qx::Clock* clock = nullptr, std::function<void()> armed = nullptr);

  // Every slot off.
  void reset();
  // Runs after interval ms; each advance doubles the interval up to cap
  // (0: no cap).
  void arm(int slot, int64_t intervalMs, int64_t capMs = 0);
  void clear(int slot);
  // The next run: interval doubled, or the cap once reached.
  void advance(int slot);
  bool isArmed(int slot) const;
  int64_t interval(int slot) const;
  // ms until the slot is due (0 when due), -1 when off.
  int64_t remaining(int slot) const;
  // The earliest deadline of all slots on the clock, -1 when all are off.
  int64_t nextDeadline() const;
  // Calls due(slot) for every armed slot whose deadline has passed, in slot
  // order. The callback decides (clear, advance or re-arm); a slot it
  // leaves untouched stays due.
  template <class F>
  void poll(F&& due) {
    const int64_t now = m_clock->nowMs();
    for (int slot = 0; slot < kTimerSlots; ++slot) {
      if (m_slots[static_cast<size_t>(slot)].deadline >= 0 && now >= m_slots[static_cast<size_t>(slot)].deadline) due(slot);
    }
  }

  qx::Clock& clock() const { return *m_clock; }

 private:
  struct Slot {
    int64_t deadline = -1;  // -1: off
    int64_t interval = 0;
    int64_t cap = 0;
  };
  qx::Clock* m_clock;
  std::function<void()> m_armed;
  std::array<Slot, kTimerSlots> m_slots{};
};

}  // namespace halvek
