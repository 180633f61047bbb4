#pragma once
// libhalvek.so loaded as the program loads it: the one loader, with the
// export table generated from the public header.
#include "bindings/library_exports.h"

namespace qxtest {

// A class of its own, so tests may derive from it and name it.
struct HalvekLibrary : qx::Library<qx::HalvekExports> {};

}  // namespace qxtest
