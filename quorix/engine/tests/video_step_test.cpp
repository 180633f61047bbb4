// The video step's decisions as tables.
#include "quorix/engine/video_step.h"

#include <gtest/gtest.h>

#include "quorix/engine/call_video_capturer.h"
#include "quorix/engine/engine_video.h"

namespace quorix::engine {
namespace {

TEST(VideoStepRules, GridByVisiblePictures) {
  const std::pair<int, TVideoGrid> rows[] = {{0, {1, 1}}, {1, {1, 1}}, {2, {2, 2}}, {4, {2, 2}},
                                             {5, {3, 2}}, {6, {3, 2}}, {7, {3, 2}}, {12, {3, 2}}};
  for (const auto& [n, grid] : rows) EXPECT_EQ(VideoGridFor(n), grid) << n;
}

TEST(VideoStepRules, TheBitRateIsSharedAndAChangeResetsTheEncoders) {
  struct Row {
    uint32_t total;
    int calls;
    uint32_t last;
    bool changed;
    uint32_t rate;
  };
  const Row rows[] = {
      {128000, 1, 0, true, 128000},     {128000, 2, 128000, true, 64000}, {128000, 2, 64000, false, 64000},
      {128000, 1, 64000, true, 128000}, {128000, 3, 0, true, 42666},      {128000, 0, 128000, false, 128000},
  };
  for (const Row& r : rows) {
    const TBitRateStep step = BitRateStep(r.total, r.calls, r.last);
    EXPECT_EQ(step.changed, r.changed) << r.calls << " calls after " << r.last;
    EXPECT_EQ(step.rate, r.rate) << r.calls << " calls after " << r.last;
  }
}

TEST(VideoStepRules, TheStoppedPictureGoesOutOnNineteenFrames) {
  int counter = 0, sent = 0, drawn = 0;
  for (int frame = 0; frame < 40; ++frame) {
    const TStoppedPictureStep step = StoppedPictureStep(false, counter);
    counter = step.counter;
    sent += step.send;
    drawn += step.draw;
  }
  EXPECT_EQ(sent, 19);
  EXPECT_EQ(drawn, 20);
  EXPECT_EQ(counter, kStoppedPictureFrames);
  // Sending: the grid goes out, the counter stays.
  const TStoppedPictureStep on = StoppedPictureStep(true, 0);
  EXPECT_TRUE(on.send);
  EXPECT_FALSE(on.draw);
  EXPECT_EQ(on.counter, 0);
  EXPECT_FALSE(StoppedPictureStep(true, kStoppedPictureFrames).send);
}

TEST(VideoStepRules, ThePreviewMovesOffTheBanner) {
  struct Row {
    TBannerAlign banner;
    int32_t position, expected;
  };
  const Row rows[] = {{TBannerAlign::Top, 1, 45},   {TBannerAlign::Top, 2, 45},    {TBannerAlign::Top, 3, 5},
                      {TBannerAlign::Top, 4, 5},    {TBannerAlign::Bottom, 3, 45}, {TBannerAlign::Bottom, 4, 45},
                      {TBannerAlign::Bottom, 1, 5}, {TBannerAlign::Bottom, 5, 5}};
  for (const Row& r : rows) EXPECT_EQ(PreviewOffsetBesideBanner(r.banner, r.position, 40, 5), r.expected) << r.position;
}

TEST(VideoStepRules, TheSentPictureIsBottomUpBgrThatTheReceiverReadsBack) {
  QImage picture(176, 144, QImage::Format_RGB32);
  picture.fill(qRgb(0, 0, 0));
  picture.setPixel(0, 0, qRgb(10, 20, 30));      // top left
  picture.setPixel(175, 143, qRgb(40, 50, 60));  // bottom right
  TesmarBitmapInfo header{};
  std::vector<uint8_t> bits;
  EXPECT_FALSE(PictureToDib(QImage(), header, bits));
  ASSERT_TRUE(PictureToDib(picture, header, bits));
  EXPECT_EQ(header.biWidth, 176);
  EXPECT_EQ(header.biHeight, 144);
  EXPECT_EQ(header.biBitCount, 24);
  EXPECT_EQ(header.biSizeImage, 176u * 144 * 3);
  ASSERT_EQ(bits.size(), 176u * 144 * 3);
  // The bottom row comes first, blue before red.
  EXPECT_EQ(bits[175 * 3], 60);
  EXPECT_EQ(bits[175 * 3 + 2], 40);
  EXPECT_EQ(bits[143 * 176 * 3], 30);
  EXPECT_EQ(bits[143 * 176 * 3 + 2], 10);
  // A call's receiver turns the same bytes back into the picture.
  const std::vector<uint8_t> bmp = TMyCallVideoCapturer::PictureToBmp(header, bits.data(), uint32_t(bits.size()));
  QImage back;
  ASSERT_TRUE(back.loadFromData(bmp.data(), int(bmp.size()), "BMP"));
  EXPECT_EQ(back.pixel(0, 0), qRgb(10, 20, 30));
  EXPECT_EQ(back.pixel(175, 143), qRgb(40, 50, 60));
}

}  // namespace
}  // namespace quorix::engine

namespace quorix::engine {
namespace {

TEST(BannerUrl, OnlyAWebAddressWithAHostOpens) {
  const struct {
    const char* url;
    bool opens;
  } kCases[] = {
      {"https://quorix.example/", true},
      {"HTTP://quorix.example/a?b=c", true},
      {"http://", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.example", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"ftp://quorix.example/", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(BannerUrlOpens(c.url), c.opens) << c.url;
}

}  // namespace
}  // namespace quorix::engine
