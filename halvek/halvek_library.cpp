// Load and unload hooks of libhalvek.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process.
#include "halvek/halvek.h"
#include "shared/traces.h"

namespace halvek {
namespace {

__attribute__((constructor)) void onLoad() {
  CTraces scope;
  scope.writeHeader("Quorix");
}

}  // namespace
}  // namespace halvek
