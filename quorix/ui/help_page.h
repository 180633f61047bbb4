#pragma once
// The program's help page, opened with the desktop's program for it.
#include "quorix/foundation/data_files.h"

class QWidget;

namespace quorix::ui {

// False when there is no help page. A desktop without a program that shows
// it is said in a message naming the page's file (owner's, or the
// program's without one), once xdg-open has ended.
bool OpenHelpPage(const foundation::TProgramPlace& place, QWidget* owner);

}  // namespace quorix::ui
