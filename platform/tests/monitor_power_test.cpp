// The X11 monitor layer on a real X server: Xvfb has the XScreenSaver
// extension but no DPMS, so the layer must refuse it with its reason (the
// sleeper then leaves the monitor alone), as it must without a display.
#include "platform/monitor_power.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/tests/x_server_test_util.h"

namespace {

using qxtest::Env;
using qxtest::PrivateXvfb;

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
