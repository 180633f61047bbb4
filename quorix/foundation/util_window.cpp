#include "quorix/foundation/util_window.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <map>
#include <memory>
#include <mutex>

namespace quorix::foundation {

namespace {

const QEvent::Type kMessageEvent = QEvent::Type(QEvent::registerEventType());

class MessageEvent final : public QEvent {
 public:
  explicit MessageEvent(const TMyWindowMessage& m) : QEvent(kMessageEvent), message(m) {}
  TMyWindowMessage message;
};

// Lives on the creating thread; the platform's delivery thread posts to it.
class UtilWindow final : public QObject {
 public:
  UtilWindow(std::string name, TMyWindowMethod method)
      : m_name(std::move(name)), m_method(std::move(method)) {}
  const std::string& name() const { return m_name; }

  bool event(QEvent* e) override {
    if (e->type() != kMessageEvent) return QObject::event(e);
    if (m_method) m_method(static_cast<MessageEvent*>(e)->message);
    return true;
  }

 private:
  std::string m_name;
  TMyWindowMethod m_method;
};

std::mutex g_lock;
std::map<QxWindow, std::unique_ptr<UtilWindow>>& windows() {
  static std::map<QxWindow, std::unique_ptr<UtilWindow>> map;
  return map;
}

void deliver(void* context, QxWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // The object outlives every callback: it is deleted only after the
  // platform window is destroyed, which waits for a running callback.
  QCoreApplication::postEvent(static_cast<UtilWindow*>(context),
                              new MessageEvent(TMyWindowMessage{message, wParam, lParam, 0}));
}

}  // namespace

QxWindow AllocateUtilWindow(const std::string& name, TMyWindowMethod method) {
  auto object = std::make_unique<UtilWindow>(name, std::move(method));
  const QxWindow handle = qx::createMessageWindow(&deliver, object.get());
  if (!handle) return 0;
  std::lock_guard<std::mutex> lock(g_lock);
  windows()[handle] = std::move(object);
  return handle;
}

void DeallocateUtilWindow(QxWindow window) {
  std::unique_ptr<UtilWindow> object;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    const auto it = windows().find(window);
    if (it == windows().end()) return;
    object = std::move(it->second);
    windows().erase(it);
  }
  qx::destroyMessageWindow(window);
  // Deleting the object drops the events still queued for it.
}

std::string UtilWindowName(QxWindow window) {
  std::lock_guard<std::mutex> lock(g_lock);
  const auto it = windows().find(window);
  return it == windows().end() ? std::string() : it->second->name();
}

bool PostUtilWindowMessage(QxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Under the lock: the object is deleted only after it left the map.
  std::lock_guard<std::mutex> lock(g_lock);
  const auto it = windows().find(window);
  if (it == windows().end()) return false;
  QCoreApplication::postEvent(it->second.get(), new MessageEvent(TMyWindowMessage{message, wParam, lParam, 0}));
  return true;
}

}  // namespace quorix::foundation
