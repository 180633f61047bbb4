#pragma once
// The register wizard's window: the provider's pages in an embedded web
// browser (QtWebEngine). Builds without QtWebEngine have no such window:
// their maker makes none and the engine logs that the wizard is not
// available.
#include <string>

#include "quorix/engine/register_wizard.h"

namespace quorix::ui {

struct TRegisterWizardOptions {
  // The program option "log": context menus, and every navigation target
  // in the caption.
  bool logOption = false;
  // Tests only: result blocks are also taken from a plain http origin
  // (a local test server); the program never sets it.
  bool allowHttpOrigin = false;
  // Asks each configuration address for this long.
  int fetchTimeoutMs = 30000;
};

// Whether this build has the browser.
bool RegisterWizardAvailable();

// The maker TPhoneEngine::SetRegisterWizardMaker takes: a new window per
// run; in a build without the browser it makes none.
engine::TRegisterWizardMaker MakeRegisterWizardMaker(TRegisterWizardOptions options);

}  // namespace quorix::ui
