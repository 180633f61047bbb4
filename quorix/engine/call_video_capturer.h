#pragma once
// The receiver of one call's decoded remote pictures. The media library
// hands every picture to its callback on the library's thread; the receiver
// keeps the latest one as a BMP file for the engine's video step. The
// callback owns what it writes through a shared_ptr: a callback that was
// switched off may still be running once on the library's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tesmar/tesmar.h"

namespace quorix::engine {

static_assert(sizeof(TesmarBitmapInfo) == 44, "the picture header is the library's 44-byte block");

using TVideoPictureCallback = std::function<void(const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length)>;

struct TCallVideoContext {
  // Registers the picture callback for a SIP call handle (the SIP engine's
  // SetVideoRecordCallback); an empty callback switches it off.
  std::function<bool(void* handle, TVideoPictureCallback picture)> setVideoRecordCallback;
};

class TMyCallVideoCapturer {
 public:
  explicit TMyCallVideoCapturer(TCallVideoContext context);
  // Switches the callback off for every attached handle; pictures that
  // still arrive are dropped.
  ~TMyCallVideoCapturer();
  TMyCallVideoCapturer(const TMyCallVideoCapturer&) = delete;
  TMyCallVideoCapturer& operator=(const TMyCallVideoCapturer&) = delete;

  // The decoded pictures of this handle (the call's, or its companion video
  // call's) come here too.
  void Attach(void* handle);
  // The latest picture as a BMP file; false (out emptied) before the first.
  bool GetFrame(std::vector<uint8_t>& out) const;
  const std::vector<void*>& AttachedHandles() const { return m_handles; }

  // A decoded picture as a BMP file; empty for a header that is no
  // uncompressed 24-bit picture of sane size or bytes that do not cover it.
  static std::vector<uint8_t> PictureToBmp(const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length);

 private:
  struct Frame {
    std::mutex lock;
    std::vector<uint8_t> bmp;
    std::atomic<bool> closed{false};
  };
  TCallVideoContext m_context;
  std::shared_ptr<Frame> m_frame = std::make_shared<Frame>();
  std::vector<void*> m_handles;
};

}  // namespace quorix::engine
