#pragma once
// Cameras: one capture layer shared by the media library's capture exports
// and the main program's capturer, over V4L2 or a test-pattern camera.
//
// Backend choice (read at each call):
//   QUORIX_VIDEO=testpattern    the test-pattern camera only (tests, machines
//                               without a camera)
//   QUORIX_VIDEO=v4l2 or unset  the V4L2 capture devices, /dev/video* in
//                               number order
//
// Every picture is delivered as 24-bit BGR with bottom-up rows of
// width * 3 bytes (no row padding), at the size asked for: the device's own
// size is scaled to it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/export.h"

namespace qx {

inline constexpr const char* kVideoBackendEnv = "QUORIX_VIDEO";

enum class CameraBackend { V4l2, TestPattern };

QX_PLATFORM_API CameraBackend cameraBackendFromEnvironment();

struct CameraInfo {
  std::string name;  // for people: the V4L2 card name, or the test pattern's
  std::string path;  // the device node; empty for the test pattern
};

// The capture devices of a backend, in a stable order; a camera's index is
// its position here. Unreadable devices are left out; never an error.
QX_PLATFORM_API std::vector<CameraInfo> listCameras(CameraBackend backend);
// The same for the backend the environment selects.
QX_PLATFORM_API std::vector<CameraInfo> listCameras();
// V4L2 capture devices among the video* nodes of a folder (/dev normally).
QX_PLATFORM_API std::vector<CameraInfo> listV4l2Cameras(const std::string& folder);

inline constexpr uint32_t kCameraMinDimension = 16;
inline constexpr uint32_t kCameraMaxDimension = 4096;
inline constexpr uint32_t kCameraMaxFramesPerSecond = 120;

struct CameraParams {
  uint32_t deviceIndex = 0;  // into listCameras() of the camera's backend
  uint32_t width = 176;      // of the delivered pictures
  uint32_t height = 144;
  uint32_t framesPerSecond = 15;  // at most this many pictures a second; 0 is refused
};

// One delivered picture; the bytes are valid during the callback only.
struct CameraFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* bgr = nullptr;  // bottom-up rows, width * 3 bytes each
  size_t size = 0;               // width * height * 3
  uint64_t index = 0;            // 0, 1, 2, ... since the capture started
};

namespace camera_detail {
class CameraSource;
}

// One camera. open() claims the device at a size and rate, start() runs a
// capture thread that hands every picture to the callback, stop() ends it
// and returns after the thread has been joined (no callback runs after).
// Open, start, stop and close come from one thread at a time; stop or
// close from inside the callback only requests the stop (the next stop or
// close joins). The camera is never destroyed from its own callback. Buffers a device gets wrong (short, undecodable) are dropped and
// counted; a device that fails ends the capture with lastError() set.
class QX_PLATFORM_API Camera {
 public:
  using FrameCallback = std::function<void(const CameraFrame&)>;

  explicit Camera(CameraBackend backend);
  Camera() : Camera(cameraBackendFromEnvironment()) {}
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Closes an open device first. False with lastError() on failure.
  bool open(const CameraParams& params);
  void close();
  // Starts capture into callback; true when already running. False when
  // not open or the device refuses.
  bool start(FrameCallback callback);
  void stop();

  bool isOpen() const { return m_source != nullptr; }
  // False once stopped or after the device failed.
  bool isRunning() const { return m_running.load(); }
  CameraBackend backend() const { return m_backend; }
  const CameraParams& params() const { return m_params; }
  std::string lastError() const;
  uint64_t framesDelivered() const { return m_delivered.load(); }
  uint64_t framesDropped() const { return m_dropped.load(); }

  // Checks a parameter set; false with a reason in error.
  static bool validateParams(const CameraParams& params, std::string* error);

 private:
  void run();
  void joinThread();
  void setError(const std::string& text);

  const CameraBackend m_backend;
  CameraParams m_params;
  std::unique_ptr<camera_detail::CameraSource> m_source;
  FrameCallback m_callback;
  std::thread m_thread;
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_running{false};
  std::atomic<uint64_t> m_delivered{0};
  std::atomic<uint64_t> m_dropped{0};
  mutable std::mutex m_errorLock;
  std::string m_error;
};

// The test pattern: colour bars, a block that moves with every picture and
// across the top the picture's number as 16 cells, most significant first,
// white for a 1 and black for a 0. Reads that number back from a bottom-up
// BGR picture (after a lossy codec too); nothing when the cells are not
// clearly black or white.
QX_PLATFORM_API std::optional<uint32_t> testPatternNumber(const uint8_t* bgr, uint32_t width, uint32_t height);
inline constexpr uint32_t kTestPatternNumberBits = 16;
inline constexpr const char* kTestPatternName = "Quorix test pattern";

}  // namespace qx
