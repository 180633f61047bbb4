#pragma once
// The video window as the engine's video step sees it: the window's back
// buffer to draw into, its placement of the local preview and its banner.
// The window with its skin pictures is made when first shown: a phone that
// never shows video holds none. Questions (is it showing, close it, the
// send button) asked of a window never made make none.
#include <functional>
#include <memory>

#include "quorix/engine/engine_video.h"
#include "quorix/ui/video_window.h"

namespace quorix::ui {

class TVideoWindowPart final : public engine::TEngineVideoWindow {
 public:
  explicit TVideoWindowPart(std::function<std::unique_ptr<TfrmVideo>()> make) : m_make(std::move(make)) {}
  ~TVideoWindowPart() override;

  // The window once made; null before.
  TfrmVideo* Window() const { return m_window.get(); }

  bool Made() const override { return m_window != nullptr; }
  bool Showing() const override { return m_window && m_window->isVisible(); }
  void ShowInFront() override;
  void Close() override {
    if (m_window) m_window->close();
  }
  QImage* Canvas() override { return Made() ? m_window->GetVideoCanvas() : nullptr; }
  void Refresh() override {
    if (m_window) m_window->RefreshVideo();
  }
  engine::TLocalPreviewPlacement PreviewPlacement() const override {
    return m_window ? m_window->LocalPreviewPlacement() : engine::TLocalPreviewPlacement{};
  }
  engine::TColor PanelColor() const override { return m_window ? m_window->VideoPanelColor() : engine::TColor{}; }
  void SetBannerRect(engine::TBannerAlign align, QSize size) override {
    if (m_window) m_window->SetBannerRect(align, size);
  }
  void SyncSendVideoButton(bool sending) override {
    if (m_window) m_window->SyncSendVideoButton(sending);
  }

 private:
  std::function<std::unique_ptr<TfrmVideo>()> m_make;
  std::unique_ptr<TfrmVideo> m_window;
};

}  // namespace quorix::ui
