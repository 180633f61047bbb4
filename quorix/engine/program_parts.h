#pragma once
// The engine parts the program runs with: what exists of them, and where
// each library notification goes.
#include "quorix/engine/engine_parts.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::engine {

// The parts for engine; settings, clock and engine outlive every part made.
TEngineParts MakeProgramParts(TPhoneEngine& engine, foundation::TSettingsModel& settings, const qx::Clock& clock);

}  // namespace quorix::engine
