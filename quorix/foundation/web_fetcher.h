#pragma once
// The program's HTTP fetches that run while it goes on working: one request
// with basic credentials and a result state (TAutoProvConfigFetcher), and
// the first answering address of a list (TWebFetcher). Both always ask the
// network, are bounded by a time-out, and report on a later tick of the
// program's event loop, never inside the call that started them. Need a
// QCoreApplication.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {

// How a fetch ended.
enum TFetchState : uint8_t {
  fsSuccess = 0,
  fsUnknownError = 1,
  fsHttpError = 2,        // an answer of status 400 or above; its code is kept
  fsConnectionLost = 3,   // closed by the server, or timed out
  fsHostUnreachable = 4,  // refused, or the host name did not resolve
};

// Longest wait for a provisioning or configuration fetch.
constexpr int kDefaultFetchTimeoutMs = 30000;
// Largest body a fetch takes unless told otherwise: a settings reply.
constexpr int64_t kDefaultFetchMaxBytes = kMaxSettingsReplyBytes;

class TAutoProvConfigFetcher {
 public:
  TAutoProvConfigFetcher();
  ~TAutoProvConfigFetcher();
  TAutoProvConfigFetcher(const TAutoProvConfigFetcher&) = delete;
  TAutoProvConfigFetcher& operator=(const TAutoProvConfigFetcher&) = delete;

  void SetURL(const std::string& url);
  // Basic credentials, given once when the server asks; none when empty.
  void SetUsername(const std::string& user);
  void SetPassword(const std::string& password);
  void SetAgent(const std::string& agent);
  void SetTimeoutMs(int ms);
  // A longer body (announced or sent) stops the transfer and fails the
  // fetch as fsUnknownError, with a log line.
  void SetMaxReplyBytes(int64_t bytes);

  // State and status 0, then the GET. A running request is dropped first.
  void Start();
  bool IsBusy() const;
  // Drops a running request; its end is never reported.
  void Cancel();

  TFetchState ResultState() const;
  // The HTTP status of an fsHttpError; 0 otherwise.
  int StatusCode() const;
  // The body of a successful fetch.
  const std::string& Reply() const;
  // The address that gave it, after redirects; empty without a reply.
  const std::string& ReplyUrl() const;

  // Runs once per Start, on a later tick, when the request ended.
  std::function<void()> onDone;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The addresses of a list in turn until one answers. The outcome comes as
// onSucceeded (Reply holds the body) or onFailed, on a later tick.
class TWebFetcher {
 public:
  TWebFetcher();
  ~TWebFetcher();
  TWebFetcher(const TWebFetcher&) = delete;
  TWebFetcher& operator=(const TWebFetcher&) = delete;

  std::vector<std::string>& Urls() { return m_urls; }
  void SetAgent(const std::string& agent) { m_agent = agent; }
  // Per address.
  void SetTimeoutMs(int ms) { m_timeoutMs = ms; }

  // False while a fetch runs or when the list is empty; else the first
  // address is asked on a later tick.
  bool Fetch();
  bool IsBusy() const { return m_busy; }
  void Cancel();
  bool Succeeded() const { return m_succeeded; }
  const std::string& Reply() const { return m_reply; }
  // The index of the address that answered, or is being asked.
  size_t Index() const { return m_index; }

  std::function<void(TWebFetcher&)> onSucceeded;
  std::function<void(TWebFetcher&)> onFailed;

 private:
  void Next();
  void Ended();

  std::vector<std::string> m_urls;
  std::string m_agent = "Quorix";
  int m_timeoutMs = kDefaultFetchTimeoutMs;
  std::unique_ptr<TAutoProvConfigFetcher> m_fetcher;
  size_t m_index = 0;
  uint64_t m_generation = 0;
  bool m_busy = false;
  bool m_succeeded = false;
  std::string m_reply;
  // Outlives this object in callbacks queued to a later tick.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The state of an ended request from its error and the HTTP status (0
// without an answer).
TFetchState FetchStateOf(THttpError error, int httpStatus);

// The log text of a fetch state: "UNKNOWN ERROR", "HTTP-ERROR: <code>",
// "CONNECTION LOST", "HOST UNREACHABLE"; empty for success.
std::string FetchStateText(TFetchState state, int statusCode);

}  // namespace quorix::foundation
