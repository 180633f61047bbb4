#pragma once
// The phone window on the program as it stands: the snapshot comes from the
// engine's accounts, lines, settings and audio levels; the commands go to
// the engine's call commands.
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/data_files.h"
#include "quorix/ui/phone_lists.h"
#include "quorix/ui/phone_view_state.h"

namespace quorix::foundation {
class TMyNewAudioSettings;
class TMyUrlHelper;
class TNewResources;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {
class TAccountManager;
class TCallCommands;
class TLineManager;
class TPhoneEngine;
}  // namespace quorix::engine

namespace quorix::ui {

class TfrmGUI;

// One call as the phone window's own refresh cadence sees it.
struct TRefreshCall {
  uint8_t state = 0;           // engine::TMyLineCallState
  int64_t connectedForMs = 0;  // the talk clock the window shows
};

// When the phone window must refresh again without an event: at once while
// something on it blinks or counts refreshes (a message, a ringing or held
// line, the recording button, a call on its way), at the next whole second
// of a talking call's clock, never with no call.
int64_t PhoneRefreshDueMs(const std::vector<TRefreshCall>& calls, bool recording, bool messageShowing, int64_t nowMs);

// What the adapter reads and calls besides the engine; the program's root
// fills it. An empty function stands for a part that does not exist.
struct TPhoneAdapterContext {
  foundation::TSettingsModel& settings;
  foundation::TMyNewAudioSettings& audio;
  const foundation::TNewResources* resources = nullptr;
  const foundation::TMyUrlHelper* urls = nullptr;
  foundation::TProgramPlace place;
  QString title;
  // The engine's parts as they are now (null while missing).
  std::function<engine::TAccountManager*()> accounts;
  std::function<engine::TLineManager*()> lines;
  std::function<bool()> settingsShowing;
  std::function<void(int lcid)> selectLanguage;
  std::function<void()> runMixboard;
  // The user chose another dial country: its ISO code ("" when unknown)
  // and its dial codes as the country list gives them.
  std::function<void(const std::string& iso, const std::string& dialCodes)> dialCountryChanged;
  // The phone window's lists.
  TPhoneListsContext lists;

  template <class F>
  void ForEachHook(F&& f) const {
    f("accounts", bool(accounts));
    f("lines", bool(lines));
    f("settingsShowing", bool(settingsShowing));
    f("selectLanguage", bool(selectLanguage));
    f("runMixboard", bool(runMixboard));
    f("dialCountryChanged", bool(dialCountryChanged));
  }
};

class TPhoneViewAdapter final : public engine::TEnginePhoneView, public TPhoneCommands {
 public:
  TPhoneViewAdapter(engine::TPhoneEngine& engine, TPhoneAdapterContext context);
  ~TPhoneViewAdapter() override;

  TfrmGUI& Window() { return *m_window; }

  // TEnginePhoneView
  int64_t NextWorkMs(int64_t nowMs) const override;
  void RefreshPhoneView() override;
  void ShowDisplayMessage(const QString& text) override;
  void ShowAudioLevels(int speaker, int microphone) override;
  bool MetersSeen() const override;
  void ShowPhone() override;

  // TPhoneCommands
  TPhoneViewState PhoneViewState() const override;
  void DialKey(char key) override;
  void AcceptOrDial() override;
  void HangUpActiveLine() override;
  void LineClick(int line) override;
  bool KeyDown(int key, Qt::KeyboardModifiers modifiers) override;
  void KeyPress(char c) override;
  void Redial() override;
  void TransferActiveLine() override;
  void BanOfferingCaller() override;
  void ToggleMute() override;
  void ToggleDND() override;
  void ToggleAutoAnswer() override;
  void ToggleAutoConference() override;
  void ToggleConference() override;
  void ToggleLoudspeaker() override;
  void ToggleRecording() override;
  void ApplyDeviceLevels(int microphone, int speaker) override;
  void HidePhone() override;
  void OpenHelp() override;
  void ShowCallHistoryContacts(int page) override;
  void RequestAppTerminate() override;
  void RunMixboard() override;
  void ShowBannedList() override;
  void CheckForUpdates() override;
  void ClearCallHistoryList() override;
  void OpenUrlByName(const std::string& name) override;
  void PopupMenu() override;
  void ShowVideoWindow() override;

 private:
  void NotAvailable();
  engine::TCallCommands& Calls();

  engine::TPhoneEngine& m_engine;
  TPhoneAdapterContext m_ctx;
  std::unique_ptr<TfrmGUI> m_window;
  // NextWorkMs's list, kept: it runs at every arming of the run timer.
  mutable std::vector<TRefreshCall> m_refreshCalls;
};

}  // namespace quorix::ui
