#include "quorix/ui/display_check.h"

#include <cstdlib>

#include "platform/display_probe.h"

namespace quorix::ui {

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool Given(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

}  // namespace

TDisplayEnvironment ReadDisplayEnvironment(int argc, char** argv) {
  TDisplayEnvironment env;
  env.display = Variable("DISPLAY");
  env.waylandDisplay = Variable("WAYLAND_DISPLAY");
  env.sessionType = Variable("XDG_SESSION_TYPE");
  env.qpaPlatform = Variable("QT_QPA_PLATFORM");
  // Qt reads "-platform name" and "--platform name"; its X plug-in
  // "-display name" the same way.
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == nullptr || argv[i + 1] == nullptr) continue;
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) arg.erase(0, 1);
    if (arg == "-platform")
      env.platformArgument = argv[++i];
    else if (arg == "-display")
      env.displayArgument = argv[++i];
  }
  return env;
}

std::vector<std::string> QtPlatformsTried(const TDisplayEnvironment& env) {
  std::string names;
  if (env.platformArgument)
    names = *env.platformArgument;
  else if (Given(env.qpaPlatform))
    names = *env.qpaPlatform;
  else if (env.sessionType == "wayland" || env.waylandDisplay)
    names = "wayland;xcb";  // Wayland first in a Wayland session, X (XWayland) after
  else
    names = "xcb";
  std::vector<std::string> tried;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string::npos) end = names.size();
    const std::string entry = names.substr(start, end - start);
    const std::string name = entry.substr(0, entry.find(':'));
    if (!name.empty()) tried.push_back(name);
    start = end + 1;
  }
  return tried;
}

TDisplayProbes SystemDisplayProbes(std::unique_ptr<qx::DisplayConnection>* held) {
  return {[held](const std::string& display, std::string* why) {
            std::unique_ptr<qx::DisplayConnection> connection = qx::connectX11Display(display, why);
            if (connection == nullptr) return false;
            *held = std::move(connection);
            return true;
          },
          [](std::string* why) { return qx::waylandDisplayAnswers(why); }};
}

std::string UnreachableDisplayText(const TDisplayEnvironment& env, const TDisplayProbes& probes) {
  const std::vector<std::string> tried = QtPlatformsTried(env);
  // No plug-in named at all is Qt's own fault to say.
  if (tried.empty()) return {};
  std::string refusals;
  const auto refused = [&](const std::string& text) { refusals += (refusals.empty() ? "" : "; ") + text; };
  for (const std::string& platform : tried) {
    std::string why;
    if (platform == "xcb") {
      const std::string display = env.displayArgument ? *env.displayArgument : env.display.value_or("");
      if (probes.x11(display, &why)) return {};
      refused(display.empty() ? "no X display is named (DISPLAY)"
                              : "cannot connect to the X display \"" + display + "\": " + why);
    } else if (platform.rfind("wayland", 0) == 0) {
      if (probes.wayland(&why)) return {};
      refused("cannot connect to the Wayland display \"" + env.waylandDisplay.value_or("wayland-0") + "\": " + why);
    } else {
      return {};  // offscreen, VNC, a framebuffer: nothing of ours to ask
    }
  }
  const bool named = Given(env.display) || Given(env.waylandDisplay) || env.platformArgument || env.displayArgument ||
                     Given(env.qpaPlatform);
  return named ? "No display: " + refusals : kNoDisplayText;
}

}  // namespace quorix::ui
