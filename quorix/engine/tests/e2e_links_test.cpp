// Links to other programs end to end: the engine as the program runs it,
// registered at kamailio, with baresip as the far end. The programming
// interface's command-line client records a call into its own file and
// hears both notifications; the link helper hands a sip: link to the
// running phone, which dials baresip.
#include <gtest/gtest.h>

#include <QProcess>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/tests/engine_harness.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::engine::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Tool(const char* name) { return std::string(QX_TOOLS_DIR) + "/" + name; }

class LinksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    ASSERT_TRUE(bob.startRegistered(kamailio, qxtest::BaresipOptions(), &error)) << error;
    engine.SetAccount(0, {"alice", "secret", "127.0.0.1", kamailio.port(), "example.test", "Alice"});
    foundation::TSettings& v = engine.Settings().Vars;
    v.MaxLines = 2;
    v.CallsAllowVideo = false;
    v.AllowRecording = true;
    v.SDK_Enabled = true;
    ASSERT_TRUE(engine.Start(&error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return engine.AccountState(0) == masRegistered; }, seconds(15)));
    ASSERT_TRUE(kamailio.waitForBindings("alice", 1, seconds(5)));
  }
  void TearDown() override {
    if (HasFailure()) {
      engine.DumpLog();
      std::cerr << "--- bob ---\n" << bob.logText() << "\n--- kamailio ---\n" << kamailio.logText() << "\n";
    }
    engine.ShutDown();
    bob.stop();
  }
  TMyLineCallState StateOn(int line) {
    TMyCall* call = engine.Lines()->FindCallByLine(line);
    return call != nullptr ? call->GetState() : mlcsIdle;
  }
  // Runs a tool to its end while the engine runs on; its output.
  std::string RunTool(const char* name, const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.start(QString::fromStdString(Tool(name)), args);
    EXPECT_TRUE(p.waitForStarted(10000)) << name;
    EXPECT_TRUE(PumpUntil([&] { return p.state() == QProcess::NotRunning; }, seconds(20))) << name;
    if (exitCode) *exitCode = p.exitCode();
    return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
  }

  qxtest::KamailioRegistrar kamailio;
  qxtest::BaresipPeer bob;
  EngineHarness engine{1000, "qx-e2e-links"};
};

TEST_F(LinksEndToEnd, TheInterfaceClientRecordsACallIntoItsOwnFileAndHearsBothEvents) {
  QProcess listener;
  listener.start(QString::fromStdString(Tool("qxsdk")), {"listen", "2"});
  ASSERT_TRUE(listener.waitForStarted(10000));
  ASSERT_TRUE(PumpUntil([&] { return listener.canReadLine(); }, seconds(10)));
  ASSERT_EQ(listener.readLine().trimmed().toStdString(), "LISTENING");

  const int line =
      engine.Lines()->AddOutgoingCall({.target = "bob", .dialImmediately = true, .skipDialingRules = true});
  ASSERT_TRUE(PumpUntil([&] { return StateOn(line) == mlcsConnected; }, seconds(15)));

  const std::string file = engine.Home() + "/own recording.wav";
  int code = -1;
  EXPECT_EQ(RunTool("qxsdk", {"start", QString::fromStdString(file)}, &code), "1 1 Recording by phone\n");
  EXPECT_EQ(code, 0);
  PumpFor(milliseconds(1500));
  EXPECT_EQ(RunTool("qxsdk", {"stop"}, &code), "2 1 \n");

  ASSERT_TRUE(PumpUntil([&] { return listener.state() == QProcess::NotRunning; }, seconds(10)));
  const std::string heard = listener.readAllStandardOutput().toStdString();
  EXPECT_EQ(heard, "102 " + file + "\n103 " + file + "\n");
  // Audio of the call, in the file the other program named.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_GT(std::filesystem::file_size(file), 44u + 8000u);
}

TEST_F(LinksEndToEnd, ASipLinkDialsBaresipThroughTheRunningPhone) {
  int code = -1;
  const std::string link = "sip:bob@127.0.0.1:" + std::to_string(kamailio.port());
  const std::string out = RunTool("vostrin", {QString::fromStdString(link)}, &code);
  EXPECT_EQ(code, 0) << out;
  ASSERT_TRUE(PumpUntil([&] { return StateOn(1) == mlcsConnected; }, seconds(15))) << LineCallStateName(StateOn(1));
  EXPECT_TRUE(PumpUntil([&] { return bob.eventCount("CALL_ESTABLISHED") >= 1; }, seconds(10)));
  // A hang-up link does nothing while the user has not allowed it.
  EXPECT_EQ((RunTool("vostrin", {"hangup:"}, &code), code), 0);
  PumpFor(milliseconds(500));
  EXPECT_EQ(StateOn(1), mlcsConnected);
}

}  // namespace
}  // namespace quorix::engine::test
