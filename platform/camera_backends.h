#pragma once
// Inside the platform library: the picture sources behind camera.h.
#include <memory>
#include <string>
#include <vector>

#include "platform/camera.h"

namespace qx::camera_detail {

// An opened device. The capture thread alone calls start, next and stop.
class CameraSource {
 public:
  virtual ~CameraSource() = default;
  virtual bool start(std::string* error) = 0;
  virtual void stop() = 0;
  // A source that keeps the asked rate by itself skips the rate gate.
  virtual bool pacesItself() const { return false; }

  enum class Next {
    Frame,    // out holds a picture at the asked size
    Nothing,  // none came within the time
    Dropped,  // a buffer came but was unusable
    Failed,   // the device is gone or broken; error says why
  };
  // Waits up to timeoutMs for the next picture.
  virtual Next next(std::vector<uint8_t>& out, int timeoutMs, std::string* error) = 0;
};

std::unique_ptr<CameraSource> openV4l2Source(const CameraInfo& device, const CameraParams& params,
                                             std::string* error);
std::unique_ptr<CameraSource> openTestPatternSource(const CameraParams& params);

}  // namespace qx::camera_detail
