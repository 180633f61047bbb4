#pragma once
// The buzzer: a small floating window that stands on the desktop while the
// phone window is hidden; its one button brings the phone back. Its
// background and button pictures come from the settings ("\GUI\Buzzer\"),
// so a provisioned configuration can brand it.
#include <QAbstractButton>
#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <QWindow>
#include <optional>

#include "quorix/ui/place_when_mapped.h"

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::ui {

// Where the window goes: StartPos 1..4 the corners of the primary monitor's
// work area (top-left, top-right, bottom-left, bottom-right), 5 its centre;
// nullopt there without a primary monitor (the window stays). Any other
// StartPos: the stored position, kept inside the whole virtual desktop (a
// monitor left of the primary one keeps it).
std::optional<QPoint> BuzzerPlacement(int startPos, QPoint stored, QSize window,
                                      const std::optional<QRect>& primaryWorkArea, const QRect& virtualDesktop);

// The picture button: five frames side by side (up, hover, down, disabled,
// focused).
class TBuzzerButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit TBuzzerButton(QWidget* parent);
  void SetPicture(const QImage& frames);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QImage m_frames;
  bool m_hover = false;
};

class TfrmBuzzer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 213;
  static constexpr int kHeight = 165;

  TfrmBuzzer(foundation::TSettingsModel& settings, const QString& title);

  // The pictures from the store (again); without them the window keeps its
  // designed size and an empty button. Done by the first showing too.
  void LoadSkin();
  // Places the window by StartPos or the stored position. Asked while
  // hidden, the place is asked again once the window manager has mapped
  // the window.
  void PlaceWindow();

  TBuzzerButton* VsButton1;

 signals:
  void OnButtonClick();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  foundation::TSettingsModel& m_settings;
  QImage m_back;
  bool m_skinLoaded = false;
  std::optional<QPoint> m_dragFrom;
  TPlaceWhenMapped* m_place;
};

}  // namespace quorix::ui
