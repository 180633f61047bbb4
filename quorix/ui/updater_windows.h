#pragma once
// The update control's two windows: the provider's page that describes an
// update, with OK and Cancel, and the download progress with a cancel
// button. Both stay on top, carry the application title and centre on the
// work area of their screen. The page is shown without scripts, fetched
// over https, with images and style sheets from its own origin only; where
// it is not shown, the window says the offer in words.
#include <QDialog>
#include <QHash>
#include <QPoint>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QTextBrowser>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "quorix/engine/my_updater.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorix::foundation {
class THttpTransfer;
}

namespace quorix::ui {

// Where a window of that size sits centred on the work area (its left and
// top included, so a second screen or a panel is taken into account).
QPoint CenteredInWorkArea(const QRect& workArea, const QSize& windowSize);
// The same scheme, host and port.
bool SameOrigin(const QUrl& a, const QUrl& b);
// The offer in words, in the user's language: an update to that version
// (none below 0) is available.
QString UpdateOfferText(int version);
// Said before the choice of a mandatory update: that it is required, and
// whether declining it ends the program; empty for an optional one.
QString MandatoryUpdateText(const engine::TUpdaterUserInfo& info);
// One line in the user's language, holding nobody up: an archive refused
// (for its signature, or an entry that cannot be installed safely), and an
// asked-for check that reached no update server (with the cause).
QString UpdateRefusedText(engine::TUpdateRefusal why);
void ShowUpdateRefused(engine::TUpdateRefusal why);
QString UpdateCheckFailedText(const std::string& why);
void ShowUpdateCheckFailed(const std::string& why);

// A browser for one remote page: https only, nothing from other origins,
// no local files, links opened by the desktop's browser.
class TUpdatePageBrowser : public QTextBrowser {
  Q_OBJECT

 public:
  static constexpr qint64 kMaxPageBytes = 2 << 20;
  static constexpr qint64 kMaxResourceBytes = 4 << 20;
  static constexpr int kMaxResources = 32;

  explicit TUpdatePageBrowser(QWidget* parent = nullptr);
  ~TUpdatePageBrowser() override;
  // Loads the page; an address that is not https shows nothing.
  void LoadPage(const QUrl& url);
  // The page's final address (after same-origin redirects); empty until it came.
  const QUrl& PageUrl() const { return m_page; }
  bool PageLoaded() const { return m_loaded; }

 signals:
  void PageFinished(bool ok);

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  std::unique_ptr<foundation::THttpTransfer> Get(const QUrl& url, qint64 limit);

  std::unique_ptr<foundation::THttpTransfer> m_pageReply;
  // The page's images and style sheets on their way.
  std::vector<std::unique_ptr<foundation::THttpTransfer>> m_resources;
  QUrl m_page;
  bool m_loaded = false;
  QSet<QUrl> m_requested;
};

class TfrmMyUpdaterHtmlUserInfo : public QDialog {
  Q_OBJECT

 public:
  // Client size at design time.
  static constexpr int kDesignWidth = 421;
  static constexpr int kDesignHeight = 286;
  static constexpr int kPanelHeight = 46;

  explicit TfrmMyUpdaterHtmlUserInfo(QWidget* parent = nullptr);

  TUpdatePageBrowser* EmbeddedWB1 = nullptr;
  QWidget* PanelBottom = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  // That the update is required, and what declining it does; hidden for
  // an optional one.
  QLabel* lblRequired = nullptr;
  static constexpr int kRequiredMargin = 12;

  // Client width := width; client height := height + the button panel.
  // Both re-centre the window.
  void SetContentWidth(int width);
  void SetContentHeight(int height);
  // Captions given as HTML.
  void SetCaptions(const QString& okHtml, const QString& cancelHtml);
  // Set before the content size; empty hides it.
  void SetRequiredText(const QString& text);
  // Shown in place of a page that is not shown (not https, or it did not
  // load); without it such a window stays empty.
  void SetOfferText(const QString& text) { m_offerText = text; }
  // Shows the window in front with the page; closed gets whether OK closed it.
  void ShowPage(const QUrl& url, std::function<void(bool accepted)> closed);
  void Recenter();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  std::function<void(bool)> m_closed;
  QString m_offerText;
};

class TfrmMyUpdaterProgress : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kClientWidth = 382;
  static constexpr int kClientHeight = 111;
  // The window's own message that fires its cancel event.
  static constexpr int kCancelMessage = 1049;

  explicit TfrmMyUpdaterProgress(QWidget* parent = nullptr);

  QLabel* lblDownloadHint = nullptr;
  QProgressBar* Progressbar = nullptr;
  QPushButton* btnCancel = nullptr;

  void SetCancelHandler(std::function<void()> handler) { m_cancel = std::move(handler); }
  // Posts the cancel message to itself.
  void PostCancel();
  void Recenter();

 protected:
  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  std::function<void()> m_cancel;
};

// The windows as the update control sees them; made once, kept for the run.
class TUpdaterWindowsQt final : public engine::TUpdaterWindows {
 public:
  TUpdaterWindowsQt();
  ~TUpdaterWindowsQt() override;

  void SetCancelHandler(std::function<void()> handler) override;
  void ShowUserInfo(const engine::TUpdaterUserInfo& info, std::function<void(bool accepted)> closed) override;
  void ShowProgress(const std::string& hint, int percent) override;
  bool ProgressShowing() const override;
  void CloseProgress() override;
  void CancelProgress() override;

  // The windows, each made when first needed: an idle phone holds neither.
  TfrmMyUpdaterHtmlUserInfo& UserInfo();
  TfrmMyUpdaterProgress& Progress();

 private:
  std::function<void()> m_cancel;
  std::unique_ptr<TfrmMyUpdaterHtmlUserInfo> m_info;
  std::unique_ptr<TfrmMyUpdaterProgress> m_progress;
};

}  // namespace quorix::ui
