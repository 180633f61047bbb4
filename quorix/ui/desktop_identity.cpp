#include "quorix/ui/desktop_identity.h"

#include <QApplication>
#include <QVariant>

#include "quorix/foundation/app_identity.h"

namespace quorix::ui {

QIcon ProgramIcon() {
  // Every size is decoded as it is added: made once per application (the
  // window icon and the tray share it), kept with the application.
  static constexpr const char* kKept = "_quorix_program_icon";
  if (qApp != nullptr) {
    const QVariant kept = qApp->property(kKept);
    if (kept.isValid()) return kept.value<QIcon>();
  }
  QIcon own;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
    own.addFile(QString(":/quorix/icons/%1-%2.png").arg(foundation::kProgramAppId).arg(size), QSize(size, size));
  const QIcon icon = QIcon::fromTheme(foundation::kProgramAppId, own);
  if (qApp != nullptr) qApp->setProperty(kKept, icon);
  return icon;
}

QIcon TraySymbolIcon() { return QIcon::hasThemeIcon(kTrayIconName) ? QIcon::fromTheme(kTrayIconName) : ProgramIcon(); }

void ApplyDesktopIdentity() {
  QGuiApplication::setDesktopFileName(foundation::kProgramAppId);
  QApplication::setWindowIcon(ProgramIcon());
}

}  // namespace quorix::ui
