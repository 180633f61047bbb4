#pragma once
// What the exports share: each holds the library lock (the account
// registry's) while it checks a handle and uses it, so the account thread
// cannot process or delete the account or transaction in between; nothing
// thrown crosses the library's boundary.
#include "halvek/sip_account.h"
#include "shared/kept_text.h"

namespace halvek {

// Runs use on a live account; fallback for anything else and when use throws.
template <class R, class F>
R withAccount(void* handle, R fallback, F&& use) {
  try {
    CSIPAccounts& accounts = accountRegistry();
    CCriticalSectionLock hold(&accounts.lock());
    if (!accounts.contains(handle)) return fallback;
    return use(*static_cast<CSIPAccount*>(handle));
  } catch (...) {
    return fallback;
  }
}

// The same for a live transaction of any account.
template <class R, class F>
R withTransaction(void* handle, R fallback, F&& use) {
  try {
    CSIPAccounts& accounts = accountRegistry();
    CCriticalSectionLock hold(&accounts.lock());
    if (accounts.ownerOf(handle) == nullptr) return fallback;
    return use(*static_cast<CSIPTransaction*>(handle));
  } catch (...) {
    return fallback;
  }
}

}  // namespace halvek
