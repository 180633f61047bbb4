// Ignored and refused incoming calls from SIPp through the real SIP library:
// a banned caller rings until the grace time is over and then gets its final
// answer, a call for no account of ours is refused at once, and neither
// receives any audio before an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "platform/clock.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/engine/sip_notifications.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "tests/interop/sipp_peer.h"

namespace quorix::engine::test {
namespace {

TEST(IgnoredCallsFromSipp, GetAFinalAnswerAndNoAudio) {
  if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  EnsureCoreApplication();
  foundation::test::EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings{store};
  qx::ManualClock clock;
  // The binding goes before its loader.
  auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
  std::unique_ptr<TMySipEngine> sip;
  std::unique_ptr<TLineManager> lines;
  std::unique_ptr<TSipNotifications> handler;
  int incoming = 0;

  sip = std::make_unique<TMySipEngine>(*loader, [&](const TSipEvent& e) {
    if (e.state == TSipNotifyState::IncomingCall) ++incoming;
    if (handler) handler->HandleSipEvent(e);
  });
  ASSERT_TRUE(sip->IsBound());
  const uint16_t sipPort = qxtest::freeUdpPort();
  ASSERT_TRUE(sip->SetLocalSIPPort(sipPort));
  // An account without a registrar that no slot holds: its calls have no
  // account of the program. PCMU, which the caller offers: a call with no
  // codec in common never rings.
  void* account = sip->CreateAccount({.user = "alice", .realm = "127.0.0.1", .alias = "Alice", .audioRanking = "70"});
  ASSERT_NE(account, nullptr);

  TLineContext lc{settings, clock, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  lc.sip = [&] { return sip.get(); };
  lines = std::make_unique<TLineManager>(std::move(lc));
  const std::set<std::string> banned{"sip:666@127.0.0.1"};
  TNotificationContext nc{settings, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  nc.sip = [&] { return sip.get(); };
  nc.lines = [&] { return lines.get(); };
  nc.isBanned = [&](const std::string& caller) { return CallerIsBanned(banned, caller); };
  handler = std::make_unique<TSipNotifications>(std::move(nc));

  struct Case {
    const char* from;
    bool banned;
  };
  for (const Case& c : {Case{"\"A Friendly Name\" <sip:666@127.0.0.1>", true}, Case{"<sip:100@127.0.0.1>", false}}) {
    SCOPED_TRACE(c.from);
    // Where the caller says it takes audio: nothing may reach it.
    qxtest::ScriptedPeer rtp;
    ASSERT_NE(rtp.port(), 0);
    std::string error;
    qxtest::Sipp sipp;
    const int before = incoming;
    ASSERT_TRUE(sipp.start("caller_ignored",
                           {"-s", "alice", "-set", "from", c.from, "-set", "rtp", std::to_string(rtp.port()), "-m", "1"},
                           &error, "127.0.0.1:" + std::to_string(sipPort)))
        << error;
    if (!PumpUntil([&] { return incoming > before; })) {
      sipp.dump();
      FAIL() << "no incoming call";
    }
    if (c.banned) {
      // The caller rings on: no final answer, no audio.
      PumpFor(std::chrono::milliseconds(1500));
      EXPECT_TRUE(sipp.running());
      EXPECT_EQ(lines->PendingRefusals(), 1u);
      clock.advance(TLineManager::kIgnoredCallGraceMs);
      lines->DispatchCalls();
      EXPECT_EQ(lines->PendingRefusals(), 0u);
    }
    // The refusal ends SIPp's call as scripted.
    ASSERT_TRUE(PumpUntil([&] { return !sipp.running(); }, std::chrono::milliseconds(10000)));
    if (sipp.status() != 0) sipp.dump();
    EXPECT_EQ(sipp.status(), 0);
    EXPECT_TRUE(rtp.silentFor(0)) << "audio reached the caller";
    EXPECT_EQ(lines->GetCallCount(), 0);
  }
  handler.reset();
  lines.reset();
  EXPECT_TRUE(sip->DeleteAccount(account));
  sip.reset();
}

}  // namespace
}  // namespace quorix::engine::test
