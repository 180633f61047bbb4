// SIP message text: lookups by line-anchored header names, the builder and
// the received-datagram splitter.
#include "halvek/sip_message.h"

#include "halvek/sip_frame.h"
#include "halvek/sip_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace halvek {

// getHeader, copyHeader and matcherFor(int) use the header index as the row position, so rows must
// keep their order and the third field repeats the position. An empty second name means the header
// has no other form. Names carry their colon here; withoutColon takes it off for comparing.
const SIPHeaderRow SIPHeaderTable[SIP_HEADER_COUNT] = {
    {"Accept:", "", 0},
    {"Accept-Encoding:", "", 1},
    {"Accept-Language:", "", 2},
    {"Alert-Info:", "", 3},
    {"Allow:", "", 4},
    {"Authentication-Info:", "", 5},
    {"Authorization:", "", 6},
    {"Call-ID:", "i:", 7},
    {"Call-Info:", "", 8},
    {"Contact:", "m:", 9},
    {"Content-Disposition:", "", 10},
    {"Content-Encoding:", "e:", 11},
    {"Content-Language:", "", 12},
    {"Content-Length:", "l:", 13},
    {"Content-Type:", "c:", 14},
    {"CSeq:", "", 15},
    {"Date:", "", 16},
    {"Error-Info:", "", 17},
    {"Event:", "", 18},
    {"Expires:", "", 19},
    {"From:", "f:", 20},
    {"In-Reply-To:", "", 21},
    {"Max-Forwards:", "", 22},
    {"MIME-Version:", "", 23},
    {"Min-Expires:", "Min-expires:", 24},
    {"Organization:", "", 25},
    {"Refer-To:", "r:", 26},
    {"Priority:", "", 27},
    {"Proxy-Authenticate:", "", 28},
    {"Proxy-Authorization:", "", 29},
    {"Proxy-Require:", "", 30},
    {"Record-Route:", "", 31},
    {"Reply-To:", "", 32},
    {"Require:", "", 33},
    {"Retry-After:", "", 34},
    {"Route:", "", 35},
    {"Server:", "", 36},
    {"Subject:", "s:", 37},
    {"Subscription-state:", "", 38},
    {"Supported:", "k:", 39},
    {"Timestamp:", "", 40},
    {"To:", "t:", 41},
    {"Unsupported:", "", 42},
    {"User-Agent:", "", 43},
    {"Via:", "v:", 44},
    {"Warning:", "", 45},
    {"WWW-Authenticate:", "", 46},
    {"Access-URL:", "", 47},
    {"Service-Route:", "", 48},
    {"Sip-ETag:", "", 49},
};

// A code not listed, such as 299, gives an empty string and not null, so the result can be
// appended without a check.
const char* getReasonPhrase(int code) {
  switch (code) {
    case 100: return "Trying";
    case 180: return "Ringing";
    case 181: return "Call Is Being Forwarded";
    case 182: return "Queued";
    case 183: return "Session Progress";
    case 200: return "OK";
    case 202: return "Accepted";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 305: return "Use Proxy";
    case 380: return "Alternative Service";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Unsupported URI Scheme";
    case 420: return "Bad Extension";
    case 421: return "Extension Required";
    case 423: return "Interval Too Brief";
    case 480: return "Temporarily Unavailable";
    case 481: return "Call/Transaction Does Not Exist";
    case 482: return "Loop Detected";
    case 483: return "Too Many Hops";
    case 484: return "Address Incomplete";
    case 485: return "Ambiguous";
    case 486: return "Busy Here";
    case 487: return "Request Terminated";
    case 488: return "Not Acceptable Here";
    case 491: return "Request Pending";
    case 493: return "Undecipherable";
    case 500: return "Server Internal Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Server Time-out";
    case 505: return "Version Not Supported";
    case 513: return "Message Too Large";
    case 600: return "Busy Everywhere";
    case 603: return "Decline";
    case 604: return "Does Not Exist Anywhere";
    case 606: return "Not Acceptable";
    default: return "";
  }
}

namespace {

// Room kept for "Content-Length: N" CRLF CRLF so finish() always fits.
constexpr size_t kFinishReserve = 32;

using sip_text::equalsNoCase;
using sip_text::isBlank;
using sip_text::isDigit;
using sip_text::lower;
using sip_text::trim;

// A table of the characters a scan may pass over: all but the specials.
// Most characters of a header value are plain, so scans skip them by table.
constexpr std::array<bool, 256> plainExcept(std::string_view specials) {
  std::array<bool, 256> plain{};
  plain.fill(true);
  // The cast keeps bytes above 127 from turning into negative indexes where char is signed; the
  // scans index the table the same way.
  for (const char c : specials) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

std::string_view withoutColon(std::string_view name) {
  // Trimmed before and after the colon goes, so "Via : " first becomes "Via :", then "Via ", then
  // "Via". Only one colon is removed.
  name = trim(name);
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return trim(name);
}

// Walks the lines of a text whose lines end in CRLF (a bare LF is taken as
// a line end too); the last line may lack its end.
class LineCursor {
 public:
  // Keeps a view and not a copy, so the text must outlive the cursor and the lines it returned.
  explicit LineCursor(std::string_view text) : m_text(text) {}
  bool atEnd() const { return m_pos >= m_text.size(); }
  // The current line without its line end; advances past it.
  std::string_view next() {
    // Callers check atEnd() or continues() first. For "a\r\nb" the first call finds the LF at 2,
    // moves m_pos to 3 and returns "a"; the second returns "b" and reaches the end.
    const size_t start = m_pos;
    const void* found = std::memchr(m_text.data() + start, '\n', m_text.size() - start);
    if (found == nullptr) {
      m_pos = m_text.size();
      return m_text.substr(start);
    }
    const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - m_text.data());
    m_pos = lf + 1;
    size_t end = lf;
    // The test against start keeps an empty line from looking back at the line before it.
    if (end > start && m_text[end - 1] == '\r') --end;
    return m_text.substr(start, end - start);
  }
  // Whether the next line is a continuation of the current one.
  bool continues() const { return !atEnd() && isBlank(m_text[m_pos]); }

 private:
  std::string_view m_text;
  size_t m_pos = 0;
};

// The names one lookup accepts: a full name and optionally a compact one,
// both without colon.
struct NameMatch {
  std::string_view full;
  std::string_view compact;
  bool caseInsensitive = true;

  // When line is a header line of one of the names: the rest after the colon.
  bool match(std::string_view line, std::string_view& rest) const {
    return matchOne(line, full, rest) || (!compact.empty() && matchOne(line, compact, rest));
  }
  // The same, with the length of the line's name known (kNoName: no colon):
  // lines whose name is neither length are passed over unread.
  bool match(std::string_view line, uint32_t nameLength, std::string_view& rest) const {
    // For Via the accepted lengths are 3 and 1, so a "From:" line (4) is dropped without comparing
    // text. This only narrows the choice: match() still compares the name itself.
    if (plain && nameLength != full.size() && nameLength != compact.size()) return false;
    return match(line, rest);
  }
  // Neither name holds a colon, so a line's name length decides.
  bool plain = false;
  void setPlain() { plain = full.find(':') == std::string_view::npos && compact.find(':') == std::string_view::npos; }

 private:
  bool matchOne(std::string_view line, std::string_view name, std::string_view& rest) const {
    // The line must be longer than the name, as a colon has to follow. Blanks may stand between
    // them, so "To" matches "To : x" but not "Totally: x", where a letter follows the head.
    if (name.empty() || line.size() <= name.size()) return false;
    const std::string_view head = line.substr(0, name.size());
    if (caseInsensitive ? !equalsNoCase(head, name) : head != name) return false;
    size_t i = name.size();
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != ':') return false;
    rest = line.substr(i + 1);
    return true;
  }
};

// The table rows with a compact form, as pairs of names without colon.
struct NamePair {
  std::string_view full;
  std::string_view compact;
};

const std::vector<NamePair>& namePairs() {
  // Built once, on first use, and never changed afterwards. The views point into the literals of
  // SIPHeaderTable, so they stay valid for the life of the process.
  static const std::vector<NamePair> pairs = [] {
    std::vector<NamePair> out;
    for (const SIPHeaderRow& row : SIPHeaderTable) {
      if (row.altName[0] != '\0') out.push_back({withoutColon(row.name), withoutColon(row.altName)});
    }
    return out;
  }();
  return pairs;
}

NameMatch matcherFor(std::string_view name, bool caseInsensitive) {
  NameMatch m;
  // A view into the caller's name, so the matcher must not be kept longer than that text.
  m.full = withoutColon(name);
  m.caseInsensitive = caseInsensitive;
  // A table name also matches its other form, full or compact.
  for (const NamePair& pair : namePairs()) {
    // The table is searched without regard to case even for a case-sensitive lookup;
    // caseInsensitive governs only how lines are compared afterwards. A lookup for "m" thus gets
    // "Contact" as its second name, and one for "Contact" gets "m".
    if (equalsNoCase(pair.full, m.full)) {
      m.compact = pair.compact;
      break;
    }
    if (equalsNoCase(pair.compact, m.full)) {
      m.compact = pair.full;
      break;
    }
  }
  m.setPlain();
  return m;
}

NameMatch matcherFor(int index) {
  NameMatch m;
  // index is not checked here: getHeader tests the range before calling, and splitInto passes a
  // constant.
  m.full = withoutColon(SIPHeaderTable[index].name);
  m.compact = withoutColon(SIPHeaderTable[index].altName);
  m.setPlain();
  return m;
}

// Collects a header's value: the rest of its line, then every continuation
// line, joined with one blank.
std::string foldedValue(std::string_view rest, LineCursor& lines) {
  // lines must stand just behind the header's own line. "a" followed by the line "   b" gives "a
  // b"; a continuation of blanks alone adds nothing, not even a separator.
  std::string value(trim(rest));
  while (lines.continues()) {
    const std::string_view piece = trim(lines.next());
    if (piece.empty()) continue;
    if (!value.empty()) value += ' ';
    value.append(piece);
  }
  return value;
}

// The header lines of a header part; the start line is skipped.
std::vector<SIPHeaderSpan> headerSpansOf(std::string_view headers) {
  std::vector<SIPHeaderSpan> spans;
  LineCursor lines(headers);
  if (lines.atEnd()) return spans;
  lines.next();  // start line
  // Spans hold offsets and not pointers, so they remain right when the string they describe is
  // moved, as splitInto and fromDatagram do.
  const auto offset = [&](std::string_view part) { return static_cast<uint32_t>(part.data() - headers.data()); };
  while (!lines.atEnd()) {
    const std::string_view line = lines.next();
    // The loop below consumes the continuations of a header, so a line with a leading blank gets
    // here only when no header precedes it directly, for instance right behind the start line. It
    // belongs to nothing and is skipped.
    if (line.empty() || isBlank(line.front())) continue;
    SIPHeaderSpan span;
    span.line = offset(line);
    span.lineLength = static_cast<uint32_t>(line.size());
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Blanks before the colon are not counted: "Via  : x" gives 3, the length NameMatch compares
      // with. Without a colon the span keeps its default length.
      span.nameLength = static_cast<uint32_t>(trim(line.substr(0, colon)).size());
    }
    // Without continuations this leaves an empty range at the end of the line, which substr
    // accepts.
    span.more = span.line + span.lineLength;
    while (lines.continues()) {
      const std::string_view piece = lines.next();
      // A continuation holds at least its leading blank, so a length of zero marks the first one.
      // The range then grows to the end of the latest piece, line breaks between included: " 2\r\n
      // 3" gives 6, which forEachHeader walks again with its own LineCursor.
      if (span.moreLength == 0) span.more = offset(piece);
      span.moreLength = offset(piece) + static_cast<uint32_t>(piece.size()) - span.more;
    }
    spans.push_back(span);
  }
  return spans;
}

// Calls visit(value) for every header line of spans matching m, in wire
// order. visit returns false to stop.
template <typename Visit>
void forEachHeader(std::string_view text, const std::vector<SIPHeaderSpan>& spans, const NameMatch& m,
                   Visit&& visit) {
  for (const SIPHeaderSpan& span : spans) {
    std::string_view rest;
    // The offsets count from the start of text, so text must begin with the same header part the
    // spans were made from.
    if (!m.match(text.substr(span.line, span.lineLength), span.nameLength, rest)) continue;
    LineCursor more(text.substr(span.more, span.moreLength));
    if (!visit(foldedValue(rest, more))) return;
  }
}

std::string firstValue(std::string_view text, const std::vector<SIPHeaderSpan>& spans, const NameMatch& m) {
  std::string found;
  forEachHeader(text, spans, m, [&](std::string&& value) {
    // A header without a value does not end the search: "Contact:" followed by "Contact:
    // <sip:a@b>" gives the second.
    if (value.empty()) return true;
    found = std::move(value);
    return false;
  });
  return found;
}

// A header parameter's value: ";name=value" outside quotes and outside
// <...>, stopping at the first "," (the next header value).
std::string parameter(std::string_view value, std::string_view name) {
  static constexpr auto kPlain = plainExcept("\"<>,;");
  // Depth inside <...>, where semicolons and commas belong to the URI. For "tag", the value
  // "A;tag=1" <sip:b;tag=2>;tag=3 gives 3: the quoted text is jumped over, and the second tag is
  // met at depth 1.
  int angle = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (kPlain[static_cast<unsigned char>(c)]) continue;
    if (c == '"') {
      i = quoteEnd(value, i);
      // With an unclosed quote nothing behind it can be told apart, so the parameter counts as
      // absent.
      if (i == std::string_view::npos) break;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      angle = angle > 0 ? angle - 1 : 0;
    } else if (c == ',' && angle == 0) {
      break;
    } else if (c == ';' && angle == 0) {
      size_t p = i + 1;
      while (p < value.size() && isBlank(value[p])) ++p;
      const size_t nameStart = p;
      while (p < value.size() && value[p] != '=' && value[p] != ';' && value[p] != ',' && !isBlank(value[p])) ++p;
      // i still stands on the semicolon, so after another parameter the main scan walks through
      // its value and jumps over any quoted text in it.
      if (!equalsNoCase(value.substr(nameStart, p - nameStart), name)) continue;
      while (p < value.size() && isBlank(value[p])) ++p;
      // A parameter of the right name but without "=" is passed over; a later one with a value can
      // still match.
      if (p >= value.size() || value[p] != '=') continue;
      ++p;
      while (p < value.size() && isBlank(value[p])) ++p;
      const size_t valueStart = p;
      while (p < value.size() && value[p] != ';' && value[p] != ',' && value[p] != '>' && !isBlank(value[p])) ++p;
      return std::string(value.substr(valueStart, p - valueStart));
    }
  }
  return {};
}

// Copies text with every bare LF turned into CRLF and every bare CR into a
// blank: no line holds a line-break character, and no empty line appears
// that the sender did not write.
std::string withCrlf(std::string_view text) {
  // Already CRLF throughout (the usual case): every LF follows a CR, and
  // there are no other CRs.
  size_t crlf = 0;
  bool clean = true;
  for (size_t pos = 0; clean;) {
    const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (found == nullptr) break;
    const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    clean = lf > 0 && text[lf - 1] == '\r';
    ++crlf;
    pos = lf + 1;
  }
  // With a CR before every LF, equal counts mean that no CR is left over, and the text can be
  // copied as it is. When clean is false the counts no longer matter.
  if (clean && static_cast<size_t>(std::count(text.begin(), text.end(), '\r')) == crlf) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A bare CR must not end a line, or text inside a value could become a header of its own:
    // "a\rb\n" gives "a b\r\n".
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        out += "\r\n";
        ++i;
      } else {
        out += ' ';
      }
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view firstLine(std::string_view text) {
  LineCursor lines(text);
  return lines.atEnd() ? std::string_view() : lines.next();
}

}  // namespace

namespace {

// splitDatagram, also handing back the header lines of text.
DatagramStatus splitInto(std::string_view datagram, std::string& text, std::string& body,
                         std::vector<SIPHeaderSpan>& spans) {
  // Both results stay empty on every failure, as they are filled only after the last check. spans
  // is meaningful only with kOk, since its offsets refer to the text handed back then.
  text.clear();
  body.clear();
  if (datagram.size() > kMaxMessageSize) return DatagramStatus::kTooLarge;
  size_t start = 0;
  while (start < datagram.size() && (datagram[start] == '\r' || datagram[start] == '\n')) ++start;
  // Leading line ends are no part of a message, so a datagram made up of them alone, as
  // keep-alives are, counts as empty.
  if (start == datagram.size()) return DatagramStatus::kEmpty;

  // The header part ends at the first empty line, whatever its line ends.
  size_t headerEnd = datagram.size();
  // Without an empty line both marks stay at the end: everything is header and the body is empty.
  size_t bodyStart = datagram.size();
  for (size_t pos = start; pos < datagram.size();) {
    const void* found = std::memchr(datagram.data() + pos, '\n', datagram.size() - pos);
    if (found == nullptr) break;
    const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - datagram.data());
    const size_t next = lf + 1;
    // An empty line follows when the next line is "" (LF) or "\r" (CRLF).
    if (next < datagram.size() && datagram[next] == '\n') {
      headerEnd = lf;
      bodyStart = next + 1;
      break;
    }
    // In "A\r\n\r\nB" the first LF is at 2, with CR at 3 and LF at 4, so headerEnd is 2 and
    // bodyStart 5. The CR left at the end of the headers is stripped below.
    if (next + 1 < datagram.size() && datagram[next] == '\r' && datagram[next + 1] == '\n') {
      headerEnd = lf;
      bodyStart = next + 2;
      break;
    }
    pos = next;
  }
  std::string_view headers = datagram.substr(start, headerEnd - start);
  while (!headers.empty() && (headers.back() == '\r' || headers.back() == '\n')) headers.remove_suffix(1);
  // Only the header part is normalised. The body keeps its bytes as received, because
  // Content-Length counts those.
  std::string normalised = withCrlf(headers);
  std::string_view rest = datagram.substr(bodyStart);

  // Content-Length: every copy must agree; absent means the whole rest.
  std::optional<size_t> length;
  bool bad = false;
  spans = headerSpansOf(normalised);
  forEachHeader(normalised, spans, matcherFor(SIP_HEADER_CONTENT_LENGTH), [&](std::string&& value) {
    // Nine digits at most, so the value is no more than 999999999 and stoul cannot throw. Signs,
    // inner blanks and an empty value are refused too; firstValue would pass over the empty one.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
      bad = true;
      return false;
    }
    const size_t n = std::stoul(value);
    if (length && *length != n) {
      bad = true;
      return false;
    }
    length = n;
    return true;
  });
  if (bad) return DatagramStatus::kBadContentLength;
  if (length) {
    // Too few bytes fail the datagram, while surplus ones are cut off: a length of 3 with "abcde"
    // behind the headers gives the body "abc".
    if (rest.size() < *length) return DatagramStatus::kShortBody;
    rest = rest.substr(0, *length);
  }
  text = std::move(normalised);
  body.assign(rest);
  return DatagramStatus::kOk;
}

}  // namespace

DatagramStatus splitDatagram(std::string_view datagram, std::string& text, std::string& body) {
  std::vector<SIPHeaderSpan> spans;
  return splitInto(datagram, text, body, spans);
}

CSIPMessage::CSIPMessage() = default;

CSIPMessage::CSIPMessage(const char* text, size_t length, const char* body, size_t bodyLength)
    : m_received(true), m_finished(true) {
  if (text == nullptr) length = 0;
  if (body == nullptr) bodyLength = 0;
  // Written as a subtraction so that the sum of two huge lengths cannot wrap round and pass the
  // test.
  if (length > kMaxMessageSize || bodyLength > kMaxMessageSize - length) {
    m_valid = false;
    return;
  }
  m_text = withCrlf(std::string_view(text == nullptr ? "" : text, length));
  // withCrlf may have lengthened the text, one character for each bare LF, so the cap is tested
  // again.
  if (m_text.size() + bodyLength > kMaxMessageSize) {
    m_text.clear();
    m_valid = false;
    return;
  }
  if (bodyLength > 0) m_body.assign(body, bodyLength);
  getMessageType();
}

CSIPMessage::CSIPMessage(const CSIPMessage* source) {
  // A null source leaves a message like a default-built one. The caches are not copied; the
  // getters work them out again from the copied text when asked.
  if (source == nullptr) return;
  m_received = source->m_received;
  m_finished = source->m_finished;
  m_valid = source->m_valid;
  m_source = source->m_source;
  m_text = source->m_text;
  m_body = source->m_body;
}

CSIPMessage::~CSIPMessage() = default;

std::unique_ptr<CSIPMessage> CSIPMessage::fromDatagram(std::string_view datagram, const sockaddr_in* source,
                                                       DatagramStatus* status) {
  std::string text;
  std::string body;
  std::vector<SIPHeaderSpan> spans;
  const DatagramStatus result = splitInto(datagram, text, body, spans);
  if (status != nullptr) *status = result;
  if (result != DatagramStatus::kOk) return nullptr;
  // The splitter's text is already normalised and within the cap.
  std::unique_ptr<CSIPMessage> message(new CSIPMessage());
  // Being finished makes addHeader refuse and finish() do nothing, so neither adds a second set of
  // headers to the received text.
  message->m_received = true;
  message->m_finished = true;
  message->m_text = std::move(text);
  message->m_body = std::move(body);
  // The splitter's text has no empty line: its lines are the header lines.
  if (message->headerPart().size() == message->m_text.size()) message->m_headerSpans = std::move(spans);
  message->getMessageType();
  if (source != nullptr) message->setSource(*source);
  return message;
}

std::string_view CSIPMessage::headerPart() const {
  const std::string_view text(m_text);
  // The end of the header part matters once finish() has put the body into m_text, as body lines
  // must not be read as headers. The two characters kept are the line end of the last header:
  // "S\r\n\r\nbody" gives "S\r\n".
  const size_t end = text.find("\r\n\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end + 2);
}

const std::vector<SIPHeaderSpan>& CSIPMessage::headerSpans() const {
  // The spans are kept until clearCaches(), so the returned reference is good only until the text
  // next changes. The cache is filled from a const method without a lock, so threads sharing a
  // message must take turns.
  if (!m_headerSpans) m_headerSpans = headerSpansOf(headerPart());
  return *m_headerSpans;
}

bool CSIPMessage::fits(size_t extra) const {
  // The body is counted although it still lies apart in m_body, because finish() appends it to
  // m_text. The fixed characters of the closing lines take 20 of the 32 reserved, which leaves 12
  // for the digits of the length.
  return m_text.size() + m_body.size() + extra + kFinishReserve <= kMaxMessageSize;
}

void CSIPMessage::clearCaches() {
  // Has to follow every change of m_text, or the getters would go on answering from the old text.
  // The value -1 makes getMessageType work the type out again.
  m_type = -1;
  m_callId.reset();
  m_toTag.reset();
  m_fromTag.reset();
  m_branch.reset();
  m_headerSpans.reset();
}

int32_t CSIPMessage::getMessageType() const {
  if (m_type >= 0) return m_type;
  m_type = messageTypeOf(std::string(firstLine(m_text)));
  return m_type;
}

bool CSIPMessage::isResponse() const { return getMessageType() == SIP_MESSAGE_STATUS; }

bool CSIPMessage::isRequest() const {
  // Not simply the opposite of isResponse(): a line that starts with "SIP/" but carries no status
  // code is neither, and a method we don't know still counts as a request.
  const std::string_view line = firstLine(m_text);
  return !line.empty() && !startsWithNoCase(line, "SIP/");
}

int CSIPMessage::getStatusCode() const {
  if (!isResponse()) return 0;
  // "SIP/2.0 " takes 8 characters, so the digits lie at 8 to 10: "SIP/2.0 486 Busy Here" gives 400
  // + 80 + 6. isResponse() must come first, as it rules out lines without a status code there.
  return (m_text[8] - '0') * 100 + (m_text[9] - '0') * 10 + (m_text[10] - '0');
}

std::string CSIPMessage::getStartLine() const { return std::string(firstLine(m_text)); }

std::string CSIPMessage::getMethodWord() const {
  const std::string_view line = firstLine(m_text);
  // Without a blank, find gives npos and the whole line is returned.
  return std::string(line.substr(0, line.find(' ')));
}

std::string CSIPMessage::getStatusLine() const {
  if (!isResponse()) return {};
  // Code and phrase without the version, e.g. "486 Busy Here".
  return std::string(firstLine(m_text).substr(8));
}

std::string CSIPMessage::getRequestUri() const {
  if (!isRequest()) return {};
  std::string_view line = firstLine(m_text);
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  // Drops the method and any further blanks, then takes the text up to the next one: "INVITE
  // sip:a@b SIP/2.0" gives "sip:a@b".
  line.remove_prefix(blank + 1);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return std::string(line.substr(0, line.find(' ')));
}

std::string CSIPMessage::getRequestUriWithoutScheme() const {
  const std::string uri = getRequestUri();
  // Only the "sip:" scheme is taken off, in any case of letters; a "sips:" or "tel:" URI gives an
  // empty string.
  if (!startsWithNoCase(uri, "sip:")) return {};
  return uri.substr(4);
}

std::string CSIPMessage::getHeaderByName(std::string_view name, bool caseInsensitive) const {
  // The spans were made from headerPart(), which starts where m_text starts, so their offsets hold
  // for m_text as well.
  return firstValue(m_text, headerSpans(), matcherFor(name, caseInsensitive));
}

std::string CSIPMessage::getHeader(int index) const {
  if (index < 0 || index >= SIP_HEADER_COUNT) return {};
  return firstValue(m_text, headerSpans(), matcherFor(index));
}

std::string CSIPMessage::getAllHeaderValues(std::string_view name) const {
  std::string all;
  forEachHeader(m_text, headerSpans(), matcherFor(name, true), [&](std::string&& value) {
    if (value.empty()) return true;
    // Lines are joined in wire order, so "Route: <sip:a>" and "Route: <sip:b>" give
    // "<sip:a>,<sip:b>", a form splitHeaderList takes apart again.
    if (!all.empty()) all += ',';
    all += value;
    return true;
  });
  return all;
}

std::vector<std::string> CSIPMessage::getHeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  forEachHeader(m_text, headerSpans(), matcherFor(name, true), [&](std::string&& value) {
    // One element for each header line that has a value; a line that lists several values with
    // commas stays one element.
    if (!value.empty()) values.push_back(std::move(value));
    return true;
  });
  return values;
}

std::string CSIPMessage::getCallId() const {
  // The optional tells "not looked up yet" from "absent", so a missing header is searched for only
  // once.
  if (!m_callId) m_callId = getHeader(SIP_HEADER_CALL_ID);
  return *m_callId;
}

std::string CSIPMessage::getToTag() const {
  if (!m_toTag) m_toTag = parameter(getHeader(SIP_HEADER_TO), "tag");
  return *m_toTag;
}

std::string CSIPMessage::getFromTag() const {
  if (!m_fromTag) m_fromTag = parameter(getHeader(SIP_HEADER_FROM), "tag");
  return *m_fromTag;
}

std::string CSIPMessage::getBranch() const {
  // getHeader gives the topmost Via that has a value, and parameter() stops at its first comma, so
  // this is the branch of the first hop even when one line lists several.
  if (!m_branch) m_branch = parameter(getHeader(SIP_HEADER_VIA), "branch");
  return *m_branch;
}

std::string CSIPMessage::getReceived() const { return parameter(getHeader(SIP_HEADER_VIA), "received"); }

std::string CSIPMessage::getToUri() const { return parseNameAddr(getHeader(SIP_HEADER_TO)).uri; }

uint32_t CSIPMessage::getCSeqNumber() const {
  const std::string value = getHeader(SIP_HEADER_CSEQ);
  uint64_t n = 0;
  size_t i = 0;
  for (; i < value.size() && isDigit(value[i]); ++i) {
    n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    // Tested after each digit, so n is at most UINT32_MAX before the next step and the 64-bit
    // product cannot overflow. 4294967295 passes and 4294967296 gives 0, as does a value without
    // leading digits.
    if (n > UINT32_MAX) return 0;
  }
  return i == 0 ? 0 : static_cast<uint32_t>(n);
}

std::string CSIPMessage::getCSeqMethod() const {
  const std::string value = getHeader(SIP_HEADER_CSEQ);
  // The method is what follows the last blank, so "314159 INVITE" gives "INVITE" however many
  // blanks stand between them.
  const size_t blank = value.find_last_of(" \t");
  if (blank == std::string::npos) return {};
  return value.substr(blank + 1);
}

bool CSIPMessage::setStartLine(std::string_view line) {
  // The two extra characters are the CRLF. A line break inside the line would start a header line
  // of its own, so it is refused.
  if (line.empty() || hasLineBreak(line) || !fits(line.size() + 2)) return false;
  m_finished = false;
  // The line is appended and not put in front, so this has to be called before the first
  // addHeader.
  m_text.append(line);
  m_text += "\r\n";
  clearCaches();
  return true;
}

bool CSIPMessage::addHeader(std::string_view name, std::string_view value) {
  name = trim(name);
  const bool needsColon = !name.empty() && name.back() != ':';
  // Everything is checked before the first append, so a refused call leaves the text unchanged.
  // The sizes allow 1 for a colon to be added and 3 for the blank and CRLF. Refusing line breaks
  // keeps one call to one header line.
  if (m_finished || withoutColon(name).empty() || value.empty() || hasLineBreak(name) || hasLineBreak(value) ||
      !fits(name.size() + 1 + value.size() + 3)) {
    return false;
  }
  m_text.append(name);
  if (needsColon) m_text += ':';
  m_text += ' ';
  m_text.append(value);
  m_text += "\r\n";
  clearCaches();
  return true;
}

bool CSIPMessage::setBody(std::string_view text) {
  if (text.empty() || !fits(text.size())) return false;
  // Repeated calls add to the body. m_text is untouched until finish() counts and appends the
  // whole, so the caches stay valid and the body has to be complete by then.
  m_body.append(text);
  return true;
}

void CSIPMessage::finish() {
  // Keeps a second call from appending another Content-Length and body.
  if (m_finished) return;
  m_text += "Content-Length: ";
  // The length in bytes, line ends included: a body of "v=0\r\n" gives 5, and no body gives 0.
  m_text += std::to_string(m_body.size());
  m_text += "\r\n\r\n";
  m_text += m_body;
  m_finished = true;
  clearCaches();
}

void CSIPMessage::copyHeaderLines(std::string_view name, const CSIPMessage* source, std::string_view writeName) {
  // Copying from itself is refused because addHeader would change the text and drop the spans
  // while forEachHeader is still walking them.
  if (source == nullptr || source == this || withoutColon(name).empty()) return;
  const std::string_view written = withoutColon(writeName).empty() ? name : writeName;
  forEachHeader(source->m_text, source->headerSpans(), matcherFor(name, true), [&](std::string&& value) {
    // Each source line becomes one line here, in the same order, with its continuations joined.
    // Order matters for headers such as Via and Record-Route, which describe a path.
    addHeader(written, value);
    return true;
  });
}

void CSIPMessage::copyHeader(int index, const CSIPMessage* source) {
  if (index < 0 || index >= SIP_HEADER_COUNT) return;
  // The table's full name is written whichever form the source used, so a received "v:" line goes
  // out as "Via:".
  copyHeaderLines(SIPHeaderTable[index].name, source, SIPHeaderTable[index].name);
}

void replaceMessage(CSIPMessage*& slot, const CSIPMessage* source) {
  if (slot == source && source != nullptr) return;  // already holds it
  // slot owns its message. The copy is made before the old one is deleted, so a failing allocation
  // leaves slot as it was; a null source empties it.
  CSIPMessage* copy = source == nullptr ? nullptr : new CSIPMessage(source);
  delete slot;
  slot = copy;
}

size_t quoteEnd(std::string_view value, size_t open) {
  for (size_t i = open + 1; i < value.size(); ++i) {
    // A backslash hides the character after it. In "a\"b" the quote at 3 is skipped and the one at
    // 5 returned. open must be the position of the opening quote.
    if (value[i] == '\\')
      ++i;
    else if (value[i] == '"')
      return i;
  }
  return std::string_view::npos;
}

size_t angleOpen(std::string_view value) {
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      // A "<" inside a quoted display name does not open the URI: for "<x>" <sip:a@b> the result
      // is 6, not 1.
      i = quoteEnd(value, i);
      if (i == std::string_view::npos) break;
    } else if (value[i] == '<') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Entries of a comma-separated header value; commas inside angle brackets
// or quoted strings belong to the entry. Entries are trimmed.
std::vector<std::string> splitHeaderList(const std::string& list) {
  std::vector<std::string> entries;
  const std::string_view text(list);
  auto flush = [&](size_t start, size_t end) {
    const std::string_view entry = trim(text.substr(start, end - start));
    // Empty entries are dropped, so "a,,b" gives two entries and an empty list gives none.
    if (!entry.empty()) entries.emplace_back(entry);
  };
  static constexpr auto kPlain = plainExcept("\"<>,");
  size_t start = 0;
  int angle = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (kPlain[static_cast<unsigned char>(c)]) continue;
    if (c == '"') {
      // An unclosed quote runs to the end of the list.
      i = std::min(quoteEnd(text, i), text.size() - 1);
    } else if (c == '<') {
      ++angle;
    } else if (c == '>' && angle > 0) {
      --angle;
    } else if (c == ',' && angle == 0) {
      // Reached only by commas between entries: "A,B" <sip:a@b;x=1,2>, <sip:c@d> is cut once, at
      // the third comma.
      flush(start, i);
      start = i + 1;
    }
  }
  flush(start, text.size());
  return entries;
}

SIPNameAddr parseNameAddr(std::string_view value) {
  value = trim(value);
  SIPNameAddr out;
  const size_t open = angleOpen(value);
  if (open == std::string_view::npos) {
    // A quote here is a display name without its "<", or one never closed.
    if (value.find('"') != std::string_view::npos) return {};
    // npos is the largest size_t, so min picks whichever delimiter comes first, or npos when there
    // is none. "sip:a@b;tag=7" splits at 7 into the URI "sip:a@b" and the parameters ";tag=7";
    // without brackets, parameters belong to the header and not to the URI.
    const size_t end = std::min(value.find(';'), value.find(','));
    out.uri = std::string(trim(value.substr(0, end)));
    if (end != std::string_view::npos && value[end] == ';') out.params = std::string(value.substr(end));
    return out;
  }
  const size_t close = value.find('>', open + 1);
  // An unclosed bracket gives an entirely empty result, display name included.
  if (close == std::string_view::npos) return {};
  const std::string_view name = trim(value.substr(0, open));
  if (!name.empty() && name.front() == '"') {
    // angleOpen found the "<" only after jumping over this quoted text, so its closing quote
    // exists and lies within name.
    const size_t end = quoteEnd(name, 0);
    for (size_t i = 1; i < end; ++i) {
      // Drops the backslash and keeps the character it protects, so "a\"b" is stored as a"b.
      if (name[i] == '\\' && i + 1 < end) ++i;
      out.displayName += name[i];
    }
  } else {
    out.displayName = std::string(name);
  }
  out.uri = std::string(trim(value.substr(open + 1, close - open - 1)));
  // Keeps the leading semicolon, as the form without brackets does.
  out.params = std::string(trim(value.substr(close + 1)));
  return out;
}

// Even without brackets the result ends at the first semicolon or comma, and a value parseNameAddr
// cannot split gives an empty string.
std::string angleOrWhole(const std::string& value) { return parseNameAddr(value).uri; }

}  // namespace halvek
