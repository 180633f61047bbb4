#include "quorix/ui/desktop_identity.h"

#include <QApplication>
#include <QVariant>
#include <utility>
#include <vector>

#include "quorix/foundation/app_identity.h"
#include "quorix/ui/ui_pictures.h"

namespace quorix::ui {

QIcon ProgramIcon() {
  // Made once per application (the window icon and the tray share it),
  // kept with the application; a size is decoded when asked for.
  static constexpr const char* kKept = "_quorix_program_icon";
  if (qApp != nullptr) {
    const QVariant kept = qApp->property(kKept);
    if (kept.isValid()) return kept.value<QIcon>();
  }
  std::vector<std::pair<int, QString>> files;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    files.emplace_back(size, QString(":/quorix/icons/%1-%2.png").arg(foundation::kProgramAppId).arg(size));
  // Our own pictures, not the icon theme's entry of this name: that entry
  // is the copy the program puts into the user's theme for its launchers
  // (or the package's, the same picture), and Qt reads a theme's picture
  // through every image plug-in it has, which then stay loaded with QtSvg
  // and libjpeg (some 0.4 MB) for the program's life. Docks and task bars
  // take the launcher's themed icon by the desktop file name.
  const QIcon icon = PngFilesIcon(std::move(files));
  if (qApp != nullptr) qApp->setProperty(kKept, icon);
  return icon;
}

QIcon TraySymbolIcon() { return QIcon::hasThemeIcon(kTrayIconName) ? QIcon::fromTheme(kTrayIconName) : ProgramIcon(); }

void ApplyDesktopIdentity() {
  QGuiApplication::setDesktopFileName(foundation::kProgramAppId);
  QApplication::setWindowIcon(ProgramIcon());
}

}  // namespace quorix::ui
