// Load and unload hooks of libtesmar.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process.
#include "tesmar/tesmar.h"
#include "shared/traces.h"

namespace tesmar {
namespace {

__attribute__((constructor)) void onLoad() {
  CTraces scope;
  scope.writeHeader("Quorix");
}

}  // namespace
}  // namespace tesmar
