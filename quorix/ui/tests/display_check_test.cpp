// Which of Qt's platform plug-ins a start tries, and when the program says
// its display cannot be reached instead of letting Qt abort.
#include "quorix/ui/display_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorix::ui {
namespace {

using Names = std::vector<std::string>;

TEST(DisplayCheck, QtTriesThePlatformsTheEnvironmentAndCommandLineName) {
  struct Case {
    const char* name;
    TDisplayEnvironment env;
    Names tried;
  };
  const Case cases[] = {
      {"nothing set", {}, {"xcb"}},
      {"X alone", {.display = ":0"}, {"xcb"}},
      {"X session", {.display = ":0", .sessionType = "x11"}, {"xcb"}},
      // Qt 6 tries Wayland first where a compositor is named, even empty,
      // or the session is one.
      {"Wayland display", {.display = ":0", .waylandDisplay = "wayland-0"}, {"wayland", "xcb"}},
      {"empty Wayland display", {.waylandDisplay = ""}, {"wayland", "xcb"}},
      {"Wayland session", {.sessionType = "wayland"}, {"wayland", "xcb"}},
      {"other session", {.sessionType = "tty"}, {"xcb"}},
      // QT_QPA_PLATFORM wins over the session, an empty one does not count.
      {"named offscreen", {.waylandDisplay = "w", .qpaPlatform = "offscreen"}, {"offscreen"}},
      {"empty name", {.display = ":0", .qpaPlatform = ""}, {"xcb"}},
      {"a list with arguments", {.qpaPlatform = "xcb:nograb;;vnc:size=800x600"}, {"xcb", "vnc"}},
      // The command line wins over both.
      {"command line", {.qpaPlatform = "xcb", .platformArgument = "offscreen"}, {"offscreen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QtPlatformsTried(c.env), c.tried);
  }
}

TEST(DisplayCheck, QtsCommandLineSpellingsAreRead) {
  std::vector<std::string> words = {"quorix", "/LOG",     "-platform", "xcb",      "--platform",
                                    "vnc",    "-display", ":7",        "--display"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  const TDisplayEnvironment env = ReadDisplayEnvironment(static_cast<int>(argv.size()), argv.data());
  // The last one given; a switch without its value is none.
  EXPECT_EQ(env.platformArgument, "vnc");
  EXPECT_EQ(env.displayArgument, ":7");
  std::string joined = "-platform=offscreen";
  char* equals[] = {words[0].data(), joined.data()};
  EXPECT_FALSE(ReadDisplayEnvironment(2, equals).platformArgument);  // not Qt's spelling
}

// Fake servers: which answer, and which were asked.
struct FakeServers {
  bool x = false, wayland = false;
  std::vector<std::string> asked;
  TDisplayProbes Probes() {
    return {[this](const std::string& display, std::string* why) {
              asked.push_back("x " + display);
              *why = "refused";
              return x;
            },
            [this](std::string* why) {
              asked.push_back("wayland");
              *why = "gone";
              return wayland;
            }};
  }
};

TEST(DisplayCheck, TheStartStopsOnlyWhenEveryPlatformQtTriesIsUnreachable) {
  struct Case {
    const char* name;
    TDisplayEnvironment env;
    bool x, wayland;
    std::string said;
    Names asked;
  };
  const std::string noX = "cannot connect to the X display \":9\": refused";
  const Case cases[] = {
      {"X answers", {.display = ":9"}, true, false, "", {"x :9"}},
      {"X does not", {.display = ":9"}, false, false, "No display: " + noX, {"x :9"}},
      {"Qt's X display switch",
       {.display = ":9", .displayArgument = ":3"},
       false,
       false,
       "No display: cannot connect to the X display \":3\": refused",
       {"x :3"}},
      {"nothing named", {}, false, false, kNoDisplayText, {"x "}},
      {"X asked for by name without a display",
       {.qpaPlatform = "xcb"},
       false,
       false,
       "No display: no X display is named (DISPLAY)",
       {"x "}},
      // Wayland first; X is asked only when Wayland does not answer.
      {"Wayland answers", {.display = ":9", .waylandDisplay = "wayland-1"}, false, true, "", {"wayland"}},
      {"XWayland answers", {.display = ":9", .waylandDisplay = "wayland-1"}, true, false, "", {"wayland", "x :9"}},
      {"neither",
       {.display = ":9", .waylandDisplay = "wayland-1"},
       false,
       false,
       "No display: cannot connect to the Wayland display \"wayland-1\": gone; " + noX,
       {"wayland", "x :9"}},
      {"a Wayland session's default compositor",
       {.sessionType = "wayland"},
       false,
       false,
       kNoDisplayText,
       {"wayland", "x "}},
      {"wayland-0 of the session answers", {.sessionType = "wayland"}, false, true, "", {"wayland"}},
      // Platforms without a display server of theirs are Qt's to start.
      {"offscreen", {.display = ":9", .qpaPlatform = "offscreen"}, false, false, "", {}},
      {"X, else offscreen", {.display = ":9", .qpaPlatform = "xcb;offscreen"}, false, false, "", {"x :9"}},
      {"no plug-in named", {.display = ":9", .qpaPlatform = ";"}, false, false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServers servers{c.x, c.wayland, {}};
    EXPECT_EQ(UnreachableDisplayText(c.env, servers.Probes()), c.said);
    EXPECT_EQ(servers.asked, c.asked);
  }
}

}  // namespace
}  // namespace quorix::ui
