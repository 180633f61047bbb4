// The quorix program started for real: its switches answered before any
// window or instance claim, and termination requests while a start-up
// message is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/x_server_test_util.h"
#include "quorix/foundation/single_instance.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/tests/provisioning_server.h"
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

// The phone with alice's account (registrar 127.0.0.1:9) on an X server of
// its own, on the virtual card.
struct PhoneOnX {
  QProcess xvfb, phone;
  QProcessEnvironment env;
};

bool XServerTools() {
  return !QStandardPaths::findExecutable("Xvfb").isEmpty() && !QStandardPaths::findExecutable("xdotool").isEmpty();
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

  // An Xvfb of the test's own; its display (":N"), empty when it did not start.
  // By default it is not reset when its last client leaves: a program
  // started just after another one ended would find the server resetting
  // and be refused.
  static QString StartXServer(QProcess& xvfb, const QStringList& options = {"-noreset"}) {
    xvfb.start("Xvfb", QStringList{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"} + options);
    if (!xvfb.waitForStarted(30000) ||
        !StartupWaitUntil([&] { return xvfb.canReadLine() || (xvfb.waitForReadyRead(100) && xvfb.canReadLine()); },
                          30000))
      return {};
    return ":" + QString(xvfb.readLine()).trimmed();
  }
  // The program on that X server with the xcb platform, as a desktop runs it.
  QProcessEnvironment OnDisplay(const QString& display, const fs::path& built) const {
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
    return env;
  }
  // Whether one of the program's windows shows on the display.
  static bool WindowShown(const QProcess& phone, const QProcessEnvironment& env) {
    QProcess search;
    search.setProcessEnvironment(env);
    search.start("xdotool", {"search", "--onlyvisible", "--pid", QString::number(phone.processId())});
    return qxtest::WaitFinished(search, 10000) && search.exitCode() == 0 && !search.readAllStandardOutput().isEmpty();
  }
  // Waits until one of the program's windows shows; a failure tells what
  // the program said when it ended first.
  static ::testing::AssertionResult WindowComes(QProcess& phone, const QProcessEnvironment& env) {
    bool ended = false;
    const bool shown = StartupWaitUntil(
        [&] {
          ended = ended || phone.state() == QProcess::NotRunning || phone.waitForFinished(0);
          return ended || WindowShown(phone, env);
        },
        60000);
    if (ended)
      return ::testing::AssertionFailure() << "the program ended (" << phone.exitCode()
                                           << ") before its window: " << phone.readAllStandardError().toStdString();
    if (!shown) return ::testing::AssertionFailure() << "no window within 60 s";
    return ::testing::AssertionSuccess();
  }
  // Starts it with the arguments and waits for its window.
  void StartOnX(PhoneOnX& on, const QStringList& arguments) {
    std::string error;
    ASSERT_TRUE(test::WriteProgramSettings(m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR,
                                           "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = "
                                           "\"127.0.0.1\"\nint Port = 9\nstring Username = \"alice\"\n",
                                           error))
        << error;
    const QString display = StartXServer(on.xvfb);
    ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
    on.env = OnDisplay(display, fs::path(QX_QUORIX_PATH));
    on.env.insert("QUORIX_AUDIO", "virtual");
    on.phone.setProcessEnvironment(on.env);
    on.phone.start(QX_QUORIX_PATH, arguments);
    ASSERT_TRUE(on.phone.waitForStarted(30000));
    ASSERT_TRUE(WindowComes(on.phone, on.env));
  }
  // Ends it as the desktop does and then its X server.
  static void StopOnX(PhoneOnX& on) {
    ::kill(static_cast<pid_t>(on.phone.processId()), SIGTERM);
    ASSERT_TRUE(qxtest::WaitFinished(on.phone, 30000));
    EXPECT_EQ(on.phone.exitCode(), 0) << "its error output:\n" << on.phone.readAllStandardError().toStdString();
    on.xvfb.terminate();
    on.xvfb.waitForFinished(10000);
  }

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

// "/writeapr" keeps the provider's reply to the start's import as it came,
// in the folder the program was started from; "/LOG" keeps the reply to a
// fetch for account values ("/CONFIG2=") so; without them no copy is left
// anywhere.
TEST_F(StartupProcessTest, ProvisioningRepliesAreKeptInTheCurrentFolderOnRequest) {
  fd::test::ProvisioningServer server;
  const std::string base = server.Start(m_dir.path() + "/prov");
  ASSERT_FALSE(base.empty()) << "no provisioning server";
  const std::string reply = fd::test::EncipheredStore(
      [](fd::TMyRegistry& r) {
        ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
        r.WriteInteger("PartnerID", 7);
        r.CloseKey();
        fd::test::Put(r, "\\Accounts\\Account_0\\", "DisplayName", "Provisioned");
      },
      m_dir.path());
  ASSERT_FALSE(reply.empty());
  server.Serve("alice.apr", reply);
  std::string error;
  ASSERT_TRUE(test::WriteProgramSettings(m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR,
                                         "[\\Brand]\nint PartnerID = 7\n[\\AutoProvisioning]\nbool Enabled = true\n"
                                         "binary FetchURLs = text:\"" +
                                             base + "/alice.apr\\r\\n\"\n",
                                         error))
      << error;
  // Account values for the fetch, enciphered with the store key.
  const QString values = QString::fromStdString(
      "/CONFIG2=" + fd::BlowfishEncryptString("UserName=" + fd::Base64Encode("alice") + "\r\n", fd::StoreKeyText(), ""));
  QProcessEnvironment env = NoDisplay();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("QUORIX_AUDIO", "virtual");
  const std::string log = m_dir.path() + "/home/quorix.log";
  struct Case {
    const char* folder;
    QStringList args;
    const char* kept;  // the file left in the folder; none: nothing
    const char* taken;  // what the log says of the reply
  };
  const Case cases[] = {
      {"/import-kept", {"/LOG", "/writeapr"}, "fetched.apr", "ImportConfigFromWeb - SUCCESS"},
      {"/import", {"/LOG"}, nullptr, "ImportConfigFromWeb - SUCCESS"},
      {"/values-kept", {"/LOG", values}, "fetched_st.apr", "READING AUTOPROVISIONING DATA OK"},
      {"/values", {values}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = m_dir.path() + c.folder;
    fs::create_directories(folder);
    fs::remove(m_dir.path() + "/prov/www/last-query");
    fs::remove(log);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QString::fromStdString(folder));
    p.start(QX_QUORIX_PATH, c.args);
    ASSERT_TRUE(p.waitForStarted(30000));
    // Asked once; a copy is there once the reply is in.
    const bool asked = StartupWaitUntil(
        [&] { return !server.LastQuery().empty() && (!c.kept || fs::exists(folder + "/" + c.kept)); }, 60000);
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(qxtest::WaitFinished(p, 60000));
    const QString errors = QString::fromUtf8(p.readAllStandardError());
    // What the program said, for a failure.
    const auto said = [&] {
      const std::string text = test::ReadText(log);
      const size_t from = text.size() > 4000 ? text.size() - 4000 : 0;
      return "\n--- its log (end) ---\n" + text.substr(from) + "\n--- its error output ---\n" +
             errors.toStdString();
    };
    EXPECT_TRUE(asked) << said();
    EXPECT_EQ(p.exitCode(), 0) << said();
    if (c.taken) {
      EXPECT_NE(test::ReadText(log).find(c.taken), std::string::npos) << said();
    }
    if (c.kept) {
      EXPECT_EQ(test::ReadText(folder + "/" + c.kept), reply) << said();
      EXPECT_EQ(fs::status(folder + "/" + c.kept).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    // Nothing else, and nothing beside the program's own files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), c.kept ? 1 : 0) << said();
    for (const char* name : {"fetched.apr", "fetched_st.apr"}) EXPECT_FALSE(fs::exists(m_dir.path() + "/home/" + name));
    EXPECT_FALSE(errors.contains("unknown switch")) << said();
  }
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

// Another local user made the shared runtime folder and all its fallback
// names first, and XDG_RUNTIME_DIR gives no folder either: the program
// ends with exit code 2 and says, on stderr and in its log, every folder
// it tried with why it was refused, and what the user can do.
TEST_F(StartupProcessTest, ASquattedRuntimeFolderIsSaidWithTheFoldersTried) {
  std::string error;
  ASSERT_TRUE(test::WriteProgramSettings(m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR, "", error)) << error;
  const std::string tmp = m_dir.path() + "/tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string shared = tmp + "/quorix-" + std::to_string(geteuid());
  // Root hands the folders to another user; anybody else leaves them open.
  const std::string why =
      geteuid() == 0 ? "belongs to another user (uid 4242)" : "is open to other users (mode 0755)";
  for (int n = 0; n <= 16; ++n) {
    const std::string folder = n == 0 ? shared : shared + "-" + std::to_string(n);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    if (geteuid() == 0)
      ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    else
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  const std::string notAFolder = m_dir.path() + "/run-file";
  std::ofstream(notAFolder) << "x";
  QProcessEnvironment env = NoDisplay();
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(notAFolder));
  env.insert("TMPDIR", QString::fromStdString(tmp));
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(QX_QUORIX_PATH, {"/LOG"});
  ASSERT_TRUE(qxtest::WaitFinished(p, 60000));
  const std::string err = p.readAllStandardError().toStdString();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err;
  EXPECT_EQ(p.exitCode(), kStartupFaultExit) << err;
  const std::string log = test::ReadText(m_dir.path() + "/home/quorix.log");
  const std::string said[] = {
      "quorix: No private runtime folder could be made.",
      "  " + notAFolder + "/quorix: cannot be made: Not a directory",
      "  " + shared + ": " + why,
      "  " + shared + "-1 to -16: " + why,
      "Set XDG_RUNTIME_DIR to a folder of your own",
  };
  for (const std::string& line : said) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n--- stderr ---\n" << err;
    EXPECT_NE(log.find(line.rfind("quorix: ", 0) == 0 ? "ERROR   Main - " + line.substr(8) : "\n" + line),
              std::string::npos)
        << line << "\n--- log ---\n" << log;
  }
  for (char c : log) EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') << int(c);
}

// An X authority file with one cookie for any display (family "wild").
void WriteXAuthority(const std::string& path) {
  const auto field = [](const std::string& bytes) {
    return std::string{char(bytes.size() >> 8), char(bytes.size() & 0xff)} + bytes;
  };
  std::ofstream(path, std::ios::binary) << std::string("\xff\xff", 2) << field("") << field("")
                                        << field("MIT-MAGIC-COOKIE-1") << field(std::string(16, '\x5a'));
}

// A display named but not reachable: no server there, a host that refuses,
// an X server that refuses the program, a compositor gone. The program says
// which display it tried and ends with exit code 2; Qt's X plug-in used to
// abort it ("could not connect to display", a core) before a word of ours,
// also when it had a start-up fault of its own to say.
TEST_F(StartupProcessTest, AnUnreachableDisplayIsSaidNotAborted) {
  std::string error;
  ASSERT_TRUE(test::WriteProgramSettings(m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR, "", error)) << error;
  QProcess refusing;
  const std::string authority = m_dir.path() + "/xauthority";
  WriteXAuthority(authority);
  const QString refusingDisplay =
      XServerTools() ? StartXServer(refusing, {"-noreset", "-auth", QString::fromStdString(authority)}) : QString();
  const std::string unused = qxtest::UnusedXDisplay();
  struct Case {
    const char* name;
    std::vector<std::pair<QString, QString>> env;
    QStringList args;
    std::string said;
  };
  std::vector<Case> cases = {
      {"no X server there", {{"DISPLAY", QString::fromStdString(unused)}}, {}, "\"" + unused + "\""},
      {"a host that refuses",
       {{"DISPLAY", QString::fromStdString("127.0.0.1" + unused)}},
       {},
       "\"127.0.0.1" + unused + "\""},
      {"X named by Qt's switch",
       {{"DISPLAY", ":0"}},
       {"-display", QString::fromStdString(unused)},
       "\"" + unused + "\""},
      {"the X plug-in asked for without a display", {{"QT_QPA_PLATFORM", "xcb"}}, {}, "no X display is named"},
      {"a Wayland compositor gone and no X", {{"WAYLAND_DISPLAY", "wayland-gone"}}, {}, "\"wayland-gone\""},
      {"a start-up fault said without the display",
       {{"DISPLAY", QString::fromStdString(unused)}},
       {"/MULTIPLE", "/PHONEID=-3"},
       "Bad /PHONEID= value"},
  };
  if (!refusingDisplay.isEmpty())
    cases.push_back({"an X server that refuses the program",
                     {{"DISPLAY", refusingDisplay}, {"XAUTHORITY", QString::fromStdString(m_dir.path() + "/none")}},
                     {},
                     "\"" + refusingDisplay.toStdString() + "\""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_dir.path() + "/home/quorix.log");
    QProcessEnvironment env = NoDisplay();
    env.remove("XDG_SESSION_TYPE");
    for (const auto& [name, value] : c.env) env.insert(name, value);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QX_QUORIX_PATH, QStringList{"/LOG"} + c.args);
    ASSERT_TRUE(qxtest::WaitFinished(p, 60000));
    const std::string err = p.readAllStandardError().toStdString();
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err;
    EXPECT_EQ(p.exitCode(), kStartupFaultExit) << err;
    EXPECT_NE(err.find("quorix: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.said), std::string::npos) << err;
    EXPECT_EQ(err.find("could not connect to display"), std::string::npos) << err;
    const std::string log = test::ReadText(m_dir.path() + "/home/quorix.log");
    EXPECT_NE(log.find("ERROR   Main - "), std::string::npos) << log;
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
  }
  // The same server lets in a program that has its cookie.
  if (!refusingDisplay.isEmpty()) {
    QProcessEnvironment env = OnDisplay(refusingDisplay, fs::path(QX_QUORIX_PATH));
    env.insert("XAUTHORITY", QString::fromStdString(authority));
    env.insert("QUORIX_AUDIO", "virtual");
    QProcess phone;
    phone.setProcessEnvironment(env);
    phone.start(QX_QUORIX_PATH, {"/LOG"});
    ASSERT_TRUE(phone.waitForStarted(30000));
    ASSERT_TRUE(WindowComes(phone, env));
    ::kill(static_cast<pid_t>(phone.processId()), SIGTERM);
    ASSERT_TRUE(qxtest::WaitFinished(phone, 30000));
    EXPECT_EQ(phone.exitCode(), 0);
  }
  refusing.terminate();
  refusing.waitForFinished(10000);
}

// Platforms without a display server start as before, whatever DISPLAY
// says; an X server that resets when its last client leaves (as a bare
// Xvfb does) is not left by the check before Qt connects, so Qt finds it
// up. The program has started once its activation socket is there (the
// main form is made after Qt's platform).
TEST_F(StartupProcessTest, OffscreenAndAnXServerThatResetsStillStart) {
  std::string error;
  ASSERT_TRUE(test::WriteProgramSettings(m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR, "", error)) << error;
  QProcess resetting;
  const QString resettingDisplay = XServerTools() ? StartXServer(resetting, {}) : QString();
  struct Case {
    const char* name;
    QString display, platform;
  };
  std::vector<Case> cases = {
      {"offscreen with an unreachable DISPLAY", QString::fromStdString(qxtest::UnusedXDisplay()), "offscreen"},
      {"X, else offscreen", QString::fromStdString(qxtest::UnusedXDisplay()), "xcb;offscreen"},
  };
  if (!resettingDisplay.isEmpty()) cases.push_back({"an X server that resets", resettingDisplay, "xcb"});
  const std::string socket = m_dir.path() + "/run/quorix/" + fd::kDefaultActivationName;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QProcessEnvironment env = OnDisplay(c.display, fs::path(QX_QUORIX_PATH));
    env.insert("QT_QPA_PLATFORM", c.platform);
    env.insert("QUORIX_AUDIO", "virtual");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QX_QUORIX_PATH, {"/LOG"});
    ASSERT_TRUE(p.waitForStarted(30000));
    bool ended = false;
    ASSERT_TRUE(StartupWaitUntil(
        [&] {
          ended = ended || p.state() == QProcess::NotRunning;
          return ended || fs::exists(socket);
        },
        60000));
    ASSERT_FALSE(ended) << p.exitCode() << ": " << p.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(qxtest::WaitFinished(p, 30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_FALSE(fs::exists(socket));
  }
  resetting.terminate();
  resetting.waitForFinished(10000);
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
  const QString display = StartXServer(xvfb);
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  const QProcessEnvironment env = OnDisplay(display, built);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    QProcess phone;
    phone.setProcessEnvironment(env);
    phone.start(QString::fromStdString(alone.string()), {"/LOG"});
    ASSERT_TRUE(phone.waitForStarted(30000));
    // The message's window is up.
    ASSERT_TRUE(WindowComes(phone, env));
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

// The lines of /proc/<pid>/maps that map a GL driver or Qt's GL glue for X
// (the dispatch libraries Qt links against are no driver and stay out).
std::vector<std::string> GlDriverMappings(qint64 pid) {
  static const char* const kDriverParts[] = {"libGLX_mesa",
                                             "libEGL_mesa",
                                             "libLLVM",
                                             "_dri.so",
                                             "libgallium",
                                             "libglapi",
                                             "libdrm_",
                                             "libnvidia",
                                             "qxcb-glx-integration",
                                             "qxcb-egl-integration"};
  std::vector<std::string> found;
  std::istringstream maps(test::ReadText("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    for (const char* part : kDriverParts) {
      if (line.find(part) != std::string::npos) {
        found.push_back(line.substr(line.find('/') == std::string::npos ? 0 : line.find('/')));
        break;
      }
    }
  }
  return found;
}

bool Maps(qint64 pid, const std::string& part) {
  return test::ReadText("/proc/" + std::to_string(pid) + "/maps").find(part) != std::string::npos;
}

// The phone on an X server draws nothing with GL: its windows up and
// registering, it has loaded no GL driver (Mesa's software one alone took
// some 50 MB of its memory when Qt made a shared GL context at the start),
// nor anything else it has not used.
TEST_F(StartupProcessTest, OnAnXServerThePhoneLoadsNoGlDriver) {
  if (!XServerTools()) GTEST_SKIP() << "Xvfb or xdotool missing";
  // A start after the first: the phone icon is in the user's icon theme.
  const fs::path themeIcon = m_dir.path() + "/data/icons/hicolor/48x48/apps/org.quorix.Quorix.png";
  fs::create_directories(themeIcon.parent_path());
  fs::copy_file(fs::path(QX_QUORIX_PATH).parent_path() / "org.quorix.Quorix.png", themeIcon);
  PhoneOnX on;
  ASSERT_NO_FATAL_FAILURE(StartOnX(on, {"/LOG"}));
  QProcess& phone = on.phone;
  // The platform's X side is there; no GL beside it.
  EXPECT_TRUE(Maps(phone.processId(), "libqxcb.so"));
  const std::vector<std::string> gl = GlDriverMappings(phone.processId());
  EXPECT_TRUE(gl.empty()) << gl.front();
  // Nor Qt's image plug-ins (with QtSvg and libjpeg): its pictures are PNGs
  // and BMPs, which Qt reads itself, the window icon is its own (Qt reads
  // the theme's through every plug-in), and the style's icons not yet drawn
  // are not read at all.
  EXPECT_FALSE(Maps(phone.processId(), "/imageformats/"));
  EXPECT_FALSE(Maps(phone.processId(), "libQt6Svg"));
  // Nor the codec libraries of calls not made.
  for (const char* codecs : {"libgsm.so", "libspeex.so", "libbcg729.so"})
    EXPECT_FALSE(Maps(phone.processId(), codecs)) << codecs;
  // Nor GIO (with its thread): the link helper asks the desktop who takes
  // the phone's links.
  const std::string linkEntry = m_dir.path() + "/data/applications/quorix-sip.desktop";
  EXPECT_TRUE(StartupWaitUntil([&] { return fs::exists(linkEntry); }, 30000)) << "no link entries written";
  EXPECT_FALSE(Maps(phone.processId(), "libgio-2.0"));
  // Nor Qt Network (with Kerberos, GSSAPI and libproxy): opened with the
  // first web request.
  EXPECT_FALSE(Maps(phone.processId(), "libQt6Network"));
  EXPECT_FALSE(Maps(phone.processId(), "libquorix_http"));
  StopOnX(on);
}

// The first web request (here a configuration address given on the command
// line, which nobody answers) opens the HTTP module with Qt Network.
TEST_F(StartupProcessTest, TheFirstWebRequestLoadsQtNetwork) {
  if (!XServerTools()) GTEST_SKIP() << "Xvfb or xdotool missing";
  PhoneOnX on;
  const QByteArray address = "http://127.0.0.1:9/config.xml";
  ASSERT_NO_FATAL_FAILURE(StartOnX(on, {"/LOG", "/CONFIG=" + QString::fromLatin1(address.toBase64())}));
  EXPECT_TRUE(Maps(on.phone.processId(), "libquorix_http.so"));
  EXPECT_TRUE(Maps(on.phone.processId(), "libQt6Network"));
  StopOnX(on);
}

#ifdef QX_WEBWIZARD_PATH
// A register wizard due at the start still gets its browser's shared GL
// context: made before the browser's engine loads, so the engine finds it
// and does not complain of being started from a plug-in.
TEST_F(StartupProcessTest, TheRegisterWizardsBrowserGetsItsSharedGlContextWhenItLoads) {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "Xvfb missing";
  if (!fs::exists(QX_WEBWIZARD_PATH)) GTEST_SKIP() << "no browser module in this build";
  // Account 0 lacks its password and the provider's wizard needs it; its
  // configuration address answers nothing, so the wizard ends by itself.
  const QByteArray urls = "[URLS]\r\nU0=http://127.0.0.1:9/config.xml\r\n";
  std::string error;
  ASSERT_TRUE(test::WriteProgramSettings(
      m_dir.path() + "/home/quorix.krg", QX_RESOURCES_DIR,
      "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nint Port = 9\n"
      "string Username = \"alice\"\nstring Password = \"\"\n"
      "[\\Accounts\\RegisterWizard]\nbool Enabled = true\nbool NeedPassword = true\nbinary ConfigURLs = hex:" +
          urls.toHex().toStdString() + "\n",
      error))
      << error;
  QProcess xvfb;
  const QString display = StartXServer(xvfb);
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";
  QProcessEnvironment env = OnDisplay(display, fs::path(QX_QUORIX_PATH));
  env.insert("QUORIX_AUDIO", "virtual");
  env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  env.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --no-sandbox --disable-background-networking");
  // The browser engine's own sized deletes and its GL driver's blocks at
  // exit are none of ours (as in xvfb_main.cpp).
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":new_delete_type_mismatch=0:detect_leaks=0");
  QProcess phone;
  phone.setProcessEnvironment(env);
  phone.start(QX_QUORIX_PATH, {"/LOG"});
  ASSERT_TRUE(phone.waitForStarted(30000));
  ASSERT_TRUE(StartupWaitUntil([&] { return Maps(phone.processId(), "libQt6WebEngineCore"); }, 60000))
      << "the wizard's browser did not load";
  EXPECT_FALSE(GlDriverMappings(phone.processId()).empty());
  ::kill(static_cast<pid_t>(phone.processId()), SIGTERM);
  ASSERT_TRUE(qxtest::WaitFinished(phone, 60000));
  const QString output = QString::fromUtf8(phone.readAllStandardError() + phone.readAllStandardOutput());
  EXPECT_FALSE(output.contains("initialized from a plugin")) << output.toStdString();
  EXPECT_FALSE(output.contains("OpenGL context creation failed")) << output.toStdString();
  xvfb.terminate();
  xvfb.waitForFinished(10000);
}
#endif

}  // namespace
}  // namespace quorix::ui
