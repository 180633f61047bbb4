#pragma once
#include <cstdint>
#include <string>

#include "platform/export.h"

namespace qx {
// The build's version, four numbers "a.b.c.d".
QX_PLATFORM_API const char* versionText();
QX_PLATFORM_API void versionParts(uint32_t parts[4]);
}  // namespace qx
