#pragma once
// The language submenu of the tray and of the phone window: one checked
// item per language of the cross-reference table.
#include <functional>

class QAction;
class QMenu;

namespace quorix::ui {

// Fills menu afresh: for every numeric section of the cross-reference, an
// item with that language id as data, its caption in the current language
// (the default language when empty), checked for the current one; chosen
// runs with the item when it is picked.
void FillLanguageMenu(QMenu* menu, int currentLcid, int defaultLcid, const std::function<void(QAction*)>& chosen);

}  // namespace quorix::ui
