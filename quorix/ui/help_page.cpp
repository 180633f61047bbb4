#include "quorix/ui/help_page.h"

#include <QPointer>
#include <QWidget>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

bool OpenHelpPage(const fd::TProgramPlace& place, QWidget* owner) {
  const std::string file = fd::FindHelpFile(place);
  if (file.empty()) return false;
  QPointer<QWidget> guard(owner);
  fd::DesktopOpener().OpenAndTell(file, [guard, file](bool opened) {
    if (opened) return;
    fd::ProgramLog().Log(fd::TLogSystem::kWarning, "Main", "No program of the desktop showed the help page " + file);
    OpenMessageDialog(LangText("Phone", "strNoHelpViewer").arg(Q(file)), mtInformation, MsgButton(mbOK),
                      guard.data());
  });
  return true;
}

}  // namespace quorix::ui
