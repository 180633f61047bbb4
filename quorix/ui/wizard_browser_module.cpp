// libquorix_webwizard.so: the register wizard's browser on QtWebEngine. It
// uses nothing of the program but the interface in wizard_browser.h, so it
// links Qt alone.
#include <QPointer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include "quorix/ui/wizard_browser.h"

namespace quorix::ui {
namespace {

// The page decides nothing itself: every navigation is asked first.
class TWizardPage : public QWebEnginePage {
 public:
  TWizardPage(QWebEngineProfile* profile, QObject* parent, std::function<bool(const QUrl&, bool)> decide)
      : QWebEnginePage(profile, parent), m_decide(std::move(decide)) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    return !m_decide || m_decide(url, isMainFrame);
  }
  // Pages open no windows of their own.
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

 private:
  std::function<bool(const QUrl&, bool)> m_decide;
};

class TWebEngineBrowser final : public TWizardBrowser {
 public:
  TWebEngineBrowser(QWidget* parent, const QString& userAgent, bool contextMenus, TWizardBrowserHooks hooks)
      : m_hooks(std::move(hooks)) {
    // Off the record: the provider's pages leave no cookies or cache behind.
    m_profile = new QWebEngineProfile();
    m_profile->setHttpUserAgent(userAgent);
    m_profile->setHttpCacheType(QWebEngineProfile::NoCache);
    m_view = new QWebEngineView(parent);
    m_view->setObjectName("EmbeddedWB1");
    m_page = new TWizardPage(m_profile, m_view, m_hooks.decide);
    m_view->setPage(m_page);
    QWebEngineSettings* s = m_page->settings();
    s->setAttribute(QWebEngineSettings::AutoLoadImages, true);
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    m_view->setContextMenuPolicy(contextMenus ? Qt::DefaultContextMenu : Qt::NoContextMenu);
    QObject::connect(m_page, &QWebEnginePage::loadFinished, m_view, [this](bool ok) {
      if (m_hooks.loadFinished) m_hooks.loadFinished(ok);
    });
  }
  ~TWebEngineBrowser() override {
    // The page goes before its profile, the view with the page.
    delete m_page.data();
    delete m_view.data();
    delete m_profile;
  }
  QWidget* Widget() override { return m_view; }
  void SetUrl(const QUrl& url) override { m_view->setUrl(url); }
  QUrl Url() const override { return m_page->url(); }
  void ToHtml(std::function<void(const QString&)> done) override { m_page->toHtml(std::move(done)); }

 private:
  TWizardBrowserHooks m_hooks;
  QWebEngineProfile* m_profile = nullptr;
  QPointer<QWebEngineView> m_view;
  QPointer<TWizardPage> m_page;
};

}  // namespace
}  // namespace quorix::ui

extern "C" __attribute__((visibility("default"))) quorix::ui::TWizardBrowser* quorix_make_wizard_browser(
    QWidget* parent, const QString& userAgent, bool contextMenus, quorix::ui::TWizardBrowserHooks hooks) {
  return new quorix::ui::TWebEngineBrowser(parent, userAgent, contextMenus, std::move(hooks));
}
