#include "quorix/ui/desktop_identity.h"

#include <QApplication>

#include "quorix/foundation/app_identity.h"

namespace quorix::ui {

QIcon ProgramIcon() {
  QIcon own;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    own.addFile(QString(":/quorix/icons/%1-%2.png").arg(foundation::kProgramAppId).arg(size), QSize(size, size));
  return QIcon::fromTheme(foundation::kProgramAppId, own);
}

void ApplyDesktopIdentity() {
  QGuiApplication::setDesktopFileName(foundation::kProgramAppId);
  QApplication::setWindowIcon(ProgramIcon());
}

}  // namespace quorix::ui
