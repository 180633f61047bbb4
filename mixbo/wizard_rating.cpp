/*
 * Turns measured speeds into slider steps, a class and preview settings, and also holds the page
 * order and the sample scaling, all without keeping state between calls.
 */
#include "mixbo/wizard_rating.h"

#include "mixbo/bandwidth_meter.h"

namespace mixbo {

namespace {

struct TBand {
  int32_t upTo;  // inclusive upper bound in kB/s
  TSpeedStep value;
};

constexpr TBand kDownload[] = {{20, {1, 1}},  {40, {2, 1}},  {60, {3, 1}},  {80, {4, 1}}, {90, {5, 2}},
                               {100, {6, 2}}, {110, {7, 3}}, {120, {8, 3}}, {130, {9, 3}}};
constexpr TBand kUpload[] = {{8, {1, 1}},  {15, {2, 1}}, {20, {3, 1}}, {30, {4, 2}}, {40, {5, 2}},
                             {50, {6, 2}}, {60, {7, 3}}, {70, {8, 3}}, {80, {9, 3}}};

template <size_t N>
TSpeedStep Lookup(const TBand (&table)[N], int32_t kbs) {
  // The first bound not exceeded wins, so rows must stay in ascending order: 41 kB/s down passes
  // 20 and 40 and gets step 3.
  for (const TBand& b : table)
    if (kbs <= b.upTo) return b.value;
  return {10, 3};
}

}  // namespace

TSpeedStep DownloadStep(int32_t kbs) { return Lookup(kDownload, kbs); }
TSpeedStep UploadStep(int32_t kbs) { return Lookup(kUpload, kbs); }

TRating RateBandwidth(float downloadKbs, float uploadKbs) {
  TRating r;
  r.downloadKbs = RoundHalfEven(downloadKbs);
  r.uploadKbs = RoundHalfEven(uploadKbs);
  // The lookup takes the rounded speed, so 80.5 becomes 80 and stays in class 1.
  r.down = DownloadStep(r.downloadKbs);
  r.up = UploadStep(r.uploadKbs);
  // The weaker direction decides: 125 down is class 3, 35 up is class 2, so the rating is 2 with
  // 15 pictures.
  r.rating = r.down.klass < r.up.klass ? r.down.klass : r.up.klass;
  r.videoAllowed = r.rating > 1;
  r.frameRate = r.rating == 2 ? 15 : r.rating == 3 ? 25 : 0;
  return r;
}

int NextPage(int page, bool skipVideo) {
  if (page == 1 && skipVideo) return 3;
  return page < 4 ? page + 1 : 4;
}

int PreviousPage(int page, bool skipVideo) {
  if (page == 3 && skipVideo) return 1;
  return page > 1 ? page - 1 : 1;
}

void ScaleSamples(int16_t* samples, size_t count, int position) {
  for (size_t i = 0; i < count; ++i) {
    // Multiplying in 32 bits keeps the product exact before dividing; 20000 at 200 gives 40000,
    // then held to 32767.
    const int32_t v = static_cast<int32_t>(samples[i]) * position / 100;
    samples[i] = static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
  }
}

}  // namespace mixbo
