/*
 * Parses a peer's SDP body into media sections and writes local offers and answers from the codec
 * descriptions in CMediaData. parseSdp fills an SdpDescription line by line; printSDPAnswer keeps
 * it in m_remote and, depending on m_offerMade, passes control to readAnswer or buildAnswer. An
 * answer needs patchPayLoadTypes to run first, because it sets the ranks and payload types that
 * sectionList, findFirstMatch and createSessionDesc then use. Matches are pointers to the shared
 * descriptions, which are changed in place. The finished texts are stored in the packet, and later
 * calls return them without rebuilding.
 */
#include "tesmar/sdp.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "shared/traces.h"

namespace tesmar {

namespace {

constexpr const char* kCrLf = "\r\n";
constexpr size_t kMaxRemoteAddress = 255;

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 127 may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A word together with its offset in the source text, so that a caller can take the rest of a line
// from that word on with its inner spacing intact.
struct Token {
  size_t start;
  std::string text;
};

std::vector<Token> tokens(const std::string& text) {
  std::vector<Token> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isBlank(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !isBlank(text[end])) ++end;
    // Only an empty run at the end of the text fails this test, so trailing blanks add no token
    // and a blank text gives an empty list.
    if (end > at) out.push_back({at, text.substr(at, end - at)});
    at = end;
  }
  return out;
}

std::string trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A decimal number made of digits only, at most max; -1 otherwise.
long readNumber(const std::string& text, long max) {
  // The limit counts characters, so leading zeros use it up too: "00000000080" has 11 and is
  // refused although its value is small.
  if (text.empty() || text.size() > 10) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= max ? value : -1;
}

// The leading digits of a text as a number (0 without any), so that
// "20.5" or "30 " still read; capped to stay far from overflow.
long leadingNumber(const std::string& text) {
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Too large a value gives 0 rather than the cap, so callers that test for a positive number
    // treat it like a missing one.
    if (value > 1000000) return 0;
  }
  return value;
}

// Four decimal parts of at most 255 each, without leading zeros (which
// inet_pton would refuse).
bool isDottedIPv4(const std::string& text) {
  // Each round reads one part and the dot after it. In "1.2.3." the last dot moves at to the end
  // of the text, so the next round finds no digits and returns false; in "1.2.3.4.5" the dot after
  // the fourth part ends it.
  int parts = 0;
  size_t at = 0;
  while (true) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const size_t digits = end - at;
    // At most three digits get past this line, so std::stoi below can neither throw nor overflow.
    // A single "0" is accepted, "01" is not.
    if (digits == 0 || digits > 3 || (digits > 1 && text[at] == '0')) return false;
    if (std::stoi(text.substr(at, digits)) > 255) return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    if (text[end] != '.' || parts == 4) return false;
    at = end + 1;
  }
}

// The comparison is case-sensitive. On false *out is left unset, so callers may read it only after
// true.
bool directionOf(const std::string& attribute, SdpDirection* out) {
  if (attribute == "sendrecv") {
    *out = SdpDirection::SendRecv;
  } else if (attribute == "sendonly") {
    *out = SdpDirection::SendOnly;
  } else if (attribute == "recvonly") {
    *out = SdpDirection::RecvOnly;
  } else if (attribute == "inactive") {
    *out = SdpDirection::Inactive;
  } else {
    return false;
  }
  return true;
}

// Fills a fresh section from the text after "m=". For "audio 49170/2 RTP/AVP 0 8 101" the port is
// 49170, formats is "0 8 101" and payloadTypes is {0, 8, 101}. A short line leaves the remaining
// fields at their defaults.
void parseMediaLine(const std::string& value, SdpMedia* media) {
  const std::vector<Token> parts = tokens(value);
  if (!parts.empty()) media->media = parts[0].text;
  if (parts.size() > 1) {
    // "port/count": only the port matters for one stream.
    const std::string port = parts[1].text.substr(0, parts[1].text.find('/'));
    // A port that is no number or is above 65535 becomes 0, which the rest of the code takes as a
    // declined stream.
    const long number = readNumber(port, 65535);
    media->port = number < 0 ? 0 : static_cast<uint16_t>(number);
  }
  // Without a transport the line cannot name a stream we could take.
  if (parts.size() < 3) media->port = 0;
  if (parts.size() > 2) media->proto = parts[2].text;
  if (parts.size() > 3) media->formats = trimmed(value.substr(parts[3].start));
  for (size_t i = 3; i < parts.size(); ++i) {
    // Formats that are no number from 0 to 127 are skipped here but stay in formats, so a declined
    // section can still repeat them as the peer wrote them.
    const long pt = readNumber(parts[i].text, 127);
    if (pt >= 0) media->payloadTypes.push_back(static_cast<int>(pt));
  }
}

// "PT name/clock[/channels]"; false when a part is missing.
bool parseRtpMap(const std::string& value, SdpRtpMap* out) {
  const std::vector<Token> parts = tokens(value);
  if (parts.size() < 2) return false;
  const long pt = readNumber(parts[0].text, 127);
  const std::string& encoding = parts[1].text;
  const size_t slash = encoding.find('/');
  if (pt < 0 || slash == std::string::npos || slash == 0) return false;
  const size_t clockEnd = encoding.find('/', slash + 1);
  // For "97 opus/48000/2" slash is 4 and clockEnd is 10, so five characters, "48000", are read.
  // Without a channel count the clock runs to the end of the token; the channels themselves are
  // not kept.
  const long clock = readNumber(encoding.substr(slash + 1, clockEnd == std::string::npos ? std::string::npos
                                                                                      : clockEnd - slash - 1),
                                10000000);
  // Covers both the -1 of an unreadable clock and a literal 0. *out is written only after this
  // test, so a refused line leaves it as it was.
  if (clock <= 0) return false;
  out->payloadType = static_cast<int>(pt);
  out->encodingName = encoding.substr(0, slash);
  out->clockRate = static_cast<int>(clock);
  return true;
}

}  // namespace

// The first line wins when a payload type is mapped twice. The pointer refers into rtpmaps and
// becomes invalid when that vector grows or the section is destroyed.
const SdpRtpMap* SdpMedia::rtpmapOf(int pt) const {
  for (const SdpRtpMap& map : rtpmaps) {
    if (map.payloadType == pt) return &map;
  }
  return nullptr;
}

// The direction is seen from the peer: its sendonly means it does not want our media. Connection
// and direction already include the session-level values once parseSdp has finished.
bool SdpMedia::isHeld() const {
  return connection == "0.0.0.0" || direction == SdpDirection::SendOnly || direction == SdpDirection::Inactive;
}

const SdpMedia* SdpDescription::find(const std::string& medium) const {
  for (const SdpMedia& m : media) {
    if (m.media == medium) return &m;
  }
  return nullptr;
}

bool SdpDescription::holds(const std::string& medium) const {
  const SdpMedia* section = find(medium);
  return section != nullptr && section->port != 0 && section->isHeld();
}

// Walks the numbers of the m= line and not the rtpmap lines, so a mapping whose number the m= line
// does not list is ignored, and the peer's order decides between several hits.
int SdpDescription::telephoneEventPayloadType(int clock) const {
  const SdpMedia* audio = find("audio");
  if (audio == nullptr || audio->port == 0) return -1;
  for (int pt : audio->payloadTypes) {
    const SdpRtpMap* map = audio->rtpmapOf(pt);
    if (map != nullptr && map->clockRate == clock && equalsNoCase(map->encodingName, "telephone-event")) return pt;
  }
  return -1;
}

bool parseSdp(const std::string& text, SdpDescription* out) {
  *out = SdpDescription();
  bool sawVersion = false;
  // Grows in step with out->media, one entry per m= line. The flag is needed because SendRecv is
  // also the default: without it, an explicit a=sendrecv under a session-wide a=sendonly would be
  // overwritten in the last loop.
  std::vector<bool> directionGiven;  // per section: an own direction line
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // When the last line has no newline, end is text.size(), so at passes the end and the loop
    // stops.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string value = line.substr(2);
    // Looked up again for each line, since an m= line adds to the vector and may move its
    // elements. Null means that no m= line has come yet and the line belongs to the session.
    SdpMedia* section = out->media.empty() ? nullptr : &out->media.back();
    switch (line[0]) {
      case 'v':
        sawVersion = true;
        break;
      case 'c': {
        // "IN IP4 address"; other address types keep their address and
        // fail the IPv4 check later.
        const std::vector<Token> parts = tokens(value);
        // The break leaves the switch, not the loop: a malformed c= line is dropped and any
        // earlier address stays.
        if (parts.size() < 3 || parts[0].text != "IN") break;
        (section != nullptr ? section->connection : out->connection) = parts[2].text;
        break;
      }
      case 'm':
        out->media.emplace_back();
        directionGiven.push_back(false);
        parseMediaLine(value, &out->media.back());
        break;
      case 'a': {
        const size_t colon = value.find(':');
        const std::string name = value.substr(0, colon);
        const std::string rest = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        SdpDirection direction;
        if (directionOf(name, &direction)) {
          if (section != nullptr) {
            section->direction = direction;
            directionGiven.back() = true;
          } else {
            out->direction = direction;
          }
        } else if (section == nullptr) {
          // Codec attributes belong to a section.
        } else if (name == "rtpmap") {
          SdpRtpMap map;
          if (parseRtpMap(rest, &map)) section->rtpmaps.push_back(map);
        } else if (name == "fmtp") {
          const std::vector<Token> parts = tokens(rest);
          const long pt = parts.empty() ? -1 : readNumber(parts[0].text, 127);
          // For "101 0-15" this stores "0-15" under 101. Cutting from the second token keeps
          // blanks inside the parameters; a second fmtp line for the same number replaces the
          // first.
          if (pt >= 0 && parts.size() > 1) section->fmtps[static_cast<int>(pt)] = trimmed(rest.substr(parts[1].start));
        } else if (name == "ptime") {
          section->ptime = static_cast<int>(leadingNumber(trimmed(rest)));
        }
        break;
      }
      default:
        break;
    }
  }
  // Session values are handed down only now, when each section's own lines have been read. An
  // empty connection marks a section without its own c= line.
  for (size_t i = 0; i < out->media.size(); ++i) {
    if (out->media[i].connection.empty()) out->media[i].connection = out->connection;
    if (!directionGiven[i]) out->media[i].direction = out->direction;
  }
  return sawVersion;
}

// The packet keeps the raw mediaData pointer and does not own it, so the object must outlive the
// packet. Null is allowed: listOf then yields no list. A null or empty address leaves m_address
// empty.
CSDPPacket::CSDPPacket(CMediaData* mediaData, const char* address, uint16_t audioPort, uint16_t videoPort,
                       int64_t sessionId, int64_t sessionVersion)
    : m_mediaData(mediaData),
      m_audioPort(audioPort),
      m_videoPort(videoPort),
      m_sessionId(sessionId),
      m_sessionVersion(sessionVersion) {
  CTraces scope("CSDPPacket::CSDPPacket()");
  scope.trace("Copy attributes");
  if (address != nullptr && *address != '\0') m_address = address;
}

CSDPPacket::~CSDPPacket() = default;

// Affects only texts built afterwards; a body already stored by storeTexts keeps the address it
// was written with. Clearing the address leaves the hold flag alone.
void CSDPPacket::setConnectionAddress(const char* address) {
  if (address == nullptr || *address == '\0') {
    m_address.clear();
  } else if (equalsNoCase(address, "0.0.0.0")) {
    m_hold = true;
  } else {
    m_hold = false;
    m_address = address;
  }
}

// Null stands for both an unknown medium and a packet without media data, so callers need a single
// test. The list is not const because callers set ranks and payload types in it.
CMediaData::MediaList* CSDPPacket::listOf(const std::string& medium) const {
  if (m_mediaData == nullptr) return nullptr;
  if (medium == "audio") return &m_mediaData->sAudioMediaList;
  if (medium == "video") return &m_mediaData->sVideoMediaList;
  return nullptr;
}

uint16_t CSDPPacket::portOf(const std::string& medium) const {
  if (medium == "audio") return m_audioPort;
  if (medium == "video") return m_videoPort;
  return 0;
}

std::string CSDPPacket::sessionHead() const {
  return std::string("v=0") + kCrLf + "o=- " + std::to_string(m_sessionId) + " " + std::to_string(m_sessionVersion) +
         " IN IP4 " + m_address + kCrLf + "s=SIPCall" + kCrLf + "i=VoIPCall" + kCrLf;
}

// Puts the c= line between the i= and t= lines, its place in the session part. The two texts
// differ in that line only: the o= line keeps the real address, and the a= direction lines in tail
// are the same in both.
void CSDPPacket::storeTexts(const std::string& head, const std::string& tail) {
  // The address is plain text here, never a format.
  m_normalText = head + "c=IN IP4 " + m_address + kCrLf + tail;
  m_holdText = head + "c=IN IP4 0.0.0.0" + kCrLf + tail;
}

// The pointers are borrowed from the lists in m_mediaData. With isAnswer set the result depends on
// the ranks of the last patchPayLoadTypes call, so that call must come first.
std::vector<CMediaDescription*> CSDPPacket::sectionList(const std::string& medium, bool isAnswer) const {
  std::vector<CMediaDescription*> out;
  const CMediaData::MediaList* list = listOf(medium);
  if (list == nullptr) return out;
  for (const auto& media : *list) {
    if (!isAnswer || media->remoteRank != -1) out.push_back(media.get());
  }
  if (isAnswer) {
    // patchPayLoadTypes gives out each rank once, so sorting by rank restores the order in which
    // the peer listed the codecs.
    std::stable_sort(out.begin(), out.end(), [](const CMediaDescription* a, const CMediaDescription* b) {
      return a->remoteRank < b->remoteRank;
    });
  }
  return out;
}

bool CSDPPacket::createSessionDesc(const std::string& medium, bool isAnswer, const char* direction,
                                   std::string* out) const {
  CTraces scope("CSDPPacket::createSessionDesc()");
  if (isAnswer) scope.trace("bIsAnswer() is true");
  const std::vector<CMediaDescription*> list = sectionList(medium, isAnswer);
  if (list.empty()) return false;
  // Builds the section in a local string and appends it in one go. The m= line names all payload
  // types first, for example "m=audio 4000 RTP/AVP 0 101", and the rtpmap and fmtp lines then
  // follow in the same order.
  std::string section = "m=" + medium + " " + std::to_string(portOf(medium)) + " RTP/AVP";
  for (const CMediaDescription* media : list) section += " " + std::to_string(media->payloadType);
  section += kCrLf;
  for (const CMediaDescription* media : list) {
    const std::string pt = std::to_string(media->payloadType);
    section += "a=rtpmap:" + pt + " " + media->encodingName + "/" + std::to_string(media->clockRate) + kCrLf;
    if (!media->formatParameters.empty()) section += "a=fmtp:" + pt + " " + media->formatParameters + kCrLf;
    // The packet time we announce is the one we send: that of the first
    // codec (ours in an offer, the one chosen in an answer).
    if (leadingNumber(media->packetTimeText) > 0) {
      section += "a=ptime:" + std::to_string(sentPacketMs(*list.front())) + kCrLf;
    }
  }
  section += std::string("a=") + direction + kCrLf;
  *out += section;
  return true;
}

namespace {

// The peer's format parameters for a payload type; null without any.
const std::string* formatParametersOf(const SdpMedia& remote, int payloadType) {
  const auto it = remote.fmtps.find(payloadType);
  return it == remote.fmtps.end() ? nullptr : &it->second;
}

// What a payload type of the peer's section is: its rtpmap line when it
// has one, else what the number means by itself (a static type). False
// when neither says.
bool encodingOf(const SdpMedia& remote, int payloadType, std::string* name, int* clock) {
  if (const SdpRtpMap* map = remote.rtpmapOf(payloadType)) {
    *name = map->encodingName;
    *clock = map->clockRate;
    return true;
  }
  const StaticPayload* known = staticPayloadType(payloadType);
  if (known == nullptr) return false;
  *name = known->encodingName;
  *clock = known->clockRate;
  return true;
}

}  // namespace

// Takes each of the peer's payload types in order, finds the local codec with the same name and a
// fitting clock, and makes it use the peer's number. findFirstMatch compares numbers, so without
// this step a dynamic codec numbered differently on each side would not match.
bool CSDPPacket::patchPayLoadTypes(const SdpMedia& remote) {
  CTraces scope("CSDPPacket::patchPayLoadTypes()");
  CMediaData::MediaList* list = listOf(remote.media);
  if (list == nullptr || list->empty()) {
    scope.trace("called with empty list");
    return false;
  }
  // Ranks tell what this offer has in common with us, not an earlier one.
  for (auto& media : *list) media->remoteRank = -1;
  if (remote.payloadTypes.empty()) {
    scope.trace("Could not extract payload types for %s", remote.media.c_str());
    return false;
  }
  // Reads the list afresh at each call, so a number given away by an earlier move already counts
  // as used.
  auto usedLocally = [&](int pt) {
    for (const auto& media : *list) {
      if (media->payloadType == pt) return true;
    }
    return false;
  };
  // A spare number must not be one the peer lists, since a later round of the loop might adopt it
  // for another codec.
  auto offered = [&](int pt) {
    return std::find(remote.payloadTypes.begin(), remote.payloadTypes.end(), pt) != remote.payloadTypes.end();
  };
  int rank = 1;
  for (int pt : remote.payloadTypes) {
    std::string name;
    int clock = 0;
    if (!encodingOf(remote, pt, &name, &clock)) {
      scope.trace("Ignoring strange pattern in codec offer list");
      continue;
    }
    CMediaDescription* found = nullptr;
    for (auto& media : *list) {
      // A codec the peer lists twice keeps its first place.
      if (media->remoteRank == -1 && takesClockRate(*media, clock) && equalsNoCase(media->encodingName, name)) {
        found = media.get();
        break;
      }
    }
    // A codec skipped here or below gets no rank and is left out of the answer. One refused for
    // its format parameters keeps rank -1, so a later payload type with the same name can still
    // claim it.
    if (found == nullptr) continue;
    // A rate we cannot code makes the payload type none of ours.
    if (!adoptFormatParameters(found, formatParametersOf(remote, pt))) {
      scope.trace("Skipping payload type %d of '%s': format parameters not supported", pt, name.c_str());
      continue;
    }
    // The answer says the clock back, and the stream counts in it.
    found->clockRate = clock;
    // Only the dynamic range 96 to 127 is renumbered; outside it the local codec keeps its own
    // number.
    if (pt >= 96 && pt <= 127 && found->payloadType != pt) {
      // Whoever holds that number locally moves to a free dynamic one, so
      // a list never names two codecs with one payload type.
      for (auto& other : *list) {
        if (other.get() == found || other->payloadType != pt) continue;
        for (int spare = 96; spare <= 127; ++spare) {
          // Say we have A at 97 and B at 98, and the peer offers A as 98 only. B moves to 96, the
          // first number neither side uses, and then A takes 98. A's old 97 still counts as used
          // here, because A is renumbered after this loop.
          if (!usedLocally(spare) && !offered(spare)) {
            scope.trace("Moving payload type %d of '%s' to %d", pt, other->encodingName.c_str(), spare);
            other->payloadType = spare;
            break;
          }
        }
      }
      scope.trace("Adopting payload type %d for '%s'", pt, found->encodingName.c_str());
      found->payloadType = pt;
    }
    // Counted up only for accepted codecs: if the peer lists 0, 8 and 101 and we take 0 and 101,
    // they get ranks 1 and 2.
    found->remoteRank = rank++;
  }
  // True means only that the payload types were read. There may still be no ranked codec, in which
  // case findFirstMatch returns null.
  return true;
}

// Changes the chosen description as well as returning it: remote address, port and possibly the
// packet time are written into the shared object. With isAnswer false, ranks are ignored and the
// whole local list is searched.
CMediaDescription* CSDPPacket::findFirstMatch(const std::string& medium, const SdpMedia* remote, bool isAnswer) {
  CTraces scope("CSDPPacket::findFirstMatch()");
  const CMediaData::MediaList* list = listOf(medium);
  if (list == nullptr || list->empty()) {
    scope.trace("called with empty list");
    return nullptr;
  }
  if (remote == nullptr || remote->port == 0) {
    scope.trace("No %s stream in the remote text", medium.c_str());
    return nullptr;
  }
  if (isAnswer) scope.trace("bIsAnwser() is true");
  const std::vector<CMediaDescription*> candidates = sectionList(medium, isAnswer);
  const std::string& address = remote->connection;
  if (address.empty()) {
    scope.trace("Could not extract remote IP address");
    return nullptr;
  }
  // Tested before the IPv4 check, so an overlong text is traced by its length only and not copied
  // into the trace.
  if (address.size() > kMaxRemoteAddress) {
    scope.trace("Remote IP address too long (%zu characters)", address.size());
    return nullptr;
  }
  if (!isDottedIPv4(address)) {
    scope.trace("Remote IP address '%s' is no IPv4 address", address.c_str());
    return nullptr;
  }
  if (remote->payloadTypes.empty()) {
    scope.trace("Could not extract payload type");
    return nullptr;
  }
  CMediaDescription* selected = nullptr;
  // The peer's order is the outer loop, so its preference wins over ours: with "8 0" from the peer
  // and 0, 8 in our list, 8 is tried first.
  for (int pt : remote->payloadTypes) {
    std::string name;
    int clock = 0;
    // A number that says nothing by itself is nobody's codec.
    if (!encodingOf(*remote, pt, &name, &clock)) continue;
    for (CMediaDescription* media : candidates) {
      // Telephone events go beside a codec; they are none themselves.
      if (media->kvCodecId == CMediaDescription::kTelephoneEventId) continue;
      // Number and name must both agree, because a dynamic number alone does not say which codec
      // it stands for.
      if (media->payloadType != pt || !equalsNoCase(name, media->encodingName)) continue;
      if (!takesClockRate(*media, clock)) continue;
      if (!adoptFormatParameters(media, formatParametersOf(*remote, pt))) continue;
      media->clockRate = clock;
      selected = media;
      break;
    }
    if (selected != nullptr) break;
  }
  if (selected == nullptr) {
    scope.trace("Could not find any codec.");
    return nullptr;
  }
  selected->remoteAddress = address;
  selected->remotePort = remote->port;
  // Without a usable ptime from the peer, the description keeps the packet time it had.
  if (remote->ptime > 0) selected->packetTime = remote->ptime;
  scope.trace("CMediaDescription for %s:", medium.c_str());
  scope.trace("KVCodecID: '%d'", selected->kvCodecId);
  scope.trace("Payload type: '%d'", selected->payloadType);
  scope.trace("Description: '%s'", selected->description.c_str());
  scope.trace("Remote IP address: '%s'", selected->remoteAddress.c_str());
  scope.trace("Remote port: '%u'", static_cast<unsigned>(selected->remotePort));
  scope.trace("%s", "");
  return selected;
}

const char* CSDPPacket::printSDPOffer() {
  CTraces scope("CSDPPacket::printSDPOffer()");
  // The returned pointer refers to m_normalText, so it holds until that string is assigned again,
  // as buildAnswer does, or the packet is destroyed.
  if (!m_normalText.empty()) return m_normalText.c_str();
  if (m_audioPort == 0 && m_videoPort == 0) {
    m_empty.clear();
    return m_empty.c_str();
  }
  // The direction is fixed when the offer is built. Calling setHold afterwards does not change the
  // stored offer.
  const char* direction = m_hold ? "sendonly" : "sendrecv";
  std::string tail = std::string("t=0 0") + kCrLf;
  // A medium with a port but an empty codec list simply gets no m= line, which is why the result
  // is not checked.
  if (m_audioPort != 0) createSessionDesc("audio", false, direction, &tail);
  if (m_videoPort != 0) createSessionDesc("video", false, direction, &tail);
  storeTexts(sessionHead(), tail);
  m_offerMade = true;
  scope.trace("SDP Local Package:\n%s", m_normalText.c_str());
  return m_normalText.c_str();
}

const char* CSDPPacket::printSDPAnswer(const char* remote, CMediaDescription** videoMatch,
                                       CMediaDescription** audioMatch) {
  CTraces scope("CSDPPacket::printSDPAnswer()");
  // Failure paths set the caller's pointers to null, so no match from an earlier call is left in
  // them. Either pointer may itself be null.
  auto noMatches = [&] {
    if (videoMatch != nullptr) *videoMatch = nullptr;
    if (audioMatch != nullptr) *audioMatch = nullptr;
  };
  if (remote == nullptr || *remote == '\0') {
    scope.trace("Error: szSDPOfferPacket is empty");
    noMatches();
    return nullptr;
  }
  scope.trace("SDP Remote Package:\n%s", remote);
  if (m_audioPort == 0 && m_videoPort == 0) {
    scope.trace("Error: No audio or video port");
    noMatches();
    return nullptr;
  }
  // A stored answer stands: the peer's text is not read again.
  if (!m_offerMade && m_answerBuilt) {
    if (m_hold && !m_holdText.empty()) return m_holdText.c_str();
    return m_normalText.c_str();
  }
  m_remoteRead = parseSdp(remote, &m_remote);
  if (!m_remoteRead) {
    scope.trace("Error: remote text is no SDP");
    // parseSdp may have filled some sections before it reported failure, so the partial result is
    // discarded.
    m_remote = SdpDescription();
    m_offerMade = false;
    noMatches();
    return nullptr;
  }
  if (m_offerMade) {
    readAnswer(videoMatch, audioMatch);
    // The offer is used up: a later remote text is no longer read as the reply to it.
    m_offerMade = false;
    return nullptr;
  }
  return buildAnswer(videoMatch, audioMatch);
}

// find returns null for a medium the peer left out, and findFirstMatch turns that into no match.
// Ranks play no part, since the list we offered was not ranked by the peer.
void CSDPPacket::readAnswer(CMediaDescription** videoMatch, CMediaDescription** audioMatch) {
  CMediaDescription* audio = m_audioPort != 0 ? findFirstMatch("audio", m_remote.find("audio"), false) : nullptr;
  CMediaDescription* video = m_videoPort != 0 ? findFirstMatch("video", m_remote.find("video"), false) : nullptr;
  if (audioMatch != nullptr) *audioMatch = audio;
  if (videoMatch != nullptr) *videoMatch = video;
}

const char* CSDPPacket::buildAnswer(CMediaDescription** videoMatch, CMediaDescription** audioMatch) {
  CTraces scope("CSDPPacket::buildAnswer()");
  // patchPayLoadTypes resets only the medium it is called for. A medium that is absent or declined
  // does not reach it, so both lists are cleared here first.
  for (const char* medium : {"audio", "video"}) {
    if (CMediaData::MediaList* list = listOf(medium)) {
      for (auto& media : *list) media->remoteRank = -1;
    }
  }
  CMediaDescription* audio = nullptr;
  CMediaDescription* video = nullptr;
  std::string tail = std::string("t=0 0") + kCrLf;
  // One m= line per offered one, in its order (RFC 3264).
  for (const SdpMedia& offered : m_remote.media) {
    CMediaDescription** slot = offered.media == "audio" ? &audio : offered.media == "video" ? &video : nullptr;
    CMediaDescription* match = nullptr;
    const CMediaData::MediaList* list = listOf(offered.media);
    // An empty slot is required, so at most one section per medium is accepted. After a matched
    // audio section a second one is declined, but if the first found no codec the second gets its
    // chance.
    if (slot != nullptr && *slot == nullptr && offered.port != 0 && equalsNoCase(offered.proto, "RTP/AVP") &&
        portOf(offered.media) != 0 && list != nullptr && !list->empty()) {
      patchPayLoadTypes(offered);
      match = findFirstMatch(offered.media, &offered, true);
    }
    if (match != nullptr) {
      // We receive unless we hold; we send unless the peer does not receive.
      const bool peerSends =
          offered.direction == SdpDirection::SendRecv || offered.direction == SdpDirection::SendOnly;
      const bool peerReceives =
          (offered.direction == SdpDirection::SendRecv || offered.direction == SdpDirection::RecvOnly) &&
          offered.connection != "0.0.0.0";
      const bool send = peerReceives;
      const bool receive = peerSends && !m_hold;
      const char* direction = send && receive ? "sendrecv" : send ? "sendonly" : receive ? "recvonly" : "inactive";
      // The match came from the same ranked list this call reads, so the list is not empty and a
      // section is certain to be appended.
      createSessionDesc(offered.media, true, direction, &tail);
      *slot = match;
      continue;
    }
    scope.trace("Declining the %s stream", offered.media.c_str());
    // Repeats the peer's medium, transport and formats with port 0, for example "m=audio 0 RTP/AVP
    // 0 8". Leaving the line out would shift the later sections against those of the offer.
    tail += "m=" + offered.media + " 0 " + (offered.proto.empty() ? std::string("RTP/AVP") : offered.proto);
    if (!offered.formats.empty()) tail += " " + offered.formats;
    tail += kCrLf;
  }
  if (audioMatch != nullptr) *audioMatch = audio;
  if (videoMatch != nullptr) *videoMatch = video;
  storeTexts(sessionHead(), tail);
  m_answerBuilt = true;
  scope.trace("SDP Local Package:\n%s", m_normalText.c_str());
  return m_hold ? m_holdText.c_str() : m_normalText.c_str();
}

int CSDPPacket::remoteTelephoneEventPayloadType() const {
  if (!m_remoteRead) return -1;
  // Events count in the clock of the audio they replace: a peer may offer
  // telephone-event at several rates, and only ours is the one we answer.
  int clock = 8000;
  // The clock of our own event description is used when there is one. patchPayLoadTypes may have
  // set it to the rate the peer offered, so ask after the remote text has been read.
  if (m_mediaData != nullptr) {
    if (const CMediaDescription* event = m_mediaData->telephoneEvent()) clock = event->clockRate;
  }
  return m_remote.telephoneEventPayloadType(clock);
}

// Also false as long as no remote text was read, or when the last one failed to parse.
bool CSDPPacket::remoteHolds(const std::string& medium) const { return m_remoteRead && m_remote.holds(medium); }

}  // namespace tesmar
