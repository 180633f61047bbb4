#pragma once
// The windows and dialogs the engine's commands open, and the call
// recorder, as the engine sees them. The user interface implements the
// windows; the defaults do nothing, so the base class is also the stand-in
// while there is no user interface (and in tests).
#include <string>

namespace quorix::engine {

class TEngineWindows {
 public:
  // Pages of the settings dialog the engine asks for.
  static constexpr int kFirstPage = 0;
  static constexpr int kVideoPage = 3;

  virtual ~TEngineWindows() = default;

  // ---- Phone window ----
  virtual void HidePhoneWindow() {}
  // Closes the phone window after the current event (as Alt+F4 does).
  virtual void ClosePhoneWindow() {}
  // Keeps the phone window above others without activating it.
  virtual void MakePhoneWindowTopMost() {}
  // The settings dialog's values are in force: the window reads them again.
  virtual void SettingsApplied() {}
  // The program's own taskbar button.
  virtual void ShowApplicationButton(bool /*show*/) {}
  // The small buzzer window shown while the phone window is hidden.
  virtual bool BuzzerShowing() const { return false; }
  virtual void ShowBuzzer(bool /*show*/) {}

  // ---- Settings dialog ----
  virtual bool SettingsDialogExists() const { return false; }
  // Makes the dialog when there is none (it loads the settings), selects
  // the page (kVideoPage: the video page of its media page), shows it in
  // front.
  virtual void OpenSettingsDialog(int /*page*/) {}
  // Shows or hides the dialog when it exists.
  virtual void ShowSettingsDialog(bool /*show*/) {}
  // Writes the dialog's values into the settings; true when a value changed
  // that the dialog knows needs a new library binding.
  virtual bool SaveSettingsDialog() { return false; }
  // Closes the dialog; it is freed once its own handler has returned.
  virtual void CloseSettingsDialog() {}
  // The small audio and video dialog (kVideoPage: its video tab).
  virtual void ShowSpecialAudioSettings(int /*page*/) {}

  // ---- Other windows ----
  // The history and contacts window and the banned-numbers dialog, made
  // once the engine's tables and banned list are loaded.
  virtual void CreateListWindows() {}
  virtual void ShowCallHistoryContacts(bool /*contactsPage*/) {}
  virtual void ShowBannedList() {}
  // The banned list changed: the windows that show it read it again.
  virtual void RefreshBannedLists() {}
  // The tray menu at the mouse position.
  virtual void ShowTrayMenuAtCursor() {}
  // The video window: shown in front, whether it shows, closed.
  virtual void ShowVideoWindow() {}
  virtual bool IsVideoWindowShowing() const { return false; }
  virtual void CloseVideoWindow() {}
  // The custom login dialog: when it shows, it is cancelled and true.
  virtual bool CancelCustomLogin() { return false; }
  // The custom login dialog exists and shows.
  virtual bool CustomLoginShowing() const { return false; }

  // ---- Desktop ----
  // The clipboard's text; empty when it offers none.
  virtual std::string ClipboardText() const { return {}; }
};

// The recorder of the selected call.
class TEngineRecorder {
 public:
  virtual ~TEngineRecorder() = default;
  virtual bool Recording() const = 0;
  // fileName empty: a new file in the recording folder.
  virtual void Start(int slot, const std::string& localParty, const std::string& remoteParty, bool outgoing,
                     const std::string& fileName) = 0;
  virtual void Stop() = 0;
};

}  // namespace quorix::engine
