/*
 * Looks up interface texts in two ini tables, where an entry of the current language wins over the
 * default one, and turns the raw entry into display text. ApplyLanguageGlobals copies a few of
 * these texts and the locale into m_globals, so it has to run after the tables are filled and
 * again after they change. ApplyLanguageToAllForms only calls the observers and refreshes no
 * globals itself. The free functions work on one shared instance.
 */
#include "quorix/foundation/language_texts.h"

#include <algorithm>
#include <cctype>

#include "quorix/foundation/common_tools.h"

namespace quorix::foundation {
namespace {

// Turns the two characters backslash and n into CR LF, so a\nb grows from four to five... bytes no
// other escape is known, and a lone backslash at the end is copied as it is.
std::string ReplaceNewlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct LcidName {
  uint32_t lcid;
  const char* name;
};
// The interface languages a package may carry, and their neighbours.
constexpr LcidName kLcids[] = {
    {1025, "ar_SA"}, {1026, "bg_BG"}, {1027, "ca_ES"}, {1028, "zh_TW"}, {1029, "cs_CZ"},
    {1030, "da_DK"}, {1031, "de_DE"}, {1032, "el_GR"}, {1033, "en_US"}, {1034, "es_ES"},
    {1035, "fi_FI"}, {1036, "fr_FR"}, {1037, "he_IL"}, {1038, "hu_HU"}, {1039, "is_IS"},
    {1040, "it_IT"}, {1041, "ja_JP"}, {1042, "ko_KR"}, {1043, "nl_NL"}, {1044, "nb_NO"},
    {1045, "pl_PL"}, {1046, "pt_BR"}, {1048, "ro_RO"}, {1049, "ru_RU"}, {1050, "hr_HR"},
    {1051, "sk_SK"}, {1053, "sv_SE"}, {1054, "th_TH"}, {1055, "tr_TR"}, {1058, "uk_UA"},
    {1060, "sl_SI"}, {1061, "et_EE"}, {1062, "lv_LV"}, {1063, "lt_LT"}, {1066, "vi_VN"},
    {2052, "zh_CN"}, {2055, "de_CH"}, {2057, "en_GB"}, {2058, "es_MX"}, {2060, "fr_BE"},
    {2064, "it_CH"}, {2067, "nl_BE"}, {2070, "pt_PT"}, {3079, "de_AT"}, {3081, "en_AU"},
    {3084, "fr_CA"}, {4105, "en_CA"}, {4108, "fr_CH"},
};

}  // namespace

std::string TLanguageTexts::GetSpecialLangStr(const std::string& section,
                                              const std::string& ident) const {
  const std::string def = DefaultTable.ReadString(section, ident, "");
  // The default text is passed as the fallback, so a SECTION: marker found only in the default
  // table is still followed, but its lines come from the current table.
  const std::string v = CurrentTable.ReadString(section, ident, def);
  const std::string up = UpperAscii(v);
  if (up.compare(0, 8, "SECTION:") == 0) {
    const std::string rest = up.substr(8);
    if (rest.find(":ITEM:") != std::string::npos) return v;
    std::string out;
    for (const auto& line : CurrentTable.SectionLines(rest)) out += line + "\r\n";
    return out;
  }
  // The size test keeps a single quote character from counting as both the opening and the closing
  // one.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"')
    return ReplaceNewlines(v.substr(1, v.size() - 2));
  return {};
}

std::string TLanguageTexts::GetLangStr(int number) const {
  return GetSpecialLangStr("LANGUAGE", std::to_string(number));
}

// Globals and observers stay, so texts read earlier remain in use until ApplyLanguageGlobals runs
// again.
void TLanguageTexts::Clear() {
  DefaultTable.Clear();
  CurrentTable.Clear();
  CrossReference.Clear();
}

void TLanguageTexts::ApplyLanguageGlobals(uint32_t currentLcid) {
  const std::string name = LcidToLocaleName(currentLcid);
  m_globals.Locale = name.empty() ? QLocale::system() : QLocale(QString::fromStdString(name));
  m_globals.PropertyNotAvailable = GetSpecialLangStr("Phone", "strPropertyNotAvailable");
  m_globals.CallbackEstablished = GetSpecialLangStr("Phone", "strCallbackEstablished");
  m_globals.Registered = GetLangStr(6);
  m_globals.LangText13 = GetLangStr(13);
  m_globals.LangText7 = GetLangStr(7);
  m_globals.GridEmptyText = GetLangStr(5);
}

int TLanguageTexts::AddLanguageObserver(Observer observer) {
  // The entry takes the id before it is incremented; ids start at 1 and are not reused after a
  // removal.
  m_observers.push_back({m_nextId, std::move(observer)});
  return m_nextId++;
}

void TLanguageTexts::RemoveLanguageObserver(int id) {
  std::erase_if(m_observers, [id](const Entry& e) { return e.id == id; });
}

void TLanguageTexts::ApplyLanguageToAllForms() const {
  // A copy: an observer may remove itself while texts are applied.
  const auto observers = m_observers;
  // An observer removed during this round is still called from the copy, and one added waits for
  // the next round.
  for (const auto& e : observers)
    if (e.fn) e.fn();
}

TLanguageTexts& LanguageTexts() {
  static TLanguageTexts texts;
  return texts;
}

std::string GetSpecialLangStr(const std::string& section, const std::string& ident) {
  return LanguageTexts().GetSpecialLangStr(section, ident);
}

std::string GetLangStr(int number) { return LanguageTexts().GetLangStr(number); }

std::string LcidToLocaleName(uint32_t lcid) {
  // 1031 gives de_DE; 1047 is not in the table and gives an empty name, which ApplyLanguageGlobals
  // turns into the system locale.
  for (const auto& e : kLcids)
    if (e.lcid == lcid) return e.name;
  return {};
}

}  // namespace quorix::foundation
