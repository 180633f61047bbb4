// The party texts of incoming calls from SIPp through the real SIP library:
// the From header a peer sends, as the library hands it over, becomes the
// caller's texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quorix/engine/call_parties.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "tests/interop/sipp_peer.h"

namespace quorix::engine::test {
namespace {

TEST(CallPartiesFromSipp, TheCallersFromHeaderBecomesItsTexts) {
  if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  std::string error;
  EnsureCoreApplication();
  struct Case {
    std::string from;
    TPartyOptions options;
    std::string callingUri, callingName, remoteParty;
  };
  const TPartyOptions kDefault{false, true, "Anonymous caller"};
  const TPartyOptions kSkipUri{true, true, "Hidden"};
  const std::string longName(300, 'x');
  const Case cases[] = {
      {"\"Bob Smith\" <sip:100@127.0.0.1>", kDefault, "100@127.0.0.1", "Bob Smith", "Bob Smith (100)"},
      {"<sip:100@127.0.0.1>", kDefault, "100@127.0.0.1", "", "100"},
      {"\"Anonymous\" <sip:anonymous@anonymous.invalid>", kDefault, "Anonymous", "", "Anonymous caller"},
      // A name's own parentheses come as brackets: the display, which reads
      // the first bracket as the address's, shows 666, not ceo.
      {"\"Boss (ceo@corp)\" <sip:666@127.0.0.1>", kSkipUri, "666", "Boss [ceo@corp]", "666"},
      // A long name gives way to the caller's address.
      {"\"" + longName + "\" <sip:100@127.0.0.1>", kDefault, "100@127.0.0.1", longName.substr(0, kMaxPartyText),
       longName.substr(0, kMaxPartyText - 9) + "\xE2\x80\xA6 (100)"},
  };
  auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
  std::vector<TSipEvent> events;
  TMySipEngine engine(*loader, [&](const TSipEvent& e) { events.push_back(e); });
  ASSERT_TRUE(engine.IsBound());
  const uint16_t sipPort = qxtest::freeUdpPort();
  ASSERT_TRUE(engine.SetLocalSIPPort(sipPort));
  // An account without a registrar takes calls straight from anybody.
  // PCMU, which the caller offers: a call with no codec in common never rings.
  void* account = engine.CreateAccount({.user = "alice", .realm = "127.0.0.1", .alias = "Alice", .audioRanking = "70"});
  ASSERT_NE(account, nullptr);
  const TCallAccount alice{true, "alice", "127.0.0.1", "Alice"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    events.clear();
    qxtest::Sipp sipp;
    ASSERT_TRUE(sipp.start("caller_named", {"-s", "alice", "-set", "from", c.from, "-m", "1"}, &error,
                           "127.0.0.1:" + std::to_string(sipPort)))
        << error;
    auto incoming = [&] {
      return std::find_if(events.begin(), events.end(),
                          [](const TSipEvent& e) { return e.state == TSipNotifyState::IncomingCall; });
    };
    if (!PumpUntil([&] { return incoming() != events.end(); })) {
      sipp.dump();
      FAIL() << "no incoming call";
    }
    void* call = incoming()->handle;
    const TCallParties p =
        ComputeCallParties(TPartySource{false, alice, "", engine.GetRemoteTarget(call)}, c.options);
    EXPECT_EQ(p.callingUri, c.callingUri);
    EXPECT_EQ(p.callingName, c.callingName);
    EXPECT_EQ(p.remoteParty, c.remoteParty);
    EXPECT_EQ(p.calledUri, c.options.skipUri ? "alice" : "alice@127.0.0.1");
    EXPECT_EQ(p.localParty, c.options.skipUri ? "Alice" : "Alice (alice)");
    engine.HangupCall(call);
    sipp.stop();
  }
  EXPECT_TRUE(engine.DeleteAccount(account));
}

}  // namespace
}  // namespace quorix::engine::test
