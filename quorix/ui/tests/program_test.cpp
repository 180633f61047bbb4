// The quorix program started for real in temporary folders: it runs, a
// second start wakes it, SIGTERM ends it cleanly with its settings and log
// written, and its tray icon registers with a tray host on a private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/single_instance.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace fs = std::filesystem;
using fd::test::TempDir;
using test::ReadText;

// A whole line from the process's output within ms.
bool WaitLine(QProcess& p, int ms) {
  QElapsedTimer t;
  t.start();
  while (!p.canReadLine() && t.elapsed() < ms) p.waitForReadyRead(100);
  return p.canReadLine();
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QThread::msleep(20);
  return done();
}


class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd::test::EnsureCoreApplication();
    for (const char* d : {"/home", "/run", "/config", "/data"}) fs::create_directories(m_dir.path() + d);
    chmod((m_dir.path() + "/run").c_str(), 0700);
  }

  QProcessEnvironment Env() const {
    QProcessEnvironment env = test::ProgramEnvironment(m_dir.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.remove("DISPLAY");
    return env;
  }
  // The user's settings: the defaults with extra kstore text lines.
  void WriteUserSettings(const std::string& extra) {
    std::string error;
    ASSERT_TRUE(test::WriteProgramSettings(Home("quorix.krg"), QX_RESOURCES_DIR, extra, error)) << error;
  }
  std::string Home(const std::string& name) const { return m_dir.path() + "/home/" + name; }
  std::string ActivationSocket(uint32_t phoneId = 0) const {
    std::string s = m_dir.path() + "/run/quorix/" + fd::kDefaultActivationName;
    return phoneId ? s + "_" + std::to_string(phoneId) : s;
  }

  // QProcess's destructor kills what is still running when a test ends early.
  void Start(QProcess& p, const QStringList& args, const QProcessEnvironment& env) {
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QX_QUORIX_PATH, args);
    ASSERT_TRUE(p.waitForStarted(30000));
  }

  TempDir m_dir{"qx-prog"};
};

TEST_F(ProgramTest, RunsIsWokenBySecondStartAndEndsCleanlyOnSigterm) {
  WriteUserSettings("");  // the user's settings, without the set-up wizard at start
  const std::string shipped = ReadText(QX_DEFAULT_KRG_PATH);
  QProcess first;
  Start(first, {"/LOG"}, Env());
  // Running once its activation socket is there.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ActivationSocket()); }, 60000));

  QProcess second;
  Start(second, {}, Env());
  ASSERT_TRUE(qxtest::WaitFinished(second, 60000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running);

  // Let the first one take the activation in before it is asked to end.
  QThread::msleep(500);
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  ASSERT_TRUE(qxtest::WaitFinished(first, 60000));
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0);

  const std::string log = ReadText(Home("quorix.log"));
  for (const char* line : {"Starting Application...", "PARAM[1] = \"/LOG\"", "Activated by a second start",
                           "Session end: SIGTERM", "Application ended"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The settings went to the user's folder; the shipped defaults stayed.
  fd::TMyRegistry saved;
  EXPECT_TRUE(fd::LoadRegistryFile(Home("quorix.krg"), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
  EXPECT_TRUE(saved.KeyExists("\\System\\"));
  EXPECT_EQ(ReadText(QX_DEFAULT_KRG_PATH), shipped);
  // The activation socket went with the instance.
  EXPECT_FALSE(fs::exists(ActivationSocket()));
  // Nothing left behind that would refuse the next start.
  QProcess third;
  Start(third, {"/LOG"}, Env());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ActivationSocket()); }, 60000));
  ::kill(static_cast<pid_t>(third.processId()), SIGINT);
  ASSERT_TRUE(qxtest::WaitFinished(third, 60000));
  EXPECT_EQ(third.exitCode(), 0);
  EXPECT_NE(ReadText(Home("quorix.log")).find("Session end: SIGINT"), std::string::npos);
  // The run before keeps its log beside it.
  const std::string previous = ReadText(Home("quorix.log.1"));
  EXPECT_NE(previous.find("Activated by a second start"), std::string::npos) << previous;
  EXPECT_EQ(ReadText(Home("quorix.log")).find("Activated by a second start"), std::string::npos);
}

// No runtime folder of the session, and another local user made the shared
// name in the temporary folder first: the first start, a second start and
// a link still meet in one fallback folder. The second start wakes the
// first and ends, the link reaches the running phone (the helper starts no
// other), nothing else piles up in the temporary folder, and the log says
// once which folder was taken.
TEST_F(ProgramTest, ASquattedRuntimeFolderStillGivesOnePhoneForStartsAndLinks) {
  WriteUserSettings("");
  const std::string tmp = m_dir.path() + "/tmp";
  ASSERT_EQ(mkdir(tmp.c_str(), 01777), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  const std::string shared = tmp + "/quorix-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // Only root can give a folder away; others plant an open one.
  if (geteuid() == 0)
    ASSERT_EQ(chown(shared.c_str(), 4242, 4242), 0);
  else
    ASSERT_EQ(chmod(shared.c_str(), 0755), 0);
  const std::string fallback = shared + "-1";
  QProcessEnvironment env = Env();
  env.remove("XDG_RUNTIME_DIR");
  env.insert("TMPDIR", QString::fromStdString(tmp));

  QProcess first;
  Start(first, {"/LOG"}, env);
  const std::string activation = fallback + "/" + fd::kDefaultActivationName;
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(activation); }, 60000));

  QProcess second;
  Start(second, {}, env);
  ASSERT_TRUE(qxtest::WaitFinished(second, 60000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running) << "the second start ran beside the first";

  QProcess link;
  link.setProcessEnvironment(env);
  link.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  link.start(QX_VOSTRIN_PATH, {"sip:carol@127.0.0.1"});
  ASSERT_TRUE(qxtest::WaitFinished(link, 60000));
  EXPECT_EQ(link.exitCode(), 0) << "the link did not reach the running phone";

  // The phone's folders only (Qt keeps a runtime folder of its own there).
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("quorix-", 0) == 0) entries.push_back(e.path().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{shared, fallback}));

  QThread::msleep(500);
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  ASSERT_TRUE(qxtest::WaitFinished(first, 60000));
  EXPECT_EQ(first.exitCode(), 0);
  const std::string log = ReadText(Home("quorix.log"));
  for (const char* line : {"Activated by a second start", "ProtocolHandler - MakeCall: \"carol@127.0.0.1\""})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  const std::string note = "Runtime folder: " + shared + " is not a private folder of this user; using " + fallback;
  const size_t at = log.find(note);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(note, at + 1), std::string::npos) << "said once";
}

TEST_F(ProgramTest, NumberedInstanceRunsBesideTheFirstAndWritesItsOwnLog) {
  WriteUserSettings("");  // the user's settings, without the set-up wizard at start
  QProcess first, numbered, refused;
  Start(first, {"/LOG"}, Env());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ActivationSocket()); }, 60000));
  Start(numbered, {"/MULTIPLE", "/PHONEID=1", "/LOG"}, Env());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ActivationSocket(1)); }, 60000));
  // The same number again wakes the numbered one and ends.
  Start(refused, {"/MULTIPLE", "/PHONEID=1", "/LOG"}, Env());
  ASSERT_TRUE(qxtest::WaitFinished(refused, 60000));
  EXPECT_EQ(refused.exitCode(), 0);
  QThread::msleep(500);
  for (QProcess* p : {&numbered, &first}) {
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(qxtest::WaitFinished(*p, 60000));
    EXPECT_EQ(p->exitCode(), 0);
  }
  const std::string log1 = ReadText(Home("quorix_1.log"));
  EXPECT_NE(log1.find("Activated by a second start"), std::string::npos) << log1;
  EXPECT_EQ(ReadText(Home("quorix.log")).find("Activated by a second start"), std::string::npos);
}

TEST_F(ProgramTest, ParentRuleAndLogSwitch) {
  struct Case {
    const char* parent;  // MustParentExeName
    bool runs;
  };
  // The tests start the program, so their own name (in any case) is the
  // parent the rule sees.
  for (const Case& c : {Case{"launcher.bin", false}, Case{"UI_TESTS", true}}) {
    SCOPED_TRACE(c.parent);
    fs::remove(Home("quorix.log"));
    WriteUserSettings(std::string("[\\System]\nstring MustParentExeName = \"") + c.parent + "\"");
    QProcess phone;
    Start(phone, {}, Env());
    if (!c.runs) {
      // Ends at once, silently, before it claims anything.
      ASSERT_TRUE(qxtest::WaitFinished(phone, 60000));
      EXPECT_EQ(phone.exitCode(), 0);
      EXPECT_FALSE(fs::exists(m_dir.path() + "/run/quorix/" + fd::kDefaultInstanceMutexName + ".lock"));
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ActivationSocket()); }, 60000));
    ::kill(static_cast<pid_t>(phone.processId()), SIGTERM);
    ASSERT_TRUE(qxtest::WaitFinished(phone, 60000));
    EXPECT_EQ(phone.exitCode(), 0);
    // Without "/LOG" no log is written.
    EXPECT_FALSE(fs::exists(Home("quorix.log")));
  }
}

TEST_F(ProgramTest, StartRefusedByTheSettingsWritesTheInstancesOwnLog) {
  // Phone id 2 is above the default MaxInstances of 1: a stop after the
  // settings were read, said in a message box that the end of the session
  // closes. Its log must not replace instance 0's.
  { std::ofstream(Home("quorix.log")) << "instance 0\n"; }
  QProcess phone;
  Start(phone, {"/MULTIPLE", "/PHONEID=2", "/LOG"}, Env());
  if (!qxtest::WaitFinished(phone, 15000)) ::kill(static_cast<pid_t>(phone.processId()), SIGTERM);
  ASSERT_TRUE(qxtest::WaitFinished(phone, 60000));
  EXPECT_EQ(phone.exitCode(), 0);
  EXPECT_EQ(ReadText(Home("quorix.log")), "instance 0\n");
  const std::string log = ReadText(Home("quorix_2.log"));
  EXPECT_NE(log.find("allowed number of instances (1)"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(ActivationSocket(2)));
  // Nothing was saved by a refused start.
  EXPECT_FALSE(fs::exists(Home("quorix.krg")));
}

// The tray icon on a real X server (Xvfb) registers with a tray host that
// owns the StatusNotifierWatcher name on a private session bus.
TEST_F(ProgramTest, TrayIconRegistersWithATrayHost) {
  WriteUserSettings("");  // the user's settings, without the set-up wizard at start
  if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("dbus-daemon").isEmpty())
    GTEST_SKIP() << "Xvfb or dbus-daemon missing";
  QProcess xvfb, bus, host, phone;
  // Xvfb picks a free display and writes its number to fd 1.
  xvfb.start("Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
  ASSERT_TRUE(xvfb.waitForStarted(30000));
  ASSERT_TRUE(WaitLine(xvfb, 30000));
  const QString display = ":" + QString(xvfb.readLine()).trimmed();
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted(30000));
  ASSERT_TRUE(WaitLine(bus, 30000));
  const QString address = QString(bus.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());

  QProcessEnvironment env = Env();
  env.insert("DBUS_SESSION_BUS_ADDRESS", address);
  env.insert("DISPLAY", display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  // libxkbcommon's strndup reads past a string it knows is unterminated,
  // which the strict string check reports; the check stays on elsewhere.
  env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS").replace("strict_string_checks=1", "strict_string_checks=0"));
  host.setProcessEnvironment(env);
  host.start(QX_TRAY_HOST_PATH, {});
  ASSERT_TRUE(host.waitForStarted(30000));
  ASSERT_TRUE(WaitLine(host, 30000));
  ASSERT_EQ(QString(host.readLine()).trimmed(), "READY");

  Start(phone, {"/MULTIPLE", "/PHONEID=1"}, env);
  // The icon registers, and the start balloon goes to the notification
  // service with the title and its ten seconds.
  QString item, balloon;
  while ((item.isEmpty() || balloon.isEmpty()) && WaitLine(host, 60000)) {
    const QString line = QString(host.readLine()).trimmed();
    if (line.startsWith("ITEM ")) item = line;
    if (line.startsWith("NOTIFY ")) balloon = line;
  }
  EXPECT_FALSE(item.isEmpty());
  EXPECT_TRUE(balloon.startsWith("NOTIFY Quorix | ")) << balloon.toStdString();
  EXPECT_TRUE(balloon.endsWith(" | 10000")) << balloon.toStdString();

  ::kill(static_cast<pid_t>(phone.processId()), SIGTERM);
  ASSERT_TRUE(qxtest::WaitFinished(phone, 60000));
  EXPECT_EQ(phone.exitCode(), 0);
  host.closeWriteChannel();
  host.waitForFinished(10000);
  for (QProcess* p : {&bus, &xvfb}) {
    p->terminate();
    p->waitForFinished(10000);
  }
}

}  // namespace
}  // namespace quorix::ui
