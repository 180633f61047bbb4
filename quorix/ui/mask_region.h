#pragma once
// The pixels of one colour in a picture as a region: a skinned window cuts
// its corners out of its shape with it. Meant for small pictures.
#include <QImage>
#include <QRegion>

#include "quorix/foundation/common_tools.h"

namespace quorix::ui {

// The region of all pixels whose colour (as a TColor: red in the low byte)
// equals maskColor, moved by (x, y); empty when none matches.
QRegion RegionFromMaskColor(int x, int y, const QImage& bitmap, foundation::TColor maskColor);

// A pixel's colour as a TColor.
inline foundation::TColor ColorOfRgb(QRgb rgb) {
  return foundation::TColor(qRed(rgb)) | (foundation::TColor(qGreen(rgb)) << 8) |
         (foundation::TColor(qBlue(rgb)) << 16);
}

}  // namespace quorix::ui
