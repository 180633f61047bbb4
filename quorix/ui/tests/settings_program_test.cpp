// The settings dialog in the running program on the real libraries, with
// kamailio and baresip on loopback: a SIP port changed in the dialog
// restarts the engine, which registers from the new port; a call plays on
// the output device chosen in the dialog; start at login writes and
// removes its desktop entry.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/audio_device.h"
#include "platform/wav_file.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/tone_check.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
namespace fd = quorix::foundation;
using fd::test::EnvGuard;
using test::WaitFor;

constexpr int kSettingsPeerMs = 20000;
constexpr double kBobHz = 700;

class SettingsInTheProgram : public test::RegistrarProgramFixture {
 protected:
  SettingsInTheProgram() : RegistrarProgramFixture("qx-settings-e2e", en::MakeFolderLoader()) {}

  void TearDown() override {
    if (HasFailure()) std::cerr << "--- kamailio ---\n" << m_registrar.logText() << "\n";
    m_program.reset();
    RegistrarProgramFixture::TearDown();
  }

  // The program with alice's account on sipPort, registered.
  void Start(uint16_t sipPort) {
    std::string settings = RegistrarAccount("secret");
    const std::string from = "int LocalSipPort = ";
    const size_t at = settings.find(from);
    ASSERT_NE(at, std::string::npos);
    settings = settings.substr(0, at + from.size()) + std::to_string(sipPort) + "\n";
    m_program = Running(settings);
    ASSERT_TRUE(m_program);
    ASSERT_TRUE(WaitFor([&] { return Registered(); }, kSettingsPeerMs)) << "alice did not register";
  }
  bool Registered() {
    en::TAccountManager* a = m_program ? m_program.Wiring().Accounts() : nullptr;
    return a && a->GetAccount(0) && a->GetAccount(0)->GetState() == en::masRegistered;
  }
  // alice's bindings at kamailio name this local port.
  bool BoundFrom(uint16_t port) {
    for (const std::string& contact : m_registrar.contactsOf("alice"))
      if (contact.find("127.0.0.1:" + std::to_string(port)) != std::string::npos) return true;
    return false;
  }
  TfrmSettingsEditor& OpenDialog(int page) {
    m_program->findChild<QAction*>("Action_ShowSettings")->trigger();
    TfrmSettingsEditor* d = OpenSettingsDialog();
    EXPECT_NE(d, nullptr);
    d->ShowWorkPage(page, 0, true);
    QApplication::processEvents();
    return *d;
  }
  std::vector<int16_t> Samples(const std::string& file) {
    std::vector<int16_t> s;
    std::string error;
    if (std::filesystem::exists(file)) qx::readWavFile(file, &s, &error);
    return s;
  }

  EnvGuard m_mic{qx::kVirtualMicEnv, m_dir.path() + "/mic.wav"};
  EnvGuard m_speaker{qx::kVirtualSpeakerEnv, m_dir.path() + "/speaker.wav"};
  EnvGuard m_ring{qx::kVirtualRingEnv, m_dir.path() + "/ring.wav"};
  test::RunningProgram m_program{nullptr};
};

TEST_F(SettingsInTheProgram, ASipPortChangedInTheDialogRestartsTheEngineWhichRegistersFromIt) {
  const uint16_t first = qxtest::freeUdpPort();
  ASSERT_NO_FATAL_FAILURE(Start(first));
  ASSERT_TRUE(WaitFor([&] { return BoundFrom(first); }, kSettingsPeerMs)) << "no binding from port " << first;

  // A value that is no network value restarts nothing: the account stays.
  TfrmSettingsEditor& behaviour = OpenDialog(6);
  behaviour.findChild<QCheckBox*>("chkAllowKnock")->click();
  behaviour.btnOK->click();
  EXPECT_FALSE(behaviour.NetworkChanged());
  QApplication::processEvents();
  EXPECT_TRUE(Registered());

  uint16_t second = qxtest::freeUdpPort();
  while (second == first) second = qxtest::freeUdpPort();
  TfrmSettingsEditor& d = OpenDialog(3);
  auto* port = d.findChild<QSpinBox*>("spinLocalSipPort");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->isEnabled());
  EXPECT_EQ(port->value(), first);
  port->setValue(second);
  test::SaveScreenshot(&d, "settings_e2e_network");
  d.btnOK->click();
  EXPECT_TRUE(d.NetworkChanged());
  ASSERT_TRUE(WaitFor([&] { return BoundFrom(second); }, kSettingsPeerMs)) << "no binding from the new port " << second;
  ASSERT_TRUE(WaitFor([&] { return Registered(); }, kSettingsPeerMs)) << "alice did not register again";
  // The restart took the old binding away first.
  EXPECT_TRUE(WaitFor([&] { return !BoundFrom(first); }, kSettingsPeerMs)) << "the old port is still bound";
  EXPECT_EQ(m_program->Settings()->Vars.LocalSipPort, second);
}

// Through the windows (xdotool's keys on a real X server): Return in an
// account field presses OK and never clears the registered account;
// "Clear account" asks, Return answers its default No and keeps the
// account, Yes (Shift+Tab, then Return) empties it; an
// account then typed in is switched on by itself, and Return saves it and
// it registers at kamailio.
TEST_F(SettingsInTheProgram, ReturnNeverClearsTheAccountClearingAsksAndATypedAccountRegisters) {
  ASSERT_NO_FATAL_FAILURE(Start(qxtest::freeUdpPort()));
  const auto stored = [&] { return en::LoadAccountSettings(*m_program->Settings(), 0); };
  for (const char* field : {"txtAccountDisplayname", "txtAccountPassword", "txtAccountProxyServer",
                            "spinAccountProxyPort", "cmbAccountActive"}) {
    SCOPED_TRACE(field);
    TfrmSettingsEditor& d = OpenDialog(0);
    ASSERT_TRUE(test::ActivateWindow(&d));
    QWidget* w = d.findChild<QWidget*>(field);
    ASSERT_NE(w, nullptr);
    w->setFocus();
    ASSERT_TRUE(WaitFor([&] { return w->hasFocus(); }));
    ASSERT_TRUE(test::PressKey("Return", Qt::Key_Return, Qt::NoModifier, [] { return OpenSettingsDialog() == nullptr; }))
        << "Return did not press OK";
    EXPECT_EQ(stored().userName, "alice");
    EXPECT_EQ(stored().server, "127.0.0.1");
    EXPECT_TRUE(stored().enabled);
    EXPECT_TRUE(Registered());
  }

  TfrmSettingsEditor& d = OpenDialog(0);
  ASSERT_TRUE(test::ActivateWindow(&d));
  auto* clear = d.findChild<QPushButton*>("btnClearAccount");
  auto* server = d.findChild<QLineEdit*>("txtAccountProxyServer");
  auto* active = d.findChild<QComboBox*>("cmbAccountActive");
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    // The dialog takes the keys again once the question before has gone.
    ASSERT_TRUE(test::ActivateWindow(&d));
    clear->setFocus();
    ASSERT_TRUE(WaitFor([&] { return clear->hasFocus(); }));
    ASSERT_TRUE(test::PressKey("Return", Qt::Key_Return, Qt::NoModifier, [] { return test::ShownMessageBox(); }))
        << "clearing did not ask";
    TMessageForm* ask = test::ShownMessageBox();
    EXPECT_EQ(server->text(), "127.0.0.1") << "cleared before the answer";
    if (yes) test::SaveScreenshot(ask, "settings_e2e_clear_account_asks");
    ASSERT_TRUE(test::ActivateWindow(ask));
    // No is the default and has the focus: Return keeps the account; Yes
    // is a deliberate step back to it first.
    auto* no = ask->findChild<QPushButton*>(MsgButtonInfo(mbNo).name);
    auto* yesButton = ask->findChild<QPushButton*>(MsgButtonInfo(mbYes).name);
    ASSERT_TRUE(WaitFor([&] { return no->hasFocus(); })) << "the focus is not on No";
    if (yes) {
      ASSERT_TRUE(test::PressKey("shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier, [&] { return yesButton->hasFocus(); }))
          << "Shift+Tab did not reach Yes";
    }
    ASSERT_TRUE(test::PressKey("Return", Qt::Key_Return, Qt::NoModifier, [] { return !test::ShownMessageBox(); }));
    EXPECT_EQ(server->text().isEmpty(), yes);
    EXPECT_EQ(active->currentIndex(), yes ? 0 : 1);
  }
  ASSERT_TRUE(test::ActivateWindow(&d));
  // carol, typed into the emptied fields.
  const auto type = [&](const char* name, const QString& text) {
    QWidget* w = d.findChild<QWidget*>(name);
    ASSERT_NE(w, nullptr) << name;
    w->setFocus();
    ASSERT_TRUE(WaitFor([&] { return w->hasFocus(); })) << name;
    if (auto* spin = qobject_cast<QSpinBox*>(w)) spin->selectAll();
    const auto shows = [w, text] {
      if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text() == text;
      return static_cast<QSpinBox*>(w)->text() == text;
    };
    ASSERT_TRUE(test::TypeText(text, shows)) << name;
  };
  type("txtAccountProxyServer", "127.0.0.1");
  EXPECT_EQ(active->currentIndex(), 1) << "a new account is switched on";
  type("spinAccountProxyPort", QString::number(m_registrar.port()));
  type("txtAccountDomainRealm", "example.test");
  type("txtAccountUsername", "carol");
  type("txtAccountPassword", "secret3");
  test::SaveScreenshot(&d, "settings_e2e_account_typed_after_clear");
  ASSERT_TRUE(test::PressKey("Return", Qt::Key_Return, Qt::NoModifier, [] { return OpenSettingsDialog() == nullptr; }));
  EXPECT_EQ(stored().userName, "carol");
  EXPECT_TRUE(stored().enabled);
  EXPECT_TRUE(WaitFor([&] { return !m_registrar.bindingsOf("carol").empty(); }, kSettingsPeerMs))
      << "carol did not register";
  EXPECT_TRUE(WaitFor([&] { return m_registrar.bindingsOf("alice").empty(); }, kSettingsPeerMs))
      << "alice's binding stayed";
}

TEST_F(SettingsInTheProgram, ACallPlaysOnTheSecondOutputDeviceChosenInTheDialog) {
  std::string why;
  if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
  qxtest::BaresipPeer bob;
  qxtest::BaresipOptions options;
  options.toneHz = kBobHz;
  std::string error;
  ASSERT_TRUE(bob.startRegistered(m_registrar, options, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(Start(qxtest::freeUdpPort()));

  // The second output device, chosen in the media page, is in force at once.
  TfrmSettingsEditor& d = OpenDialog(TfrmSettingsEditor::kMediaPage);
  QComboBox* output = d.AudioPanel()->Column(TAudioPanel::kOutput).list;
  ASSERT_EQ(output->count(), 2);
  output->setCurrentIndex(1);
  EXPECT_EQ(output->currentText(), "virtual-ring");
  test::SaveScreenshot(&d, "settings_e2e_media");
  d.btnOK->click();

  const size_t speakerBefore = Samples(m_dir.path() + "/speaker.wav").size();
  ASSERT_TRUE(m_program.Wiring().Engine()->CallCommands().MakeCall("bob", 0, true, false));
  ASSERT_TRUE(WaitFor([&] { return bob.eventCount("CALL_ESTABLISHED") >= 1; }, kSettingsPeerMs))
      << "bob did not answer";
  // The ring-back plays on the same device until the answer reaches us: bob's
  // tone is measured from a second after his answer, however long the
  // ringing took on a busy machine.
  const size_t ringBefore = Samples(m_dir.path() + "/ring.wav").size() + 8000;
  // Two seconds of bob's tone.
  ASSERT_TRUE(
      WaitFor([&] { return Samples(m_dir.path() + "/ring.wav").size() > ringBefore + 3 * 8000; }, kSettingsPeerMs))
      << "nothing played on the second device";
  m_program.Wiring().Engine()->CallCommands().HangUpActiveLine();
  ASSERT_TRUE(WaitFor([&] { return bob.eventCount("CALL_CLOSED") >= 1; }, kSettingsPeerMs));
  ASSERT_TRUE(WaitFor([&] { return m_program.Wiring().Lines()->GetCallCount() == 0; }, kSettingsPeerMs));

  const std::vector<int16_t> ring = Samples(m_dir.path() + "/ring.wav");
  qxtest::expectTone(ring, ringBefore, ring.size(), kBobHz, 1000, 1000, "the second output device");
  // The first output device got none of the call.
  const std::vector<int16_t> speaker = Samples(m_dir.path() + "/speaker.wav");
  EXPECT_EQ(qxtest::measureTone(speaker, speakerBefore, speaker.size(), kBobHz).toneBlocks, 0u);
  if (HasFailure()) std::cerr << "--- bob ---\n" << bob.logText() << "\n";
}

TEST_F(SettingsInTheProgram, StartAtLoginWritesAndRemovesItsDesktopEntry) {
  ASSERT_NO_FATAL_FAILURE(Start(qxtest::freeUdpPort()));
  const std::string entry = fd::AutostartFileName(fd::CurrentProgramPlace());
  ASSERT_EQ(entry.rfind(m_dir.path(), 0), 0u) << entry << " is outside the test's home";
  EXPECT_FALSE(std::filesystem::exists(entry));

  TfrmSettingsEditor& d = OpenDialog(6);
  auto* login = d.findChild<QCheckBox*>("chkStartWithWindows");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(login->isEnabled());
  login->click();
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::stringstream text;
  text << std::ifstream(entry).rdbuf();
  EXPECT_NE(text.str().find("Exec="), std::string::npos) << text.str();
  EXPECT_NE(text.str().find(fd::CurrentProgramPlace().path), std::string::npos) << text.str();
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  if (!validator.isEmpty()) {
    QProcess check;
    check.start(validator, {QString::fromStdString(entry)});
    ASSERT_TRUE(qxtest::WaitFinished(check, 30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
  }
  test::SaveScreenshot(&d, "settings_e2e_start_at_login");
  // Cancel keeps it: the box acted at once.
  d.btnCancel->click();
  EXPECT_TRUE(std::filesystem::exists(entry));
  TfrmSettingsEditor& again = OpenDialog(6);
  login = again.findChild<QCheckBox*>("chkStartWithWindows");
  EXPECT_TRUE(login->isChecked());
  login->click();
  EXPECT_FALSE(std::filesystem::exists(entry));
  again.btnOK->click();
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace quorix::ui
