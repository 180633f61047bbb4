/*
 * Converts between DNS wire format and the library's structures and record text. parseMessage
 * walks a message front to back, using readName for names and the kTypes table for record data;
 * buildQuery writes the opposite way. For output, responseText goes through recordText and
 * recordPairs to fieldText, led by the same table, so a type's reading and writing are described
 * in one place. Names are escaped as they are read, character strings only when they are written.
 * Throughout the reading, pos stays within its end, which keeps the subtractions in the length
 * checks from wrapping.
 */
#include "halvek/dns_message.h"

#include <cstdio>
#include <initializer_list>

#include "shared/traces.h"

namespace halvek::dns {

namespace {

// Network byte order, highest byte first. Neither reader checks bounds; the caller has to make
// sure that the bytes are there.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }

// One byte of a label or character string as record text, in the
// presentation form of zone files, except that ";" is always "\059": a
// value never carries the pairs' separator.
void appendByte(std::string& out, uint8_t c, bool inName) {
  // A dot inside a label is marked so that it differs from the dots between labels: the single
  // label "a.b" becomes "a\.b". A space becomes "\032" in a name but stays a space in a character
  // string.
  if (c == '\\' || (inName && c == '.')) {
    out += '\\';
    out += static_cast<char>(c);
  } else if ((c > 0x20 && c < 0x7f && c != ';') || (!inName && c == ' ')) {
    out += static_cast<char>(c);
  } else {
    // Holds a backslash, three digits and the terminator; a byte is at most 255, so it always
    // fits.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(c));
    out += escaped;
  }
}

// U32, I32 and Address are read alike, as four bytes, and differ only in how fieldText prints
// them.
enum class Kind : uint8_t { U16, U32, I32, Address, Name, String };

struct FieldSpec {
  Kind kind;
  const char* key;  // null: read, not written
};

// written holds positions in fields. SRV, for instance, arrives as priority, weight, port and
// name, and {3, 0, 1, 2} puts the name first. A field whose key is null must not be listed there,
// because recordPairs appends the key unchecked.
struct TypeSpec {
  uint16_t type;
  std::initializer_list<FieldSpec> fields;  // wire order
  std::initializer_list<int> written;       // the order of the pairs
};

// What each known type holds and how its pairs are written.
const TypeSpec kTypes[] = {
    {kTypeA, {{Kind::Address, "a-record"}}, {0}},
    {kTypeNS, {{Kind::Name, "nameserver"}}, {0}},
    {kTypeCNAME, {{Kind::Name, "cname"}}, {0}},
    {kTypeSOA,
     {{Kind::Name, "mname"},
      {Kind::Name, "rname"},
      {Kind::U32, "serial"},
      {Kind::I32, "refresh"},
      {Kind::I32, "retry"},
      {Kind::I32, "expire"},
      {Kind::U32, nullptr}},
     {0, 1, 2, 3, 4, 5}},
    {kTypePTR, {{Kind::Name, "ptr"}}, {0}},
    {kTypeHINFO, {{Kind::String, "cpu"}, {Kind::String, "os"}}, {0, 1}},
    {kTypeMX, {{Kind::U16, "preference"}, {Kind::Name, "mailexchanger"}}, {0, 1}},
    {kTypeSRV,
     {{Kind::U16, "priority"}, {Kind::U16, "weight"}, {Kind::U16, "port"}, {Kind::Name, "srvhostname"}},
     {3, 0, 1, 2}},
    {kTypeNAPTR,
     {{Kind::U16, "order"},
      {Kind::U16, "priority"},
      {Kind::String, "flags"},
      {Kind::String, "service"},
      {Kind::String, "regexp"},
      {Kind::Name, "replacement"}},
     {0, 1, 2, 3, 4, 5}},
};

// Null means that the type is not in the table. Otherwise the pointer stays valid, as the table is
// static.
const TypeSpec* specOf(uint16_t type) {
  for (const TypeSpec& spec : kTypes) {
    if (spec.type == type) return &spec;
  }
  return nullptr;
}

// Reads the data of a known type inside [pos, end); false when a field runs
// past end or bytes are left over.
bool readFields(const TypeSpec& spec, const uint8_t* data, size_t end, size_t pos, std::vector<Field>& fields) {
  for (const FieldSpec& f : spec.fields) {
    Field field;
    switch (f.kind) {
      case Kind::U16:
        if (end - pos < 2) return false;
        field.number = get16(data + pos);
        pos += 2;
        break;
      case Kind::U32:
      case Kind::I32:
      case Kind::Address:
        if (end - pos < 4) return false;
        field.number = get32(data + pos);
        pos += 4;
        break;
      case Kind::Name:
        // Only the window is handed over: a name may point back into the
        // message but not run past RDLENGTH.
        if (!readName(data, end, pos, field.text)) return false;
        break;
      case Kind::String: {
        if (end - pos < 1) return false;
        const size_t length = data[pos];
        // Compared as what is left after the length byte, so no sum can pass end. The bytes are
        // stored raw, since applyNaptrRegexp needs an expression exactly as it was sent.
        if (end - pos - 1 < length) return false;
        field.text.assign(reinterpret_cast<const char*>(data + pos + 1), length);
        pos += 1 + length;
        break;
      }
    }
    fields.push_back(std::move(field));
  }
  // An address record with 5 data bytes fails here: four are read and one is left over. fields may
  // be partly filled on failure, and the caller clears it.
  return pos == end;
}

std::string fieldText(Kind kind, const Field& field) {
  char number[32];
  switch (kind) {
    case Kind::U16:
    case Kind::U32:
      std::snprintf(number, sizeof number, "%u", field.number);
      return number;
    case Kind::I32:
      std::snprintf(number, sizeof number, "%d", static_cast<int32_t>(field.number));
      return number;
    case Kind::Address:
      std::snprintf(number, sizeof number, "%u.%u.%u.%u", field.number >> 24, (field.number >> 16) & 0xff,
                    (field.number >> 8) & 0xff, field.number & 0xff);
      return number;
    case Kind::String: {
      std::string text;
      for (char c : field.text) appendByte(text, static_cast<uint8_t>(c), false);
      return text;
    }
    case Kind::Name:
      break;
  }
  // Already escaped by readName; a second pass would double every backslash.
  return field.text;
}

}  // namespace

// Reads a name at pos, following compression pointers, and leaves pos behind its bytes at the
// starting place. The root name gives an empty string. On failure out is untouched, but pos may
// have moved past a pointer, so the caller must not read on from it.
bool readName(const uint8_t* data, size_t size, size_t& pos, std::string& out) {
  std::string name;
  size_t at = pos;
  size_t segment = pos;  // where the labels now read began
  size_t wire = 1;       // the final zero byte
  bool jumped = false;
  for (;;) {
    if (at >= size) return false;
    const uint8_t length = data[at];
    if (length == 0) {
      if (!jumped) pos = at + 1;
      break;
    }
    if ((length & 0xc0) == 0xc0) {
      if (size - at < 2) return false;
      // The low 14 bits are an offset from the start of the message: 0xC0 0x0C points to 12, the
      // first byte after the header.
      const size_t target = static_cast<size_t>(length & 0x3f) << 8 | data[at + 1];
      // Only before the labels read so far: every jump lands lower, so no
      // chain can loop.
      if (target >= segment) return false;
      // Only the first pointer sets pos. For "www" at 40 with a pointer at 44, pos becomes 46,
      // wherever the rest of the name lies.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = segment = target;
      continue;
    }
    // 0x40 and 0x80 are label types nobody uses.
    if ((length & 0xc0) != 0) return false;
    wire += 1 + length;
    // wire adds up over all jumps, so pointers cannot build a name longer than the limit out of a
    // short message.
    if (wire > kMaxNameWire || size - at - 1 < length) return false;
    if (!name.empty()) name += '.';
    for (size_t i = 0; i < length; ++i) appendByte(name, data[at + 1 + i], true);
    at += 1 + length;
  }
  out = std::move(name);
  return true;
}

// A message cut short anywhere gives nullopt, but a record whose own data does not read is kept,
// with known false and no fields.
std::optional<Message> parseMessage(const uint8_t* data, size_t size) {
  if (data == nullptr || size < kHeaderSize) return std::nullopt;
  Message m;
  m.id = get16(data);
  m.flags1 = data[2];
  m.flags2 = data[3];
  m.qdcount = get16(data + 4);
  m.ancount = get16(data + 6);
  m.nscount = get16(data + 8);
  m.arcount = get16(data + 10);
  size_t pos = kHeaderSize;
  // The counts come from the sender and may be far too high. Each round uses up at least five
  // bytes here and eleven for a record, so the loops end with the data.
  for (unsigned i = 0; i < m.qdcount; ++i) {
    std::string name;
    if (!readName(data, size, pos, name) || size - pos < 4) return std::nullopt;
    // Later questions are stepped over but not stored; their length is still needed to find the
    // records.
    if (i == 0) {
      m.question = std::move(name);
      m.qtype = get16(data + pos);
      m.qclass = get16(data + pos + 2);
    }
    pos += 4;
  }
  const struct {
    Section section;
    uint16_t count;
  } sections[] = {{Section::Answer, m.ancount}, {Section::Authority, m.nscount}, {Section::Additional, m.arcount}};
  for (const auto& s : sections) {
    for (unsigned i = 0; i < s.count; ++i) {
      Record r;
      r.section = s.section;
      // The ten bytes are type, class, TTL and data length.
      if (!readName(data, size, pos, r.owner) || size - pos < 10) return std::nullopt;
      r.type = get16(data + pos);
      r.rclass = get16(data + pos + 2);
      r.ttl = get32(data + pos + 4);
      const size_t rdlength = get16(data + pos + 8);
      pos += 10;
      if (size - pos < rdlength) return std::nullopt;
      if (const TypeSpec* spec = specOf(r.type)) {
        r.known = readFields(*spec, data, pos + rdlength, pos, r.fields);
        if (!r.known) r.fields.clear();
      } else {
        CTraces trace;
        trace.trace("Unsupported RData type '%d' - skipping datablock", static_cast<int>(r.type));
      }
      // Moves by the stated length, not by what readFields consumed, so an unreadable record does
      // not shift the ones after it.
      pos += rdlength;
      m.records.push_back(std::move(r));
    }
  }
  return m;
}

bool buildQuery(uint16_t id, const std::string& name, uint16_t type, std::vector<uint8_t>& out) {
  std::string text = name;
  if (!text.empty() && text.back() == '.') text.pop_back();
  // On the wire each dot becomes a length byte, and a first length byte and the final zero are
  // added: "ab.cd" has 5 characters and takes 7 bytes.
  if (text.empty() || text.size() + 2 > kMaxNameWire) return false;
  // The header asks for recursion (0x01) and announces one question. out is replaced here, so a
  // refusal further down leaves a partial query in it.
  out = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    const size_t length = dot - start;
    // An empty label, as in "a..b", would be written as a zero byte and end the name early.
    if (length == 0 || length > kMaxLabel) return false;
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(dot));
    if (dot == text.size()) break;
    start = dot + 1;
  }
  out.insert(out.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, kClassIN});
  return true;
}

std::string recordPairs(const Record& record) {
  const TypeSpec* spec = record.known ? specOf(record.type) : nullptr;
  // Comparing the counts keeps the indexes below valid even for a record that parseMessage did not
  // fill.
  if (spec == nullptr || record.fields.size() != spec->fields.size()) return {};
  std::string out;
  for (int index : spec->written) {
    const FieldSpec& f = spec->fields.begin()[index];
    out += f.key;
    out += '=';
    out += fieldText(f.kind, record.fields[static_cast<size_t>(index)]);
    out += ';';
  }
  return out;
}

// A type outside the table still gets its type and TTL, such as "RecordType=16;TimeToLive=60;",
// with no pairs after them.
std::string recordText(const Record& record) {
  // TTLs with the top bit set count as 0 (RFC 2181 8).
  const int ttl = record.ttl > 0x7fffffffU ? 0 : static_cast<int>(record.ttl);
  return "RecordType=" + std::to_string(record.type) + ";TimeToLive=" + std::to_string(ttl) + ";" +
         recordPairs(record);
}

std::string responseText(const Message& message, size_t limit) {
  std::string text = "domain=" + message.question + ";";
  // Empty when not even the leading pair fits the limit.
  if (text.size() > limit) return {};
  for (const Record& r : message.records) {
    // A known type whose data did not read is left out rather than shown
    // without its pairs.
    if (!r.known && specOf(r.type) != nullptr) continue;
    const std::string one = recordText(r);
    // Ends at the first record that does not fit, so the text holds whole records in message order
    // without a gap between them that only the limit caused.
    if (text.size() + one.size() > limit) break;
    text += one;
  }
  return text;
}

}  // namespace halvek::dns
