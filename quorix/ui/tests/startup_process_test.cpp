// The quorix program started for real: its switches answered before any
// window or instance claim, and termination requests while a start-up
// message is open.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <functional>

#include "quorix/foundation/single_instance.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/startup.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace fs = std::filesystem;
using fd::test::TempDir;

bool StartupWaitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QThread::msleep(20);
  return done();
}

class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    for (const char* d : {"/home", "/run", "/config", "/data"}) fs::create_directories(m_dir.path() + d);
    fs::permissions(m_dir.path() + "/run", fs::perms::owner_all, fs::perm_options::replace);
  }
  // No display at all: neither X nor a platform plugin named.
  QProcessEnvironment NoDisplay() const {
    QProcessEnvironment env = test::ProgramEnvironment(m_dir.path());
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"}) env.remove(v);
    return env;
  }
  bool RunDir() const { return fs::exists(m_dir.path() + "/run/quorix"); }

  TempDir m_dir{"qx-startup"};
};

TEST_F(StartupProcessTest, HelpAndVersionPrintAndExitBeforeAnythingElse) {
  struct Case {
    QStringList args;
    const char* stdoutStart;
  } cases[] = {
      {{"--help"}, "Usage: quorix "},
      {{"-h"}, "Usage: quorix "},
      {{"--version"}, "Quorix 0."},
      {{"-v"}, "Quorix 0."},
      // With other switches, and help first whatever the order.
      {{"--log", "--version", "--multiple"}, "Quorix 0."},
      {{"--version", "--help"}, "Usage: quorix "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QProcess p;
    p.setProcessEnvironment(NoDisplay());
    p.start(QX_QUORIX_PATH, c.args);
    ASSERT_TRUE(qxtest::WaitFinished(p, 60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    EXPECT_TRUE(out.startsWith(c.stdoutStart)) << out.toStdString();
    EXPECT_TRUE(out.endsWith('\n'));
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardError()), "");
    // No instance was claimed, no per-user folder written.
    EXPECT_FALSE(RunDir());
    EXPECT_TRUE(fs::is_empty(m_dir.path() + "/home"));
  }
}

TEST_F(StartupProcessTest, UnknownSwitchIsNamedAndTheGnuSpellingsWork) {
  // The user's settings, without the set-up wizard at start.
  std::string error;
  ASSERT_TRUE(test::WriteProgramSettings(m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR, "", error)) << error;
  QProcessEnvironment env = NoDisplay();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QX_QUORIX_PATH, {"--frobnicate", "--log", "--multiple", "--phoneid=1"});
  ASSERT_TRUE(p.waitForStarted(30000));
  // Runs as instance 1 (its own activation socket).
  const std::string socket = m_dir.path() + "/run/quorix/" + fd::kDefaultActivationName + "_1";
  ASSERT_TRUE(StartupWaitUntil([&] { return fs::exists(socket); }, 60000));
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(qxtest::WaitFinished(p, 60000));
  EXPECT_EQ(p.exitCode(), 0);
  const QString err = QString::fromUtf8(p.readAllStandardError());
  EXPECT_TRUE(err.contains("unknown switch \"--frobnicate\"")) << err.toStdString();
  EXPECT_FALSE(err.contains("--log")) << err.toStdString();
  // --log kept the log, under the instance's own name.
  EXPECT_NE(test::ReadText(m_dir.path() + "/home/quorix_1.log").find("Session end: SIGTERM"), std::string::npos);
}

// No display at all: a settings fault, or the missing display itself, is
// said on stderr and in the log with exit code 2; Qt's platform plugin used
// to abort the program first, with no word of ours.
TEST_F(StartupProcessTest, WithoutADisplayTheFaultIsSaidNotAborted) {
  const std::string settings = m_dir.path() + "/home/quorix.krg";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;
  };
  const Case cases[] = {
      {"unreadable settings", [&] { std::ofstream(settings) << "not a store file"; },
       "quorix: Bad configuration!\n" + settings},
      {"settings file is a folder", [&] { fs::create_directories(settings); },
       "quorix: Bad configuration!\n" + settings},
      {"good settings",
       [&] {
         std::string error;
         ASSERT_TRUE(test::WriteProgramSettings(settings, QX_RESOURCES_DIR, "", error)) << error;
       },
       "quorix: No display: the phone needs a desktop session (DISPLAY or WAYLAND_DISPLAY)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(settings);
    fs::remove(m_dir.path() + "/home/quorix.log");
    c.make();
    QProcess p;
    p.setProcessEnvironment(NoDisplay());
    p.start(QX_QUORIX_PATH, {"/LOG"});
    ASSERT_TRUE(qxtest::WaitFinished(p, 60000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), kStartupFaultExit);
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    const std::string log = test::ReadText(m_dir.path() + "/home/quorix.log");
    EXPECT_NE(log.find("ERROR   Main - " + c.said.substr(8)), std::string::npos) << log;
  }
}

// A program without settings shows "No configuration found!" and waits for
// the user; a termination signal ends it without anyone pressing Return.
TEST_F(StartupProcessTest, TerminationSignalClosesTheStartUpMessage) {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xdotool").isEmpty())
    GTEST_SKIP() << "Xvfb or xdotool missing";
  // The program alone in a folder, without the default settings beside it;
  // its library from the build.
  const fs::path built(QX_QUORIX_PATH);
  const fs::path alone = fs::path(m_dir.path()) / "prog" / "quorix";
  fs::create_directories(alone.parent_path());
  std::error_code ec;
  fs::create_hard_link(built, alone, ec);
  if (ec) fs::copy_file(built, alone);

  QProcess xvfb;
  xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"});
  ASSERT_TRUE(xvfb.waitForStarted(30000));
  ASSERT_TRUE(StartupWaitUntil([&] { return xvfb.canReadLine() || (xvfb.waitForReadyRead(100) && xvfb.canReadLine()); },
                               30000));
  const QString display = ":" + QString(xvfb.readLine()).trimmed();

  QProcessEnvironment env = NoDisplay();
  env.insert("DISPLAY", display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("LD_LIBRARY_PATH", QString::fromStdString(built.parent_path().string()));
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS").replace("strict_string_checks=1", "strict_string_checks=0"));
  // On a real display Qt opens the session bus; libdbus keeps a buffer for
  // the whole process.
  const QString leaks = env.value("LSAN_OPTIONS");
  env.insert("LSAN_OPTIONS", "suppressions=" QX_RESOURCES_DIR "/../scripts/lsan-desktop.supp" +
                                 (leaks.isEmpty() ? QString() : ":" + leaks));

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    QProcess phone;
    phone.setProcessEnvironment(env);
    phone.start(QString::fromStdString(alone.string()), {"/LOG"});
    ASSERT_TRUE(phone.waitForStarted(30000));
    // The message's window is up.
    const QString pid = QString::number(phone.processId());
    ASSERT_TRUE(StartupWaitUntil(
        [&] {
          QProcess search;
          search.setProcessEnvironment(env);
          search.start("xdotool", {"search", "--onlyvisible", "--pid", pid});
          return qxtest::WaitFinished(search, 10000) && search.exitCode() == 0 &&
                 !search.readAllStandardOutput().isEmpty();
        },
        60000));
    QElapsedTimer ending;
    ending.start();
    ::kill(static_cast<pid_t>(phone.processId()), sig);
    // It used to wait for Return for good; now it ends at once.
    ASSERT_TRUE(qxtest::WaitFinished(phone, 20000));
    RecordProperty(sig == SIGTERM ? "sigterm_ms" : "sigint_ms", static_cast<int>(ending.elapsed()));
    EXPECT_EQ(phone.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(phone.exitCode(), 0);
    const std::string log = test::ReadText(m_dir.path() + "/home/quorix.log");
    EXPECT_NE(log.find("No configuration found!"), std::string::npos) << log;
    EXPECT_NE(log.find(sig == SIGTERM ? "Asked to end during the start: SIGTERM, 1 dialog(s) closed"
                                      : "Asked to end during the start: SIGINT, 1 dialog(s) closed"),
              std::string::npos)
        << log;
    // No settings were made up.
    EXPECT_FALSE(fs::exists(m_dir.path() + "/home/quorix.krg"));
  }
  xvfb.terminate();
  xvfb.waitForFinished(10000);
}

}  // namespace
}  // namespace quorix::ui
