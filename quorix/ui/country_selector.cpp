/*
 * Fills a popup with one row per flag, gets names and dial codes through the lookup, and reports
 * the row the user picks. Sorting moves the rows, so each carries its flag's index as a tag, which
 * leads back to the file name and the country code. Enter and a left click go through Choose,
 * which records the row and emits OnCountrySelected; Escape just hides the list.
 * SelectCountryByTag sets the choice too, but without the signal.
 */
#include "quorix/ui/country_selector.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "platform/paths.h"
#include "quorix/foundation/log_system.h"
#include "quorix/ui/ui_pictures.h"

namespace quorix::ui {

namespace {

constexpr const char* kUnknown = "???";

std::string FlagCode(const std::string& fileName) { return qx::replaceExtension(fileName, std::string()); }

// -1 is no flag index, so it can stand for "no item".
int TagOf(const QTreeWidgetItem* item) { return item ? item->data(0, Qt::UserRole).toInt() : -1; }

}  // namespace

TfrmCountrySelector::TfrmCountrySelector(const TFlagList& flags, TCountryLookup lookup, QWidget* parent)
    : QWidget(parent, Qt::Popup | Qt::FramelessWindowHint), m_lookup(std::move(lookup)) {
  setObjectName("frmCountrySelector");
  setAttribute(Qt::WA_X11NetWmWindowTypeDropDownMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);
  m_list = new QTreeWidget(this);
  m_list->setObjectName("tvCountries");
  m_list->setColumnCount(2);
  m_list->setHeaderHidden(true);
  m_list->setRootIsDecorated(false);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setIconSize(QSize(24, 16));
  m_list->setUniformRowHeights(true);
  m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  m_list->header()->setStretchLastSection(false);
  m_list->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  m_list->setColumnWidth(1, kCodesWidth);
  // Both filters are needed: key presses arrive at the tree itself, mouse releases at its
  // viewport.
  m_list->installEventFilter(this);
  m_list->viewport()->installEventFilter(this);
  layout->addWidget(m_list);
  resize(260, 100);

  m_flagNames.reserve(flags.size());
  for (size_t i = 0; i < flags.size(); ++i) {
    m_flagNames.push_back(flags[i].first);
    const std::string code = FlagCode(flags[i].first);
    std::string name, codes;
    if (!m_lookup || !m_lookup(code, &name, &codes)) {
      name = std::string(kUnknown) + " (" + code + ")";
      codes = kUnknown;
    }
    auto* item = new QTreeWidgetItem(m_list);
    item->setText(0, QString::fromStdString(name));
    item->setText(1, QString::fromStdString(codes));
    item->setIcon(0, QIcon(PngPixmap(flags[i].second)));
    item->setData(0, Qt::UserRole, static_cast<int>(i));
  }
  m_list->sortItems(0, Qt::AscendingOrder);
  // Comes after the rows are made, because the height is measured on the first one.
  SetVisibleRows(kInitialRows);
  foundation::ProgramLog().Log(foundation::TLogSystem::kMessage, "CS",
                               "Country List has " + std::to_string(m_list->topLevelItemCount()) + " items");
}

void TfrmCountrySelector::SetVisibleRows(int rows) {
  if (rows == m_rows) return;
  m_rows = rows;
  // With no rows the hint is -1 and the font height steps in. Ten rows of 18 pixels give 10 * 18 +
  // 5 = 185.
  int line = m_list->sizeHintForRow(0);
  if (line <= 0) line = m_list->fontMetrics().height() + 2;
  setFixedHeight(rows * line + 5);
}

void TfrmCountrySelector::SelectCountryByTag(int tag) {
  const int count = m_list->topLevelItemCount();
  // Tags run from 0 to count - 1, as every flag has a row, so the row count bounds them.
  if (tag < 0 || tag >= count) return;
  for (int i = 0; i < count; ++i) {
    QTreeWidgetItem* item = m_list->topLevelItem(i);
    if (TagOf(item) != tag) continue;
    m_chosen = item;
    m_list->setCurrentItem(item);
    m_list->scrollToItem(item);
    m_list->setFocus();
    return;
  }
}

int TfrmCountrySelector::SelectedCountryTag() const { return TagOf(m_chosen); }

void TfrmCountrySelector::RefreshCountryNames() {
  for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = m_list->topLevelItem(i);
    const int tag = TagOf(item);
    std::string name;
    // The dial codes are not asked for and column 1 stays as it is; the lookup has to accept a
    // null pointer there.
    if (tag < 0 || static_cast<size_t>(tag) >= m_flagNames.size() || !m_lookup ||
        !m_lookup(FlagCode(m_flagNames[size_t(tag)]), &name, nullptr))
      name = kUnknown;
    item->setText(0, QString::fromStdString(name));
  }
  // Sorted once after the loop, so no row moves during the walk. The items themselves stay the
  // same objects, which keeps m_chosen valid.
  m_list->sortItems(0, Qt::AscendingOrder);
}

void TfrmCountrySelector::Popup(const QPoint& globalTopLeft) {
  move(globalTopLeft);
  show();
  raise();
  activateWindow();
  // The list needs the focus for the event filter to see Enter and Escape.
  m_list->setFocus();
}

void TfrmCountrySelector::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  int nameWidth = m_list->viewport()->width() > 0 ? m_list->width() - 2 * m_list->frameWidth() : width();
  nameWidth -= kCodesWidth;
  // The scroll bar takes its room only when rows are left over. With 256 pixels inside the frame
  // and a bar of 14, the name column gets 256 - 75 - 14 = 167.
  if (m_rows < m_list->topLevelItemCount()) nameWidth -= style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  m_list->setColumnWidth(0, std::max(nameWidth, 0));
  // Arrow keys may have moved the current row before an Escape; reopening goes back to the chosen
  // one.
  if (m_chosen) m_list->setCurrentItem(m_chosen);
}

void TfrmCountrySelector::Choose() {
  QTreeWidgetItem* item = m_list->currentItem();
  if (!item) return;
  // Hidden and recorded before the signal, so a receiver finds the list closed and
  // SelectedCountryTag() already new.
  hide();
  m_chosen = item;
  emit OnCountrySelected(this);
}

bool TfrmCountrySelector::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      Choose();
      return true;
    }
    if (key == Qt::Key_Escape) {
      hide();
      return true;
    }
  } else if (event->type() == QEvent::MouseButtonRelease && watched == m_list->viewport()) {
    const auto* e = static_cast<QMouseEvent*>(event);
    // A release below the last row hits no item and is passed on, so the list stays open.
    if (e->button() == Qt::LeftButton && m_list->itemAt(e->position().toPoint())) {
      m_list->setCurrentItem(m_list->itemAt(e->position().toPoint()));
      Choose();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace quorix::ui
