#include "quorix/ui/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>
#include <cstring>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace {
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;
}  // namespace

bool AlertsNeedNotifications(const QString& platformName) { return platformName.startsWith("wayland"); }

QString NotificationBody(const QString& text, bool serviceReadsMarkup) {
  QString body = text;
  body.replace("\r\n", "\n");
  return serviceReadsMarkup ? body.toHtmlEscaped() : body;
}

TDesktopNotifications::TDesktopNotifications(QDBusConnection bus, QString appName, QObject* parent)
    : QObject(parent), m_bus(std::move(bus)), m_appName(std::move(appName)) {
  m_bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(OnActionInvoked(uint, QString)));
  m_bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(OnNotificationClosed(uint, uint)));
  // Whether the service reads markup in the body; until it says, the text
  // is escaped, which a service without markup shows with its entities.
  auto* watcher = new QDBusPendingCallWatcher(
      m_bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities")), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<QStringList> reply = *w;
    if (!reply.isError()) m_markup = reply.value().contains("body-markup");
    w->deleteLater();
  });
}

TDesktopNotifications::~TDesktopNotifications() {
  m_bus.disconnect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(OnActionInvoked(uint, QString)));
  m_bus.disconnect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(OnNotificationClosed(uint, uint)));
}

TDesktopNotifications::TKey TDesktopNotifications::Show(const TNote& note,
                                                        std::function<void(const QString& action)> onAction,
                                                        std::function<void()> onClosed) {
  const TKey key = m_next++;
  QStringList actions, keys;
  for (const auto& [action, caption] : note.actions) {
    actions << action << caption;
    keys << action;
  }
  m_notes[key] = TOpen{.id = std::nullopt,
                       .closeWhenKnown = false,
                       .actions = keys,
                       .onAction = std::move(onAction),
                       .onClosed = std::move(onClosed)};
  QVariantMap hints;
  hints["urgency"] = QVariant::fromValue(note.critical ? kUrgencyCritical : kUrgencyNormal);
  if (!m_bus.isConnected()) {
    // No answer will come: the failure is told as a service's would be.
    m_notes.erase(key);
    QMetaObject::invokeMethod(
        this, [this] { emit Failed("not connected to the session bus"); }, Qt::QueuedConnection);
    return key;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  call << m_appName << uint(0) << QString() << note.summary << NotificationBody(note.body, m_markup) << actions << hints
       << int(note.timeOutMs);
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<uint> reply = *w;
    const auto it = m_notes.find(key);
    if (reply.isError()) {
      if (it != m_notes.end()) m_notes.erase(it);
      emit Failed(reply.error().message());
      return;
    }
    if (it == m_notes.end()) return;
    it->second.id = reply.value();
    if (it->second.closeWhenKnown) {
      m_bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification")
                      << reply.value());
      m_notes.erase(it);
    }
  });
  return key;
}

void TDesktopNotifications::Close(TKey key) {
  const auto it = m_notes.find(key);
  if (it == m_notes.end() || it->second.closeWhenKnown) return;
  if (!it->second.id) {
    // Withdrawn as soon as the service has numbered it.
    it->second.closeWhenKnown = true;
    it->second.onAction = nullptr;
    it->second.onClosed = nullptr;
    return;
  }
  m_bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << *it->second.id);
  m_notes.erase(it);
}

TDesktopNotifications::TOpen* TDesktopNotifications::FindById(uint id, TKey* key) {
  for (auto& [k, open] : m_notes)
    if (open.id && *open.id == id && !open.closeWhenKnown) {
      *key = k;
      return &open;
    }
  return nullptr;
}

void TDesktopNotifications::Finish(TKey key, const QString& action) {
  const auto it = m_notes.find(key);
  if (it == m_notes.end()) return;
  // Taken out first: the callback may show or close notifications.
  TOpen open = std::move(it->second);
  m_notes.erase(it);
  if (!action.isNull()) {
    if (open.onAction) open.onAction(action);
  } else if (open.onClosed) {
    open.onClosed();
  }
}

void TDesktopNotifications::OnActionInvoked(uint id, const QString& action) {
  TKey key = 0;
  // Only an action we offered counts.
  if (const TOpen* open = FindById(id, &key); open && open->actions.contains(action)) Finish(key, action);
}

void TDesktopNotifications::OnNotificationClosed(uint id, uint) {
  TKey key = 0;
  if (FindById(id, &key)) Finish(key, QString());
}

// ---- The tools form's alerts as notifications --------------------------------

namespace {
constexpr char kAccept[] = "accept";
constexpr char kIgnore[] = "ignore";
constexpr char kDefault[] = "default";
constexpr char kButton[] = "button";
}  // namespace

void TDesktopNotificationsDeleter::operator()(TDesktopNotifications* notifications) const { delete notifications; }

void TfrmTools::UseNotifications(std::unique_ptr<TDesktopNotifications> notifications) {
  m_notify.reset(notifications.release());
  if (!m_notify) return;
  connect(m_notify.get(), &TDesktopNotifications::Failed, this, [](const QString& why) {
    foundation::ProgramLog().Log(foundation::TLogSystem::kWarning, "Tools",
                                 "The desktop's notification service refused an alert: " + why.toStdString());
  });
}

void TfrmTools::UseNotificationsWhereNeeded() {
  if (!AlertsNeedNotifications(QGuiApplication::platformName())) return;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    foundation::ProgramLog().Log(foundation::TLogSystem::kWarning, "Tools",
                                 "No session bus: the alerts are windows the desktop places");
    return;
  }
  UseNotifications(std::make_unique<TDesktopNotifications>(bus, m_ctx.title));
}

void TfrmTools::WithdrawIncomingNote(void* handle) {
  const auto note = m_incomingNotes.find(handle);
  if (note == m_incomingNotes.end()) return;
  if (m_notify) m_notify->Close(note->second);
  m_incomingNotes.erase(note);
}

void TfrmTools::NotifyIncomingCall(const TIncomingAlertCall& call) {
  void* handle = call.handle;
  if (const auto old = m_incomingNotes.find(handle); old != m_incomingNotes.end()) {
    m_notify->Close(old->second);
    m_incomingNotes.erase(old);
  }
  TDesktopNotifications::TNote note;
  note.summary = m_ctx.title;
  note.body = IncomingAlertText(m_texts, call).trimmed();
  note.actions = {{kDefault, QString()},
                  {kAccept, LangText("Phone", "strAlertAccept")},
                  {kIgnore, LangText("Phone", "strAlertIgnore")}};
  note.timeOutMs = IncomingLook().timeOutMs;
  note.critical = true;
  const TDesktopNotifications::TKey key = m_notify->Show(
      note,
      [this, handle](const QString& action) {
        m_incomingNotes.erase(handle);
        if (action == kAccept) {
          if (m_ctx.acceptCall) m_ctx.acceptCall(handle);
        } else if (action == kIgnore) {
          if (m_ctx.ignoreCall) m_ctx.ignoreCall(handle);
        } else if (m_ctx.showPhone) {
          m_ctx.showPhone();
        }
      },
      [this, handle] { m_incomingNotes.erase(handle); });
  m_incomingNotes[handle] = key;
}

void TfrmTools::NotifyCustomMessage(const TCustomMessage& m) {
  if (m_customNote) m_notify->Close(m_customNote);
  TDesktopNotifications::TNote note;
  note.summary = m.title;
  note.body = m.body;
  note.timeOutMs = m.look.timeOutMs;
  // Only the addresses that would open get an action; a button's caption is
  // the host it leads to (the window shows its picture).
  if (OpenableAddress(m.bodyUrl)) note.actions.push_back({kDefault, QString()});
  for (size_t i = 0; i < m.buttons.size(); ++i)
    if (OpenableAddress(m.buttons[i].url))
      note.actions.push_back({kButton + QString::number(i), QUrl(m.buttons[i].url).host()});
  m_customNote = m_notify->Show(
      note,
      [this, body = m.bodyUrl, buttons = m.buttons](const QString& action) {
        m_customNote = 0;
        if (action == kDefault) return OpenProviderAddress(body);
        bool ok = false;
        const size_t index = action.mid(int(std::strlen(kButton))).toULong(&ok);
        if (ok && index < buttons.size()) OpenProviderAddress(buttons[index].url);
      },
      [this] { m_customNote = 0; });
}

}  // namespace quorix::ui
