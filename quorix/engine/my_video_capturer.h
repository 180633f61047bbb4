#pragma once
// The local camera: the device list with its empty first entry, the
// selection by index or name, the five video formats, start and stop on the
// program's thread, and the latest captured picture, kept under a lock and
// handed out as a 24-bit BMP. Capture runs through the platform's camera
// layer (V4L2, or the test pattern).
#include <QObject>
#include <QSize>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mixbo/video_capturer_api.h"
#include "platform/camera.h"

namespace quorix::engine {

enum TVideoFormat : uint8_t { kVideoSqcif = 0, kVideoQcif = 1, kVideoCif = 2, kVideo4Cif = 3, kVideo16Cif = 4 };

// 128x96, 176x144, 352x288, 704x576, 1408x1152; 0x0 for other values.
QSize VideoFormatSize(int format);
// "SUBQCIF", "QCIF", "CIF", "4CIF", "16CIF" in any case; QCIF for others.
uint8_t VideoFormatByName(const std::string& name);
// The size to capture at: of the offered sizes, the narrowest at least
// wantedWidth wide, else the widest (the first of equals either way).
// Without offered sizes, the wanted format's own.
QSize ChooseCaptureSize(const std::vector<QSize>& offered, int wantedWidth, QSize fallback);

// The camera layer as the capturer uses it; tests replace it.
class TCameraBackend {
 public:
  virtual ~TCameraBackend() = default;
  // The camera layer started (there is something to capture with).
  virtual bool Available() const { return true; }
  virtual std::vector<std::string> DeviceNames() = 0;
  // The picture sizes the device offers in its own order; empty when it
  // does not say.
  virtual std::vector<QSize> FrameSizes(int index) = 0;
  // Captures into onFrame (on the camera's thread) until Stop, which
  // returns after the last call.
  virtual bool Start(int index, QSize size, uint32_t framesPerSecond,
                     std::function<void(const qx::CameraFrame&)> onFrame) = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() const = 0;
};
// qx::Camera of the backend the environment selects.
std::unique_ptr<TCameraBackend> MakePlatformCameraBackend();

// The set-up wizard reaches it through IVideoCapturer only.
class TMyVideoCapturer : public QObject, public mixbo::IVideoCapturer {
  Q_OBJECT
 public:
  static constexpr uint32_t kFramesPerSecond = 30;

  explicit TMyVideoCapturer(std::unique_ptr<TCameraBackend> backend = MakePlatformCameraBackend());
  ~TMyVideoCapturer() override;

  // "" first, then the cameras' names; only "" without a camera layer.
  std::vector<std::string> GetDeviceNames() override;
  std::string GetSelectedDeviceName() override;
  int GetDeviceCount();
  int GetSelectedDevice() const { return m_selected; }
  bool IsRunning() const override;
  uint8_t GetFormat() const { return m_format; }
  QSize GetFormatSize() const { return VideoFormatSize(m_format); }
  // The size the running capture was started at.
  QSize CaptureSize() const { return m_captureSize; }

  // -1 selects none; other indices outside the list are ignored. A running
  // capture moves to the new device.
  void SelectDevice(int index);
  // Without regard to case, the last of equal names; an unknown name selects
  // none.
  void SelectDeviceByName(const std::string& name) override;
  // A running capture restarts once at the new format.
  void SetFormat(uint8_t format);
  void SetFormatByName(const std::string& name);
  // Queued to the program's thread; return at once.
  void StartCapture() override;
  void StopCapture() override;
  // The same at once, for the engine freeing its parts and for tests.
  void StartCaptureNow();
  void StopCaptureNow();

  // The latest picture as a 24-bit BMP file; false (out untouched) before the
  // first picture and after a stop.
  bool GetSnapshot(std::vector<uint8_t>& out) const override;
  // The same as bottom-up BGR rows, for the engine's own drawing.
  bool GetSnapshotBgr(std::vector<uint8_t>& out, QSize* size) const;
  // How often a capture was started, for tests and the log.
  int StartCount() const { return m_starts; }

  std::function<void()> OnCaptureStarted;
  std::function<void()> OnCaptureStopped;

 private:
  std::unique_ptr<TCameraBackend> m_backend;
  int m_selected = -1;
  uint8_t m_format = kVideoQcif;
  QSize m_captureSize;
  int m_starts = 0;
  struct Frame {
    std::mutex lock;
    std::vector<uint8_t> bgr;
    QSize size;
    bool open = false;  // pictures are kept only while capturing
  };
  std::shared_ptr<Frame> m_frame = std::make_shared<Frame>();
};

}  // namespace quorix::engine
