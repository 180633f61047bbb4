// The X11 monitor layer on a real X server: Xvfb has the XScreenSaver
// extension but no DPMS, so the layer must refuse it with its reason (the
// sleeper then leaves the monitor alone), as it must without a display.
#include "platform/monitor_power.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

// A private Xvfb on the display number it picks itself; empty without one.
class PrivateXvfb {
 public:
  PrivateXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "320x240x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buffer[32] = {};
    // Xvfb writes the number once it listens; EOF when it could not start.
    const ssize_t n = m_pid > 0 ? read(fds[0], buffer, sizeof buffer - 1) : -1;
    close(fds[0]);
    if (n > 0) m_display = ":" + std::string(buffer, size_t(n - (buffer[n - 1] == '\n' ? 1 : 0)));
  }
  ~PrivateXvfb() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  const std::string& Display() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

// Sets an environment variable for one scope.
class Env {
 public:
  Env(const char* name, const char* value) : m_name(name) {
    if (const char* old = getenv(name)) m_old = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~Env() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(X11MonitorPower, RefusedWithItsReasonWithoutADisplayOrWithoutDpms) {
  struct Case {
    const char* display;
    const char* why;
  };
  for (const Case& c :
       {Case{nullptr, "no X display"}, Case{"", "no X display"}, Case{":4711", "the X display cannot be opened"}}) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    Env env("DISPLAY", c.display);
    std::string why;
    EXPECT_EQ(qx::openX11MonitorPower(&why), nullptr);
    EXPECT_EQ(why, c.why);
  }
  // Servers started at the same moment can race for one display number,
  // and the loser goes: then another server is started.
  std::string why;
  for (int server = 0; server < 5; ++server) {
    PrivateXvfb xvfb;
    if (xvfb.Display().empty()) GTEST_SKIP() << "Xvfb is not installed";
    Env env("DISPLAY", xvfb.Display().c_str());
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(qx::openX11MonitorPower(&why), nullptr);
      if (why != "the X display cannot be opened") break;
      usleep(50000);
    }
    if (why != "the X display cannot be opened") break;
  }
  EXPECT_EQ(why, "the X server has no DPMS");
}

}  // namespace
