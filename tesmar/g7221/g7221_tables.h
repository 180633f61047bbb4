#pragma once
// The constant tables of ITU-T G.722.1 at 16 kHz (see g7221_tables.cpp).
#include <cstddef>
#include <cstdint>

namespace tesmar::g7221 {

inline constexpr int kRegions = 14;
inline constexpr int kRegionSize = 20;
inline constexpr int kCategories = 8;        // 0 (finest) .. 7 (noise only)
inline constexpr int kCodedCategories = 7;   // category 7 sends no vectors
inline constexpr int kPowerDiffLevels = 24;  // region power differences -12..+11

// Bits and codes (most significant bit first) of the power difference of
// each region to the one before; row 0 is unused.
extern const uint8_t kPowerDiffBits[kRegions][kPowerDiffLevels];
extern const uint16_t kPowerDiffCodes[kRegions][kPowerDiffLevels];
// Reconstruction value of each quantiser bin in Q12, by category.
extern const uint16_t kCentroidQ12[kCodedCategories][14];

// One category's vector code: bit count and code of every vector index.
struct VectorCodebook {
  const uint8_t* bits;
  const uint16_t* codes;
  size_t size;
};
extern const VectorCodebook kCodebooks[kCodedCategories];

}  // namespace tesmar::g7221
