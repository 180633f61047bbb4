#include "platform/global_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>

namespace qx {

GlobalKeyGrab::~GlobalKeyGrab() = default;

namespace {

// Xlib reports request errors to one handler for the whole process. A grab
// sets its own for the few requests it sends and waits for their answers,
// then puts the previous one back; errors of other displays go on there.
std::mutex g_trapLock;
Display* g_trapDisplay = nullptr;
int g_trapError = 0;
XErrorHandler g_previousHandler = nullptr;

int TrapHandler(Display* display, XErrorEvent* error) {
  if (display == g_trapDisplay) {
    if (g_trapError == 0) g_trapError = error->error_code;
    return 0;
  }
  return g_previousHandler ? g_previousHandler(display, error) : 0;
}

// Runs send, waits until the server has answered all of it and returns the
// first error code (Success when there was none).
template <class F>
int Trapped(Display* display, F&& send) {
  std::lock_guard<std::mutex> lock(g_trapLock);
  g_trapDisplay = display;
  g_trapError = Success;
  g_previousHandler = XSetErrorHandler(TrapHandler);
  send();
  XSync(display, False);
  XSetErrorHandler(g_previousHandler);
  g_trapDisplay = nullptr;
  return g_trapError;
}

unsigned ModifierMask(uint32_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kKeyModAlt) mask |= Mod1Mask;
  if (modifiers & kKeyModControl) mask |= ControlMask;
  if (modifiers & kKeyModShift) mask |= ShiftMask;
  if (modifiers & kKeyModSuper) mask |= Mod4Mask;
  return mask;
}

// The modifier bit NumLock sets on this server; 0 when it has none.
unsigned NumLockMask(Display* display) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  for (int modifier = 0; modifier < 8 && numLock != 0; ++modifier)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1u << modifier;
  XFreeModifiermap(map);
  return mask;
}

class X11KeyGrab final : public GlobalKeyGrab {
 public:
  explicit X11KeyGrab(Display* display)
      : m_display(display), m_root(DefaultRootWindow(display)), m_numLock(NumLockMask(display)) {}
  ~X11KeyGrab() override {
    for (const Grab& g : m_grabs) ungrabVariants(g.keycode, g.mask);
    XCloseDisplay(m_display);
  }

  bool grab(uint32_t keysym, uint32_t modifiers) override {
    const KeyCode keycode = XKeysymToKeycode(m_display, keysym);
    if (keycode == 0) return false;
    const unsigned mask = ModifierMask(modifiers);
    const int error = Trapped(m_display, [&] {
      for (unsigned variant : lockVariants())
        XGrabKey(m_display, keycode, mask | variant, m_root, False, GrabModeAsync, GrabModeAsync);
    });
    if (error != Success) {
      // Only this client's grabs go; the other client keeps its own.
      ungrabVariants(keycode, mask);
      return false;
    }
    m_grabs.push_back({keysym, modifiers, keycode, mask});
    return true;
  }

  void ungrab(uint32_t keysym, uint32_t modifiers) override {
    auto it = std::find_if(m_grabs.begin(), m_grabs.end(),
                           [&](const Grab& g) { return g.keysym == keysym && g.modifiers == modifiers; });
    if (it == m_grabs.end()) return;
    ungrabVariants(it->keycode, it->mask);
    m_grabs.erase(it);
  }

  int fd() const override { return ConnectionNumber(m_display); }

  std::vector<GrabbedKeyPress> takePresses() override {
    std::vector<GrabbedKeyPress> presses;
    const unsigned relevant = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;
    while (XPending(m_display) > 0) {
      XEvent event;
      XNextEvent(m_display, &event);
      if (event.type != KeyPress) continue;
      const unsigned state = event.xkey.state & relevant;
      for (const Grab& g : m_grabs)
        if (g.keycode == event.xkey.keycode && g.mask == state) presses.push_back({g.keysym, g.modifiers});
    }
    return presses;
  }

 private:
  struct Grab {
    uint32_t keysym;
    uint32_t modifiers;
    KeyCode keycode;
    unsigned mask;
  };

  std::vector<unsigned> lockVariants() const {
    std::vector<unsigned> variants{0, LockMask};
    if (m_numLock != 0 && m_numLock != LockMask) {
      variants.push_back(m_numLock);
      variants.push_back(m_numLock | LockMask);
    }
    return variants;
  }

  void ungrabVariants(KeyCode keycode, unsigned mask) {
    Trapped(m_display, [&] {
      for (unsigned variant : lockVariants()) XUngrabKey(m_display, keycode, mask | variant, m_root);
    });
  }

  Display* m_display;
  Window m_root;
  unsigned m_numLock;
  std::vector<Grab> m_grabs;
};

}  // namespace

std::unique_ptr<GlobalKeyGrab> openX11KeyGrab(const std::string& display, std::string* why) {
  if (display.empty()) {
    if (why) *why = "no X display";
    return nullptr;
  }
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    if (why) *why = "the X display " + display + " cannot be opened";
    return nullptr;
  }
  return std::make_unique<X11KeyGrab>(d);
}

std::string x11DisplayName(void* display) {
  if (display == nullptr) return std::string();
  const char* name = DisplayString(static_cast<Display*>(display));
  return name ? std::string(name) : std::string();
}

}  // namespace qx
