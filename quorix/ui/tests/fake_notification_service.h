#pragma once
// A desktop notification service for the tests: a private session bus of
// its own (dbus-daemon --session) on which it owns
// org.freedesktop.Notifications, records every notification and withdrawal,
// and plays the user's part (an action chosen, a notification dismissed).
// AppBus() is the program's side: another connection to the same bus.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>
#include <mutex>
#include <string>
#include <vector>

#include "quorix/foundation/tests/test_support.h"

namespace quorix::ui::test {

class TFakeNotificationService : public QDBusVirtualObject {
 public:
  struct TNote {
    uint id = 0;
    QString app, summary, body;
    QStringList actions;  // key, caption, key, caption ...
    QVariantMap hints;
    int timeout = 0;
  };
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = "org.freedesktop.Notifications";

  // Stop() must run while the mutex and the vectors still exist, since handleMessage() uses them
  // from another thread.
  ~TFakeNotificationService() override { Stop(); }

  // false with the reason when the bus cannot be had.
  bool Start(std::string* why) {
    if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) return Fail(why, "dbus-daemon missing");
    // --nofork keeps the daemon as the direct child, so that kill() in Stop() reaches it; the
    // address comes on descriptor 1, the output QProcess reads.
    m_daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!m_daemon.waitForStarted(30000)) return Fail(why, "dbus-daemon did not start");
    // canReadLine() is asked first because a line already buffered would bring no new readyRead.
    if (!foundation::test::WaitFor([&] { return m_daemon.canReadLine() || m_daemon.waitForReadyRead(50); }, 30000))
      return Fail(why, "dbus-daemon gave no address");
    m_address = QString(m_daemon.readLine()).trimmed();
    // Qt returns the existing connection when a name is reused, so the object's address keeps two
    // services in one process apart.
    m_serviceName = "qx-fake-notifications-" + QString::number(reinterpret_cast<quintptr>(this));
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_serviceName);
    if (!bus.isConnected()) return Fail(why, "cannot connect to " + m_address.toStdString());
    // The object is registered before the name is owned, so a client that sees the name finds the
    // object already answering.
    if (!bus.registerVirtualObject(kPath, this) || !bus.registerService(kInterface))
      return Fail(why, "cannot own the notification service");
    return true;
  }
  void Stop() {
    if (!m_serviceName.isEmpty()) {
      QDBusConnection bus(m_serviceName);
      bus.unregisterObject(kPath);
      QDBusConnection::disconnectFromBus(m_serviceName);
      // The empty name makes a second Stop(), such as the destructor's after an explicit one, skip
      // the bus part.
      m_serviceName.clear();
    }
    for (const QString& name : m_apps) QDBusConnection::disconnectFromBus(name);
    m_apps.clear();
    if (m_daemon.state() != QProcess::NotRunning) {
      m_daemon.kill();
      m_daemon.waitForFinished(5000);
    }
  }
  // A connection of the program's own to the bus.
  QDBusConnection AppBus() {
    // The count so far numbers the names: "-app0", then "-app1". Stop() disconnects them all
    // through m_apps.
    const QString name = m_serviceName + "-app" + QString::number(m_apps.size());
    m_apps << name;
    return QDBusConnection::connectToBus(m_address, name);
  }

  std::vector<TNote> Notes() const {
    std::lock_guard lock(m_mutex);
    return m_notes;
  }
  // Holds only ids that came through CloseNotification; Dismiss() and Invoke() add nothing here.
  std::vector<uint> Withdrawn() const {
    std::lock_guard lock(m_mutex);
    return m_withdrawn;
  }
  // The user picks an action: the service says so, then closes it.
  void Invoke(uint id, const QString& action) {
    Act(id, action);
    Emit(QDBusMessage::createSignal(kPath, kInterface, "NotificationClosed") << id << uint(2));
  }
  // Only the action signal, the notification left open.
  void Act(uint id, const QString& action) {
    Emit(QDBusMessage::createSignal(kPath, kInterface, "ActionInvoked") << id << action);
  }
  void Dismiss(uint id) { Emit(QDBusMessage::createSignal(kPath, kInterface, "NotificationClosed") << id << uint(2)); }

  QString introspect(const QString&) const override {
    return R"(<interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
    <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
    <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/></method>
  <method name="CloseNotification"><arg direction="in" type="u"/></method>
  <method name="GetCapabilities"><arg direction="out" type="as"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
)";
  }
  // Runs on the bus's thread.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    // False leaves the message to Qt, which also serves introspection, using introspect().
    if (message.interface() != kInterface) return false;
    const QList<QVariant> a = message.arguments();
    if (message.member() == "GetCapabilities") {
      connection.send(message.createReply(QStringList{"body", "body-markup", "actions"}));
      return true;
    }
    if (message.member() == "CloseNotification" && a.size() == 1) {
      const uint id = a[0].toUInt();
      {
        std::lock_guard lock(m_mutex);
        m_withdrawn.push_back(id);
      }
      connection.send(message.createReply());
      // The reply goes first, then the signal. Its reason 3 means closed by a call, where
      // Dismiss() sends 2, dismissed by the user. The id is not checked against m_notes.
      connection.send(QDBusMessage::createSignal(kPath, kInterface, "NotificationClosed") << id << uint(3));
      return true;
    }
    if (message.member() == "Notify" && a.size() == 8) {
      TNote n;
      n.app = a[0].toString();
      n.summary = a[3].toString();
      n.body = a[4].toString();
      n.actions = a[5].toStringList();
      // The nested a{sv} arrives as a QDBusArgument, which has to be demarshalled by qdbus_cast.
      n.hints = qdbus_cast<QVariantMap>(a[6]);
      n.timeout = a[7].toInt();
      {
        std::lock_guard lock(m_mutex);
        // Ids start at 1. The id to replace, a[1], is not read, so a replacement is stored as a
        // further note.
        n.id = ++m_lastId;
        m_notes.push_back(n);
      }
      // Sent after the note is stored, so a client that has its id can count on Notes() containing
      // it.
      connection.send(message.createReply(n.id));
      return true;
    }
    return false;
  }

 private:
  static bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
  }
  // Sends from the connection that owns the service name, so clients that match signals by that
  // sender receive them.
  void Emit(const QDBusMessage& signal) { QDBusConnection(m_serviceName).send(signal); }

  QProcess m_daemon;
  QString m_address, m_serviceName;
  QStringList m_apps;
  // Guards m_notes, m_withdrawn and m_lastId between the bus's thread and the test's.
  mutable std::mutex m_mutex;
  std::vector<TNote> m_notes;
  std::vector<uint> m_withdrawn;
  uint m_lastId = 0;
};

}  // namespace quorix::ui::test
