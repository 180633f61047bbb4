#include "quorix/foundation/http_transfer.h"

#include <QObject>
#include <QTimer>
#include <mutex>

#include "platform/library_loader.h"
#include "quorix/foundation/log_system.h"

namespace quorix::foundation {
namespace {

// A request that could not be made: it reports so on a later tick, as a
// transfer that failed would.
class TUnavailableTransfer final : public THttpTransfer {
 public:
  // The zero timer lets the caller set onFinished after Start has returned. With m_scope as its
  // context, destroying the transfer before the tick cancels the report.
  TUnavailableTransfer(std::string why, std::string url) : m_why(std::move(why)), m_url(std::move(url)) {
    QTimer::singleShot(0, &m_scope, [this] {
      m_finished = true;
      // A copy: the callback may free this transfer.
      if (const std::function<void()> done = onFinished) done();
    });
  }
  bool Finished() const override { return m_finished; }
  int Status() const override { return 0; }
  THttpError Error() const override { return THttpError::kUnavailable; }
  std::string ErrorText() const override { return m_why; }
  const QByteArray& Body() const override { return m_body; }
  bool TooLarge() const override { return false; }
  std::string FinalUrl() const override { return m_url; }
  // Nothing is running that could be stopped; the failure is still reported by the timer.
  void Abort() override {}

 private:
  QObject m_scope;
  std::string m_why;
  std::string m_url;
  QByteArray m_body;
  bool m_finished = false;
};

}  // namespace

struct THttpModule::Impl {
  std::string path;
  std::mutex lock;
  bool tried = false;
  std::string error;
  qx::LoadedLibrary library;
  THttpGetFunction get = nullptr;

  THttpGetFunction Open() {
    std::lock_guard<std::mutex> hold(lock);
    if (tried) return get;
    // Set before the attempt, so a failed opening is neither repeated nor logged again.
    tried = true;
    if (!library.open(path, &error)) {
      // The loader's own reason is already in error and is kept behind the prefix.
      error = "the HTTP module cannot be opened: " + error;
    } else if ((get = reinterpret_cast<THttpGetFunction>(library.symbol(kHttpGetSymbol))) == nullptr) {
      error = std::string("the HTTP module ") + path + " lacks " + kHttpGetSymbol;
    }
    if (get == nullptr) ProgramLog().Log(TLogSystem::kError, "Main", "No HTTP requests: " + error);
    return get;
  }
};

THttpModule::THttpModule(std::string path) : m_impl(std::make_unique<Impl>()) { m_impl->path = std::move(path); }
THttpModule::~THttpModule() = default;

std::unique_ptr<THttpTransfer> THttpModule::Start(const THttpRequest& request) {
  // The module creates the transfer with new and the caller owns it from here. Its code lies in
  // the library, which must stay open as long as the transfer exists.
  if (const THttpGetFunction get = m_impl->Open()) return std::unique_ptr<THttpTransfer>(get(request));
  // Reading error without the lock works because Open no longer writes it once tried is set.
  return std::make_unique<TUnavailableTransfer>(m_impl->error, request.url);
}

// Only asks and never opens the module: false before the first request and after a failed opening.
bool THttpModule::Loaded() const {
  std::lock_guard<std::mutex> hold(m_impl->lock);
  return m_impl->get != nullptr;
}

namespace {
THttpModule& ProgramHttpModule() {
  // Never closed: transfers and Qt Network's own state may outlive any
  // owner, up to the program's end.
  static THttpModule* const module = new THttpModule(qx::libraryPath(kHttpModule));
  return *module;
}
}  // namespace

std::unique_ptr<THttpTransfer> HttpStart(const THttpRequest& request) { return ProgramHttpModule().Start(request); }

// Most causes carry errorText in brackets when there is one: kTimeout with "slow" gives "timed
// out: the server sent nothing for too long (slow)". kAborted leaves it out, and kOther uses it
// alone.
std::string HttpFailureText(THttpError error, int status, const std::string& errorText) {
  const auto with = [&errorText](const std::string& cause) {
    return errorText.empty() ? cause : cause + " (" + errorText + ")";
  };
  switch (error) {
    // A transfer without an error can still have an error status; 404 gives "HTTP status 404",
    // while 200 gives an empty text.
    case THttpError::kNone: return status >= 400 ? "HTTP status " + std::to_string(status) : std::string();
    case THttpError::kHostNotFound: return with("the server's name was not found");
    case THttpError::kConnectionRefused: return with("the connection was refused");
    case THttpError::kRemoteClosed: return with("the server closed the connection");
    case THttpError::kTimeout: return with("timed out: the server sent nothing for too long");
    case THttpError::kAborted: return "stopped, or it took too long";
    case THttpError::kTooLarge: return with("the reply is too large");
    case THttpError::kHttpStatus:
      return with(status > 0 ? "HTTP status " + std::to_string(status) : std::string("an HTTP error status"));
    case THttpError::kUnavailable: return with("the program's HTTP module is missing");
    case THttpError::kCertificate: return "the server's certificate is not trusted: " + errorText;
    case THttpError::kOther: break;
  }
  return errorText.empty() ? std::string("the transfer failed") : errorText;
}

std::string HttpFailureText(const THttpTransfer& transfer) {
  return HttpFailureText(transfer.Error(), transfer.Status(), transfer.ErrorText());
}

bool HttpModuleLoaded() { return ProgramHttpModule().Loaded(); }

}  // namespace quorix::foundation
