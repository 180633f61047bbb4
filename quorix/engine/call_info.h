#pragma once
// A call as the rest of the program sees it: its line state and one value
// copied from the call (TMyCall::Info) that windows and links keep instead
// of the call itself. No handles: a reader that must act on the call looks
// it up again by line.
#include <cstdint>
#include <string>

#include "quorix/engine/account_info.h"
#include "quorix/foundation/common_tools.h"

namespace quorix::engine {

// No line, and no codec (the library's answer for a call without one).
inline constexpr int kNoLine = -99;
inline constexpr int kNoCodec = -99;

enum TMyLineCallState : uint8_t {
  mlcsIdle = 0,
  mlcsOffering = 1,
  mlcsAccepted = 2,
  mlcsDialtone = 3,
  mlcsDialing = 4,
  mlcsRingBack = 5,
  mlcsBusy = 6,
  mlcsSpecialInfo = 7,
  mlcsConnected = 8,
  mlcsProceeding = 9,
  mlcsOnHold = 10,
  mlcsConferenced = 11,
  mlcsOnHoldDependConf = 12,
  mlcsOnHoldPendTransfer = 13,
  mlcsDisconnected = 14,
  mlcsNew = 15,
  mlcsUnknown = 16,
};
// "mlcsIdle" .. "mlcsUnknown"; "" for any other value.
const char* LineCallStateName(int state);

// Why a call ended, as the phone window shows it.
enum TCallEndReason : uint8_t {
  cerNone = 0,
  cerBusy = 1,
  // The number is unknown or invalid (404, 403 to the call).
  cerNumberInvalid = 2,
  cerUnavailable = 3,
  // The SIP call could not be placed (no account, no target, refused).
  cerNotPlaced = 4,
};

struct TCallInfo {
  // ---- Where and what ----
  int line = kNoLine;
  TMyLineCallState state = mlcsIdle;
  bool incoming = false;
  int accountSlot = kNoSlot;
  // The serial number, program-wide.
  int32_t id = 0;
  // ---- Parties ----
  std::string dialTarget;
  std::string transferTarget;
  std::string remoteParty;
  std::string localParty;
  std::string callingUri, callingName, calledUri, calledName;
  // ---- Times (wall clock; kEmptyDateTime while not reached) ----
  foundation::TDateTime createdTime = foundation::kEmptyDateTime;
  foundation::TDateTime connectedTime = foundation::kEmptyDateTime;
  foundation::TDateTime disconnectedTime = foundation::kEmptyDateTime;
  // ---- Media ----
  int32_t codecId = kNoCodec;
  std::string codecName;
  // ---- Flags ----
  uint8_t endReason = cerNone;
  bool conferenced = false;
  bool answeringMachineActive = false;
  bool transferPending = false;
  // Has a consultation call waiting for the transfer.
  bool consultation = false;
  bool blindTransferArmed = false;
  // Is itself the consultation call of another.
  bool isConsultation = false;
  bool announcementPlayed = false;
  bool hasAudio = false;
  bool hasVideo = false;
};

}  // namespace quorix::engine
