// Load and unload hooks of libmixbo.so; start-up and shut-down are idempotent
// so the library can be loaded, unloaded and loaded again in one process.
#include "mixbo/mixbo.h"
