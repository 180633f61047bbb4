#pragma once
// The language tables every visible text comes from: the default language,
// the current language and the cross-reference of language names. The
// resource package loader fills them; forms register an observer to apply
// texts again after a language change, so the foundation knows no windows.
#include <QLocale>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorix/foundation/ini_table.h"

namespace quorix::foundation {

class TLanguageTexts {
 public:
  TIniTable DefaultTable;
  TIniTable CurrentTable;
  // One section per interface language (its id in decimal), one entry per
  // available language: id = that language's name in the section's language.
  TIniTable CrossReference;

  // The value of section/ident in the current table, the default table as
  // fallback. "SECTION:<name>" gives the whole named section of the current
  // table as "name=value" lines each ending in CR LF (kept as written when it
  // holds ":ITEM:"); otherwise the value must be quoted and "\n" becomes CR
  // LF; anything else gives an empty text.
  std::string GetSpecialLangStr(const std::string& section, const std::string& ident) const;
  // Section "LANGUAGE", the number in decimal.
  std::string GetLangStr(int number) const;

  void Clear();

  // Program-wide texts and formats set by ApplyLanguageGlobals.
  struct Globals {
    QLocale Locale;  // number, date and time formats
    std::string PropertyNotAvailable;
    std::string CallbackEstablished;
    std::string Registered;       // language text 6
    std::string LangText13;
    std::string LangText7;
    std::string GridEmptyText;    // language text 5
  };
  // Reads the globals from the tables; the locale of lcid, the system's
  // default when the id is unknown.
  void ApplyLanguageGlobals(uint32_t currentLcid);
  const Globals& GetGlobals() const { return m_globals; }

  // "Language changed" observers, called in the order they were added.
  using Observer = std::function<void()>;
  int AddLanguageObserver(Observer observer);
  void RemoveLanguageObserver(int id);
  void ApplyLanguageToAllForms() const;

 private:
  Globals m_globals;
  struct Entry {
    int id;
    Observer fn;
  };
  std::vector<Entry> m_observers;
  int m_nextId = 1;
};

// The process's tables.
TLanguageTexts& LanguageTexts();
std::string GetSpecialLangStr(const std::string& section, const std::string& ident);
std::string GetLangStr(int number);

// The locale name ("de_DE") of a Windows language id; empty when unknown.
std::string LcidToLocaleName(uint32_t lcid);

}  // namespace quorix::foundation
