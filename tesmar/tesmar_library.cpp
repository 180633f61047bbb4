// Start-up and shut-down of libtesmar.so.
#include "shared/library_hooks.h"
#include "shared/traces.h"
#include "tesmar/library_state.h"
#include "sondel/sondel.h"
#include "tesmar/media_worker.h"
#include "tesmar/tesmar.h"
#include "tesmar/video_capture.h"

namespace tesmar {
namespace {

void shutDown() {
  CTraces scope("CTESMARApp::ExitInstance()");
  deleteAllCaptureWindows();
  deleteAllSessions();
  sipAudioSetLineDataCallback(nullptr, nullptr);
  sipAudioSetLineRoundCallback(nullptr, nullptr);
  stopMediaWorker();
  scope.trace("terminateWorkerThread() done");
}

void startUp() {
  {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  libraryCallbacks().reset();
  touchSessionRegistry();
  touchCaptureState();
  callbackQueue();
  startMediaWorker();
  // The worker sleeps between rounds; what the lines give the streams to
  // send goes out on the mixer's thread, or wakes the worker.
  sipAudioSetLineDataCallback([](void*) { sendLineData(); }, nullptr);
  // What arrives for the lines is received when their round starts, so the
  // worker need not wake for each packet.
  sipAudioSetLineRoundCallback([](void*) { receiveLineData(); }, nullptr);
}

}  // namespace

QX_LIBRARY_HOOKS(startUp, shutDown);

}  // namespace tesmar
