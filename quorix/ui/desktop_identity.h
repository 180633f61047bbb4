#pragma once
// The program's identity on the desktop: the launcher it belongs to (docks
// and the tray group its windows by it) and the phone icon, by its theme
// name with the program's own pictures as fallback.
#include <QIcon>

namespace quorix::ui {

// The phone icon: the icon theme's (an installed hicolor icon or a theme's
// own) with the pictures built into the program at 16 to 256 pixels.
QIcon ProgramIcon();
// Sets the desktop file name and the windows' icon; after QApplication.
void ApplyDesktopIdentity();

}  // namespace quorix::ui
