// Whether a peer's SDP holds our call, read per stream; whether a caller's
// offer is refused before anything rings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvek/sdp_offer_check.h"

namespace halvek {
namespace {

std::string sdp(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

TEST(SdpHold, TheCallIsHeldWhenItsAudioIs) {
  const std::string head = "v=0\r\no=peer 1 2 IN IP4 192.0.2.5\r\ns=-\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // after v=, o= and s=
    bool held;
  };
  const std::string audio = "m=audio 40000 RTP/AVP 0 101";
  const Case cases[] = {
      {"sendrecv", {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=sendrecv"}, false},
      {"no direction at all", {"c=IN IP4 192.0.2.5", "t=0 0", audio}, false},
      {"sendonly", {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=sendonly"}, true},
      {"inactive", {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=inactive"}, true},
      {"recvonly: the peer only listens", {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=recvonly"}, false},
      {"session c=0.0.0.0", {"c=IN IP4 0.0.0.0", "t=0 0", audio}, true},
      {"media c=0.0.0.0", {"c=IN IP4 192.0.2.5", "t=0 0", audio, "c=IN IP4 0.0.0.0"}, true},
      {"media address over session 0.0.0.0", {"c=IN IP4 0.0.0.0", "t=0 0", audio, "c=IN IP4 192.0.2.5"}, false},
      {"session sendonly", {"c=IN IP4 192.0.2.5", "t=0 0", "a=sendonly", audio}, true},
      {"session inactive", {"c=IN IP4 192.0.2.5", "t=0 0", "a=inactive", audio}, true},
      {"media sendrecv over session sendonly", {"c=IN IP4 192.0.2.5", "t=0 0", "a=sendonly", audio, "a=sendrecv"},
       false},
      {"media sendonly over session sendrecv", {"c=IN IP4 192.0.2.5", "t=0 0", "a=sendrecv", audio, "a=sendonly"},
       true},
      // linphone's resume: its disabled video is no hold of the call.
      {"audio beside a disabled video",
       {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=sendrecv", "m=video 0 RTP/AVP 96", "a=inactive"}, false},
      {"audio beside an inactive video",
       {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=sendrecv", "m=video 40002 RTP/AVP 34", "a=inactive"}, false},
      {"audio beside a held video (c=0.0.0.0)",
       {"c=IN IP4 192.0.2.5", "t=0 0", audio, "m=video 40002 RTP/AVP 34", "c=IN IP4 0.0.0.0"}, false},
      {"held audio beside a running video",
       {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=sendonly", "m=video 40002 RTP/AVP 34", "a=sendrecv"}, true},
      {"video first, audio held", {"c=IN IP4 192.0.2.5", "t=0 0", "m=video 40002 RTP/AVP 34", audio, "a=inactive"},
       true},
      {"a declined audio stream is no stream",
       {"c=IN IP4 192.0.2.5", "t=0 0", "m=audio 0 RTP/AVP 0", "a=inactive", audio}, false},
      {"only a declined audio stream", {"c=IN IP4 192.0.2.5", "t=0 0", "m=audio 0 RTP/AVP 0", "a=inactive"}, false},
      {"no audio at all", {"c=IN IP4 192.0.2.5", "t=0 0", "m=video 40002 RTP/AVP 34", "a=sendonly"}, false},
      {"a word that only contains a direction", {"c=IN IP4 192.0.2.5", "t=0 0", audio, "a=x-sendonly"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holdsOurAudio(head + sdp(c.lines)), c.held) << c.what;
  }
  // Bare LF line ends read the same.
  EXPECT_TRUE(
      holdsOurAudio("v=0\no=p 1 1 IN IP4 192.0.2.5\ns=-\nc=IN IP4 192.0.2.5\nt=0 0\n" + audio + "\na=sendonly\n"));
  // A text that is no SDP holds nothing, whatever it contains.
  EXPECT_FALSE(holdsOurAudio("a=sendonly\r\nc=IN IP4 0.0.0.0\r\n"));
  EXPECT_FALSE(holdsOurAudio(""));
}

// An INVITE is refused before it rings when it offers something and our
// answer to it would carry no audio; without an offer or an answer the
// answer made as the call is taken decides.
TEST(SdpBeforeRinging, RefusedWhenOurAnswerHasNoAudio) {
  const std::string offer = "v=0\r\no=peer 1 1 IN IP4 192.0.2.5\r\ns=-\r\nc=IN IP4 192.0.2.5\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2\r\n";
  const std::string head = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=SIPCall\r\ni=VoIPCall\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  struct Case {
    const char* what;
    std::string offer;
    const char* answer;  // null: none could be made
    int code;
    int warning;
  };
  const std::string declined = head + "m=audio 0 RTP/AVP 96\r\n";
  const std::string videoOnly = head + "m=audio 0 RTP/AVP 96\r\nm=video 10002 RTP/AVP 34\r\na=sendrecv\r\n";
  const std::string taken = head + "m=audio 10000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\na=sendrecv\r\n";
  const Case cases[] = {
      {"audio declined", offer, declined.c_str(), 488, 305},
      {"video only", offer, videoOnly.c_str(), 488, 305},
      {"no session at all", offer, head.c_str(), 488, 305},
      {"audio taken", offer, taken.c_str(), 0, 0},
      {"no answer could be made", offer, nullptr, 0, 0},
      {"an empty answer", offer, "", 0, 0},
      {"no offer: we offer in the 200", "", declined.c_str(), 0, 0},
  };
  for (const Case& c : cases) {
    const SdpVerdict verdict = checkBeforeRinging(c.offer, c.answer);
    EXPECT_EQ(verdict.code, c.code) << c.what;
    EXPECT_EQ(verdict.warning, c.warning) << c.what;
    if (c.code == 488) {
      EXPECT_EQ(warningValue(verdict, "192.0.2.9:5060"), "305 192.0.2.9:5060 \"Incompatible media format\"") << c.what;
    }
  }
}

}  // namespace
}  // namespace halvek
