#pragma once
// DNS messages (RFC 1035): the query the library sends and a bounded reader
// for the answers, with the record text the library hands out
// ("RecordType=33;TimeToLive=60;srvhostname=...;"). Everything read stays
// inside the message and inside each record's RDLENGTH; names are bounded
// in length and in compression jumps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvek::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNS = 2;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeHINFO = 13;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeNAPTR = 35;
inline constexpr uint16_t kClassIN = 1;

inline constexpr size_t kHeaderSize = 12;
// The longest name on the wire (RFC 1035 2.3.4), and the longest label.
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;

enum class Section : uint8_t { Answer, Authority, Additional };

// One field of a record's data: numbers (and A addresses) in number, names
// as text (escaped as readName writes them), character strings as their raw
// bytes (escaped only in the record text).
struct Field {
  uint32_t number = 0;
  std::string text;
};

struct Record {
  Section section = Section::Answer;
  std::string owner;
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  // The data of a known type read whole, exactly filling RDLENGTH; false for
  // unknown types and for data that lies about its length.
  bool known = false;
  std::vector<Field> fields;  // in wire order
};

struct Message {
  uint16_t id = 0;
  uint8_t flags1 = 0;  // QR, opcode, AA, TC, RD
  uint8_t flags2 = 0;  // RA, Z, RCODE
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  std::string question;  // empty when qdcount is 0
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::vector<Record> records;  // answer, authority, additional, in message order

  bool isResponse() const { return (flags1 & 0x80) != 0; }
  unsigned opcode() const { return (flags1 >> 3) & 0x0f; }
  bool truncated() const { return (flags1 & 0x02) != 0; }
  bool recursionAvailable() const { return (flags2 & 0x80) != 0; }
  int rcode() const { return flags2 & 0x0f; }
};

// The whole message, or nullopt when its structure is broken: short header,
// a question or record header that runs past the end, RDLENGTH past the end,
// an unreadable owner name. Bad data inside a record's RDLENGTH only makes
// that record unknown.
std::optional<Message> parseMessage(const uint8_t* data, size_t size);

// Reads the name at pos, moving pos past it (past the first pointer when it
// is compressed). Pointers must point before themselves, so a chain always
// ends; the whole name stays within kMaxNameWire. The text has no final
// dot and is in the presentation form of zone files ("\." and "\\" inside
// a label, "\DDD" for blanks and controls), with ";" always as "\059".
bool readName(const uint8_t* data, size_t size, size_t& pos, std::string& out);

// A standard query with RD set for name (dots between labels, one final dot
// allowed): false for an empty label, a label over 63 or a name over 255.
bool buildQuery(uint16_t id, const std::string& name, uint16_t type, std::vector<uint8_t>& out);

// The record's pairs as the library writes them ("srvhostname=a;priority=1;
// ..."); empty for unknown types and unknown data.
std::string recordPairs(const Record& record);

// "RecordType=%d;TimeToLive=%d;" and the pairs.
std::string recordText(const Record& record);

// "domain=<question>;" and "RecordType=%d;TimeToLive=%d;<pairs>" for every
// record in message order; records whose data was unusable are left out.
// Whole records only: one that would take the text past limit characters
// ends it.
std::string responseText(const Message& message, size_t limit);

}  // namespace halvek::dns
