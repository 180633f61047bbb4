#pragma once
// Message windows: the process-wide stand-in for hidden windows and posted
// window messages. A post never blocks and never runs the callback on the
// posting thread; callbacks run on one delivery thread, in post order.
#include <cstdint>

#include "platform/export.h"

extern "C" {
// 0 is never a valid handle; handles are never reused within a process.
typedef uintptr_t QxWindow;
typedef void (*QxWindowProc)(void* context, QxWindow window, uint32_t message,
                             uintptr_t wParam, intptr_t lParam);
}

namespace qx {

// Most messages one window may have waiting; a post beyond it fails.
inline constexpr int kMaxPendingMessages = 10000;

// A new window whose messages go to proc with context; 0 when proc is null.
QX_PLATFORM_API QxWindow createMessageWindow(QxWindowProc proc, void* context);

// Queues a message for the window. False for 0, an unknown or destroyed
// handle, or a full queue. Safe from any thread, including callbacks.
QX_PLATFORM_API bool postWindowMessage(QxWindow window, uint32_t message, uintptr_t wParam,
                                       intptr_t lParam);

// True while the handle names a live window.
QX_PLATFORM_API bool isMessageWindow(QxWindow window);

// Destroys the window and drops its pending messages. Returns only when no
// callback of the window runs (unless called from that very callback).
// False for an unknown handle.
//
// An exception escaping a callback is caught and reported on stderr. The
// delivery thread is stopped and joined when the last window goes and at
// library unload (exit waits for a running callback). A forked child starts
// with no windows.
QX_PLATFORM_API bool destroyMessageWindow(QxWindow window);

}  // namespace qx
