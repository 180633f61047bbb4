#include "mixbo/bandwidth_meter.h"

#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <cmath>

namespace mixbo {

namespace {

constexpr int kTickMs = 250;

}  // namespace

int32_t RoundHalfEven(double value) {
  const double r = std::nearbyint(value);  // the default rounding mode: to nearest, ties to even
  if (!(r > INT32_MIN)) return INT32_MIN;
  if (!(r < INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(r);
}

TMyBandWidthMeter::TMyBandWidthMeter() {
  m_phaseTimer.setSingleShot(true);
  m_phaseTimer.setInterval(kPhasePauseMs);
  QObject::connect(&m_phaseTimer, &QTimer::timeout, [this] { StartUpload(); });
  m_tick.setInterval(kTickMs);
  QObject::connect(&m_tick, &QTimer::timeout, [this] { OnTick(); });
  // Always from the network: nothing cached, nothing kept.
  m_net.setCache(nullptr);
  m_net.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

TMyBandWidthMeter::~TMyBandWidthMeter() {
  m_state = kIdle;
  DropReply();
}

void TMyBandWidthMeter::SetDownloadTimeLimit(int32_t seconds) {
  m_downloadLimit = seconds < kMinLimit ? kMinLimit : seconds;
}
void TMyBandWidthMeter::SetUploadTimeLimit(int32_t seconds) {
  m_uploadLimit = seconds < kMinLimit ? kMinLimit : seconds;
}

float TMyBandWidthMeter::DownloadSpeed() const {
  return m_downloadSamples > 0 ? m_downloadSum / static_cast<float>(m_downloadSamples) : 0.0f;
}
float TMyBandWidthMeter::UploadSpeed() const {
  return m_uploadSamples > 0 ? m_uploadSum / static_cast<float>(m_uploadSamples) : 0.0f;
}

void TMyBandWidthMeter::Start() {
  if (m_state != kIdle) return;
  m_downloadElapsed = m_uploadElapsed = 0;
  m_downloadSamples = m_uploadSamples = 0;
  m_downloadSum = m_uploadSum = 0;
  m_state = kDownload;
  Issue();
}

void TMyBandWidthMeter::StartUpload() {
  m_phaseTimer.stop();
  if (m_state != kDownload) return;
  m_state = kUpload;
  Issue();
}

void TMyBandWidthMeter::Issue() {
  DropReply();
  QNetworkRequest request(QUrl(QString::fromStdString(URL)));
  if (!m_agent.empty()) request.setRawHeader("User-Agent", QByteArray::fromStdString(m_agent));
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  m_aborting = false;
  if (m_state == kDownload) {
    m_reply = m_net.get(request);
  } else {
    // One field "dummy" of zero bytes; the buffer goes with the request.
    auto* form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    QHttpPart field;
    field.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"dummy\""));
    field.setBody(QByteArray(kUploadBytes, '\0'));
    form->append(field);
    m_reply = m_net.post(request, form);
    form->setParent(m_reply);
  }
  QNetworkReply* reply = m_reply;
  m_since.start();
  m_tick.start();
  if (m_state == kDownload) {
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [this](qint64 got, qint64) { OnTransfer(got); });
  } else {
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [this](qint64 sent, qint64) { OnTransfer(sent); });
  }
  // Received data is thrown away as it arrives, so memory stays bounded.
  QObject::connect(reply, &QIODevice::readyRead, reply, [reply] { reply->skip(reply->bytesAvailable()); });
  QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply] { OnFinished(reply); });
}

// The rate of an event is the phase's bytes so far over its time so far; the
// phase's speed is the plain mean of these rates over all its events. Events
// come as data arrives, so a phase with many small reads weighs its later,
// steadier rates more: the mean settles towards the line's real rate.
void TMyBandWidthMeter::OnTransfer(qint64 bytes) {
  const qint64 ms = m_since.elapsed();
  const float rate =
      static_cast<float>(static_cast<double>(bytes) / 1024.0 / (static_cast<double>(ms < 1 ? 1 : ms) / 1000.0));
  const auto seconds = static_cast<int32_t>(ms / 1000);
  if (m_state == kDownload)
    DownloadProgress(rate, seconds);
  else if (m_state == kUpload)
    UploadProgress(rate, seconds);
}

// A server that stalls sends no progress: the limit still holds.
void TMyBandWidthMeter::OnTick() {
  if (m_reply == nullptr || m_aborting) return;
  const auto seconds = static_cast<int32_t>(m_since.elapsed() / 1000);
  const int32_t limit = m_state == kDownload ? m_downloadLimit : m_uploadLimit;
  if (seconds < limit) return;
  int32_t& elapsed = m_state == kDownload ? m_downloadElapsed : m_uploadElapsed;
  if (seconds > elapsed) {
    elapsed = seconds;
    NotifyProgress();
  }
  m_aborting = true;
  m_reply->abort();
}

void TMyBandWidthMeter::DownloadProgress(float rate, int32_t elapsedSeconds) {
  if (m_state != kDownload) return;
  ++m_downloadSamples;
  m_downloadSum += rate;
  if (elapsedSeconds > m_downloadElapsed) {
    m_downloadElapsed = elapsedSeconds;
    NotifyProgress();
  }
  if (elapsedSeconds >= m_downloadLimit && m_reply != nullptr && !m_aborting) {
    m_aborting = true;
    m_reply->abort();
  }
}

void TMyBandWidthMeter::UploadProgress(float rate, int32_t elapsedSeconds) {
  ++m_uploadSamples;
  m_uploadSum += rate;
  if (elapsedSeconds > m_uploadElapsed) {
    m_uploadElapsed = elapsedSeconds;
    NotifyProgress();
  }
  if (elapsedSeconds >= m_uploadLimit && m_reply != nullptr && !m_aborting) {
    m_aborting = true;
    m_reply->abort();
  }
}

void TMyBandWidthMeter::OnFinished(QNetworkReply* reply) {
  if (reply != m_reply) return;
  m_tick.stop();
  const bool aborted = m_aborting;
  const bool failed = reply->error() != QNetworkReply::NoError;
  // The reply goes once its signal has returned; nothing of it is used after.
  m_reply = nullptr;
  reply->disconnect();
  reply->deleteLater();
  if (m_state == kIdle) return;
  if (aborted)
    RequestAborted();
  else if (failed)
    RequestFailed();
  else
    RequestDone();
}

void TMyBandWidthMeter::RequestDone() {
  if (m_state == kDownload) {
    // The whole download came before the limit: the download's share of the
    // progress is complete.
    m_downloadElapsed = m_downloadLimit;
    m_uploadElapsed = 0;
    NotifyProgress();
    m_phaseTimer.start();
    return;
  }
  m_downloadElapsed = m_downloadLimit;
  m_uploadElapsed = m_uploadLimit;
  NotifyProgress();
  m_state = kIdle;
  NotifyDone();
}

void TMyBandWidthMeter::RequestAborted() {
  if (m_state == kDownload) {
    m_phaseTimer.start();
    return;
  }
  m_state = kIdle;
  NotifyDone();
}

void TMyBandWidthMeter::RequestFailed() {
  m_downloadElapsed = m_downloadLimit;
  m_uploadElapsed = m_uploadLimit;
  m_downloadSamples = m_uploadSamples = 0;
  m_downloadSum = m_uploadSum = 0;
  NotifyProgress();
  m_state = kIdle;
  NotifyDone();
}

void TMyBandWidthMeter::NotifyDone() {
  if (OnDone) OnDone();
}

void TMyBandWidthMeter::NotifyProgress() {
  if (!OnProgress) return;
  const double share =
      static_cast<double>(m_downloadElapsed + m_uploadElapsed) / static_cast<double>(m_downloadLimit + m_uploadLimit);
  OnProgress(RoundHalfEven(share * 100.0));
}

void TMyBandWidthMeter::DropReply() {
  m_tick.stop();
  m_phaseTimer.stop();
  if (m_reply == nullptr) return;
  QNetworkReply* reply = m_reply;
  m_reply = nullptr;
  reply->disconnect();
  reply->abort();
  delete reply;
}

}  // namespace mixbo
