#include "tesmar/h263_codec.h"

#include <cstring>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include "platform/av_libraries.h"

namespace tesmar {

namespace {

bool usableSize(int width, int height) { return width > 0 && height > 0 && width <= 4096 && height <= 4096; }

// The video libraries; loaded before any of the objects that use them.
const qx::AvFunctions& av() { return *qx::avFunctions(); }

}  // namespace

TesmarBitmapInfo bitmapInfoFor(int width, int height) {
  TesmarBitmapInfo info{};
  info.biSize = 40;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = 0;
  info.biSizeImage = static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3;
  return info;
}

// ---- Colour conversion ----

CScaler::~CScaler() {
  if (m_context != nullptr) av().sws_freeContext(m_context);
}

bool CScaler::toYuv(const uint8_t* bgr, int width, int height, AVFrame* frame) {
  m_context = av().sws_getCachedContext(m_context, width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (m_context == nullptr) return false;
  // Bottom-up: start at the last row and step backwards.
  const int stride = width * 3;
  const uint8_t* source[1] = {bgr + static_cast<size_t>(stride) * static_cast<size_t>(height - 1)};
  const int sourceStride[1] = {-stride};
  return av().sws_scale(m_context, source, sourceStride, 0, height, frame->data, frame->linesize) == height;
}

bool CScaler::toBgr(const AVFrame* frame, uint8_t* bgr) {
  const int width = frame->width;
  const int height = frame->height;
  m_context = av().sws_getCachedContext(m_context, width, height, static_cast<AVPixelFormat>(frame->format), width,
                                        height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (m_context == nullptr) return false;
  const int stride = width * 3;
  uint8_t* target[1] = {bgr + static_cast<size_t>(stride) * static_cast<size_t>(height - 1)};
  const int targetStride[1] = {-stride};
  return av().sws_scale(m_context, frame->data, frame->linesize, 0, height, target, targetStride) == height;
}

// ---- Encoder ----

CH263Encoder::CH263Encoder(AvContext context, AvFrame frame, AvPacket packet, int width, int height)
    : m_context(std::move(context)),
      m_frame(std::move(frame)),
      m_packet(std::move(packet)),
      m_width(width),
      m_height(height) {}

std::unique_ptr<CH263Encoder> CH263Encoder::create(int width, int height, uint32_t bitRate) {
  if (!usableSize(width, height) || bitRate == 0 || qx::avFunctions() == nullptr) return nullptr;
  const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_H263);
  if (codec == nullptr) return nullptr;
  AvContext context(av().avcodec_alloc_context3(codec));
  AvFrame frame(av().av_frame_alloc());
  AvPacket packet(av().av_packet_alloc());
  if (!context || !frame || !packet) return nullptr;
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, kFramesPerSecond};
  context->framerate = AVRational{kFramesPerSecond, 1};
  context->bit_rate = bitRate;
  context->gop_size = kIntraInterval;
  context->max_b_frames = 0;
  context->thread_count = 1;
  // libavcodec refuses sizes H.263 does not have.
  if (av().avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av().av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  return std::unique_ptr<CH263Encoder>(
      new CH263Encoder(std::move(context), std::move(frame), std::move(packet), width, height));
}

bool CH263Encoder::encode(const uint8_t* bgr, std::vector<uint8_t>* out) {
  out->clear();
  if (av().av_frame_make_writable(m_frame.get()) < 0) return false;
  if (!m_scaler.toYuv(bgr, m_width, m_height, m_frame.get())) return false;
  m_frame->pts = m_pts++;
  if (av().avcodec_send_frame(m_context.get(), m_frame.get()) < 0) return false;
  // Without B pictures every frame comes out at once.
  const int rc = av().avcodec_receive_packet(m_context.get(), m_packet.get());
  if (rc < 0) return false;
  out->assign(m_packet->data, m_packet->data + m_packet->size);
  av().av_packet_unref(m_packet.get());
  return !out->empty();
}

// ---- Decoder ----

CH263Decoder::CH263Decoder(AvContext context, AvFrame frame, AvPacket packet)
    : m_context(std::move(context)), m_frame(std::move(frame)), m_packet(std::move(packet)) {}

std::unique_ptr<CH263Decoder> CH263Decoder::create() {
  if (qx::avFunctions() == nullptr) return nullptr;
  const AVCodec* codec = av().avcodec_find_decoder(AV_CODEC_ID_H263);
  if (codec == nullptr) return nullptr;
  AvContext context(av().avcodec_alloc_context3(codec));
  AvFrame frame(av().av_frame_alloc());
  AvPacket packet(av().av_packet_alloc());
  if (!context || !frame || !packet) return nullptr;
  context->thread_count = 1;
  if (av().avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
  return std::unique_ptr<CH263Decoder>(new CH263Decoder(std::move(context), std::move(frame), std::move(packet)));
}

bool CH263Decoder::decode(const uint8_t* data, size_t length) {
  if (length == 0 || length > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
  av().av_frame_unref(m_frame.get());
  // av_new_packet pads and zeroes the tail the bit reader may touch.
  if (av().av_new_packet(m_packet.get(), static_cast<int>(length)) < 0) return false;
  std::memcpy(m_packet->data, data, length);
  const int sent = av().avcodec_send_packet(m_context.get(), m_packet.get());
  av().av_packet_unref(m_packet.get());
  if (sent < 0) return false;
  if (av().avcodec_receive_frame(m_context.get(), m_frame.get()) < 0) return false;
  return usableSize(m_frame->width, m_frame->height);
}

int CH263Decoder::width() const { return m_frame->width; }
int CH263Decoder::height() const { return m_frame->height; }

bool CH263Decoder::toBgr(std::vector<uint8_t>* out) {
  if (!usableSize(m_frame->width, m_frame->height) || m_frame->data[0] == nullptr) return false;
  out->resize(static_cast<size_t>(m_frame->width) * static_cast<size_t>(m_frame->height) * 3);
  return m_scaler.toBgr(m_frame.get(), out->data());
}

}  // namespace tesmar
