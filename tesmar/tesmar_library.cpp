// Start-up and shut-down of libtesmar.so.
#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "shared/library_hooks.h"
#include "shared/traces.h"
#include "tesmar/library_state.h"
#include "sondel/sondel.h"
#include "tesmar/media_worker.h"
#include "tesmar/tesmar.h"
#include "tesmar/video_capture.h"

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

void shutDown() {
  CTraces scope("CTESMARApp::ExitInstance()");
  deleteAllCaptureWindows();
  deleteAllSessions();
  sipAudioSetLineDataCallback(nullptr, nullptr);
  stopMediaWorker();
  scope.trace("terminateWorkerThread() done");
}

void startUp() {
  pinCodecLibraries();
  {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  libraryCallbacks().reset();
  touchSessionRegistry();
  touchCaptureState();
  callbackQueue();
  startMediaWorker();
  // The worker sleeps between rounds; the lines wake it when they have
  // packets to send.
  sipAudioSetLineDataCallback([](void*) { wakeMediaWorker(); }, nullptr);
}

}  // namespace

QX_LIBRARY_HOOKS(startUp, shutDown);

}  // namespace tesmar
