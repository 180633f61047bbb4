// Links as the link helper hands them to the phone, and the helper's
// restart: it waits for the program to end, then starts it from its own
// folder with the parameters split at blanks, no shell involved.
#include "quorix/foundation/protocol_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "quorix/foundation/ipc_queue.h"
#include "test_support.h"
#include "tests/support/process_wait.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

TEST(ProtocolLinks, LinksBecomeCommandsAndTexts) {
  struct {
    const char* link;
    bool ok;
    uint8_t command;
    const char* text;
  } cases[] = {
      {"sip:bob@127.0.0.1:5060", true, pcMakeCall, "bob@127.0.0.1:5060"},
      {"SIP:bob@example.test?subject=x&body=y", true, pcMakeCall, "bob@example.test"},
      {"sip2://bob%40example.test", true, pcMakeCall, "bob@example.test"},
      {"tel:+49-30-1234;phone-context=x", true, pcMakeCall, "+49-30-1234"},
      {"callto://0301234/", true, pcMakeCall, "0301234"},
      {"callto2:0301234", true, pcMakeCall, "0301234"},
      {"zorvan:%2B4930", true, pcMakeCall, "+4930"},
      {"tel:12%0A34", true, pcMakeCall, "1234"},  // no control characters
      {"hangup:", true, pcHangUp, ""},
      {"mute:on", true, pcMute, "on"},
      {"mute://0", true, pcMute, "0"},
      {"http://example.test/", false, 0, ""},
      {"0301234", false, 0, ""},
  };
  for (const auto& c : cases) {
    uint8_t command = 99;
    std::string text = "unset";
    EXPECT_EQ(LinkToProtocolCommand(c.link, &command, &text), c.ok) << c.link;
    if (!c.ok) continue;
    EXPECT_EQ(command, c.command) << c.link;
    EXPECT_EQ(text, c.text) << c.link;
  }
  EXPECT_EQ(ProtocolQueueName(0), "KESTRO-886B74E60885400DB7D779C9EB1B2E9A");
  EXPECT_EQ(ProtocolQueueName(2), "KESTRO-886B74E60885400DB7D779C9EB1B2E9A_2");
  const std::string m = ProtocolMessage(pcMute, "ON");
  ASSERT_EQ(m.size(), kProtocolMessageSize);
  EXPECT_EQ(m.substr(0, 4), std::string("\2\2ON", 4));
  for (const char* t : {"1", "on", "On", "ON", " on "}) EXPECT_EQ(ParseMuteSwitch(t), 1) << t;
  for (const char* t : {"0", "off", "OFF"}) EXPECT_EQ(ParseMuteSwitch(t), 0) << t;
  for (const char* t : {"yes", "", "2", "onn"}) EXPECT_EQ(ParseMuteSwitch(t), -1) << t;
}

// The helper and the processes it starts are sanitizer builds that a loaded
// machine may start slowly: every wait below is bounded only against a hang.
using test::kHangMs;
constexpr auto kHang = std::chrono::milliseconds(kHangMs);

class LinkHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helper starts programs of its own folder: a copy beside a
    // stand-in program that notes its arguments.
    fs::copy_file(QX_VOSTRIN_PATH, m_dir + "/vostrin");
    // With the shared libraries it finds beside itself.
    for (const auto& entry : fs::directory_iterator(fs::path(QX_VOSTRIN_PATH).parent_path()))
      if (entry.path().filename().string().rfind("lib", 0) == 0 &&
          entry.path().string().find(".so") != std::string::npos)
        fs::create_symlink(entry.path(), m_dir + "/" + entry.path().filename().string());
    std::ofstream(m_dir + "/standin") << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/started.tmp\"\n"
                                         "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started\"\n";
    ::chmod((m_dir + "/standin").c_str(), 0755);
  }
  int Run(const QStringList& args) {
    QProcess p;
    p.start(QString::fromStdString(m_dir + "/vostrin"), args);
    EXPECT_TRUE(qxtest::WaitFinished(p, kHangMs));
    return p.exitCode();
  }
  bool WaitFile(const std::string& file) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(file);
  }
  // Runs the event loop until done() or the helper's end (with done()).
  bool PumpUntil(QProcess& helper, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!done() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      helper.waitForFinished(5);
    }
    return done();
  }
  test::TempDir m_tmp{"qx-vostrin"};
  const std::string m_dir = m_tmp.path();
};

TEST_F(LinkHelper, RestartWaitsForTheProgramThenStartsItOnce) {
  // The program to restart: still running when the helper starts.
  QProcess old;
  old.start("/bin/sh", {"-c", "read x; exit 0"});
  ASSERT_TRUE(old.waitForStarted(kHangMs));
  const qint64 pid = old.processId();
  QProcess helper;
  helper.start(QString::fromStdString(m_dir + "/vostrin"),
               {"/restart", QString("/pid=%1").arg(pid), "/exe=standin", "/params=/PHONEID=2  a;b $HOME"});
  ASSERT_TRUE(helper.waitForStarted(kHangMs));
  // Nothing starts while the old program runs.
  EXPECT_FALSE(helper.waitForFinished(300));
  EXPECT_FALSE(fs::exists(m_dir + "/started"));
  old.closeWriteChannel();
  ASSERT_TRUE(qxtest::WaitFinished(old, kHangMs));
  ASSERT_TRUE(qxtest::WaitFinished(helper, kHangMs));
  EXPECT_EQ(helper.exitCode(), 0);
  ASSERT_TRUE(WaitFile(m_dir + "/started"));
  std::ifstream in(m_dir + "/started");
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Split at blanks, no shell: ";" and "$HOME" arrive as they were.
  EXPECT_EQ(args, "/PHONEID=2|a;b|$HOME|");

  // Only a program of the helper's own folder.
  for (const char* exe : {"/exe=../standin", "/exe=/bin/sh", "/exe="}) EXPECT_EQ(Run({"/restart", "/pid=1", exe}), 2);
}

TEST_F(LinkHelper, ALinkReachesTheRunningPhonesQueue) {
  test::EnsureCoreApplication();
  test::EnvGuard runtime("XDG_RUNTIME_DIR", m_dir);
  std::vector<std::string> got;
  TMyIpcQueue queue(ProtocolQueueName(3), [&](const TIpcQueueMessage& m) { got.emplace_back(m.begin(), m.end()); });
  ASSERT_TRUE(queue.IsActive());
  QProcess helper;
  helper.start(QString::fromStdString(m_dir + "/vostrin"), {"/PHONEID=3", "callto://0301234"});
  ASSERT_TRUE(helper.waitForStarted(kHangMs));
  ASSERT_TRUE(PumpUntil(helper, [&] { return !got.empty(); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ProtocolMessage(pcMakeCall, "0301234"));
  ASSERT_TRUE(qxtest::WaitFinished(helper, kHangMs));
  EXPECT_EQ(helper.exitCode(), 0);
  // Not a link of the phone.
  EXPECT_EQ(Run({"http://example.test/"}), 2);
}

TEST_F(LinkHelper, WithoutARunningPhoneTheHelperStartsItAndDeliversOnceItListens) {
  test::EnsureCoreApplication();
  // Apart from the program folder, where "quorix" is the program's name.
  fs::create_directory(m_dir + "/run");
  ::chmod((m_dir + "/run").c_str(), 0700);
  test::EnvGuard runtime("XDG_RUNTIME_DIR", m_dir + "/run");
  // No phone beside the helper: it cannot start one.
  EXPECT_EQ(Run({"/PHONEID=4", "sip:bob@127.0.0.1"}), 4);

  // The phone program of the helper's folder: a stand-in that notes its
  // start; the test then plays the started phone and opens the queue.
  {
    std::ifstream standin(m_dir + "/standin");
    std::ofstream(m_dir + "/quorix") << standin.rdbuf();
  }
  ::chmod((m_dir + "/quorix").c_str(), 0755);
  QProcess helper;
  helper.start(QString::fromStdString(m_dir + "/vostrin"), {"/PHONEID=4", "sip:bob@127.0.0.1"});
  ASSERT_TRUE(helper.waitForStarted(kHangMs));
  ASSERT_TRUE(WaitFile(m_dir + "/started"));
  {
    std::ifstream in(m_dir + "/started");
    std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(args, "/PHONEID=4|");
  }
  std::vector<std::string> got;
  TMyIpcQueue queue(ProtocolQueueName(4), [&](const TIpcQueueMessage& m) { got.emplace_back(m.begin(), m.end()); });
  ASSERT_TRUE(queue.IsActive());
  ASSERT_TRUE(PumpUntil(helper, [&] { return !got.empty() && helper.state() == QProcess::NotRunning; }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], ProtocolMessage(pcMakeCall, "bob@127.0.0.1"));
  EXPECT_EQ(helper.exitCode(), 0);
}

// A started phone that ends with a fault (it said why: a running phone it
// could not wake) ends the helper's wait at once; nobody takes the link.
TEST_F(LinkHelper, APhoneThatEndsWithAFaultEndsTheWait) {
  fs::create_directory(m_dir + "/run");
  ::chmod((m_dir + "/run").c_str(), 0700);
  test::EnvGuard runtime("XDG_RUNTIME_DIR", m_dir + "/run");
  std::ofstream(m_dir + "/quorix") << "#!/bin/sh\nexit 2\n";
  ::chmod((m_dir + "/quorix").c_str(), 0755);
  QProcess helper;
  helper.start(QString::fromStdString(m_dir + "/vostrin"), {"/PHONEID=5", "sip:bob@127.0.0.1"});
  ASSERT_TRUE(helper.waitForStarted(kHangMs));
  // Well before the helper's own limit (two minutes) for a phone that runs.
  ASSERT_TRUE(qxtest::WaitFinished(helper, kHangMs));
  EXPECT_EQ(helper.exitCode(), 5);
  EXPECT_NE(helper.readAllStandardError().toStdString().find("exit status 2"), std::string::npos);
}

}  // namespace
