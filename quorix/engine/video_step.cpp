/*
 * Small video calculations that keep no state of their own: the caller passes in the last rate or
 * frame counter and gets back the new one with the decision.
 */
#include "quorix/engine/video_step.h"

#include <cstring>

namespace quorix::engine {

TVideoGrid VideoGridFor(int n) {
  if (n <= 1) return {1, 1};
  if (n <= 4) return {2, 2};
  return {3, 2};
}

uint32_t VideoCallBitRate(uint32_t total, int n) { return n > 0 ? total / uint32_t(n) : total; }

TBitRateStep BitRateStep(uint32_t total, int n, uint32_t lastRate) {
  const uint32_t rate = VideoCallBitRate(total, n);
  return {rate != lastRate, rate};
}

TStoppedPictureStep StoppedPictureStep(bool sending, int counter) {
  TStoppedPictureStep step;
  step.counter = counter;
  if (!sending && counter < kStoppedPictureFrames) {
    step.draw = true;
    ++step.counter;
  }
  // Tested after the increment, so the call that brings the counter up to kStoppedPictureFrames
  // still draws but no longer sends. While sending is true the counter comes back unchanged.
  step.send = step.counter < kStoppedPictureFrames;
  return step;
}

int32_t PreviewOffsetBesideBanner(TBannerAlign banner, int32_t position, int32_t bannerHeight, int32_t offsetY) {
  const bool top = banner == TBannerAlign::Top && (position == 1 || position == 2);
  const bool bottom = banner == TBannerAlign::Bottom && (position == 3 || position == 4);
  return top || bottom ? offsetY + bannerHeight : offsetY;
}

bool PictureToDib(const QImage& picture, TesmarBitmapInfo& header, std::vector<uint8_t>& bits) {
  if (picture.isNull()) return false;
  // Qt's BGR888 holds each pixel as blue, green, red in memory.
  const QImage bgr = picture.convertToFormat(QImage::Format_BGR888);
  const int w = bgr.width(), h = bgr.height();
  const size_t row = size_t(w) * 3;
  bits.resize(row * size_t(h));
  // A positive biHeight means the bottom row comes first, so rows are written in reverse: with h =
  // 3, picture row 0 lands in row 2.
  for (int y = 0; y < h; ++y) std::memcpy(bits.data() + size_t(h - 1 - y) * row, bgr.constScanLine(y), row);
  header = TesmarBitmapInfo{};
  header.biSize = 40;
  header.biWidth = w;
  header.biHeight = h;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biSizeImage = uint32_t(bits.size());
  return true;
}

}  // namespace quorix::engine
