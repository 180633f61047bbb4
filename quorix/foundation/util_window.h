#pragma once
// Hidden message windows of the main program: a platform message window
// whose messages reach a handler on the thread that made the window, as
// queued Qt events. The handle is what the engine hands to the libraries for
// their notifications; posting to it is safe from any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/message_window.h"

namespace quorix::foundation {

struct TMyWindowMessage {
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  intptr_t result = 0;
};

using TMyWindowMethod = std::function<void(TMyWindowMessage&)>;

// Creates a hidden window named name (for logs and tests) that hands every
// message to method on the calling thread's Qt event loop. Without a method
// messages are dropped. Returns 0 when the window cannot be made.
QxWindow AllocateUtilWindow(const std::string& name, TMyWindowMethod method);
// Destroys the window; messages still queued are dropped and the method is
// not called afterwards. Must run on the thread that made the window.
void DeallocateUtilWindow(QxWindow window);
// The name given at creation; empty for an unknown window.
std::string UtilWindowName(QxWindow window);
// Posts a message from any thread straight to the window's Qt event loop,
// past the platform's delivery thread: one thread fewer woken. It may
// overtake messages still queued on the platform for the window, so only
// messages that stand alone (a reading of the meters) take this way.
// False for an unknown or destroyed window.
bool PostUtilWindowMessage(QxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);

}  // namespace quorix::foundation
