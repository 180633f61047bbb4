#include "quorix/ui/bmp_progress_bar.h"

#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace quorix::ui {

namespace {

// The painter's own format, the key colour cleared to alpha 0: every
// other pixel is opaque, so premultiplying changes none.
QImage Keyed(const QImage& picture, QRgb transparent, bool* cut) {
  *cut = false;
  if (picture.isNull()) return {};
  QImage out = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QRgb key = transparent | 0xFF000000u;
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if (line[x] == key) {
        line[x] = 0;
        *cut = true;
      }
  }
  return out;
}

// Copies area of from to the same place in to, both 32 bits a pixel.
void CopyArea(QImage& to, const QImage& from, const QRect& area) {
  const QRect r = area & from.rect() & to.rect();
  if (r.isEmpty()) return;
  const size_t bytes = size_t(r.width()) * sizeof(QRgb);
  for (int y = r.top(); y <= r.bottom(); ++y)
    std::memcpy(to.scanLine(y) + r.left() * sizeof(QRgb), from.constScanLine(y) + r.left() * sizeof(QRgb), bytes);
}

}  // namespace

int PercentOfRange(int32_t min, int32_t max, int32_t position) {
  if (max < min || position < min) return 0;
  if (position >= max) return 100;
  const double part = (double(position) - double(min)) / (double(max) - double(min)) * 100.0;
  return static_cast<int>(std::trunc(part));
}

QRect BarArea(QSize picture, TMyBmpProgressBarOrientation orientation, int percent) {
  percent = std::clamp(percent, 0, 100);
  QRect shown(QPoint(0, 0), picture);
  if (orientation == pboVertical)
    shown.setTop(picture.height() - static_cast<int>(std::trunc(double(picture.height() * percent) / 100.0)));
  else
    shown.setRight(static_cast<int>(std::trunc(double(picture.width() * percent) / 100.0)) - 1);
  return shown;
}

QRect BarChange(QSize picture, TMyBmpProgressBarOrientation orientation, int fromPercent, int toPercent) {
  const QRect from = BarArea(picture, orientation, fromPercent), to = BarArea(picture, orientation, toPercent);
  // Both areas start at the same edge: the larger one less the smaller.
  const QRect larger = from.contains(to) || to.isEmpty() ? from : to;
  const QRect smaller = larger == from ? to : from;
  if (larger == smaller || larger.isEmpty()) return {};
  QRect change = larger;
  if (orientation == pboVertical)
    change.setBottom(smaller.isEmpty() ? larger.bottom() : smaller.top() - 1);
  else
    change.setLeft(smaller.isEmpty() ? larger.left() : smaller.right() + 1);
  return change;
}

TMyBmpProgressBar::TMyBmpProgressBar(QWidget* parent) : QWidget(parent) {
  resize(200, 20);
  setAttribute(Qt::WA_NoSystemBackground);
}

void TMyBmpProgressBar::SetBmpBg(const QImage& picture) {
  m_bg = picture.convertToFormat(QImage::Format_RGB32);
  m_bgKeyed = Keyed(m_bg, m_transparent, &m_bgCut);
  resize(m_bg.size());
  UpdateOpaque();
  Paint();
}

void TMyBmpProgressBar::SetBmpBar(const QImage& picture) {
  m_bar = picture.convertToFormat(QImage::Format_RGB32);
  m_barKeyed = Keyed(m_bar, m_transparent, &m_barCut);
  UpdateOpaque();
  Paint();
}

void TMyBmpProgressBar::SetOrientation(TMyBmpProgressBarOrientation orientation) {
  if (orientation == m_orientation) return;
  m_orientation = orientation;
  Paint();
}

void TMyBmpProgressBar::SetTransparentColor(QRgb color) {
  color &= 0xFFFFFF;
  if (color == m_transparent) return;
  m_transparent = color;
  m_bgKeyed = Keyed(m_bg, m_transparent, &m_bgCut);
  m_barKeyed = Keyed(m_bar, m_transparent, &m_barCut);
  UpdateOpaque();
  Paint();
}

void TMyBmpProgressBar::SetMin(int32_t value) {
  if (value == m_min) return;
  const int from = Percent();
  m_min = value;
  ShowMove(from);
}

void TMyBmpProgressBar::SetMax(int32_t value) {
  if (value == m_max) return;
  const int from = Percent();
  m_max = value;
  ShowMove(from);
}

void TMyBmpProgressBar::SetPosition(int32_t value) {
  if (value == m_position) return;
  const int from = Percent();
  m_position = value;
  ShowMove(from);
}

void TMyBmpProgressBar::ShowMove(int fromPercent) {
  // The meters get a reading every 80 ms in a call: one that moves the bar
  // by less than a pixel is not drawn, one that does repaints only the
  // rows it moved over.
  if (m_buffer.size() != size() || m_buffer.format() != QImage::Format_ARGB32_Premultiplied) {
    Paint();
    return;
  }
  const QRect change = BarChange(m_bg.size(), m_orientation, fromPercent, Percent());
  if (change.isEmpty()) return;
  Compose(change);
  update(change);
}

void TMyBmpProgressBar::Paint() {
  if (m_buffer.size() != size() || m_buffer.format() != QImage::Format_ARGB32_Premultiplied)
    m_buffer = QImage(size(), QImage::Format_ARGB32_Premultiplied);
  Compose(rect());
  update();
}

void TMyBmpProgressBar::Compose(const QRect& area) {
  ++m_paints;
  // Rows copied from the pictures keyed once: no painter and no look at
  // every pixel at the meters' rate all through a call. The painter's own
  // format is drawn as it stands; another is converted on every paint,
  // row blocks handed to Qt's thread pool.
  const QRect r = area & m_buffer.rect();
  if (r.isEmpty()) return;
  // The transparent colour first: the parent shows through.
  const size_t bytes = size_t(r.width()) * sizeof(QRgb);
  for (int y = r.top(); y <= r.bottom(); ++y) std::memset(m_buffer.scanLine(y) + r.left() * sizeof(QRgb), 0, bytes);
  CopyArea(m_buffer, m_bgKeyed, r);
  const QRect shown = BarArea(m_bg.size(), m_orientation, Percent()) & r;
  if (!shown.isEmpty()) CopyArea(m_buffer, m_barKeyed, shown);
}

void TMyBmpProgressBar::UpdateOpaque() {
  // The bar is drawn only where the background lies, so a bar larger than
  // it cuts out nothing that shows.
  const bool barCuts = m_barCut && !(m_barKeyed.rect() & m_bgKeyed.rect()).isEmpty();
  const bool covered = !m_bgKeyed.isNull() && m_bgKeyed.rect().contains(rect()) && !m_bgCut && !barCuts;
  setAttribute(Qt::WA_OpaquePaintEvent, covered);
}

void TMyBmpProgressBar::resizeEvent(QResizeEvent*) { UpdateOpaque(); }

void TMyBmpProgressBar::paintEvent(QPaintEvent* event) {
  if (m_buffer.size() != size()) {
    m_buffer = QImage(size(), QImage::Format_ARGB32_Premultiplied);
    Compose(rect());
  }
  // Only what was asked for: a move of the bar repaints its rows alone.
  const QRect r = event->rect() & m_buffer.rect();
  QPainter p(this);
  p.drawImage(r.topLeft(), m_buffer, r);
}

namespace {

constexpr int kSegment = 4;  // 3 lit rows, 1 gap
constexpr QRgb kGap = 0xFF18181C;

// Green at the bottom to red at the top.
QRgb LevelColor(double fromBottom, bool lit) {
  const int r = fromBottom < 0.5 ? int(510 * fromBottom) : 255;
  const int g = fromBottom < 0.5 ? 200 : int(200 - 400 * (fromBottom - 0.5));
  return lit ? qRgb(r, std::max(g, 0), 30) : qRgb(40 + r / 8, 40 + std::max(g, 0) / 8, 40);
}

QImage LevelPicture(int width, int height, bool lit) {
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(kGap);
  for (int y = 0; y < height; ++y) {
    if ((height - 1 - y) % kSegment == kSegment - 1) continue;
    const double fromBottom = height > 1 ? double(height - 1 - y) / double(height - 1) : 0.0;
    for (int x = 1; x < width - 1; ++x) img.setPixel(x, y, LevelColor(fromBottom, lit));
  }
  return img;
}

}  // namespace

QImage LevelMeterBackground(int width, int height) { return LevelPicture(width, height, false); }
QImage LevelMeterBar(int width, int height) { return LevelPicture(width, height, true); }

}  // namespace quorix::ui
