#include "platform/monitor_power.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

namespace qx {

MonitorPower::~MonitorPower() = default;

namespace {

class X11MonitorPower final : public MonitorPower {
 public:
  explicit X11MonitorPower(Display* display) : m_display(display), m_info(XScreenSaverAllocInfo()) {}
  ~X11MonitorPower() override {
    if (m_info) XFree(m_info);
    XCloseDisplay(m_display);
  }
  bool idleMs(uint32_t* ms) override {
    if (!m_info || !XScreenSaverQueryInfo(m_display, DefaultRootWindow(m_display), m_info)) return false;
    *ms = static_cast<uint32_t>(m_info->idle);
    return true;
  }
  void setMonitorOn(bool on) override {
    // Forcing a level needs DPMS enabled on the server.
    DPMSEnable(m_display);
    DPMSForceLevel(m_display, on ? DPMSModeOn : DPMSModeOff);
    XFlush(m_display);
  }

 private:
  Display* m_display;
  XScreenSaverInfo* m_info;
};

}  // namespace

std::unique_ptr<MonitorPower> openX11MonitorPower(std::string* why) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    if (why) *why = "no X display";
    return nullptr;
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    if (why) *why = "the X display cannot be opened";
    return nullptr;
  }
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(display, &event, &error)) {
    if (why) *why = "the X server has no XScreenSaver extension";
    XCloseDisplay(display);
    return nullptr;
  }
  if (!DPMSQueryExtension(display, &event, &error) || !DPMSCapable(display)) {
    if (why) *why = "the X server has no DPMS";
    XCloseDisplay(display);
    return nullptr;
  }
  return std::make_unique<X11MonitorPower>(display);
}

}  // namespace qx
