#include "quorix/ui/register_wizard_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/library_loader.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/web_fetcher.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/ui_text.h"
#include "quorix/ui/wizard_browser.h"

// Qt's setter of the context every shared GL context shares with; exported by
// QtGui and declared by its own users (QtWebEngine does the same).
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
QT_END_NAMESPACE

namespace quorix::ui {

namespace {

namespace fd = quorix::foundation;
using engine::TWizardNavigation;

void Log(const std::string& text, uint8_t level = fd::TLogSystem::kMessage) { fd::ProgramLog().Log(level, "RW", text); }

class TfrmRegisterWizard : public QDialog, public engine::TRegisterWizardWindow {
 public:
  TfrmRegisterWizard(TRegisterWizardOptions options, TMakeWizardBrowser makeBrowser)
      : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint),
        m_options(options),
        m_makeBrowser(makeBrowser) {
    setObjectName("frmRegisterWizard");
    setAttribute(Qt::WA_DeleteOnClose, false);
    setWindowTitle(QApplication::applicationDisplayName());
    // Context menus only when the program runs with "log".
    m_browser.reset(
        m_makeBrowser(this, QApplication::applicationDisplayName(), m_options.logOption,
                      TWizardBrowserHooks{
                          .decide = [this](const QUrl& url, bool mainFrame) { return BeforeNavigate(url, mainFrame); },
                          .loadFinished = [this](bool ok) { DocumentComplete(ok); },
                      }));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_browser->Widget());
  }
  ~TfrmRegisterWizard() override {
    m_fetcher.Cancel();
    m_browser.reset();
  }

  void Execute(const std::vector<std::string>& urls, Done done) override {
    m_done = std::move(done);
    m_fetcher.Urls() = urls;
    m_fetcher.SetTimeoutMs(m_options.fetchTimeoutMs);
    m_fetcher.SetAgent(QApplication::applicationDisplayName().toStdString());
    m_fetcher.onSucceeded = [this](fd::TWebFetcher& f) { ConfigLoaded(f.Reply()); };
    m_fetcher.onFailed = [this](fd::TWebFetcher&) {
      Log("No wizard configuration answered", fd::TLogSystem::kWarning);
      Finish(false);
    };
    if (!m_fetcher.Fetch()) Finish(false);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // The caption button: cancel, nothing is written.
    QDialog::closeEvent(event);
    Finish(false);
  }
  void reject() override {
    hide();
    Finish(false);
  }

 private:
  void ConfigLoaded(const std::string& xml) {
    Log("WizardConfig:\r\n" + xml);
    const engine::TWizardConfig config = engine::ParseWizardConfig(xml);
    if (config.parseError) Log("ERROR LOADING WIZARDCONFIG", fd::TLogSystem::kError);
    if (config.startUrl.empty()) {
      Finish(false);
      return;
    }
    // The provider's pages and nothing else: no local files, no scripts.
    if (!fd::IsWebPageAddress(config.startUrl)) {
      Log("Start address refused: not an http or https address", fd::TLogSystem::kWarning);
      Finish(false);
      return;
    }
    m_startUrl = config.startUrl;
    // Never larger than the screen: the browser's buffers grow with the
    // window, and a provider's layout must not take the program down.
    QScreen* screen = QApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect();
    const engine::TWizardSize size = engine::FitWizardLayout(config, area.width(), area.height());
    if (size.width != config.width || size.height != config.height)
      Log("Layout " + std::to_string(config.width) + "x" + std::to_string(config.height) +
              " cut to the screen: " + std::to_string(size.width) + "x" + std::to_string(size.height),
          fd::TLogSystem::kWarning);
    setFixedSize(size.width, size.height);
    if (screen != nullptr) move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
    Log("Navigate to: \"" + fd::UrlForLog(m_startUrl) + "\"");
    m_browser->SetUrl(QUrl(QString::fromStdString(m_startUrl)));
    show();
    raise();
    activateWindow();
  }

  bool BeforeNavigate(const QUrl& url, bool mainFrame) {
    const std::string target = url.toString().toStdString();
    if (m_options.logOption) setWindowTitle(url.toString());
    std::string external;
    switch (engine::ClassifyWizardNavigation(target, &external)) {
      case TWizardNavigation::Terminate:
        // Closed from the event loop, not inside the browser's callback.
        QTimer::singleShot(0, this, [this] { CloseWizard(); });
        return false;
      case TWizardNavigation::External:
        Log("Opening outside the wizard: \"" + fd::UrlForLog(external) + "\"");
        fd::DesktopOpener().Open(external);
        return false;
      case TWizardNavigation::RefusedExternal:
        Log("Not opened: no http or https address after ##ext##", fd::TLogSystem::kWarning);
        return false;
      case TWizardNavigation::Normal: break;
    }
    (void)mainFrame;
    return true;
  }

  void DocumentComplete(bool ok) {
    if (ok) ReadPage(nullptr);
  }

  // Takes the result block of the page shown, if it has one from the start
  // page's origin; then runs then().
  void ReadPage(std::function<void()> then) {
    if (!m_browser) {
      if (then) then();
      return;
    }
    const QUrl pageUrl = m_browser->Url();
    QPointer<TfrmRegisterWizard> self(this);
    m_browser->ToHtml([self, pageUrl, then](const QString& html) {
      if (!self) return;
      self->TakeBlock(pageUrl, html.toStdString());
      if (then) then();
    });
  }

  void TakeBlock(const QUrl& pageUrl, const std::string& html) {
    const std::string result = engine::ExtractWizardResult(html);
    if (result.empty()) return;
    // Only the provider's own pages may hand over an account.
    if (!engine::WizardResultOriginAllowed(m_startUrl, pageUrl.toString().toStdString(), m_options.allowHttpOrigin)) {
      Log("Result block of \"" + fd::UrlForLog(pageUrl.toString().toStdString()) +
              "\" ignored: not the start page's origin over https",
          fd::TLogSystem::kWarning);
      return;
    }
    m_result = result;
    m_success = engine::WizardResultSuccess(result);
  }

  // A page asked to close: the page shown is read once more (its block may
  // not have been read yet), then the wizard ends.
  void CloseWizard() {
    if (m_closing) return;
    m_closing = true;
    ReadPage([this] {
      hide();
      Finish(m_success && !m_result.empty());
    });
  }

  // Reports once, on a later tick: the owner frees the window in it.
  void Finish(bool ok) {
    if (!m_done) return;
    Done done = std::move(m_done);
    m_done = nullptr;
    std::string result = ok ? m_result : std::string();
    QTimer::singleShot(0, QCoreApplication::instance(), [done, ok, result] { done(ok, result); });
  }

  TRegisterWizardOptions m_options;
  TMakeWizardBrowser m_makeBrowser;
  std::unique_ptr<TWizardBrowser> m_browser;
  fd::TWebFetcher m_fetcher;
  std::string m_startUrl;
  std::string m_result;
  bool m_success = false;
  bool m_closing = false;
  Done m_done;
};

// QtWebEngine draws in GL contexts shared with one the application holds.
// Qt makes that one at the start when asked to, and then the GL driver
// (Mesa's software one alone is about 50 MB resident) sits in every phone,
// also in the many that never show the wizard. It is made here instead, as
// the engine's own start would, before the engine's library loads and looks
// for it; none of the phone's own windows draws with GL, so none made before
// has to share it. Without GL the browser draws in software.
void ShareGraphicsForTheBrowser() {
  if (QOpenGLContext::globalShareContext() != nullptr) return;
  const QCoreApplication* app = QCoreApplication::instance();
  if (qobject_cast<const QGuiApplication*>(app) == nullptr || QThread::currentThread() != app->thread()) return;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  auto context = std::make_unique<QOpenGLContext>();
  context->setFormat(QSurfaceFormat::defaultFormat());
  if (!context->create()) {
    Log("No GL context for the register wizard's browser; it draws in software", fd::TLogSystem::kWarning);
    return;
  }
  qt_gl_set_global_share_context(context.release());
  // Post routines run last added first: after the engine's own clean-up.
  qAddPostRoutine([] {
    QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    qt_gl_set_global_share_context(nullptr);
    delete shared;
  });
}

}  // namespace

TMakeWizardBrowser LoadWizardBrowserMaker(const std::string& modulePath) {
  // Loaded once and kept: windows made from it outlive any one wizard.
  static std::mutex lock;
  static std::map<std::string, TMakeWizardBrowser> makers;
  static std::vector<std::unique_ptr<qx::LoadedLibrary>> modules;
  const std::string path = modulePath.empty() ? qx::libraryPath(kWizardBrowserModule) : modulePath;
  std::lock_guard<std::mutex> hold(lock);
  if (const auto it = makers.find(path); it != makers.end()) return it->second;
  TMakeWizardBrowser& maker = makers[path];
  auto module = std::make_unique<qx::LoadedLibrary>();
  std::string error;
  std::error_code missing;
  if (std::filesystem::exists(path, missing)) ShareGraphicsForTheBrowser();
  if (!module->open(path, &error)) {
    Log("No browser for the register wizard: " + error, fd::TLogSystem::kWarning);
    return nullptr;
  }
  maker = reinterpret_cast<TMakeWizardBrowser>(module->symbol(kWizardBrowserMaker));
  modules.push_back(std::move(module));
  if (maker == nullptr)
    Log(std::string("No browser for the register wizard: ") + kWizardBrowserModule + " lacks " + kWizardBrowserMaker,
        fd::TLogSystem::kWarning);
  return maker;
}

bool RegisterWizardAvailable() { return LoadWizardBrowserMaker() != nullptr; }

namespace {

// Where the browser's module is not installed (it comes in a package of its
// own) the user is told so where the wizard would show, without a nested
// loop, and the wizard ends without a result.
class TWizardUnavailable final : public engine::TRegisterWizardWindow {
 public:
  void Execute(const std::vector<std::string>&, Done done) override {
    QString text = LangText("Errors", "strWizardUnavailable");
    if (text.isEmpty())
      text = "Your provider's set-up pages cannot be shown here: they need the package quorix-webwizard.";
    Log("Wizard - the browser's module is not installed; the user is told");
    TMessageForm* box = BuildMessageDialog(text, mtInformation, MsgButton(mbOK), false, QString(), false, nullptr);
    box->setObjectName("frmRegisterWizardUnavailable");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Not owned by us: the message stays until the user closes it.
    box->show();
    QTimer::singleShot(0, QCoreApplication::instance(), [done = std::move(done)] { done(false, std::string()); });
  }
};

}  // namespace

engine::TRegisterWizardMaker MakeRegisterWizardMaker(TRegisterWizardOptions options) {
  // The browser's module loads when a wizard runs, not when the program starts.
  return [options]() -> std::unique_ptr<engine::TRegisterWizardWindow> {
    const TMakeWizardBrowser makeBrowser = LoadWizardBrowserMaker(options.browserModule);
    if (makeBrowser == nullptr) return std::make_unique<TWizardUnavailable>();
    return std::make_unique<TfrmRegisterWizard>(options, makeBrowser);
  };
}

}  // namespace quorix::ui
