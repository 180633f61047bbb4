// Calls between SIPp and the SIP library through the challenging kamailio:
// an offer of telephone events at several clock rates is answered with the
// 8000 Hz one, and the digits we send go out on the payload type that
// answer names, one after another in real time (the RTP lands on a socket
// of the test's own); and the address our Via, Contact and SDP name, with
// and without an external address learnt from STUN.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "shared/tests/stun_responder.h"
#include "tests/interop/alice_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/rtp_sink.h"
#include "tests/interop/sipp_peer.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using qxtest::RtpPacket;
using qxtest::RtpSink;

constexpr int kEventType = 103;  // telephone-event/8000 in the offer
constexpr int kPcmu = 0;

// One telephone event as its packets show it (they share a timestamp).
struct Event {
  int code = -1;
  bool ended = false;
  Clock::time_point first;
  Clock::time_point last;  // the last packet before the end was marked
};

// RFC 4733 events 0-9, *, #, A-D as digits.
char digitOf(int code) {
  static const char kDigits[] = "0123456789*#ABCD";
  return code >= 0 && code < 16 ? kDigits[code] : '?';
}

// The payload types of the first m=audio line in an SDP text.
std::vector<int> audioPayloadTypes(const std::string& sdp) {
  std::vector<int> types;
  const size_t at = sdp.find("m=audio ");
  if (at == std::string::npos) return types;
  std::istringstream line(sdp.substr(at, sdp.find('\n', at) - at));
  std::string word;
  line >> word >> word >> word;  // m=audio, port, profile
  for (int pt; line >> pt;) types.push_back(pt);
  return types;
}

class SippCall : public qxtest::AliceAtKamailio {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    ASSERT_NO_FATAL_FAILURE(startAlice("qx-sippcall-", 1000));
  }
  void stopPeers() override { sipp.stop(); }
  void dumpPeers() override { sipp.dump(); }

  qxtest::Sipp sipp;
};

TEST_F(SippCall, TelephoneEventsFollowTheAnsweredRateAndArePaced) {
  RtpSink rtp;
  ASSERT_NE(rtp.port(), 0);
  std::string error;
  const std::string proxy = "127.0.0.1:" + std::to_string(kamailio.port());
  ASSERT_TRUE(sipp.start("caller_telephone_events",
                         {"-m", "1", "-s", "alice", "-au", "bob", "-ap", "secret2", "-key", "rtp_port",
                          std::to_string(rtp.port())},
                         &error, proxy))
      << error;

  void* call = reinterpret_cast<void*>(waitPost(SIP_NOTIFY_STATE_INCOMING_CALL));
  ASSERT_NE(call, nullptr) << "SIPp's INVITE did not reach us through the proxy";
  ASSERT_TRUE(sip.sipAcceptCall(call));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CONNECTED, 1, 10000, call), 0) << "not connected";

  // Our answer keeps PCMU and the 8000 Hz events only.
  std::string msgs;
  for (int i = 0; i < 100 && msgs.find("CSeq: 2 ACK") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    msgs = sipp.log("sipp.msg");
  }
  const size_t okAt = msgs.find("SIP/2.0 200");
  ASSERT_NE(okAt, std::string::npos) << "SIPp logged no 200";
  const std::string answer = msgs.substr(okAt, msgs.find("CSeq: 2 ACK") - okAt);
  const std::vector<int> types = audioPayloadTypes(answer);
  EXPECT_NE(std::find(types.begin(), types.end(), kPcmu), types.end()) << answer;
  EXPECT_NE(std::find(types.begin(), types.end(), kEventType), types.end()) << answer;
  EXPECT_EQ(std::find(types.begin(), types.end(), 101), types.end()) << "the 48000 Hz events answered:\n" << answer;
  EXPECT_EQ(std::find(types.begin(), types.end(), 102), types.end()) << "the 16000 Hz events answered:\n" << answer;
  EXPECT_NE(answer.find("a=rtpmap:103 telephone-event/8000"), std::string::npos) << answer;

  // Keys pressed quickly one after another.
  rtp.collect(milliseconds(300));
  const std::string digits = "1#9";
  for (const char d : digits) ASSERT_TRUE(sip.sipSendDTMF(call, d)) << d;
  rtp.collect(milliseconds(2500));

  std::vector<Event> events;
  std::vector<int> otherTypes;
  uint32_t lastTimestamp = 0;
  for (const RtpPacket& p : rtp.packets) {
    if (p.payloadType == kPcmu || p.payload.size() < 4) continue;
    // Read whatever type they came on, so order and pacing show apart.
    if (p.payloadType != kEventType) otherTypes.push_back(p.payloadType);
    if (events.empty() || p.timestamp != lastTimestamp) {
      events.push_back(Event{p.payload[0], false, p.arrival, p.arrival});
      lastTimestamp = p.timestamp;
    }
    Event& e = events.back();
    if (!e.ended) e.last = p.arrival;
    e.ended = e.ended || (p.payload[1] & 0x80) != 0;
  }
  EXPECT_TRUE(otherTypes.empty()) << "events sent on payload type " << otherTypes.front()
                                  << ", not on the answered " << kEventType;
  std::string got;
  for (const Event& e : events) got += digitOf(e.code);
  EXPECT_EQ(got, digits) << "each digit once, in order";
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(std::string("digit ") + digitOf(events[i].code));
    EXPECT_TRUE(events[i].ended) << "no end of event";
    // At one packet per 20 ms a digit lasts some packets; a burst lasts none.
    EXPECT_GE(events[i].last - events[i].first, milliseconds(40)) << "the event's packets came in one burst";
    if (i > 0) {
      EXPECT_GE(events[i].first, events[i - 1].last) << "digits overlap in time";
    }
  }
  // The audio clock runs on with real time around the events: no jump.
  const RtpPacket* previous = nullptr;
  for (const RtpPacket& p : rtp.packets) {
    if (p.payloadType != kPcmu) continue;
    if (previous != nullptr) {
      const auto wall = std::chrono::duration_cast<milliseconds>(p.arrival - previous->arrival).count();
      const int64_t advance = static_cast<int32_t>(p.timestamp - previous->timestamp);
      EXPECT_LT(std::abs(advance - wall * 8), 2000) << "audio timestamp moved " << advance << " samples in " << wall
                                                    << " ms";
    }
    previous = &p;
  }

  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
  EXPECT_EQ(sipp.status(), 0) << "SIPp's script failed (our BYE missing or off its route)";
}

// ---- the address we name ----

struct AdvertisedCase {
  const char* name;
  bool useExternal;   // the account's flag
  bool stun;          // a STUN server maps us to 203.0.113.9:41000
  bool expectMapped;  // Via, Contact and SDP name the mapped address, else 127.0.0.1
};

void PrintTo(const AdvertisedCase& c, std::ostream* os) { *os << c.name; }

class AdvertisedAddress : public qxtest::AliceAtKamailio, public ::testing::WithParamInterface<AdvertisedCase> {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    qxtest::AliceOptions options;
    options.useExternalAddress = GetParam().useExternal;
    if (GetParam().stun) {
      stun = std::make_unique<qxtest::StunResponder>(std::array<unsigned char, 4>{203, 0, 113, 9}, 41000);
      options.stunServer = stun->server();
    }
    ASSERT_NO_FATAL_FAILURE(startAlice("qx-advertised-", 1000, options));
    if (stun) {
      // kamailio's received= differs from the mapped address, so the
      // library asks STUN again after the 200: wait until it is quiet.
      int seen = -1;
      for (int i = 0; i < 30 && stun->asked() != seen; ++i) {
        seen = stun->asked();
        std::this_thread::sleep_for(milliseconds(200));
      }
    }
  }
  void stopPeers() override {
    callee.stop();
    registration.stop();
  }
  void dumpPeers() override {
    registration.dump();
    callee.dump();
  }

  std::unique_ptr<qxtest::StunResponder> stun;
  qxtest::Sipp registration;
  qxtest::Sipp callee;
};

// Without an address learnt from STUN we name the interface the route to
// the registrar leaves by (127.0.0.1), not the host's primary address; a
// learnt one is named when the account wants it.
TEST_P(AdvertisedAddress, ViaContactAndSdpNameTheAddressThePeerReaches) {
  const AdvertisedCase c = GetParam();
  const std::string host = c.expectMapped ? "203.0.113.9" : "127.0.0.1";
  const std::string hostPort = host + ":" + (c.expectMapped ? std::string("41000") : sip.sipGetLocalSIPPort());
  // A loaded machine may take a while over the STUN exchange and the
  // REGISTER that follows it: the binding is awaited, not sampled once.
  const std::vector<std::string> wanted{"sip:alice@" + hostPort};
  for (int i = 0; i < 100 && kamailio.contactsOf("alice") != wanted; ++i)
    std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(kamailio.contactsOf("alice"), wanted) << "the REGISTER's Contact";

  // bob: SIPp registered at kamailio, answering on the bound port.
  const std::string proxy = "127.0.0.1:" + std::to_string(kamailio.port());
  const uint16_t bobPort = qxtest::freeUdpPort();
  std::string error;
  ASSERT_TRUE(registration.start("register",
                                 {"-m", "1", "-s", "bob", "-au", "bob", "-ap", "secret2", "-key", "expires", "60",
                                  "-key", "contact_port", std::to_string(bobPort)},
                                 &error, proxy))
      << error;
  ASSERT_EQ(registration.status(), 0) << "bob did not register";
  ASSERT_TRUE(callee.start("callee_answer", {"-m", "1", "-s", "bob"}, &error, "", bobPort)) << error;

  void* call = sip.sipCreateCall(alice, "bob", true, false, false);
  ASSERT_NE(call, nullptr);
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CONNECTED, 1, 10000, call), 0) << "not connected";
  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
  EXPECT_EQ(callee.status(), 0) << "SIPp's script failed";

  const std::string log = callee.log("sipp.msg");
  const size_t at = log.find("INVITE sip:");
  ASSERT_NE(at, std::string::npos) << "SIPp logged no INVITE";
  const std::string invite = log.substr(at, log.find("-----", at) - at);
  SCOPED_TRACE(invite);
  // kamailio's Via on top, ours below it.
  const std::vector<std::string> vias = qxtest::logged::headersOf(invite, "Via");
  ASSERT_EQ(vias.size(), 2u);
  EXPECT_EQ(vias[1].rfind("SIP/2.0/UDP " + hostPort + ";", 0), 0u) << vias[1];
  EXPECT_EQ(qxtest::logged::headerOf(invite, "Contact"), "<sip:alice@" + hostPort + ">");
  const std::string dotted = std::regex_replace(host, std::regex("\\."), "\\.");
  EXPECT_TRUE(std::regex_search(invite, std::regex("\\no=\\S+ \\S+ \\S+ IN IP4 " + dotted + "\\r?\\n"))) << "o=";
  EXPECT_TRUE(std::regex_search(invite, std::regex("\\nc=IN IP4 " + dotted + "\\r?\\n"))) << "c=";
  if (c.expectMapped) {
    EXPECT_NE(invite.find("m=audio 41000 "), std::string::npos) << "the mapped media port";
  }
}

INSTANTIATE_TEST_SUITE_P(
    sipp, AdvertisedAddress,
    ::testing::Values(AdvertisedCase{"ExternalWantedNoneLearnt", true, false, false},
                      AdvertisedCase{"ExternalWantedStunLearnt", true, true, true},
                      AdvertisedCase{"LocalWantedStunLearnt", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
