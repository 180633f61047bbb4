// The HTTP transfers through the module the program opens with its first
// request, against a local server: what a transfer reports, a module that
// cannot be opened as a failed request (never a crash), and a transfer freed
// by its owner from inside its own callbacks.
#include "quorix/foundation/http_transfer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "provisioning_server.h"
#include "quorix/foundation/common_tools.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;

bool PumpHttpUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class HttpTransfers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureCoreApplication(); }
  void SetUp() override {
    base = server.Start(tmp.path());
    ASSERT_FALSE(base.empty());
  }
  // Starts request and waits for its end.
  std::unique_ptr<THttpTransfer> Run(const THttpRequest& request, int* reports = nullptr) {
    std::unique_ptr<THttpTransfer> t = HttpStart(request);
    int ended = 0;
    t->onFinished = [&] { ++ended; };
    EXPECT_FALSE(t->Finished());
    EXPECT_TRUE(PumpHttpUntil([&] { return ended > 0; }));
    if (reports) *reports = ended;
    return t;
  }
  test::TempDir tmp{"qx-http"};
  test::ProvisioningServer server;
  std::string base;
};

TEST_F(HttpTransfers, ATransferReportsItsAnswerOrWhyThereIsNone) {
  server.Serve("page", "hello");
  server.Serve("auth-page", "for prov");
  struct Case {
    std::string path;
    THttpCredentials credentials;
    int64_t maxBytes;
    THttpError error;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/page", {}, 1024, THttpError::kNone, 200, "hello"},
      // The error answer's body is kept.
      {"/missing", {}, 1024, THttpError::kHttpStatus, 404, "none"},
      // Given when the server asks, or sent with the request.
      {"/auth-page", {"prov", "pw", false}, 1024, THttpError::kNone, 200, "for prov"},
      {"/auth-page", {"prov", "pw", true}, 1024, THttpError::kNone, 200, "for prov"},
      {"/auth-page", {}, 1024, THttpError::kHttpStatus, 401, ""},
      // Past the limit: announced, sent without a length, or just over.
      {"/huge", {}, 1 << 20, THttpError::kTooLarge, 200, ""},
      {"/endless", {}, 1 << 20, THttpError::kTooLarge, 200, ""},
      {"/page", {}, 4, THttpError::kTooLarge, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " user " + c.credentials.user + (c.credentials.sendFirst ? " first" : ""));
    THttpRequest request;
    request.url = base + c.path;
    request.credentials = c.credentials;
    request.maxBytes = c.maxBytes;
    int reports = 0;
    const std::unique_ptr<THttpTransfer> t = Run(request, &reports);
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(t->Finished());
    EXPECT_EQ(t->Error(), c.error);
    EXPECT_EQ(t->TooLarge(), c.error == THttpError::kTooLarge);
    EXPECT_EQ(t->ErrorText().empty(), c.error == THttpError::kNone) << t->ErrorText();
    if (c.error != THttpError::kTooLarge) {
      EXPECT_EQ(t->Status(), c.status);
    }
    EXPECT_EQ(t->Body().toStdString(), c.body);
    if (!c.credentials.user.empty()) {
      EXPECT_EQ(server.LastAuth(), "Basic " + Base64Encode("prov:pw"));
    }
  }
  // No answer at all.
  THttpRequest refused;
  refused.url = "http://127.0.0.1:1/none";
  const std::unique_ptr<THttpTransfer> t = Run(refused);
  EXPECT_EQ(t->Error(), THttpError::kConnectionRefused);
  EXPECT_EQ(t->Status(), 0);
  // A server that trickles bytes never pauses: the deadline stops it.
  THttpRequest trickle;
  trickle.url = base + "/trickle";
  trickle.deadlineMs = 500;
  EXPECT_EQ(Run(trickle)->Error(), THttpError::kAborted);
}

TEST_F(HttpTransfers, ProgressSentAndTheAddressThatAnswered) {
  server.Serve("big", std::string(300000, 'b'));
  THttpRequest request;
  request.url = base + "/big?x=1";
  std::unique_ptr<THttpTransfer> t = HttpStart(request);
  bool sent = false;
  int64_t lastReceived = 0, lastTotal = 0;
  int ended = 0;
  t->onSent = [&] { sent = true; };
  t->onProgress = [&](int64_t received, int64_t total) {
    EXPECT_GE(received, lastReceived);
    lastReceived = received;
    lastTotal = total;
  };
  t->onFinished = [&] { ++ended; };
  ASSERT_TRUE(PumpHttpUntil([&] { return ended > 0; }));
  EXPECT_TRUE(sent);
  EXPECT_EQ(lastReceived, 300000);
  EXPECT_EQ(lastTotal, 300000);
  EXPECT_EQ(t->Body().size(), 300000);
  EXPECT_EQ(t->FinalUrl(), base + "/big?x=1");
}

TEST_F(HttpTransfers, AbortReportsAtOnceAndAFreedTransferNever) {
  THttpRequest slow;
  slow.url = base + "/slow";
  std::unique_ptr<THttpTransfer> t = HttpStart(slow);
  int ended = 0;
  t->onFinished = [&] { ++ended; };
  ASSERT_TRUE(PumpHttpUntil([&] { return server.LastQuery() == "/slow"; }));
  t->Abort();
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(t->Error(), THttpError::kAborted);
  t->Abort();
  EXPECT_EQ(ended, 1);
  // Freed while running: no report, ever.
  int late = 0;
  {
    std::unique_ptr<THttpTransfer> dropped = HttpStart(slow);
    dropped->onFinished = [&] { ++late; };
  }
  server.Serve("page", "hello");
  THttpRequest page;
  page.url = base + "/page";
  ASSERT_EQ(Run(page)->Error(), THttpError::kNone);
  EXPECT_EQ(late, 0);
}

// Owners drop a transfer from its own callbacks (the next request replaces
// it, or the owner goes): the transfer's objects must outlive the call.
TEST_F(HttpTransfers, AnOwnerMayFreeItsTransferFromInsideItsCallbacks) {
  server.Serve("big", std::string(300000, 'b'));
  THttpRequest request;
  request.url = base + "/big";
  for (const bool inProgress : {false, true}) {
    SCOPED_TRACE(inProgress ? "in onProgress" : "in onFinished");
    std::unique_ptr<THttpTransfer> t = HttpStart(request);
    bool freed = false;
    const auto drop = [&] {
      t.reset();
      freed = true;
    };
    if (inProgress)
      t->onProgress = [&](int64_t, int64_t) { drop(); };
    else
      t->onFinished = drop;
    ASSERT_TRUE(PumpHttpUntil([&] { return freed; }));
  }
  // Aborted by its owner, freed in the report of that abort.
  THttpRequest slow;
  slow.url = base + "/slow";
  std::unique_ptr<THttpTransfer> t = HttpStart(slow);
  t->onFinished = [&] { t.reset(); };
  t->Abort();
  EXPECT_FALSE(t);
  // What they left behind goes with the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(HttpTransfers, AModuleThatCannotBeOpenedFailsEveryRequestOnALaterTick) {
  THttpModule missing(tmp.path() + "/no-such-folder/libquorix_http.so");
  for (int round = 0; round < 2; ++round) {
    THttpRequest request;
    request.url = base + "/page";
    std::unique_ptr<THttpTransfer> t = missing.Start(request);
    ASSERT_NE(t, nullptr);
    int ended = 0;
    t->onFinished = [&] { ++ended; };
    EXPECT_EQ(ended, 0);
    ASSERT_TRUE(PumpHttpUntil([&] { return ended > 0; }));
    EXPECT_EQ(t->Error(), THttpError::kUnavailable);
    EXPECT_NE(t->ErrorText().find("HTTP module cannot be opened"), std::string::npos) << t->ErrorText();
    EXPECT_EQ(t->Status(), 0);
    EXPECT_TRUE(t->Body().isEmpty());
  }
  EXPECT_FALSE(missing.Loaded());
  // A file that is there but no module: the same.
  server.Serve("not-a-module.so", "text");
  THttpModule wrong(tmp.path() + "/www/not-a-module.so");
  THttpRequest request;
  request.url = base + "/page";
  std::unique_ptr<THttpTransfer> t = wrong.Start(request);
  int ended = 0;
  t->onFinished = [&] { ++ended; };
  ASSERT_TRUE(PumpHttpUntil([&] { return ended > 0; }));
  EXPECT_EQ(t->Error(), THttpError::kUnavailable);
}

}  // namespace
