#pragma once
// Whether a peer's SDP can give a call audio, decided before the call
// rings: a text that is no valid SDP is refused with 400, a valid one with
// no audio we could take with 488 and a Warning code (RFC 3261 20.43)
// naming why. Our own answer is checked the same way before it goes out,
// so a call is never answered 200 without audio.
#include <string>
#include <string_view>

namespace halvek {

struct SdpVerdict {
  int code = 0;        // 0: usable; 400 or 488
  int warning = 0;     // the Warning code of a 488
  std::string reason;  // the answer's reason phrase (400) or warning text (488)

  bool usable() const { return code == 0; }
};

// Checks an offer (or an answer the peer sent): v=0 first, every line
// "x=value", c= lines "IN IP4|IP6 address", m= lines "media port proto
// format..." with numeric RTP/AVP formats. Usable when one audio stream
// has a port, RTP/AVP and an IPv4 address.
SdpVerdict checkSdpOffer(std::string_view sdp);

// Our answer: every m= line has a medium, a port, a transport and at
// least one format, and one audio stream is not declined.
SdpVerdict checkOwnAnswer(std::string_view sdp);

// What a caller's INVITE gets before anything answers it, from its offer
// and our answer to that offer as the media library makes it (null when
// it could make none): 488 when there is an offer and our answer has no
// audio in it, so the call is refused before it rings. Without an offer,
// or without an answer (no media port yet), nothing is decided here: the
// answer made when the call is taken decides then.
SdpVerdict checkBeforeRinging(std::string_view offer, const char* ourAnswer);

// Whether a peer's SDP holds our call. Hold is a property of each stream
// (RFC 3264 5.1, 8.4): a stream is held when it is sendonly or inactive or
// its connection address is 0.0.0.0, each read from the stream's own lines
// with the session's as the default. A declined stream (port 0) is no part
// of the call. The call is held when its audio is: the first audio stream
// with a port decides, whatever its video does (a voice call goes on
// beside a held or disabled picture; a held voice is a held call beside a
// running one). A text that is no valid SDP, or has no audio stream, holds
// nothing.
bool holdsOurAudio(std::string_view sdp);

// The Warning header value of a 488: `code agent "text"`.
std::string warningValue(const SdpVerdict& verdict, const std::string& agent);

}  // namespace halvek
