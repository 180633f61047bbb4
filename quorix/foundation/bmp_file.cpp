/*
 * Builds 24-bit BMP files in memory and reads their size back, copying header fields at fixed byte
 * offsets in the host's byte order, which has to be little-endian as the format is.
 */
#include "quorix/foundation/bmp_file.h"

#include <cstring>

namespace quorix::foundation {

namespace {
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

std::vector<uint8_t> MakeBmp24(uint32_t width, uint32_t height, const uint8_t* bgr, size_t srcRowBytes) {
  if (width < 1 || width > uint32_t(kBmpMaxSide) || height < 1 || height > uint32_t(kBmpMaxSide) || !bgr ||
      srcRowBytes < size_t(width) * 3)
    return {};
  // Width 5 takes 15 bytes, padded to 16.
  const size_t row = BmpRowBytes(width);
  const size_t pixels = row * height;
  const size_t offset = kBmpFileHeaderSize + kBmpInfoHeaderSize;
  // Zero-filled, so row padding and the header fields not set below, compression among them, are
  // 0.
  std::vector<uint8_t> file(offset + pixels, 0);
  uint8_t* h = file.data();
  h[0] = 'B';
  h[1] = 'M';
  Put32(h + 2, uint32_t(file.size()));
  Put32(h + 10, uint32_t(offset));
  uint8_t* i = h + kBmpFileHeaderSize;
  Put32(i, uint32_t(kBmpInfoHeaderSize));
  Put32(i + 4, width);
  // A positive height means bottom-up rows, the order bgr comes in, so rows are copied without
  // flipping.
  Put32(i + 8, height);
  Put16(i + 12, 1);
  Put16(i + 14, 24);
  Put32(i + 20, uint32_t(pixels));
  for (uint32_t y = 0; y < height; ++y) std::memcpy(h + offset + y * row, bgr + y * srcRowBytes, size_t(width) * 3);
  return file;
}

bool ReadBmp24Size(const std::vector<uint8_t>& file, int32_t* width, int32_t* height) {
  if (file.size() < kBmpFileHeaderSize + kBmpInfoHeaderSize || file[0] != 'B' || file[1] != 'M') return false;
  int32_t w = 0, hgt = 0;
  uint16_t bits = 0;
  // Width, height and bit count sit at 4, 8 and 14 in the info header, after the 14-byte file
  // header.
  std::memcpy(&w, file.data() + 18, 4);
  std::memcpy(&hgt, file.data() + 22, 4);
  std::memcpy(&bits, file.data() + 28, 2);
  if (bits != 24) return false;
  if (width) *width = w;
  if (height) *height = hgt;
  return true;
}

}  // namespace quorix::foundation
