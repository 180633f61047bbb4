// Load and unload hooks of libtesmar.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process.
#include <dlfcn.h>

#include <cstdlib>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "shared/traces.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"
#include "tesmar/tesmar.h"

namespace tesmar {
namespace {

// libavcodec's own dependencies keep what their start-up allocates for the
// life of the process; unloading them with us would orphan it on every
// unload. They stay loaded; this library still unloads.
void pinCodecLibraries() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&avcodec_version), &info) != 0 && info.dli_fname != nullptr) {
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

bool g_shutDown = false;

void shutDown() {
  if (g_shutDown) return;
  g_shutDown = true;
  CTraces scope("CTESMARApp::ExitInstance()");
  deleteAllSessions();
  stopMediaWorker();
  scope.trace("terminateWorkerThread() done");
}

__attribute__((constructor)) void onLoad() {
  pinCodecLibraries();
  {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  libraryCallbacks().reset();
  touchSessionRegistry();
  callbackQueue();
  startMediaWorker();
  // A program that exits without unloading us destroys our static objects
  // first: stop the worker before, from an exit handler registered after
  // them (it runs first; at an unload it runs after onUnload and does
  // nothing).
  std::atexit(shutDown);
}

__attribute__((destructor)) void onUnload() { shutDown(); }

}  // namespace
}  // namespace tesmar
