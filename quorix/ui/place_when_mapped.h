#pragma once
// A top-level window placed while it is hidden is put at that place again
// once it first appears. A window manager may place a new window by its own
// rule, and on X the toolkit may read the window's place while the manager
// is still framing it (the place asked for reads as the frame's 0,0, and
// the toolkit's later positions for it are off). Done once a placing: a
// later drag stands. The watch follows the native window the toolkit has,
// also one made again.
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <optional>

namespace quorix::ui {

class TPlaceWhenMapped : public QObject {
 public:
  // Watches window (a top-level widget), whose child this becomes.
  explicit TPlaceWhenMapped(QWidget* window);

  // Moves the window to at; until the window is on the screen, at is asked
  // again when it first appears.
  void Move(QPoint at);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void WatchNativeWindow();

  QWidget* m_window;
  std::optional<QPoint> m_place;
  QPointer<QWindow> m_watched;
};

}  // namespace quorix::ui
