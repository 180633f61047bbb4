// The global hotkeys on a private X server (its own Xvfb, see
// xvfb_main.cpp), pressed from outside with xdotool as another program's
// keyboard input: the keys reach their command with NumLock or CapsLock on
// too, a combination another client holds is refused and its id goes to the
// next one, and nothing stays grabbed at the end. In the program on the real
// libraries: Ctrl+Shift+N brings the hidden phone to the front and
// Ctrl+Shift+H ends a call with baresip (registered at kamailio).
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/audio_device.h"
#include "platform/global_keys.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/global_hotkeys.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
using quorix::foundation::test::EnvGuard;
using quorix::foundation::test::LogCapture;
using test::WaitFor;

using Combo = QKeyCombination;
constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;
constexpr uint32_t kCS = qx::kKeyModControl | qx::kKeyModShift;
constexpr int kKeyMs = 10000;
constexpr int kPeerMs = 20000;

std::string TestDisplay() {
  const char* display = std::getenv("DISPLAY");
  return std::getenv("QUORIX_NO_DISPLAY") == nullptr && display != nullptr ? display : std::string();
}

// xdotool types the keys on the test's display, as another program's user.
bool Press(const std::string& keys) {
  QProcess run;
  run.start("xdotool", {"key", QString::fromStdString(keys)});
  return qxtest::WaitFinished(run, kKeyMs) && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0;
}

// Another client of the X server, which tries to take the combinations.
bool OthersCanTake(const std::vector<uint32_t>& keysyms) {
  std::string why;
  std::unique_ptr<qx::GlobalKeyGrab> other = qx::openX11KeyGrab(TestDisplay(), &why);
  if (!other) {
    ADD_FAILURE() << why;
    return false;
  }
  for (uint32_t keysym : keysyms)
    if (!other->grab(keysym, kCS)) return false;
  return true;
}

class X11Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestDisplay().empty()) GTEST_SKIP() << "no X server (Xvfb is not installed)";
    if (qxtest::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  }
};

TEST_F(X11Hotkeys, KeysReachTheirCommandsAndAClientHoldingOneKeepsIt) {
  std::string why;
  // Another client holds Ctrl+Shift+H.
  std::unique_ptr<qx::GlobalKeyGrab> other = qx::openX11KeyGrab(TestDisplay(), &why);
  ASSERT_NE(other, nullptr) << why;
  ASSERT_TRUE(other->grab('h', kCS));

  std::vector<int32_t> fired;
  {
    std::unique_ptr<qx::GlobalKeyGrab> grab = qx::openX11KeyGrab(TestDisplay(), &why);
    ASSERT_NE(grab, nullptr) << why;
    en::TGlobalHotkeys keys(std::move(grab));
    keys.OnHotkey = [&](en::TGlobalHotkeys&, int32_t command) { fired.push_back(command); };

    struct Row {
      const char* name;
      Combo shortcut;
      int32_t command;
      bool added;
      int32_t id;  // of the entry after the call; -1: none for this command
    };
    const Row rows[] = {
        {"held by the other client", Combo(kCtrlShift, Qt::Key_H), 1, false, -1},
        {"the refused id goes to the next", Combo(kCtrlShift, Qt::Key_N), 2, true, 0},
        {"the same shortcut again", Combo(kCtrlShift, Qt::Key_N), 3, false, -1},
        {"a taken command", Combo(Qt::AltModifier, Qt::Key_X), 2, false, 0},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      EXPECT_EQ(keys.AddHotkey(r.shortcut, r.command, true, 0), r.added);
      const en::TGlobalHotkeys::TEntry* e = keys.FindByCommand(r.command);
      EXPECT_EQ(e ? e->hotkeyId : -1, r.id);
    }

    // Pressed while another window has the focus, also with the lock keys on.
    ASSERT_TRUE(Press("ctrl+shift+n"));
    EXPECT_TRUE(WaitFor([&] { return fired.size() == 1; }, kKeyMs));
    for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
      SCOPED_TRACE(lock);
      ASSERT_TRUE(Press(lock));
      const size_t before = fired.size();
      ASSERT_TRUE(Press("ctrl+shift+n"));
      EXPECT_TRUE(WaitFor([&] { return fired.size() == before + 1; }, kKeyMs));
      ASSERT_TRUE(Press(lock));
    }
    EXPECT_EQ(fired, (std::vector<int32_t>(3, 2)));

    // The other client's key goes to it, not here.
    ASSERT_TRUE(Press("ctrl+shift+h"));
    std::vector<qx::GrabbedKeyPress> theirs;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (const qx::GrabbedKeyPress& p : other->takePresses()) theirs.push_back(p);
          return !theirs.empty();
        },
        kKeyMs));
    EXPECT_EQ(theirs.front(), (qx::GrabbedKeyPress{'h', kCS}));
    // Once it let go, the hang-up key registers under the next id.
    other.reset();
    ASSERT_TRUE(keys.AddHotkey(Combo(kCtrlShift, Qt::Key_H), 1, true, 0));
    EXPECT_EQ(keys.FindByCommand(1)->hotkeyId, 1);
    ASSERT_TRUE(Press("ctrl+shift+h"));
    EXPECT_TRUE(WaitFor([&] { return fired.size() == 4; }, kKeyMs));
    EXPECT_EQ(fired.back(), 1);
    EXPECT_FALSE(OthersCanTake({'h'}));
  }
  // Nothing of it is left on the server.
  EXPECT_TRUE(OthersCanTake({'h', 'n'}));
}

// The program on the real libraries with alice at kamailio, started
// minimised, and bob as a baresip.
class HotkeysInTheProgram : public test::ProgramFixture {
 protected:
  HotkeysInTheProgram() : ProgramFixture("qx-hotkeys", en::MakeFolderLoader()) {}

  void SetUp() override {
    ProgramFixture::SetUp();
    if (TestDisplay().empty()) GTEST_SKIP() << "no X server (Xvfb is not installed)";
    if (qxtest::findProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    std::string why;
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(m_kamailio.start(&error)) << error;
    ASSERT_TRUE(m_bob.startRegistered(m_kamailio, {}, &error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- bob ---\n" << m_bob.logText() << "\n";
    m_program.reset();
    ProgramFixture::TearDown();
  }

  std::string Settings() const {
    return "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nint Port = " +
           std::to_string(m_kamailio.port()) +
           "\nstring Username = \"alice\"\nstring Password = \"secret\"\nstring Realm = \"example.test\"\n"
           "[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " +
           std::to_string(qxtest::freeUdpPort()) + "\n[\\GUI]\nbool StartMinimized = true\n";
  }
  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }

  EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  qxtest::KamailioRegistrar m_kamailio;
  qxtest::BaresipPeer m_bob;
  test::RunningProgram m_program{nullptr};
};

TEST_F(HotkeysInTheProgram, CtrlShiftNShowsThePhoneAndCtrlShiftHEndsTheCall) {
  LogCapture log;
  m_program = Running(Settings());
  ASSERT_TRUE(m_program);
  ASSERT_TRUE(WaitFor(
      [&] {
        en::TAccountManager* a = Wiring().Accounts();
        return a && a->GetAccount(0) && a->GetAccount(0)->GetState() == en::masRegistered;
      },
      kPeerMs))
      << "alice did not register";
  ASSERT_NE(Engine().Hotkeys(), nullptr);
  EXPECT_EQ(Engine().Hotkeys()->Entries().size(), 2u);
  // Both are the program's now.
  EXPECT_FALSE(OthersCanTake({'h'}));
  EXPECT_FALSE(OthersCanTake({'n'}));

  TfrmGUI* phone = Wiring().PhoneWindow();
  ASSERT_NE(phone, nullptr);
  ASSERT_FALSE(phone->isVisible()) << "the phone should start hidden";
  ASSERT_TRUE(Press("ctrl+shift+n"));
  EXPECT_TRUE(WaitFor([&] { return phone->isVisible() && !phone->isMinimized(); }, kKeyMs))
      << "Ctrl+Shift+N did not bring the phone";
  EXPECT_TRUE(QTest::qWaitForWindowActive(phone, kKeyMs)) << "the phone did not come to the front";
  test::SaveScreenshot(phone, "hotkeys_phone_brought_to_front");

  Engine().CallCommands().MakeCall("bob", 0, true, false);
  ASSERT_TRUE(WaitFor([&] { return m_bob.eventCount("CALL_ESTABLISHED") >= 1; }, kPeerMs)) << "bob did not answer";
  ASSERT_TRUE(WaitFor([&] { return Wiring().Lines()->HasConnectedCall(); }, kPeerMs));
  ASSERT_TRUE(Press("ctrl+shift+h"));
  EXPECT_TRUE(WaitFor([&] { return m_bob.eventCount("CALL_CLOSED") >= 1; }, kPeerMs))
      << "Ctrl+Shift+H did not end the call at bob";
  EXPECT_TRUE(WaitFor([&] { return Wiring().Lines()->GetCallCount() == 0; }, kPeerMs));

  // The shutdown's first state lets go of both keys.
  Engine().ShutDownEngine();
  EXPECT_TRUE(WaitFor([&] { return Engine().Hotkeys() == nullptr; }, kPeerMs));
  EXPECT_TRUE(OthersCanTake({'h', 'n'}));
  m_program.reset();
  EXPECT_TRUE(log.Contains("GlobalHotkeys - Create"));
  EXPECT_TRUE(log.Contains("GlobalHotkeys - Destroy"));
}

}  // namespace
}  // namespace quorix::ui
