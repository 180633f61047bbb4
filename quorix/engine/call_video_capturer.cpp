/*
 * Turns a call's decoded remote pictures into BMP files and keeps the newest one for GetFrame.
 * Attach registers a callback for each handle, and all handles of the call write into one shared
 * frame. The callback converts a picture with PictureToBmp and stores the result under the frame's
 * lock, which GetFrame also takes to copy it out.
 */
#include "quorix/engine/call_video_capturer.h"

#include <algorithm>
#include <cstring>

#include "quorix/foundation/bmp_file.h"

namespace quorix::engine {

namespace fd = quorix::foundation;

TMyCallVideoCapturer::TMyCallVideoCapturer(TCallVideoContext context) : m_context(std::move(context)) {}

TMyCallVideoCapturer::~TMyCallVideoCapturer() {
  // Set before the callbacks are switched off, so one that starts meanwhile drops its picture.
  m_frame->closed = true;
  if (m_context.setVideoRecordCallback)
    for (void* handle : m_handles) m_context.setVideoRecordCallback(handle, {});
}

void TMyCallVideoCapturer::Attach(void* handle) {
  if (!handle || !m_context.setVideoRecordCallback) return;
  if (std::find(m_handles.begin(), m_handles.end(), handle) == m_handles.end()) m_handles.push_back(handle);
  // The callback holds the frame, not this object, so a late call still finds valid memory.
  std::shared_ptr<Frame> frame = m_frame;
  m_context.setVideoRecordCallback(handle,
                                   [frame](const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length) {
                                     if (frame->closed) return;
                                     // Converted before the lock is taken, so GetFrame waits only
                                     // for a move.
                                     std::vector<uint8_t> bmp = PictureToBmp(format, bits, length);
                                     if (bmp.empty()) return;  // the previous picture stays
                                     std::lock_guard<std::mutex> hold(frame->lock);
                                     frame->bmp = std::move(bmp);
                                   });
}

bool TMyCallVideoCapturer::GetFrame(std::vector<uint8_t>& out) const {
  std::lock_guard<std::mutex> hold(m_frame->lock);
  out = m_frame->bmp;
  return !out.empty();
}

std::vector<uint8_t> TMyCallVideoCapturer::PictureToBmp(const TesmarBitmapInfo& f, const uint8_t* bits,
                                                        uint32_t length) {
  if (!bits || f.biBitCount != 24 || f.biCompression != 0 || f.biPlanes != 1) return {};
  if (f.biWidth < 1 || f.biWidth > fd::kBmpMaxSide || f.biHeight == 0 || f.biHeight < -fd::kBmpMaxSide ||
      f.biHeight > fd::kBmpMaxSide)
    return {};
  const uint32_t width = uint32_t(f.biWidth);
  const uint32_t height = uint32_t(f.biHeight < 0 ? -f.biHeight : f.biHeight);
  // Rows come packed (width * 3 bytes) unless the header says they are
  // padded as in a BMP.
  const size_t padded = fd::BmpRowBytes(width) * height;
  // Width 2, height 2: packed rows make 12 bytes, padded ones 16. Only a biSizeImage of 16 selects
  // 8-byte rows; any other value, 0 included, means 6.
  const size_t row = f.biSizeImage == padded ? fd::BmpRowBytes(width) : size_t(width) * 3;
  if (size_t(length) < row * height) return {};
  if (f.biHeight > 0) return fd::MakeBmp24(width, height, bits, row);
  // A negative height means the top row comes first, so the rows are reversed into BMP order.
  std::vector<uint8_t> flipped(row * height);
  for (uint32_t y = 0; y < height; ++y) std::memcpy(flipped.data() + y * row, bits + (height - 1 - y) * row, row);
  return fd::MakeBmp24(width, height, flipped.data(), row);
}

}  // namespace quorix::engine
