// The engine on the real libraries from the build's folder, on its own
// timer and the system clock: start, bind, settings applied, shutdown
// through the run states, libraries unloaded.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine::test {
namespace {

// Binds a UDP socket on 127.0.0.1:port (0: any free one); the port bound,
// or -1 when the port is taken. With fd the socket stays open there.
int BindUdp(uint16_t port, int* keep = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
  }
  if (keep && bound > 0) *keep = fd;
  else ::close(fd);
  return bound;
}

// A STUN Binding Request (type 0x0001, a 20-byte header at least) arrives
// on fd within a few seconds: the library asks from its own thread.
bool StunRequestArrived(int fd) {
  unsigned char buf[1500];
  for (int waited = 0; waited < 5000; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 20 && buf[0] == 0x00 && buf[1] == 0x01) return true;
  }
  return false;
}

bool LibraryLoaded(const char* file) {
  const std::string path = std::string(QX_LIBRARY_DIR) + "/" + file;
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return false;
  ::dlclose(handle);
  return true;
}

TEST(EngineOnRealLibraries, StartsBindsAppliesThePortAndUnloadsAtTheEnd) {
  EnsureCoreApplication();
  foundation::test::EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  foundation::test::TempDir dir("qx-engine-real");
  LogCapture log;
  foundation::TMyRegistry store;
  store.OpenKey("\\Accounts\\", true);
  foundation::TSettingsModel settings(store);
  const int port = BindUdp(0);
  ASSERT_GT(port, 0);
  settings.Vars.UseLocalSipPort = true;
  settings.Vars.LocalSipPort = port;
  // A STUN "server" that never answers: the library asks it at start.
  int stunFd = -1;
  const int stunPort = BindUdp(0, &stunFd);
  ASSERT_GT(stunPort, 0);
  settings.Vars.UseStunServer = true;
  settings.Vars.StunServer = "127.0.0.1:" + std::to_string(stunPort);
  TAudioSettings audio;
  std::unique_ptr<TLibraryLoader> loader = MakeFolderLoader(QX_LIBRARY_DIR);

  {
    TPhoneEngine engine({settings, audio, *loader, qx::systemClock(), dir.path()});
    bool ended = false;
    // As the main form does: a terminate request starts the shutdown.
    QObject::connect(&engine, &TPhoneEngine::OnRequestAppTerminate, [&] { engine.ShutDownEngine(); });
    QObject::connect(&engine, &TPhoneEngine::OnRealTerminate, [&] { ended = true; });
    engine.StartEngine();
    ASSERT_TRUE(engine.SipLibrariesLoaded());
    EXPECT_TRUE(LibraryLoaded("libhalvek.so"));
    // The SIP socket sits on the configured port; the STUN server was asked.
    EXPECT_EQ(BindUdp(uint16_t(port)), -1);
    EXPECT_TRUE(StunRequestArrived(stunFd));
    // The run timer runs by itself.
    ASSERT_TRUE(PumpUntil([&] { return engine.EngineRunning(); }));
    engine.RequestAppTerminate();
    ASSERT_TRUE(PumpUntil([&] { return ended && engine.RunState() == ersShutdownDone; },
                          std::chrono::milliseconds(30000)));
    EXPECT_EQ(engine.SipEngine(), nullptr);
    EXPECT_FALSE(engine.EngineRunning());
  }
  EXPECT_EQ(BindUdp(uint16_t(port)), port);
  for (const char* file : {"libhalvek.so", "libtesmar.so", "libsondel.so"})
    EXPECT_FALSE(LibraryLoaded(file)) << file;
  bool freed = false;
  for (const std::string& line : log.Lines()) freed |= line.find("ShutDownEngineEx") != std::string::npos;
  EXPECT_TRUE(freed);
  ::close(stunFd);
}

}  // namespace
}  // namespace quorix::engine::test
