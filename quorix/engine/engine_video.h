#pragma once
// The engine's video: on every frame the calls' latest pictures and the
// camera's go into the video window, and each connected video call is sent
// the camera picture (with the other calls beside it) as its encoder's
// input. The window is the user interface's; the engine sees it through
// TEngineVideoWindow. The video window's commands (shown, closed, send
// video, banner) act on the state kept here.
#include <QImage>
#include <QSize>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quorix/engine/simple_renderer.h"
#include "tesmar/tesmar.h"

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::engine {

class TMyCall;
class TMySipEngine;
class TMyVideoCapturer;

// The video window as the engine's video step draws into it. The window
// itself may be made when first shown: only ShowInFront makes it; every
// other call on one not made yet does nothing (Canvas gives null).
class TEngineVideoWindow {
 public:
  virtual ~TEngineVideoWindow() = default;
  // The window is there to draw into (shown at least once).
  virtual bool Made() const = 0;
  virtual bool Showing() const = 0;
  // Makes it where needed, shows it and brings it to the front.
  virtual void ShowInFront() = 0;
  virtual void Close() = 0;
  // The picture of the video area the renderer draws into.
  virtual QImage* Canvas() = 0;
  // Shows what was drawn into the canvas.
  virtual void Refresh() = 0;
  virtual TLocalPreviewPlacement PreviewPlacement() const = 0;
  virtual TColor PanelColor() const = 0;
  virtual void SetBannerRect(TBannerAlign align, QSize size) = 0;
  virtual void SyncSendVideoButton(bool sending) = 0;
};

// The pictures of the resources the step draws in place of video.
enum class TVideoStandIn : uint8_t { RemoteVideoStopped = 1, NoCamera = 2 };

// A banner as UpdateBanner draws it: the video window's picture (CIF), the
// picture for the frames sent (the capture format's size) and its link.
struct TVideoBanner {
  QImage window;
  QImage frame;
  std::string url;
  TBannerAlign align = TBannerAlign::Bottom;
  TColor colour = 0;
};

// Only web addresses open from a banner click.
bool BannerUrlOpens(const std::string& url);

// What the video uses from outside. settings is required; an empty
// function stands for a part that does not exist.
struct TEngineVideoContext {
  explicit TEngineVideoContext(foundation::TSettingsModel& s) : settings(s) {}
  foundation::TSettingsModel& settings;
  std::function<TMyVideoCapturer*()> camera;
  std::function<TEngineVideoWindow*()> window;
  std::function<TMySipEngine*()> sip;
  // The calls that are connected and have video, in list order.
  std::function<std::vector<TMyCall*>()> videoCalls;
  // A stand-in picture (decoded); null when the resources have none.
  std::function<QImage(TVideoStandIn)> standIn;
  // A banner picked at random for the capture format; false with none.
  std::function<bool(int videoFormat, TVideoBanner& out)> randomBanner;
  // The engine's frame gate.
  std::function<void(int framesPerSecond)> setFrameRate;
  // Opens a web address on the desktop.
  std::function<void(const std::string& url)> openUrl;
  // Tells the user that no camera is chosen for the video window.
  std::function<void()> noVideoDevice;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("camera", bool(camera));
    f("window", bool(window));
    f("sip", bool(sip));
    f("videoCalls", bool(videoCalls));
    f("standIn", bool(standIn));
    f("randomBanner", bool(randomBanner));
    f("setFrameRate", bool(setFrameRate));
    f("openUrl", bool(openUrl));
    f("noVideoDevice", bool(noVideoDevice));
  }
};

class TEngineVideo {
 public:
  explicit TEngineVideo(TEngineVideoContext context);

  // One frame: render, compose, encode and send.
  void Step();
  // The window's send button follows the switch.
  void SyncSendVideoButton();

  // The phone window's video button.
  void ShowVideoWindow();
  // The video window's events.
  void VideoWindowShown();
  void VideoWindowClosed();
  void ToggleSendVideo();
  void OpenBannerUrl();
  // A new random banner (engine start, settings OK, the last call gone).
  void UpdateBanner();
  void SetVideoFrameRate(int framesPerSecond);
  // A call with video connected: while the window shows and nothing is
  // sent, sending starts when the settings say so.
  void VideoCallConnected();
  // Stops the camera at once (the engine frees its parts).
  void StopCapture();

  // Step draws or sends something: a camera picture or the forced remote
  // pictures, or the window's no-camera picture while it shows.
  bool StepHasWork() const;
  bool SendVideoActive() const { return m_sending; }
  int StoppedPictureCount() const { return m_fallback; }
  uint32_t LastBitRate() const { return m_lastRate; }
  const TVideoBanner& Banner() const { return m_banner; }
  bool HasBanner() const { return !m_banner.window.isNull(); }
  // The renderer keys of a call's picture: its line number.
  static int32_t KeyOf(const TMyCall& call);

 private:
  TMyVideoCapturer* Camera() const;
  TEngineVideoWindow* Window() const;
  TMySipEngine* Sip() const;
  void SetSending(bool on);
  QImage StandIn(TVideoStandIn which, QSize size) const;
  QImage CameraPicture() const;
  void DrawWindow(const std::vector<TMyCall*>& calls);
  void SendFrames(const std::vector<TMyCall*>& calls);
  void SendFrame(TMyCall& call, const std::vector<TMyCall*>& calls);

  TEngineVideoContext m_context;
  TSimpleRenderer m_renderer;
  // Reused every frame: the picture sent, and its encoder input.
  QImage m_work;
  TesmarBitmapInfo m_header{};
  std::vector<uint8_t> m_bits;
  bool m_sending = false;
  int m_fallback = 0;
  uint32_t m_lastRate = 0;
  TVideoBanner m_banner;
};

}  // namespace quorix::engine
