// The binding on the real libraries of the build: every bound function
// found, a missing export or library fails cleanly and leaves nothing
// mapped, a rebuilt binding really reloads the libraries, and a
// registration against kamailio comes back as a typed event on the Qt
// thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/library_loader.h"
#include "quorix/engine/bound_functions.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "tests/interop/kamailio_fixture.h"

namespace fs = std::filesystem;

namespace quorix::engine::test {
namespace {

using ::testing::ElementsAre;

// The engine's lifetime is the binding: its constructor loads the three libraries through the
// given loader and its destructor releases them, so most tests put it in an inner block and look
// at the mappings once the block has closed. Loader, event list and log are declared ahead of the
// engine because it uses them by reference or reports to them until it is gone. Events come back
// through the constructor's callback, and the tests wait for them with PumpUntil. The network
// tests bind first, then set a local SIP port, create an account and exchange traffic on loopback.
const char* const kFiles[] = {"libhalvek.so", "libsondel.so", "libtesmar.so"};

// The folder loader with some exports hidden.
class HidingLoader final : public TLibraryLoader {
 public:
  HidingLoader(std::string dir, std::set<std::string> hidden)
      : m_inner(MakeFolderLoader(dir)), m_hidden(std::move(hidden)) {}
  bool Load(const std::string& file, std::string* error) override { return m_inner->Load(file, error); }
  void* Symbol(const std::string& file, const char* name) override {
    // The name alone decides, whichever file is asked. The file itself still loads, so a test gets
    // past the loading stage and fails at the lookup of functions.
    return m_hidden.count(name) != 0 ? nullptr : m_inner->Symbol(file, name);
  }
  // Has to reach the inner loader, which did the mapping; otherwise the real libraries would stay
  // mapped and AnyLibraryMapped would find them.
  void Free(const std::string& file) override { m_inner->Free(file); }

 private:
  std::unique_ptr<TLibraryLoader> m_inner;
  std::set<std::string> m_hidden;
};

// Asks by the path built from dir, so a test that works in a temporary folder must pass that
// folder to ask about its own copies.
bool AnyLibraryMapped(const std::string& dir) {
  for (const char* file : kFiles) {
    if (qx::isLibraryLoaded(qx::libraryPath(file, dir))) return true;
  }
  return false;
}

// Linux lists one directory per live thread of the process here, the calling thread included. The
// number is a snapshot, since threads may start or end during the walk.
size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

class RealBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    // A library that is already mapped would not be loaded afresh, which would make the reload and
    // unload checks meaningless. A fatal failure in SetUp keeps the test body from running.
    ASSERT_FALSE(AnyLibraryMapped(QX_LIBRARY_DIR)) << "an earlier test left a library loaded";
  }
};

TEST_F(RealBinding, EveryBoundFunctionIsFoundAndTheBindingWorks) {
  // Each row's export in its own library file, not through a dependency.
  {
    auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
    std::string error;
    for (const char* file : kFiles) ASSERT_TRUE(loader->Load(file, &error)) << error;
    for (const TBoundRow& row : kBoundRows) {
      EXPECT_NE(loader->Symbol(BoundLibraryFile(row.library), row.name), nullptr) << row.name;
    }
    // Undoes the loads above by hand. Without it the engine below would bind to libraries that are
    // already mapped, and the final mapping check would fail.
    for (const char* file : kFiles) loader->Free(file);
  }
  // Lives from before the engine's constructor until after its destructor, so that both the Create
  // and the Destroy line are caught.
  LogCapture log;
  auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
  {
    TMySipEngine engine(*loader, nullptr);
    ASSERT_TRUE(engine.IsBound());
    // The neutral answers of a bound library differ from the unbound ones.
    EXPECT_EQ(engine.GetKVCodecID(nullptr), -1);
    EXPECT_EQ(engine.GetLastStatusCode(nullptr), -1);
    EXPECT_FALSE(engine.IsValidHandle(nullptr));
    // Zeroed first, so the 352 and 288 below can come from nowhere but the call.
    TesmarBitmapInfo info{};
    ASSERT_TRUE(engine.InitBitmapInfo(2, &info));
    EXPECT_EQ(info.biWidth, 352);
    EXPECT_EQ(info.biHeight, 288);
    // 1000 comes out as 0 and 1060 as 60, each with a space after it and in the order given, while
    // the negative entry -1070 is dropped.
    EXPECT_EQ(engine.CodecRankingToKV("1000 -1070 1060"), "0 60 ");
  }
  // The whole list is compared in order, so an additional binding line, such as an error, fails
  // the test too.
  EXPECT_THAT(BindingLines(log),
              ElementsAre("MESSAGE SipEngine - Create", "MESSAGE Loading libhalvek.so...",
                          "MESSAGE Loading libsondel.so...", "MESSAGE Loading libtesmar.so...",
                          "MESSAGE SipEngine - Destroy"));
  EXPECT_FALSE(AnyLibraryMapped(QX_LIBRARY_DIR));
}

TEST_F(RealBinding, HalvekWithoutTheSessionPingFailsAtRow63AndUnloadsAll) {
  LogCapture log;
  HidingLoader loader(QX_LIBRARY_DIR, {"sipSendSessionPing"});
  {
    TMySipEngine engine(loader, nullptr);
    EXPECT_FALSE(engine.IsBound());
    // Checked while the engine still exists: the failed constructor must have released the
    // libraries itself, without waiting for the destructor.
    EXPECT_FALSE(AnyLibraryMapped(QX_LIBRARY_DIR));
    // The made-up handle is not null, so the false answer comes from the missing binding and not
    // from a null check, and nothing may read through the pointer.
    EXPECT_FALSE(engine.SendSessionPing(reinterpret_cast<void*>(1)));
  }
  // The three loading lines come before the index error because the functions are looked up once
  // the files are loaded. One index line shows that the lookup stops at the first gap.
  EXPECT_THAT(BindingLines(log),
              ElementsAre("MESSAGE SipEngine - Create", "MESSAGE Loading libhalvek.so...",
                          "MESSAGE Loading libsondel.so...", "MESSAGE Loading libtesmar.so...",
                          "ERROR Bad function pointer index = 63", "ERROR Unable to load DLLs",
                          "MESSAGE SipEngine - Destroy"));
}

TEST_F(RealBinding, AMissingHalvekFileFailsAndTheOtherTwoAreReleased) {
  foundation::test::TempDir dir("qx-binding");
  // Of the files in kFiles, libhalvek.so is the one left out, so its load has to fail in this
  // folder.
  for (const char* file : {"libsondel.so", "libtesmar.so", "libqxplatform.so"}) {
    fs::copy_file(fs::path(QX_LIBRARY_DIR) / file, fs::path(dir.path()) / file);
  }
  LogCapture log;
  auto loader = MakeFolderLoader(dir.path());
  {
    TMySipEngine engine(*loader, nullptr);
    EXPECT_FALSE(engine.IsBound());
    EXPECT_FALSE(AnyLibraryMapped(dir.path()));
  }
  std::vector<std::string> lines = BindingLines(log);
  // The loader's reason contains text this test does not fix, so the lines are checked by count
  // and prefix and not as a complete list.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "ERROR Unable to load DLLs"), 1);
  // A file that does not load ends the binding before the function lookup, so no index may be
  // reported.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Bad function pointer"), std::string::npos) << line;
  }
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("WARNING libhalvek.so: ", 0) == 0;
  })) << "the loader's reason is kept";
}

TEST_F(RealBinding, BindFreeBindReloadsTheLibrariesWithFreshThreads) {
  // Taken before the first load, so it counts the threads that exist without the libraries.
  const size_t baseline = ThreadCount();
  auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
  // The second round is the real check: it starts from what the first one left behind and must
  // still find a library in its initial state.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<TSipEvent> events;
    {
      TMySipEngine engine(*loader, [&](const TSipEvent& e) { events.push_back(e); });
      ASSERT_TRUE(engine.IsBound());
      EXPECT_GT(ThreadCount(), baseline) << "the libraries start their threads";
      // A fresh library knows no account at all.
      void* account = engine.CreateAccount({.registrar = "127.0.0.1",
                                            .port = "9",
                                            .user = "alice",
                                            .password = "x",
                                            .realm = "example.test",
                                            .audioRanking = "0"});
      ASSERT_NE(account, nullptr);
      // RegisterAccount is not called here, so the account stays in its first state and nothing
      // has to answer on port 9.
      EXPECT_EQ(engine.GetAccountParamInt(account, TAccountParam::State), SIP_ACCOUNT_STATE_CREATED);
      EXPECT_EQ(engine.GetAccountParam(account, TAccountParam::UserName), "alice");
    }
    // Between the bindings nothing of the libraries is left: no mapping and
    // no thread of theirs.
    EXPECT_FALSE(AnyLibraryMapped(QX_LIBRARY_DIR));
    // A thread may take a moment to vanish from the process's list, so the count is polled. It may
    // also fall below the baseline if an unrelated thread has ended meanwhile.
    EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= baseline; })) << ThreadCount() << " > " << baseline;
  }
}

// A registration against the loopback kamailio comes back as typed events.
TEST_F(RealBinding, RegistrationOutcomesArriveAsTypedEventsOnTheQtThread) {
  if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
  qxtest::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.start(&error)) << error;
  auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
  std::vector<TSipEvent> events;
  std::vector<std::thread::id> threads;
  // The thread is noted with each event, so the check below covers every event of the round and
  // not just the one waited for.
  TMySipEngine engine(*loader, [&](const TSipEvent& e) {
    events.push_back(e);
    threads.push_back(std::this_thread::get_id());
  });
  ASSERT_TRUE(engine.IsBound());
  ASSERT_TRUE(engine.SetLocalSIPPort(qxtest::freeUdpPort()));
  const std::string port = std::to_string(registrar.port());
  struct Case {
    const char* password;
    TSipNotifyState state;
  };
  // The wrong password goes first, so the same engine must still manage a good registration after
  // a refused one.
  for (const Case& c : {Case{"wrong", TSipNotifyState::RegisterError}, Case{"secret", TSipNotifyState::Registered}}) {
    SCOPED_TRACE(c.password);
    // Events of the previous account must go, or the wait below could be satisfied by an old one.
    events.clear();
    threads.clear();
    void* account = engine.CreateAccount({.registrar = qxtest::KamailioRegistrar::kHost,
                                          .port = port,
                                          .user = "alice",
                                          .password = c.password,
                                          .realm = qxtest::KamailioRegistrar::kRealm,
                                          .alias = "Alice",
                                          .audioRanking = "0 70"});
    ASSERT_NE(account, nullptr);
    void* registration = engine.RegisterAccount(account);
    ASSERT_NE(registration, nullptr);
    // A value that differs from the default 0, so that an event's line tells whether it belongs to
    // this first transaction.
    ASSERT_TRUE(engine.SetTransactionUserData(registration, -7));
    ASSERT_TRUE(PumpUntil(
        [&] {
          return std::any_of(events.begin(), events.end(), [&](const TSipEvent& e) { return e.state == c.state; });
        },
        std::chrono::milliseconds(20000)));
    // The reference points into the vector, which the callback may reallocate when it adds an
    // event, so the loop must not be pumped while e is in use.
    const TSipEvent& e = *std::find_if(events.begin(), events.end(),
                                       [&](const TSipEvent& x) { return x.state == c.state; });
    // The answer to the challenge is a transaction of its own: the same
    // account, without the first one's user data.
    ASSERT_NE(e.handle, nullptr);
    EXPECT_EQ(e.account, account);
    EXPECT_EQ(e.line, e.handle == registration ? -7 : 0);
    if (c.state == TSipNotifyState::Registered) {
      EXPECT_EQ(e.statusCode, 200);
      EXPECT_NE(e.statusMessage.find("OK"), std::string::npos) << e.statusMessage;
      EXPECT_TRUE(e.statusHeader.empty()) << "read only for failures";
    } else {
      // The registrar refuses the credentials: its challenge or refusal,
      // with the response's header text in the snapshot.
      EXPECT_TRUE(e.statusCode == 401 || e.statusCode == 403) << e.statusCode;
      EXPECT_FALSE(e.statusMessage.empty());
      // The header text begins with the status line, so for a 401 it has to contain "SIP/2.0 401".
      EXPECT_NE(e.statusHeader.find("SIP/2.0 " + std::to_string(e.statusCode)), std::string::npos) << e.statusHeader;
    }
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(engine.DeleteAccount(account));
  }
}

// A UDP socket on 127.0.0.1 standing in for the registrar.
class LoopbackPeer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If a
  // step fails, the port stays 0, and a test must check for that before using the peer.
  LoopbackPeer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      m_port = ntohs(address.sin_port);
    }
  }
  ~LoopbackPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  uint16_t port() const { return m_port; }
  // Goes out from the bound socket, so the receiver sees port() as the source. A short or failed
  // send returns false.
  bool send(uint16_t to, const std::string& text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(to);
    return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
           static_cast<ssize_t>(text.size());
  }
  // The next datagram within ms; empty when none came.
  std::string receive(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    // Timeout and poll error both end here and look the same to the caller.
    if (::poll(&p, 1, ms) != 1) return {};
    char buffer[4096];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
    // A datagram longer than the buffer is cut to 4096 bytes, and an empty one cannot be told from
    // none.
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// The SIP stack keeps a received MESSAGE where it keeps NOTIFYs; the
// snapshot of its notification carries the text all the same.
TEST_F(RealBinding, AReceivedMessageArrivesWithItsTextInTheSnapshot) {
  LoopbackPeer peer;
  ASSERT_NE(peer.port(), 0);
  auto loader = MakeFolderLoader(QX_LIBRARY_DIR);
  std::vector<TSipEvent> events;
  TMySipEngine engine(*loader, [&](const TSipEvent& e) { events.push_back(e); });
  ASSERT_TRUE(engine.IsBound());
  const uint16_t sipPort = qxtest::freeUdpPort();
  ASSERT_TRUE(engine.SetLocalSIPPort(sipPort));
  void* account = engine.CreateAccount({.registrar = "127.0.0.1",
                                        .port = std::to_string(peer.port()),
                                        .user = "alice",
                                        .password = "pw",
                                        .realm = "127.0.0.1",
                                        .audioRanking = "0"});
  ASSERT_NE(account, nullptr);
  const std::string body = "Hello Alice";
  // The Via header names the peer's own port, so the answer comes back to it. Content-Length is
  // taken from the body, 11 for "Hello Alice", and must stay equal to its size in bytes.
  const std::string message = "MESSAGE sip:alice@127.0.0.1:" + std::to_string(sipPort) +
                              " SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
                              ";branch=z9hG4bK-qx-binding-1\r\n"
                              "From: <sip:bob@127.0.0.1>;tag=b1\r\n"
                              "To: <sip:alice@127.0.0.1>\r\n"
                              "Call-ID: qx-binding-msg-1\r\n"
                              "CSeq: 1 MESSAGE\r\n"
                              "Max-Forwards: 70\r\n"
                              "Content-Type: text/plain\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_TRUE(peer.send(sipPort, message));
  // This wait blocks the test's thread, so the library has to answer without help from the Qt
  // loop. On a timeout the string is empty, rfind gives npos and the check fails.
  EXPECT_EQ(peer.receive(5000).rfind("SIP/2.0 200", 0), 0u);
  ASSERT_TRUE(PumpUntil([&] {
    return std::any_of(events.begin(), events.end(),
                       [](const TSipEvent& e) { return e.state == TSipNotifyState::UserMessage; });
  }));
  const TSipEvent& e = *std::find_if(events.begin(), events.end(),
                                     [](const TSipEvent& x) { return x.state == TSipNotifyState::UserMessage; });
  EXPECT_EQ(e.account, account);
  ASSERT_EQ(e.messages.size(), 1u);
  EXPECT_EQ(e.messages[0].body, body);
  EXPECT_NE(e.messages[0].header.find("Call-ID: qx-binding-msg-1"), std::string::npos) << e.messages[0].header;
  std::string header, text;
  // The snapshot has already consumed the message, so code that handles the event must read
  // e.messages and cannot fetch the text a second time.
  EXPECT_FALSE(engine.GetNotifyMessage(e.handle, &header, &text)) << "taken off the queue";
}

}  // namespace
}  // namespace quorix::engine::test
