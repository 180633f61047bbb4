#include "quorix/ui/log_window.h"

#include <QFont>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSizeGrip>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_window.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/util_window.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {
constexpr uint32_t kLinesWaiting = 1;
QString DiagnosticText(const char* ident) { return LangText("Diagnostic", ident); }
}  // namespace

// Shared with the log's callback, which may still run on another thread
// while the window goes away: it then finds no window to post to.
struct TfrmLogWindow::Feed {
  std::mutex mutex;
  std::vector<std::string> pending;
  bool posted = false;
  std::atomic<QxWindow> window{0};

  void Add(const std::string& line) {
    std::lock_guard<std::mutex> g(mutex);
    // The box keeps no more than the list: older pending lines would go at once.
    if (pending.size() >= fd::TLogSystem::kMaxLines) pending.erase(pending.begin());
    pending.push_back(line);
    if (!posted) posted = qx::postWindowMessage(window.load(), kLinesWaiting, 0, 0);
  }
};

TfrmLogWindow::TfrmLogWindow(fd::TLogLines& lines, QWidget* parent)
    : QWidget(parent, Qt::Window), m_feed(std::make_shared<Feed>()), m_lines(lines) {
  setObjectName("frmLogWindow");
  resize(640, 420);
  auto* body = new QWidget(this);
  body->setObjectName("PanelBody");
  MemoLog = new QPlainTextEdit(body);
  MemoLog->setObjectName("MemoLog");
  MemoLog->setReadOnly(true);
  MemoLog->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont mono("Courier New");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(11);
  MemoLog->setFont(mono);
  // The newest lines, as many as the log keeps: the oldest go first.
  MemoLog->setMaximumBlockCount(int(fd::TLogSystem::kMaxLines));
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(4, 4, 4, 0);
  bodyLayout->addWidget(MemoLog);

  auto* footer = new QWidget(this);
  footer->setObjectName("PanelFooter");
  btnClose = new QPushButton(footer);
  btnClose->setObjectName("btnClose");
  btnClose->setDefault(true);
  btnClearLog = new QPushButton(footer);
  btnClearLog->setObjectName("btnClearLog");
  auto* footerLayout = new QHBoxLayout(footer);
  footerLayout->setContentsMargins(4, 4, 0, 0);
  footerLayout->addStretch();
  footerLayout->addWidget(btnClearLog);
  footerLayout->addWidget(btnClose);
  footerLayout->addWidget(new QSizeGrip(footer), 0, Qt::AlignBottom | Qt::AlignRight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(body, 1);
  layout->addWidget(footer);

  connect(btnClose, &QPushButton::clicked, this, &QWidget::hide);
  connect(btnClearLog, &QPushButton::clicked, this, &TfrmLogWindow::Clear);

  m_feed->window = fd::AllocateUtilWindow("LogWindow", [this](fd::TMyWindowMessage& m) {
    if (m.msg == kLinesWaiting) FlushPending();
  });
  const std::vector<std::string> earlier =
      m_lines.Subscribe([feed = m_feed](const std::string& line) { feed->Add(line); });
  QStringList text;
  for (const std::string& l : earlier) text << QString::fromStdString(l);
  if (!text.isEmpty()) MemoLog->setPlainText(text.join('\n'));
  ApplyLanguage();
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
}

TfrmLogWindow::~TfrmLogWindow() {
  fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  m_lines.SetOnLine(nullptr);
  const QxWindow w = m_feed->window.exchange(0);
  if (w) fd::DeallocateUtilWindow(w);
}

void TfrmLogWindow::ApplyLanguage() {
  setWindowTitle(DiagnosticText("Title"));
  btnClose->setText(DiagnosticText("btnClose"));
  btnClearLog->setText(DiagnosticText("btnClearLog"));
}

void TfrmLogWindow::ShowLog() {
  if (isMinimized()) showNormal();
  else show();
  raise();
  activateWindow();
}

void TfrmLogWindow::FlushPending() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(m_feed->mutex);
    lines.swap(m_feed->pending);
    m_feed->posted = false;
  }
  for (const std::string& l : lines) MemoLog->appendPlainText(QString::fromStdString(l));
}

void TfrmLogWindow::Clear() {
  {
    // The log's callback takes only the feed's lock, never inside the
    // list's, so holding both here cannot deadlock.
    std::lock_guard<std::mutex> g(m_feed->mutex);
    m_feed->pending.clear();
    m_lines.Clear();
  }
  MemoLog->clear();
}

}  // namespace quorix::ui
