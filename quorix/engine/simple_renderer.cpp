#include "quorix/engine/simple_renderer.h"

#include <QPainter>
#include <QString>
#include <algorithm>
#include <cmath>

#include "quorix/engine/video_step.h"

namespace quorix::engine {

QRgb RgbOfColor(TColor color) {
  if (color & 0xFF000000u) return qRgb(0, 0, 0);
  return qRgb(int(color & 0xFF), int((color >> 8) & 0xFF), int((color >> 16) & 0xFF));
}

void TSimpleRenderer::AddImage(const QImage& picture, int32_t key, const std::string& name) {
  if (picture.isNull() || IndexOfKey(key) >= 0) return;
  const QString n = QString::fromStdString(name);
  m_images.push_back({key, n.size() > qsizetype(kRendererNameMax) ? n.left(kRendererNameMax).toStdString() : name,
                      picture.convertToFormat(QImage::Format_RGB888)});
}

void TSimpleRenderer::AddImage(const std::vector<uint8_t>& file, int32_t key, const std::string& name) {
  if (file.empty() || IndexOfKey(key) >= 0) return;
  QImage picture;
  if (!picture.loadFromData(file.data(), int(file.size()))) return;
  AddImage(picture, key, name);
}

int TSimpleRenderer::IndexOfKey(int32_t key) const {
  for (size_t i = 0; i < m_images.size(); ++i)
    if (m_images[i].key == key) return int(i);
  return -1;
}

bool TSimpleRenderer::IsHidden(int32_t key) const {
  return std::find(m_hidden.begin(), m_hidden.end(), key) != m_hidden.end();
}

void TSimpleRenderer::HideImage(int32_t key) {
  if (IndexOfKey(key) >= 0 && !IsHidden(key)) m_hidden.push_back(key);
}

void TSimpleRenderer::HideAllRemote() {
  m_hidden.clear();
  for (const Image& i : m_images)
    if (i.key != kLocalPictureKey) m_hidden.push_back(i.key);
}

void TSimpleRenderer::Clear() {
  ShowAll();
  m_images.clear();
}

QRect TSimpleRenderer::CellRect(const QSize& area, int rows, int columns, int i) {
  // lrint rounds half to even in the default rounding mode.
  const int w = int(std::lrint(double(area.width()) / columns));
  const int h = int(std::lrint(double(area.height()) / rows));
  return QRect((i % columns) * w, (i / columns) * h, w, h);
}

void TSimpleRenderer::Render() {
  if (!Canvas || Canvas->isNull()) return;
  QPainter painter(Canvas);
  painter.fillRect(Canvas->rect(), QColor(RgbOfColor(BackgroundColor)));
  std::vector<const Image*> drawing;
  for (const Image& i : m_images)
    if (!IsHidden(i.key) && drawing.size() < size_t(kRendererMaxCells)) drawing.push_back(&i);
  const size_t n = drawing.size();
  const TVideoGrid grid = VideoGridFor(int(n));
  m_rows = grid.rows;
  m_columns = grid.columns;
  for (size_t i = 0; i < n; ++i)
    painter.drawImage(CellRect(Canvas->size(), m_rows, m_columns, int(i)), drawing[i]->picture);
}

void TSimpleRenderer::DrawBanner(const QImage& picture, TBannerAlign align, TColor colour) {
  if (picture.isNull() || !Canvas || Canvas->isNull()) return;
  const int top = align == TBannerAlign::Bottom ? Canvas->height() - picture.height() : 0;
  QPainter painter(Canvas);
  painter.fillRect(QRect(0, top, Canvas->width(), picture.height()), QColor(RgbOfColor(colour)));
  painter.drawImage(QPoint((Canvas->width() - picture.width()) / 2, top), picture);
}

QRect TSimpleRenderer::PreviewRect(const QSize& area, const TLocalPreviewPlacement& p) {
  const foundation::TRect outer{0, 0, area.width(), area.height()};
  foundation::TRect inner{0, 0, p.width, p.height};
  const int position = p.position >= 1 && p.position <= 5 ? p.position : 1;
  foundation::AlignRectInRect(position, outer, inner, foundation::TRect{p.offsetX, p.offsetY, 0, 0});
  return QRect(inner.left, inner.top, inner.Width(), inner.Height());
}

void TSimpleRenderer::DrawLocalPreview(const TLocalPreviewPlacement& placement) {
  const int index = IndexOfKey(kLocalPictureKey);
  if (!Canvas || Canvas->isNull() || index < 0) return;
  QRect r = PreviewRect(Canvas->size(), placement);
  QPainter painter(Canvas);
  painter.drawImage(r, m_images[size_t(index)].picture);
  const QColor frame(RgbOfColor(placement.borderColor));
  for (int i = 0; i < placement.borderWidth && r.width() > 0 && r.height() > 0; ++i) {
    painter.fillRect(QRect(r.left(), r.top(), r.width(), 1), frame);
    painter.fillRect(QRect(r.left(), r.bottom(), r.width(), 1), frame);
    painter.fillRect(QRect(r.left(), r.top(), 1, r.height()), frame);
    painter.fillRect(QRect(r.right(), r.top(), 1, r.height()), frame);
    r.adjust(1, 1, -1, -1);
  }
}

}  // namespace quorix::engine
