// The main of the tests that need a real X server: each run starts its own
// Xvfb (a display number it picks itself), runs the tests there with a
// widget application, and stops it. QtWebEngine runs without its sandbox
// (CI runs as root) and without a GPU. Listing the tests starts nothing.
// Test programs without the browser define QX_XVFB_LEAK_CHECK as the path
// of the desktop's leak suppressions and keep the leak check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

pid_t g_xvfb = 0;

// Xvfb -displayfd writes the display number it took; empty when it did not
// start (or is not installed).
std::string StartXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  g_xvfb = fork();
  if (g_xvfb == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  // Bounded by Xvfb itself: it writes the number or exits, closing the pipe.
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number;
}

#ifdef QX_XVFB_SESSION_BUS
pid_t g_bus = 0;

// A private session bus (dbus-daemon --print-address) on which the
// accessibility bus is started as a desktop starts it; empty when none.
std::string StartSessionBus() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  g_bus = fork();
  if (g_bus == 0) {
    close(fds[0]);
    const std::string fd = "--print-address=" + std::to_string(fds[1]);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", fd.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string address;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  close(fds[0]);
  return address;
}

void StopSessionBus() {
  if (g_bus <= 0) return;
  kill(g_bus, SIGTERM);
  waitpid(g_bus, nullptr, 0);
  g_bus = 0;
}
#endif

void StopXvfb() {
  if (g_xvfb <= 0) return;
  kill(g_xvfb, SIGTERM);
  waitpid(g_xvfb, nullptr, 0);
  g_xvfb = 0;
}

// ASan's strict string check trips over libxkbcommon, which reads past a
// string it knows is unterminated (as in scripts/screenshots.sh); the
// process starts again without it and without the checks the browser
// engine trips (below).
void ReexecForTheDesktop(char** argv) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  if (std::getenv("QUORIX_XVFB_MAIN") != nullptr) return;
  std::string options = asan ? asan : "";
  const std::string strict = "strict_string_checks=1";
  if (const size_t at = options.find(strict); at != std::string::npos)
    options.replace(at, strict.size(), "strict_string_checks=0");
#ifdef QX_XVFB_LEAK_CHECK
  // Without the browser engine the leak check stays; the session bus that
  // the tray icon opens keeps a buffer for the whole process.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  std::string lsanOptions = std::string("suppressions=") + QX_XVFB_LEAK_CHECK;
  if (lsan != nullptr && *lsan != '\0') lsanOptions += std::string(":") + lsan;
  setenv("LSAN_OPTIONS", lsanOptions.c_str(), 1);
#else
  // Chromium inside QtWebEngine frees some objects through a base without a
  // sized delete of its own; ASan reports that inside the engine's library.
  // Its GL driver, unloaded at exit, leaves blocks LSan cannot name, so no
  // suppression can take them: the leak check stays with the other test
  // programs, which run the engine's wizard part and our other windows.
  if (!options.empty()) options += ":";
  options += "new_delete_type_mismatch=0:detect_leaks=0";
#endif
  setenv("ASAN_OPTIONS", options.c_str(), 1);
#ifndef QX_XVFB_SESSION_BUS
  // Without a session bus libdbus forks to launch one, and that child of a
  // many-threaded sanitized process can hang in the allocator's lock before
  // it runs anything: a bus address that is not there fails at once.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorix-tests-bus", 0);
#endif
  setenv("QUORIX_XVFB_MAIN", "1", 1);
  execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing) ReexecForTheDesktop(argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();

#ifdef QX_XVFB_SESSION_BUS
  // The windows' accessible trees go out over AT-SPI, as to a screen reader.
  const std::string bus = StartSessionBus();
  if (bus.empty()) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorix-tests-bus", 1);
  } else {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  }
#endif
  const std::string display = StartXvfb();
  if (display.empty()) {
    StopXvfb();
    // The tests skip themselves without a display.
    unsetenv("DISPLAY");
    setenv("QUORIX_NO_DISPLAY", "1", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else {
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  }
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The provider's test server over TLS has a certificate made at test
  // time, which the browser's own trust store cannot know.
  setenv("QTWEBENGINE_CHROMIUM_FLAGS",
         "--disable-gpu --no-sandbox --disable-background-networking --disable-component-update --disable-sync "
         "--no-first-run --ignore-certificate-errors",
         1);
#ifndef QX_XVFB_LEAK_CHECK
  // The browser engine needs a shared GL context; without it no test
  // program asks for GL, as the phone does not. Mesa's software GL keeps
  // blocks for the process on some machines, which the leak check reports.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#endif
  int rc = 0;
  {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    rc = RUN_ALL_TESTS();
  }
  StopXvfb();
#ifdef QX_XVFB_SESSION_BUS
  StopSessionBus();
#endif
  return rc;
}
