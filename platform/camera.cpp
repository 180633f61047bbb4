#include "platform/camera.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>

#include "platform/av_libraries.h"
#include "platform/camera_backends.h"

namespace qx {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the capture thread waits for a picture before it looks at the
// stop request again: the longest a stop waits for the thread.
constexpr int kPollMs = 40;

// Keeps delivery at the asked rate when a device runs faster: a picture is
// passed on when its slot has come (a quarter period early is on time).
class RateGate {
 public:
  explicit RateGate(uint32_t framesPerSecond)
      : m_period(std::chrono::microseconds(1000000 / framesPerSecond)) {}
  bool pass(SteadyClock::time_point now) {
    if (m_started && now + m_period / 4 < m_due) return false;
    m_due = m_started ? std::max(m_due + m_period, now) : now + m_period;
    m_started = true;
    return true;
  }

 private:
  SteadyClock::duration m_period;
  SteadyClock::time_point m_due{};
  bool m_started = false;
};

}  // namespace

CameraBackend cameraBackendFromEnvironment() {
  const char* v = std::getenv(kVideoBackendEnv);
  if (v && strcasecmp(v, "testpattern") == 0) return CameraBackend::TestPattern;
  return CameraBackend::V4l2;
}

std::vector<CameraInfo> listCameras(CameraBackend backend) {
  if (backend == CameraBackend::TestPattern) return {CameraInfo{kTestPatternName, ""}};
  try {
    return listV4l2Cameras("/dev");
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<CameraInfo> listCameras() { return listCameras(cameraBackendFromEnvironment()); }

Camera::Camera(CameraBackend backend) : m_backend(backend) {}

Camera::~Camera() { close(); }

bool Camera::validateParams(const CameraParams& p, std::string* error) {
  std::string why;
  if (p.framesPerSecond == 0 || p.framesPerSecond > kCameraMaxFramesPerSecond) {
    why = "bad frame rate " + std::to_string(p.framesPerSecond) + " (1.." +
          std::to_string(kCameraMaxFramesPerSecond) + ")";
  } else if (p.width < kCameraMinDimension || p.width > kCameraMaxDimension || p.height < kCameraMinDimension ||
             p.height > kCameraMaxDimension) {
    why = "bad picture size " + std::to_string(p.width) + "x" + std::to_string(p.height);
  }
  if (why.empty()) return true;
  if (error) *error = why;
  return false;
}

bool Camera::open(const CameraParams& params) {
  close();
  std::string error;
  if (!validateParams(params, &error)) {
    setError(error);
    return false;
  }
  const std::vector<CameraInfo> devices = listCameras(m_backend);
  if (params.deviceIndex >= devices.size()) {
    setError("no camera " + std::to_string(params.deviceIndex) + " (" + std::to_string(devices.size()) +
             " found)");
    return false;
  }
  // A real camera's pictures go through the video libraries: without them
  // there is no video, said at once rather than at the first picture.
  if (m_backend != CameraBackend::TestPattern && avFunctions(&error) == nullptr) {
    setError(error);
    return false;
  }
  m_source = m_backend == CameraBackend::TestPattern
                 ? camera_detail::openTestPatternSource(params)
                 : camera_detail::openV4l2Source(devices[params.deviceIndex], params, &error);
  if (!m_source) {
    setError(error);
    return false;
  }
  m_params = params;
  return true;
}

void Camera::close() {
  stop();
  // The capture thread still runs on the device: from its own callback a
  // close can only ask it to stop.
  if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) return;
  joinThread();
  m_source.reset();
}

bool Camera::start(FrameCallback callback) {
  if (m_running) return true;
  if (!m_source) {
    setError("not open");
    return false;
  }
  joinThread();  // a thread that ended by itself, or was asked from its callback
  std::string error;
  if (!m_source->start(&error)) {
    setError(error);
    return false;
  }
  m_callback = std::move(callback);
  m_stopRequested = false;
  m_delivered = 0;
  m_running = true;
  m_thread = std::thread([this] { run(); });
  return true;
}

void Camera::stop() {
  m_stopRequested = true;
  if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) return;
  joinThread();
}

void Camera::joinThread() {
  if (!m_thread.joinable() || m_thread.get_id() == std::this_thread::get_id()) return;
  m_thread.join();
  m_source->stop();
  m_running = false;
}

std::string Camera::lastError() const {
  std::lock_guard<std::mutex> hold(m_errorLock);
  return m_error;
}

void Camera::setError(const std::string& text) {
  std::lock_guard<std::mutex> hold(m_errorLock);
  m_error = text;
}

void Camera::run() {
  RateGate gate(m_params.framesPerSecond);
  std::vector<uint8_t> picture;
  std::string error;
  while (!m_stopRequested) {
    switch (m_source->next(picture, kPollMs, &error)) {
      case camera_detail::CameraSource::Next::Frame:
        if ((m_source->pacesItself() || gate.pass(SteadyClock::now())) && m_callback) {
          const CameraFrame frame{m_params.width, m_params.height, picture.data(), picture.size(),
                                  m_delivered.load()};
          m_callback(frame);
          ++m_delivered;
        }
        break;
      case camera_detail::CameraSource::Next::Nothing:
        break;
      case camera_detail::CameraSource::Next::Dropped:
        ++m_dropped;
        break;
      case camera_detail::CameraSource::Next::Failed:
        setError(error);
        m_running = false;
        return;
    }
  }
  m_running = false;
}

}  // namespace qx
