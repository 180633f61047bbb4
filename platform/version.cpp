/*
 * Hands out the version text the build defines, whole or split into four numbers.
 */
#include "platform/version.h"

#ifndef QX_VERSION_TEXT
#error "QX_VERSION_TEXT must be defined by the build"
#endif

namespace qx {

const char* versionText() { return QX_VERSION_TEXT; }

void versionParts(uint32_t parts[4]) {
  // Missing or unreadable parts are 0.
  const char* p = QX_VERSION_TEXT;
  for (int i = 0; i < 4; ++i) {
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      ++p;
    }
    parts[i] = value;
    // Another character is not stepped over: 1.x.3 gives 1, 0, 0, 0.
    if (*p == '.') ++p;
  }
}

}  // namespace qx
