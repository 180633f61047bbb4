// The keep-alive poll against a local HTTP server: when it asks (two
// intervals after the first tick, then every interval, never faster than
// the floor), what it sends (placeholders, basic credentials, no cache),
// and what the replies do (end, restart once per message id, go on; errors
// and non-2xx replies counted up to the limit).
#include "quorix/engine/keep_alive_poll.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine::test {
namespace {

namespace fd = quorix::foundation;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Answers /reply/<text> with the text, /next with the status and body of
// the file named by its argument (status on the first line), and
// prints every request as "path|Authorization|Cache-Control".
constexpr const char* kServer = R"(
import http.server, sys, urllib.parse
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.path + "|" + str(self.headers.get("Authorization")) + "|" + str(self.headers.get("Cache-Control")), flush=True)
        parts = self.path.split("?")[0].split("/")
        code, body = 200, b""
        if len(parts) > 2 and parts[1] == "reply":
            body = urllib.parse.unquote(parts[2]).encode()
        elif len(parts) > 1 and parts[1] == "next":
            with open(sys.argv[1]) as f:
                first, _, rest = f.read().partition("\n")
            code, body = int(first), rest.encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

struct PollActions {
  std::vector<std::string> messages;
  int terminates = 0;
  std::vector<std::string> restarts;
  int wakes = 0;
  // While set, a message stays open: its close waits here.
  bool holdMessages = false;
  std::vector<std::function<void()>> open;
};

class KeepAlivePoll : public ::testing::Test {
 protected:
  void SetUp() override {
    fd::test::CreateApplicationOnce<QCoreApplication>("links_tests");
    m_script = m_tmp.path() + "/poll_server.py";
    std::ofstream(m_script) << kServer;
    m_next = m_tmp.path() + "/next.txt";
    Next(200, "");
    const std::string port =
        fd::test::StartPortServer(m_server, {QString::fromStdString(m_script), QString::fromStdString(m_next)});
    ASSERT_FALSE(port.empty());
    m_base = "http://127.0.0.1:" + port;
    ASSERT_TRUE(m_store.OpenKey("\\AutoProvisioning\\", true));
    m_store.WriteBool("KeepAlivePollActivated", true);
    m_store.CloseKey();
    fd::TKeepAlivePollSettings& s = m_settings.Vars.KeepAlivePoll;
    s.Activated = true;
    s.TimerSeconds = 60;
    s.MaxErrorCount = 3;
    s.LastPollMsgID = "<~>";
  }
  void TearDown() override {
    m_server.kill();
    m_server.waitForFinished(5000);
  }
  std::unique_ptr<TKeepAlivePoll> Make() {
    TKeepAlivePollContext c{m_settings, m_clock};
    c.agent = "Quorix Test";
    c.userId = [] { return std::string("web user"); };
    c.showMessage = [this](const std::string& t, std::function<void()> closed) {
      m_actions.messages.push_back(t);
      if (m_actions.holdMessages)
        m_actions.open.push_back(std::move(closed));
      else
        closed();
    };
    c.requestAppTerminate = [this] { ++m_actions.terminates; };
    c.restartPhone = [this](const std::string& t) { m_actions.restarts.push_back(t); };
    c.wake = [this] { ++m_actions.wakes; };
    return std::make_unique<TKeepAlivePoll>(std::move(c));
  }
  // Ticks until the fetch that a tick started has been answered.
  void Answered(TKeepAlivePoll& poll) {
    ASSERT_TRUE(PumpUntil([&] { return !poll.Busy(); }, seconds(30)));
  }
  // The next request line the server printed.
  std::string Request() {
    PumpUntil([&] { return m_server.canReadLine(); }, seconds(10));
    return m_server.readLine().trimmed().toStdString();
  }
  // What /next answers from now on.
  void Next(int status, const std::string& body) { std::ofstream(m_next) << status << "\n" << body; }
  void SetStoredActivated() {
    fd::TStoreKeyGuard guard(m_store);
    m_store.OpenKey("\\AutoProvisioning\\", false);
    m_store.WriteBool("KeepAlivePollActivated", true);
  }
  bool StoredActivated() {
    fd::TStoreKeyGuard guard(m_store);
    return m_store.OpenKey("\\AutoProvisioning\\", false) && m_store.ReadBool("KeepAlivePollActivated", false);
  }

  fd::test::TempDir m_tmp{"qx-poll"};
  std::string m_script, m_next, m_base;
  QProcess m_server;
  qx::ManualClock m_clock;
  fd::TMyRegistry m_store;
  fd::TSettingsModel m_settings{m_store};
  PollActions m_actions;
};

TEST(KeepAlivePollReply, TheReplyGrammar) {
  struct Case {
    std::string body;
    TPollReply::Kind kind;
    std::string id, text;
  } cases[] = {
      {"0", TPollReply::End, "", ""},
      {"  0\r\n", TPollReply::End, "", ""},
      {"2,17,Please restart", TPollReply::Restart, "17", "Please restart"},
      {"2,17", TPollReply::Restart, "17", ""},
      // An empty piece between "2" and the id is skipped.
      {"2,,17", TPollReply::Restart, "17", ""},
      {"2", TPollReply::GoOn, "", ""},
      {"20", TPollReply::GoOn, "", ""},
      {"1,17", TPollReply::GoOn, "", ""},
      {"", TPollReply::GoOn, "", ""},
      {"OK", TPollReply::GoOn, "", ""},
  };
  for (const Case& c : cases) {
    const TPollReply r = ParsePollReply(c.body);
    EXPECT_EQ(r.kind, c.kind) << c.body;
    EXPECT_EQ(r.messageId, c.id) << c.body;
    EXPECT_EQ(r.text, c.text) << c.body;
  }
}

TEST_F(KeepAlivePoll, AsksTwoIntervalsAfterTheFirstTickWithItsCredentialsAndPlaceholders) {
  fd::TKeepAlivePollSettings& s = m_settings.Vars.KeepAlivePoll;
  s.FetchURL = m_base + "/reply/?u=%%USERID%%&w=%%winuser%%&again=%%winuser%%";
  s.HttpUsername = "poller";
  s.HttpPassword = "p:w";
  auto poll = Make();
  const int64_t start = m_clock.nowMs();
  // The engine's timer may sleep until the poll is due: the first tick sets
  // it up, then nothing before two intervals, nothing while a reply is
  // awaited, and the reply's end wakes the timer.
  EXPECT_EQ(poll->NextWorkMs(start), start);
  poll->Tick();
  EXPECT_FALSE(poll->Busy());
  EXPECT_EQ(poll->NextWorkMs(start), start + 120000);
  m_clock.advance(119000);
  poll->Tick();
  EXPECT_FALSE(poll->Busy());
  m_clock.advance(1000);
  poll->Tick();
  ASSERT_TRUE(poll->Busy());
  EXPECT_EQ(poll->NextWorkMs(m_clock.nowMs()), kNoWork);
  Answered(*poll);
  EXPECT_EQ(m_actions.wakes, 1);
  EXPECT_EQ(poll->NextWorkMs(m_clock.nowMs()), m_clock.nowMs() + 60000);
  const std::string line = Request();
  const std::string winuser = fd::ComputerInfoValue("winuser").value_or("");
  EXPECT_EQ(line.rfind("/reply/?u=web%20user&w=", 0), 0u) << line;
  EXPECT_EQ(line.find("%25"), line.find("&again=") + 7) << line;
  EXPECT_NE(line.find("&again=%25%25winuser%25%25|"), std::string::npos) << line;
  if (!winuser.empty()) {
    EXPECT_EQ(line.find("w=&"), std::string::npos) << line;
  }
  EXPECT_NE(line.find("|Basic " + fd::Base64Encode("poller:p:w") + "|no-cache"), std::string::npos) << line;
  // An empty reply goes on; the next request one interval after the last.
  EXPECT_EQ(m_actions.terminates, 0);
  m_clock.advance(59000);
  poll->Tick();
  EXPECT_FALSE(poll->Busy());
  m_clock.advance(1000);
  poll->Tick();
  EXPECT_TRUE(poll->Busy());
  Answered(*poll);

  // Not activated, or an interval of zero or less: at most every 60 s.
  s.Activated = false;
  s.TimerSeconds = -1;
  auto quiet = Make();
  for (int i = 0; i < 5; ++i) {
    quiet->Tick();
    m_clock.advance(100);
  }
  EXPECT_FALSE(quiet->Busy());
  EXPECT_EQ(quiet->IntervalMs(), TKeepAlivePoll::kFloorIntervalMs);
}

// Never more often than once a minute, whatever the provider set; longer
// intervals stay as they are.
TEST_F(KeepAlivePoll, AsksAtMostOnceAMinute) {
  fd::TKeepAlivePollSettings& s = m_settings.Vars.KeepAlivePoll;
  s.FetchURL = m_base + "/reply/";
  const std::pair<int32_t, int64_t> cases[] = {{1, 60000},  {59, 60000}, {0, 60000},     {-5, 60000},
                                               {60, 60000}, {61, 61000}, {3600, 3600000}};
  for (const auto& [seconds, intervalMs] : cases) {
    SCOPED_TRACE(seconds);
    s.TimerSeconds = seconds;
    auto poll = Make();
    poll->Tick();
    EXPECT_EQ(poll->IntervalMs(), intervalMs);
  }
  // A one-second interval over six minutes: the first poll two minutes in,
  // then one a minute; four, not hundreds.
  s.TimerSeconds = 1;
  auto poll = Make();
  int polls = 0;
  for (int second = 0; second < 360; ++second) {
    poll->Tick();
    if (poll->Busy()) {
      ++polls;
      Answered(*poll);
    }
    m_clock.advance(1000);
  }
  EXPECT_EQ(polls, 4);
}

TEST_F(KeepAlivePoll, RepliesEndOrRestartOnceAndErrorsEndAtTheLimit) {
  fd::TKeepAlivePollSettings& s = m_settings.Vars.KeepAlivePoll;
  const auto fetch = [&](TKeepAlivePoll& poll, const std::string& path) {
    s.FetchURL = m_base + path;
    poll.Tick();  // the first tick sets the address up
    m_clock.advance(120000);
    poll.Tick();
    Answered(poll);
  };
  {
    // "0" without a custom message: the end at once, no box.
    auto poll = Make();
    fetch(*poll, "/reply/%200%20");
    EXPECT_EQ(m_actions.terminates, 1);
    EXPECT_TRUE(m_actions.messages.empty());
  }
  {
    s.CustomMessage = "Your trial has ended";
    auto poll = Make();
    fetch(*poll, "/reply/0");
    EXPECT_EQ(m_actions.messages, std::vector<std::string>{"Your trial has ended"});
    EXPECT_EQ(m_actions.terminates, 2);
    EXPECT_TRUE(poll->Stopped());
  }
  m_actions = {};
  {
    // A restart order: once per message id, the id kept across the restart.
    auto poll = Make();
    fetch(*poll, "/reply/2,17,http:%2F%2Fexample.test%2Fnote");
    EXPECT_EQ(m_actions.restarts, std::vector<std::string>{"http://example.test/note"});
    EXPECT_EQ(s.LastPollMsgID, "17");
    EXPECT_TRUE(poll->Stopped());
    auto next = Make();
    fetch(*next, "/reply/2,17,http:%2F%2Fexample.test%2Fnote");
    EXPECT_EQ(m_actions.restarts.size(), 1u);
    next->HttpDone("2," + std::string(100, 'i'));
    EXPECT_EQ(s.LastPollMsgID, std::string(64, 'i'));
    EXPECT_EQ(m_actions.restarts.size(), 2u);
  }
  m_actions = {};
  {
    // Errors and non-2xx replies count; a good reply starts the count again;
    // the limit shows text 15, ends the phone and switches the poll off.
    auto poll = Make();
    SetStoredActivated();
    Next(404, "");
    fetch(*poll, "/next");
    const auto again = [&] {
      m_clock.advance(60000);
      poll->Tick();
      Answered(*poll);
    };
    Next(500, "0");
    again();
    EXPECT_EQ(poll->ErrorCount(), 2);
    EXPECT_EQ(m_actions.terminates, 0);
    Next(200, "OK");
    again();
    EXPECT_EQ(poll->ErrorCount(), 0);
    poll->HttpError("refused");
    poll->HttpError("refused");
    EXPECT_EQ(m_actions.terminates, 0);
    EXPECT_TRUE(StoredActivated());
    Next(503, "");
    again();
    EXPECT_EQ(m_actions.terminates, 1);
    EXPECT_EQ(m_actions.messages.size(), 1u);
    EXPECT_FALSE(StoredActivated());
    EXPECT_TRUE(poll->Stopped());
  }
  // With a limit of 0 or 1 the first error ends the phone; the poll's end
  // always switches it off in the store.
  for (int limit : {0, 1}) {
    s.Activated = true;
    s.MaxErrorCount = limit;
    m_actions = {};
    auto poll = Make();
    poll->HttpError("refused");
    EXPECT_EQ(m_actions.terminates, 1) << limit;
  }
  SetStoredActivated();
  Make().reset();
  EXPECT_FALSE(StoredActivated());
}

// The message does not hold the program up: the end follows once the user
// closed it, and not at all when the poll went meanwhile (the program was
// ended another way and freed it).
TEST_F(KeepAlivePoll, TheEndFollowsTheClosedMessageOnlyWhileThePollLives) {
  fd::TKeepAlivePollSettings& s = m_settings.Vars.KeepAlivePoll;
  s.CustomMessage = "Your trial has ended";
  s.MaxErrorCount = 1;
  m_actions.holdMessages = true;
  for (const bool error : {false, true}) {
    SCOPED_TRACE(error ? "the error limit" : "the end reply");
    m_actions.terminates = 0;
    m_actions.open.clear();
    auto poll = Make();
    if (error)
      poll->HttpError("refused");
    else
      poll->HttpDone("0");
    ASSERT_EQ(m_actions.open.size(), 1u);
    EXPECT_EQ(m_actions.terminates, 0) << "not before the message is closed";
    EXPECT_TRUE(poll->Stopped());
    m_actions.open.front()();
    EXPECT_EQ(m_actions.terminates, 1);

    auto freed = Make();
    if (error)
      freed->HttpError("refused");
    else
      freed->HttpDone("0");
    ASSERT_EQ(m_actions.open.size(), 2u);
    freed.reset();
    m_actions.open.back()();
    EXPECT_EQ(m_actions.terminates, 1);
  }
}

}  // namespace
}  // namespace quorix::engine::test
