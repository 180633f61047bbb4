#pragma once
// An account slot as the rest of the program sees it: its registration
// state and one value copied from the slot (TUserAccount::Info).
#include <cstdint>
#include <string>

namespace quorix::engine {

inline constexpr int kAccountSlots = 10;
// No account slot.
inline constexpr int kNoSlot = -99;

enum TMyAccountState : uint8_t {
  masUnknown = 0,
  masUnregistered = 1,
  masRegistering = 2,
  masRegistered = 3,
  masRegisteredWaiting4CallsToBeTerminated = 4,
  masRegisterTimeOut = 5,
  masUnregistering = 6,
  masRegisterError = 7,
};
// "masRegistered" and so on; "?" for any other value.
const char* AccountStateName(uint8_t state);

struct TAccountInfo {
  int slot = 0;
  bool enabled = false;
  TMyAccountState state = masUnknown;
  // The registrar refused the credentials (401 or 403).
  bool loginFailed = false;
  int lastStatusCode = 0;
  std::string userName;
  std::string proxyName;
};

}  // namespace quorix::engine
