// The H.263 coder pair over libavcodec: sizes, intra then inter pictures,
// bottom-up BGR in and out, and bad bitstreams.
#include "tesmar/h263_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tesmar/h263_rtp.h"

namespace tesmar {
namespace {

using Bytes = std::vector<uint8_t>;

// Bottom-up BGR: the upper half of the picture (the later rows in memory)
// red, the lower half blue, with a grey block that moves with t.
Bytes pattern(int width, int height, int t) {
  Bytes b(static_cast<size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row) {
    const bool upper = row >= height / 2;  // bottom-up: the last rows are the top
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &b[(static_cast<size_t>(row) * width + x) * 3];
      p[0] = upper ? 0 : 200;  // B
      p[1] = 0;                // G
      p[2] = upper ? 200 : 0;  // R
      if (x >= 4 * t % (width - 16) && x < 4 * t % (width - 16) + 16 && row >= 8 && row < 24) p[0] = p[1] = p[2] = 128;
    }
  }
  return b;
}

double meanDifference(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

TEST(H263CodecTest, EncoderTakesOnlyTheFiveSizes) {
  for (int f = 1; f <= 5; ++f) {
    int w = 0, h = 0;
    ASSERT_TRUE(h263::sourceFormatSize(f, &w, &h));
    EXPECT_NE(CH263Encoder::create(w, h, 256000), nullptr) << w << "x" << h;
  }
  EXPECT_EQ(CH263Encoder::create(160, 120, 256000), nullptr);
  EXPECT_EQ(CH263Encoder::create(176, 144, 0), nullptr);
  EXPECT_EQ(CH263Encoder::create(0, 0, 256000), nullptr);
}

TEST(H263CodecTest, PicturesRoundTripUprightIntraThenInter) {
  auto encoder = CH263Encoder::create(176, 144, 256000);
  auto decoder = CH263Decoder::create();
  ASSERT_NE(encoder, nullptr);
  ASSERT_NE(decoder, nullptr);
  Bytes encoded, decoded;
  for (int t = 0; t < 30; ++t) {
    const Bytes in = pattern(176, 144, t);
    ASSERT_TRUE(encoder->encode(in.data(), &encoded)) << t;
    h263::PictureHeader header;
    ASSERT_TRUE(h263::parsePictureHeader(encoded.data(), encoded.size(), &header)) << t;
    EXPECT_EQ(header.sourceFormat, 2);
    // One encoder: an intra picture first, then inter ones.
    EXPECT_EQ(header.inter, t != 0) << t;
    ASSERT_TRUE(decoder->decode(encoded.data(), encoded.size())) << t;
    EXPECT_EQ(decoder->width(), 176);
    EXPECT_EQ(decoder->height(), 144);
    ASSERT_TRUE(decoder->toBgr(&decoded));
    ASSERT_EQ(decoded.size(), in.size());
    if (t > 5) {
      EXPECT_LT(meanDifference(in, decoded), 12.0) << t;
    }
  }
  // Still upright: the top rows (last in memory) red, the bottom ones blue.
  const size_t top = (static_cast<size_t>(140) * 176 + 88) * 3;
  const size_t bottom = (static_cast<size_t>(4) * 176 + 88) * 3;
  EXPECT_GT(decoded[top + 2], 150);
  EXPECT_LT(decoded[top + 0], 60);
  EXPECT_GT(decoded[bottom + 0], 150);
  EXPECT_LT(decoded[bottom + 2], 60);
}

TEST(H263CodecTest, DecoderRefusesJunkAndFollowsTheBitstreamsSize) {
  auto decoder = CH263Decoder::create();
  ASSERT_NE(decoder, nullptr);
  Bytes junk(3000);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
  EXPECT_FALSE(decoder->decode(junk.data(), junk.size()));
  EXPECT_FALSE(decoder->decode(junk.data(), 0));
  Bytes bgr;
  EXPECT_FALSE(decoder->toBgr(&bgr));

  // A CIF picture to a decoder that saw QCIF: it says CIF.
  auto qcif = CH263Encoder::create(176, 144, 256000);
  auto cif = CH263Encoder::create(352, 288, 256000);
  Bytes encoded;
  ASSERT_TRUE(qcif->encode(pattern(176, 144, 0).data(), &encoded));
  ASSERT_TRUE(decoder->decode(encoded.data(), encoded.size()));
  ASSERT_TRUE(cif->encode(pattern(352, 288, 0).data(), &encoded));
  ASSERT_TRUE(decoder->decode(encoded.data(), encoded.size()));
  EXPECT_EQ(decoder->width(), 352);
  EXPECT_EQ(decoder->height(), 288);
  ASSERT_TRUE(decoder->toBgr(&bgr));
  EXPECT_EQ(bgr.size(), 352u * 288 * 3);
}

}  // namespace
}  // namespace tesmar
