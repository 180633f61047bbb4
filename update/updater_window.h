#pragma once
// The updater's window: small, borderless and white, centred on the
// screen, with a progress bar (busy while the phone ends, then one step per
// archive entry). It cannot be closed while the work runs.
#include <QTimer>
#include <QWidget>

class QProgressBar;

namespace quorix::updater {

class TUpdateRun;

class TfrmUpdaterMain : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 312;
  static constexpr int kHeight = 123;

  explicit TfrmUpdaterMain(TUpdateRun& run, QWidget* parent = nullptr);

  QProgressBar* ProgressBar = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void RunUpdate();
  void ShowProgress();

  TUpdateRun& m_run;
  QTimer m_timer;
  bool m_started = false;
};

}  // namespace quorix::updater
