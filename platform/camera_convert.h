#pragma once
// Turns a camera's buffers (YUYV or MJPEG, any size) into the 24-bit BGR
// bottom-up pictures of camera.h at one fixed size, with libavcodec's JPEG
// decoder and libswscale. Whatever a buffer holds, a conversion either
// succeeds or refuses it with a reason: short buffers, bad JPEG data and
// absurd sizes are refused, and memory stays bounded by the largest picture.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

enum class CameraPixelFormat { Yuyv, Mjpeg };

struct CameraBuffer {
  CameraPixelFormat format = CameraPixelFormat::Yuyv;
  uint32_t width = 0;         // as negotiated; a JPEG carries its own size
  uint32_t height = 0;
  uint32_t bytesPerLine = 0;  // YUYV rows; 0: width * 2
  const uint8_t* data = nullptr;
  size_t size = 0;            // bytes used
};

class QX_PLATFORM_API FrameConverter {
 public:
  // Pictures of width x height come out (within the camera.h limits).
  FrameConverter(uint32_t width, uint32_t height);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // out becomes width * height * 3 bytes of bottom-up BGR. False with the
  // reason in error (out then unspecified).
  bool convert(const CameraBuffer& in, std::vector<uint8_t>& out, std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace qx
