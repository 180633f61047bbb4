#pragma once
// Whether the display the program is given can be reached, decided before
// Qt makes its platform plug-in: a plug-in that cannot connect ends the
// process inside Qt (an abort, a core) with none of the program's words.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx {
class DisplayConnection;
}

namespace quorix::ui {

// What decides which platform plug-ins Qt tries, and where they connect.
struct TDisplayEnvironment {
  std::optional<std::string> display;           // DISPLAY
  std::optional<std::string> waylandDisplay;    // WAYLAND_DISPLAY
  std::optional<std::string> sessionType;       // XDG_SESSION_TYPE
  std::optional<std::string> qpaPlatform;       // QT_QPA_PLATFORM
  std::optional<std::string> platformArgument;  // the last -platform on the command line
  std::optional<std::string> displayArgument;   // the last -display (Qt's X plug-in reads it)
};

// From the process's environment and command line.
TDisplayEnvironment ReadDisplayEnvironment(int argc, char** argv);

// The platform plug-ins Qt 6 tries, in its order, without their arguments
// ("xcb:x=1" is "xcb"); it ends the process when none of them starts.
std::vector<std::string> QtPlatformsTried(const TDisplayEnvironment& env);

// Asks a display server whether it takes a connection; false with the
// reason in why.
struct TDisplayProbes {
  std::function<bool(const std::string& display, std::string* why)> x11;
  std::function<bool(std::string* why)> wayland;
};
// The probes on the real servers. An X server that answers stays connected
// in held until the caller lets it go, once Qt has connected: one whose
// last client left would be resetting, and refuse Qt.
TDisplayProbes SystemDisplayProbes(std::unique_ptr<qx::DisplayConnection>* held);

// Said when no display is named at all.
inline constexpr const char* kNoDisplayText =
    "No display: the phone needs a desktop session (DISPLAY or WAYLAND_DISPLAY)";

// Empty when Qt may start: a platform it tries answers, or is one this does
// not check (offscreen, VNC, a framebuffer). Otherwise what the user is
// told, naming each display tried. The servers are asked in Qt's order, up
// to the first that answers.
std::string UnreachableDisplayText(const TDisplayEnvironment& env, const TDisplayProbes& probes);

}  // namespace quorix::ui
