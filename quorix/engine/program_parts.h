#pragma once
// The engine parts the program runs with: what exists of them, and where
// each library notification goes.
#include "quorix/engine/engine_parts.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TAudioResources;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {

// The parts for engine; settings, clock, resources and engine outlive every
// part made. Without sounds the phone stays silent: no sound engine is made.
TEngineParts MakeProgramParts(TPhoneEngine& engine, foundation::TSettingsModel& settings, const qx::Clock& clock,
                              foundation::TAudioResources* sounds = nullptr);

}  // namespace quorix::engine
