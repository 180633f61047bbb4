/*
 * Shows the banned numbers in a one-column list and removes the selected one through the functions
 * its owner passes in. The list is read afresh on each refresh and nothing is cached, so the
 * tree's rows are the only copy here. Captions follow the language through an observer, registered
 * on construction and removed on destruction.
 */
#include "quorix/ui/banned_dialog.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "quorix/ui/accessible_names.h"
#include "quorix/ui/list_pictures.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

TfrmSpecials::TfrmSpecials(const QString& title, TBannedListAccess banned, QWidget* parent)
    : QWidget(parent, Qt::Dialog), m_programTitle(title), m_banned(std::move(banned)) {
  setObjectName("frmSpecials");
  auto* column = new QVBoxLayout(this);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName("PageControl");
  auto* page = new QWidget(PageControl);
  page->setObjectName("TabSheetBanned");
  auto* inner = new QVBoxLayout(page);
  TreeBanned = new QTreeWidget(page);
  TreeBanned->setObjectName("TreeBanned");
  TreeBanned->setColumnCount(1);
  TreeBanned->setHeaderHidden(true);
  TreeBanned->setRootIsDecorated(false);
  TreeBanned->setSelectionMode(QAbstractItemView::SingleSelection);
  inner->addWidget(TreeBanned);
  // The tab and the button get their captions from ApplyLanguage, which therefore runs before the
  // size hint is taken.
  PageControl->addTab(page, HistoryWindowPicture(4), QString());
  column->addWidget(PageControl, 1);
  btnDelete = new QPushButton(ListButtonPicture(TListButton::Delete), QString(), this);
  btnDelete->setObjectName("btnDelete");
  column->addWidget(btnDelete, 0, Qt::AlignRight);
  connect(btnDelete, &QPushButton::clicked, this, &TfrmSpecials::DeleteSelected);
  connect(TreeBanned, &QTreeWidget::itemSelectionChanged, this, &TfrmSpecials::UpdateDeleteButton);
  m_languageObserver = foundation::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
  ApplyLanguage();
  RefreshBannedList();
  // Its size at the desktop's font, at least the designed one; it grows
  // with a larger font or a longer caption.
  resize(QSize(300, 360).expandedTo(sizeHint()));
}

// The observer captures this, so it must be gone before the window is.
TfrmSpecials::~TfrmSpecials() {
  if (m_languageObserver) foundation::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
}

void TfrmSpecials::ApplyLanguage() {
  // A text such as "&Numbers..." becomes "Numbers".
  QString caption = LangText("BannedList", "Title");
  // A menu text: no accelerator and no dots on the page.
  caption.remove(u'&');
  while (caption.endsWith(u'.')) caption.chop(1);
  PageControl->setTabText(0, caption);
  // Named as its page is, not by the program alone.
  setWindowTitle(ProgramWindowTitle(caption, m_programTitle));
  btnDelete->setText(LangText("BannedList", "btnDelete"));
  ApplyAccessibleTexts(this);
}

void TfrmSpecials::RefreshBannedList() {
  // Clearing the tree destroys its items, so the selection is remembered by its text and set again
  // on the row that matches. If the number is gone, nothing is selected and the button goes grey.
  const QString selected = TreeBanned->currentItem() ? TreeBanned->currentItem()->text(0) : QString();
  TreeBanned->setUpdatesEnabled(false);
  TreeBanned->clear();
  // Without the function the list stays empty.
  if (m_banned.numbers) {
    for (const std::string& number : m_banned.numbers()) {
      auto* item = new QTreeWidgetItem(TreeBanned, QStringList{Q(number)});
      item->setIcon(0, HistoryWindowPicture(4));
      if (item->text(0) == selected) TreeBanned->setCurrentItem(item);
    }
  }
  TreeBanned->setUpdatesEnabled(true);
  UpdateDeleteButton();
}

// In Qt an item can be current without being selected, for instance after a Ctrl+click on it, so
// both are checked.
void TfrmSpecials::UpdateDeleteButton() {
  QTreeWidgetItem* item = TreeBanned->currentItem();
  btnDelete->setEnabled(item != nullptr && item->isSelected());
}

// A plain widget, even with the dialog flag, lacks QDialog's handling of Escape. With a modifier
// held, the key goes on to the base class.
void TfrmSpecials::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmSpecials::ShowList() {
  // show() alone would leave a minimized window minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TfrmSpecials::DeleteSelected() {
  QTreeWidgetItem* item = TreeBanned->currentItem();
  if (!item || !item->isSelected() || !m_banned.unban) return;
  // The text is read before the call and the item is not used after it: unban may lead to a
  // refresh that destroys the item.
  m_banned.unban(item->text(0).toStdString());
  RefreshBannedList();
}

}  // namespace quorix::ui
