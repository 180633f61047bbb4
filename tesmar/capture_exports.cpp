// The video capture exports over the platform's camera layer.
//
// What stands in for a capture window: a platform message window, so the
// handle is of the kind the program passes for windows and is never reused,
// that owns one opened camera. The window shows nothing and ignores its
// messages; "connecting the driver" is opening the camera, "disconnecting"
// closing it.
//
// Everything here is under one lock except the picture path: the capture
// thread reads only the callback slot and its window's own header, so a
// stop can join the thread while holding the lock. Exports that take the
// lock refuse to run on a capture thread (a callback stopping its own
// capture would wait for itself).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/camera.h"
#include "platform/message_window.h"
#include "shared/kept_text.h"
#include "tesmar/tesmar.h"
#include "tesmar/video_capture.h"

namespace tesmar {
namespace {

// Cameras 0 to 8 are listed.
constexpr uint32_t kListedCameras = 9;

struct PictureSize {
  int32_t width, height;
};
constexpr PictureSize kPictureSizes[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};

struct CaptureWindow {
  TesmarBitmapInfo format{};
  std::unique_ptr<qx::Camera> camera;  // none once stopped: a window captures once
};

struct CaptureState {
  std::mutex lock;
  std::map<QxWindow, CaptureWindow> windows;
  QxWindow capturing = 0;
  bool stopRequested = false;
};

CaptureState& state() {
  static CaptureState instance;
  return instance;
}

std::atomic<TesmarVideoCaptureCallback> g_captureCallback{nullptr};
// Set on a camera's capture thread when it delivers its first picture.
thread_local bool t_onCaptureThread = false;

void ignoreMessage(void*, QxWindow, uint32_t, uintptr_t, intptr_t) {}

// What the camera layer can deliver: 24-bit, uncompressed, bottom-up.
bool usableFormat(const TesmarBitmapInfo& f) {
  return f.biBitCount == 24 && f.biCompression == 0 && f.biPlanes == 1 && f.biWidth > 0 && f.biHeight > 0;
}

// Stops the window's capture and closes its camera, under the lock.
bool stopLocked(CaptureState& s, QxWindow window) {
  s.stopRequested = true;
  if (s.capturing == 0) return true;
  const auto it = s.windows.find(window);
  if (window != s.capturing || it == s.windows.end()) return false;  // another window's capture runs on
  it->second.camera.reset();  // stops, joins, closes
  s.capturing = 0;
  return true;
}

// A name on one line, without the list's separator.
std::string cleanName(std::string name) {
  for (char& c : name) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return name;
}

}  // namespace

void touchCaptureState() { state(); }

void deleteAllCaptureWindows() {
  CaptureState& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  for (auto& [window, entry] : s.windows) {
    entry.camera.reset();
    qx::destroyMessageWindow(window);
  }
  s.windows.clear();
  s.capturing = 0;
  s.stopRequested = false;
  g_captureCallback = nullptr;
}

}  // namespace tesmar

using tesmar::state;

bool sipInitBitmapInfo(int32_t format, TesmarBitmapInfo* info) {
  if (info == nullptr || format < 0 || format >= static_cast<int32_t>(std::size(tesmar::kPictureSizes))) return false;
  const tesmar::PictureSize size = tesmar::kPictureSizes[format];
  std::memset(info, 0, sizeof *info);
  info->biSize = 40;
  info->biWidth = size.width;
  info->biHeight = size.height;
  info->biPlanes = 1;
  info->biBitCount = 24;
  info->biCompression = 0;
  info->biSizeImage = static_cast<uint32_t>(size.width * size.height * 3);
  return true;
}

void sipSetVideoCaptureCallback(TesmarVideoCaptureCallback callback) { tesmar::g_captureCallback = callback; }

uintptr_t sipCreateCaptureWindow(uintptr_t, uint32_t driverIndex, TesmarBitmapInfo format, uint32_t framesPerSecond) {
  // 0 frames a second has no frame period.
  if (framesPerSecond == 0 || !tesmar::usableFormat(format) || tesmar::t_onCaptureThread) return 0;
  try {
    qx::CameraParams params;
    params.deviceIndex = driverIndex;
    params.width = static_cast<uint32_t>(format.biWidth);
    params.height = static_cast<uint32_t>(format.biHeight);
    params.framesPerSecond = framesPerSecond;
    if (!qx::Camera::validateParams(params, nullptr)) return 0;
    auto camera = std::make_unique<qx::Camera>();
    if (!camera->open(params)) return 0;
    tesmar::CaptureState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    const QxWindow window = qx::createMessageWindow(&tesmar::ignoreMessage, nullptr);
    if (window == 0) return 0;
    s.windows[window] = tesmar::CaptureWindow{format, std::move(camera)};
    return window;
  } catch (...) {
    return 0;
  }
}

bool sipStartVideoCapture(uintptr_t window) {
  if (tesmar::t_onCaptureThread) return true;  // a capture runs: the caller's own
  try {
    tesmar::CaptureState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.capturing != 0) {
      const auto running = s.windows.find(s.capturing);
      if (running != s.windows.end() && running->second.camera && running->second.camera->isRunning()) return true;
      // That capture ended by itself (the camera failed): it is over.
      if (running != s.windows.end()) running->second.camera.reset();
      s.capturing = 0;
    }
    const auto it = s.windows.find(window);
    if (it == s.windows.end() || !it->second.camera) return false;
    s.stopRequested = false;
    const TesmarBitmapInfo format = it->second.format;
    const bool started = it->second.camera->start([format](const qx::CameraFrame& frame) {
      tesmar::t_onCaptureThread = true;
      if (TesmarVideoCaptureCallback callback = tesmar::g_captureCallback.load()) {
        callback(format, frame.bgr, static_cast<uint32_t>(frame.size));
      }
    });
    if (started) s.capturing = window;
    return started;
  } catch (...) {
    return false;
  }
}

bool sipStopVideoCapture(uintptr_t window) {
  if (tesmar::t_onCaptureThread) return false;
  try {
    tesmar::CaptureState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return tesmar::stopLocked(s, window);
  } catch (...) {
    return false;
  }
}

bool sipDeleteCaptureWindow(uintptr_t window) {
  if (window == 0) return true;
  if (tesmar::t_onCaptureThread) return false;
  try {
    tesmar::CaptureState& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.stopRequested) tesmar::stopLocked(s, window);
    const auto it = s.windows.find(window);
    if (it != s.windows.end()) {
      // A window whose capture was not stopped (a stop was requested
      // through another one) still ends it here.
      if (s.capturing == window) s.capturing = 0;
      it->second.camera.reset();
      s.windows.erase(it);
      qx::destroyMessageWindow(window);
    }
  } catch (...) {
  }
  return true;
}

const char* sipEnumCaptureDriverNames(void) {
  thread_local char buffer[8192];
  std::string names;
  try {
    const std::vector<qx::CameraInfo> cameras = qx::listCameras();
    for (size_t i = 0; i < cameras.size() && i < tesmar::kListedCameras; ++i) {
      if (i > 0) names += '\t';
      names += tesmar::cleanName(cameras[i].name).substr(0, 1023);
    }
  } catch (...) {
    names.clear();
  }
  return tesmar::keptText(buffer, names);
}

const char* sipGetCaptureDriverName(uint32_t index) {
  thread_local char buffer[1024];
  std::string name;
  try {
    const std::vector<qx::CameraInfo> cameras = qx::listCameras();
    if (index < cameras.size()) name = tesmar::cleanName(cameras[index].name);
  } catch (...) {
    name.clear();
  }
  return tesmar::keptText(buffer, name);
}
