// Camera buffers into the layer's pictures: YUYV and MJPEG (the JPEG data
// made by libavcodec's encoder, as a camera's would be), scaling, row
// order, and refusal of whatever a broken device could hand over. No
// v4l2loopback here: the V4L2 path is covered from its buffers on.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/camera.h"
#include "platform/camera_convert.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Channels run from 0 to 255.
struct Rgb {
  int r, g, b;
};

// Limited-range BT.601 YUV of a colour, as a camera sends it.
void toYuv(Rgb c, int* y, int* u, int* v) {
  *y = static_cast<int>(16 + (65.738 * c.r + 129.057 * c.g + 25.064 * c.b) / 256 + 0.5);
  *u = static_cast<int>(128 + (-37.945 * c.r - 74.494 * c.g + 112.439 * c.b) / 256 + 0.5);
  *v = static_cast<int>(128 + (112.439 * c.r - 94.154 * c.g - 18.285 * c.b) / 256 + 0.5);
}

// A YUYV picture: the top rows one colour, the bottom rows another; each
// row followed by `pad` bytes of junk.
Bytes yuyvPicture(uint32_t w, uint32_t h, Rgb top, Rgb bottom, uint32_t pad = 0) {
  // w must be even, because one Y U Y V group covers two pixels. A row of 64 pixels takes 128
  // bytes, or 144 with 16 of padding.
  Bytes out;
  for (uint32_t row = 0; row < h; ++row) {
    int y, u, v;
    toYuv(row < h / 2 ? top : bottom, &y, &u, &v);
    for (uint32_t x = 0; x < w; x += 2) {
      out.insert(out.end(), {static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(y),
                             static_cast<uint8_t>(v)});
    }
    // A converter that ignored bytesPerLine would take this junk for pixels and drift further with
    // each row, so the colour checks would fail.
    out.insert(out.end(), pad, 0xEE);
  }
  return out;
}

int toByte(double value) { return std::clamp(static_cast<int>(value + 0.5), 0, 255); }

// A JPEG (full-range 4:2:0, as UVC cameras send) of the same two halves.
Bytes jpegPicture(uint32_t w, uint32_t h, Rgb top, Rgb bottom) {
  // An empty result stands for a missing encoder or a failed encoding; callers assert on it before
  // using the picture.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (codec == nullptr) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = static_cast<int>(w);
  ctx->height = static_cast<int>(h);
  ctx->pix_fmt = AV_PIX_FMT_YUVJ420P;
  ctx->time_base = AVRational{1, 25};
  // A fixed quantiser of 2, given in libavcodec's lambda units, keeps the coding loss low enough
  // for the tolerance the tests allow.
  ctx->flags |= AV_CODEC_FLAG_QSCALE;
  ctx->global_quality = FF_QP2LAMBDA * 2;
  Bytes out;
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    AVFrame* f = av_frame_alloc();
    f->width = ctx->width;
    f->height = ctx->height;
    f->format = ctx->pix_fmt;
    f->quality = ctx->global_quality;
    // Allocates from the size and format set above, so those must come first. Rows may be longer
    // than w, which is why the fills below step by linesize.
    av_frame_get_buffer(f, 0);
    for (uint32_t row = 0; row < h; ++row) {
      const Rgb c = row < h / 2 ? top : bottom;
      const double y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
      const double u = 128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b;
      const double v = 128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b;
      std::memset(f->data[0] + row * f->linesize[0], toByte(y), w);
      // 4:2:0 keeps one chroma row for two picture rows, at half the width. The heights used here
      // have an even h / 2 (48 gives 24), so no chroma row is shared by the two colours.
      if (row % 2 == 0) {
        std::memset(f->data[1] + row / 2 * f->linesize[1], toByte(u), w / 2);
        std::memset(f->data[2] + row / 2 * f->linesize[2], toByte(v), w / 2);
      }
    }
    AVPacket* p = av_packet_alloc();
    // The MJPEG encoder returns a packet for the single frame at once, with no flush. The bytes
    // belong to the packet and must be copied before it is freed.
    if (avcodec_send_frame(ctx, f) == 0 && avcodec_receive_packet(ctx, p) == 0) out.assign(p->data, p->data + p->size);
    av_packet_free(&p);
    av_frame_free(&f);
  }
  // Outside the if, so the context is freed when opening fails too.
  avcodec_free_context(&ctx);
  return out;
}

// The colour at (x, row from the bottom) of a bottom-up BGR picture.
Rgb pixel(const Bytes& bgr, uint32_t w, uint32_t x, uint32_t rowFromBottom) {
  // Rows are packed without padding. The row is widened to size_t first, so the product is not
  // computed in 32 bits.
  const uint8_t* p = bgr.data() + (size_t{rowFromBottom} * w + x) * 3;
  return Rgb{p[2], p[1], p[0]};
}

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance) {
  // The tolerance holds for each channel by itself, not for their sum.
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want (" << want.r
                                       << "," << want.g << "," << want.b << ")";
}

// Both halves of a converted picture: the top colour in the last rows.
void expectHalves(const Bytes& out, uint32_t w, uint32_t h, Rgb top, Rgb bottom, int tolerance,
                  const std::string& what) {
  // Must come first and stop this helper: pixel() does not check its index.
  ASSERT_EQ(out.size(), size_t{w} * h * 3) << what;
  // Left edge, middle and right edge. The rows are the outer ones and the quarter points, clear of
  // the border where scaling blends both colours: for a height of 144, rows 0 and 36 are the
  // bottom colour, 143 and 107 the top one.
  for (uint32_t x : {0u, w / 2, w - 1}) {
    EXPECT_TRUE(near(pixel(out, w, x, 0), bottom, tolerance)) << what << " bottom row, x " << x;
    EXPECT_TRUE(near(pixel(out, w, x, h / 4), bottom, tolerance)) << what << " lower quarter, x " << x;
    EXPECT_TRUE(near(pixel(out, w, x, h - 1), top, tolerance)) << what << " top row, x " << x;
    EXPECT_TRUE(near(pixel(out, w, x, h - 1 - h / 4), top, tolerance)) << what << " upper quarter, x " << x;
  }
}

constexpr Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255},
    kOrange{255, 128, 0};

struct ColourCase {
  Rgb top, bottom;
};
// White and black come in both orders to catch a flipped picture. Red over blue alone would not
// do: flipped and with R and B exchanged as well, it looks right again.
constexpr ColourCase kColours[] = {{kWhite, kBlack}, {kRed, kBlue}, {kGreen, kOrange}, {kBlack, kWhite}};

// Source size, row padding and output size.
struct Geometry {
  uint32_t w, h, pad, outW, outH;
};
// In turn: same size, padded rows, scaling down, and scaling up with a changed aspect ratio. The
// MJPEG test does not use the padding.
constexpr Geometry kGeometries[] = {
    {176, 144, 0, 176, 144}, {64, 48, 16, 64, 48}, {320, 240, 0, 176, 144}, {64, 48, 0, 352, 288}};

TEST(FrameConverter, YuyvColoursSizesAndRowOrder) {
  for (const Geometry& g : kGeometries) {
    // One converter serves all four colour pairs, so anything it keeps from the previous picture
    // would show in the next.
    qx::FrameConverter converter(g.outW, g.outH);
    for (const ColourCase& c : kColours) {
      const Bytes in = yuyvPicture(g.w, g.h, c.top, c.bottom, g.pad);
      qx::CameraBuffer b;
      b.format = qx::CameraPixelFormat::Yuyv;
      b.width = g.w;
      b.height = g.h;
      // 0 stands for tightly packed rows; with padding the full step is given, 64 * 2 + 16 = 144.
      b.bytesPerLine = g.pad == 0 ? 0 : g.w * 2 + g.pad;
      b.data = in.data();
      b.size = in.size();
      Bytes out;
      std::string error;
      const std::string what = std::to_string(g.w) + "x" + std::to_string(g.h) + "+" + std::to_string(g.pad) +
                               " -> " + std::to_string(g.outW) + "x" + std::to_string(g.outH);
      ASSERT_TRUE(converter.convert(b, out, &error)) << what << ": " << error;
      // A tolerance of 4 leaves room for rounding on the way to YUV and back. The JPEG test allows
      // 12, since its coding loses detail too.
      expectHalves(out, g.outW, g.outH, c.top, c.bottom, 4, what);
    }
  }
}

TEST(FrameConverter, MjpegColoursSizesAndRowOrder) {
  for (const Geometry& g : kGeometries) {
    qx::FrameConverter converter(g.outW, g.outH);
    for (const ColourCase& c : kColours) {
      const Bytes jpeg = jpegPicture(g.w, g.h, c.top, c.bottom);
      ASSERT_FALSE(jpeg.empty());
      qx::CameraBuffer b;
      b.format = qx::CameraPixelFormat::Mjpeg;
      // What the device said is not what the picture is: the JPEG's own size counts.
      b.width = 640;
      b.height = 480;
      b.data = jpeg.data();
      b.size = jpeg.size();
      Bytes out;
      std::string error;
      ASSERT_TRUE(converter.convert(b, out, &error)) << error;
      expectHalves(out, g.outW, g.outH, c.top, c.bottom, 12, "JPEG " + std::to_string(g.w));
    }
  }
}

// The fields up to data describe the buffer handed over; reason is a part of the message that must
// come back.
struct BadBuffer {
  const char* what;
  qx::CameraPixelFormat format;
  uint32_t width, height, bytesPerLine;
  Bytes data;
  const char* reason;
};

// min() keeps this a cut: a larger n would otherwise make resize() append zeros.
Bytes cut(Bytes b, size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

// A JPEG whose frame header claims another size.
Bytes withClaimedSize(Bytes jpeg, uint16_t w, uint16_t h) {
  // Looks for the first baseline or extended frame header (FF C0 or FF C1). Behind the marker come
  // two length bytes and one for the precision, then height and width, high byte first: 60000 is
  // written as EA 60. Without such a marker the data comes back unchanged.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC1)) {
      jpeg[i + 5] = static_cast<uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(h);
      jpeg[i + 7] = static_cast<uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(w);
      break;
    }
  }
  return jpeg;
}

Bytes scrambled(Bytes jpeg) {
  // A fixed seed gives the same scrambled picture in every run. The loop stops before the last two
  // bytes, so the end marker stays and the data is broken rather than cut short.
  std::mt19937 random(7);
  // Keep the headers, scramble the coded data.
  for (size_t i = jpeg.size() / 2; i + 2 < jpeg.size(); ++i) jpeg[i] = static_cast<uint8_t>(random());
  return jpeg;
}

// Every refused buffer says why; a good picture converts afterwards.
TEST(FrameConverter, RefusesShortOddAndBrokenBuffers) {
  const Bytes yuyv = yuyvPicture(64, 48, kRed, kBlue);
  const Bytes jpeg = jpegPicture(64, 48, kRed, kBlue);
  ASSERT_FALSE(jpeg.empty());
  const auto Y = qx::CameraPixelFormat::Yuyv;
  const auto M = qx::CameraPixelFormat::Mjpeg;
  // The good YUYV picture has 48 rows of 128 bytes, 6144 in all. Claiming 200 bytes a row asks for
  // 9600, hence "short"; claiming 100 is less than one row of pixels, hence "rows".
  const BadBuffer cases[] = {
      {"short YUYV", Y, 64, 48, 0, cut(yuyv, yuyv.size() - 1), "short"},
      {"half a YUYV picture", Y, 64, 48, 0, cut(yuyv, yuyv.size() / 2), "short"},
      {"padded rows claimed, not sent", Y, 64, 48, 200, yuyv, "short"},
      {"rows shorter than the width", Y, 64, 48, 100, yuyv, "rows"},
      {"odd YUYV width", Y, 63, 48, 0, yuyv, "odd"},
      {"no height", Y, 64, 0, 0, yuyv, "size"},
      {"huge YUYV", Y, 100000, 2, 0, yuyv, "size"},
      {"empty", M, 64, 48, 0, {}, "empty"},
      {"no JPEG marker", M, 64, 48, 0, cut(yuyv, 1000), "not a JPEG"},
      {"JPEG cut short", M, 64, 48, 0, cut(jpeg, jpeg.size() / 2), "JPEG"},
      {"JPEG headers only", M, 64, 48, 0, cut(jpeg, 200), "JPEG"},
      {"scrambled JPEG data", M, 64, 48, 0, scrambled(jpeg), "JPEG"},
      {"JPEG claims 60000x60000", M, 64, 48, 0, withClaimedSize(jpeg, 60000, 60000), "JPEG"},
      {"JPEG claims 0x48", M, 64, 48, 0, withClaimedSize(jpeg, 0, 48), "JPEG"},
  };
  qx::FrameConverter converter(176, 144);
  for (const BadBuffer& c : cases) {
    qx::CameraBuffer b{c.format, c.width, c.height, c.bytesPerLine, c.data.empty() ? nullptr : c.data.data(),
                       c.data.size()};
    Bytes out;
    std::string error;
    EXPECT_FALSE(converter.convert(b, out, &error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    // The converter is not left broken by it.
    qx::CameraBuffer good{M, 64, 48, 0, jpeg.data(), jpeg.size()};
    ASSERT_TRUE(converter.convert(good, out, &error)) << "after " << c.what << ": " << error;
    expectHalves(out, 176, 144, kRed, kBlue, 12, std::string("after ") + c.what);
  }
  Bytes out;
  std::string error;
  // An output size of 8x8 can be constructed; it is convert() that refuses it, even for a good
  // picture.
  qx::FrameConverter tiny(8, 8);
  qx::CameraBuffer good{M, 64, 48, 0, jpeg.data(), jpeg.size()};
  EXPECT_FALSE(tiny.convert(good, out, &error));
  EXPECT_NE(error.find("output size"), std::string::npos) << error;
}

// Random bytes behind a JPEG start and as YUYV of random sizes: refused or
// converted, never a crash (the sanitizers watch), never a wrong length.
TEST(FrameConverter, RandomBuffersNeverCrash) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20261213);
  const Bytes jpeg = jpegPicture(96, 64, kGreen, kOrange);
  qx::FrameConverter converter(128, 96);
  Bytes out;
  int converted = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes data;
    qx::CameraBuffer b;
    if (round % 2 == 0) {
      data = jpeg;
      const int flips = 1 + static_cast<int>(random() % 8);
      // Positions start at 2, so the JPEG start marker survives and the damage gets past the first
      // check.
      for (int i = 0; i < flips; ++i) data[2 + random() % (data.size() - 2)] = static_cast<uint8_t>(random());
      // Cuts to a length from 2 up to the full size, never longer.
      data.resize(2 + random() % (data.size() - 1));
      b.format = qx::CameraPixelFormat::Mjpeg;
    } else {
      data.resize(random() % 20000);
      for (uint8_t& x : data) x = static_cast<uint8_t>(random());
      b.format = qx::CameraPixelFormat::Yuyv;
      // Even widths from 2 to 200 and heights from 1 to 100 need up to 40000 bytes, while data has
      // fewer than 20000, so both short and sufficient buffers occur.
      b.width = 2 + 2 * (random() % 100);
      b.height = 1 + random() % 100;
      // About a third of these rounds claim a row length of 0 to 399, which may be less than the
      // row needs.
      b.bytesPerLine = random() % 3 == 0 ? static_cast<uint32_t>(random() % 400) : 0;
    }
    b.data = data.data();
    b.size = data.size();
    std::string error;
    if (converter.convert(b, out, &error)) {
      ++converted;
      EXPECT_EQ(out.size(), 128u * 96 * 3);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  // Without this, a converter that refused everything would pass.
  EXPECT_GT(converted, 0) << "some YUYV buffers are long enough";
}

}  // namespace
