// The updater on its own: who may start it, the wait for the phone, the
// installation with its rollback, and the real program started by a
// stand-in phone that ends and is started again from the updated folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QProcess>
#include <QProgressBar>
#include <QTest>
#include <filesystem>
#include <map>

#include "platform/clock.h"
#include "platform/paths.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "tests/support/process_wait.h"
#include "quorix/foundation/registry_tools.h"
#include "update/updater_core.h"
#include "update/updater_window.h"

namespace quorix::updater {
namespace {

namespace fs = std::filesystem;
using foundation::test::BuildZip;
using foundation::test::ReadFile;
using foundation::test::TempDir;
using foundation::test::TestKeys;
using foundation::test::WaitFor;
using foundation::test::WriteFile;
using foundation::test::ZipFile;
using foundation::test::ZipFolder;
using foundation::test::ZipLink;

constexpr int kProcessMs = 60000;  // a loaded machine starts programs slowly
constexpr int kInstallMs = 30000;  // the wait for the phone and the installation

// Qt widgets need a QApplication before the first of them is built, so the tests that show the
// window or start programs call this first. The settings below are made just when
// CreateApplicationOnce returns true.
void EnsureApplication() {
  if (!foundation::test::CreateApplicationOnce<QApplication>("update_tests")) return;
  // The updater's window closes by itself at the end of its work and is then the last one; with
  // Qt's default that would make the application quit while tests are still running.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationDisplayName("Quorix");
}

// Every file below root with its content.
std::map<std::string, std::string> Files(const std::string& root) {
  // The keys are paths relative to root, so two snapshots compare with == and a file added,
  // removed or changed shows up. Folders are entries too, which catches an empty one left behind.
  // Times and permissions are not compared.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
  return out;
}

// An installation: the phone (the stand-in) at version 1, the updater, and
// an archive of version 2 with its signature, as the phone leaves them.
class UpdaterFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash lets file names be appended directly. The installation lies one level
    // below the temporary folder, so an entry such as "../escaped" would land inside dir.path(),
    // where a snapshot of that folder finds it.
    folder = dir.path() + "/quorix/";
    fs::create_directories(folder + "data");
    // Runs only where a test runs the programs; otherwise a few bytes do.
    if (realPrograms) {
      fs::copy_file(QX_PHONE_STUB_PATH, folder + "quorix");
      fs::copy_file(QX_UPDATE_PATH, folder + "update");
      stub = ReadFile(QX_PHONE_STUB_PATH);
    } else {
      // In both branches stub holds the content of the phone's program, because NewVersion packs
      // it again as "quorix". The program is thus the same before and after an update, and
      // version.txt tells which version is installed.
      stub = "old phone";
      WriteFile(folder + "quorix", stub);
    }
    WriteFile(folder + "version.txt", "1");
    WriteFile(folder + "data/old.txt", "kept");
    SaveArchive(NewVersion());
  }
  std::string NewVersion() {
    // These five entries, the folder included, are the 5 the tests expect from Count() and from
    // the progress bar. marker.txt and data/new.txt do not exist in version 1, so a rolled back
    // installation must have neither. The text NEW-DATA is what DamageEntry is given to find the
    // entry it spoils.
    return BuildZip({ZipFile("quorix", stub, 0755), ZipFile("version.txt", "2"), ZipFile("marker.txt", "new build"),
                     ZipFolder("Recording/"), ZipFile("data/new.txt", "NEW-DATA")});
  }
  // Takes the signature as given, so a test can store one that is empty or belongs to other bytes.
  // Both files are overwritten, which lets one test go through several archives.
  void SaveArchive(const std::string& archive, const std::string& signature) {
    WriteFile(folder + "update.zip", archive);
    WriteFile(folder + "update.zip.sig", signature);
  }
  void SaveArchive(const std::string& archive) {
    // Signs exactly the bytes passed in. An archive damaged beforehand therefore still has a
    // matching signature, and its fault comes to light only during the installation.
    SaveArchive(archive, foundation::SignArchive(archive, TestKeys().secretKey));
  }
  foundation::TUpdaterArguments Args() const {
    foundation::TUpdaterArguments a;
    // The number need not belong to a process: Context answers phoneRunning itself and never looks
    // it up. It only has to be other than 0, which CanStart refuses.
    a.pid = 4242;
    a.exe = "quorix";
    a.zip = "update.zip";
    a.key = TestKeys().publicKeyBase64;
    a.phoneArguments = {"/MULTIPLE", "/PHONEID=2"};
    return a;
  }
  // The run in this process, the phone already gone; what it started.
  struct Started {
    std::string program;
    std::vector<std::string> arguments;
  };
  // The context keeps a reference to started, so the vector must outlive the run that takes the
  // context. Tests change single fields of the returned context before they hand it over.
  TUpdateRun::Context Context(std::vector<Started>& started) const {
    TUpdateRun::Context c;
    c.args = Args();
    c.folder = folder;
    c.entryPauseMs = 0;
    c.phoneRunning = [](int64_t, const std::string&) { return false; };
    c.startProgram = [&started](const std::string& p, const std::vector<std::string>& a, const std::string&) {
      started.push_back({p, a});
      // Any id but 0 will do; 0 is how StartChildProcess reports a failed start.
      return int64_t(1);
    };
    c.log = [](const std::string&) {};
    return c;
  }
  static void RunToEnd(TUpdateRun& run) {
    // Step returns the milliseconds to wait before the next step, or a negative number once there
    // is none. The waits are skipped here, which works because the phone counts as gone and the
    // pause between entries is 0. The bound of 1000 steps turns a run that never ends into a
    // failed test instead of a hang.
    for (int i = 0; i < 1000 && run.Step() >= 0; ++i) {
    }
    // A fatal assertion leaves only this helper; the calling test goes on with its own checks.
    ASSERT_FALSE(run.Working());
  }

  TempDir dir{"qx-updater"};
  std::string folder;
  std::string stub;
  // Read by SetUp, so a derived fixture must set it before it calls UpdaterFolder::SetUp.
  bool realPrograms = false;
};

TEST_F(UpdaterFolder, OnlyThePhoneOrAnUnknownParentMayStartIt) {
  const foundation::TUpdaterArguments good = Args();
  EXPECT_TRUE(CanStart(good, folder, "quorix"));
  EXPECT_TRUE(CanStart(good, folder, "QUORIX"));  // another letter case
  EXPECT_TRUE(CanStart(good, folder, ""));        // the parent cannot be named
  EXPECT_FALSE(CanStart(good, folder, "bash"));   // started by hand
  // Each case spoils one field of arguments that are otherwise accepted, so a refusal can come
  // only from that field. The two path cases name files that do exist: "../quorix/quorix" leads
  // back into the same folder. They must be refused for being paths, not for being missing.
  struct Case {
    const char* what;
    std::function<void(foundation::TUpdaterArguments&)> change;
  } cases[] = {
      {"no pid", [](auto& a) { a.pid = 0; }},
      {"missing program", [](auto& a) { a.exe = "nothere"; }},
      {"program path", [](auto& a) { a.exe = "../quorix/quorix"; }},
      {"archive path", [](auto& a) { a.zip = "../quorix/update.zip"; }},
      {"missing archive", [](auto& a) { a.zip = "none.zip"; }},
      {"not a zip", [](auto& a) { a.zip = "version.txt"; }},
  };
  for (const Case& c : cases) {
    foundation::TUpdaterArguments a = good;
    c.change(a);
    EXPECT_FALSE(CanStart(a, folder, "quorix")) << c.what;
  }
}

TEST_F(UpdaterFolder, TheWaitComparesTheProgramFileAndGivesUp) {
  const std::string self = qx::executablePath();
  EXPECT_TRUE(ProcessRunsProgram(getpid(), self));
  EXPECT_FALSE(ProcessRunsProgram(getpid(), folder + "quorix"));  // the id, but another program
  // The child ends at once and waitpid reaps it, which leaves an id that belonged to a real
  // process but no longer names even a zombie.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(ProcessRunsProgram(gone, self));
  EXPECT_FALSE(ProcessRunsProgram(0, self));

  // A phone that never ends: the updater gives up, changes nothing and
  // starts nothing; the phone learns why at its next start.
  qx::ManualClock clock;
  std::vector<Started> started;
  TUpdateRun::Context c = Context(started);
  // The clock moves only when the loop below advances it, so the limit of 5000 ms passes without
  // any real waiting.
  c.clock = &clock;
  c.waitLimitMs = 5000;
  int polls = 0;
  c.phoneRunning = [&polls](int64_t pid, const std::string& program) {
    ++polls;
    // True only if the run passes on the process id from its arguments and the full path of the
    // phone's program. If either were wrong, the phone would seem gone and the installation would
    // start.
    return pid == 4242 && program.ends_with("/quorix");
  };
  const auto before = Files(folder);
  TUpdateRun run(std::move(c));
  while (run.Working()) {
    // The test plays the part of the timer: it advances the clock by exactly the wait that Step
    // asks for. The limit on polls ends the loop should the run ever ignore waitLimitMs.
    const int64_t next = run.Step();
    if (next < 0) break;
    EXPECT_EQ(next, TUpdateRun::kPollMs);
    clock.advance(next);
    ASSERT_LT(polls, 100);
  }
  // Both ends of the wait are counted: 51 polls have 50 waits of kPollMs between them. A change of
  // kPollMs or of the limit above changes this number.
  EXPECT_EQ(polls, 51);
  EXPECT_FALSE(run.Result().success);
  EXPECT_NE(run.Result().message.find("did not end"), std::string::npos);
  EXPECT_TRUE(started.empty());
  const auto result = foundation::ReadUpdateResult(folder);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->success);
  // The result file is the one trace the updater may leave here, so it goes before the folder is
  // compared with the snapshot.
  fs::remove(folder + foundation::kUpdateResultFileName);
  EXPECT_EQ(Files(folder), before);
}

TEST_F(UpdaterFolder, InstallsStartsThePhoneWithItsArgumentsAndRemovesTheArchive) {
  std::vector<Started> started;
  TUpdateRun run(Context(started));
  RunToEnd(run);
  EXPECT_TRUE(run.Result().success) << run.Result().message;
  // One for each entry of the archive; "Recording/" counts although it holds no file.
  EXPECT_EQ(run.Count(), 5u);
  EXPECT_EQ(ReadFile(folder + "version.txt"), "2");
  EXPECT_EQ(ReadFile(folder + "marker.txt"), "new build");
  // The archive has no entry for this file: an update adds and replaces, but does not clear a
  // folder it unpacks into.
  EXPECT_EQ(ReadFile(folder + "data/old.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(folder + "Recording"));
  EXPECT_FALSE(fs::exists(folder + "update.zip"));
  EXPECT_FALSE(fs::exists(folder + "update.zip.sig"));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, folder + "quorix");
  EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"/MULTIPLE", "/PHONEID=2"}));
  const auto result = foundation::ReadUpdateResult(folder);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->archive, "update.zip");
}

TEST_F(UpdaterFolder, ARefusedOrBrokenArchiveChangesNothingAndTheOldPhoneStarts) {
  const std::string good = NewVersion();
  const std::string damaged = foundation::test::DamageEntry(good, "NEW-DATA");
  // A refused archive (its signature, an unsafe entry) can never install:
  // it goes with its signature. One that failed on the way stays.
  struct Case {
    const char* what;
    std::string archive, signature;
    bool refused;
  } cases[] = {
      {"unsigned", good, "", true},
      {"another key", good, foundation::SignArchive(good, foundation::test::OtherKeys().secretKey), true},
      {"truncated", good.substr(0, good.size() / 2), foundation::SignArchive(good, TestKeys().secretKey), true},
      {"damaged entry, signed as it is", damaged, foundation::SignArchive(damaged, TestKeys().secretKey), false},
      {"escaping entry", BuildZip({ZipFile("version.txt", "2"), ZipFile("../escaped", "x")}), "", true},
      {"a link", BuildZip({ZipFile("version.txt", "2"), ZipLink("data", "/etc")}), "", true},
      {"a file where a folder is", BuildZip({ZipFile("version.txt", "2"), ZipFile("data", "x")}), "", false},
  };
  for (Case& c : cases) {
    // An empty signature in the table means "sign it with the right key", except in the unsigned
    // case, where it is meant literally. The truncated archive carries the signature of the whole
    // one, so its bytes no longer match.
    if (c.signature.empty() && std::string(c.what) != "unsigned")
      c.signature = foundation::SignArchive(c.archive, TestKeys().secretKey);
    SaveArchive(c.archive, c.signature);
    // Taken from the folder above the installation, so that a file written by the escaping entry
    // would be noticed. It is taken after SaveArchive, hence the archive and its signature are
    // part of it and must be struck out where a refusal removes them.
    auto before = Files(dir.path());
    if (c.refused) {
      before.erase("quorix/update.zip");
      before.erase("quorix/update.zip.sig");
    }
    std::vector<Started> started;
    TUpdateRun run(Context(started));
    RunToEnd(run);
    EXPECT_FALSE(run.Result().success) << c.what;
    EXPECT_EQ(run.Result().refused, c.refused) << c.what << ": " << run.Result().message;
    ASSERT_EQ(started.size(), 1u) << c.what;
    EXPECT_EQ(started[0].program, folder + "quorix") << c.what;
    EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"/MULTIPLE", "/PHONEID=2"})) << c.what;
    const auto result = foundation::ReadUpdateResult(folder);
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_FALSE(result->success) << c.what;
    EXPECT_EQ(result->refused, c.refused) << c.what;
    // Removed for the comparison below and for the next case, which uses the same installation and
    // must not find an old result.
    fs::remove(folder + foundation::kUpdateResultFileName);
    // The installation stays as it was.
    EXPECT_EQ(Files(dir.path()), before) << c.what << ": " << run.Result().message;
  }
}

// A branded phone's updater shows the phone's name, from the settings the
// phone reads (the last folder that holds them wins), not "Quorix".
TEST_F(UpdaterFolder, TheWindowCarriesThePhonesOwnName) {
  const std::string user = dir.path() + "/user/";
  fs::create_directories(user);
  // The middle folder does not exist, so the search has to pass over it and still reach the user's
  // folder.
  const std::vector<std::string> folders{folder, dir.path() + "/none/", user};
  EXPECT_EQ(UpdaterTitle(folders, "quorix"), "Quorix");
  const auto save = [](const std::string& file, const std::string& name) {
    foundation::TMyRegistry store;
    ASSERT_TRUE(store.OpenKey("\\Brand\\", true));
    store.WriteString("ProductName", name);
    ASSERT_TRUE(foundation::SaveRegistryFile(file, store, foundation::StoreKeyText(), foundation::kStoreFileMarker));
  };
  save(folder + "quorix.krg", "Example Phone");
  EXPECT_EQ(UpdaterTitle(folders, "quorix"), "Example Phone");
  save(user + "quorix.krg", "Example Phone 2");
  EXPECT_EQ(UpdaterTitle(folders, "quorix"), "Example Phone 2");
  // The settings file is looked up by the program's name: for "other" the saved quorix.krg files
  // do not count, and the default name remains.
  EXPECT_EQ(UpdaterTitle(folders, "other"), "Quorix");
}

TEST_F(UpdaterFolder, TheWindowCannotBeClosedWhileTheWorkRuns) {
  EnsureApplication();
  std::vector<Started> started;
  TUpdateRun::Context c = Context(started);
  bool phoneGone = false;
  // The phone counts as running until the test sets phoneGone, which holds the window in its
  // waiting state for as long as the checks need.
  c.phoneRunning = [&phoneGone](int64_t, const std::string&) { return !phoneGone; };
  // Five entries with a pause of 300 ms each leave time to look at the window in the middle of the
  // installation; without a pause it could be done before the checks run.
  c.entryPauseMs = 300;
  TUpdateRun run(std::move(c));
  // The window drives the run from the event loop: this test never calls Step, and the work goes
  // on only while the waits below process events. The window is declared after the run it refers
  // to and so is destroyed before it.
  TfrmUpdaterMain window(run);
  EXPECT_EQ(window.size(), QSize(TfrmUpdaterMain::kWidth, TfrmUpdaterMain::kHeight));
  EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  // Waiting: a busy bar; neither closing nor Alt+F4 ends it.
  EXPECT_TRUE(run.Waiting());
  // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator instead of a
  // percentage.
  EXPECT_EQ(window.ProgressBar->maximum(), 0);
  // close() returns false when the window ignores the close event.
  EXPECT_FALSE(window.close());
  QTest::keyClick(&window, Qt::Key_F4, Qt::AltModifier);
  EXPECT_TRUE(window.isVisible());
  if (const char* shots = std::getenv("QUORIX_SCREENSHOTS"); shots && *shots)
    window.grab().save(QString(shots) + "/updater_waiting.png");
  phoneGone = true;
  // Waits for the first finished entry, so the checks that follow meet an installation under way,
  // with the number of entries known.
  ASSERT_TRUE(WaitFor([&] { return run.Count() > 0 && run.Done() > 0; }, kInstallMs));
  EXPECT_EQ(window.ProgressBar->maximum(), 5);
  EXPECT_FALSE(window.close());
  if (const char* shots = std::getenv("QUORIX_SCREENSHOTS"); shots && *shots)
    window.grab().save(QString(shots) + "/updater_unpacking.png");
  // Done: the window closes by itself.
  ASSERT_TRUE(WaitFor([&] { return !window.isVisible(); }, kInstallMs));
  EXPECT_TRUE(run.Result().success) << run.Result().message;
  EXPECT_EQ(started.size(), 1u);
}

// ---- The program itself ----------------------------------------------------------

class UpdaterProgram : public UpdaterFolder {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which decides by it whether to copy the real programs.
    realPrograms = true;
    UpdaterFolder::SetUp();
    env = QProcessEnvironment::systemEnvironment();
    // The copies find the build's libraries there.
    env.insert("LD_LIBRARY_PATH", QX_BIN_DIR);
    env.insert("QT_QPA_PLATFORM", "offscreen");
  }
  void TearDown() override {
    for (QProcess* p : {&phone, &other}) {
      if (p->state() == QProcess::NotRunning) continue;
      p->kill();
      p->waitForFinished(kProcessMs);
    }
  }
  // The stand-in phone starts the updater and stays until told to end.
  void StartPhone(const QStringList& extra = {}) {
    phone.setProcessEnvironment(env);
    phone.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{"--start-updater", "update", "update.zip", QString::fromStdString(TestKeys().publicKeyBase64)};
    args << extra << "--"
         << "/MULTIPLE"
         << "/PHONEID=2";
    phone.start(QString::fromStdString(folder + "quorix"), args);
    ASSERT_TRUE(phone.waitForStarted(kProcessMs));
  }
  // Reads the phone's (and the updater's) output until a line holds text.
  bool OutputHas(const std::string& text) {
    QElapsedTimer t;
    t.start();
    while (output.find(text) == std::string::npos && t.elapsed() < kProcessMs) {
      phone.waitForReadyRead(100);
      // The text is collected and never cleared, so a line that arrived with an earlier read is
      // still found, and a failed test can print all of it.
      output += phone.readAll().toStdString();
    }
    return output.find(text) != std::string::npos;
  }
  void EndPhone() {
    phone.closeWriteChannel();
    ASSERT_TRUE(qxtest::WaitFinished(phone, kProcessMs));
  }
  // The line the phone writes when the updater starts it.
  std::string WaitStarted() {
    QElapsedTimer t;
    t.start();
    const std::string log = folder + "started.log";
    while (t.elapsed() < kProcessMs) {
      const std::string text = ReadFile(log);
      if (!text.empty() && text.back() == '\n') return text;
      QTest::qWait(50);
    }
    return {};
  }
  bool WaitResult() {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < kProcessMs && !foundation::ReadUpdateResult(folder)) QTest::qWait(50);
    return foundation::ReadUpdateResult(folder).has_value();
  }

  QProcessEnvironment env;
  QProcess phone, other;
  std::string output;
};

TEST_F(UpdaterProgram, WaitsForThePhoneInstallsAndStartsItAgainAsTheSameInstance) {
  EnsureApplication();
  StartPhone();
  // This line comes from the updater and shows that it accepted its parent and has begun to wait;
  // only then does the unchanged version below prove anything.
  ASSERT_TRUE(OutputHas("waiting for process")) << output;
  // Nothing changes while the phone runs.
  EXPECT_EQ(ReadFile(folder + "version.txt"), "1");
  EndPhone();
  // The part before the bar is version.txt as the restarted phone found it, the part behind it its
  // arguments joined by blanks.
  EXPECT_EQ(WaitStarted(), "2|/MULTIPLE /PHONEID=2\n") << output;
  EXPECT_EQ(ReadFile(folder + "marker.txt"), "new build");
  EXPECT_FALSE(fs::exists(folder + "update.zip"));
  // Read without waiting: the updater has to write its result before it starts the phone, which
  // looks for it at its start.
  const auto result = foundation::ReadUpdateResult(folder);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->success) << result->message;
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().rfind(".update-", 0), std::string::npos) << e.path();
}

TEST_F(UpdaterProgram, ABrokenArchiveRollsBackAndTheOldPhoneStarts) {
  EnsureApplication();
  const std::string damaged = foundation::test::DamageEntry(NewVersion(), "NEW-DATA");
  SaveArchive(damaged);
  StartPhone();
  ASSERT_TRUE(OutputHas("waiting for process")) << output;
  EndPhone();
  EXPECT_EQ(WaitStarted(), "1|/MULTIPLE /PHONEID=2\n") << output;
  EXPECT_FALSE(fs::exists(folder + "marker.txt"));
  EXPECT_EQ(ReadFile(folder + "quorix"), stub);
  EXPECT_EQ(ReadFile(folder + "update.zip"), damaged);  // kept: only success removes it
  const auto result = foundation::ReadUpdateResult(folder);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->success);
  // The message must name the entry that failed, here the one whose data was damaged.
  EXPECT_NE(result->message.find("data/new.txt"), std::string::npos) << result->message;
}

TEST_F(UpdaterProgram, AProcessIdTakenByAnotherProgramIsNotWaitedFor) {
  EnsureApplication();
  // Sleeps far longer than the 60 seconds a wait may take, so an update that did wait for this
  // process would run into the time limit.
  other.start("sleep", {"600"});
  ASSERT_TRUE(other.waitForStarted(kProcessMs));
  StartPhone({QString("--pid=%1").arg(other.processId())});
  // The phone (still running) is not the process named: the update goes on.
  EXPECT_EQ(WaitStarted(), "2|/MULTIPLE /PHONEID=2\n") << output;
  EXPECT_EQ(other.state(), QProcess::Running);
  EXPECT_EQ(phone.state(), QProcess::Running);
  EndPhone();
}

TEST_F(UpdaterProgram, AStartByHandEndsSilently) {
  EnsureApplication();
  const auto before = Files(folder);
  QProcess updater;
  updater.setProcessEnvironment(env);
  updater.setProcessChannelMode(QProcess::MergedChannels);
  const foundation::TUpdaterArguments a = Args();
  QStringList args;
  // The options are complete and valid; only the parent is wrong, since the updater is started by
  // the test program and not by the phone.
  for (const std::string& s : foundation::UpdaterArguments(int64_t(getpid()), a.exe, a.zip, a.key, {}))
    args << QString::fromStdString(s);
  updater.start(QString::fromStdString(folder + "update"), args);
  ASSERT_TRUE(qxtest::WaitFinished(updater, kProcessMs));
  EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(updater.exitCode(), 0);
  // Nothing may be printed, not even an error, and the exit code is still 0.
  EXPECT_EQ(updater.readAll().toStdString(), "");
  EXPECT_EQ(Files(folder), before);
}

}  // namespace
}  // namespace quorix::updater
