#pragma once
// The program's one INI table: sections and keys in the order they were read
// or added, names compared without regard to case, texts kept exactly as
// written (no re-quoting, no reordering).
#include <cstdint>
#include <string>
#include <vector>

namespace quorix::foundation {

class TIniTable {
 public:
  // Replaces the table by the text. Lines end in CR LF, LF or CR; a UTF-8
  // byte order mark is skipped. "[name]" opens a section (a repeated name
  // continues the earlier one); "name=value" adds a key to the open section,
  // the name trimmed and the value kept as written; lines before the first
  // section, lines starting with ";" or "#", and lines without "=" are
  // ignored. A repeated key keeps its first value.
  void SetText(const std::string& text);
  // Every section as "[name]", then its "name=value" lines, then an empty
  // line; lines end in eol (CR LF for the program's own INI texts, LF for
  // the desktop's files).
  std::string GetText(const char* eol = "\r\n") const;
  void Clear() { m_sections.clear(); }

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // A decimal integer (optional sign, blanks around allowed); def otherwise.
  int64_t ReadInteger(const std::string& section, const std::string& key, int64_t def) const;
  // An integer value; 0 is false, any other number true; def when not a number.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;
  // Replaces the value in place, or adds the key at the end of its section
  // (the section at the end of the table when new).
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int64_t value);
  void WriteBool(const std::string& section, const std::string& key, bool value);  // "1" / "0"

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  std::vector<std::string> Sections() const;
  // Key names of a section in order; empty for a missing section.
  std::vector<std::string> Keys(const std::string& section) const;
  // "name=value" lines of a section in order.
  std::vector<std::string> SectionLines(const std::string& section) const;
  // Every line of a section as SetText read it (blanks around trimmed,
  // comments and empty lines left out), also those without "=": lists
  // of plain entries such as "host:port".
  std::vector<std::string> RawSectionLines(const std::string& section) const;
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& key);

 private:
  struct Entry {
    std::string name, value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> raw;
  };
  const Section* Find(const std::string& section) const;
  Section& FindOrAdd(const std::string& section);
  static const Entry* FindEntry(const Section& s, const std::string& key);

  std::vector<Section> m_sections;
};

// ASCII case-insensitive equality, the comparison of every name in the program's tables.
bool SameText(const std::string& a, const std::string& b);

}  // namespace quorix::foundation
