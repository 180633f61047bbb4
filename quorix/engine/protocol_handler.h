#pragma once
// The phone's end of sip:, tel: and callto: links: the link helper the
// desktop starts hands each link on through a named message queue, and the
// handler turns its messages into a call, a hang-up or the microphone
// switch, on the engine's thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/ipc_queue.h"
#include "quorix/foundation/protocol_links.h"

namespace quorix::engine {

struct TProtocolHandlerContext {
  int phoneId = 0;
  // Hang-up and mute links act only when the user allowed them: a web page
  // must not open the microphone or end a call.
  bool allowCallControl = false;
  // Where the queue's socket is (tests); the user's runtime folder if empty.
  std::string folder;
  std::function<void(const std::string& target)> makeCall;
  // The selected line's call ends (SIP hang-up, or the line's disconnect
  // event when the call has no SIP handle).
  std::function<void()> hangUpSelected;
  std::function<void(bool muted)> setMute;
  // The queue could not be made: links will not arrive, and the user is
  // told why (the log says it too).
  std::function<void(const std::string& why)> cannotListen;

  template <class F>
  void ForEachHook(F&& f) const {
    f("makeCall", bool(makeCall));
    f("hangUpSelected", bool(hangUpSelected));
    f("setMute", bool(setMute));
    f("cannotListen", bool(cannotListen));
  }
};

class TProtocolHandler final : public TEngineLink {
 public:
  explicit TProtocolHandler(TProtocolHandlerContext context);
  ~TProtocolHandler() override;

  // Its requests arrive as events of their own and are carried out at once.
  int64_t NextWorkMs(int64_t /*nowMs*/) const override { return kNoWork; }
  bool Installed() const;
  const std::string& QueueName() const { return m_name; }
  // One message as the queue delivers it (engine's thread).
  void HandleMessage(const foundation::TIpcQueueMessage& message);

 private:
  TProtocolHandlerContext m_context;
  std::string m_name;
  std::unique_ptr<foundation::TMyIpcQueue> m_queue;
};

}  // namespace quorix::engine
