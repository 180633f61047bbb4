/*
 * Lets another program start and stop call recording over one IPC channel and reports recording
 * events to it over a second one. A request reaches the channel's handler, passes the gate to run
 * as ProcessRequest on the engine's thread, and its answer is copied back. Notifications go the
 * other way through Notify. Both directions use the same fixed-size record and do nothing unless
 * the enabled hook is set and returns true.
 */
#include "quorix/engine/tarvo_sdk.h"

#include <cstring>

#include "quorix/foundation/log_system.h"

namespace quorix::engine {

using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "SDK", text); }

constexpr uint32_t kChannelBuffer = 4088;
// Reaching the listener and its answer together stay within the bound.
constexpr int kConnectWaitMs = 100;

}  // namespace

// The record starts as zeros, so the result and the other bytes outside command and text stay
// zero.
TSdkRecord MakeSdkRecord(uint8_t command, const std::string& text) {
  TSdkRecord r{};
  r[0] = command;
  foundation::PutPackedText(r.data() + kSdkTextOffset, kSdkTextWidth, text);
  return r;
}

TTarvoSDK::TTarvoSDK(TTarvoSdkContext context) : m_context(std::move(context)) {
  Log("TarvoSDK - Create");
  auto handler = [this](const uint8_t* request, uint32_t length, uint8_t* answer, uint32_t answerLength) {
    // Wrong sizes: the zeros the channel put into the answer.
    if (request == nullptr || answer == nullptr || length != kSdkRecordSize || answerLength != kSdkRecordSize) return;
    // Filled on the engine's thread and copied out only if Run succeeds. Run is given 500 - 100 =
    // 400 ms.
    TSdkRecord result{};
    // The engine is touched on its own thread only; a busy engine leaves
    // the answer zero.
    if (m_gate.Run([&] { result = ProcessRequest(request, length); }, kSendLimitMs - kConnectWaitMs))
      std::memcpy(answer, result.data(), kSdkRecordSize);
  };
  m_channel = std::make_unique<foundation::TMyIpcChannel>(kSdkRequestChannel, kChannelBuffer, handler, Folder());
  if (m_channel->IsActive())
    Log("INSTALL OF IPC OK");
  else
    Log("INSTALL OF IPC FAILED: " + m_channel->Fault(), TLogSystem::kWarning);
}

TTarvoSDK::~TTarvoSDK() {
  Log("TarvoSDK - Destroy");
  // A request waiting for the engine gives up at once; then the channel's
  // thread ends.
  m_gate.Close();
  // Read before the reset, since the channel can no longer be asked afterwards.
  const bool was = m_channel && m_channel->IsActive();
  m_channel.reset();
  Log(was ? "UNINSTALL OF IPC OK" : "UNINSTALL OF IPC FAILED", was ? TLogSystem::kMessage : TLogSystem::kWarning);
}

std::string TTarvoSDK::Folder() const { return m_context.folder.empty() ? foundation::IpcFolder() : m_context.folder; }

bool TTarvoSDK::Installed() const { return m_channel && m_channel->IsActive(); }

// A wrong size or a disabled interface gives zeros even at byte 0. Past those checks the command
// is echoed there, so an unknown command returns its own number with result 0.
TSdkRecord TTarvoSDK::ProcessRequest(const uint8_t* request, size_t length) {
  TSdkRecord answer{};
  if (request == nullptr || length != kSdkRecordSize) return answer;
  if (!m_context.enabled || !m_context.enabled()) return answer;
  const uint8_t command = request[0];
  answer[0] = command;
  switch (command) {
    case sdkStartRecording: {
      // While a recording runs, a start is answered with result 0 and no text, and the running one
      // goes on.
      if (m_context.recording && m_context.recording()) break;
      const std::string file = foundation::GetPackedText(request + kSdkTextOffset, kSdkTextWidth);
      Log("StartRecording(\"" + file + "\")");
      if (m_context.startRecording && !file.empty()) m_context.startRecording(file);
      // The start hook returns nothing, so success is read from whether a recording runs now.
      answer[kSdkResultOffset] = m_context.recording && m_context.recording() ? 1 : 0;
      foundation::PutPackedText(answer.data() + kSdkTextOffset, kSdkTextWidth, kSdkStartInfo);
      break;
    }
    case sdkStopRecording:
      if (m_context.stopRecording) m_context.stopRecording();
      // Stopping answers 1 whether or not a recording was running.
      answer[kSdkResultOffset] = 1;
      break;
    default: break;
  }
  return answer;
}

bool TTarvoSDK::NotifyRecordingStarted(const std::string& file) {
  Log("NotifyRecordingStarted(\"" + file + "\")");
  return Notify(sdkRecordingStarted, file);
}

bool TTarvoSDK::NotifyRecordingStopped(const std::string& file) {
  Log("NotifyRecordingStopped(\"" + file + "\")");
  return Notify(sdkRecordingStopped, file);
}

// True means the exchange succeeded; the content of the answer is not looked at. Connecting may
// take 100 ms and the rest 400 ms, which keeps the whole within kSendLimitMs.
bool TTarvoSDK::Notify(uint8_t event, const std::string& file) {
  if (!m_context.enabled || !m_context.enabled()) return false;
  const TSdkRecord record = MakeSdkRecord(event, file);
  TSdkRecord answer{};
  const bool ok = foundation::SendIpcRequest(kSdkNotifyChannel, record.data(), kSdkRecordSize, answer.data(),
                                             kSdkRecordSize, kConnectWaitMs, Folder(), kSendLimitMs - kConnectWaitMs);
  if (ok)
    Log("SendIpcMessage - OK");
  else
    Log("SendIpcMessage - FAILED", TLogSystem::kWarning);
  return ok;
}

}  // namespace quorix::engine
