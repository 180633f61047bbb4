#pragma once
// One SIP message as plain text, received or being built. There is no parse
// tree: every query searches the text. Header lookups match a header's full
// or compact name, case-insensitively, at the start of a header line only,
// so "To:" never finds "Refer-To:" and "Expires:" never "Min-Expires:".
//
// Received datagrams go through splitDatagram() (or fromDatagram()), which
// normalises line ends to CRLF, honours Content-Length and refuses anything
// over kMaxMessageSize. Reading functions return copies; a message is used
// by one thread at a time.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvek/halvek.h"

namespace halvek {

// The largest datagram or built message we take or write, body included.
inline constexpr size_t kMaxMessageSize = 64 * 1024;

// Message kinds are the SIP_MESSAGE_TYPE values of halvek.h.


// Row numbers of SIPHeaderTable.
enum SIPHeaderIndex : int {
  SIP_HEADER_ACCEPT = 0,
  SIP_HEADER_ACCEPT_ENCODING = 1,
  SIP_HEADER_ACCEPT_LANGUAGE = 2,
  SIP_HEADER_ALERT_INFO = 3,
  SIP_HEADER_ALLOW = 4,
  SIP_HEADER_AUTHENTICATION_INFO = 5,
  SIP_HEADER_AUTHORIZATION = 6,
  SIP_HEADER_CALL_ID = 7,
  SIP_HEADER_CALL_INFO = 8,
  SIP_HEADER_CONTACT = 9,
  SIP_HEADER_CONTENT_DISPOSITION = 10,
  SIP_HEADER_CONTENT_ENCODING = 11,
  SIP_HEADER_CONTENT_LANGUAGE = 12,
  SIP_HEADER_CONTENT_LENGTH = 13,
  SIP_HEADER_CONTENT_TYPE = 14,
  SIP_HEADER_CSEQ = 15,
  SIP_HEADER_DATE = 16,
  SIP_HEADER_ERROR_INFO = 17,
  SIP_HEADER_EVENT = 18,
  SIP_HEADER_EXPIRES = 19,
  SIP_HEADER_FROM = 20,
  SIP_HEADER_IN_REPLY_TO = 21,
  SIP_HEADER_MAX_FORWARDS = 22,
  SIP_HEADER_MIME_VERSION = 23,
  SIP_HEADER_MIN_EXPIRES = 24,
  SIP_HEADER_ORGANIZATION = 25,
  SIP_HEADER_REFER_TO = 26,
  SIP_HEADER_PRIORITY = 27,
  SIP_HEADER_PROXY_AUTHENTICATE = 28,
  SIP_HEADER_PROXY_AUTHORIZATION = 29,
  SIP_HEADER_PROXY_REQUIRE = 30,
  SIP_HEADER_RECORD_ROUTE = 31,
  SIP_HEADER_REPLY_TO = 32,
  SIP_HEADER_REQUIRE = 33,
  SIP_HEADER_RETRY_AFTER = 34,
  SIP_HEADER_ROUTE = 35,
  SIP_HEADER_SERVER = 36,
  SIP_HEADER_SUBJECT = 37,
  SIP_HEADER_SUBSCRIPTION_STATE = 38,
  SIP_HEADER_SUPPORTED = 39,
  SIP_HEADER_TIMESTAMP = 40,
  SIP_HEADER_TO = 41,
  SIP_HEADER_UNSUPPORTED = 42,
  SIP_HEADER_USER_AGENT = 43,
  SIP_HEADER_VIA = 44,
  SIP_HEADER_WARNING = 45,
  SIP_HEADER_WWW_AUTHENTICATE = 46,
  SIP_HEADER_ACCESS_URL = 47,
  SIP_HEADER_SERVICE_ROUTE = 48,
  SIP_HEADER_SIP_ETAG = 49,
  SIP_HEADER_COUNT = 50,
};

struct SIPHeaderRow {
  const char* name;     // with its colon, as written: "Call-ID:"
  const char* altName;  // compact form with colon ("i:"), or ""
  int index;
};
extern const SIPHeaderRow SIPHeaderTable[SIP_HEADER_COUNT];

// RFC 3261 section 21 phrases plus 202 "Accepted"; "" for any other code.
// Never null.
const char* getReasonPhrase(int code);

// Why splitDatagram refused a datagram.
enum class DatagramStatus {
  kOk,
  kEmpty,             // nothing but line ends
  kTooLarge,          // over kMaxMessageSize
  kBadContentLength,  // not a number, or two that disagree
  kShortBody,         // fewer body bytes than Content-Length
};

// Splits a received UDP datagram. Leading line ends (keep-alives) are
// skipped; the header part ends at the first empty line (CRLF or bare LF).
// text gets the header part without the empty line, with CRLF line ends (a
// bare LF becomes CRLF, a bare CR a blank); body gets the bytes after it,
// cut to Content-Length when present (extra bytes are dropped), all of them
// when absent. On refusal both are cleared.
DatagramStatus splitDatagram(std::string_view datagram, std::string& text, std::string& body);

// Where one header line of a message's text stands: the line itself, the
// continuation lines after it (offsets into the text) and its name's length.
struct SIPHeaderSpan {
  static constexpr uint32_t kNoName = UINT32_MAX;
  uint32_t line = 0;
  uint32_t lineLength = 0;
  uint32_t more = 0;
  uint32_t moreLength = 0;
  uint32_t nameLength = kNoName;  // before the colon, trailing blanks cut
};

class CSIPMessage {
 public:
  // An empty message for building.
  CSIPMessage();
  // A received message: the header text (no empty line) and the body, as
  // splitDatagram gives them (line ends normalised the same way). Text and
  // body together over kMaxMessageSize leave the message empty with
  // isValid() false.
  CSIPMessage(const char* text, size_t length, const char* body, size_t bodyLength);
  // A copy for retransmission or storage (flags, source address, text and
  // body); null gives an empty message.
  explicit CSIPMessage(const CSIPMessage* source);
  virtual ~CSIPMessage();
  CSIPMessage(const CSIPMessage&) = delete;
  CSIPMessage& operator=(const CSIPMessage&) = delete;

  // Splits and takes a datagram; null when splitDatagram refuses it.
  static std::unique_ptr<CSIPMessage> fromDatagram(std::string_view datagram, const sockaddr_in* source = nullptr,
                                                   DatagramStatus* status = nullptr);

  bool isValid() const { return m_valid; }
  bool isReceived() const { return m_received; }
  bool isFinished() const { return m_finished; }

  // Where a received message came from; answers go there.
  const sockaddr_in& source() const { return m_source; }
  void setSource(const sockaddr_in& source) { m_source = source; }

  // Classification. A response starts "SIP/2.0 " and a three-digit code; a
  // request's method is compared as a whole token, case-sensitively.
  int32_t getMessageType() const;
  bool isResponse() const;
  bool isRequest() const;  // not empty, not a response, not "SIP/..."
  int getStatusCode() const;

  // Reading; all empty (or 0) when absent. Header lookups read only the
  // header part. getText() of a received message is its header text; of a
  // finished built message, the whole wire text with the body.
  std::string getText() const { return m_text; }
  std::string getBody() const { return m_body; }
  size_t getBodyLength() const { return m_body.size(); }
  std::string getStartLine() const;
  std::string getMethodWord() const;  // first token of the start line
  std::string getStatusLine() const;  // "180 Ringing" of a response
  std::string getRequestUri() const;  // the whole Request-URI
  // The Request-URI without its "sip:"; empty for other schemes.
  std::string getRequestUriWithoutScheme() const;
  // First non-empty value of the header, continuation lines joined by one
  // blank. A name from SIPHeaderTable (with or without colon) also matches
  // its compact form.
  std::string getHeaderByName(std::string_view name, bool caseInsensitive = true) const;
  std::string getHeader(int index) const;
  // Every value of the header, in wire order, joined with ",".
  std::string getAllHeaderValues(std::string_view name) const;
  // Every non-empty value of the header, one per line, in wire order.
  std::vector<std::string> getHeaderValues(std::string_view name) const;
  std::string getCallId() const;
  std::string getToTag() const;
  std::string getFromTag() const;
  std::string getBranch() const;    // of the top Via
  std::string getReceived() const;  // of the top Via
  std::string getToUri() const;
  uint32_t getCSeqNumber() const;  // 0 when absent or not a 32-bit number
  std::string getCSeqMethod() const;

  // Building. Each returns false when nothing was appended: finished
  // message (headers only), empty name or value, a CR or LF in what would
  // be written, or the result over kMaxMessageSize.
  bool setStartLine(std::string_view line);
  // Writes "name value" + CRLF; a name without its colon gets one.
  bool addHeader(std::string_view name, std::string_view value);
  bool setBody(std::string_view text);
  // Appends Content-Length, the empty line and the body, once.
  void finish();
  // Appends one line per header of source matching name (full or compact
  // form), in wire order, written under writeName (or name when empty).
  void copyHeaderLines(std::string_view name, const CSIPMessage* source, std::string_view writeName = {});
  // copyHeaderLines for a table row, written under its full name.
  void copyHeader(int index, const CSIPMessage* source);

 private:
  std::string_view headerPart() const;
  // The header lines of headerPart(), found once: lookups then skip the
  // line scan.
  const std::vector<SIPHeaderSpan>& headerSpans() const;
  bool fits(size_t extra) const;
  void clearCaches();

  bool m_received = false;
  bool m_finished = false;
  bool m_valid = true;
  mutable int32_t m_type = -1;  // -1 until classified
  sockaddr_in m_source{};
  std::string m_text;
  std::string m_body;
  // Values used in matching, filled on first use; cleared when text changes.
  mutable std::optional<std::string> m_callId, m_toTag, m_fromTag, m_branch;
  mutable std::optional<std::vector<SIPHeaderSpan>> m_headerSpans;
};

// Deletes what slot holds and stores a copy of source there (null source
// leaves the slot empty; a slot already holding source keeps it).
void replaceMessage(CSIPMessage*& slot, const CSIPMessage* source);

// Where the '"' closing the quoted string that opens at `open` stands
// (backslash escapes skipped); npos when the string is never closed.
size_t quoteEnd(std::string_view value, size_t open);

// Where the "<" of a name-addr value opens (outside a quoted display name);
// npos when the value has none.
size_t angleOpen(std::string_view value);

// Entries of a comma-separated header value; commas inside angle brackets
// or quoted strings belong to the entry. Entries are trimmed.
std::vector<std::string> splitHeaderList(const std::string& list);

// A From, To, Contact, Route or Refer-To value read as a name-addr
// ("Name" <uri;uri-params>;header-params) or an addr-spec (uri;params),
// RFC 3261 sections 20.10 and 25.1. In the addr-spec form every ";" after
// the URI starts a header parameter, so the URI ends there (and at a ",").
// A quoted display name loses its quotes and escapes, a token display
// name its surrounding blanks. A value that cannot be either form (an
// unclosed "<" or quote, a quoted name without "<") gives nothing.
struct SIPNameAddr {
  std::string displayName;
  std::string uri;     // without "<", ">" and blanks around it
  std::string params;  // the header parameters from their first ";"
};
SIPNameAddr parseNameAddr(std::string_view value);

// The URI of a name-addr or addr-spec value (parseNameAddr).
std::string angleOrWhole(const std::string& value);

}  // namespace halvek
