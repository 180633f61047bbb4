#include "platform/display_probe.h"

#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/library_loader.h"

namespace qx {

namespace {

void Say(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

class X11Connection : public DisplayConnection {
 public:
  explicit X11Connection(xcb_connection_t* connection) : m_connection(connection) {}
  ~X11Connection() override { xcb_disconnect(m_connection); }

 private:
  xcb_connection_t* m_connection;
};

}  // namespace

DisplayConnection::~DisplayConnection() = default;

std::unique_ptr<DisplayConnection> connectX11Display(const std::string& name, std::string* why) {
  if (name.empty()) {
    Say(why, "no X display is named");
    return nullptr;
  }
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(name.c_str(), &screen);
  const int error = xcb_connection_has_error(connection);
  if (error == 0) return std::make_unique<X11Connection>(connection);
  xcb_disconnect(connection);
  switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR: Say(why, "not an X display name"); break;
    case XCB_CONN_CLOSED_INVALID_SCREEN: Say(why, "the X server has no such screen"); break;
    default:
      // xcb tells no more: nothing listens there, or the server refused
      // (it prints a refusal's reason itself).
      Say(why, "no X server answers there, or it refused the connection");
  }
  return nullptr;
}

bool waylandDisplayAnswers(std::string* why) {
  const char* handed = std::getenv("WAYLAND_SOCKET");
  if (handed != nullptr && *handed != '\0') return true;
  // Without the client library no Wayland platform plug-in can load
  // either; it is opened only for this question.
  LoadedLibrary library;
  std::string error;
  if (!library.open("libwayland-client.so.0", &error)) {
    Say(why, "the Wayland client library is not installed");
    return false;
  }
  using Connect = void*(const char*);
  using Disconnect = void(void*);
  auto* connect = reinterpret_cast<Connect*>(library.symbol("wl_display_connect"));
  auto* disconnect = reinterpret_cast<Disconnect*>(library.symbol("wl_display_disconnect"));
  if (connect == nullptr || disconnect == nullptr) {
    Say(why, "the Wayland client library lacks its connect functions");
    return false;
  }
  errno = 0;
  void* display = connect(nullptr);
  if (display == nullptr) {
    const int reason = errno;
    Say(why, "no compositor answers there" + (reason != 0 ? ": " + std::string(std::strerror(reason)) : ""));
    return false;
  }
  disconnect(display);
  return true;
}

}  // namespace qx
