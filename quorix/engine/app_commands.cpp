/*
 * Carries out the program's commands for windows, settings, video, restart and updates by passing
 * them to parts that are looked up through the context at each call. A part or callback that is
 * absent turns its share of the work into nothing. The settings commands share a snapshot: opening
 * the dialog takes it, OK compares it with the saved values to decide on a new binding, and Cancel
 * drops it. A restart starts a helper process first and only then asks the program to end. The
 * result of an update check comes back through UpdaterFinished, which remembers a failed mandatory
 * version in the store.
 */
#include "quorix/engine/app_commands.h"

#include <unistd.h>

#include "platform/paths.h"
#include "quorix/engine/engine_parts.h"
#include "quorix/engine/engine_video.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "PE", text);
}

constexpr const char* kRestartToolName = "vostrin";

}  // namespace

TAppCommands::TAppCommands(TAppCommandContext context) : m_context(std::move(context)) {}

TEngineWindows* TAppCommands::Windows() const { return m_context.windows ? m_context.windows() : nullptr; }

// ---- Phone window ----------------------------------------------------------

void TAppCommands::ShowPhone() {
  TEngineWindows* windows = Windows();
  if (windows != nullptr && windows->SettingsDialogExists()) windows->ShowSettingsDialog(true);
  if (m_context.settings.Vars.NoGUI) return;
  TEnginePhoneView* view = m_context.phoneView ? m_context.phoneView() : nullptr;
  if (view == nullptr) return;
  view->ShowPhone();
  if (windows != nullptr && windows->BuzzerShowing()) windows->ShowBuzzer(false);
}

// The settings dialog is hidden and not closed, so ShowPhone can bring it back with the snapshot
// still in force. The video window is closed for good.
void TAppCommands::HidePhone() {
  TEngineWindows* windows = Windows();
  if (windows == nullptr) return;
  windows->HidePhoneWindow();
  if (windows->SettingsDialogExists()) windows->ShowSettingsDialog(false);
  windows->CloseVideoWindow();
  if (m_context.settings.Vars.Buzzer_Enabled) windows->ShowBuzzer(true);
}

void TAppCommands::GuiActivate() {
  TEngineWindows* windows = Windows();
  if (windows == nullptr) return;
  const foundation::TSettings& v = m_context.settings.Vars;
  // The taskbar entry as the settings want it (none with HideFromTaskBar).
  windows->ShowApplicationButton(true);
  if (v.TopMost) windows->MakePhoneWindowTopMost();
  if (v.Buzzer_Enabled && windows->BuzzerShowing()) windows->ShowBuzzer(false);
}

void TAppCommands::ApplicationDeactivate() {
  TEngineWindows* windows = Windows();
  if (windows != nullptr && m_context.settings.Vars.Buzzer_Enabled) windows->ShowBuzzer(true);
}

// Refuses the close only when a call is connected and the setting asks for it. Without the lines
// part there is no call to protect and the close is allowed.
bool TAppCommands::GuiCloseQuery() const {
  TEngineLines* lines = m_context.lines ? m_context.lines() : nullptr;
  return !(lines != nullptr && lines->HasConnectedCall() && m_context.settings.Vars.DontCloseWhenActiveCalls);
}

// Asks for the end without testing for calls; that question is answered separately by
// GuiCloseQuery.
void TAppCommands::OnGUIClose() {
  Log("OnGUIClose");
  if (m_context.requestAppTerminate) m_context.requestAppTerminate();
}

// ---- Dialogs -----------------------------------------------------------------

void TAppCommands::Snapshot() {
  m_before = m_context.settings.Vars;
  m_haveSnapshot = true;
}

// Opens the dialog on the video page only when that page is asked for and video is enabled; any
// other page number leads to the first page.
void TAppCommands::ShowSettings(int page) {
  const foundation::TSettings& v = m_context.settings.Vars;
  TEngineWindows* windows = Windows();
  if (!v.SettingsEnabled) {
    // The provider locked the settings: every way in ends here.
    if (v.SpecialAudioSettingsEnabled) {
      ShowSpecialAudioSettings(page);
      return;
    }
    Log("Settings are not enabled");
    ShowNotAvailable(m_context.showDisplayMessage);
    return;
  }
  if (windows == nullptr) return;
  // Asking again while the dialog exists keeps the first snapshot, which still describes the
  // settings the dialog was opened on.
  if (!windows->SettingsDialogExists()) Snapshot();
  const bool video = page == TEngineWindows::kVideoPage && v.VideoEnabled;
  windows->OpenSettingsDialog(video ? TEngineWindows::kVideoPage : TEngineWindows::kFirstPage);
}

void TAppCommands::ShowSpecialAudioSettings(int page) {
  if (TEngineWindows* windows = Windows())
    windows->ShowSpecialAudioSettings(page == TEngineWindows::kVideoPage && m_context.settings.Vars.VideoEnabled
                                          ? TEngineWindows::kVideoPage
                                          : TEngineWindows::kFirstPage);
}

// Compares the settings before (a) and after (b) an edit. Testing only the switch of b is enough:
// where the two switches differ, the first comparison has already given true.
bool TAppCommands::NeedsNewBinding(const foundation::TSettings& a, const foundation::TSettings& b) {
  // A value behind a switch that is off is not in use: changing it alone
  // binds nothing anew. The switches themselves count either way.
  const bool stun = a.UseStunServer != b.UseStunServer || (b.UseStunServer && a.StunServer != b.StunServer) ||
                    a.UseStunServerDnsFallbackDomain != b.UseStunServerDnsFallbackDomain;
  // With the fixed port on in both, a change from 5060 to 5070 gives true; with it off in both,
  // the same change gives false.
  const bool sip = a.UseLocalSipPort != b.UseLocalSipPort || (b.UseLocalSipPort && a.LocalSipPort != b.LocalSipPort);
  const bool rtp =
      a.UseLocalRtpPort != b.UseLocalRtpPort ||
      (b.UseLocalRtpPort && (a.LocalRtpPort != b.LocalRtpPort || a.LocalRtpPortVideo != b.LocalRtpPortVideo));
  // Values the dialog does not edit but a provisioning merge may change.
  const bool other = a.SipUserAgent != b.SipUserAgent || a.MaxProxies != b.MaxProxies;
  return stun || sip || rtp || other;
}

// The order matters: snapshot, then save, then compare. SaveSettingsDialog stands on the left of
// the "or" so that it runs in every case; behind NeedsNewBinding it would be skipped whenever that
// gave true, and the comparison would see the old values.
void TAppCommands::SettingsDialogOK() {
  TEngineWindows* windows = Windows();
  if (windows == nullptr || !windows->SettingsDialogExists()) return;
  // What was in force before the dialog's values are written.
  if (!m_haveSnapshot) Snapshot();
  windows->CloseSettingsDialog();
  // The account page registers the accounts whose connection changed.
  const bool rebind = windows->SaveSettingsDialog() || NeedsNewBinding(m_before, m_context.settings.Vars);
  if (rebind) {
    // The new binding makes every account afresh.
    Log("Settings need a new binding");
    if (m_context.startSettingsRestart) m_context.startSettingsRestart();
  }
  // Dropped before the callbacks below, so that a dialog opened from now on starts from the
  // settings just saved.
  m_haveSnapshot = false;
  UpdateBanner();
  if (m_context.settingsApplied) m_context.settingsApplied();
  windows->SettingsApplied();
}

void TAppCommands::SettingsDialogCancel() {
  // Without this, the OK of a later dialog could compare against settings from before the
  // cancelled one.
  m_haveSnapshot = false;
  if (TEngineWindows* windows = Windows()) windows->CloseSettingsDialog();
}

// Gives null when there is no video part; the video commands below then do nothing, so their
// callers need no test of their own.
TEngineVideo* TAppCommands::Video() const { return m_context.video ? m_context.video() : nullptr; }

void TAppCommands::ShowVideoWindow() {
  if (TEngineVideo* video = Video()) video->ShowVideoWindow();
}
void TAppCommands::VideoWindowShown() {
  if (TEngineVideo* video = Video()) video->VideoWindowShown();
}
void TAppCommands::VideoWindowClosed() {
  if (TEngineVideo* video = Video()) video->VideoWindowClosed();
}
void TAppCommands::ToggleSendVideo() {
  if (TEngineVideo* video = Video()) video->ToggleSendVideo();
}
void TAppCommands::UpdateBanner() {
  if (TEngineVideo* video = Video()) video->UpdateBanner();
}
void TAppCommands::OpenBannerUrl() {
  if (TEngineVideo* video = Video()) video->OpenBannerUrl();
}
void TAppCommands::SetVideoFrameRate(int framesPerSecond) {
  if (TEngineVideo* video = Video()) video->SetVideoFrameRate(framesPerSecond);
}

void TAppCommands::ShowCallHistoryContacts(bool contactsPage) {
  if (TEngineWindows* windows = Windows()) windows->ShowCallHistoryContacts(contactsPage);
}

void TAppCommands::ShowBannedList() {
  if (TEngineWindows* windows = Windows()) windows->ShowBannedList();
}

void TAppCommands::ShowTrayMenuAtCursor() {
  TEngineWindows* windows = Windows();
  if (windows != nullptr && m_context.settings.Vars.TrayMenuOnPhone) windows->ShowTrayMenuAtCursor();
}

// ---- Restart and updates -------------------------------------------------------

std::vector<std::string> TAppCommands::RestartArguments(int64_t pid, const std::string& exe,
                                                        const std::string& params) {
  // Each entry is one complete argument, so spaces in params need no quoting: process 4711 with
  // params "/a /b" ends in "/pid=4711" up front and the single entry "/params=/a /b" at the end.
  return {"/restart", "/pid=" + std::to_string(pid), "/exe=" + exe, "/params=" + params};
}

// Returns true once the helper runs and the end was requested. On false the program goes on as
// before, and neither the notification nor the request to end was sent.
bool TAppCommands::RestartPhone(const std::string& notificationUrl) {
  // A program that would not end must not be started a second time.
  if (m_context.terminateAccepted && !m_context.terminateAccepted()) {
    Log("RestartPhone refused: the program cannot end now", TLogSystem::kWarning);
    return false;
  }
  const foundation::TProgramPlace place = foundation::CurrentProgramPlace();
  // The tool's name is appended as it stands, so the folder has to end with a separator. A tool
  // named in the context is used unchanged.
  const std::string tool = m_context.restartTool.empty() ? place.folder + kRestartToolName : m_context.restartTool;
  const std::string exe = qx::baseName(place.path);
  const std::vector<std::string> args =
      RestartArguments(int64_t(getpid()), exe, foundation::ProgramCommandLine().GetCommandLineText());
  std::string joined;
  // The joined text is for the log only; the process gets the separate arguments, so a space
  // inside one of them does no harm.
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  Log("RestartPhone [" + tool + "] [" + joined + "]");
  const int64_t pid = m_context.runProcess ? m_context.runProcess(tool, args)
                                           : foundation::RunProcess(tool, args, place.folder, false);
  // A process id of 0 means that the helper did not start. Ending now would leave nothing to bring
  // the program back, so this test comes before the request to end.
  if (pid == 0) {
    Log("RestartPhone: " + tool + " did not start", TLogSystem::kError);
    return false;
  }
  if (!notificationUrl.empty()) {
    if (m_context.fireHttpRequest)
      m_context.fireHttpRequest(notificationUrl);
    else
      foundation::FireHttpRequest(notificationUrl);
  }
  if (m_context.requestAppTerminate) m_context.requestAppTerminate();
  return true;
}

// An updater that is able to work wins even over a setting that says off. A missing updater counts
// as switched off, whatever the setting.
TAppCommands::TUpdateCheck TAppCommands::UpdateCheckFor(bool updatesSetting, const TEngineUpdater* updater) {
  if (updater != nullptr && updater->UpdatesEnabled()) return TUpdateCheck::Started;
  if (!updatesSetting || updater == nullptr) return TUpdateCheck::SwitchedOff;
  // Switched on, but this user cannot replace the installation: a package
  // manager's.
  return TUpdateCheck::InstalledBySystem;
}

TAppCommands::TUpdateCheck TAppCommands::CheckForUpdates(bool interactive) {
  TEngineUpdater* updater = m_context.updater ? m_context.updater() : nullptr;
  const TUpdateCheck check = UpdateCheckFor(m_context.settings.Vars.Updates_Enabled, updater);
  if (check != TUpdateCheck::Started) {
    Log(check == TUpdateCheck::SwitchedOff ? "CheckForUpdates: updates are off"
                                           : "CheckForUpdates: the installation is not this user's to update");
    return check;
  }
  // The pointer needs no test here: UpdateCheckFor gives Started only for an updater that exists.
  updater->SetForce(false);
  updater->StartCheck(interactive);
  return check;
}

// Two outcomes lead to action: a mandatory update that is due but was not obtained may end the
// program, and an obtained archive of a due update, optional or not, starts the updater. Anything
// else passes without effect.
void TAppCommands::UpdaterFinished(const TUpdateOutcome& outcome) {
  Log("MSG_UPDATER_FINISH_NOTIFY");
  if (outcome.updateDue && !outcome.optional && !outcome.archiveObtained) {
    TEngineWindows* windows = Windows();
    // When a custom login was cancelled the matter ends here: the failure is not recorded, so it
    // does not use up the one time this version may end the program.
    if (windows != nullptr && windows->CancelCustomLogin()) return;
    foundation::TMyRegistry& store = m_context.settings.Store();
    if (!MandatoryUpdateEndsProgram(store, outcome.version)) {
      Log("Mandatory update " + outcome.version + " failed again; the program goes on", TLogSystem::kWarning);
      return;
    }
    foundation::TStoreKeyGuard guard(store);
    // If the key cannot be opened the program goes on. Ending without a record would repeat at
    // every start for as long as the update cannot be fetched.
    if (!store.OpenKey(kUpdatesKey, true)) return;
    store.WriteString(kFailedUpdateValue, outcome.version);
    // Saved before the end is requested, because the next run learns of the failure only from the
    // stored value.
    m_context.settings.SaveConfiguration(false);
    Log("Mandatory update " + outcome.version + " could not be fetched: the program ends", TLogSystem::kWarning);
    if (m_context.requestAppTerminate) m_context.requestAppTerminate();
    return;
  }
  if (outcome.archiveObtained && outcome.updateDue) {
    if (m_context.startUpdater)
      m_context.startUpdater();
    else
      Log("No updater to start", TLogSystem::kWarning);
  }
}

// ---- Helpers -------------------------------------------------------------------

bool MandatoryUpdateEndsProgram(foundation::TMyRegistry& store, const std::string& version) {
  foundation::TStoreKeyGuard guard(store);
  // The key is opened without creating it, so asking leaves the store unchanged; no key means that
  // no failure was recorded.
  if (!store.OpenKey(TAppCommands::kUpdatesKey, false)) return true;
  return !store.ValueExists(TAppCommands::kFailedUpdateValue) ||
         store.ReadString(TAppCommands::kFailedUpdateValue, std::string()) != version;
}

void ShowNotAvailable(const std::function<void(const std::string& text)>& show) {
  if (show) show(foundation::LanguageTexts().GetGlobals().PropertyNotAvailable);
}

}  // namespace quorix::engine
