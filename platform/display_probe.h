#pragma once
// Whether a display server takes a connection, asked before the toolkit
// connects: Qt's platform plug-ins end the process (an abort) when the
// display they are given cannot be reached.
#include <memory>
#include <string>

#include "platform/export.h"

namespace qx {

// A connection to a display server, closed when this goes.
class QX_PLATFORM_API DisplayConnection {
 public:
  virtual ~DisplayConnection();
};

// The X server of name (DISPLAY's form: ":0", "host:0.1"), connected to;
// null with the reason in why (may be null). An empty name is no display
// (xcb would read DISPLAY instead). Keep the connection until the toolkit
// has its own: an X server whose last client leaves resets, and refuses
// connections while it does.
QX_PLATFORM_API std::unique_ptr<DisplayConnection> connectX11Display(const std::string& name, std::string* why);

// The Wayland compositor of this environment (WAYLAND_DISPLAY, or the
// client library's default), connected to through the client library and
// left at once; false with the reason in why (may be null). A socket handed
// down in WAYLAND_SOCKET is taken as answering: connecting would use it up.
QX_PLATFORM_API bool waylandDisplayAnswers(std::string* why);

}  // namespace qx
