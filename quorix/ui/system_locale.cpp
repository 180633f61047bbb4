#include "quorix/ui/system_locale.h"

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
}

void ApplyLocaleCountry(fd::TSettingsModel& model, const fd::TNewResources& resources, const QLocale& locale) {
  fd::TMyRegistry& store = model.Store();
  {
    fd::TStoreKeyGuard keep(store);
    if (store.OpenKey("\\GUI\\", false) && store.ValueExists("CountryIndex")) return;
  }
  const std::string iso = QLocale::territoryToCode(locale.territory()).toLower().toStdString();
  std::string name, dial;
  if (!iso.empty() && resources.FindCountryInfo(iso, uint32_t(model.Vars.CurrentLCID), &name, &dial))
    model.Vars.CountryIndex = iso;
}

}  // namespace quorix::ui
