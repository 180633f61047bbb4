#pragma once
// The video window as the engine's video step sees it: the window's back
// buffer to draw into, its placement of the local preview and its banner.
#include <memory>

#include "quorix/engine/engine_video.h"
#include "quorix/ui/video_window.h"

namespace quorix::ui {

class TVideoWindowPart final : public engine::TEngineVideoWindow {
 public:
  explicit TVideoWindowPart(std::unique_ptr<TfrmVideo> window) : m_window(std::move(window)) {}
  ~TVideoWindowPart() override;

  TfrmVideo& Window() { return *m_window; }

  bool Showing() const override { return m_window->isVisible(); }
  void ShowInFront() override;
  void Close() override { m_window->close(); }
  QImage* Canvas() override { return m_window->GetVideoCanvas(); }
  void Refresh() override { m_window->RefreshVideo(); }
  engine::TLocalPreviewPlacement PreviewPlacement() const override { return m_window->LocalPreviewPlacement(); }
  engine::TColor PanelColor() const override { return m_window->VideoPanelColor(); }
  void SetBannerRect(engine::TBannerAlign align, QSize size) override { m_window->SetBannerRect(align, size); }
  void SyncSendVideoButton(bool sending) override { m_window->SyncSendVideoButton(sending); }

 private:
  std::unique_ptr<TfrmVideo> m_window;
};

}  // namespace quorix::ui
