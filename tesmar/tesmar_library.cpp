// Load and unload hooks of libtesmar.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process.
#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "shared/traces.h"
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

__attribute__((constructor)) void onLoad() {
  pinCodecLibraries();
  CTraces scope;
  scope.writeHeader("Quorix");
}

}  // namespace
}  // namespace tesmar
