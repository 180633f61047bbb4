// A tray host for the tests: it owns org.kde.StatusNotifierWatcher and
// org.freedesktop.Notifications on the session bus it is given, prints
// "READY" once it owns the names, one "ITEM <service> <tooltip title> |
// <tooltip text>" line for every tray icon that registers and one
// "NOTIFY <summary> | <body> | <timeout>" line per balloon, and ends when its
// input closes or after a time limit.
#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

// The tool tip's title and text: the tooltip property is (s icon, a(iiay) pixmaps,
// s title, s text).
QString ToolTipTitle(const QString& service, const QString& path) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  call << QString("org.kde.StatusNotifierItem") << QString("ToolTip");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return "?";
  const QDBusArgument arg = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
  QString icon, title, text;
  arg.beginStructure();
  arg >> icon;
  arg.beginArray();
  while (!arg.atEnd()) {
    int w = 0, h = 0;
    QByteArray bytes;
    arg.beginStructure();
    arg >> w >> h >> bytes;
    arg.endStructure();
  }
  arg.endArray();
  arg >> title >> text;
  arg.endStructure();
  return title + " | " + text;
}

class Watcher : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  explicit Watcher(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return m_items; }

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    // Qt passes its bus name, others a path on the sender's connection.
    QString service = serviceOrPath, path = "/StatusNotifierItem";
    if (serviceOrPath.startsWith('/')) {
      service = message.service();
      path = serviceOrPath;
    }
    m_items << service + path;
    emit StatusNotifierItemRegistered(service + path);
    // Read the item back once its registration call has returned.
    QTimer::singleShot(0, this, [service, path] {
      std::printf("ITEM %s %s\n", qPrintable(service), qPrintable(ToolTipTitle(service, path)));
      std::fflush(stdout);
    });
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList m_items;
};

// The desktop's notification service, where balloons go.
class Notifications : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(QObject* parent) : QDBusAbstractAdaptor(parent) {}

 public slots:
  QStringList GetCapabilities() { return {"body"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& spec) {
    vendor = "quorix-tests";
    version = "1";
    spec = "1.2";
    return "tray_host";
  }
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap&, int timeout) {
    std::printf("NOTIFY %s | %s | %d\n", qPrintable(summary), qPrintable(body), timeout);
    std::fflush(stdout);
    return ++m_id;
  }
  void CloseNotification(uint) {}

 signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action);

 private:
  uint m_id = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QObject root, notifications;
  new Watcher(&root);
  new Notifications(&notifications);
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.registerObject("/StatusNotifierWatcher", &root, QDBusConnection::ExportAdaptors) ||
      !bus.registerService("org.kde.StatusNotifierWatcher") ||
      !bus.registerObject("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAdaptors) ||
      !bus.registerService("org.freedesktop.Notifications")) {
    std::printf("NOBUS\n");
    return 2;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char c;
    if (::read(STDIN_FILENO, &c, 1) <= 0) app.quit();
  });
  QTimer::singleShot(120000, &app, &QCoreApplication::quit);
  return app.exec();
}

#include "tray_host.moc"
