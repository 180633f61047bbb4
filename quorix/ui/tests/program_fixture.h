#pragma once
// The main form on a home of its own: the shipped default settings plus a
// test's store text, packed and enciphered into the settings file, and the
// form's context on that home with the loader and shutdown limit a test
// suite wants; the same with kamailio as the accounts' registrar.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/audio_device.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/fake_network.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/main_form.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/program_wiring.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

namespace quorix::ui::test {

// The running program's phone window; null until it is created.
inline TfrmGUI* PhoneWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* gui = qobject_cast<TfrmGUI*>(w)) return gui;
  return nullptr;
}

// The program as the shipped one is wired, held like the form it runs:
// form-> and form.get() reach the main form, form.reset() ends it all.
class RunningProgram {
 public:
  explicit RunningProgram(std::unique_ptr<TProgramWiring> program) : m_program(std::move(program)) {}
  TfrmKestroMain* get() const { return m_program ? &m_program->Form() : nullptr; }
  TfrmKestroMain* operator->() const { return get(); }
  TfrmKestroMain& operator*() const { return *get(); }
  explicit operator bool() const { return m_program != nullptr; }
  void reset() { m_program.reset(); }
  TProgramWiring& Wiring() const { return *m_program; }
  // The first account is registered at its registrar.
  bool FirstAccountRegistered() const {
    engine::TAccountManager* a = m_program ? m_program->Accounts() : nullptr;
    return a && a->GetAccount(0) && a->GetAccount(0)->GetState() == engine::masRegistered;
  }

 private:
  std::unique_ptr<TProgramWiring> m_program;
};

// The program's log, on and read by a test from before the program starts;
// the program (and its log window) must go before this object.
class ProgramLogCapture {
 public:
  ProgramLogCapture() {
    foundation::ProgramLog().SetLines(&m_lines);
    foundation::ProgramLog().SetEnabled(true);
    m_watch = qxtest::failure_logs::watchText("the program's log", [this] { return Text(); });
  }
  ~ProgramLogCapture() {
    qxtest::failure_logs::ended(m_watch);
    foundation::ProgramLog().SetEnabled(false);
    foundation::ProgramLog().SetLines(nullptr);
  }
  ProgramLogCapture(const ProgramLogCapture&) = delete;
  ProgramLogCapture& operator=(const ProgramLogCapture&) = delete;

  // A line holds text.
  bool Said(const std::string& text) const {
    for (const std::string& line : m_lines.Snapshot())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Every line so far, for a failure's message.
  std::string Text() const {
    std::string all;
    for (const std::string& line : m_lines.Snapshot()) all += line + "\n";
    return all;
  }

 private:
  foundation::TLogLines m_lines;
  size_t m_watch = 0;
};

class ProgramFixture : public ::testing::Test {
 protected:
  // shutdownLimitMs below 0 keeps the program's own limit.
  ProgramFixture(const std::string& prefix, std::unique_ptr<engine::TLibraryLoader> loader,
                 int shutdownLimitMs = -1)
      : m_dir(prefix), m_loader(std::move(loader)), m_shutdownLimitMs(shutdownLimitMs) {}

  void SetUp() override {
    EnsureApplication();
    std::filesystem::create_directories(m_dir.path() + "/home");
    std::filesystem::create_directories(m_dir.path() + "/prog");
  }
  void TearDown() override { foundation::FreeListenerList(); }

  // The default settings with extra kstore text lines, packed and enciphered.
  std::string WriteSettings(const std::string& extra = "") {
    const std::string file = m_dir.path() + "/prog/quorix.krg";
    std::string error;
    EXPECT_TRUE(WriteProgramSettings(file, QX_RESOURCES_DIR, extra, error)) << error;
    return file;
  }

  TMainFormContext Context(const std::string& settingsFile, uint32_t phoneId = 0) {
    TMainFormContext ctx;
    ctx.phoneId = phoneId;
    ctx.title = "Quorix";
    ctx.place = {m_dir.path() + "/prog/quorix", m_dir.path() + "/prog/", "quorix"};
    ctx.settingsFile = settingsFile;
    ctx.settingsSaveFile = SaveFile();
    ctx.resourceFile = QX_RES_KRS_PATH;
    ctx.dataFolder = m_dir.path() + "/home";
    ctx.loader = m_loader.get();
    if (m_shutdownLimitMs >= 0) ctx.shutdownLimitMs = m_shutdownLimitMs;
    // The host's network as the test sets it, not as this machine's is.
    ctx.network = [this] { return m_network.Make(); };
    return ctx;
  }
  std::string SaveFile() const { return m_dir.path() + "/home/quorix.krg"; }

  // The program, wired as the shipped one, on the default settings plus
  // extra, created.
  RunningProgram Running(const std::string& extra = "", uint32_t phoneId = 0) {
    return Running(Context(WriteSettings(extra), phoneId));
  }
  RunningProgram Running(TMainFormContext context) {
    foundation::CreateListenerList();
    RunningProgram program(std::make_unique<TProgramWiring>(std::move(context)));
    EXPECT_TRUE(program->FormCreate());
    return program;
  }
  // The form alone with hooks of the test's own, for the form's rules; its
  // engine has no parts.
  std::unique_ptr<TfrmKestroMain> FormWith(TFormHooks hooks, const std::string& extra = "", uint32_t phoneId = 0) {
    foundation::CreateListenerList();
    auto form = std::make_unique<TfrmKestroMain>(Context(WriteSettings(extra), phoneId), std::move(hooks));
    EXPECT_TRUE(form->FormCreate());
    return form;
  }

  // First made and last gone: it outlives the program.
  foundation::test::ProgramLogOnFailure m_programLog;
  foundation::test::TempDir m_dir;
  foundation::test::EnvGuard m_home{"QUORIX_HOME", m_dir.path() + "/home"};
  foundation::test::EnvGuard m_config{"XDG_CONFIG_HOME", m_dir.path() + "/config"};
  foundation::test::EnvGuard m_data{"XDG_DATA_HOME", m_dir.path() + "/data"};
  std::unique_ptr<engine::TLibraryLoader> m_loader;
  const int m_shutdownLimitMs;
  engine::test::FakeNetworkControl m_network;
};

// The program on the virtual sound card with kamailio on loopback for its
// accounts to register at; skipped where kamailio is not installed.
class RegistrarProgramFixture : public ProgramFixture {
 protected:
  using ProgramFixture::ProgramFixture;

  void SetUp() override {
    ProgramFixture::SetUp();
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    PrepareRegistrar();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(m_registrar.start(&error)) << error;
  }
  // Before the registrar starts: what a test gives it (a voicemail server
  // to relay to, a second socket); may skip the test.
  virtual void PrepareRegistrar() {}

  // Store text for account 0, alice with password at the registrar, and the
  // engine on a free local port.
  std::string RegistrarAccount(const std::string& password) const {
    return "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nint Port = " +
           std::to_string(m_registrar.port()) + "\nstring Username = \"alice\"\nstring Password = \"" + password +
           "\"\nstring Realm = \"example.test\"\n[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " +
           std::to_string(qxtest::freeUdpPort()) + "\n";
  }

  foundation::test::EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  qxtest::KamailioRegistrar m_registrar;
};

}  // namespace quorix::ui::test
