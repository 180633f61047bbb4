#pragma once
// The phone as the telephone of a web application: its companion program
// hands over account values, the user's language and call orders through a
// named message queue. Messages reach the engine's thread in order; a short
// one-shot then carries out only the last of them.
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/engine/accounts.h"
#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/ipc_queue.h"

namespace quorix::engine {

// The message: command, option, a 1024-byte text of CR LF lines.
inline constexpr size_t kWebAppMessageSize = 1026;
inline constexpr size_t kWebAppTextWidth = 1024;
enum TWebAppCommand : uint8_t { wacAccountValues = 1, wacTerminate = 2, wacMakeCall = 3, wacHangUp = 4 };

// A queue name of the web application's setting: letters, digits, ".", "_"
// and "-" only, so it names a socket in the user's folder and nothing else.
bool IsValidWebAppSlotName(const std::string& name);

struct TWebAppContext {
  // \WebApp\IpcSlotName.
  std::string slotName;
  // Where the queue's socket is (tests); the user's runtime folder if empty.
  std::string folder;
  // The live record of account slot 0; none while no slot is set up.
  std::function<std::optional<TAccountSettings>()> account0;
  // Writes the record to slot 0 and marks whether values came from outside
  // (which closes a custom login that asks for them).
  std::function<void(const TAccountSettings& record, bool fromOutside)> saveAccount0;
  // Hands the lines (Base64 values) to the provisioning fetch, which runs
  // beside the program; false when a fetch was still running.
  std::function<bool(const std::vector<std::string>& lines)> patchAccountUseWeb;
  // Puts the language in force when it exists; the program's states stay.
  std::function<void(int lcid)> applyLanguage;
  // The engine's deferred terminate (a shown custom login is cancelled).
  std::function<void()> terminate;
  std::function<void(const std::string& target)> makeCall;
  std::function<void()> hangUpSelected;

  template <class F>
  void ForEachHook(F&& f) const {
    f("account0", bool(account0));
    f("saveAccount0", bool(saveAccount0));
    f("patchAccountUseWeb", bool(patchAccountUseWeb));
    f("applyLanguage", bool(applyLanguage));
    f("terminate", bool(terminate));
    f("makeCall", bool(makeCall));
    f("hangUpSelected", bool(hangUpSelected));
  }
};

class TWebAppHandler final : public TEngineLink {
 public:
  // The pause before a message is carried out.
  static constexpr int kDelayMs = 150;
  // An account message waits this many rounds for slot 0, then is dropped.
  static constexpr int kMaxAccountRetries = 200;

  explicit TWebAppHandler(TWebAppContext context);
  ~TWebAppHandler() override;
  // Its messages and its own one-shot drive it, never the engine's tick.
  int64_t NextWorkMs(int64_t /*nowMs*/) const override { return kNoWork; }

  bool Installed() const;
  // One message as the queue delivers it (engine's thread): kept as the
  // pending one, carried out after the pause.
  void ReceiveMessage(const foundation::TIpcQueueMessage& message);
  bool Pending() const { return m_timer.isActive(); }
  // The timer's work; tests call it to skip the pause.
  void ProcessMessage();

  // The account values of the lines applied to record: true when any was
  // stored. Ports only from whole numbers within their store values' range
  // (foundation::SettingRange), others refused with a log line; texts cut
  // to 255 characters.
  static bool ApplyAccountValues(const std::vector<std::string>& lines, TAccountSettings& record);
  // The decoded "LCID" value when it is a whole number.
  static std::optional<int> LanguageOf(const std::vector<std::string>& lines);

 private:
  void ApplyAccountMessage(const std::vector<std::string>& lines);

  TWebAppContext m_context;
  std::vector<uint8_t> m_pending;
  QTimer m_timer;
  // The pending account message's rounds without slot 0, and whether its
  // language was put in force.
  int m_accountRetries = 0;
  bool m_languageApplied = false;
  std::unique_ptr<foundation::TMyIpcQueue> m_queue;
};

}  // namespace quorix::engine
