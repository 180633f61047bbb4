/*
 * Turns a registry-like store into editable text and back. DumpStoreText walks the nodes, writes a
 * "[path]" header whenever the key changes and one typed line for each value; PackStoreText reads
 * such text line by line, opens or creates the keys and passes the value lines to ApplyValueLine.
 * Both directions work on the store's current key, since values are read and written by name
 * within it. The formatting side picks a notation that the parsing side reads back to the same
 * value, with raw bits as the last resort for doubles. Failures are reported through an error
 * string, which some functions test to see whether a step went wrong.
 */
#include "quorix/foundation/kstore_text.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "quorix/foundation/registry_tools.h"

namespace quorix::foundation {

namespace {

// Gives the reader of "file:" values the same ceiling that ApplyValueLine applies to all binary
// data.
constexpr size_t kMaxTextFileRef = size_t(kStoreMaxBinarySize);

// The excluded characters are those the line syntax itself uses, besides blanks and control
// characters. Bytes from 0x80 up are out as well, so a name with UTF-8 letters is written in
// quotes.
bool isBareChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '[' && c != ']' && c != '=' && c != '#';
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 text stays readable. Other control bytes
// take exactly two hex digits, as unquote expects: byte 1 becomes \x01.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  return out + "\"";
}

std::string nameToken(const std::string& name) {
  // An empty name has to appear as "", as readName rejects a bare name without characters.
  if (name.empty()) return quote(name);
  for (unsigned char c : name)
    if (!isBareChar(c)) return quote(name);
  return name;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted text starting at pos (on the opening quote).
bool unquote(const std::string& s, size_t& pos, std::string& out, std::string& error) {
  out.clear();
  ++pos;
  while (pos < s.size()) {
    const char c = s[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the very last character has nothing to escape and is reported as unterminated
    // text.
    if (pos >= s.size()) break;
    const char e = s[pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'x': {
        // Both digits must exist before they are looked at; a shorter or longer escape is not
        // supported, so \x414 is the letter A followed by the digit 4.
        if (pos + 2 > s.size() || hexVal(s[pos]) < 0 || hexVal(s[pos + 1]) < 0) {
          error = "bad \\x escape";
          return false;
        }
        out.push_back(char(hexVal(s[pos]) * 16 + hexVal(s[pos + 1])));
        pos += 2;
        break;
      }
      default: error = std::string("unknown escape \\") + e; return false;
    }
  }
  error = "unterminated quoted text";
  return false;
}

// A bare name ends at the first character that is not allowed in one, and pos is left there: from
// "Size=3" it takes "Size" and stops at "=".
bool readName(const std::string& s, size_t& pos, std::string& out, std::string& error) {
  if (pos < s.size() && s[pos] == '"') return unquote(s, pos, out, error);
  const size_t start = pos;
  while (pos < s.size() && isBareChar(static_cast<unsigned char>(s[pos]))) ++pos;
  if (pos == start) {
    error = "name expected";
    return false;
  }
  out = s.substr(start, pos - start);
  return true;
}

void skipBlanks(const std::string& s, size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

std::string shortestDouble(double v) {
  // A NaN written as a number would lose its sign and payload bits, so its 64 bits go out as 16
  // hex digits.
  if (std::isnan(v)) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char buf[32];
    std::snprintf(buf, sizeof buf, "bits:%016" PRIx64, bits);
    return buf;
  }
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double: 0.1
  // stays "0.1".
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

bool parseDouble(const std::string& s, double& v) {
  if (s.rfind("bits:", 0) == 0) {
    // 5 characters of prefix and 16 hex digits make 21.
    if (s.size() != 21) return false;
    uint64_t bits = 0;
    for (size_t i = 5; i < s.size(); ++i) {
      const int h = hexVal(s[i]);
      if (h < 0) return false;
      bits = bits << 4 | uint64_t(h);
    }
    std::memcpy(&v, &bits, 8);
    return true;
  }
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters make the parse fail: "1.5" is accepted, "1.5x" is not.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Stricter than ==, which holds 0.0 and -0.0 equal and a NaN unequal to itself.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // lets one formula give the day of the year.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The shift for negative years makes the division round
  // down, so the year of the era stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, so era 4, year 369 of it and day 306 of that year. The
  // day of the era is 369 * 365 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes the leap days out before dividing by 365. For day 135080 of the era this is (135080 - 92
  // + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 0 to 9 are March to December, and 10 and 11 are January and
  // February of the next year, which the last line adds back.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr int64_t kDelphiEpochOffset = 25569;  // 1899-12-30 to 1970-01-01
constexpr double kMsPerDay = 86400000.0;

// Reads the value by name from the store's current key, so the right key must be open. Null
// options mean that all binary data stays inline, whatever its size. Any failure is told through
// error alone, the result then being empty.
std::string formatValue(TMyRegistry& store, const std::string& name, uint8_t type,
                        const KStoreDumpOptions* options, const std::string& fileStem,
                        std::string& error) {
  switch (type) {
    case kTypeBool: return store.ReadBool(name, false) ? "true" : "false";
    case kTypeInteger: return std::to_string(store.ReadInteger(name, 0));
    case kTypeFloat: return shortestDouble(store.ReadFloat(name, 0));
    case kTypeDateTime: {
      const double v = store.ReadDateTime(name, 0);
      // The readable form is used only when it reads back to the same bits; otherwise the number
      // follows "days:", or stands as "bits:" when it is a NaN.
      const std::string text = FormatDateTimeText(v);
      if (!text.empty()) return text;
      const std::string num = shortestDouble(v);
      return num.rfind("bits:", 0) == 0 ? num : "days:" + num;
    }
    case kTypeString: return quote(store.ReadString(name, ""));
    case kTypeBinary: {
      TMemoryStream data;
      if (!store.ReadBinaryData(name, data)) {
        error = "binary value " + name + " does not inflate";
        return {};
      }
      const std::vector<uint8_t>& b = data.Bytes();
      const size_t limit = options ? options->inlineLimit : SIZE_MAX;
      // Short data made of printable ASCII, tabs and line ends becomes quoted text, empty data
      // included. Longer data goes to a file if a folder is given; what is left becomes hex
      // digits, so the bytes 0 and 1 give "hex:0001".
      bool texty = b.size() <= limit;
      for (size_t i = 0; texty && i < b.size(); ++i)
        texty = (b[i] >= 0x20 && b[i] < 0x7f) || b[i] == '\t' || b[i] == '\r' || b[i] == '\n';
      if (texty) return "text:" + quote(data.Text());
      if (options && !options->binDir.empty() && b.size() > options->inlineLimit) {
        const std::string file = fileStem + ".bin";
        if (!WriteFileAtomic(options->binDir + "/" + file, b, 0600)) {
          error = "cannot write " + options->binDir + "/" + file;
          return {};
        }
        // The line refers to the file through binRef, not binDir, so the text can use a path
        // relative to where it will be read.
        return "file:" + quote((options->binRef.empty() ? "" : options->binRef + "/") + file);
      }
      return "hex:" + HexLower(b.data(), b.size());
    }
    default: error = "unknown type"; return {};
  }
}

const char* typeWord(uint8_t type) {
  switch (type) {
    case kTypeBool: return "bool";
    case kTypeDateTime: return "datetime";
    case kTypeInteger: return "int";
    case kTypeFloat: return "float";
    case kTypeString: return "string";
    case kTypeBinary: return "binary";
    default: return nullptr;
  }
}

uint8_t typeOfWord(const std::string& w) {
  // Relies on the type codes from kTypeBool to kTypeBinary being consecutive and on typeWord
  // having a word for each, as comparing with its null result would not be valid.
  for (uint8_t t = kTypeBool; t <= kTypeBinary; ++t)
    if (w == typeWord(t)) return t;
  return 0;
}

std::string valueLine(TMyRegistry& store, const TMyStoreNode& n, const KStoreDumpOptions* options,
                      std::string& error) {
  // The node id at the front keeps file names apart when two names turn into the same letters:
  // node 12 named "Last Run" gives "12-Last_Run".
  std::string stem = std::to_string(n.Id()) + "-";
  for (char c : n.name) stem.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  const std::string value = formatValue(store, n.name, n.ValueType(), options, stem, error);
  // error must be empty when the call begins, because old text in it would count as a failure
  // here. The test also comes before typeWord, whose null for an unknown type must not reach
  // std::string.
  if (!error.empty()) return {};
  std::string line = std::string(typeWord(n.ValueType())) + " " + nameToken(n.name);
  if (n.ValueTag() != 0) line += " tag=" + std::to_string(n.ValueTag());
  return line + " = " + value;
}

}  // namespace

// Gives the text only if it stands for exactly this double, and an empty string otherwise, so that
// formatValue can choose another notation. 25569.25 gives "1970-01-01 06:00:00.000": day 25569 is
// the start of 1970 and 0.25 * 86400000 ms is six hours.
std::string FormatDateTimeText(TDateTime v) {
  // Written as a negation so that a NaN, for which every comparison is false, is rejected too.
  if (!(v >= 0) || v > 2958465.0) return {};  // 0 .. 9999-12-31
  const double days = std::floor(v);
  const long long ms = std::llround((v - days) * kMsPerDay);
  // A time within half a millisecond of midnight rounds up to 24:00:00.000, which has no valid
  // form here.
  if (ms >= 86400000) return {};
  int64_t y;
  unsigned m, d;
  civilFromDays(int64_t(days) - kDelphiEpochOffset, y, m, d);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%03lld", int(y), m, d, ms / 3600000,
                ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  TDateTime back;
  // Times finer than a millisecond, and a negative zero, fail this comparison.
  if (!ParseDateTimeText(buf, back) || !sameBits(back, v)) return {};
  return buf;
}

bool ParseDateTimeText(const std::string& text, TDateTime& value) {
  int y, mo, d, h, mi, s, ms;
  char tail;
  if (text.size() != 23 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &tail) != 7)
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 0 || h < 0 || mi < 0 ||
      s < 0 || ms < 0)
    return false;
  const int64_t days = daysFromCivil(y, unsigned(mo), unsigned(d));
  int64_t cy;
  unsigned cm, cd;
  civilFromDays(days, cy, cm, cd);
  // Converting the day number back exposes dates that do not exist: 2023-02-30 comes back as
  // 2023-03-02 and is refused.
  if (cy != y || int(cm) != mo || int(cd) != d) return false;
  // The largest sum is 86399999 ms, which fits an int.
  const double time = double(h * 3600000 + mi * 60000 + s * 1000 + ms) / kMsPerDay;
  value = double(days + kDelphiEpochOffset) + time;
  return true;
}

std::string FormatKeyPath(TMyRegistry& store, int32_t keyId) {
  if (keyId == 1) return "\\";
  std::string path;
  // Climbs from the key to the root and puts each name in front. The step count is bounded by the
  // number of nodes, so parents that form a loop cannot keep it running.
  for (size_t steps = 0; steps <= store.Nodes().size() && keyId > 1; ++steps) {
    const TMyStoreNode* n = store.GetNode(keyId);
    if (!n) return {};
    path = "\\" + nameToken(n->name) + path;
    keyId = n->ParentId();
  }
  return path;
}

// Undoes FormatKeyPath: the text \A\"B C" gives the pieces A and B C, and a single backslash, the
// root, gives none.
bool ParseKeyPath(const std::string& text, std::vector<std::string>& pieces, std::string& error) {
  pieces.clear();
  if (text.empty() || text[0] != '\\') {
    error = "a key path starts with \\";
    return false;
  }
  if (text == "\\") return true;
  size_t pos = 1;
  for (;;) {
    std::string piece;
    // Also refuses a trailing or doubled backslash, since no name can be read there.
    if (!readName(text, pos, piece, error)) return false;
    pieces.push_back(piece);
    if (pos == text.size()) return true;
    if (text[pos] != '\\') {
      error = "unexpected character in key path";
      return false;
    }
    ++pos;
  }
}

std::string FormatValueLine(TMyRegistry& store, const std::string& name, std::string& error) {
  const int32_t id = store.FindNode(name, kNodeValue, store.CurrentKeyId());
  const TMyStoreNode* n = store.GetNode(id);
  if (!n) {
    error = "no value " + name;
    return {};
  }
  // Without options no side file is written, so the line is complete in itself.
  return valueLine(store, *n, nullptr, error);
}

// Reads "type name tag=N = value", where the tag may be missing, and writes the value into the
// store's current key. baseDir is the folder for relative "file:" references, and replace allows a
// value that is already there. Each failing path sets error, which PackStoreText depends on.
bool ApplyValueLine(TMyRegistry& store, const std::string& line, const std::string& baseDir, bool replace,
                    std::string& error) {
  size_t pos = 0;
  skipBlanks(line, pos);
  const size_t typeStart = pos;
  while (pos < line.size() && std::isalpha(static_cast<unsigned char>(line[pos]))) ++pos;
  const uint8_t type = typeOfWord(line.substr(typeStart, pos - typeStart));
  if (type == 0) {
    error = "unknown type '" + line.substr(typeStart, pos - typeStart) + "'";
    return false;
  }
  skipBlanks(line, pos);
  std::string name;
  if (!readName(line, pos, name, error)) return false;
  // The store's limit counts bytes, so a name of UTF-8 letters reaches it with fewer than 63
  // characters.
  if (name.size() > kStoreMaxName) {
    error = "name longer than 63 bytes";
    return false;
  }
  skipBlanks(line, pos);
  int32_t tag = 0;
  // The name has been read already, so a value that is itself called "tag" causes no confusion.
  if (line.compare(pos, 4, "tag=") == 0) {
    pos += 4;
    const auto res = std::from_chars(line.data() + pos, line.data() + line.size(), tag);
    if (res.ec != std::errc()) {
      error = "bad tag";
      return false;
    }
    pos = size_t(res.ptr - line.data());
    skipBlanks(line, pos);
  }
  if (pos >= line.size() || line[pos] != '=') {
    error = "'=' expected";
    return false;
  }
  ++pos;
  skipBlanks(line, pos);
  std::string value = line.substr(pos);
  // Blanks that belong to a quoted text are not lost, because its closing quote stands behind
  // them.
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
    value.pop_back();

  const uint8_t existing = store.GetDataType(name);
  if (existing != 0) {
    // PackStoreText passes false, so a value listed twice in a key is an error and does not
    // silently replace the first.
    if (!replace) {
      error = "value " + name + " appears twice in one key";
      return false;
    }
    if (existing != type) store.DeleteValue(name);
  }

  // Accepts one quoted text that fills the value from the given offset to its end: 0 for a string,
  // 5 behind "text:" or "file:".
  auto quotedValue = [&](size_t from, std::string& out) {
    size_t p = from;
    if (p >= value.size() || value[p] != '"') {
      error = "quoted text expected";
      return false;
    }
    if (!unquote(value, p, out, error)) return false;
    if (p != value.size()) {
      error = "text after the closing quote";
      return false;
    }
    return true;
  };

  switch (type) {
    case kTypeBool:
      if (value != "true" && value != "false") {
        error = "bool is true or false";
        return false;
      }
      store.WriteBool(name, value == "true");
      break;
    case kTypeInteger: {
      int32_t v = 0;
      const auto res = std::from_chars(value.data(), value.data() + value.size(), v);
      // A number beyond 32 bits, such as 2147483648, fails with a range error and is not cut down.
      if (value.empty() || res.ec != std::errc() || res.ptr != value.data() + value.size()) {
        error = "bad integer";
        return false;
      }
      store.WriteInteger(name, v);
      break;
    }
    case kTypeFloat: {
      double v;
      if (!parseDouble(value, v)) {
        error = "bad float";
        return false;
      }
      store.WriteFloat(name, v);
      break;
    }
    case kTypeDateTime: {
      double v;
      // The "days:" prefix is removed before parsing, while "bits:" stays because parseDouble
      // looks for it itself.
      const bool ok = value.rfind("days:", 0) == 0 ? parseDouble(value.substr(5), v)
                      : value.rfind("bits:", 0) == 0 ? parseDouble(value, v)
                                                     : ParseDateTimeText(value, v);
      if (!ok) {
        error = "bad datetime";
        return false;
      }
      store.WriteDateTime(name, v);
      break;
    }
    case kTypeString: {
      std::string text;
      if (!quotedValue(0, text)) return false;
      // A zero byte can get in through the escape \x00; such data belongs in a binary value.
      if (text.find('\0') != std::string::npos) {
        error = "a string cannot hold a zero byte";
        return false;
      }
      store.WriteString(name, text);
      break;
    }
    case kTypeBinary: {
      TMemoryStream data;
      if (value.rfind("hex:", 0) == 0) {
        const std::string hex = value.substr(4);
        if (hex.size() % 2) {
          error = "odd number of hex digits";
          return false;
        }
        std::vector<uint8_t> bytes(hex.size() / 2);
        for (size_t i = 0; i < bytes.size(); ++i) {
          const int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
          if (hi < 0 || lo < 0) {
            error = "bad hex digit";
            return false;
          }
          bytes[i] = uint8_t(hi * 16 + lo);
        }
        data = TMemoryStream(std::move(bytes));
      } else if (value.rfind("text:", 0) == 0) {
        std::string text;
        if (!quotedValue(5, text)) return false;
        data = TMemoryStream(text);
      } else if (value.rfind("file:", 0) == 0) {
        std::string path;
        if (!quotedValue(5, path)) return false;
        // An absolute path is used as it stands; only a relative one is put behind baseDir.
        if (!path.empty() && path[0] != '/' && !baseDir.empty()) path = baseDir + "/" + path;
        std::vector<uint8_t> bytes;
        if (!ReadWholeFile(path, bytes, kMaxTextFileRef)) {
          error = "cannot read " + path;
          return false;
        }
        data = TMemoryStream(std::move(bytes));
      } else {
        error = "binary is hex:, text: or file:";
        return false;
      }
      // The one size check that hex and quoted text pass through.
      if (data.Size() > size_t(kStoreMaxBinarySize)) {
        error = "binary larger than the store allows";
        return false;
      }
      store.WriteBinaryData(name, data);
      break;
    }
    default: break;
  }
  // The results of the write calls above are not looked at; reading the type back shows whether
  // the value is there.
  if (store.GetDataType(name) != type) {
    error = "value " + name + " could not be written";
    return false;
  }
  // The tag is written only when it is not 0 or has to clear an older one, so plain values cause
  // no extra write.
  if (tag != 0 || store.ReadValueTag(name) != 0) store.WriteValueTag(name, tag);
  return true;
}

// Needs error to be empty on entry. When a value fails, out keeps the lines written up to then and
// the result is false.
bool DumpStoreText(TMyRegistry& store, const KStoreDumpOptions& options, std::string& out,
                   std::string& error) {
  const int32_t saved = store.CurrentKeyId();
  out = "# kstore text 1\n";
  // The walk starts in the root, node 1, so values of the root that come first get no header.
  int32_t section = 1;
  bool ok = true;
  for (const TMyStoreNode& n : store.Nodes()) {
    if (n.Id() == 1) continue;
    // Each key gets its header even if it holds no values, so empty keys survive the way through
    // the text.
    if (n.Kind() == kNodeKey) {
      section = n.Id();
      out += "[" + FormatKeyPath(store, section) + "]\n";
      continue;
    }
    // Nodes come in store order, not grouped by key. A value whose parent is not the key of the
    // last header gets a fresh one, so a key's path can appear several times.
    if (n.ParentId() != section) {
      section = n.ParentId();
      out += "[" + FormatKeyPath(store, section) + "]\n";
    }
    // formatValue finds the value by name in the current key, so its parent has to be opened
    // first.
    store.OpenKeyById(section);
    const std::string line = valueLine(store, n, &options, error);
    if (!error.empty()) {
      ok = false;
      break;
    }
    out += line + "\n";
  }
  // The caller gets back the key that was open before; if it cannot be opened, none stays open.
  if (!store.OpenKeyById(saved)) store.CloseKey();
  return ok;
}

// Lines take effect as they are read, so a failure leaves what the earlier lines wrote in the
// store. Values already present count as duplicates when the text names them again.
bool PackStoreText(const std::string& text, TMyRegistry& store, const std::string& baseDir,
                   std::string& error) {
  size_t start = 0;
  int lineNo = 0;
  // Values before the first header go into the key that is current after this call, which must be
  // the root for DumpStoreText's opening lines to land where they came from.
  store.CloseKey();
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank and comment lines count too, so the number in the error matches what an editor shows.
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t pos = 0;
    skipBlanks(line, pos);
    if (pos == line.size() || line[pos] == '#') {
      if (end == text.size()) break;
      continue;
    }
    std::string why;
    if (line[pos] == '[') {
      // The last "]" is taken because a quoted key name may contain one; only blanks may follow
      // it.
      const size_t close = line.find_last_of(']');
      std::vector<std::string> pieces;
      if (close == std::string::npos || close < pos ||
          line.find_first_not_of(" \t", close + 1) != std::string::npos) {
        why = "']' expected at the end of the line";
      } else if (ParseKeyPath(line.substr(pos + 1, close - pos - 1), pieces, why)) {
        int32_t id = 1;
        for (const std::string& piece : pieces) {
          // Walks down from the root one piece at a time: for [\A\B] it opens or creates A under
          // node 1, then B under A. An id of 0 means the step failed.
          id = store.OpenOrCreateSubKey(id, piece);
          if (id == 0) {
            why = "key name '" + piece + "' does not fit";
            break;
          }
        }
        if (id) store.OpenKeyById(id);
      }
    } else {
      // The result can be ignored because each failure leaves a message in why, which is tested
      // below for both kinds of line.
      ApplyValueLine(store, line, baseDir, false, why);
    }
    if (!why.empty()) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return false;
    }
    // The last line may lack a line end; stopping here avoids one more round on an empty line
    // behind the text.
    if (end == text.size()) break;
  }
  store.CloseKey();
  return true;
}

}  // namespace quorix::foundation
