#pragma once
// Composes the video pictures of one moment onto one picture: up to six
// pictures in a grid, a banner band and the local camera preview as a
// framed inset. The engine's video step fills it anew on every frame.
#include <QImage>
#include <QRect>
#include <cstdint>
#include <string>
#include <vector>

#include "quorix/foundation/common_tools.h"

namespace quorix::engine {

using foundation::TColor;

// The key of the local camera picture.
constexpr int32_t kLocalPictureKey = -1;
constexpr size_t kRendererNameMax = 128;
// The grid holds at most this many pictures; further ones are left out.
constexpr int kRendererMaxCells = 6;

enum class TBannerAlign : uint8_t { Top = 1, Bottom = 2 };

// Where the local preview goes: its size, its distance from the edges, its
// frame and the place (1 top left, 2 top right, 3 bottom left, 4 bottom
// right, 5 centre without offsets; anything else as 1).
struct TLocalPreviewPlacement {
  int32_t width = 128;
  int32_t height = 96;
  int32_t offsetX = 0;
  int32_t offsetY = 0;
  int32_t borderWidth = 1;
  TColor borderColor = 0xFFFFFF;
  int32_t position = 4;
};

// A colour value (red in the low byte) as Qt's; the values with the high
// byte set (system colours) are black.
QRgb RgbOfColor(TColor color);

class TSimpleRenderer {
 public:
  // Not owned; nothing is drawn while it is null.
  QImage* Canvas = nullptr;
  TColor BackgroundColor = 0;

  // Adds a picture under a key that has none yet; a null picture or a
  // repeated key is ignored.
  void AddImage(const QImage& picture, int32_t key, const std::string& name = {});
  // The same from the bytes of a BMP (or other picture) file.
  void AddImage(const std::vector<uint8_t>& file, int32_t key, const std::string& name = {});
  void HideImage(int32_t key);
  void ShowAll() { m_hidden.clear(); }
  // Hides every picture but the local one.
  void HideAllRemote();
  void Clear();

  // The background, then the visible pictures in the order they were added,
  // in a grid of 1x1, 2x2 or 3 rows of 2 (the first six when there are more).
  void Render();
  // A band of the picture's height across the canvas, at the top or the
  // bottom, filled with colour, the picture centred on it.
  void DrawBanner(const QImage& picture, TBannerAlign align, TColor colour);
  // The local picture (also when hidden) stretched into its place, framed
  // inside by borderWidth one-pixel lines.
  void DrawLocalPreview(const TLocalPreviewPlacement& placement);

  int Rows() const { return m_rows; }
  int Columns() const { return m_columns; }
  size_t ImageCount() const { return m_images.size(); }
  bool IsHidden(int32_t key) const;
  int IndexOfKey(int32_t key) const;
  // Cell i of the grid within a rectangle of the given size: cell sides
  // rounded half to even, filled row by row.
  static QRect CellRect(const QSize& area, int rows, int columns, int i);
  // The preview's rectangle within a canvas of the given size.
  static QRect PreviewRect(const QSize& area, const TLocalPreviewPlacement& placement);

 private:
  struct Image {
    int32_t key;
    std::string name;
    QImage picture;
  };
  std::vector<Image> m_images;
  std::vector<int32_t> m_hidden;
  int m_rows = 1, m_columns = 1;
};

}  // namespace quorix::engine
