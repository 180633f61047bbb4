#pragma once
// The platform's delivery thread held up by a message window of its own
// whose handler waits until released: a message that still arrives did
// not pass through that thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/message_window.h"

namespace quorix::foundation::test {

class HeldDeliveryThread {
 public:
  HeldDeliveryThread() : m_window(qx::createMessageWindow(&HeldDeliveryThread::Proc, this)) {}
  ~HeldDeliveryThread() {
    Release();
    qx::destroyMessageWindow(m_window);
  }
  HeldDeliveryThread(const HeldDeliveryThread&) = delete;
  HeldDeliveryThread& operator=(const HeldDeliveryThread&) = delete;

  // True once the delivery thread waits in the handler.
  bool Hold() {
    if (m_window == 0 || !qx::postWindowMessage(m_window, 1, 0, 0)) return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_held; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

 private:
  static void Proc(void* context, QxWindow, uint32_t, uintptr_t, intptr_t) {
    auto* self = static_cast<HeldDeliveryThread*>(context);
    std::unique_lock<std::mutex> lock(self->m_mutex);
    self->m_held = true;
    self->m_changed.notify_all();
    self->m_changed.wait(lock, [self] { return self->m_released; });
  }

  QxWindow m_window;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false, m_released = false;
};

}  // namespace quorix::foundation::test
