/*
 * Owns one named queue per phone id and turns each fixed-size message into at most one call of a
 * context hook. The constructor opens the queue, HandleMessage checks and dispatches what arrives,
 * and the destructor closes it. A queue that fails to open leaves the object usable but not
 * Installed.
 */
#include "quorix/engine/protocol_handler.h"

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

using foundation::kProtocolMessageSize;
using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "PH", text); }

}  // namespace

// The name is built from m_context, not from the parameter, which has been moved from; this relies
// on m_context being declared before m_name.
TProtocolHandler::TProtocolHandler(TProtocolHandlerContext context)
    : m_context(std::move(context)), m_name(foundation::ProtocolQueueName(m_context.phoneId)) {
  Log("ProtocolHandler - Create");
  auto deliver = [this](const foundation::TIpcQueueMessage& m) { HandleMessage(m); };
  m_queue = m_context.folder.empty() ? std::make_unique<foundation::TMyIpcQueue>(m_name, deliver)
                                     : std::make_unique<foundation::TMyIpcQueue>(
                                           m_name, deliver, foundation::TIpcQueueAnswer(), m_context.folder);
  if (m_queue->IsActive()) {
    Log("IPC - Installation SUCCESSFUL [" + m_name + "]");
    return;
  }
  const std::string why = m_queue->Fault();
  Log("IPC - Installation FAILED [" + m_name + "]: links from other programs cannot reach the phone: " + why,
      TLogSystem::kWarning);
  if (m_context.cannotListen) m_context.cannotListen(why);
}

TProtocolHandler::~TProtocolHandler() {
  Log("ProtocolHandler - Destroy");
  // The queue's callback captures this, so the queue goes while the context and name still exist.
  m_queue.reset();
}

bool TProtocolHandler::Installed() const { return m_queue && m_queue->IsActive(); }

void TProtocolHandler::HandleMessage(const foundation::TIpcQueueMessage& message) {
  // Only the exact size passes, which keeps the reads of byte 0 and the text behind it in bounds.
  if (message.size() != kProtocolMessageSize) {
    Log("ProtocolHandler - message of " + std::to_string(message.size()) + " bytes refused", TLogSystem::kWarning);
    return;
  }
  Log("ProtocolHandler - Received Message...");
  // Byte 0 is the command; the remaining kProtocolMessageSize - 1 bytes hold its text.
  const std::string text = foundation::GetPackedText(message.data() + 1, kProtocolMessageSize - 1);
  switch (message[0]) {
    case foundation::pcMakeCall:
      Log("ProtocolHandler - MakeCall: \"" + text + "\"");
      if (m_context.makeCall) m_context.makeCall(text);
      break;
    case foundation::pcHangUp:
      if (!m_context.allowCallControl) {
        Log("ProtocolHandler - hang-up links are switched off", TLogSystem::kWarning);
        break;
      }
      if (m_context.hangUpSelected) m_context.hangUpSelected();
      break;
    case foundation::pcMute: {
      if (!m_context.allowCallControl) {
        Log("ProtocolHandler - mute links are switched off", TLogSystem::kWarning);
        break;
      }
      const int on = foundation::ParseMuteSwitch(text);
      // A negative result leaves the microphone as it is; 1 mutes, 0 unmutes.
      if (on >= 0 && m_context.setMute) m_context.setMute(on == 1);
      break;
    }
    default: break;
  }
}

}  // namespace quorix::engine
