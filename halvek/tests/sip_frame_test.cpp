// The SIP library's frame: names of the enumerations, the notification
// target and its posting rule, random protocol values, the user agent.
#include "halvek/sip_frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "platform/message_window.h"
#include "platform/version.h"

namespace halvek {
namespace {

// Four of the mappers are probed at their last named value and one past it, for instance 30 and 31
// for notification states. Transaction states start at 1, so 0 already gives the fallback there,
// while notification state 0 has a name of its own.
TEST(SipNames, EveryEnumerationAndItsFallback) {
  EXPECT_STREQ(mapSIPNotifyState(0), "SIP_NOTIFY_STATE_UNKNOWN");
  EXPECT_STREQ(mapSIPNotifyState(9), "SIP_NOTIFY_STATE_DISCONNECTED");
  EXPECT_STREQ(mapSIPNotifyState(30), "SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE");
  EXPECT_STREQ(mapSIPNotifyState(31), "unmapped notification state");
  EXPECT_STREQ(mapSIPNotifyState(-1), "unmapped notification state");
  EXPECT_STREQ(mapSIPTransactionState(0), "unmapped transaction state");
  EXPECT_STREQ(mapSIPTransactionState(1), "SIP_TRANSACTIONSTATE_CREATED");
  EXPECT_STREQ(mapSIPTransactionState(7), "SIP_TRANSACTIONSTATE_TERMINATED");
  EXPECT_STREQ(mapSIPTransactionState(8), "unmapped transaction state");
  EXPECT_STREQ(mapSIPMessageType(12), "SIP_MESSAGE_STATUS");
  EXPECT_STREQ(mapSIPMessageType(13), "Unknown message type");
  EXPECT_STREQ(mapSIPState(18), "SIP_STATE_CALLING_ERROR");
  EXPECT_STREQ(mapSIPState(19), "Unknown state");
  EXPECT_STREQ(mapAccountState(3), "SIP_ACCOUNT_STATE_REGISTERED");
  EXPECT_STREQ(mapAccountState(5), "Unmapped account state.");
  // Each value has its own name.
  std::set<std::string> names;
  // The set refuses a name it already holds, so two values sharing a name, or two falling to the
  // fallback text, fail with the index printed.
  for (int i = 0; i <= 30; ++i) EXPECT_TRUE(names.insert(mapSIPNotifyState(i)).second) << i;
}

TEST(SipNotify, PostedToTheWindowOnlyOnceSet) {
  resetSettings();
  // The window callback fills this while the test polls it, so posts is read and written only
  // under the lock.
  struct Seen {
    std::mutex lock;
    std::vector<std::pair<uintptr_t, intptr_t>> posts;
  } seen;
  const QxWindow window = qx::createMessageWindow(
      [](void* context, QxWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        auto* s = static_cast<Seen*>(context);
        std::lock_guard<std::mutex> hold(s->lock);
        // Other messages may reach the window too; only the number registered below counts as a
        // post.
        if (message == 1025) s->posts.emplace_back(wParam, lParam);
      },
      &seen);
  EXPECT_FALSE(postNotification(SIP_NOTIFY_STATE_CONNECTED, 1)) << "no target yet";
  sipSetNotificationMessage(window, 1025);
  EXPECT_TRUE(postNotification(SIP_NOTIFY_STATE_CONNECTED, 77));
  // A message number of 0 switches posting off although the window still exists, so value 78 must
  // not arrive.
  sipSetNotificationMessage(window, 0);
  EXPECT_FALSE(postNotification(SIP_NOTIFY_STATE_CONNECTED, 78));
  // The deadline ends the wait when nothing is posted. The size check after the loop then fails
  // instead of the test hanging.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(seen.lock);
      if (!seen.posts.empty() || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The window holds a pointer to seen, which lives on this stack, so it has to go before the test
  // returns. The lock is taken only afterwards, so that a callback still waiting for it can
  // finish.
  qx::destroyMessageWindow(window);
  std::lock_guard<std::mutex> hold(seen.lock);
  ASSERT_EQ(seen.posts.size(), 1u);
  EXPECT_EQ(seen.posts[0], (std::pair<uintptr_t, intptr_t>{SIP_NOTIFY_STATE_CONNECTED, 77}));
  resetSettings();
}

TEST(SipNotify, RepeatsAreSuppressedExceptWhereTheyMatter) {
  struct Case {
    std::vector<int> states;
    std::vector<int> posted;
  };
  const Case cases[] = {
      {{1, 1, 1}, {1, 1, 1}},          // every refresh is a registration
      {{6, 6, 8}, {6, 8}},             // ringing twice posts once
      {{9, 9}, {9}},                   // a call ends once
      {{23, 23}, {23, 23}},            // each new INFO body
      {{22, 22}, {22, 22}},            // each new Access-URL
      {{15, 15, 29, 29}, {15, 15, 29, 29}},
      {{5, 8, 8, 16, 17, 16}, {5, 8, 16, 17, 16}},
  };
  for (const Case& c : cases) {
    // The gate remembers earlier states, so each case gets a fresh one. In the last case the
    // second 8 directly repeats the first and is dropped, while 16 passes again because 17 came
    // between.
    CNotifyGate gate;
    std::vector<int> posted;
    for (int s : c.states) {
      if (gate.admit(s)) posted.push_back(s);
    }
    EXPECT_EQ(posted, c.posted) << ::testing::PrintToString(c.states);
  }
}

// Lower-case hexadecimal digits, and the separators where shape has them.
bool hasShape(const std::string& text, const std::string& shape) {
  // Equal lengths are checked first, which keeps shape[i] inside the string in the loop.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // An x in shape takes one hexadecimal digit and any other character only itself. Against "xx",
    // "a1" passes and "A1" fails; a shape cannot ask for a literal x.
    if (shape[i] == 'x' ? !hex : c != shape[i]) return false;
  }
  return true;
}

TEST(SipRandom, BranchesTagsAndCallIdsAreUnpredictableAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string branch = newBranch();
    const std::string tag = newTag();
    const std::string callId = generateCallId();
    ASSERT_TRUE(hasShape(branch, "z9hG4bKxxxxxxxxxxxxxxxx")) << branch;
    ASSERT_TRUE(hasShape(tag, "xxxxxxxxxxxxxxxx")) << tag;
    ASSERT_TRUE(hasShape(callId, "xxxx-xxxx-xxxx-xxxx")) << callId;
    // One set serves all three kinds, so a value must be new among the branches, tags and Call-IDs
    // of all 1000 rounds.
    EXPECT_TRUE(seen.insert(branch).second && seen.insert(tag).second && seen.insert(callId).second);
  }
  // The argument is a suffix, appended after the 16 random digits.
  EXPECT_EQ(newTag("xyz").substr(16), "xyz");
  EXPECT_TRUE(hasShape(sipGenerateCallID(), "xxxx-xxxx-xxxx-xxxx"));
  resetSettings();
  const std::string registration = registrationCallId();
  EXPECT_EQ(registrationCallId(), registration) << "one Call-ID for every registration";
  // The argument is an inclusive upper limit, so 0 is legal and can only give 0.
  for (uint32_t n : {0u, 1u, 7u, 32767u}) {
    for (int i = 0; i < 200; ++i) ASSERT_LE(randomNumber(n), n);
  }
}

TEST(SipFrame, UserAgentRule) {
  resetSettings();
  EXPECT_EQ(userAgent(), std::string("Quorix/") + qx::versionText());
  EXPECT_TRUE(std::regex_match(userAgent(), std::regex("Quorix/[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")));
  // A name longer than 255 characters is cut to 255 and not refused.
  sipSetUserAgent(std::string(300, 'u').c_str());
  EXPECT_EQ(userAgent(), std::string(255, 'u'));
  // An empty name brings back the default, and so does a null pointer below.
  sipSetUserAgent("");
  EXPECT_EQ(userAgent(), std::string("Quorix/") + qx::versionText());
  sipSetUserAgent(nullptr);
  EXPECT_EQ(userAgent().rfind("Quorix/", 0), 0u);
  resetSettings();
}

TEST(SipFrame, LocalAddressIsSavedOnceAndNeverTheHostAlias) {
  resetSettings();
  const std::string primary = localAddress();
  EXPECT_FALSE(primary.empty());
  EXPECT_NE(primary, "127.0.1.1");
  in_addr loopback{};
  // s_addr is kept in network byte order, hence htonl.
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  // The localAddress() call above did not fix the address. The first localAddressFor() chooses by
  // its destination and saves the result, which both functions then return until resetSettings()
  // clears it.
  EXPECT_EQ(localAddressFor(loopback), "127.0.0.1") << "the interface towards the destination";
  in_addr other{};
  other.s_addr = htonl(0x08080808);
  EXPECT_EQ(localAddressFor(other), "127.0.0.1") << "saved for every later destination";
  EXPECT_EQ(localAddress(), "127.0.0.1");
  resetSettings();
  EXPECT_EQ(localAddress(), primary);
}

TEST(SipFrame, TextHelpers) {
  EXPECT_EQ(escapeUrl("a;b=c"), "a%3bb%3dc");
  EXPECT_EQ(escapeUrl("Az09"), "Az09");
  // The byte 0xff is negative where char is signed, so it must be escaped as an unsigned value to
  // give exactly two digits.
  EXPECT_EQ(escapeUrl("\xff@"), "%ff%40");
  EXPECT_STREQ(allowedMethods(), "INVITE, ACK, CANCEL, OPTIONS, BYE, SUBSCRIBE, NOTIFY, REFER, MESSAGE");
  struct Case {
    const char* line;
    int type;
  };
  // Methods are compared without regard to case but as whole words: INFO gives 10, INFORMATION
  // gives 0. A status line without a code also gives 0.
  for (const Case c : {Case{"SIP/2.0 200 OK", 12}, Case{"sip/2.0 180 Ringing", 12}, Case{"invite sip:a@b SIP/2.0", 2},
                       Case{"REGISTER sip:b SIP/2.0", 1}, Case{"PRACK sip:a SIP/2.0", 0}, Case{"PUBLISH sip:a SIP/2.0", 0},
                       Case{"INVITEX sip:a SIP/2.0", 0}, Case{"INFORMATION sip:a SIP/2.0", 0}, Case{"INFO sip:a SIP/2.0", 10},
                       Case{"MESSAGE sip:a SIP/2.0", 11}, Case{"", 0}, Case{"SIP/2.0 OK", 0}}) {
    EXPECT_EQ(messageTypeOf(c.line), c.type) << c.line;
  }
}

}  // namespace
}  // namespace halvek
