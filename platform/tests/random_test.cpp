#include "platform/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(Random, BytesDifferBetweenCalls) {
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  qx::randomBytes(a, sizeof a);
  qx::randomBytes(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_NE(qx::randomU64(), qx::randomU64());

  qx::randomBytes(nullptr, 0);  // nothing to do, must not fail
  // Larger than one kernel call may deliver; every byte must be written.
  std::vector<unsigned char> big(40 << 20, 0);
  qx::randomBytes(big.data(), big.size());
  size_t zeros = 0;
  for (size_t i = big.size() - 4096; i < big.size(); ++i) zeros += big[i] == 0;
  EXPECT_LT(zeros, 100u);
}

TEST(Random, BelowStaysInRangeAndCoversIt) {
  EXPECT_EQ(qx::randomBelow(0), 0u);
  EXPECT_EQ(qx::randomBelow(1), 0u);
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = qx::randomBelow(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  // A bound just above 2^31 rejects almost half the raw values.
  for (int i = 0; i < 200; ++i) ASSERT_LT(qx::randomBelow(0x80000001u), 0x80000001u);
  for (int i = 0; i < 200; ++i) ASSERT_LT(qx::randomBelow(0xffffffffu), 0xffffffffu);
}

TEST(Random, HexTextLengthAndDigits) {
  EXPECT_EQ(qx::randomHex(0), "");
  for (size_t n : {1u, 8u, 16u, 100u}) {
    const std::string hex = qx::randomHex(n);
    ASSERT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_NE(qx::randomHex(16), qx::randomHex(16));
}

}  // namespace
