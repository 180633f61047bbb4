// libquorix_http.so: the program's HTTP GETs on Qt Network. It uses nothing
// of the program but the interface in http_transfer.h, so it links Qt alone.
#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslError>
#include <QTimer>
#include <QUrl>
#include <limits>
#include <memory>

#include "quorix/foundation/http_transfer.h"

namespace quorix::foundation {
namespace {

// How much of a reply Qt holds unread before it stops reading the socket:
// without it Qt's network thread reads as fast as the server sends, so a
// fast server could queue hundreds of megabytes before a cut is seen.
constexpr qint64 kReadChunk = 256 * 1024;

// What was wrong with the server's certificates, with whom they name as
// their issuer: the words a provider needs to mend its server or its CA.
std::string CertificateText(const QList<QSslError>& errors) {
  QStringList parts;
  for (const QSslError& e : errors) {
    QString part = e.errorString();
    const QSslCertificate certificate = e.certificate();
    if (!certificate.isNull()) {
      const QString issuer = certificate.issuerDisplayName();
      const QString subject = certificate.subjectDisplayName();
      if (!subject.isEmpty()) part += " (certificate of \"" + subject + "\"";
      if (!issuer.isEmpty()) part += (subject.isEmpty() ? " (" : ", ") + QString("issued by \"") + issuer + "\"";
      if (!subject.isEmpty() || !issuer.isEmpty()) part += ")";
    }
    if (!parts.contains(part)) parts << part;
  }
  return parts.join("; ").toStdString();
}

THttpError ErrorOf(QNetworkReply::NetworkError error, int status, bool certificate) {
  if (certificate && error == QNetworkReply::SslHandshakeFailedError) return THttpError::kCertificate;
  switch (error) {
    case QNetworkReply::NoError: return THttpError::kNone;
    case QNetworkReply::HostNotFoundError: return THttpError::kHostNotFound;
    case QNetworkReply::ConnectionRefusedError: return THttpError::kConnectionRefused;
    case QNetworkReply::RemoteHostClosedError: return THttpError::kRemoteClosed;
    case QNetworkReply::TimeoutError: return THttpError::kTimeout;
    case QNetworkReply::OperationCanceledError: return THttpError::kAborted;
    default: return status >= 400 ? THttpError::kHttpStatus : THttpError::kOther;
  }
}

class TQtTransfer final : public THttpTransfer {
 public:
  explicit TQtTransfer(const THttpRequest& r)
      : m_maxBytes(r.maxBytes > 0 ? r.maxBytes : std::numeric_limits<int64_t>::max()) {
    // A manager of its own: nothing of another request (credentials,
    // connections) carries over.
    m_holder = new QObject;
    auto* manager = new QNetworkAccessManager(m_holder);
    manager->setRedirectPolicy(r.redirects == THttpRedirects::kSameOrigin ? QNetworkRequest::SameOriginRedirectPolicy
                                                                          : QNetworkRequest::NoLessSafeRedirectPolicy);
    QNetworkRequest request(QUrl(QString::fromStdString(r.url), QUrl::StrictMode));
    request.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(r.agent));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (r.noCacheHeaders) {
      request.setRawHeader("Cache-Control", "no-cache");
      request.setRawHeader("Pragma", "no-cache");
    }
    if (r.transferTimeoutMs > 0) request.setTransferTimeout(r.transferTimeoutMs);
    const THttpCredentials& c = r.credentials;
    if (!c.user.empty() && c.sendFirst) {
      QByteArray pair = QByteArray::fromStdString(c.user + ":" + c.password);
      request.setRawHeader("Authorization", "Basic " + pair.toBase64());
      pair.fill('\0');
    } else if (!c.user.empty()) {
      // Given once: wrong credentials must not loop.
      QObject::connect(manager, &QNetworkAccessManager::authenticationRequired, m_holder,
                       [this, user = QString::fromStdString(c.user), password = QString::fromStdString(c.password)](
                           QNetworkReply*, QAuthenticator* auth) {
                         if (m_asked) return;
                         m_asked = true;
                         auth->setUser(user);
                         auth->setPassword(password);
                       });
    }
    m_reply = manager->get(request);
    m_reply->setReadBufferSize(kReadChunk);
    QObject::connect(m_reply, &QNetworkReply::requestSent, m_holder, [this] { Dispatch(onSent); });
    QObject::connect(m_reply, &QNetworkReply::metaDataChanged, m_holder, [this] {
      if (m_tooLarge) return;
      const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
      if (length.isValid() && length.toLongLong() > m_maxBytes) Cut();
    });
    QObject::connect(m_reply, &QNetworkReply::readyRead, m_holder, [this] { Read(); });
    QObject::connect(m_reply, &QNetworkReply::downloadProgress, m_holder, [this](qint64 received, qint64 total) {
      if (m_tooLarge) return;
      if (received > m_maxBytes || total > m_maxBytes) {
        Cut();
        return;
      }
      if (onProgress) Dispatch([&] { onProgress(received, total); });
    });
    // Only read: the errors are never ignored, so the handshake fails.
    QObject::connect(m_reply, &QNetworkReply::sslErrors, m_holder,
                     [this](const QList<QSslError>& errors) { m_certificateText = CertificateText(errors); });
    QObject::connect(m_reply, &QNetworkReply::finished, m_holder, [this] { Ended(); });
    if (r.deadlineMs > 0) {
      auto* deadline = new QTimer(m_holder);
      deadline->setSingleShot(true);
      QObject::connect(deadline, &QTimer::timeout, m_holder, [this] {
        if (!m_finished) m_reply->abort();
      });
      deadline->start(r.deadlineMs);
    }
  }

  ~TQtTransfer() override {
    *m_alive = false;
    QObject::disconnect(m_reply, nullptr, m_holder, nullptr);
    if (!m_finished) m_reply->abort();
    // Inside one of the reply's own signals it must outlive the call.
    if (m_depth > 0)
      m_holder->deleteLater();
    else
      delete m_holder;
  }

  bool Finished() const override { return m_finished; }
  int Status() const override { return m_status; }
  THttpError Error() const override { return m_error; }
  std::string ErrorText() const override { return m_errorText; }
  const QByteArray& Body() const override { return m_body; }
  bool TooLarge() const override { return m_tooLarge; }
  std::string FinalUrl() const override { return m_finalUrl; }
  void Abort() override {
    if (!m_finished) m_reply->abort();
  }

 private:
  // Runs a user's callback, which may free this transfer.
  template <class F>
  void Dispatch(const F& call) {
    const std::shared_ptr<bool> alive = m_alive;
    ++m_depth;
    call();
    if (*alive) --m_depth;
  }
  void Dispatch(const std::function<void()>& callback) {
    if (!callback) return;
    const std::function<void()> copy = callback;
    Dispatch([&] { copy(); });
  }

  void Cut() {
    m_tooLarge = true;
    m_body.clear();
    m_reply->abort();
  }

  void Read() {
    if (m_tooLarge) return;
    if (m_body.size() + m_reply->bytesAvailable() > m_maxBytes) {
      Cut();
      return;
    }
    m_body += m_reply->readAll();
  }

  void Ended() {
    if (m_finished) return;
    m_finished = true;
    // The rest of the body, within the limit (a failed reply is closed).
    if (!m_tooLarge && m_reply->isOpen()) {
      if (m_body.size() + m_reply->bytesAvailable() > m_maxBytes)
        m_tooLarge = true;
      else
        m_body += m_reply->readAll();
    }
    m_status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    m_finalUrl = m_reply->url().toString(QUrl::FullyEncoded).toStdString();
    if (m_tooLarge) {
      m_error = THttpError::kTooLarge;
      m_errorText = "reply larger than " + std::to_string(m_maxBytes) + " bytes";
      m_body.clear();
    } else {
      m_error = ErrorOf(m_reply->error(), m_status, !m_certificateText.empty());
      if (m_error == THttpError::kCertificate)
        m_errorText = m_certificateText;
      else if (m_error != THttpError::kNone)
        m_errorText = m_reply->errorString().toStdString();
    }
    // Nothing more from the reply; it is freed with this transfer.
    QObject::disconnect(m_reply, nullptr, m_holder, nullptr);
    Dispatch(onFinished);
  }

  QObject* m_holder = nullptr;  // the manager, the reply and the timer
  QNetworkReply* m_reply = nullptr;
  int64_t m_maxBytes;
  bool m_asked = false;
  bool m_finished = false;
  bool m_tooLarge = false;
  int m_status = 0;
  THttpError m_error = THttpError::kNone;
  std::string m_errorText;
  std::string m_certificateText;
  std::string m_finalUrl;
  QByteArray m_body;
  int m_depth = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace
}  // namespace quorix::foundation

extern "C" __attribute__((visibility("default"))) quorix::foundation::THttpTransfer* quorix_http_get(
    const quorix::foundation::THttpRequest& request) {
  return new quorix::foundation::TQtTransfer(request);
}
