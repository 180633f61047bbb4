// Voice-mail counts from message-summary bodies, the kinds of received
// events, where a request came from, and when a subscription is renewed.
#include <gtest/gtest.h>

#include <string>

#include "quorix/engine/voice_mail.h"

namespace quorix::engine::test {
namespace {

TEST(VoiceMail, CountsFromSummaryBodies) {
  struct Row {
    const char* body;
    int newCount, oldCount;
  } rows[] = {
      {"Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n", 2, 8},
      {"Messages-Waiting: yes\r\nvoice-message:   3/0\r\n", 3, 0},
      {"Voice-Message: 3\r\n", 0, 0},                          // one piece only
      {"Voice-Message: 3/\r\n", 0, 0},                         // empty piece skipped: one left
      {"Voice-Message: 1/2/3\r\n", 0, 0},                      // three pieces
      {"Voice-Message: x/2\r\n", 0, 2},                        // a piece that is no number gives 0
      {"Voice-Message: -4/2\r\n", 0, 2},                       // negative counts are not counts
      {"Voice-Message: 99999999999/1\r\n", 0, 1},              // too large
      {"Voice-Message: (1/1)\r\n", 0, 0},                      // only urgent counts
      {"Messages-Waiting: no\r\n", 0, 0},                      // no voice line
      {"", 0, 0},
      {"Voice-Message: 5/6\nVoice-Message: 7/8\n", 5, 6},      // the first line wins, LF only
      {"Fax-Message: 9/9\r\nVoice-Message: 1/0 (1/0)", 1, 0},  // no final line break
      {"X-Voice-Message: 4/4\r\n", 0, 0},                      // must begin the line
  };
  for (const Row& r : rows) {
    const TMessageCounts c = ParseMessageSummary(r.body);
    EXPECT_EQ(c, (TMessageCounts{r.newCount, r.oldCount})) << r.body;
  }
}

TEST(VoiceMail, EventKindsIgnoreCaseAndTakeTheMostSpecific) {
  struct Row {
    const char* header;
    TSipEventKind kind;
  } rows[] = {
      {"NOTIFY sip:a@b SIP/2.0\r\nEvent: message-summary\r\n", sekMessageSummary},
      {"Event: presence.winfo\r\n", sekPresenceWinfo},
      {"EVENT: PRESENCE\r\n", sekPresence},
      {"Event: check-sync;reboot=true\r\n", sekCheckSyncReboot},
      {"Event: Check-Sync;Reboot=TRUE\r\n", sekCheckSyncReboot},
      {"Event: check-sync;reboot=false\r\n", sekOther},
      {"Event: check-sync\r\n", sekOther},
      {"Subscription-State: active\r\n", sekOther},
      {"", sekOther},
  };
  for (const Row& r : rows) EXPECT_EQ(ClassifySipEvent(r.header), r.kind) << r.header;
}

TEST(VoiceMail, RequestSourceIsTheTopViaHost) {
  struct Row {
    const char* header;
    const char* host;
  } rows[] = {
      {"NOTIFY sip:u@h SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n", "127.0.0.1"},
      {"Via: SIP/2.0/UDP Proxy.Example.COM;branch=z\r\nVia: SIP/2.0/UDP 10.0.0.9\r\n", "proxy.example.com"},
      {"v: SIP/2.0/TCP a.b:5070;rport=1;received=192.0.2.7;branch=z\r\n", "192.0.2.7"},
      {"Via: SIP/2.0/UDP first.example;branch=a, SIP/2.0/UDP second.example\r\n", "first.example"},
      {"Via: SIP/2.0/UDP [::1]:5060;branch=z\r\n", "::1"},
      {"From: <sip:x@evil.example>\r\n", ""},
      {"Via: garbage\r\n", ""},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(RequestSourceHost(r.header), r.host) << r.header;
}

TEST(VoiceMail, SummaryChangesOnlyWhenTheBodyDiffers) {
  TVoiceMailBox box;
  EXPECT_FALSE(box.SetMessageSummary(""));
  EXPECT_TRUE(box.SetMessageSummary("Voice-Message: 2/8 (0/2)\r\n"));
  EXPECT_EQ(box.NewCount(), 2);
  EXPECT_EQ(box.OldCount(), 8);
  EXPECT_FALSE(box.SetMessageSummary("Voice-Message: 2/8 (0/2)\r\n"));
  // A different body with the same counts is still news (the text changed).
  EXPECT_TRUE(box.SetMessageSummary("Voice-Message: 2/8\r\n"));
  EXPECT_TRUE(box.SetMessageSummary(""));
  EXPECT_EQ(box.NewCount(), 0);
  EXPECT_EQ(box.OldCount(), 0);
}

TEST(VoiceMail, RenewsBeforeExpiryAndRetriesOnlyAfterFailure) {
  constexpr int64_t t0 = 1'000'000;
  TVoiceMailBox box;
  EXPECT_TRUE(box.SubscribeDue(t0));
  box.Subscribed(t0, true);
  // No answer yet: no second SUBSCRIBE a little later.
  EXPECT_FALSE(box.SubscribeDue(t0 + 30'000));
  EXPECT_FALSE(box.SubscribeDue(t0 + 600'000));

  // Granted 600 s: renewed at 540 s, not before.
  box.SubscribeAnswered(true, 600);
  EXPECT_TRUE(box.SubscribePossible());
  EXPECT_FALSE(box.SubscribeDue(t0 + 539'999));
  EXPECT_TRUE(box.SubscribeDue(t0 + 540'000));

  // Granted nothing said: the requested 1800 s, renewed at 1620 s.
  box.Subscribed(t0, true);
  box.SubscribeAnswered(true, 0);
  EXPECT_FALSE(box.SubscribeDue(t0 + 1'619'999));
  EXPECT_TRUE(box.SubscribeDue(t0 + 1'620'000));

  // A server granting more than asked does not stretch the renewal.
  box.Subscribed(t0, true);
  box.SubscribeAnswered(true, 86400);
  EXPECT_TRUE(box.SubscribeDue(t0 + 1'620'000));

  // A tiny grant does not turn into a flood.
  box.Subscribed(t0, true);
  box.SubscribeAnswered(true, 1);
  EXPECT_FALSE(box.SubscribeDue(t0 + 29'999));
  EXPECT_TRUE(box.SubscribeDue(t0 + 30'000));

  // Refused: tried again after 30 s.
  box.Subscribed(t0, true);
  box.SubscribeAnswered(false, 0);
  EXPECT_FALSE(box.SubscribePossible());
  EXPECT_FALSE(box.SubscribeDue(t0 + 29'999));
  EXPECT_TRUE(box.SubscribeDue(t0 + 30'000));

  // Not even sent: also after 30 s.
  box.Subscribed(t0, false);
  EXPECT_FALSE(box.SubscribeDue(t0 + 29'999));
  EXPECT_TRUE(box.SubscribeDue(t0 + 30'000));

  // A new registration subscribes at once.
  box.Subscribed(t0, true);
  box.ResetSubscription();
  EXPECT_TRUE(box.SubscribeDue(t0 + 1));
}

}  // namespace
}  // namespace quorix::engine::test
