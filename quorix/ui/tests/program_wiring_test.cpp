// The program as the shipped one is wired, on the scripted fake library, the
// virtual sound card and a manual clock: every hook the root hands out is set
// but for the declared pieces still to come, and what a user sees through
// more than one part works through the real wiring.
#include "quorix/ui/program_wiring.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QUrl>
#include <QScopeGuard>
#include <QScreen>
#include <QSlider>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/version.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/monitor_sleeper.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/tarvo_sdk.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/contacts.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/ipc_channel.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/tests/held_delivery_thread.h"
#include "quorix/foundation/tests/provisioning_server.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "quorix/ui/about_box.h"
#include "quorix/ui/announcement_wizard.h"
#include "quorix/ui/banned_dialog.h"
#include "quorix/ui/buzzer_window.h"
#include "quorix/ui/call_history_window.h"
#include "quorix/ui/contact_editor.h"
#include "quorix/ui/country_selector.h"
#include "quorix/ui/custom_login_dialog.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/phone_view_adapter.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/readable_colours.h"
#include "quorix/ui/settings_announcements.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/sms_tab.h"
#include "quorix/ui/special_audio_dialog.h"
#include "quorix/ui/tests/palette_test_support.h"
#include "quorix/ui/updater_windows.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"
#include "quorix/ui/updater_windows.h"
#include "quorix/ui/video_window.h"

namespace quorix::ui {
namespace {

// The announcement wizard as a user reaches it: the settings dialog's add
// button, a name given, its recording step shown; null where a step fails.
TfrmAMAnnouncementWizard* AnnouncementWizardAtRecording(TProgramWiring& wiring) {
  wiring.Form().findChild<QAction*>("Action_ShowSettings")->trigger();
  TfrmSettingsEditor* d = OpenSettingsDialog();
  if (d == nullptr) return nullptr;
  d->findChild<QToolButton*>("tbAmAnnouncementAdd")->click();
  TfrmAMAnnouncementWizard* w = TAnnouncementsPage::OpenWizard();
  if (w == nullptr) return nullptr;
  w->SetDesignation("Office");
  w->ShowStep(1);
  return w;
}

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::test::EnvGuard;
using fd::test::LogCapture;

// The contexts the root fills, and the header that declares each.
const std::map<std::string, std::string> kContextHeaders = {
    {"TFormHooks", "quorix/ui/main_form.h"},
    {"TEngineParts", "quorix/engine/engine_parts.h"},
    {"TAccountContext", "quorix/engine/accounts.h"},
    {"TLineContext", "quorix/engine/line_manager.h"},
    {"TNotificationContext", "quorix/engine/sip_notifications.h"},
    {"TCallCommandContext", "quorix/engine/call_commands.h"},
    {"TAppCommandContext", "quorix/engine/app_commands.h"},
    {"TSoundViewContext", "quorix/engine/sound_call_view.h"},
    {"TPhoneAdapterContext", "quorix/ui/phone_view_adapter.h"},
    {"TPhoneWindowContext", "quorix/ui/phone_window.h"},
    {"TSettingsDialogContext", "quorix/ui/settings_dialog.h"},
    {"TMediaContext", "quorix/ui/media_panels.h"},
    {"TDesktopHooks", "quorix/ui/program_wiring.cpp"},
    {"TUpdaterContext", "quorix/engine/my_updater.h"},
    {"TWebPatchContext", "quorix/foundation/web_patch.h"},
    {"TCompanionContext", "quorix/engine/call_companions.h"},
    {"TRecorderContext", "quorix/engine/audio_recorder.h"},
    {"TPhoneListsContext", "quorix/ui/phone_lists.h"},
    {"TCallHistoryWindowContext", "quorix/ui/call_history_window.h"},
    {"TBannedListAccess", "quorix/ui/banned_dialog.h"},
    {"TCustomLoginContext", "quorix/ui/custom_login_dialog.h"},
    {"TEngineVideoContext", "quorix/engine/engine_video.h"},
    {"TProtocolHandlerContext", "quorix/engine/protocol_handler.h"},
    {"TTarvoSdkContext", "quorix/engine/tarvo_sdk.h"},
    {"TToolsContext", "quorix/ui/desktop_alerts.h"},
    {"TMonitorSleeperContext", "quorix/engine/monitor_sleeper.h"},
    {"TWebAppContext", "quorix/engine/web_app_handler.h"},
    {"TKeepAlivePollContext", "quorix/engine/keep_alive_poll.h"},
    {"TTspContext", "quorix/engine/tsp_handler.h"},
    {"TDialogicContext", "quorix/engine/dialogic_handler.h"},
};

std::string SourceText(const std::string& path) {
  std::ifstream in(std::string(QX_RESOURCES_DIR) + "/../" + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The std::function members a struct declares in its header.
std::set<std::string> DeclaredHooks(const std::string& header, const std::string& context) {
  const std::string text = SourceText(header);
  const size_t start = text.find("struct " + context + " {");
  if (start == std::string::npos) return {};
  const size_t end = text.find("\n};", start);
  std::string body = text.substr(start, end - start);
  std::replace(body.begin(), body.end(), '\n', ' ');
  std::set<std::string> names;
  const std::regex member(R"(std::function<.*?>\s+(\w+)\s*[;={])");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

class WiredProgram : public test::ProgramFixture {
 protected:
  // Settings that make the links other programs ask for.
  static std::string LinksOnRequest() {
    return "[\\WebApp]\nbool IsWebApp = true\nstring IpcSlotName = \"qx-wired-" + std::to_string(getpid()) + "\"\n";
  }
  WiredProgram() : ProgramFixture("qx-wired", std::make_unique<en::test::TFakeSipLibrary>()) {
    m_fake = static_cast<en::test::TFakeSipLibrary*>(m_loader.get());
    m_fake->SetClock(m_clock);
    m_fake->ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    // A hang-up ends the call as the SIP stack reports it.
    m_fake->ScriptEndNotifies(true);
  }
  void TearDown() override {
    m_program.reset();
    ProgramFixture::TearDown();
  }

  // The program on the shipped settings with account 0 and extra, its
  // engine started and the account registered.
  void Start(const std::string& extra = "") {
    StartEngine(extra);
    ASSERT_TRUE(TickUntil([&] {
      return Wiring().Accounts() && Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered;
    })) << "account 0 did not register";
  }
  // An offered call on line 1, answered at once (auto-answer on) and
  // reported connected by the library.
  void AnswerIncoming(void* call) {
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INCOMING_CALL, call));
    ASSERT_TRUE(TickUntil([&] { return !m_fake->CallsOf("sipAcceptCall").empty(); })) << "not answered";
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_CONNECTED, call));
    ASSERT_TRUE(test::WaitFor(
        [&] {
          Tick();
          const en::TMyCall* onLine = Wiring().Lines()->FindCallByLine(1);
          return onLine != nullptr && onLine->GetSipHandle() == call && onLine->GetState() == en::mlcsConnected;
        }))
        << "not connected on line 1";
  }
  // The program again on the settings it saved when it ended.
  void Restart() {
    StartEngine("", true);
    ASSERT_TRUE(TickUntil([&] {
      return Wiring().Accounts() && Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered;
    })) << "account 0 did not register";
  }
  void StartEngine(const std::string& extra, bool saved = false) {
    TMainFormContext ctx =
        Context(saved ? SaveFile()
                      : WriteSettings("[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = "
                                      "\"127.0.0.1\"\nstring Username = \"alice\"\n"
                                      "string Realm = \"example.test\"\n" +
                                      extra));
    ctx.clock = &m_clock;
    ctx.trayAvailable = m_trayAvailable;
    ctx.locale = m_locale;
    m_program = Running(ctx);
    ASSERT_TRUE(m_program);
    Engine().StartEngine();
  }

  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  TfrmGUI& Window() { return *Wiring().PhoneWindow(); }
  // One engine tick, ms later on the manual clock; posted notifications
  // arrive first.
  void Tick(int ms = 100) {
    QApplication::processEvents();
    m_clock.advance(ms);
    Engine().EngineRunTimerTimer();
  }
  // The message box the program opens next, ticking until it shows; null
  // when none came.
  // Ticks until done holds; false when it did not within ms.
  bool TickUntil(const std::function<bool()>& done, int ms = fd::test::kHangMs) {
    return test::WaitFor(
        [&] {
          Tick();
          return done();
        },
        ms);
  }
  TMessageForm* TickUntilMessageBox() {
    TMessageForm* box = nullptr;
    TickUntil([&] { return (box = test::ShownMessageBox()) != nullptr; });
    return box;
  }
  // Does what ends the program, then runs the engine's timer (tickMs a
  // tick) until the engine is done and the window has closed on its own
  // short timer; false when that took longer than limitMs.
  bool EndsTheProgram(const std::function<void()>& end, int tickMs = 100, int limitMs = 15000) {
    bool closed = false;
    QObject::connect(&Wiring().Form(), &TfrmKestroMain::FormClosed, [&] { closed = true; });
    end();
    return test::WaitFor(
        [&] {
          if (!closed && Engine().RunState() != en::ersShutdownDone)
            Tick(tickMs);
          else
            QApplication::processEvents();
          return closed;
        },
        limitMs);
  }
  // The target of the newest call the library was asked to make.
  std::string LastCallTarget() const {
    const std::vector<std::string> calls = m_fake->CallsOf("sipCreateCall");
    if (calls.empty()) return "";
    const std::string& c = calls.back();
    const size_t a = c.find(", \"");
    const size_t b = a == std::string::npos ? a : c.find('"', a + 3);
    return b == std::string::npos ? c : c.substr(a + 3, b - a - 3);
  }
  // Dials text from the phone window's keyboard and lets the call go out.
  void Dial(const std::string& text) {
    for (char c : text) QTest::keyClick(&Window(), c);
    QTest::keyClick(&Window(), Qt::Key_Return);
    for (int i = 0; i < 6; ++i) Tick();
  }
  // Hangs the selected call up and waits until it is gone.
  void HangUp() {
    Engine().CallCommands().HangUpActiveLine();
    ASSERT_TRUE(TickUntil([&] { return Wiring().Lines()->GetCallCount() == 0; })) << "the call did not end";
  }
  // Exit from the tray, the engine run down to its end, the program gone.
  void Exit() {
    ASSERT_TRUE(EndsTheProgram([&] { Wiring().Form().findChild<QAction*>("Action_AppExit")->trigger(); }))
        << "the program did not end";
    m_program.reset();
  }
  // A call from the phone window's keyboard, answered, talked for
  // seconds and hung up.
  void TalkTo(const std::string& number, int seconds) {
    ASSERT_NO_FATAL_FAILURE(Connect(number));
    for (int i = 0; i < seconds * 10; ++i) Tick();
    HangUp();
  }
  // A call from the phone window's keyboard, answered by the far end and
  // connected on line 1.
  void Connect(const std::string& number) {
    Dial(number);
    void* call = CallOnLine1();
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_CONNECTED, call));
    ASSERT_TRUE(TickUntil([&] {
      return Wiring().Lines()->FindCallByLine(1) &&
             Wiring().Lines()->FindCallByLine(1)->GetState() == en::mlcsConnected;
    }));
  }
  // The library's handle of the call on line 1.
  void* CallOnLine1() {
    en::TMyCall* call = Wiring().Lines() ? Wiring().Lines()->FindCallByLine(1) : nullptr;
    return call ? call->GetSipHandle() : nullptr;
  }

  EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  qx::ManualClock m_clock;
  // Whether the desktop shows tray icons; empty: as Qt says.
  std::function<bool()> m_trayAvailable;
  QLocale m_locale = QLocale::system();
  en::test::TFakeSipLibrary* m_fake = nullptr;
  test::RunningProgram m_program{nullptr};
};

TEST_F(WiredProgram, EveryHookIsSetButThoseOfPiecesStillToCome) {
  LogCapture log;  // the log window comes with the log
  // The links made only on request are made too.
  Start(LinksOnRequest());
  // The settings dialog's context is made when it opens.
  Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
  ASSERT_NE(OpenSettingsDialog(), nullptr);
  OpenSettingsDialog()->btnCancel->click();
  // So is the history window's.
  Engine().AppCommands().ShowCallHistoryContacts(false);
  ASSERT_NE(Wiring().HistoryWindow(), nullptr);

  std::map<std::string, bool> hooks;
  for (const THookState& h : Wiring().Hooks()) hooks[h.name] = h.set;
  std::set<std::string> unbuilt;
  for (const TUnbuiltHook& u : UnbuiltHooks()) {
    unbuilt.insert(u.hook);
    // A row whose piece is built goes from the table.
    ASSERT_TRUE(hooks.count(u.hook)) << u.hook << " is listed but no context has it";
    EXPECT_FALSE(hooks[u.hook]) << u.hook << " is set now: take it off the list of pieces to come";
  }
  for (const auto& [name, set] : hooks) {
    if (!unbuilt.count(name)) {
      EXPECT_TRUE(set) << name << " is empty in the program";
    }
  }

  // Every context was built, and lists every hook its header declares.
  for (const auto& [context, header] : kContextHeaders) {
    const std::set<std::string> declared = DeclaredHooks(header, context);
    EXPECT_FALSE(declared.empty()) << context << " not found in " << header;
    for (const std::string& name : declared)
      EXPECT_TRUE(hooks.count(context + "." + name)) << context << "." << name << " is not visited by ForEachHook";
  }
  // The log window reads the captured lines until it goes.
  m_program.reset();
}

// A provider that hides the accounts has the settings open on the
// announcements page, its tab captioned by its own language text.
TEST_F(WiredProgram, WithTheAccountsHiddenTheSettingsOpenOnTheAnnouncementsPage) {
  Start("[\\Accounts]\nbool AccountSettingsVisible = false\n[\\Language]\nint CurrentLCID = 1031\n");
  Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
  TfrmSettingsEditor* d = OpenSettingsDialog();
  ASSERT_NE(d, nullptr);
  QWidget* page = d->findChild<QWidget*>("TabSheetWsAM");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(d->findChild<QStackedWidget*>("PageControlWorkSpace")->currentWidget(), page);
  auto* tabs = page->findChild<QTabWidget*>("WsAM");
  ASSERT_NE(tabs, nullptr);
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(tabs->tabText(0), "Ansagen");
  // The caption is that text's and no other's.
  fd::TIniTable& texts = fd::LanguageTexts().CurrentTable;
  const std::string shipped = texts.ReadString("SettingsDialog", "TabAM_Announcements", "");
  texts.WriteString("SettingsDialog", "TabAM_Announcements", "\"Ansagen am Telefon\"");
  fd::LanguageTexts().ApplyLanguageToAllForms();
  EXPECT_EQ(tabs->tabText(0), "Ansagen am Telefon");
  texts.WriteString("SettingsDialog", "TabAM_Announcements", shipped);
  d->btnCancel->click();
}

TEST_F(WiredProgram, SettingsOpenOnTheVideoPageAndTheTrayOpensTheDeviceDialog) {
  Start();
  Wiring().Form().Settings()->Vars.VideoEnabled = true;
  Wiring().Engine()->AppCommands().ShowSettings(en::TEngineWindows::kVideoPage);
  TfrmSettingsEditor* d = OpenSettingsDialog();
  ASSERT_NE(d, nullptr);
  QWidget* media = d->findChild<QWidget*>("TabSheetWsMedia");
  ASSERT_NE(media, nullptr);
  EXPECT_EQ(d->findChild<QStackedWidget*>("PageControlWorkSpace")->currentWidget(), media);
  EXPECT_EQ(media->findChild<QTabWidget*>("WsMedia")->currentIndex(), TfrmSettingsEditor::kVideoTab);
  // Every page, for a person to look at.
  for (int page = 0; page < TfrmSettingsEditor::kPageCount; ++page) {
    d->ShowWorkPage(page, 0, true);
    QApplication::processEvents();
    test::SaveScreenshot(d, "settings_page_" + std::to_string(page));
  }
  for (int tab : {1, 2}) {
    d->ShowWorkPage(TfrmSettingsEditor::kMediaPage, tab, true);
    QApplication::processEvents();
    test::SaveScreenshot(d, "settings_page_2_tab_" + std::to_string(tab));
  }
  d->btnCancel->click();

  // The tray's device dialog: made once, kept, on the page asked for.
  QAction* devices = Wiring().Form().findChild<QAction*>("Action_ShowSpecialAudioSettings");
  ASSERT_NE(devices, nullptr);
  EXPECT_TRUE(devices->isEnabled());
  devices->trigger();
  TfrmSpecialAudioSettings* dialog = nullptr;
  ASSERT_TRUE(test::WaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* found = qobject_cast<TfrmSpecialAudioSettings*>(w); found && found->isVisible()) dialog = found;
    return dialog != nullptr;
  }));
  EXPECT_EQ(dialog->PageControlMediaSettings->currentIndex(), TfrmSpecialAudioSettings::kAudioPage);
  test::SaveScreenshot(dialog, "device_dialog_audio");
  dialog->btnCancel->click();
  EXPECT_FALSE(dialog->isVisible());
  Wiring().Engine()->AppCommands().ShowSpecialAudioSettings(en::TEngineWindows::kVideoPage);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->PageControlMediaSettings->currentIndex(), TfrmSpecialAudioSettings::kVideoPage);
  test::SaveScreenshot(dialog, "device_dialog_video");
  dialog->btnOK->click();
  EXPECT_FALSE(dialog->isVisible());
}

// A language chosen in the settings dialog reaches every open window, and
// what runs stays as it was: the call, mute, do-not-disturb, auto-answer,
// auto-conference and anonymous calling.
TEST_F(WiredProgram, ALanguageChosenInTheSettingsReachesEveryOpenWindowAndKeepsWhatRuns) {
  Start();
  fd::TSettingsModel& settings = *Wiring().Form().Settings();
  settings.Vars.LanguageEnabled = true;
  const int before = settings.Vars.CurrentLCID;
  const int other = before == 1031 ? 1033 : 1031;
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  // The run-time switches, each from its button, and anonymous calling.
  struct Switch {
    const char* button;
    bool fd::TSettings::*state;
  };
  const Switch switches[] = {{"chkMute", &fd::TSettings::State_Mute},
                             {"chkDND", &fd::TSettings::State_DND},
                             {"chkAA", &fd::TSettings::State_AA},
                             {"chkAC", &fd::TSettings::State_AC}};
  for (const Switch& sw : switches) {
    auto* button = Window().findChild<QPushButton*>(sw.button);
    ASSERT_NE(button, nullptr) << sw.button;
    ASSERT_TRUE(button->isEnabled()) << sw.button;
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(settings.Vars.*sw.state) << sw.button;
  }
  settings.Vars.AnonymousCallsActivated = true;
  const auto buttonsDown = [&] {
    return std::all_of(std::begin(switches), std::end(switches),
                       [&](const Switch& sw) { return Window().findChild<QPushButton*>(sw.button)->isChecked(); });
  };
  // The buttons show the engine's state from the next refresh on.
  ASSERT_TRUE(TickUntil(buttonsDown));

  // The windows open at the time: the phone with the tray's menu, the
  // banned numbers, the device dialog and the settings dialog itself.
  Window().MenuCommand(6);
  TfrmSpecials* banned = Wiring().BannedDialog();
  ASSERT_NE(banned, nullptr);
  Engine().AppCommands().ShowSpecialAudioSettings(en::TEngineWindows::kFirstPage);
  TfrmSpecialAudioSettings* devices = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* found = qobject_cast<TfrmSpecialAudioSettings*>(w)) devices = found;
  ASSERT_NE(devices, nullptr);
  Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
  TfrmSettingsEditor* d = OpenSettingsDialog();
  ASSERT_NE(d, nullptr);

  // Each window's text against the table in force.
  // Without accelerators and trailing dots; a window title may lead with
  // the program's name.
  const auto plain = [](QString s) {
    s.remove('&');
    while (s.endsWith('.')) s.chop(1);
    return s;
  };
  struct Shown {
    const char* what;
    std::function<QString()> text;
    const char* section;
    const char* ident;
  };
  const std::vector<Shown> shown = {
      {"phone menu", [&] { return Window().MenuItem(2)->text(); }, "PhoneAdvanced", "MNU_FILE_EXIT"},
      {"phone country label", [&] { return Window().findChild<QLabel*>("lblSelectCountry")->text(); }, "PhoneAdvanced",
       "strSelectCountry"},
      {"tray menu", [&] { return Wiring().Form().findChild<QAction*>("Action_ShowSettings")->text(); }, "TrayPopUp",
       "Settings"},
      {"banned numbers", [&] { return banned->PageControl->tabText(0); }, "BannedList", "Title"},
      {"device dialog", [&] { return devices->btnCancel->text(); }, "", "2"},
      {"settings dialog", [&] { return d->windowTitle().section(QString::fromUtf8(" \u2014 "), 0, 0); },
       "SettingsDialog", "Title"},
      {"settings button", [&] { return d->btnCancel->text(); }, "", "2"},
  };
  const auto expected = [](const Shown& s) {
    return s.section[0] ? LangText(s.section, s.ident) : QString::fromStdString(fd::GetLangStr(std::atoi(s.ident)));
  };
  std::map<std::string, QString> old;
  for (const Shown& s : shown) {
    old[s.what] = s.text();
    EXPECT_TRUE(plain(s.text()).endsWith(plain(expected(s)))) << s.what << ": " << s.text().toStdString();
  }

  d->ShowWorkPage(1, 0, true);
  auto* list = d->findChild<QComboBox*>("cmbLanguageSelect");
  ASSERT_NE(list, nullptr);
  ASSERT_GE(list->findData(other), 0);
  list->setCurrentIndex(list->findData(other));
  d->findChild<QPushButton*>("btnActivateLanguage")->click();
  QApplication::processEvents();
  EXPECT_EQ(settings.Vars.CurrentLCID, other);
  for (const Shown& s : shown) {
    EXPECT_NE(s.text(), old[s.what]) << s.what << " kept its old text";
    EXPECT_TRUE(plain(s.text()).endsWith(plain(expected(s)))) << s.what << ": " << s.text().toStdString();
  }

  EXPECT_TRUE(buttonsDown()) << "at once after the switch";
  // The call's state on the display follows at the next refresh.
  auto* status = Window().findChild<QLabel*>("lblDisplayStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(TickUntil([&] { return status->text() == LangText("Phone", "strCallConnected"); }))
      << status->text().toStdString();
  test::SaveScreenshot(&Window(), "language_switched_phone");

  // Nothing that runs was switched off, and the buttons still say so.
  for (const Switch& sw : switches) EXPECT_TRUE(settings.Vars.*sw.state) << sw.button;
  EXPECT_TRUE(settings.Vars.AnonymousCallsActivated);
  EXPECT_TRUE(buttonsDown());
  ASSERT_NE(Wiring().Lines()->FindCallByLine(1), nullptr);
  EXPECT_EQ(Wiring().Lines()->FindCallByLine(1)->GetState(), en::mlcsConnected);
  EXPECT_TRUE(m_fake->CallsOf("sipHangupCall").empty());

  // Back to the language of the other tests.
  d->btnCancel->click();
  Wiring().Form().SelectLanguage(before);
  EXPECT_EQ(plain(Window().MenuItem(2)->text()), plain(LangText("PhoneAdvanced", "MNU_FILE_EXIT")));
  HangUp();
}

// The echo canceller's sliders reach the audio library at once, through the
// program's wrappers, and Cancel leaves what they set.
TEST_F(WiredProgram, EchoCancellerSlidersReachTheLibraryAtOnce) {
  Start();
  fd::TSettingsModel& settings = *Wiring().Form().Settings();
  Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
  TfrmSettingsEditor* d = OpenSettingsDialog();
  ASSERT_NE(d, nullptr);
  d->ShowWorkPage(TfrmSettingsEditor::kMediaPage, 2, true);
  auto* box = d->findChild<QGroupBox*>("gbMediaAEC");
  auto* filter = d->findChild<QSlider*>("SliderAEC");
  auto* suppression = d->findChild<QSlider*>("SliderAEC_Suppression");
  ASSERT_TRUE(box && filter && suppression);
  if (!box->isChecked()) {
    box->setChecked(true);
    emit box->clicked(true);
  }
  filter->setValue(100);
  suppression->setValue(1);
  const std::vector<std::string> aec = m_fake->CallsOf("sipAudioSetAEC");
  ASSERT_FALSE(aec.empty());
  EXPECT_EQ(aec.back(), "sipAudioSetAEC(0, true, -100)");
  ASSERT_FALSE(m_fake->CallsOf("sipAudioSetAECSuppression").empty());
  EXPECT_EQ(m_fake->CallsOf("sipAudioSetAECSuppression").back(), "sipAudioSetAECSuppression(1000)");
  box->setChecked(false);
  emit box->clicked(false);
  EXPECT_EQ(m_fake->CallsOf("sipAudioSetAEC").back(), "sipAudioSetAEC(0, false, -100)");
  d->btnCancel->click();
  EXPECT_FALSE(settings.Vars.UseAEC);
  EXPECT_EQ(settings.Vars.AEC_FilterValue, -100);
  EXPECT_EQ(settings.Vars.AEC_SuppressionValue, 1000);
}

TEST_F(WiredProgram, LoudAndRecordButtonsFollowTheEngine) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  auto* loud = Window().findChild<QPushButton*>("chkLoud");
  auto* record = Window().findChild<QPushButton*>("chkRECORD");
  for (bool on : {true, false}) {
    QTest::mouseClick(loud, Qt::LeftButton);
    // The refresh of every tick writes the button from the engine's state.
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(Engine().CallCommands().LoudspeakerActive(), on);
    EXPECT_EQ(loud->isChecked(), on);
    EXPECT_EQ(Wiring().PhoneView()->PhoneViewState().loudspeaker, on);
  }
  // The record button starts and stops the call recorder; the recording
  // lands in the recordings.
  EXPECT_TRUE(record->isEnabled());
  const int before = Engine().Recordings().Count();
  QStringList listed;
  QObject::connect(&Engine().Datasets(), &en::TEngineDatasets::AudioFileAdded,
                   [&listed](const QString& name) { listed << name; });
  QTest::mouseClick(record, Qt::LeftButton);
  // The button blinks while the call is recorded.
  std::set<bool> shown;
  for (int i = 0; i < 10; ++i) {
    Tick();
    shown.insert(record->isChecked());
  }
  EXPECT_TRUE(Wiring().PhoneView()->PhoneViewState().recording);
  EXPECT_EQ(shown, (std::set<bool>{false, true}));
  // Stopped in either phase, it stays up.
  QTest::mouseClick(record, Qt::LeftButton);
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_FALSE(Wiring().PhoneView()->PhoneViewState().recording);
  EXPECT_FALSE(record->isChecked());
  ASSERT_EQ(Engine().Recordings().Count(), before + 1);
  const std::string file = Engine().Recordings().GetItemAt(before)->MediaFile(".wav");
  EXPECT_EQ(file.rfind(Engine().RecordingFolder(), 0), 0u) << file;
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  // The lists of the windows hear of it.
  ASSERT_TRUE(test::WaitFor([&] { return !listed.isEmpty(); }));
  EXPECT_EQ(listed, QStringList{QString::fromStdString(std::filesystem::path(file).filename().string())});
}

TEST(PhoneRefreshDue, AtOnceWhileSomethingBlinksAtTheNextSecondOfATalkingCall) {
  constexpr int64_t kNow = 10000;
  const struct {
    const char* name;
    std::vector<TRefreshCall> calls;
    bool recording, message;
    int64_t due;
  } rows[] = {
      {"no call", {}, false, false, en::kNoWork},
      {"a message counts down", {}, false, true, kNow},
      {"a talking call, 2.3 s in", {{en::mlcsConnected, 2300}}, false, false, kNow + 700},
      {"on the second", {{en::mlcsConnected, 3000}}, false, false, kNow + 1000},
      {"the earlier of two", {{en::mlcsConnected, 2300}, {en::mlcsConnected, 900}}, false, false, kNow + 100},
      {"recording blinks", {{en::mlcsConnected, 2300}}, true, false, kNow},
      {"a held line blinks", {{en::mlcsConnected, 2300}, {en::mlcsOnHold, 0}}, false, false, kNow},
      {"a ringing line blinks", {{en::mlcsOffering, 0}}, false, false, kNow},
      {"a call on its way", {{en::mlcsProceeding, 0}}, false, false, kNow},
      {"a finished call is not shown", {{en::mlcsIdle, 0}}, false, false, en::kNoWork},
  };
  for (const auto& r : rows) EXPECT_EQ(PhoneRefreshDueMs(r.calls, r.recording, r.message, kNow), r.due) << r.name;
}

// A talking call leaves the engine's tick to the meters and to the clock
// the window shows: the calls wait for their events, and the window asks
// for the next whole second of the call.
TEST_F(WiredProgram, ATalkingCallRefreshesTheWindowOnTheSecondsOfItsClock) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  for (int i = 0; i < 3; ++i) Tick();
  const int64_t now = m_clock.nowMs();
  EXPECT_EQ(Wiring().Lines()->NextWorkMs(now), en::kNoWork);
  const int64_t due = Wiring().PhoneView()->NextWorkMs(now);
  ASSERT_GT(due, now);
  ASSERT_LE(due, now + 1000);
  auto* info = Window().findChild<QLabel*>("lblDisplayCallInfo");
  ASSERT_NE(info, nullptr);
  en::TMyCall* call = Wiring().Lines()->FindCallByLine(1);
  const auto shown = [&] {
    const int64_t ms = fd::MillisecondsBetween(call->GetConnectedTime(), Wiring().Lines()->Now());
    return QString("00:00:%1").arg(ms / 1000, 2, 10, QChar('0'));
  };
  for (int second = 0; second < 3; ++second) {
    const int64_t next = Wiring().PhoneView()->NextWorkMs(m_clock.nowMs());
    ASSERT_LE(next, m_clock.nowMs() + 1000);
    while (m_clock.nowMs() < next) Tick();
    EXPECT_TRUE(info->text().startsWith(shown())) << info->text().toStdString() << " " << shown().toStdString();
  }
}

// A talking call's meters read the levels on every tick, and the ticks
// only they wake leave the accounts alone; a registration the library lost
// without a word is still seen on the next tick, by the accounts' own
// reading of their state when the timer is armed.
TEST_F(WiredProgram, ATalkingCallsMetersStillSeeALostRegistrationAtOnce) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  for (int i = 0; i < 3; ++i) Tick();
  en::TUserAccount* account = Wiring().Accounts()->GetAccount(0);
  ASSERT_EQ(account->GetState(), en::masRegistered);
  const size_t levels = m_fake->CallsOf("sipGetAudioLevels").size();
  for (int i = 0; i < 8; ++i) Tick();
  EXPECT_GE(m_fake->CallsOf("sipGetAudioLevels").size(), levels + 8);
  EXPECT_EQ(account->GetState(), en::masRegistered);
  m_fake->SetAccountState(account->Handle(), SIP_ACCOUNT_STATE_UNREGISTERED);
  for (int i = 0; i < 2; ++i) Tick();
  EXPECT_NE(account->GetState(), en::masRegistered);
}

// In a talking call the meters show what the library's levels callback
// tells, as the program runs it (binding, engine, phone window), without a
// tick of the engine; the call's end takes the callback away and clears
// them.
TEST_F(WiredProgram, ATalkingCallsMetersShowWhatTheLibraryTellsAndClearAfterIt) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  for (int i = 0; i < 3; ++i) Tick();
  ASSERT_TRUE(m_fake->HasAudioLevelsCallback());
  auto* micro = Window().findChild<TMyBmpProgressBar*>("LevelMicro");
  auto* speaker = Window().findChild<TMyBmpProgressBar*>("LevelSpeaker");
  ASSERT_NE(micro, nullptr);
  ASSERT_NE(speaker, nullptr);
  std::thread([&] { m_fake->FireAudioLevels(16383, 32766); }).join();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        QApplication::processEvents();
        return micro->Position() == 50 && speaker->Position() == 100;
      }))
      << micro->Position() << "/" << speaker->Position();
  HangUp();
  EXPECT_FALSE(m_fake->HasAudioLevelsCallback());
  EXPECT_EQ(micro->Position(), 0);
  EXPECT_EQ(speaker->Position(), 0);
}

// A meter's reading goes from the library's thread straight to the
// program's: it shows while the platform's delivery thread is held up, so
// a reading wakes only the thread that draws it.
TEST_F(WiredProgram, ATalkingCallsMetersDoNotWaitForThePlatformsDeliveryThread) {
  Start();
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  for (int i = 0; i < 3; ++i) Tick();
  auto* speaker = Window().findChild<TMyBmpProgressBar*>("LevelSpeaker");
  ASSERT_NE(speaker, nullptr);
  fd::test::HeldDeliveryThread held;
  ASSERT_TRUE(held.Hold());
  std::thread([&] { m_fake->FireAudioLevels(0, 16383); }).join();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        QApplication::processEvents();
        return speaker->Position() == 50;
      }))
      << speaker->Position();
  held.Release();
}

// Over ten seconds of an answered call whose meters move on every reading
// of the library's callback (80 ms), the engine's run timer, stepped as its
// sleeps say, wakes for the seconds of the call's clock and the accounts'
// looks, never for the meters or for whether the callback still comes.
// The real timer fires when it was armed for: a coarse one came up to 5 %
// early for a second's sleep, found the clock not yet due and woke again.
TEST_F(WiredProgram, AnAnsweredCallWakesTheRunTimerForItsClockNotForItsMeters) {
  Start("[\\System]\nbool Remember_AA = true\nbool State_AA = true\n");
  void* call = m_fake->AddIncomingCall(Wiring().Accounts()->GetAccount(0)->Handle(), "Ann (sip:+491234@example.test)");
  ASSERT_NO_FATAL_FAILURE(AnswerIncoming(call));
  for (int i = 0; i < 3; ++i) Tick();
  ASSERT_TRUE(m_fake->HasAudioLevelsCallback());
  EXPECT_TRUE(Engine().RunTimerPrecise());
  auto* speaker = Window().findChild<TMyBmpProgressBar*>("LevelSpeaker");
  ASSERT_NE(speaker, nullptr);
  constexpr int64_t kSeconds = 10, kReadingMs = 80;
  const int64_t end = m_clock.nowMs() + kSeconds * 1000;
  int64_t reading = m_clock.nowMs() + kReadingMs;
  int wakes = 0, readings = 0, paints = 0;
  for (;;) {
    const int64_t sleep = Engine().RunTimerSleepMs();
    const int64_t at = sleep < 0 ? end + 1 : m_clock.nowMs() + sleep;
    for (; reading <= std::min(at, end); reading += kReadingMs) {
      m_clock.set(reading);
      const int before = speaker->PaintCount();
      m_fake->FireAudioLevels(0, (readings++ % 4 + 1) * 8000);
      QApplication::processEvents();
      paints += speaker->PaintCount() > before;
    }
    if (at > end) break;
    m_clock.set(at);
    Engine().EngineRunTimerTimer();
    ++wakes;
  }
  EXPECT_EQ(paints, readings);  // every reading was shown
  EXPECT_GE(wakes, kSeconds - 1);
  EXPECT_LE(wakes, kSeconds + kSeconds * 1000 / en::kAccountLookMs) << readings << " readings";
}

// What the phone window draws while it watches: how many paints reached
// its widgets and where, in the window's coordinates, and how many times a
// layout was asked to look again.
class TPaintWatch : public QObject {
 public:
  explicit TPaintWatch(QWidget* window) : m_window(window) { qApp->installEventFilter(this); }
  ~TPaintWatch() override { qApp->removeEventFilter(this); }
  int paints = 0, layoutRequests = 0;
  QRect painted;                // the union of the areas painted
  std::set<std::string> names;  // of the widgets painted
  void Clear() {
    paints = layoutRequests = 0;
    painted = QRect();
    names.clear();
  }
  std::string Names() const {
    std::string all;
    for (const std::string& n : names) all += n + " ";
    return all;
  }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || widget->window() != m_window) return false;
    if (event->type() == QEvent::Paint) {
      const QRect area = static_cast<QPaintEvent*>(event)->rect();
      ++paints;
      painted |= QRect(widget->mapTo(m_window, area.topLeft()), area.size());
      names.insert(widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                  : widget->objectName().toStdString());
    } else if (event->type() == QEvent::LayoutRequest) {
      ++layoutRequests;
    }
    return false;
  }

 private:
  QWidget* m_window;
};

// Lets what a reading or a tick asked for be drawn.
void DrawPending() {
  for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

// The rows of a meter, in the window's coordinates.
QRect MeterRows(TMyBmpProgressBar* meter, QWidget* window, int fromPercent, int toPercent) {
  const QRect rows = BarChange(meter->BmpBg().size(), meter->Orientation(), fromPercent, toPercent);
  return QRect(meter->mapTo(window, rows.topLeft()), rows.size());
}

// A call from the keyboard, talking on line 1, with the phone window's
// meters and the label of the call's clock.
class WiredTalkingCall : public WiredProgram {
 protected:
  void SetUp() override {
    WiredProgram::SetUp();
    Start();
    ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
    for (int i = 0; i < 3; ++i) Tick();
    micro = Window().findChild<TMyBmpProgressBar*>("LevelMicro");
    speaker = Window().findChild<TMyBmpProgressBar*>("LevelSpeaker");
    clock = Window().findChild<QLabel*>("lblDisplayCallInfo");
    ASSERT_TRUE(micro && speaker && clock);
  }
  TMyBmpProgressBar* micro = nullptr;
  TMyBmpProgressBar* speaker = nullptr;
  QLabel* clock = nullptr;
};

// A talking call draws what moved and nothing else: a reading repaints the
// rows of the meter it moved, one that moves no bar by a pixel paints
// nothing, and the clock's second repaints its label alone without asking
// any layout to look again.
TEST_F(WiredTalkingCall, PaintsOnlyTheMetersRowsThatMovedAndTheClocksLabel) {
  ASSERT_TRUE(micro->Opaque() && speaker->Opaque());
  DrawPending();
  TPaintWatch watch(&Window());
  const struct {
    const char* name;
    int input, output;  // what the library tells: microphone, speaker
    TMyBmpProgressBar* meter;
    int from, to;  // the meter's percents; equal: nothing paints
  } readings[] = {
      {"the microphone up", 16383, 0, micro, 0, 50},
      {"less than a pixel", 16400, 0, micro, 50, 50},
      {"the speaker up", 16400, 8000, speaker, 0, 24},
      {"the microphone down", 8000, 8000, micro, 50, 24},
      {"the speaker less than a pixel", 8000, 8010, speaker, 24, 24},
      {"the speaker to the top", 8000, 32766, speaker, 24, 100},
      {"the speaker down to nothing", 8000, 0, speaker, 100, 0},
      {"the microphone down to nothing", 0, 0, micro, 24, 0},
  };
  for (const auto& r : readings) {
    SCOPED_TRACE(r.name);
    watch.Clear();
    ASSERT_TRUE(m_fake->FireAudioLevels(r.input, r.output));
    DrawPending();
    EXPECT_EQ(r.meter->Position(), r.to);
    EXPECT_EQ(watch.layoutRequests, 0);
    if (r.from == r.to) {
      EXPECT_EQ(watch.paints, 0) << watch.painted.y() << "+" << watch.painted.height();
      continue;
    }
    const QRect rows = MeterRows(r.meter, &Window(), r.from, r.to);
    EXPECT_GT(watch.paints, 0);
    EXPECT_EQ(watch.painted, rows) << watch.painted.y() << "+" << watch.painted.height() << " for " << rows.y() << "+"
                                   << rows.height();
  }
  // The clock's seconds: the label and what lies beneath it, nothing more
  // (the ticks' own look at the levels reads the silence the last told).
  const QRect label(clock->mapTo(&Window(), QPoint(0, 0)), clock->size());
  for (int second = 0; second < 3; ++second) {
    SCOPED_TRACE(second);
    const QString before = clock->text();
    watch.Clear();
    for (int i = 0; i < 10 && clock->text() == before; ++i) {
      Tick();
      DrawPending();
    }
    ASSERT_NE(clock->text(), before);
    EXPECT_GT(watch.paints, 0);
    EXPECT_TRUE(label.contains(watch.painted))
        << watch.painted.x() << "," << watch.painted.y() << " " << watch.painted.width() << "x"
        << watch.painted.height() << " " << watch.Names();
    EXPECT_EQ(watch.layoutRequests, 0);
  }
}

// A minimised or hidden phone window draws nothing in a talking call: no
// meter is composed, nothing is painted, and from the next tick the library
// is asked for no levels at all (no wake of the program's thread a
// reading). Back in sight it shows the last levels told, the clock's time
// once restored, and the levels are told again at once.
TEST_F(WiredTalkingCall, AWindowOutOfSightDrawsNothingAndShowsTheLastLevelsWhenBack) {
  constexpr int64_t kWakeTickMs = 25;  // the run timer's grid
  en::TMyCall* call = Wiring().Lines()->FindCallByLine(1);
  const auto elapsed = [&] {
    const int64_t ms = fd::MillisecondsBetween(call->GetConnectedTime(), Wiring().Lines()->Now());
    return QString("00:00:%1").arg(ms / 1000, 2, 10, QChar('0'));
  };
  const struct {
    const char* name;
    std::function<void()> away, back;
  } ways[] = {
      {"minimised", [&] { Window().showMinimized(); }, [&] { Window().showNormal(); }},
      {"hidden", [&] { Window().hide(); }, [&] { Window().show(); }},
  };
  ASSERT_TRUE(m_fake->HasAudioLevelsCallback());
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    way.away();
    DrawPending();
    const int microPaints = micro->PaintCount(), speakerPaints = speaker->PaintCount();
    const QString shown = clock->text();
    TPaintWatch watch(&Window());
    // A reading on its way as the window went: kept, not drawn.
    ASSERT_TRUE(m_fake->FireAudioLevels(9000, 21000));
    DrawPending();
    const size_t polls = m_fake->CallsOf("sipGetAudioLevels").size();
    // Three seconds of ticks while the library's levels keep moving.
    for (int i = 0; i < 30; ++i) {
      m_fake->SetAudioLevels(3000 + 900 * i, 30000 - 900 * i);
      Tick();
      DrawPending();
    }
    EXPECT_FALSE(m_fake->HasAudioLevelsCallback());
    EXPECT_EQ(m_fake->CallsOf("sipGetAudioLevels").size(), polls);
    EXPECT_EQ(watch.paints, 0);
    EXPECT_EQ(micro->PaintCount(), microPaints);
    EXPECT_EQ(speaker->PaintCount(), speakerPaints);
    EXPECT_EQ(clock->text(), shown);
    m_fake->SetAudioLevels(9000, 21000);
    way.back();
    DrawPending();
    EXPECT_EQ(micro->Position(), LevelPercent(9000));
    EXPECT_EQ(speaker->Position(), LevelPercent(21000));
    // The window woke the engine: its next tick, on the run timer's grid
    // and not at the clock's next second, asks for the levels again.
    EXPECT_FALSE(m_fake->HasAudioLevelsCallback());
    const int64_t sleep = Engine().RunTimerSleepMs();
    EXPECT_GE(sleep, 0);
    EXPECT_LE(sleep, kWakeTickMs);
    Tick(static_cast<int>(std::clamp<int64_t>(sleep, 0, kWakeTickMs)));
    EXPECT_TRUE(m_fake->HasAudioLevelsCallback());
    if (std::string(way.name) == "minimised") {
      EXPECT_TRUE(clock->text().startsWith(elapsed())) << clock->text().toStdString();
    }
  }
}

// Voice messages waiting change what the account holds, not what the phone
// window shows (its voice-message label is kept empty): the summary, new
// or the same again, paints nothing and asks no layout to look again, and
// the engine sleeps on as long as it did without messages. Before, each
// summary cleared the empty label again, which laid out the status bar
// and repainted the label.
TEST_F(WiredProgram, MessagesWaitingRedrawNothingAndTheEngineSleepsOn) {
  Start();
  en::TUserAccount* account = Wiring().Accounts()->GetAccount(0);
  void* subscription = m_fake->AddTransaction(account->Handle());
  // What a window server sends on its own time (a focus, an exposure) may
  // wake the engine for a tick: read its sleep once that is handled, within
  // a few ticks; an engine kept awake never gets there.
  const auto sleepAfterIdleTicks = [&] {
    for (int i = 0; i < 20 && Engine().RunTimerSleepMs() <= 1000; ++i) {
      DrawPending();
      Tick();
    }
    return Engine().RunTimerSleepMs();
  };
  for (int i = 0; i < 10; ++i) Tick();
  const int64_t asleep = sleepAfterIdleTicks();
  ASSERT_GT(asleep, 1000) << "the idle engine does not sleep";
  TPaintWatch watch(&Window());
  const std::string header = "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nEvent: message-summary\r\n";
  const struct {
    const char* name;
    const char* body;
    int news;
  } summaries[] = {{"two new", "Messages-Waiting: yes\r\nVoice-Message: 2/0\r\n", 2},
                   {"the same again", "Messages-Waiting: yes\r\nVoice-Message: 2/0\r\n", 2},
                   {"heard", "Messages-Waiting: no\r\nVoice-Message: 0/2\r\n", 0}};
  for (const auto& s : summaries) {
    SCOPED_TRACE(s.name);
    watch.Clear();
    m_fake->QueueNotify(subscription, header, s.body);
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_NOTIFICATION, subscription));
    ASSERT_TRUE(TickUntil([&] { return m_fake->QueuedNotifies(subscription) == 0; }, 5000));
    DrawPending();
    EXPECT_EQ(account->VoiceMail().NewCount(), s.news);
    EXPECT_EQ(watch.paints, 0) << watch.Names();
    EXPECT_EQ(watch.layoutRequests, 0);
    EXPECT_TRUE(Window().findChild<QLabel*>("lblMWIInfo")->text().isEmpty());
    EXPECT_GT(sleepAfterIdleTicks(), 1000) << "the engine ticks on for the messages";
  }
}

TEST(DialCodePrefix, OneCodeOfDigitsBecomesAnInternationalPrefix) {
  const std::pair<const char*, const char*> rows[] = {
      {"49", "+49"}, {"+44", "+44"}, {" 1 ", "+1"}, {"???", ""}, {"1-809", ""}, {"", ""}, {"+", ""}, {"12345", ""},
  };
  for (const auto& [codes, prefix] : rows) EXPECT_EQ(DialCodePrefix(codes), prefix) << codes;
}

TEST_F(WiredProgram, TheDialCountryReachesTheDialledNumberThroughTheRules) {
  Start("[\\GUI]\nstring CountryIndex = \"de\"\n");
  EXPECT_EQ(Wiring().CountryDialCode(), "+49");
  Dial("0301234");
  EXPECT_EQ(LastCallTarget(), "0049301234");
  HangUp();
  // Numbers without a trunk prefix are dialled as typed.
  Dial("110");
  EXPECT_EQ(LastCallTarget(), "110");
  HangUp();
  // The user picks another country in the phone window.
  Window().SetDialCountryByCode("GB");
  EXPECT_EQ(Wiring().CountryDialCode(), "+44");
  Dial("0201234");
  EXPECT_EQ(LastCallTarget(), "0044201234");
}

TEST_F(WiredProgram, TheCountryChosenFromTheFlagListReachesTheDialledNumber) {
  Start("[\\GUI]\nstring CountryIndex = \"de\"\n");
  ASSERT_EQ(Wiring().CountryDialCode(), "+49");
  // The flag under the number field opens the list.
  auto* panel = Window().findChild<QWidget*>("PanelCountrySelect2");
  ASSERT_NE(panel, nullptr);
  QTest::mousePress(panel, Qt::LeftButton, {}, QPoint(5, 5));
  TfrmCountrySelector* list = Window().CountrySelector();
  ASSERT_TRUE(list->isVisible());
  // The list opens on the country in force; the user picks another.
  QTreeWidgetItem* gb = nullptr;
  for (int i = 0; i < list->List()->topLevelItemCount(); ++i)
    if (list->List()->topLevelItem(i)->text(1) == "44") gb = list->List()->topLevelItem(i);
  ASSERT_NE(gb, nullptr);
  EXPECT_NE(list->List()->currentItem(), gb);
  list->List()->setCurrentItem(gb);
  QTest::keyClick(list->List(), Qt::Key_Return);
  EXPECT_FALSE(list->isVisible());
  EXPECT_EQ(Wiring().CountryDialCode(), "+44");
  EXPECT_EQ(Window().findChild<QLabel*>("lblCountryCode1")->text(), "44");
  Dial("0201234");
  EXPECT_EQ(LastCallTarget(), "0044201234");
}

TEST_F(WiredProgram, TheDialCountryComesFromTheLocalesTerritoryUntilTheUserChoosesOne) {
  // The interface's language is the settings' (LANGUAGE reaches it through
  // the desktop's locale); the territory names the country, in that language.
  struct Row {
    const char* lang;
    const char* language;  // LANGUAGE, null when unset
    int lcid;
    const char* saved;  // CountryIndex in the settings, null when none is saved
    const char* name;
    const char* codes;
    const char* dialled;  // what 0301234 becomes
  };
  const Row rows[] = {
      {"fr_FR.UTF-8", nullptr, 1033, nullptr, "France", "33", "0033301234"},
      {"en_US", nullptr, 1033, nullptr, "United States", "1", "001301234"},
      {"de_AT.UTF-8", nullptr, 1031, nullptr, "Österreich", "43", "0043301234"},
      {"en_US", "de", 1031, nullptr, "Vereinigte Staaten", "1", "001301234"},
      // No territory: no country, numbers as typed, the phone asks.
      {"C.UTF-8", nullptr, 1033, nullptr, "Choose your country", "", "0301234"},
      {"C.UTF-8", nullptr, 1031, nullptr, "Land wählen", "", "0301234"},
      // The user's choice stays; none chosen yet takes the locale's.
      {"fr_FR.UTF-8", nullptr, 1033, "gb", "United Kingdom", "44", "0044301234"},
      {"fr_FR.UTF-8", nullptr, 1033, "", "France", "33", "0033301234"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.lang) + " LANGUAGE=" + (r.language ? r.language : "") + " lcid " +
                 std::to_string(r.lcid) + " saved " + (r.saved ? r.saved : "none"));
    EnvGuard lang("LANG", r.lang), all("LC_ALL", nullptr), telephone("LC_TELEPHONE", nullptr);
    const auto language = r.language ? std::make_unique<EnvGuard>("LANGUAGE", r.language)
                                     : std::make_unique<EnvGuard>("LANGUAGE", nullptr);
    std::string extra = "[\\Language]\nint CurrentLCID = " + std::to_string(r.lcid) + "\n";
    if (r.saved) extra += "[\\GUI]\nstring CountryIndex = \"" + std::string(r.saved) + "\"\n";
    std::filesystem::remove(SaveFile());
    Start(extra);
    EXPECT_EQ(Window().findChild<QLabel*>("lblCountry1")->text().toStdString(), r.name);
    EXPECT_EQ(Window().findChild<QLabel*>("lblCountryCode1")->text().toStdString(), r.codes);
    EXPECT_EQ(Window().findChild<QLabel*>("ImageFlag1")->pixmap().isNull(), *r.codes == '\0');
    Dial("0301234");
    EXPECT_EQ(LastCallTarget(), r.dialled);
    HangUp();
    m_program.reset();
    foundation::FreeListenerList();
  }
  // Asked, the user picks France by the name that asks; it stays when the
  // locale has a territory again.
  {
    EnvGuard lang("LANG", "C.UTF-8"), all("LC_ALL", nullptr), telephone("LC_TELEPHONE", nullptr);
    std::filesystem::remove(SaveFile());
    Start("[\\Language]\nint CurrentLCID = 1033\n");
    QTest::mousePress(Window().findChild<QLabel*>("lblCountry1"), Qt::LeftButton, {}, QPoint(5, 5));
    TfrmCountrySelector* list = Window().CountrySelector();
    ASSERT_TRUE(list->isVisible());
    const auto found = list->List()->findItems("France", Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    list->List()->setCurrentItem(found.front());
    QTest::keyClick(list->List(), Qt::Key_Return);
    EXPECT_EQ(Window().findChild<QLabel*>("lblCountry1")->text(), "France");
    EXPECT_EQ(Wiring().CountryDialCode(), "+33");
    Exit();
  }
  EnvGuard lang("LANG", "en_GB.UTF-8");
  Restart();
  EXPECT_EQ(Window().findChild<QLabel*>("lblCountry1")->text(), "France");
  EXPECT_EQ(Wiring().CountryDialCode(), "+33");
}

// With one line and auto-answer, a caller who hangs up and calls again
// before the engine's next tick rings on the line the ended call held; it
// was told busy while the ended call still stepped to idle.
TEST_F(WiredProgram, ACallerWhoCallsAgainRightAfterHangingUpGetsTheOneLine) {
  Start("[\\System]\nbool Remember_AA = true\nbool State_AA = true\nint MaxLines = 1\n");
  void* account = Wiring().Accounts()->GetAccount(0)->Handle();
  const auto onLine1 = [&](void* handle, en::TMyLineCallState state) {
    en::TMyCall* call = Wiring().Lines()->FindCallByLine(1);
    return call != nullptr && call->GetSipHandle() == handle && call->GetState() == state;
  };
  void* first = m_fake->AddIncomingCall(account, "Ann (sip:+491234@example.test)");
  ASSERT_NO_FATAL_FAILURE(AnswerIncoming(first));
  // Her BYE and her new INVITE reach the program between two ticks.
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_DISCONNECTED, first));
  void* again = m_fake->AddIncomingCall(account, "Ann (sip:+491234@example.test)");
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INCOMING_CALL, again));
  Tick();
  EXPECT_EQ(m_fake->CallsOf("sipRejectCall"), std::vector<std::string>{});
  EXPECT_EQ(Wiring().Lines()->GetCallCount(), 1);
  ASSERT_TRUE(TickUntil([&] { return m_fake->CallsOf("sipAcceptCall").size() == 2; }))
      << "the new call was not answered";
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_CONNECTED, again));
  EXPECT_TRUE(TickUntil([&] { return onLine1(again, en::mlcsConnected); }));
  HangUp();
}

TEST_F(WiredProgram, AnAlertAcceptsOrIgnoresARingingCall) {
  Start();
  Window().hide();  // no alert over the active phone window
  TfrmTools* tools = Wiring().Tools();
  ASSERT_NE(tools, nullptr);
  void* account = Wiring().Accounts()->GetAccount(0)->Handle();
  void* first = m_fake->AddIncomingCall(account, "Ann (sip:+491234@example.test)");
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INCOMING_CALL, first));
  ASSERT_TRUE(TickUntil([&] { return tools->IncomingAlerts().size() == 1; }));
  TDesktopAlert* alert = tools->IncomingAlerts()[0];
  EXPECT_EQ(alert->lblMessage->text().toStdString(), "Incoming call\r\nFrom: 00491234\r\nFor: alice");
  // Accept answers the call and shows the phone.
  alert->buttons[0]->click();
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_FALSE(m_fake->CallsOf("sipAcceptCall").empty());
  EXPECT_TRUE(Window().isVisible());
  EXPECT_TRUE(tools->IncomingAlerts().empty());
  HangUp();

  // Ignore refuses the second call; its alert goes with it.
  Window().hide();
  void* second = m_fake->AddIncomingCall(account, "Bob (sip:200@example.test)");
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INCOMING_CALL, second));
  ASSERT_TRUE(TickUntil([&] { return tools->IncomingAlerts().size() == 1; }));
  tools->IncomingAlerts()[0]->buttons[1]->click();
  EXPECT_EQ(m_fake->CallsOf("sipRejectCall").size(), 1u);
  ASSERT_TRUE(TickUntil([&] { return Wiring().Lines()->GetCallCount() == 0; }));
  EXPECT_TRUE(tools->IncomingAlerts().empty());
}

TEST_F(WiredProgram, TheHiddenPhoneNoLongerHoldsBackTheAlert) {
  Start();
  TfrmTools* tools = Wiring().Tools();
  ASSERT_NE(tools, nullptr);
  ASSERT_TRUE(test::ActivateWindow(&Window()));
  int token = 0;
  const TIncomingAlertCall call{&token, "", "sip:200@example.test", "alice"};
  tools->ShowIncomingCallAlert(call);
  EXPECT_TRUE(tools->IncomingAlerts().empty()) << "none over the active phone";
  // Hidden: the window system tells of the lost activation only later (an
  // X server with a window manager may still name the phone), the call
  // rings now.
  Engine().AppCommands().HidePhone();
  QApplication::setActiveWindow(&Window());
  tools->ShowIncomingCallAlert(call);
  EXPECT_EQ(tools->IncomingAlerts().size(), 1u);
  tools->CloseIncomingCallAlert(&token);
  EXPECT_TRUE(tools->IncomingAlerts().empty());
}

TEST_F(WiredProgram, TheBuzzerStandsInForTheHiddenPhone) {
  Start("[\\GUI\\Buzzer]\nbool Enabled = true\nint StartPos = 4\n");
  TfrmBuzzer* buzzer = Wiring().Buzzer();
  ASSERT_NE(buzzer, nullptr);
  EXPECT_FALSE(buzzer->isVisible());
  // The shipped pictures: a 41-pixel button of five frames.
  EXPECT_EQ(buzzer->VsButton1->width(), 41);
  Engine().AppCommands().HidePhone();
  EXPECT_FALSE(Window().isVisible());
  ASSERT_TRUE(buzzer->isVisible());
  EXPECT_EQ(buzzer->geometry().bottomRight(), QGuiApplication::primaryScreen()->availableGeometry().bottomRight());
  test::SaveScreenshot(buzzer, "buzzer");
  QTest::mouseClick(buzzer->VsButton1, Qt::LeftButton);
  EXPECT_TRUE(Window().isVisible());
  EXPECT_FALSE(buzzer->isVisible());
  // Leaving the program shows it; activating the phone window hides it.
  Engine().AppCommands().ApplicationDeactivate();
  EXPECT_TRUE(buzzer->isVisible());
  emit Window().OnActivate();
  EXPECT_FALSE(buzzer->isVisible());
}

// The windows a phone may never show are made when first shown: the
// started and registered program holds none of them, and each opens
// through the program's own command.
TEST_F(WiredProgram, TheWindowsAPhoneMayNeverShowAreMadeWhenFirstShown) {
  Start("[\\System]\nbool CallHistoryEnabled = true\n");
  const auto made = [](auto* kind) {
    using Window = std::remove_pointer_t<decltype(kind)>;
    int n = 0;
    for (QWidget* w : QApplication::allWidgets()) n += dynamic_cast<Window*>(w) != nullptr ? 1 : 0;
    return n;
  };
  EXPECT_EQ(made((TfrmCallHistoryContacts*)nullptr), 0);
  EXPECT_EQ(made((TfrmSpecials*)nullptr), 0);
  EXPECT_EQ(made((TfrmCustomLogin*)nullptr), 0);
  EXPECT_EQ(made((TfrmCountrySelector*)nullptr), 0);
  EXPECT_EQ(made((TfrmAbout*)nullptr), 0);
  EXPECT_EQ(made((TfrmMyUpdaterProgress*)nullptr), 0);
  EXPECT_EQ(made((TfrmMyUpdaterHtmlUserInfo*)nullptr), 0);
  EXPECT_EQ(made((TfrmVideo*)nullptr), 0);
  EXPECT_EQ(Wiring().HistoryWindow(), nullptr);
  EXPECT_EQ(Wiring().BannedDialog(), nullptr);

  // The tray's entry, twice: one window.
  QAction* history = Wiring().Form().findChild<QAction*>("Action_ShowCallHistory");
  for (int i = 0; i < 2; ++i) {
    history->trigger();
    ASSERT_NE(Wiring().HistoryWindow(), nullptr);
    EXPECT_TRUE(Wiring().HistoryWindow()->isVisible());
    EXPECT_EQ(made((TfrmCallHistoryContacts*)nullptr), 1);
  }
  Window().MenuCommand(6);
  ASSERT_NE(Wiring().BannedDialog(), nullptr);
  EXPECT_TRUE(Wiring().BannedDialog()->isVisible());
  QTest::mousePress(Window().findChild<QWidget*>("PanelCountrySelect2"), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_NE(Window().CountrySelector(), nullptr);
  EXPECT_TRUE(Window().CountrySelector()->isVisible());
  EXPECT_GT(Window().CountrySelector()->List()->topLevelItemCount(), 200);
  QTest::keyClick(Window().CountrySelector()->List(), Qt::Key_Escape);
  Window().MenuItem(21)->trigger();
  ASSERT_TRUE(test::WaitFor([&] { return Window().AboutBox() && Window().AboutBox()->isVisible(); }));
  EXPECT_EQ(made((TfrmAbout*)nullptr), 1);
}

TEST_F(WiredProgram, TheAboutBoxAndTheLogoComeWithThePackage) {
  LogCapture log;
  Start();
  EXPECT_FALSE(log.Contains("Loading Logo - ERROR"));
  EXPECT_FALSE(log.Contains("Loading About - ERROR"));
  EXPECT_FALSE(Window().findChild<QLabel*>("Image18")->pixmap().isNull());
  QAction* about = Window().MenuItem(21);
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->isVisible());
  about->trigger();
  ASSERT_TRUE(test::WaitFor([&] { return Window().AboutBox() && Window().AboutBox()->isVisible(); }));
  EXPECT_FALSE(Window().AboutBox()->Image1->pixmap().isNull());
  // The program's version and that of the SIP library the engine loads,
  // found where the loader finds it, not in the settings' folder.
  const std::string version = qx::versionText();
  EXPECT_EQ(Window().AboutBox()->lblVersion->text().toStdString(), version + " / " + version);
  test::SaveScreenshot(Window().AboutBox(), "about_box_program");
  Window().AboutBox()->btnOK->click();
  EXPECT_FALSE(Window().AboutBox()->isVisible());
  // The log window reads the captured lines until it goes.
  m_program.reset();
}

TEST_F(WiredProgram, TheTrayHintNamesARegisteredAccount) {
  Start();
  QSystemTrayIcon* tray = Wiring().Form().TrayIcon();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->toolTip().toStdString(), "Quorix - " + fd::GetLangStr(6));
}

TEST_F(WiredProgram, AnonymousCallingEndsWithTheLastCall) {
  Start();
  Wiring().Form().Settings()->Vars.AnonymousCallsActivated = true;
  Dial("0301234");
  EXPECT_TRUE(Wiring().Form().Settings()->Vars.AnonymousCallsActivated) << "a call is still there";
  HangUp();
  EXPECT_FALSE(Wiring().Form().Settings()->Vars.AnonymousCallsActivated);
}

TEST_F(WiredProgram, OneNotificationWritesOneBanner) {
  Start();
  LogCapture log;
  Dial("0301234");
  void* call = CallOnLine1();
  ASSERT_NE(call, nullptr);
  for (SIPNotifyState state : {SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, SIP_NOTIFY_STATE_CONNECTED})
    ASSERT_TRUE(m_fake->Notify(state, call));
  ASSERT_TRUE(TickUntil([&] { return Wiring().Lines()->FindCallByLine(1)->GetState() == en::mlcsConnected; }));
  int banners = 0, received = 0;
  for (const std::string& line : log.Lines()) {
    banners += line.find("WIN MSG RECEIVED FROM SIP ENGINE") != std::string::npos ? 1 : 0;
    received += line.find("WIN MSG RECEIVED: Msg=") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(received, 2);
  EXPECT_EQ(banners, received);
}

TEST_F(WiredProgram, TheCustomLoginAsksForThePasswordWhileThePhoneRunsAndItsAnswerRegisters) {
  StartEngine(
      "[\\Accounts\\CustomLogin]\nbool Enabled = true\nint AccountIndex = 0\nbool RequireUsername = false\n"
      "bool RequirePassword = true\nbool TerminateOnCancel = false\n");
  TfrmCustomLogin* login = nullptr;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Tick();
        login = Window().findChild<TfrmCustomLogin*>();
        return login != nullptr && login->isVisible();
      }))
      << "no custom login";
  // Only the password is asked; the engine ticks on meanwhile.
  EXPECT_FALSE(login->txtUsername->isVisible());
  EXPECT_TRUE(login->txtPassword->isVisible());
  EXPECT_TRUE(Engine().EngineRunning());
  EXPECT_EQ(Wiring().Accounts()->GetAccount(0)->GetState(), en::masUnregistered);
  test::SaveScreenshot(login, "program_custom_login");
  QTest::keyClicks(login->txtPassword, " pass word ");
  QTest::mouseClick(login->btnOK, Qt::LeftButton);
  ASSERT_TRUE(TickUntil([&] { return Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered; }));
  // The password went to the library as typed, blanks and all.
  EXPECT_EQ(m_fake->AccountParam(Wiring().Accounts()->GetAccount(0)->Handle(), 5), " pass word ");
}

// Cancel in the dialog with TerminateOnCancel (the default): the values
// not to be remembered are forgotten and the program ends.
TEST_F(WiredProgram, CancelInTheCustomLoginEndsTheProgram) {
  StartEngine(
      "[\\Accounts\\CustomLogin]\nbool Enabled = true\nint AccountIndex = 0\nbool RequireUsername = false\n"
      "bool RequirePassword = true\n");
  TfrmCustomLogin* login = nullptr;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Tick();
        login = Window().findChild<TfrmCustomLogin*>();
        return login != nullptr && login->isVisible();
      }))
      << "no custom login";
  ASSERT_TRUE(EndsTheProgram([&] { QTest::mouseClick(login->btnCancel, Qt::LeftButton); }))
      << "the program did not end";
  EXPECT_EQ(fd::test::StoredString(Wiring().Form().Settings()->Store(), "\\Accounts\\Account_0\\", "Username"), "");
  EXPECT_TRUE(m_fake->CallsOf("sipRegisterAccount").empty());
  m_program.reset();
}

// Without windows nobody can answer: no dialog is made, the slot waits and
// the phone runs on.
TEST_F(WiredProgram, WithoutWindowsTheCustomLoginAsksNobodyAndThePhoneRunsOn) {
  LogCapture log;
  StartEngine(
      "[\\GUI]\nbool NoGUI = true\n[\\Accounts\\CustomLogin]\nbool Enabled = true\nint AccountIndex = 0\n"
      "bool RequireUsername = false\nbool RequirePassword = true\n");
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_EQ(Wiring().PhoneWindow(), nullptr);
  for (QWidget* w : QApplication::allWidgets()) EXPECT_EQ(qobject_cast<TfrmCustomLogin*>(w), nullptr);
  EXPECT_TRUE(Engine().EngineRunning());
  EXPECT_EQ(Wiring().Accounts()->GetAccount(0)->GetState(), en::masUnregistered);
  EXPECT_TRUE(m_fake->CallsOf("sipRegisterAccount").empty());
  EXPECT_TRUE(log.Contains("custom login needed, but there is no dialog"));
  // The log window reads the captured lines until it goes.
  m_program.reset();
}

TEST_F(WiredProgram, MenusShowWithTheirWindows) {
  Start();
  TfrmGUI& w = Window();
  // Help > About comes with its window; the Calls and Contacts menus are
  // there with their tabs.
  ASSERT_NE(w.MenuItem(21), nullptr);
  EXPECT_TRUE(w.MenuItem(21)->isVisible());
  ASSERT_NE(w.MenuItem(12), nullptr);
  EXPECT_TRUE(w.MenuItem(12)->isVisible());
  ASSERT_NE(w.MenuItem(9), nullptr);
  EXPECT_TRUE(w.MenuItem(9)->isVisible());
  // The help entry is there.
  ASSERT_NE(w.MenuItem(20), nullptr);
  EXPECT_TRUE(w.MenuItem(20)->isVisible());
}

// The program's log caught from its start: the log window the program makes
// writes to it until the program is gone, after the test's own end.
class WiredProgramWithLog : public WiredProgram {
 protected:
  LogCapture m_log;
};

TEST_F(WiredProgramWithLog, ToolsUpdaterAsksTheUpdateServerAndSaysTheVersionIsCurrent) {
  fd::test::FileServer updates;
  ASSERT_FALSE(updates.port.empty()) << "no update server";
  updates.Put("update.xml", R"(<update updater="0" application="3" active="true"/>)");
  auto said = [&](const std::string& text) {
    const std::vector<std::string> lines = m_log.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  Start("[\\Updates]\nbool Enabled = true\nint VersionApplication = 3\nbinary Config = text:\"[URLS]\\r\\nMain=" +
        updates.Url("update.xml") + "\\r\\n\"\n");
  // The run's own check at start says nothing when there is nothing new.
  ASSERT_TRUE(TickUntil([&] { return said("No update: installed 3, offered 3") == 1; }, 30000)) << "no check at start";
  test::MessageCatcher boxes("program_update");
  QAction* item = Window().MenuItem(7);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isVisible());
  item->trigger();
  ASSERT_TRUE(TickUntil([&] { return !boxes.Texts().empty(); }, 30000)) << "no answer to the Tools menu's check";
  EXPECT_EQ(boxes.Texts(), (std::vector<std::string>{"Your version is up to date."}));
  EXPECT_EQ(said("Update check (asked by the user)"), 1);
  EXPECT_EQ(updates.Requests(), (std::vector<std::string>{"/update.xml", "/update.xml"}));
}

// Each way an offered update can go wrong is said once, in the user's
// language: an archive whose signature is not there (404), a signed archive
// that holds a link (refused before it is kept, nothing left behind, not
// offered again: a check asked for says the refusal again), and a mandatory
// update says before the choice that declining it ends the program, which
// it then does.
TEST_F(WiredProgramWithLog, AMissingSignatureAnUnsafeArchiveAndAMandatoryUpdateAreSaid) {
  fd::test::FileServer updates;
  ASSERT_FALSE(updates.port.empty()) << "no update server";
  const std::string plain = fd::test::BuildZip({fd::test::ZipFile("quorix", "phone 4", 0755)});
  const std::string unsafe =
      fd::test::BuildZip({fd::test::ZipFile("quorix", "phone 4", 0755), fd::test::ZipLink("lib", "/etc")});
  updates.Put("nosig.zip", plain);  // and no nosig.zip.sig
  updates.Put("unsafe.zip", unsafe);
  updates.Put("unsafe.zip.sig", fd::SignArchive(unsafe, fd::test::TestKeys().secretKey));
  const auto describe = [&](const std::string& archive, bool optional) {
    updates.Put("update.xml", "<update updater=\"0\" application=\"4\" active=\"true\" optional=\"" +
                                  std::string(optional ? "true" : "false") + "\"><Download><Application url=\"" +
                                  updates.Url(archive) + "\"/></Download><UserInfo><LANG_0><Browser url=\"" +
                                  updates.Url("news.html") +
                                  "\"/><Strings btnOK=\"Update now\" btnCancel=\"Later\"/></LANG_0></UserInfo></update>");
  };
  const auto shownOffer = []() -> TfrmMyUpdaterHtmlUserInfo* {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* info = qobject_cast<TfrmMyUpdaterHtmlUserInfo*>(w); info && info->isVisible()) return info;
    return nullptr;
  };
  struct Case {
    const char* what;
    std::string archive;
    int lcid;
    std::string said;
  } cases[] = {
      {"no signature", "nosig.zip", 1033,
       "The update was refused: the downloaded archive is not signed by your provider."},
      {"no signature, in German", "nosig.zip", 1031,
       "Das Update wurde abgelehnt: Das geladene Archiv ist nicht von Ihrem Anbieter signiert."},
      {"a link in a signed archive", "unsafe.zip", 1033,
       "The update was refused: the archive from your provider holds files that cannot be installed safely."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_program.reset();
    std::filesystem::remove(SaveFile());
    describe(c.archive, true);
    test::MessageCatcher boxes("program_update_said");
    Start("[\\Language]\nint CurrentLCID = " + std::to_string(c.lcid) +
          "\n[\\Updates]\nbool Enabled = true\nint VersionApplication = 3\nstring PublicKey = \"" +
          fd::test::TestKeys().publicKeyBase64 + "\"\nbinary Config = text:\"[URLS]\\r\\nMain=" +
          updates.Url("update.xml") + "\\r\\n\"\n");
    ASSERT_FALSE(HasFatalFailure());
    TfrmMyUpdaterHtmlUserInfo* info = nullptr;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          Tick();
          info = shownOffer();
          return info != nullptr && !info->EmbeddedWB1->toPlainText().isEmpty();
        },
        30000))
        << "no offer";
    EXPECT_FALSE(info->lblRequired->isVisible());
    QTest::mouseClick(info->btnOK, Qt::LeftButton);
    ASSERT_TRUE(TickUntil([&] { return !boxes.Texts().empty(); }, 30000)) << "the refusal was not said";
    for (int i = 0; i < 5; ++i) Tick();
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.said});
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() + "/prog/update.zip"));
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() + "/prog/update.zip.sig"));
    EXPECT_EQ(Engine().RunState(), en::ersRunning);
    if (c.archive == "unsafe.zip") {
      EXPECT_TRUE(m_log.Contains("unsafe.zip refused: entry \"lib\" is a symbolic link"));
      // Asked for again: no offer, the refusal said again.
      Window().MenuItem(7)->trigger();
      ASSERT_TRUE(TickUntil([&] { return boxes.Texts().size() > 1; }, 30000));
      EXPECT_EQ(boxes.Texts().back(), c.said);
      EXPECT_EQ(shownOffer(), nullptr);
    }
  }

  // A mandatory update says so before the choice; Later ends the program.
  m_program.reset();
  std::filesystem::remove(SaveFile());
  describe("nosig.zip", false);
  Start("[\\Updates]\nbool Enabled = true\nint VersionApplication = 3\nstring PublicKey = \"" +
        fd::test::TestKeys().publicKeyBase64 + "\"\nbinary Config = text:\"[URLS]\\r\\nMain=" +
        updates.Url("update.xml") + "\\r\\n\"\n");
  ASSERT_FALSE(HasFatalFailure());
  TfrmMyUpdaterHtmlUserInfo* info = nullptr;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Tick();
        info = shownOffer();
        return info != nullptr && !info->EmbeddedWB1->toPlainText().isEmpty();
      },
      30000))
      << "no offer";
  EXPECT_TRUE(info->lblRequired->isVisible());
  EXPECT_EQ(info->lblRequired->text(), "This update is required. If you choose not to install it now, the program ends.");
  test::SaveScreenshot(info, "program_update_mandatory");
  ASSERT_TRUE(EndsTheProgram([&] { QTest::mouseClick(info->btnCancel, Qt::LeftButton); }))
      << "declining a mandatory update did not end the program";
  EXPECT_TRUE(m_log.Contains("Mandatory update 4 could not be fetched: the program ends"));
}

// Updates switched off while the phone runs (a provider's settings may do
// so after the menu was made): the Tools menu's check says why there is
// nothing to check, in the user's language.
TEST_F(WiredProgram, ToolsUpdaterSaysWhyThereIsNothingToCheck) {
  Start("[\\Updates]\nbool Enabled = true\n");
  QAction* item = Window().MenuItem(7);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->isVisible());
  Wiring().Form().Settings()->Vars.Updates_Enabled = false;
  for (const int lcid : {1033, 1031}) {
    Wiring().Form().SelectLanguage(lcid);
    test::MessageCatcher boxes(lcid == 1033 ? "program_updates_off" : "program_updates_off_de");
    item->trigger();
    ASSERT_TRUE(TickUntil([&] { return !boxes.Texts().empty(); }, 30000)) << "no answer to the Tools menu's check";
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{fd::GetSpecialLangStr("PhoneAdvanced", "strUpdatesOff")});
  }
  Wiring().Form().SelectLanguage(1033);
}

// An update whose archive changed by one bit on its way, offered on a page
// that is not https: the window says the offer in words; Update now fetches
// the archive, which is refused for its signature, and the user is told so
// in one line, at start and again from the Tools menu. Nothing is installed
// and the phone runs on.
TEST_F(WiredProgramWithLog, ATamperedUpdateIsRefusedAndTheUserIsToldWhy) {
  fd::test::FileServer updates;
  ASSERT_FALSE(updates.port.empty()) << "no update server";
  std::string archive = fd::test::BuildZip({fd::test::ZipFile("quorix", "phone 4", 0755)});
  const std::string signature = fd::SignArchive(archive, fd::test::TestKeys().secretKey);
  archive[archive.size() / 2] ^= 0x01;
  updates.Put("app.zip", archive);
  updates.Put("app.zip.sig", signature);
  updates.Put("update.xml", "<update updater=\"0\" application=\"4\" active=\"true\"><Download><Application url=\"" +
                                updates.Url("app.zip") + "\"/></Download><UserInfo><LANG_0><Browser url=\"" +
                                updates.Url("news.html") +
                                "\"/><Strings btnOK=\"Update now\" btnCancel=\"Later\"/></LANG_0></UserInfo></update>");
  const auto shownOffer = []() -> TfrmMyUpdaterHtmlUserInfo* {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* info = qobject_cast<TfrmMyUpdaterHtmlUserInfo*>(w); info && info->isVisible()) return info;
    return nullptr;
  };
  test::MessageCatcher boxes("program_update_refused");
  Start("[\\Updates]\nbool Enabled = true\nint VersionApplication = 3\nstring PublicKey = \"" +
        fd::test::TestKeys().publicKeyBase64 + "\"\nbinary Config = text:\"[URLS]\\r\\nMain=" +
        updates.Url("update.xml") + "\\r\\n\"\n");
  for (const bool fromMenu : {false, true}) {
    SCOPED_TRACE(fromMenu ? "from the Tools menu" : "at start");
    if (fromMenu) Window().MenuItem(7)->trigger();
    TfrmMyUpdaterHtmlUserInfo* info = nullptr;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          Tick();
          info = shownOffer();
          return info != nullptr && !info->EmbeddedWB1->toPlainText().isEmpty();
        },
        30000))
        << "no offer";
    EXPECT_EQ(info->EmbeddedWB1->toPlainText(), "An update to version 4 is available.");
    EXPECT_EQ(info->btnOK->text(), "Update now");
    test::SaveScreenshot(info, "program_update_offer_in_words");
    const size_t said = boxes.Texts().size();
    QTest::mouseClick(info->btnOK, Qt::LeftButton);
    ASSERT_TRUE(TickUntil([&] { return boxes.Texts().size() > said; }, 30000)) << "the refusal was not said";
    EXPECT_EQ(boxes.Texts().back(), "The update was refused: the downloaded archive is not signed by your provider.");
  }
  EXPECT_EQ(boxes.Texts().size(), 2u);
  EXPECT_TRUE(m_log.Contains("the signature does not match the archive"));
  // Nothing installed, nothing waiting for the updater; the phone runs on.
  EXPECT_FALSE(std::filesystem::exists(m_dir.path() + "/prog/update.zip"));
  EXPECT_EQ(Engine().RunState(), en::ersRunning);
  EXPECT_EQ(Wiring().Accounts()->GetAccount(0)->GetState(), en::masRegistered);
}

// A provisioning reply for another partner is refused at start, as the log
// says, and the phone says in one line, in the user's language, that the
// provider's settings could not be taken; a reply for this phone is taken
// and nothing is said.
TEST_F(WiredProgramWithLog, ARefusedProvisioningReplyIsSaidInOneLine) {
  fd::test::ProvisioningServer server;
  const std::string base = server.Start(m_dir.path() + "/prov");
  ASSERT_FALSE(base.empty());
  for (const auto& [name, partner] : {std::pair<const char*, int>{"other", 9}, {"ours", 7}}) {
    const int id = partner;
    server.Serve(name, fd::test::EncipheredStore(
                           [id](fd::TMyRegistry& r) {
                             ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
                             r.WriteInteger("PartnerID", id);
                             r.CloseKey();
                             fd::test::Put(r, "\\Accounts\\Account_0\\", "DisplayName", "Provisioned");
                           },
                           m_dir.path()));
  }
  struct Case {
    const char* reply;
    int lcid;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"other", 1033, {"The settings from your provider could not be taken."}},
      {"other", 1031, {"Die Einstellungen Ihres Anbieters konnten nicht übernommen werden."}},
      {"ours", 1033, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " " + std::to_string(c.lcid));
    m_program.reset();
    const size_t logged = m_log.Lines().size();
    test::MessageCatcher boxes("program_provisioning");
    Start("[\\Brand]\nint PartnerID = 7\n[\\Language]\nint CurrentLCID = " + std::to_string(c.lcid) +
          "\n[\\AutoProvisioning]\nbool Enabled = true\nbinary FetchURLs = text:\"" + base + "/" + c.reply +
          "\\r\\n\"\n");
    ASSERT_FALSE(HasFatalFailure());
    if (!c.said.empty()) {
      EXPECT_TRUE(TickUntil([&] { return !boxes.Texts().empty(); }, 10000));
    } else {
      test::WaitFor([] { return false; }, 300);  // nothing comes
    }
    EXPECT_EQ(boxes.Texts(), c.said);
    const std::vector<std::string> lines = m_log.Lines();
    const auto inThisRun = [&](const std::string& text) {
      return std::any_of(lines.begin() + std::ptrdiff_t(std::min(logged, lines.size())), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(inThisRun("ImportConfigFromWeb - WRONG PARTNERID"), !c.said.empty());
    EXPECT_EQ(inThisRun("ImportConfigFromWeb - SUCCESS"), c.said.empty());
    EXPECT_EQ(Wiring().Accounts()->GetAccount(0)->Settings().displayName == "Provisioned", c.said.empty());
  }
}

// The channels to other programs trace into the program's log under
// IPCLOG: a request larger than the programming interface's channel takes
// is dropped, and the log says so.
TEST_F(WiredProgramWithLog, AnOversizedRequestToAChannelLeavesAnIpcLogLine) {
  Start();
  const std::vector<uint8_t> request(8192, 'x');
  uint8_t answer[4] = {};
  EXPECT_FALSE(fd::SendIpcRequest(en::kSdkRequestChannel, request.data(), uint32_t(request.size()), answer,
                                  sizeof answer, 1000));
  const std::string line = std::string("IPCLOG - ") + en::kSdkRequestChannel + " REQUEST TOO LARGE";
  EXPECT_TRUE(test::WaitFor([&] { return m_log.Contains(line); })) << line;
}

// A provider's search and replace (\ProjectSpecial\) rewrite the address
// an INFO names, ignoring case, before the call's video call goes there;
// without them the address stands as sent (and is refused here, being
// outside the caller's domain).
TEST_F(WiredProgramWithLog, AProvidersSearchAndReplaceRewriteTheAddressAnInfoStarts) {
  const std::string sent = "sip:cam7@video-gw.example.test";
  struct Case {
    std::string settings;
    std::string said;    // the address the log names
    std::string called;  // the video call's target; empty: none
  };
  const Case cases[] = {
      {"[\\ProjectSpecial]\nstring SipInfoMsgSearchStr = \"@VIDEO-GW.\"\nstring SipInfoMsgReplaceStr = \"@\"\n",
       "sip:cam7@example.test", "sip:cam7@example.test"},
      {"", sent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    m_program.reset();
    Start("[\\System]\nbool Remember_AA = true\nbool State_AA = true\nbool AllowInfoVideoCall = true\n" + c.settings);
    ASSERT_FALSE(HasFatalFailure());
    void* call = m_fake->AddIncomingCall(Wiring().Accounts()->GetAccount(0)->Handle(), "Ann (sip:ann@example.test)");
    ASSERT_NO_FATAL_FAILURE(AnswerIncoming(call));
    m_fake->ClearJournal();
    m_fake->SetInfoBody(call, "<info><sipUri value=\"" + sent + "\"/></info>");
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INFO, call));
    const std::string line = "SPECIAL CALL: \"" + c.said + "\"";
    EXPECT_TRUE(TickUntil([&] { return m_log.Contains(line); })) << line;
    for (int i = 0; i < 3; ++i) Tick();
    EXPECT_EQ(LastCallTarget(), c.called);
    EXPECT_EQ(Wiring().Lines()->FindCallByLine(1)->GetSpecialHandle() != nullptr, !c.called.empty());
  }
}

// The provisioning request carries the language the phone runs in, taken
// from the desktop's locale while the user has chosen none: kept in the
// settings, so the next start and a reply that reloads them carry it too.
TEST_F(WiredProgramWithLog, TheProvisioningRequestCarriesTheLanguageThePhoneRunsIn) {
  fd::test::ProvisioningServer server;
  const std::string base = server.Start(m_dir.path() + "/prov");
  ASSERT_FALSE(base.empty());
  server.Serve("ours", fd::test::EncipheredStore(
                           [](fd::TMyRegistry& r) {
                             ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
                             r.WriteInteger("PartnerID", 7);
                             r.CloseKey();
                             fd::test::Put(r, "\\Accounts\\Account_0\\", "DisplayName", "Provisioned");
                           },
                           m_dir.path()));
  const auto askedLcid = [&] {
    const std::string query = test::ReadText(m_dir.path() + "/prov/www/last-query");
    const size_t at = query.find("lang=");
    if (at == std::string::npos) return std::string("no lang= in \"" + query + "\"");
    const std::string value = QUrl::fromPercentEncoding(QByteArray::fromStdString(query.substr(at + 5))).toStdString();
    return fd::BlowfishDecryptString(value, "", "lcid-salt");
  };
  struct Case {
    QLocale locale;
    std::string lcid;
  } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), "1033"},
               {QLocale(QLocale::German, QLocale::Germany), "1031"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lcid);
    m_program.reset();
    m_locale = c.locale;
    std::filesystem::remove(m_dir.path() + "/prov/www/last-query");
    Start("[\\Brand]\nint PartnerID = 7\n[\\WebApp]\nstring ParamSalt = \"lcid-salt\"\n"
          "[\\AutoProvisioning]\nbool Enabled = true\nbinary FetchURLs = text:\"" +
          base + "/ours?lang=%%lcid%%\\r\\n\"\n");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(askedLcid(), c.lcid);
    EXPECT_EQ(Wiring().Accounts()->GetAccount(0)->Settings().displayName, "Provisioned");
    EXPECT_EQ(std::to_string(Wiring().Form().Settings()->Vars.CurrentLCID), c.lcid);
    // The next start asks in the same language, from the saved settings.
    std::filesystem::remove(m_dir.path() + "/prov/www/last-query");
    m_locale = QLocale::c();
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(askedLcid(), c.lcid);
    m_program.reset();
    std::filesystem::remove(SaveFile());
  }
}

TEST_F(WiredProgram, CallsContactsAndBannedNumbersReachBothWindowsAndSurviveARestart) {
  const std::string history = "[\\System]\nbool CallHistoryEnabled = true\n";
  Start(history);
  const int64_t before = m_clock.nowMs();
  TalkTo("0301234", 3);
  // The ticks until the call counts as connected and as ended vary with the
  // machine's load; the record cannot hold more than the clock moved.
  const double moved = double(m_clock.nowMs() - before) / 1000;
  const std::string dialled = LastCallTarget();  // by the dialling rules
  // The phone window's tree and the history window's table have the call.
  TPhoneLists* lists = Window().Lists();
  ASSERT_EQ(lists->TreeCallHistory->topLevelItemCount(), 1);
  // The history window is made when first shown.
  EXPECT_EQ(Wiring().HistoryWindow(), nullptr);
  en::TEngineDatasets& data = Engine().Datasets();
  ASSERT_EQ(data.CallHistory().RecordCount(), 1);
  EXPECT_EQ(data.CallHistory().Text(0, "CallType"), "OUTGOING");
  EXPECT_EQ(data.CallHistory().Text(0, "ID").toStdString(), fd::GuidToString(Engine().CallHistory().GetItemAt(0)->ID));
  // Three seconds talked, and the ticks until the call counted as connected.
  EXPECT_GE(data.CallHistory().Value(0, "Duration").toDouble() * 86400, 2.9);
  EXPECT_LE(data.CallHistory().Value(0, "Duration").toDouble() * 86400, moved + 0.01);
  const QString remote = data.CallHistory().Text(0, "RemoteParty");

  // The tray's entry opens the calls; calling back dials the number again.
  QAction* show = Wiring().Form().findChild<QAction*>("Action_ShowCallHistory");
  ASSERT_TRUE(show->isEnabled());
  show->trigger();
  TfrmCallHistoryContacts* h = Wiring().HistoryWindow();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->isVisible());
  EXPECT_EQ(h->PageControl->currentWidget(), h->TabSheetCallHistory);
  // The call made before the window existed is in it.
  ASSERT_EQ(h->GridCallHistory->model()->rowCount(), 1);
  EXPECT_EQ(h->FocusedCall(), 0);
  h->DialFocusedCall();
  for (int i = 0; i < 6; ++i) Tick();
  EXPECT_EQ(remote, "0301234");
  EXPECT_EQ(LastCallTarget(), dialled);
  HangUp();
  EXPECT_EQ(lists->TreeCallHistory->topLevelItemCount(), 2);
  // F3 in the phone window: the contacts page.
  QTest::keyClick(&Window(), Qt::Key_F3);
  EXPECT_EQ(h->PageControl->currentWidget(), h->TabSheetContacts);
  h->close();

  // A contact of each window.
  lists->AddContact();
  ASSERT_EQ(lists->Editors().size(), 1u);
  lists->Editors()[0]->SetLastName("Baker");
  lists->Editors()[0]->SetPhoneMobile("0171 1");
  lists->Editors()[0]->btnOK->click();
  data.Contacts().Append({{"strLastName", "Carter"}, {"strPhone1", "0302"}});

  // Banned numbers: one change, both windows; taken off by value.
  Engine().BannedList().insert("0309999");
  Engine().BannedList().insert("0308888");
  Engine().Windows()->RefreshBannedLists();
  EXPECT_EQ(Wiring().BannedDialog(), nullptr);
  // The phone window's menu shows the banned numbers: the dialog made now
  // has both.
  Window().MenuCommand(6);
  TfrmSpecials* dialog = Wiring().BannedDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  ASSERT_EQ(dialog->TreeBanned->topLevelItemCount(), 2);
  ASSERT_EQ(h->ListViewBanned->topLevelItemCount(), 2);
  dialog->TreeBanned->setCurrentItem(dialog->TreeBanned->topLevelItem(1));
  QTest::mouseClick(dialog->btnDelete, Qt::LeftButton);
  EXPECT_EQ(Engine().BannedList(), std::set<std::string>{"0308888"});
  ASSERT_EQ(h->ListViewBanned->topLevelItemCount(), 1);
  EXPECT_EQ(h->ListViewBanned->topLevelItem(0)->text(0), "0308888");
  h->ListViewBanned->setCurrentItem(h->ListViewBanned->topLevelItem(0));
  QTest::mouseClick(h->btnDeleteBanned, Qt::LeftButton);
  EXPECT_TRUE(Engine().BannedList().empty());
  EXPECT_EQ(dialog->TreeBanned->topLevelItemCount(), 0);
  Engine().BannedList().insert("0307777");

  Exit();
  // Everything again after a restart.
  Restart();
  lists = Window().Lists();
  EXPECT_EQ(lists->TreeCallHistory->topLevelItemCount(), 2);
  ASSERT_EQ(Engine().Datasets().CallHistory().RecordCount(), 2);
  EXPECT_EQ(Engine().Datasets().CallHistory().Text(0, "RemoteParty"), remote);
  ASSERT_EQ(Engine().PhoneContacts().Count(), 1);
  EXPECT_EQ(Engine().PhoneContacts().GetItem(fd::ContactKeyByIndex(0))->PhoneMobile, "0171 1");
  ASSERT_EQ(Engine().Datasets().Contacts().RecordCount(), 1);
  EXPECT_EQ(Engine().Datasets().Contacts().Text(0, "strDesignation"), "Carter");
  EXPECT_EQ(Engine().BannedList(), std::set<std::string>{"0307777"});
  EXPECT_EQ(Wiring().HistoryWindow(), nullptr);
  Wiring().Form().findChild<QAction*>("Action_ShowCallHistory")->trigger();
  ASSERT_NE(Wiring().HistoryWindow(), nullptr);
  EXPECT_EQ(Wiring().HistoryWindow()->ListViewBanned->topLevelItemCount(), 1);
  EXPECT_EQ(Wiring().HistoryWindow()->GridCallHistory->model()->rowCount(), 2);
}

// A call is on disk as soon as it has ended, not only once the program
// ends: a kill right then loses nothing. The history keeps its newest
// calls up to \System\CallHistoryMaxItems, at start as after each call.
TEST_F(WiredProgram, AnEndedCallIsOnDiskAtOnceAndTheHistoryKeepsItsNewestCalls) {
  const std::string history = "[\\System]\nbool CallHistoryEnabled = true\nint CallHistoryMaxItems = 2\n";
  const std::string home = m_dir.path() + "/home/";
  // A file from a longer history: the two newest of its three calls stay.
  {
    fd::TMyCallHistoryList old(home + "Recording/");
    for (const char* party : {"old1", "old2", "old3"}) {
      fd::TMyCallHistoryListItem* item = old.Add();
      item->ID = fd::NewGuid();
      item->Slot = 0;
      item->CreatedTime = fd::NowDateTime() - 1;
      item->RemoteParty = party;
    }
    ASSERT_TRUE(old.SaveToFile(home + "callhistory.xml"));
  }
  Start(history);
  ASSERT_EQ(Engine().CallHistoryFile(), home + "callhistory.xml");
  const auto parties = [](const fd::TMyCallHistoryList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.GetItemAt(i)->RemoteParty.toStdString());
    return out;
  };
  const auto onDisk = [&] {
    fd::TMyCallHistoryList read(home + "Recording/");
    return read.LoadFromFile(Engine().CallHistoryFile()) ? parties(read) : std::vector<std::string>{};
  };
  // The files are written off the program's thread: on disk a moment later.
  const auto becomes = [&](const std::vector<std::string>& want) {
    return test::WaitFor([&] { return onDisk() == want; }, 10000);
  };
  EXPECT_EQ(parties(Engine().CallHistory()), (std::vector<std::string>{"old2", "old3"}));
  EXPECT_EQ(Window().Lists()->TreeCallHistory->topLevelItemCount(), 2);

  // Hung up: the call goes to the file without waiting for a tick.
  TalkTo("0301234", 1);
  EXPECT_EQ(parties(Engine().CallHistory()), (std::vector<std::string>{"old3", "0301234"}));
  EXPECT_TRUE(becomes({"old3", "0301234"})) << "on disk: " << testing::PrintToString(onDisk());
  EXPECT_EQ(Window().Lists()->TreeCallHistory->topLevelItemCount(), 2);
  // A call right after it is written a moment later, with any others.
  TalkTo("0305678", 1);
  for (int i = 0; i < 60; ++i) Tick();
  EXPECT_TRUE(becomes({"0301234", "0305678"})) << "on disk: " << testing::PrintToString(onDisk());
  // The records of the history window went with it.
  const auto recordsOnDisk = [&] {
    fd::TMyCallHistoryList noList("");
    fd::TMyRecordingList noRecordings("");
    en::TEngineDatasets read(noList, noRecordings, "");
    return read.LoadCallHistory(Engine().DatasetFile(".kch")) ? read.CallHistory().RecordCount() : -1;
  };
  EXPECT_TRUE(test::WaitFor([&] { return recordsOnDisk() == 2; }, 10000));

  // Killed: the program goes without its way out; whatever its teardown
  // may write is put back as the disk was.
  const std::string file = Engine().CallHistoryFile(), kch = Engine().DatasetFile(".kch");
  ASSERT_TRUE(std::filesystem::exists(file) && std::filesystem::exists(kch));
  const std::string killed = m_dir.path() + "/killed";
  std::filesystem::create_directories(killed);
  std::filesystem::copy_file(file, killed + "/callhistory.xml");
  std::filesystem::copy_file(kch, killed + "/records.kch");
  m_program.reset();
  std::filesystem::copy_file(killed + "/callhistory.xml", file, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(killed + "/records.kch", kch, std::filesystem::copy_options::overwrite_existing);
  Start(history);
  EXPECT_EQ(parties(Engine().CallHistory()), (std::vector<std::string>{"0301234", "0305678"}));
  EXPECT_EQ(Window().Lists()->TreeCallHistory->topLevelItemCount(), 2);
  EXPECT_EQ(Engine().Datasets().CallHistory().RecordCount(), 2);
}

// A history of more calls than the limit keeps its file and its calls'
// voice memos while the history is off: nothing of it is read, trimmed or
// written. With the history on, the start keeps the newest calls, the
// older ones go with their memos, and the shorter file is written soon.
// Temporary files that saves cut short by a kill left go at the start:
// only those of the program's own form, old, and held by no writer.
TEST_F(WiredProgram, TheHistoryOffLeavesItsFileAndMemosAndTheStartClearsLeftoverSaves) {
  namespace fs = std::filesystem;
  const std::string home = m_dir.path() + "/home/";
  const std::string rec = home + "Recording/";
  fs::create_directories(rec);
  constexpr int kCalls = 5010;
  std::vector<std::string> memos;
  {
    fd::TMyCallHistoryList old(rec);
    for (int i = 0; i < kCalls; ++i) {
      fd::TMyCallHistoryListItem* item = old.Add();
      item->ID = fd::NewGuid();
      item->Slot = 0;
      item->CreatedTime = fd::NowDateTime() - 1 + i / 86400.0;
      item->RemoteParty = QString::number(i);
      if (i < 10 || i == kCalls - 1) {
        memos.push_back(item->MediaFile(".cvm"));
        std::ofstream(memos.back()) << "memo";
      }
    }
    ASSERT_TRUE(old.SaveToFile(home + "callhistory.xml"));
  }
  const auto bytesOf = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string file = bytesOf(home + "callhistory.xml");

  // What kills left behind, and what is no leftover of ours to remove.
  const auto leftover = [](const std::string& path, std::chrono::minutes age) {
    std::ofstream(path) << "part of a save";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  };
  const std::string stale = leftover(home + "callhistory.xml.tmp-Ab12Cd", std::chrono::minutes(10));
  const std::string staleMemo = leftover(rec + "memo.cvm.tmp-Zz99Yy", std::chrono::minutes(10));
  const std::string fresh = leftover(home + "contacts.xml.tmp-Fr3sh1", std::chrono::minutes(0));
  const std::string locked = leftover(home + "recordings.xml.tmp-L0cked", std::chrono::minutes(10));
  const std::string notOurs = leftover(home + "notes.tmp-1", std::chrono::minutes(10));
  const int writer = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);  // another instance's save under way
  const auto unlock = qScopeGuard([writer] { ::close(writer); });

  const std::string off = "[\\System]\nbool CallHistoryEnabled = false\n";
  Start(off);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(staleMemo));
  for (const std::string& kept : {fresh, locked, notOurs}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_EQ(Engine().CallHistory().Count(), 0);
  TalkTo("0301234", 1);
  Exit();
  EXPECT_TRUE(bytesOf(home + "callhistory.xml") == file) << "the history file changed";
  for (const std::string& memo : memos) EXPECT_TRUE(fs::exists(memo)) << memo;

  Start("[\\System]\nbool CallHistoryEnabled = true\n");
  ASSERT_EQ(Engine().CallHistory().Count(), fd::kDefaultCallHistoryMaxItems);
  EXPECT_EQ(Engine().CallHistory().GetItemAt(0)->RemoteParty, "10");
  for (size_t i = 0; i < memos.size(); ++i) EXPECT_EQ(fs::exists(memos[i]), i + 1 == memos.size()) << memos[i];
  // The shorter file is on disk after a few ticks, with no call made.
  const auto onDisk = [&] {
    fd::TMyCallHistoryList read(rec);
    return read.LoadFromFile(home + "callhistory.xml") ? read.Count() : -1;
  };
  EXPECT_TRUE(TickUntil([&] { return onDisk() == fd::kDefaultCallHistoryMaxItems; }, 20000))
      << onDisk() << " calls on disk";
}

TEST_F(WiredProgram, WithoutTheHistoryTheCallRecordsAreNotKeptButTheContactsAre) {
  const std::string noHistory = "[\\System]\nbool CallHistoryEnabled = false\n";
  Start(noHistory);
  TalkTo("0301234", 1);
  Engine().Datasets().Contacts().Append({{"strLastName", "Carter"}});
  EXPECT_EQ(Engine().Datasets().CallHistory().RecordCount(), 1);
  // The tray's menu has no call history.
  Wiring().Form().PopupMenuTrayPopup();
  EXPECT_FALSE(Wiring().Form().findChild<QAction*>("Action_ShowCallHistory")->isVisible());
  Exit();
  Start(noHistory);
  EXPECT_EQ(Engine().Datasets().CallHistory().RecordCount(), 0);
  EXPECT_EQ(Engine().Datasets().Contacts().RecordCount(), 1);
  // Clear list from the Calls menu: the tree and the list are empty.
  TalkTo("0301234", 1);
  ASSERT_EQ(Window().Lists()->TreeCallHistory->topLevelItemCount(), 1);
  Window().MenuCommand(18);
  EXPECT_EQ(Window().Lists()->TreeCallHistory->topLevelItemCount(), 0);
  EXPECT_EQ(Engine().CallHistory().Count(), 0);
}

// Another program's terminate order waits 100 ms; a custom login shown
// then is cancelled with its cancel ending the program, else the program
// is asked to end.
TEST_F(WiredProgram, TheDeferredTerminateCancelsAShownLoginOrEndsTheProgram) {
  for (const bool login : {true, false}) {
    SCOPED_TRACE(login ? "custom login shown" : "no custom login");
    StartEngine(login ? "[\\Accounts\\CustomLogin]\nbool Enabled = true\nint AccountIndex = 0\n"
                        "bool RequireUsername = false\nbool RequirePassword = true\nbool TerminateOnCancel = false\n"
                      : "");
    if (login) {
      ASSERT_TRUE(test::WaitFor(
          [&] {
            Tick();
            TfrmCustomLogin* dialog = Window().findChild<TfrmCustomLogin*>();
            return dialog != nullptr && dialog->isVisible();
          }))
          << "no custom login";
    }
    ASSERT_TRUE(EndsTheProgram([&] {
      Engine().StartTerminateHelper();
      EXPECT_TRUE(Engine().TerminateHelperPending());
      EXPECT_EQ(Engine().RunState(), en::ersRunning);
    }))
        << "the program did not end";
    m_program.reset();
  }
}

// A reload of the browser configuration reaches the Dialogic link (its
// datagram port) and the monitor sleeper after the current event.
TEST_F(WiredProgram, ABrowserConfigReloadReachesTheDialogicLinkAndTheMonitorSleeper) {
  Start();
  const auto* sleeper = static_cast<const en::TMonitorSleeper*>(Engine().MonitorSleeper());
  ASSERT_NE(sleeper, nullptr);
  const std::string folder = fd::GetDataFolders().back();
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "browser.ini") << "[UDP]\nEnabled=1\nLocalPort=5123\n[Monitor]\nSleepTimeOutMinutes=7\n";
  Engine().ReloadBrowserConfig();
  EXPECT_NE(sleeper->TimeOutSeconds(), 7 * 60);
  ASSERT_TRUE(test::WaitFor([&] { return sleeper->TimeOutSeconds() == 7 * 60; }));
  const std::vector<std::string> ports = m_fake->CallsOf("sipSetApplicationPort");
  ASSERT_FALSE(ports.empty());
  EXPECT_NE(ports.back().find("5123"), std::string::npos) << ports.back();
  std::filesystem::remove(folder + "browser.ini");
}

// text as a Python string literal.
std::string PythonString(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

// A local poll server: every request is printed (its path) and answered
// with status and body; the body may name the server's own port as %d.
// Gives the port, empty when the server did not start.
std::string StartPollServer(QProcess& server, const std::string& folder, int status, const std::string& body) {
  const std::string script = folder + "/poll.py";
  std::ofstream(script)
      << "import http.server\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        print(self.path, flush=True)\n"
         "        text = " +
             PythonString(body) +
             "\n"
             "        body = (text % self.server.server_address[1] if '%d' in text else text).encode()\n"
             "        self.send_response(" +
             std::to_string(status) +
             ")\n"
             "        self.send_header('Content-Length', str(len(body)))\n"
             "        self.end_headers()\n"
             "        self.wfile.write(body)\n"
             "    def log_message(self, *a):\n"
             "        pass\n"
             "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
             "print(s.server_address[1], flush=True)\n"
             "s.serve_forever()\n";
  return fd::test::StartPortServer(server, {QString::fromStdString(script)});
}

// The settings of a keep-alive poll every minute (the shortest interval) at
// the local server's path.
std::string PollSettings(const std::string& port, const std::string& path, const std::string& more = "") {
  return "[\\AutoProvisioning]\nbool KeepAlivePollActivated = true\nint KeepAlivePollTimerSeconds = 60\n" + more +
         "string KeepAlivePollFetchURL = \"http://127.0.0.1:" + port + path + "\"\n";
}

// The provider's keep-alive poll, as the program runs it against a local
// server: the reply "0" ends the phone.
TEST_F(WiredProgram, TheKeepAlivePollsEndReplyEndsThePhone) {
  QProcess server;
  const std::string port = StartPollServer(server, m_dir.path(), 200, " 0\n");
  ASSERT_FALSE(port.empty());
  StartEngine(PollSettings(port, "/poll?u=%%userid%%"));
  bool closed = false, asked = false;
  QObject::connect(&Wiring().Form(), &TfrmKestroMain::FormClosed, [&] { closed = true; });
  QObject::connect(&Engine(), &en::TPhoneEngine::OnRequestAppTerminate, [&] { asked = true; });
  // The clock moves until the poll asked for the end; then the program's
  // own timers run the end.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        if (!asked)
          Tick(2000);
        else if (!closed && Engine().RunState() != en::ersRunning && Engine().RunState() != en::ersShutdownDone)
          Tick();
        else
          QApplication::processEvents();
        return closed;
      }))
      << "the poll did not end the phone";
  m_program.reset();
  server.kill();
  server.waitForFinished(5000);
}

// A poll that only meets errors: at the error limit the user is told
// (language text 15) and the phone ends; no poll goes out after that.
TEST_F(WiredProgram, TheKeepAlivePollsErrorsUpToTheLimitEndThePhoneAfterItsMessage) {
  QProcess server;
  const std::string port = StartPollServer(server, m_dir.path(), 503, "");
  ASSERT_FALSE(port.empty());
  StartEngine(PollSettings(port, "/poll", "int MaxErrorCount = 2\n"));
  bool closed = false;
  QObject::connect(&Wiring().Form(), &TfrmKestroMain::FormClosed, [&] { closed = true; });
  // The message box runs its own loop: a timer reads and closes it.
  QString message;
  QTimer answer;
  answer.setInterval(10);
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* form = qobject_cast<TMessageForm*>(QApplication::activeModalWidget());
    if (form == nullptr || !form->isVisible()) return;
    message = form->Message->text();
    form->reject();
  });
  answer.start();
  ASSERT_TRUE(test::WaitFor(
      [&] {
        if (message.isEmpty())
          Tick(2000);
        else if (!closed && Engine().RunState() != en::ersShutdownDone)
          Tick();
        else
          QApplication::processEvents();
        return closed;
      },
      30000))
      << "the errors did not end the phone";
  EXPECT_EQ(message.toStdString(), fd::GetLangStr(15));
  m_program.reset();
  server.kill();
  server.waitForFinished(5000);
  int asked = 0;
  for (const QByteArray& line : server.readAllStandardOutput().split('\n')) asked += line.startsWith("/poll");
  EXPECT_EQ(asked, 2) << "one poll for each error up to the limit, none after it";
}

// A restart order of the poll: the restart helper beside the program is
// started once with this process to wait for, the order's address is
// asked, the message id is kept and the program ends.
TEST_F(WiredProgram, TheKeepAlivePollsRestartOrderRestartsThroughTheHelper) {
  const std::string helper = m_dir.path() + "/prog/vostrin";
  std::ofstream(helper) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/restarted\"\n";
  ::chmod(helper.c_str(), 0755);
  QProcess server;
  const std::string port = StartPollServer(server, m_dir.path(), 200, "2,17,http://127.0.0.1:%d/note");
  ASSERT_FALSE(port.empty());
  StartEngine(PollSettings(port, "/poll"));
  // The poll's own order ends it: nothing to do but run the clock.
  ASSERT_TRUE(EndsTheProgram([] {}, 2000, 20000)) << "the restart order did not end the phone";
  EXPECT_EQ(Wiring().Form().Settings()->Vars.KeepAlivePoll.LastPollMsgID, "17");
  m_program.reset();
  ASSERT_TRUE(test::WaitFor([&] { return std::filesystem::exists(m_dir.path() + "/prog/restarted"); }));
  std::ifstream in(m_dir.path() + "/prog/restarted");
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args.rfind("/restart|/pid=" + std::to_string(getpid()) + "|/exe=", 0), 0u) << args;
  std::string requests;
  test::WaitFor(
      [&] {
        requests += server.readAllStandardOutput().toStdString();
        return requests.find("/note") != std::string::npos;
      },
      10000);
  EXPECT_NE(requests.find("/poll"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/note"), std::string::npos) << requests;
  server.kill();
  server.waitForFinished(5000);
}

// ---- The network going away and coming back -----------------------------

// While the host has no way out the phone window says so, whatever the
// library believes; a call survives the network's return on its address;
// a new address ends the call with the failed-call text, and the account
// registers again on a new binding.
TEST_F(WiredProgram, TheWindowFollowsTheNetworkAndANewAddressRegistersAnew) {
  Start();
  auto* status = Window().findChild<QLabel*>("lblDisplayStatus");
  ASSERT_NE(status, nullptr);
  const QString noNetwork = LangText("Phone", "strAccountNoNetwork");
  ASSERT_FALSE(noNetwork.isEmpty());
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  void* call = CallOnLine1();
  m_network.Set(en::test::FakeNetworkControl::Down());
  EXPECT_TRUE(Engine().NetworkAway());
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(status->text(), noNetwork);
  for (int i = 0; i < 100; ++i) Tick();
  m_network.Set(en::test::FakeNetworkControl::Up());
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_NE(status->text(), noNetwork);
  ASSERT_NE(Wiring().Lines()->FindCallByLine(1), nullptr) << "the call went on";
  EXPECT_EQ(CallOnLine1(), call);
  EXPECT_EQ(Wiring().Lines()->FindCallByLine(1)->GetState(), en::mlcsConnected);
  EXPECT_EQ(m_fake->CallsOf("sipShutdown").size(), 0u) << "nothing was rebuilt";

  // The address the binding was made on goes: the call ends, the window
  // tells why, and a new binding registers.
  const size_t registersBefore = m_fake->CallsOf("sipRegisterAccount").size();
  m_network.Set(en::test::FakeNetworkControl::Up("192.0.2.20"));
  bool told = false;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Tick();
        told = told || Window().findChild<QLabel*>("lblDisplayMain")->text().toStdString() == fd::GetLangStr(13);
        return Engine().RunState() == en::ersRunning && Wiring().Accounts() &&
               Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered &&
               Wiring().Lines()->GetCallCount() == 0;
      }))
      << "no new registration";
  EXPECT_TRUE(told) << "the window did not say the call failed";
  EXPECT_GT(m_fake->CallsOf("sipRegisterAccount").size(), registersBefore);
  EXPECT_EQ(status->text(), LangText("Phone", "strAccountLoggedIn"));
}

// The network goes under a call and does not come back in the call's time:
// the call ends, the window says it failed and that there is no network,
// and the phone stays up; once the network is back the window says the
// account is logged in again.
TEST_F(WiredProgram, ACallThatWaitsTooLongForTheNetworkEndsAndTheWindowSaysWhy) {
  Start();
  auto* status = Window().findChild<QLabel*>("lblDisplayStatus");
  auto* main = Window().findChild<QLabel*>("lblDisplayMain");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(main, nullptr);
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  m_network.Set(en::test::FakeNetworkControl::Down());
  const int64_t gone = m_clock.nowMs();
  bool told = false;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Tick(500);
        told = told || main->text().toStdString() == fd::GetLangStr(13);
        return Wiring().Lines()->GetCallCount() == 0;
      }))
      << "the call did not end";
  EXPECT_GE(m_clock.nowMs() - gone, en::TPhoneEngine::kCallsWaitForNetworkMs);
  EXPECT_TRUE(told) << "the window did not say the call failed";
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(status->text(), LangText("Phone", "strAccountNoNetwork"));
  EXPECT_EQ(Engine().RunState(), en::ersRunning);
  m_network.Set(en::test::FakeNetworkControl::Up());
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(status->text(), LangText("Phone", "strAccountLoggedIn"));
}

// ---- Ending the program while a part shows a message or dialog ----

// The message or dialog one kind of part shows while the phone runs, and
// how it comes to show it.
struct ShownAtTheEnd {
  const char* kind;
  std::string settings;
  // Asks the part to show it (once; the engine ticks on meanwhile).
  std::function<void()> show;
  // What shows, once it is visible; null until then.
  std::function<QWidget*()> shown;
  // show waits for this (the program's own work at start done); empty:
  // nothing to wait for.
  std::function<bool()> ready = {};
};

// The program's message box showing text, if one does.
QWidget* MessageShowing(const std::string& text) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<TMessageForm*>(w);
        box && box->isVisible() && box->Message->text().toStdString() == text)
      return box;
  return nullptr;
}

class EndWhileShown : public WiredProgram {
 protected:
  // The part shows its message or dialog; the program is ended (as by
  // SIGTERM or the end of the session) and the engine frees its parts; only
  // then does the user close what is still open. All of it from a timer, so
  // it runs alike whether the part waits for the answer in a loop of its
  // own or not. False when a step did not come.
  bool EndsWhileShown(const ShownAtTheEnd& c) {
    SCOPED_TRACE(c.kind);
    StartEngine(c.settings);
    enum { kShowing, kEnding, kClosing, kDone } phase = kShowing;
    bool closed = false;
    QObject::connect(&Wiring().Form(), &TfrmKestroMain::FormClosed, [&] { closed = true; });
    QPointer<QWidget> open;
    bool asked = false;
    QTimer driver;
    driver.setInterval(10);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      m_clock.advance(100);
      switch (phase) {
        case kShowing:
          if (Engine().RunState() == en::ersRunning) Engine().EngineRunTimerTimer();
          if (!asked && (!c.ready || c.ready())) {
            asked = true;
            // From a timer of its own: a part that waits in a loop of its
            // own must not hold the driver up.
            QTimer::singleShot(0, [&] { c.show(); });
          }
          if (QWidget* w = c.shown()) {
            open = w;
            Wiring().Form().EndSession("test");
            phase = kEnding;
          }
          break;
        case kEnding:
          // The engine runs its shutdown on the test's clock, until it is
          // done with its parts and the program has closed.
          if (!closed && Engine().RunState() != en::ersShutdownDone) Engine().EngineRunTimerTimer();
          if (closed) phase = kClosing;
          break;
        case kClosing:
          if (auto* dialog = qobject_cast<QDialog*>(open.data()))
            dialog->reject();
          else if (open)
            open->close();
          phase = kDone;
          break;
        case kDone: break;
      }
    });
    driver.start();
    const bool done = test::WaitFor([&] { return phase == kDone; }, 60000);
    driver.stop();
    // What follows the closed message runs now.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    EXPECT_EQ(Engine().RunState(), en::ersShutdownDone);
    m_program.reset();
    return done;
  }
};

// The keep-alive poll (a part of the engine's) shows that it failed and
// ends the program once the message is closed. The program is ended
// meanwhile and frees the poll: closing the message then must not run the
// poll's code (it did, in freed memory, while the message waited in a loop
// of its own).
TEST_F(EndWhileShown, TheKeepAlivePollsMessage) {
  QProcess server;
  const std::string port = StartPollServer(server, m_dir.path(), 503, "");
  ASSERT_FALSE(port.empty());
  const ShownAtTheEnd c{"the keep-alive poll", PollSettings(port, "/poll", "int MaxErrorCount = 1\n"), [] {},
                        [] { return MessageShowing(fd::GetLangStr(15)); }};
  EXPECT_TRUE(EndsWhileShown(c));
  server.kill();
  server.waitForFinished(5000);
}

// The update control's "up to date" after the user's check (once the run's
// own check at start is done).
TEST_F(EndWhileShown, TheUpdatersPrompt) {
  LogCapture log;
  fd::test::FileServer updates;
  ASSERT_FALSE(updates.port.empty()) << "no update server";
  updates.Put("update.xml", R"(<update updater="0" application="3" active="true"/>)");
  const ShownAtTheEnd c{
      "the updater",
      "[\\Updates]\nbool Enabled = true\nint VersionApplication = 3\nbinary Config = text:\"[URLS]\\r\\nMain=" +
          updates.Url("update.xml") + "\\r\\n\"\n",
      [this] { Engine().AppCommands().CheckForUpdates(true); }, [] { return MessageShowing(fd::GetLangStr(14)); },
      [&log] { return log.Contains("No update: installed 3, offered 3"); }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// The video step says there is no camera to show.
TEST_F(EndWhileShown, TheVideosPrompt) {
  const ShownAtTheEnd c{"the video", "[\\Media\\Video]\nbool VideoEnabled = true\nstring DeviceName = \"\"\n",
                        [this] { Engine().AppCommands().ShowVideoWindow(); },
                        [] { return MessageShowing(LangText("Phone", "strNoVideoDeviceAvailable").toStdString()); }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// The custom login asks for the password; its account goes at the end.
TEST_F(EndWhileShown, TheCustomLogin) {
  const ShownAtTheEnd c{"the custom login",
                        "[\\Accounts\\CustomLogin]\nbool Enabled = true\nint AccountIndex = 0\n"
                        "bool RequireUsername = false\nbool RequirePassword = true\nbool TerminateOnCancel = false\n",
                        [] {},
                        [this]() -> QWidget* {
                          TfrmCustomLogin* login = Window().findChild<TfrmCustomLogin*>();
                          return login && login->isVisible() ? login : nullptr;
                        }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// A short-message service error on the phone window's SMS tab.
TEST_F(EndWhileShown, AnSmsError) {
  const ShownAtTheEnd c{"an SMS error", "", [this] { Window().findChild<TSmsTab*>()->SmsError("No answer"); },
                        [] { return MessageShowing("No answer"); }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// The recorder of the announcement wizard (from the settings dialog) says
// that the microphone cannot record; the wizard and its dialog go with the
// program.
TEST_F(EndWhileShown, TheRecordersMessage) {
  EnvGuard mic{qx::kVirtualMicEnv, m_dir.path() + "/no-such-microphone.wav"};
  const ShownAtTheEnd c{"the recorder", "[\\System]\nbool AllowCustomVmAnnouncements = true\n",
                        [this] {
                          TfrmAMAnnouncementWizard* w = AnnouncementWizardAtRecording(Wiring());
                          ASSERT_NE(w, nullptr);
                          w->btnRecord[0]->click();
                        },
                        []() -> QWidget* {
                          TfrmAMAnnouncementWizard* w = TAnnouncementsPage::OpenWizard();
                          for (QWidget* top : QApplication::topLevelWidgets())
                            if (auto* box = qobject_cast<TMessageForm*>(top);
                                box && w && box->isVisible() && box->parentWidget() == w)
                              return box;
                          return nullptr;
                        }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// The settings dialog refuses an account with neither server nor domain;
// its message (and the focus it gives back after it) goes with the dialog.
TEST_F(EndWhileShown, TheSettingsDialogsMessage) {
  const ShownAtTheEnd c{"the settings dialog", "",
                        [this] {
                          Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
                          TfrmSettingsEditor* d = OpenSettingsDialog();
                          ASSERT_NE(d, nullptr);
                          d->findChild<QLineEdit*>("txtAccountProxyServer")->setText(" ");
                          d->findChild<QLineEdit*>("txtAccountDomainRealm")->setText("");
                          d->btnOK->click();
                        },
                        []() -> QWidget* {
                          TfrmSettingsEditor* d = OpenSettingsDialog();
                          for (QWidget* top : QApplication::topLevelWidgets())
                            if (auto* box = qobject_cast<TMessageForm*>(top);
                                box && d && box->isVisible() && box->parentWidget() == d)
                              return box;
                          return nullptr;
                        }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// The set-up wizard (a library's dialog that waits for the user in a loop
// of its own) from the tray.
TEST_F(EndWhileShown, TheSetUpWizard) {
  const ShownAtTheEnd c{"the set-up wizard", "",
                        [this] { Wiring().Form().findChild<QAction*>("Action_RunMixboard")->trigger(); },
                        []() -> QWidget* {
                          for (QWidget* w : QApplication::topLevelWidgets())
                            if (w->objectName() == "frmMixboardMain" && w->isVisible()) return w;
                          return nullptr;
                        }};
  EXPECT_TRUE(EndsWhileShown(c));
}

// Tools > Language > German on an idle phone: the display and the dial
// field speak German at the next tick, not at some later event.
TEST_F(WiredProgram, ALanguageFromThePhonesMenuReachesTheIdleDisplayAtOnce) {
  Start();
  auto* status = Window().findChild<QLabel*>("lblDisplayStatus");
  auto* main = Window().findChild<QLabel*>("lblDisplayMain");
  auto* dial = Window().findChild<QLineEdit*>("ElEdit2");
  ASSERT_TRUE(status && main && dial);
  Window().show();
  for (int i = 0; i < 3; ++i) Tick();
  const int before = Wiring().Form().Settings()->Vars.CurrentLCID;
  const int other = before == 1031 ? 1033 : 1031;
  ASSERT_EQ(status->text(), LangText("Phone", "strAccountLoggedIn"));
  const QString englishStatus = status->text();
  QAction* item = Window().LanguageMenu()->findChild<QAction*>("mnuLanguage_" + QString::number(other));
  ASSERT_NE(item, nullptr);
  item->trigger();
  // The choice is posted to the window, as a click's would be.
  ASSERT_TRUE(test::WaitFor([&] { return int(Wiring().Form().Settings()->Vars.CurrentLCID) == other; }));
  ASSERT_NE(LangText("Phone", "strAccountLoggedIn"), englishStatus);
  // Two ticks of the engine's grid, far below any registration's renewal.
  Tick(25);
  Tick(25);
  EXPECT_EQ(status->text(), LangText("Phone", "strAccountLoggedIn"));
  EXPECT_TRUE(main->text().startsWith(LangText("Phone", "strYourNumberIs"))) << main->text().toStdString();
  EXPECT_EQ(dial->text(), LangText("PhoneAdvanced", "strDialDemand"));
  Wiring().Form().SelectLanguage(before);
}

// F12 does what the record button does: nothing while no call is connected
// (the button is greyed then); a connected call is recorded.
TEST_F(WiredProgram, F12RecordsOnlyAConnectedCallAsTheButtonDoes) {
  Start();
  auto* record = Window().findChild<QPushButton*>("chkRECORD");
  ASSERT_NE(record, nullptr);
  const int before = Engine().Recordings().Count();
  // A call that rings at the far end and never connects.
  Dial("0301234");
  ASSERT_NE(CallOnLine1(), nullptr);
  Tick();
  EXPECT_FALSE(record->isEnabled());
  QTest::keyClick(&Window(), Qt::Key_F12);
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_FALSE(Wiring().PhoneView()->PhoneViewState().recording);
  QTest::keyClick(&Window(), Qt::Key_F12);
  HangUp();
  EXPECT_EQ(Engine().Recordings().Count(), before);
  // Connected, F12 records and stops as the button.
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  QTest::keyClick(&Window(), Qt::Key_F12);
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_TRUE(Wiring().PhoneView()->PhoneViewState().recording);
  QTest::keyClick(&Window(), Qt::Key_F12);
  Tick();
  EXPECT_FALSE(Wiring().PhoneView()->PhoneViewState().recording);
  EXPECT_EQ(Engine().Recordings().Count(), before + 1);
  HangUp();
}

// The Phone menu's switches by their keys, on a connected call: each key
// turns its switch on and off as the button does, and the menu entry's
// check follows. Redial's key calls the last number again.
TEST_F(WiredProgram, ThePhoneMenusKeysToggleTheirSwitchesAndCheckTheirEntries) {
  Start();
  Window().show();
  Window().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Window()));
  ASSERT_NO_FATAL_FAILURE(Connect("0301234"));
  const std::string called = LastCallTarget();
  constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;
  struct Switch {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int menuTag;
    bool TPhoneViewState::*on;
  } const switches[] = {
      {"auto answer", Qt::Key_A, kCtrlShift, 23, &TPhoneViewState::stateAA},
      {"auto conference", Qt::Key_C, kCtrlShift, 24, &TPhoneViewState::stateAC},
      {"do not disturb", Qt::Key_D, kCtrlShift, 25, &TPhoneViewState::stateDND},
      {"mute", Qt::Key_Space, Qt::NoModifier, 26, &TPhoneViewState::stateMute},
      {"loudspeaker", Qt::Key_L, kCtrlShift, 27, &TPhoneViewState::loudspeaker},
      {"record", Qt::Key_F12, Qt::NoModifier, 28, &TPhoneViewState::recording},
  };
  const auto state = [&] { return Wiring().PhoneView()->PhoneViewState(); };
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.name);
    QAction* entry = Window().MenuItem(s.menuTag);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->isCheckable());
    const bool before = state().*s.on;
    for (const bool expected : {!before, before}) {
      QTest::keyClick(&Window(), s.key, s.modifiers);
      EXPECT_TRUE(TickUntil([&] { return state().*s.on == expected && entry->isChecked() == expected; }))
          << "switch " << (state().*s.on) << ", entry " << entry->isChecked() << ", expected " << expected;
    }
  }
  HangUp();
  // Redial: the last number once more.
  const size_t calls = m_fake->CallsOf("sipCreateCall").size();
  QTest::keyClick(&Window(), Qt::Key_R, kCtrlShift);
  EXPECT_TRUE(TickUntil([&] { return CallOnLine1() != nullptr; }));
  EXPECT_GT(m_fake->CallsOf("sipCreateCall").size(), calls);
  EXPECT_EQ(LastCallTarget(), called);
  HangUp();
}

// The shipped settings keep the call history across a restart.
TEST_F(WiredProgram, TheShippedSettingsKeepTheCallHistory) {
  Start();
  TalkTo("0301234", 1);
  ASSERT_EQ(Engine().Datasets().CallHistory().RecordCount(), 1);
  Exit();
  Start();
  EXPECT_EQ(Engine().Datasets().CallHistory().RecordCount(), 1);
  EXPECT_EQ(Window().Lists()->TreeCallHistory->topLevelItemCount(), 1);
}

// Where the desktop shows no tray icon, closing the phone window minimises
// it: the running phone stays on screen. With a tray it hides into it, and
// the tray's hint is shown at the first start only.
TEST_F(WiredProgram, WithoutATrayClosingMinimisesAndTheTraysHintShowsOnce) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    LogCapture log;
    m_trayAvailable = [tray] { return tray; };
    Start();
    EXPECT_EQ(Wiring().Form().TrayReachable(), tray);
    EXPECT_EQ(log.Contains("The tray's hint is shown (once)"), tray);
    EXPECT_EQ(Wiring().Form().Settings()->Vars.TrayBalloonShown, tray);
    Window().show();
    QApplication::processEvents();
    Window().close();
    QApplication::processEvents();
    EXPECT_EQ(Window().isVisible(), !tray);
    if (!tray) {
      EXPECT_TRUE(Window().isMinimized());
    }
    // The phone runs on, registered, either way.
    Tick();
    EXPECT_EQ(Wiring().Accounts()->GetAccount(0)->GetState(), en::masRegistered);
    Exit();
  }
  // Started again on the settings it saved: no hint this time.
  LogCapture log;
  Restart();
  EXPECT_TRUE(Wiring().Form().TrayReachable());
  EXPECT_FALSE(log.Contains("The tray's hint is shown (once)"));
  // The program ends before the log capture does.
  Exit();
}

// F1 and Help > Help open the help page the build renders from the manual
// page, through the desktop's opener; where the desktop has no program
// that shows it, both say so, naming the page's file.
TEST_F(WiredProgram, F1AndHelpOpenTheShippedHelpPage) {
  struct Opener : fd::TDesktopOpener {
    bool Open(const std::string& what) override {
      opened.push_back(what);
      return shown;
    }
    std::vector<std::string> opened;
    bool shown = true;
  } opener;
  fd::SetDesktopOpener(&opener);
  const auto restore = qScopeGuard([] { fd::SetDesktopOpener(nullptr); });
  // The page beside the program, as the build and an installation have it.
  const std::filesystem::path built = std::filesystem::path(QX_RES_KRS_PATH).parent_path() / "help.html";
  ASSERT_TRUE(std::filesystem::exists(built)) << built;
  const std::string page = m_dir.path() + "/prog/help.html";
  std::filesystem::copy_file(built, page);
  const std::string html = test::ReadText(page);
  EXPECT_NE(html.find("<H2>OPTIONS</H2>"), std::string::npos);
  EXPECT_NE(html.find("F12"), std::string::npos) << "the keys of the phone window";
  EXPECT_EQ(html.find("cgi-bin"), std::string::npos);
  Start();
  QTest::keyClick(&Window(), Qt::Key_F1);
  Window().MenuItem(20)->trigger();
  // Both go through the window's and the engine's queues.
  EXPECT_TRUE(TickUntil([&] { return opener.opened.size() >= 2; }));
  EXPECT_EQ(opener.opened, (std::vector<std::string>{page, page}));
  // Nothing was refused on the display.
  EXPECT_FALSE(Window().DisplayMessageShowing());
  EXPECT_EQ(test::ShownMessageBox(), nullptr);

  opener.shown = false;
  const QString said = LangText("Phone", "strNoHelpViewer").arg(QString::fromStdString(page));
  EXPECT_TRUE(said.contains(QString::fromStdString(page)));
  for (const bool key : {true, false}) {
    SCOPED_TRACE(key ? "F1" : "Help > Help");
    if (key) QTest::keyClick(&Window(), Qt::Key_F1);
    else Window().MenuItem(20)->trigger();
    TMessageForm* box = TickUntilMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->Message->text(), said);
    if (key) test::SaveScreenshot(box, "program_no_help_viewer");
    box->DefaultButton->click();
    ASSERT_TRUE(test::WaitFor([] { return test::ShownMessageBox() == nullptr; }));
  }
}

// Links from other programs cannot reach a phone whose runtime folder
// has no room for its sockets (here a file stands where the socket folder
// goes): the program says so with the reason, instead of running on deaf.
TEST_F(WiredProgram, LinksThatCannotReachThePhoneAreSaidWithTheReason) {
  const std::string runtime = m_dir.path() + "/runtime";
  std::filesystem::create_directories(runtime + "/quorix");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  std::filesystem::permissions(runtime + "/quorix", std::filesystem::perms::owner_all);
  { std::ofstream(runtime + "/quorix/ipc") << "not a folder"; }
  fd::test::EnvGuard env("XDG_RUNTIME_DIR", runtime);
  Start();
  TMessageForm* box = TickUntilMessageBox();
  ASSERT_NE(box, nullptr) << "nothing said that links cannot reach the phone";
  const QString text = box->Message->text();
  const QString lead = LangText("Errors", "strLinksUnreachable").section("%s", 0, 0);
  EXPECT_FALSE(lead.isEmpty());
  EXPECT_TRUE(text.startsWith(lead)) << text.toStdString();
  EXPECT_GT(text.size(), lead.size()) << "no reason given";
  test::SaveScreenshot(box, "program_links_unreachable");
  box->DefaultButton->click();
  ASSERT_TRUE(test::WaitFor([] { return test::ShownMessageBox() == nullptr; }));
}

// A sip: link while no account is enabled: not only the display's line
// says so; a message names the address and offers the settings.
TEST_F(WiredProgram, ALinkWithoutAnAccountNamesTheAddressAndOffersTheSettings) {
  TMainFormContext ctx = Context(WriteSettings("[\\Accounts\\Account_0]\nbool Enabled = false\n"));
  ctx.clock = &m_clock;
  m_program = Running(ctx);
  ASSERT_TRUE(m_program);
  Engine().StartEngine();
  Window().show();
  Engine().CallCommands().DialLink("bob@example.test");
  TMessageForm* box = TickUntilMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->Message->text(), LangText("Phone", "strLinkNoAccount").arg("bob@example.test") + "\n\n" +
                                      LangText("Phone", "strLinkOpenSettings"));
  test::SaveScreenshot(box, "program_link_without_account");
  box->findChild<QPushButton*>(MsgButtonInfo(mbYes).name)->click();
  EXPECT_TRUE(TickUntil([&] { return OpenSettingsDialog() != nullptr; }, 5000));
  EXPECT_EQ(Wiring().Lines()->GetCallCount(), 0);
}

namespace {

using test::DarkPalette;
using test::LightPalette;
using test::MeasuredContrast;
using test::MeasuredRowContrast;

}  // namespace

// The phone window under a light and a dark desktop palette, in English
// and German: the display's status and text, a typed number and the dial
// field's request read at 4.5:1 at least, also after the palette changes
// while the phone runs.
TEST_F(WiredProgram, ThePhoneWindowReadsUnderALightAndADarkPalette) {
  const QPalette before = QApplication::palette();
  const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
  QApplication::setPalette(DarkPalette());
  Start();
  Window().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window()));
  for (const char* look : {"dark", "light"}) {
    SCOPED_TRACE(look);
    if (std::string(look) == "light") QApplication::setPalette(LightPalette());
    for (const int lcid : {1033, 1031}) {
      SCOPED_TRACE(lcid);
      Wiring().Form().SelectLanguage(lcid);
      for (int i = 0; i < 3; ++i) Tick();
      QApplication::processEvents();
      const std::string shot = std::string("phone_") + look + (lcid == 1031 ? "_de" : "_en");
      test::SaveScreenshot(&Window(), shot);
      for (const char* name : {"lblDisplayStatus", "lblDisplayMain", "ElEdit2"}) {
        auto* w = Window().findChild<QWidget*>(name);
        ASSERT_NE(w, nullptr) << name;
        EXPECT_GE(MeasuredContrast(w), kReadableContrast) << name;
      }
    }
  }
  // A typed number in the upper field and on the display, under either
  // palette as it changes while the number stands.
  for (char c : std::string("0301234")) QTest::keyClick(&Window(), c);
  Tick();
  auto* number = Window().findChild<QLineEdit*>("ElEdit1");
  ASSERT_EQ(number->text(), "0301234");
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    QApplication::setPalette(dark ? DarkPalette() : LightPalette());
    Tick();
    QApplication::processEvents();
    test::SaveScreenshot(&Window(), std::string("phone_") + (dark ? "dark" : "light") + "_de_number");
    EXPECT_GE(MeasuredContrast(number), kReadableContrast) << "the typed number";
    EXPECT_GE(MeasuredContrast(Window().findChild<QWidget*>("lblDisplayMain")), kReadableContrast);
  }
  Wiring().Form().SelectLanguage(1033);
}

// The windows around the phone under a dark palette: the history's tinted
// rows, the announcement wizard's step names and the settings' page lists
// read at 4.5:1 at least; under the light palette as before.
TEST_F(WiredProgram, TheHistoryTheAnnouncementWizardAndTheSettingsReadUnderADarkPalette) {
  const QPalette before = QApplication::palette();
  const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
  QApplication::setPalette(DarkPalette());
  Start(
      "[\\System]\nbool CallHistoryEnabled = true\nbool AllowCustomVmAnnouncements = true\n"
      "[\\GUI]\nstring CountryIndex = \"de\"\n");
  // One connected call and one that never was.
  TalkTo("0301234", 1);
  Dial("0305678");
  HangUp();
  Wiring().Form().findChild<QAction*>("Action_ShowCallHistory")->trigger();
  TfrmCallHistoryContacts* h = Wiring().HistoryWindow();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(h));
  ASSERT_EQ(h->GridCallHistory->model()->rowCount(), 2);
  // The rows' own colours, not the palette's selection.
  h->GridCallHistory->clearSelection();
  h->GridCallHistory->setCurrentIndex(QModelIndex());

  TfrmAMAnnouncementWizard* w = AnnouncementWizardAtRecording(Wiring());
  ASSERT_NE(w, nullptr);
  TfrmSettingsEditor* d = OpenSettingsDialog();
  ASSERT_NE(d, nullptr);
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const std::string look = dark ? "dark" : "light";
    QApplication::setPalette(dark ? DarkPalette() : LightPalette());
    QApplication::processEvents();
    test::SaveScreenshot(h, "history_" + look);
    for (int row = 0; row < 2; ++row) EXPECT_GE(MeasuredRowContrast(h->GridCallHistory, row), kReadableContrast) << row;
    test::SaveScreenshot(w, "announcement_wizard_" + look);
    EXPECT_GE(MeasuredContrast(w->lblA[0]), kReadableContrast) << "the step's name";
    test::SaveScreenshot(d, "settings_" + look);
    for (const char* list : {"lbAccountPages", "lbGlobalPages"}) {
      auto* pages = d->findChild<QListWidget*>(list);
      ASSERT_NE(pages, nullptr) << list;
      EXPECT_GE(MeasuredContrast(pages), kReadableContrast) << list;
    }
  }
  w->close();
  QApplication::processEvents();
  d->btnCancel->click();
  QApplication::processEvents();
}

}  // namespace
}  // namespace quorix::ui

namespace quorix::ui {
namespace {

// A first start without an account: the user types server, user name and
// password into the settings and presses OK. The new account is active and
// registers; one the user set inactive on purpose stays so.
TEST_F(WiredProgram, ANewAccountTypedIntoTheSettingsBecomesActive) {
  for (const bool chooseInactive : {false, true}) {
    SCOPED_TRACE(chooseInactive ? "inactive chosen" : "as typed");
    TMainFormContext ctx = Context(WriteSettings());
    ctx.clock = &m_clock;
    m_program = Running(ctx);
    ASSERT_TRUE(m_program);
    Engine().StartEngine();
    Tick();
    Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
    TfrmSettingsEditor* d = OpenSettingsDialog();
    ASSERT_NE(d, nullptr);
    auto* active = d->findChild<QComboBox*>("cmbAccountActive");
    ASSERT_EQ(active->currentIndex(), 0);
    if (chooseInactive) {
      active->setCurrentIndex(0);
      emit active->activated(0);
    }
    for (const auto& [name, text] : {std::pair{"txtAccountProxyServer", "127.0.0.1"},
                                     {"txtAccountUsername", "alice"},
                                     {"txtAccountPassword", "secret"}})
      QTest::keyClicks(d->findChild<QLineEdit*>(name), text);
    EXPECT_EQ(active->currentIndex(), chooseInactive ? 0 : 1) << "the choice shows before OK";
    QTest::mouseClick(d->btnOK, Qt::LeftButton);
    ASSERT_EQ(OpenSettingsDialog(), nullptr);
    const auto registered = [&] {
      const auto* account = Wiring().Accounts() ? Wiring().Accounts()->GetAccount(0) : nullptr;
      return account && account->GetState() == en::masRegistered;
    };
    if (chooseInactive) {
      // As many engine ticks as the typed account needs to register.
      for (int i = 0; i < 50; ++i) Tick();
      EXPECT_FALSE(registered());
    } else {
      EXPECT_TRUE(TickUntil(registered));
    }
    Exit();
  }
}

}  // namespace
}  // namespace quorix::ui
