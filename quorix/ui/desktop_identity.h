#pragma once
// The program's identity on the desktop: the launcher it belongs to (docks
// and the tray group its windows by it) and the phone icon, by its theme
// name with the program's own pictures as fallback.
#include <QIcon>

namespace quorix::ui {

// The phone icon: the icon theme's (an installed hicolor icon or a theme's
// own) with the pictures built into the program at 16 to 256 pixels.
QIcon ProgramIcon();
// The tray's icon: the installed one-colour handset (which the desktop's
// panel may recolour) by its theme name, else the phone icon.
QIcon TraySymbolIcon();
inline constexpr const char* kTrayIconName = "org.quorix.Quorix-symbolic";
// Sets the desktop file name and the windows' icon; after QApplication.
void ApplyDesktopIdentity();

}  // namespace quorix::ui
