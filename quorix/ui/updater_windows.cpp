/*
 * Shows an offered update as a remote page with two buttons, and a download as a progress bar, for
 * the update control. ShowUserInfo fills and sizes the information window, then the browser
 * fetches the page over HTTP transfers whose callbacks put the page, its images and its style
 * sheets into the document. The answer comes back through the closed callback, while cancelling a
 * download is a message the progress window posts to itself. The windows are made on first use and
 * hidden rather than destroyed, so state from the last showing has to be replaced before the next.
 */
#include "quorix/ui/updater_windows.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringDecoder>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/message_box.h"

namespace quorix::ui {

namespace {

constexpr int kTransferTimeoutMs = 30000;
// How long a window manager may take to frame a new window: on a busy
// desktop, seconds (2 s was seen to run out).
constexpr int kFramePollMs = 20;
// 500 polls of 20 ms watch for up to 10 seconds; the 10 settled polls are 200 ms of that.
constexpr int kFramePolls = 500;
// Polls a centred window's frame keeps its size before the watch ends.
constexpr int kFrameSettledPolls = 10;

void Log(const std::string& text, uint8_t level = foundation::TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "UPD", text);
}

QRect WorkAreaOf(const QWidget* widget) {
  QScreen* screen = widget->screen();
  if (!screen) screen = QApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

// Where the window stands centred; nothing without a work area.
std::optional<QPoint> CentredPlace(const QWidget* window) {
  const QRect area = WorkAreaOf(window);
  if (area.isEmpty()) return std::nullopt;
  // The frame counts once the window manager gave it one.
  QSize size = window->frameGeometry().size();
  if (size.width() < window->width() || size.height() < window->height()) size = window->size();
  return CenteredInWorkArea(area, size);
}

void CenterOnWorkArea(QWidget* window) {
  if (const auto at = CentredPlace(window)) window->move(*at);
}

// Centres the window now, and again once the window manager has put its
// frame around it (which it does after the window shows), until it stands
// centred in a frame that stays the same for a while: a manager's first
// frame was seen to grow after the window was centred in it. A window that
// gets no frame stays where it is.
void CentreNowAndFramed(QWidget* window) {
  CenterOnWorkArea(window);
  auto* timer = new QTimer(window);
  timer->setInterval(kFramePollMs);
  // Each poll moves the window when its frame is off centre and counts only polls that find it
  // centred with an unchanged frame, so a move or a grown frame starts the count again. The first
  // poll cannot count, since last starts as an invalid size. The timer belongs to the window and
  // goes with it.
  QObject::connect(timer, &QTimer::timeout, window, [window, timer, polls = 0, settled = 0, last = QSize()]() mutable {
    const QSize frame = window->frameGeometry().size();
    const bool framed = frame != window->size();
    const std::optional<QPoint> at = framed ? CentredPlace(window) : std::nullopt;
    // Without a work area a framed window counts as centred, which also means at holds a value
    // whenever the move below runs.
    const bool centred = framed && (!at || window->frameGeometry().topLeft() == *at);
    if (framed && !centred) window->move(*at);
    settled = centred && frame == last ? settled + 1 : 0;
    last = frame;
    if (settled >= kFrameSettledPolls || ++polls >= kFramePolls || !window->isVisible()) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start();
}

QString PlainCaption(const QString& html) { return QTextDocumentFragment::fromHtml(html).toPlainText().trimmed(); }

}  // namespace

// A window larger than the area overhangs it on both sides. On an area of 1920 by 1056 at (0, 24),
// a window of 421 by 332 goes to left 1499 / 2 = 749 and top 24 + 724 / 2 = 386.
QPoint CenteredInWorkArea(const QRect& workArea, const QSize& windowSize) {
  return {workArea.left() + (workArea.width() - windowSize.width()) / 2,
          workArea.top() + (workArea.height() - windowSize.height()) / 2};
}

// A missing port counts as the scheme's usual one, so an https address without a port matches the
// same host with port 443. Invalid addresses match nothing, not even each other.
bool SameOrigin(const QUrl& a, const QUrl& b) {
  return a.isValid() && b.isValid() && a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

QString UpdateOfferText(int version) {
  if (version < 0) return QString::fromStdString(foundation::GetLangStr(18));
  return QString::fromStdString(foundation::GetLangStr(17)).replace("%s", QString::number(version));
}

// The empty result for an optional update is what makes SetRequiredText hide the line.
QString MandatoryUpdateText(const engine::TUpdaterUserInfo& info) {
  if (!info.mandatory) return {};
  return QString::fromStdString(foundation::GetLangStr(info.declineEnds ? 21 : 22));
}

QString UpdateRefusedText(engine::TUpdateRefusal why) {
  return QString::fromStdString(foundation::GetLangStr(why == engine::TUpdateRefusal::kUnsafe ? 20 : 16));
}

void ShowUpdateRefused(engine::TUpdateRefusal why) {
  OpenMessageDialog(UpdateRefusedText(why), mtWarning, MsgButton(mbOK), nullptr);
}

QString UpdateCheckFailedText(const std::string& why) {
  return QString::fromStdString(foundation::GetLangStr(23)).replace("%s", QString::fromStdString(why));
}

void ShowUpdateCheckFailed(const std::string& why) {
  OpenMessageDialog(UpdateCheckFailedText(why), mtWarning, MsgButton(mbOK), nullptr);
}

// ---- The page ------------------------------------------------------------------------

TUpdatePageBrowser::TUpdatePageBrowser(QWidget* parent) : QTextBrowser(parent) {
  // Qt would otherwise follow a clicked link inside this widget and replace the update page; with
  // both switched off a click only emits anchorClicked.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  // Links work; the text is not for selecting.
  setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // The page's links open in the desktop's browser, web pages only.
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) {
    const std::string address = url.toString().toStdString();
    if (foundation::IsWebPageAddress(address)) foundation::DesktopOpener().Open(address);
  });
}

TUpdatePageBrowser::~TUpdatePageBrowser() = default;

std::unique_ptr<foundation::THttpTransfer> TUpdatePageBrowser::Get(const QUrl& url, qint64 limit) {
  foundation::THttpRequest request;
  request.url = url.toString(QUrl::FullyEncoded).toStdString();
  request.agent = QApplication::applicationDisplayName().toStdString();
  request.redirects = foundation::THttpRedirects::kSameOrigin;
  request.transferTimeoutMs = kTransferTimeoutMs;
  request.maxBytes = limit;
  return foundation::HttpStart(request);
}

// Drops the state of the page before, then starts the transfer; the result arrives later through
// PageFinished. For a refused address the signal comes at once, before this returns, so whoever
// listens has to be ready before the call. m_loaded is false until the new page is in, which keeps
// loadResource from fetching for a half-changed document.
void TUpdatePageBrowser::LoadPage(const QUrl& url) {
  m_pageReply.reset();
  m_resources.clear();
  m_page = QUrl();
  m_loaded = false;
  m_requested.clear();
  document()->clear();
  clear();
  if (url.scheme().compare("https", Qt::CaseInsensitive) != 0 || url.host().isEmpty()) {
    Log("The update page " + url.toString().toStdString() + " is not an https address; not shown",
        foundation::TLogSystem::kWarning);
    emit PageFinished(false);
    return;
  }
  m_pageReply = Get(url, kMaxPageBytes);
  // Moving the transfer out first leaves m_pageReply empty, so a listener of PageFinished can call
  // LoadPage again without destroying the transfer whose callback is running.
  m_pageReply->onFinished = [this] {
    // Freed after this call: the callback runs inside the transfer.
    const std::unique_ptr<foundation::THttpTransfer> reply = std::move(m_pageReply);
    const int status = reply->Status();
    // Integer division keeps the whole 2xx range: 204 passes, 304 and 404 do not. With no error
    // text from the transfer, the log names the status.
    if (reply->Error() != foundation::THttpError::kNone || reply->TooLarge() || status / 100 != 2) {
      const std::string why = reply->ErrorText().empty() ? "HTTP status " + std::to_string(status) : reply->ErrorText();
      Log("The update page did not load: " + why, foundation::TLogSystem::kWarning);
      emit PageFinished(false);
      return;
    }
    const QByteArray& bytes = reply->Body();
    QStringDecoder decoder(QStringConverter::encodingForHtml(bytes).value_or(QStringConverter::Utf8));
    const QString html = decoder(bytes);
    // The address after redirects, not the one asked for: relative names and the origin test in
    // loadResource go by it. It and m_loaded are set before setHtml, because parsing and laying
    // out the page already calls loadResource, which would refuse its images otherwise.
    m_page = QUrl(QString::fromStdString(reply->FinalUrl()), QUrl::StrictMode);
    document()->setBaseUrl(m_page);
    m_loaded = true;
    setHtml(html);
    emit PageFinished(true);
  };
}

// Called by the document when it meets an image or a style sheet. It answers with nothing and
// starts a transfer instead; when that ends well, the data goes into the document under the same
// type and name, and a new layout finds it there.
QVariant TUpdatePageBrowser::loadResource(int type, const QUrl& name) {
  // Images and style sheets of the page's own origin; nothing else, and
  // never a local file.
  if (!m_loaded || (type != QTextDocument::ImageResource && type != QTextDocument::StyleSheetResource)) return {};
  const QUrl url = m_page.resolved(name);
  if (url.scheme() != "https" || !SameOrigin(url, m_page)) return {};
  // The document may ask again for what it still lacks, so an address is fetched once per page,
  // whether that worked or not. The count covers finished requests too: after 32 different
  // addresses nothing more is fetched until LoadPage clears the set.
  if (m_requested.contains(url) || m_requested.size() >= kMaxResources) return {};
  m_requested.insert(url);
  m_resources.push_back(Get(url, kMaxResourceBytes));
  foundation::THttpTransfer* transfer = m_resources.back().get();
  transfer->onFinished = [this, transfer, type, name] {
    std::unique_ptr<foundation::THttpTransfer> reply;
    const auto it =
        std::find_if(m_resources.begin(), m_resources.end(), [transfer](const auto& r) { return r.get() == transfer; });
    if (it == m_resources.end()) return;
    // Freed after this call: the callback runs inside the transfer.
    reply = std::move(*it);
    m_resources.erase(it);
    const int status = reply->Status();
    if (reply->Error() != foundation::THttpError::kNone || reply->TooLarge() || status / 100 != 2) return;
    document()->addResource(type, name, reply->Body());
    // Laid out again, the page takes what has come.
    document()->markContentsDirty(0, document()->characterCount());
    viewport()->update();
  };
  return {};
}

// ---- Information window -----------------------------------------------------------------

TfrmMyUpdaterHtmlUserInfo::TfrmMyUpdaterHtmlUserInfo(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("frmMyUpdaterHtmlUserInfo");
  setWindowTitle(QApplication::applicationDisplayName());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  EmbeddedWB1 = new TUpdatePageBrowser(this);
  EmbeddedWB1->setObjectName("EmbeddedWB1");
  EmbeddedWB1->setFrameShape(QFrame::NoFrame);
  layout->addWidget(EmbeddedWB1, 1);
  PanelBottom = new QWidget(this);
  PanelBottom->setObjectName("PanelBottom");
  PanelBottom->setFixedHeight(kPanelHeight);
  auto* buttons = new QHBoxLayout(PanelBottom);
  buttons->setContentsMargins(8, 8, 8, 8);
  buttons->addStretch(1);
  btnOK = new QPushButton(PanelBottom);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton(PanelBottom);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  // A mandatory update says so before the choice, in the user's words
  // rather than the provider's page.
  lblRequired = new QLabel(this);
  lblRequired->setObjectName("lblRequired");
  lblRequired->setWordWrap(true);
  lblRequired->setTextFormat(Qt::PlainText);
  lblRequired->setContentsMargins(kRequiredMargin, kRequiredMargin, kRequiredMargin, 0);
  QFont bold = lblRequired->font();
  bold.setBold(true);
  lblRequired->setFont(bold);
  lblRequired->hide();
  layout->addWidget(lblRequired);
  layout->addWidget(PanelBottom);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // Without the provider's page the offer is said in words.
  connect(EmbeddedWB1, &TUpdatePageBrowser::PageFinished, this, [this](bool shown) {
    // The words replace the page in the same browser. They are escaped, so a character such as &
    // from the language file shows as itself.
    if (shown || m_offerText.isEmpty()) return;
    EmbeddedWB1->setHtml("<div style='margin: 16px; font-size: large'>" + m_offerText.toHtmlEscaped() + "</div>");
  });
  // Every way the window closes (buttons, close box, Escape) ends here once.
  connect(this, &QDialog::finished, this, [this](int result) {
    // Taken out before the call, so the answer is given once and the callback may call ShowPage
    // with a new one without losing it.
    std::function<void(bool)> closed = std::move(m_closed);
    m_closed = {};
    if (closed) closed(result == QDialog::Accepted);
  });
  resize(kDesignWidth, kDesignHeight);
}

// The width is cut to the work area and kept at 1 or more. Call it before SetContentHeight, which
// measures the wrapped line of a mandatory update at the current width.
void TfrmMyUpdaterHtmlUserInfo::SetContentWidth(int width) {
  const QRect area = WorkAreaOf(this);
  if (!area.isEmpty()) width = std::min(width, area.width());
  resize(std::max(width, 1), height());
  Recenter();
}

void TfrmMyUpdaterHtmlUserInfo::SetRequiredText(const QString& text) {
  lblRequired->setText(text);
  lblRequired->setVisible(!text.isEmpty());
}

void TfrmMyUpdaterHtmlUserInfo::SetContentHeight(int h) {
  int total = h + kPanelHeight;
  // The line of a mandatory update comes beside the page, not out of it.
  if (!lblRequired->isHidden()) total += lblRequired->heightForWidth(width());
  const QRect area = WorkAreaOf(this);
  if (!area.isEmpty()) total = std::min(total, area.height());
  resize(width(), std::max(total, kPanelHeight + 1));
  Recenter();
}

void TfrmMyUpdaterHtmlUserInfo::SetCaptions(const QString& okHtml, const QString& cancelHtml) {
  btnOK->setText(PlainCaption(okHtml));
  btnCancel->setText(PlainCaption(cancelHtml));
}

void TfrmMyUpdaterHtmlUserInfo::Recenter() { CenterOnWorkArea(this); }

void TfrmMyUpdaterHtmlUserInfo::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  CentreNowAndFramed(this);
}

void TfrmMyUpdaterHtmlUserInfo::ShowPage(const QUrl& url, std::function<void(bool)> closed) {
  // The result starts as declined.
  setResult(QDialog::Rejected);
  m_closed = std::move(closed);
  show();
  raise();
  activateWindow();
  // Last, because a refused address emits PageFinished(false) inside this call and the offer text
  // then goes straight into the window.
  EmbeddedWB1->LoadPage(url);
}

// ---- Progress window -----------------------------------------------------------------------

TfrmMyUpdaterProgress::TfrmMyUpdaterProgress(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("frmMyUpdaterProgress");
  setWindowTitle(QApplication::applicationDisplayName());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->setSpacing(6);
  lblDownloadHint = new QLabel(this);
  lblDownloadHint->setObjectName("lblDownloadHint");
  lblDownloadHint->setTextFormat(Qt::RichText);
  lblDownloadHint->setOpenExternalLinks(false);
  lblDownloadHint->setWordWrap(true);
  layout->addWidget(lblDownloadHint);
  Progressbar = new QProgressBar(this);
  Progressbar->setObjectName("Progressbar");
  Progressbar->setRange(0, 100);
  layout->addWidget(Progressbar);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  btnCancel = new QPushButton(this);
  btnCancel->setObjectName("btnCancel");
  row->addWidget(btnCancel);
  layout->addLayout(row);
  connect(btnCancel, &QPushButton::clicked, this, [this] {
    setResult(QDialog::Rejected);
    PostCancel();
  });
  setFixedSize(kClientWidth, kClientHeight);
}

// Cancelling runs from the event loop, not inside the click or the close event, so the handler
// does not run in the middle of either. The number lies in the range Qt leaves to applications,
// from 1000 up, and Qt deletes the event after delivery.
void TfrmMyUpdaterProgress::PostCancel() {
  QCoreApplication::postEvent(this, new QEvent(QEvent::Type(kCancelMessage)));
}

bool TfrmMyUpdaterProgress::event(QEvent* e) {
  if (e->type() == QEvent::Type(kCancelMessage)) {
    if (m_cancel) m_cancel();
    return true;
  }
  return QDialog::event(e);
}

// The caption is read at each show, as the window is kept and the language may have changed since.
void TfrmMyUpdaterProgress::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  std::string caption = foundation::GetLangStr(2);
  btnCancel->setText(caption.empty() ? QStringLiteral("Cancel") : QString::fromStdString(caption));
  CentreNowAndFramed(this);
}

void TfrmMyUpdaterProgress::Recenter() { CenterOnWorkArea(this); }

void TfrmMyUpdaterProgress::closeEvent(QCloseEvent* e) {
  // The close box cancels the download; the window stays until it ends.
  e->ignore();
  PostCancel();
}

// Escape arrives here. Not calling QDialog::reject keeps the window open until CloseProgress hides
// it.
void TfrmMyUpdaterProgress::reject() { PostCancel(); }

// ---- The windows for the update control ----------------------------------------------------

TUpdaterWindowsQt::TUpdaterWindowsQt() = default;

TUpdaterWindowsQt::~TUpdaterWindowsQt() = default;

TfrmMyUpdaterHtmlUserInfo& TUpdaterWindowsQt::UserInfo() {
  if (!m_info) m_info = std::make_unique<TfrmMyUpdaterHtmlUserInfo>();
  return *m_info;
}

// A handler set before the window existed is handed over here; SetCancelHandler covers the other
// order.
TfrmMyUpdaterProgress& TUpdaterWindowsQt::Progress() {
  if (!m_progress) {
    m_progress = std::make_unique<TfrmMyUpdaterProgress>();
    m_progress->SetCancelHandler(m_cancel);
  }
  return *m_progress;
}

void TUpdaterWindowsQt::SetCancelHandler(std::function<void()> handler) {
  m_cancel = std::move(handler);
  if (m_progress) m_progress->SetCancelHandler(m_cancel);
}

// The order matters: the height depends on the width and on whether the required line is set, and
// ShowPage can need the offer text at once.
void TUpdaterWindowsQt::ShowUserInfo(const engine::TUpdaterUserInfo& info, std::function<void(bool)> closed) {
  TfrmMyUpdaterHtmlUserInfo& window = UserInfo();
  window.SetCaptions(QString::fromStdString(info.okCaption), QString::fromStdString(info.cancelCaption));
  window.SetRequiredText(MandatoryUpdateText(info));
  window.SetContentWidth(info.width);
  window.SetContentHeight(info.height);
  window.SetOfferText(UpdateOfferText(info.version));
  window.ShowPage(QUrl(QString::fromStdString(info.url)), std::move(closed));
}

void TUpdaterWindowsQt::ShowProgress(const std::string& hint, int percent) {
  TfrmMyUpdaterProgress& window = Progress();
  window.lblDownloadHint->setText(QString::fromStdString(hint));
  window.Progressbar->setValue(std::clamp(percent, 0, 100));
  if (!window.isVisible()) {
    window.show();
    window.raise();
  }
}

bool TUpdaterWindowsQt::ProgressShowing() const { return m_progress && m_progress->isVisible(); }

// Hidden, not closed: closing would go through closeEvent, which refuses and posts a cancel
// instead.
void TUpdaterWindowsQt::CloseProgress() {
  if (m_progress) m_progress->hide();
}

// Takes the same path as the button, so the handler runs later from the event loop; the window is
// made for this if there is none yet.
void TUpdaterWindowsQt::CancelProgress() { Progress().PostCancel(); }

}  // namespace quorix::ui
