#pragma once
// The register wizard's window: the provider's pages in an embedded web
// browser (QtWebEngine). Without the browser's module (a build without
// QtWebEngine, or its package not installed) the user is told so instead.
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
  // The browser's module; empty: the one installed with the program (in a
  // package of its own). Tests name a missing one.
  std::string browserModule;
};

// Whether this build has the browser.
bool RegisterWizardAvailable();

// The maker TPhoneEngine::SetRegisterWizardMaker takes: a new window per
// run; without the browser's module a message that tells the user so.
engine::TRegisterWizardMaker MakeRegisterWizardMaker(TRegisterWizardOptions options);

}  // namespace quorix::ui
