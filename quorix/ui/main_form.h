#pragma once
// The program's hidden main form: it is never shown. It loads the settings
// and the resource package, runs the imports, creates the phone engine and
// starts and stops it with one-shot timers, owns the tray icon and its menu,
// answers a second start, and puts the settings back on disk at the end.
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorix/foundation/command_line.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/listeners.h"
#include "quorix/ui/message_box.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TMyRegistry;
class TMyUrlHelper;
class TNewResources;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {
class TAudioSettings;
class TEngineNetwork;
class TLibraryLoader;
class TPhoneEngine;
}  // namespace quorix::engine

namespace quorix::ui {

// Where the form finds and keeps its files; start-up fills it from the
// running program, tests from temporary folders.
struct TMainFormContext {
  foundation::TCommandLine cmd;
  uint32_t phoneId = 0;
  std::string title;  // the application title (\Brand\ProductName)
  foundation::TProgramPlace place;
  // The settings file as located, and where it is saved. The shipped
  // defaults beside the program are never written over.
  std::string settingsFile;
  std::string settingsSaveFile;
  std::string aprFile;        // the one-shot import file
  std::string iniPatchFile;   // the INI patch (empty: none)
  std::string resourceFile;   // empty: the package beside the program
  std::string dataFolder;     // lists and recordings
  engine::TLibraryLoader* loader = nullptr;
  const qx::Clock* clock = nullptr;
  // How the host's network is watched; empty: the kernel's word on it.
  std::function<std::unique_ptr<engine::TEngineNetwork>()> network;
  // How long an engine that was asked to shut down may take before the
  // program ends anyway.
  int shutdownLimitMs = 15000;
  // Provisioning fetch limit.
  int fetchTimeoutMs = 30000;
  // Whether the desktop shows tray icons now; empty: ask Qt (a desktop
  // without a tray host, such as GNOME as shipped, has none).
  std::function<bool()> trayAvailable;
  // The desktop's locale, which gives the language while none is chosen.
  QLocale locale = QLocale::system();
};

// What the form has made by the time the engine is built: the engine and
// its parts are made from these.
struct TFormParts {
  foundation::TSettingsModel& settings;
  engine::TAudioSettings& audio;
  foundation::TNewResources& resources;
  const foundation::TMyUrlHelper& urls;
  const TMainFormContext& context;
};

// What the form asks of the rest of the program; the program's root sets
// them. Empty queries answer "none"; an empty command disables its tray
// action.
struct TFormHooks {
  // The phone engine with its parts, made from what the form loaded.
  // Empty: an engine without parts.
  std::function<std::unique_ptr<engine::TPhoneEngine>(const TFormParts&)> buildEngine;
  std::function<bool()> registerWizardShowing;
  std::function<int()> externalToolCount;
  // Calls held by the line manager; negative when there is none.
  std::function<int()> lineManagerCallCount;
  std::function<bool(void* account)> accountRegistered;
  std::function<bool(void* call)> callIdle;
  std::function<void()> updateBanner;
  std::function<void()> showSettings;
  std::function<void()> showLog;
  std::function<void()> showCallHistory;
  std::function<void()> showSpecialAudioSettings;
  std::function<void()> runMixboard;
  // The trace of the interprocess channels, from their threads.
  std::function<void(const std::string& text)> ipcLog;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("buildEngine", bool(buildEngine));
    f("registerWizardShowing", bool(registerWizardShowing));
    f("externalToolCount", bool(externalToolCount));
    f("lineManagerCallCount", bool(lineManagerCallCount));
    f("accountRegistered", bool(accountRegistered));
    f("callIdle", bool(callIdle));
    f("updateBanner", bool(updateBanner));
    f("showSettings", bool(showSettings));
    f("showLog", bool(showLog));
    f("showCallHistory", bool(showCallHistory));
    f("showSpecialAudioSettings", bool(showSpecialAudioSettings));
    f("runMixboard", bool(runMixboard));
    f("ipcLog", bool(ipcLog));
  }
};

class TfrmKestroMain : public QWidget {
  Q_OBJECT

 public:
  explicit TfrmKestroMain(TMainFormContext context, TFormHooks hooks = {});
  ~TfrmKestroMain() override;

  // The start-up sequence. Returns the run flag: false when the program
  // must stop (the reason is logged, and shown when it is a fatal one).
  bool FormCreate();
  bool RunFlag() const;

  // A second start asked this instance to come forward.
  void Activate();
  // The session ends or a termination signal came: the settings are saved
  // at once and the engine shut down; the form closes after the engine's
  // real terminate, or after the time limit.
  void EndSession(const char* why);

  // Tray and menu rules, public for the tests and the engine.
  void SetupTrayIcon();
  void ApplyLanguage();
  void PopupMenuTrayPopup();
  void BuildLanguageMenu();
  void LanguageMenuItemClick(QAction* item);
  // Switches the program to another language: saved, the package reloaded
  // and every window's texts applied again. Ignored without a language key.
  void SelectLanguage(int lcid);
  // The language package of the settings in force, loaded again and
  // applied to every window (after a provisioning merge).
  void ReloadLanguage();
  QString TrayHint(bool registered = false) const;
  QMenu* TrayMenu() const { return PopupMenuTray; }
  QMenu* ExternalToolsMenu() const { return m_externalToolsMenu; }
  QSystemTrayIcon* TrayIcon() const { return m_tray; }
  // The tray icon shows on this desktop now: a hidden phone can be reached
  // through it.
  bool TrayReachable() const;
  engine::TPhoneEngine* PhoneEngine() const { return m_engine.get(); }
  foundation::TSettingsModel* Settings() const { return m_model.get(); }
  foundation::TNewResources* Resources() const { return m_resources.get(); }
  std::unique_ptr<foundation::TMyRegistry>& BackupStore() { return m_backup; }
  const QString& BalloonText() const { return m_balloonText; }
  bool CheckExeName() const;
  // Ctrl+Shift+F10: windows add it to take the key.
  QAction* ShowLogAction() const { return Action_ShowLog; }
  // The tray's external tools entry and its menu.
  QAction* ExternalToolsItem() const { return mnuExternalTools; }
  // The X11 display the program's windows are on; empty on other desktops
  // (native Wayland, offscreen), where no keys can be grabbed.
  std::string X11DisplayName() const;

 signals:
  // The form closed: the message loop ends.
  void FormClosed();

 private:
  void AppStartStopTimerTimer();
  void PhoneEngineOnRequestAppTerminate();
  void PhoneEngineOnRealTerminate();
  void AppRealTerminateTimerTimer();
  void PhoneEngineEnableTrayMenu();
  void PhoneEngineDisableTrayMenu();
  void Action_AppExitExecute();
  void Action_StartWithWindowsExecute(bool checked);
  void FormClose();
  void FormDestroy();
  void RunImports();
  void CreateActions();
  // The tray commands follow the hooks the program gave.
  void EnableCommands();
  void SaveSettingsNow();
  static void NotificationListener(void* context, foundation::TMyListenerEvent event, void* sender,
                                   int32_t param);
  QIcon PackageIcon(const std::string& name) const;

  TMainFormContext m_ctx;
  TFormHooks m_hooks;

  QTimer* AppStartStopTimer;
  QTimer* AppRealTerminateTimer;
  QTimer* m_shutdownLimit;
  int m_startStopMode = 0;  // 1 start, 2 shut down
  bool m_ending = false;
  bool m_closed = false;
  bool m_listening = false;
  int m_languageObserver = 0;
  // The provider's reply at start was refused: said once the phone runs.
  bool m_provisioningRefused = false;

  std::unique_ptr<foundation::TMyRegistry> m_store;
  std::unique_ptr<foundation::TMyRegistry> m_backup;
  std::unique_ptr<foundation::TMyUrlHelper> m_urlHelper;
  std::unique_ptr<foundation::TSettingsModel> m_model;
  std::unique_ptr<foundation::TNewResources> m_resources;
  std::unique_ptr<engine::TAudioSettings> m_audio;
  std::unique_ptr<engine::TPhoneEngine> m_engine;

  QSystemTrayIcon* m_tray = nullptr;
  QString m_balloonText;
  QMenu* PopupMenuTray;
  QMenu* m_languageMenu;
  QMenu* m_externalToolsMenu;
  QAction* Action_AppExit;
  QAction* Action_ShowPhone;
  QAction* Action_ShowSettings;
  QAction* Action_ShowLog;
  QAction* Action_ShowCallHistory;
  QAction* Action_ShowSpecialAudioSettings;
  QAction* Action_StartWithWindows;
  QAction* Action_RunMixboard;
  QAction* mnuLanguage;
  QAction* mnuExternalTools;
  QAction* mnuAppExit;
};

}  // namespace quorix::ui
