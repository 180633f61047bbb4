#pragma once
// What a fresh installation takes from the desktop's locale while the user
// has chosen nothing: the language of the texts and the dial country.
#include <QLocale>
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
// Without a saved language the locale's (else the default language);
// without a saved dial country the locale's country where the country list
// has it. Before the resource package is loaded.
void ApplyLocaleLanguage(foundation::TSettingsModel& model, const QLocale& locale);
// After it is loaded (the country list is in it).
void ApplyLocaleCountry(foundation::TSettingsModel& model, const foundation::TNewResources& resources,
                        const QLocale& locale);

}  // namespace quorix::ui
