#pragma once
// The register wizard's embedded browser behind a small interface. The
// browser (QtWebEngine) lives in a module of its own, libquorix_webwizard.so
// beside the program's libraries: it is large, and the program loads it only
// when a wizard runs, not at every start.
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace quorix::ui {

struct TWizardBrowserHooks {
  // Asked before every navigation; false refuses it.
  std::function<bool(const QUrl& url, bool mainFrame)> decide;
  std::function<void(bool ok)> loadFinished;
};

class TWizardBrowser {
 public:
  virtual ~TWizardBrowser() = default;
  // The view, a child of the parent it was made with.
  virtual QWidget* Widget() = 0;
  virtual void SetUrl(const QUrl& url) = 0;
  // The page shown.
  virtual QUrl Url() const = 0;
  // The page's HTML, later, on the program's thread.
  virtual void ToHtml(std::function<void(const QString& html)> done) = 0;
};

// The module's one export: a browser with its own off-the-record profile
// (no cookies or cache kept), pages that open no windows, context menus
// only when asked for.
using TMakeWizardBrowser = TWizardBrowser* (*)(QWidget* parent, const QString& userAgent, bool contextMenus,
                                               TWizardBrowserHooks hooks);
inline constexpr const char* kWizardBrowserModule = "libquorix_webwizard.so";
inline constexpr const char* kWizardBrowserMaker = "quorix_make_wizard_browser";

// The module's maker, loaded on first use and kept; null (the reason in the
// log once) when the module is not there or does not load. An empty path
// is the installed module.
TMakeWizardBrowser LoadWizardBrowserMaker(const std::string& modulePath = std::string());

}  // namespace quorix::ui
