// A stand-in for the program in tests. By default it claims the instance
// under the runtime folder given first, then either runs until woken
// (bounded) or wakes the instance that runs. "--ipc-server folder name"
// serves a channel that answers the request reversed ("slow" is never
// answered in time) until its input closes.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/foundation/ipc_channel.h"
#include "quorix/foundation/single_instance.h"

namespace {

int ServeIpc(const std::string& folder, const std::string& name) {
  std::atomic<unsigned> served{0};
  auto channel = std::make_unique<quorix::foundation::TMyIpcChannel>(name, 256, [&](const uint8_t* req, uint32_t r, uint8_t* ans,
                                                                    uint32_t a) {
    const std::string text(reinterpret_cast<const char*>(req), r);
    if (text == "slow") std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string reply(text.rbegin(), text.rend());
    std::copy_n(reply.begin(), std::min<size_t>(a, reply.size()), ans);
    ++served;
  }, folder);
  if (!channel->IsActive()) {
    std::printf("INACTIVE\n");
    return 3;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  channel.reset();  // waits for a request still being answered
  std::printf("SERVED %u\n", served.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--parent") == 0) {
    std::printf("PARENT %s\n", quorix::foundation::GetParentProcessExeName().c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--ipc-server") == 0) return ServeIpc(argv[2], argv[3]);
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  std::vector<std::string> params(argv + 2, argv + argc);
  const quorix::foundation::TCommandLine cmd(params);
  quorix::foundation::TInstanceClaim claim = quorix::foundation::ClaimInstance(cmd, quorix::foundation::TStartupSettings{}, dir);
  if (!claim.run) {
    std::printf("REFUSED woke=%d\n", quorix::foundation::ActivateOtherInstance(claim.activationSocket) ? 1 : 0);
    return 0;
  }
  quorix::foundation::TActivationListener listener;
  if (!listener.Listen(claim.activationSocket)) return 3;
  std::printf("RUN %u\n", claim.phoneId);
  std::fflush(stdout);
  const bool woken = listener.WaitActivation(20000);
  std::printf("%s\n", woken ? "WOKEN" : "TIMEOUT");
  return woken ? 0 : 1;
}
