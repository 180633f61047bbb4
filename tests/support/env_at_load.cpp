// A library that notes, as it loads, what the libraries a test program links
// see of the environment when their own load-time threads start.
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kNoted = 3;
constexpr const char* kNames[kNoted] = {"XDG_RUNTIME_DIR", "QUORIX_TEST_SESSION", "QUORIX_AUDIO"};
// Plain storage: the constructor may run before this file's own initialisers.
char g_noted[kNoted][4096];

__attribute__((constructor)) void noteEnvironment() {
  for (int i = 0; i < kNoted; ++i) {
    const char* v = std::getenv(kNames[i]);
    std::snprintf(g_noted[i], sizeof g_noted[i], "%s", v ? v : "(unset)");
  }
}

}  // namespace

__attribute__((visibility("default"))) const char* qxtestEnvironmentAtLoad(int i) {
  return i >= 0 && i < kNoted ? g_noted[i] : "";
}
