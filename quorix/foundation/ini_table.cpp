/*
 * Parses INI text into an ordered list of sections, answers typed lookups on it and writes it back
 * as text. Lookups go through Find and FindEntry, while SetText and WriteString reach their
 * section through FindOrAdd, so a name is never listed twice. Each section carries two views: the
 * parsed entries, which lookups, writes and GetText use, and the raw lines, which SetText alone
 * fills and RawSectionLines returns. Numbers and flags are held as text, so ReadBool rests on
 * ReadInteger and that on ReadString.
 */
#include "quorix/foundation/ini_table.h"

#include <cctype>
#include <charconv>

namespace quorix::foundation {

namespace {

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool SameText(const std::string& a, const std::string& b) {
  // Besides ending early, the length check keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

void TIniTable::SetText(const std::string& text) {
  m_sections.clear();
  size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  // Points into m_sections, whose elements can move when it grows. FindOrAdd is the one call in
  // this loop that can grow it, and its result is stored here at once, so the pointer stays valid.
  Section* open = nullptr;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(pos, end - pos);
    pos = end;
    // At most one CR and then one LF are passed over, so CR LF counts as a single line end.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    const std::string line = trimBlanks(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // A lone "[" fails this test because its last character is not "]", so the length minus 2
    // below cannot wrap.
    if (line.front() == '[' && line.back() == ']') {
      open = &FindOrAdd(trimBlanks(line.substr(1, line.size() - 2)));
      continue;
    }
    if (!open) continue;
    // Stored before the checks below, so the raw list also holds lines without "=" and repeated
    // keys.
    open->raw.push_back(line);
    // The untrimmed line is split at its first "=", which keeps the blanks of the value: "a = b=c"
    // gives the name "a" and the value " b=c".
    const size_t eq = raw.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = trimBlanks(raw.substr(0, eq));
    if (name.empty() || FindEntry(*open, name)) continue;
    open->entries.push_back({name, raw.substr(eq + 1)});
  }
}

std::string TIniTable::GetText(const char* eol) const {
  std::string out;
  for (const Section& s : m_sections) {
    out += "[" + s.name + "]" + eol;
    for (const Entry& e : s.entries) out += e.name + "=" + e.value + eol;
    out += eol;
  }
  return out;
}

const TIniTable::Section* TIniTable::Find(const std::string& section) const {
  for (const Section& s : m_sections)
    if (SameText(s.name, section)) return &s;
  return nullptr;
}

// The returned reference holds only until a section is added or erased, since the vector may then
// move its elements.
TIniTable::Section& TIniTable::FindOrAdd(const std::string& section) {
  for (Section& s : m_sections)
    if (SameText(s.name, section)) return s;
  m_sections.push_back({section, {}, {}});
  return m_sections.back();
}

const TIniTable::Entry* TIniTable::FindEntry(const Section& s, const std::string& key) {
  for (const Entry& e : s.entries)
    if (SameText(e.name, key)) return &e;
  return nullptr;
}

std::string TIniTable::ReadString(const std::string& section, const std::string& key,
                                  const std::string& def) const {
  const Section* s = Find(section);
  const Entry* e = s ? FindEntry(*s, key) : nullptr;
  return e ? e->value : def;
}

int64_t TIniTable::ReadInteger(const std::string& section, const std::string& key, int64_t def) const {
  const std::string text = trimBlanks(ReadString(section, key, std::string()));
  if (text.empty()) return def;
  // from_chars accepts a minus sign but no plus, so a leading plus is stepped over; a lone "+"
  // leaves nothing to parse and gives def.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
  // The number must use up the whole text and fit 64 bits: "12" gives 12, "12x" gives def.
  return ec == std::errc() && ptr == text.data() + text.size() ? value : def;
}

bool TIniTable::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // Stands for "no number found" in the call below, so a stored INT64_MIN reads as def too.
  constexpr int64_t kNone = INT64_MIN;
  const int64_t v = ReadInteger(section, key, kNone);
  return v == kNone ? def : v != 0;
}

// An existing key keeps its place and the spelling it was first given. The raw lines are not
// touched, so RawSectionLines goes on showing what SetText read.
void TIniTable::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  Section& s = FindOrAdd(section);
  for (Entry& e : s.entries)
    if (SameText(e.name, key)) {
      e.value = value;
      return;
    }
  s.entries.push_back({key, value});
}

void TIniTable::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniTable::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

bool TIniTable::SectionExists(const std::string& section) const { return Find(section) != nullptr; }

bool TIniTable::ValueExists(const std::string& section, const std::string& key) const {
  const Section* s = Find(section);
  return s && FindEntry(*s, key);
}

std::vector<std::string> TIniTable::Sections() const {
  std::vector<std::string> out;
  for (const Section& s : m_sections) out.push_back(s.name);
  return out;
}

std::vector<std::string> TIniTable::Keys(const std::string& section) const {
  std::vector<std::string> out;
  if (const Section* s = Find(section))
    for (const Entry& e : s->entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> TIniTable::SectionLines(const std::string& section) const {
  std::vector<std::string> out;
  if (const Section* s = Find(section))
    for (const Entry& e : s->entries) out.push_back(e.name + "=" + e.value);
  return out;
}

std::vector<std::string> TIniTable::RawSectionLines(const std::string& section) const {
  const Section* s = Find(section);
  return s ? s->raw : std::vector<std::string>();
}

void TIniTable::EraseSection(const std::string& section) {
  for (auto it = m_sections.begin(); it != m_sections.end(); ++it)
    if (SameText(it->name, section)) {
      // Erasing invalidates the iterator, hence the return; no second match can follow, as
      // FindOrAdd keeps section names unique.
      m_sections.erase(it);
      return;
    }
}

void TIniTable::DeleteKey(const std::string& section, const std::string& key) {
  for (Section& s : m_sections)
    if (SameText(s.name, section))
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it)
        if (SameText(it->name, key)) {
          s.entries.erase(it);
          return;
        }
}

}  // namespace quorix::foundation
