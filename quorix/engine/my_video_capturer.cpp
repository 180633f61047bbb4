#include "quorix/engine/my_video_capturer.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QMetaObject>
#include <algorithm>
#include <cctype>

#include "quorix/foundation/bmp_file.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

namespace fd = quorix::foundation;

namespace {

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "VC", text); }

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The discrete sizes of the pixel formats the camera layer converts.
std::vector<QSize> V4l2FrameSizes(const std::string& path) {
  std::vector<QSize> sizes;
  const int fdv = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fdv < 0) return sizes;
  for (uint32_t pixel : {uint32_t(V4L2_PIX_FMT_YUYV), uint32_t(V4L2_PIX_FMT_MJPEG)}) {
    for (uint32_t i = 0; i < 64; ++i) {
      v4l2_frmsizeenum e{};
      e.index = i;
      e.pixel_format = pixel;
      if (::ioctl(fdv, VIDIOC_ENUM_FRAMESIZES, &e) != 0) break;
      if (e.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        const QSize s(int(e.discrete.width), int(e.discrete.height));
        if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
      } else {
        // A stepwise range: its two ends.
        for (QSize s : {QSize(int(e.stepwise.min_width), int(e.stepwise.min_height)),
                        QSize(int(e.stepwise.max_width), int(e.stepwise.max_height))})
          if (std::find(sizes.begin(), sizes.end(), s) == sizes.end()) sizes.push_back(s);
        break;
      }
    }
  }
  ::close(fdv);
  return sizes;
}

class TPlatformCameraBackend : public TCameraBackend {
 public:
  TPlatformCameraBackend() : m_backend(qx::cameraBackendFromEnvironment()), m_camera(m_backend) {}

  std::vector<std::string> DeviceNames() override {
    m_devices = qx::listCameras(m_backend);
    std::vector<std::string> names;
    for (const qx::CameraInfo& c : m_devices) names.push_back(c.name);
    return names;
  }
  std::vector<QSize> FrameSizes(int index) override {
    if (m_backend == qx::CameraBackend::TestPattern) {
      std::vector<QSize> sizes;
      for (int f = kVideoSqcif; f <= kVideo16Cif; ++f) sizes.push_back(VideoFormatSize(f));
      return sizes;
    }
    if (index < 0 || size_t(index) >= m_devices.size()) return {};
    return V4l2FrameSizes(m_devices[size_t(index)].path);
  }
  bool Start(int index, QSize size, uint32_t fps, std::function<void(const qx::CameraFrame&)> onFrame) override {
    qx::CameraParams params;
    params.deviceIndex = uint32_t(index);
    params.width = uint32_t(size.width());
    params.height = uint32_t(size.height());
    params.framesPerSecond = fps;
    if (!m_camera.open(params) || !m_camera.start(std::move(onFrame))) {
      Log(fd::TLogSystem::kError, "Camera " + std::to_string(index) + " does not start: " + m_camera.lastError());
      m_camera.close();
      return false;
    }
    return true;
  }
  void Stop() override {
    m_camera.stop();
    m_camera.close();
  }
  bool IsRunning() const override { return m_camera.isRunning(); }

 private:
  qx::CameraBackend m_backend;
  qx::Camera m_camera;
  std::vector<qx::CameraInfo> m_devices;
};

}  // namespace

QSize VideoFormatSize(int format) {
  switch (format) {
    case kVideoSqcif: return {128, 96};
    case kVideoQcif: return {176, 144};
    case kVideoCif: return {352, 288};
    case kVideo4Cif: return {704, 576};
    case kVideo16Cif: return {1408, 1152};
    default: return {0, 0};
  }
}

uint8_t VideoFormatByName(const std::string& name) {
  const std::string n = Upper(name);
  if (n == "SUBQCIF") return kVideoSqcif;
  if (n == "CIF") return kVideoCif;
  if (n == "4CIF") return kVideo4Cif;
  if (n == "16CIF") return kVideo16Cif;
  return kVideoQcif;
}

QSize ChooseCaptureSize(const std::vector<QSize>& offered, int wantedWidth, QSize fallback) {
  const QSize* best = nullptr;
  for (const QSize& s : offered)
    if (s.width() >= wantedWidth && (!best || s.width() < best->width())) best = &s;
  if (!best)
    for (const QSize& s : offered)
      if (!best || s.width() > best->width()) best = &s;
  return best ? *best : fallback;
}

std::unique_ptr<TCameraBackend> MakePlatformCameraBackend() { return std::make_unique<TPlatformCameraBackend>(); }

TMyVideoCapturer::TMyVideoCapturer(std::unique_ptr<TCameraBackend> backend) : m_backend(std::move(backend)) {
  if (!m_backend || !m_backend->Available()) Log(fd::TLogSystem::kWarning, "No camera layer: video capture is off");
}

TMyVideoCapturer::~TMyVideoCapturer() { StopCaptureNow(); }

std::vector<std::string> TMyVideoCapturer::GetDeviceNames() {
  std::vector<std::string> names{""};
  if (m_backend && m_backend->Available())
    for (std::string& n : m_backend->DeviceNames()) names.push_back(std::move(n));
  return names;
}

int TMyVideoCapturer::GetDeviceCount() { return int(GetDeviceNames().size()) - 1; }

std::string TMyVideoCapturer::GetSelectedDeviceName() {
  const std::vector<std::string> names = GetDeviceNames();
  return m_selected >= 0 && size_t(m_selected) + 1 < names.size() ? names[size_t(m_selected) + 1] : std::string();
}

bool TMyVideoCapturer::IsRunning() const { return m_backend && m_backend->Available() && m_backend->IsRunning(); }

void TMyVideoCapturer::SelectDevice(int index) {
  if (!m_backend || !m_backend->Available()) return;
  if (index < -1 || index >= GetDeviceCount()) return;
  const bool wasRunning = IsRunning();
  if (wasRunning) StopCaptureNow();
  m_selected = index;
  if (wasRunning && index >= 0) StartCaptureNow();
}

void TMyVideoCapturer::SelectDeviceByName(const std::string& name) {
  if (!m_backend || !m_backend->Available()) return;
  const std::vector<std::string> names = GetDeviceNames();
  int found = -1;
  for (int i = int(names.size()) - 1; i >= 1 && !name.empty(); --i)
    if (Upper(names[size_t(i)]) == Upper(name)) {
      found = i - 1;
      break;
    }
  if (found != m_selected) SelectDevice(found);
}

void TMyVideoCapturer::SetFormat(uint8_t format) {
  if (!m_backend || !m_backend->Available() || format == m_format) return;
  const bool wasRunning = IsRunning();
  if (wasRunning) StopCaptureNow();
  m_format = format;
  if (wasRunning) StartCaptureNow();
}

void TMyVideoCapturer::SetFormatByName(const std::string& name) { SetFormat(VideoFormatByName(name)); }

void TMyVideoCapturer::StartCapture() {
  QMetaObject::invokeMethod(
      this, [this] { StartCaptureNow(); }, Qt::QueuedConnection);
}

void TMyVideoCapturer::StopCapture() {
  QMetaObject::invokeMethod(
      this, [this] { StopCaptureNow(); }, Qt::QueuedConnection);
}

void TMyVideoCapturer::StartCaptureNow() {
  if (!m_backend || !m_backend->Available() || m_selected < 0 || m_selected >= GetDeviceCount() || IsRunning()) return;
  const QSize wanted = GetFormatSize();
  const QSize size = ChooseCaptureSize(m_backend->FrameSizes(m_selected), wanted.width(), wanted);
  {
    std::lock_guard<std::mutex> hold(m_frame->lock);
    m_frame->bgr.clear();
    m_frame->open = true;
  }
  std::shared_ptr<Frame> frame = m_frame;
  const bool started = m_backend->Start(m_selected, size, kFramesPerSecond, [frame](const qx::CameraFrame& f) {
    std::lock_guard<std::mutex> hold(frame->lock);
    if (!frame->open) return;
    frame->bgr.assign(f.bgr, f.bgr + f.size);
    frame->size = QSize(int(f.width), int(f.height));
  });
  if (!started) {
    std::lock_guard<std::mutex> hold(m_frame->lock);
    m_frame->open = false;
    return;
  }
  m_captureSize = size;
  ++m_starts;
  Log(fd::TLogSystem::kMessage,
      "Capture started at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
  if (OnCaptureStarted) OnCaptureStarted();
}

void TMyVideoCapturer::StopCaptureNow() {
  if (!m_backend) return;
  const bool wasRunning = m_backend->IsRunning();
  m_backend->Stop();
  {
    std::lock_guard<std::mutex> hold(m_frame->lock);
    m_frame->open = false;
    m_frame->bgr.clear();
  }
  if (wasRunning && OnCaptureStopped) OnCaptureStopped();
}

bool TMyVideoCapturer::GetSnapshotBgr(std::vector<uint8_t>& out, QSize* size) const {
  std::lock_guard<std::mutex> hold(m_frame->lock);
  if (m_frame->bgr.empty()) return false;
  out = m_frame->bgr;
  if (size) *size = m_frame->size;
  return true;
}

bool TMyVideoCapturer::GetSnapshot(std::vector<uint8_t>& out) const {
  std::vector<uint8_t> bgr;
  QSize size;
  if (!GetSnapshotBgr(bgr, &size)) return false;
  std::vector<uint8_t> bmp =
      fd::MakeBmp24(uint32_t(size.width()), uint32_t(size.height()), bgr.data(), size_t(size.width()) * 3);
  if (bmp.empty()) return false;
  out = std::move(bmp);
  return true;
}

}  // namespace quorix::engine
