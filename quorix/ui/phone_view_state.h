#pragma once
// What the phone window knows of the engine: a snapshot taken at the start
// of every refresh, and the commands a user gives in the window. The window
// holds no telephony; the engine fills the snapshot from its line manager,
// account manager and audio settings, and carries out the commands.
#include <Qt>
#include <cstdint>
#include <string>
#include <vector>

#include "quorix/engine/account_info.h"
#include "quorix/engine/call_info.h"

namespace quorix::ui {

// Call states and end reasons are the line manager's; the window keeps its
// own short names for them.
using TPhoneCallState = engine::TMyLineCallState;
inline constexpr TPhoneCallState pcsIdle = engine::mlcsIdle;
inline constexpr TPhoneCallState pcsOffering = engine::mlcsOffering;
inline constexpr TPhoneCallState pcsDialtone = engine::mlcsDialtone;
inline constexpr TPhoneCallState pcsDialing = engine::mlcsDialing;
inline constexpr TPhoneCallState pcsRingBack = engine::mlcsRingBack;
inline constexpr TPhoneCallState pcsBusy = engine::mlcsBusy;
inline constexpr TPhoneCallState pcsConnected = engine::mlcsConnected;
inline constexpr TPhoneCallState pcsProceeding = engine::mlcsProceeding;
inline constexpr TPhoneCallState pcsOnHold = engine::mlcsOnHold;
inline constexpr TPhoneCallState pcsDisconnected = engine::mlcsDisconnected;
inline constexpr TPhoneCallState pcsUnknown = engine::mlcsUnknown;

// End reasons that name a busy line.
inline constexpr int kEndReasonBusy = engine::cerBusy;
inline constexpr int kEndReasonUnavailable = engine::cerUnavailable;
inline constexpr int kEndReasonNumberInvalid = engine::cerNumberInvalid;

using TPhoneCallView = engine::TCallInfo;
using TPhoneAccountView = engine::TAccountInfo;

struct TPhoneViewState {
  bool lineManagerPresent = false;
  std::vector<TPhoneCallView> calls;
  int activeLine = 0;            // the selected line; 0 none
  int latestOfferingLine = 0;    // line of the latest offering call; 0 none
  std::vector<TPhoneAccountView> accounts;  // in slot order
  // Engine states and settings the display shows.
  bool stateAA = false, stateDND = false, stateAC = false, stateMute = false;
  bool loudspeaker = false;
  bool recording = false;
  // The host has no way out: the accounts cannot be registered.
  bool networkAway = false;
  int microphoneAttenuation = 0;  // 0..200
  int speakerAttenuation = 0;     // 0..100
  int maxLines = 1;
  bool displayLineInfo = true;
  bool displaySlotInfo = true;
  bool doRunLog = false;
  std::string productName;
  // When the snapshot was taken, on the clock of the calls' times.
  foundation::TDateTime now = foundation::kEmptyDateTime;

  const TPhoneCallView* CallOnLine(int line) const;
  const TPhoneCallView* CurrentCall() const { return CallOnLine(activeLine); }
  const TPhoneCallView* OfferingCall() const { return CallOnLine(latestOfferingLine); }
  const TPhoneAccountView* CurrentAccount() const;  // the first enabled account
  const TPhoneAccountView* AccountOfSlot(int slot) const;
  bool ConferenceActive() const;
  bool HasConnectedCall() const;
};

// The commands the window gives; the engine carries them out, keys
// included, so the window keeps no key table of its own.
class TPhoneCommands {
 public:
  virtual ~TPhoneCommands() = default;
  virtual TPhoneViewState PhoneViewState() const = 0;

  virtual void DialKey(char key) = 0;
  virtual void AcceptOrDial() = 0;
  virtual void HangUpActiveLine() = 0;
  virtual void LineClick(int line) = 0;
  // The phone's key table (the engine's): true when the key was used.
  virtual bool KeyDown(int key, Qt::KeyboardModifiers modifiers) = 0;
  // A character typed into the window; the engine dials what it can.
  virtual void KeyPress(char c) = 0;
  virtual void Redial() = 0;
  virtual void TransferActiveLine() = 0;
  virtual void BanOfferingCaller() = 0;
  virtual void ToggleMute() = 0;
  virtual void ToggleDND() = 0;
  virtual void ToggleAutoAnswer() = 0;
  virtual void ToggleAutoConference() = 0;
  virtual void ToggleConference() = 0;
  virtual void ToggleLoudspeaker() = 0;
  virtual void ToggleRecording() = 0;
  // Levels as the sliders give them (the engine clamps).
  virtual void ApplyDeviceLevels(int microphone, int speaker) = 0;
  virtual void HidePhone() = 0;
  virtual void OpenHelp() = 0;
  // page: 0 contacts, 1 call history.
  virtual void ShowCallHistoryContacts(int page) = 0;
  virtual void RequestAppTerminate() = 0;
  virtual void RunMixboard() = 0;
  virtual void ShowBannedList() = 0;
  virtual void CheckForUpdates() = 0;
  virtual void ClearCallHistoryList() = 0;
  virtual void OpenUrlByName(const std::string& name) = 0;
  // The window's context menu opens.
  virtual void PopupMenu() = 0;
  // The video button: the video window opens.
  virtual void ShowVideoWindow() {}
};

}  // namespace quorix::ui
