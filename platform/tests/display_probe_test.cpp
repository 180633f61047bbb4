// Whether a display server takes a connection, asked of a real Xvfb and of
// Unix sockets standing in for a Wayland compositor.
#include "platform/display_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/library_loader.h"
#include "platform/tests/audio_test_util.h"
#include "platform/tests/x_server_test_util.h"

namespace {

using qxtest::Env;
using qxtest::PrivateXvfb;

TEST(DisplayProbe, AnXDisplayAnswersOnlyWhereAServerListensWithThatScreen) {
  PrivateXvfb xvfb;
  if (xvfb.Display().empty()) GTEST_SKIP() << "Xvfb is not installed";
  std::string why = "untouched";
  {
    // Connections kept side by side, as the program keeps its probe's
    // while Qt connects.
    const auto first = qx::connectX11Display(xvfb.Display(), &why);
    const auto second = qx::connectX11Display(xvfb.Display() + ".0", nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(why, "untouched");
  }
  struct Case {
    std::string display;
    const char* why;
  };
  const Case cases[] = {
      {"", "no X display is named"},
      {qxtest::UnusedXDisplay(), "no X server answers there, or it refused the connection"},
      {"127.0.0.1:" + qxtest::UnusedXDisplay().substr(1), "no X server answers there, or it refused the connection"},
      {"not a display", "not an X display name"},
      {xvfb.Display() + ".3", "the X server has no such screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    why.clear();
    EXPECT_EQ(qx::connectX11Display(c.display, &why), nullptr);
    EXPECT_EQ(why, c.why);
  }
  // An empty name is none, not DISPLAY's server (xcb's own reading).
  Env display("DISPLAY", xvfb.Display().c_str());
  EXPECT_EQ(qx::connectX11Display("", nullptr), nullptr);
}

// A listening Unix socket at path: what a compositor offers before it speaks.
int Listen(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DisplayProbe, AWaylandDisplayAnswersWhereItsSocketListens) {
  if (qx::LoadedLibrary client; !client.open("libwayland-client.so.0", nullptr)) {
    std::string why;
    EXPECT_FALSE(qx::waylandDisplayAnswers(&why));
    EXPECT_EQ(why, "the Wayland client library is not installed");
    GTEST_SKIP() << "no Wayland client library";
  }
  qx_audio_test::TempDir dir;
  const std::string socket = dir.file("wayland-test");
  Env handed("WAYLAND_SOCKET", nullptr);
  {
    Env name("WAYLAND_DISPLAY", socket.c_str());
    std::string why;
    EXPECT_FALSE(qx::waylandDisplayAnswers(&why));
    EXPECT_EQ(why, "no compositor answers there: No such file or directory");
    const int listening = Listen(socket);
    ASSERT_GE(listening, 0);
    EXPECT_TRUE(qx::waylandDisplayAnswers(&why));
    // A socket left behind by a compositor that has gone.
    ::close(listening);
    EXPECT_FALSE(qx::waylandDisplayAnswers(&why));
    EXPECT_EQ(why, "no compositor answers there: Connection refused");
  }
  // A socket handed down is the toolkit's to use: taken as answering,
  // left alone.
  Env name("WAYLAND_DISPLAY", socket.c_str());
  Env socketFd("WAYLAND_SOCKET", "97");
  EXPECT_TRUE(qx::waylandDisplayAnswers(nullptr));
  EXPECT_STREQ(getenv("WAYLAND_SOCKET"), "97");
}

}  // namespace
