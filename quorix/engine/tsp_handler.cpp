#include "quorix/engine/tsp_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "quorix/engine/my_call.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "TH", text); }

constexpr uint32_t kChannelBuffer = 4088;
constexpr int kConnectWaitMs = 100;
constexpr size_t kMaxVersionBytes = 64;

const char* CommandLogText(uint8_t command) {
  switch (command) {
    case tspHold: return "IPC MESSAGE HOLD CALL...";
    case tspUnhold: return "IPC MESSAGE UNHOLD CALL...";
    case tspDrop: return "IPC MESSAGE DROP CALL...";
    case tspAnswer: return "IPC MESSAGE ANSWER CALL...";
    case tspBlindTransfer: return "IPC MESSAGE BLIND TRANSFER...";
    default: return "";
  }
}

// The dialing states hide their parties with TapiBlockDialing.
bool PartiesShown(uint8_t state) {
  switch (state & 0x7F) {
    case mlcsIdle:
    case mlcsAccepted:
    case mlcsRingBack:
    case mlcsBusy:
    case mlcsConnected:
    case mlcsProceeding:
    case mlcsOnHold:
    case mlcsDisconnected: return true;
    default: return false;
  }
}

}  // namespace

foundation::TGuid TspWireGuid(const foundation::TGuid& g) {
  return {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
}

std::string StripTspDialPrefix(const std::string& number) {
  if (!number.empty() && (number[0] == 'T' || number[0] == 'D')) return number.substr(1);
  return number;
}

TTspCallState MakeTspCallState(const TTspCall& call, TTspStateOptions options) {
  TTspCallState r{};
  r[0] = call.state;
  const uint32_t mode = call.state == mlcsDisconnected ? (call.numberInvalid ? kTspModeBadAddress : kTspModeNormal) : 0;
  for (int i = 0; i < 4; ++i) r[kTspModeOffset + i] = uint8_t(mode >> (8 * i));
  r[kTspOutgoingOffset] = call.outgoing ? 1 : 0;
  std::string calling = call.calling, called = call.called;
  if (options.blockDialing && call.outgoing && !PartiesShown(call.state)) calling = called = std::string();
  if (options.ignoreSipSuffix) {
    calling = foundation::StripHostPart(calling);
    called = foundation::StripHostPart(called);
  }
  foundation::PutPackedText(r.data() + kTspCallingOffset, kTspTextWidth, calling);
  foundation::PutPackedText(r.data() + kTspCalledOffset, kTspTextWidth, called);
  const foundation::TGuid wire = TspWireGuid(call.guid);
  std::memcpy(r.data() + kTspStateGuidOffset, wire.data(), wire.size());
  return r;
}

TTspRequest MakeTspRequest(uint8_t command, const foundation::TGuid& guid, const std::string& text1,
                           const std::string& text2) {
  TTspRequest r{};
  r[0] = command;
  const foundation::TGuid wire = TspWireGuid(guid);
  std::memcpy(r.data() + kTspGuidOffset, wire.data(), wire.size());
  foundation::PutPackedText(r.data() + kTspText1Offset, kTspTextWidth, text1);
  foundation::PutPackedText(r.data() + kTspText2Offset, kTspTextWidth, text2);
  return r;
}

std::string ReadPublishedTspVersion(const std::string& folder) {
  if (folder.empty()) return std::string();
  const std::string path = folder + "/" + kTspStateChannel + kTspVersionSuffix;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::string();
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    char buffer[kMaxVersionBytes];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, size_t(n));
  }
  ::close(fd);
  return foundation::TrimText(text);
}

TTspHandler::TTspHandler(TTspContext context) : m_context(std::move(context)) {
  m_listening = foundation::AddEventListener(&TTspHandler::Listener, this);
  const std::string installed = ReadPublishedTspVersion(Folder());
  m_providerValid = !installed.empty() && installed == m_context.vars.TspVersion;
  if (!m_providerValid) {
    // No provider of ours is there: no channel, no call states. None at all
    // is the usual case on Linux, not a fault.
    if (installed.empty())
      Log("No telephony provider (TSP) is installed: the telephony link is off");
    else
      Log(std::string("INVALID TAPI DRIVER\r\n") + "TSP version required.: " + m_context.vars.TspVersion +
              "\r\nTSP version installed: " + installed + "\r\nTSP is activated.....: True",
          TLogSystem::kWarning);
    return;
  }
  auto handler = [this](const uint8_t* request, uint32_t length, uint8_t* answer, uint32_t answerLength) {
    Log("IPC MESSAGE RECEIVED...");
    if (request == nullptr || answer == nullptr || length != kTspRequestSize || answerLength != 1) return;
    uint8_t result = 0;
    // Queued on the engine's thread; a busy engine leaves the answer 0.
    if (m_gate.Run([&] { result = HandleRequest(request, length); }, kSendLimitMs - kConnectWaitMs)) answer[0] = result;
  };
  m_channel = std::make_unique<foundation::TMyIpcChannel>(kTspRequestChannel, kChannelBuffer, handler, Folder());
  if (m_channel->IsActive())
    Log("INSTALLATION OF IPC FOR TSP OK");
  else
    Log("INSTALLATION OF IPC FOR TSP FAILED: " + m_channel->Fault(), TLogSystem::kWarning);
}

TTspHandler::~TTspHandler() {
  m_gate.Close();
  m_channel.reset();
  if (m_listening) foundation::RemoveEventListener(&TTspHandler::Listener, this);
  std::lock_guard lock(m_queueLock);
  m_queue.clear();
}

std::string TTspHandler::Folder() const {
  return m_context.folder.empty() ? foundation::IpcFolder() : m_context.folder;
}

bool TTspHandler::Installed() const { return m_channel && m_channel->IsActive(); }

size_t TTspHandler::Queued() const {
  std::lock_guard lock(m_queueLock);
  return m_queue.size();
}

uint8_t TTspHandler::HandleRequest(const uint8_t* request, size_t length) {
  if (request == nullptr || length != kTspRequestSize) return 0;
  Log("IPC MESSAGE OK...");
  if (!m_context.vars.TapiIsEnabled) return 0;
  Entry e{.command = request[0], .guid = {}, .text1 = {}, .text2 = {}};
  foundation::TGuid wire;
  std::memcpy(wire.data(), request + kTspGuidOffset, wire.size());
  e.guid = TspWireGuid(wire);
  // The length bytes are held to their fields.
  e.text1 = foundation::GetPackedText(request + kTspText1Offset, kTspTextWidth);
  switch (e.command) {
    case tspMakeCall: {
      const int calls = m_context.callCount ? m_context.callCount() : 0;
      const bool account = m_context.enabledAccountExists && m_context.enabledAccountExists();
      if (calls >= m_context.vars.MaxLines || !account) return 0;
      break;
    }
    case tspHold:
    case tspUnhold:
    case tspDrop:
    case tspAnswer: Log(CommandLogText(e.command)); break;
    case tspBlindTransfer:
      Log(CommandLogText(e.command));
      e.text2 = foundation::GetPackedText(request + kTspText2Offset, kTspTextWidth);
      break;
    default: return 0;
  }
  {
    std::lock_guard lock(m_queueLock);
    m_queue.push_back(std::move(e));
  }
  if (m_context.wake) m_context.wake();
  return 1;
}

void TTspHandler::ProcessQueue() {
  std::deque<Entry> work;
  {
    std::lock_guard lock(m_queueLock);
    work.swap(m_queue);
  }
  for (const Entry& e : work) {
    const std::optional<uint8_t> state = m_context.callState ? m_context.callState(e.guid) : std::nullopt;
    switch (e.command) {
      case tspMakeCall:
        if (state) break;
        Log("TSP MAKECALL: " + StripTspDialPrefix(e.text1));
        if (m_context.makeCall) m_context.makeCall(StripTspDialPrefix(e.text1), foundation::GuidToString(e.guid));
        break;
      case tspHold:
        if (state == mlcsConnected && m_context.hold) m_context.hold(e.guid);
        break;
      case tspUnhold:
        if (state == mlcsOnHold && m_context.unhold) m_context.unhold(e.guid);
        break;
      case tspDrop:
        if (state && m_context.drop) m_context.drop(e.guid);
        break;
      case tspAnswer:
        if (state == mlcsOffering && m_context.answer) m_context.answer(e.guid);
        break;
      case tspBlindTransfer:
        if (state && m_context.blindTransfer) m_context.blindTransfer(e.guid, StripTspDialPrefix(e.text2));
        break;
      default: break;
    }
  }
}

bool TTspHandler::SendCallState(const TTspCall& call) {
  if (!m_context.vars.TapiIsEnabled || !m_providerValid) return false;
  std::lock_guard lock(m_sendLock);
  Log("TSP HANDLER SET CALLSTATE...");
  const TTspCallState record =
      MakeTspCallState(call, {m_context.vars.TapiBlockDialing, m_context.vars.TapiIgnoreSipSuffix});
  uint8_t answer = 0;
  // Bounded: a provider that does not answer drops this state, not the phone.
  const bool sent = foundation::SendIpcRequest(kTspStateChannel, record.data(), kTspStateSize, &answer, 1,
                                               kConnectWaitMs, Folder(), kSendLimitMs - kConnectWaitMs);
  if (!sent) Log("Call state not taken by the provider within " + std::to_string(kSendLimitMs) + " ms");
  return sent;
}

void TTspHandler::Listener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
  if (event != foundation::leCallStateChanged || sender == nullptr) return;
  const TMyCall& c = *static_cast<const TMyCall*>(sender);
  TTspCall call{.state = uint8_t(c.GetState()),
                .outgoing = c.IsOutgoing(),
                .numberInvalid = c.IsNumberInvalid(),
                .calling = c.GetCallingUri(),
                .called = c.GetCalledUri(),
                .guid = c.GetGuid()};
  static_cast<TTspHandler*>(context)->SendCallState(call);
}

}  // namespace quorix::engine
