/*
 * Looks texts up in a pair of language tables and checks the results, the global strings and
 * locale that follow from a language id, and the calling of language observers. The fixture fills
 * a default and a current table with INI-like text before each of its tests; a lookup takes the
 * current table's entry and turns to the default only when the name is absent there. The id table
 * and the observers are checked without loaded texts, since neither needs them.
 */
#include "quorix/foundation/language_texts.h"

#include <gtest/gtest.h>

namespace quorix::foundation {
namespace {

// English as default, German as current: German lacks some texts.
class LanguageTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    texts.DefaultTable.SetText(
        "[LANGUAGE]\r\n5=\"No data\"\r\n6=\"registered\"\r\n7=\"Seven\"\r\n13=\"Thirteen\"\r\n"
        "[Phone]\r\nstrPropertyNotAvailable=\"Not available\"\r\nstrCallbackEstablished=\"Callback\"\r\n"
        "OnlyDefault=\"from default\"\r\nTwoLines=\"a\\nb\"\r\n");
    // Entries 7 and 13 are malformed here, one unquoted and one a lone quote, while the default
    // table has good texts for both. The tests still expect empty strings, so a present but
    // malformed entry hides the default instead of falling back to it.
    texts.CurrentTable.SetText(
        "[LANGUAGE]\r\n6=\"angemeldet\"\r\n7=hallo\r\n13=\"\r\n"
        "[Phone]\r\nstrPropertyNotAvailable=\"Nicht verf\xC3\xBCgbar\"\r\nEmpty=\"\"\r\n"
        "Sec=SECTION:Phone\r\nSecLower=section:phone\r\nItem=Section:Phone:ITEM:Sec\r\n"
        "Missing=SECTION:Nowhere\r\nLines=\"x\\ny\\n\"\r\nQuote=\"say \"hi\"\"\r\n");
  }
  TLanguageTexts texts;
};

TEST_F(LanguageTextsTest, LookupsFollowTheValueConventions) {
  // A SECTION: value yields the named section as the current table holds it, with quotes and
  // backslash escapes untouched and no default entries mixed in. This text must stay in step with
  // SetUp.
  const std::string phoneSection =
      "strPropertyNotAvailable=\"Nicht verf\xC3\xBCgbar\"\r\nEmpty=\"\"\r\nSec=SECTION:Phone\r\n"
      "SecLower=section:phone\r\nItem=Section:Phone:ITEM:Sec\r\nMissing=SECTION:Nowhere\r\n"
      "Lines=\"x\\ny\\n\"\r\nQuote=\"say \"hi\"\"\r\n";
  const struct {
    const char* section;
    const char* ident;
    std::string want;
  } cases[] = {
      {"Phone", "strPropertyNotAvailable", "Nicht verf\xC3\xBCgbar"},  // current wins
      {"phone", "STRPROPERTYNOTAVAILABLE", "Nicht verf\xC3\xBCgbar"},  // names in any case
      {"Phone", "OnlyDefault", "from default"},                      // fallback
      {"Phone", "strCallbackEstablished", "Callback"},
      {"Phone", "NoWhere", ""},                                      // in neither
      {"Nosection", "x", ""},
      {"LANGUAGE", "7", ""},                                         // unquoted
      {"LANGUAGE", "13", ""},                                        // one quote
      {"Phone", "Empty", ""},                                        // two quotes
      {"Phone", "TwoLines", "a\r\nb"},
      {"Phone", "Lines", "x\r\ny\r\n"},
      {"Phone", "Quote", "say \"hi\""},                              // inner quotes kept
      {"Phone", "Sec", phoneSection},
      {"Phone", "SecLower", phoneSection},                           // prefix in any case
      {"Phone", "Item", "Section:Phone:ITEM:Sec"},                   // kept as written
      {"Phone", "Missing", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts.GetSpecialLangStr(c.section, c.ident), c.want) << c.section << "/" << c.ident;
  EXPECT_EQ(texts.GetLangStr(6), "angemeldet");
  EXPECT_EQ(texts.GetLangStr(5), "No data");
  EXPECT_EQ(texts.GetLangStr(99), "");
}

TEST_F(LanguageTextsTest, EmptyTablesGiveEmptyTexts) {
  // Text 6 is in both tables, so an empty result needs both of them cleared.
  texts.Clear();
  EXPECT_EQ(texts.GetLangStr(6), "");
  EXPECT_EQ(texts.GetSpecialLangStr("Phone", "Sec"), "");
}

TEST_F(LanguageTextsTest, GlobalsTakeTextsAndTheLocaleOfTheLanguage) {
  texts.ApplyLanguageGlobals(1031);
  const auto& g = texts.GetGlobals();
  EXPECT_EQ(g.Locale.name(), "de_DE");
  EXPECT_EQ(g.Locale.decimalPoint(), ",");
  EXPECT_EQ(g.PropertyNotAvailable, "Nicht verf\xC3\xBCgbar");
  EXPECT_EQ(g.CallbackEstablished, "Callback");
  EXPECT_EQ(g.Registered, "angemeldet");
  EXPECT_EQ(g.LangText7, "");
  EXPECT_EQ(g.LangText13, "");
  EXPECT_EQ(g.GridEmptyText, "No data");
  // An id without locale data keeps the system's formats.
  texts.ApplyLanguageGlobals(0xFFFF);
  EXPECT_EQ(texts.GetGlobals().Locale, QLocale::system());
}

TEST(LcidTable, KnownAndUnknownIds) {
  EXPECT_EQ(LcidToLocaleName(1031), "de_DE");
  EXPECT_EQ(LcidToLocaleName(1033), "en_US");
  EXPECT_EQ(LcidToLocaleName(2057), "en_GB");
  EXPECT_EQ(LcidToLocaleName(0), "");
  EXPECT_EQ(LcidToLocaleName(9999), "");
}

TEST(LanguageObservers, CalledInOrderAndRemovable) {
  TLanguageTexts texts;
  std::string calls;
  int selfId = 0;
  texts.AddLanguageObserver([&] { calls += "a"; });
  const int b = texts.AddLanguageObserver([&] { calls += "b"; });
  // The id is known only after the call returns, so the lambda reads selfId by reference when it
  // runs. By the second round both this observer and b are gone, and only one "a" is added to
  // "abc".
  selfId = texts.AddLanguageObserver([&] {
    calls += "c";
    texts.RemoveLanguageObserver(selfId);  // removing itself while applying
  });
  texts.ApplyLanguageToAllForms();
  EXPECT_EQ(calls, "abc");
  texts.RemoveLanguageObserver(b);
  texts.ApplyLanguageToAllForms();
  EXPECT_EQ(calls, "abca");
}

}  // namespace
}  // namespace quorix::foundation
