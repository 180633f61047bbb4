#pragma once
// The wizard's decisions as pure functions: the connection's rating from the
// measured speeds, the page order and the microphone test's scaling.
#include <cstddef>
#include <cstdint>

namespace mixbo {

struct TSpeedStep {
  int step;   // slider position 1..10
  int klass;  // 1..3
};
// Speeds in whole kB/s.
TSpeedStep DownloadStep(int32_t kbs);
TSpeedStep UploadStep(int32_t kbs);

struct TRating {
  int32_t downloadKbs = 0, uploadKbs = 0;  // rounded half to even
  TSpeedStep down{1, 1}, up{1, 1};
  int rating = 1;  // the smaller class
  bool videoAllowed = false;
  int frameRate = 0;  // preview pictures per second; 0 leaves the rate as it is
};
TRating RateBandwidth(float downloadKbs, float uploadKbs);

// Pages 1..4; the video page is skipped both ways when skipVideo.
int NextPage(int page, bool skipVideo);
int PreviousPage(int page, bool skipVideo);

// sample × position / 100, truncated toward zero and held within 16 bits.
void ScaleSamples(int16_t* samples, size_t count, int position);

// The host's ranges, so a run never lowers a stored level.
inline constexpr int kMicVolumeMax = 200;
inline constexpr int kSpeakerVolumeMax = 100;
inline constexpr int kVolumeDefault = 75;

}  // namespace mixbo
