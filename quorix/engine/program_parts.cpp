#include "quorix/engine/program_parts.h"

#include "quorix/engine/accounts.h"
#include "quorix/engine/phone_engine.h"

namespace quorix::engine {

TEngineParts MakeProgramParts(TPhoneEngine& engine, foundation::TSettingsModel& settings, const qx::Clock& clock) {
  TEngineParts parts;
  parts.accounts = MakeAccountManagerFactory(settings, clock);
  // Registrations, subscriptions and their messages belong to the accounts;
  // calls come with the line manager.
  parts.sipEvents = [&engine](const TSipEvent& e) {
    if (auto* accounts = dynamic_cast<TAccountManager*>(engine.Accounts())) accounts->HandleSipEvent(e);
  };
  return parts;
}

}  // namespace quorix::engine
