#pragma once
// 24-bit BMP files in memory: what the camera and the call's video receiver
// keep as their latest picture, and what exports and tests read back.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix::foundation {

constexpr size_t kBmpFileHeaderSize = 14;
constexpr size_t kBmpInfoHeaderSize = 40;
// Pictures wider or taller than this are refused.
constexpr int32_t kBmpMaxSide = 4096;

// The row length of a 24-bit picture in a BMP: padded to four bytes.
inline size_t BmpRowBytes(uint32_t width) { return (size_t(width) * 3 + 3) & ~size_t(3); }

// A BMP file of a 24-bit picture given as bottom-up BGR rows of srcRowBytes
// each; empty when the sides are outside 1..kBmpMaxSide or the rows are
// shorter than width * 3.
std::vector<uint8_t> MakeBmp24(uint32_t width, uint32_t height, const uint8_t* bottomUpBgr, size_t srcRowBytes);

// The size of a 24-bit BMP file in memory; false for anything else.
bool ReadBmp24Size(const std::vector<uint8_t>& file, int32_t* width, int32_t* height);

}  // namespace quorix::foundation
