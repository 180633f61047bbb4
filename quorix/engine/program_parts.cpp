#include "quorix/engine/program_parts.h"

#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/sip_notifications.h"
#include "quorix/engine/sound_call_view.h"

namespace quorix::engine {

TEngineParts MakeProgramParts(TPhoneEngine& engine, foundation::TSettingsModel& settings, const qx::Clock& clock,
                              foundation::TAudioResources* sounds) {
  TEngineParts parts;
  parts.accounts = MakeAccountManagerFactory(settings, clock);
  parts.lines = MakeLineManagerFactory(settings, clock);
  if (sounds) parts.sound = MakeSoundEngineFactory(settings, *sounds);
  // One handler for every notification: it hands the account states to the
  // account manager and the call events to the lines.
  parts.sipEvents = MakeSipNotificationSink(engine, settings);
  return parts;
}

}  // namespace quorix::engine
