// Every test program runs in a session of its own: private runtime, config,
// data and state folders and a name scope of its own. Neither the user's
// running phone nor another test run can then meet its sockets, queues,
// instance claims, engine name or settings. Programs a test starts inherit
// the session through the environment.
//
// The session must be in place before any library the program links is
// initialised: the audio library starts its thread as it loads, and that
// thread asks the environment (and, through the sound server's client
// library, walks it) for the user's sound server. Set any later, the
// session's setenv would race that thread (a use after free when the
// environment grows) and the thread would meet the user's own server. The C
// library takes back the environment it was started with after the
// pre-initialisers run, so a program started without a session makes one
// there and starts itself again with it: same pid, same arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

// Defined by the object that test programs linking the audio library get:
// they start on the virtual card.
extern "C" __attribute__((weak)) const bool qxtestVirtualCardFirst;

namespace {

constexpr const char* kSessionEnv = "QUORIX_TEST_SESSION";
constexpr const char* kOwnerEnv = "QUORIX_TEST_SESSION_OWNER";
constexpr const char* kScopeEnv = "QUORIX_NAME_SCOPE";

// Plain storage, set before any constructor runs and read at exit.
char g_dir[PATH_MAX];
pid_t g_owner = 0;

void keepDir(const char* dir) {
  if (std::strlen(dir) >= sizeof g_dir) {
    std::fputs("test session: folder name too long\n", stderr);
    std::abort();
  }
  std::strcpy(g_dir, dir);
  g_owner = ::getpid();
}

// Makes a new session's folders and names in this process's environment.
void makeSession() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qxtest-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("test session: mkdtemp");
    std::abort();
  }
  for (const auto& [var, sub] : {std::pair{"XDG_RUNTIME_DIR", "/run"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                 std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"}}) {
    const std::string path = pattern + sub;
    if (::mkdir(path.c_str(), 0700) != 0) {
      std::perror("test session: mkdir");
      std::abort();
    }
    ::setenv(var, path.c_str(), 1);
  }
  // The phone's own home, where a test sets none.
  ::unsetenv("QUORIX_HOME");
  ::setenv(kScopeEnv, pattern.substr(pattern.rfind('/') + 1).c_str(), 1);
  ::setenv(kSessionEnv, pattern.c_str(), 1);
  ::setenv(kOwnerEnv, std::to_string(::getpid()).c_str(), 1);
}

void startSession(int, char** argv, char** envp) {
  // The C library sets its environment only after the pre-initialisers.
  environ = envp;
  const char* dir = std::getenv(kSessionEnv);
  const char* owner = std::getenv(kOwnerEnv);
  const bool inSession = dir != nullptr && owner != nullptr;
  const bool chooseCard = &qxtestVirtualCardFirst != nullptr && std::getenv("QUORIX_AUDIO") == nullptr;
  if (inSession) {
    // A test program that re-executes itself keeps its pid and its
    // session, and still removes it at the end; any other process is one
    // a test started, inside the test's session.
    if (std::to_string(::getpid()) == owner) keepDir(dir);
    if (!chooseCard) return;
  } else {
    makeSession();
  }
  if (chooseCard) ::setenv("QUORIX_AUDIO", "virtual", 1);
  ::execve("/proc/self/exe", argv, environ);
  std::perror("test session: starting again in the session");
  std::abort();
}

__attribute__((section(".preinit_array"), used)) void (*const g_startSession)(int, char**, char**) = startSession;

__attribute__((destructor)) void endSession() {
  // A forked child (a death test) shares the folder but does not own it.
  if (g_dir[0] == '\0' || ::getpid() != g_owner) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

}  // namespace
