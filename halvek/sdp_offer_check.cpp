#include "halvek/sdp_offer_check.h"

#include <cctype>
#include <vector>

namespace halvek {
namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines (the body's last CRLF, a doubled one) carry nothing.
    if (!line.empty()) out.push_back(line);
    at = end + 1;
  }
  return out;
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Digits only, at most max; -1 otherwise.
long number(std::string_view text, long max) {
  if (text.empty() || text.size() > 5) return -1;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= max ? value : -1;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && std::string_view("-.!%*_+`'~/").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isDottedIPv4(std::string_view text) {
  int parts = 0;
  size_t at = 0;
  while (true) {
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at || end - at > 3 || number(text.substr(at, end - at), 255) < 0) return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    if (text[end] != '.' || parts == 4) return false;
    at = end + 1;
  }
}

enum class Address { Missing, IPv4, Unspecified, Other };

// A c= value: "IN IP4|IP6 address[/ttl...]"; false when malformed.
bool parseConnection(std::string_view value, Address* out) {
  const std::vector<std::string_view> parts = tokens(value);
  if (parts.size() != 3 || parts[0] != "IN") return false;
  const std::string_view address = parts[2].substr(0, parts[2].find('/'));
  if (address.empty()) return false;
  // The old way to hold a stream (RFC 2543): no address to send to.
  if (parts[1] == "IP4" && address == "0.0.0.0") {
    *out = Address::Unspecified;
    return true;
  }
  if (parts[1] == "IP4") {
    bool name = false;
    for (char c : address) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '.' && c != '-') return false;
      if (std::isalpha(u) || c == '-') name = true;
    }
    // Digits and dots must make an address; a name is valid but not ours to
    // resolve here.
    if (!name && !isDottedIPv4(address)) return false;
    *out = name ? Address::Other : Address::IPv4;
    return true;
  }
  if (parts[1] == "IP6") {
    for (char c : address) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    *out = Address::Other;
    return true;
  }
  return false;
}

enum class Direction { Missing, SendRecv, SendOnly, RecvOnly, Inactive };

Direction directionOf(std::string_view attribute) {
  if (attribute == "sendrecv") return Direction::SendRecv;
  if (attribute == "sendonly") return Direction::SendOnly;
  if (attribute == "recvonly") return Direction::RecvOnly;
  if (attribute == "inactive") return Direction::Inactive;
  return Direction::Missing;
}

struct Media {
  std::string_view medium;
  long port = 0;
  std::string_view proto;
  size_t formats = 0;
  Address address = Address::Missing;
  Direction direction = Direction::Missing;  // its own, else the session's
};

struct Parsed {
  SdpVerdict fault;  // a 400 when the text is malformed
  std::vector<Media> media;
};

SdpVerdict malformed(const char* why) { return {400, 0, why}; }

Parsed parse(std::string_view sdp) {
  Parsed out;
  const std::vector<std::string_view> all = lines(sdp);
  if (all.empty() || all.front().substr(0, 2) != "v=") {
    out.fault = malformed("Not an SDP body");
    return out;
  }
  if (all.front() != "v=0") {
    out.fault = malformed("Unsupported SDP version");
    return out;
  }
  Address session = Address::Missing;
  Direction sessionDirection = Direction::Missing;
  for (std::string_view line : all) {
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      out.fault = malformed("Malformed SDP line");
      return out;
    }
    const std::string_view value = line.substr(2);
    if (line[0] == 'c') {
      Address address = Address::Missing;
      if (!parseConnection(value, &address)) {
        out.fault = malformed("Malformed SDP connection line");
        return out;
      }
      (out.media.empty() ? session : out.media.back().address) = address;
    } else if (line[0] == 'm') {
      const std::vector<std::string_view> parts = tokens(value);
      Media media;
      if (parts.size() >= 4 && isToken(parts[0]) && isToken(parts[2])) {
        const std::string_view port = parts[1];
        const size_t slash = port.find('/');
        media.port = number(port.substr(0, slash), 65535);
        if (slash != std::string_view::npos && number(port.substr(slash + 1), 65535) <= 0) media.port = -1;
        media.medium = parts[0];
        media.proto = parts[2];
        media.formats = parts.size() - 3;
      }
      bool formatsRead = media.port >= 0 && media.formats > 0;
      // RTP profiles list payload type numbers.
      if (formatsRead && media.proto.substr(0, 4) == "RTP/") {
        for (size_t i = 3; i < parts.size(); ++i) formatsRead = formatsRead && number(parts[i], 127) >= 0;
      }
      if (!formatsRead) {
        out.fault = malformed("Malformed SDP media line");
        return out;
      }
      out.media.push_back(media);
    } else if (line[0] == 'a') {
      const Direction direction = directionOf(value);
      if (direction != Direction::Missing) {
        (out.media.empty() ? sessionDirection : out.media.back().direction) = direction;
      }
    }
  }
  for (Media& media : out.media) {
    if (media.direction == Direction::Missing) media.direction = sessionDirection;
    if (media.address == Address::Missing) media.address = session;
    if (media.address == Address::Missing && media.port != 0) {
      out.fault = malformed("SDP media without connection address");
      return out;
    }
  }
  return out;
}

}  // namespace

SdpVerdict checkSdpOffer(std::string_view sdp) {
  const Parsed parsed = parse(sdp);
  if (!parsed.fault.usable()) return parsed.fault;
  // The most telling reason of the audio streams we cannot take.
  SdpVerdict best{488, 304, "No audio stream offered"};
  for (const Media& media : parsed.media) {
    if (media.medium != "audio" || media.port == 0) continue;
    if (!equalsNoCase(media.proto, "RTP/AVP")) {
      if (best.warning == 304) best = {488, 302, "Incompatible transport protocol"};
      continue;
    }
    if (media.address != Address::IPv4 && media.address != Address::Unspecified) {
      best = {488, 301, "Incompatible network address formats"};
      continue;
    }
    return {};
  }
  return best;
}

SdpVerdict checkOwnAnswer(std::string_view sdp) {
  const Parsed parsed = parse(sdp);
  if (!parsed.fault.usable()) return {488, 305, "Incompatible media format"};
  for (const Media& media : parsed.media) {
    if (media.medium == "audio" && media.port != 0) return {};
  }
  return {488, 305, "Incompatible media format"};
}

SdpVerdict checkBeforeRinging(std::string_view offer, const char* ourAnswer) {
  if (offer.empty() || ourAnswer == nullptr || *ourAnswer == '\0') return {};
  return checkOwnAnswer(ourAnswer);
}

bool holdsOurAudio(std::string_view sdp) {
  const Parsed parsed = parse(sdp);
  if (!parsed.fault.usable()) return false;
  for (const Media& media : parsed.media) {
    if (media.medium != "audio" || media.port == 0) continue;
    return media.address == Address::Unspecified || media.direction == Direction::SendOnly ||
           media.direction == Direction::Inactive;
  }
  return false;
}

std::string warningValue(const SdpVerdict& verdict, const std::string& agent) {
  return std::to_string(verdict.warning) + " " + (agent.empty() ? std::string("-") : agent) + " \"" + verdict.reason +
         "\"";
}

}  // namespace halvek
