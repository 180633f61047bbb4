#pragma once
// The phone's desktop alerts and prompts: the alert of a ringing call with
// accept and ignore, the provider's message after login (an XML description
// fetched from the provider), the prompts "no video device" and "version is
// up to date", the one-line notes of what the program refused from the
// provider, and the Base64 decoder the provisioning fetch uses.
//
// The alerts are our own frameless windows stacked at the bottom right of
// the primary monitor's work area (X11, or XWayland); where windows cannot
// be placed (native Wayland) they are the desktop's notifications.
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/ui/place_when_mapped.h"

class QLabel;
class QToolButton;

namespace quorix::foundation {
class TAutoProvConfigFetcher;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::ui {

class TDesktopNotifications;
// Frees the notifications where their type is known (it brings QtDBus).
struct TDesktopNotificationsDeleter {
  void operator()(TDesktopNotifications* notifications) const;
};

// ---- Decisions and descriptions -------------------------------------------------

// How an alert looks and lasts. Size 0: our own; time-out 0: it stays until
// it is closed.
struct TAlertLook {
  int width = 0, height = 0;
  int timeOutMs = 0;
  bool allowClose = true;
  QColor captionFrom{0x52, 0x86, 0xD6}, captionTo{0x10, 0x41, 0x94}, frame{0x00, 0x30, 0x94};
  QColor windowFrom{0xCE, 0xE7, 0xFF}, windowTo{0x7B, 0xA6, 0xE7};
};

// A colour text of six hexadecimal digits, red first; nullopt otherwise.
std::optional<QColor> AlertColor(const std::string& rrggbb);

// The three texts of the "Phone" section the incoming-call alert is made of.
struct TIncomingTexts {
  QString incomingCall, from, forUser;
};
// What the alert shows of a ringing call.
struct TIncomingAlertCall {
  void* handle = nullptr;
  std::string providerName;
  std::string remoteParty;
  std::string userName;
};
// The caller as the alert names it: the remote party's number or user
// ("Ann (+491234)" gives "00491234", "sip:bob@host" gives "bob").
std::string AlertCaller(const std::string& remoteParty);
// CR LF, "Incoming call (provider)", CR LF, "From: caller", CR LF, "For: user";
// the caller is the remote party cleaned, host part cut off.
QString IncomingAlertText(const TIncomingTexts& texts, const TIncomingAlertCall& call);
// No alert while the phone window is the active window, unless the program
// runs without it.
bool IncomingAlertWanted(bool noGui, bool phoneWindowActive);

// Only web addresses are opened from a provider's description.
bool OpenableAddress(const QString& address);

// The provider's message, as its XML description gives it.
struct TCustomMessage {
  struct TButton {
    QImage image;
    QString url;  // at most 255 characters
    bool closeWindow = true;
  };
  QString title, body, bodyUrl;
  bool bodyClickCloses = true;
  TAlertLook look;
  QImage picture;  // empty when missing or unreadable
  std::vector<TButton> buttons;
};
// Limits on what a provider's description may hold.
inline constexpr qsizetype kMaxCustomMessageBytes = 1 << 20;
inline constexpr qsizetype kMaxIconBytes = 256 * 1024;
inline constexpr int kMaxIconSide = 256;
inline constexpr size_t kMaxCustomButtons = 16;
// false (and no message) for a reply that is not a usable description.
bool ParseCustomMessage(const QByteArray& xml, TCustomMessage* out);
// A Base64 icon, bounded in size; an empty image when it cannot be read.
QImage DecodeIcon(const QString& base64);
// Strict Base64: nullopt for anything else.
std::optional<QByteArray> DecodeBase64(const QString& text);

// ---- The alert window ----------------------------------------------------------

class TDesktopAlert : public QWidget {
  Q_OBJECT

 public:
  struct TContent {
    QString header, message;
    bool messageBold = false;
    bool messageClickable = false;
    QImage picture;
    std::vector<QImage> buttons;
    TAlertLook look;
  };
  static constexpr int kDefaultWidth = 320;
  static constexpr int kDefaultHeight = 120;

  explicit TDesktopAlert(const TContent& content);
  // How long it stays; 0: until it is closed.
  int TimeOutMs() const { return m_look.timeOutMs; }
  // Puts it at a place on the desktop, kept when it first appears.
  void Place(QPoint at);

  void* tag = nullptr;
  QLabel* lblHeader;
  QLabel* lblMessage;
  QLabel* imgPicture;
  QToolButton* btnClose = nullptr;
  std::vector<QToolButton*> buttons;

 signals:
  void ButtonClicked(int index);
  void MessageClicked();
  void Closed(TDesktopAlert* alert);

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  TAlertLook m_look;
  QTimer m_timeOut;
  TPlaceWhenMapped* m_place;
};

// The open alerts, one above the other from the bottom right of the work
// area up; each keeps its place until it closes.
class TAlertStack {
 public:
  void Add(TDesktopAlert* alert);
  std::vector<TDesktopAlert*> Open() const;

 private:
  std::vector<QPointer<TDesktopAlert>> m_alerts;
};

// ---- The tools form ------------------------------------------------------------

struct TToolsContext {
  foundation::TSettingsModel& settings;
  QString title;
  // The phone window is the active window now.
  std::function<bool()> phoneWindowActive;
  // Accept: the call's line as if clicked, and the phone shown; a call that
  // already ended only shows the phone.
  std::function<void(void* handle)> acceptCall;
  // Ignore: the call is rejected with the ignore flag.
  std::function<void(void* handle)> ignoreCall;
  std::function<void()> showPhone;
  // Opens a web address on the desktop; false when nothing opened it.
  std::function<bool(const QString& url)> openUrl;

  template <class F>
  void ForEachHook(F&& f) const {
    f("phoneWindowActive", bool(phoneWindowActive));
    f("acceptCall", bool(acceptCall));
    f("ignoreCall", bool(ignoreCall));
    f("showPhone", bool(showPhone));
    f("openUrl", bool(openUrl));
  }
};

class TfrmTools : public QObject {
  Q_OBJECT

 public:
  explicit TfrmTools(TToolsContext context);
  ~TfrmTools() override;

  // The alert texts and icons again (at start and when the language changes).
  void ApplyLanguage();

  void ShowIncomingCallAlert(const TIncomingAlertCall& call);
  // Closes the open alert of that call; a null handle does nothing.
  void CloseIncomingCallAlert(void* handle);
  // Fetches the provider's description and shows it; an empty address does
  // nothing, a failed fetch or a broken description shows nothing.
  void FetchCustomMessage(const std::string& address);
  // The fetched description: shown when it is one, else nothing.
  void HandleCustomMessageReply(const std::string& xml);
  // The message of a description already at hand.
  void ShowCustomMessage(const TCustomMessage& message);

  // The prompts: modal, one OK button.
  void ShowNoVideoDevice();
  void ShowVersionIsUpToDate();

  std::vector<TDesktopAlert*> IncomingAlerts() const;
  TDesktopAlert* CustomAlert() const { return m_custom; }

  // From now on the alerts go to the desktop's notification service.
  void UseNotifications(std::unique_ptr<TDesktopNotifications> notifications);
  TDesktopNotifications* Notifications() const { return m_notify.get(); }
  // The notifications on the session bus where this platform cannot place
  // our windows (native Wayland) and the bus is there; else the windows.
  void UseNotificationsWhereNeeded();

 signals:
  // A description was fetched and handled (shown or not).
  void CustomMessageHandled(bool shown);

 private:
  void CloseQueued();
  TAlertLook IncomingLook() const;
  void NotifyIncomingCall(const TIncomingAlertCall& call);
  void NotifyCustomMessage(const TCustomMessage& message);
  void OpenProviderAddress(const QString& url);
  void WithdrawIncomingNote(void* handle);

  TToolsContext m_ctx;
  int m_languageObserver = 0;
  TIncomingTexts m_texts;
  QImage m_iconMain, m_iconAccept, m_iconIgnore;
  TAlertStack m_stack;
  std::vector<QPointer<TDesktopAlert>> m_incoming;
  std::vector<QPointer<TDesktopAlert>> m_closeQueue;
  QTimer TimerCloseIncomingCallAlerts;
  QPointer<TDesktopAlert> m_custom;
  std::unique_ptr<foundation::TAutoProvConfigFetcher> m_fetch;
  // The notification service in place of the windows, when used.
  std::unique_ptr<TDesktopNotifications, TDesktopNotificationsDeleter> m_notify;
  std::map<void*, uint64_t> m_incomingNotes;
  uint64_t m_customNote = 0;
};

// One line in the user's language, holding nobody up: the provider's
// settings not taken at start (the update's lines: updater_windows.h).
void ShowProvisioningRefused();

}  // namespace quorix::ui
