#include "quorix/foundation/web_fetcher.h"

#include <QAuthenticator>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <cstring>

#include "quorix/foundation/bounded_reply.h"
#include "quorix/foundation/log_system.h"

namespace quorix::foundation {

TFetchState FetchStateOf(int qtNetworkError, int httpStatus) {
  if (qtNetworkError == QNetworkReply::NoError && httpStatus < 400) return fsSuccess;
  if (httpStatus >= 400) return fsHttpError;
  switch (qtNetworkError) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError: return fsHostUnreachable;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: return fsConnectionLost;
    default: return fsUnknownError;
  }
}

std::string FetchStateText(TFetchState state, int statusCode) {
  switch (state) {
    case fsSuccess: return {};
    case fsUnknownError: return "UNKNOWN ERROR";
    case fsHttpError: return "HTTP-ERROR: " + std::to_string(statusCode);
    case fsConnectionLost: return "CONNECTION LOST";
    case fsHostUnreachable: return "HOST UNREACHABLE";
  }
  return "UNKNOWN ERROR";
}

namespace {
void Wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}
}  // namespace

struct TAutoProvConfigFetcher::Impl {
  std::string url, user, password, agent = "Quorix";
  int timeoutMs = kDefaultFetchTimeoutMs;
  int64_t maxBytes = kDefaultFetchMaxBytes;
  TBoundedBody received;
  QObject context;
  QNetworkAccessManager manager;
  QPointer<QNetworkReply> reply;
  QTimer guard;
  // A new Start or a Cancel makes the callbacks of older requests stale.
  uint64_t generation = 0;
  bool busy = false;
  TFetchState state = fsSuccess;
  int status = 0;
  std::string body, replyUrl;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Drop() {
    ++generation;
    guard.stop();
    if (reply) {
      QNetworkReply* r = reply;
      reply = nullptr;
      QObject::disconnect(r, nullptr, &context, nullptr);
      r->abort();
      r->deleteLater();
    }
    busy = false;
  }
};

TAutoProvConfigFetcher::TAutoProvConfigFetcher() : m_impl(std::make_unique<Impl>()) {
  m_impl->guard.setSingleShot(true);
  QObject::connect(&m_impl->manager, &QNetworkAccessManager::authenticationRequired, &m_impl->context,
                   [impl = m_impl.get()](QNetworkReply* r, QAuthenticator* auth) {
                     // Once per request: wrong credentials must not loop.
                     if (r->property("qxAsked").toBool() || impl->user.empty()) return;
                     r->setProperty("qxAsked", true);
                     auth->setUser(QString::fromStdString(impl->user));
                     auth->setPassword(QString::fromStdString(impl->password));
                   });
}

TAutoProvConfigFetcher::~TAutoProvConfigFetcher() {
  *m_impl->alive = false;
  m_impl->Drop();
  Wipe(m_impl->password);
}

void TAutoProvConfigFetcher::SetURL(const std::string& url) { m_impl->url = url; }
void TAutoProvConfigFetcher::SetUsername(const std::string& user) { m_impl->user = user; }
void TAutoProvConfigFetcher::SetPassword(const std::string& password) {
  Wipe(m_impl->password);
  m_impl->password = password;
}
void TAutoProvConfigFetcher::SetAgent(const std::string& agent) { m_impl->agent = agent; }
void TAutoProvConfigFetcher::SetMaxReplyBytes(int64_t bytes) {
  m_impl->maxBytes = bytes > 0 ? bytes : kDefaultFetchMaxBytes;
}
void TAutoProvConfigFetcher::SetTimeoutMs(int ms) { m_impl->timeoutMs = ms > 0 ? ms : kDefaultFetchTimeoutMs; }
bool TAutoProvConfigFetcher::IsBusy() const { return m_impl->busy; }
void TAutoProvConfigFetcher::Cancel() { m_impl->Drop(); }
TFetchState TAutoProvConfigFetcher::ResultState() const { return m_impl->state; }
int TAutoProvConfigFetcher::StatusCode() const { return m_impl->status; }
const std::string& TAutoProvConfigFetcher::Reply() const { return m_impl->body; }
const std::string& TAutoProvConfigFetcher::ReplyUrl() const { return m_impl->replyUrl; }

void TAutoProvConfigFetcher::Start() {
  Impl& d = *m_impl;
  d.Drop();
  d.state = fsSuccess;
  d.status = 0;
  d.body.clear();
  d.replyUrl.clear();
  d.busy = true;
  const uint64_t generation = d.generation;
  std::weak_ptr<bool> alive = d.alive;
  // Reports on a later tick, so a caller never sees its own callback run
  // inside Start.
  const auto finish = [this, alive, generation](TFetchState state, int status, std::string body, std::string replyUrl) {
    QMetaObject::invokeMethod(
        &m_impl->context,
        [this, alive, generation, state, status, body = std::move(body), replyUrl = std::move(replyUrl)]() mutable {
          if (alive.expired() || m_impl->generation != generation) return;
          m_impl->state = state;
          m_impl->status = state == fsHttpError ? status : 0;
          m_impl->body = state == fsSuccess ? std::move(body) : std::string();
          m_impl->replyUrl = state == fsSuccess ? std::move(replyUrl) : std::string();
          m_impl->busy = false;
          // A copy: the callback may free this fetcher.
          if (const std::function<void()> done = onDone) done();
        },
        Qt::QueuedConnection);
  };

  const QUrl target(QString::fromStdString(d.url), QUrl::StrictMode);
  const QString scheme = target.scheme().toLower();
  if (!target.isValid() || (scheme != "http" && scheme != "https") || target.host().isEmpty()) {
    finish(fsUnknownError, 0, {}, {});
    return;
  }
  // Nothing of an earlier request carries over: no cached credentials, no
  // connection.
  d.manager.clearAccessCache();
  QNetworkRequest request(target);
  request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(d.agent));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setTransferTimeout(d.timeoutMs);
  QNetworkReply* reply = d.manager.get(request);
  d.reply = reply;
  CollectBounded(reply, d.maxBytes, &d.received, &d.context);
  QObject::connect(reply, &QNetworkReply::finished, &d.context, [this, reply, generation, finish] {
    Impl& i = *m_impl;
    if (i.generation != generation) return;
    i.guard.stop();
    i.reply = nullptr;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    TFetchState state = FetchStateOf(reply->error(), status);
    if (!FinishBounded(reply, i.maxBytes, &i.received)) {
      ProgramLog().Log(
          TLogSystem::kWarning, "Main",
          "HTTP reply from " + UrlForLog(i.url) + " passes " + std::to_string(i.maxBytes) + " bytes; dropped");
      state = fsUnknownError;
    }
    std::string body = state == fsSuccess ? i.received.bytes.toStdString() : std::string();
    i.received.bytes.clear();
    std::string answered = reply->url().toString(QUrl::FullyEncoded).toStdString();
    reply->deleteLater();
    finish(state, status, std::move(body), std::move(answered));
  });
  // The transfer time-out counts only idle time: a server that trickles
  // bytes is stopped here.
  QObject::disconnect(&d.guard, nullptr, nullptr, nullptr);
  QObject::connect(&d.guard, &QTimer::timeout, &d.context, [this, generation] {
    if (m_impl->generation == generation && m_impl->reply) m_impl->reply->abort();
  });
  d.guard.start(d.timeoutMs + 1000);
}

// ---- TWebFetcher ----

TWebFetcher::TWebFetcher() = default;

TWebFetcher::~TWebFetcher() {
  *m_alive = false;
  m_fetcher.reset();
}

bool TWebFetcher::Fetch() {
  if (m_busy || m_urls.empty()) return false;
  ++m_generation;
  m_busy = true;
  m_succeeded = false;
  m_index = 0;
  m_reply.clear();
  Next();
  return true;
}

void TWebFetcher::Cancel() {
  ++m_generation;
  if (m_fetcher) m_fetcher->Cancel();
  m_busy = false;
}

void TWebFetcher::Next() {
  // A new request object for every address: nothing of the last one's
  // connection or credentials carries over.
  m_fetcher = std::make_unique<TAutoProvConfigFetcher>();
  m_fetcher->SetURL(m_urls[m_index]);
  m_fetcher->SetAgent(m_agent);
  m_fetcher->SetTimeoutMs(m_timeoutMs);
  m_fetcher->onDone = [this] { Ended(); };
  m_fetcher->Start();
}

void TWebFetcher::Ended() {
  if (m_fetcher->ResultState() == fsSuccess) {
    m_reply = m_fetcher->Reply();
    m_succeeded = true;
    m_busy = false;
    if (const auto done = onSucceeded) done(*this);
    return;
  }
  m_reply.clear();
  if (m_index + 1 < m_urls.size()) {
    ++m_index;
    // The next request starts from the event loop, not inside the ended
    // one's callback, which still runs on the old request object.
    std::weak_ptr<bool> alive = m_alive;
    QTimer::singleShot(0, [this, alive, generation = m_generation] {
      if (!alive.expired() && m_busy && m_generation == generation) Next();
    });
    return;
  }
  m_busy = false;
  if (const auto done = onFailed) done(*this);
}

}  // namespace quorix::foundation
