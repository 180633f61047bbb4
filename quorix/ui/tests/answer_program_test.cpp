// The running program on the real libraries answers calls on its own with
// several lines: SIPp calls alice through kamailio four times at once, and
// the program answers each and holds every call but the active line's with
// a re-INVITE. SIPp acknowledges each 200 only 300 ms after it came, as a
// caller behind a slow path does: no request of the program in a call may
// reach SIPp before SIPp's ACK (it would overtake the 200 on a proxy with
// several workers, and the caller would drop the call). Once the calls are
// held the program hangs them all up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "quorix/engine/accounts.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_stats.h"
#include "tests/interop/sipp_peer.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;

constexpr int kAnsweredCalls = 4;
constexpr int kAnswerWaitMs = 20000;

class AnswerInTheProgram : public test::RegistrarProgramFixture {
 protected:
  AnswerInTheProgram() : RegistrarProgramFixture("qx-answer", engine::MakeFolderLoader()) {}

  void SetUp() override {
    RegistrarProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  }
  void TearDown() override {
    if (HasFailure()) {
      m_sipp.dump();
      std::cerr << "--- kamailio ---\n" << m_registrar.logText();
    }
    m_sipp.stop();
    m_program.reset();
    RegistrarProgramFixture::TearDown();
  }

  qxtest::Sipp m_sipp;
  test::RunningProgram m_program{nullptr};
};

TEST_F(AnswerInTheProgram, HoldsNoCallBeforeTheCallersAck) {
  // Auto-answer on, and a line for each call.
  m_program = Running(RegistrarAccount("secret") +
                      "[\\System]\nbool Remember_AA = true\nbool State_AA = true\nint MaxLines = " +
                      std::to_string(kAnsweredCalls) + "\n");
  ASSERT_TRUE(m_program);
  ASSERT_TRUE(test::WaitFor([&] { return m_program.FirstAccountRegistered(); }, kAnswerWaitMs))
      << "alice did not register";

  std::string error;
  m_sipp.setTimeout(std::chrono::seconds(120));
  ASSERT_TRUE(m_sipp.start(
      "caller_late_ack",
      {"-s", "alice", "-m", std::to_string(kAnsweredCalls), "-l", std::to_string(kAnsweredCalls), "-r", "5"}, &error,
      "127.0.0.1:" + std::to_string(m_registrar.port())))
      << error;
  // The program answers on this thread's events: every call answered, all
  // but one held (the hold is reported once its re-INVITE was answered).
  en::TLineManager* lines = m_program.Wiring().Lines();
  ASSERT_NE(lines, nullptr);
  const auto count = [&](std::initializer_list<en::TMyLineCallState> states) {
    int n = 0;
    for (int i = 0; i < lines->GetCallCount(); ++i) {
      const en::TMyCall* call = lines->GetCallByIndex(i);
      if (call && std::find(states.begin(), states.end(), call->GetState()) != states.end()) ++n;
    }
    return n;
  };
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return count({en::mlcsConnected, en::mlcsOnHold}) == kAnsweredCalls &&
               count({en::mlcsOnHold}) >= kAnsweredCalls - 1;
      },
      kAnswerWaitMs))
      << count({en::mlcsConnected}) << " calls connected, " << count({en::mlcsOnHold}) << " held";
  m_program.Wiring().Lines()->HangUpAll();
  ASSERT_TRUE(test::WaitFor([&] { return !m_sipp.running(); }, kAnswerWaitMs)) << "SIPp did not finish";
  EXPECT_EQ(m_sipp.status(), 0) << "a call failed";

  const auto calls = qxtest::parseSippMessageLog(m_sipp.log("sipp.msg"));
  ASSERT_EQ(calls.size(), static_cast<size_t>(kAnsweredCalls));
  int held = 0;
  for (const auto& [id, call] : calls) {
    SCOPED_TRACE(id);
    EXPECT_NE(call.answerReceived, 0) << "not answered";
    EXPECT_NE(call.ackSentAt, 0) << "not acknowledged";
    // The program's first request in the call: its hold, or its BYE.
    ASSERT_NE(call.requestReceived, 0) << "the program sent nothing in the call";
    EXPECT_GT(call.requestReceived, call.ackSentAt)
        << call.requestMethod << " of the program " << (call.ackSentAt - call.requestReceived) / 1000.0
        << " ms before SIPp's ACK";
    if (call.requestMethod == "INVITE") ++held;
  }
  // Every call but the active line's was held.
  EXPECT_GE(held, kAnsweredCalls - 1);
}

// The phone learns which codecs work from the codec probe, a helper of its
// own, and so never loads FFmpeg (G.723.1) or spandsp (G.722, the kit's
// G.726) itself: not while it idles, not to answer its first call, which
// used to set every ranked codec up first (and took 155 ms where later
// calls took 4).
class FirstCallInTheProgram : public AnswerInTheProgram {
 protected:
  static bool Mapped(const std::string& part) {
    return test::ReadText("/proc/self/maps").find(part) != std::string::npos;
  }
  bool Said(const std::string& text) const { return m_log.Said(text); }

  test::ProgramLogCapture m_log;
};

TEST_F(FirstCallInTheProgram, OffersItsCodecsWithoutLoadingTheirLibraries) {
  for (const char* library : {"libavcodec", "libspandsp"})
    if (Mapped(library)) GTEST_SKIP() << library << " was loaded before the program";
  // The helper beside the program, as in the build tree.
  std::filesystem::create_symlink(QX_CODECPROBE_PATH, m_dir.path() + "/prog/codecprobe");
  // Auto-answer on; the default codecs, G.723.1 (FFmpeg) and G.722
  // (spandsp) among them.
  m_program = Running(RegistrarAccount("secret") + "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n");
  ASSERT_TRUE(m_program);
  ASSERT_TRUE(test::WaitFor([&] { return Said("Codec probe: "); }, kAnswerWaitMs)) << "the codec probe did not answer";
  EXPECT_TRUE(Said("Codec probe: 0:1 ")) << "the answer was refused";
  EXPECT_FALSE(Mapped("libavcodec")) << "the idle phone loaded FFmpeg";
  EXPECT_FALSE(Mapped("libspandsp")) << "the idle phone loaded spandsp";
  ASSERT_TRUE(test::WaitFor([&] { return m_program.FirstAccountRegistered(); }, kAnswerWaitMs))
      << "alice did not register";

  std::string error;
  m_sipp.setTimeout(std::chrono::seconds(120));
  ASSERT_TRUE(m_sipp.start("caller_late_ack", {"-s", "alice", "-m", "1", "-l", "1"}, &error,
                           "127.0.0.1:" + std::to_string(m_registrar.port())))
      << error;
  en::TLineManager* lines = m_program.Wiring().Lines();
  ASSERT_NE(lines, nullptr);
  const auto connected = [&] {
    const en::TMyCall* call = lines->GetCallCount() > 0 ? lines->GetCallByIndex(0) : nullptr;
    return call != nullptr && call->GetState() == en::mlcsConnected;
  };
  ASSERT_TRUE(test::WaitFor(connected, kAnswerWaitMs)) << "the call was not answered";
  EXPECT_FALSE(Mapped("libavcodec")) << "the first call loaded FFmpeg";
  EXPECT_FALSE(Mapped("libspandsp")) << "the first call loaded spandsp";
  lines->HangUpAll();
  ASSERT_TRUE(test::WaitFor([&] { return !m_sipp.running(); }, kAnswerWaitMs)) << "SIPp did not finish";
  EXPECT_EQ(m_sipp.status(), 0) << "the call failed";
}

}  // namespace
}  // namespace quorix::ui
