#pragma once
// The skinned, frameless video window: the engine's video step draws the
// calls' pictures and the local preview into its back buffer and asks it to
// show them. Its frame, four picture buttons and settings come from the
// skin; without one it is a plain rectangle of the minimum video size.
// On X11 the corners are cut out along the skin's magenta pixels; a native
// Wayland session shows it unshaped wherever the compositor puts it.
#include <QAbstractButton>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorix/engine/simple_renderer.h"

namespace quorix::ui {

// The video area's size within the borders, at the smallest.
constexpr int kVideoMinWidth = 352;
constexpr int kVideoMinHeight = 288;
constexpr int kSizeGripSide = 15;

struct TVideoBorders {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The window size a wanted size is fitted to: at least the borders around
// 352x288; the work area when either side reaches the work area's height;
// else the width kept and the height following the 352:288 aspect.
QSize FitVideoSize(QSize wanted, const TVideoBorders& borders, const QRect& workArea);

// A picture button of five frames side by side (normal, pressed, disabled,
// unused, hover), magenta transparent.
class TSkinButton : public QAbstractButton {
 public:
  explicit TSkinButton(QWidget* parent) : QAbstractButton(parent) {}
  // A null picture hides the button.
  void SetPicture(const QImage& picture);
  bool HasPicture() const { return !m_frames.empty(); }
  // The frame shown now (0 normal, 1 pressed, 2 disabled, 4 hover).
  int FrameShown() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  std::vector<QImage> m_frames;
  bool m_hover = false;
};

// The grey, translucent rectangle shown while the size grip is dragged.
class TfrmVideoResizeOverlay : public QWidget {
 public:
  explicit TfrmVideoResizeOverlay(QWidget* owner);
};

// What the window asks of the program.
struct TVideoWindowContext {
  // "\Media\Video\" Resizeable.
  std::function<bool()> resizeable;
  // A language text of section "Phone".
  std::function<std::string(const std::string& ident)> phoneText;
  // The work area of the screen that holds the window; the screen's own
  // when empty.
  std::function<QRect()> workArea;
};

class TfrmVideo : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmVideo(TVideoWindowContext context, QWidget* parent = nullptr);
  ~TfrmVideo() override;

  // The back buffer the renderer draws into, of the video area's size.
  QImage* GetVideoCanvas();
  bool HasBackBuffer() const { return !m_backBuffer.isNull(); }
  // Shows what was drawn into the back buffer.
  void RefreshVideo();
  void SetBannerRect(engine::TBannerAlign align, QSize bannerSize);
  QRect BannerRect() const { return m_bannerRect; }
  void SyncSendVideoButton(bool sending);
  // The skin's named pictures (names compared without regard to case);
  // replaces the earlier ones, refits and reshapes the window.
  void LoadSkinGraphics(const std::vector<std::pair<std::string, QImage>>& pictures);
  // The INI text with the section "VIDEO_WINDOW_SETTINGS".
  void LoadSkinSettings(const std::string& iniText);
  void ApplyLanguage();

  const engine::TLocalPreviewPlacement& LocalPreviewPlacement() const { return m_placement; }
  engine::TColor VideoPanelColor() const { return m_videoPanelColor; }
  TVideoBorders Borders() const;
  QRect GetVideoRect() const;
  bool IsMaximised() const { return m_maximised; }
  // The window's shape: its rectangle less the corners' magenta pixels.
  QRegion WindowRegion() const { return m_region; }
  // Fits the window to the sizing rectangle (the grip's drag end).
  void FitSize();
  void ToggleMaximised();
  // The grip drag, as the mouse makes it (screen positions).
  void BeginGripDrag();
  void MoveGripDrag(QPoint globalPos);
  void EndGripDrag();
  TfrmVideoResizeOverlay* ResizeOverlay() const { return m_overlay; }

 signals:
  void OnSendVideoClick();
  void OnVideoSettingsClick();
  void OnBannerClick();
  // The form's own show and close, which the engine follows.
  void OnShown();
  void OnClosed();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void closeEvent(QCloseEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  const QImage* Picture(const char* name) const;
  int PictureWidth(const char* name) const;
  int PictureHeight(const char* name) const;
  bool Resizeable() const;
  QRect WorkArea() const;
  void ApplyBounds(const QRect& bounds);
  // The back buffer follows the video area's size once it exists; it is
  // made when first drawn into or painted (a window that stays hidden
  // needs none).
  void ResizeBackBuffer();
  void MakeBackBuffer();
  void UpdateWindowRegion();
  void PlaceButtons();
  bool IsMouseInBanner(QPoint clientPos) const;

  TVideoWindowContext m_context;
  std::map<std::string, QImage> m_pictures;  // by upper-case name
  TSkinButton* btnClose;
  TSkinButton* btnMaxRestore;
  TSkinButton* btnSendVideo;
  TSkinButton* btnVideoSettings;
  QLabel* lblSizeGrip;
  TfrmVideoResizeOverlay* m_overlay;

  QFont m_titleFont;
  QColor m_titlePen{Qt::white};
  QPoint m_titleOffset{0, 0};
  QPoint m_closeButtonOffset{0, 0};
  QPoint m_bottomPicturesOffset{0, 0};
  engine::TLocalPreviewPlacement m_placement;
  engine::TColor m_videoPanelColor = 0;
  bool m_maximised = false;
  bool m_sizing = false;
  bool m_gripMoved = false;
  QRect m_sizingRect;
  QRect m_savedBounds;
  QRect m_bannerRect;  // none until a banner is placed
  QRegion m_region;
  QImage m_backBuffer;
};

}  // namespace quorix::ui
