// The web application link: its queue under the configured name, the
// 1026-byte messages (account values, language, terminate, call, hang-up),
// only the last message of a burst carried out, the bounded wait for an
// account slot, and refused names and sizes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <future>

#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/web_app_handler.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine::test {
namespace {

namespace fd = quorix::foundation;
using std::chrono::milliseconds;

std::string B64(const std::string& s) { return fd::Base64Encode(s); }

fd::TIpcQueueMessage Message(uint8_t command, const std::string& text, bool option = false) {
  fd::TIpcQueueMessage m(kWebAppMessageSize, 0);
  m[0] = command;
  m[1] = option ? 1 : 0;
  std::copy_n(text.begin(), std::min(text.size(), kWebAppTextWidth), m.begin() + 2);
  return m;
}

struct WebActions {
  std::optional<TAccountSettings> slot0;
  std::vector<std::pair<TAccountSettings, bool>> saved;
  std::vector<std::vector<std::string>> patched;
  std::vector<int> languages;
  int terminates = 0;
  std::vector<std::string> calls;
  int hangUps = 0;
};

TWebAppContext WebContext(WebActions& a, const std::string& folder, const std::string& name = "qx.web-app_1") {
  TWebAppContext c;
  c.slotName = name;
  c.folder = folder;
  c.account0 = [&a] { return a.slot0; };
  c.saveAccount0 = [&a](const TAccountSettings& r, bool outside) { a.saved.emplace_back(r, outside); };
  c.patchAccountUseWeb = [&a](const std::vector<std::string>& lines) {
    a.patched.push_back(lines);
    return true;
  };
  c.applyLanguage = [&a](int lcid) { a.languages.push_back(lcid); };
  c.terminate = [&a] { ++a.terminates; };
  c.makeCall = [&a](const std::string& t) { a.calls.push_back(t); };
  c.hangUpSelected = [&a] { ++a.hangUps; };
  return c;
}

class WebAppLink : public ::testing::Test {
 protected:
  void SetUp() override { fd::test::CreateApplicationOnce<QCoreApplication>("links_tests"); }
  void TearDown() override { fd::SetPeerUidSourceForTest({}); }
  fd::test::TempDir m_tmp{"qx-webapp"};
  const std::string m_dir = m_tmp.path();
};

TEST_F(WebAppLink, OrdersAreCarriedOutAfterThePauseAndOnlyTheLastOfABurst) {
  WebActions a;
  TWebAppHandler link(WebContext(a, m_dir));
  ASSERT_TRUE(link.Installed());

  // Two calls within the pause: only the second is placed, once.
  link.ReceiveMessage(Message(wacMakeCall, B64("0301111") + "\r\n"));
  link.ReceiveMessage(Message(wacMakeCall, B64("0302222")));
  EXPECT_TRUE(a.calls.empty());
  ASSERT_TRUE(PumpUntil([&] { return !a.calls.empty(); }));
  PumpFor(milliseconds(TWebAppHandler::kDelayMs * 2));
  EXPECT_EQ(a.calls, std::vector<std::string>{"0302222"});

  struct Case {
    fd::TIpcQueueMessage message;
    int terminates, hangUps;
    std::vector<std::string> calls;
  } cases[] = {
      {Message(wacTerminate, ""), 1, 0, {}},
      {Message(wacHangUp, "ignored"), 0, 1, {}},
      // An empty text calls with an empty target.
      {Message(wacMakeCall, ""), 0, 0, {""}},
      // A text without a zero byte is all 1024 bytes: 768 bytes encoded.
      {Message(wacMakeCall, B64(std::string(768, '7'))), 0, 0, {std::string(768, '7')}},
      {Message(9, "x"), 0, 0, {}},
      // Other sizes are refused and replace nothing.
      {fd::TIpcQueueMessage(kWebAppMessageSize - 1, wacTerminate), 0, 0, {}},
      {fd::TIpcQueueMessage(kWebAppMessageSize + 1, wacTerminate), 0, 0, {}},
  };
  for (const Case& c : cases) {
    WebActions b;
    TWebAppHandler h(WebContext(b, m_dir, "qx.other"));
    h.ReceiveMessage(c.message);
    if (h.Pending()) h.ProcessMessage();
    EXPECT_EQ(b.terminates, c.terminates) << int(c.message[0]) << " " << c.message.size();
    EXPECT_EQ(b.hangUps, c.hangUps) << int(c.message[0]);
    EXPECT_EQ(b.calls, c.calls) << int(c.message[0]);
  }
}

TEST_F(WebAppLink, AccountValuesGoToSlotZeroOrToTheProvisioningFetch) {
  TAccountSettings before;
  before.userName = "old";
  before.server = "old.example.test";
  before.port = 5070;
  before.enabled = false;
  const std::string all = "UserName=" + B64("alice") + "\r\nPassword=" + B64("pw") + "\r\nAuthUsername=" + B64("a1") +
                          "\r\nDisplayName=" + B64("Alice A") + "\r\nSipProxy=" + B64("pbx.example.test") +
                          "\r\nSipProxyPort=" + B64("5080") + "\r\nOutboundProxy=" + B64("ob.example.test") +
                          "\r\nOutboundProxyPort=" + B64("5099") + "\r\nRealm=" + B64("example.test");
  struct Case {
    const char* name;
    std::string text;
    bool outside;
    std::function<void(const TAccountSettings&)> check;
    std::vector<int> languages;
  } cases[] = {
      {"every value",
       all,
       true,
       [](const TAccountSettings& r) {
         EXPECT_EQ(r.userName, "alice");
         EXPECT_EQ(r.password, "pw");
         EXPECT_EQ(r.authUserName, "a1");
         EXPECT_EQ(r.displayName, "Alice A");
         EXPECT_EQ(r.server, "pbx.example.test");
         EXPECT_EQ(r.port, 5080);
         EXPECT_EQ(r.outboundProxy, "ob.example.test");
         EXPECT_EQ(r.outboundProxyPort, 5099);
         EXPECT_EQ(r.realm, "example.test");
       },
       {}},
      // Only the language: slot 0 as it was but enabled, not from outside.
      {"language only",
       "LCID=" + B64("1031"),
       false,
       [&](const TAccountSettings& r) {
         TAccountSettings expected = before;
         expected.enabled = true;
         EXPECT_EQ(r, expected);
       },
       {1031}},
      {"port not a number",
       "SipProxyPort=" + B64("50x") + "\r\nLCID=" + B64("de"),
       false,
       [](const TAccountSettings& r) { EXPECT_EQ(r.port, 5070); },
       {}},
      // Ports outside their range are refused, never wrapped into others.
      {"ports out of range",
       "SipProxyPort=" + B64("70000") + "\r\nOutboundProxyPort=" + B64("-1"),
       false,
       [](const TAccountSettings& r) {
         EXPECT_EQ(r.port, 5070);
         EXPECT_EQ(r.outboundProxyPort, 5060);
       },
       {}},
      {"no registrar port 0",
       "SipProxyPort=" + B64("0") + "\r\nOutboundProxyPort=" + B64("65536"),
       false,
       [](const TAccountSettings& r) {
         EXPECT_EQ(r.port, 5070);
         EXPECT_EQ(r.outboundProxyPort, 5060);
       },
       {}},
      {"ports at the ends of their range",
       "SipProxyPort=" + B64("65535") + "\r\nOutboundProxyPort=" + B64("0"),
       true,
       [](const TAccountSettings& r) {
         EXPECT_EQ(r.port, 65535);
         EXPECT_EQ(r.outboundProxyPort, 0);
       },
       {}},
      {"long text cut",
       "UserName=" + B64(std::string(300, 'u')),
       true,
       [](const TAccountSettings& r) { EXPECT_EQ(r.userName, std::string(255, 'u')); },
       {}},
      {"not Base64", "UserName=***", false, [](const TAccountSettings& r) { EXPECT_EQ(r.userName, "old"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebActions a;
    a.slot0 = before;
    TWebAppHandler link(WebContext(a, m_dir));
    link.ReceiveMessage(Message(wacAccountValues, c.text));
    link.ProcessMessage();
    ASSERT_EQ(a.saved.size(), 1u);
    EXPECT_TRUE(a.saved[0].first.enabled);
    EXPECT_EQ(a.saved[0].second, c.outside);
    c.check(a.saved[0].first);
    EXPECT_EQ(a.languages, c.languages);
    EXPECT_TRUE(a.patched.empty());
  }

  // With the option the lines go to the provisioning fetch as they are.
  WebActions a;
  a.slot0 = before;
  TWebAppHandler link(WebContext(a, m_dir));
  link.ReceiveMessage(Message(wacAccountValues, "UserName=" + B64("bob") + "\r\nPassword=" + B64("x"), true));
  link.ProcessMessage();
  ASSERT_EQ(a.patched.size(), 1u);
  EXPECT_EQ(a.patched[0], (std::vector<std::string>{"UserName=" + B64("bob"), "Password=" + B64("x")}));
  EXPECT_TRUE(a.saved.empty());
}

TEST_F(WebAppLink, WithoutAnAccountSlotTheValuesWaitBoundedAndTheLanguageSwitchesOnce) {
  WebActions a;
  TWebAppHandler link(WebContext(a, m_dir));
  link.ReceiveMessage(Message(wacAccountValues, "UserName=" + B64("carol") + "\r\nLCID=" + B64("1033")));
  for (int i = 0; i < 5; ++i) {
    link.ProcessMessage();
    EXPECT_TRUE(link.Pending());
  }
  EXPECT_EQ(a.languages, std::vector<int>{1033});
  // The slot appears: the same message is carried out.
  a.slot0 = TAccountSettings{};
  link.ProcessMessage();
  ASSERT_EQ(a.saved.size(), 1u);
  EXPECT_EQ(a.saved[0].first.userName, "carol");
  EXPECT_FALSE(link.Pending());
  EXPECT_EQ(a.languages, std::vector<int>{1033});

  // A slot that never comes: the message is dropped after the bound.
  a.slot0.reset();
  link.ReceiveMessage(Message(wacAccountValues, "UserName=" + B64("dave")));
  int rounds = 0;
  while (link.Pending() && rounds < TWebAppHandler::kMaxAccountRetries + 10) {
    link.ProcessMessage();
    ++rounds;
  }
  EXPECT_FALSE(link.Pending());
  EXPECT_EQ(rounds, TWebAppHandler::kMaxAccountRetries + 1);
  EXPECT_EQ(a.saved.size(), 1u);
}

TEST_F(WebAppLink, TheQueueTakesMessagesOfItsUserUnderASafeNameOnly) {
  struct NameCase {
    std::string name;
    bool valid;
  } names[] = {{"qx.web-app_1", true}, {"A", true},    {"", false},    {"..", false},
               {"../x", false},        {"a b", false}, {"a/b", false}, {std::string(101, 'a'), false}};
  for (const NameCase& c : names) EXPECT_EQ(IsValidWebAppSlotName(c.name), c.valid) << c.name;
  WebActions none;
  EXPECT_FALSE(TWebAppHandler(WebContext(none, m_dir, "../escape")).Installed());

  WebActions a;
  TWebAppHandler link(WebContext(a, m_dir, "qx.web"));
  ASSERT_TRUE(link.Installed());
  const auto send = [&](const fd::TIpcQueueMessage& m) {
    auto sent = std::async(std::launch::async, [&] {
      return fd::SendIpcQueueMessage("qx.web", m.data(), uint32_t(m.size()), nullptr, 0, 500, m_dir);
    });
    EXPECT_TRUE(PumpUntil([&] { return sent.wait_for(milliseconds(0)) == std::future_status::ready; }));
    return sent.get();
  };
  ASSERT_TRUE(send(Message(wacMakeCall, B64("sip:bob@127.0.0.1"))));
  ASSERT_TRUE(PumpUntil([&] { return !a.calls.empty(); }));
  EXPECT_EQ(a.calls, std::vector<std::string>{"sip:bob@127.0.0.1"});

  // Another user's process is not heard.
  fd::SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  EXPECT_FALSE(send(Message(wacTerminate, "")));
  fd::SetPeerUidSourceForTest({});
  PumpFor(milliseconds(TWebAppHandler::kDelayMs * 2));
  EXPECT_EQ(a.terminates, 0);
}

}  // namespace
}  // namespace quorix::engine::test
