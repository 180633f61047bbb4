// Load and unload hooks of libsondel.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process; unload joins the library's threads before the code goes away.
#include <cstdlib>

#include "shared/traces.h"
#include "sondel/audio_library.h"

namespace sondel {
namespace {

bool g_shutDown = false;

void shutDown() {
  if (g_shutDown) return;
  g_shutDown = true;
  finitAudioStaticLib();
  CTraces scope;
  scope.trace("DllMain() done");
}

__attribute__((constructor)) void onLoad() {
  initAudioStaticLib();
  // A program that exits without unloading us destroys our static objects
  // first: stop the threads before, from an exit handler registered after
  // them (at an unload it runs after onUnload and does nothing).
  std::atexit(shutDown);
}

__attribute__((destructor)) void onUnload() { shutDown(); }

}  // namespace
}  // namespace sondel
