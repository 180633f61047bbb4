/*
 * Builds the phone's video pictures: a step collects the camera picture and the calls' received
 * frames in one renderer, draws them into the video window and then composes a picture for each
 * video call. The window and the outgoing frames share that renderer, so each side sets its canvas
 * and which pictures are hidden before it renders. Showing the window starts the camera and
 * closing it stops the camera. The sending flag and the stopped picture's count persist between
 * steps and are reset together when no video call is left or the camera is stopped.
 */
#include "quorix/engine/engine_video.h"

#include <QPainter>
#include <QUrl>

#include "quorix/engine/my_call.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/video_step.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

namespace fd = quorix::foundation;

namespace {

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "Video", text); }

// The no-camera picture fills the window's minimum video area.
constexpr QSize kNoCameraSize{352, 288};

}  // namespace

// Only a full http or https address with a host passes; a file address, or a bare host name
// without a scheme, is refused.
bool BannerUrlOpens(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = u.scheme().toLower();
  return u.isValid() && (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

TEngineVideo::TEngineVideo(TEngineVideoContext context) : m_context(std::move(context)) {}

// Calls share the renderer's key space with kLocalPictureKey, so a line ID must never equal that
// key.
int32_t TEngineVideo::KeyOf(const TMyCall& call) { return call.GetLineID(); }

// The parts are asked for anew on each use and may be missing, so callers test the pointer;
// DrawWindow relies on Step having done so.
TMyVideoCapturer* TEngineVideo::Camera() const { return m_context.camera ? m_context.camera() : nullptr; }
TEngineVideoWindow* TEngineVideo::Window() const { return m_context.window ? m_context.window() : nullptr; }
TMySipEngine* TEngineVideo::Sip() const { return m_context.sip ? m_context.sip() : nullptr; }

void TEngineVideo::SetSending(bool on) {
  // Sending that starts, by the button or by itself, sends at once: the
  // stopped picture's count starts afresh.
  if (on && !m_sending) m_fallback = 0;
  m_sending = on;
}

QImage TEngineVideo::StandIn(TVideoStandIn which, QSize size) const {
  QImage picture = m_context.standIn ? m_context.standIn(which) : QImage();
  if (picture.isNull()) {
    QImage black(size, QImage::Format_RGB32);
    black.fill(Qt::black);
    return black;
  }
  return picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage TEngineVideo::CameraPicture() const {
  TMyVideoCapturer* camera = Camera();
  std::vector<uint8_t> bgr;
  QSize size;
  if (!camera || !camera->GetSnapshotBgr(bgr, &size) || size.isEmpty()) return {};
  // Bottom-up rows of width * 3 bytes.
  const QImage rows(bgr.data(), size.width(), size.height(), size.width() * 3, QImage::Format_BGR888);
  // The image above only borrows bgr's memory. The flip puts the top row first and also gives the
  // result pixels of its own, which outlive the local buffer.
  return rows.mirrored(false, true);
}

// Mirrors the conditions in Step: when all of them are false, a step would only clear the
// renderer.
bool TEngineVideo::StepHasWork() const {
  TMyVideoCapturer* camera = Camera();
  TEngineVideoWindow* window = Window();
  return (camera && camera->IsRunning()) || m_context.settings.Vars.ForceShowIncomingVideo ||
         (window && window->Showing());
}

void TEngineVideo::Step() {
  const fd::TSettings& v = m_context.settings.Vars;
  TMyVideoCapturer* camera = Camera();
  TEngineVideoWindow* window = Window();
  if (!(camera && camera->IsRunning()) && !v.ForceShowIncomingVideo) {
    // No camera picture: the window says so.
    if (window && window->Showing()) {
      m_renderer.Canvas = window->Canvas();
      m_renderer.AddImage(StandIn(TVideoStandIn::NoCamera, kNoCameraSize), kLocalPictureKey);
      // Hidden, the picture stays out of the grid that Render draws; DrawLocalPreview then places
      // it by itself at its own size.
      m_renderer.HideImage(kLocalPictureKey);
      m_renderer.Render();
      TLocalPreviewPlacement centre;
      centre.width = kNoCameraSize.width();
      centre.height = kNoCameraSize.height();
      centre.borderWidth = 0;
      centre.position = 5;
      m_renderer.DrawLocalPreview(centre);
      window->Refresh();
    }
    m_renderer.Clear();
    return;
  }
  const std::vector<TMyCall*> calls = m_context.videoCalls ? m_context.videoCalls() : std::vector<TMyCall*>();
  // With the last video call gone sending ends, so the next call does not inherit the choice made
  // for an earlier one.
  if (calls.empty()) {
    m_sending = false;
    m_fallback = 0;
  }
  // Only while the window is not showing: with it showing, this line would switch sending back on
  // in the step after the user switched it off.
  if (window && !window->Showing() && !calls.empty() && !m_sending && v.SendVideoAutomatic) SetSending(true);
  m_renderer.Clear();
  if (m_sending && v.ShowRemoteVideo) {
    std::vector<uint8_t> frame;
    for (TMyCall* call : calls) {
      call->GetVideoFrame(frame);
      m_renderer.AddImage(frame, KeyOf(*call));
    }
  }
  m_renderer.AddImage(CameraPicture(), kLocalPictureKey);
  // A window never shown has nothing to draw into; it is drawn from its
  // first show on, shown or not.
  if (window && window->Made()) DrawWindow(calls);
  // DrawWindow may have left the camera picture hidden.
  m_renderer.ShowAll();
  SendFrames(calls);
  m_renderer.Clear();
}

void TEngineVideo::DrawWindow(const std::vector<TMyCall*>& calls) {
  const fd::TSettings& v = m_context.settings.Vars;
  TEngineVideoWindow& window = *Window();
  m_renderer.ShowAll();
  // inset: the local picture is one of the grid's, not a framed preview.
  bool inset = true;
  // With one call, sending and both pictures wanted, the grid holds the call alone and the camera
  // lies over it as a preview; without a call the camera fills the grid.
  if (!calls.empty() && m_sending && v.ShowRemoteVideo) {
    m_renderer.HideImage(kLocalPictureKey);
    inset = false;
  }
  if (!v.ShowLocalVideo) {
    m_renderer.HideImage(kLocalPictureKey);
    inset = true;
  }
  m_renderer.Canvas = window.Canvas();
  m_renderer.BackgroundColor = window.PanelColor();
  m_renderer.Render();
  TLocalPreviewPlacement placement = window.PreviewPlacement();
  if (v.BannerEnabled && HasBanner()) {
    // The preview's offset is settled before anything is laid over the grid, since it depends on
    // the banner's edge and height.
    placement.offsetY =
        PreviewOffsetBesideBanner(m_banner.align, placement.position, m_banner.window.height(), placement.offsetY);
    m_renderer.DrawBanner(m_banner.window, m_banner.align, m_banner.colour);
    window.SetBannerRect(m_banner.align, m_banner.window.size());
  }
  if (!inset && v.ShowLocalVideo) m_renderer.DrawLocalPreview(placement);
  window.Refresh();
}

void TEngineVideo::SendFrames(const std::vector<TMyCall*>& calls) {
  if (calls.empty()) return;
  TMyVideoCapturer* camera = Camera();
  const QSize size = camera ? camera->GetFormatSize() : VideoFormatSize(kVideoQcif);
  // Made anew only when the camera's format changes; otherwise the pixels stay from call to call
  // and step to step.
  if (m_work.size() != size) m_work = QImage(size, QImage::Format_RGB32);
  m_renderer.Canvas = &m_work;
  m_renderer.BackgroundColor = 0;
  for (TMyCall* call : calls) SendFrame(*call, calls);
}

void TEngineVideo::SendFrame(TMyCall& call, const std::vector<TMyCall*>& calls) {
  const fd::TSettings& v = m_context.settings.Vars;
  if (m_sending) {
    // The grid of the camera and the other calls.
    m_renderer.ShowAll();
    // A call is not sent its own picture: with calls A and B, A gets the camera and B, and B gets
    // the camera and A.
    m_renderer.HideImage(KeyOf(call));
    m_renderer.Render();
    if (v.BannerEnabled && !m_banner.frame.isNull())
      m_renderer.DrawBanner(m_banner.frame, m_banner.align, m_banner.colour);
  }
  const TStoppedPictureStep stopped = StoppedPictureStep(m_sending, m_fallback);
  if (stopped.draw) {
    QPainter painter(&m_work);
    painter.drawImage(0, 0, StandIn(TVideoStandIn::RemoteVideoStopped, m_work.size()));
  }
  // Stored before the early return, so the count moves on even when nothing is sent this time.
  m_fallback = stopped.counter;
  if (!stopped.send || !PictureToDib(m_work, m_header, m_bits)) return;
  TMySipEngine* sip = Sip();
  if (!sip) return;
  // A negative setting counts as 0; cast directly, -1 would become 4294967295.
  const TBitRateStep rate = BitRateStep(uint32_t(std::max(v.BitRate, 0)), int(calls.size()), m_lastRate);
  if (rate.changed) {
    m_lastRate = rate.rate;
    sip->SetVideoEncoderSettings(rate.rate);
    // Every encoder starts again at the new rate, not only this call's.
    for (TMyCall* other : calls) sip->ResetVideoStreamEncoder(other->GetVideoHandle());
  }
  TMyVideoCapturer* camera = Camera();
  // The camera can be idle here when ForceShowIncomingVideo keeps the step going; the call then
  // gets a ping instead of a picture.
  if (camera && camera->IsRunning())
    sip->SetVideoStreamData(call.GetVideoHandle(), m_header, m_bits.data(), uint32_t(m_bits.size()));
  else
    sip->SendSessionPing(call.GetVideoHandle());
}

void TEngineVideo::SyncSendVideoButton() {
  if (TEngineVideoWindow* window = Window()) window->SyncSendVideoButton(m_sending);
}

void TEngineVideo::ShowVideoWindow() {
  const fd::TSettings& v = m_context.settings.Vars;
  TEngineVideoWindow* window = Window();
  if (!window || !v.VideoEnabled) return;
  // Unlike switched-off video, a missing device is reported to the user.
  if (v.DeviceName.empty()) {
    Log(fd::TLogSystem::kWarning, "No video device chosen: the video window stays closed");
    if (m_context.noVideoDevice) m_context.noVideoDevice();
    return;
  }
  window->ShowInFront();
}

void TEngineVideo::VideoWindowShown() {
  const fd::TSettings& v = m_context.settings.Vars;
  TMyVideoCapturer* camera = Camera();
  if (!camera || camera->IsRunning() || camera->GetDeviceCount() < 1 || !v.VideoEnabled) return;
  SetVideoFrameRate(v.FPS);
  camera->SelectDeviceByName(v.DeviceName);
  // The format is chosen before the header is filled from it and before capture starts.
  camera->SetFormatByName(v.Resolution.empty() ? "QCIF" : v.Resolution);
  if (TMySipEngine* sip = Sip()) {
    sip->InitBitmapInfo(camera->GetFormat(), &m_header);
    sip->SetVideoEncoderSettings(uint32_t(std::max(v.BitRate, 0)));
  }
  camera->StartCapture();
}

void TEngineVideo::VideoWindowClosed() {
  if (TMyVideoCapturer* camera = Camera(); camera && camera->IsRunning()) camera->StopCapture();
  m_sending = false;
  m_fallback = 0;
}

void TEngineVideo::ToggleSendVideo() {
  // Without a video call the next full step would clear the flag again.
  if (!m_context.videoCalls || m_context.videoCalls().empty()) return;
  SetSending(!m_sending);
}

void TEngineVideo::OpenBannerUrl() {
  if (m_banner.url.empty()) return;
  if (!BannerUrlOpens(m_banner.url)) {
    Log(fd::TLogSystem::kWarning, "Banner link is no web address: not opened");
    return;
  }
  if (m_context.openUrl) m_context.openUrl(m_banner.url);
}

void TEngineVideo::UpdateBanner() {
  if (!m_context.settings.Vars.BannerEnabled || !m_context.randomBanner) return;
  TMyVideoCapturer* camera = Camera();
  TVideoBanner banner;
  // When no banner is delivered the former one stays.
  if (m_context.randomBanner(camera ? int(camera->GetFormat()) : int(kVideoQcif), banner)) m_banner = std::move(banner);
}

void TEngineVideo::SetVideoFrameRate(int framesPerSecond) {
  if (m_context.setFrameRate) m_context.setFrameRate(framesPerSecond);
}

void TEngineVideo::VideoCallConnected() {
  TEngineVideoWindow* window = Window();
  // Covers a window that is showing; for a hidden one Step starts the automatic sending.
  if (!m_sending && window && window->Showing()) SetSending(m_context.settings.Vars.SendVideoAutomatic);
}

void TEngineVideo::StopCapture() {
  // Stops without asking whether the camera runs, unlike closing the window.
  if (TMyVideoCapturer* camera = Camera()) camera->StopCaptureNow();
  m_sending = false;
  m_fallback = 0;
}

}  // namespace quorix::engine
