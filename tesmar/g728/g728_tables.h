#pragma once
// The constant tables of G.728: the analysis windows and the excitation
// shape codebook, as the Recommendation's annexes give them.
#include <cstddef>
#include <cstdint>

namespace tesmar::g728 {

constexpr size_t kVector = 5;  // samples a codeword stands for
constexpr size_t kShapeCount = 128;

// Each window is its non-recursive part (newest sample first) followed by
// the start of its recursive decay, as far as the analysis reads it.
constexpr size_t kSynthesisWindowLength = 105;  // 35 + 20 + 50
constexpr size_t kGainWindowLength = 34;        // 20 + 4 + 10
constexpr size_t kWeightingWindowLength = 60;   // 30 + 20 + 10

extern const int16_t kSynthesisWindow[kSynthesisWindowLength];
extern const int16_t kGainWindow[kGainWindowLength];
extern const int16_t kWeightingWindow[kWeightingWindowLength];
extern const int16_t kShapes[kShapeCount][kVector];

}  // namespace tesmar::g728
