/*
 * Repeats a window move once its native window is exposed, with one event filter on the widget and
 * one on the native window.
 */
#include "quorix/ui/place_when_mapped.h"

#include <QEvent>

namespace quorix::ui {

TPlaceWhenMapped::TPlaceWhenMapped(QWidget* window) : QObject(window), m_window(window) {
  m_window->installEventFilter(this);
  WatchNativeWindow();
}

void TPlaceWhenMapped::Move(QPoint at) {
  const QWindow* native = m_window->windowHandle();
  const bool onScreen = m_window->isVisible() && native != nullptr && native->isExposed();
  if (onScreen)
    m_place.reset();
  else
    m_place = at;
  m_window->move(at);
}

void TPlaceWhenMapped::WatchNativeWindow() {
  QWindow* native = m_window->windowHandle();
  if (native == nullptr || native == m_watched) return;
  m_watched = native;
  m_watched->installEventFilter(this);
}

bool TPlaceWhenMapped::eventFilter(QObject* watched, QEvent* event) {
  // The native window is made (or made again) before the widget is shown.
  if (watched == m_window && event->type() == QEvent::Show) WatchNativeWindow();
  if (watched == m_watched && event->type() == QEvent::Expose && m_watched->isExposed() && m_place) {
    // The place is copied and cleared before the move, so an expose event brought on by the move
    // itself finds nothing left to repeat.
    const QPoint at = *m_place;
    m_place.reset();
    m_window->move(at);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quorix::ui
