#pragma once
// Watches the system's sound devices come and go: udev's "sound" events
// where a udev daemon announces them, else a timer (containers and
// machines without udev), and tells its owner on the owner's thread once
// a burst of changes has settled.
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace quorix::engine {

class TAudioDeviceWatcher final : public QObject {
 public:
  enum class TMode { Auto, Poll };
  // A card brings several device nodes at once: changed runs once they
  // have stopped coming for this long.
  static constexpr int kSettleMs = 300;
  static constexpr int kDefaultPollMs = 2000;

  explicit TAudioDeviceWatcher(std::function<void()> changed, TMode mode = TMode::Auto,
                               int pollMs = kDefaultPollMs, QObject* parent = nullptr);
  ~TAudioDeviceWatcher() override;

  bool UsesDeviceEvents() const { return m_monitor != nullptr; }

 private:
  bool startMonitor();
  void onMonitorReadable();

  std::function<void()> m_changed;
  struct udev* m_udev = nullptr;
  struct udev_monitor* m_monitor = nullptr;
  std::unique_ptr<QSocketNotifier> m_notifier;
  QTimer m_settle;
  QTimer m_poll;
};

}  // namespace quorix::engine
