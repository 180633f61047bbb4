/*
 * Checks SDP offer and answer handling by comparing printed text, matched codec rows and the
 * numbers left in the codec lists. A ranking string builds a CMediaData, a CSDPPacket works over
 * it, and printSDPAnswer both returns text and points the caller's audio and video pointers at
 * rows of those lists. Reading a peer's text writes into the shared rows (payload type, rank,
 * rate, packet time), so most cases start from a new Call. Order matters: text is built once and
 * then stored, and a packet that has printed an offer reads the next remote text as the answer to
 * it.
 */
#include "tesmar/sdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "shared/tests/trace_capture.h"
#include "tesmar/codec_state.h"

namespace tesmar {
namespace {

// Larger than 2147483647, so an id squeezed into a signed 32-bit number on its way to the o= line
// would show up in the exact-text tests.
constexpr int64_t kId = 3913000000;
const char* const kAddress = "192.0.2.10";

// The terminator follows the last line too, as in a real body. Callers also pass "\n" for bodies
// with bare line feeds and " | " to make a one-line label for failure messages.
std::string crlf(const std::vector<std::string>& lines, const char* end = "\r\n") {
  std::string out;
  for (const std::string& line : lines) out += line + end;
  return out;
}

// Splits at CRLF only, so a lone LF in our output would stay inside a line and fail the
// comparison. A final CRLF adds no empty entry: for "a\r\n" the first round stores "a" and moves
// to 3, which is the size, and the loop ends. Text after the last CRLF is kept as a line of its
// own.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// The lines of a text that start with prefix.
std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : splitLines(text)) {
    // Searching backwards from position 0 can match only at the very start, so this is a plain
    // prefix test.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The ids and the address repeat kId and kAddress as text and must be changed together with them.
// The c= line has to stay at index 4, because withSession overwrites it there.
const std::vector<std::string> kSessionPart = {
    "v=0", "o=- 3913000000 3913000000 IN IP4 192.0.2.10", "s=SIPCall", "i=VoIPCall", "c=IN IP4 192.0.2.10", "t=0 0"};

std::vector<std::string> withSession(std::vector<std::string> media, bool holdText = false) {
  std::vector<std::string> out = kSessionPart;
  if (holdText) out[4] = "c=IN IP4 0.0.0.0";
  out.insert(out.end(), media.begin(), media.end());
  return out;
}

// A peer's offer: session part with c=, then the given media lines.
std::string remoteOffer(const std::vector<std::string>& media, const char* address = "198.51.100.7",
                        const char* end = "\r\n") {
  // The o= address is fixed while the c= address follows the parameter, so a matched stream's
  // remoteAddress can be traced to the c= line.
  std::vector<std::string> lines = {"v=0", "o=peer 1 1 IN IP4 198.51.100.7", "s=-",
                                    std::string("c=IN IP4 ") + address, "t=0 0"};
  lines.insert(lines.end(), media.begin(), media.end());
  return crlf(lines, end);
}

// The peer names PCMA (8) before PCMU (0), the reverse of the "70 0" ranking used against it, so a
// test can tell whose order decided. There is no ptime or direction line here; both must come from
// our side in the answer.
const std::vector<std::string> kAudio8_0_101 = {"m=audio 40000 RTP/AVP 8 0 101", "a=rtpmap:8 PCMA/8000",
                                                "a=rtpmap:0 PCMU/8000", "a=rtpmap:101 telephone-event/8000",
                                                "a=fmtp:101 0-15"};

// A session's codec lists and one packet over them, with fixed ids.
struct Call {
  // Rankings hold the program's own codec ids, not RTP payload types: audio 70 is PCMU (type 0),
  // audio 0 is PCMA (type 8), and video 0 is H263 (type 34).
  explicit Call(const char* audioRanking, const char* videoRanking = "", uint16_t audioPort = 10000,
                uint16_t videoPort = 10002)
      : data(audioRanking, videoRanking), packet(&data, kAddress, audioPort, videoPort, kId, kId) {}

  // The answer to a peer's text, with both matches.
  std::string answer(const std::string& remote) {
    // The video pointer comes before the audio pointer in this call. Both are members, so a test
    // can preset them and then see whether the call wrote to them.
    const char* text = packet.printSDPAnswer(remote.c_str(), &video, &audio);
    // Null is turned into a readable word, since a std::string must not be made from a null
    // pointer. The text is copied, so it can be compared with what later calls return.
    return text == nullptr ? std::string("(null)") : std::string(text);
  }

  // Must stay declared before packet: members are initialised in declaration order and destroyed
  // in reverse, and packet works on this object through its address.
  CMediaData data;
  CSDPPacket packet;
  CMediaDescription* audio = nullptr;
  CMediaDescription* video = nullptr;
};

// Indices 6 and 9 are the direction lines of audio and video. The hold test overwrites them by
// position, so a line added above them shifts both.
const std::vector<std::string> kOfferMedia = {
    "m=audio 10000 RTP/AVP 0 8 101",
    "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:8 PCMA/8000",
    "a=rtpmap:101 telephone-event/8000",
    "a=fmtp:101 0-15",
    "a=ptime:20",
    "a=sendrecv",
    "m=video 10002 RTP/AVP 34",
    "a=rtpmap:34 H263/90000",
    "a=sendrecv",
};

TEST(SdpOffer, ExactTextsBuiltOnce) {
  // Has to exist before the offer is printed, or the traces counted below would not be caught.
  testing::TraceCapture traces;
  Call call("70 0", "0");
  const std::string offer = call.packet.printSDPOffer();
  EXPECT_EQ(offer, crlf(withSession(kOfferMedia)));
  EXPECT_EQ(call.packet.printSDPOffer(), offer);
  // Two calls but one trace: the second call returned the stored text instead of building it
  // again.
  EXPECT_EQ(traces.countNested("Copy attributes"), 1);

  CMediaData data("70 0", "0");
  CSDPPacket held(&data, kAddress, 10000, 10002, kId, kId);
  // The hold is set before the first printSDPOffer, because the text is built once and its
  // direction is settled then.
  held.setHold(true);
  std::vector<std::string> sendonly = kOfferMedia;
  sendonly[6] = sendonly[9] = "a=sendonly";
  // An offer made while held still returns the normal text.
  EXPECT_EQ(std::string(held.printSDPOffer()), crlf(withSession(sendonly)));
}

TEST(SdpOffer, SessionLineAndAddress) {
  CMediaData data("70", "");
  // The last two arguments differ here, which shows that the first becomes the session id of the
  // o= line and the second its version.
  CSDPPacket packet(&data, kAddress, 10000, 0, kId, 42);
  // Text from outside is plain text, never a format.
  packet.setConnectionAddress("%s%n%s");
  const std::vector<std::string> lines = splitLines(packet.printSDPOffer());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "o=- 3913000000 42 IN IP4 %s%n%s");
  EXPECT_EQ(lines[4], "c=IN IP4 %s%n%s");
  EXPECT_FALSE(packet.isHold());

  CSDPPacket other(&data, kAddress, 10000, 0, kId, kId);
  other.setConnectionAddress("0.0.0.0");  // hold, address kept
  EXPECT_TRUE(other.isHold());
  other.setConnectionAddress("198.51.100.1");
  EXPECT_FALSE(other.isHold());
  // An empty address and a null one are both accepted. Afterwards the c= line has nothing after
  // "IN IP4 ", so neither the earlier address nor kAddress comes back.
  other.setConnectionAddress("");
  other.setConnectionAddress(nullptr);
  EXPECT_EQ(splitLines(other.printSDPOffer())[4], "c=IN IP4 ");

  // With both ports 0 an offer is an empty string, not null, so the caller can still read it.
  // printSDPAnswer differs: it returns null in that case.
  CSDPPacket noPorts(&data, kAddress, 0, 0, kId, kId);
  EXPECT_STREQ(noPorts.printSDPOffer(), "");
}

TEST(SdpOffer, RankingDecidesTheLists) {
  // Each row gives the two rankings and the m= lines expected from them. An empty mLines means
  // that the offer has no media section at all.
  struct Case {
    const char* audio;
    const char* video;
    std::vector<std::string> mLines;
    size_t ptimeLines;  // only telephone-event has a ptime text
  };
  // The offer follows the ranking, with telephone-event (101) added once at the end. In the last
  // row 0 becomes 8, 12 becomes 4, 20 becomes 102, 21 becomes 2, and so on for eleven codecs. Ids
  // without a row, such as audio 71 or video 1 and 2, are dropped; a repeated video id is listed
  // twice. An empty audio ranking gives no section, not one with telephone events alone.
  const Case cases[] = {
      {"70 0 101", "", {"m=audio 10000 RTP/AVP 0 8 101"}, 1},
      {"71 70", "", {"m=audio 10000 RTP/AVP 0 101"}, 1},
      {"20", "", {"m=audio 10000 RTP/AVP 102 101"}, 1},
      {"24", "", {"m=audio 10000 RTP/AVP 102 101"}, 1},
      {"", "", {}, 0},
      {"", "0 0", {"m=video 10002 RTP/AVP 34 34"}, 0},
      {"70", "1 2", {"m=audio 10000 RTP/AVP 0 101"}, 1},
      {"0 12 20 21 22 23 30 50 60 70 80", "", {"m=audio 10000 RTP/AVP 8 4 102 2 103 104 3 97 11 0 18 101"}, 1},
  };
  for (const Case& c : cases) {
    Call call(c.audio, c.video);
    const std::string offer = call.packet.printSDPOffer();
    EXPECT_EQ(linesWith(offer, "m="), c.mLines) << c.audio << " / " << c.video;
    EXPECT_EQ(linesWith(offer, "a=ptime:").size(), c.ptimeLines) << c.audio;
  }
  // G726-40 sits on a dynamic number, so the offer needs the rtpmap line to name it; the fmtp line
  // adds its rate, 40000 bits per second.
  Call g726("20");
  const std::string offer = g726.packet.printSDPOffer();
  EXPECT_EQ(linesWith(offer, "a=fmtp:102"), std::vector<std::string>{"a=fmtp:102 bitrate=40000"});
  EXPECT_EQ(linesWith(offer, "a=rtpmap:102"), std::vector<std::string>{"a=rtpmap:102 G726-40/8000"});

  // A zero port leaves its medium out even with a list.
  Call audioOnly("70", "0", 10000, 0);
  EXPECT_EQ(linesWith(audioOnly.packet.printSDPOffer(), "m="), std::vector<std::string>{"m=audio 10000 RTP/AVP 0 101"});
}

// The payload types stand in the peer's order, 8 before 0, not in ours. The direction line is left
// off, and each test appends the one it expects as the last element.
const std::vector<std::string> kAnswerAudio = {
    "m=audio 10000 RTP/AVP 8 0 101",     "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000",
    "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15",      "a=ptime:20",
};

TEST(SdpAnswer, ExactTextAndSelection) {
  Call call("70 0");
  std::vector<std::string> expected = kAnswerAudio;
  expected.push_back("a=sendrecv");
  EXPECT_EQ(call.answer(remoteOffer(kAudio8_0_101)), crlf(withSession(expected)));
  ASSERT_NE(call.audio, nullptr);
  // The peer's order decides the codec: 8 comes first in its list, so PCMA (id 0) is chosen
  // although our ranking starts with PCMU.
  EXPECT_EQ(call.audio->kvCodecId, 0);
  EXPECT_EQ(call.audio->description, "PCMA (G.711 a)");
  EXPECT_EQ(call.audio->remoteAddress, "198.51.100.7");
  EXPECT_EQ(call.audio->remotePort, 40000);
  EXPECT_EQ(call.video, nullptr);
  // The list keeps our order while remoteRank records the codec's place in the peer's, counted
  // from 1. In "8 0 101" PCMA is 1 and PCMU is 2; a codec the peer did not name has -1.
  EXPECT_EQ(call.data.sAudioMediaList[0]->remoteRank, 2);  // PCMU
  EXPECT_EQ(call.data.sAudioMediaList[1]->remoteRank, 1);  // PCMA
  EXPECT_TRUE(call.packet.remoteRead());
  EXPECT_EQ(call.packet.remoteTelephoneEventPayloadType(), 101);

  // The same answer built on hold: both the c= line and the direction.
  Call held("70 0");
  // The hold is set through the address this time, and before the answer is built, so it reaches
  // the direction line as well as the c= line.
  held.packet.setConnectionAddress("0.0.0.0");
  expected.back() = "a=sendonly";
  EXPECT_EQ(held.answer(remoteOffer(kAudio8_0_101)), crlf(withSession(expected, true)));
  ASSERT_NE(held.audio, nullptr);
  EXPECT_EQ(held.audio->kvCodecId, 0);
}

TEST(SdpAnswer, StoredAnswerIsReturnedWithoutReadingAgain) {
  Call call("70 0", "0");
  // This first call reads the offer and stores the answer; the later calls on the same packet are
  // measured against it.
  const std::string first = call.answer(remoteOffer(kAudio8_0_101));
  ASSERT_NE(call.audio, nullptr);
  CMediaDescription* audio = call.audio;

  // Any non-null row that the first offer did not match will do as a marker. If a later call wrote
  // to the pointers, they would no longer hold it.
  CMediaDescription* untouched = call.data.sVideoMediaList[0].get();
  call.audio = call.video = untouched;
  // A different port and an added video section make a second reading visible: port 50000 would
  // replace 40000, and remote() would gain a video section.
  const std::string other = remoteOffer({"m=audio 50000 RTP/AVP 0", "m=video 50002 RTP/AVP 34"});
  EXPECT_EQ(call.answer(other), first);
  EXPECT_EQ(call.audio, untouched);
  EXPECT_EQ(call.video, untouched);
  EXPECT_EQ(audio->remotePort, 40000);
  EXPECT_EQ(call.packet.remote().find("video"), nullptr);

  // On hold the stored hold text comes back, with the direction it was built with.
  call.packet.setHold(true);
  // The audio lines still end in sendrecv because the answer was built before the hold; only the
  // c= line changes to 0.0.0.0. Releasing the hold brings back the first text exactly.
  std::vector<std::string> expected = kAnswerAudio;
  expected.push_back("a=sendrecv");
  EXPECT_EQ(call.answer(other), crlf(withSession(expected, true)));
  call.packet.setHold(false);
  EXPECT_EQ(call.answer(other), first);
}

// Offers whose streams we decline or leave alone; the answer holds one m=
// line per offered one, in the offer's order.
TEST(SdpAnswer, DeclinedStreams) {
  // Exactly 256 characters, a length that is refused as too long rather than parsed.
  const std::string longAddress(256, '1');
  struct Case {
    const char* name;
    const char* audioRanking;
    const char* videoRanking;
    uint16_t videoPort;
    std::string remote;
    std::vector<std::string> mLines;
    bool audioMatched;
    bool videoMatched;
  };
  // An accepted section carries our port and just the codecs both sides have; a declined one
  // carries port 0 and repeats the offered transport and formats, even those we lack. A stream is
  // declined when the peer's port, our port or our list is missing, when no voice codec is shared
  // (telephone events alone do not count), when the transport is not RTP/AVP, or when the address
  // is no IPv4 address. Of two audio sections the first is taken and the second declined.
  const Case cases[] = {
      {"only audio offered", "70 0", "0", 10002, remoteOffer(kAudio8_0_101),
       {"m=audio 10000 RTP/AVP 8 0 101"}, true, false},
      {"audio port 0", "70 0", "0", 10002,
       remoteOffer({"m=audio 0 RTP/AVP 8 0 101", "m=video 40002 RTP/AVP 34"}),
       {"m=audio 0 RTP/AVP 8 0 101", "m=video 10002 RTP/AVP 34"}, false, true},
      {"no local video list", "70 0", "", 10002, remoteOffer({"m=audio 40000 RTP/AVP 0", "m=video 40002 RTP/AVP 34"}),
       {"m=audio 10000 RTP/AVP 0", "m=video 0 RTP/AVP 34"}, true, false},
      {"no local video port", "70 0", "0", 0, remoteOffer({"m=audio 40000 RTP/AVP 0", "m=video 40002 RTP/AVP 34"}),
       {"m=audio 10000 RTP/AVP 0", "m=video 0 RTP/AVP 34"}, true, false},
      {"order kept", "70 0", "0", 10002, remoteOffer({"m=video 40002 RTP/AVP 34", "m=audio 40000 RTP/AVP 0"}),
       {"m=video 10002 RTP/AVP 34", "m=audio 10000 RTP/AVP 0"}, true, true},
      {"unknown medium", "70", "", 10002,
       remoteOffer({"m=audio 40000 RTP/AVP 0", "m=application 5060 UDP/BFCP *", "a=floorctrl:c-s"}),
       {"m=audio 10000 RTP/AVP 0", "m=application 0 UDP/BFCP *"}, true, false},
      {"no common codec", "70", "", 10002, remoteOffer({"m=audio 40000 RTP/AVP 9", "a=rtpmap:9 G722/8000"}),
       {"m=audio 0 RTP/AVP 9"}, false, false},
      {"only telephone-event in common", "70", "", 10002,
       remoteOffer({"m=audio 40000 RTP/AVP 9 101", "a=rtpmap:101 telephone-event/8000"}),
       {"m=audio 0 RTP/AVP 9 101"}, false, false},
      {"secure profile", "70", "", 10002, remoteOffer({"m=audio 40000 RTP/SAVP 0"}), {"m=audio 0 RTP/SAVP 0"}, false,
       false},
      {"host name", "70", "", 10002, remoteOffer({"m=audio 40000 RTP/AVP 0"}, "pbx.example.com"),
       {"m=audio 0 RTP/AVP 0"}, false, false},
      {"address too long", "70", "", 10002, remoteOffer({"m=audio 40000 RTP/AVP 0"}, longAddress.c_str()),
       {"m=audio 0 RTP/AVP 0"}, false, false},
      {"IPv6", "70", "", 10002, crlf({"v=0", "c=IN IP6 2001:db8::1", "m=audio 40000 RTP/AVP 0"}),
       {"m=audio 0 RTP/AVP 0"}, false, false},
      {"second audio section", "70", "", 10002,
       remoteOffer({"m=audio 40000 RTP/AVP 0", "m=audio 40004 RTP/AVP 0"}),
       {"m=audio 10000 RTP/AVP 0", "m=audio 0 RTP/AVP 0"}, true, false},
      {"no m= at all", "70", "0", 10002, remoteOffer({}), {}, false, false},
  };
  for (const Case& c : cases) {
    // New lists for each case, since reading an offer changes the rows and would carry over into
    // the next one.
    CMediaData data(c.audioRanking, c.videoRanking);
    CSDPPacket packet(&data, kAddress, 10000, c.videoPort, kId, kId);
    CMediaDescription* audio = nullptr;
    CMediaDescription* video = nullptr;
    const char* text = packet.printSDPAnswer(c.remote.c_str(), &video, &audio);
    // Even an answer that declines everything, or that has no m= line, is text to send back; null
    // would mean that no answer was made.
    ASSERT_NE(text, nullptr) << c.name;
    EXPECT_EQ(linesWith(text, "m="), c.mLines) << c.name;
    EXPECT_EQ(audio != nullptr, c.audioMatched) << c.name;
    EXPECT_EQ(video != nullptr, c.videoMatched) << c.name;
    // A declined stream carries no attribute lines: every a= line belongs
    // to an accepted section.
    const size_t accepted = (audio != nullptr ? 1u : 0u) + (video != nullptr ? 1u : 0u);
    // The prefix "a=send" covers both sendrecv and sendonly. An accepted section has exactly one
    // direction line, so the sum must equal the number of matched streams.
    EXPECT_EQ(linesWith(text, "a=send").size() + linesWith(text, "a=recv").size() +
                  linesWith(text, "a=inactive").size(),
              accepted)
        << c.name;
  }
}

TEST(SdpAnswer, RemoteAddressMustBeIPv4) {
  struct Case {
    std::string address;
    bool matched;
  };
  const Case cases[] = {
      {"203.0.113.255", true}, {"0.0.0.0", true},   {"256.1.1.1", false}, {"1.2.3", false},
      {"1.2.3.4.5", false},    {"01.1.1.1", false}, {"1..1.1", false},    {"1.2.3.4/127", false},
      {"1.2.3.4x", false},     {"-1.2.3.4", false}, {"1.2.3.", false},    {std::string(240, '1'), false},
  };
  for (const Case& c : cases) {
    Call call("70");
    call.answer(remoteOffer({"m=audio 40000 RTP/AVP 0"}, c.address.c_str()));
    EXPECT_EQ(call.audio != nullptr, c.matched) << c.address;
    // A refused address leaves the pointer null, so there is nothing to compare in those cases.
    if (call.audio != nullptr) {
      EXPECT_EQ(call.audio->remoteAddress, c.address);
    }
  }
}

TEST(SdpAnswer, InvalidAddressIsTraced) {
  // One capture spans three calls. Each of them fails for its own reason with its own message, so
  // every count is 1.
  testing::TraceCapture traces;
  Call call("70");
  call.answer(remoteOffer({"m=audio 40000 RTP/AVP 0"}, "pbx.example.com"));
  EXPECT_EQ(call.audio, nullptr);
  EXPECT_EQ(traces.countNested("Remote IP address 'pbx.example.com' is no IPv4 address"), 1);
  Call noAddress("70");
  // There is no c= line in the session part or in the section, which is traced differently from an
  // address that is present but unusable.
  noAddress.answer(crlf({"v=0", "m=audio 40000 RTP/AVP 0"}));
  EXPECT_EQ(noAddress.audio, nullptr);
  EXPECT_EQ(traces.countNested("Could not extract remote IP address"), 1);
  Call tooLong("70");
  tooLong.answer(remoteOffer({"m=audio 40000 RTP/AVP 0"}, std::string(256, '1').c_str()));
  EXPECT_EQ(tooLong.audio, nullptr);
  EXPECT_EQ(traces.countNested("Remote IP address too long (256 characters)"), 1);
}

TEST(SdpAnswer, DynamicPayloadTypesAreAdopted) {
  // The peer's telephone-event number is ours for this call.
  Call call("70 0");
  const std::string answer =
      call.answer(remoteOffer({"m=audio 40000 RTP/AVP 0 100", "a=rtpmap:100 telephone-event/8000",
                               "a=fmtp:100 0-16"}));
  EXPECT_EQ(linesWith(answer, "m="), std::vector<std::string>{"m=audio 10000 RTP/AVP 0 100"});
  EXPECT_EQ(linesWith(answer, "a=rtpmap:100"), std::vector<std::string>{"a=rtpmap:100 telephone-event/8000"});
  // The number is the peer's but the event range is ours: 0-15 is answered although 0-16 was
  // offered.
  EXPECT_EQ(linesWith(answer, "a=fmtp:100"), std::vector<std::string>{"a=fmtp:100 0-15"});
  // The row in the shared list now holds 100 as well. What we answer and what the peer's text
  // named therefore agree for this call.
  EXPECT_EQ(call.data.getTelephoneEventPayloadType(), 100);
  EXPECT_EQ(call.packet.remoteTelephoneEventPayloadType(), 100);
  ASSERT_NE(call.audio, nullptr);
  EXPECT_EQ(call.audio->kvCodecId, 70);

  struct Case {
    const char* name;
    std::vector<std::string> media;
    int speexPayloadType;
    bool speexSelected;
  };
  // Our SPEEX row starts at 97. A number is adopted when name and clock match, ignoring case and a
  // "/1" channel count, and when it lies from 96 to 127: 96 and 127 are taken, 95 is not. If the
  // peer lists SPEEX twice, the first in its m= line wins, so 98 beats 96. In the refused cases
  // the row stays at 97 and PCMU (0) is chosen.
  const Case cases[] = {
      {"96 itself", {"m=audio 40000 RTP/AVP 96 0", "a=rtpmap:96 speex/8000"}, 96, true},
      {"127", {"m=audio 40000 RTP/AVP 127", "a=rtpmap:127 SPEEX/8000/1"}, 127, true},
      {"other clock", {"m=audio 40000 RTP/AVP 96 0", "a=rtpmap:96 SPEEX/16000"}, 97, false},
      {"other name on our number", {"m=audio 40000 RTP/AVP 97 0", "a=rtpmap:97 iLBC/8000"}, 97, false},
      {"static range", {"m=audio 40000 RTP/AVP 95 0", "a=rtpmap:95 SPEEX/8000"}, 97, false},
      {"listed twice", {"m=audio 40000 RTP/AVP 98 96 0", "a=rtpmap:98 SPEEX/8000", "a=rtpmap:96 SPEEX/8000"}, 98, true},
  };
  for (const Case& c : cases) {
    // SPEEX (50) is ranked first, so it is element 0 of the list below whatever number it ends up
    // with.
    Call speex("50 70");
    speex.answer(remoteOffer(c.media));
    EXPECT_EQ(speex.data.sAudioMediaList[0]->payloadType, c.speexPayloadType) << c.name;
    ASSERT_NE(speex.audio, nullptr) << c.name;
    EXPECT_EQ(speex.audio->kvCodecId == 50, c.speexSelected) << c.name;
  }

  // Taking a number that another of our codecs holds moves that one, so
  // no number names two codecs.
  Call clash("50 70");
  // SPEEX holds 97 when the peer gives that number to telephone-event. The events take 97, and
  // SPEEX must move to another free dynamic number.
  const std::string text =
      clash.answer(remoteOffer({"m=audio 40000 RTP/AVP 97 0", "a=rtpmap:97 telephone-event/8000"}));
  EXPECT_EQ(linesWith(text, "m="), std::vector<std::string>{"m=audio 10000 RTP/AVP 97 0"});
  ASSERT_NE(clash.audio, nullptr);
  // Telephone-event stands first in the peer's list, yet PCMU is selected: events are answered but
  // are not chosen as the voice codec.
  EXPECT_EQ(clash.audio->kvCodecId, 70);
  EXPECT_EQ(clash.data.getTelephoneEventPayloadType(), 97);
  const int speexNow = clash.data.sAudioMediaList[0]->payloadType;
  // The new number itself is not fixed by the test; it just has to differ from 97 and stay within
  // 96 to 127.
  EXPECT_NE(speexNow, 97);
  EXPECT_GE(speexNow, 96);
  EXPECT_LE(speexNow, 127);
}

// Peers with wideband codecs offer telephone-event at several rates; ours
// count at 8000 Hz, so only that one is answered and sent on.
TEST(SdpAnswer, TelephoneEventAtOurClockRate) {
  struct Case {
    const char* name;
    std::vector<std::string> media;
    int eventType;  // answered and used; -1: none
  };
  // The rate decides, not the number or the position. In the third case the peer uses our default
  // 101 at 48000, so 101 is passed over and 102 becomes the event type. Without an 8000 entry the
  // call goes on with PCMU alone, and the type is -1.
  const Case cases[] = {
      {"8000 last", {"m=audio 40000 RTP/AVP 0 96 97 98", "a=rtpmap:96 telephone-event/48000",
                     "a=rtpmap:97 telephone-event/16000", "a=rtpmap:98 telephone-event/8000", "a=fmtp:98 0-16"}, 98},
      {"8000 first", {"m=audio 40000 RTP/AVP 0 100 110", "a=rtpmap:100 telephone-event/8000",
                      "a=rtpmap:110 telephone-event/48000"}, 100},
      {"our own number at another rate", {"m=audio 40000 RTP/AVP 0 101 102", "a=rtpmap:101 telephone-event/48000",
                                          "a=rtpmap:102 TELEPHONE-EVENT/8000"}, 102},
      {"no 8000", {"m=audio 40000 RTP/AVP 0 96 97", "a=rtpmap:96 telephone-event/48000",
                   "a=rtpmap:97 telephone-event/16000"}, -1},
  };
  for (const Case& c : cases) {
    Call call("70");
    const std::string answer = call.answer(remoteOffer(c.media));
    // This collects the rtpmap lines of all answered codecs, not just events. PCMU's comes first,
    // so back() is the event line when there is one, and a size of 1 means there is none.
    const std::vector<std::string> events = linesWith(answer, "a=rtpmap:");
    const std::string m = c.eventType < 0 ? "m=audio 10000 RTP/AVP 0"
                                          : "m=audio 10000 RTP/AVP 0 " + std::to_string(c.eventType);
    EXPECT_EQ(linesWith(answer, "m="), std::vector<std::string>{m}) << c.name;
    if (c.eventType >= 0) {
      EXPECT_EQ(events.back(), "a=rtpmap:" + std::to_string(c.eventType) + " telephone-event/8000") << c.name;
      EXPECT_EQ(call.data.getTelephoneEventPayloadType(), c.eventType) << c.name;
    } else {
      EXPECT_EQ(events.size(), 1u) << c.name;
    }
    EXPECT_EQ(call.packet.remoteTelephoneEventPayloadType(), c.eventType) << c.name;
    ASSERT_NE(call.audio, nullptr) << c.name;
    EXPECT_EQ(call.audio->kvCodecId, 70) << c.name;
  }

  // The answer to our offer may list the rates too.
  Call offered("70");
  // The returned text is not needed. Printing the offer is what makes the packet treat the
  // following text as an answer to it.
  offered.packet.printSDPOffer();
  offered.answer(remoteOffer({"m=audio 20000 RTP/AVP 0 101 100", "a=rtpmap:101 telephone-event/16000",
                              "a=rtpmap:100 telephone-event/8000"}));
  EXPECT_EQ(offered.packet.remoteTelephoneEventPayloadType(), 100);
}

// A session's lists outlive its packets: a new offer is judged on its own.
TEST(SdpAnswer, NewOfferOnTheSameLists) {
  CMediaData data("70 0 50", "0");
  CSDPPacket first(&data, kAddress, 10000, 10002, kId, kId);
  CMediaDescription* audio = nullptr;
  CMediaDescription* video = nullptr;
  // Leaves as many traces in the lists as it can: SPEEX moves to 96, three audio codecs get a
  // rank, and video is matched. The second offer below names PCMU alone.
  const std::string offer1 = remoteOffer({"m=audio 40000 RTP/AVP 8 0 96", "a=rtpmap:96 SPEEX/8000",
                                          "m=video 40002 RTP/AVP 34"});
  ASSERT_NE(first.printSDPAnswer(offer1.c_str(), &video, &audio), nullptr);
  // A second packet over the same data, because the first one has already stored its answer and
  // would return that again.
  CSDPPacket second(&data, kAddress, 10000, 10002, kId, kId + 1);
  const std::string offer2 = remoteOffer({"m=audio 40000 RTP/AVP 0"});
  const char* text = second.printSDPAnswer(offer2.c_str(), &video, &audio);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(linesWith(text, "m="), std::vector<std::string>{"m=audio 10000 RTP/AVP 0"});
  EXPECT_EQ(linesWith(text, "a=rtpmap:"), std::vector<std::string>{"a=rtpmap:0 PCMU/8000"});
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->kvCodecId, 70);
  // The pointer still held the row matched by the first offer, so the call has to clear it. The
  // video row's rank must likewise go back to -1.
  EXPECT_EQ(video, nullptr);
  EXPECT_EQ(data.sVideoMediaList[0]->remoteRank, -1);
}

// A static payload type needs no rtpmap line (RFC 3551): its number says
// the codec, in an offer and in the answer to ours. An rtpmap line, where
// there is one, says it instead. The reserved 2 and a number that is no
// codec of ours say nothing we take.
TEST(SdpAnswer, StaticTypesWithoutRtpmap) {
  // These are codec ids again: 30 is GSM (type 3), 10 G.722 (9), 80 G.729 (18), 81 G.728 (15), 12
  // G.723.1 (4), 21 G726-32 (2) and 60 the PCM row on type 11.
  const char* const kAll = "70 0 30 10 80 81 12 21 60";
  struct Case {
    const char* name;
    std::vector<std::string> audio;
    int kvCodecId;  // selected; -1: the stream is declined
    const char* answeredRtpmap;
  };
  // In "97 18 3 101" the peer calls 97 opus, which is not in our list, so 18 is the first usable
  // number and G.729 is chosen. A 3 renamed to PCMU matches nothing: the name rules out GSM, and 3
  // is not our number for PCMU. Our lists do contain types 2 and 11, but a bare 2 or 11 in an
  // offer does not select them.
  const Case cases[] = {
      {"GSM", {"m=audio 40000 RTP/AVP 3"}, 30, "a=rtpmap:3 GSM/8000"},
      {"G.722", {"m=audio 40000 RTP/AVP 9"}, 10, "a=rtpmap:9 G722/8000"},
      {"G.729", {"m=audio 40000 RTP/AVP 18"}, 80, "a=rtpmap:18 G729/8000"},
      {"G.728", {"m=audio 40000 RTP/AVP 15"}, 81, "a=rtpmap:15 G728/8000"},
      {"G.723.1", {"m=audio 40000 RTP/AVP 4"}, 12, "a=rtpmap:4 G723/8000"},
      {"the first we have, with events", {"m=audio 40000 RTP/AVP 97 18 3 101", "a=rtpmap:97 opus/48000/2",
                                          "a=rtpmap:101 telephone-event/8000"}, 80, "a=rtpmap:18 G729/8000"},
      {"2 is reserved", {"m=audio 40000 RTP/AVP 2"}, -1, nullptr},
      {"2 named G726-32", {"m=audio 40000 RTP/AVP 2", "a=rtpmap:2 G726-32/8000"}, 21, "a=rtpmap:2 G726-32/8000"},
      {"11 is L16 at 44100, not our PCM", {"m=audio 40000 RTP/AVP 11"}, -1, nullptr},
      {"an rtpmap line wins", {"m=audio 40000 RTP/AVP 3", "a=rtpmap:3 PCMU/8000"}, -1, nullptr},
      {"unassigned", {"m=audio 40000 RTP/AVP 20 35"}, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call(kAll);
    const std::string answer = call.answer(remoteOffer(c.audio));
    const std::vector<std::string> m = linesWith(answer, "m=audio");
    ASSERT_EQ(m.size(), 1u) << answer;
    if (c.kvCodecId < 0) {
      EXPECT_EQ(call.audio, nullptr) << answer;
      // The space after the 0 belongs to the prefix and ends the port field, so this holds only if
      // the port is exactly 0.
      EXPECT_EQ(m[0].rfind("m=audio 0 ", 0), 0u) << answer;
      continue;
    }
    ASSERT_NE(call.audio, nullptr) << answer;
    EXPECT_EQ(call.audio->kvCodecId, c.kvCodecId);
    // The answer keeps the peer's order without the codecs we lack, so the first rtpmap line
    // belongs to the selected codec.
    EXPECT_EQ(linesWith(answer, "a=rtpmap:").front(), c.answeredRtpmap) << answer;
  }

  // The answer to our offer may name a static type by its number alone.
  Call offered(kAll);
  offered.packet.printSDPOffer();
  offered.answer(remoteOffer({"m=audio 20000 RTP/AVP 3"}));
  ASSERT_NE(offered.audio, nullptr);
  EXPECT_EQ(offered.audio->kvCodecId, 30);

  // Video's static type as before.
  testing::TraceCapture traces;
  Call video("70", "0");
  // A bare 2 does not spoil the rest of the audio section: it is passed over, and PCMU after it is
  // still chosen.
  video.answer(remoteOffer({"m=audio 40000 RTP/AVP 2 0", "m=video 40002 RTP/AVP 34"}));
  EXPECT_EQ(traces.countNested("Ignoring strange pattern in codec offer list"), 1);
  ASSERT_NE(video.audio, nullptr);
  EXPECT_EQ(video.audio->kvCodecId, 70);
  ASSERT_NE(video.video, nullptr);
  EXPECT_EQ(video.video->remotePort, 40002);
}

TEST(SdpAnswer, SectionsAndLineEnds) {
  // Checks that lines stay with their section. Audio has its own c= line and overrides the session
  // address, while video has none and inherits it. Both sections list 97, but it is named SPEEX
  // only under video.
  const std::vector<std::string> media = {
      "m=audio 40000 RTP/AVP 97 0",
      "c=IN IP4 203.0.113.2",
      "a=ptime:40",
      "m=video 40002 RTP/AVP 34 97",
      "a=rtpmap:97 SPEEX/8000",  // video's, not audio's
      "a=ptime:20",
  };
  for (const char* end : {"\r\n", "\n"}) {
    Call call("50 70 0", "0");
    // Clears the row's own value, so the 20 found afterwards can have come only from the video
    // section's ptime line.
    call.data.sVideoMediaList[0]->packetTime = -1;
    const std::string answer = call.answer(remoteOffer(media, "198.51.100.7", end));
    EXPECT_EQ(linesWith(answer, "m="),
              (std::vector<std::string>{"m=audio 10000 RTP/AVP 0", "m=video 10002 RTP/AVP 34"}))
        << (end[0] == '\n' ? "LF" : "CRLF");
    ASSERT_NE(call.audio, nullptr);
    EXPECT_EQ(call.audio->kvCodecId, 70);
    EXPECT_EQ(call.audio->remoteAddress, "203.0.113.2");
    EXPECT_EQ(call.audio->packetTime, 40);
    ASSERT_NE(call.video, nullptr);
    EXPECT_EQ(call.video->remoteAddress, "198.51.100.7");
    EXPECT_EQ(call.video->packetTime, 20);
    // Without an rtpmap line in the audio section 97 means nothing, even though SPEEX sits on 97
    // in our list, so its row is left without a rank.
    EXPECT_EQ(call.data.sAudioMediaList[0]->remoteRank, -1);
  }
  // Without a=ptime the table's packet time stays.
  Call plain("0");
  plain.answer(remoteOffer({"m=audio 40000 RTP/AVP 8"}));
  ASSERT_NE(plain.audio, nullptr);
  EXPECT_EQ(plain.audio->packetTime, 20);
}

TEST(SdpPacketTime, AnnouncedAsSent) {
  // The ptime of an offer and of an answer is the length of the packets the
  // chosen codec's state cuts: what we announce is what we send.
  struct Case {
    const char* ranking;
    std::vector<std::string> remote;  // empty: our offer
    int ptime;                        // 0: no ptime line
  };
  const Case cases[] = {
      {"70 0", {}, 20},
      {"0 70", {}, 20},
      {"21", {}, 20},
      {"30", {}, 20},
      {"40", {}, 30},
      {"12", {}, 30},
      {"70 0", {"m=audio 40000 RTP/AVP 8 0 101", "a=rtpmap:101 telephone-event/8000"}, 20},
      // Without telephone events the answer names no packet time (20 ms
      // is G.711's own).
      {"70", {"m=audio 40000 RTP/AVP 0"}, 0},
  };
  for (const Case& c : cases) {
    Call call(c.ranking);
    // A codec without its library on this system is never offered.
    const CMediaDescription& first = *call.data.sAudioMediaList.at(0);
    // If the ranked codec has no row, the first element of the list is telephone-event, and there
    // is no voice codec whose frames could be compared.
    if (first.kvCodecId == CMediaDescription::kTelephoneEventId) continue;
    const std::string text =
        c.remote.empty() ? std::string(call.packet.printSDPOffer()) : call.answer(remoteOffer(c.remote));
    SCOPED_TRACE(std::string(c.ranking) + (c.remote.empty() ? " offer" : " answer"));
    if (c.ptime == 0) {
      EXPECT_TRUE(linesWith(text, "a=ptime:").empty());
      continue;
    }
    EXPECT_EQ(linesWith(text, "a=ptime:"), std::vector<std::string>{"a=ptime:" + std::to_string(c.ptime)});
    // For our own offer the codec is the first of our list, since no peer has chosen yet; for an
    // answer it is the row the call matched.
    CMediaDescription* sent = c.remote.empty() ? call.data.sAudioMediaList[0].get() : call.audio;
    ASSERT_NE(sent, nullptr);
    CCodecState* state = sent->createCodecState();
    ASSERT_NE(state, nullptr);
    // 8000 samples a second at 2 bytes each are 16 bytes per millisecond, so a 20 ms frame is 320
    // bytes and a 30 ms frame 480.
    EXPECT_EQ(state->frameSize() / 16, static_cast<size_t>(c.ptime)) << "bytes of 8 kHz 16-bit audio per ms: 16";
  }
  // The rows of 30 ms frames, whether or not their library is here.
  auto ilbc = createAudioDescription(40);
  // The rows are made directly rather than through a ranking, so no case is skipped here. The
  // packet length starts at the row's own 30 ms and follows packetTime once that is changed.
  EXPECT_EQ(sentPacketMs(*ilbc), 30);
  ilbc->packetTime = 20;  // the peer asked for 20 ms
  EXPECT_EQ(sentPacketMs(*ilbc), 20);
  EXPECT_EQ(sentPacketMs(*createAudioDescription(12)), 30);
  EXPECT_EQ(sentPacketMs(*createAudioDescription(70)), 20);
}

TEST(SdpAnswer, DirectionFollowsBothHolds) {
  struct Case {
    std::vector<std::string> session;  // lines before m=
    std::vector<std::string> media;    // lines after m=
    bool localHold;
    const char* direction;
    bool remoteHolds;
  };
  // The last three rows put the attribute in the session part. It then applies to the section,
  // unless the section has a direction line of its own, as with sendonly overridden by sendrecv.
  const Case cases[] = {
      {{}, {}, false, "a=sendrecv", false},
      {{}, {"a=sendrecv"}, false, "a=sendrecv", false},
      {{}, {"a=sendonly"}, false, "a=recvonly", true},
      {{}, {"c=IN IP4 0.0.0.0"}, false, "a=recvonly", true},
      {{}, {"a=inactive"}, false, "a=inactive", true},
      {{}, {"a=recvonly"}, false, "a=sendonly", false},
      {{}, {}, true, "a=sendonly", false},
      {{}, {"a=recvonly"}, true, "a=sendonly", false},
      {{}, {"a=sendonly"}, true, "a=inactive", true},
      {{}, {"a=inactive"}, true, "a=inactive", true},
      {{"a=sendonly"}, {}, false, "a=recvonly", true},
      {{"a=sendonly"}, {"a=sendrecv"}, false, "a=sendrecv", false},
      {{"c=IN IP4 0.0.0.0"}, {}, false, "a=recvonly", true},
  };
  for (const Case& c : cases) {
    // A case may add a second c= line after this one, and the later of the two then counts, as in
    // the last row.
    std::vector<std::string> lines = {"v=0", "c=IN IP4 198.51.100.7"};
    lines.insert(lines.end(), c.session.begin(), c.session.end());
    lines.push_back("m=audio 40000 RTP/AVP 0");
    lines.insert(lines.end(), c.media.begin(), c.media.end());
    Call call("70");
    // Must come before the answer: the direction is fixed when the text is built, and a later hold
    // would change just the c= line.
    call.packet.setHold(c.localHold);
    const std::string answer = call.answer(crlf(lines));
    const std::string label = crlf(lines, " | ") + (c.localHold ? " held" : "");
    // The direction is the last attribute of its section, and there is one section, so back()
    // finds it.
    EXPECT_EQ(linesWith(answer, "a=").back(), c.direction) << label;
    EXPECT_EQ(call.packet.remoteHolds("audio"), c.remoteHolds) << label;
    EXPECT_FALSE(call.packet.remoteHolds("video")) << label;
    EXPECT_NE(call.audio, nullptr) << label;
  }
}

TEST(SdpAnswer, ReadingTheAnswerToOurOffer) {
  Call call("70 0", "0");
  const std::string offer = call.packet.printSDPOffer();
  // Both pointers start out non-null, so the null expected for the video stream, which the peer
  // refused with port 0, has to be written by the call.
  call.audio = call.video = call.data.sAudioMediaList[0].get();
  const std::string answer = remoteOffer({"m=audio 20000 RTP/AVP 8 0 101", "a=rtpmap:101 telephone-event/8000",
                                          "a=ptime:20", "m=video 0 RTP/AVP 34"});
  // Null is the normal result here, since an answer needs no reply. Success shows in remoteRead()
  // and the matches, whereas refused text leaves remoteRead() false.
  EXPECT_EQ(call.packet.printSDPAnswer(answer.c_str(), &call.video, &call.audio), nullptr);
  ASSERT_NE(call.audio, nullptr);
  EXPECT_EQ(call.audio->kvCodecId, 0);  // the answer's first, not our first
  EXPECT_EQ(call.audio->remotePort, 20000);
  EXPECT_EQ(call.audio->remoteAddress, "198.51.100.7");
  EXPECT_EQ(call.video, nullptr);
  EXPECT_TRUE(call.packet.remoteRead());
  EXPECT_EQ(call.packet.remoteTelephoneEventPayloadType(), 101);
  // Reading the answer leaves the stored offer as it was, even though the shared rows have been
  // updated.
  EXPECT_EQ(call.packet.printSDPOffer(), offer);

  // The offer is answered: the next remote text is an offer to answer.
  const std::string reoffer = call.answer(remoteOffer({"m=audio 30000 RTP/AVP 0"}, "198.51.100.8"));
  EXPECT_EQ(linesWith(reoffer, "m="),
            (std::vector<std::string>{"m=audio 10000 RTP/AVP 0"}));
  ASSERT_NE(call.audio, nullptr);
  EXPECT_EQ(call.audio->kvCodecId, 70);
  EXPECT_EQ(call.audio->remoteAddress, "198.51.100.8");

  // A number we offered, named otherwise by the peer, is not our codec.
  Call renamed("50 0");
  renamed.packet.printSDPOffer();
  // 97 was offered as SPEEX but comes back as iLBC, so it is skipped and the next entry, 8,
  // selects PCMA.
  renamed.answer(remoteOffer({"m=audio 20000 RTP/AVP 97 8", "a=rtpmap:97 iLBC/8000"}));
  ASSERT_NE(renamed.audio, nullptr);
  EXPECT_EQ(renamed.audio->kvCodecId, 0);

  // An answer without an audio section gives no audio stream at all.
  Call missing("70 0", "0");
  missing.packet.printSDPOffer();
  // The peer left the audio section out, so audio ends null and there is no event type either,
  // while video is matched from its own section.
  EXPECT_EQ(missing.answer(remoteOffer({"m=video 20002 RTP/AVP 34"})), "(null)");
  EXPECT_EQ(missing.audio, nullptr);
  ASSERT_NE(missing.video, nullptr);
  EXPECT_EQ(missing.video->remotePort, 20002);
  EXPECT_EQ(missing.packet.remoteTelephoneEventPayloadType(), -1);
}

// G.722.1 carries its rate only in the fmtp text (RFC 5577): the answer
// takes the first offered rate we code, says it back, and the codec state
// made afterwards codes at it; other rates are not ours. Its clock is
// 16000; older copies of this program wrote 8000, which is taken too and
// said back so they keep their own count.
TEST(SdpG7221, TheOfferedRateIsTakenAndSaidBack) {
  struct Case {
    const char* name;
    std::vector<std::string> offer;
    int payloadType;    // answered, -1 for none
    int bitRate;        // the row's rate afterwards
    size_t frameBytes;  // what its codec state sends
    int clockRate;      // answered and counted in
  };
  // A frame covers 20 ms, so 24000 bits per second give 24000 / 50 / 8 = 60 bytes and 32000 give
  // 80. When an offer is refused for its rate or clock, the row keeps its own 32000 and 16000. An
  // offer without fmtp is taken at the row's rate. A rate we lack disqualifies just that entry: 96
  // at 48000 is skipped and 97 at 24000 is used.
  const Case cases[] = {
      {"24k",
       {"m=audio 40000 RTP/AVP 121 0", "a=rtpmap:121 G7221/16000", "a=fmtp:121 bitrate=24000"},
       121, 24000, 60, 16000},
      {"32k, name and spacing as peers write them",
       {"m=audio 40000 RTP/AVP 122", "a=rtpmap:122 g7221/16000", "a=fmtp:122 BitRate = 32000"},
       122, 32000, 80, 16000},
      {"48k skipped for 24k",
       {"m=audio 40000 RTP/AVP 96 97", "a=rtpmap:96 G7221/16000", "a=fmtp:96 bitrate=48000",
        "a=rtpmap:97 G7221/16000", "a=fmtp:97 bitrate=24000"},
       97, 24000, 60, 16000},
      {"only 16k", {"m=audio 40000 RTP/AVP 96", "a=rtpmap:96 G7221/16000", "a=fmtp:96 bitrate=16000"}, -1, 32000, 0,
       16000},
      {"no fmtp keeps ours", {"m=audio 40000 RTP/AVP 105", "a=rtpmap:105 G7221/16000"}, 105, 32000, 80, 16000},
      {"Annex C's 32000 clock is not ours", {"m=audio 40000 RTP/AVP 100", "a=rtpmap:100 G7221/32000",
                                             "a=fmtp:100 bitrate=48000"}, -1, 32000, 0, 16000},
      {"an older copy's offer at 8000",
       {"m=audio 40000 RTP/AVP 105 101", "a=rtpmap:105 G7221/8000", "a=fmtp:105 bitrate=32000",
        "a=rtpmap:101 telephone-event/8000", "a=fmtp:101 0-15"},
       105, 32000, 80, 8000},
      {"16000 before 8000", {"m=audio 40000 RTP/AVP 100 105", "a=rtpmap:100 G7221/16000", "a=fmtp:100 bitrate=24000",
                             "a=rtpmap:105 G7221/8000", "a=fmtp:105 bitrate=32000"}, 100, 24000, 60, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call("11");
    const std::string answer = call.answer(remoteOffer(c.offer));
    CMediaDescription* row = call.data.sAudioMediaList[0].get();
    ASSERT_EQ(row->kvCodecId, 11);
    // Checked before the refused cases leave the loop, so an offer that was turned down is also
    // shown not to have changed the row's rate.
    EXPECT_EQ(row->bitRate, c.bitRate);
    if (c.payloadType < 0) {
      EXPECT_EQ(call.audio, nullptr) << answer;
      EXPECT_EQ(linesWith(answer, "m=audio").at(0).rfind("m=audio 0 ", 0), 0u) << answer;
      continue;
    }
    ASSERT_EQ(call.audio, row) << answer;
    EXPECT_EQ(row->clockRate, c.clockRate);
    const std::string pt = std::to_string(c.payloadType);
    EXPECT_EQ(linesWith(answer, "a=rtpmap:" + pt),
              std::vector<std::string>{"a=rtpmap:" + pt + " G7221/" + std::to_string(c.clockRate)});
    EXPECT_EQ(linesWith(answer, "a=fmtp:" + pt),
              std::vector<std::string>{"a=fmtp:" + pt + " bitrate=" + std::to_string(c.bitRate)});
    // Made after the answer, because the codec state takes its rate from the row as the
    // negotiation left it.
    CCodecState* state = row->createCodecState();
    ASSERT_TRUE(state->isReady());
    // 320 bytes of silence are one 20 ms frame of 8 kHz 16-bit audio; the output buffer has room
    // for more than the 80 bytes of the higher rate.
    const std::vector<uint8_t> pcm(320, 0);
    uint8_t out[160];
    EXPECT_EQ(state->encode(pcm.data(), pcm.size(), out, sizeof out, c.payloadType), c.frameBytes);
  }

  // Our offer says 16000 and 32k; an answer at 24k is taken, one at 16k
  // is no codec; an answer at 8000 is an older copy's and taken at it.
  struct Answer {
    const char* rtpmap;
    const char* rate;
    int kvCodecId;
    int bitRate;
    int clockRate;
  };
  // PCMU stands behind 105 in each answer. The 16000 rate rules G.722.1 out, so the call falls to
  // PCMU (70) and the row keeps its offered 32000; the other two answers select id 11 and write
  // their rate and clock into the row.
  for (const Answer& a : {Answer{"G7221/16000", "24000", 11, 24000, 16000}, Answer{"G7221/16000", "16000", 70, 32000, 16000},
                          Answer{"G7221/8000", "32000", 11, 32000, 8000}}) {
    SCOPED_TRACE(std::string(a.rtpmap) + " " + a.rate);
    Call call("11 70");
    const std::string offer = call.packet.printSDPOffer();
    EXPECT_EQ(linesWith(offer, "a=rtpmap:105"), std::vector<std::string>{"a=rtpmap:105 G7221/16000"});
    EXPECT_EQ(linesWith(offer, "a=fmtp:105"), std::vector<std::string>{"a=fmtp:105 bitrate=32000"});
    call.answer(remoteOffer({"m=audio 20000 RTP/AVP 105 0", std::string("a=rtpmap:105 ") + a.rtpmap,
                             std::string("a=fmtp:105 bitrate=") + a.rate}));
    ASSERT_NE(call.audio, nullptr);
    EXPECT_EQ(call.audio->kvCodecId, a.kvCodecId);
    EXPECT_EQ(call.data.sAudioMediaList[0]->bitRate, a.bitRate);
    EXPECT_EQ(call.data.sAudioMediaList[0]->clockRate, a.clockRate);
  }
}

TEST(SdpG7221, FormatParameterLookup) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
  };
  // Names match as a whole and without regard to case, so "bitrates" does not answer for
  // "bitrate". Spaces around the equals sign and the value are dropped, and empty parts between
  // semicolons are skipped. A missing parameter and one without a value both give an empty string,
  // so a caller cannot tell them apart.
  for (const Case& c : {Case{"bitrate=24000", "bitrate", "24000"}, Case{"annexb=no; bitrate = 32000 ", "BITRATE", "32000"},
                        Case{"bitrates=1", "bitrate", ""}, Case{"", "bitrate", ""}, Case{"bitrate", "bitrate", ""},
                        Case{";;bitrate=1;", "bitrate", "1"}}) {
    EXPECT_EQ(formatParameter(c.text, c.name), c.value) << c.text;
  }
}

TEST(SdpAnswer, RefusedInputs) {
  testing::TraceCapture traces;
  // Serves just as a non-null address: a refused input must still clear the match pointers, so
  // that no caller goes on with a match from an earlier call.
  CMediaDescription sentinel;
  Call call("70 0");
  call.audio = call.video = &sentinel;
  EXPECT_EQ(call.packet.printSDPAnswer(nullptr, &call.video, &call.audio), nullptr);
  EXPECT_EQ(call.audio, nullptr);
  EXPECT_EQ(call.video, nullptr);
  call.audio = call.video = &sentinel;
  EXPECT_EQ(call.answer(""), "(null)");
  EXPECT_EQ(call.audio, nullptr);
  // The null text and the empty text share one message, so the two calls together count 2.
  EXPECT_EQ(traces.countNested("Error: szSDPOfferPacket is empty"), 2);

  Call noPorts("70 0", "0", 0, 0);
  noPorts.audio = &sentinel;
  // Both ports are 0, so even a valid offer is refused with null instead of being answered with
  // declined streams.
  EXPECT_EQ(noPorts.answer(remoteOffer(kAudio8_0_101)), "(null)");
  EXPECT_EQ(noPorts.audio, nullptr);
  EXPECT_EQ(traces.countNested("Error: No audio or video port"), 1);

  Call garbage("70 0");
  garbage.audio = &sentinel;
  // This text is no SDP body and is refused. The packet stays usable: a valid offer given to it
  // below is still answered.
  EXPECT_EQ(garbage.answer("hello world"), "(null)");
  EXPECT_EQ(garbage.audio, nullptr);
  EXPECT_FALSE(garbage.packet.remoteRead());
  EXPECT_EQ(garbage.packet.remoteTelephoneEventPayloadType(), -1);
  // Null matches are allowed.
  EXPECT_NE(garbage.packet.printSDPAnswer(remoteOffer(kAudio8_0_101).c_str(), nullptr, nullptr), nullptr);

  // Without codec lists nothing can match, but the offer is still readable. Unlike the missing
  // ports above, this gives an answer text with each stream declined.
  CSDPPacket noData(nullptr, kAddress, 10000, 10002, kId, kId);
  CMediaDescription* audio = &sentinel;
  CMediaDescription* video = &sentinel;
  const char* text = noData.printSDPAnswer(remoteOffer(kAudio8_0_101).c_str(), &video, &audio);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(linesWith(text, "m="), std::vector<std::string>{"m=audio 0 RTP/AVP 8 0 101"});
  EXPECT_EQ(audio, nullptr);
}

TEST(SdpParse, Sections) {
  SdpDescription sdp;
  // The session part sets an address and recvonly as defaults; audio inherits both and video
  // replaces both. The last two m= lines are incomplete, and the rtpmap line for 97 has no clock
  // rate.
  ASSERT_TRUE(parseSdp(crlf({"v=0", "c=IN IP4 198.51.100.7", "a=recvonly", "m=audio 5000/2 RTP/AVP 0  96 x 200",
                             "a=rtpmap:96 opus/48000/2", "a=rtpmap:97 nothing", "a=fmtp:96 minptime=10; useinbandfec=1",
                             "a=ptime:20.5", "m=video 0 RTP/AVP 34", "c=IN IP4 203.0.113.9", "a=inactive", "m=audio",
                             "m=text 9"}),
                       &sdp));
  // Incomplete m= lines still become sections, with port 0. An answer needs one m= line for each
  // offered one, so none may be dropped here.
  ASSERT_EQ(sdp.media.size(), 4u);
  const SdpMedia& audio = sdp.media[0];
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(audio.port, 5000);
  EXPECT_EQ(audio.proto, "RTP/AVP");
  // The formats text is kept as received, double space and unknown words included, so that a
  // declined section can repeat it. payloadTypes holds only usable numbers: "x" is not a number
  // and 200 is above 127.
  EXPECT_EQ(audio.formats, "0  96 x 200");
  EXPECT_EQ(audio.payloadTypes, (std::vector<int>{0, 96}));
  ASSERT_EQ(audio.rtpmaps.size(), 1u);
  ASSERT_NE(audio.rtpmapOf(96), nullptr);
  EXPECT_EQ(audio.rtpmapOf(96)->encodingName, "opus");
  EXPECT_EQ(audio.rtpmapOf(96)->clockRate, 48000);
  EXPECT_EQ(audio.rtpmapOf(97), nullptr);
  EXPECT_EQ(audio.fmtps.at(96), "minptime=10; useinbandfec=1");
  // The fraction of "20.5" is cut off.
  EXPECT_EQ(audio.ptime, 20);
  EXPECT_EQ(audio.connection, "198.51.100.7");
  EXPECT_EQ(audio.direction, SdpDirection::RecvOnly);
  // A recvonly peer still listens, so this is no hold; inactive on the video section below is one.
  EXPECT_FALSE(audio.isHeld());
  const SdpMedia& video = sdp.media[1];
  EXPECT_EQ(video.port, 0);
  EXPECT_EQ(video.connection, "203.0.113.9");
  EXPECT_EQ(video.direction, SdpDirection::Inactive);
  EXPECT_TRUE(video.isHeld());
  EXPECT_EQ(sdp.media[2].port, 0);  // no port
  EXPECT_EQ(sdp.media[3].port, 0);  // no transport
  // Two sections are named audio, and find returns the first of them.
  EXPECT_EQ(sdp.find("audio"), &sdp.media[0]);
  EXPECT_EQ(sdp.find("image"), nullptr);

  EXPECT_FALSE(parseSdp("", &sdp));
  // A body has to begin with its v= line; a media line alone is not accepted, however well formed.
  EXPECT_FALSE(parseSdp("m=audio 5000 RTP/AVP 0\r\n", &sdp));
}

// Bodies that are broken in many ways: nothing may crash, and an answer is
// either null or a body that starts as ours does.
TEST(SdpAnswer, MalformedBodies) {
  // A thousand audio sections with ports 0 to 999. The first is declined for its port, and at most
  // one of the others may be accepted.
  std::string many = "v=0\r\nc=IN IP4 198.51.100.7\r\n";
  for (int i = 0; i < 1000; ++i) many += "m=audio " + std::to_string(i) + " RTP/AVP 0 8 101\r\n";
  const std::string huge(100000, 'a');
  // Besides sheer length, the bodies hold numbers beyond their type's range (port 99999, a
  // twenty-digit payload type), empty fields, stray line ends and format specifiers. Each starts
  // with a v= line, so each gets an answer, even where no section is usable.
  const std::vector<std::string> bodies = {
      many,
      "v=0\r\nc=IN IP4 198.51.100.7\r\nm=audio 40000 RTP/AVP 0\r\na=" + huge + "\r\n",
      "v=0\r\nc=IN IP4 " + huge + "\r\nm=audio 40000 RTP/AVP 0\r\n",
      "v=0\r\nm=audio " + huge + "\r\n",
      "v=0\r\nm=audio\r\nm=\r\nm=video x\r\nc=\r\nc=IN\r\na=rtpmap:\r\na=rtpmap:0\r\na=rtpmap:0 PCMU\r\n",
      "v=0\r\nc=IN IP4 198.51.100.7\r\nm=audio 40000 RTP/AVP 96\r\na=rtpmap:96 PCMU/\r\na=rtpmap:96 /8000\r\n",
      "v=0\r\nc=IN IP4 198.51.100.7\r\nm=audio 99999 RTP/AVP 99999999999999999999 -1 0\r\na=ptime:99999999999\r\n",
      "v=0\r\nc=IN IP4 1.2.3.4.5\r\nm=audio 40000 RTP/AVP 0\r\n",
      "v=0\r\nc=IN IP4 256.1.1.1\r\nm=audio 40000 RTP/AVP 0\r\n",
      "v=0\r\nc=IN IP4 01.1.1.1\r\nm=audio 40000 RTP/AVP 0\r\n",
      "v=0\r\nc=IN IP4 1..1.1\r\nm=audio 40000 RTP/AVP 0\r\n",
      "v=0\r\r\r\n\n\n\r\nm=audio 1 RTP/AVP %s%n\r\n",
      "v=\r\n=\r\na\r\n=v\r\n\r\n",
  };
  for (const std::string& body : bodies) {
    Call call("0 12 20 21 22 23 30 50 60 70 80", "0 0");
    const std::string answer = call.answer(body);
    // The label is cut to 80 characters, because some of these bodies are 100000 characters long.
    EXPECT_EQ(answer.rfind("v=0\r\n", 0), 0u) << body.substr(0, 80);
  }

  // With a fixed seed this generator yields the same sequence on every platform, so a failing
  // round can be repeated.
  std::mt19937 random(20261213);
  const std::vector<std::string> pieces = {"v=0", "m=audio ", "m=video ", "c=IN IP4 ", "a=rtpmap:", "a=fmtp:",
                                           "a=ptime:", "a=sendonly", "RTP/AVP ", "0", "8", "34", "96", "101", "127",
                                           "/", "8000", " ", "\r\n", "\n", "\r", "198.51.100.7", "0.0.0.0",
                                           "telephone-event", "PCMA", "SPEEX", "H263/90000", "%s", "x", "=", ":"};
  for (int round = 0; round < 2000; ++round) {
    std::string body;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      if (random() % 8 == 0) {
        // Gives byte values 1 to 255 and never 0, which would end the body early once it is passed
        // on as a C string.
        body += static_cast<char>(1 + random() % 255);
      } else {
        body += pieces[random() % pieces.size()];
      }
    }
    Call call("70 0 50", "0");
    // In odd rounds the body is read as the answer to our offer, in even rounds as an offer, so
    // both reading paths meet the same kind of damage.
    if (round % 2 == 1) call.packet.printSDPOffer();
    call.answer(body);
    call.answer(body);  // stored text or a fresh read, either way sound
    // Adopted numbers never make two of our codecs share one.
    std::vector<int> seen;
    // The pieces can form rtpmap lines that give 96, 127 or another number to SPEEX or
    // telephone-event, so adoption and the moving of clashing codecs do occur here. Whatever the
    // body said, each payload type may appear once in the list.
    for (const auto& media : call.data.sAudioMediaList) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), media->payloadType), 0) << body;
      seen.push_back(media->payloadType);
    }
  }
}

}  // namespace
}  // namespace tesmar
