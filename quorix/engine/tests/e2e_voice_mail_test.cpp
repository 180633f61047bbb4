// Voice-mail counts end to end: the engine's account, registered at
// kamailio, subscribes to its mailbox; kamailio relays the subscription to
// SIPp playing the voicemail server, whose NOTIFYs change the counts. The
// slot's counts follow and the listeners hear of each change once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "quorix/engine/tests/engine_harness.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"

namespace quorix::engine::test {
namespace {

using std::chrono::seconds;

// The counts a slot showed each time the listeners heard of new messages.
struct CountsSeen {
  int32_t slot;
  int newCount, oldCount;
  bool operator==(const CountsSeen&) const = default;
};

void PrintTo(const CountsSeen& c, std::ostream* os) {
  *os << "slot " << c.slot << ": " << c.newCount << "/" << c.oldCount;
}

class EngineVoiceMail : public ::testing::Test {
 protected:
  // Not the first slot: the counts must reach the slot that subscribed.
  static constexpr int kSlot = 2;

  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    foundation::AddEventListener(&Listen, this);
  }
  void TearDown() override {
    foundation::RemoveEventListener(&Listen, this);
    if (HasFailure()) {
      engine.DumpLog();
      voicemail.dump();
      std::cerr << "--- kamailio ---\n" << kamailio.logText() << "\n";
    }
  }
  static void Listen(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param) {
    if (event != foundation::leAccountMessagesChanged) return;
    const auto* account = static_cast<TUserAccount*>(sender);
    static_cast<EngineVoiceMail*>(context)->seen.push_back(
        {param, account->VoiceMail().NewCount(), account->VoiceMail().OldCount()});
  }
  int NotifiesHandled() const {
    const std::vector<std::string> lines = engine.LogLines();
    return int(std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.find("ProcessNotifyMessage") != std::string::npos; }));
  }

  qxtest::KamailioRegistrar kamailio;
  qxtest::Sipp voicemail;
  EngineHarness engine{1000, "qx-e2e-voicemail"};
  std::vector<CountsSeen> seen;
};

TEST_F(EngineVoiceMail, TheSubscribedSlotsCountsFollowItsMailbox) {
  std::string error;
  ASSERT_TRUE(voicemail.start("voicemail_counts", {"-m", "1"}, &error)) << error;
  kamailio.setVoicemail("sip:voicemail@127.0.0.1:" + std::to_string(voicemail.port()));
  ASSERT_TRUE(kamailio.start(&error)) << error;
  engine.SetAccount(kSlot, {"alice", "secret", "127.0.0.1", kamailio.port()});
  ASSERT_TRUE(engine.Start(&error)) << error;

  ASSERT_TRUE(PumpUntil([&] { return NotifiesHandled() >= 3; }, seconds(20)))
      << NotifiesHandled() << " NOTIFYs reached the account, " << AccountStateName(engine.AccountState(kSlot));
  // SIPp's script got our 200 to each NOTIFY.
  EXPECT_EQ(voicemail.status(), 0) << "the voicemail's script failed";
  PumpFor(std::chrono::milliseconds(300));

  // The first two change the counts; the repeated one tells nobody.
  const std::vector<CountsSeen> expected = {{kSlot, 2, 8}, {kSlot, 0, 10}};
  EXPECT_EQ(seen, expected);
  const TUserAccount& account = *engine.Accounts()->GetAccount(kSlot);
  EXPECT_EQ(account.VoiceMail().NewCount(), 0);
  EXPECT_EQ(account.VoiceMail().OldCount(), 10);
  EXPECT_NE(account.VoiceMail().Summary().find("Voice-Message: 0/10"), std::string::npos) << account.VoiceMail().Summary();
  for (int slot = 0; slot < kAccountSlots; ++slot) {
    if (slot == kSlot) continue;
    EXPECT_EQ(engine.Accounts()->GetAccount(slot)->VoiceMail().Summary(), "") << slot;
  }

  // The mailbox subscription as the voicemail got it through the proxy.
  const std::string subscribe = qxtest::logged::messageStartingWith(voicemail.log("sipp.msg"), "SUBSCRIBE sip:");
  ASSERT_FALSE(subscribe.empty());
  EXPECT_EQ(subscribe.rfind("SUBSCRIBE sip:alice@example.test SIP/2.0", 0), 0u) << subscribe;
  EXPECT_EQ(qxtest::logged::headerOf(subscribe, "Expires"), std::to_string(TVoiceMailBox::kRequestedExpirySec))
      << subscribe;
  EXPECT_NE(qxtest::logged::headerOf(subscribe, "Record-Route").value_or("").find(std::to_string(kamailio.port())),
            std::string::npos)
      << "not relayed by kamailio:\n" << subscribe;
  // One subscription: the 200 with its expiry ended the asking.
  const std::string log = voicemail.log("sipp.msg");
  size_t subscribes = 0;
  for (size_t at = log.find("SUBSCRIBE sip:"); at != std::string::npos; at = log.find("SUBSCRIBE sip:", at + 1))
    ++subscribes;
  EXPECT_EQ(subscribes, 1u);
  EXPECT_TRUE(engine.ShutDown());
}

}  // namespace
}  // namespace quorix::engine::test
