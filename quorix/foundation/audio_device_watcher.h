#pragma once
// Watches the system's sound devices come and go: the sound server's
// events when the phone runs on a sound server, else udev's "sound" events
// where a udev daemon announces them, else a timer (containers and
// machines without udev), and tells its owner on the owner's thread once
// a burst of changes has settled. The engine's audio settings and the set-up
// wizard's device lists follow it.
#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "platform/audio_device.h"

class QSocketNotifier;
namespace qx {
class AudioServerEvents;
}
struct udev;
struct udev_monitor;

namespace quorix::foundation {

// Whether the backend's devices can come and go, so that they are worth
// watching: the virtual card's never do.
bool AudioDevicesCanChange(qx::AudioBackend backend);

class TAudioDeviceWatcher final : public QObject {
 public:
  // Auto: the sound server's events when the environment's backend is the
  // server, else udev's, else the timer.
  enum class TMode { Auto, Poll };
  // A card brings several device nodes at once: changed runs once they
  // have stopped coming for this long.
  static constexpr int kSettleMs = 300;
  static constexpr int kDefaultPollMs = 2000;

  explicit TAudioDeviceWatcher(std::function<void()> changed, TMode mode = TMode::Auto, int pollMs = kDefaultPollMs,
                               QObject* parent = nullptr);
  ~TAudioDeviceWatcher() override;

  bool UsesDeviceEvents() const { return m_monitor != nullptr || m_server != nullptr; }
  bool UsesServerEvents() const { return m_server != nullptr; }

 private:
  bool startServerEvents();
  bool startMonitor();
  void onMonitorReadable();

  std::function<void()> m_changed;
  struct udev* m_udev = nullptr;
  struct udev_monitor* m_monitor = nullptr;
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::unique_ptr<qx::AudioServerEvents> m_server;
  QTimer m_settle;
  QTimer m_poll;
};

}  // namespace quorix::foundation
