/*
 * Ties the phone window to the engine in both directions. The constructor builds the window from
 * settings, hooks and callbacks; the window then pulls its state as a fresh snapshot and sends the
 * user's actions back as commands, nearly all of them forwarded to the engine. The engine in turn
 * pushes refreshes, messages and meter levels, and asks when the next refresh is due so that a
 * hidden or idle window causes no wake-ups. The line and account managers are fetched through
 * hooks at each use, because either can be missing.
 */
#include "quorix/ui/phone_view_adapter.h"

#include <algorithm>

#include "platform/library_loader.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/help_page.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

// The context is moved into m_ctx before the body runs, so the body must read m_ctx and not the
// emptied parameter. The window receives this adapter's address and lambdas that capture it, so
// the adapter has to outlive the window; owning it through m_window ensures that.
TPhoneViewAdapter::TPhoneViewAdapter(engine::TPhoneEngine& engine, TPhoneAdapterContext context)
    : m_engine(engine), m_ctx(std::move(context)) {
  const fd::TSettings& v = m_ctx.settings.Vars;
  TPhoneWindowContext w;
  w.title = m_ctx.title;
  w.commands = this;
  w.resources = m_ctx.resources;
  // These switches are copied once, at construction, whereas the two language ids below are
  // callbacks that read the settings at each call.
  w.wizardMenuEnabled = v.MenuEnabled;
  w.settingsEnabled = v.SettingsEnabled;
  w.updatesEnabled = v.Updates_Enabled;
  w.languageEnabled = v.LanguageEnabled;
  w.currentLcid = [this] { return static_cast<int>(m_ctx.settings.Vars.CurrentLCID); };
  w.defaultLcid = [this] { return static_cast<int>(m_ctx.settings.Vars.DefaultLCID); };
  w.countryIndex = v.CountryIndex;
  // The engine decides what the settings request opens, if anything.
  w.showSettings = [this] { m_engine.AppCommands().ShowSettings(engine::TEngineWindows::kFirstPage); };
  w.settingsShowing = m_ctx.settingsShowing;
  w.selectLanguage = m_ctx.selectLanguage;
  w.dialCountryChanged = [this](const std::string& iso, const std::string& dialCodes) {
    // An empty code leaves the stored country as it was, yet the hook below is still told of the
    // choice.
    if (!iso.empty()) m_ctx.settings.Vars.CountryIndex = iso;
    if (m_ctx.dialCountryChanged) m_ctx.dialCountryChanged(iso, dialCodes);
  };
  // The short-message service's addresses are kept in the settings store.
  w.smsSettings = &m_ctx.settings.Store();
  w.graphicsSettings = &m_ctx.settings.Store();
  // The SIP library is found as the engine loads it: beside the program, or
  // in the private library folder of an installed tree.
  w.sipLibraryFile = qx::libraryPath("libhalvek.so");
  w.lists = m_ctx.lists;
  m_window = std::make_unique<TfrmGUI>(std::move(w));
  // The meters' levels are asked for again at once, not at the next tick.
  QObject::connect(m_window.get(), &TfrmGUI::OnBackInSight, m_window.get(), [this] { m_engine.WakeRunTimer(); });
}

// Defaulted here and not in the header, which only forward-declares TfrmGUI: unique_ptr needs the
// complete type to delete the window.
TPhoneViewAdapter::~TPhoneViewAdapter() = default;

void TPhoneViewAdapter::RefreshPhoneView() { m_window->RefreshPhoneView(); }
// Works on plain values only, so the timing can be followed without an engine or a window. The
// result is nowMs for "at once", a time up to one second ahead, or kNoWork.
int64_t PhoneRefreshDueMs(const std::vector<TRefreshCall>& calls, bool recording, bool messageShowing, int64_t nowMs) {
  if (messageShowing) return nowMs;
  // Stays in place when no call is live. The std::min below relies on kNoWork being later than any
  // real due time.
  int64_t due = engine::kNoWork;
  for (const TRefreshCall& call : calls) {
    if (call.state == engine::mlcsIdle) continue;
    // One call that is neither idle nor connected settles the matter for all. Recording is looked
    // at only here, so it asks for refreshes only while some call is not idle.
    if (call.state != engine::mlcsConnected || recording) return nowMs;
    // C++ keeps the sign in %, so the second step brings a negative duration (a connect time ahead
    // of now) into 0..999: -300 becomes 700, due in 300 ms. A call at 12340 ms gives 340, due in
    // 660 ms.
    const int64_t intoSecond = ((call.connectedForMs % 1000) + 1000) % 1000;
    // The earliest call wins: 340 and 900 ms into their seconds give 660 and 100, so 100 is used.
    // On an exact second the wait is a full 1000 ms, never 0, which keeps the timer from spinning.
    due = std::min(due, nowMs + 1000 - intoSecond);
  }
  return due;
}

// Only a window that shows refreshes.
int64_t TPhoneViewAdapter::NextWorkMs(int64_t nowMs) const {
  if (!m_window->isVisible()) return engine::kNoWork;
  std::vector<TRefreshCall>& calls = m_refreshCalls;
  // Clearing keeps the vector's capacity, so repeated calls need no new allocation once it has
  // grown.
  calls.clear();
  engine::TLineManager* lines = m_ctx.lines ? m_ctx.lines() : nullptr;
  if (lines) {
    // Read once, so that all calls are measured against the same moment.
    const fd::TDateTime now = lines->Now();
    for (int i = 0; i < lines->GetCallCount(); ++i)
      if (const engine::TMyCall* call = lines->GetCallByIndex(i))
        calls.push_back({call->GetState(), fd::MillisecondsBetween(call->GetConnectedTime(), now)});
  }
  const engine::TEngineRecorder* recorder = m_engine.Recorder();
  return PhoneRefreshDueMs(calls, recorder != nullptr && recorder->Recording(), m_window->DisplayMessageShowing(),
                           nowMs);
}
void TPhoneViewAdapter::ShowDisplayMessage(const QString& text) {
  m_window->ShowDisplayMessage(text);
  // Called after the message is set, so that NextWorkMs finds it showing; an idle phone may have
  // no refresh due otherwise.
  m_engine.WakeRunTimer();
}
void TPhoneViewAdapter::ShowAudioLevels(int speaker, int microphone) { m_window->ShowAudioLevels(speaker, microphone); }
bool TPhoneViewAdapter::MetersSeen() const { return m_window->Seen(); }
void TPhoneViewAdapter::ShowPhone() { m_window->ShowPhone(); }

namespace {

// Empty slots are skipped, so a position in the result is not a slot number: accounts in slots 0
// and 2 come out at 0 and 1.
std::vector<TPhoneAccountView> AccountViews(const engine::TAccountManager* accounts) {
  std::vector<TPhoneAccountView> views;
  if (!accounts) return views;
  for (int slot = 0; slot < accounts->UsableSlots(); ++slot)
    if (const engine::TUserAccount* a = accounts->GetAccount(slot)) views.push_back(a->Info());
  return views;
}

// Idle and null calls are left out, so here too the position says nothing about the line.
std::vector<TPhoneCallView> CallViews(engine::TLineManager* lines) {
  std::vector<TPhoneCallView> views;
  if (!lines) return views;
  for (int i = 0; i < lines->GetCallCount(); ++i) {
    const engine::TMyCall* call = lines->GetCallByIndex(i);
    if (call && call->GetState() != engine::mlcsIdle) views.push_back(call->Info());
  }
  return views;
}

}  // namespace

TPhoneViewState TPhoneViewAdapter::PhoneViewState() const {
  const fd::TSettings& v = m_ctx.settings.Vars;
  engine::TLineManager* lines = m_ctx.lines ? m_ctx.lines() : nullptr;
  const engine::TAccountManager* accounts = m_ctx.accounts ? m_ctx.accounts() : nullptr;
  const int active = lines ? lines->GetActiveLine() : 0;
  const engine::TMyCall* offering = lines ? lines->GetLatestOfferingCall() : nullptr;
  const engine::TEngineRecorder* recorder = m_engine.Recorder();
  // Designated initialisers must follow the order in which TPhoneViewState declares its members,
  // and a member left out silently takes its default.
  return TPhoneViewState{
      .lineManagerPresent = lines != nullptr,
      .calls = CallViews(lines),
      .activeLine = active > 0 ? active : 0,
      .latestOfferingLine = offering ? offering->GetLineID() : 0,
      .accounts = AccountViews(accounts),
      .stateAA = v.State_AA,
      .stateDND = v.State_DND,
      .stateAC = v.State_AC,
      .stateMute = v.State_Mute,
      .loudspeaker = m_engine.CallCommands().LoudspeakerActive(),
      .recording = recorder != nullptr && recorder->Recording(),
      .networkAway = m_engine.NetworkAway(),
      .microphoneAttenuation = m_ctx.audio.GetMicrophoneAttenuation(),
      .speakerAttenuation = m_ctx.audio.GetSpeakerAttenuation(),
      .maxLines = v.MaxLines,
      .displayLineInfo = v.DisplayLineInfo,
      .displaySlotInfo = v.DisplaySlotInfo,
      .doRunLog = v.DoRunLog,
      .productName = v.ProductName,
      .now = lines ? lines->Now() : fd::NowDateTime(),
  };
}

// The common answer when help, the mixboard or a named address cannot be opened.
void TPhoneViewAdapter::NotAvailable() { Calls().NotAvailable(); }

engine::TCallCommands& TPhoneViewAdapter::Calls() { return m_engine.CallCommands(); }

// What the user does to calls goes to the engine's commands; the keypad's
// digits reach the sound engine there (echo and DTMF).
void TPhoneViewAdapter::DialKey(char key) { Calls().DialKey(key); }
void TPhoneViewAdapter::AcceptOrDial() { Calls().AcceptOrDial(); }
void TPhoneViewAdapter::HangUpActiveLine() { Calls().HangUpActiveLine(); }
void TPhoneViewAdapter::LineClick(int line) { Calls().LineClick(line); }
bool TPhoneViewAdapter::KeyDown(int key, Qt::KeyboardModifiers modifiers) { return Calls().GuiKeyDown(key, modifiers); }
void TPhoneViewAdapter::KeyPress(char c) { Calls().GuiKeyPress(c, true); }
void TPhoneViewAdapter::Redial() { Calls().Redial(); }
void TPhoneViewAdapter::TransferActiveLine() { Calls().TransferActiveLine(); }
void TPhoneViewAdapter::BanOfferingCaller() { Calls().BanOfferingCaller(); }
void TPhoneViewAdapter::ToggleConference() { Calls().ToggleConference(); }
void TPhoneViewAdapter::ToggleLoudspeaker() { Calls().ToggleLoudspeaker(); }
void TPhoneViewAdapter::ToggleRecording() { Calls().ToggleRecording(); }
void TPhoneViewAdapter::ToggleMute() { Calls().ToggleMute(); }
void TPhoneViewAdapter::ToggleDND() { Calls().ToggleDND(); }
void TPhoneViewAdapter::ToggleAutoAnswer() { Calls().ToggleAutoAnswer(); }
void TPhoneViewAdapter::ToggleAutoConference() { Calls().ToggleAutoConference(); }

// The windows the engine opens are the program's (the desktop's windows).
void TPhoneViewAdapter::ShowCallHistoryContacts(int page) { m_engine.AppCommands().ShowCallHistoryContacts(page == 0); }
void TPhoneViewAdapter::ShowBannedList() { m_engine.AppCommands().ShowBannedList(); }
// Tools > Updater: an interactive check, which reports "up to date" too;
// where nothing can be checked, the user is told why.
void TPhoneViewAdapter::CheckForUpdates() {
  using TCheck = engine::TAppCommands::TUpdateCheck;
  const TCheck check = m_engine.AppCommands().CheckForUpdates(true);
  if (check == TCheck::Started) return;
  // Any result other than Started and SwitchedOff gets the second text, including values added to
  // the enum later.
  const char* why = check == TCheck::SwitchedOff ? "strUpdatesOff" : "strUpdatesBySystem";
  OpenMessageDialog(LangText("PhoneAdvanced", why), mtInformation, MsgButton(mbOK), m_window.get());
}
// Every item of the call history list and its voice messages; the phone
// window fills its tree anew.
void TPhoneViewAdapter::ClearCallHistoryList() { m_engine.Datasets().ClearCallHistoryList(); }

// Microphone comes first here but second in ShowAudioLevels; both are plain ints, so the compiler
// will not notice a swap.
void TPhoneViewAdapter::ApplyDeviceLevels(int microphone, int speaker) {
  m_engine.ApplyDeviceLevels(microphone, speaker);
}

// Hiding goes through the engine's commands, unlike ShowPhone, which the engine calls and which
// acts on the window directly.
void TPhoneViewAdapter::HidePhone() { m_engine.AppCommands().HidePhone(); }

void TPhoneViewAdapter::OpenHelp() {
  if (!OpenHelpPage(m_ctx.place, m_window.get())) NotAvailable();
}

void TPhoneViewAdapter::RequestAppTerminate() { m_engine.RequestAppTerminate(); }

void TPhoneViewAdapter::RunMixboard() {
  if (m_ctx.runMixboard) m_ctx.runMixboard();
  else NotAvailable();
}

void TPhoneViewAdapter::OpenUrlByName(const std::string& name) {
  // The engine runs the "##wizard##" entry.
  const fd::TOpenUrlResult r = fd::OpenUrlByName(m_ctx.urls, name, &m_engine, fd::DesktopOpener());
  if (r != fd::TOpenUrlResult::Opened) NotAvailable();
}

void TPhoneViewAdapter::PopupMenu() { m_engine.AppCommands().ShowTrayMenuAtCursor(); }
void TPhoneViewAdapter::ShowVideoWindow() { m_engine.AppCommands().ShowVideoWindow(); }

}  // namespace quorix::ui
