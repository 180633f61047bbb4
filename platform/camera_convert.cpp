#include "platform/camera_convert.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstring>

#include "platform/av_libraries.h"
#include "platform/camera.h"

namespace qx {

namespace {

// A JPEG larger than this is no camera picture.
constexpr size_t kMaxJpegBytes = 16u << 20;

// The full-range JPEG formats are deprecated in libswscale: the same
// layout with the range given separately.
AVPixelFormat plainFormat(AVPixelFormat f, bool* fullRange) {
  *fullRange = true;
  switch (f) {
    case AV_PIX_FMT_YUVJ420P:
      return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
      return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
      return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
      return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
      return AV_PIX_FMT_YUV411P;
    default:
      *fullRange = false;
      return f;
  }
}

bool sizeOk(uint32_t w, uint32_t h) {
  return w >= 1 && h >= 1 && w <= kCameraMaxDimension && h <= kCameraMaxDimension;
}

}  // namespace

struct FrameConverter::Impl {
  uint32_t width;
  uint32_t height;
  SwsContext* scaler = nullptr;
  // The input the scaler was made for.
  uint32_t scalerWidth = 0, scalerHeight = 0;
  AVPixelFormat scalerFormat = AV_PIX_FMT_NONE;
  bool scalerFullRange = false;
  AVCodecContext* jpeg = nullptr;
  AVFrame* decoded = nullptr;
  AVPacket* packet = nullptr;
  std::vector<uint8_t> padded;  // JPEG bytes with the decoder's zeroed tail
  // The video libraries, loaded by the first conversion.
  const AvFunctions* av = nullptr;

  ~Impl() {
    if (av == nullptr) return;
    av->sws_freeContext(scaler);
    av->avcodec_free_context(&jpeg);
    av->av_frame_free(&decoded);
    av->av_packet_free(&packet);
  }

  bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }

  bool openJpeg(std::string* error) {
    if (jpeg != nullptr) return true;
    const AVCodec* codec = av->avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return fail(error, "no JPEG decoder");
    jpeg = av->avcodec_alloc_context3(codec);
    decoded = av->av_frame_alloc();
    packet = av->av_packet_alloc();
    if (jpeg == nullptr || decoded == nullptr || packet == nullptr) return fail(error, "out of memory");
    jpeg->thread_count = 1;
    // A camera that sends broken pictures must not flood the log: each is
    // refused with its reason instead.
    jpeg->log_level_offset = AV_LOG_TRACE;
    // Damaged data is an error, not a half-grey picture; a header claiming
    // a huge picture is refused before anything is allocated for it.
    jpeg->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER;
    jpeg->max_pixels = static_cast<int64_t>(kCameraMaxDimension) * kCameraMaxDimension;
    if (av->avcodec_open2(jpeg, codec, nullptr) < 0) {
      av->avcodec_free_context(&jpeg);
      return fail(error, "JPEG decoder does not open");
    }
    return true;
  }

  // Scales one source picture into out, bottom row first.
  bool scale(const uint8_t* const planes[], const int strides[], uint32_t w, uint32_t h, AVPixelFormat format,
             bool fullRange, std::vector<uint8_t>& out, std::string* error) {
    // Made anew only when the input changes. (A cached context would be
    // rebuilt behind our back by libswscale, losing the colour range.)
    if (scaler == nullptr || w != scalerWidth || h != scalerHeight || format != scalerFormat ||
        fullRange != scalerFullRange) {
      av->sws_freeContext(scaler);
      scaler = av->sws_getContext(static_cast<int>(w), static_cast<int>(h), format, static_cast<int>(width),
                                  static_cast<int>(height), AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
      if (scaler == nullptr) {
        const char* name = av->av_get_pix_fmt_name(format);
        return fail(error, std::string("no conversion from ") + (name ? name : "?"));
      }
      const int* bt601 = av->sws_getCoefficients(SWS_CS_ITU601);
      av->sws_setColorspaceDetails(scaler, bt601, fullRange ? 1 : 0, bt601, 1, 0, 1 << 16, 1 << 16);
      scalerWidth = w;
      scalerHeight = h;
      scalerFormat = format;
      scalerFullRange = fullRange;
    }
    const size_t row = static_cast<size_t>(width) * 3;
    out.resize(row * height);
    uint8_t* dst[4] = {out.data() + row * (height - 1), nullptr, nullptr, nullptr};
    const int dstStride[4] = {-static_cast<int>(row), 0, 0, 0};
    const int rows = av->sws_scale(scaler, planes, strides, 0, static_cast<int>(h), dst, dstStride);
    if (rows != static_cast<int>(height)) return fail(error, "conversion failed");
    return true;
  }

  bool yuyv(const CameraBuffer& in, std::vector<uint8_t>& out, std::string* error) {
    if (in.width % 2 != 0) return fail(error, "odd YUYV width " + std::to_string(in.width));
    const size_t minLine = static_cast<size_t>(in.width) * 2;
    const size_t line = in.bytesPerLine == 0 ? minLine : in.bytesPerLine;
    if (line < minLine) return fail(error, "YUYV rows shorter than the width");
    const size_t needed = line * (in.height - 1) + minLine;
    if (in.size < needed) {
      return fail(error, "short YUYV buffer: " + std::to_string(in.size) + " of " + std::to_string(needed) + " bytes");
    }
    const uint8_t* planes[4] = {in.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(line), 0, 0, 0};
    return scale(planes, strides, in.width, in.height, AV_PIX_FMT_YUYV422, false, out, error);
  }

  bool mjpeg(const CameraBuffer& in, std::vector<uint8_t>& out, std::string* error) {
    if (in.size < 4 || in.data[0] != 0xFF || in.data[1] != 0xD8) return fail(error, "not a JPEG picture");
    if (in.size > kMaxJpegBytes) return fail(error, "JPEG picture too large");
    if (!openJpeg(error)) return false;
    padded.assign(in.data, in.data + in.size);
    padded.resize(in.size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    av->av_packet_unref(packet);
    packet->data = padded.data();
    packet->size = static_cast<int>(in.size);
    int rc = av->avcodec_send_packet(jpeg, packet);
    if (rc >= 0) rc = av->avcodec_receive_frame(jpeg, decoded);
    packet->data = nullptr;
    packet->size = 0;
    if (rc < 0) {
      // The decoder may hold a broken state: the next picture starts afresh.
      av->avcodec_flush_buffers(jpeg);
      return fail(error, "undecodable JPEG picture");
    }
    const bool flawed = (decoded->flags & AV_FRAME_FLAG_CORRUPT) != 0 || decoded->decode_error_flags != 0;
    const auto w = static_cast<uint32_t>(decoded->width);
    const auto h = static_cast<uint32_t>(decoded->height);
    bool fullRange = false;
    const AVPixelFormat format = plainFormat(static_cast<AVPixelFormat>(decoded->format), &fullRange);
    if (decoded->color_range == AVCOL_RANGE_JPEG) fullRange = true;
    bool ok = false;
    if (flawed) {
      ok = fail(error, "damaged JPEG picture");
    } else if (!sizeOk(w, h)) {
      ok = fail(error, "JPEG picture of " + std::to_string(w) + "x" + std::to_string(h));
    } else {
      ok = scale(decoded->data, decoded->linesize, w, h, format, fullRange, out, error);
    }
    av->av_frame_unref(decoded);
    return ok;
  }
};

FrameConverter::FrameConverter(uint32_t width, uint32_t height) : m(std::make_unique<Impl>()) {
  m->width = width;
  m->height = height;
}

FrameConverter::~FrameConverter() = default;

bool FrameConverter::convert(const CameraBuffer& in, std::vector<uint8_t>& out, std::string* error) {
  if (m->width < kCameraMinDimension || m->width > kCameraMaxDimension || m->height < kCameraMinDimension ||
      m->height > kCameraMaxDimension) {
    return m->fail(error, "bad output size");
  }
  if (in.data == nullptr || in.size == 0) return m->fail(error, "empty buffer");
  if (m->av == nullptr) {
    std::string why;
    m->av = avFunctions(&why);
    if (m->av == nullptr) return m->fail(error, why);
  }
  switch (in.format) {
    case CameraPixelFormat::Yuyv:
      if (!sizeOk(in.width, in.height)) return m->fail(error, "bad YUYV size");
      return m->yuyv(in, out, error);
    case CameraPixelFormat::Mjpeg:
      return m->mjpeg(in, out, error);
  }
  return m->fail(error, "unknown pixel format");
}

}  // namespace qx
