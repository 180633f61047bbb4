#pragma once
// The phone's end of a telephony provider's link: the provider asks for
// calls to be made, held, resumed, dropped, answered or transferred through
// a request channel (each request answered at once, carried out on the
// engine's tick), and hears every call state through its own channel. The
// link opens only when a provider publishes the version the settings ask
// for beside its channel.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ipc_queue.h"
#include "quorix/foundation/listeners.h"

namespace quorix::foundation {
struct TSettings;
}

namespace quorix::engine {

inline constexpr const char* kTspRequestChannel = "KESTRO-99A75307FA6045AF87202BFD797CE556";
inline constexpr const char* kTspStateChannel = "KESTRO-572400EF91734ACDB982D0158B14D5FA";
// The file beside the state channel's socket where a provider publishes its
// version text.
inline constexpr const char* kTspVersionSuffix = ".version";

// Request: command at 0, call GUID at 1 (16), three texts of a length byte
// and up to 128 characters at 17, 146 and 275.
inline constexpr size_t kTspRequestSize = 404;
inline constexpr size_t kTspTextWidth = 129;
inline constexpr size_t kTspGuidOffset = 1;
inline constexpr size_t kTspText1Offset = 17;
inline constexpr size_t kTspText2Offset = 146;
// Call state: state at 0, disconnect mode at 1 (32-bit), outgoing flag at
// 10, calling party at 11, called party at 140, call GUID at 269.
inline constexpr size_t kTspStateSize = 285;
inline constexpr size_t kTspModeOffset = 1;
inline constexpr size_t kTspOutgoingOffset = 10;
inline constexpr size_t kTspCallingOffset = 11;
inline constexpr size_t kTspCalledOffset = 140;
inline constexpr size_t kTspStateGuidOffset = 269;
inline constexpr uint32_t kTspModeNormal = 1;
inline constexpr uint32_t kTspModeBadAddress = 128;

enum TTspCommand : uint8_t {
  tspMakeCall = 1,
  tspHold = 2,
  tspUnhold = 3,
  tspDrop = 4,
  tspAnswer = 5,
  tspBlindTransfer = 6
};

using TTspRequest = std::array<uint8_t, kTspRequestSize>;
using TTspCallState = std::array<uint8_t, kTspStateSize>;

// The GUID as the records carry it (32-bit, 16-bit, 16-bit little-endian,
// then 8 bytes) from the text-ordered form, and back.
foundation::TGuid TspWireGuid(const foundation::TGuid& guid);

// A leading "T" or, failing that, "D" goes (the tone and pulse prefixes);
// one character at most, capitals only.
std::string StripTspDialPrefix(const std::string& number);

// A call as the provider hears of it.
struct TTspCall {
  uint8_t state = 0;
  bool outgoing = false;
  bool numberInvalid = false;
  std::string calling, called;
  foundation::TGuid guid{};
};
struct TTspStateOptions {
  bool blockDialing = true;
  bool ignoreSipSuffix = true;
};
TTspCallState MakeTspCallState(const TTspCall& call, TTspStateOptions options);
TTspRequest MakeTspRequest(uint8_t command, const foundation::TGuid& guid, const std::string& text1,
                           const std::string& text2 = std::string());

// The version a provider published beside its channel in folder; empty
// when none did (or the file is not ours).
std::string ReadPublishedTspVersion(const std::string& folder);

struct TTspContext {
  // \Tapi\ TapiIsEnabled, TapiBlockDialing, TapiIgnoreSipSuffix, TspVersion
  // and \System\ MaxLines, read when used.
  const foundation::TSettings& vars;
  // Where the channels' sockets are (tests); the user's runtime folder if
  // empty.
  std::string folder;
  std::function<int()> callCount;
  std::function<bool()> enabledAccountExists;
  // The state of the call with that GUID; none when there is no such call.
  std::function<std::optional<uint8_t>(const foundation::TGuid&)> callState;
  // A new call to number carrying the provider's GUID (text form).
  std::function<void(const std::string& number, const std::string& guid)> makeCall;
  std::function<void(const foundation::TGuid&)> hold;
  std::function<void(const foundation::TGuid&)> unhold;
  std::function<void(const foundation::TGuid&)> drop;
  std::function<void(const foundation::TGuid&)> answer;
  std::function<void(const foundation::TGuid&, const std::string& target)> blindTransfer;
  // The engine's run timer, woken when a request was queued for its tick.
  std::function<void()> wake;

  template <class F>
  void ForEachHook(F&& f) const {
    f("callCount", bool(callCount));
    f("enabledAccountExists", bool(enabledAccountExists));
    f("callState", bool(callState));
    f("makeCall", bool(makeCall));
    f("hold", bool(hold));
    f("unhold", bool(unhold));
    f("drop", bool(drop));
    f("answer", bool(answer));
    f("blindTransfer", bool(blindTransfer));
    f("wake", bool(wake));
  }
};

class TTspHandler final : public TEngineLink {
 public:
  // The longest a request waits for the engine's thread, and a call state
  // for the provider.
  static constexpr int kSendLimitMs = 500;

  explicit TTspHandler(TTspContext context);
  ~TTspHandler() override;

  // A provider with the required version was found.
  bool ProviderValid() const { return m_providerValid; }
  bool Installed() const;
  // One request (engine's thread): 1 when queued, 0 when refused.
  uint8_t HandleRequest(const uint8_t* request, size_t length);
  // Queued requests carried out (engine tick).
  void ProcessQueue() override;
  // A tick only while requests wait.
  int64_t NextWorkMs(int64_t nowMs) const override { return Queued() ? nowMs : kNoWork; }
  size_t Queued() const;
  // The call state to the provider; false when it was not sent.
  bool SendCallState(const TTspCall& call);

 private:
  struct Entry {
    uint8_t command;
    foundation::TGuid guid;
    std::string text1, text2;
  };
  static void Listener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);
  std::string Folder() const;

  TTspContext m_context;
  bool m_providerValid = false;
  mutable std::mutex m_queueLock;
  std::deque<Entry> m_queue;
  std::mutex m_sendLock;
  bool m_listening = false;
  foundation::TProgramThreadGate m_gate;
  std::unique_ptr<foundation::TMyIpcChannel> m_channel;
};

}  // namespace quorix::engine
