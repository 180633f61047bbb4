#pragma once
// The log window: the program's log, live. Lines from any thread are kept in
// a locked buffer and reach the text box on the program's thread through a
// posted message; the box is only touched there.
#include <QWidget>
#include <memory>

class QAction;
class QPlainTextEdit;
class QPushButton;

namespace quorix::foundation {
class TLogLines;
}

namespace quorix::ui {

class TfrmLogWindow : public QWidget {
  Q_OBJECT

 public:
  // Shows the lines logged so far and every later one; lines outlives the
  // window.
  explicit TfrmLogWindow(foundation::TLogLines& lines, QWidget* parent = nullptr);
  ~TfrmLogWindow() override;

  void ApplyLanguage();
  // Shows, restores from minimised and brings to the front.
  void ShowLog();
  // Lines posted but not yet shown are put into the box now.
  void FlushPending();

  QPlainTextEdit* MemoLog;
  QPushButton* btnClose;
  QPushButton* btnClearLog;

 private:
  void Clear();
  struct Feed;
  std::shared_ptr<Feed> m_feed;
  foundation::TLogLines& m_lines;
  int m_languageObserver = 0;
};

}  // namespace quorix::ui
