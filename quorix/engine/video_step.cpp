#include "quorix/engine/video_step.h"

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
  step.send = step.counter < kStoppedPictureFrames;
  return step;
}

int32_t PreviewOffsetBesideBanner(TBannerAlign banner, int32_t position, int32_t bannerHeight, int32_t offsetY) {
  const bool top = banner == TBannerAlign::Top && (position == 1 || position == 2);
  const bool bottom = banner == TBannerAlign::Bottom && (position == 3 || position == 4);
  return top || bottom ? offsetY + bannerHeight : offsetY;
}

}  // namespace quorix::engine
