#pragma once
// Where every notification of the SIP stack goes: registration, subscription
// and message notifications to the account manager, call notifications to
// the lines as line events. It also decides what happens to an incoming call
// before it has a line (banned, knock, do-not-disturb, no free line,
// auto-answer, auto-conference), and shows the final response of a failed
// transaction. It keeps no state: each notification is handled on receipt.
#include <functional>
#include <set>
#include <string>

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::engine {

class TAccountManager;
class TLineManager;
class TMyCall;
class TMySipEngine;
class TPhoneEngine;
struct TSipEvent;

// Whether the banned list holds the caller. The list's entries and the
// caller text may be "Name (address)" or the address alone; only the
// addresses are compared (without case and without a "sip:" scheme), so a
// caller cannot get past a ban with another display name.
bool CallerIsBanned(const std::set<std::string>& banned, const std::string& remoteTarget);

// Whether a remote INFO may open a companion video call to address: only
// to the host of the caller's own address or of the account's registrar
// or realm.
bool SpecialCallAllowed(const std::string& address, const std::string& peerAddress,
                        const std::string& registrar, const std::string& realm);

// What the handler uses from outside; an empty function stands for a part
// that does not exist (and does nothing).
struct TNotificationContext {
  foundation::TSettingsModel& settings;
  std::function<TMySipEngine*()> sip;
  std::function<TAccountManager*()> accounts;
  std::function<TLineManager*()> lines;
  std::function<bool(const std::string& remoteTarget)> isBanned;
  // The set-up wizard library runs.
  std::function<bool()> mixboardRunning;
  std::function<void()> showPhone;
  std::function<void()> hidePhone;
  std::function<void(const std::string& text)> showDisplayMessage;
  std::function<void(const std::string& url)> openAccessUrl;
  std::function<void(const std::string& datagram, const std::string& sender)> applicationDatagram;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("sip", bool(sip));
    f("accounts", bool(accounts));
    f("lines", bool(lines));
    f("isBanned", bool(isBanned));
    f("mixboardRunning", bool(mixboardRunning));
    f("showPhone", bool(showPhone));
    f("hidePhone", bool(hidePhone));
    f("showDisplayMessage", bool(showDisplayMessage));
    f("openAccessUrl", bool(openAccessUrl));
    f("applicationDatagram", bool(applicationDatagram));
  }
};

class TSipNotifications {
 public:
  // \System\ value that lets a remote INFO open a companion video call.
  static constexpr const char* kAllowInfoVideoCall = "AllowInfoVideoCall";

  explicit TSipNotifications(TNotificationContext context);
  void HandleSipEvent(const TSipEvent& event);

 private:
  void IncomingCall(const TSipEvent& event, int slot);
  void ConnectedStep(const TSipEvent& event);
  void InfoReceived(const TSipEvent& event, int slot);
  void RemoteHold(const TSipEvent& event, bool hold);
  void StatusStep(const TSipEvent& event, int statusCode);
  // No answer now; a final one after the grace time.
  void Ignore(void* handle);
  // An unknown or invalid number ends a call being placed as busy does.
  void EndAsNumberInvalid(TMyCall* call);
  bool InfoVideoCallAllowed();

  TNotificationContext m_context;
};

}  // namespace quorix::engine
