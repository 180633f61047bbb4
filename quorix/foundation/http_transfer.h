#pragma once
// The program's HTTP GETs behind a small interface. Qt Network, and what
// only it pulls in (Kerberos, GSSAPI, libproxy), lives in a module of its
// own, libquorix_http.so beside the program's libraries, opened with the
// first request: a phone that asks nothing of the web never maps it.
// Everything here runs on the thread of the QCoreApplication.
#include <QByteArray>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorix::foundation {

enum class THttpRedirects : uint8_t {
  kNoLessSafe,  // followed, but never from https to http
  kSameOrigin,  // followed to the same scheme, host and port only
};

struct THttpCredentials {
  std::string user;  // none when empty
  std::string password;
  // Sent with the request (Basic) rather than given once when the server
  // asks for them.
  bool sendFirst = false;
};

struct THttpRequest {
  std::string url;
  std::string agent = "Quorix";
  // Always from the server: nothing is read from or kept in a local cache.
  // With this, caches on the way are asked not to answer either
  // ("Cache-Control" and "Pragma": "no-cache").
  bool noCacheHeaders = false;
  THttpRedirects redirects = THttpRedirects::kNoLessSafe;
  // Longest pause in the transfer; 0 for Qt's default.
  int transferTimeoutMs = 30000;
  // Longest whole transfer (a server that trickles bytes never pauses); 0
  // for no limit.
  int deadlineMs = 0;
  // A body announced or sent past this stops the transfer (kTooLarge).
  int64_t maxBytes = int64_t(4) << 20;
  THttpCredentials credentials;
};

// How a transfer ended.
enum class THttpError : uint8_t {
  kNone,
  kHostNotFound,
  kConnectionRefused,
  kRemoteClosed,  // the server closed the connection
  kTimeout,       // the transfer paused too long
  kAborted,       // Abort, or the deadline passed
  kTooLarge,      // the body passed the request's limit
  kHttpStatus,    // the server answered with an error status (400 and up)
  kUnavailable,   // the HTTP module could not be opened
  kCertificate,   // the server's certificate is not trusted (ErrorText names the issuer)
  kOther,
};

// One GET. Reports on the program's thread; destroying it drops the
// request without reporting (also from inside its own callbacks).
class THttpTransfer {
 public:
  virtual ~THttpTransfer() = default;

  // The request left (the server may have acted on it).
  std::function<void()> onSent;
  // Bytes received so far and the announced total (-1 when unknown).
  std::function<void(int64_t received, int64_t total)> onProgress;
  // Once, when the transfer ended, well or not. Abort reports it at once.
  std::function<void()> onFinished;

  virtual bool Finished() const = 0;
  // The HTTP status; 0 without an answer.
  virtual int Status() const = 0;
  virtual THttpError Error() const = 0;
  // Why it failed, for the log; empty without an error.
  virtual std::string ErrorText() const = 0;
  // The body received (of an error answer too); empty when too large.
  virtual const QByteArray& Body() const = 0;
  virtual bool TooLarge() const = 0;
  // The address that answered, after redirects (fully encoded).
  virtual std::string FinalUrl() const = 0;
  // Stops a running transfer; it reports kAborted at once.
  virtual void Abort() = 0;
};

// Why a transfer failed, in words for the log and the user: the name not
// found, the connection refused, a time-out, a certificate not trusted
// (with its issuer), an error status, ...; empty when it did not fail.
std::string HttpFailureText(THttpError error, int status, const std::string& errorText);
std::string HttpFailureText(const THttpTransfer& transfer);

// What libquorix_http.so exports.
using THttpGetFunction = THttpTransfer* (*)(const THttpRequest& request);
inline constexpr const char* kHttpModule = "libquorix_http.so";
inline constexpr const char* kHttpGetSymbol = "quorix_http_get";

// The HTTP module, opened with its first request and kept open.
class THttpModule {
 public:
  explicit THttpModule(std::string path);
  ~THttpModule();
  THttpModule(const THttpModule&) = delete;
  THttpModule& operator=(const THttpModule&) = delete;

  // Starts a GET. A module that cannot be opened fails every request as
  // kUnavailable on a later tick, with the reason in the log once.
  std::unique_ptr<THttpTransfer> Start(const THttpRequest& request);
  bool Loaded() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Starts a GET through the program's module (beside the program's
// libraries), opening it on the first call.
std::unique_ptr<THttpTransfer> HttpStart(const THttpRequest& request);
// Whether the program's module is open.
bool HttpModuleLoaded();

}  // namespace quorix::foundation
