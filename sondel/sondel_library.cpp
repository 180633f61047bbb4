// Start-up and shut-down of libsondel.so; unload joins the library's threads
// before the code goes away.
#include "shared/library_hooks.h"
#include "shared/traces.h"
#include "sondel/audio_library.h"

namespace sondel {
namespace {

void shutDown() {
  finitAudioStaticLib();
  CTraces scope;
  scope.trace("DllMain() done");
}

}  // namespace

QX_LIBRARY_HOOKS(initAudioStaticLib, shutDown);

}  // namespace sondel
