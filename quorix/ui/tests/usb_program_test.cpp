// USB handsets in the program as it is wired, on the scripted fake library
// and a manual clock, with the test plug-in in the program folder's "USB/":
// the chosen device starts with the engine and stops before the engine's
// parts go, hears the calls' states and drives calls with keys it presses on
// a thread of its own.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/library_loader.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/engine/tests/usb_test_support.h"
#include "quorix/engine/usb_manager.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/program_wiring.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
using Calls = std::vector<std::string>;

// Runs the wired program with a fake SIP library, a hand-driven clock and a scripted plug-in, and
// checks both directions between handset and calls. Start() brings the engine up to a registered
// account. From then on Tick() moves time and the engine's timer, m_fake->Notify() plays the
// library's side of a call, and PressKeys() plays the user's hand on the device. Results are read
// from the line's state, the fake's call log and the plug-in's log. Plug-ins have to be installed
// before Start(), and Ring() has to come before Connected().
class UsbInTheProgram : public test::ProgramFixture {
 protected:
  UsbInTheProgram() : ProgramFixture("qx-usbprog", std::make_unique<en::test::TFakeSipLibrary>()) {
    // The base class owns the fake as its loader; this borrowed pointer is kept for scripting. The
    // cast holds because the constructor has just passed in this very type.
    m_fake = static_cast<en::test::TFakeSipLibrary*>(m_loader.get());
    m_fake->SetClock(m_clock);
    // Start() waits for masRegistered, which the fake has to report since no server is there.
    m_fake->ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    // The tests that hang up send no end state with Notify(); they just wait in NoCall().
    m_fake->ScriptEndNotifies(true);
  }
  void SetUp() override {
    ProgramFixture::SetUp();
    // The base SetUp() comes first because the plug-in folder is made inside its m_dir.
    m_plugins = std::make_unique<en::test::UsbPluginFolder>(m_dir.path() + "/prog/USB");
    m_plugins->Install("desk", "id=Desk\n");
  }
  void TearDown() override {
    // The program has to go before the base class takes down what it runs on.
    m_program.reset();
    ProgramFixture::TearDown();
  }

  // The program with account 0 and extra store text, its engine started
  // and the account registered.
  void Start(const std::string& extra) {
    // The extra text follows the account's entries, so it must open a section of its own, such as
    // [\\USB], or its values would land in Account_0.
    TMainFormContext ctx = Context(
        WriteSettings("[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nstring Username = "
                      "\"alice\"\nstring Realm = \"example.test\"\n" +
                      extra));
    ctx.clock = &m_clock;
    m_program = Running(ctx);
    ASSERT_TRUE(m_program);
    Engine().StartEngine();
    // Each poll ticks, because the engine moves on only when its timer is run by hand. A failed
    // assertion here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          Tick();
          return Wiring().Accounts() && Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered;
        }));
  }
  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  // Pending Qt events go first, then the clock advances, so that the timer run sees the new time.
  // Ten calls at the default make one second of engine time.
  void Tick(int ms = 100) {
    QApplication::processEvents();
    m_clock.advance(ms);
    Engine().EngineRunTimerTimer();
  }
  en::TMyCall* Line1() { return Wiring().Lines() ? Wiring().Lines()->FindCallByLine(1) : nullptr; }
  bool Line1Is(en::TMyLineCallState state) {
    return test::WaitFor(
        [&] {
          Tick();
          return Line1() && Line1()->GetState() == state;
        },
        5000);
  }
  bool NoCall() {
    return test::WaitFor(
        [&] {
          Tick();
          return Wiring().Lines()->GetCallCount() == 0;
        },
        5000);
  }
  // A call from bob rings on line 1.
  void Ring() {
    void* account = Wiring().Accounts()->GetAccount(0)->Handle();
    // The call must exist in the fake before the notification, which refers to it by this handle.
    void* call = m_fake->AddIncomingCall(account, "Bob (sip:200@example.test)");
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INCOMING_CALL, call));
    ASSERT_TRUE(Line1Is(en::mlcsOffering));
  }
  // The ringing call is answered (the library confirms) and connected.
  void Connected() {
    // Answering only sends a request to the library. Once it shows in the fake's log, the test
    // plays the library's confirmation, and the line becomes connected.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          Tick();
          return !m_fake->CallsOf("sipAcceptCall").empty();
        }))
        << "the call was not answered";
    ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_CONNECTED, Line1()->GetSipHandle()));
    ASSERT_TRUE(Line1Is(en::mlcsConnected));
  }
  // Exit from the tray, run to the engine's end.
  void Exit() {
    Wiring().Form().findChild<QAction*>("Action_AppExit")->trigger();
    ASSERT_TRUE(test::WaitFor(
        [&] {
          // The engine may disappear while the program exits. Tick() dereferences it, so once it
          // is gone or done only Qt events are processed.
          if (Wiring().Engine() && Engine().RunState() != en::ersShutdownDone)
            Tick();
          else
            QApplication::processEvents();
          return !Wiring().Engine() || Engine().RunState() == en::ersShutdownDone;
        }));
  }

  // Declared ahead of the program so that the variable is set before any audio is opened.
  foundation::test::EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  // Outlives the program, whose log window reads it.
  foundation::test::LogCapture m_log;
  qx::ManualClock m_clock;
  en::test::TFakeSipLibrary* m_fake = nullptr;
  std::unique_ptr<en::test::UsbPluginFolder> m_plugins;
  // Declared last and thus destroyed first, ahead of the clock, the plug-ins and the log, should
  // TearDown() not have reset it.
  test::RunningProgram m_program{nullptr};
};

TEST_F(UsbInTheProgram, TheChosenDeviceStartsWithTheEngineAndStopsBeforeItsParts) {
  ASSERT_NO_FATAL_FAILURE(Start("[\\USB]\nstring DeviceID = \"Desk\"\nbool DeviceAllowRing = false\n"));
  en::TUSBManager* usb = Engine().UsbDevices();
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(usb->ActiveDeviceId(), "Desk");
  const std::string folder = m_dir.path() + "/prog/USB/";
  // The whole log is compared, so the order counts too: the device is asked for its data, then
  // initialised with the folder, language and callback, and only then told the ring permission, 0
  // for the false in the settings.
  EXPECT_EQ(m_plugins->LogOf("desk"),
            (Calls{"DeviceGetInfo",
                   "DeviceInit reserved=\"\" folder=\"" + folder +
                       "\" language=" + std::to_string(Wiring().Form().Settings()->Vars.CurrentLCID) + " callback=set",
                   "DeviceRingAllowed 0"}));
  ASSERT_NO_FATAL_FAILURE(Exit());
  EXPECT_EQ(m_plugins->LogOf("desk").back(), "DeviceShutDown");
  // Shutting the device down is not enough; its library must be unloaded as well.
  EXPECT_FALSE(qx::isLibraryLoaded(m_plugins->LibraryPath("desk")));
  // The device goes before the parts its keys reach.
  const std::vector<std::string> lines = m_log.Lines();
  // Gives the first line containing the text, or end() if there is none. The lines are a copy, so
  // the iterators stay valid and their order is the order of logging.
  const auto at = [&](const std::string& part) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  };
  ASSERT_NE(at("FreeUsbDevices"), lines.end());
  EXPECT_LT(at("FreeUsbDevices"), at("FreeEngineParts"));
}

TEST_F(UsbInTheProgram, NoDeviceStartsUnlessItsIdIsChosenAndTheHandsetsAreOn) {
  // "desk" differs from the plug-in's "Desk" only in case and does not match. In the last row the
  // id is right, but with the handsets off the device is not even listed, so 0 devices are
  // expected instead of 1.
  const struct {
    const char* settings;
    int listed;
  } rows[] = {
      {"[\\USB]\nstring DeviceID = \"<>\"\n", 1},
      {"[\\USB]\nstring DeviceID = \"\"\n", 1},
      {"[\\USB]\nstring DeviceID = \"desk\"\n", 1},
      {"[\\USB]\nbool Enabled = false\nstring DeviceID = \"Desk\"\n", 0},
  };
  for (const auto& r : rows) {
    // The plug-in copy serves all rows, so calls from the row before must not count.
    m_plugins->ClearLog();
    ASSERT_NO_FATAL_FAILURE(Start(r.settings));
    en::TUSBManager* usb = Engine().UsbDevices();
    // A manager exists even with the handsets off; it is just empty.
    ASSERT_NE(usb, nullptr) << r.settings;
    EXPECT_EQ(usb->GetDeviceCount(), r.listed) << r.settings;
    EXPECT_EQ(usb->ActiveDeviceIndex(), -1) << r.settings;
    EXPECT_EQ(m_plugins->CallsOf("desk", "DeviceInit"), Calls{}) << r.settings;
    EXPECT_FALSE(qx::isLibraryLoaded(m_plugins->LibraryPath("desk"))) << r.settings;
    // The next row starts another program, so this one and its listener list must be gone first,
    // as they would be between two tests.
    m_program.reset();
    foundation::FreeListenerList();
  }
}

TEST_F(UsbInTheProgram, TheDeviceHearsRingingTalkingAndTheEndButNotHold) {
  ASSERT_NO_FATAL_FAILURE(Start("[\\USB]\nstring DeviceID = \"Desk\"\n"));
  m_plugins->ClearLog();
  ASSERT_NO_FATAL_FAILURE(Ring());
  // With a call ringing, this command answers it instead of dialling.
  Engine().CallCommands().AcceptOrDial();
  ASSERT_NO_FATAL_FAILURE(Connected());
  // 1 came with the ringing and 2 with the connection. The same pair is expected again after the
  // hold, so the hold sent nothing.
  EXPECT_EQ(m_plugins->CallsOf("desk", "ExtSignal"), (Calls{"ExtSignal 1", "ExtSignal 2"}));
  Engine().CallCommands().HoldCall(Line1());
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_CALL_ON_HOLD, Line1()->GetSipHandle()));
  ASSERT_TRUE(Line1Is(en::mlcsOnHold));
  EXPECT_EQ(m_plugins->CallsOf("desk", "ExtSignal"), (Calls{"ExtSignal 1", "ExtSignal 2"}));
  Engine().CallCommands().HangUpActiveLine();
  ASSERT_TRUE(NoCall());
  const Calls heard = m_plugins->CallsOf("desk", "ExtSignal");
  // At least one signal must follow the first two. The number is left open, since idle may be
  // signalled more than once, but the loop below requires each of them to be 3.
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.back(), "ExtSignal 3");
  // Nothing but idle after the hold: no signal for the states in between.
  for (size_t i = 2; i < heard.size(); ++i) EXPECT_EQ(heard[i], "ExtSignal 3");
}

TEST_F(UsbInTheProgram, KeysPressedOnThePluginsThreadDriveTheCallsOnTheEngines) {
  ASSERT_NO_FATAL_FAILURE(Start("[\\USB]\nstring DeviceID = \"Desk\"\n"));
  // Off hook answers, hang up ends.
  ASSERT_NO_FATAL_FAILURE(Ring());
  // Nothing is checked right after the press: Connected() ticks the engine until the accept
  // reaches the library.
  ASSERT_TRUE(m_plugins->PressKeys("desk", {en::TCallCommands::kUsbOffHook}));
  ASSERT_NO_FATAL_FAILURE(Connected());
  ASSERT_TRUE(m_plugins->PressKeys("desk", {en::TCallCommands::kUsbHangUp}));
  ASSERT_TRUE(NoCall());
  // The line key answers a ringing line and hangs up a connected one.
  ASSERT_NO_FATAL_FAILURE(Ring());
  // The same key is sent twice with different results, because its meaning comes from the line's
  // state at the press.
  ASSERT_TRUE(m_plugins->PressKeys("desk", {en::TCallCommands::kUsbLineKey}));
  ASSERT_NO_FATAL_FAILURE(Connected());
  ASSERT_TRUE(m_plugins->PressKeys("desk", {en::TCallCommands::kUsbLineKey}));
  ASSERT_TRUE(NoCall());
  // One accept is from the off-hook key and one from the first line key; the second line key added
  // none, as it hung up.
  EXPECT_EQ(m_fake->CallsOf("sipAcceptCall").size(), 2u);
}

TEST_F(UsbInTheProgram, TheSettingsPageListsTheProgramsDevices) {
  // Installed before the start so that the engine finds it when it lists the folder; it takes row
  // 1, after "desk".
  m_plugins->Install("head", "id=Head\nname=Headset\n");
  ASSERT_NO_FATAL_FAILURE(Start("[\\USB]\nstring DeviceID = \"Head\"\n"));
  // Opened by the main form's own action, so the page gets its devices through the program's
  // wiring and not from a context made by the test.
  Wiring().Form().findChild<QAction*>("Action_ShowSettings")->trigger();
  TfrmSettingsEditor* d = OpenSettingsDialog();
  ASSERT_NE(d, nullptr);
  auto* tree = d->findChild<QTreeWidget*>("TreeUSB");
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "Headset");
  EXPECT_EQ(tree->topLevelItem(1)->checkState(0), Qt::Checked);
  d->btnCancel->click();
}

// Checks the choice of folder alone, without a program. An existing USB folder beside the program
// wins. Failing that, a program folder holding the library, as in a build, gets a USB folder of
// its own that may be created. Otherwise the installed path is used and must not be created,
// unless it is empty, which leads back to the program's folder.
TEST(UsbPluginFolder, BesideTheProgramOrWithTheInstalledLibraries) {
  foundation::test::TempDir top("qx-usbdir");
  const std::string withUsb = top.path() + "/copy/", build = top.path() + "/build/", bin = top.path() + "/bin";
  std::filesystem::create_directories(withUsb + "USB");
  std::filesystem::create_directories(build);
  // The file has no content; its presence alone sets this folder apart from bin.
  std::ofstream(build + "libhalvek.so") << "";
  std::filesystem::create_directories(bin);
  const struct {
    std::string program, installed, folder;
    bool mayCreate;
  } rows[] = {
      {"", "/usr/lib/x/quorix", "", false},
      {withUsb, "/usr/lib/x/quorix", withUsb + "USB/", false},
      {build, "/usr/lib/x/quorix", build + "USB/", true},
      // An installed tree: nothing is made below it.
      {bin, "/usr/lib/x/quorix", "/usr/lib/x/quorix/USB/", false},
      {bin + "/", "/usr/lib/x/quorix/", "/usr/lib/x/quorix/USB/", false},
      {bin, "", bin + "/USB/", true},
  };
  for (const auto& r : rows) {
    // Both bin rows with an installed path give the same folder, so a trailing slash on either
    // argument makes no difference, and a chosen folder ends in one slash.
    const TUsbPluginFolder got = UsbPluginFolder(r.program, r.installed);
    EXPECT_EQ(got.folder, r.folder) << r.program;
    EXPECT_EQ(got.mayCreate, r.mayCreate) << r.program;
  }
}

}  // namespace
}  // namespace quorix::ui
