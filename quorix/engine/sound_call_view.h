#pragma once
// The sound engine as the program runs it: its view of the calls comes from
// the line manager and the accounts, its digits go out through the binding.
#include <functional>
#include <memory>

#include "quorix/engine/engine_parts.h"

namespace quorix::foundation {
class TAudioResources;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {

class TSoundEngine;

// Makes the sound engine for engine; settings and resources outlive it.
std::function<std::unique_ptr<TEngineSound>(TPhoneEngine&)> MakeSoundEngineFactory(
    foundation::TSettingsModel& settings, foundation::TAudioResources& resources);
// The sound engine inside a part that factory made; null for any other part.
TSoundEngine* ProgramSoundEngine(TEngineSound* part);

}  // namespace quorix::engine
