#pragma once
// Measures the connection against a test web server in two timed phases: a
// GET of the address (the data thrown away as it arrives), a 100 ms pause,
// then a multipart POST of one field "dummy" holding 1 MiB of zero bytes.
// Each phase ends when its transfer completes or has run for its limit.
// Everything runs on the thread that owns the meter.
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>

class QNetworkReply;

namespace mixbo {

class TMyBandWidthMeter {
 public:
  enum TState : uint8_t { kIdle = 0, kDownload = 1, kUpload = 2 };
  static constexpr int32_t kDefaultLimit = 8;
  static constexpr int32_t kMinLimit = 4;
  static constexpr int kPhasePauseMs = 100;
  static constexpr int kUploadBytes = 0x100000;

  TMyBandWidthMeter();
  ~TMyBandWidthMeter();
  TMyBandWidthMeter(const TMyBandWidthMeter&) = delete;
  TMyBandWidthMeter& operator=(const TMyBandWidthMeter&) = delete;

  // Starts a measurement; nothing while one runs.
  void Start();
  void SetAgent(const std::string& agent) { m_agent = agent; }
  // Seconds; values below 4 become 4.
  void SetDownloadTimeLimit(int32_t seconds);
  void SetUploadTimeLimit(int32_t seconds);
  int32_t DownloadTimeLimit() const { return m_downloadLimit; }
  int32_t UploadTimeLimit() const { return m_uploadLimit; }
  // Mean of the phase's per-event rates in kB/s (1 kB = 1024 bytes); 0
  // without events.
  float DownloadSpeed() const;
  float UploadSpeed() const;
  TState State() const { return m_state; }
  int32_t DownloadElapsed() const { return m_downloadElapsed; }
  int32_t UploadElapsed() const { return m_uploadElapsed; }

  std::string URL;
  std::function<void()> OnDone;
  std::function<void(int32_t percent)> OnProgress;

  // One progress event of the running transfer: its rate in kB/s and the
  // whole seconds since the request began. Counted in the download phase
  // only (download) or always (upload); the request is aborted once the
  // phase's limit is reached.
  void DownloadProgress(float rate, int32_t elapsedSeconds);
  void UploadProgress(float rate, int32_t elapsedSeconds);

 private:
  void Issue();
  void OnTransfer(qint64 bytes);
  void OnTick();
  void OnFinished(QNetworkReply* reply);
  void RequestDone();
  void RequestAborted();
  void RequestFailed();
  void StartUpload();
  void NotifyDone();
  void NotifyProgress();
  void DropReply();

  TState m_state = kIdle;
  QNetworkAccessManager m_net;
  QNetworkReply* m_reply = nullptr;
  bool m_aborting = false;
  QTimer m_phaseTimer;  // the pause before the upload
  QTimer m_tick;        // holds the limit while a transfer reports nothing
  QElapsedTimer m_since;
  std::string m_agent;
  int32_t m_downloadSamples = 0, m_uploadSamples = 0;
  float m_downloadSum = 0, m_uploadSum = 0;
  int32_t m_downloadLimit = kDefaultLimit, m_uploadLimit = kDefaultLimit;
  int32_t m_downloadElapsed = 0, m_uploadElapsed = 0;
};

// round() of the program's texts: half to even.
int32_t RoundHalfEven(double value);

}  // namespace mixbo
