#pragma once
// The program-level commands of the engine: showing and hiding the phone
// window and the dialogs, the settings dialog and what its OK sets off
// (a new library binding when a network value changed), ending and
// restarting the program, and the end of an update check.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/accounts.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

class TEngineWindows;
class TEnginePhoneView;
class TEngineLines;
class TPhoneEngine;
class TEngineUpdater;
class TEngineVideo;

// Whether declining (or failing to fetch) this mandatory version ends the
// program: once per version, so an update server cannot keep the phone down.
bool MandatoryUpdateEndsProgram(foundation::TMyRegistry& store, const std::string& version);

// What the update check found when it ended.
struct TUpdateOutcome {
  bool updateDue = false;
  bool optional = false;
  bool archiveObtained = false;
  std::string version;
};

// What the commands use from outside. settings is required; an empty
// function stands for a part that does not exist.
struct TAppCommandContext {
  explicit TAppCommandContext(foundation::TSettingsModel& s) : settings(s) {}
  foundation::TSettingsModel& settings;
  std::function<TEngineWindows*()> windows;
  std::function<TEnginePhoneView*()> phoneView;
  std::function<TEngineLines*()> lines;
  std::function<void(const std::string& text)> showDisplayMessage;
  // The engine's terminate request, and whether it would go through now.
  std::function<void()> requestAppTerminate;
  std::function<bool()> terminateAccepted;
  // A new library binding once the calls are over.
  std::function<void()> startSettingsRestart;
  // The settings are in force: saved, dialing rules read again.
  std::function<void()> settingsApplied;
  // The restart tool; the program folder's "vostrin" when empty.
  std::string restartTool;
  // Starts a program without waiting: its process id, 0 when it did not
  // start. RunProcess when empty.
  std::function<int64_t(const std::string& program, const std::vector<std::string>& arguments)> runProcess;
  // One GET whose answer is ignored. FireHttpRequest when empty.
  std::function<void(const std::string& url)> fireHttpRequest;
  // Starts the downloaded update.
  std::function<void()> startUpdater;
  // The update control; none while it does not exist.
  std::function<TEngineUpdater*()> updater;
  // The video step and its state; none while it does not exist.
  std::function<TEngineVideo*()> video;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("windows", bool(windows));
    f("phoneView", bool(phoneView));
    f("lines", bool(lines));
    f("showDisplayMessage", bool(showDisplayMessage));
    f("requestAppTerminate", bool(requestAppTerminate));
    f("terminateAccepted", bool(terminateAccepted));
    f("startSettingsRestart", bool(startSettingsRestart));
    f("settingsApplied", bool(settingsApplied));
    f("runProcess", bool(runProcess));
    f("fireHttpRequest", bool(fireHttpRequest));
    f("startUpdater", bool(startUpdater));
    f("updater", bool(updater));
    f("video", bool(video));
  }
};

class TAppCommands {
 public:
  // Where the version is kept whose failed mandatory update ended the
  // program once.
  static constexpr const char* kUpdatesKey = "\\Updates\\";
  static constexpr const char* kFailedUpdateValue = "MandatoryUpdateFailedVersion";

  explicit TAppCommands(TAppCommandContext context);
  // What the commands use; the program may point them elsewhere (the
  // restart tool) before they run.
  TAppCommandContext& Context() { return m_context; }

  void ShowPhone();
  void HidePhone();
  // Phone window events.
  void GuiActivate();
  void ApplicationDeactivate();
  // Whether the phone window may close.
  bool GuiCloseQuery() const;
  void OnGUIClose();

  // Opens the settings dialog on page (TEngineWindows::kFirstPage,
  // kVideoPage); nothing but the audio dialog, or a refusal, while
  // SettingsEnabled is off.
  void ShowSettings(int page);
  void ShowSpecialAudioSettings(int page);
  void SettingsDialogOK();
  void SettingsDialogCancel();
  void ShowCallHistoryContacts(bool contactsPage);
  void ShowBannedList();
  void ShowTrayMenuAtCursor();

  // The video window: the phone window's video button, the window's own
  // events and the banner.
  void ShowVideoWindow();
  void VideoWindowShown();
  void VideoWindowClosed();
  void ToggleSendVideo();
  void UpdateBanner();
  void OpenBannerUrl();
  // The settings dialogs' frame rate.
  void SetVideoFrameRate(int framesPerSecond);

  // Starts the restart tool and ends the program; nothing when the program
  // would not end now. True when the tool started.
  bool RestartPhone(const std::string& notificationUrl);
  // The restart tool's arguments.
  static std::vector<std::string> RestartArguments(int64_t pid, const std::string& exe,
                                                   const std::string& params);

  // Whether an update check started, or why there is nothing to check.
  enum class TUpdateCheck { Started, SwitchedOff, InstalledBySystem };
  // \Updates\Enabled and the update control (none: updates are off): why
  // a check cannot run, else Started.
  static TUpdateCheck UpdateCheckFor(bool updatesSetting, const TEngineUpdater* updater);
  // The Tools menu's update check: reports "up to date" too. Nothing while
  // updates are off: the caller says why.
  TUpdateCheck CheckForUpdates(bool interactive);
  // The update check ended. A mandatory update that could not be fetched
  // ends the program, but only once per version.
  void UpdaterFinished(const TUpdateOutcome& outcome);

  // Values that only a new library binding brings into force.
  static bool NeedsNewBinding(const foundation::TSettings& before, const foundation::TSettings& after);

 private:
  TEngineWindows* Windows() const;
  TEngineVideo* Video() const;
  void Snapshot();

  TAppCommandContext m_context;
  // The settings in force when the settings dialog opened.
  foundation::TSettings m_before;
  bool m_haveSnapshot = false;
};

// The "not available" text through show (nothing when show is empty).
void ShowNotAvailable(const std::function<void(const std::string& text)>& show);

}  // namespace quorix::engine
