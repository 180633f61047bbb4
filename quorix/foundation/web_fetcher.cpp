/*
 * Runs HTTP GETs without blocking the caller: a single request, or a list of addresses tried in
 * order until one gives a status below 400 without a transfer error. The list runner builds a new
 * single-request object for each address and moves on when that object reports its end. Results
 * pass through queued calls, so callbacks arrive from the event loop after the starting call has
 * returned. Both classes count generations: starting or cancelling raises the number, and a queued
 * step that carries an older one does nothing. Configure a fetch before starting it, and read its
 * result once its callback has run.
 */
#include "quorix/foundation/web_fetcher.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <cstring>

#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/log_system.h"

namespace quorix::foundation {

// The status outranks the transfer error: a 503 whose connection then broke is fsHttpError, while
// a time-out after a 200 is fsConnectionLost.
TFetchState FetchStateOf(THttpError error, int httpStatus) {
  if (error == THttpError::kNone && httpStatus < 400) return fsSuccess;
  if (httpStatus >= 400) return fsHttpError;
  switch (error) {
    case THttpError::kConnectionRefused:
    case THttpError::kHostNotFound: return fsHostUnreachable;
    case THttpError::kRemoteClosed:
    case THttpError::kTimeout:
    case THttpError::kAborted: return fsConnectionLost;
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
  // Reached only for a value outside the enumerators, which the uint8_t base type can hold.
  return "UNKNOWN ERROR";
}

namespace {
void Wipe(std::string& s) {
  // explicit_bzero is used because a plain memset before clear() could be optimised away.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}
}  // namespace

struct TAutoProvConfigFetcher::Impl {
  std::string url, user, password, agent = "Quorix";
  int timeoutMs = kDefaultFetchTimeoutMs;
  int64_t maxBytes = kDefaultFetchMaxBytes;
  // Receives the queued completion calls; Qt discards those still pending when it is destroyed
  // with Impl.
  QObject context;
  std::unique_ptr<THttpTransfer> transfer;
  // A new Start or a Cancel makes the callbacks of older requests stale.
  uint64_t generation = 0;
  bool busy = false;
  TFetchState state = fsSuccess;
  int status = 0;
  std::string body, replyUrl;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  void Drop() {
    // Raising the number also disowns a completion already queued, which releasing the transfer
    // alone would not stop. State and body stay as they are.
    ++generation;
    transfer.reset();
    busy = false;
  }
};

TAutoProvConfigFetcher::TAutoProvConfigFetcher() : m_impl(std::make_unique<Impl>()) {}

TAutoProvConfigFetcher::~TAutoProvConfigFetcher() {
  *m_impl->alive = false;
  m_impl->Drop();
  Wipe(m_impl->password);
}

void TAutoProvConfigFetcher::SetURL(const std::string& url) { m_impl->url = url; }
void TAutoProvConfigFetcher::SetUsername(const std::string& user) { m_impl->user = user; }
void TAutoProvConfigFetcher::SetPassword(const std::string& password) {
  // Wiped before the assignment, which may move the string to a new buffer and release the old one
  // with the password still in it.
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
  // The state reads fsSuccess while the request runs, so it tells nothing until onDone; IsBusy
  // tells the two apart.
  d.state = fsSuccess;
  d.status = 0;
  d.body.clear();
  d.replyUrl.clear();
  d.busy = true;
  // Taken after Drop has raised it, so this number belongs to the new request alone.
  const uint64_t generation = d.generation;
  std::weak_ptr<bool> alive = d.alive;
  // Reports on a later tick, so a caller never sees its own callback run
  // inside Start.
  const auto finish = [this, alive, generation](TFetchState state, int status, std::string body, std::string replyUrl) {
    QMetaObject::invokeMethod(
        &m_impl->context,
        [this, alive, generation, state, status, body = std::move(body), replyUrl = std::move(replyUrl)]() mutable {
          // The expiry test comes first, because m_impl may be read only while this object exists.
          if (alive.expired() || m_impl->generation != generation) return;
          m_impl->state = state;
          // Kept for HTTP errors only: a 404 is stored as 404, a successful 200 as 0.
          m_impl->status = state == fsHttpError ? status : 0;
          m_impl->body = state == fsSuccess ? std::move(body) : std::string();
          m_impl->replyUrl = state == fsSuccess ? std::move(replyUrl) : std::string();
          m_impl->busy = false;
          // Released here and not in onFinished, which is still running as the transfer's own
          // callback. With busy already cleared, onDone may call Start again.
          m_impl->transfer.reset();
          // A copy: the callback may free this fetcher.
          if (const std::function<void()> done = onDone) done();
        },
        Qt::QueuedConnection);
  };

  const QUrl target(QString::fromStdString(d.url), QUrl::StrictMode);
  const QString scheme = target.scheme().toLower();
  // A refused address ends like any other failure, through the queued call, so Start has one way
  // of reporting and busy stays set until then.
  if (!target.isValid() || (scheme != "http" && scheme != "https") || target.host().isEmpty()) {
    finish(fsUnknownError, 0, {}, {});
    return;
  }
  // Nothing of an earlier request carries over: every transfer has its own
  // connection and asks for the credentials afresh.
  THttpRequest request;
  request.url = d.url;
  request.agent = d.agent;
  request.transferTimeoutMs = d.timeoutMs;
  // The transfer time-out counts only idle time: a server that trickles
  // bytes is stopped by the deadline.
  request.deadlineMs = d.timeoutMs + 1000;
  request.maxBytes = d.maxBytes;
  request.credentials.user = d.user;
  request.credentials.password = d.password;
  d.transfer = HttpStart(request);
  Wipe(request.credentials.password);
  THttpTransfer* transfer = d.transfer.get();
  transfer->onFinished = [this, transfer, generation, finish] {
    Impl& i = *m_impl;
    if (i.generation != generation) return;
    const int status = transfer->Status();
    TFetchState state = FetchStateOf(transfer->Error(), status);
    if (transfer->TooLarge()) {
      ProgramLog().Log(
          TLogSystem::kWarning, "Main",
          "HTTP reply from " + UrlForLog(i.url) + " passes " + std::to_string(i.maxBytes) + " bytes; dropped");
      // Set after FetchStateOf so that the size limit decides, whatever error or status the
      // stopped transfer shows; the partial body is then left out below.
      state = fsUnknownError;
    }
    std::string body = state == fsSuccess ? transfer->Body().toStdString() : std::string();
    finish(state, status, std::move(body), transfer->FinalUrl());
  };
}

// ---- TWebFetcher ----

TWebFetcher::TWebFetcher() = default;

TWebFetcher::~TWebFetcher() {
  *m_alive = false;
  // Drops the running request while the other members still exist, since its onDone calls Ended on
  // this object.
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
  // Stops a step to the next address that is already queued; the fetcher's own Cancel covers a
  // request in flight. Neither onSucceeded nor onFailed follows.
  ++m_generation;
  if (m_fetcher) m_fetcher->Cancel();
  m_busy = false;
}

// Needs m_index inside m_urls. Fetch refuses an empty list and Ended checks the next index a tick
// ahead, so the list must not shrink while a fetch runs.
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

// Runs inside the current fetcher's onDone. With three addresses, a failure at index 0 leads to
// index 1; a failure at index 2 finds 2 + 1 < 3 false and ends in onFailed.
void TWebFetcher::Ended() {
  if (m_fetcher->ResultState() == fsSuccess) {
    m_reply = m_fetcher->Reply();
    m_succeeded = true;
    m_busy = false;
    // Busy is cleared before the handler runs, because Fetch refuses while it is set. Nothing here
    // touches the object after the handler returns.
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
      // The timer is not tied to this object, so expiry is tested before any member. The
      // generation matters after a Cancel followed by a new Fetch, when m_busy is true again but
      // this step belongs to the old run.
      if (!alive.expired() && m_busy && m_generation == generation) Next();
    });
    return;
  }
  m_busy = false;
  if (const auto done = onFailed) done(*this);
}

}  // namespace quorix::foundation
