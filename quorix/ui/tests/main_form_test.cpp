// The hidden main form on the offscreen platform: start-up stops, the tray
// menu's rules, the language menu, the engine's four signals and the saves
// at the end. Menu entries are found by their object names.
#include "quorix/ui/main_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/audio_device.h"
#include "platform/library_loader.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/log_window.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/startup.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/dnsmasq_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/linphone_fixture.h"
#include "tests/interop/tone_check.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace fs = std::filesystem;
using fd::test::EnvGuard;
using fd::test::LogCapture;
using fd::test::TempDir;
using test::ReadText;

using test::MessageCatcher;
using test::RunningProgram;
using test::WaitFor;

std::vector<std::string> VisibleItems(QMenu* menu) {
  std::vector<std::string> names;
  for (QAction* a : menu->actions())
    if (a->isVisible() && !a->isSeparator()) names.push_back(a->objectName().toStdString());
  return names;
}

// Where the typed account's server is: kamailio's address and port by
// default; a domain with "Find server by DNS" on and the port box left as
// it stands.
struct TypedServer {
  QString server = qxtest::KamailioRegistrar::kHost;
  uint16_t port = 0;  // 0: the box keeps its default
  bool findByDns = false;
};

// Opens the settings dialog from the tray menu, types an account at the
// kamailio fixture into it as a person does, and presses OK. "Use local IP"
// stays as shipped: the Contact and the media address must name 127.0.0.1,
// where the registrar is reached, all the same.
void TypeAccountIntoTheSettings(TfrmKestroMain& form, const TypedServer& at, const QString& user,
                                const QString& password) {
  form.PopupMenuTrayPopup();
  form.findChild<QAction*>("mnuShowSettings")->trigger();
  TfrmSettingsEditor* dialog = OpenSettingsDialog();
  ASSERT_NE(dialog, nullptr);
  const auto type = [dialog](const char* name, const QString& text) {
    auto* edit = dialog->findChild<QLineEdit*>(name);
    ASSERT_NE(edit, nullptr) << name;
    edit->clear();
    QTest::keyClicks(edit, text);
  };
  dialog->findChild<QComboBox*>("cmbAccountActive")->setCurrentIndex(1);
  type("txtAccountProxyServer", at.server);
  if (at.port != 0) dialog->findChild<QSpinBox*>("spinAccountProxyPort")->setValue(at.port);
  dialog->findChild<QComboBox*>("cmbAccountUseDNS")->setCurrentIndex(at.findByDns ? 1 : 0);
  type("txtAccountDomainRealm", qxtest::KamailioRegistrar::kRealm);
  type("txtAccountUsername", user);
  type("txtAccountPassword", password);
  QTest::mouseClick(dialog->btnOK, Qt::LeftButton);
  EXPECT_EQ(OpenSettingsDialog(), nullptr);
}

void TypeAccountIntoTheSettings(TfrmKestroMain& form, uint16_t port, const QString& user, const QString& password) {
  TypeAccountIntoTheSettings(form, TypedServer{qxtest::KamailioRegistrar::kHost, port, false}, user, password);
}

constexpr double kOurTone = 1000, kBobTone = 700;

// The phone window of a running program in calls with a far end (a baresip
// or a linphonec), read and pressed as a person does: its status line, its
// buttons, and both sides' recordings of the call.
template <class Peer>
class PhoneWindowInCalls {
 public:
  PhoneWindowInCalls(TfrmGUI* window, Peer& bob, std::string speaker)
      : m_w(window), m_bob(bob), m_speaker(std::move(speaker)) {}

  QString status() const { return m_w->findChild<QLabel*>("lblDisplayStatus")->text(); }
  bool waitStatus(const char* name, int ms = 15000) const {
    const QString phrase = QString::fromStdString(fd::GetSpecialLangStr("Phone", name));
    return WaitFor([&] { return status() == phrase; }, ms);
  }
  // baresip's events while the program runs on.
  bool waitEvent(const char* type, size_t n) const {
    return WaitFor([&] { return m_bob.eventCount(type) >= n; }, 15000);
  }
  void click(const char* button) const {
    auto* b = m_w->findChild<QPushButton*>(button);
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Dials target on the keyboard and lifts the receiver.
  void dial(const char* target) const {
    QTest::keyClicks(m_w, target);
    // The engine takes the keys on its own time: the display shows what
    // will be dialled once it has.
    auto* display = m_w->findChild<QLabel*>("lblDisplayMain");
    ASSERT_TRUE(WaitFor([&] { return display->text() == QString(target) + "_"; }, 5000))
        << display->text().toStdString();
    click("btnHookOFF");
  }
  // Since now, each side hears the other's tone (and not its own) for a
  // second at least.
  void talk(const std::string& when) const {
    SCOPED_TRACE(when);
    const qxtest::AudioMarks from = qxtest::audioMarks(m_speaker, m_bob);
    WaitFor([&] { return qxtest::heardBothWays(m_speaker, m_bob, from, kOurTone, kBobTone, 1000); }, 15000);
    qxtest::expectAudioBothWays(m_speaker, m_bob, from, kOurTone, kBobTone, 1000);
  }

 private:
  TfrmGUI* m_w;
  Peer& m_bob;
  std::string m_speaker;
};

class MainFormTest : public test::ProgramFixture {
 protected:
  MainFormTest() : ProgramFixture("qx-ui", MakeNoLibraryLoader("not in the tests"), 500) {}
};

TEST_F(MainFormTest, StartUpStopsWithOrWithoutAMessage) {
  struct Case {
    const char* name;
    // "missing", "garbage", "folder", "oversized", "otherkey", "damaged" or extra store text
    const char* settings;
    const char* resources;  // "" the built package, "garbage" a damaged one, "oversized"
    uint32_t phoneId;
    const char* message;  // "" for a silent stop or a run; "<file>" stands for the file's name
    bool runs;
  };
  const Case cases[] = {
      {"no settings file", "missing", "", 0, "No configuration found!", false},
      {"unreadable settings", "garbage", "", 0,
       "Bad configuration!\n<file>\nit is not an enciphered store file (too short)", false},
      {"settings file is a folder", "folder", "", 0, "Bad configuration!\n<file>\nit is not a regular file", false},
      {"settings past the size limit", "oversized", "", 0,
       "Bad configuration!\n<file>\nit is larger than 16777216 bytes", false},
      {"settings of another store key", "otherkey", "", 0,
       "Bad configuration!\n<file>\nit is enciphered with another store key than this machine's (StoreKeyText in "
       "quorix.conf), or cut short",
       false},
      {"damaged settings", "damaged", "", 0, "Bad configuration!\n<file>\nit is damaged: its check sum does not match",
       false},
      {"damaged package", "", "garbage", 0, "Bad resources!\n<file>", false},
      {"package past the size limit", "", "oversized", 0, "Bad resources!\n<file>", false},
      {"another program name", "[\\Brand]\nstring CheckExeName = \"other.bin\"", "", 0, "", false},
      {"own name in other case", "[\\Brand]\nstring CheckExeName = \"QUORIX\"", "", 0, "", true},
      {"phone id above MaxInstances", "", "", 2, "Phone id 2 is above the allowed number of instances (1).", false},
      {"phone id at MaxInstances", "", "", 1, "", true},
      {"negative MaxInstances", "[\\System]\nint MaxInstances = -1", "", 0,
       "Phone id 0 is above the allowed number of instances (-1).", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(SaveFile());
    std::string settings = m_dir.path() + "/prog/quorix.krg";
    fs::remove_all(settings);
    const std::string kind = c.settings;
    if (kind == "garbage") {
      std::ofstream(settings) << "not a store file";
    } else if (kind == "folder") {
      fs::create_directories(settings);
    } else if (kind == "otherkey") {
      fd::TMyRegistry other;
      ASSERT_TRUE(other.OpenKey("\\System\\", true));
      other.WriteInteger("MaxLines", 2);
      ASSERT_TRUE(fd::SaveRegistryFile(settings, other, "a provider's own key", fd::kStoreFileMarker));
    } else if (kind == "damaged") {
      settings = WriteSettings("");
      std::fstream file(settings, std::ios::in | std::ios::out | std::ios::binary);
      const auto middle = std::streamoff(fs::file_size(settings) / 2);
      file.seekg(middle);
      const char byte = char(file.get() ^ 0xff);
      file.seekp(middle);
      file.put(byte);
    } else if (kind == "oversized") {
      // A real store, grown past the limit: refused before it is read.
      settings = WriteSettings("");
      fs::resize_file(settings, fd::kMaxSettingsFileBytes + 1);
    } else if (kind != "missing") {
      settings = WriteSettings(c.settings);
    }
    const auto settingsSize = fs::is_regular_file(settings) ? fs::file_size(settings) : 0;
    TMainFormContext ctx = Context(settings, c.phoneId);
    if (std::string(c.resources) == "garbage") {
      ctx.resourceFile = m_dir.path() + "/bad.krs";
      std::ofstream(ctx.resourceFile) << "KRS but cut short";
    } else if (std::string(c.resources) == "oversized") {
      ctx.resourceFile = m_dir.path() + "/big.krs";
      fs::copy_file(QX_RES_KRS_PATH, ctx.resourceFile, fs::copy_options::overwrite_existing);
      fs::resize_file(ctx.resourceFile, fd::kMaxResourcePackageBytes + 1);
    }
    std::string expected = c.message;
    if (const size_t at = expected.find("<file>"); at != std::string::npos)
      expected.replace(at, 6, std::string(c.resources).empty() ? settings : ctx.resourceFile);
    fd::CreateListenerList();
    LogCapture log;
    MessageCatcher messages("message");
    {
      TfrmKestroMain form(ctx);
      EXPECT_EQ(form.FormCreate(), c.runs);
      EXPECT_EQ(form.RunFlag(), c.runs);
      auto* start = form.findChild<QTimer*>("AppStartStopTimer");
      ASSERT_NE(start, nullptr);
      EXPECT_EQ(start->isActive(), c.runs);
      if (c.runs) {
        EXPECT_EQ(start->interval(), 0);
      }
      EXPECT_EQ(form.TrayIcon() != nullptr, c.runs);
      if (*c.message) {
        ASSERT_EQ(messages.Texts().size(), 1u);
        EXPECT_EQ(messages.Texts()[0], expected);
        const auto lines = log.Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(expected) != std::string::npos; }));
      } else {
        EXPECT_TRUE(messages.Texts().empty());
      }
    }
    // A stopped start never writes the settings; a run saves them at the end.
    EXPECT_EQ(fs::exists(SaveFile()), c.runs);
    if (settingsSize > 0 && !c.runs) {
      EXPECT_EQ(fs::file_size(settings), settingsSize) << "nothing overwritten";
    }
    if (kind == "folder") {
      EXPECT_TRUE(fs::is_directory(settings));
    }
    fd::FreeListenerList();
  }
}

// The real program with a phone id that is none and no display: the
// reason on stderr and in the log, exit code 2, never a silent end.
TEST(ProgramStart, BadPhoneIdsAreSaidWithoutADisplay) {
  const std::string program = QX_QUORIX_PATH;
  for (const std::string& value : {std::string("-3"), std::string("2147483648"), std::string(120000, '7')}) {
    SCOPED_TRACE(value.substr(0, 12));
    TempDir home("qx-phoneid");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QUORIX_HOME", QString::fromStdString(home.path()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path()));
    QProcess run;
    run.setProcessEnvironment(env);
    run.start(QString::fromStdString(program), {"/MULTIPLE", QString::fromStdString("/PHONEID=" + value), "/LOG"});
    ASSERT_TRUE(qxtest::WaitFinished(run, 30000));
    EXPECT_EQ(run.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.exitCode(), kStartupFaultExit);
    const std::string err = run.readAllStandardError().toStdString();
    EXPECT_NE(err.find("quorix: Bad /PHONEID= value \""), std::string::npos) << err.substr(0, 300);
    EXPECT_LT(err.size(), 1000u) << "a huge value is cut";
    EXPECT_NE(ReadText(home.path() + "/quorix.log").find("ERROR   Main - Bad /PHONEID= value"), std::string::npos);
  }
}

TEST_F(MainFormTest, TrayMenuItemsTextsAndOneSeparatorBeforeExit) {
  auto form = Running();
  QMenu* menu = form->TrayMenu();
  std::vector<std::string> order;
  for (QAction* a : menu->actions()) order.push_back(a->isSeparator() ? "-" : a->objectName().toStdString());
  const std::vector<std::string> expected = {"mnuShowPhone",   "mnuLanguage",        "AudioEinstellungen1",
                                             "mnuShowSettings", "mnuShowLog",         "AnrufHistorie1",
                                             "ActionRunMixboard1", "ActionStartWithWindows1", "mnuExternalTools",
                                             "-",              "mnuAppExit"};
  EXPECT_EQ(order, expected);
  // Texts come from the TrayPopUp section and follow their actions.
  EXPECT_EQ(form->findChild<QAction*>("mnuAppExit")->text(), "Quit");
  EXPECT_EQ(form->findChild<QAction*>("mnuShowPhone")->text(), "Show phone");
  EXPECT_FALSE(form->findChild<QAction*>("mnuShowPhone")->icon().isNull());
  EXPECT_EQ(form->findChild<QAction*>("mnuLanguage")->text(), "Language");
  EXPECT_FALSE(form->BalloonText().isEmpty());
  for (int i = 0; i < 3; ++i) form->ApplyLanguage();
  int separators = 0;
  for (QAction* a : menu->actions()) separators += a->isSeparator() ? 1 : 0;
  EXPECT_EQ(separators, 1);
  EXPECT_TRUE(menu->actions()[menu->actions().indexOf(form->findChild<QAction*>("mnuAppExit")) - 1]->isSeparator());
  // The menu as it opens: its rules run, and it can be looked at. The phone
  // window shows itself at start; a menu opened while it is still being
  // activated would close again, so let that settle first.
  QTest::qWait(300);
  menu->popup(QPoint(0, 0));
  EXPECT_TRUE(test::WaitFor([&] { return menu->isVisible(); }));
  test::SaveScreenshot(menu, "tray_menu");
  menu->hide();
  // The tray icon shows the package's phone icon and the title.
  ASSERT_NE(form->TrayIcon(), nullptr);
  EXPECT_FALSE(form->TrayIcon()->icon().isNull());
  EXPECT_EQ(form->TrayIcon()->toolTip(), "Quorix");
}

TEST_F(MainFormTest, PopupRulesDecideWhatTheTrayMenuShows) {
  struct Case {
    const char* name;
    bool wizard, noGui, callHistory, settings, audio, startWithWindows, language, mixboard;
    int tools;
    std::vector<std::string> visible;
  };
  const std::vector<Case> cases = {
      {"wizard showing: only Exit", true, false, true, true, true, true, true, true, 3, {"mnuAppExit"}},
      {"everything allowed",
       false, false, true, true, true, true, true, true, 2,
       {"mnuShowPhone", "mnuLanguage", "AudioEinstellungen1", "mnuShowSettings", "AnrufHistorie1",
        "ActionRunMixboard1", "ActionStartWithWindows1", "mnuExternalTools", "mnuAppExit"}},
      {"nothing allowed, no GUI", false, true, false, false, false, false, false, false, 0, {"mnuAppExit"}},
      {"phone and language only", false, false, false, false, false, false, true, false, 0,
       {"mnuShowPhone", "mnuLanguage", "mnuAppExit"}},
  };
  bool wizard = false;
  int tools = 0;
  TFormHooks hooks;
  hooks.registerWizardShowing = [&] { return wizard; };
  hooks.externalToolCount = [&] { return tools; };
  auto form = FormWith(hooks);
  auto& v = form->Settings()->Vars;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wizard = c.wizard;
    tools = c.tools;
    v.NoGUI = c.noGui;
    v.CallHistoryEnabled = c.callHistory;
    v.SettingsEnabled = c.settings;
    v.SpecialAudioSettingsEnabled = c.audio;
    v.AllowChangeStartWithWindows = c.startWithWindows;
    v.LanguageEnabled = c.language;
    v.MenuEnabled = c.mixboard;
    emit form->TrayMenu()->aboutToShow();
    EXPECT_EQ(VisibleItems(form->TrayMenu()), c.visible);
  }
}

TEST_F(MainFormTest, LogItemNeedsTheLogSwitchAndCommandsWithoutAWindowAreDisabled) {
  fd::CreateListenerList();
  TMainFormContext ctx = Context(WriteSettings());
  ctx.cmd = fd::TCommandLine({"/log"});
  int shown = 0, calls = -1;
  TFormHooks hooks;
  hooks.showLog = [&] { ++shown; };
  hooks.showSettings = [] {};
  hooks.lineManagerCallCount = [&] { return calls; };
  hooks.runMixboard = [] {};
  TfrmKestroMain form(ctx, hooks);
  ASSERT_TRUE(form.FormCreate());
  form.Settings()->Vars.MenuEnabled = true;
  form.PopupMenuTrayPopup();
  auto* log = form.findChild<QAction*>("mnuShowLog");
  EXPECT_TRUE(log->isVisible());
  EXPECT_TRUE(log->isEnabled());
  log->trigger();
  EXPECT_EQ(shown, 1);
  // No history or audio window exists yet: their entries are off.
  for (const char* name : {"AnrufHistorie1", "AudioEinstellungen1"})
    EXPECT_FALSE(form.findChild<QAction*>(name)->isEnabled()) << name;
  form.Settings()->Vars.SettingsEnabled = true;
  form.PopupMenuTrayPopup();
  EXPECT_TRUE(form.findChild<QAction*>("mnuShowSettings")->isEnabled());
  // The set-up wizard only while the line manager exists and holds no call.
  auto* mixboard = form.findChild<QAction*>("ActionRunMixboard1");
  for (auto [count, enabled] : {std::pair{-1, false}, {1, false}, {0, true}}) {
    calls = count;
    form.PopupMenuTrayPopup();
    EXPECT_TRUE(mixboard->isVisible());
    EXPECT_EQ(mixboard->isEnabled(), enabled) << count;
  }
}

TEST_F(MainFormTest, TrayOpensTheLogWindowAndTheSettingsWhenAllowed) {
  LogCapture capture;
  TMainFormContext ctx = Context(WriteSettings());
  ctx.cmd = fd::TCommandLine({"/log"});
  RunningProgram program = Running(ctx);
  TfrmKestroMain& form = *program;
  // Made when first shown: a phone whose log is never looked at holds no
  // second copy of it, nor the window's fonts.
  EXPECT_EQ(program.Wiring().LogWindow(), nullptr);
  form.PopupMenuTrayPopup();
  form.findChild<QAction*>("mnuShowLog")->trigger();
  TfrmLogWindow* logWindow = program.Wiring().LogWindow();
  ASSERT_NE(logWindow, nullptr);
  EXPECT_TRUE(logWindow->isVisible());
  // The lines logged at start-up, before the window was made, are there;
  // later lines reach it through its message queue.
  EXPECT_TRUE(logWindow->MemoLog->toPlainText().contains("Starting Application..."));
  fd::ProgramLog().Log(fd::TLogSystem::kMessage, "Main", "A line after the window was made");
  EXPECT_TRUE(
      WaitFor([&] { return logWindow->MemoLog->toPlainText().contains("A line after the window was made"); }));
  ASSERT_TRUE(test::ActivateWindow(logWindow));
  QSignalSpy pressed(form.ShowLogAction(), &QAction::triggered);
  QTest::keyClick(logWindow, Qt::Key_F10, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(pressed.count(), 1);

  // Settings locked: the item is gone and the way in opens nothing.
  auto* settings = form.findChild<QAction*>("mnuShowSettings");
  form.Settings()->Vars.SettingsEnabled = false;
  form.PopupMenuTrayPopup();
  EXPECT_FALSE(settings->isVisible());
  settings->trigger();
  form.findChild<QAction*>("Action_ShowSettings")->trigger();
  EXPECT_EQ(OpenSettingsDialog(), nullptr);
  EXPECT_EQ(OpenSettings(TSettingsDialogContext(*form.Settings())), nullptr);

  form.Settings()->Vars.SettingsEnabled = true;
  form.PopupMenuTrayPopup();
  EXPECT_TRUE(settings->isVisible());
  settings->trigger();
  TfrmSettingsEditor* dialog = OpenSettingsDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  dialog->btnCancel->click();
  EXPECT_EQ(OpenSettingsDialog(), nullptr);
}

TEST_F(MainFormTest, StartWithWindowsItemWritesAndShowsTheAutostartEntry) {
  auto form = Running();
  form->Settings()->Vars.AllowChangeStartWithWindows = true;
  form->PopupMenuTrayPopup();
  auto* item = form->findChild<QAction*>("ActionStartWithWindows1");
  EXPECT_FALSE(item->isChecked());
  item->trigger();
  form->PopupMenuTrayPopup();
  EXPECT_TRUE(item->isChecked());
  EXPECT_TRUE(fs::exists(m_dir.path() + "/config/autostart/quorix.desktop"));
  item->trigger();
  form->PopupMenuTrayPopup();
  EXPECT_FALSE(item->isChecked());
  EXPECT_FALSE(fs::exists(m_dir.path() + "/config/autostart/quorix.desktop"));
}

TEST_F(MainFormTest, LanguageSwitchesTwiceWithOneCheckMarkAndSavesTheChoice) {
  // The switch reloads the settings; the shipped ones allow the language menu.
  auto form = Running();
  // Another window registered later re-applies its texts after the form.
  std::string seenByLaterWindow;
  const int later = fd::LanguageTexts().AddLanguageObserver(
      [&] { seenByLaterWindow = form->findChild<QAction*>("mnuAppExit")->text().toStdString(); });
  form->PopupMenuTrayPopup();
  QMenu* languages = form->findChild<QMenu*>("mnuLanguageMenu");
  ASSERT_NE(languages, nullptr);
  auto captions = [&] {
    std::vector<std::string> out;
    for (QAction* a : languages->actions()) out.push_back(a->text().toStdString() + (a->isChecked() ? "*" : ""));
    return out;
  };
  EXPECT_EQ(captions(), (std::vector<std::string>{"English*", "German"}));

  form->LanguageMenuItemClick(form->findChild<QAction*>("mnuLanguage_1031"));
  EXPECT_EQ(form->findChild<QAction*>("mnuAppExit")->text(), "Beenden");
  EXPECT_EQ(seenByLaterWindow, "Beenden");
  EXPECT_EQ(captions(), (std::vector<std::string>{"English", "German*"}));
  form->PopupMenuTrayPopup();
  EXPECT_EQ(captions(), (std::vector<std::string>{"Englisch", "Deutsch*"}));
  form->TrayMenu()->popup(QPoint(0, 0));
  QApplication::processEvents();
  test::SaveScreenshot(form->TrayMenu(), "tray_menu_german");
  languages->popup(QPoint(200, 0));
  QApplication::processEvents();
  test::SaveScreenshot(languages, "tray_language_menu_german");
  languages->hide();
  form->TrayMenu()->hide();
  // The choice is in the user's settings file at once.
  {
    fd::TMyRegistry saved;
    ASSERT_TRUE(fd::LoadRegistryFile(SaveFile(), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
    ASSERT_TRUE(saved.OpenKey("\\Language\\", false));
    EXPECT_EQ(saved.ReadInteger("CurrentLCID", 0), 1031);
  }

  form->LanguageMenuItemClick(form->findChild<QAction*>("mnuLanguage_1033"));
  form->PopupMenuTrayPopup();
  EXPECT_EQ(captions(), (std::vector<std::string>{"English*", "German"}));
  EXPECT_EQ(form->findChild<QAction*>("mnuAppExit")->text(), "Quit");
  int separators = 0;
  for (QAction* a : form->TrayMenu()->actions()) separators += a->isSeparator() ? 1 : 0;
  EXPECT_EQ(separators, 1);
  fd::LanguageTexts().RemoveLanguageObserver(later);
}

TEST_F(MainFormTest, NumberedInstanceHintAndAccountEvents) {
  bool registered = false;
  TFormHooks hooks;
  hooks.accountRegistered = [&](void*) { return registered; };
  auto form = FormWith(hooks, "[\\System]\nint MaxInstances = 5", 2);
  EXPECT_EQ(form->TrayIcon()->toolTip(), "Quorix [ID=2]");
  int account = 0;
  registered = true;
  fd::BroadcastEvent(fd::leAccountStateChanged, &account, 0);
  EXPECT_EQ(form->TrayIcon()->toolTip(), "Quorix [ID=2] - registered");
  registered = false;
  fd::BroadcastEvent(fd::leAccountStateChanged, &account, 0);
  EXPECT_EQ(form->TrayIcon()->toolTip(), "Quorix [ID=2]");
}

TEST_F(MainFormTest, IdleLastCallUpdatesTheBannerAndEndsAnonymousCalling) {
  int banners = 0, calls = 1;
  bool idle = true;
  TFormHooks hooks;
  hooks.lineManagerCallCount = [&] { return calls; };
  hooks.callIdle = [&](void*) { return idle; };
  hooks.updateBanner = [&] { ++banners; };
  auto form = FormWith(hooks);
  int call = 0;
  struct Step {
    int calls;
    bool idle;
    void* sender;
    int banners;
  };
  for (const Step& s : {Step{2, true, &call, 0}, Step{1, false, &call, 0}, Step{1, true, nullptr, 0},
                        Step{1, true, &call, 1}}) {
    calls = s.calls;
    idle = s.idle;
    form->Settings()->Vars.AnonymousCallsActivated = true;
    fd::BroadcastEvent(fd::leCallStateChanged, s.sender, 0);
    EXPECT_EQ(banners, s.banners);
    EXPECT_EQ(form->Settings()->Vars.AnonymousCallsActivated, s.banners == 0);
  }
}

TEST_F(MainFormTest, EngineSignalsDriveTheTrayMenuAndTheTimedShutdown) {
  auto form = Running();
  engine::TPhoneEngine* engine = form->PhoneEngine();
  ASSERT_NE(engine, nullptr);
  emit engine->OnEngineStarted();
  EXPECT_EQ(form->TrayIcon()->contextMenu(), form->TrayMenu());
  emit engine->OnEngineShutDown();
  EXPECT_EQ(form->TrayIcon()->contextMenu(), nullptr);

  LogCapture log;
  auto* start = form->findChild<QTimer*>("AppStartStopTimer");
  auto* close = form->findChild<QTimer*>("AppRealTerminateTimer");
  start->stop();
  emit engine->OnRequestAppTerminate();
  EXPECT_TRUE(start->isActive());
  EXPECT_EQ(start->interval(), 150);
  start->stop();
  QSignalSpy closed(form.get(), &TfrmKestroMain::FormClosed);
  emit engine->OnRealTerminate();
  EXPECT_TRUE(close->isActive());
  EXPECT_EQ(close->interval(), 100);
  EXPECT_EQ(closed.count(), 0);
  EXPECT_TRUE(WaitFor([&] { return closed.count() == 1; }));
  const auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("PhoneEngineOnRequestAppTerminate") != std::string::npos;
  }));
}

TEST_F(MainFormTest, SessionEndSavesAtOnceAndClosesWithinTheLimit) {
  auto form = Running();
  form->findChild<QTimer*>("AppStartStopTimer")->stop();
  // An engine that never finishes its shutdown.
  QObject::disconnect(form->PhoneEngine(), &engine::TPhoneEngine::OnRealTerminate, form.get(), nullptr);
  form->Settings()->Vars.CountryIndex = "DE";
  QSignalSpy closed(form.get(), &TfrmKestroMain::FormClosed);
  LogCapture log;
  ASSERT_FALSE(fs::exists(SaveFile()));
  form->EndSession("test");
  // Saved before the message loop ran again.
  ASSERT_TRUE(fs::exists(SaveFile()));
  {
    fd::TMyRegistry saved;
    ASSERT_TRUE(fd::LoadRegistryFile(SaveFile(), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
    fd::TSettingsModel model(saved);
    model.LoadSettingsFromStore();
    EXPECT_EQ(model.Vars.CountryIndex, "DE");
  }
  // The form closes at its limit (500 ms here); a second request changes
  // nothing.
  form->EndSession("again");
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(WaitFor([&] { return closed.count() >= 1; }));
  EXPECT_GE(t.elapsed(), 400);
  QApplication::processEvents();
  EXPECT_EQ(closed.count(), 1);
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Session end") != std::string::npos; }),
            1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("in time") != std::string::npos; }));
}

// A person enters an account in the settings dialog of the running program
// and presses OK: the engine registers it at kamailio, without the
// password in the log; at the exit the binding goes again.
TEST_F(MainFormTest, AccountTypedIntoTheSettingsRegistersAtKamailio) {
  if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
  qxtest::KamailioRegistrar kamailio;
  std::string error;
  ASSERT_TRUE(kamailio.start(&error)) << error;
  EnvGuard audio{qx::kAudioBackendEnv, "virtual"};
  m_loader = engine::MakeFolderLoader();
  LogCapture log;
  // The shipped settings open the settings dialog and offer the codecs.
  auto form = Running();
  QSignalSpy closed(form.get(), &TfrmKestroMain::FormClosed);
  ASSERT_TRUE(WaitFor([&] { return form->TrayIcon()->contextMenu() == form->TrayMenu(); }))
      << "the engine did not start";
  TypeAccountIntoTheSettings(*form, kamailio.port(), "carol", "secret3");
  bool registered = false;
  for (int i = 0; i < 150 && !registered; ++i) {
    WaitFor([] { return false; }, 100);
    registered = !kamailio.bindingsOf("carol").empty();
  }
  EXPECT_TRUE(registered) << kamailio.logText();
  // The address kamailio reaches us on, not the host's primary one.
  const std::vector<std::string> contacts = kamailio.contactsOf("carol");
  EXPECT_EQ(contacts.size(), 1u);
  for (const std::string& contact : contacts) EXPECT_EQ(contact.rfind("sip:carol@127.0.0.1:", 0), 0u) << contact;

  form->findChild<QAction*>("Action_AppExit")->trigger();
  ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; })) << "the form did not close";
  EXPECT_TRUE(kamailio.waitForBindings("carol", 0, std::chrono::seconds(5)));
  form.reset();
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("secret3"), std::string::npos) << line;
  // What was typed is in the saved settings.
  fd::TMyRegistry saved;
  ASSERT_TRUE(fd::LoadRegistryFile(SaveFile(), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
  ASSERT_TRUE(saved.OpenKey("\\Accounts\\Account_0\\", false));
  EXPECT_EQ(saved.ReadString("Username", ""), "carol");
  EXPECT_TRUE(saved.ReadBool("Enabled", false));
}

// The whole program as a person uses it, against kamailio and a baresip
// on loopback with the virtual sound card: an account typed into the
// settings registers; a call typed on the phone window and placed with the
// off-hook button rings back, connects with audio both ways, is held and
// resumed with its line button and hung up; a call from baresip rings on
// the window and is answered from it. Each state is kept as a screenshot.
TEST_F(MainFormTest, PhoneWindowCallsBaresipAndAnswersItsCall) {
  std::string why;
  if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
  if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
  constexpr double kOurTone = 1000, kBobTone = 700;
  qxtest::KamailioRegistrar kamailio;
  std::string error;
  ASSERT_TRUE(kamailio.start(&error)) << error;
  qxtest::BaresipOptions options;
  options.answerMode = "manual";
  qxtest::BaresipPeer bob;
  ASSERT_TRUE(bob.startRegistered(kamailio, options, &error)) << error;
  const auto dumpPeers = qScopeGuard([&] {
    if (HasFailure()) std::cerr << "--- bob ---\n" << bob.logText() << "\n--- kamailio ---\n" << kamailio.logText();
  });
  // The virtual card plays our tone and writes what the speaker hears.
  const std::string speaker = m_dir.path() + "/speaker.wav";
  ASSERT_TRUE(qxtest::writeToneWav(m_dir.path() + "/mic.wav", kOurTone, 1, &error)) << error;
  EnvGuard audio{qx::kAudioBackendEnv, "virtual"};
  EnvGuard mic{qx::kVirtualMicEnv, m_dir.path() + "/mic.wav"};
  EnvGuard out{qx::kVirtualSpeakerEnv, speaker};
  EnvGuard ring{qx::kVirtualRingEnv, m_dir.path() + "/ring.wav"};
  m_loader = engine::MakeFolderLoader();

  // A SIP port of its own: tests run side by side.
  auto form = Running("[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " +
                      std::to_string(qxtest::freeUdpPort()) + "\n");
  QSignalSpy closed(form.get(), &TfrmKestroMain::FormClosed);
  ASSERT_TRUE(WaitFor([&] { return form->TrayIcon()->contextMenu() == form->TrayMenu(); }))
      << "the engine did not start";
  TypeAccountIntoTheSettings(*form, kamailio.port(), "alice", "secret");
  ASSERT_FALSE(HasFatalFailure());

  TfrmGUI* w = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* gui = qobject_cast<TfrmGUI*>(top)) w = gui;
    return w != nullptr && w->isVisible();
  })) << "no phone window";
  const auto text = [w](const char* label) { return w->findChild<QLabel*>(label)->text(); };
  const auto phrase = [](const char* name) { return QString::fromStdString(fd::GetSpecialLangStr("Phone", name)); };
  const auto waitStatus = [&](const char* name, int ms = 15000) {
    return WaitFor([&] { return text("lblDisplayStatus") == phrase(name); }, ms);
  };
  // baresip's events while the program runs on.
  const auto waitEvent = [&](const char* type, size_t n) {
    return WaitFor([&] { return bob.eventCount(type) >= n; }, 15000);
  };
  const auto bar = [w](const char* name) { return w->findChild<TMyBmpProgressBar*>(name)->Position(); };
  // Both sides talk for 2 s; once the audio has settled, the level bars
  // show the tones on nearly every reading.
  const auto talk = [&](const char* when) {
    SCOPED_TRACE(when);
    const qxtest::AudioMarks from = qxtest::audioMarks(speaker, bob);
    QElapsedTimer talking;
    talking.start();
    int readings = 0, speakerShown = 0, microShown = 0;
    WaitFor([&] {
      if (talking.elapsed() >= 500) {
        ++readings;
        speakerShown += bar("LevelSpeaker") > 0 ? 1 : 0;
        microShown += bar("LevelMicro") > 0 ? 1 : 0;
      }
      return false;
    }, 2000);
    WaitFor([&] { return qxtest::heardBothWays(speaker, bob, from, kOurTone, kBobTone, 1000); });
    qxtest::expectAudioBothWays(speaker, bob, from, kOurTone, kBobTone, 1000);
    EXPECT_GE(speakerShown * 10, readings * 9) << "speaker bar above 0 on " << speakerShown << " of " << readings;
    EXPECT_GE(microShown * 10, readings * 9) << "microphone bar above 0 on " << microShown << " of " << readings;
  };
  // Once the call has ended both bars go to 0 and stay there.
  const auto barsAtRest = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(WaitFor([&] { return bar("LevelSpeaker") == 0 && bar("LevelMicro") == 0; }))
        << "speaker " << bar("LevelSpeaker") << ", microphone " << bar("LevelMicro");
    int lit = 0;
    WaitFor([&] {
      lit += bar("LevelSpeaker") != 0 || bar("LevelMicro") != 0 ? 1 : 0;
      return false;
    }, 500);
    EXPECT_EQ(lit, 0) << "a bar lit up again with no call";
  };
  const auto click = [w](const char* button) {
    auto* b = w->findChild<QPushButton*>(button);
    ASSERT_NE(b, nullptr) << button;
    QTest::mouseClick(b, Qt::LeftButton);
  };

  ASSERT_TRUE(waitStatus("strAccountLoggedIn")) << text("lblDisplayStatus").toStdString();
  EXPECT_TRUE(kamailio.waitForBindings("alice", 1, std::chrono::seconds(5)));
  test::SaveScreenshot(w, "e2e_idle");
  // F2 on the window goes through the engine's key table to the settings.
  QTest::keyClick(w, Qt::Key_F2);
  ASSERT_TRUE(WaitFor([] { return OpenSettingsDialog() != nullptr; })) << "F2 opened no settings";
  OpenSettingsDialog()->btnCancel->click();
  EXPECT_EQ(OpenSettingsDialog(), nullptr);

  // Typed on the window, a typo taken back, the rest pasted: the display
  // shows what will be dialled.
  const auto dialled = [&](const QString& target) {
    return WaitFor([&] { return text("lblDisplayMain") == target + "_"; }, 3000);
  };
  QTest::keyClicks(w, "bx");
  EXPECT_TRUE(waitStatus("strCallDialtoneDialing", 3000)) << text("lblDisplayStatus").toStdString();
  EXPECT_TRUE(dialled("bx")) << text("lblDisplayMain").toStdString();
  QTest::keyClick(w, Qt::Key_Backspace);
  EXPECT_TRUE(dialled("b")) << text("lblDisplayMain").toStdString();
  QApplication::clipboard()->setText("ob");
  QTest::keyClick(w, Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(dialled("bob")) << text("lblDisplayMain").toStdString();
  test::SaveScreenshot(w, "e2e_dialling");
  click("btnHookOFF");
  ASSERT_TRUE(waitEvent("CALL_INCOMING", 1)) << "bob did not ring";
  EXPECT_TRUE(waitStatus("strCallRingBack", 5000)) << text("lblDisplayStatus").toStdString();
  test::SaveScreenshot(w, "e2e_ring_back");
  ASSERT_TRUE(bob.command("accept", "", &error)) << error;
  ASSERT_TRUE(waitStatus("strCallConnected")) << text("lblDisplayStatus").toStdString();
  EXPECT_EQ(w->LinePictures(1), TLinePictures::Green);
  talk("connected");
  test::SaveScreenshot(w, "e2e_in_call");

  // The line button holds the selected call and takes it back.
  click("btnLine1");
  ASSERT_TRUE(waitStatus("strCallHold")) << text("lblDisplayStatus").toStdString();
  test::SaveScreenshot(w, "e2e_on_hold");
  {
    // Held: neither side hears the other.
    SCOPED_TRACE("on hold");
    const qxtest::AudioMarks from = qxtest::audioMarks(speaker, bob);
    WaitFor([] { return false; }, 1500);
    qxtest::expectSilenceBothWays(speaker, bob, from, kOurTone, kBobTone, 1600);
  }
  click("btnLine1");
  ASSERT_TRUE(waitStatus("strCallConnected")) << text("lblDisplayStatus").toStdString();
  talk("resumed");
  click("btnHookON");
  EXPECT_TRUE(waitEvent("CALL_CLOSED", 1)) << "bob's call did not end";
  EXPECT_TRUE(waitStatus("strAccountLoggedIn")) << text("lblDisplayStatus").toStdString();
  barsAtRest("after our call");

  // bob calls: the window rings and the off-hook button answers.
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  ASSERT_TRUE(waitStatus("strCallOffering")) << text("lblDisplayStatus").toStdString();
  EXPECT_TRUE(text("lblDisplayMain").contains("bob")) << text("lblDisplayMain").toStdString();
  test::SaveScreenshot(w, "e2e_ringing");
  click("btnHookOFF");
  ASSERT_TRUE(waitEvent("CALL_ESTABLISHED", 2)) << "the answer did not reach bob";
  EXPECT_TRUE(waitStatus("strCallConnected")) << text("lblDisplayStatus").toStdString();
  talk("answered");
  click("btnHookON");
  EXPECT_TRUE(waitEvent("CALL_CLOSED", 2)) << "bob's call did not end";
  barsAtRest("after bob's call");

  form->findChild<QAction*>("Action_AppExit")->trigger();
  ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; })) << "the form did not close";
  form.reset();
}

// The program on the virtual card (our tone on the microphone, the speaker
// written to a file) with the account typed into its settings, and its
// phone window once the account is logged in. bob runs beside it.
class MainFormCallsTest : public MainFormTest {
 protected:
  void SetUp() override {
    MainFormTest::SetUp();
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- bob ---\n" << bob.logText() << "\n--- kamailio ---\n" << kamailio.logText();
    MainFormTest::TearDown();
  }

  // Starts bob (a baresip answering at once, unless another far end runs)
  // and the program, types the account and waits until the window shows
  // it logged in; null on a failure.
  TfrmGUI* StartWithAccount(const TypedServer& at, bool startBob = true) {
    std::string error;
    if (startBob) {
      EXPECT_TRUE(bob.startRegistered(kamailio, qxtest::BaresipOptions(), &error)) << error;
    }
    EXPECT_TRUE(qxtest::writeToneWav(m_dir.path() + "/mic.wav", kOurTone, 1, &error)) << error;
    if (HasFailure()) return nullptr;
    m_env.emplace_back(std::make_unique<EnvGuard>(qx::kAudioBackendEnv, "virtual"));
    m_env.emplace_back(std::make_unique<EnvGuard>(qx::kVirtualMicEnv, m_dir.path() + "/mic.wav"));
    m_env.emplace_back(std::make_unique<EnvGuard>(qx::kVirtualSpeakerEnv, Speaker()));
    m_env.emplace_back(std::make_unique<EnvGuard>(qx::kVirtualRingEnv, m_dir.path() + "/ring.wav"));
    m_loader = engine::MakeFolderLoader();
    // A SIP port of its own: tests run side by side.
    m_form = Running("[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " +
                     std::to_string(qxtest::freeUdpPort()) + "\n");
    EXPECT_TRUE(WaitFor([&] { return m_form->TrayIcon()->contextMenu() == m_form->TrayMenu(); }, 10000))
        << "the engine did not start";
    if (HasFailure()) return nullptr;
    TypeAccountIntoTheSettings(*m_form, at, "alice", "secret");
    if (HasFailure()) return nullptr;
    TfrmGUI* w = nullptr;
    EXPECT_TRUE(WaitFor([&] {
      for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* gui = qobject_cast<TfrmGUI*>(top)) w = gui;
      return w != nullptr && w->isVisible();
    }, 10000)) << "no phone window";
    return HasFailure() ? nullptr : w;
  }
  // Ends the program from the tray menu.
  void Exit() {
    QSignalSpy closed(m_form.get(), &TfrmKestroMain::FormClosed);
    m_form->findChild<QAction*>("Action_AppExit")->trigger();
    EXPECT_TRUE(WaitFor([&] { return closed.count() == 1; }, 15000)) << "the form did not close";
    m_form.reset();
  }
  std::string Speaker() const { return m_dir.path() + "/speaker.wav"; }

  // One call with bob, from either side, connected on the window.
  void Connect(PhoneWindowInCalls<qxtest::BaresipPeer>& phone, bool weCall) {
    const size_t established = bob.eventCount("CALL_ESTABLISHED");
    if (weCall) {
      phone.dial("bob");
    } else {
      std::string error;
      ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
      ASSERT_TRUE(phone.waitStatus("strCallOffering")) << phone.status().toStdString();
      phone.click("btnHookOFF");
    }
    ASSERT_TRUE(phone.waitEvent("CALL_ESTABLISHED", established + 1)) << "bob's call was not established";
    ASSERT_TRUE(phone.waitStatus("strCallConnected")) << phone.status().toStdString();
  }
  // Hangs the call up from the window.
  void HangUp(PhoneWindowInCalls<qxtest::BaresipPeer>& phone) {
    const size_t closed = bob.eventCount("CALL_CLOSED");
    phone.click("btnHookON");
    EXPECT_TRUE(phone.waitEvent("CALL_CLOSED", closed + 1)) << "bob's call did not end";
    EXPECT_TRUE(phone.waitStatus("strAccountLoggedIn")) << phone.status().toStdString();
  }

  qxtest::KamailioRegistrar kamailio;
  qxtest::BaresipPeer bob;
  RunningProgram m_form{nullptr};
  std::vector<std::unique_ptr<EnvGuard>> m_env;
};

// The far side holds and resumes the call three times (baresip through its
// control socket). The program mirrors each hold with its own (the window
// shows the call held) and each resume with its unhold; after every resume
// the call is connected again with RTP both ways, whichever side called:
// our speaker plays baresip's tone, and baresip counts our packets. (After
// its own resume baresip 1.0 takes its recorder out of the path it decodes
// into, so its recording shows our tone only before the first hold.)
TEST_F(MainFormCallsTest, TheFarSidesHoldAndResumeKeepAudioBothWays) {
  TfrmGUI* w = StartWithAccount(TypedServer{qxtest::KamailioRegistrar::kHost, kamailio.port(), false});
  ASSERT_NE(w, nullptr);
  PhoneWindowInCalls<qxtest::BaresipPeer> phone(w, bob, Speaker());
  ASSERT_TRUE(phone.waitStatus("strAccountLoggedIn")) << phone.status().toStdString();
  for (const bool weCall : {true, false}) {
    SCOPED_TRACE(weCall ? "we call bob" : "bob calls us");
    ASSERT_NO_FATAL_FAILURE(Connect(phone, weCall));
    phone.talk("connected");
    for (int round = 1; round <= 3; ++round) {
      const std::string name = "round " + std::to_string(round);
      std::string error;
      ASSERT_TRUE(bob.command("hold", "", &error)) << error;
      EXPECT_TRUE(phone.waitStatus("strCallHold")) << name << ": " << phone.status().toStdString();
      ASSERT_TRUE(bob.command("resume", "", &error)) << error;
      EXPECT_TRUE(phone.waitStatus("strCallConnected")) << name << ": " << phone.status().toStdString();
      // A second of audio each way, counted by the far end and heard here.
      const std::optional<qxtest::BaresipPeer::RtpCounts> before = bob.rtpCounts();
      ASSERT_TRUE(before.has_value()) << "baresip counts no RTP";
      const qxtest::AudioMarks from = qxtest::audioMarks(Speaker(), bob);
      constexpr size_t kSecond = 50;  // packets of 20 ms
      std::optional<qxtest::BaresipPeer::RtpCounts> after;
      WaitFor([&] {
        std::vector<int16_t> ours;
        std::string ignored;
        after = bob.rtpCounts();
        return after && after->received >= before->received + kSecond && after->sent >= before->sent + kSecond &&
               qxtest::readGrowingWav(Speaker(), &ours, &ignored) &&
               qx_audio_test::measureTone(ours, from.ours, ours.size(), kBobTone).toneBlocks >= kSecond;
      }, 15000);
      ASSERT_TRUE(after.has_value());
      std::printf("    %s: baresip received %zu and sent %zu RTP packets\n", name.c_str(),
                  after->received - before->received, after->sent - before->sent);
      EXPECT_GE(after->received, before->received + kSecond) << name << ": our RTP does not reach baresip";
      EXPECT_GE(after->sent, before->sent + kSecond) << name << ": baresip sends no RTP";
      std::vector<int16_t> ours;
      ASSERT_TRUE(qxtest::readGrowingWav(Speaker(), &ours, &error)) << error;
      qxtest::expectTone(ours, from.ours, ours.size(), kBobTone, kOurTone, 1000, "our speaker");
    }
    HangUp(phone);
  }
  Exit();
}

// linphone as the far end (linphonec with video on and no camera, as the
// desktop linphone runs): it pauses and resumes three times in a call from
// either side. Its resume offers its audio again beside its disabled video
// (m=video 0, a=inactive), which holds nothing: the window shows the call
// connected again and audio flows both ways.
TEST_F(MainFormCallsTest, LinphonesPauseAndResumeKeepAudioBothWays) {
  std::string why;
  if (!qxtest::LinphonePeer::available(&why)) GTEST_SKIP() << why;
  qxtest::LinphonePeer linphone;
  const auto dump = qScopeGuard([&] {
    if (!HasFailure()) return;
    // Its log is long: the end tells.
    const std::string log = linphone.logText();
    std::cerr << "--- linphonec ---\n" << log.substr(log.size() - std::min<size_t>(log.size(), 300000));
  });
  qxtest::LinphoneOptions options;
  options.video = true;
  options.autoAnswer = true;
  std::string error;
  ASSERT_TRUE(linphone.startRegistered(kamailio, options, &error)) << error;
  TfrmGUI* w = StartWithAccount(TypedServer{qxtest::KamailioRegistrar::kHost, kamailio.port(), false}, false);
  ASSERT_NE(w, nullptr);
  PhoneWindowInCalls<qxtest::LinphonePeer> phone(w, linphone, Speaker());
  // Waits that keep the program's event loop running.
  const auto reached = [&](const char* state, size_t n) {
    return WaitFor([&] { return linphone.callStates(state) >= n; }, 15000);
  };
  ASSERT_TRUE(phone.waitStatus("strAccountLoggedIn")) << phone.status().toStdString();
  for (const bool weCall : {true, false}) {
    SCOPED_TRACE(weCall ? "we call linphone" : "linphone calls us");
    const size_t running = linphone.callStates("LinphoneCallStreamsRunning");
    if (weCall) {
      phone.dial("bob");
    } else {
      ASSERT_TRUE(linphone.command("call sip:alice@example.test"));
      ASSERT_TRUE(phone.waitStatus("strCallOffering")) << phone.status().toStdString();
      phone.click("btnHookOFF");
    }
    ASSERT_TRUE(reached("LinphoneCallStreamsRunning", running + 1))
        << "linphone's call did not start: " << phone.status().toStdString() << " / "
        << w->findChild<QLabel*>("lblDisplayMain")->text().toStdString();
    ASSERT_TRUE(phone.waitStatus("strCallConnected")) << phone.status().toStdString();
    phone.talk("connected");
    for (int round = 1; round <= 3; ++round) {
      const std::string name = "round " + std::to_string(round);
      const size_t logFrom = linphone.logText().size();
      const size_t paused = linphone.callStates("LinphoneCallPaused");
      ASSERT_TRUE(linphone.command("pause"));
      ASSERT_TRUE(reached("LinphoneCallPaused", paused + 1)) << name;
      EXPECT_TRUE(phone.waitStatus("strCallHold")) << name << ": " << phone.status().toStdString();
      ASSERT_TRUE(linphone.command("resume"));
      EXPECT_TRUE(phone.waitStatus("strCallConnected")) << name << ": " << phone.status().toStdString();
      phone.talk(name + ", resumed");
      if (!weCall) {
        EXPECT_NE(linphone.logFrom(logFrom).find("m=video 0 "), std::string::npos)
            << name << ": linphone's offers carry no disabled video";
      }
    }
    const size_t released = linphone.callStates("LinphoneCallReleased");
    phone.click("btnHookON");
    EXPECT_TRUE(reached("LinphoneCallReleased", released + 1)) << "linphone's call did not end";
    EXPECT_TRUE(phone.waitStatus("strAccountLoggedIn")) << phone.status().toStdString();
  }
  Exit();
}

// A provider published only by DNS: the server box holds its domain, which
// has no address of its own, "Find server by DNS" is on and the port box
// stays at its default. dnsmasq serves the SRV record of the domain's SIP
// service (naming kamailio's port) and the address of the host it names.
// The account registers there, and calls go out and come in with audio.
TEST_F(MainFormCallsTest, AProviderFoundByDnsSrvRegistersAndCallsBothWays) {
  if (qxtest::Dnsmasq::program().empty()) GTEST_SKIP() << "dnsmasq is not installed";
  qxtest::Dnsmasq dns;
  std::string error;
  ASSERT_TRUE(dns.start(QX_DNSMASQ_DIR "/provider.conf", &error,
                        {"--srv-host=_sip._udp." + std::string(qxtest::KamailioRegistrar::kRealm) +
                         ",sip.example.test," + std::to_string(kamailio.port()) + ",10,0"}))
      << error;
  EnvGuard server{"QUORIX_DNS_SERVER", dns.address()};
  TfrmGUI* w = StartWithAccount(TypedServer{qxtest::KamailioRegistrar::kRealm, 0, true});
  ASSERT_NE(w, nullptr);
  PhoneWindowInCalls<qxtest::BaresipPeer> phone(w, bob, Speaker());
  ASSERT_TRUE(phone.waitStatus("strAccountLoggedIn")) << phone.status().toStdString() << "\n" << dns.logText();
  EXPECT_TRUE(kamailio.waitForBindings("alice", 1, std::chrono::seconds(5)));
  const std::string asked = dns.logText();
  EXPECT_NE(asked.find("query[SRV] _sip._udp.example.test"), std::string::npos) << asked;
  EXPECT_NE(asked.find("query[A] sip.example.test"), std::string::npos) << asked;
  for (const bool weCall : {true, false}) {
    SCOPED_TRACE(weCall ? "we call bob" : "bob calls us");
    ASSERT_NO_FATAL_FAILURE(Connect(phone, weCall));
    phone.talk("connected");
    HangUp(phone);
  }
  Exit();
}

TEST_F(MainFormTest, ABackupStoreReplacesTheProvisionedSettingsAtTheEnd) {
  auto form = Running();
  auto backup = std::make_unique<fd::TMyRegistry>();
  {
    fd::TMemoryStream copy;
    form->Settings()->Store().SaveToStream(copy);
    copy.Seek(0);
    ASSERT_TRUE(backup->LoadFromStream(copy));
  }
  form->BackupStore() = std::move(backup);
  fd::TMyRegistry& live = form->Settings()->Store();
  ASSERT_TRUE(live.OpenKey("\\Provisioned\\", true));
  live.WriteString("Server", "sip.example.net");
  live.CloseKey();
  // A session end keeps the file as it was while the backup exists.
  form->EndSession("test");
  EXPECT_FALSE(fs::exists(SaveFile()));
  form.reset();
  fd::TMyRegistry saved;
  ASSERT_TRUE(fd::LoadRegistryFile(SaveFile(), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
  EXPECT_FALSE(saved.KeyExists("\\Provisioned\\"));
  ASSERT_TRUE(saved.OpenKey("\\Brand\\", false));
  EXPECT_EQ(saved.ReadString("ProductName", ""), "Quorix");
}

// Exit from the tray menu with the real libraries: the engine starts,
// runs down through its shutdown states, the form closes, the libraries
// are gone and the settings are saved.
TEST_F(MainFormTest, ExitFromTheTrayMenuRunsTheRealEngineDown) {
  EnvGuard audio{qx::kAudioBackendEnv, "virtual"};
  m_loader = engine::MakeFolderLoader();
  LogCapture log;
  auto form = Running();
  QSignalSpy closed(form.get(), &TfrmKestroMain::FormClosed);
  ASSERT_TRUE(WaitFor([&] { return form->TrayIcon()->contextMenu() == form->TrayMenu(); }))
      << "the engine did not start";
  EXPECT_TRUE(qx::isLibraryLoaded(qx::libraryPath("libhalvek.so")));
  form->findChild<QAction*>("Action_AppExit")->trigger();
  ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; })) << "the form did not close";
  EXPECT_EQ(form->TrayIcon()->contextMenu(), nullptr);
  for (const char* file : {"libhalvek.so", "libsondel.so", "libtesmar.so"})
    EXPECT_FALSE(qx::isLibraryLoaded(qx::libraryPath(file))) << file;
  form.reset();
  EXPECT_TRUE(fs::exists(SaveFile()));
  const auto lines = log.Lines();
  std::vector<std::string> order;
  for (const char* step : {"AppExit", "ShutDownEngine", "SipEngine - Destroy", "ShutDownEngineEx"}) {
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(step) != std::string::npos; });
    EXPECT_NE(at, lines.end()) << step;
    if (at != lines.end()) order.push_back(step);
  }
  EXPECT_EQ(order.size(), 4u);
}

}  // namespace
}  // namespace quorix::ui
