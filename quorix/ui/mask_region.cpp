/*
 * Scans a picture row by row and adds each unbroken run of the mask colour to a region as a
 * rectangle one pixel high.
 */
#include "quorix/ui/mask_region.h"

namespace quorix::ui {

QRegion RegionFromMaskColor(int x, int y, const QImage& bitmap, foundation::TColor maskColor) {
  if (bitmap.isNull()) return {};
  // The cast to QRgb below needs 32-bit pixels.
  const QImage image = bitmap.format() == QImage::Format_RGB32 || bitmap.format() == QImage::Format_ARGB32
                           ? bitmap
                           : bitmap.convertToFormat(QImage::Format_RGB32);
  const int width = image.width();
  QRegion region;
  for (int row = 0; row < image.height(); ++row) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(row));
    int col = 0;
    while (col < width) {
      while (col < width && ColorOfRgb(line[col]) != maskColor) ++col;
      if (col >= width) break;
      const int start = col;
      while (col < width && ColorOfRgb(line[col]) == maskColor) ++col;
      // Matching columns 3 to 5 in row 2 give (x + 3, y + 2), 3 wide.
      region += QRect(x + start, y + row, col - start, 1);
    }
  }
  return region;
}

}  // namespace quorix::ui
