#pragma once
// The decisions of the engine's video step, as pure functions: the grid the
// renderer uses, the bit rate shared by the connected video calls, the
// picture a call gets while the user sends none, and where the local
// preview goes beside a banner.
#include <QImage>
#include <cstdint>
#include <vector>

#include "quorix/engine/simple_renderer.h"
#include "tesmar/tesmar.h"

namespace quorix::engine {

struct TVideoGrid {
  int rows = 1, columns = 1;
  bool operator==(const TVideoGrid&) const = default;
};
// 0 or 1 pictures 1x1, 2 to 4 2x2, more 3 rows of 2 (of which the first
// six are drawn).
TVideoGrid VideoGridFor(int visiblePictures);

// The encoder rate of each connected video call: the configured rate shared
// equally; the whole rate when no call is counted.
uint32_t VideoCallBitRate(uint32_t totalBitRate, int connectedVideoCalls);

// Whether the encoders get a new rate this frame. A change resets the
// encoder of every connected video call, not only the one in hand.
struct TBitRateStep {
  bool changed = false;
  uint32_t rate = 0;
};
TBitRateStep BitRateStep(uint32_t totalBitRate, int connectedVideoCalls, uint32_t lastRate);

// The remote-video-stopped picture: while the user sends nothing, a call is
// sent that picture until the counter (shared by the calls, reset when
// sending starts or no video call is left) reaches kStoppedPictureFrames.
constexpr int kStoppedPictureFrames = 20;
struct TStoppedPictureStep {
  bool draw = false;  // the stopped picture is drawn for this call
  bool send = false;  // the picture is sent to this call
  int counter = 0;    // the counter afterwards
};
TStoppedPictureStep StoppedPictureStep(bool sendVideoActive, int counter);

// The local preview's vertical offset with a banner on the canvas: moved
// off a top banner for positions 1 and 2, off a bottom one for 3 and 4.
int32_t PreviewOffsetBesideBanner(TBannerAlign banner, int32_t previewPosition, int32_t bannerHeight, int32_t offsetY);

// The picture sent to a call: the library's header and the pixels as
// bottom-up BGR rows of width * 3 bytes, as the H.263 encoder takes them.
// False (both untouched) for a null picture.
bool PictureToDib(const QImage& picture, TesmarBitmapInfo& header, std::vector<uint8_t>& bits);

}  // namespace quorix::engine
