// Request/answer channels: an exchange with a server in another process, a
// server that never answers, a late answer that must not serve the next
// request, oversized requests, peers of another user and the channel list.
#include "quorix/foundation/ipc_channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "quorix/foundation/single_instance.h"
#include "test_support.h"
#include "tests/support/process_wait.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

class IpcDir : public ::testing::Test {
 protected:
  void TearDown() override {
    RemoveAllIpcChannels();
    SetPeerUidSourceForTest({});
    SetIpcLogHook({});
  }
  std::string Ask(const std::string& name, const std::string& request, uint32_t answerLen, bool* ok) {
    std::string answer(answerLen, '\0');
    *ok = SendIpcRequest(name, request.data(), uint32_t(request.size()), answer.data(), answerLen, 1000, m_dir);
    return answer;
  }
  quorix::foundation::test::TempDir m_tmp{"qx-ipc"};
  const std::string m_dir = m_tmp.path();
};

TEST_F(IpcDir, ExchangeWithAServerInAnotherProcess) {
  QProcess server;
  server.start(QX_INSTANCE_PROBE_PATH, {"--ipc-server", QString::fromStdString(m_dir), "Api"});
  ASSERT_TRUE(server.waitForReadyRead(10000));
  ASSERT_EQ(server.readLine().trimmed().toStdString(), "READY");
  struct stat st{};
  ASSERT_EQ(::stat((m_dir + "/Api").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second server of the same name stays inactive.
  EXPECT_FALSE(TMyIpcChannel("Api", 64, {}, m_dir).IsActive());

  bool ok = false;
  EXPECT_EQ(Ask("Api", "hello", 5, &ok), "olleh");
  EXPECT_TRUE(ok);
  // The answer is cut or zero-padded to the length the client asks for.
  EXPECT_EQ(Ask("Api", "abc", 5, &ok), std::string("cba\0\0", 5));
  EXPECT_EQ(Ask("Api", "abcdef", 2, &ok), "fe");
  // A server that does not answer in time: false, the answer untouched.
  EXPECT_EQ(Ask("Api", "slow", 4, &ok), std::string(4, '\0'));
  EXPECT_FALSE(ok);
  // Nobody serving this name.
  Ask("Other", "x", 1, &ok);
  EXPECT_FALSE(ok);

  server.closeWriteChannel();
  ASSERT_TRUE(qxtest::WaitFinished(server, 10000));
  EXPECT_EQ(server.readAll().trimmed().toStdString(), "SERVED 4");
}

TEST_F(IpcDir, LateAnswerNeverServesTheNextRequest) {
  std::atomic<bool> firstDone{false};
  ASSERT_TRUE(InstallIpcChannel("Late", [&](const uint8_t* req, uint32_t r, uint8_t* ans, uint32_t a) {
    const std::string text(reinterpret_cast<const char*>(req), r);
    if (text == "first") std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::memcpy(ans, text.data(), std::min<size_t>(a, r));
    if (text == "first") firstDone = true;
  }, 256, m_dir));
  bool ok = true;
  Ask("Late", "first", 5, &ok);
  EXPECT_FALSE(ok);
  for (int i = 0; i < 200 && !firstDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(firstDone);
  EXPECT_EQ(Ask("Late", "other", 5, &ok), "other");
  EXPECT_TRUE(ok);
}

TEST_F(IpcDir, OversizedRequestsAndForeignPeersAreRefused) {
  std::vector<std::string> trace;
  SetIpcLogHook([&](const std::string& t) { trace.push_back(t); });
  std::atomic<int> handled{0};
  ASSERT_TRUE(InstallIpcChannel("Small", [&](const uint8_t*, uint32_t, uint8_t* ans, uint32_t a) {
    ++handled;
    std::memset(ans, 'k', a);
  }, 16, m_dir));
  bool ok = true;
  // R + A over the buffer: dropped without running the handler.
  Ask("Small", std::string(10, 'x'), 7, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Ask("Small", std::string(10, 'x'), 6, &ok), "kkkkkk");
  EXPECT_TRUE(ok);
  EXPECT_EQ(handled.load(), 1);

  // A peer of another user: the client refuses the server, and the server
  // refuses the client.
  SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  Ask("Small", "x", 1, &ok);
  EXPECT_FALSE(ok);
  SetPeerUidSourceForTest({});
  EXPECT_EQ(handled.load(), 1);
  EXPECT_NE(std::find(trace.begin(), trace.end(), "Small REQUEST TOO LARGE"), trace.end());
}

// The channel's thread carries a name of its own, so ps, top and a
// profiler tell it from the program's other threads.
TEST_F(IpcDir, TheChannelsThreadIsNamed) {
  const auto named = [] {
    int n = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "qx-ipc";
    }
    return n;
  };
  const int before = named();
  TMyIpcChannel channel("Named", 64, {}, m_dir);
  ASSERT_TRUE(channel.IsActive());
  bool seen = false;
  for (int i = 0; i < 500 && !seen; ++i) {
    seen = named() == before + 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
}

TEST_F(IpcDir, ChannelListFindsNamesIgnoringCase) {
  ASSERT_TRUE(InstallIpcChannel("Tapi", {}, 64, m_dir));
  EXPECT_FALSE(InstallIpcChannel("TAPI", {}, 64, m_dir));
  EXPECT_EQ(FindIpcChannel("tapi"), 0);
  EXPECT_EQ(FindIpcChannel("none"), -1);
  // A channel without a handler answers zeros.
  bool ok = false;
  EXPECT_EQ(Ask("Tapi", "q", 3, &ok), std::string(3, '\0'));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(RemoveIpcChannel("TAPI"));
  EXPECT_FALSE(RemoveIpcChannel("Tapi"));
  Ask("Tapi", "q", 3, &ok);
  EXPECT_FALSE(ok);
  // Names that would leave the folder stay inside it.
  ASSERT_TRUE(InstallIpcChannel("../escape", {}, 64, m_dir));
  EXPECT_EQ(IpcSocketPath(m_dir, "../escape").rfind(m_dir + "/h", 0), 0u);
  EXPECT_FALSE(fs::exists(fs::path(m_dir).parent_path() / "escape"));
}

// Runtime folders deeper than a socket address holds (containers,
// sandboxes, test harnesses): the channels, their refusals and the
// activation socket work there as anywhere, in the folder itself.
TEST_F(IpcDir, EndpointsWorkInAFolderDeeperThanASocketAddress) {
  std::string deep = m_dir;
  while (deep.size() < 190) deep += "/deeper-than-a-socket-address";
  fs::create_directories(deep);
  ::chmod(deep.c_str(), 0700);
  ASSERT_GT(IpcSocketPath(deep, "Api").size(), sizeof(sockaddr_un::sun_path));

  QProcess server;
  server.start(QX_INSTANCE_PROBE_PATH, {"--ipc-server", QString::fromStdString(deep), "Api"});
  ASSERT_TRUE(server.waitForReadyRead(60000));
  ASSERT_EQ(server.readLine().trimmed().toStdString(), "READY");
  struct stat st{};
  ASSERT_EQ(::stat((deep + "/Api").c_str(), &st), 0) << "the socket lies in the folder itself";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string answer(5, '\0');
  EXPECT_TRUE(SendIpcRequest("Api", "hello", 5, answer.data(), 5, 1000, deep));
  EXPECT_EQ(answer, "olleh");
  TMyIpcChannel second("Api", 64, {}, deep);
  EXPECT_FALSE(second.IsActive());
  EXPECT_NE(second.Fault().find("another program of this user serves " + deep + "/Api"), std::string::npos)
      << second.Fault();
  // A peer of another user is refused there too.
  SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  EXPECT_FALSE(SendIpcRequest("Api", "hello", 5, answer.data(), 5, 300, deep));
  SetPeerUidSourceForTest({});
  server.closeWriteChannel();
  ASSERT_TRUE(qxtest::WaitFinished(server, 60000));

  // The activation socket of a running instance.
  TActivationListener listener;
  std::string why;
  ASSERT_TRUE(listener.Listen(deep + "/KESTRO-FE8C5B93C78C4E9B8447D0287649D029", &why)) << why;
  EXPECT_TRUE(ActivateOtherInstance(deep + "/KESTRO-FE8C5B93C78C4E9B8447D0287649D029", 2000));
  EXPECT_TRUE(listener.WaitActivation(5000));
}

// Where an endpoint cannot be made, the fault says which and why.
TEST_F(IpcDir, AChannelThatCannotListenSaysWhy) {
  struct {
    std::string name;
    std::string folder;
    std::string says;
  } cases[] = {
      {"Api", "", "no private runtime folder"},
      {"Api", m_dir + "/missing", "cannot open " + m_dir + "/missing/Api.lock"},
      {"Taken", m_dir, "is there and is not a socket"},
      {std::string(100, 'n'), m_dir + "/" + std::string(120, 'd'), "too long"},
  };
  std::ofstream(m_dir + "/Taken") << "not a socket";
  fs::create_directory(m_dir + "/" + std::string(120, 'd'));
  for (const auto& c : cases) {
    TMyIpcChannel channel(c.name, 64, {}, c.folder);
    EXPECT_FALSE(channel.IsActive()) << c.name;
    EXPECT_NE(channel.Fault().find(c.says), std::string::npos) << c.name << ": " << channel.Fault();
  }
  // A plain file is never replaced by a socket.
  std::ifstream in(m_dir + "/Taken");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "not a socket");
  // An active channel has no fault.
  TMyIpcChannel fine("Fine", 64, {}, m_dir);
  EXPECT_TRUE(fine.IsActive());
  EXPECT_EQ(fine.Fault(), "");
}

}  // namespace
