#pragma once
// The phone window on the program as it stands: the snapshot comes from the
// engine's accounts, lines, settings and audio levels; the commands go to
// the engine's call commands.
#include <QString>
#include <functional>
#include <memory>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/data_files.h"
#include "quorix/ui/phone_view_state.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TMyNewAudioSettings;
class TMyUrlHelper;
class TNewResources;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {
class TCallCommands;
class TLineManager;
class TPhoneEngine;
}  // namespace quorix::engine

namespace quorix::ui {

class TfrmGUI;

struct TPhoneAdapterContext {
  foundation::TSettingsModel& settings;
  foundation::TMyNewAudioSettings& audio;
  const qx::Clock& clock;
  const foundation::TNewResources* resources = nullptr;
  const foundation::TMyUrlHelper* urls = nullptr;
  foundation::TProgramPlace place;
  QString title;
  std::function<bool()> settingsShowing;
  std::function<void(int lcid)> selectLanguage;
  std::function<void()> runMixboard;
};

class TPhoneViewAdapter final : public engine::TEnginePhoneView, public TPhoneCommands {
 public:
  TPhoneViewAdapter(engine::TPhoneEngine& engine, TPhoneAdapterContext context);
  ~TPhoneViewAdapter() override;

  TfrmGUI& Window() { return *m_window; }

  // TEnginePhoneView
  void RefreshPhoneView() override;
  void ShowDisplayMessage(const QString& text) override;
  void ShowAudioLevels(int speaker, int microphone) override;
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

 private:
  void NotAvailable();
  // The calls of the line manager as the window shows them, timed on
  // s.nowMs (the clock is read once per snapshot).
  void FillCalls(engine::TLineManager& lines, TPhoneViewState& s) const;
  engine::TCallCommands& Calls();

  engine::TPhoneEngine& m_engine;
  TPhoneAdapterContext m_ctx;
  std::unique_ptr<TfrmGUI> m_window;
};

}  // namespace quorix::ui
