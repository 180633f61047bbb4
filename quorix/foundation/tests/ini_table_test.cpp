// The ordered, case-insensitive INI table.
#include <gtest/gtest.h>

#include "quorix/foundation/ini_table.h"

namespace {

using quorix::foundation::TIniTable;

// Feeds INI text to the table and reads it back by section and key in any letter case. Reads fall
// back to the caller's default, writes change an entry in place or append it, and GetText produces
// text that SetText can take again. Raw section lines are a second view that also holds entries
// without an equals sign.
TEST(IniTable, KeepsOrderTextsAndFindsNamesInAnyCase) {
  TIniTable ini;
  // Line ends are mixed on purpose: CRLF, LF and a lone CR each end a line.
  ini.SetText(
      "\xEF\xBB\xBF"
      "ignored=before any section\r\n"
      "[Zeta]\r\n"
      "b = \"quoted \\\\ text\" \r\n"
      "a=1\n"
      "; comment\n"
      "no equals sign\n"
      "A=second a is ignored\r"
      "[alpha]\n"
      "url=http://x/?a=b&c=d\n"
      "[ZETA]\n"
      "c=  spaced\n");
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Zeta", "alpha"}));
  // The later [ZETA] adds c to the first section, and the repeated A is dropped in favour of a=1.
  EXPECT_EQ(ini.Keys("zeta"), (std::vector<std::string>{"b", "a", "c"}));
  // The value is everything after the first equals sign, with blanks and quotes; only the key is
  // trimmed.
  EXPECT_EQ(ini.ReadString("ZETA", "B", "?"), " \"quoted \\\\ text\" ");
  EXPECT_EQ(ini.ReadString("zeta", "A", "?"), "1");
  EXPECT_EQ(ini.ReadString("Alpha", "URL", "?"), "http://x/?a=b&c=d");
  EXPECT_EQ(ini.ReadString("zeta", "c", "?"), "  spaced");
  EXPECT_EQ(ini.ReadString("missing", "c", "def"), "def");
  EXPECT_EQ(ini.ReadString("zeta", "missing", "def"), "def");
  EXPECT_FALSE(ini.ValueExists("", "ignored"));
}

TEST(IniTable, WritesInPlaceOrAppendsAndWritesTheTextBack) {
  TIniTable ini;
  ini.SetText("[Main]\nResFile=a\nAppTitle=T\n");
  // The entry keeps its place and its spelling "ResFile"; only the value changes.
  ini.WriteString("main", "resfile", "b");
  ini.WriteBool("Main", "VideoEnabled", true);
  ini.WriteInteger("Audio", "VolMicro", -5);
  EXPECT_EQ(ini.GetText(), "[Main]\r\nResFile=b\r\nAppTitle=T\r\nVideoEnabled=1\r\n\r\n[Audio]\r\nVolMicro=-5\r\n\r\n");
  TIniTable again;
  again.SetText(ini.GetText());
  EXPECT_EQ(again.GetText(), ini.GetText());
  ini.DeleteKey("MAIN", "apptitle");
  ini.EraseSection("audio");
  EXPECT_EQ(ini.SectionLines("Main"), (std::vector<std::string>{"ResFile=b", "VideoEnabled=1"}));
  EXPECT_FALSE(ini.SectionExists("Audio"));
}

TEST(IniTable, NumbersAndBooleans) {
  TIniTable ini;
  // Blanks around a number are allowed, but "1x" is no number and gives the default. The big value
  // needs 64 bits.
  ini.SetText("[S]\nzero=0\none=1\nneg= -12 \nplus=+7\nword=yes\nempty=\nbig=99999999999\nhalf=1x\n");
  struct Case {
    const char* key;
    int64_t number;
    bool flag;
  } cases[] = {{"zero", 0, false}, {"one", 1, true},  {"neg", -12, true},       {"plus", 7, true},
               {"word", -1, true}, {"empty", -1, true}, {"big", 99999999999, true}, {"half", -1, true},
               {"absent", -1, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(ini.ReadInteger("S", c.key, -1), c.number) << c.key;
    EXPECT_EQ(ini.ReadBool("S", c.key, true), c.flag) << c.key;
  }
}

// Lists of plain entries ("host:port") come back line by line as read,
// also where the key table drops them.
TEST(IniTable, RawSectionLinesKeepLinesWithoutEquals) {
  TIniTable t;
  t.SetText("[UDP]\r\nEnabled=1\r\n[UDP_HOSTS]\r\n  10.0.0.1:5000  \r\n; note\r\n\r\npbx:7=x\r\n[udp_hosts]\nlast:1\n");
  // Raw lines are trimmed, comments and blank lines are left out, and both sections of the same
  // name are joined.
  EXPECT_EQ(t.RawSectionLines("Udp_Hosts"), (std::vector<std::string>{"10.0.0.1:5000", "pbx:7=x", "last:1"}));
  EXPECT_EQ(t.SectionLines("UDP_HOSTS"), std::vector<std::string>{"pbx:7=x"});
  EXPECT_EQ(t.RawSectionLines("UDP"), std::vector<std::string>{"Enabled=1"});
  EXPECT_TRUE(t.RawSectionLines("none").empty());
}

}  // namespace
