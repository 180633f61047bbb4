#include "quorix/foundation/audio_device_watcher.h"

#include <libudev.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "platform/audio_device.h"
#include "platform/audio_server_events.h"
#include "quorix/foundation/log_system.h"

namespace quorix::foundation {

namespace {
// Present while a udev daemon runs; without one the monitor hears nothing.
constexpr const char* kUdevControl = "/run/udev/control";
}  // namespace

bool AudioDevicesCanChange(qx::AudioBackend backend) { return backend != qx::AudioBackend::Virtual; }

TAudioDeviceWatcher::TAudioDeviceWatcher(std::function<void()> changed, TMode mode, int pollMs, QObject* parent)
    : QObject(parent), m_changed(std::move(changed)) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleMs);
  connect(&m_settle, &QTimer::timeout, this, [this] {
    if (m_changed) m_changed();
  });
  if (mode == TMode::Auto && startServerEvents()) {
    ProgramLog().Log(1, "AS", "Watching sound devices through the sound server");
    return;
  }
  if (mode == TMode::Auto && startMonitor()) {
    ProgramLog().Log(1, "AS", "Watching sound devices through udev");
    return;
  }
  ProgramLog().Log(1, "AS",
                   "No sound device events: looking for device changes every " + std::to_string(pollMs) + " ms");
  m_poll.setInterval(pollMs);
  connect(&m_poll, &QTimer::timeout, this, [this] {
    if (m_changed) m_changed();
  });
  m_poll.start();
}

TAudioDeviceWatcher::~TAudioDeviceWatcher() {
  m_server.reset();  // its thread ends before this object goes
  m_notifier.reset();
  if (m_monitor) udev_monitor_unref(m_monitor);
  if (m_udev) udev_unref(m_udev);
}

bool TAudioDeviceWatcher::startServerEvents() {
  if (qx::audioBackendFromEnvironment() != qx::AudioBackend::Pulse) return false;
  // The server's thread hands each event to this object's thread.
  auto server = std::make_unique<qx::AudioServerEvents>([this] {
    QMetaObject::invokeMethod(
        this, [this] { m_settle.start(); }, Qt::QueuedConnection);
  });
  if (!server->subscribed()) return false;
  m_server = std::move(server);
  return true;
}

bool TAudioDeviceWatcher::startMonitor() {
  if (access(kUdevControl, F_OK) != 0) return false;
  m_udev = udev_new();
  if (!m_udev) return false;
  m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
  if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "sound", nullptr) < 0 ||
      udev_monitor_enable_receiving(m_monitor) < 0) {
    if (m_monitor) udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
    return false;
  }
  m_notifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { onMonitorReadable(); });
  return true;
}

void TAudioDeviceWatcher::onMonitorReadable() {
  // Take every queued event; the device list is read again once they settle.
  while (struct udev_device* dev = udev_monitor_receive_device(m_monitor)) udev_device_unref(dev);
  m_settle.start();
}

}  // namespace quorix::foundation
