#pragma once
// System-wide keys of an X11 desktop: a key grabbed with its modifiers on the
// root window reaches this program whichever window has the focus. Native
// Wayland has no such interface (and no portal for it on Debian 12).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

// The modifiers of a grabbed key.
inline constexpr uint32_t kKeyModAlt = 1, kKeyModControl = 2, kKeyModShift = 4, kKeyModSuper = 8;

// A grabbed key was pressed: the key and modifiers it was grabbed with.
struct GrabbedKeyPress {
  uint32_t keysym = 0;
  uint32_t modifiers = 0;
  bool operator==(const GrabbedKeyPress&) const = default;
};

class QX_PLATFORM_API GlobalKeyGrab {
 public:
  virtual ~GlobalKeyGrab();
  // Takes the key (an X keysym) with exactly these modifiers, also while
  // NumLock or CapsLock is on. False when the keyboard has no such key or
  // another client holds the combination; nothing of it stays grabbed then.
  virtual bool grab(uint32_t keysym, uint32_t modifiers) = 0;
  virtual void ungrab(uint32_t keysym, uint32_t modifiers) = 0;
  // Becomes readable when events wait on the connection.
  virtual int fd() const = 0;
  // The presses of grabbed keys that arrived so far; never blocks.
  virtual std::vector<GrabbedKeyPress> takePresses() = 0;
};

// A connection of its own to the X display (named as in $DISPLAY); null,
// and why, when it cannot be opened. Closing it releases every grab.
QX_PLATFORM_API std::unique_ptr<GlobalKeyGrab> openX11KeyGrab(const std::string& display, std::string* why);

// The name of an open Xlib display (a Display*); empty for null.
QX_PLATFORM_API std::string x11DisplayName(void* display);

}  // namespace qx
