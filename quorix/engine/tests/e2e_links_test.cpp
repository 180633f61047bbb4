// Links to other programs end to end: the engine as the program runs it,
// registered at kamailio, with baresip as the far end. The programming
// interface's command-line client records a call into its own file and
// hears both notifications; the link helper hands a sip: link to the
// running phone, which dials baresip. A fake telephony provider places,
// holds, resumes and drops a call and hears every state; a Dialogic host
// hears of a call from baresip and answers it, while an unlisted address
// cannot.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QUdpSocket>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/tests/engine_harness.h"
#include "quorix/engine/tsp_handler.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/ipc_queue.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::engine::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Tool(const char* name) { return std::string(QX_TOOLS_DIR) + "/" + name; }

class LinksEndToEnd : public ::testing::Test {
 protected:
  // A missing kamailio or baresip skips the test rather than failing it. Skipping here, like a
  // failed ASSERT, keeps the test body from running, but TearDown still runs, so it also has to
  // cope with parts that were never started.
  void SetUp() override {
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    // The registrar comes up first: bob registers at it, and the port put into alice's account is
    // asked of it afterwards. The settings below are likewise filled in before the engine starts.
    ASSERT_TRUE(kamailio.start(&error)) << error;
    ASSERT_TRUE(bob.startRegistered(kamailio, qxtest::BaresipOptions(), &error)) << error;
    engine.SetAccount(0, {"alice", "secret", "127.0.0.1", kamailio.port(), "example.test", "Alice"});
    foundation::TSettings& v = engine.Settings().Vars;
    v.MaxLines = 2;
    v.CallsAllowVideo = false;
    v.AllowRecording = true;
    v.SDK_Enabled = true;
    // A telephony provider of the required version is there.
    v.TapiIsEnabled = true;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before the engine starts. Its content is the version held in the settings,
    // which makes the two agree.
    std::ofstream(foundation::IpcFolder() + "/" + kTspStateChannel + kTspVersionSuffix) << v.TspVersion;
    ASSERT_TRUE(engine.Start(&error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return engine.AccountState(0) == masRegistered; }, seconds(15)));
    // The engine's own view of its registration is not enough: a call to alice can be routed only
    // once the registrar holds her binding, so both ends are waited for.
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
  // A line without a call reads as mlcsIdle, so a caller can poll from before the call exists
  // until after it has gone, without handling null.
  TMyLineCallState StateOn(int line) {
    TMyCall* call = engine.Lines()->FindCallByLine(line);
    return call != nullptr ? call->GetState() : mlcsIdle;
  }
  // Runs a tool to its end while the engine runs on; its output.
  std::string RunTool(const char* name, const QStringList& args, int* exitCode = nullptr) {
    QProcess p;
    p.start(QString::fromStdString(Tool(name)), args);
    EXPECT_TRUE(p.waitForStarted(10000)) << name;
    // The engine lives in this process and the tools talk to it, so the wait pumps instead of
    // blocking in waitForFinished, which would leave a tool's request without anyone to serve it.
    EXPECT_TRUE(PumpUntil([&] { return p.state() == QProcess::NotRunning; }, seconds(20))) << name;
    if (exitCode) *exitCode = p.exitCode();
    // Error output is appended to the normal output, so a test that compares the whole text also
    // fails when a tool prints an unexpected complaint.
    return p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();
  }

  // Members are destroyed in reverse order, so the engine goes first, then bob, and the registrar
  // both of them use goes last.
  qxtest::KamailioRegistrar kamailio;
  qxtest::BaresipPeer bob;
  EngineHarness engine{1000, "qx-e2e-links"};
};

TEST_F(LinksEndToEnd, TheInterfaceClientRecordsACallIntoItsOwnFileAndHearsBothEvents) {
  QProcess listener;
  listener.start(QString::fromStdString(Tool("qxsdk")), {"listen", "2"});
  ASSERT_TRUE(listener.waitForStarted(10000));
  // The listener's first line shows that it is ready. Waiting for it before the recording starts
  // keeps the first notification from being missed, and canReadLine makes sure the line is whole.
  ASSERT_TRUE(PumpUntil([&] { return listener.canReadLine(); }, seconds(10)));
  ASSERT_EQ(listener.readLine().trimmed().toStdString(), "LISTENING");

  const int line =
      engine.Lines()->AddOutgoingCall({.target = "bob", .dialImmediately = true, .skipDialingRules = true});
  ASSERT_TRUE(PumpUntil([&] { return StateOn(line) == mlcsConnected; }, seconds(15)));

  // The space in the name checks that the path stays in one piece through the tool's arguments and
  // the notifications.
  const std::string file = engine.Home() + "/own recording.wav";
  int code = -1;
  EXPECT_EQ(RunTool("qxsdk", {"start", QString::fromStdString(file)}, &code), "1 1 Recording by phone\n");
  EXPECT_EQ(code, 0);
  PumpFor(milliseconds(1500));
  EXPECT_EQ(RunTool("qxsdk", {"stop"}, &code), "2 1 \n");

  ASSERT_TRUE(PumpUntil([&] { return listener.state() == QProcess::NotRunning; }, seconds(10)));
  // The LISTENING line was already taken by readLine above, so only the two notifications are left
  // here, and their order is checked too.
  const std::string heard = listener.readAllStandardOutput().toStdString();
  EXPECT_EQ(heard, "102 " + file + "\n103 " + file + "\n");
  // Audio of the call, in the file the other program named.
  ASSERT_TRUE(std::filesystem::exists(file));
  // A plain WAV header takes 44 bytes, so a file with a header and little or no sound fails: the
  // size has to be above 8044 bytes.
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
  // That nothing happens cannot be waited for, so the call is given half a second in which a
  // wrongly accepted hang-up would show.
  PumpFor(milliseconds(500));
  EXPECT_EQ(StateOn(1), mlcsConnected);
}

TEST_F(LinksEndToEnd, AProviderPlacesHoldsResumesAndDropsACallAndHearsEveryState) {
  std::mutex mutex;
  std::vector<TTspCallState> heard;
  // The test plays the provider's side: it owns the state channel and sends its orders on the
  // request channel. Records of another size are answered but not kept. Being declared after the
  // mutex and the list, the channel is destroyed before them.
  foundation::TMyIpcChannel provider(kTspStateChannel, 4088, [&](const uint8_t* r, uint32_t n, uint8_t* a, uint32_t) {
    std::lock_guard lock(mutex);
    if (n == kTspStateSize) {
      TTspCallState record{};
      std::copy_n(r, n, record.begin());
      heard.push_back(record);
    }
    a[0] = 1;
  });
  ASSERT_TRUE(provider.IsActive());
  const foundation::TGuid guid = foundation::NewGuid();
  const auto ask = [&](uint8_t command) {
    const TTspRequest r = MakeTspRequest(command, guid, command == tspMakeCall ? "Tbob" : "");
    // The request waits for its answer, so it is sent from another thread while this one pumps the
    // engine. The answer starts at 0, so silence counts as refusal. The get below ends the
    // thread's work before the request it refers to goes out of scope.
    auto sent = std::async(std::launch::async, [&] {
      uint8_t answer = 0;
      return foundation::SendIpcRequest(kTspRequestChannel, r.data(), kTspRequestSize, &answer, 1, 500) && answer == 1;
    });
    EXPECT_TRUE(PumpUntil([&] { return sent.wait_for(milliseconds(0)) == std::future_status::ready; }, seconds(5)));
    return sent.get();
  };
  const auto state = [&] {
    TMyCall* call = engine.Lines()->FindCallByGuid(guid);
    return call ? call->GetState() : mlcsIdle;
  };
  ASSERT_TRUE(ask(tspMakeCall));
  ASSERT_TRUE(PumpUntil([&] { return state() == mlcsConnected; }, seconds(15))) << LineCallStateName(state());
  EXPECT_TRUE(PumpUntil([&] { return bob.eventCount("CALL_ESTABLISHED") >= 1; }, seconds(10)));
  ASSERT_TRUE(ask(tspHold));
  ASSERT_TRUE(PumpUntil([&] { return state() == mlcsOnHold; }, seconds(10))) << LineCallStateName(state());
  // The far end has taken the hold before the provider resumes.
  PumpFor(milliseconds(1500));
  ASSERT_TRUE(ask(tspUnhold));
  ASSERT_TRUE(PumpUntil([&] { return state() == mlcsConnected; }, seconds(10))) << LineCallStateName(state());
  ASSERT_TRUE(ask(tspDrop));
  ASSERT_TRUE(PumpUntil([&] { return engine.Lines()->FindCallByGuid(guid) == nullptr; }, seconds(10)));

  // The lock is declared after the provider and so is released before the provider is destroyed; a
  // handler still waiting for it can then finish.
  std::lock_guard lock(mutex);
  std::vector<int> states;
  const foundation::TGuid wire = TspWireGuid(guid);
  for (const TTspCallState& r : heard) {
    states.push_back(r[0]);
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), r.begin() + kTspStateGuidOffset));
    EXPECT_EQ(r[kTspOutgoingOffset], 1);
  }
  // Connected, held, connected again, ended normally; the parties shown
  // once connected, without their hosts.
  std::vector<int> wanted = {mlcsConnected, mlcsOnHold, mlcsConnected, mlcsDisconnected};
  // The wanted states must appear in this order, with others allowed between them. For connected,
  // connected, held, connected, disconnected, idle the search stops at 0, 2, 3 and 4. It resumes
  // at the last match itself, which works because neighbouring wanted states differ.
  auto at = states.begin();
  for (int w : wanted) {
    at = std::find(at, states.end(), w);
    ASSERT_NE(at, states.end()) << "no state " << w << " in order";
  }
  for (const TTspCallState& r : heard) {
    if (r[0] != mlcsConnected) continue;
    EXPECT_EQ(foundation::GetPackedText(r.data() + kTspCalledOffset, kTspTextWidth).find('@'), std::string::npos);
    EXPECT_FALSE(foundation::GetPackedText(r.data() + kTspCalledOffset, kTspTextWidth).empty());
  }
  // The end: disconnected in the normal mode, then idle.
  const auto end =
      std::find_if(heard.begin(), heard.end(), [](const TTspCallState& r) { return r[0] == mlcsDisconnected; });
  ASSERT_NE(end, heard.end());
  EXPECT_EQ((*end)[1], kTspModeNormal);
  EXPECT_EQ(heard.back()[0], mlcsIdle);
}

TEST_F(LinksEndToEnd, ADialogicHostHearsOfACallFromBaresipAndAnswersIt) {
  QUdpSocket host, stranger, probe;
  ASSERT_TRUE(host.bind(QHostAddress("127.0.0.1"), 0));
  ASSERT_TRUE(stranger.bind(QHostAddress("127.0.0.2"), 0));
  ASSERT_TRUE(probe.bind(QHostAddress("127.0.0.1"), 0));
  // Binding to port 0 lets the system pick a free port. The probe is closed before the
  // configuration is reloaded, so that the phone can bind that port itself.
  const uint16_t phonePort = probe.localPort();
  probe.close();
  const std::string folder = foundation::GetDataFolders().back();
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "browser.ini") << "[UDP]\nEnabled=1\nLocalPort=" << phonePort
                                        << "\n[UDP_HOSTS]\n127.0.0.1:" << host.localPort() << "\n";
  engine.Engine().ReloadBrowserConfig();
  PumpFor(milliseconds(200));
  // The library sends on the datagram port only once something came in on
  // it: the host greets the phone first.
  host.writeDatagram(QByteArray("hello"), QHostAddress("127.0.0.1"), phonePort);
  PumpFor(milliseconds(300));

  std::string error;
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  std::string report;
  ASSERT_TRUE(PumpUntil(
      [&] {
        // Each pass empties the socket, since reports of other states may arrive around the
        // offering one; the latest offering report is kept.
        while (host.hasPendingDatagrams()) {
          const std::string d = host.receiveDatagram().data().toStdString();
          if (d.find(",mlcsOffering,") != std::string::npos) report = d;
        }
        return !report.empty();
      },
      seconds(15)))
      << "no report of the offered call";
  TMyCall* call = engine.Lines()->GetLatestOfferingCall();
  ASSERT_NE(call, nullptr);
  const std::string guid = foundation::GuidToString(call->GetGuid());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the report stays free.
  EXPECT_EQ(report.rfind("vf," + guid + "," + std::to_string(call->GetLineID()) + ",mlcsOffering,", 0), 0u) << report;

  // The same order from an address not listed is not heard.
  const QByteArray order = QByteArray::fromStdString("WQ," + guid + ",ANSWER");
  stranger.writeDatagram(order, QHostAddress("127.0.0.1"), phonePort);
  PumpFor(milliseconds(1000));
  EXPECT_EQ(call->GetState(), mlcsOffering);
  host.writeDatagram(order, QHostAddress("127.0.0.1"), phonePort);
  ASSERT_TRUE(PumpUntil([&] { return call->GetState() == mlcsConnected; }, seconds(10)))
      << LineCallStateName(call->GetState());
  EXPECT_TRUE(PumpUntil([&] { return bob.eventCount("CALL_ESTABLISHED") >= 1; }, seconds(10)));
  bool connectedReported = false;
  PumpUntil(
      [&] {
        while (host.hasPendingDatagrams())
          connectedReported |= host.receiveDatagram().data().toStdString().find(",mlcsConnected,") != std::string::npos;
        return connectedReported;
      },
      seconds(5));
  EXPECT_TRUE(connectedReported);
  std::filesystem::remove(folder + "browser.ini");
}

}  // namespace
}  // namespace quorix::engine::test
