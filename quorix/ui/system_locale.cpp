/*
 * Fills in the language and the dial country from the desktop's locale while the settings hold no
 * choice. The language comes from a QLocale, the country from the locale names in the environment,
 * and both end up in the settings model's Vars. The language step goes first, since the country
 * lookup passes on the CurrentLCID it sets.
 */
#include "quorix/ui/system_locale.h"

#include <cctype>
#include <cstdlib>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

int LcidForLocale(const QLocale& locale) {
  switch (locale.language()) {
    case QLocale::German: return 1031;
    case QLocale::English: return 1033;
    default: return -1;
  }
}

void ApplyLocaleLanguage(fd::TSettingsModel& model, const QLocale& locale) {
  fd::TSettings& v = model.Vars;
  if (v.CurrentLCID >= 0) return;
  const int lcid = LcidForLocale(locale);
  v.CurrentLCID = lcid >= 0 ? lcid : v.DefaultLCID;
  fd::TMyRegistry& store = model.Store();
  fd::TStoreKeyGuard keep(store);
  if (store.OpenKey("\\Language\\", true)) store.WriteInteger("CurrentLCID", v.CurrentLCID);
}

std::string TerritoryOfLocaleName(const std::string& name) {
  // language[_territory][.codeset][@modifier]
  const size_t end = name.find_first_of(".@");
  // Cutting here first keeps an underscore in the codeset or modifier from being taken for the
  // territory's; with neither, end is npos and the whole name stays.
  const std::string base = name.substr(0, end);
  const size_t underscore = base.find('_');
  if (underscore == std::string::npos) return std::string();
  std::string territory = base.substr(underscore + 1);
  if (territory.size() != 2) return std::string();
  for (char& c : territory) {
    // The casts matter: a negative char is undefined behaviour in isalpha and toupper.
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::string();
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return territory;
}

std::string LocaleTerritory(const TEnvironment& env) {
  for (const char* variable : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
    const std::string value = env(variable);
    // The first non-empty variable decides even without a territory: LC_ALL=C with LANG=de_DE
    // gives an empty result, not "DE".
    if (!value.empty()) return TerritoryOfLocaleName(value);
  }
  return std::string();
}

std::string LocaleTerritory() {
  return LocaleTerritory([](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  });
}

void ApplyLocaleCountry(fd::TSettingsModel& model, const fd::TNewResources& resources, const std::string& territory) {
  // A saved country is the user's choice; an empty one is none yet.
  if (!model.Vars.CountryIndex.empty()) {
    fd::TMyRegistry& store = model.Store();
    fd::TStoreKeyGuard keep(store);
    // An index in Vars that the store lacks does not count as chosen: it is replaced below, or
    // cleared when the territory is unknown.
    if (store.OpenKey("\\GUI\\", false) && store.ValueExists("CountryIndex")) return;
  }
  std::string name, dial;
  const bool known =
      !territory.empty() && resources.FindCountryInfo(territory, uint32_t(model.Vars.CurrentLCID), &name, &dial);
  model.Vars.CountryIndex = known ? fd::LowerAscii(territory) : std::string();
}

}  // namespace quorix::ui
