// Load and unload hooks of libsondel.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process; unload joins the library's threads before the code goes away.
#include "shared/traces.h"
#include "sondel/audio_library.h"

namespace sondel {
namespace {

__attribute__((constructor)) void onLoad() { initAudioStaticLib(); }

__attribute__((destructor)) void onUnload() {
  finitAudioStaticLib();
  CTraces scope;
  scope.trace("DllMain() done");
}

}  // namespace
}  // namespace sondel
