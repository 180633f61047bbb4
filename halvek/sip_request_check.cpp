#include "halvek/sip_request_check.h"

#include <array>
#include <cstdio>
#include <functional>
#include <optional>

#include "halvek/sdp_offer_check.h"
#include "halvek/sip_builders.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_text.h"
#include "shared/traces.h"

namespace halvek {
namespace {

constexpr std::string_view kVersion = "SIP/2.0";

using sip_text::equalsNoCase;
using sip_text::isBlank;
using sip_text::isDigit;
using sip_text::lower;
using sip_text::trim;
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// RFC 3261 token characters.
bool isTokenChar(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The characters of a Call-ID word.
bool isWordChar(char c) {
  return isTokenChar(c) || std::string_view("()<>:\\\"/[]?{}").find(c) != std::string_view::npos;
}

bool hasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

// A control character the grammar never lets stand raw (tab aside).
bool isRawControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// A quoted string, quotes included: no raw control character inside, so a
// NUL cannot cut a caller's name short wherever it is read as a C string.
// Escaped ones are the grammar's quoted-pairs.
bool wellFormedQuoted(std::string_view quoted) {
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\')
      ++i;
    else if (isRawControl(quoted[i]))
      return false;
  }
  return true;
}

// The scheme of a URI ("sip" of "sip:..."), empty when it has none.
std::string_view schemeOf(std::string_view uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(uri[0])) return {};
  const std::string_view scheme = uri.substr(0, colon);
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool isSipScheme(std::string_view scheme) { return equalsNoCase(scheme, "sip") || equalsNoCase(scheme, "sips"); }

// A URI as it may stand in a header or the request line: a scheme, no
// blanks or angle brackets, and for sip/sips a host.
bool wellFormedUri(std::string_view uri) {
  const std::string_view scheme = schemeOf(uri);
  if (scheme.empty() || uri.size() == scheme.size() + 1) return false;
  if (uri.find_first_of(" \t<>\"") != std::string_view::npos) return false;
  for (char c : uri) {
    if (isRawControl(c)) return false;
  }
  if (!isSipScheme(scheme)) return true;
  std::string_view rest = uri.substr(scheme.size() + 1);
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  const std::string_view host = rest.substr(0, rest.find_first_of(";?"));
  return !host.empty() && host.front() != ':';
}

// ";name[=value]" parameters after a header's address or Via's sent-by:
// every name a token, every value a token, a host or a closed quoted
// string.
bool wellFormedParams(std::string_view params) {
  params = trim(params);
  while (!params.empty()) {
    if (params.front() != ';') return false;
    params.remove_prefix(1);
    size_t end = 0;
    while (end < params.size() && params[end] != ';') {
      if (params[end] == '"') {
        end = quoteEnd(params, end);
        if (end == std::string_view::npos) return false;
      }
      ++end;
    }
    const std::string_view param = params.substr(0, end);
    params.remove_prefix(end);
    const size_t equals = param.find('=');
    if (!isToken(trim(param.substr(0, equals)))) return false;
    if (equals == std::string_view::npos) continue;
    const std::string_view value = trim(param.substr(equals + 1));
    if (value.empty()) return false;
    if (value.front() == '"') {
      if (quoteEnd(value, 0) != value.size() - 1 || !wellFormedQuoted(value)) return false;
      continue;
    }
    for (char c : value) {
      if (!isTokenChar(c) && c != ':' && c != '[' && c != ']') return false;
    }
  }
  return true;
}

// A To, From or Contact value: name-addr or addr-spec, then parameters.
bool wellFormedAddress(std::string_view value) {
  value = trim(value);
  if (value.empty()) return false;
  size_t open = std::string_view::npos;
  if (value.front() == '"') {
    const size_t close = quoteEnd(value, 0);
    if (close == std::string_view::npos || !wellFormedQuoted(value.substr(0, close + 1))) return false;
    open = value.find_first_not_of(" \t", close + 1);
    if (open == std::string_view::npos || value[open] != '<') return false;
  } else {
    open = value.find('<');
    if (open != std::string_view::npos) {
      // An unquoted display name is tokens and blanks only; UTF-8 letters
      // are let through, as phones write names that way.
      for (char c : value.substr(0, open)) {
        if (!isTokenChar(c) && !isBlank(c) && (static_cast<unsigned char>(c) & 0x80) == 0) return false;
      }
    }
  }
  if (open != std::string_view::npos) {
    const size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) return false;
    return wellFormedUri(value.substr(open + 1, close - open - 1)) && wellFormedParams(value.substr(close + 1));
  }
  // Without angle brackets the URI ends at the first ';', and may hold no
  // ',' or '?' (those would belong to the header).
  const size_t semicolon = value.find(';');
  const std::string_view uri = trim(value.substr(0, semicolon));
  if (uri.find_first_of(",?") != std::string_view::npos) return false;
  return wellFormedUri(uri) && (semicolon == std::string_view::npos || wellFormedParams(value.substr(semicolon)));
}

// Reads "name SWS" and returns whether a token was there.
bool readToken(std::string_view& s, std::string_view& token) {
  s = trim(s);
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  token = s.substr(0, n);
  s.remove_prefix(n);
  s = trim(s);
  return n > 0;
}

bool readChar(std::string_view& s, char c) {
  s = trim(s);
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

struct ViaShape {
  bool routable = false;  // a protocol triple and a host: an answer can name it
  bool wellFormed = false;
};

// One Via entry: protocol "/" version "/" transport, sent-by host[:port],
// parameters.
ViaShape viaShape(std::string_view via) {
  ViaShape shape;
  std::string_view name, version, transport;
  if (!readToken(via, name) || !readChar(via, '/') || !readToken(via, version) || !readChar(via, '/') ||
      !readToken(via, transport)) {
    return shape;
  }
  via = trim(via);
  size_t end = 0;
  if (!via.empty() && via.front() == '[') {
    end = via.find(']');
    if (end == std::string_view::npos) return shape;
    ++end;
  } else {
    while (end < via.size() && (isAlpha(via[end]) || isDigit(via[end]) || via[end] == '-' || via[end] == '.')) ++end;
  }
  if (end == 0) return shape;
  via.remove_prefix(end);
  shape.routable = true;
  if (readChar(via, ':')) {
    std::string_view port;
    if (!readToken(via, port) || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return shape;
    }
  }
  shape.wellFormed = equalsNoCase(name, "SIP") && version == "2.0" && wellFormedParams(via);
  return shape;
}

// A decimal number of at most digits digits; nullopt otherwise.
std::optional<uint64_t> decimal(std::string_view text, size_t digits) {
  if (text.empty() || text.size() > digits || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::stoull(std::string(text));
}

// A "type/subtype" of a Content-Type or an Accept entry, lower case,
// without parameters.
std::string mediaType(std::string_view value) {
  std::string type(trim(value.substr(0, value.find(';'))));
  for (char& c : type) c = lower(c);
  return type;
}

bool listed(std::string_view list, std::string_view type) {
  for (const std::string& entry : splitHeaderList(std::string(list))) {
    if (mediaType(entry) == type) return true;
  }
  return false;
}

// The methods the account's dispatch takes: the Allow list, and INFO inside
// calls.
bool methodTaken(std::string_view method) {
  if (method == "INFO") return true;
  // The list is fixed: split it once, not for every request.
  static const std::vector<std::string> kTaken = splitHeaderList(allowedMethods());
  for (const std::string& entry : kTaken) {
    if (entry == method) return true;
  }
  return false;
}

// Methods of SIP we know but take nowhere.
bool methodKnown(std::string_view method) {
  static constexpr std::array<std::string_view, 5> kKnown = {"REGISTER", "PUBLISH", "UPDATE", "PRACK", "SUBSCRIBE"};
  for (std::string_view known : kKnown) {
    if (method == known) return true;
  }
  return false;
}

RequestVerdict refuse(int code, const char* fault = nullptr) {
  RequestVerdict v;
  v.code = code;
  if (fault != nullptr) v.reason = std::string(getReasonPhrase(code)) + " - " + fault;
  return v;
}

RequestVerdict dropped() {
  RequestVerdict v;
  v.drop = true;
  return v;
}

// The request line "METHOD SP Request-URI SP SIP-Version", single blanks.
RequestVerdict checkRequestLine(const CSIPMessage& request) {
  const std::string line = request.getStartLine();
  const size_t first = line.find(' ');
  const size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos) return refuse(400, "Malformed Request-Line");
  const std::string_view all(line);
  const std::string_view uri = all.substr(first + 1, second - first - 1);
  const std::string_view version = all.substr(second + 1);
  if (!isToken(all.substr(0, first)) || uri.empty() || version.empty() || hasBlank(version)) {
    return refuse(400, "Malformed Request-Line");
  }
  if (version != kVersion) {
    // "SIP/" digits "." digits is another version; anything else is no version.
    const bool other = version.size() > 4 && version.substr(0, 4) == "SIP/" &&
                       version.find_first_not_of("0123456789.", 4) == std::string_view::npos &&
                       version.find('.', 4) != std::string_view::npos;
    return other ? refuse(505) : refuse(400, "Malformed SIP-Version");
  }
  if (!wellFormedUri(uri)) return refuse(400, "Malformed Request-URI");
  // Headers in a Request-URI would be someone else's request.
  const std::string_view scheme = schemeOf(uri);
  if (isSipScheme(scheme)) {
    const size_t at = uri.rfind('@');
    if (uri.find('?', at == std::string_view::npos ? 0 : at) != std::string_view::npos) {
      return refuse(400, "Headers in Request-URI");
    }
  }
  return {};
}

RequestVerdict checkHeaders(const CSIPMessage& request, std::string_view method) {
  for (const std::string& line : request.getHeaderValues("Via")) {
    for (const std::string& entry : splitHeaderList(line)) {
      if (!viaShape(entry).wellFormed) return refuse(400, "Malformed Via");
    }
  }
  struct Single {
    const char* name;
    const char* fault;
  };
  for (const Single& h : {Single{"From", "Malformed From"}, Single{"To", "Malformed To"},
                          Single{"Call-ID", "Malformed Call-ID"}, Single{"CSeq", "Malformed CSeq"}}) {
    const size_t count = request.getHeaderValues(h.name).size();
    if (count == 0) return refuse(400, (std::string("Missing ") + h.name).c_str());
    if (count > 1) return refuse(400, (std::string("Multiple ") + h.name).c_str());
  }
  if (!wellFormedAddress(request.getHeader(SIP_HEADER_FROM))) return refuse(400, "Malformed From");
  if (!wellFormedAddress(request.getHeader(SIP_HEADER_TO))) return refuse(400, "Malformed To");
  // word ["@" word]
  const std::string callId = request.getCallId();
  const size_t at = callId.find('@');
  bool word = !callId.empty();
  if (at != std::string::npos) word = at > 0 && at + 1 < callId.size() && callId.find('@', at + 1) == std::string::npos;
  for (char c : callId) word = word && (isWordChar(c) || c == '@');
  if (!word) return refuse(400, "Malformed Call-ID");

  const std::string cseq = request.getHeader(SIP_HEADER_CSEQ);
  const size_t blank = cseq.find_first_of(" \t");
  const std::optional<uint64_t> number = decimal(std::string_view(cseq).substr(0, blank), 10);
  const std::string_view cseqMethod = blank == std::string::npos ? std::string_view() : trim(std::string_view(cseq).substr(blank));
  if (!number || *number >= 0x80000000ULL || !isToken(cseqMethod)) return refuse(400, "Malformed CSeq");
  if (cseqMethod != method) return refuse(400, "CSeq method does not match the request");

  const std::vector<std::string> hops = request.getHeaderValues("Max-Forwards");
  if (hops.size() > 1) return refuse(400, "Multiple Max-Forwards");
  if (!hops.empty()) {
    const std::optional<uint64_t> n = decimal(trim(hops.front()), 10);
    if (!n || *n > 255) return refuse(400, "Malformed Max-Forwards");
  }

  size_t contacts = 0;
  for (const std::string& line : request.getHeaderValues("Contact")) {
    for (const std::string& entry : splitHeaderList(line)) {
      ++contacts;
      if (entry == "*" && method == "REGISTER") continue;
      if (!wellFormedAddress(entry)) return refuse(400, "Malformed Contact");
    }
  }
  if (method == "INVITE" && contacts > 1) return refuse(400, "Malformed Contact");
  if (request.getBodyLength() > 0 && request.getHeader(SIP_HEADER_CONTENT_TYPE).empty()) {
    return refuse(400, "Missing Content-Type");
  }
  return {};
}

}  // namespace

const char* supportedOptions() { return ""; }

const char* acceptedBodyTypes(std::string_view method) {
  if (method == "INVITE") return "application/sdp";
  if (method == "MESSAGE") return "text/plain";
  // NOTIFY bodies go to the application, which named what it takes when it
  // subscribed; INFO bodies too.
  return "";
}

RequestVerdict checkRequest(const CSIPMessage& request) {
  const bool ack = request.getMethodWord() == "ACK";
  // Without a Via we do not know where an answer would go.
  const std::vector<std::string> vias = request.getHeaderValues("Via");
  const std::vector<std::string> top = vias.empty() ? std::vector<std::string>() : splitHeaderList(vias.front());
  if (top.empty() || !viaShape(top.front()).routable) return dropped();

  const std::string methodWord = request.getMethodWord();
  const std::string_view method = methodWord;
  RequestVerdict verdict = checkRequestLine(request);
  if (verdict.passes()) verdict = checkHeaders(request, method);
  if (verdict.passes()) {
    const std::string scheme(schemeOf(request.getRequestUri()));
    if (!isSipScheme(scheme) && !equalsNoCase(scheme, "tel")) verdict = refuse(416);
  }
  if (verdict.passes() && !methodTaken(method)) {
    verdict = refuse(methodKnown(method) ? 405 : 501);
    verdict.headers.emplace_back("Allow:", allowedMethods());
  }
  if (verdict.passes() && method != "CANCEL" && !ack) {
    std::string unsupported;
    for (const std::string& line : request.getHeaderValues("Require")) {
      for (const std::string& option : splitHeaderList(line)) {
        if (listed(supportedOptions(), mediaType(option))) continue;
        if (!unsupported.empty()) unsupported += ", ";
        unsupported += option;
      }
    }
    if (!unsupported.empty()) {
      verdict = refuse(420);
      verdict.headers.emplace_back("Unsupported:", unsupported);
    }
  }
  const std::string_view accepted = acceptedBodyTypes(method);
  if (verdict.passes() && !accepted.empty() && request.getBodyLength() > 0 &&
      !listed(accepted, mediaType(request.getHeader(SIP_HEADER_CONTENT_TYPE)))) {
    verdict = refuse(415);
    verdict.headers.emplace_back("Accept:", std::string(accepted));
  }
  if (verdict.passes() && method == "INVITE") {
    // Our answer carries SDP: the caller must take it.
    const std::vector<std::string> accept = request.getHeaderValues("Accept");
    bool takesSdp = accept.empty();
    for (const std::string& line : accept) {
      takesSdp = takesSdp || listed(line, "application/sdp") || listed(line, "application/*") || listed(line, "*/*");
    }
    if (!takesSdp) {
      verdict = refuse(406);
      verdict.headers.emplace_back("Accept:", "application/sdp");
    }
  }
  if (verdict.passes() && method == "INVITE" && request.getBodyLength() > 0) {
    // An offer that cannot give the call audio is refused before it rings.
    const SdpVerdict sdp = checkSdpOffer(request.getBody());
    if (sdp.code == 400) {
      verdict = refuse(400, sdp.reason.c_str());
    } else if (!sdp.usable()) {
      verdict = refuse(sdp.code);
      verdict.headers.emplace_back("Warning:", warningValue(sdp, uriHostPort(request.getRequestUriWithoutScheme())));
    }
  }
  // An ACK is never answered.
  if (ack && !verdict.passes()) return dropped();
  return verdict;
}

std::string uriHostPort(const std::string& uri) {
  const size_t at = uri.find('@');
  std::string host = at == std::string::npos ? uri : uri.substr(at + 1);
  const size_t end = host.find_first_of(";?> \t");
  if (end != std::string::npos) host.resize(end);
  return host;
}

std::string statelessAnswer(const CSIPMessage& request, int code, const std::string& reason,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  // A tag of ours that every retransmission of the request gets again.
  const std::string seed = request.getBranch() + '|' + request.getCallId() + '|' + request.getFromTag() + '|' +
                           request.getHeader(SIP_HEADER_CSEQ);
  char tag[17];
  std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(seed)));
  SipDialog answering;
  answering.localTag = tag;
  std::unique_ptr<CSIPMessage> answer = prepareResponse(answering, code, &request, false, reason);
  if (!answer) return {};
  for (const auto& [name, value] : headers) answer->addHeader(name, value);
  answer->finish();
  return answer->getText();
}

CDatagramScreen::Verdict CRequestScreen::screen(const sockaddr_in& from, std::string_view datagram) {
  Verdict out;
  DatagramStatus status = DatagramStatus::kOk;
  std::unique_ptr<CSIPMessage> request = CSIPMessage::fromDatagram(datagram, &from, &status);
  const char* framing = nullptr;
  if (!request && (status == DatagramStatus::kBadContentLength || status == DatagramStatus::kShortBody)) {
    // The head still tells where an answer goes.
    size_t end = datagram.find("\r\n\r\n");
    if (end == std::string_view::npos) end = datagram.find("\n\n");
    const std::string_view head = datagram.substr(0, end);
    request = std::make_unique<CSIPMessage>(head.data(), head.size(), nullptr, 0);
    request->setSource(from);
    framing = status == DatagramStatus::kShortBody ? "Body shorter than Content-Length" : "Malformed Content-Length";
  }
  // Responses and what is no SIP go on as before: the accounts drop them.
  if (!request || !request->isRequest()) return out;
  RequestVerdict verdict = checkRequest(*request);
  if (!verdict.drop && framing != nullptr) verdict = refuse(400, framing);
  if (verdict.passes() && datagram.size() > CUDPSocketThread::kMaxSessionDatagram) verdict = refuse(513);
  const bool ack = request->getMethodWord() == "ACK";
  if (ack && !verdict.passes()) verdict = dropped();
  if (!verdict.passes()) {
    CTraces scope("CRequestScreen::screen()");
    out.deliver = false;
    if (verdict.drop) {
      scope.trace("Dropping a request that cannot be answered.");
      return out;
    }
    scope.trace("Refusing a request: %d %s", verdict.code, verdict.reason.c_str());
    out.answer = statelessAnswer(*request, verdict.code, verdict.reason, verdict.headers);
    return out;
  }
  if (ack) return out;
  // Nobody's: a request inside a dialog, or a CANCEL, names a transaction
  // that does not exist; any other names a user that does not.
  const bool inDialog = !request->getToTag().empty() || request->getMethodWord() == "CANCEL";
  out.ifUnclaimed = statelessAnswer(*request, inDialog ? 481 : 404);
  return out;
}

CRequestScreen& requestScreen() {
  static CRequestScreen screen;
  return screen;
}

}  // namespace halvek
