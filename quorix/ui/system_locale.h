#pragma once
// What a fresh installation takes from the desktop's locale while the user
// has chosen nothing: the language of the texts and the dial country.
#include <QLocale>
#include <functional>
#include <string>

namespace quorix::foundation {
class TMyRegistry;
class TNewResources;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::ui {

// The language table for the locale (German 1031, English 1033); -1 for a
// language the program has no texts of.
int LcidForLocale(const QLocale& locale);
// Without a saved language the locale's (else the default language), kept
// in the store too, so a reload of the variables (a provisioning reply)
// keeps it and every request's %%lcid%% carries it; without a saved dial
// country the locale's country where the country list has it. Before the
// imports and the resource package.
void ApplyLocaleLanguage(foundation::TSettingsModel& model, const QLocale& locale);

// The territory of a locale name ("fr_FR.UTF-8@euro" gives "FR"); empty for
// C, POSIX, C.UTF-8 and names without one.
std::string TerritoryOfLocaleName(const std::string& name);
// The territory of the locale glibc takes telephone conventions from: the
// first set of LC_ALL, LC_TELEPHONE and LANG. LANGUAGE names only the
// languages of texts, not where the user is.
using TEnvironment = std::function<std::string(const char* name)>;
std::string LocaleTerritory(const TEnvironment& env);
std::string LocaleTerritory();  // of this process's environment

// After the resource package is loaded (the country list is in it): while
// the user has chosen no dial country, the territory's where the list has
// it, else none (numbers are then dialled as typed, and the phone asks for
// the country).
void ApplyLocaleCountry(foundation::TSettingsModel& model, const foundation::TNewResources& resources,
                        const std::string& territory);

}  // namespace quorix::ui
