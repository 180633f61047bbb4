#pragma once
// The provider's leash on a provisioned phone: a poll address fetched at a
// fixed interval, whose reply says go on, restart once with a message, or
// end. Repeated fetch errors end the phone too. Asynchronous; everything
// runs on the engine's thread.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorix/engine/engine_parts.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
class THttpTransfer;
}

namespace quorix::engine {

// What a poll reply says.
struct TPollReply {
  enum Kind { GoOn, End, Restart } kind = GoOn;
  std::string messageId, text;
};
// The body, trimmed: "0" ends; "2,id[,text]" (empty pieces skipped)
// restarts; anything else goes on.
TPollReply ParsePollReply(const std::string& body);

// The poll address with its placeholders (letter case ignored, first
// occurrence only): "%%userid%%" the provisioning user name, the machine's
// "%%winuser%%", "%%winworkgroup%%", "%%windomain%%", "%%wincomputername%%"
// and "%%winlocalip%%" enciphered with salt; every value percent-encoded.
std::string ExpandPollAddress(const std::string& address, const std::string& userId, const std::string& salt);

struct TKeepAlivePollContext {
  foundation::TSettingsModel& settings;
  const qx::Clock& clock;
  // The program's agent text.
  std::string agent;
  // The user name the last provisioning fetch used.
  std::function<std::string()> userId;
  // A modal message (the custom end message, language text 15); it returns
  // at once and runs closed once the user has closed it. Without it, what
  // follows the message happens at once.
  std::function<void(const std::string& text, std::function<void()> closed)> showMessage;
  std::function<void()> requestAppTerminate;
  // Restart through the link helper, with the notification text.
  std::function<void(const std::string& text)> restartPhone;
  // The engine's run timer, woken when a reply ends (the next poll is due
  // from then on).
  std::function<void()> wake;

  template <class F>
  void ForEachHook(F&& f) const {
    f("userId", bool(userId));
    f("showMessage", bool(showMessage));
    f("requestAppTerminate", bool(requestAppTerminate));
    f("restartPhone", bool(restartPhone));
    f("wake", bool(wake));
  }
};

class TKeepAlivePoll final : public TEngineLink {
 public:
  // The shortest interval: a provider's shorter one (zero or less would
  // poll on every tick) gives this instead.
  static constexpr int64_t kFloorIntervalMs = 60000;
  // A poll reply is a few characters; more is cut off.
  static constexpr int64_t kMaxReplyBytes = 64 * 1024;
  static constexpr int kRequestTimeoutMs = 30000;

  explicit TKeepAlivePoll(TKeepAlivePollContext context);
  ~TKeepAlivePoll() override;

  void Tick() override;
  // The first tick sets the poll up; then the tick the next poll is due on,
  // none while a reply is awaited or polling stopped.
  int64_t NextWorkMs(int64_t nowMs) const override;
  bool Busy() const { return m_transfer != nullptr; }
  bool Stopped() const { return m_stop; }
  int ErrorCount() const;
  const std::string& Address() const { return m_address; }
  int64_t IntervalMs() const { return m_intervalMs; }

  // The reply's outcomes (public for the tests).
  void HttpDone(const std::string& body);
  void HttpError(const std::string& why);
  // \AutoProvisioning\KeepAlivePollActivated := false in the store, so a
  // later start polls only when provisioning switches the poll on again.
  void Deactivate();

 private:
  void StartFetch();
  // The message, then after it then (never once this poll is gone).
  void ShowMessageThen(const std::string& text, std::function<void()> then);

  TKeepAlivePollContext m_context;
  std::unique_ptr<QObject> m_scope;
  std::unique_ptr<foundation::THttpTransfer> m_transfer;
  std::string m_address;
  int64_t m_intervalMs = 0;
  std::optional<int64_t> m_baseMs;
  bool m_stop = false;
  // What outlives this poll (a message still open) asks it through here.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace quorix::engine
