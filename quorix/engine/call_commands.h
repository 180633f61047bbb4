#pragma once
// What the user does to calls: dialling, answering, hanging up, hold,
// transfer, conference, the feature switches and recording, and the keys of
// the phone window, a USB handset and the global hotkeys that lead there.
// Windows never touch the lines or the SIP library for a user action; they
// call these. Almost everything works on the selected call: the call on the
// line manager's active line. Everything runs on the engine's thread; a USB
// key and the end of a played sound that come from other threads are handed
// over to it.
#include <QObject>
#include <QTimer>
#include <Qt>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorix::foundation {
class TSettingsModel;
class TMyNewAudioSettings;
class TDesktopOpener;
}  // namespace quorix::foundation

namespace quorix::engine {

class TAccountManager;
class TLineManager;
class TMyCall;
class TMySipEngine;
class TEngineRecorder;
class TPhoneEngine;

// What the commands use from outside. settings is required; an empty
// function stands for a part that does not exist.
struct TCallCommandContext {
  explicit TCallCommandContext(foundation::TSettingsModel& s) : settings(s) {}
  foundation::TSettingsModel& settings;
  std::function<TLineManager*()> lines;
  std::function<TAccountManager*()> accounts;
  std::function<TMySipEngine*()> sip;
  std::function<TEngineRecorder*()> recorder;
  std::function<std::set<std::string>*()> bannedList;
  std::function<foundation::TMyNewAudioSettings*()> audio;
  // The phone window's display.
  std::function<void(const std::string& text)> showDisplayMessage;
  // Brings the phone window to the front (nothing without a window).
  std::function<void()> showPhone;
  // The sound engine plays the key's tone and sends it as DTMF.
  std::function<void(char digit)> queueDigit;
  std::function<void(bool muted)> setMute;
  // The engine runs (the keyboard works only then).
  std::function<bool()> engineRunning;
  // The banned list changed.
  std::function<void()> bannedListChanged;
  std::function<std::string()> clipboardText;
  // Window commands the keys lead to.
  std::function<void(int page)> showSettings;
  std::function<void(bool contactsPage)> showCallHistoryContacts;
  std::function<void()> closePhoneWindow;
  std::function<void()> openHelp;
  // A link no account can call (none is enabled): the user is told, with
  // the address, how to get one. Without it the display says it alone.
  std::function<void(const std::string& address)> linkWithoutAccount;
  // An application datagram that starts with "wq,".
  std::function<void(const std::string& datagram, const std::string& sender)> applicationMessage;
  // Opens web addresses; DesktopOpener() when null.
  foundation::TDesktopOpener* opener = nullptr;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("lines", bool(lines));
    f("accounts", bool(accounts));
    f("sip", bool(sip));
    f("recorder", bool(recorder));
    f("bannedList", bool(bannedList));
    f("audio", bool(audio));
    f("showDisplayMessage", bool(showDisplayMessage));
    f("showPhone", bool(showPhone));
    f("queueDigit", bool(queueDigit));
    f("setMute", bool(setMute));
    f("engineRunning", bool(engineRunning));
    f("bannedListChanged", bool(bannedListChanged));
    f("clipboardText", bool(clipboardText));
    f("showSettings", bool(showSettings));
    f("showCallHistoryContacts", bool(showCallHistoryContacts));
    f("closePhoneWindow", bool(closePhoneWindow));
    f("openHelp", bool(openHelp));
    f("linkWithoutAccount", bool(linkWithoutAccount));
    f("applicationMessage", bool(applicationMessage));
  }
};

class TCallCommands {
 public:
  // The key codes of a USB handset that lead somewhere.
  static constexpr int kUsbStar = 10, kUsbHash = 11, kUsbContacts = 21, kUsbSettings = 22, kUsbOffHook = 23,
                       kUsbHangUp = 24, kUsbBackspace = 30, kUsbSettings2 = 32, kUsbLineKey = 37, kUsbLeft = 58,
                       kUsbRight = 59, kUsbUp = 60, kUsbDown = 61;
  // The global hotkeys' commands.
  static constexpr int kHotkeyHangUp = 1, kHotkeyShowPhone = 2;
  // A deferred USB command runs after this pause.
  static constexpr int kUsbHelperMs = 100;
  // Volume of the callback tone played into a consultation call.
  static constexpr int kCallbackToneVolume = 85;

  explicit TCallCommands(TCallCommandContext context);
  ~TCallCommands();
  TCallCommands(const TCallCommands&) = delete;
  TCallCommands& operator=(const TCallCommands&) = delete;

  // ---- Calls ----
  // Starts an outgoing call on the lowest free line; true when a line was
  // taken. "#d" in front of target picks slot d unless the account is
  // given; a slot that is not registered falls back to the first enabled
  // account.
  bool MakeCall(const std::string& target, int slot, bool accountGiven, bool skipDialingRules,
                const std::string& callGuid = std::string());
  // A link's target (sip:, tel: and the other link schemes): dialled as
  // MakeCall does when it is an address the phone dials as it stands
  // (foundation::IsDialableAddress); otherwise, or when every line is busy
  // or no account can call, nothing is dialled and the user is told why.
  void DialLink(const std::string& target);
  // The off-hook action on the selected line.
  void AcceptOrDial();
  // The hang-up action on the selected line.
  void HangUpActiveLine();
  // One call (for the telephony links).
  void HangupCall(TMyCall* call);
  void AcceptCall(TMyCall* call);
  void HoldCall(TMyCall* call);
  void UnholdCall(TMyCall* call);
  void BlindTransfer(TMyCall* call, const std::string& target);
  void TransferActiveLine();
  void DisconnectAllLines();
  void LineClick(int line);
  void DialKey(char c);
  void PasteNumber();
  void Redial();
  void BanOfferingCaller();

  // ---- Feature switches ----
  void ToggleMute();
  void ToggleDND();
  void ToggleAutoAnswer();
  void ToggleAutoConference();
  void ToggleConference();
  void ToggleLoudspeaker();
  void ToggleRecording();
  bool LoudspeakerActive() const { return m_loudspeaker; }
  void StartRecording(const std::string& fileName);
  void StopRecording();

  // ---- Keys ----
  // A key pressed in the phone window (Qt::Key and modifiers); true when
  // the key was handled and the window must not process it again.
  bool GuiKeyDown(int key, Qt::KeyboardModifiers modifiers);
  // A character typed in the phone window (fromPhoneWindow) or elsewhere.
  void GuiKeyPress(char c, bool fromPhoneWindow);
  // The keyboard is off: KeyboardDisabled, or the engine does not run.
  bool IsKeyboardBlocked() const;
  // A USB handset key; from any thread.
  void UsbKeyEvent(int code);
  // Runs the deferred USB command (the timer calls it).
  void TimerUsbHelperTimer();
  bool UsbCommandPending() const { return m_usbTimer.isActive(); }
  void HotkeyPressed(int command);

  // ---- From the SIP notifications ----
  // A remote access address: opened only when DoHandleAccessURL is set,
  // and only http and https addresses.
  void OpenAccessUrl(const std::string& text);
  void ProcessApplicationUdpMessage(const std::string& text, const std::string& sender = std::string());

  // The end of the callback tone of a consultation call; on the engine's thread.
  void PlaybackDone(void* sipHandle);

  // Shows that a command is switched off.
  void NotAvailable();

 private:
  // Datagrams from the network are logged at most this often per minute.
  static constexpr int kDatagramLogsPerMinute = 20;
  int64_t m_datagramLogWindowMs = -60000;
  int m_datagramLogs = 0;

  TLineManager* Lines() const;
  TMySipEngine* Sip() const;
  TMyCall* SelectedCall() const;
  const std::vector<uint8_t>& CallbackTone();
  // The three switches that a missing permission forces off.
  void ToggleState(bool allowed, bool& state);
  void UsbDeferred(int command);

  TCallCommandContext m_context;
  bool m_loudspeaker = false;
  QTimer m_usbTimer;
  int m_usbCommand = 0;
  std::vector<uint8_t> m_callbackTone;
  // Queued hand-overs to the engine's thread end with this object.
  std::unique_ptr<QObject> m_guard;
};

}  // namespace quorix::engine
