#pragma once
// The monitor of an X11 desktop: how long the user has not touched the
// keyboard or mouse (the XScreenSaver extension) and switching the monitor
// off and on (DPMS). Other desktops (native Wayland) have no such interface.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/export.h"

namespace qx {

class QX_PLATFORM_API MonitorPower {
 public:
  virtual ~MonitorPower();
  // Milliseconds since the last keyboard or mouse input; false when the
  // server cannot tell.
  virtual bool idleMs(uint32_t* ms) = 0;
  virtual void setMonitorOn(bool on) = 0;
};

// The display of $DISPLAY; null (and why) without one or without both
// extensions.
QX_PLATFORM_API std::unique_ptr<MonitorPower> openX11MonitorPower(std::string* why);

}  // namespace qx
