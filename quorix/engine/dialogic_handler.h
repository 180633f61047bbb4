#pragma once
// The link to a voice-board application on other machines: incoming calls
// are reported to the hosts of the browser configuration as short text
// datagrams, and those hosts (only they) may answer or end them by datagram.
// A local queue lets another program of the user have the browser
// configuration read again.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ipc_queue.h"
#include "quorix/foundation/listeners.h"

namespace quorix::engine {

inline constexpr const char* kDialogicQueue = "KESTRO-8010D1FC352D43A380B5E6165C823D6F";
enum TDialogicQueueCommand : uint8_t { dqReloadBrowserConfig = 1 };

struct TDialogicHost {
  std::string host;
  uint16_t port = 0;
  bool operator==(const TDialogicHost&) const = default;
};

// What "browser.ini" says for the link.
struct TDialogicSettings {
  bool enabled = false;
  uint16_t localPort = 0;
  std::vector<TDialogicHost> hosts;
};
// [UDP] Enabled and LocalPort (low 16 bits), and every [UDP_HOSTS] line of
// "host:port" (host up to 255 characters, port 1..65535); other lines are
// skipped and named in skipped.
TDialogicSettings ParseDialogicSettings(const std::string& iniText, std::vector<std::string>* skipped = nullptr);

// A call as the hosts hear of it.
struct TDialogicCall {
  foundation::TGuid guid{};
  int line = 0;
  uint8_t state = 0;
  bool incoming = false;
  std::string calling, called;
};
// "vf,{GUID},line,state name,calling,called" for an incoming call in the
// idle, offering, accepted or connected state; empty otherwise. Commas in
// the parties become ";" so the fields stay apart.
std::string DialogicReport(const TDialogicCall& call);

// An order "wq,{GUID},hangup|answer" (any letter case, empty pieces
// skipped, exactly three pieces).
struct TDialogicOrder {
  foundation::TGuid guid{};
  bool answer = false;
};
bool ParseDialogicOrder(const std::string& text, TDialogicOrder& order);

struct TDialogicContext {
  // The browser configuration file; read whole at every reload.
  std::function<std::string()> configFile;
  // Where the queue's socket is (tests); the user's runtime folder if empty.
  std::string folder;
  // Opens the application datagram socket on the port (0 closes it).
  std::function<bool(uint16_t port)> setApplicationPort;
  std::function<bool(const std::string& host, uint16_t port, const std::string& text)> send;
  // The call with that GUID is hung up or answered; false without one.
  std::function<bool(const foundation::TGuid&)> hangUp;
  std::function<bool(const foundation::TGuid&)> answer;
  // The engine reads the browser configuration again after this event.
  std::function<void()> reloadBrowserConfig;

  template <class F>
  void ForEachHook(F&& f) const {
    f("configFile", bool(configFile));
    f("setApplicationPort", bool(setApplicationPort));
    f("send", bool(send));
    f("hangUp", bool(hangUp));
    f("answer", bool(answer));
    f("reloadBrowserConfig", bool(reloadBrowserConfig));
  }
};

class TDialogicHandler final : public TEngineLink {
 public:
  explicit TDialogicHandler(TDialogicContext context);
  ~TDialogicHandler() override;
  // Datagrams and call states drive it, never the engine's tick.
  int64_t NextWorkMs(int64_t /*nowMs*/) const override { return kNoWork; }

  bool QueueInstalled() const;
  const TDialogicSettings& Settings() const { return m_settings; }
  // The browser configuration again (also at creation).
  void ReloadSettings() override;
  void LoadSettings();
  // One call state: the report to every host.
  void OnCallState(const TDialogicCall& call);
  // One "wq," datagram and its sender's address; orders from addresses not
  // listed as hosts are refused.
  void ProcessApplicationMessage(const std::string& text, const std::string& sender);
  // One queue message (engine's thread).
  void HandleQueueMessage(const foundation::TIpcQueueMessage& message);

 private:
  static void Listener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);
  bool SenderListed(const std::string& sender) const;

  TDialogicContext m_context;
  TDialogicSettings m_settings;
  bool m_listening = false;
  // Refusals are logged at most this often per minute.
  int64_t m_refusalWindowMs = 0;
  int m_refusalsLogged = 0;
  std::unique_ptr<foundation::TMyIpcQueue> m_queue;
};

}  // namespace quorix::engine
