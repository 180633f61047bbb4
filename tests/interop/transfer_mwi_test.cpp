// Call transfer and message waiting against real peers on loopback.
// Transfer: we (alice) call bob through kamailio (which challenges every
// request its users start outside a call) and hand him on to carol,
// a baresip: blind with bob a baresip too, attended (REFER with Replaces)
// with SIPp as bob. Message waiting: SIPp plays registrar and notifier, or
// the voicemail server behind kamailio.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "shared/tests/free_ports.h"
#include "tests/interop/alice_fixture.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"

namespace {

using qxtest::Sipp;
using qxtest::logged::headerOf;
using qxtest::logged::messageStartingWith;
using qxtest::logged::tagOf;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMessage = 0x8001;

struct Halvek : qxtest::HalvekLibrary {
  bool load(std::string* error) {
    // QX_HALVEK_DIR names a copy of the library folder (e.g. one with
    // enabletraces.txt) to load instead.
    if (const char* dir = std::getenv("QX_HALVEK_DIR")) {
      return HalvekLibrary::load((std::string(dir) + "/libhalvek.so").c_str(), error);
    }
    return HalvekLibrary::load(QX_HALVEK_PATH, error);
  }
};

// Registered library, kamailio, and the notification window: the base of
// the transfer tests.
class TransferTest : public qxtest::AliceAtKamailio {
 protected:
  void SetUp() override {
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(startAlice("qx-transfer-", 1000));
    qxtest::BaresipOptions c;
    c.user = "carol";
    c.password = "secret3";
    c.toneHz = 500;
    std::string error;
    ASSERT_TRUE(carol.start(kamailio.port(), c, &error)) << error;
    ASSERT_TRUE(kamailio.waitForBindings("carol", 1, seconds(10))) << "carol did not register";
  }
  void stopPeers() override {
    bob.stop();
    carol.stop();
    sipp.stop();
  }
  void dumpPeers() override {
    std::cerr << "--- bob ---\n" << bob.logText() << "\n--- carol ---\n" << carol.logText() << "\n";
    sipp.dump();
  }

  void startBob() {
    std::string error;
    ASSERT_TRUE(bob.start(kamailio.port(), qxtest::BaresipOptions(), &error)) << error;
    ASSERT_TRUE(kamailio.waitForBindings("bob", 1, seconds(10))) << "bob did not register";
  }


  // Our connected call to user (a baresip answering on its own).
  void* dial(const char* user, qxtest::BaresipPeer& peer, size_t established) {
    void* call = sip.sipCreateCall(alice, user, true, false, false);
    EXPECT_NE(call, nullptr);
    if (call == nullptr) return nullptr;
    EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CONNECTED, 1, 10000, call), 0) << user << ": not connected";
    EXPECT_TRUE(peer.waitEvent("CALL_ESTABLISHED", established)) << user << " did not establish the call";
    if (::testing::Test::HasFailure()) return nullptr;
    return call;
  }

  // Posts of requests taken as new ones outside our call: an incoming call
  // or a NOTIFY of no subscription (bob's transfer reports are neither).
  size_t strayPosts() { return postsOf({SIP_NOTIFY_STATE_INCOMING_CALL, SIP_NOTIFY_STATE_NOTIFICATION}); }

  qxtest::BaresipPeer bob;
  qxtest::BaresipPeer carol;
  Sipp sipp;
};

size_t indexOf(const std::vector<int>& states, int state) {
  return static_cast<size_t>(std::find(states.begin(), states.end(), state) - states.begin());
}

// How a transfer the transferee could not complete (its NOTIFY carries a
// final failure in the sipfrag) is reported for the call.
constexpr int kTransferFailed = SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED;

// The SIP requests a baresip received (its -s trace shows each message
// under a line "UDP <from> -> <to>"), as their texts in arrival order.
std::vector<std::string> requestsReceived(const qxtest::BaresipPeer& peer, const std::string& method) {
  const std::string log = peer.logText();
  const std::string to = "-> 127.0.0.1:" + std::to_string(peer.sipPort()) + "\n";
  std::vector<std::string> out;
  for (size_t at = log.find(to); at != std::string::npos; at = log.find(to, at + 1)) {
    const size_t start = at + to.size();
    if (log.compare(start, method.size() + 1, method + " ") == 0) {
      out.push_back(messageStartingWith(log, method + " ", start));
    }
  }
  return out;
}

// ---- Blind transfer ----

TEST_F(TransferTest, BlindTransferHandsBobOnToCarolAndEndsOurCall) {
  ASSERT_NO_FATAL_FAILURE(startBob());
  void* call = dial("bob", bob, 1);
  ASSERT_NE(call, nullptr);
  const size_t carolLog = carol.logText().size();

  ASSERT_TRUE(sip.sipTransferCall(call, "carol"));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, 1, 5000, call), 0) << "bob did not accept the REFER";

  // bob's new call reaches carol and is answered.
  ASSERT_TRUE(carol.waitEvent("CALL_ESTABLISHED", 1, milliseconds(10000))) << "carol got no call";
  const std::string invite = messageStartingWith(carol.waitLog(carolLog, "INVITE sip:carol"), "INVITE sip:carol");
  ASSERT_FALSE(invite.empty());
  EXPECT_NE(headerOf(invite, "From").value_or("").find("sip:bob@example.test"), std::string::npos)
      << "carol's call is not from bob:\n" << invite;
  EXPECT_TRUE(bob.waitEvent("CALL_ESTABLISHED", 2)) << "bob's call to carol was not established";

  // bob's NOTIFYs report the progress; the last one (sipfrag 200) ends the
  // subscription, and we end our call with bob by BYE ourselves.
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED, 1, 10000, call), 0) << "no transfer-terminated post";
  EXPECT_EQ(strayPosts(), 0u) << "bob's NOTIFYs missed our call";
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 5000, call), 0) << "the transferred call was not ended";
  std::vector<std::string> byes;
  for (int i = 0; i < 100 && byes.empty(); ++i) {
    byes = requestsReceived(bob, "BYE");
    if (byes.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(byes.size(), 1u) << "bob got no BYE (or several) from us";
  EXPECT_NE(headerOf(byes[0], "From").value_or("").find("sip:alice@example.test"), std::string::npos) << byes[0];

  const std::vector<int> states = statesOf(call);
  EXPECT_EQ(std::count(states.begin(), states.end(), kTransferFailed), 0);
  EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED), 1);
  EXPECT_LT(indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED),
            indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED));
  if (indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE) < states.size()) {
    EXPECT_LT(indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE),
              indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED));
  }
  EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_DISCONNECTED), 1);
  EXPECT_LT(indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED), indexOf(states, SIP_NOTIFY_STATE_DISCONNECTED));

  // carol and bob still talk after we left.
  std::this_thread::sleep_for(milliseconds(500));
  size_t carolClosed = 0;
  for (const auto& e : carol.events()) carolClosed += e.type == "CALL_CLOSED";
  EXPECT_EQ(carolClosed, 0u) << "carol's call ended with ours";
  for (int i = 0; i < 100 && sip.sipGetNumberOfCalls(alice) != 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 0);
}

TEST_F(TransferTest, BlindTransferToAnUnknownUserIsReportedFailedAndKeepsOurCall) {
  ASSERT_NO_FATAL_FAILURE(startBob());
  void* call = dial("bob", bob, 1);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(sip.sipHoldCall(call, nullptr, 0));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CALL_ON_HOLD, 1, 5000, call), 0) << "bob was not held";
  ASSERT_TRUE(sip.sipTransferCall(call, "nobody"));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, 1, 5000, call), 0) << "bob did not accept the REFER";
  // kamailio answers bob's INVITE 407, then 404; bob's NOTIFY carries the
  // 404 and ends the subscription: a failed transfer, our call stays.
  EXPECT_NE(waitPost(kTransferFailed, 1, 10000, call), 0) << "the failed transfer was not reported";
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 0, call), 0) << "a failed transfer ended the call";
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED, 1, 0, call), 0) << "reported as a success";
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_CALL_UN_HOLD, 1, 0, call), 0) << "taken off hold on our own";
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 1);
  EXPECT_TRUE(requestsReceived(bob, "BYE").empty()) << "we sent bob a BYE after a failed transfer";
  EXPECT_EQ(strayPosts(), 0u) << "bob's NOTIFYs missed our call";
  EXPECT_FALSE(carol.waitEvent("CALL_INCOMING", 1, milliseconds(0)));
  const std::vector<int> states = statesOf(call);
  EXPECT_EQ(std::count(states.begin(), states.end(), kTransferFailed), 1) << "reported once";
  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
}

TEST_F(TransferTest, TransferOfUnknownCallsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(startBob());
  int bogus = 0;
  EXPECT_FALSE(sip.sipTransferCall(&bogus, "carol"));
  EXPECT_FALSE(sip.sipTransferCall(nullptr, "carol"));
  void* call = dial("bob", bob, 1);
  ASSERT_NE(call, nullptr);
  EXPECT_FALSE(sip.sipTransferCallEx(call, &bogus));
  EXPECT_FALSE(sip.sipTransferCallEx(&bogus, call));
  // Nothing was sent: the call goes on untouched.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, 1, 0), 0);
  EXPECT_EQ(bob.logText().find("REFER sip:"), std::string::npos) << "a REFER went out";
  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
}

// ---- Attended transfer ----

// %xx escapes resolved, as in the headers after a URI's '?'.
std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// baresip 1.0 cannot be the transferee here: it uses the Refer-To text as
// a format string (its %xx escapes come out as garbage) and dials the URI
// with its ?Replaces= suffix instead of sending a Replaces header, so SIPp
// plays bob. carol (baresip) keeps our call: nobody replaces it.
TEST_F(TransferTest, AttendedTransferRefersBobToOurCallWithCarol) {
  if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
  std::string error;
  ASSERT_TRUE(sipp.start("transferee_attended", {"-m", "1"}, &error)) << error;
  // bob's binding at the proxy points at SIPp.
  const std::string sippContact = "sip:bob@127.0.0.1:" + std::to_string(sipp.port());
  const auto added = kamailio.rpc(
      {"ul.add", "location", "bob@example.test", sippContact, "600", "1.0", "s:", "0", "0", "0"}, &error);
  ASSERT_TRUE(added) << error;
  ASSERT_TRUE(kamailio.waitForBindings("bob", 1, seconds(5))) << "no binding for bob: " << *added;

  void* bobCall = sip.sipCreateCall(alice, "bob", true, false, false);
  ASSERT_NE(bobCall, nullptr);
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CONNECTED, 1, 10000, bobCall), 0) << "bob did not answer";
  ASSERT_TRUE(sip.sipHoldCall(bobCall, nullptr, 0));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CALL_ON_HOLD, 1, 5000, bobCall), 0) << "bob was not held";
  void* carolCall = dial("carol", carol, 1);
  ASSERT_NE(carolCall, nullptr);

  // The dialog to replace, as carol sees it: her tag is the To tag.
  const std::string carolLog = carol.logText();
  const std::string first = messageStartingWith(carolLog, "INVITE sip:carol");
  const std::string answer = messageStartingWith(carolLog, "SIP/2.0 200", carolLog.find("INVITE sip:carol"));
  const auto callId = headerOf(first, "Call-ID");
  const auto ourTag = tagOf(headerOf(first, "From"));
  const auto carolTag = tagOf(headerOf(answer, "To"));
  ASSERT_TRUE(callId && ourTag && carolTag) << first << "\n" << answer;

  ASSERT_TRUE(sip.sipTransferCallEx(bobCall, carolCall));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED, 1, 5000, bobCall), 0) << "no transfer-accepted post";
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE, 1, 5000, bobCall), 0) << "no transfer-active post";
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED, 1, 5000, bobCall), 0)
      << "no transfer-terminated post";
  // bob's new call stands: we leave ours with him.
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 5000, bobCall), 0) << "our BYE did not end the call";
  EXPECT_EQ(sipp.status(), 0) << "SIPp's script failed (no REFER with Replaces, no BYE, or a request unanswered)";

  const std::vector<int> states = statesOf(bobCall);
  EXPECT_EQ(std::count(states.begin(), states.end(), kTransferFailed), 0);
  EXPECT_LT(indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED),
            indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE));
  EXPECT_LT(indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE),
            indexOf(states, SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED));

  // The REFER names carol and the dialog with her, the tags as she sees them.
  const std::string msgs = sipp.log("sipp.msg");
  const std::string refer = messageStartingWith(msgs, "REFER sip:bob@127.0.0.1");
  ASSERT_FALSE(refer.empty()) << "SIPp logged no REFER";
  const std::string referTo = headerOf(refer, "Refer-To").value_or("");
  EXPECT_EQ(referTo.rfind("<sip:carol@example.test", 0), 0u) << referTo;
  std::smatch m;
  const std::string replacesText = referTo.substr(0, referTo.find('>'));
  ASSERT_TRUE(std::regex_search(replacesText, m, std::regex("[?&]Replaces=([^&]*)", std::regex::icase))) << referTo;
  const std::string replaces = unescape(m[1].str());
  EXPECT_EQ(replaces.substr(0, replaces.find(';')), *callId) << replaces;
  EXPECT_NE(replaces.find(";to-tag=" + *carolTag), std::string::npos) << replaces;
  EXPECT_NE(replaces.find(";from-tag=" + *ourTag), std::string::npos) << replaces;

  // Our call with carol is untouched; we end it.
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 0, carolCall), 0) << "the call to carol ended early";
  ASSERT_TRUE(sip.sipHangupCall(carolCall));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, carolCall), 0);
  EXPECT_TRUE(carol.waitEvent("CALL_CLOSED")) << "carol's call did not end";
  for (int i = 0; i < 100 && sip.sipGetNumberOfCalls(alice) != 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 0);
}

// ---- Message waiting ----

// The library registered at SIPp, which plays registrar and voicemail.
class MessageWaiting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    std::string error;
    ASSERT_TRUE(sip.load(&error)) << error;
    sip.sipSetNotificationMessage(posts.window(), kMessage);
    sip.sipSetUserAgent("QuorixTest/1");
  }
  void TearDown() override {
    if (sip.loaded()) sip.sipShutdown();
    registrar.stop();
    notifier.stop();
    if (HasFailure()) {
      std::cerr << "--- our notifications ---\n";
      for (const auto& p : posts.seen()) std::cerr << p.first << " " << std::hex << p.second << std::dec << "\n";
      std::cerr << "=== registrar ===\n";
      registrar.dump();
      std::cerr << "=== notifier ===\n";
      notifier.dump();
    }
  }

  // alice, registered at the SIPp registrar.
  void registerAlice() {
    const std::string port = std::to_string(registrar.port());
    alice = sip.sipCreateAccount("127.0.0.1", port.c_str(), "alice", "secret", "example.test", "alice", nullptr, 7,
                                 "0 8", "");
    ASSERT_NE(alice, nullptr);
    ASSERT_TRUE(sip.sipSetAccountUseExternalAddress(alice, false));
    ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
    ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTERED, 8000)) << "alice did not register";
  }

  intptr_t waitPost(int state, size_t n = 1, int timeoutMs = 8000) { return posts.waitPost(state, n, timeoutMs); }
  size_t count(int state) {
    const auto seen = posts.seen();
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& p) { return p.first == state; }));
  }

  // The queued NOTIFY behind a notification post: its text and body, then
  // removed from the queue.
  void expectSummary(intptr_t post) {
    ASSERT_NE(post, 0) << "no notification post";
    void* transaction = reinterpret_cast<void*>(post);
    const char* message = nullptr;
    const char* body = nullptr;
    ASSERT_TRUE(sip.sipGetNotifyMessage(transaction, &message, &body)) << "the NOTIFY is not queued";
    ASSERT_NE(message, nullptr);
    ASSERT_NE(body, nullptr);
    const std::string text = message;
    EXPECT_EQ(text.rfind("NOTIFY ", 0), 0u) << text;
    EXPECT_NE(text.find("message-summary"), std::string::npos) << text;
    const std::string b = body;
    EXPECT_NE(b.find("Messages-Waiting: yes"), std::string::npos) << b;
    EXPECT_NE(b.find("Voice-Message: 2/8"), std::string::npos) << b;
    EXPECT_TRUE(sip.sipRemoveNotifyMessage(transaction));
    EXPECT_FALSE(sip.sipGetNotifyMessage(transaction, &message, &body)) << "removed, yet still queued";
  }

  Halvek sip;
  qxtest::NotificationWindow posts;
  Sipp registrar;
  Sipp notifier;
  void* alice = nullptr;
};

TEST_F(MessageWaiting, SubscriptionIsAcceptedAndItsNotifyReported) {
  std::string error;
  // Two calls of the scenario: the registration and the subscription.
  ASSERT_TRUE(registrar.start("mwi_notifier", {"-m", "2"}, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(registerAlice());

  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, true));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_SUBSCRIBE_OK), 0) << "no subscribe-ok post";
  ASSERT_NO_FATAL_FAILURE(expectSummary(waitPost(SIP_NOTIFY_STATE_NOTIFICATION)));
  EXPECT_EQ(count(SIP_NOTIFY_STATE_SUBSCRIBE_FAILED), 0u);

  ASSERT_TRUE(sip.sipUnregisterAccount(alice));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_UNREGISTERED), 0) << "no unregistered post";
  // SIPp's script checked Event: message-summary and got our 200 to its NOTIFY.
  EXPECT_EQ(registrar.status(), 0) << "SIPp's script failed";

  const std::string msgs = registrar.log("sipp.msg");
  const std::string subscribe = messageStartingWith(msgs, "SUBSCRIBE sip:");
  ASSERT_FALSE(subscribe.empty());
  EXPECT_EQ(subscribe.rfind("SUBSCRIBE sip:alice@example.test SIP/2.0", 0), 0u) << subscribe;
  const long expires = std::strtol(headerOf(subscribe, "Expires").value_or("0").c_str(), nullptr, 10);
  EXPECT_GT(expires, 0) << subscribe;
  const std::string ok = messageStartingWith(msgs, "SIP/2.0 200", msgs.find("CSeq: 1 NOTIFY"));
  EXPECT_EQ(headerOf(ok, "Call-ID"), headerOf(subscribe, "Call-ID")) << ok;
  EXPECT_EQ(count(SIP_NOTIFY_STATE_NOTIFICATION), 1u) << "the NOTIFY was reported more than once";
}

TEST_F(MessageWaiting, UnsubscribeEndsTheSubscriptionInItsDialog) {
  std::string error;
  ASSERT_TRUE(registrar.start("mwi_notifier", {"-m", "2"}, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(registerAlice());
  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, true));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_NOTIFICATION), 0) << "no notification post";
  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, false));
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(sip.sipUnregisterAccount(alice));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_UNREGISTERED), 0);
  EXPECT_EQ(registrar.status(), 0) << "SIPp's script failed";

  const std::string msgs = registrar.log("sipp.msg");
  const std::string first = messageStartingWith(msgs, "SUBSCRIBE sip:");
  const size_t second = msgs.find("SUBSCRIBE sip:", msgs.find("SUBSCRIBE sip:") + 1);
  ASSERT_NE(second, std::string::npos) << "no unsubscribe";
  const std::string last = messageStartingWith(msgs, "SUBSCRIBE sip:", second);
  EXPECT_EQ(headerOf(last, "Expires"), "0") << last;
  EXPECT_EQ(headerOf(last, "Call-ID"), headerOf(first, "Call-ID")) << last;
  EXPECT_EQ(tagOf(headerOf(last, "From")), tagOf(headerOf(first, "From"))) << last;
  EXPECT_TRUE(tagOf(headerOf(last, "To"))) << "not sent in the dialog:\n" << last;
}

TEST_F(MessageWaiting, UnsolicitedNotifyFromTheRegistrarIsAnsweredAndReported) {
  std::string error;
  ASSERT_TRUE(registrar.start("mwi_notifier", {"-m", "1"}, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(registerAlice());
  // The registrar's address sends next, now without any subscription.
  registrar.stop();
  const std::string ours = std::string("127.0.0.1:") + sip.sipGetLocalSIPPort();
  ASSERT_TRUE(notifier.start("notify_unsolicited", {"-m", "1", "-key", "user", "alice"}, &error, ours,
                             registrar.port()))
      << error;
  EXPECT_EQ(notifier.status(), 0) << "our answer to the NOTIFY was not 200";
  ASSERT_NO_FATAL_FAILURE(expectSummary(waitPost(SIP_NOTIFY_STATE_NOTIFICATION)));
  EXPECT_EQ(count(SIP_NOTIFY_STATE_SUBSCRIBE_OK), 0u);
  EXPECT_EQ(count(SIP_NOTIFY_STATE_NOTIFICATION), 1u);
}

// ---- Message waiting through the proxy ----

// alice registered at kamailio, which relays her mailbox subscription to
// SIPp playing the voicemail server and records the route: the NOTIFYs
// and her unsubscribe must all pass the proxy.
class MessageWaitingThroughKamailio : public MessageWaiting {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    ASSERT_NO_FATAL_FAILURE(MessageWaiting::SetUp());
    if (IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(voicemail.start("voicemail_behind_proxy", {"-m", "1"}, &error)) << error;
    kamailio.setVoicemail("sip:voicemail@127.0.0.1:" + std::to_string(voicemail.port()));
    ASSERT_TRUE(kamailio.start(&error)) << error;
    const std::string port = std::to_string(kamailio.port());
    alice = sip.sipCreateAccount("127.0.0.1", port.c_str(), "alice", "secret", "example.test", "alice", nullptr, 7,
                                 "0 8", "");
    ASSERT_NE(alice, nullptr);
    ASSERT_TRUE(sip.sipSetAccountUseExternalAddress(alice, false));
    ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
    ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTERED, 8000)) << "alice did not register at kamailio";
    ASSERT_TRUE(kamailio.waitForBindings("alice", 1, seconds(5))) << "kamailio holds no binding for alice";
  }
  void TearDown() override {
    MessageWaiting::TearDown();
    voicemail.stop();
    kamailio.stop();
    if (HasFailure()) {
      std::cerr << "=== voicemail ===\n";
      voicemail.dump();
      std::cerr << "=== kamailio ===\n" << kamailio.logText() << "\n";
    }
  }

  qxtest::KamailioRegistrar kamailio;
  Sipp voicemail;
};

TEST_F(MessageWaitingThroughKamailio, SubscriptionAndItsNotifyPassTheProxy) {
  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, true));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_SUBSCRIBE_OK), 0) << "no subscribe-ok post";
  const intptr_t post = waitPost(SIP_NOTIFY_STATE_NOTIFICATION);
  ASSERT_NE(post, 0) << "no notification post";

  // The NOTIFY came through kamailio: its Via sits on top of SIPp's.
  const char* message = nullptr;
  const char* body = nullptr;
  ASSERT_TRUE(sip.sipGetNotifyMessage(reinterpret_cast<void*>(post), &message, &body));
  ASSERT_NE(message, nullptr);
  const std::string notify = message;
  const std::string proxy = "127.0.0.1:" + std::to_string(kamailio.port());
  const std::string vm = "127.0.0.1:" + std::to_string(voicemail.port());
  ASSERT_NE(notify.find(vm), std::string::npos) << notify;
  EXPECT_LT(notify.find(proxy), notify.find(vm)) << "not relayed by kamailio:\n" << notify;
  ASSERT_NO_FATAL_FAILURE(expectSummary(post));
  EXPECT_EQ(count(SIP_NOTIFY_STATE_SUBSCRIBE_FAILED), 0u);
  EXPECT_EQ(count(SIP_NOTIFY_STATE_NOTIFICATION), 1u) << "the NOTIFY was reported more than once";

  // The voicemail got the mailbox subscription with the proxy's
  // Record-Route, and our 200 to its NOTIFY.
  // Our 200 may be logged a moment after the notification post.
  std::string msgs;
  for (int i = 0; i < 100; ++i) {
    msgs = voicemail.log("sipp.msg");
    const size_t at = msgs.find("CSeq: 1 NOTIFY");
    if (at != std::string::npos && msgs.find("SIP/2.0 200", at) != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const std::string subscribe = messageStartingWith(msgs, "SUBSCRIBE sip:");
  ASSERT_FALSE(subscribe.empty()) << "SIPp logged no SUBSCRIBE";
  EXPECT_EQ(subscribe.rfind("SUBSCRIBE sip:alice@example.test SIP/2.0", 0), 0u) << subscribe;
  EXPECT_NE(headerOf(subscribe, "Record-Route").value_or("").find(proxy), std::string::npos) << subscribe;
  EXPECT_GT(std::strtol(headerOf(subscribe, "Expires").value_or("0").c_str(), nullptr, 10), 0) << subscribe;
  const size_t notifyAt = msgs.find("CSeq: 1 NOTIFY");
  ASSERT_NE(notifyAt, std::string::npos);
  const std::string ok = messageStartingWith(msgs, "SIP/2.0 200", notifyAt);
  ASSERT_FALSE(ok.empty()) << "our 200 to the NOTIFY did not reach the voicemail";
  EXPECT_EQ(headerOf(ok, "CSeq"), "1 NOTIFY") << ok;
  EXPECT_EQ(headerOf(ok, "Call-ID"), headerOf(subscribe, "Call-ID")) << ok;
}

// A provider with several edge proxies: kamailio relays the voicemail's
// NOTIFY from a second socket of its own, not from the address alice
// registered and subscribed at. alice is set up as the program sets up its
// accounts (made empty, then given registrar, user and domain), so every
// address reaches her account: the NOTIFY belongs to her subscription by
// its dialog, is answered and reported.
class MessageWaitingFromAnotherHost : public MessageWaitingThroughKamailio {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    ASSERT_NO_FATAL_FAILURE(MessageWaiting::SetUp());
    if (IsSkipped()) return;
    std::string error;
    ASSERT_TRUE(voicemail.start("voicemail_behind_proxy", {"-m", "1"}, &error)) << error;
    kamailio.setVoicemail("sip:voicemail@127.0.0.1:" + std::to_string(voicemail.port()));
    kamailio.setNotifySocket(qxtest::freeUdpPort());
    ASSERT_TRUE(kamailio.start(&error)) << error;
    alice = sip.sipCreateAccount(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 7, "0 8", "");
    ASSERT_NE(alice, nullptr);
    const std::string port = std::to_string(kamailio.port());
    const std::pair<uint32_t, const char*> params[] = {
        {0, "127.0.0.1"}, {1, port.c_str()}, {4, "alice"}, {5, "secret"}, {6, "example.test"}};
    for (const auto& [id, value] : params) ASSERT_TRUE(sip.sipSetAccountParam(alice, id, value)) << id;
    ASSERT_TRUE(sip.sipSetAccountUseExternalAddress(alice, false));
    ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
    ASSERT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTERED, 8000)) << "alice did not register at kamailio";
  }
};

TEST_F(MessageWaitingFromAnotherHost, TheNotifyIsAnsweredAndReported) {
  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, true));
  const intptr_t post = waitPost(SIP_NOTIFY_STATE_NOTIFICATION);
  ASSERT_NE(post, 0) << "no notification post";
  const char* message = nullptr;
  const char* body = nullptr;
  ASSERT_TRUE(sip.sipGetNotifyMessage(reinterpret_cast<void*>(post), &message, &body));
  ASSERT_NE(message, nullptr);
  const std::string other = "127.0.0.1:" + std::to_string(kamailio.notifyPort());
  EXPECT_NE(std::string(message).find("Via: SIP/2.0/UDP " + other), std::string::npos)
      << "not sent from kamailio's second socket:\n" << message;
  ASSERT_NO_FATAL_FAILURE(expectSummary(post));
  // Our 200 went back where the NOTIFY came from, and on to the voicemail.
  std::string msgs;
  for (int i = 0; i < 100; ++i) {
    msgs = voicemail.log("sipp.msg");
    const size_t at = msgs.find("CSeq: 1 NOTIFY");
    if (at != std::string::npos && msgs.find("SIP/2.0 200", at) != std::string::npos) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const size_t notifyAt = msgs.find("CSeq: 1 NOTIFY");
  ASSERT_NE(notifyAt, std::string::npos) << msgs;
  EXPECT_FALSE(messageStartingWith(msgs, "SIP/2.0 200", notifyAt).empty()) << "our 200 did not reach the voicemail";
}

TEST_F(MessageWaitingThroughKamailio, UnsubscribeFollowsTheRecordedRoute) {
  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, true));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_NOTIFICATION), 0) << "no notification post";

  // Expires: 0 in the dialog; kamailio relays it only along the Route we
  // got in the 200, and SIPp answers with a terminating NOTIFY.
  ASSERT_TRUE(sip.sipSubscribeAccountForMWI(alice, false));
  EXPECT_EQ(voicemail.status(), 0) << "SIPp's script failed (unsubscribe missing, outside the dialog, or a NOTIFY "
                                      "unanswered)";
  EXPECT_EQ(count(SIP_NOTIFY_STATE_SUBSCRIBE_FAILED), 0u);

  const std::string msgs = voicemail.log("sipp.msg");
  const std::string first = messageStartingWith(msgs, "SUBSCRIBE sip:");
  ASSERT_FALSE(first.empty()) << "SIPp logged no SUBSCRIBE";
  const size_t second = msgs.find("SUBSCRIBE sip:", msgs.find("SUBSCRIBE sip:") + 1);
  ASSERT_NE(second, std::string::npos) << "no unsubscribe reached the voicemail";
  const std::string last = messageStartingWith(msgs, "SUBSCRIBE sip:", second);
  // To the voicemail's Contact, the proxy's Route entry used up on the way.
  const std::string vm = "127.0.0.1:" + std::to_string(voicemail.port());
  EXPECT_EQ(last.rfind("SUBSCRIBE sip:voicemail@" + vm, 0), 0u) << last;
  EXPECT_FALSE(headerOf(last, "Route")) << last;
  EXPECT_EQ(headerOf(last, "Expires"), "0") << last;
  EXPECT_EQ(headerOf(last, "Call-ID"), headerOf(first, "Call-ID")) << last;
  EXPECT_EQ(tagOf(headerOf(last, "From")), tagOf(headerOf(first, "From"))) << last;
  EXPECT_EQ(tagOf(headerOf(last, "To")), "vm1x") << last;
  const long cseqFirst = std::strtol(headerOf(first, "CSeq").value_or("0").c_str(), nullptr, 10);
  const long cseqLast = std::strtol(headerOf(last, "CSeq").value_or("0").c_str(), nullptr, 10);
  EXPECT_GT(cseqLast, cseqFirst) << last;
}

}  // namespace
