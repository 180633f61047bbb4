#include "quorix/ui/video_window_part.h"

namespace quorix::ui {

TVideoWindowPart::~TVideoWindowPart() {
  // Its events reach the engine, which is freeing its parts.
  if (m_window) m_window->blockSignals(true);
}

void TVideoWindowPart::ShowInFront() {
  if (!m_window && m_make) m_window = m_make();
  if (!m_window) return;
  m_window->show();
  m_window->raise();
  m_window->activateWindow();
}

}  // namespace quorix::ui
