#pragma once
// The constant tables of the iLBC speech codec (RFC 3951): codebooks,
// windows, quantiser tables and the bit allocation of both frame modes.
#include <cstdint>

namespace tesmar::ilbc {

// LSF split vector quantiser: three splits of 3, 3 and 4 coefficients
// with 64, 128 and 128 entries, stored one split after the other.
extern const float kLsfCodebook[1088];
inline constexpr int kLsfSplits = 3;
inline constexpr int kLsfSplitDim[kLsfSplits] = {3, 3, 4};
inline constexpr int kLsfSplitSize[kLsfSplits] = {64, 128, 128};
extern const float kLsfMean[10];
// Weights of the older LSF set per subframe when interpolating.
extern const float kLsfWeights20ms[4];
extern const float kLsfWeights30ms[6];

// LPC analysis (encoder only): a symmetric and an asymmetric window of
// 240 samples and the lag window (white noise correction in its first tap).
extern const float kLpcWindow[240];
extern const float kLpcAsymmetricWindow[240];
extern const float kLpcLagWindow[11];

// Start state: the log10 maximum amplitude (6 bits) and the samples (3 bits).
extern const float kStateMaxLog[64];
extern const float kStateLevels[8];

// Codebook: the half-sample filter of the second half of every codebook.
extern const float kCodebookFilter[8];
// Gains of the three stages: 5, 4 and 3 bits.
extern const float kGain5[32];
extern const float kGain4[16];
extern const float kGain3[8];

// Second-order high-pass filters: encoder input and decoder output
// (numerator b0..b2, denominator 1, a1, a2).
extern const float kInputHighPassB[3];
extern const float kInputHighPassA[3];
extern const float kOutputHighPassB[3];
extern const float kOutputHighPassA[3];

// Enhancer: the quarter-sample interpolation filters (4 phases of 7 taps)
// and the half-band filter of the pitch search.
extern const float kQuarterSampleFilters[4][7];
extern const float kDownsampleFilter[7];

// How the bits of each parameter are spread over the three protection
// classes (most significant bits first). A parameter's bits in class c.
struct BitClasses {
  uint8_t c[3];
};
struct BitAllocation {
  BitClasses lsf[6];
  BitClasses start;
  BitClasses stateFirst;
  BitClasses scale;
  BitClasses stateSample;
  BitClasses extraIndex[3];
  BitClasses extraGain[3];
  BitClasses index[4][3];
  BitClasses gain[4][3];
};
extern const BitAllocation kBits20ms;
extern const BitAllocation kBits30ms;

}  // namespace tesmar::ilbc
