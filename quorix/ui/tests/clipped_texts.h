#pragma once
// The texts a window shows cut: labels, buttons, drop-downs, tabs, group
// titles and list headers narrower than what they say, labels lower than
// their lines, and controls that overlap a neighbour; for the screenshots'
// run to list beside its pictures and for the tests of larger fonts.
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabBar>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>

#include "quorix/ui/whole_entries.h"

namespace quorix::ui::test {

inline QString PlainText(QString text) {
  text.remove(QRegularExpression("&(?!&)"));
  return text.replace("&&", "&");
}

inline int WidestLine(const QFontMetrics& metrics, const QString& text) {
  int widest = 0;
  for (const QString& line : text.split('\n')) widest = std::max(widest, metrics.horizontalAdvance(line));
  return widest;
}

inline QString WidgetName(const QWidget* w) {
  return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
}

inline QStringList ClippedTexts(const QWidget* root) {
  QStringList found;
  const auto say = [&](const QWidget* w, const QString& text, int needed, int has) {
    found << QString("%1 \"%2\": needs %3 px, has %4").arg(WidgetName(w), text.left(60)).arg(needed).arg(has);
  };
  QList<const QWidget*> widgets{root};
  for (const QWidget* w : root->findChildren<const QWidget*>()) widgets << w;
  for (const QWidget* w : widgets) {
    if (!w->isVisibleTo(root) || w->width() <= 0) continue;
    if (const auto* l = qobject_cast<const QLabel*>(w)) {
      if (l->text().isEmpty()) continue;
      // Lower than its lines (a "g" without its tail), or a wrapped text
      // taller than its room.
      const int high =
          l->wordWrap() ? l->heightForWidth(l->width()) : l->fontMetrics().height() * int(l->text().count('\n') + 1);
      const int room = l->wordWrap() ? l->height() : l->contentsRect().height();
      if (l->pixmap().isNull() && high > room + 1)
        found << QString("%1 \"%2\": needs %3 px high, has %4")
                     .arg(WidgetName(w), l->text().left(60))
                     .arg(high)
                     .arg(room);
      if (l->wordWrap()) continue;
      QString text = l->text();
      int needed = 0;
      if (Qt::mightBeRichText(text) && l->textFormat() != Qt::PlainText) {
        QTextDocument doc;
        doc.setDefaultFont(l->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        needed = int(doc.idealWidth());
        text = doc.toPlainText();
      } else {
        text = PlainText(text);
        needed = WidestLine(l->fontMetrics(), text);
      }
      const int has = l->contentsRect().width() - 2 * std::max(0, l->margin()) - std::max(0, l->indent());
      if (needed > has + 1) say(w, text, needed, has);
    } else if (const auto* b = qobject_cast<const QAbstractButton*>(w)) {
      if (b->text().isEmpty() || w->inherits("QTabBar") ||
          (w->parentWidget() && w->parentWidget()->inherits("QTabBar")))
        continue;
      // A push button's hint has the style's least width, not its text's.
      int needed = b->sizeHint().width();
      if (qobject_cast<const QPushButton*>(b)) {
        // Its text is cut where it meets the frame, not the style's margin.
        needed = WidestLine(b->fontMetrics(), PlainText(b->text())) +
                 2 * (b->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b) + 1);
        if (!b->icon().isNull()) needed += b->iconSize().width() + 4;
      }
      if (needed > b->width() + 1) say(w, PlainText(b->text()), needed, b->width());
    } else if (const auto* c = qobject_cast<const QComboBox*>(w)) {
      if (c->isEditable() || c->currentText().isEmpty()) continue;
      QStyleOptionComboBox opt;
      opt.initFrom(c);
      opt.editable = false;
      opt.frame = c->hasFrame();
      const QRect field = c->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, c);
      // A list of device names ends a long one in "…" on purpose: what it
      // shows must fit, and the whole name be its tool tip.
      const auto* eliding = dynamic_cast<const TElidingComboBox*>(c);
      const QString shown = eliding ? eliding->ShownText() : c->currentText();
      const int needed = c->fontMetrics().horizontalAdvance(shown);
      if (needed > field.width() + 1) say(w, shown, needed, field.width());
      if (shown != c->currentText() && c->toolTip() != c->currentText())
        found << QString("%1 \"%2\": shown as \"%3\" without its whole text as tool tip")
                     .arg(WidgetName(w), c->currentText(), shown);
    } else if (const auto* t = qobject_cast<const QTabBar*>(w)) {
      for (int i = 0; i < t->count(); ++i) {
        if (!t->isTabVisible(i)) continue;
        const int needed = t->fontMetrics().horizontalAdvance(PlainText(t->tabText(i)));
        // What the style leaves of the tab for its text, along the text.
        const QTabBar::Shape shape = t->shape();
        const bool across = shape == QTabBar::RoundedEast || shape == QTabBar::RoundedWest ||
                            shape == QTabBar::TriangularEast || shape == QTabBar::TriangularWest;
        const QRect tab = t->tabRect(i);
        const int has =
            (across ? tab.height() : tab.width()) - t->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, t);
        if (needed > has + 1) say(w, PlainText(t->tabText(i)), needed, has);
      }
    } else if (const auto* g = qobject_cast<const QGroupBox*>(w)) {
      const int needed = g->fontMetrics().horizontalAdvance(PlainText(g->title())) + 8;
      if (!g->title().isEmpty() && needed > g->width()) say(w, PlainText(g->title()), needed, g->width());
    } else if (const auto* h = qobject_cast<const QHeaderView*>(w)) {
      if (h->orientation() != Qt::Horizontal || !h->model()) continue;
      for (int s = 0; s < h->count(); ++s) {
        if (h->isSectionHidden(s) || h->sectionSize(s) <= 0) continue;
        const QString text = h->model()->headerData(s, Qt::Horizontal).toString();
        if (text.isEmpty()) continue;
        const int needed =
            h->fontMetrics().horizontalAdvance(text) + 2 * h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h);
        const int has = std::min(h->sectionSize(s), h->viewport()->width() - h->sectionViewportPosition(s));
        if (has > 0 && needed > has + 1) say(w, text, needed, has);
      }
    }
  }
  // Neighbours that overlap: two shown controls with text, in one parent.
  for (const QWidget* w : widgets) {
    if (!w->isVisibleTo(root) || w == root) continue;
    const bool texty =
        qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w);
    if (!texty || w->parentWidget()->inherits("QTabBar")) continue;
    for (const QObject* o : w->parentWidget()->children()) {
      const auto* v = qobject_cast<const QWidget*>(o);
      if (!v || v <= w || !v->isVisibleTo(root) || v->isWindow()) continue;
      const bool vTexty = qobject_cast<const QLabel*>(v) || qobject_cast<const QAbstractButton*>(v) ||
                          qobject_cast<const QComboBox*>(v);
      // A label without text beneath is a hit area (a size grip) or a
      // picture that texts are laid on (a banner): covering it hides nothing.
      const auto& siblings = w->parentWidget()->children();
      const QWidget* lower = siblings.indexOf(w) < siblings.indexOf(v) ? w : v;
      const auto* lowerLabel = qobject_cast<const QLabel*>(lower);
      if (lowerLabel && lowerLabel->text().isEmpty()) continue;
      const QRect overlap = w->geometry() & v->geometry();
      if (vTexty && overlap.width() > 2 && overlap.height() > 2)
        found << QString("%1 overlaps %2 by %3x%4")
                     .arg(WidgetName(w), WidgetName(v))
                     .arg(overlap.width())
                     .arg(overlap.height());
    }
  }
  return found;
}

}  // namespace quorix::ui::test
