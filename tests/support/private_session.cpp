// Every test program runs in a session of its own: private runtime, config,
// data and state folders and a name scope of its own. Neither the user's
// running phone nor another test run can then meet its sockets, queues,
// instance claims, engine name or settings. Programs a test starts inherit
// the session through the environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kSessionEnv = "QUORIX_TEST_SESSION";
constexpr const char* kOwnerEnv = "QUORIX_TEST_SESSION_OWNER";
constexpr const char* kScopeEnv = "QUORIX_NAME_SCOPE";

class TPrivateSession {
 public:
  TPrivateSession() {
    const char* dir = std::getenv(kSessionEnv);
    const char* owner = std::getenv(kOwnerEnv);
    if (dir != nullptr && owner != nullptr) {
      // A test program that re-executes itself keeps its pid and its
      // session, and still removes it at the end; any other process is one
      // a test started, inside the test's session.
      if (std::to_string(::getpid()) == owner) {
        m_dir = dir;
        m_owner = ::getpid();
      }
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qxtest-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("test session: mkdtemp");
      std::abort();
    }
    m_dir = pattern;
    m_owner = ::getpid();
    for (const auto& [var, sub] : {std::pair{"XDG_RUNTIME_DIR", "/run"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                   std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_STATE_HOME", "/state"}}) {
      const std::string path = m_dir + sub;
      if (::mkdir(path.c_str(), 0700) != 0) {
        std::perror("test session: mkdir");
        std::abort();
      }
      ::setenv(var, path.c_str(), 1);
    }
    // The phone's own home, where a test sets none.
    ::unsetenv("QUORIX_HOME");
    ::setenv(kScopeEnv, std::filesystem::path(m_dir).filename().c_str(), 1);
    ::setenv(kSessionEnv, m_dir.c_str(), 1);
    ::setenv(kOwnerEnv, std::to_string(::getpid()).c_str(), 1);
  }

  ~TPrivateSession() {
    // A forked child (a death test) shares the folder but does not own it.
    if (m_dir.empty() || ::getpid() != m_owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

 private:
  std::string m_dir;
  pid_t m_owner = 0;
};

// Made before main(), ahead of anything a test reads the environment for.
TPrivateSession g_session;

}  // namespace
