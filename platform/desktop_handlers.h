#pragma once
// Which program the desktop opens a URL scheme's links with, as the
// desktop's own tools answer: GIO (what xdg-open and the desktops use),
// which follows the XDG rules: the user's and the desktop's mimeapps.list
// files in their order, the system's, then the installed programs that
// declare the scheme. GIO is loaded when first asked.
#include <optional>
#include <string>

#include "platform/export.h"

namespace qx {

// The desktop entry id ("other.desktop") of the scheme's handler; "" when
// no program takes its links; nullopt when GIO cannot be loaded.
QX_PLATFORM_API std::optional<std::string> desktopSchemeHandler(const std::string& scheme);

}  // namespace qx
