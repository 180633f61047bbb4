// A stand-in for the program's start-up in tests: claims the instance under
// the runtime folder given first, then either runs until woken (bounded) or
// wakes the instance that runs.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/foundation/single_instance.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--parent") == 0) {
    std::printf("PARENT %s\n", qx::GetParentProcessExeName().c_str());
    return 0;
  }
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  std::vector<std::string> params(argv + 2, argv + argc);
  const qx::TCommandLine cmd(params);
  qx::TInstanceClaim claim = qx::ClaimInstance(cmd, qx::TStartupSettings{}, dir);
  if (!claim.run) {
    std::printf("REFUSED woke=%d\n", qx::ActivateOtherInstance(claim.activationSocket) ? 1 : 0);
    return 0;
  }
  qx::TActivationListener listener;
  if (!listener.Listen(claim.activationSocket)) return 3;
  std::printf("RUN %u\n", claim.phoneId);
  std::fflush(stdout);
  const bool woken = listener.WaitActivation(20000);
  std::printf("%s\n", woken ? "WOKEN" : "TIMEOUT");
  return woken ? 0 : 1;
}
