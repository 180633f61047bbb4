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
  ASSERT_TRUE(test::WaitFor(
      [&] {
        en::TAccountManager* a = m_program.Wiring().Accounts();
        return a && a->GetAccount(0) && a->GetAccount(0)->GetState() == en::masRegistered;
      },
      kAnswerWaitMs))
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

}  // namespace
}  // namespace quorix::ui
