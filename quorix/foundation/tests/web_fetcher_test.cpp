// The fetches that run beside the program: Qt's errors as result states,
// one request with credentials, the first answering address of a list,
// all against a local server, and never a report inside the call that
// started the fetch.
#include "quorix/foundation/web_fetcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <fstream>

#include "provisioning_server.h"
#include "quorix/foundation/url_helper.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;

// Runs the event loop until done() or ms passed.
bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(FetchState, TransferErrorsAndStatusCodesMapToTheFiveStates) {
  struct Case {
    THttpError error;
    int status;
    TFetchState state;
  };
  const Case cases[] = {
      {THttpError::kNone, 200, fsSuccess},
      {THttpError::kNone, 204, fsSuccess},
      {THttpError::kHttpStatus, 404, fsHttpError},
      {THttpError::kHttpStatus, 401, fsHttpError},
      {THttpError::kHttpStatus, 500, fsHttpError},
      {THttpError::kConnectionRefused, 0, fsHostUnreachable},
      {THttpError::kHostNotFound, 0, fsHostUnreachable},
      {THttpError::kRemoteClosed, 0, fsConnectionLost},
      {THttpError::kTimeout, 0, fsConnectionLost},
      {THttpError::kAborted, 0, fsConnectionLost},
      {THttpError::kOther, 0, fsUnknownError},
      {THttpError::kTooLarge, 200, fsUnknownError},
      {THttpError::kUnavailable, 0, fsUnknownError},
  };
  for (const Case& c : cases) EXPECT_EQ(FetchStateOf(c.error, c.status), c.state) << int(c.error) << " " << c.status;
  EXPECT_EQ(FetchStateText(fsHttpError, 404), "HTTP-ERROR: 404");
  EXPECT_EQ(FetchStateText(fsUnknownError, 0), "UNKNOWN ERROR");
  EXPECT_EQ(FetchStateText(fsConnectionLost, 0), "CONNECTION LOST");
  EXPECT_EQ(FetchStateText(fsHostUnreachable, 0), "HOST UNREACHABLE");
  EXPECT_EQ(FetchStateText(fsSuccess, 0), "");
}

TEST(UrlForLog, DropsQueryAndCredentials) {
  EXPECT_EQ(UrlForLog("https://h.example/p?u=1&p=secret"), "https://h.example/p?...");
  EXPECT_EQ(UrlForLog("https://ann:pw@h.example/p"), "https://...@h.example/p");
  EXPECT_EQ(UrlForLog("https://h.example/a@b"), "https://h.example/a@b");
  EXPECT_EQ(UrlForLog("https://h.example/p?x=a@b"), "https://h.example/p?...");
}

class Fetchers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureCoreApplication(); }
  void SetUp() override {
    base = server.Start(tmp.path());
    ASSERT_FALSE(base.empty());
  }
  test::TempDir tmp{"qx-fetch"};
  test::ProvisioningServer server;
  std::string base;
};

TEST_F(Fetchers, OneRequestEndsInItsStateOnALaterTick) {
  server.Serve("config", "reply body");
  server.Serve("auth-config", "authorised body");
  struct Case {
    std::string url;
    std::string user, password;
    int timeoutMs;
    TFetchState state;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {base + "/config", "", "", 5000, fsSuccess, 0, "reply body"},
      {base + "/missing", "", "", 5000, fsHttpError, 404, ""},
      {base + "/auth-config", "prov", "pw", 5000, fsSuccess, 0, "authorised body"},
      // Without credentials the server's 401 is an HTTP error.
      {base + "/auth-config", "", "", 5000, fsHttpError, 401, ""},
      {base + "/slow", "", "", 800, fsConnectionLost, 0, ""},
      {"http://127.0.0.1:1/none", "", "", 5000, fsHostUnreachable, 0, ""},
      {"ftp://127.0.0.1/x", "", "", 5000, fsUnknownError, 0, ""},
      {"not an address", "", "", 5000, fsUnknownError, 0, ""},
  };
  TAutoProvConfigFetcher fetcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    int done = 0;
    fetcher.onDone = [&] { ++done; };
    fetcher.SetURL(c.url);
    fetcher.SetUsername(c.user);
    fetcher.SetPassword(c.password);
    fetcher.SetTimeoutMs(c.timeoutMs);
    fetcher.Start();
    // Never inside Start, not even for an address that cannot be asked.
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(fetcher.IsBusy());
    ASSERT_TRUE(PumpUntil([&] { return done > 0; }));
    EXPECT_EQ(done, 1);
    EXPECT_FALSE(fetcher.IsBusy());
    EXPECT_EQ(fetcher.ResultState(), c.state);
    EXPECT_EQ(fetcher.StatusCode(), c.status);
    EXPECT_EQ(fetcher.Reply(), c.reply);
  }
  EXPECT_EQ(server.LastAuth(), "Basic " + Base64Encode("prov:pw"));
}

TEST_F(Fetchers, AFetchDroppedOrFreedNeverReports) {
  int done = 0;
  {
    TAutoProvConfigFetcher fetcher;
    fetcher.onDone = [&] { ++done; };
    fetcher.SetURL(base + "/slow");
    fetcher.Start();
  }
  TAutoProvConfigFetcher fetcher;
  fetcher.onDone = [&] { ++done; };
  fetcher.SetURL("not an address");
  fetcher.Start();
  fetcher.Cancel();
  EXPECT_FALSE(fetcher.IsBusy());
  // A second start replaces the first: one report, of the second.
  server.Serve("a", "first");
  server.Serve("b", "second");
  fetcher.SetURL(base + "/a");
  fetcher.Start();
  fetcher.SetURL(base + "/b");
  fetcher.Start();
  ASSERT_TRUE(PumpUntil([&] { return done > 0; }));
  bool settled = false;
  QTimer::singleShot(300, [&] { settled = true; });
  PumpUntil([&] { return settled; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(fetcher.Reply(), "second");
}

TEST_F(Fetchers, WebFetcherTakesTheFirstAddressThatAnswers) {
  server.Serve("third", "<BrowserConfig/>");
  TWebFetcher fetcher;
  EXPECT_FALSE(fetcher.Fetch()) << "an empty list";
  fetcher.Urls() = {base + "/first-missing", "http://127.0.0.1:1/refused", base + "/third"};
  fetcher.SetTimeoutMs(5000);
  int succeeded = 0, failed = 0;
  fetcher.onSucceeded = [&](TWebFetcher& f) {
    ++succeeded;
    EXPECT_EQ(&f, &fetcher);
  };
  fetcher.onFailed = [&](TWebFetcher&) { ++failed; };
  ASSERT_TRUE(fetcher.Fetch());
  EXPECT_FALSE(fetcher.Fetch()) << "one fetch at a time";
  EXPECT_EQ(succeeded + failed, 0);
  ASSERT_TRUE(PumpUntil([&] { return succeeded + failed > 0; }));
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(fetcher.Succeeded());
  EXPECT_EQ(fetcher.Index(), 2u);
  EXPECT_EQ(fetcher.Reply(), "<BrowserConfig/>");
  EXPECT_EQ(server.LastQuery(), "/third");

  // None answers: one failure after the last.
  fetcher.Urls() = {base + "/gone", base + "/slow"};
  fetcher.SetTimeoutMs(800);
  ASSERT_TRUE(fetcher.Fetch());
  ASSERT_TRUE(PumpUntil([&] { return failed > 0; }));
  EXPECT_EQ(succeeded, 1);
  EXPECT_FALSE(fetcher.Succeeded());
  EXPECT_EQ(fetcher.Reply(), "");
}

}  // namespace

namespace {

// Peak resident memory of this process, in MiB.
long PeakRssMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

// Servers that send 1.5 GB, with or without announcing it, or trickle
// bytes: both readers stop at their limit (or time-out) and fail, memory
// stays near the limit, and the log names the address.
TEST_F(Fetchers, RepliesPastTheLimitOrTooSlowStopAndFail) {
  server.Serve("small", std::string(3000, 's'));
  struct Case {
    const char* path;
    int64_t limit;
    int timeoutMs;
    bool tooLarge;  // else a time-out (or success for "small")
    bool ok;
  };
  const Case cases[] = {
      {"/huge", kMaxSettingsReplyBytes, 30000, true, false},
      {"/endless", kMaxSettingsReplyBytes, 30000, true, false},
      {"/small", 2999, 30000, true, false},
      {"/small", 3000, 30000, false, true},
      {"/trickle", kMaxSettingsReplyBytes, 1500, false, false},
  };
  const long peakBefore = PeakRssMiB();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const THttpReply r = HttpGet(base + c.path + "?key=secret", c.timeoutMs, "Quorix", {}, {}, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    if (c.ok) {
      EXPECT_EQ(r.body.size(), 3000u);
    }
    if (c.tooLarge) {
      EXPECT_TRUE(r.body.empty());
      // The address without its query (the log hides that part).
      EXPECT_TRUE(log.Contains("HTTP reply from " + base + c.path + "?") &&
                  log.Contains(" passes " + std::to_string(c.limit) + " bytes; dropped"))
          << ::testing::PrintToString(log.Lines());
      EXPECT_FALSE(log.Contains("secret"));
    }

    TAutoProvConfigFetcher fetcher;
    int done = 0;
    fetcher.onDone = [&] { ++done; };
    fetcher.SetURL(base + c.path);
    fetcher.SetTimeoutMs(c.timeoutMs);
    fetcher.SetMaxReplyBytes(c.limit);
    fetcher.Start();
    ASSERT_TRUE(PumpUntil([&] { return done > 0; }));
    EXPECT_EQ(fetcher.ResultState(), c.ok ? fsSuccess : c.tooLarge ? fsUnknownError : fsConnectionLost);
    EXPECT_EQ(fetcher.Reply().size(), c.ok ? 3000u : 0u);
  }
  // About 50 MiB here with the sanitizers, and up to about 200 on a busy
  // machine (the address sanitizer keeps up to 256 MiB of freed buffers
  // in quarantine, and Qt's network thread reads ahead of a slow reader);
  // reading a reply past its limit takes the 1.5 GB the servers send.
  EXPECT_LT(PeakRssMiB() - peakBefore, 512) << "a reply was read past its limit";
}

TEST_F(Fetchers, WebFetcherPassesOverAnOversizedReply) {
  server.Serve("config", "<BrowserConfig/>");
  TWebFetcher fetcher;
  fetcher.Urls() = {base + "/endless", base + "/config"};
  bool ended = false;
  fetcher.onSucceeded = [&](TWebFetcher&) { ended = true; };
  fetcher.onFailed = [&](TWebFetcher&) { ended = true; };
  ASSERT_TRUE(fetcher.Fetch());
  ASSERT_TRUE(PumpUntil([&] { return ended; }));
  EXPECT_TRUE(fetcher.Succeeded());
  EXPECT_EQ(fetcher.Index(), 1u);
  EXPECT_EQ(fetcher.Reply(), "<BrowserConfig/>");
}

}  // namespace
