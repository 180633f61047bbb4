#pragma once
// Light and dark desktop palettes for window tests, and the contrast of a
// control's text as a person sees it on the rendered window.
#include <QApplication>
#include <QColor>
#include <QHash>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QTableView>
#include <QWidget>
#include <algorithm>

#include "quorix/ui/readable_colours.h"

namespace quorix::ui::test {

// The palettes a desktop gives: Fusion's light one and a dark theme's.
inline QPalette LightPalette() { return QApplication::style()->standardPalette(); }
inline QPalette DarkPalette() {
  QPalette p;
  const QColor window(0x2b, 0x2b, 0x2b), base(0x1e, 0x1e, 0x1e), text(0xe8, 0xe8, 0xe8);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
  p.setColor(QPalette::Highlight, QColor(0x3a, 0x7b, 0xd5));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  return p;
}

// The contrast of a control's text as a person sees it: the control as it
// shows in its window, its commonest colour the background, the colour
// farthest from that the text.
inline double MeasuredContrast(const QImage& image) {
  QHash<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), background = it.key();
  double best = 1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    best = std::max(best, ContrastRatio(QColor(it.key()), QColor(background)));
  return best;
}
inline double MeasuredContrast(QWidget* control) {
  QWidget* parent = control->parentWidget();
  return MeasuredContrast((parent ? parent->grab(control->geometry()) : control->grab()).toImage());
}
// The least of the same over the cells of a table's row that show text and
// no picture.
inline double MeasuredRowContrast(QTableView* table, int row) {
  double least = 21;
  for (int column = 0; column < table->model()->columnCount(); ++column) {
    const QModelIndex cell = table->model()->index(row, column);
    if (table->isColumnHidden(column) || cell.data(Qt::DisplayRole).toString().trimmed().isEmpty() ||
        !cell.data(Qt::DecorationRole).isNull())
      continue;
    const QRect rect = table->visualRect(cell).intersected(table->viewport()->rect());
    if (rect.width() < 8) continue;
    least = std::min(least, MeasuredContrast(table->viewport()->grab(rect).toImage()));
  }
  return least;
}

}  // namespace quorix::ui::test
