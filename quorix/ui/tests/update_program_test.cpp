// The program updating itself, on an X server with a window manager: Quorix
// installed into a folder of the user's, started for real, checks a local
// update server at start, shows the provider's page and the download's
// progress, ends, and the updater installs the signed archive and starts it
// again; its next run records the new version. Needs a display and
// xdotool (the screenshot run has both); skipped elsewhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QThread>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "quorix/foundation/update_archive.h"
#include "quorix/ui/tests/tls_server.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace fs = std::filesystem;
using fd::test::BuildZip;
using fd::test::ReadFile;
using fd::test::TempDir;
using fd::test::TestKeys;
using fd::test::ZipFile;
using test::ReadText;
using test::TlsServer;
using test::WaitFor;

// The information window's client size from the description, and its height
// with the button panel.
constexpr int kPageWidth = 400, kPageHeight = 200, kWindowHeight = kPageHeight + 46;

// What a command prints, trimmed; empty when it fails.
std::string Output(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!qxtest::WaitFinished(p, 10000) || p.exitCode() != 0) return {};
  return p.readAllStandardOutput().trimmed().toStdString();
}

// The processes running the program file at path.
std::set<pid_t> ProcessesOf(const std::string& path) {
  std::set<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == path) pids.insert(pid_t(std::stoi(name)));
  }
  return pids;
}

class UpdateInTheProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    if (qgetenv("QT_QPA_PLATFORM") != "xcb" || qgetenv("DISPLAY").isEmpty())
      GTEST_SKIP() << "needs an X server (scripts/screenshots.sh)";
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_FALSE(m_server.port.empty() || m_files.port.empty()) << "no update server";
    for (const char* d : {"/app", "/home", "/run", "/config", "/data"}) fs::create_directories(m_dir.path() + d);
    chmod((m_dir.path() + "/run").c_str(), 0700);
  }
  void TearDown() override {
    // A failed run shows what the program logged.
    if (HasFailure()) {
      if (m_phone.state() == QProcess::Running) {
        ::kill(pid_t(m_phone.processId()), SIGTERM);
        m_phone.waitForFinished(30000);
      }
      std::cerr << "--- the program's log ---\n" << ReadText(Home("quorix.log")) << "\n--- the installation ---\n";
      for (const auto& entry : fs::directory_iterator(m_dir.path() + "/app")) std::cerr << entry.path() << "\n";
    }
    // Whatever still runs from the installation goes with the test.
    for (pid_t pid : ProcessesOf(App("quorix"))) ::kill(pid, SIGKILL);
  }

  std::string App(const std::string& name) const { return m_dir.path() + "/app/" + name; }
  std::string Home(const std::string& name) const { return m_dir.path() + "/home/" + name; }

  // The build's program files, copied as an installation would put them.
  void Install() {
    const fs::path bin = fs::path(QX_QUORIX_PATH).parent_path();
    for (const char* name : {"quorix", "update", "libhalvek.so", "libtesmar.so", "libsondel.so", "libmixbo.so",
                             "libqxplatform.so", "libquorix_http.so", "res.krs", "quorix.krg"})
      fs::copy_file(bin / name, App(name), fs::copy_options::overwrite_existing);
  }
  // The user's settings: updates on, the local server's description, the
  // test's key, version 1 of the application installed.
  void WriteUserSettings() {
    const std::string extra =
        "[\\Updates]\nbool Enabled = true\nint VersionApplication = 1\n"
        "binary Config = text:\"[URLS]\\r\\nMain=" +
        m_files.Url("update.xml") + "\\r\\n\"\nstring PublicKey = \"" + TestKeys().publicKeyBase64 + "\"\n";
    std::string error;
    ASSERT_TRUE(test::WriteProgramSettings(Home("quorix.krg"), QX_RESOURCES_DIR, extra, error)) << error;
  }
  // Version 2: the same program with a marker beside it, signed.
  void PublishUpdate() {
    const std::string archive = BuildZip(
        {ZipFile("quorix", ReadFile(App("quorix")), 0755), ZipFile("release-2.txt", "Quorix release 2\n", 0644)});
    m_files.Put("app.zip", archive);
    m_files.Put("app.zip.sig", fd::SignArchive(archive, TestKeys().secretKey));
    m_server.Put("news.html",
                 "<html><body style='font-family: sans-serif'><h2>Quorix 2</h2>"
                 "<p>Calls on hold now keep their music.</p></body></html>");
    m_files.Put("update.xml",
                "<update updater=\"0\" application=\"2\" active=\"true\" optional=\"true\"><Download>"
                "<Application url=\"" +
                    m_files.Url("app.zip") +
                    "\"/></Download><UserInfo><LANG_0>"
                    "<Browser width=\"" +
                    std::to_string(kPageWidth) + "\" height=\"" + std::to_string(kPageHeight) + "\" url=\"" +
                    m_server.Url("news.html") +
                    "\"/>"
                    "<Strings btnOK=\"Update now\" btnCancel=\"Later\" DownloadHintApplication=\"Getting Quorix 2\"/>"
                    "</LANG_0></UserInfo></update>");
  }

  QProcessEnvironment Env() const {
    QProcessEnvironment env = test::ProgramEnvironment(m_dir.path());
    env.insert("QUORIX_AUDIO", "virtual");
    env.remove("QUORIX_SCREENSHOTS");
    return env;
  }

  // The visible window of the program with that client size, as xdotool
  // names it; empty until there is one.
  std::string WindowSized(int width, int height) {
    const std::string ids =
        Output("xdotool", {"search", "--onlyvisible", "--pid", QString::number(m_phone.processId())});
    std::stringstream list(ids);
    for (std::string id; std::getline(list, id);) {
      const std::string geometry = Output("xdotool", {"getwindowgeometry", QString::fromStdString(id)});
      if (geometry.find("Geometry: " + std::to_string(width) + "x" + std::to_string(height)) != std::string::npos)
        return id;
    }
    return {};
  }
  void Shoot(const std::string& id, const std::string& name) {
    const QByteArray folder = qgetenv("QUORIX_SCREENSHOTS");
    if (folder.isEmpty() || id.empty()) return;
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(WId(std::stoull(id)));
    EXPECT_TRUE(shot.save(QString::fromUtf8(folder) + "/" + QString::fromStdString(name) + ".png"));
  }

  TempDir m_dir{"qx-update-program"};
  // The provider's page comes over https (which the program started here
  // does not trust: its page stays empty); the description and the signed
  // archives over plain http.
  TlsServer m_server;
  fd::test::FileServer m_files;
  QProcess m_phone;
};

TEST_F(UpdateInTheProgram, QuorixOffersTheUpdateEndsAndComesBackUpdated) {
  Install();
  WriteUserSettings();
  PublishUpdate();
  m_phone.setProcessEnvironment(Env());
  m_phone.setProcessChannelMode(QProcess::ForwardedChannels);
  m_phone.start(QString::fromStdString(App("quorix")), {"/LOG"});
  ASSERT_TRUE(m_phone.waitForStarted(30000));

  // The check at start offers the update with the provider's page.
  std::string info;
  ASSERT_TRUE(WaitFor([&] { return !(info = WindowSized(kPageWidth, kWindowHeight)).empty(); }, 60000))
      << "no information window; the server was asked for " << ::testing::PrintToString(m_files.Requests())
      << "; the program's windows: "
      << Output("xdotool", {"search", "--onlyvisible", "--pid", QString::number(m_phone.processId())});
  QThread::msleep(1000);  // the page loads
  Shoot(info, "program_update_information");
  Output("xdotool", {"windowactivate", "--sync", QString::fromStdString(info)});
  // Typed as a user types, to the focused window: press and release both
  // through the server. Aimed at the window (--window), xdotool sends the
  // release to the window itself once the focus has moved; the program acts
  // on the press and closes it, so the server's Return stayed down and
  // repeated into every later window of the display.
  Output("xdotool", {"key", "Return"});

  // The download with its progress; then the program ends for the updater.
  ASSERT_TRUE(qxtest::WaitFinished(m_phone, 120000)) << "the program did not end for the update";
  EXPECT_EQ(m_phone.exitStatus(), QProcess::NormalExit);
  const std::vector<std::string> asked = m_files.Requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/app.zip.sig"), asked.end());

  // The updater installs version 2 and starts it again.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(App("release-2.txt")); }, 120000)) << "version 2 not installed";
  // The archive goes once the update is in place.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(App("update.zip")); }, 60000)) << "the archive stays";
  std::set<pid_t> again;
  ASSERT_TRUE(WaitFor([&] { return !(again = ProcessesOf(App("quorix"))).empty(); }, 60000)) << "not started again";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_dir.path() + "/run/quorix"); }, 60000));
  // It reads the updater's result at its start, and removes it.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(App(fd::kUpdateResultFileName)); }, 60000))
      << "the updater's result was not read";

  // Its next save records the new version.
  for (pid_t pid : again) ::kill(pid, SIGTERM);
  ASSERT_TRUE(WaitFor([&] { return ProcessesOf(App("quorix")).empty(); }, 60000)) << "it did not end";
  fd::TMyRegistry saved;
  ASSERT_TRUE(fd::LoadRegistryFile(Home("quorix.krg"), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
  ASSERT_TRUE(saved.OpenKey("\\Updates\\", false));
  EXPECT_EQ(saved.ReadInteger("VersionApplication", 0), 2);
  // The log of the run that fetched the update stays beside the new one.
  const std::string fetched = ReadText(Home("quorix.log.1"));
  EXPECT_NE(fetched.find("signature valid"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find("StartUpdaterEXE"), std::string::npos) << fetched;
  EXPECT_NE(ReadText(Home("quorix.log")).find("Update to version 2 installed"), std::string::npos);
}

}  // namespace
}  // namespace quorix::ui
