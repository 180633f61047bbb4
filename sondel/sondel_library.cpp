// Load and unload hooks of libsondel.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process.
#include "sondel/sondel.h"
#include "shared/traces.h"

namespace sondel {
namespace {

__attribute__((constructor)) void onLoad() {
  CTraces scope;
  scope.writeHeader("Quorix");
}

}  // namespace
}  // namespace sondel
