#pragma once
// The host's camera as the set-up wizard uses it: the object whose address
// the host passes as GetVideoCapturerPtr (mixbo.h) implements this
// interface. The wizard calls it on the host's user-interface thread and
// never creates, frees or copies it.
#include <cstdint>
#include <string>
#include <vector>

namespace mixbo {

class IVideoCapturer {
 public:
  // "" first, then the cameras' names.
  virtual std::vector<std::string> GetDeviceNames() = 0;
  virtual std::string GetSelectedDeviceName() = 0;
  virtual bool IsRunning() const = 0;
  // An unknown or empty name selects no camera.
  virtual void SelectDeviceByName(const std::string& name) = 0;
  // Both return at once; the capture starts or stops on the host's thread.
  virtual void StartCapture() = 0;
  virtual void StopCapture() = 0;
  // The latest picture as a 24-bit BMP file; false (out untouched) when
  // there is none.
  virtual bool GetSnapshot(std::vector<uint8_t>& out) const = 0;

 protected:
  ~IVideoCapturer() = default;
};

}  // namespace mixbo
