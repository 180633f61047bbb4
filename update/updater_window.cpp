/*
 * Drives the update run from the Qt event loop and shows its progress. The first show event arms a
 * timer; each timeout performs one Step, refreshes the bar and arms the timer again with the delay
 * Step returned, until a negative value closes the window. Steps run on the window's own thread,
 * so a long one holds up painting and input. The run is held by reference and must outlive the
 * window.
 */
#include "update/updater_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "update/updater_core.h"

namespace quorix::updater {

TfrmUpdaterMain::TfrmUpdaterMain(TUpdateRun& run, QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), m_run(run) {
  setObjectName("frmUpdaterMain");
  setWindowTitle(QApplication::applicationDisplayName());
  setFixedSize(kWidth, kHeight);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, Qt::white);
  setPalette(p);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  auto* title = new QLabel(QApplication::applicationDisplayName(), this);
  title->setObjectName("lblTitle");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  ProgressBar = new QProgressBar(this);
  ProgressBar->setObjectName("ProgressBar");
  ProgressBar->setTextVisible(false);
  // An equal minimum and maximum of 0 makes Qt show a busy bar.
  ProgressBar->setRange(0, 0);
  layout->addWidget(ProgressBar);
  // Centred on the screen's work area.
  if (QScreen* screen = QApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // A work area of 1920 by 1050 starting at (0, 30) puts the window at x 804 and y 30 + 463 =
    // 493.
    move(area.left() + (area.width() - kWidth) / 2, area.top() + (area.height() - kHeight) / 2);
  }
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &TfrmUpdaterMain::RunUpdate);
}

void TfrmUpdaterMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events can come again after a hide; a second start would disturb the pending delay.
  if (m_started) return;
  m_started = true;
  // The work starts once the window is up.
  m_timer.start(0);
}

void TfrmUpdaterMain::RunUpdate() {
  const int64_t next = m_run.Step();
  ShowProgress();
  if (next >= 0) {
    m_timer.start(int(next));
    return;
  }
  // The run is over by now, so closeEvent accepts this.
  close();
}

void TfrmUpdaterMain::ShowProgress() {
  if (m_run.Waiting() || m_run.Count() == 0) {
    ProgressBar->setRange(0, 0);
    return;
  }
  ProgressBar->setRange(0, int(m_run.Count()));
  ProgressBar->setValue(int(m_run.Done()));
  // Paints at once instead of queuing, since after the last step close follows before the event
  // loop runs again.
  repaint();
}

void TfrmUpdaterMain::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // Without a title bar, a thin frame sets the window off a light desktop.
  QPainter painter(this);
  painter.setPen(QColor(0xA0, 0xA0, 0xA0));
  // A one-pixel outline reaches one pixel past the rectangle's size, so without the adjustment the
  // right and bottom edges would fall outside the window.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void TfrmUpdaterMain::closeEvent(QCloseEvent* event) {
  // Half an update must never be left behind.
  if (m_run.Working())
    event->ignore();
  else
    event->accept();
}

void TfrmUpdaterMain::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F4 && event->modifiers() == Qt::AltModifier) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace quorix::updater
