#include "quorix/ui/whole_entries.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QLayout>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <algorithm>

namespace quorix::ui {

namespace {

// The tool tip set here, an entry's own text: it follows the text when the
// language changes it; one set by the box's owner stays.
constexpr int kTipSetHereRole = Qt::UserRole + 0x5e1;
constexpr char kFollowed[] = "quorixWholeEntries";
constexpr char kBusy[] = "quorixWholeEntriesBusy";

// What the open list needs for its longest entry: the entry as its item
// draws it, the view's frame and, when not every entry shows at once, its
// scroll bar.
int NeededWidth(const QComboBox* combo) {
  QAbstractItemView* view = combo->view();
  const QFontMetrics metrics = view->fontMetrics();
  int widest = 0;
  for (int i = 0; i < combo->count(); ++i) widest = std::max(widest, metrics.horizontalAdvance(combo->itemText(i)));
  // The item's own margins (a menu-like list leaves room for a check mark).
  widest = std::max(widest, view->sizeHintForColumn(combo->modelColumn()));
  int width = widest + 2 * view->frameWidth();
  if (combo->count() > combo->maxVisibleItems()) width += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  return width;
}

// The screen's width less what the list's frame around the view takes.
int AvailableWidth(const QComboBox* combo) {
  const QScreen* screen = combo->screen();
  if (!screen) return 0;
  int frame = 0;
  if (const QWidget* container = combo->view()->parentWidget()) {
    const QMargins m = container->contentsMargins();
    frame += m.left() + m.right();
    if (const QLayout* layout = container->layout()) {
      const QMargins l = layout->contentsMargins();
      frame += l.left() + l.right();
    }
  }
  return std::max(1, screen->availableGeometry().width() - frame);
}

void Follow(QComboBox* combo) {
  // Setting an entry's tool tip changes the model again.
  if (combo->property(kBusy).toBool()) return;
  combo->setProperty(kBusy, true);
  QAbstractItemModel* model = combo->model();
  for (int i = 0; i < combo->count(); ++i) {
    const QModelIndex index = model->index(i, combo->modelColumn(), combo->rootModelIndex());
    const QString tip = index.data(Qt::ToolTipRole).toString();
    const bool ownTip = !tip.isEmpty() && tip != index.data(kTipSetHereRole).toString();
    if (ownTip || tip == combo->itemText(i)) continue;
    model->setData(index, combo->itemText(i), Qt::ToolTipRole);
    model->setData(index, combo->itemText(i), kTipSetHereRole);
  }
  combo->view()->setMinimumWidth(WholeEntriesWidth(NeededWidth(combo), AvailableWidth(combo)));
  combo->setToolTip(combo->currentText());
  combo->setProperty(kBusy, false);
}

// The list measured again when its font or style changes (the desktop's
// font made larger): the box hands its font to the list.
class TListFollower final : public QObject {
 public:
  explicit TListFollower(QComboBox* combo) : QObject(combo), m_combo(combo) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) Follow(m_combo);
    return false;
  }

 private:
  QComboBox* m_combo;
};

}  // namespace

int WholeEntriesWidth(int needed, int available) {
  const int width = std::max(needed, 0);
  return available > 0 ? std::min(width, available) : width;
}

QString EntryToolTip(const QString& text, const QString& otherName) {
  if (otherName.isEmpty() || otherName == text) return text;
  return text + '\n' + otherName;
}

void ShowWholeEntries(QComboBox* combo) {
  if (!combo || combo->property(kFollowed).toBool()) return;
  combo->setProperty(kFollowed, true);
  const auto follow = [combo] { Follow(combo); };
  QAbstractItemModel* model = combo->model();
  QObject::connect(model, &QAbstractItemModel::rowsInserted, combo, follow);
  QObject::connect(model, &QAbstractItemModel::rowsRemoved, combo, follow);
  QObject::connect(model, &QAbstractItemModel::modelReset, combo, follow);
  QObject::connect(model, &QAbstractItemModel::dataChanged, combo, follow);
  QObject::connect(combo, &QComboBox::currentIndexChanged, combo, follow);
  combo->view()->installEventFilter(new TListFollower(combo));
  Follow(combo);
}

QString TElidingComboBox::ShownText() const {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  return ShownText(option);
}

QString TElidingComboBox::ShownText(const QStyleOptionComboBox& option) const {
  QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  // The label leaves a pixel either side, and an icon with its gap.
  int room = field.width() - 2;
  if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
  return fontMetrics().elidedText(option.currentText, Qt::ElideRight, std::max(room, 0));
}

void TElidingComboBox::paintEvent(QPaintEvent*) {
  // As the box paints itself, with the label's text elided.
  QStylePainter painter(this);
  painter.setPen(palette().color(QPalette::Text));
  QStyleOptionComboBox option;
  initStyleOption(&option);
  painter.drawComplexControl(QStyle::CC_ComboBox, option);
  if (currentIndex() < 0 && !placeholderText().isEmpty()) {
    option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
    option.currentText = placeholderText();
  }
  if (!isEditable()) option.currentText = ShownText(option);
  painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

}  // namespace quorix::ui
