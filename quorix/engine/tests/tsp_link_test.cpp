// The telephony provider's link against a fake provider: the link opens
// only for the published version; requests are answered at once and
// carried out on the tick by the rules (prefixes, states, free lines); call
// states go out as the exact record; hostile sizes, length bytes, other
// users and a provider that never answers.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "quorix/engine/call_info.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tsp_handler.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine::test {
namespace {

namespace fd = quorix::foundation;
using std::chrono::milliseconds;

// The sixteen bytes all differ, so a swapped or shifted byte shows in a comparison. The last one,
// 0xFF, is what the request test changes to give its calls their own ids.
const fd::TGuid kGuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(TspRecords, PrefixesAndTheCallStateRecord) {
  // At most one capital T or D is taken off, and only at the front: "DT12" keeps its T, while
  // "t12" and "0T1" pass unchanged.
  const std::pair<std::string, std::string> prefixes[] = {
      {"T0301234", "0301234"}, {"DT12", "T12"}, {"t12", "t12"}, {"d12", "d12"}, {"D", ""}, {"", ""}, {"0T1", "0T1"}};
  for (const auto& [in, out] : prefixes) EXPECT_EQ(StripTspDialPrefix(in), out) << in;

  // The GUID in the records' binary layout.
  const fd::TGuid wire = TspWireGuid(kGuid);
  // The first group of four bytes and the next two groups of two are each reversed (00 11 22 33
  // becomes 33 22 11 00, 44 55 becomes 55 44); the last eight bytes keep their order.
  EXPECT_EQ(wire, (fd::TGuid{0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                             0xFF}));
  // Reversing the groups twice restores them, so the one function converts in both directions.
  EXPECT_EQ(TspWireGuid(wire), kGuid);

  // The first option hides both parties while an outgoing call is dialing, the second cuts the
  // text from the "@" on. The mode stays 0 until the call is disconnected; then the call's
  // unknown-user flag picks the bad-address mode over the normal one.
  struct Case {
    const char* name;
    TTspCall call;
    TTspStateOptions options;
    uint32_t mode;
    std::string calling, called;
  } cases[] = {
      {"dialing hides the parties",
       {mlcsDialing, true, false, "alice@pbx", "0301234@pbx", kGuid},
       {true, true},
       0,
       "",
       ""},
      {"connected shows them without the host",
       {mlcsConnected, true, false, "alice@pbx", "bob@pbx", kGuid},
       {true, true},
       0,
       "alice",
       "bob"},
      {"with the host",
       {mlcsRingBack, true, false, "alice@pbx", "bob@pbx", kGuid},
       {true, false},
       0,
       "alice@pbx",
       "bob@pbx"},
      {"dialing shown when not blocked", {mlcsDialing, true, false, "a", "b", kGuid}, {false, true}, 0, "a", "b"},
      {"incoming is never blocked",
       {mlcsOffering, false, false, "carol", "alice", kGuid},
       {true, true},
       0,
       "carol",
       "alice"},
      {"unknown user", {mlcsDisconnected, true, true, "a", "b", kGuid}, {true, true}, kTspModeBadAddress, "a", "b"},
      {"normal end", {mlcsDisconnected, true, false, "a", "b", kGuid}, {true, true}, kTspModeNormal, "a", "b"},
      {"long party cut to 128",
       {mlcsConnected, false, false, std::string(200, 'x'), "b", kGuid},
       {true, true},
       0,
       std::string(128, 'x'),
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TTspCallState r = MakeTspCallState(c.call, c.options);
    EXPECT_EQ(r[0], c.call.state);
    // The mode lies in bytes 1 to 4, low byte first, whatever the byte order of the machine.
    EXPECT_EQ(uint32_t(r[1] | r[2] << 8 | r[3] << 16 | r[4] << 24), c.mode);
    // The gap between the mode and the outgoing flag must be zero, so that no leftover memory goes
    // out with the record.
    for (size_t i = 5; i < kTspOutgoingOffset; ++i) EXPECT_EQ(r[i], 0) << i;
    EXPECT_EQ(r[kTspOutgoingOffset], c.call.outgoing ? 1 : 0);
    EXPECT_EQ(fd::GetPackedText(r.data() + kTspCallingOffset, kTspTextWidth), c.calling);
    EXPECT_EQ(fd::GetPackedText(r.data() + kTspCalledOffset, kTspTextWidth), c.called);
    // The record carries the GUID in its wire layout; a plain copy of kGuid would fail here at the
    // first byte.
    EXPECT_TRUE(std::equal(wire.begin(), wire.end(), r.begin() + kTspStateGuidOffset));
  }
}

// Both sides of the fake phone: calls, account and states are what the link is told when it asks,
// while made, done and wakes record what it asked for. The callbacks reach this through the
// fixture, so a test can change the answers after the link is made.
struct TspActions {
  int calls = 0;
  bool account = true;
  std::map<fd::TGuid, uint8_t> states;
  std::vector<std::pair<std::string, std::string>> made;
  std::vector<std::string> done;
  int wakes = 0;
};

class TspLink : public ::testing::Test {
 protected:
  // The settings are loaded first, so that the values set here are the ones that hold during the
  // test. Two lines is the limit that the free-line check below reaches.
  void SetUp() override {
    fd::test::CreateApplicationOnce<QCoreApplication>("links_tests");
    m_settings.LoadSettingsFromStore();
    m_settings.Vars.TapiIsEnabled = true;
    m_settings.Vars.MaxLines = 2;
  }
  // The user id source is not part of the fixture, so it is put back here even when a failed
  // assertion leaves a test early; otherwise later tests would have their requests refused.
  void TearDown() override { fd::SetPeerUidSourceForTest({}); }
  void Publish(const std::string& version) {
    // The stream is a temporary: the file is written and closed when the statement ends, before a
    // link can look for it. A second call replaces the version.
    std::ofstream(m_dir + "/" + kTspStateChannel + kTspVersionSuffix) << version << "\n";
  }
  std::unique_ptr<TTspHandler> Make() {
    // The callbacks hold the fixture's address, so a link must not outlive it; the tests keep
    // theirs in locals. Tests also switch TapiIsEnabled after this and expect the link to follow.
    TTspContext c{.vars = m_settings.Vars, .folder = m_dir};
    c.callCount = [this] { return m_a.calls; };
    c.enabledAccountExists = [this] { return m_a.account; };
    // A GUID not in the map has no call, which is how the link tells a new call from an existing
    // one.
    c.callState = [this](const fd::TGuid& g) -> std::optional<uint8_t> {
      auto it = m_a.states.find(g);
      return it == m_a.states.end() ? std::nullopt : std::optional<uint8_t>(it->second);
    };
    c.makeCall = [this](const std::string& n, const std::string& g) { m_a.made.emplace_back(n, g); };
    c.hold = [this](const fd::TGuid&) { m_a.done.push_back("hold"); };
    c.unhold = [this](const fd::TGuid&) { m_a.done.push_back("unhold"); };
    c.drop = [this](const fd::TGuid&) { m_a.done.push_back("drop"); };
    c.answer = [this](const fd::TGuid&) { m_a.done.push_back("answer"); };
    c.blindTransfer = [this](const fd::TGuid&, const std::string& t) { m_a.done.push_back("transfer " + t); };
    c.wake = [this] { ++m_a.wakes; };
    return std::make_unique<TTspHandler>(std::move(c));
  }
  // One request as the provider sends it: the answer byte, or -1 when the
  // exchange failed.
  int Ask(const std::vector<uint8_t>& request, uint32_t answerLength = 1) {
    // The exchange blocks for its answer, so it runs on a second thread while this one keeps
    // pumping events. The lambda borrows the request and the length, which is sound because get()
    // waits for it before they go.
    auto result = std::async(std::launch::async, [&] {
      // Filled with 0xEE, so that an answer byte nobody wrote cannot pass for 0 or 1.
      std::vector<uint8_t> answer(answerLength, 0xEE);
      const bool ok = fd::SendIpcRequest(kTspRequestChannel, request.data(), uint32_t(request.size()), answer.data(),
                                         answerLength, 500, m_dir);
      return ok ? int(answer.empty() ? 0 : answer[0]) : -1;
    });
    EXPECT_TRUE(PumpUntil([&] { return result.wait_for(milliseconds(0)) == std::future_status::ready; }));
    return result.get();
  }
  static std::vector<uint8_t> Request(uint8_t command, const fd::TGuid& g, const std::string& t1,
                                      const std::string& t2 = {}) {
    const TTspRequest r = MakeTspRequest(command, g, t1, t2);
    return {r.begin(), r.end()};
  }

  // The order of these members matters: the path is taken from the directory, and the settings
  // model is built on the store, so each must come after what it uses.
  fd::test::TempDir m_tmp{"qx-tsp"};
  const std::string m_dir = m_tmp.path();
  fd::TMyRegistry m_store;
  fd::TSettingsModel m_settings{m_store};
  TspActions m_a;
};

TEST_F(TspLink, TheLinkOpensOnlyForTheRequiredPublishedVersion) {
  {
    // None installed, the usual case: one line, no warning.
    fd::test::LogCapture log;
    EXPECT_FALSE(Make()->Installed());
    EXPECT_TRUE(log.Contains("No telephony provider (TSP) is installed"));
    EXPECT_FALSE(log.Contains("INVALID TAPI DRIVER"));
  }
  {
    // Another version is a fault, with both versions.
    fd::test::LogCapture log;
    Publish("2.5.0.0");
    EXPECT_FALSE(Make()->Installed());
    EXPECT_TRUE(log.Contains("INVALID TAPI DRIVER"));
    EXPECT_TRUE(log.Contains("TSP version installed: 2.5.0.0"));
  }
  Publish(m_settings.Vars.TspVersion);
  auto link = Make();
  EXPECT_TRUE(link->ProviderValid());
  EXPECT_TRUE(link->Installed());
  // No call has this GUID, yet the answer is 1: it means that the request was accepted, not that
  // anything was dropped.
  EXPECT_EQ(Ask(Request(tspDrop, kGuid, "")), 1);
}

TEST_F(TspLink, RequestsAreAnsweredAtOnceAndCarriedOutOnTheTickByTheRules) {
  Publish(m_settings.Vars.TspVersion);
  auto link = Make();
  ASSERT_TRUE(link->Installed());
  // The three ids differ only in the last byte, and kGuid itself stays without a state, so it
  // serves as the GUID of a new call.
  fd::TGuid ringing = kGuid, connected = kGuid, held = kGuid;
  ringing[15] = 1;
  connected[15] = 2;
  held[15] = 3;
  m_a.states = {{ringing, mlcsOffering}, {connected, mlcsConnected}, {held, mlcsOnHold}};

  struct Case {
    const char* name;
    std::vector<uint8_t> request;
    int answer;
    std::vector<std::pair<std::string, std::string>> made;
    std::vector<std::string> done;
  } cases[] = {
      {"tone prefix", Request(tspMakeCall, kGuid, "T0301234"), 1, {{"0301234", fd::GuidToString(kGuid)}}, {}},
      {"pulse then tone", Request(tspMakeCall, kGuid, "DT12"), 1, {{"T12", fd::GuidToString(kGuid)}}, {}},
      {"small t stays", Request(tspMakeCall, kGuid, "t12"), 1, {{"t12", fd::GuidToString(kGuid)}}, {}},
      // A GUID that already has a call: accepted, then ignored.
      {"existing GUID", Request(tspMakeCall, connected, "123"), 1, {}, {}},
      {"hold connected", Request(tspHold, connected, ""), 1, {}, {"hold"}},
      {"hold ringing is dropped", Request(tspHold, ringing, ""), 1, {}, {}},
      {"unhold held", Request(tspUnhold, held, ""), 1, {}, {"unhold"}},
      {"unhold connected is dropped", Request(tspUnhold, connected, ""), 1, {}, {}},
      {"answer ringing", Request(tspAnswer, ringing, ""), 1, {}, {"answer"}},
      {"answer connected is dropped", Request(tspAnswer, connected, ""), 1, {}, {}},
      {"drop", Request(tspDrop, held, ""), 1, {}, {"drop"}},
      {"drop of no call", Request(tspDrop, kGuid, ""), 1, {}, {}},
      {"blind transfer", Request(tspBlindTransfer, connected, "", "T555"), 1, {}, {"transfer 555"}},
      {"unknown command", Request(9, connected, ""), 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_a.made.clear();
    m_a.done.clear();
    m_a.wakes = 0;
    EXPECT_EQ(link->NextWorkMs(5), kNoWork);
    EXPECT_EQ(Ask(c.request), c.answer);
    // Nothing happens before the tick, which a queued request asks for.
    EXPECT_TRUE(m_a.made.empty() && m_a.done.empty());
    // The expected answer doubles as the expected number of wakes: an accepted request wakes the
    // phone once, even if the tick then ignores it, and a refused one does not.
    EXPECT_EQ(m_a.wakes, c.answer);
    EXPECT_EQ(link->NextWorkMs(5), c.answer ? 5 : kNoWork);
    link->ProcessQueue();
    EXPECT_EQ(m_a.made, c.made);
    EXPECT_EQ(m_a.done, c.done);
    // Requests that the rules ignore leave the queue as well, so they are not tried again on a
    // later tick.
    EXPECT_EQ(link->Queued(), 0u);
  }

  // A call only with a free line and an enabled account.
  m_a.made.clear();
  // Two calls fill the two lines, and the request is refused in the answer itself, unlike the
  // existing GUID above, which is accepted and ignored later.
  m_a.calls = 2;
  EXPECT_EQ(Ask(Request(tspMakeCall, kGuid, "1")), 0);
  m_a.calls = 0;
  m_a.account = false;
  EXPECT_EQ(Ask(Request(tspMakeCall, kGuid, "1")), 0);
  link->ProcessQueue();
  EXPECT_TRUE(m_a.made.empty());
  m_a.account = true;

  // Hostile requests: other sizes change nothing; a length byte past the
  // field reads 128 characters; another user's process is refused.
  std::vector<uint8_t> shortOne = Request(tspDrop, held, ""), longOne = shortOne;
  shortOne.pop_back();
  longOne.push_back(0);
  EXPECT_EQ(Ask(shortOne), 0);
  EXPECT_EQ(Ask(longOne), 0);
  // The request is the right size here, but the sender expects two answer bytes instead of one.
  EXPECT_EQ(Ask(Request(tspDrop, held, ""), 2), 0);
  EXPECT_EQ(link->Queued(), 0u);
  // Every byte not set below is a '7', so a read running past the text field would give more than
  // 128 of them. No leading T or D means that nothing is stripped from the number.
  std::vector<uint8_t> wide(kTspRequestSize, '7');
  wide[0] = tspMakeCall;
  std::fill_n(wide.begin() + 1, 16, 0);
  wide[kTspText1Offset] = 255;
  EXPECT_EQ(Ask(wide), 1);
  link->ProcessQueue();
  ASSERT_EQ(m_a.made.size(), 1u);
  EXPECT_EQ(m_a.made[0].first, std::string(128, '7'));
  fd::SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  // The refused process gets no answer at all, so the exchange fails with -1 instead of returning
  // 0.
  EXPECT_EQ(Ask(Request(tspDrop, held, "")), -1);
  fd::SetPeerUidSourceForTest({});

  // Switched off: every request answered 0.
  m_settings.Vars.TapiIsEnabled = false;
  EXPECT_EQ(Ask(Request(tspDrop, held, "")), 0);
  EXPECT_EQ(link->Queued(), 0u);
}

TEST_F(TspLink, CallStatesReachTheProviderWithinTheBound) {
  Publish(m_settings.Vars.TspVersion);
  // The provider's handler runs on another thread, hence the lock and the atomic flag. All three
  // are declared before the channel, so they are destroyed after it.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> heard;
  std::atomic<bool> stall{false};
  fd::TMyIpcChannel provider(
      kTspStateChannel, 4088,
      [&](const uint8_t* r, uint32_t n, uint8_t* answer, uint32_t) {
        if (stall) std::this_thread::sleep_for(milliseconds(3000));
        std::lock_guard lock(mutex);
        heard.emplace_back(r, r + n);
        answer[0] = 1;
      },
      m_dir);
  ASSERT_TRUE(provider.IsActive());
  auto link = Make();
  const TTspCall call{mlcsDisconnected, true, true, "alice@pbx", "nobody@pbx", kGuid};
  EXPECT_TRUE(link->SendCallState(call));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 1u);
    const TTspCallState expected = MakeTspCallState(call, {});
    EXPECT_EQ(heard[0], std::vector<uint8_t>(expected.begin(), expected.end()));
    // The low byte of the mode is checked on its own, since the comparison above builds its
    // expected record with the same function as the link.
    EXPECT_EQ(heard[0][1], kTspModeBadAddress);
  }
  // Switched off: nothing goes out.
  m_settings.Vars.TapiIsEnabled = false;
  EXPECT_FALSE(link->SendCallState(call));
  m_settings.Vars.TapiIsEnabled = true;
  // A provider that never answers holds the phone no longer than the bound.
  stall = true;
  // The handler sleeps 3000 ms, so a send that waited for it could not finish under the 2500 ms
  // limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(link->SendCallState(call));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
}

}  // namespace
}  // namespace quorix::engine::test
