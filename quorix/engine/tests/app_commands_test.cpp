// The program-level commands on the engine with fake parts: the phone
// window and the buzzer, the close query, the settings dialog behind its
// switch and what its OK sets off, the restart through a real stub tool and
// a local web server, and the end of an update check.
#include "quorix/engine/app_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorix/engine/call_commands.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/program_wiring.h"

namespace quorix::engine::test {
namespace {

class FakeWindows final : public TEngineWindows {
 public:
  explicit FakeWindows(FakeWorld& w) : m_w(w) {}
  void HidePhoneWindow() override { m_w.Note("hide"); }
  void MakePhoneWindowTopMost() override { m_w.Note("topmost"); }
  void SettingsApplied() override { m_w.Note("applied"); }
  bool BuzzerShowing() const override { return buzzer; }
  // The flag is kept as well as noted, so that BuzzerShowing gives the engine an answer that fits
  // its last request.
  void ShowBuzzer(bool show) override {
    buzzer = show;
    m_w.Note(show ? "buzzer" : "nobuzzer");
  }
  // Opening sets this flag and closing clears it. Hiding and showing do not touch it, so a hidden
  // dialog still exists and can come back with the phone window.
  bool SettingsDialogExists() const override { return dialog; }
  void OpenSettingsDialog(int page) override {
    dialog = true;
    m_w.Note("settings:" + std::to_string(page));
  }
  void ShowSettingsDialog(bool show) override { m_w.Note(show ? "dialog.show" : "dialog.hide"); }
  // The edit runs inside the save, as a user's changes reach the settings at that moment, so
  // values compared before and after the call differ. An empty edit is skipped, because calling an
  // empty std::function throws.
  bool SaveSettingsDialog() override {
    m_w.Note("save");
    if (edit) edit();
    return restartNeeded;
  }
  void CloseSettingsDialog() override {
    dialog = false;
    m_w.Note("dialog.close");
  }
  void ShowSpecialAudioSettings(int page) override { m_w.Note("audio:" + std::to_string(page)); }
  void ShowTrayMenuAtCursor() override { m_w.Note("tray"); }
  void CloseVideoWindow() override { m_w.Note("video.close"); }
  // True tells the caller that a login was there to cancel. The flag is left set, so a test that
  // wants the login gone clears it itself.
  bool CancelCustomLogin() override {
    if (!loginShowing) return false;
    m_w.Note("login.cancel");
    return true;
  }

  bool buzzer = false, dialog = false, restartNeeded = false, loginShowing = false;
  std::function<void()> edit;

 private:
  FakeWorld& m_w;
};

// Fixture for the commands that show up in windows. Its tests begin with StartWithWindows, which
// fills the windows pointer; before that the pointer is null.
class AppCommandsTest : public EngineFixture {
 protected:
  void SetUp() override {
    // One of the settings rows expects this text in its message, without the quotes it is stored
    // with. The text is written first and then applied, so that the language globals pick it up.
    foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strPropertyNotAvailable", "\"not available\"");
    foundation::LanguageTexts().ApplyLanguageGlobals(1033);
  }
  void TearDown() override {
    // The language texts are shared by the whole process. Clearing and applying again keeps this
    // text from reaching later tests.
    foundation::LanguageTexts().Clear();
    foundation::LanguageTexts().ApplyLanguageGlobals(1033);
  }
  // The engine running, with the fake windows.
  void StartWithWindows() {
    Make();
    TEngineParts parts = FakeParts(world, wiring.EngineParts(*engine));
    parts.windows = [this](TPhoneEngine&) {
      // The engine gets the ownership and the fixture keeps a plain pointer to set flags through.
      // That pointer is good for as long as the engine holds the windows.
      auto w = std::make_unique<FakeWindows>(world);
      windows = w.get();
      return w;
    };
    // Before StartEngine, which needs the parts; the check after it proves that the factory above
    // has run by then.
    engine->SetParts(std::move(parts));
    engine->StartEngine();
    ASSERT_NE(windows, nullptr);
    ASSERT_TRUE(engine->EngineRunning());
    // Drops what the start itself noted, so a test sees the effects of its own commands.
    world.journal.clear();
  }
  TAppCommands& App() { return engine->AppCommands(); }
  // Journal entries that are none of the run timer's.
  std::vector<std::string> WindowNotes() const {
    // Polling goes on while a test runs, so its entries can fall between the others at any point.
    // Leaving them out makes an exact comparison possible; the order of the rest is kept.
    std::vector<std::string> out;
    for (const std::string& e : world.journal)
      if (e != "poll" && e != "dispatch" && e != "sound" && e != "refresh") out.push_back(e);
    return out;
  }

  FakeWindows* windows = nullptr;
};

TEST_F(AppCommandsTest, EveryWayIntoTheSettingsIsGatedBySettingsEnabled) {
  // The page asked for is not always the page shown. Page 3 is kept in the rows with video on and
  // becomes 0 in those with video off, in the full dialog and in the audio settings alike. With
  // neither kind of settings allowed, a message takes the dialog's place.
  struct Row {
    bool settingsEnabled, specialAudio, video;
    int page;
    std::string shown;
  };
  const Row rows[] = {
      {true, false, false, 0, "settings:0"},  {true, true, true, 3, "settings:3"},
      {true, false, false, 3, "settings:0"},  {false, true, true, 3, "audio:3"},
      {false, true, false, 3, "audio:0"},     {false, false, true, 0, "message:not available"},
  };
  StartWithWindows();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    foundation::TSettings& v = settings.Vars;
    v.SettingsEnabled = row.settingsEnabled;
    v.SpecialAudioSettingsEnabled = row.specialAudio;
    v.VideoEnabled = row.video;
    // The menu's way, F2 and a handset's settings key.
    world.journal.clear();
    App().ShowSettings(row.page);
    EXPECT_EQ(WindowNotes(), std::vector<std::string>{row.shown});
    // Puts the fake back to having no dialog, so the next way in starts as this one did.
    windows->dialog = false;
    // F2 and the handset key carry no page number, so they can be compared just with the rows that
    // ask for page 0.
    if (row.page != 0) continue;
    world.journal.clear();
    EXPECT_TRUE(engine->CallCommands().GuiKeyDown(Qt::Key_F2, Qt::NoModifier));
    engine->CallCommands().UsbKeyEvent(TCallCommands::kUsbSettings2);
    // Called by hand in place of waiting for the timer, which is what hands on the handset key. F2
    // and this key then give one entry each, hence the same word twice.
    engine->CallCommands().TimerUsbHelperTimer();
    EXPECT_EQ(WindowNotes(), (std::vector<std::string>{row.shown, row.shown}));
    windows->dialog = false;
  }
}

TEST_F(AppCommandsTest, SettingsOkRebindsOnlyForNetworkValues) {
  StartWithWindows();
  settings.Vars.SettingsEnabled = true;
  // The rows build on each other, since the settings are not put back in between. The SIP port
  // changed to 5999 with its box off binds nothing; the next row switches the box on and does
  // rebind, and only then does 5998 count. Moving a row changes what the later ones test.
  struct Row {
    std::string name;
    std::function<void()> edit;
    bool dialogSaysRestart;
    bool rebinds;
  };
  const Row rows[] = {
      {"nothing", {}, false, false},
      {"ring tone", [this] { settings.Vars.RingToneIndex = 3; }, false, false},
      // A value behind a switch that is off binds nothing anew; the switch
      // itself does, and so does the value once it is on.
      {"SIP port while its box is off", [this] { settings.Vars.LocalSipPort = 5999; }, false, false},
      {"SIP port box on", [this] { settings.Vars.UseLocalSipPort = true; }, false, true},
      {"SIP port while its box is on", [this] { settings.Vars.LocalSipPort = 5998; }, false, true},
      {"SIP port box off", [this] { settings.Vars.UseLocalSipPort = false; }, false, true},
      {"STUN text while STUN is off", [this] { settings.Vars.StunServer = "stun.test"; }, false, false},
      {"STUN on", [this] { settings.Vars.UseStunServer = true; }, false, true},
      {"STUN text while STUN is on", [this] { settings.Vars.StunServer = "stun2.test"; }, false, true},
      {"DNS fallback", [this] { settings.Vars.UseStunServerDnsFallbackDomain ^= true; }, false, true},
      {"RTP ports while their box is off", [this] { settings.Vars.LocalRtpPortVideo = 61000; }, false, false},
      {"RTP box on", [this] { settings.Vars.UseLocalRtpPort = true; }, false, true},
      {"video RTP port while the box is on", [this] { settings.Vars.LocalRtpPortVideo = 62000; }, false, true},
      {"the dialog's own flag", {}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    App().ShowSettings(0);
    // Handed over now but run later, when the OK makes the engine call SaveSettingsDialog.
    windows->edit = row.edit;
    windows->restartNeeded = row.dialogSaysRestart;
    world.journal.clear();
    App().SettingsDialogOK();
    // The dialog is closed before its values are saved, and the windows hear of the new settings
    // last.
    EXPECT_EQ(WindowNotes(), (std::vector<std::string>{"dialog.close", "save", "applied"}));
    EXPECT_FALSE(windows->dialog);
    // Read straight after the OK, before the engine is polled again, so a rebind is seen at its
    // first step.
    EXPECT_EQ(engine->RunState(), row.rebinds ? ersRestartUnregister : ersRunning);
    // Lets a started rebind finish, so that the next row begins on a running engine. Without a
    // rebind the state is already reached.
    RunUntil(ersRunning);
  }
  // Cancel changes nothing.
  App().ShowSettings(0);
  windows->edit = [this] { settings.Vars.LocalSipPort = 6001; };
  App().SettingsDialogCancel();
  EXPECT_FALSE(windows->dialog);
  EXPECT_EQ(engine->RunState(), ersRunning);
}

TEST_F(AppCommandsTest, PhoneWindowAndBuzzer) {
  StartWithWindows();
  settings.Vars.SettingsEnabled = true;
  settings.Vars.Buzzer_Enabled = true;
  settings.Vars.TopMost = true;
  // The dialog has to exist, or hiding and showing the phone would have none to take along.
  App().ShowSettings(0);
  world.journal.clear();
  App().HidePhone();
  EXPECT_EQ(WindowNotes(), (std::vector<std::string>{"hide", "dialog.hide", "video.close", "buzzer"}));
  world.journal.clear();
  engine->ShowPhone();
  EXPECT_EQ(WindowNotes(), (std::vector<std::string>{"dialog.show", "show", "nobuzzer"}));
  world.journal.clear();
  App().ApplicationDeactivate();
  App().GuiActivate();
  // Losing the focus brings the buzzer up; getting it back first puts the phone on top and then
  // takes the buzzer away.
  EXPECT_EQ(WindowNotes(), (std::vector<std::string>{"buzzer", "topmost", "nobuzzer"}));
  // Without a window the settings dialog still comes up.
  settings.Vars.NoGUI = true;
  world.journal.clear();
  engine->ShowPhone();
  EXPECT_EQ(WindowNotes(), std::vector<std::string>{"dialog.show"});
  // The tray menu on the phone follows its switch.
  world.journal.clear();
  App().ShowTrayMenuAtCursor();
  settings.Vars.TrayMenuOnPhone = false;
  App().ShowTrayMenuAtCursor();
  // A single entry for two calls: the second came after the switch was turned off.
  EXPECT_EQ(WindowNotes(), std::vector<std::string>{"tray"});
}

TEST_F(AppCommandsTest, ClosingDuringAConnectedCallFollowsDontCloseWhenActiveCalls) {
  StartWithWindows();
  world.connected = true;
  // The refusing case must come first, because terminateRequests adds up over both rounds: it
  // stays 0 in the first and becomes 1 in the second.
  for (bool dontClose : {true, false}) {
    settings.Vars.DontCloseWhenActiveCalls = dontClose;
    EXPECT_EQ(App().GuiCloseQuery(), !dontClose);
    App().OnGUIClose();
    EXPECT_EQ(terminateRequests, dontClose ? 0 : 1);
  }
  world.connected = false;
  EXPECT_TRUE(App().GuiCloseQuery());
}

// A web server on 127.0.0.1 that answers 200 and keeps the request lines.
class LocalWebServer {
 public:
  LocalWebServer() {
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. Url asks
    // the server which one it became.
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      // The socket belongs to the server object and is deleted along with it at the latest.
      QTcpSocket* socket = m_server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
        const QByteArray data = socket->readAll();
        // Keeps the text up to the first carriage return, which is the request line, such as "GET
        // /restarted?x=1 HTTP/1.1".
        requests.push_back(data.left(data.indexOf('\r')).toStdString());
        // The zero length tells the client that the reply is complete, so it need not wait for a
        // body.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // Qt sends what is still waiting to be written before it closes the connection.
        socket->disconnectFromHost();
      });
    });
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + path; }
  std::vector<std::string> requests;

 private:
  QTcpServer m_server;
};

TEST_F(AppCommandsTest, RestartStartsTheToolWithAnArgumentListOnlyWhenTheProgramWillEnd) {
  StartWithWindows();
  LocalWebServer web;
  const std::string out = std::string(dir.path()) + "/restart-args";
  // The blank in the file name is deliberate: a start that pasted the path into a command line
  // would break it in two.
  const std::string tool = std::string(dir.path()) + "/restart tool";
  {
    // The stream ends with this block, so the script is fully written and no longer open for
    // writing when it is started.
    std::ofstream script(tool);
    // Writes one argument per line, so an argument with a blank in it stays recognisable as one.
    // The list goes to a temporary name and is then renamed, so the test cannot read a
    // half-written file.
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << out << ".tmp\"\nmv \"" << out << ".tmp\" \"" << out << "\"\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  App().Context().restartTool = tool;
  // A file that is not there gives an empty list, which the waiting loop below takes as not
  // written yet.
  auto argsWritten = [&] {
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };

  // Refused: a connected call that keeps the program; the tool never runs.
  world.connected = true;
  settings.Vars.DontCloseWhenActiveCalls = true;
  EXPECT_FALSE(App().RestartPhone(web.Url("/refused")));
  world.connected = false;
  // Refused: the tool does not start; the program goes on.
  App().Context().restartTool = std::string(dir.path()) + "/missing";
  EXPECT_FALSE(App().RestartPhone(web.Url("/missing")));
  EXPECT_TRUE(log.Contains("did not start"));
  EXPECT_EQ(terminateRequests, 0);
  // Neither refused attempt may reach the web address. The second one shows the order: the tool
  // has to start before the address is asked.
  EXPECT_TRUE(web.requests.empty());
  EXPECT_FALSE(std::filesystem::exists(out));

  App().Context().restartTool = tool;
  ASSERT_TRUE(App().RestartPhone(web.Url("/restarted?x=1")));
  EXPECT_EQ(terminateRequests, 1);
  // Checked without any further event handling, so the request must have been made before
  // RestartPhone returned.
  EXPECT_EQ(web.requests, std::vector<std::string>{"GET /restarted?x=1 HTTP/1.1"});
  // The tool is a process of its own and finishes in its own time. The loop gives it about 500
  // times 10 ms, some 5 seconds, and ends early once lines appear.
  for (int i = 0; i < 500 && argsWritten().empty(); ++i) PumpFor(std::chrono::milliseconds(10));
  const foundation::TProgramPlace place = foundation::CurrentProgramPlace();
  // The file name without its folder. For a path without a slash, npos + 1 wraps to 0 and the
  // whole text is kept.
  const std::string exe = place.path.substr(place.path.find_last_of('/') + 1);
  EXPECT_EQ(argsWritten(), TAppCommands::RestartArguments(getpid(), exe,
                                                          foundation::ProgramCommandLine().GetCommandLineText()));
  // The whole command line of the program travels as one argument, blanks included: "/log -x"
  // becomes "/params=/log -x" and is not split in two.
  EXPECT_EQ(TAppCommands::RestartArguments(42, "quorix", "/log -x"),
            (std::vector<std::string>{"/restart", "/pid=42", "/exe=quorix", "/params=/log -x"}));

  // While the engine shuts down a restart is refused.
  std::filesystem::remove(out);
  engine->ShutDownEngine();
  EXPECT_FALSE(App().RestartPhone(std::string()));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(AppCommandsTest, AFailedMandatoryUpdateEndsTheProgramOncePerVersion) {
  StartWithWindows();
  int updaters = 0;
  App().Context().startUpdater = [&] { ++updaters; };
  // By the cases in this test, the flags say in turn that there is an update, that it is optional
  // and that it was fetched; the version comes last.
  const TUpdateOutcome failed{true, false, false, "2.0.1"};
  App().UpdaterFinished(failed);
  EXPECT_EQ(terminateRequests, 1);
  // The same version again must not end the program a second time, or a failing update could keep
  // it from running at all. It is logged instead, and a different version below counts afresh.
  App().UpdaterFinished(failed);
  EXPECT_EQ(terminateRequests, 1);
  EXPECT_TRUE(log.Contains("failed again"));
  App().UpdaterFinished({true, false, false, "2.0.2"});
  EXPECT_EQ(terminateRequests, 2);
  // A showing login dialog is only cancelled.
  windows->loginShowing = true;
  // A version not seen before, so the repeat rule cannot be the reason why the count stays at 2.
  App().UpdaterFinished({true, false, false, "2.0.3"});
  EXPECT_EQ(terminateRequests, 2);
  EXPECT_EQ(world.Count("login.cancel"), 1);
  windows->loginShowing = false;
  // Optional or no update: nothing; a fetched one starts the updater.
  App().UpdaterFinished({true, true, false, "2.0.4"});
  App().UpdaterFinished({false, false, false, ""});
  EXPECT_EQ(terminateRequests, 2);
  EXPECT_EQ(updaters, 0);
  App().UpdaterFinished({true, false, true, "2.0.5"});
  EXPECT_EQ(updaters, 1);
}

// The program's parts reach the commands: a call typed on the keypad goes
// out through the engine's own lines, and a remote access address reaches
// the desktop only as a web page.
class CommandsInEngine : public EngineFixture {
 protected:
  struct Opener final : foundation::TDesktopOpener {
    bool Open(const std::string& url) override {
      opened.push_back(url);
      return true;
    }
    std::vector<std::string> opened;
  };
  CommandsInEngine() {
    // The fake library shares the fixture's clock, so the time that Tick moves on counts for both.
    fake.SetClock(clock);
    foundation::SetDesktopOpener(&opener);
  }
  ~CommandsInEngine() override {
    // The engine belongs to the base class and would outlive the fake library and the opener,
    // which are members of this one. Ending it here lets it shut down while both still exist.
    engine.reset();
    foundation::SetDesktopOpener(nullptr);
  }
  TFakeSipLibrary fake;
  Opener opener;
};

// The log names the STUN server asked and what it answered, once the
// library's exchange (on its own thread) is over; an unanswered one warns.
TEST_F(CommandsInEngine, TheLogSaysWhichStunServerWasAskedAndWhatItAnswered) {
  settings.Vars.UseStunServer = true;
  settings.Vars.StunServer = "stun.example.test:3478";
  struct Case {
    std::string said;
    const char* level;
  } cases[] = {{"stun.example.test:3478 (192.0.2.10:3478): external address 198.51.100.7:40000", "MESSAGE "},
               {"stun.example.test:3478 (192.0.2.10:3478) gave no answer", "WARNING "}};
  for (const Case& c : cases) {
    // A new capture for each case, hiding the fixture's own, so that lines of the case before do
    // not count.
    foundation::test::LogCapture log;
    // An empty result stands for an exchange still under way; the engine must keep asking and log
    // nothing.
    fake.ScriptStunResult("");
    Make(&fake);
    engine->SetParts(wiring.EngineParts(*engine));
    engine->StartEngine();
    EXPECT_EQ(fake.CallsOf("sipSetStunServerAddress"),
              std::vector<std::string>{R"(sipSetStunServerAddress("stun.example.test:3478"))"});
    for (int i = 0; i < 4; ++i) Tick(100);
    EXPECT_FALSE(log.Contains("STUN server")) << "nothing came yet";
    fake.ScriptStunResult(c.said);
    for (int i = 0; i < 4; ++i) Tick(100);
    EXPECT_TRUE(log.Contains(std::string(c.level) + "PE - STUN server " + c.said)) << c.said;
    // Said once; the library is not asked again.
    const size_t asked = fake.CallsOf("sipGetStunResult").size();
    for (int i = 0; i < 4; ++i) Tick(100);
    EXPECT_EQ(fake.CallsOf("sipGetStunResult").size(), asked);
    // Before the journal is cleared, so that calls made while the engine ends do not leak into the
    // next case.
    engine.reset();
    fake.ClearJournal();
  }
  // Without a STUN server the library is never asked.
  settings.Vars.UseStunServer = false;
  // The result of the last case is still set in the fake, so an engine that asked would get an
  // answer. The empty call list shows that it did not ask.
  Make(&fake);
  engine->SetParts(wiring.EngineParts(*engine));
  engine->StartEngine();
  for (int i = 0; i < 4; ++i) Tick(100);
  EXPECT_TRUE(fake.CallsOf("sipGetStunResult").empty());
}

TEST_F(CommandsInEngine, TheProgramPartsCarryKeysAndNotificationsToTheCommands) {
  ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
  store.WriteBool("Enabled", true);
  store.WriteString("Server", "127.0.0.1");
  store.WriteString("Username", "alice");
  settings.Vars.DoHandleAccessURL = true;
  // Set before the start, as the account registers by itself once the engine is polled.
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  Make(&fake);
  engine->SetParts(wiring.EngineParts(*engine));
  engine->StartEngine();
  TAccountManager* accounts = wiring.Accounts();
  ASSERT_NE(accounts, nullptr);
  // Registering takes both polls of the slot and notifications from the library, so each round
  // ticks the engine and lets events through.
  ASSERT_TRUE(PumpUntil([&] {
    Tick();
    return accounts->GetAccount(0)->GetState() == masRegistered;
  }));
  TCallCommands& commands = engine->CallCommands();
  for (char c : std::string("0301234")) commands.GuiKeyPress(c, true);
  EXPECT_TRUE(commands.GuiKeyDown(Qt::Key_Return, Qt::NoModifier));
  for (int i = 0; i < 8; ++i) Tick(100);
  const std::vector<std::string> placed = fake.CallsOf("sipCreateCall");
  ASSERT_EQ(placed.size(), 1u);
  // The typed digits must reach the library unchanged, with the leading zero kept.
  EXPECT_NE(placed[0].find("\"0301234\""), std::string::npos) << placed[0];

  void* call = wiring.Lines()->FindCallByLine(1)->GetSipHandle();
  // Each address is read when its notification is handled: each is waited
  // for before the next is set.
  const auto notify = [&](const char* url) {
    // The count taken beforehand is what tells this reading from earlier ones; the wait ends when
    // it has grown.
    const size_t read = fake.CallsOf("sipGetTransactionAccessURL").size();
    fake.SetAccessUrl(call, url);
    return fake.Notify(SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED, call) &&
           PumpUntil([&] { return fake.CallsOf("sipGetTransactionAccessURL").size() > read; });
  };
  for (const char* url : {"<file:///etc/passwd>", "<https://portal.test/welcome>"}) ASSERT_TRUE(notify(url)) << url;
  // Handled in order: once the web page is opened, the file had its turn.
  EXPECT_TRUE(PumpUntil([&] { return !opener.opened.empty(); }));
  // The exact list also proves that the file address was not opened, and that the angle brackets
  // were taken off the web address.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://portal.test/welcome"});
}

}  // namespace
}  // namespace quorix::engine::test
