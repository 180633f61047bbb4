#include "quorix/ui/language_menu.h"

#include <QAction>
#include <QMenu>
#include <string>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

void FillLanguageMenu(QMenu* menu, int currentLcid, int defaultLcid, const std::function<void(QAction*)>& chosen) {
  menu->clear();
  const auto& xref = fd::LanguageTexts().CrossReference;
  const std::string current = std::to_string(currentLcid);
  const std::string def = std::to_string(defaultLcid);
  for (const std::string& section : xref.Sections()) {
    bool ok = false;
    const int id = QString::fromStdString(section).toInt(&ok, 10);
    if (!ok) continue;
    std::string caption = fd::UnquoteValue(xref.ReadString(current, section, ""));
    if (caption.empty()) caption = fd::UnquoteValue(xref.ReadString(def, section, ""));
    QAction* item = menu->addAction(QString::fromStdString(caption));
    item->setObjectName(QString::fromStdString("mnuLanguage_" + section));
    item->setCheckable(true);
    item->setChecked(id == currentLcid);
    item->setData(id);
    QObject::connect(item, &QAction::triggered, menu, [chosen, item] { chosen(item); });
  }
}

}  // namespace quorix::ui
