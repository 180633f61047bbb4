// G.711 against the code words of the standard and against spandsp.
//
// spandsp's inline linear_to_alaw / alaw_to_linear / ulaw_to_linear agree
// with ours for every input. linear_to_ulaw differs for some negative inputs:
// it biases the magnitude as 0x84 + |n| before dropping the two low bits,
// so a negative sample is rounded toward zero, while we take the 14-bit
// sample first (n >> 2, then negate), which rounds negative magnitudes up.
// Where the two disagree, ours is the next larger magnitude level, i.e. our
// code for n equals spandsp's code for n - 3.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <array>
#include <cstdint>
#include <vector>

#include "tesmar/g711.h"

namespace {

using tesmar::alawToLinear;
using tesmar::linearToAlaw;
using tesmar::linearToUlaw;
using tesmar::ulawToLinear;

struct EncodeCase {
  int16_t sample;
  uint8_t code;
};
struct DecodeCase {
  uint8_t code;
  int16_t sample;
};

TEST(G711, AlawKnownCodeWords) {
  const EncodeCase enc[] = {{0, 0xD5}, {-1, 0x55}, {1000, 0xFA}, {-1000, 0x7A}, {32767, 0xAA}, {-32768, 0x2A}};
  for (const auto& c : enc) EXPECT_EQ(linearToAlaw(c.sample), c.code) << "sample " << c.sample;
  const DecodeCase dec[] = {{0xD5, 8}, {0x55, -8}, {0xAA, 32256}, {0x2A, -32256}, {0xFA, 1008}, {0x7A, -1008}};
  for (const auto& c : dec) EXPECT_EQ(alawToLinear(c.code), c.sample) << "code " << int(c.code);
}

TEST(G711, UlawKnownCodeWords) {
  const EncodeCase enc[] = {{0, 0xFF}, {32767, 0x80}, {32000, 0x80}, {1000, 0xCE}, {-1000, 0x4E}, {-32768, 0x00}};
  for (const auto& c : enc) EXPECT_EQ(linearToUlaw(c.sample), c.code) << "sample " << c.sample;
  // A code with the top bit set is positive.
  const DecodeCase dec[] = {{0xFF, 0}, {0x7F, 0}, {0x80, 32124}, {0x00, -32124}, {0xCE, 988}, {0x4E, -988}};
  for (const auto& c : dec) EXPECT_EQ(ulawToLinear(c.code), c.sample) << "code " << int(c.code);
}

TEST(G711, DecodersAgreeWithSpandspForEveryCode) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(alawToLinear(code), alaw_to_linear(code)) << "A-law code " << c;
    EXPECT_EQ(ulawToLinear(code), ulaw_to_linear(code)) << "u-law code " << c;
  }
}

TEST(G711, AlawEncoderAgreesWithSpandspForEverySample) {
  for (int n = -32768; n <= 32767; ++n) {
    ASSERT_EQ(linearToAlaw(static_cast<int16_t>(n)), linear_to_alaw(n)) << "sample " << n;
  }
}

TEST(G711, UlawEncoderAgreesWithSpandspExceptNegativeRounding) {
  int differing = 0;
  for (int n = -32768; n <= 32767; ++n) {
    const uint8_t ours = linearToUlaw(static_cast<int16_t>(n));
    const uint8_t theirs = linear_to_ulaw(n);
    if (n >= 0) {
      ASSERT_EQ(ours, theirs) << "sample " << n;
      continue;
    }
    // Same rounding as spandsp once the sample is moved by 3.
    ASSERT_EQ(ours, linear_to_ulaw(n - 3)) << "sample " << n;
    if (ours != theirs) {
      ++differing;
      // Never more than one level apart, and always the larger magnitude.
      ASSERT_EQ((ours ^ 0x7F), (theirs ^ 0x7F) + 1) << "sample " << n;
    }
  }
  // One input per negative level boundary below full scale, times 3 residues.
  EXPECT_EQ(differing, 381);
}

TEST(G711, EveryCodeSurvivesDecodeAndEncode) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(linearToAlaw(alawToLinear(code)), code) << "A-law code " << c;
    // Negative zero (0x7F) decodes to 0, which encodes as positive zero.
    const uint8_t expectU = code == 0x7F ? 0xFF : code;
    EXPECT_EQ(linearToUlaw(ulawToLinear(code)), expectU) << "u-law code " << c;
  }
}

TEST(G711, EncodingIsMonotonic) {
  // Larger samples never give a smaller decoded level.
  int16_t prevA = alawToLinear(linearToAlaw(-32768));
  int16_t prevU = ulawToLinear(linearToUlaw(-32768));
  for (int n = -32767; n <= 32767; ++n) {
    const int16_t a = alawToLinear(linearToAlaw(static_cast<int16_t>(n)));
    const int16_t u = ulawToLinear(linearToUlaw(static_cast<int16_t>(n)));
    ASSERT_GE(a, prevA) << "A-law sample " << n;
    ASSERT_GE(u, prevU) << "u-law sample " << n;
    prevA = a;
    prevU = u;
  }
}

TEST(G711, BlockHelpersMatchPerSampleCalls) {
  std::vector<int16_t> samples;
  for (int n = -32768; n <= 32767; n += 7) samples.push_back(static_cast<int16_t>(n));
  std::vector<uint8_t> a(samples.size()), u(samples.size());
  tesmar::alawEncode(samples.data(), samples.size(), a.data());
  tesmar::ulawEncode(samples.data(), samples.size(), u.data());
  for (size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(a[i], linearToAlaw(samples[i]));
    ASSERT_EQ(u[i], linearToUlaw(samples[i]));
  }

  std::array<uint8_t, 256> codes{};
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  std::array<int16_t, 256> da{}, du{};
  tesmar::alawDecode(codes.data(), codes.size(), da.data());
  tesmar::ulawDecode(codes.data(), codes.size(), du.data());
  for (int c = 0; c < 256; ++c) {
    ASSERT_EQ(da[c], alawToLinear(codes[c]));
    ASSERT_EQ(du[c], ulawToLinear(codes[c]));
  }
}

}  // namespace
