#include "quorix/ui/main_form.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"
#include "platform/global_keys.h"
#include "platform/paths.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/foundation/audio_device_watcher.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/config_imports.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/ipc_channel.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/mixboard.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/desktop_identity.h"
#include "quorix/ui/language_menu.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/system_locale.h"
#include "quorix/ui/ui_pictures.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// The engine starts on the event loop's first turn, once the form stands:
// a longer wait only delays the phone window and the first REGISTER.
constexpr int kStartDelayMs = 0;
constexpr int kShutdownDelayMs = 150;
constexpr int kCloseDelayMs = 100;
constexpr int kBalloonMs = 10000;

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "Main", text); }

QString TrayText(const char* ident) { return LangText("TrayPopUp", ident); }

// A menu item that shows its action: text, icon, check mark, enabled and
// visible follow the action, and choosing the item runs the action.
QAction* AddLinkedItem(QMenu* menu, const char* itemName, QAction* action) {
  auto* item = new QAction(menu);
  item->setObjectName(itemName);
  item->setProperty("linked", true);
  auto sync = [item, action] {
    item->setText(action->text());
    item->setIcon(action->icon());
    item->setCheckable(action->isCheckable());
    item->setChecked(action->isChecked());
    item->setEnabled(action->isEnabled());
    item->setVisible(action->isVisible());
  };
  QObject::connect(action, &QAction::changed, item, sync);
  QObject::connect(item, &QAction::triggered, action, [action] { action->trigger(); });
  sync();
  menu->addAction(item);
  return item;
}

}  // namespace

TfrmKestroMain::TfrmKestroMain(TMainFormContext context, TFormHooks hooks)
    : QWidget(nullptr), m_ctx(std::move(context)), m_hooks(std::move(hooks)) {
  setObjectName("frmKestroMain");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  resize(0, 0);
  AppStartStopTimer = new QTimer(this);
  AppStartStopTimer->setObjectName("AppStartStopTimer");
  AppStartStopTimer->setSingleShot(true);
  connect(AppStartStopTimer, &QTimer::timeout, this, &TfrmKestroMain::AppStartStopTimerTimer);
  AppRealTerminateTimer = new QTimer(this);
  AppRealTerminateTimer->setObjectName("AppRealTerminateTimer");
  AppRealTerminateTimer->setSingleShot(true);
  AppRealTerminateTimer->setInterval(kCloseDelayMs);
  connect(AppRealTerminateTimer, &QTimer::timeout, this, &TfrmKestroMain::AppRealTerminateTimerTimer);
  m_shutdownLimit = new QTimer(this);
  m_shutdownLimit->setObjectName("ShutdownLimitTimer");
  m_shutdownLimit->setSingleShot(true);
  connect(m_shutdownLimit, &QTimer::timeout, this, [this] {
    Log(fd::TLogSystem::kWarning, "The engine did not finish its shutdown in time: closing");
    AppRealTerminateTimerTimer();
  });
  CreateActions();
}

TfrmKestroMain::~TfrmKestroMain() {
  if (!m_closed) FormClose();
  FormDestroy();
}

void TfrmKestroMain::CreateActions() {
  auto action = [this](const char* name, const char* caption) {
    auto* a = new QAction(caption, this);
    a->setObjectName(name);
    return a;
  };
  Action_AppExit = action("Action_AppExit", "Beenden");
  Action_ShowPhone = action("Action_ShowPhone", "Zeige Telefon");
  Action_ShowSettings = action("Action_ShowSettings", "Einstellungen...");
  Action_ShowLog = action("Action_ShowLog", "Zeige Log...");
  // Works in every window the action is added to.
  Action_ShowLog->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F10));
  Action_ShowLog->setShortcutContext(Qt::ApplicationShortcut);
  Action_ShowCallHistory = action("Action_ShowCallHistory", "Anruf Historie...");
  Action_ShowSpecialAudioSettings = action("Action_ShowSpecialAudioSettings", "Audio Einstellungen...");
  Action_StartWithWindows = action("Action_StartWithWindows", "");
  Action_StartWithWindows->setCheckable(true);
  Action_RunMixboard = action("Action_RunMixboard", "");

  connect(Action_AppExit, &QAction::triggered, this, &TfrmKestroMain::Action_AppExitExecute);
  connect(Action_ShowPhone, &QAction::triggered, this, [this] {
    if (m_engine) m_engine->ShowPhone();
  });
  connect(Action_StartWithWindows, &QAction::triggered, this, &TfrmKestroMain::Action_StartWithWindowsExecute);
  // Commands whose windows are not there yet stay disabled.
  const std::pair<QAction*, std::function<void()>*> commands[] = {
      {Action_ShowLog, &m_hooks.showLog},
      {Action_ShowSettings, &m_hooks.showSettings},
      {Action_ShowCallHistory, &m_hooks.showCallHistory},
      {Action_ShowSpecialAudioSettings, &m_hooks.showSpecialAudioSettings},
      {Action_RunMixboard, &m_hooks.runMixboard},
  };
  for (const auto& command : commands) {
    std::function<void()>* fn = command.second;
    connect(command.first, &QAction::triggered, this, [fn] {
      if (*fn) (*fn)();
    });
  }
  EnableCommands();

  PopupMenuTray = new QMenu(this);
  PopupMenuTray->setObjectName("PopupMenuTray");
  connect(PopupMenuTray, &QMenu::aboutToShow, this, &TfrmKestroMain::PopupMenuTrayPopup);
  AddLinkedItem(PopupMenuTray, "mnuShowPhone", Action_ShowPhone);
  m_languageMenu = new QMenu("Sprache", PopupMenuTray);
  m_languageMenu->setObjectName("mnuLanguageMenu");
  mnuLanguage = PopupMenuTray->addMenu(m_languageMenu);
  mnuLanguage->setObjectName("mnuLanguage");
  AddLinkedItem(PopupMenuTray, "AudioEinstellungen1", Action_ShowSpecialAudioSettings);
  AddLinkedItem(PopupMenuTray, "mnuShowSettings", Action_ShowSettings);
  AddLinkedItem(PopupMenuTray, "mnuShowLog", Action_ShowLog);
  AddLinkedItem(PopupMenuTray, "AnrufHistorie1", Action_ShowCallHistory);
  AddLinkedItem(PopupMenuTray, "ActionRunMixboard1", Action_RunMixboard);
  AddLinkedItem(PopupMenuTray, "ActionStartWithWindows1", Action_StartWithWindows);
  m_externalToolsMenu = new QMenu(PopupMenuTray);
  m_externalToolsMenu->setObjectName("mnuExternalToolsMenu");
  mnuExternalTools = PopupMenuTray->addMenu(m_externalToolsMenu);
  mnuExternalTools->setObjectName("mnuExternalTools");
  mnuExternalTools->setVisible(false);
  mnuAppExit = AddLinkedItem(PopupMenuTray, "mnuAppExit", Action_AppExit);
}

bool TfrmKestroMain::RunFlag() const { return m_model && m_model->RunFlag; }

bool TfrmKestroMain::FormCreate() {
  // The channels to other programs trace into the log from here on.
  if (m_hooks.ipcLog) fd::SetIpcLogHook(m_hooks.ipcLog);
  // The URL helper, the settings store and the recording folder.
  m_store = std::make_unique<fd::TMyRegistry>();
  m_model = std::make_unique<fd::TSettingsModel>(*m_store);
  m_urlHelper = std::make_unique<fd::TMyUrlHelper>(m_store.get(), &m_model->Vars);
  m_model->UrlHelper = m_urlHelper.get();
  if (!m_ctx.dataFolder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(m_ctx.dataFolder + "/Recording", ec);
  }
  // What the program was started with.
  Log(fd::TLogSystem::kMessage, "Starting Application...");
  const auto& params = m_ctx.cmd.Params();
  for (size_t i = 0; i < params.size(); ++i)
    Log(fd::TLogSystem::kMessage, "PARAM[" + std::to_string(i + 1) + "] = \"" + params[i] + "\"");

  // The settings.
  m_model->RunFlag = true;
  m_model->FileName = m_ctx.settingsFile;
  m_model->SaveFileName = m_ctx.settingsSaveFile;
  bool stop = false;
  // Something that is no regular file (a folder, a pipe) under the
  // settings' name is as bad as a damaged file.
  struct stat entry {};
  const bool present = !m_ctx.settingsFile.empty() && ::lstat(m_ctx.settingsFile.c_str(), &entry) == 0;
  if (!present) {
    m_model->RunFlag = false;
    ShowAppMessage("No configuration found!");
    stop = true;
  } else if (!S_ISREG(entry.st_mode) || !m_model->LoadConfiguration()) {
    m_model->RunFlag = false;
    // Why, in the box and the log: a permission, damage, another key.
    const std::string text = m_model->BadConfigurationText();
    Log(fd::TLogSystem::kError, text);
    ShowAppMessage(QString::fromStdString(text));
    stop = true;
  }

  if (!stop) {
    // The language first: the imports' addresses carry it.
    ApplyLocaleLanguage(*m_model, m_ctx.locale);
    RunImports();
    // A reply may have set none.
    ApplyLocaleLanguage(*m_model, m_ctx.locale);
    // The resource package.
    m_resources = std::make_unique<fd::TNewResources>();
    const auto& v = m_model->Vars;
    if (!m_resources->LoadPackage(static_cast<uint32_t>(v.CurrentLCID), static_cast<uint32_t>(v.DefaultLCID),
                                  m_ctx.resourceFile, m_store.get(), v.UserRingWave)) {
      const std::string package = m_ctx.resourceFile.empty() ? fd::GetResourceFileName() : m_ctx.resourceFile;
      ShowAppMessage(QString::fromStdString(std::string(fd::TNewResources::kBadResources) + "\n" + package));
      m_model->RunFlag = false;
      stop = true;
    } else {
      ApplyLocaleCountry(*m_model, *m_resources, LocaleTerritory());
      ApplyQtTranslations(fd::LanguageTexts().GetGlobals().Locale);
    }
  }

  if (!stop && !m_ctx.loader) {
    Log(fd::TLogSystem::kError, "No library loader: stopping");
    m_model->RunFlag = false;
    stop = true;
  }

  if (!stop) {
    // Audio settings, the INI patch, the engine, the texts.
    m_audio = std::make_unique<engine::TAudioSettings>();
    m_model->LoadAudioSettings(*m_audio);
    if (fd::AudioDevicesCanChange(qx::audioBackendFromEnvironment())) m_audio->StartDeviceWatch();
    if (!m_ctx.iniPatchFile.empty()) {
      // The patch writes the settings; its device choice and levels go to
      // the audio settings object.
      fd::TIniAudioPatch audioPatch;
      try {
        const fd::TIniPatch patched = fd::PatchConfigByIni(m_ctx.iniPatchFile, *m_model, &audioPatch);
        if (patched == fd::TIniPatch::Patched || patched == fd::TIniPatch::NotSaved)
          fd::ApplyIniAudioPatch(audioPatch, *m_audio);
      } catch (const std::exception& e) {
        Log(fd::TLogSystem::kError, std::string("PatchConfigByIni: ") + e.what());
      }
    }
    // This form re-applies its texts first; windows made later follow.
    m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
    if (!m_model->Vars.NoGUI) {
      // The advanced page never offers these two switches; the file says so.
      m_model->Vars.chkShowToolTipsVisible = false;
      m_model->Vars.chkStripSipSuffixVisible = false;
      fd::TMyRegistry& store = m_model->Store();
      fd::TStoreKeyGuard keep(store);
      if (store.OpenKey("\\GUI\\AdvancedSettings\\", false)) {
        store.WriteBool("chkShowToolTipsVisible", false);
        store.WriteBool("chkStripSipSuffixVisible", false);
      }
    }
    if (m_hooks.buildEngine) {
      m_engine = m_hooks.buildEngine(TFormParts{*m_model, *m_audio, *m_resources, *m_urlHelper, m_ctx});
    } else {
      m_engine = std::make_unique<engine::TPhoneEngine>(engine::TPhoneEngine::Context{
          *m_model, *m_audio, *m_ctx.loader, m_ctx.clock ? *m_ctx.clock : qx::systemClock(), m_ctx.dataFolder, {}});
    }
    connect(m_engine.get(), &engine::TPhoneEngine::OnRequestAppTerminate, this,
            &TfrmKestroMain::PhoneEngineOnRequestAppTerminate);
    connect(m_engine.get(), &engine::TPhoneEngine::OnRealTerminate, this,
            &TfrmKestroMain::PhoneEngineOnRealTerminate);
    connect(m_engine.get(), &engine::TPhoneEngine::OnEngineStarted, this,
            &TfrmKestroMain::PhoneEngineEnableTrayMenu);
    // A refused provisioning reply is said once the phone runs, in the
    // user's language (the texts were not loaded when it came).
    connect(m_engine.get(), &engine::TPhoneEngine::OnEngineStarted, this, [this] {
      if (!m_provisioningRefused) return;
      m_provisioningRefused = false;
      ShowProvisioningRefused();
    });
    connect(m_engine.get(), &engine::TPhoneEngine::OnEngineShutDown, this,
            &TfrmKestroMain::PhoneEngineDisableTrayMenu);
    ApplyLanguage();
    if (!CheckExeName()) {
      Log(fd::TLogSystem::kMessage, "Program file name not allowed: stopping");
      m_model->RunFlag = false;
    }
  }

  // Numbered instances above the allowed count stop.
  if (RunFlag() && static_cast<int64_t>(m_ctx.phoneId) > static_cast<int64_t>(m_model->Vars.MaxInstances)) {
    ShowAppMessage(QString::fromStdString("Phone id " + std::to_string(m_ctx.phoneId) +
                                          " is above the allowed number of instances (" +
                                          std::to_string(m_model->Vars.MaxInstances) + ")."));
    m_model->RunFlag = false;
  }

  // The set-up wizard when it is due; only a cancel stops the start.
  if (RunFlag() && !fd::RunSetupWizardAtStart(*m_model, *m_audio, m_backup.get(),
                                              m_resources->MixboardAudio.Bytes()))
    m_model->RunFlag = false;

  // What a running program needs.
  if (RunFlag()) {
    const auto& v = m_model->Vars;
    // The window does not wait for the desktop's answer on the links.
    if (v.DoRegisterProtocols) fd::RegisterUrlProtocolsLater(m_ctx.place, this);
    if (v.TapiIsEnabled)
      Log(fd::TLogSystem::kMessage,
          "Telephony provider: the link checks the version it publishes when the engine starts");
    SetupTrayIcon();
    m_listening = fd::AddEventListener(&TfrmKestroMain::NotificationListener, this);
    // The provider's register wizard when it is due; it does not hold the
    // start up.
    m_engine->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
    m_startStopMode = 1;
    AppStartStopTimer->start(kStartDelayMs);
  }
  return RunFlag();
}

std::string TfrmKestroMain::X11DisplayName() const {
  if (QGuiApplication::platformName() != "xcb") return std::string();
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? qx::x11DisplayName(x11->display()) : std::string();
}

void TfrmKestroMain::EnableCommands() {
  Action_ShowLog->setEnabled(static_cast<bool>(m_hooks.showLog));
  Action_ShowSettings->setEnabled(static_cast<bool>(m_hooks.showSettings));
  Action_ShowCallHistory->setEnabled(static_cast<bool>(m_hooks.showCallHistory));
  Action_ShowSpecialAudioSettings->setEnabled(static_cast<bool>(m_hooks.showSpecialAudioSettings));
  Action_RunMixboard->setEnabled(static_cast<bool>(m_hooks.runMixboard));
}

void TfrmKestroMain::RunImports() {
  if (!m_ctx.aprFile.empty()) fd::ImportAppApr(m_ctx.aprFile, *m_model);
  const std::string key = fd::StoreKeyText();
  if (m_ctx.cmd.HasConfigParam()) {
    m_provisioningRefused =
        fd::DoDirectConfigPatch(m_ctx.cmd, *m_model, key, &m_backup, m_ctx.fetchTimeoutMs) == fd::TDirectPatch::Refused;
  } else if (m_ctx.cmd.HasConfig2Param()) {
    fd::DoDirectConfigPatch2(m_ctx.cmd, *m_model, key, nullptr, m_ctx.fetchTimeoutMs);
  } else if (m_model->Vars.AutoProvisioning_Enabled) {
    // With "writeapr" each reply is also kept for the provider's support.
    const std::string keep = m_ctx.cmd.HasOption("writeapr") ? fd::kFetchedReplyFile : "";
    m_provisioningRefused = fd::ProvisioningRefused(
        fd::ImportConfigFromFetchUrls(*m_model, key, &m_backup, m_ctx.fetchTimeoutMs, keep));
  }
  if (m_ctx.cmd.HasConfigParam() || m_ctx.cmd.HasConfig2Param())
    fd::PatchAccount4CustomLoginAfterInitialImport(*m_model);
  // An import saved to the user's file: read from there from now on.
  if (!m_model->SaveFileName.empty() && qx::fileExists(m_model->SaveFileName))
    m_model->FileName = m_model->SaveFileName;
}

bool TfrmKestroMain::CheckExeName() const {
  if (!m_store) return true;
  fd::TStoreKeyGuard keep(*m_store);
  if (!m_store->OpenKey("\\Brand\\", false)) return true;
  const std::string wanted = m_store->ReadString("CheckExeName", "");
  if (wanted.empty()) return true;
  return Q(wanted).compare(Q(qx::baseName(m_ctx.place.path)), Qt::CaseInsensitive) == 0;
}

QIcon TfrmKestroMain::PackageIcon(const std::string& name) const {
  const QPixmap pm = PackagePicture(m_resources.get(), name);
  return pm.isNull() ? QIcon() : QIcon(pm);
}

QString TfrmKestroMain::TrayHint(bool registered) const {
  QString hint = Q(m_ctx.title);
  if (m_ctx.phoneId != 0) hint += QString(" [ID=%1]").arg(m_ctx.phoneId);
  if (registered) hint += " - " + Q(fd::GetLangStr(6));
  return hint;
}

void TfrmKestroMain::SetupTrayIcon() {
  if (!m_tray) {
    m_tray = new QSystemTrayIcon(this);
    m_tray->setObjectName("CoolTrayIcon1");
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if ((reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) && m_engine)
        m_engine->ShowPhone();
    });
  }
  m_tray->setContextMenu(nullptr);
  m_tray->setIcon(TraySymbolIcon());
  m_tray->setToolTip(TrayHint());
  auto& v = m_model->Vars;
  m_tray->setVisible(!v.HideFromSysTray);
  if (!TrayReachable()) Log(fd::TLogSystem::kMessage, "No system tray: closing the phone window minimises it");
  // The hint to the tray's menu is news once, and only where the icon shows.
  if (v.TrayShowBalloon && !v.TrayBalloonShown && TrayReachable()) {
    m_tray->showMessage(Q(m_ctx.title), m_balloonText, QSystemTrayIcon::Information, kBalloonMs);
    v.TrayBalloonShown = true;
    Log(fd::TLogSystem::kMessage, "The tray's hint is shown (once)");
  }
}

bool TfrmKestroMain::TrayReachable() const {
  if (!m_tray || !m_tray->isVisible()) return false;
  return m_ctx.trayAvailable ? m_ctx.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TfrmKestroMain::ApplyLanguage() {
  m_balloonText = TrayText("BalloonText");
  Action_AppExit->setText(TrayText("Quit"));
  Action_ShowPhone->setText(TrayText("ShowPhone"));
  Action_ShowPhone->setIcon(PackageIcon("16_phone"));
  Action_ShowSettings->setText(TrayText("Settings"));
  Action_ShowSettings->setIcon(PackageIcon("16_cogwheel"));
  Action_ShowLog->setText(TrayText("ShowLog"));
  mnuLanguage->setText(TrayText("Language"));
  Action_ShowCallHistory->setText(TrayText("CallHistory"));
  Action_ShowSpecialAudioSettings->setText(TrayText("SpecialAudioSettings"));
  Action_StartWithWindows->setText(TrayText("StartWithWindows"));
  Action_RunMixboard->setText(TrayText("RunMixboard"));
  // One separator directly before Exit, however often this runs.
  const QList<QAction*> items = PopupMenuTray->actions();
  const qsizetype at = items.indexOf(mnuAppExit);
  if (at > 0 && items[at - 1]->isSeparator()) items[at - 1]->setVisible(true);
  else PopupMenuTray->insertSeparator(mnuAppExit);
}

void TfrmKestroMain::PopupMenuTrayPopup() {
  if (!m_model) return;
  const auto& v = m_model->Vars;
  const bool wizard = m_hooks.registerWizardShowing && m_hooks.registerWizardShowing();
  const bool tools = m_hooks.externalToolCount && m_hooks.externalToolCount() > 0;
  // Items with an action follow its visibility, set below.
  for (QAction* item : PopupMenuTray->actions())
    if (item != mnuAppExit && !item->property("linked").toBool()) item->setVisible(!wizard);
  mnuLanguage->setEnabled(true);
  Action_ShowPhone->setVisible(!v.NoGUI && !wizard);
  Action_ShowCallHistory->setVisible(v.CallHistoryEnabled && !wizard);
  Action_ShowSettings->setVisible(v.SettingsEnabled && !wizard);
  Action_ShowLog->setVisible(m_ctx.cmd.HasCmdLineParam("/LOG") && !wizard);
  Action_ShowSpecialAudioSettings->setVisible(v.SpecialAudioSettingsEnabled && !wizard);
  Action_StartWithWindows->setVisible(v.AllowChangeStartWithWindows && !wizard);
  mnuLanguage->setVisible(v.LanguageEnabled && !wizard);
  mnuExternalTools->setVisible(tools && !wizard);
  Action_StartWithWindows->setChecked(fd::IsAutostartEnabled(m_ctx.place));
  Action_RunMixboard->setVisible(v.MenuEnabled && !wizard);
  if (Action_RunMixboard->isVisible()) {
    const int calls = m_hooks.lineManagerCallCount ? m_hooks.lineManagerCallCount() : -1;
    Action_RunMixboard->setEnabled(calls == 0 && m_hooks.runMixboard);
  }
  if (mnuLanguage->isEnabled() && mnuLanguage->isVisible()) BuildLanguageMenu();
}

void TfrmKestroMain::BuildLanguageMenu() {
  FillLanguageMenu(m_languageMenu, m_model->Vars.CurrentLCID, m_model->Vars.DefaultLCID,
                   [this](QAction* item) { LanguageMenuItemClick(item); });
}

void TfrmKestroMain::LanguageMenuItemClick(QAction* item) {
  if (!item || !m_store || !m_store->KeyExists("\\Language\\")) return;
  for (QAction* other : m_languageMenu->actions()) other->setChecked(false);
  SelectLanguage(item->data().toInt());
  item->setChecked(true);
}

void TfrmKestroMain::SelectLanguage(int id) {
  if (!m_store || !m_store->KeyExists("\\Language\\")) return;
  m_model->Vars.CurrentLCID = id;
  {
    fd::TStoreKeyGuard keep(*m_store);
    if (m_store->OpenKey("\\Language\\", false)) m_store->WriteInteger("CurrentLCID", id);
  }
  if (m_model->SaveConfiguration(false) && !m_model->SaveFileName.empty())
    m_model->FileName = m_model->SaveFileName;
  // The settings in memory stay as they are: reading the file again would
  // switch off what runs now (mute, do-not-disturb, auto-answer, ...).
  ReloadLanguage();
}

void TfrmKestroMain::ReloadLanguage() {
  if (!m_resources || !m_model) return;
  const auto& v = m_model->Vars;
  m_resources->LoadPackage(static_cast<uint32_t>(v.CurrentLCID), static_cast<uint32_t>(v.DefaultLCID),
                           m_ctx.resourceFile, m_store.get(), v.UserRingWave);
  // Qt's own texts first: the windows' texts applied next include them.
  ApplyQtTranslations(fd::LanguageTexts().GetGlobals().Locale);
  fd::LanguageTexts().ApplyLanguageToAllForms();
}

void TfrmKestroMain::AppStartStopTimerTimer() {
  AppStartStopTimer->stop();
  if (!m_engine) return;
  if (m_startStopMode == 1) {
    m_engine->StartEngine();
  } else if (m_startStopMode == 2) {
    if (!m_shutdownLimit->isActive()) m_shutdownLimit->start(m_ctx.shutdownLimitMs);
    m_engine->ShutDownEngine();
  }
}

void TfrmKestroMain::PhoneEngineOnRequestAppTerminate() {
  Log(fd::TLogSystem::kMessage, "PhoneEngineOnRequestAppTerminate");
  m_startStopMode = 2;
  AppStartStopTimer->start(kShutdownDelayMs);
}

void TfrmKestroMain::PhoneEngineOnRealTerminate() { AppRealTerminateTimer->start(); }

void TfrmKestroMain::AppRealTerminateTimerTimer() {
  AppRealTerminateTimer->stop();
  m_shutdownLimit->stop();
  if (m_closed) return;
  FormClose();
  emit FormClosed();
}

void TfrmKestroMain::PhoneEngineEnableTrayMenu() {
  if (m_tray) m_tray->setContextMenu(PopupMenuTray);
}

void TfrmKestroMain::PhoneEngineDisableTrayMenu() {
  if (m_tray) m_tray->setContextMenu(nullptr);
}

void TfrmKestroMain::Action_AppExitExecute() {
  Log(fd::TLogSystem::kMessage, "AppExit");
  if (m_engine) m_engine->RequestAppTerminate();
}

void TfrmKestroMain::Action_StartWithWindowsExecute(bool checked) { fd::SetAutostart(m_ctx.place, checked); }

void TfrmKestroMain::Activate() {
  Log(fd::TLogSystem::kMessage, "Activated by a second start");
  if (m_engine) m_engine->ShowPhone();
}

void TfrmKestroMain::SaveSettingsNow() {
  if (!m_model || !m_model->RunFlag) return;
  // A provisioned run keeps the file as it was; the backup goes back at the
  // end of the run.
  if (m_backup) return;
  if (m_audio) m_model->SaveAudioSettings(*m_audio);
  if (m_model->SaveConfiguration(false) && !m_model->SaveFileName.empty()) m_model->FileName = m_model->SaveFileName;
}

void TfrmKestroMain::EndSession(const char* why) {
  if (m_ending || m_closed) return;
  m_ending = true;
  Log(fd::TLogSystem::kWarning, std::string("Session end: ") + why);
  SaveSettingsNow();
  AppStartStopTimer->stop();
  if (!m_engine) {
    AppRealTerminateTimerTimer();
    return;
  }
  m_startStopMode = 2;
  m_shutdownLimit->start(m_ctx.shutdownLimitMs);
  m_engine->ShutDownEngine();
}

void TfrmKestroMain::FormClose() {
  m_closed = true;
  if (m_listening) fd::RemoveEventListener(&TfrmKestroMain::NotificationListener, this);
  m_listening = false;
}

void TfrmKestroMain::FormDestroy() {
  delete OpenSettingsDialog();
  if (m_languageObserver) fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  m_languageObserver = 0;
  if (m_tray) m_tray->setContextMenu(nullptr);
  m_engine.reset();
  m_resources.reset();
  if (m_store && m_model) {
    if (m_backup) {
      fd::TMemoryStream copy;
      m_backup->SaveToStream(copy);
      copy.Seek(0);
      m_store->Clear(false);
      m_store->LoadFromStream(copy);
      m_backup.reset();
    } else if (m_audio) {
      m_model->SaveAudioSettings(*m_audio);
    }
    m_model->SaveConfiguration(false);
  }
  m_audio.reset();
  m_model.reset();
  m_urlHelper.reset();
  m_store.reset();
  if (m_hooks.ipcLog) fd::SetIpcLogHook({});
}

void TfrmKestroMain::NotificationListener(void* context, fd::TMyListenerEvent event, void* sender, int32_t) {
  auto* self = static_cast<TfrmKestroMain*>(context);
  const TFormHooks& h = self->m_hooks;
  if (event == fd::leAccountStateChanged) {
    const bool registered = sender && h.accountRegistered && h.accountRegistered(sender);
    if (self->m_tray) self->m_tray->setToolTip(self->TrayHint(registered));
  } else if (event == fd::leCallStateChanged) {
    if (sender && h.lineManagerCallCount && h.lineManagerCallCount() == 1 && h.callIdle && h.callIdle(sender)) {
      if (h.updateBanner) h.updateBanner();
      self->m_model->Vars.AnonymousCallsActivated = false;
    }
  }
}

}  // namespace quorix::ui
