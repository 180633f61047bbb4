/*
 * Builds the parts a phone engine runs on, with the windows around it, and joins them by
 * callbacks. Each factory fills a context of lambdas that look up other parts when called, because
 * the engine owns the parts and one may not exist yet or may be gone. TMadePart keeps the concrete
 * class behind an interface the engine hands out. A root with a form gets settings, sounds and
 * resources in BuildEngine, a root without one from its inputs, and both then go through Parts.
 * The form must be freed before the objects its engine calls back into.
 */
#include "quorix/ui/program_wiring.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/global_keys.h"
#include "platform/install_dirs.h"
#include "platform/monitor_power.h"
#include "platform/paths.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/audio_recorder.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/call_companions.h"
#include "quorix/engine/dialogic_handler.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/engine_video.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/global_hotkeys.h"
#include "quorix/engine/keep_alive_poll.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/monitor_sleeper.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/my_updater.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/engine/network_watcher.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/protocol_handler.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_notifications.h"
#include "quorix/engine/sound_call_view.h"
#include "quorix/engine/tarvo_sdk.h"
#include "quorix/engine/tsp_handler.h"
#include "quorix/engine/usb_manager.h"
#include "quorix/engine/web_app_handler.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/contacts.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/mixboard.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/web_patch.h"
#include "quorix/ui/banned_dialog.h"
#include "quorix/ui/buzzer_window.h"
#include "quorix/ui/call_history_window.h"
#include "quorix/ui/custom_login_dialog.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/external_tools.h"
#include "quorix/ui/help_page.h"
#include "quorix/ui/log_window.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/phone_view_adapter.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/register_wizard_window.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/special_audio_dialog.h"
#include "quorix/ui/ui_text.h"
#include "quorix/ui/updater_windows.h"
#include "quorix/ui/video_window_part.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
namespace en = quorix::engine;

// The list is static, so the reference handed out stays valid for the whole run.
const std::vector<TUnbuiltHook>& UnbuiltHooks() {
  static const std::vector<TUnbuiltHook> kHooks = {
  };
  return kHooks;
}

// Turns a country's dial codes into one prefix, or into an empty string when they are not a single
// code of one to four digits. "49" and "+49" both give "+49"; "1,7" fails on the comma, "12345" on
// its length, and "++49" on the second plus, because just one is taken off.
std::string DialCodePrefix(const std::string& dialCodes) {
  std::string code = fd::TrimText(dialCodes);
  if (!code.empty() && code[0] == '+') code.erase(0, 1);
  if (code.empty() || code.size() > 4) return std::string();
  for (char c : code)
    if (c < '0' || c > '9') return std::string();
  return "+" + code;
}

void ShowVersionIsUpToDate() { OpenMessageDialog(Q(fd::GetLangStr(14)), mtInformation, MsgButton(mbOK), nullptr); }

// Flags are only added: a false argument leaves that flag as it stands and does not clear it.
// Calling with (true, false) and later with (false, true) therefore ends with both the tool-window
// and the stay-on-top flag set.
void ApplyTaskbarAndStacking(QWidget& window, bool hideFromTaskBar, bool topMost) {
  const Qt::WindowFlags before = window.windowFlags();
  Qt::WindowFlags flags = before;
  // A tool window has no taskbar entry.
  if (hideFromTaskBar) flags |= Qt::Tool;
  if (topMost) flags |= Qt::WindowStaysOnTopHint;
  // Setting flags hides a visible window even when nothing changes, so equal flags end here and
  // the window does not flicker.
  if (flags == before) return;
  // Both states are read before setWindowFlags, which hides the window; asked afterwards,
  // isVisible would say false and the window would stay hidden.
  const bool visible = window.isVisible();
  const bool quiet = window.testAttribute(Qt::WA_ShowWithoutActivating);
  window.setWindowFlags(flags);
  if (!visible) return;
  // Shown again as it was, without taking the focus.
  window.setAttribute(Qt::WA_ShowWithoutActivating, true);
  window.show();
  window.setAttribute(Qt::WA_ShowWithoutActivating, quiet);
}

namespace {

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "Main", text); }

constexpr const char* kUrlHandlerKey = "\\URLHandler\\";
constexpr const char* kUrlLinksControlCallsValue = "LinksControlCalls";

// A part the engine owns, as the root made it: the engine hands out its
// parts by their interfaces, the root keeps the class it made. The class is
// given out only while the engine still holds that very part.
template <class Concrete>
class TMadePart {
 public:
  template <class Interface>
  std::unique_ptr<Interface> Keep(std::unique_ptr<Concrete> part) {
    m_part = part.get();
    // The interface's address is kept beside the object's own, because a base class may lie at
    // another address within the object. Get compares against what the engine returns, and that is
    // the interface pointer.
    m_held = static_cast<const Interface*>(part.get());
    return part;
  }
  // The engine may have freed the part while m_part still holds its old address. Comparing
  // addresses touches no memory of the part, and a null or a different part in the engine gives
  // null here.
  Concrete* Get(const void* heldNow) const { return heldNow != nullptr && heldNow == m_held ? m_part : nullptr; }

 private:
  Concrete* m_part = nullptr;
  const void* m_held = nullptr;
};

// What the desktop windows need of the program.
struct TDesktopHooks {
  std::function<TfrmGUI*()> phoneWindow;
  std::function<void()> openSettings;
  // The small device dialog (on its video page when asked).
  std::function<void(bool videoPage)> showSpecialAudio;
  std::function<void()> trayMenu;
  std::function<void()> notAvailable;
  // The custom login dialog, made with the windows where there is a phone
  // window; none otherwise.
  std::function<std::unique_ptr<TfrmCustomLogin>(QWidget* parent)> makeCustomLogin;
  // The history and contacts window and the banned-numbers dialog, made
  // when first shown once the engine has loaded its tables: each reads the
  // tables, the banned numbers and the recordings folder when it is made.
  std::function<std::unique_ptr<TfrmCallHistoryContacts>()> makeHistoryWindow;
  std::function<std::unique_ptr<TfrmSpecials>()> makeBannedDialog;
  // The video window while the engine holds it.
  std::function<en::TEngineVideoWindow*()> videoWindow;
  // The buzzer, made hidden with the windows; none without the phone window.
  std::function<std::unique_ptr<TfrmBuzzer>()> makeBuzzer;
  // \GUI\ HideFromTaskBar, as the settings hold it now.
  std::function<bool()> hideFromTaskBar;
  // A hidden phone can be reached: through the tray icon that shows now,
  // or the buzzer that stands in for it.
  std::function<bool()> hiddenReachable;

  // Names each hook and tells whether it is set, for Record. A hook added to the struct has to be
  // added here as well, or it does not show in the root's list of hooks.
  template <class F>
  void ForEachHook(F&& f) const {
    f("makeBuzzer", bool(makeBuzzer));
    f("hideFromTaskBar", bool(hideFromTaskBar));
    f("hiddenReachable", bool(hiddenReachable));
    f("phoneWindow", bool(phoneWindow));
    f("openSettings", bool(openSettings));
    f("showSpecialAudio", bool(showSpecialAudio));
    f("trayMenu", bool(trayMenu));
    f("notAvailable", bool(notAvailable));
    f("makeCustomLogin", bool(makeCustomLogin));
    f("makeHistoryWindow", bool(makeHistoryWindow));
    f("makeBannedDialog", bool(makeBannedDialog));
    f("videoWindow", bool(videoWindow));
  }
};

// The program's windows as the engine's commands see them: the phone
// window, the settings dialog, the tray menu and the clipboard. Windows that
// are not built yet answer with the not-available message.
class TDesktopWindows final : public en::TEngineWindows {
 public:
  explicit TDesktopWindows(TDesktopHooks hooks) : m_hooks(std::move(hooks)) {
    // The phone window is found through the engine's phone view, so that view must already be in
    // the engine when this object is made. Otherwise no buzzer is made, and none is made later,
    // since nothing else fills m_buzzer.
    if (m_hooks.phoneWindow()) m_buzzer = m_hooks.makeBuzzer();
  }
  ~TDesktopWindows() override {
    // A dialog still waiting for the user is closed by the program.
    if (m_login) m_login->CloseByProgram();
  }

  // The custom login dialog, made when an account first asks for it (most
  // providers never do); none without the phone window.
  TfrmCustomLogin* CustomLogin() {
    // Without a phone window nothing is stored, so the next call tries again. Once made, the same
    // dialog is handed out until this object goes.
    if (!m_login) {
      if (TfrmGUI* phone = m_hooks.phoneWindow()) m_login = m_hooks.makeCustomLogin(phone);
    }
    return m_login.get();
  }
  // The list windows made so far: none until first shown.
  TfrmCallHistoryContacts* HistoryWindow() const { return m_history.get(); }
  TfrmSpecials* BannedDialog() const { return m_banned.get(); }
  TfrmBuzzer* Buzzer() const { return m_buzzer.get(); }
  bool BuzzerShowing() const override { return m_buzzer && m_buzzer->isVisible(); }
  void ShowBuzzer(bool show) override {
    if (!m_buzzer) return;
    if (show) {
      // Placed again at each showing, while the window is still hidden, so that it appears at its
      // place.
      m_buzzer->PlaceWindow();
      m_buzzer->show();
      m_buzzer->raise();
    } else {
      m_buzzer->hide();
    }
  }
  void MakePhoneWindowTopMost() override {
    // Adds the stay-on-top flag and nothing else; the taskbar entry stays as it is.
    if (TfrmGUI* w = m_hooks.phoneWindow()) ApplyTaskbarAndStacking(*w, false, true);
  }
  void ShowApplicationButton(bool show) override {
    TfrmGUI* w = m_hooks.phoneWindow();
    // Takes the taskbar entry away when show is false, and also when show is true while the
    // settings hide the entry. With show true and the setting off nothing is done. The setting is
    // asked at each call, so a change in the settings counts at once.
    if (w && (!show || m_hooks.hideFromTaskBar())) ApplyTaskbarAndStacking(*w, true, false);
  }
  // Looks at m_login and not at CustomLogin(), because asking whether a login can be cancelled
  // must not create the dialog. Without a dialog the answer is false.
  bool CancelCustomLogin() override { return m_login && m_login->CancelLogin(); }
  bool CustomLoginShowing() const override { return m_login && m_login->LoginShowing(); }

  void HidePhoneWindow() override {
    TfrmGUI* w = m_hooks.phoneWindow();
    if (!w) return;
    // Without a tray icon or a buzzer a hidden phone would run on unseen:
    // it is minimised.
    if (m_hooks.hiddenReachable())
      w->hide();
    else
      w->showMinimized();
  }
  void ClosePhoneWindow() override {
    // After the key event that asked for it.
    if (TfrmGUI* w = m_hooks.phoneWindow()) QMetaObject::invokeMethod(w, &QWidget::close, Qt::QueuedConnection);
  }
  // The ui:: prefix is needed here and below: within this class the plain name finds the member
  // function OpenSettingsDialog and not the free function that returns the open dialog.
  bool SettingsDialogExists() const override { return ui::OpenSettingsDialog() != nullptr; }
  void OpenSettingsDialog(int page) override {
    m_hooks.openSettings();
    // Only the video page is chosen here. For another page the dialog keeps the page it opened
    // with.
    if (page != en::TEngineWindows::kVideoPage) return;
    // The dialog is looked up after the hook has run, as the hook returns nothing and need not
    // have opened one.
    if (TfrmSettingsEditor* d = ui::OpenSettingsDialog())
      d->ShowWorkPage(TfrmSettingsEditor::kMediaPage, TfrmSettingsEditor::kVideoTab, true);
  }
  void ShowSpecialAudioSettings(int page) override { m_hooks.showSpecialAudio(page == en::TEngineWindows::kVideoPage); }
  void ShowSettingsDialog(bool show) override {
    if (TfrmSettingsEditor* d = ui::OpenSettingsDialog()) d->setVisible(show);
  }
  bool SaveSettingsDialog() override {
    // The dialog that CloseSettingsDialog put aside comes first, because the engine saves after
    // closing. With none put aside, or when it has been deleted meanwhile, the open dialog is
    // taken instead.
    TfrmSettingsEditor* d = m_closing ? m_closing.data() : ui::OpenSettingsDialog();
    if (!d) return false;
    d->SaveSettings();
    // Asked only after SaveSettings has run. The result tells whether network settings changed,
    // and not whether saving worked; without a dialog it is false.
    return d->NetworkChanged();
  }
  void CloseSettingsDialog() override {
    // The engine saves the dialog after closing it.
    m_closing = ui::OpenSettingsDialog();
    CloseSettingsDialogLater(m_closing);
  }
  // Ends the time in which SaveSettingsDialog prefers the closed dialog. Without this, a dialog
  // opened later could be passed over for the old one while that still exists.
  void SettingsApplied() override { m_closing = nullptr; }
  // The tables are loaded: the list windows can be made now. They are made
  // when first shown (the history window alone holds some 0.6 MB of widgets
  // a phone that never shows it would keep).
  void CreateListWindows() override { m_listsLoaded = true; }
  void ShowCallHistoryContacts(bool contactsPage) override {
    // Made at most once, and only after CreateListWindows has reported the tables as loaded. A
    // request before that gets the not-available message and leaves m_history empty, so a later
    // request can still make the window.
    if (!m_history && m_listsLoaded) m_history = m_hooks.makeHistoryWindow();
    if (m_history)
      m_history->ShowCallHistoryContacts(contactsPage);
    else
      m_hooks.notAvailable();
  }
  void ShowBannedList() override {
    // Follows the same rule as the history window: made on the first request after the tables are
    // loaded, then kept.
    if (!m_banned && m_listsLoaded) m_banned = m_hooks.makeBannedDialog();
    if (m_banned)
      m_banned->ShowList();
    else
      m_hooks.notAvailable();
  }
  // A window made later reads the list then.
  void RefreshBannedLists() override {
    if (m_history) m_history->RefreshBannedList();
    if (m_banned) m_banned->RefreshBannedList();
  }
  void ShowTrayMenuAtCursor() override { m_hooks.trayMenu(); }
  void ShowVideoWindow() override {
    if (en::TEngineVideoWindow* w = m_hooks.videoWindow()) w->ShowInFront();
  }
  bool IsVideoWindowShowing() const override {
    const en::TEngineVideoWindow* w = m_hooks.videoWindow();
    return w && w->Showing();
  }
  void CloseVideoWindow() override {
    // Only a showing window is closed, so closing one that is already hidden does not reach it a
    // second time.
    if (en::TEngineVideoWindow* w = m_hooks.videoWindow(); w && w->Showing()) w->Close();
  }
  std::string ClipboardText() const override {
    const QClipboard* clip = QApplication::clipboard();
    return clip ? clip->text().toStdString() : std::string();
  }

 private:
  TDesktopHooks m_hooks;
  // Set from CloseSettingsDialog until SettingsApplied. It is a QPointer because the dialog can be
  // deleted in between, and it then reads as null.
  QPointer<TfrmSettingsEditor> m_closing;
  std::unique_ptr<TfrmCustomLogin> m_login;
  // Set by CreateListWindows and not cleared again; until then the two list windows cannot be
  // made.
  bool m_listsLoaded = false;
  std::unique_ptr<TfrmCallHistoryContacts> m_history;
  std::unique_ptr<TfrmSpecials> m_banned;
  std::unique_ptr<TfrmBuzzer> m_buzzer;
};

}  // namespace

struct TProgramWiring::Impl {
  explicit Impl(TMainFormContext context) : ctx(std::move(context)) {}

  TMainFormContext ctx;
  // What the parts are made on: what the form loaded (set when it asks for
  // the engine), or the engine test's inputs. Valid while the engine lives.
  fd::TSettingsModel* settings = nullptr;
  fd::TMyNewAudioSettings* audio = nullptr;
  fd::TAudioResources* sounds = nullptr;
  const fd::TNewResources* resources = nullptr;
  const fd::TMyUrlHelper* urls = nullptr;
  // The engine of a root without the form.
  en::TPhoneEngine* engineAlone = nullptr;

  // Each of these is filled by Keep in the factory of its part. They are read through the
  // accessors below, which pass in the pointer the engine holds at that moment, and not directly.
  TMadePart<en::TAccountManager> accounts;
  TMadePart<en::TLineManager> lines;
  TMadePart<en::TDialogicHandler> dialogic;
  TMadePart<en::TProgramSound> sound;
  TMadePart<TPhoneViewAdapter> phoneView;
  TMadePart<TDesktopWindows> windows;
  TMadePart<TVideoWindowPart> videoWindow;
  // The camera: made before the engine, it outlives it (the set-up wizard
  // uses it too).
  std::unique_ptr<en::TMyVideoCapturer> camera;
  // The resources' stand-in pictures, decoded once.
  std::map<en::TVideoStandIn, QImage> standIns;
  // The provisioning fetch of the custom login (and of the web link).
  std::unique_ptr<fd::TWebPatcher> webPatcher;
  // The user name the last provisioning fetch used (the keep-alive poll's
  // user id).
  std::string provisioningUserId;

  std::unique_ptr<TfrmLogWindow> logWindow;
  // The alerts and prompts, made with the engine of the whole program.
  std::unique_ptr<TfrmTools> tools;
  // The set-up wizard library runs: incoming calls are ignored meanwhile.
  bool mixboardRunning = false;
  // The dial codes of the dial country, as the country list gives them.
  std::string dialCodes;
  // The wall clock of the calls' times: the system's, or one that follows
  // a test's clock.
  fd::TDateTime wallAtStart = 0;
  // Read together with wallAtStart in Parts; Now() adds the time that has passed since this
  // reading to the wall time of that same moment.
  int64_t clockAtStart = 0;
  // Keyed by context and hook, such as "TDesktopHooks.trayMenu". A context recorded again
  // overwrites its earlier entries, so the map holds the latest state of each hook.
  std::map<std::string, bool> hooks;
  // The tray's external tools entry: made with the engine's parts, kept for
  // the program's life.
  std::unique_ptr<TExternalTools> externalTools;

  // Last: the form goes first, and with it the engine and its parts.
  std::unique_ptr<TfrmKestroMain> form;
  // Made on first use, kept for the run; freed before the form, whose
  // settings and audio settings it follows.
  std::unique_ptr<TfrmSpecialAudioSettings> specialAudio;

  const qx::Clock& Clock() const { return ctx.clock ? *ctx.clock : qx::systemClock(); }
  // With a form the engine is the one the form holds, which is null as long as the form has none.
  // Without a form it is the engine given to EngineParts. Since it can change or vanish, callbacks
  // ask again each time and do not keep the result.
  en::TPhoneEngine* Engine() const { return form ? form->PhoneEngine() : engineAlone; }
  // The engine's pointer goes to Get as proof that it still holds the manager this root made. Null
  // comes back without an engine, before the manager is made, and after it is freed. The accessors
  // for the other parts work in the same way.
  en::TAccountManager* Accounts() const {
    en::TPhoneEngine* e = Engine();
    return accounts.Get(e ? e->Accounts() : nullptr);
  }
  en::TLineManager* Lines() const {
    en::TPhoneEngine* e = Engine();
    return lines.Get(e ? e->Lines() : nullptr);
  }
  en::TProgramSound* Sound() const {
    en::TPhoneEngine* e = Engine();
    return sound.Get(e ? e->Sound() : nullptr);
  }
  TPhoneViewAdapter* PhoneView() const {
    en::TPhoneEngine* e = Engine();
    return phoneView.Get(e ? e->PhoneView() : nullptr);
  }
  // Unlike the other accessors this one can create something: the desktop windows make the login
  // dialog when it is first asked for, provided there is a phone window.
  TfrmCustomLogin* CustomLogin() const {
    en::TPhoneEngine* e = Engine();
    TDesktopWindows* w = windows.Get(e ? e->Windows() : nullptr);
    return w ? w->CustomLogin() : nullptr;
  }
  // Null where the phone view was not made, for instance when the settings turn the windows off
  // with NoGUI.
  TfrmGUI* PhoneWindow() const {
    TPhoneViewAdapter* adapter = PhoneView();
    return adapter ? &adapter->Window() : nullptr;
  }
  en::TDialogicHandler* Dialogic() const {
    en::TPhoneEngine* e = Engine();
    return dialogic.Get(e ? e->DialogicLink() : nullptr);
  }
  TDesktopWindows* Desktop() const {
    en::TPhoneEngine* e = Engine();
    return windows.Get(e ? e->Windows() : nullptr);
  }
  TVideoWindowPart* VideoWindowPart() const {
    en::TPhoneEngine* e = Engine();
    return videoWindow.Get(e ? e->VideoWindow() : nullptr);
  }

  // Has to run before the context is moved into its part: a moved-from function may be empty, and
  // the hook would be listed as not set. That is why the factories record the context just ahead
  // of the final std::move.
  template <class Context>
  void Record(const char* contextName, const Context& context) {
    context.ForEachHook([&](const char* hook, bool set) { hooks[std::string(contextName) + "." + hook] = set; });
  }

  fd::TDateTime Now() const {
    if (!ctx.clock) return fd::NowDateTime();
    // The clock counts milliseconds and a TDateTime counts days, so the difference is divided by
    // the 86400000 ms of a day. A clock that has moved on by 43200000 ms gives the starting time
    // plus 0.5, which is twelve hours later.
    return wallAtStart + double(Clock().nowMs() - clockAtStart) / 86400000.0;
  }

  void ShowDisplayMessage(const std::string& text) const {
    en::TPhoneEngine* e = Engine();
    // Without an engine or a phone view the text is dropped, so callers need no test of their own.
    if (e && e->PhoneView()) e->PhoneView()->ShowDisplayMessage(QString::fromStdString(text));
  }
  void OpenUrl(const std::string& name);
  void NotAvailable() const {
    if (en::TPhoneEngine* e = Engine()) e->CallCommands().NotAvailable();
  }
  void LinkWithoutAccount(const std::string& address);

  // ---- The form's hooks ----
  TFormHooks FormHooks();
  std::unique_ptr<en::TPhoneEngine> BuildEngine(const TFormParts& parts);
  bool AccountRegistered(void* sender) const;
  bool CallIdle(void* sender) const;
  void ShowSettings();
  void OpenSettingsDirect();
  TSettingsDialogContext SettingsDialogContext();
  TMediaContext MediaContext();
  void ShowSpecialAudio(bool videoPage);
  void RunMixboard();
  // The wizard waits in a loop of its own: it runs from the program's own
  // event loop, with no part of the engine on the stack beneath it.
  void RunMixboardLater();

  // ---- The engine's parts ----
  en::TEngineParts Parts(en::TPhoneEngine& engine);
  std::unique_ptr<en::TCallCommands> CallCommands(en::TPhoneEngine& e);
  std::unique_ptr<en::TAppCommands> AppCommands(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineAccounts> AccountManager(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineLines> LineManager(en::TPhoneEngine& e);
  std::shared_ptr<const en::TCompanionContext> CompanionContext(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineRecorder> Recorder(en::TPhoneEngine& e);
  void BuiltInAnnouncements(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineSound> SoundEngine(en::TPhoneEngine& e);
  std::unique_ptr<en::TEnginePhoneView> PhoneViewAdapter(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineWindows> DesktopWindows(en::TPhoneEngine& e);
  std::unique_ptr<TfrmCallHistoryContacts> HistoryWindow(en::TPhoneEngine& e);
  TBannedListAccess BannedList(en::TPhoneEngine& e);
  TPhoneListsContext PhoneLists(en::TPhoneEngine& e);
  std::unique_ptr<fd::TWebPatcher> WebPatcher();
  std::unique_ptr<en::TEngineUpdater> UpdateControl(en::TPhoneEngine& e);
  std::function<void(const en::TSipEvent&)> Notifications(en::TPhoneEngine& e);
  // ---- Video ----
  void MakeCamera();
  std::unique_ptr<en::TEngineVideo> Video(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineNetwork> Network();
  std::unique_ptr<en::TEngineVideoWindow> VideoWindow(en::TPhoneEngine& e);
  std::unique_ptr<TfrmVideo> MakeVideoWindow(en::TPhoneEngine& e);
  QImage StandIn(en::TVideoStandIn which);
  bool RandomBanner(int videoFormat, en::TVideoBanner& out) const;
  // ---- Links to other programs ----
  void SetLinks(en::TEngineParts& p);
  std::unique_ptr<en::TEngineLink> UrlHandler(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineLink> ProgrammingInterface(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineLink> WebAppLink(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineLink> KeepAlivePoll(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineLink> TapiLink(en::TPhoneEngine& e);
  std::unique_ptr<en::TEngineLink> DialogicLink(en::TPhoneEngine& e);
  void HangUpSelected(en::TPhoneEngine& e);
  void SelectLanguage(int lcid);
  // ---- The small windows around the phone ----
  std::unique_ptr<TfrmTools> Tools();
  void ShowIncomingAlert(en::TMyCall& call);
  std::unique_ptr<TfrmBuzzer> Buzzer(en::TPhoneEngine& e);
  void ConnectActivation(en::TPhoneEngine& e, TfrmGUI& window);
  std::unique_ptr<en::TEngineMonitorSleeper> MonitorSleeper(en::TPhoneEngine& e);
  // ---- Global hotkeys and the external tools entry ----
  void SetKeysAndTools(en::TEngineParts& p);
  std::unique_ptr<en::TGlobalHotkeys> GlobalHotkeys();
  void AttachExternalTools();
  // ---- USB handsets ----
  std::unique_ptr<en::TUSBManager> UsbDevices(en::TPhoneEngine& e);
};

// ---- The form ------------------------------------------------------------------

TFormHooks TProgramWiring::Impl::FormHooks() {
  // The hooks are made before the form and its engine exist, so each lambda finds the engine when
  // it is called and copes with having none.
  TFormHooks h{
      .buildEngine = [this](const TFormParts& parts) { return BuildEngine(parts); },
      .registerWizardShowing =
          [this] {
            en::TPhoneEngine* e = Engine();
            return e != nullptr && e->RegisterWizardActive();
          },
      .externalToolCount = [this] { return externalTools ? externalTools->ToolCount() : 0; },
      .lineManagerCallCount =
          [this] {
            // The answer -1 says there is no line manager, which differs from 0, a manager without
            // calls.
            en::TLineManager* l = Lines();
            return l ? l->GetCallCount() : -1;
          },
      .accountRegistered = [this](void* sender) { return AccountRegistered(sender); },
      .callIdle = [this](void* sender) { return CallIdle(sender); },
      .updateBanner =
          [this] {
            if (en::TPhoneEngine* e = Engine()) e->AppCommands().UpdateBanner();
          },
      .showSettings = [this] { ShowSettings(); },
      .showLog = {},
      .showCallHistory =
          [this] {
            if (en::TPhoneEngine* e = Engine()) e->AppCommands().ShowCallHistoryContacts(false);
          },
      .showSpecialAudioSettings =
          [this] {
            if (en::TPhoneEngine* e = Engine())
              e->AppCommands().ShowSpecialAudioSettings(en::TEngineWindows::kFirstPage);
          },
      .runMixboard = [this] { RunMixboardLater(); },
      // Logged only while the log is on (/LOG).
      .ipcLog = [](const std::string& text) { fd::ProgramLog().Log(fd::TLogSystem::kMessage, "IPCLOG", text); },
  };
  // The log window is made when first shown: it then shows the lines the
  // program's log list kept from the start on (as many as the window
  // would), and every later one.
  if (fd::TLogLines* lines = fd::ProgramLog().Lines()) {
    // The hook stays empty when the program log keeps no list of lines, and so the recorded hooks
    // show it as not set.
    h.showLog = [this, lines] {
      if (!logWindow) {
        logWindow = std::make_unique<TfrmLogWindow>(*lines);
        // Ctrl+Shift+F10 works in the log window too.
        if (form) logWindow->addAction(form->ShowLogAction());
      }
      logWindow->ShowLog();
    };
  }
  Record("TFormHooks", h);
  return h;
}

// The sender is an untyped pointer, so it is only compared with the accounts the manager holds and
// is not used before a match. A pointer to an account that has gone simply gives false. False
// therefore means either not registered or not found.
bool TProgramWiring::Impl::AccountRegistered(void* sender) const {
  const en::TAccountManager* m = Accounts();
  if (!m || !sender) return false;
  for (int slot = 0; slot < en::kAccountSlots; ++slot) {
    const en::TUserAccount* a = m->GetAccount(slot);
    if (a && static_cast<const void*>(a) == sender) return a->GetState() == en::masRegistered;
  }
  return false;
}

// Works as AccountRegistered does, for calls: the sender counts only if the line manager still
// holds it. A call that has been removed gives false, not true, although it is over.
bool TProgramWiring::Impl::CallIdle(void* sender) const {
  en::TLineManager* l = Lines();
  if (!l || !sender) return false;
  for (int i = 0; i < l->GetCallCount(); ++i) {
    const en::TMyCall* call = l->GetCallByIndex(i);
    if (call && static_cast<const void*>(call) == sender) return call->GetState() == en::mlcsIdle;
  }
  return false;
}

void TProgramWiring::Impl::ShowSettings() {
  // The engine's settings command decides what opens; before the engine has
  // its windows the dialog opens directly, behind the same lock.
  en::TPhoneEngine* e = Engine();
  // Both conditions matter, as an engine can exist before its windows part does, and the command
  // needs that part to show the dialog.
  if (e && e->Windows())
    e->AppCommands().ShowSettings(en::TEngineWindows::kFirstPage);
  else
    OpenSettingsDirect();
}

void TProgramWiring::Impl::OpenSettingsDirect() {
  // SettingsDialogContext dereferences settings, which is null until the form has asked for an
  // engine, so the test comes first.
  if (settings) OpenSettings(SettingsDialogContext());
}

TSettingsDialogContext TProgramWiring::Impl::SettingsDialogContext() {
  // Only the settings model is bound directly. Accounts, announcements, audio and devices are
  // asked for through lambdas on each use, so a dialog that stays open while the engine is
  // replaced gets the new parts, or null when there are none.
  TSettingsDialogContext c(*settings);
  c.accounts = [this] { return Accounts(); };
  c.announcements = [this]() -> fd::TMyAnnouncements* {
    en::TPhoneEngine* e = Engine();
    return e ? &e->Announcements() : nullptr;
  };
  c.saveAnnouncements = [this] {
    if (en::TPhoneEngine* e = Engine()) e->SaveAnnouncements();
  };
  c.audio = [this] { return audio; };
  c.sounds = [this] { return sounds; };
  c.providers = [this]() -> const fd::TIniTable* { return resources ? &resources->ProviderTable : nullptr; };
  c.selectLanguage = [this](int lcid) {
    if (form) form->SelectLanguage(lcid);
  };
  c.media = MediaContext();
  c.usbDevices = [this]() -> en::TUSBManager* {
    en::TPhoneEngine* e = Engine();
    return e ? e->UsbDevices() : nullptr;
  };
  c.ok = [this](TfrmSettingsEditor& dialog) {
    // There are two ways to finish. With the windows part the engine's command does everything.
    // Without it the dialog is saved and closed here, and the settings restart follows only if
    // that call returned true and there is an engine to restart.
    en::TPhoneEngine* e = Engine();
    if (e && e->Windows()) {
      // The engine closes and saves the dialog and decides on a restart.
      e->AppCommands().SettingsDialogOK();
    } else if (SaveAndCloseSettingsDialog(dialog) && e) {
      e->StartSettingsRestart();
    }
  };
  // Cancel has the same two ways as OK, but neither the fallback nor its condition saves anything.
  c.cancel = [this](TfrmSettingsEditor& dialog) {
    en::TPhoneEngine* e = Engine();
    if (e && e->Windows())
      e->AppCommands().SettingsDialogCancel();
    else
      CloseSettingsDialogLater(&dialog);
  };
  Record("TSettingsDialogContext", c);
  return c;
}

TMediaContext TProgramWiring::Impl::MediaContext() {
  TMediaContext c;
  c.audio = [this] { return audio; };
  c.capturer = [this] { return camera.get(); };
  c.setVideoFrameRate = [this](int framesPerSecond) {
    // Without an engine the new rate is dropped, as there is no video part to hand it to.
    if (en::TPhoneEngine* e = Engine()) e->AppCommands().SetVideoFrameRate(framesPerSecond);
  };
  c.connectedVideoCalls = [this] {
    en::TLineManager* l = Lines();
    return l ? l->GetConnectedVideoCallCount() : 0;
  };
  c.setEchoCanceller = [this](bool on, int filter, int suppression) {
    en::TPhoneEngine* e = Engine();
    en::TMySipEngine* sip = e ? e->SipEngine() : nullptr;
    if (!sip) return;
    // Without audio settings the device number is -99, and a negative number becomes device 0 on
    // the next line. The clamp must come before the cast: -1 as a uint32_t would be 4294967295. A
    // device number such as 2 passes unchanged.
    const int input = audio ? audio->GetInputDeviceID() : -99;
    sip->SetAEC(uint32_t(input < 0 ? 0 : input), on, filter);
    sip->SetAECSuppression(suppression);
  };
  Record("TMediaContext", c);
  return c;
}

void TProgramWiring::Impl::ShowSpecialAudio(bool videoPage) {
  if (!settings) return;
  // The dialog keeps the context it gets here for the rest of the run. That works across engines
  // because the context's lambdas ask for the engine, the camera and the audio settings anew each
  // time.
  if (!specialAudio) specialAudio = std::make_unique<TfrmSpecialAudioSettings>(*settings, MediaContext());
  specialAudio->ShowPage(videoPage);
}

void TProgramWiring::Impl::LinkWithoutAccount(const std::string& address) {
  // Named in a message, not only on the display's line; where the user may
  // open the settings, they are offered.
  QString text = LangText("Phone", "strLinkNoAccount").arg(Q(address));
  // This one value decides the extra sentence, the kind of box and its buttons, so the question
  // about the settings is asked only with a Yes and a No to answer it.
  const bool settingsOpen = settings && settings->Vars.SettingsEnabled;
  if (settingsOpen) text += "\n\n" + LangText("Phone", "strLinkOpenSettings");
  QWidget* owner = PhoneWindow();
  OpenMessageDialog(text, settingsOpen ? mtConfirmation : mtInformation,
                    settingsOpen ? MsgButton(mbYes) | MsgButton(mbNo) : MsgButton(mbOK), owner, form.get(),
                    [this](int result) {
                      // The box with just an OK button does not return mrYes, so its answer ends
                      // here as No does.
                      if (result != mrYes) return;
                      if (en::TPhoneEngine* e = Engine()) e->AppCommands().ShowSettings(en::TEngineWindows::kFirstPage);
                    });
}

void TProgramWiring::Impl::RunMixboardLater() {
  // The form is the receiver of the queued call, so the call is dropped if the form is deleted
  // before the event loop gets to it. Without a form the request is ignored.
  if (form)
    QMetaObject::invokeMethod(
        form.get(), [this] { RunMixboard(); }, Qt::QueuedConnection);
}

void TProgramWiring::Impl::RunMixboard() {
  // The wizard needs all four, and the call below dereferences each of them. The result is
  // silence, not the not-available message, which is kept for a wizard that could not run.
  if (!settings || !audio || !resources || !form) return;
  // The wizard previews the same camera: the video window gives it up
  // meanwhile and takes it again, with the chosen device, afterwards.
  en::TPhoneEngine* e = Engine();
  en::TEngineVideoWindow* video = e ? e->VideoWindow() : nullptr;
  // Remembered so that only a window that was open is opened again; one the user had closed stays
  // closed.
  const bool videoWasShowing = video && video->Showing();
  if (videoWasShowing) video->Close();
  // The notification context reads this through its mixboardRunning hook. It is cleared as soon as
  // the wizard returns, before anything else is done with the result.
  mixboardRunning = true;
  const fd::TWizardResult result =
      fd::RunSetupWizard(*settings, *audio, form->BackupStore().get(), resources->MixboardAudio.Bytes());
  mixboardRunning = false;
  // The engine ran on meanwhile (a shutdown may have freed its parts): what
  // follows asks for the parts again and touches only the root's own.
  // The camera's start and stop requests are queued: the wizard's last ones
  // are done before the video window takes the camera again.
  if (camera) QCoreApplication::sendPostedEvents(camera.get(), QEvent::MetaCall);
  // The engine is asked for again because the pointer from before the wizard may be stale. The
  // local video pointer is not used after the wizard for the same reason.
  if (videoWasShowing && (e = Engine()) != nullptr) {
    e->AppCommands().ShowVideoWindow();
    e->AppCommands().VideoWindowShown();
  }
  if (result == fd::TWizardResult::Unavailable) NotAvailable();
}

// The five pointers are set first, since Tools, Parts and the factories read them. They point into
// what the form passes in, so those objects have to outlive the engine returned here.
std::unique_ptr<en::TPhoneEngine> TProgramWiring::Impl::BuildEngine(const TFormParts& parts) {
  settings = &parts.settings;
  audio = &parts.audio;
  resources = &parts.resources;
  sounds = &parts.resources.Audio;
  urls = &parts.urls;
  // The dial country of the settings until the phone window picks one.
  const fd::TSettings& v = settings->Vars;
  std::string codes;
  // The codes are taken only when the country is found, so an unknown index leaves dialCodes as it
  // was, which at the first build is empty. DialCodePrefix then gives an empty prefix. The phone
  // view's dialCountryChanged hook replaces the value later.
  if (resources->FindCountryInfo(v.CountryIndex, uint32_t(v.CurrentLCID), nullptr, &codes)) dialCodes = codes;
  tools = Tools();
  // The codec probe: beside the program in the build tree, among the
  // installed helpers otherwise; a test's program folder has none.
  const std::string codecProbe = parts.context.place.folder.empty()
                                     ? std::string()
                                     : qx::helperProgramPath(parts.context.place.folder, "codecprobe");
  // The engine is made before its parts because the part factories capture a reference to it. The
  // parts belong to that engine, so the reference holds for as long as they do.
  auto engine = std::make_unique<en::TPhoneEngine>(en::TPhoneEngine::Context{
      parts.settings, parts.audio, *parts.context.loader, Clock(), parts.context.dataFolder, codecProbe});
  engine->SetParts(Parts(*engine));
  // The provider's register wizard, in a window of its own.
  engine->SetRegisterWizardMaker(MakeRegisterWizardMaker({.logOption = ctx.cmd.HasOption("log")}));
  return engine;
}

// ---- The engine's parts -----------------------------------------------------------

en::TEngineParts TProgramWiring::Impl::Parts(en::TPhoneEngine& engine) {
  // The wall time and the clock are read one after the other, so that together they mark one
  // moment for Now().
  wallAtStart = fd::NowDateTime();
  clockAtStart = Clock().nowMs();
  // The patcher belongs to the root, and each engine's parts start with a new one. The account
  // manager and the web link reach it through the member, so they use the one made here.
  webPatcher = WebPatcher();
  // Most entries are factories that are only stored here, and each gets the engine as its argument
  // when it is called. Notifications is different: it runs now and builds the handler at once, at
  // a time when the other parts do not exist.
  en::TEngineParts p{
      .callCommands = [this](en::TPhoneEngine& e) { return CallCommands(e); },
      .appCommands = [this](en::TPhoneEngine& e) { return AppCommands(e); },
      .accounts = [this](en::TPhoneEngine& e) { return AccountManager(e); },
      .lines = [this](en::TPhoneEngine& e) { return LineManager(e); },
      .network = [this](en::TPhoneEngine&) { return Network(); },
      .sound = {},
      .phoneView = {},
      .windows = {},
      .recorder = [this](en::TPhoneEngine& e) { return Recorder(e); },
      .sipEvents = Notifications(engine),
  };
  // SoundEngine dereferences sounds, so its factory is offered only when there are sound
  // resources; otherwise the entry stays empty.
  if (sounds) p.sound = [this](en::TPhoneEngine& e) { return SoundEngine(e); };
  BuiltInAnnouncements(engine);
  // These factories use the form without testing it, for the tray menu, the language and the
  // display name. In a root without a form they must stay unset.
  if (form) {
    if (!settings->Vars.NoGUI) p.phoneView = [this](en::TPhoneEngine& e) { return PhoneViewAdapter(e); };
    // The dialogs and the tray menu are there without the phone window too.
    p.windows = [this](en::TPhoneEngine& e) { return DesktopWindows(e); };
    p.updater = [this](en::TPhoneEngine& e) { return UpdateControl(e); };
    // The video window is dressed by the phone window and steered from it, so it follows the same
    // NoGUI switch.
    if (!settings->Vars.NoGUI) p.videoWindow = [this](en::TPhoneEngine& e) { return VideoWindow(e); };
    p.monitorSleeper = [this](en::TPhoneEngine& e) { return MonitorSleeper(e); };
    SetKeysAndTools(p);
  }
  p.video = [this](en::TPhoneEngine& e) { return Video(e); };
  SetLinks(p);
  p.usbDevices = [this](en::TPhoneEngine& e) { return UsbDevices(e); };
  // Recorded last, after the conditional entries, so the list shows what this root really set.
  Record("TEngineParts", p);
  return p;
}

// Two sorts of capture are used, here and in the other factories. What the engine offers by itself
// is reached through e; lines and accounts go through this root, because the context wants the
// concrete classes and the engine returns only interfaces.
std::unique_ptr<en::TCallCommands> TProgramWiring::Impl::CallCommands(en::TPhoneEngine& e) {
  en::TCallCommandContext c(*settings);
  c.lines = [this] { return Lines(); };
  c.accounts = [this] { return Accounts(); };
  c.sip = [&e] { return e.SipEngine(); };
  c.recorder = [&e] { return e.Recorder(); };
  c.bannedList = [&e] { return &e.BannedList(); };
  c.audio = [&e] { return &e.AudioSettings(); };
  c.showDisplayMessage = [this](const std::string& text) { ShowDisplayMessage(text); };
  c.showPhone = [&e] { e.ShowPhone(); };
  c.queueDigit = [&e](char digit) {
    // A digit is dropped when the engine has no sound part.
    if (e.Sound() != nullptr) e.Sound()->QueueDigit(digit);
  };
  c.setMute = [&e](bool muted) { e.SetMute(muted); };
  c.engineRunning = [&e] { return e.EngineRunning(); };
  c.bannedListChanged = [&e] {
    if (e.Windows() != nullptr) e.Windows()->RefreshBannedLists();
  };
  c.clipboardText = [&e] { return e.Windows() != nullptr ? e.Windows()->ClipboardText() : std::string(); };
  c.showSettings = [&e](int page) { e.AppCommands().ShowSettings(page); };
  c.showCallHistoryContacts = [&e](bool contacts) { e.AppCommands().ShowCallHistoryContacts(contacts); };
  c.closePhoneWindow = [&e] {
    if (e.Windows() != nullptr) e.Windows()->ClosePhoneWindow();
  };
  c.openHelp = [this] {
    if (!OpenHelpPage(ctx.place, PhoneWindow())) Log(fd::TLogSystem::kWarning, "No help file");
  };
  c.linkWithoutAccount = [this](const std::string& address) { LinkWithoutAccount(address); };
  c.applicationMessage = [this](const std::string& text, const std::string& sender) {
    // Application messages end at the Dialogic link made by this root. If the engine holds none,
    // the message goes no further.
    if (en::TDialogicHandler* d = Dialogic()) d->ProcessApplicationMessage(text, sender);
  };
  Record("TCallCommandContext", c);
  return std::make_unique<en::TCallCommands>(std::move(c));
}

std::unique_ptr<en::TAppCommands> TProgramWiring::Impl::AppCommands(en::TPhoneEngine& e) {
  en::TAppCommandContext c(*settings);
  c.windows = [&e] { return e.Windows(); };
  c.phoneView = [&e] { return e.PhoneView(); };
  c.lines = [&e] { return e.Lines(); };
  c.showDisplayMessage = [this](const std::string& text) { ShowDisplayMessage(text); };
  c.requestAppTerminate = [&e] { e.RequestAppTerminate(); };
  c.terminateAccepted = [&e] { return e.TerminateAccepted(); };
  c.startSettingsRestart = [&e] { e.StartSettingsRestart(); };
  c.settingsApplied = [this, &e] {
    // The configuration is written before the dialling rules are loaded again, so the rules are
    // read with the new settings already in place.
    settings->SaveConfiguration(false);
    e.LoadDialingRules();
  };
  const std::string folder = ctx.place.folder;
  // The restart helper: beside the program in the build tree, among the
  // installed helpers otherwise.
  if (!folder.empty()) {
    // An empty result means no helper was found, and the path is then put together from the
    // program folder. Folder and name are joined as they are, so the folder has to end with its
    // separator: "/opt/p/" works, "/opt/p" would run into the file name.
    c.restartTool = qx::helperProgramPath(folder, fd::kProtocolHelperName);
    if (c.restartTool.empty()) c.restartTool = folder + fd::kProtocolHelperName;
  }
  c.runProcess = [folder](const std::string& program, const std::vector<std::string>& arguments) {
    return fd::RunProcess(program, arguments, folder, false);
  };
  c.fireHttpRequest = [](const std::string& url) { fd::FireHttpRequest(url); };
  c.updater = [&e] { return e.Updater(); };
  c.video = [&e] { return e.Video(); };
  c.startUpdater = [&e] {
    // Does nothing without an updater, which is the case in a root without a form.
    if (en::TEngineUpdater* u = e.Updater()) u->StartUpdaterEXE();
  };
  Record("TAppCommandContext", c);
  return std::make_unique<en::TAppCommands>(std::move(c));
}

std::unique_ptr<en::TEngineAccounts> TProgramWiring::Impl::AccountManager(en::TPhoneEngine& e) {
  // The customMessage entry is left empty in the list and filled just below, before the context is
  // recorded and moved.
  en::TAccountContext c{
      .settings = *settings,
      .clock = Clock(),
      .sip = [&e] { return e.SipEngine(); },
      .networkRestartActive = [&e] { return e.NetworkRestartActive(); },
      .callsOfSlot =
          [&e](int slot) {
            // Without a line manager there are no calls to count, so the answer is 0 for every
            // slot.
            en::TEngineLines* l = e.Lines();
            return l != nullptr ? l->CountCallsOfSlot(slot) : 0;
          },
      .disconnectCallsOfSlot =
          [&e](int slot) {
            if (en::TEngineLines* l = e.Lines()) l->DisconnectCallsOfSlot(slot);
          },
      // A provider's reboot request restarts the program through the engine.
      .restartPhone = [&e] { e.AppCommands().RestartPhone(std::string()); },
      .customLoginDialog = [this]() -> en::TCustomLoginDialog* { return CustomLogin(); },
      .patchAccountUseWeb =
          [this](const std::vector<std::string>& values) {
            if (webPatcher) webPatcher->PatchAccountUseWeb(values, false);
          },
      .requestAppTerminate = [&e] { e.RequestAppTerminate(); },
      .customMessage = {},
      .wake = [&e] { e.WakeRunTimer(); },
  };
  c.customMessage = [this](const std::string& xml) {
    // The tools are looked up for each message, as the member is empty in a root without a form.
    if (tools) tools->HandleCustomMessageReply(xml);
  };
  Record("TAccountContext", c);
  // Keep notes the object before handing it on as the interface, and Accounts() depends on that
  // note. Returning the manager without it would leave Accounts() null although the engine has a
  // manager.
  return accounts.Keep<en::TEngineAccounts>(std::make_unique<en::TAccountManager>(std::move(c)));
}

std::unique_ptr<en::TEngineLines> TProgramWiring::Impl::LineManager(en::TPhoneEngine& e) {
  // The dial code is worked out for each request, so a new country counts from the next number on:
  // with dialCodes "49" the hook gives "+49". It is empty when the country has no single usable
  // code.
  en::TLineContext c{
      .settings = *settings,
      .clock = Clock(),
      .sip = [&e] { return e.SipEngine(); },
      .accounts = [this] { return Accounts(); },
      .dialingRules = [&e] { return e.DialingRules(); },
      .countryDialCode = [this] { return DialCodePrefix(dialCodes); },
      .history = [&e] { return &e.CallHistory(); },
      .callStored = [&e](const en::TStoredCall& stored) { e.CallStored(stored); },
      .recordingFolder = [&e] { return e.RecordingFolder(); },
      .now = [this] { return Now(); },
      .inputDevice = [&e] { return e.AudioSettings().GetInputDeviceID(); },
      .makeCompanions = {},
      .showIncomingAlert = [this](en::TMyCall& call) { ShowIncomingAlert(call); },
      .closeIncomingAlert =
          [this](void* handle) {
            if (tools) tools->CloseIncomingCallAlert(handle);
          },
      .stopRecording = [&e] { e.CallCommands().StopRecording(); },
      .videoCallConnected =
          [&e](en::TMyCall&) {
            // The call itself is not needed, since the video part finds the connected video calls
            // through its own videoCalls hook.
            if (en::TEngineVideo* v = e.Video()) v->VideoCallConnected();
          },
  };
  // One context for the companions of every call of this line manager.
  c.makeCompanions = [companions = CompanionContext(e)](en::TMyCall& call) {
    // The lambda holds the shared pointer, so the context lives as long as the line manager's own
    // context does, and longer if a call's companions still share it.
    return std::make_unique<en::TMyCallCompanions>(call, companions);
  };
  Record("TLineContext", c);
  return lines.Keep<en::TEngineLines>(std::make_unique<en::TLineManager>(std::move(c)));
}

std::shared_ptr<const en::TCompanionContext> TProgramWiring::Impl::CompanionContext(en::TPhoneEngine& e) {
  // Shared, not copied, because it serves many calls at a time; it is const, so one call's
  // companions cannot change it for the others. The beep is null in a root without sound
  // resources.
  auto c = std::make_shared<en::TCompanionContext>(en::TCompanionContext{
      .settings = *settings,
      .clock = Clock(),
      .sip = [&e] { return e.SipEngine(); },
      .accounts = [this] { return Accounts(); },
      .announcementAudio = [&e](const std::string& id, int part,
                                fd::TMemoryStream& out) { return e.GetAnnouncementAudio(id, part, true, out); },
      .beep = {},
      .postDialDigits = [&e](const std::string& digits, void* call) { e.SetPostDialDigits(digits, call); },
  });
  // The sound the engine also plays when a callback is established.
  c->beep = [this]() -> const fd::TMemoryStream* { return sounds ? sounds->Slot(2).GetStream() : nullptr; };
  Record("TCompanionContext", *c);
  return c;
}

std::unique_ptr<en::TEngineRecorder> TProgramWiring::Impl::Recorder(en::TPhoneEngine& e) {
  // The recorder reports through the engine's signals and not to a single listener, so the call
  // lists and the programming interface can both follow a recording. The connection to the lists
  // is made in this factory, so a second recorder for the same engine would add it a second time.
  en::TRecorderContext c{
      .sip = [&e] { return e.SipEngine(); },
      .recordingFolder = [&e] { return e.RecordingFolder(); },
      .recordings = [&e] { return &e.Recordings(); },
      .now = [this] { return Now(); },
      .started = [&e](const std::string& file) { emit e.RecordingStarted(QString::fromStdString(file)); },
      .stopped = [&e](const std::string& file) { emit e.RecordingStopped(QString::fromStdString(file)); },
  };
  Record("TRecorderContext", c);
  // A recording that ends in the recording folder shows in the lists.
  QObject::connect(&e, &en::TPhoneEngine::RecordingStopped, &e.Datasets(), &en::TEngineDatasets::RecordingFileStopped);
  return std::make_unique<en::TMyAudioRecorder>(std::move(c));
}

void TProgramWiring::Impl::BuiltInAnnouncements(en::TPhoneEngine& e) {
  fd::TBuiltInAnnouncementSource source;
  // The name is fetched at each request, so it follows a change of language.
  source.designation = [] { return QString::fromStdString(fd::GetLangStr(7)); };
  // Slots 0 and 1 of the resource package hold the default announcements.
  if (sounds) source.sound = [this](int slot) { return sounds->Slot(slot).GetStream(); };
  e.SetBuiltInAnnouncements(source);
}

std::unique_ptr<en::TEngineSound> TProgramWiring::Impl::SoundEngine(en::TPhoneEngine& e) {
  // The lambdas give the concrete line manager and accounts, which may be null, since the sound
  // part can exist before or after them.
  en::TSoundViewContext view{
      .lines = [this] { return Lines(); },
      .accounts = [this] { return Accounts(); },
      .sip = [&e] { return e.SipEngine(); },
  };
  Record("TSoundViewContext", view);
  return sound.Keep<en::TEngineSound>(
      std::make_unique<en::TProgramSound>(std::move(view), settings->Vars, *sounds, e.AudioSettings()));
}

std::unique_ptr<en::TEnginePhoneView> TProgramWiring::Impl::PhoneViewAdapter(en::TPhoneEngine& e) {
  // The selectLanguage hook uses the form directly, which holds because Parts offers this factory
  // only when there is a form.
  TPhoneAdapterContext c{
      .settings = *settings,
      .audio = *audio,
      .resources = resources,
      .urls = urls,
      .place = ctx.place,
      .title = Q(ctx.title),
      .accounts = [this] { return Accounts(); },
      .lines = [this] { return Lines(); },
      .settingsShowing = [] { return ui::OpenSettingsDialog() != nullptr; },
      .selectLanguage = [this](int lcid) { form->SelectLanguage(lcid); },
      .runMixboard = [this] { RunMixboardLater(); },
      .dialCountryChanged = [this](const std::string&, const std::string& codes) { dialCodes = codes; },
      .lists = PhoneLists(e),
  };
  Record("TPhoneAdapterContext", c);
  // What needs the concrete adapter is done before Keep turns it into an interface. Until the
  // engine holds the part, PhoneWindow() still returns null, so the window is passed to
  // ConnectActivation as an argument.
  auto adapter = std::make_unique<TPhoneViewAdapter>(e, std::move(c));
  // The skin dresses the video window once there is one.
  adapter->Window().LoadSkin(fd::LocateDataFile(".ksk"));
  Record("TPhoneWindowContext", adapter->Window().Context());
  Record("TPhoneListsContext", adapter->Window().Context().lists);
  ConnectActivation(e, adapter->Window());
  return phoneView.Keep<en::TEnginePhoneView>(std::move(adapter));
}

TPhoneListsContext TProgramWiring::Impl::PhoneLists(en::TPhoneEngine& e) {
  return TPhoneListsContext{
      .contacts = &e.PhoneContacts(),
      .datasets = &e.Datasets(),
      .makeCall = [&e](const std::string& target, int slot,
                       bool accountGiven) { e.CallCommands().MakeCall(target, slot, accountGiven, false); },
      .ringDevice = [&e] { return e.AudioSettings().GetRingDeviceID(); },
      // Kept at once: an edit survives whatever ends the program.
      .contactsChanged =
          [&e] {
            // Saves the whole contact file at each change. If that fails, the error is logged and
            // the edit stays in the engine's contacts in memory.
            if (!e.PhoneContacts().SaveToFile(e.PhoneContactsFile()))
              Log(fd::TLogSystem::kError, "Cannot save " + e.PhoneContactsFile());
          },
  };
}

TBannedListAccess TProgramWiring::Impl::BannedList(en::TPhoneEngine& e) {
  // The numbers are returned as a copy, so a window can go through its list while an unban changes
  // the engine's set.
  TBannedListAccess b{
      .numbers = [&e] { return std::vector<std::string>(e.BannedList().begin(), e.BannedList().end()); },
      // One change, and every window that shows the list reads it again.
      .unban =
          [&e](const std::string& number) {
            // Erase returns how many entries went. For a number that is not banned this is 0, and
            // the windows are left alone. Both list windows get these same hooks, so lifting a ban
            // in one refreshes the other.
            if (e.BannedList().erase(number) != 0 && e.Windows() != nullptr) e.Windows()->RefreshBannedLists();
          },
  };
  Record("TBannedListAccess", b);
  return b;
}

std::unique_ptr<TfrmCallHistoryContacts> TProgramWiring::Impl::HistoryWindow(en::TPhoneEngine& e) {
  // The switches are read once, when the window is made on its first showing. A later change in
  // the settings does not reach a window that already exists, whereas accounts and mailboxes are
  // read anew through their lambdas.
  const fd::TSettings& v = settings->Vars;
  TCallHistoryWindowContext c;
  c.title = Q(ctx.title);
  c.datasets = &e.Datasets();
  c.banned = BannedList(e);
  c.showContacts = v.ShowContacts;
  c.showCallHistory = v.ShowCallHistory;
  c.showMWI = v.ShowMWI;
  c.showBanned = v.ShowBanned;
  c.allowRecording = v.AllowRecording;
  c.showAMControl = v.ShowAMControl;
  c.accounts = [this] {
    std::vector<TAccountRecord> records;
    if (const en::TAccountManager* m = Accounts()) {
      // Slots without a record are skipped, so a position in the list is not a slot number. With
      // records in slots 0 and 2 the list has two entries, and the second one carries slot 2.
      for (int slot = 0; slot < m->UsableSlots(); ++slot)
        if (const en::TAccountSettings* r = m->GetAccountSettings(slot))
          records.push_back({slot, r->enabled, r->proxyName, r->userName, r->server});
    }
    return records;
  };
  c.mailboxes = [this] {
    std::vector<TMailboxInfo> boxes;
    if (const en::TAccountManager* m = Accounts()) {
      // Built like the account list, with the slot number stored in each entry because empty slots
      // leave no gap.
      for (int slot = 0; slot < m->UsableSlots(); ++slot)
        if (const en::TUserAccount* a = m->GetAccount(slot))
          boxes.push_back({slot, a->GetState() == en::masRegistered, a->GetDisplayTitle(), a->VoiceMail().NewCount(),
                           a->VoiceMail().OldCount()});
    }
    return boxes;
  };
  c.mailboxNumber = [this](int slot) {
    const en::TAccountManager* m = Accounts();
    const en::TAccountSettings* r = m ? m->GetAccountSettings(slot) : nullptr;
    // An empty string stands for both a slot without an account and an account without a mailbox
    // number.
    return r ? r->remoteCheckVMURL : std::string();
  };
  // The third argument, which PhoneLists calls accountGiven, is true because this window names the
  // slot to call from. The links from other programs pass slot 0 with false.
  c.makeCall = [&e](const std::string& target, int slot) { e.CallCommands().MakeCall(target, slot, true, false); };
  c.ringDevice = [&e] { return e.AudioSettings().GetRingDeviceID(); };
  Record("TCallHistoryWindowContext", c);
  return std::make_unique<TfrmCallHistoryContacts>(std::move(c));
}

std::unique_ptr<en::TEngineWindows> TProgramWiring::Impl::DesktopWindows(en::TPhoneEngine& e) {
  // Stays empty with NoGUI, and makeCustomLogin then returns no dialog. The lambda takes its own
  // copy, so it does not depend on this local variable.
  std::optional<TCustomLoginContext> login;
  if (!settings->Vars.NoGUI) {
    login.emplace(TCustomLoginContext{*settings, [this](const std::string& name) { OpenUrl(name); }});
    Record("TCustomLoginContext", *login);
  }
  TDesktopHooks h{
      .phoneWindow = [this] { return PhoneWindow(); },
      .openSettings = [this] { OpenSettingsDirect(); },
      .showSpecialAudio = [this](bool videoPage) { ShowSpecialAudio(videoPage); },
      .trayMenu = [this] { form->TrayMenu()->popup(QCursor::pos()); },
      .notAvailable = [this] { NotAvailable(); },
      .makeCustomLogin =
          [login](QWidget* parent) {
            return login ? std::make_unique<TfrmCustomLogin>(*login, parent) : std::unique_ptr<TfrmCustomLogin>();
          },
      .makeHistoryWindow = [this, &e] { return HistoryWindow(e); },
      .makeBannedDialog = [this, &e] { return std::make_unique<TfrmSpecials>(Q(ctx.title), BannedList(e)); },
      .videoWindow = [&e] { return e.VideoWindow(); },
      .makeBuzzer = [this, &e] { return Buzzer(e); },
      .hideFromTaskBar = [this] { return settings->Vars.HideFromTaskBar; },
      .hiddenReachable = [this] { return form->TrayReachable() || settings->Vars.Buzzer_Enabled; },
  };
  Record("TDesktopHooks", h);
  // The constructor of TDesktopWindows calls phoneWindow and makeBuzzer at once, so the hooks must
  // be complete by this point.
  return windows.Keep<en::TEngineWindows>(std::make_unique<TDesktopWindows>(std::move(h)));
}

std::unique_ptr<fd::TWebPatcher> TProgramWiring::Impl::WebPatcher() {
  fd::TWebPatchContext c{.model = *settings, .keyText = fd::StoreKeyText()};
  c.reapplyAccount = [this](int slot) {
    // The account manager is looked up when a patch arrives. Without one the slot is not applied
    // again here.
    if (en::TAccountManager* a = Accounts()) a->ReapplyAccount(slot);
  };
  // Only a form can reload the language, so the hook stays empty without one.
  if (form) c.reloadLanguage = [this] { form->ReloadLanguage(); };
  c.finished = [this](const fd::TWebPatchResult& r) {
    // A reply without a user id keeps the earlier one, so the keep-alive poll does not lose its id
    // through a failed fetch.
    if (!r.userId.empty()) provisioningUserId = r.userId;
    Log(fd::TLogSystem::kMessage, "Provisioning for given values: result " + std::to_string(int(r.result)));
  };
  // With the "log" option the raw reply is kept for the provider's support.
  if (ctx.cmd.HasOption("log")) c.rawReplyFile = fd::kFetchedForValuesReplyFile;
  Record("TWebPatchContext", c);
  return std::make_unique<fd::TWebPatcher>(std::move(c));
}

void TProgramWiring::Impl::OpenUrl(const std::string& name) {
  const fd::TOpenUrlResult r = fd::OpenUrlByName(urls, name, Engine(), fd::DesktopOpener());
  // Every result other than Opened, whatever its reason, shows the same not-available message.
  if (r != fd::TOpenUrlResult::Opened) NotAvailable();
}

std::unique_ptr<en::TEngineUpdater> TProgramWiring::Impl::UpdateControl(en::TPhoneEngine& e) {
  en::TUpdaterContext c(*settings);
  c.windows = std::make_unique<TUpdaterWindowsQt>();
  // Posted, as the engine window's messages were: the control's own
  // handler has returned by then.
  c.finished = [&e](const en::TUpdateOutcome& outcome) {
    // The outcome is copied into the queued call, because the reference is no longer valid when
    // the call runs. The engine is the receiver, so the call is dropped if the engine goes first.
    QMetaObject::invokeMethod(
        &e, [&e, outcome] { e.AppCommands().UpdaterFinished(outcome); }, Qt::QueuedConnection);
  };
  c.upToDate = [this, &e] {
    QMetaObject::invokeMethod(
        &e,
        [this] {
          if (tools)
            tools->ShowVersionIsUpToDate();
          else
            ShowVersionIsUpToDate();
        },
        Qt::QueuedConnection);
  };
  // Posted by the control, after its own handler; the note holds nobody up.
  c.refused = [](en::TUpdateRefusal why) { ShowUpdateRefused(why); };
  c.checkFailed = [](const std::string& why) { ShowUpdateCheckFailed(why); };
  // True only when there is a windows part and it really cancelled a login; the lookup does not
  // create the dialog.
  c.cancelCustomLogin = [&e] { return e.Windows() != nullptr && e.Windows()->CancelCustomLogin(); };
  c.requestAppTerminate = [&e] { e.RequestAppTerminate(); };
  c.startProcess = [](const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& folder) { return fd::StartChildProcess(program, arguments, folder); };
  // The folder and the bare file name are handed over apart, so programFile holds no path.
  c.programFolder = ctx.place.folder;
  c.programFile = qx::baseName(ctx.place.path);
  c.agent = ctx.title;
  Record("TUpdaterContext", c);
  return std::make_unique<en::TMyUpdater>(std::move(c));
}

std::function<void(const en::TSipEvent&)> TProgramWiring::Impl::Notifications(en::TPhoneEngine& e) {
  // This context is filled while the parts are still being set up, so nothing may be looked up
  // here; each lambda asks when an event arrives.
  en::TNotificationContext c{
      .settings = *settings,
      .sip = [&e] { return e.SipEngine(); },
      .accounts = [this] { return Accounts(); },
      .lines = [this] { return Lines(); },
      .isBanned = [&e](const std::string& caller) { return en::CallerIsBanned(e.BannedList(), caller); },
      .mixboardRunning = [this] { return mixboardRunning; },
      .showPhone = [&e] { e.ShowPhone(); },
      .hidePhone = [&e] { e.AppCommands().HidePhone(); },
      .showDisplayMessage = [this](const std::string& text) { ShowDisplayMessage(text); },
      .openAccessUrl = [&e](const std::string& url) { e.CallCommands().OpenAccessUrl(url); },
      .applicationDatagram =
          [&e](const std::string& text, const std::string& sender) {
            e.CallCommands().ProcessApplicationUdpMessage(text, sender);
          },
  };
  Record("TNotificationContext", c);
  // A std::function must be copyable, which a captured unique_ptr would prevent. With a shared
  // pointer all copies of the function use one handler, and it lives until the last copy goes.
  auto handler = std::make_shared<en::TSipNotifications>(std::move(c));
  return [handler](const en::TSipEvent& event) { handler->HandleSipEvent(event); };
}

// ---- Video -------------------------------------------------------------------------

void TProgramWiring::Impl::MakeCamera() {
  // The address registered below is first cast to the interface, because that base may lie at
  // another address than the object and the plain number carries no type. It is valid until the
  // destructor sets it to 0.
  camera = std::make_unique<en::TMyVideoCapturer>();
  // The set-up wizard library reaches the camera through its interface.
  fd::SetProgramVideoCapturer(reinterpret_cast<uintptr_t>(static_cast<mixbo::IVideoCapturer*>(camera.get())));
}

std::unique_ptr<en::TEngineNetwork> TProgramWiring::Impl::Network() {
  // A network given by the context takes the place of the system watcher, and no watcher is made
  // then.
  if (ctx.network) return ctx.network();
  auto watcher = std::make_unique<en::TNetworkWatcher>();
  // A watcher that cannot watch is still returned; the engine gets its part and only the log tells
  // of the problem.
  if (!watcher->Watching()) Log(fd::TLogSystem::kWarning, "Network changes: " + watcher->Problem());
  return watcher;
}

std::unique_ptr<en::TEngineVideo> TProgramWiring::Impl::Video(en::TPhoneEngine& e) {
  en::TEngineVideoContext c(*settings);
  c.camera = [this] { return camera.get(); };
  c.window = [&e] { return e.VideoWindow(); };
  c.sip = [&e] { return e.SipEngine(); };
  // Collected anew at each request, since calls come and go. Only calls in the connected state
  // that have video are listed. The pointers belong to the line manager and are meant for use at
  // once.
  c.videoCalls = [this] {
    std::vector<en::TMyCall*> calls;
    if (en::TLineManager* l = Lines())
      for (int i = 0; i < l->GetCallCount(); ++i)
        if (en::TMyCall* call = l->GetCallByIndex(i); call && call->GetState() == en::mlcsConnected && call->HasVideo())
          calls.push_back(call);
    return calls;
  };
  c.standIn = [this](en::TVideoStandIn which) { return StandIn(which); };
  c.randomBanner = [this](int format, en::TVideoBanner& out) { return RandomBanner(format, out); };
  c.setFrameRate = [&e](int framesPerSecond) { e.SetVideoFrameRate(framesPerSecond); };
  c.openUrl = [](const std::string& url) {
    if (!fd::DesktopOpener().Open(url)) Log(fd::TLogSystem::kWarning, "Cannot open " + url);
  };
  // The notice is shown by the tools, so a root without them stays quiet.
  c.noVideoDevice = [this] {
    if (tools) tools->ShowNoVideoDevice();
  };
  Record("TEngineVideoContext", c);
  return std::make_unique<en::TEngineVideo>(std::move(c));
}

std::unique_ptr<en::TEngineVideoWindow> TProgramWiring::Impl::VideoWindow(en::TPhoneEngine& e) {
  // The window and its skin pictures are made when first shown.
  auto part = std::make_unique<TVideoWindowPart>([this, &e] { return MakeVideoWindow(e); });
  return videoWindow.Keep<en::TEngineVideoWindow>(std::move(part));
}

std::unique_ptr<TfrmVideo> TProgramWiring::Impl::MakeVideoWindow(en::TPhoneEngine& e) {
  TVideoWindowContext c;
  // Asked each time, so a change of the setting reaches a window that is already open.
  c.resizeable = [this] { return settings->Vars.Resizeable; };
  c.phoneText = [](const std::string& ident) { return fd::GetSpecialLangStr("Phone", ident); };
  auto window = std::make_unique<TfrmVideo>(std::move(c));
  window->setWindowTitle(Q(ctx.title));
  TfrmVideo* w = window.get();
  // The window only signals what the user did, and the engine's commands act on it. With the
  // engine as the receiver, each of these connections ends when either the window or the engine
  // goes.
  QObject::connect(w, &TfrmVideo::OnSendVideoClick, &e, [&e] { e.AppCommands().ToggleSendVideo(); });
  QObject::connect(w, &TfrmVideo::OnClosed, &e, [&e] { e.AppCommands().VideoWindowClosed(); });
  QObject::connect(w, &TfrmVideo::OnShown, &e, [&e] { e.AppCommands().VideoWindowShown(); });
  QObject::connect(w, &TfrmVideo::OnVideoSettingsClick, &e,
                   [&e] { e.AppCommands().ShowSettings(en::TEngineWindows::kVideoPage); });
  QObject::connect(w, &TfrmVideo::OnBannerClick, &e, [&e] { e.AppCommands().OpenBannerUrl(); });
  // The phone window dresses it from the skin, again with every language.
  if (TfrmGUI* phone = PhoneWindow()) phone->SetVideoWindow(w);
  // The send button as the engine's switch stands now.
  if (en::TEngineVideo* video = e.Video()) w->SyncSendVideoButton(video->SendVideoActive());
  return window;
}

QImage TProgramWiring::Impl::StandIn(en::TVideoStandIn which) {
  // A hit may be a null image, and it is returned as it is. The caller must expect that.
  auto found = standIns.find(which);
  if (found != standIns.end()) return found->second;
  QImage picture;
  if (resources) {
    const std::vector<uint8_t>& jpeg =
        which == en::TVideoStandIn::NoCamera ? resources->NoCamera : resources->RemoteVideoStopped;
    if (!jpeg.empty()) picture.loadFromData(jpeg.data(), int(jpeg.size()));
  }
  // Stored even when there was no picture or it could not be decoded, so the attempt is made once
  // for each kind and not for every frame that asks.
  standIns[which] = picture;
  return picture;
}

bool TProgramWiring::Impl::RandomBanner(int videoFormat, en::TVideoBanner& out) const {
  if (!resources) return false;
  const fd::TMyBanners& banners = resources->Banners;
  // Two pictures of the same banner are drawn: one for the window, and one sized for the video
  // format in use, which goes into the frame.
  std::vector<uint8_t> cif, sized;
  std::string url;
  // When no banner can be drawn the caller's structure is left untouched.
  if (!banners.DrawRandomBanner(&cif, &sized, &url, videoFormat)) return false;
  out.window.loadFromData(cif.data(), int(cif.size()));
  out.frame.loadFromData(sized.data(), int(sized.size()));
  out.url = url;
  // Position 1 puts the banner at the top; any other value puts it at the bottom.
  out.align = banners.Position == 1 ? en::TBannerAlign::Top : en::TBannerAlign::Bottom;
  out.colour = banners.BgColor;
  // Success depends on the window picture alone, so the result can be true while the frame picture
  // is null.
  return !out.window.isNull();
}

// ---- USB handsets -----------------------------------------------------------------

TUsbPluginFolder UsbPluginFolder(const std::string& programFolder, const std::string& installedLibraryFolder) {
  // An empty folder in the result means there is no place for plug-ins.
  if (programFolder.empty()) return {};
  const std::string beside = qx::joinNormalized(programFolder, "USB") + "/";
  std::error_code error;
  // The form of exists that takes an error code does not throw; a folder that cannot be read
  // counts as not being the build tree.
  const bool inBuildTree = std::filesystem::exists(qx::joinNormalized(programFolder, "libhalvek.so"), error);
  // Creating a folder beside the program is allowed only in the build tree or when no library
  // folder is installed. An installed program must not write beside itself.
  const bool mayCreate = installedLibraryFolder.empty() || inBuildTree;
  // A folder that already stands beside the program is preferred even where it may not be created.
  // With program folder /opt/p, library folder /usr/lib/q, no libhalvek.so and no /opt/p/USB, the
  // result is /usr/lib/q/USB/ and nothing may be created.
  if (mayCreate || std::filesystem::is_directory(beside, error)) return {beside, mayCreate};
  return {qx::joinNormalized(installedLibraryFolder, "USB") + "/", false};
}

std::unique_ptr<en::TUSBManager> TProgramWiring::Impl::UsbDevices(en::TPhoneEngine&) {
  // A root without a program folder lists none.
  const TUsbPluginFolder plugins = UsbPluginFolder(ctx.place.folder, qx::installedLibraryDir());
  auto usb = std::make_unique<en::TUSBManager>(plugins.folder, plugins.mayCreate
                                                                   ? en::TUSBManager::TFolderPolicy::kCreateMissing
                                                                   : en::TUSBManager::TFolderPolicy::kLookOnly);
  // The device hears only calls the line manager holds.
  usb->SetCallStateOf([this](const void* sender) {
    // The sender is compared by address with the calls the manager holds, and used only after a
    // match. The answer is -1 for an unknown sender and also without a line manager, which the
    // loop condition covers.
    en::TLineManager* l = Lines();
    for (int i = 0; l && i < l->GetCallCount(); ++i) {
      const en::TMyCall* call = l->GetCallByIndex(i);
      if (call && static_cast<const void*>(call) == sender) return int(call->GetState());
    }
    return -1;
  });
  return usb;
}

// ---- Links to other programs ------------------------------------------------------

void TProgramWiring::Impl::SetLinks(en::TEngineParts& p) {
  // These factories are set with and without a form, so they must not use the form untested;
  // SelectLanguage, which the web link calls, checks for it.
  p.programmingInterface = [this](en::TPhoneEngine& e) { return ProgrammingInterface(e); };
  p.urlHandler = [this](en::TPhoneEngine& e) { return UrlHandler(e); };
  p.webAppLink = [this](en::TPhoneEngine& e) { return WebAppLink(e); };
  p.keepAlivePoll = [this](en::TPhoneEngine& e) { return KeepAlivePoll(e); };
  p.tapiLink = [this](en::TPhoneEngine& e) { return TapiLink(e); };
  p.dialogicLink = [this](en::TPhoneEngine& e) { return DialogicLink(e); };
}

std::unique_ptr<en::TEngineLink> TProgramWiring::Impl::DialogicLink(en::TPhoneEngine& e) {
  en::TDialogicContext c;
  c.configFile = [] { return fd::LocateBrowserConfig(); };
  // False without a SIP engine, so the link can tell that the port was not set.
  c.setApplicationPort = [&e](uint16_t port) { return e.SipEngine() && e.SipEngine()->SetApplicationPort(port, 0); };
  c.send = [&e](const std::string& host, uint16_t port, const std::string& text) {
    return e.SipEngine() && e.SipEngine()->SendApplicationMessage(host, port, text);
  };
  c.hangUp = [this, &e](const fd::TGuid& guid) {
    // The result says whether a call with this guid was found, not whether hanging up succeeded.
    // The answer hook below follows the same rule.
    en::TMyCall* call = Lines() ? Lines()->FindCallByGuid(guid) : nullptr;
    if (call) e.CallCommands().HangupCall(call);
    return call != nullptr;
  };
  c.answer = [this, &e](const fd::TGuid& guid) {
    en::TMyCall* call = Lines() ? Lines()->FindCallByGuid(guid) : nullptr;
    if (call) e.CallCommands().AcceptCall(call);
    return call != nullptr;
  };
  c.reloadBrowserConfig = [&e] { e.ReloadBrowserConfig(); };
  Record("TDialogicContext", c);
  // Kept as its class so that Dialogic() can find it: the call commands pass application messages
  // to it that way.
  return dialogic.Keep<en::TEngineLink>(std::make_unique<en::TDialogicHandler>(std::move(c)));
}

std::unique_ptr<en::TEngineLink> TProgramWiring::Impl::TapiLink(en::TPhoneEngine& e) {
  en::TTspContext c{.vars = settings->Vars, .folder = {}};
  // The one lookup shared by the hooks below. It gives null for an unknown guid or without a line
  // manager, and hold, drop, answer and transfer hand that result to the call commands as it is.
  const auto call = [this](const fd::TGuid& guid) {
    en::TLineManager* l = Lines();
    return l ? l->FindCallByGuid(guid) : nullptr;
  };
  c.callCount = [this] { return Lines() ? Lines()->GetCallCount() : 0; };
  c.enabledAccountExists = [this] {
    const en::TAccountManager* m = Accounts();
    if (!m) return false;
    // One enabled account among the usable slots is enough, so the search stops at the first.
    for (int slot = 0; slot < m->UsableSlots(); ++slot)
      if (const en::TAccountSettings* r = m->GetAccountSettings(slot); r && r->enabled) return true;
    return false;
  };
  c.callState = [call](const fd::TGuid& guid) -> std::optional<uint8_t> {
    const en::TMyCall* found = call(guid);
    // An empty optional means there is no such call, which keeps it apart from every real state,
    // including one whose value is 0.
    return found ? std::optional<uint8_t>(found->GetState()) : std::nullopt;
  };
  c.makeCall = [&e](const std::string& number, const std::string& guid) {
    // The caller's guid goes with the new call, so that later requests can name the call by it.
    e.CallCommands().MakeCall(number, 0, false, false, guid);
  };
  c.hold = [&e, call](const fd::TGuid& guid) { e.CallCommands().HoldCall(call(guid)); };
  c.unhold = [&e, call](const fd::TGuid& guid) { e.CallCommands().UnholdCall(call(guid)); };
  c.drop = [&e, call](const fd::TGuid& guid) { e.CallCommands().HangupCall(call(guid)); };
  c.answer = [&e, call](const fd::TGuid& guid) { e.CallCommands().AcceptCall(call(guid)); };
  c.blindTransfer = [&e, call](const fd::TGuid& guid, const std::string& target) {
    e.CallCommands().BlindTransfer(call(guid), target);
  };
  c.wake = [&e] { e.WakeRunTimer(); };
  Record("TTspContext", c);
  return std::make_unique<en::TTspHandler>(std::move(c));
}

std::unique_ptr<en::TEngineLink> TProgramWiring::Impl::KeepAlivePoll(en::TPhoneEngine& e) {
  en::TKeepAlivePollContext c{.settings = *settings, .clock = Clock()};
  // A root without a form has no title, and the fixed name is sent instead.
  c.agent = ctx.title.empty() ? std::string("Quorix") : ctx.title;
  // Read at each poll, so an id from a later provisioning fetch is used without making a new poll.
  c.userId = [this] { return provisioningUserId; };
  c.showMessage = [this](const std::string& text, std::function<void()> closed) {
    // Without windows nobody could close the message, so closed runs at once; otherwise whatever
    // the poll does after the message would not happen.
    if (settings->Vars.NoGUI) {
      closed();
      return;
    }
    // The poll guards what follows; the dialog needs no guard of its own.
    OpenMessageDialog(Q(text), mtWarning, MsgButton(mbOK), nullptr, nullptr,
                      [closed = std::move(closed)](int) { closed(); });
  };
  c.requestAppTerminate = [&e] { e.RequestAppTerminate(); };
  c.restartPhone = [&e](const std::string& text) { e.AppCommands().RestartPhone(text); };
  c.wake = [&e] { e.WakeRunTimer(); };
  Record("TKeepAlivePollContext", c);
  return std::make_unique<en::TKeepAlivePoll>(std::move(c));
}

void TProgramWiring::Impl::HangUpSelected(en::TPhoneEngine& e) {
  en::TLineManager* l = Lines();
  // Without a line manager the line reads as kNoLine, so the next line does not reach the null
  // pointer.
  const int line = l ? l->GetActiveLine() : en::kNoLine;
  if (line != en::kNoLine) e.CallCommands().HangupCall(l->FindCallByLine(line));
}

void TProgramWiring::Impl::SelectLanguage(int lcid) {
  // With a form the whole change is left to it, and the code below is for a root without windows.
  if (form) {
    form->SelectLanguage(lcid);
    return;
  }
  fd::TMyRegistry& store = settings->Store();
  // Checked before anything is changed: if the store has no language key, both the setting and the
  // file stay as they are.
  if (!store.KeyExists("\\Language\\")) return;
  settings->Vars.CurrentLCID = lcid;
  settings->SaveConfiguration(false);
}

std::unique_ptr<en::TEngineLink> TProgramWiring::Impl::WebAppLink(en::TPhoneEngine& e) {
  // The account record is handed out as a copy, so the web link can edit it without touching the
  // live one; its changes come back only through saveAccount0. An empty optional means slot 0 has
  // no record.
  en::TWebAppContext c{
      .slotName = settings->Vars.IpcSlotName,
      .folder = {},
      .account0 = [this]() -> std::optional<en::TAccountSettings> {
        const en::TAccountManager* m = Accounts();
        const en::TAccountSettings* r = m ? m->GetAccountSettings(0) : nullptr;
        return r ? std::optional<en::TAccountSettings>(*r) : std::nullopt;
      },
      .saveAccount0 =
          [this](const en::TAccountSettings& record, bool fromOutside) {
            en::TAccountManager* m = Accounts();
            // Saved first and applied second, so the account starts again from the stored values.
            // The second step is taken only for a change from outside and when there is an account
            // manager.
            en::SaveAccountSettings(*settings, record, m);
            if (m && fromOutside) m->ReapplyAccount(0);
          },
      .patchAccountUseWeb =
          [this](const std::vector<std::string>& lines) {
            // The root's patcher does the work and its result is passed back; without a patcher
            // the answer is false.
            return webPatcher && webPatcher->PatchAccountUseWeb(lines, true);
          },
      .applyLanguage = [this](int lcid) { SelectLanguage(lcid); },
      .terminate = [&e] { e.StartTerminateHelper(); },
      .makeCall = [&e](const std::string& target) { e.CallCommands().MakeCall(target, 0, false, false); },
      .hangUpSelected = [this, &e] { HangUpSelected(e); },
  };
  Record("TWebAppContext", c);
  return std::make_unique<en::TWebAppHandler>(std::move(c));
}

// Hang-up and mute links act only when the user allowed them.
static bool UrlLinksControlCalls(fd::TSettingsModel& settings) {
  fd::TMyRegistry& store = settings.Store();
  fd::TStoreKeyGuard guard(store);
  // Control is refused unless it was switched on: a key that cannot be opened gives false, and so
  // does the default for an absent value.
  return store.OpenKey(kUrlHandlerKey, false) && store.ReadBool(kUrlLinksControlCallsValue, false);
}

std::unique_ptr<en::TEngineLink> TProgramWiring::Impl::UrlHandler(en::TPhoneEngine& e) {
  // The permission for call control is read once, when the link is made. A change of that setting
  // takes effect when the next handler is built.
  en::TProtocolHandlerContext c{
      .phoneId = int(ctx.phoneId),
      .allowCallControl = UrlLinksControlCalls(*settings),
      .folder = {},
      .makeCall = [&e](const std::string& target) { e.CallCommands().DialLink(target); },
      .hangUpSelected = [this, &e] { HangUpSelected(e); },
      .setMute = [&e](bool muted) { e.SetMute(muted); },
      .cannotListen =
          [this](const std::string& why) {
            // Without windows there is nobody to read the box.
            if (settings->Vars.NoGUI) return;
            QString text = LangText("Errors", "strLinksUnreachable");
            // The reason is put in place of %s, so a language text without that mark would lose
            // it; the built-in sentence is used then.
            if (!text.contains("%s")) text = "Links from other programs (sip:, tel:, callto:) cannot reach Quorix: %s";
            OpenMessageDialog(text.replace("%s", Q(why)), mtWarning, MsgButton(mbOK), nullptr, nullptr, {});
          },
  };
  Record("TProtocolHandlerContext", c);
  return std::make_unique<en::TProtocolHandler>(std::move(c));
}

std::unique_ptr<en::TEngineLink> TProgramWiring::Impl::ProgrammingInterface(en::TPhoneEngine& e) {
  // The enabled switch is asked at each use, so turning it on or off needs no new link. Recording
  // goes through the call commands, as it does for the user, while its state is read from the
  // recorder.
  en::TTarvoSdkContext c{
      .enabled = [this] { return settings->Vars.SDK_Enabled; },
      .recording = [&e] { return e.Recorder() != nullptr && e.Recorder()->Recording(); },
      .startRecording = [&e](const std::string& file) { e.CallCommands().StartRecording(file); },
      .stopRecording = [&e] { e.CallCommands().StopRecording(); },
      .folder = {},
  };
  Record("TTarvoSdkContext", c);
  auto sdk = std::make_unique<en::TTarvoSDK>(std::move(c));
  // The recorder's signals reach the interface only while it lives.
  en::TTarvoSDK* link = sdk.get();
  // The link is the receiver, so Qt ends the connection when it is deleted, and the bare pointer
  // in the lambda is not used after that.
  QObject::connect(&e, &en::TPhoneEngine::RecordingStarted, link,
                   [link](const QString& file) { link->NotifyRecordingStarted(file.toStdString()); });
  QObject::connect(&e, &en::TPhoneEngine::RecordingStopped, link,
                   [link](const QString& file) { link->NotifyRecordingStopped(file.toStdString()); });
  return sdk;
}

// ---- The small windows around the phone -------------------------------------------

std::unique_ptr<TfrmTools> TProgramWiring::Impl::Tools() {
  TToolsContext c{.settings = *settings, .title = Q(ctx.title)};
  c.phoneWindowActive = [this] {
    // A hidden or minimised phone is not the user's window, even before the
    // window system has told of the lost activation (X11 does so late).
    TfrmGUI* w = PhoneWindow();
    return w != nullptr && w->isVisible() && !w->isMinimized() && w->isActiveWindow();
  };
  c.acceptCall = [this](void* handle) {
    en::TPhoneEngine* e = Engine();
    if (!e) return;
    // A call that ended meanwhile has no line to take.
    en::TLineManager* l = Lines();
    // The call is taken as if the user had clicked its line, so the usual rules for a click on a
    // ringing line apply.
    if (en::TMyCall* call = l ? l->FindCallBySipHandle(handle) : nullptr)
      e->CallCommands().LineClick(call->GetLineID());
    // The phone is shown even when the call has already ended, so the user's click still has a
    // visible effect.
    e->ShowPhone();
  };
  c.ignoreCall = [this](void* handle) {
    en::TPhoneEngine* e = Engine();
    en::TMySipEngine* sip = e ? e->SipEngine() : nullptr;
    // The alert may stay open longer than its call, so the handle is checked before it is used.
    if (!sip || !sip->IsValidHandle(handle)) return;
    sip->RejectCall(handle, en::TMySipEngine::TReject::Ignore);
    // The caller gets its final answer now, and the ringing stops with it.
    sip->RejectCall(handle, en::TMySipEngine::TReject::Refuse);
  };
  c.showPhone = [this] {
    if (en::TPhoneEngine* e = Engine()) e->ShowPhone();
  };
  c.openUrl = [](const QString& url) { return fd::DesktopOpener().Open(url.toStdString()); };
  Record("TToolsContext", c);
  auto made = std::make_unique<TfrmTools>(std::move(c));
  // Done before the tools are handed out, so the first alert already appears in the chosen form.
  made->UseNotificationsWhereNeeded();
  return made;
}

void TProgramWiring::Impl::ShowIncomingAlert(en::TMyCall& call) {
  if (!tools) return;
  TIncomingAlertCall a;
  // The SIP handle identifies the alert from here on: accepting, ignoring and closing it all come
  // back with this handle.
  a.handle = call.GetSipHandle();
  a.remoteParty = call.GetRemoteParty();
  const en::TAccountManager* m = Accounts();
  // Without an account record the provider and user names stay empty, and the alert is shown all
  // the same.
  if (const en::TAccountSettings* r = m ? m->GetAccountSettings(call.GetAccountSlot()) : nullptr) {
    a.providerName = r->proxyName;
    a.userName = r->userName;
  }
  tools->ShowIncomingCallAlert(a);
}

std::unique_ptr<TfrmBuzzer> TProgramWiring::Impl::Buzzer(en::TPhoneEngine& e) {
  // TDesktopWindows accepts a null buzzer: its showing test then gives false and ShowBuzzer does
  // nothing.
  if (settings->Vars.NoGUI) return nullptr;
  auto buzzer = std::make_unique<TfrmBuzzer>(*settings, Q(ctx.title));
  QObject::connect(buzzer.get(), &TfrmBuzzer::OnButtonClick, &e, [&e] { e.ShowPhone(); });
  return buzzer;
}

void TProgramWiring::Impl::ConnectActivation(en::TPhoneEngine& e, TfrmGUI& window) {
  QObject::connect(&window, &TfrmGUI::OnActivate, &e, [&e] { e.AppCommands().GuiActivate(); });
  // The application object outlives the engine, so the engine must be the receiver here; otherwise
  // the lambda could run with a reference to a freed engine. Only the inactive state counts, and
  // the hidden and suspended states are passed over.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &e, [&e](Qt::ApplicationState state) {
    if (state == Qt::ApplicationInactive) e.AppCommands().ApplicationDeactivate();
  });
  // Without a taskbar entry from the start, as the settings ask.
  if (settings->Vars.HideFromTaskBar) ApplyTaskbarAndStacking(window, true, false);
}

std::unique_ptr<en::TEngineMonitorSleeper> TProgramWiring::Impl::MonitorSleeper(en::TPhoneEngine& e) {
  en::TMonitorSleeperContext c{
      .clock = Clock(),
      .configFile = [] { return fd::LocateBrowserConfig(); },
      .callCount = [&e] { return e.Lines() != nullptr ? e.Lines()->GetCallCount() : 0; },
      .openPower =
          [] {
            std::string why;
            // Opened when the sleeper asks for it, not here. On failure the reason is logged and
            // null is returned.
            auto power = qx::openX11MonitorPower(&why);
            if (!power) Log(fd::TLogSystem::kWarning, "Monitor sleeper: " + why);
            return power;
          },
  };
  Record("TMonitorSleeperContext", c);
  return std::make_unique<en::TMonitorSleeper>(std::move(c));
}

// ---- Global hotkeys and the external tools entry ------------------------------------

void TProgramWiring::Impl::SetKeysAndTools(en::TEngineParts& p) {
  p.hotkeys = [this](en::TPhoneEngine&) { return GlobalHotkeys(); };
  // This entry makes no part for the engine; it only fills the tray menu.
  p.externalTools = [this](en::TPhoneEngine&) { AttachExternalTools(); };
}

std::unique_ptr<en::TGlobalHotkeys> TProgramWiring::Impl::GlobalHotkeys() {
  // The keys are grabbed on the display the windows are on.
  const std::string display = form->X11DisplayName();
  // The text is preset for an empty display name, where openX11KeyGrab is not called. Otherwise
  // that call supplies the reason itself.
  std::string why = "no X11 display (a Wayland or offscreen session)";
  std::unique_ptr<qx::GlobalKeyGrab> grab = display.empty() ? nullptr : qx::openX11KeyGrab(display, &why);
  if (!grab) {
    Log(fd::TLogSystem::kMessage, "Global hotkeys not registered: " + why);
    // The null result leaves the engine without a hotkey part; the program runs on, and a log line
    // tells why.
    return nullptr;
  }
  return std::make_unique<en::TGlobalHotkeys>(std::move(grab));
}

void TProgramWiring::Impl::AttachExternalTools() {
  // The entry stays in the form's menu when the engine is replaced, so a second call must not
  // attach it again.
  if (externalTools) return;
  externalTools = std::make_unique<TExternalTools>(*settings, ctx.place.folder);
  externalTools->AttachToMenu(*form->ExternalToolsItem(), *form->ExternalToolsMenu());
}

// ---- The root ---------------------------------------------------------------------

TProgramWiring::TProgramWiring(TMainFormContext context) : m_impl(std::make_unique<Impl>(std::move(context))) {
  // The camera is made and registered before the form, so it exists when the form's engine or the
  // wizard asks for it.
  m_impl->MakeCamera();
  // The form member is set only after the constructor has returned. Parts reads that member to
  // decide on the window parts, so the form must ask for its engine after that, not from within
  // its constructor.
  m_impl->form = std::make_unique<TfrmKestroMain>(m_impl->ctx, m_impl->FormHooks());
}

// Sets by hand what BuildEngine would set. Resources and urls stay null, and no tools are made, so
// every use of them elsewhere has to test first. The inputs are kept by address and must outlive
// this object.
TProgramWiring::TProgramWiring(TEngineInputs inputs) : m_impl(std::make_unique<Impl>(TMainFormContext())) {
  m_impl->ctx.clock = inputs.clock;
  m_impl->settings = &inputs.settings;
  m_impl->audio = &inputs.audio;
  m_impl->sounds = inputs.sounds;
  m_impl->MakeCamera();
}

en::TEngineParts TProgramWiring::EngineParts(en::TPhoneEngine& engine) {
  // Stored before the parts are made, because every accessor finds its part through Engine(). With
  // a form the pointer stays null and the form is asked.
  if (!m_impl->form) m_impl->engineAlone = &engine;
  return m_impl->Parts(engine);
}

TProgramWiring::~TProgramWiring() {
  // The device dialog follows the form's audio settings: it goes first. A
  // settings dialog still open (or closing) stops following them too.
  m_impl->specialAudio.reset();
  if (TfrmSettingsEditor* d = ui::OpenSettingsDialog()) d->StopFollowing();
  // The form frees the engine, whose parts reach back here.
  m_impl->form.reset();
  // While the form was being freed the member already read as null, so callbacks that asked for
  // the engine found none. The tools and the log window go only now, since parts of the engine
  // could still call on them until that point.
  m_impl->tools.reset();
  m_impl->logWindow.reset();
  // The camera itself is freed with the members, after this body has run. Its address is withdrawn
  // before that, so the wizard library holds no pointer to a freed object.
  fd::SetProgramVideoCapturer(0);
}

TfrmKestroMain& TProgramWiring::Form() {
  if (!m_impl->form) throw std::logic_error("a root without windows has no form");
  return *m_impl->form;
}
en::TPhoneEngine* TProgramWiring::Engine() const { return m_impl->Engine(); }
en::TAccountManager* TProgramWiring::Accounts() const { return m_impl->Accounts(); }
en::TLineManager* TProgramWiring::Lines() const { return m_impl->Lines(); }
en::TSoundEngine* TProgramWiring::Sound() const {
  // The engine's part is a wrapper, and callers get the sound engine inside it.
  en::TProgramSound* s = m_impl->Sound();
  return s ? &s->Sound() : nullptr;
}
TPhoneViewAdapter* TProgramWiring::PhoneView() const { return m_impl->PhoneView(); }
TfrmGUI* TProgramWiring::PhoneWindow() const { return m_impl->PhoneWindow(); }
TfrmLogWindow* TProgramWiring::LogWindow() const { return m_impl->logWindow.get(); }
// Returns only what has been shown before; asking does not make the window.
TfrmCallHistoryContacts* TProgramWiring::HistoryWindow() const {
  TDesktopWindows* w = m_impl->Desktop();
  return w ? w->HistoryWindow() : nullptr;
}
TfrmBuzzer* TProgramWiring::Buzzer() const {
  TDesktopWindows* w = m_impl->Desktop();
  return w ? w->Buzzer() : nullptr;
}
TfrmTools* TProgramWiring::Tools() const { return m_impl->tools.get(); }
TfrmSpecials* TProgramWiring::BannedDialog() const {
  TDesktopWindows* w = m_impl->Desktop();
  return w ? w->BannedDialog() : nullptr;
}
en::TMyVideoCapturer* TProgramWiring::Camera() const { return m_impl->camera.get(); }
TfrmVideo* TProgramWiring::VideoWindow() const {
  TVideoWindowPart* part = m_impl->VideoWindowPart();
  return part ? part->Window() : nullptr;
}
// The raw codes from the country list are brought to the same form the line manager uses, such as
// "+49".
std::string TProgramWiring::CountryDialCode() const { return DialCodePrefix(m_impl->dialCodes); }

std::vector<THookState> TProgramWiring::Hooks() const {
  std::vector<THookState> out;
  // The map is ordered by name, so the list comes out sorted and the hooks of one context stand
  // together.
  for (const auto& [name, set] : m_impl->hooks) out.push_back({name, set});
  return out;
}

}  // namespace quorix::ui
