#pragma once
// The desktop's own notifications (org.freedesktop.Notifications on the
// session bus), which stand in for our alert windows where the program
// cannot place windows itself (a native Wayland session): the alert of a
// ringing call with accept and ignore, and the provider's message.
//
// Every call on the bus is asynchronous: a slow or missing notification
// service never holds up the phone.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorix::ui {

// Our alert windows need a window system that lets a program place them;
// a native Wayland session does not.
bool AlertsNeedNotifications(const QString& platformName);

// The body as the service shows it: markup-capable services get the text
// escaped, so a provider's or caller's text is never read as markup.
QString NotificationBody(const QString& text, bool serviceReadsMarkup);

class TDesktopNotifications : public QObject {
  Q_OBJECT

 public:
  struct TNote {
    QString summary, body;
    // Action keys and their captions; "default" is a click on the
    // notification itself and needs no caption.
    std::vector<std::pair<QString, QString>> actions;
    // 0: until it is closed.
    int timeOutMs = 0;
    bool critical = false;
  };
  using TKey = uint64_t;

  TDesktopNotifications(QDBusConnection bus, QString appName, QObject* parent = nullptr);
  ~TDesktopNotifications() override;

  // Sends a notification; onAction gets the key of the action the user
  // chose, onClosed runs when it goes without one (expired, dismissed, or
  // closed by us). The key is ours, valid before the service answers.
  TKey Show(const TNote& note, std::function<void(const QString& action)> onAction,
            std::function<void()> onClosed = {});
  // Withdraws it; an unknown or finished key does nothing.
  void Close(TKey key);
  bool IsOpen(TKey key) const { return m_notes.count(key) != 0; }
  size_t OpenCount() const { return m_notes.size(); }

 signals:
  // The service refused or did not answer a notification.
  void Failed(const QString& why);

 private slots:
  void OnActionInvoked(uint id, const QString& action);
  void OnNotificationClosed(uint id, uint reason);

 private:
  struct TOpen {
    std::optional<uint> id;  // the service's, once it answered
    bool closeWhenKnown = false;
    QStringList actions;  // the keys offered
    std::function<void(const QString&)> onAction;
    std::function<void()> onClosed;
  };
  TOpen* FindById(uint id, TKey* key);
  void Finish(TKey key, const QString& action);

  QDBusConnection m_bus;
  QString m_appName;
  bool m_markup = true;
  TKey m_next = 1;
  std::map<TKey, TOpen> m_notes;
};

}  // namespace quorix::ui
