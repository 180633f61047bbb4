/*
 * Carries call states out to the configured hosts as text datagrams and turns datagrams from those
 * hosts into answer or hang-up requests. Construction registers for call events, starts the local
 * queue and then reads the settings, which also sets the datagram port. The settings read last
 * decide both directions: who receives reports and whose orders count. Sockets and calls are
 * reached only through the hooks of the context, and each hook is tested before use. A reload
 * command from the queue goes to the engine through its hook, not straight to LoadSettings.
 */
#include "quorix/engine/dialogic_handler.h"

#include <arpa/inet.h>

#include <QString>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "platform/paths.h"
#include "quorix/engine/call_info.h"
#include "quorix/engine/my_call.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::engine {

using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "DH", text); }

constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr size_t kMaxHost = 255;
constexpr int kRefusalsPerMinute = 10;

// The whole trimmed text has to be one decimal number: " 5060 " gives 5060, while "5060x", an
// empty text or a number beyond 64 bits gives none.
std::optional<int64_t> WholeNumber(const std::string& text) {
  const std::string t = foundation::TrimText(text);
  int64_t value = 0;
  const char* end = t.data() + t.size();
  const auto [at, error] = std::from_chars(t.data(), end, value);
  if (t.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

// The dotted form of an IPv4 literal; empty for anything else.
std::string DottedIPv4(const std::string& text) {
  // Reading the address and printing it again leaves one spelling for each, so SenderListed can
  // compare plain strings. Host names do not parse and are not looked up.
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::string();
  char out[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &a, out, sizeof out) ? std::string(out) : std::string();
}

std::string NoCommas(std::string text) {
  std::replace(text.begin(), text.end(), ',', ';');
  return text;
}

// A steady clock, so setting the system time neither stretches nor ends the refusal window.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TDialogicSettings ParseDialogicSettings(const std::string& iniText, std::vector<std::string>* skipped) {
  TDialogicSettings s;
  foundation::TIniTable ini;
  ini.SetText(iniText);
  s.enabled = ini.ReadBool("UDP", "Enabled", false);
  // The port is cut to its low 16 bits, not refused: 70596 becomes 5060.
  s.localPort = uint16_t(ini.ReadInteger("UDP", "LocalPort", 0) & 0xFFFF);
  for (const std::string& line : ini.RawSectionLines("UDP_HOSTS")) {
    std::string host, port;
    foundation::SplitAtChar(line, ':', host, port);
    host = foundation::TrimText(host);
    // Kept in 64 bits until the range check is done, so port 65541 is skipped instead of being
    // narrowed to 5.
    const std::optional<int64_t> number = WholeNumber(port);
    if (host.empty() || host.size() > kMaxHost || !number || *number < 1 || *number > 65535) {
      if (skipped) skipped->push_back(line);
      continue;
    }
    s.hosts.push_back({host, uint16_t(*number)});
  }
  return s;
}

std::string DialogicReport(const TDialogicCall& call) {
  if (!call.incoming) return std::string();
  switch (call.state) {
    case mlcsIdle:
    case mlcsOffering:
    case mlcsAccepted:
    case mlcsConnected: break;
    default: return std::string();
  }
  return "vf," + foundation::GuidToString(call.guid) + "," + std::to_string(call.line) + "," +
         LineCallStateName(call.state) + "," + NoCommas(call.calling) + "," + NoCommas(call.called);
}

// The order is valid only when this returns true: a wrong last piece is found after the GUID has
// been stored.
bool ParseDialogicOrder(const std::string& text, TDialogicOrder& order) {
  const std::vector<std::string> pieces = foundation::SplitText(foundation::LowerAscii(text), ',');
  if (pieces.size() != 3 || pieces[0] != "wq") return false;
  if (!foundation::ParseGuidText(QString::fromStdString(pieces[1]), order.guid)) return false;
  if (pieces[2] == "answer")
    order.answer = true;
  else if (pieces[2] == "hangup")
    order.answer = false;
  else
    return false;
  return true;
}

TDialogicHandler::TDialogicHandler(TDialogicContext context) : m_context(std::move(context)) {
  // Events that arrive before LoadSettings has run send nothing, since the settings start out
  // disabled.
  m_listening = foundation::AddEventListener(&TDialogicHandler::Listener, this);
  // The worker answers at once; the reload itself runs on the engine's
  // thread.
  auto answer = [](const uint8_t* message, uint32_t length, uint8_t* out, uint32_t outLength) {
    // Runs on the queue's worker and so touches nothing but its arguments. A one-byte reply is 1
    // for the reload command and 0 for anything else; a reply of another size is left as it is.
    if (out != nullptr && outLength == 1) out[0] = length == 1 && message[0] == dqReloadBrowserConfig ? 1 : 0;
  };
  auto deliver = [this](const foundation::TIpcQueueMessage& m) { HandleQueueMessage(m); };
  m_queue = m_context.folder.empty()
                ? std::make_unique<foundation::TMyIpcQueue>(kDialogicQueue, deliver, answer)
                : std::make_unique<foundation::TMyIpcQueue>(kDialogicQueue, deliver, answer, m_context.folder);
  if (m_queue->IsActive())
    Log("INSTALLATION OF IPC FOR DIALOGIC OK");
  else
    Log("INSTALLATION OF IPC FOR DIALOGIC FAILED: " + m_queue->Fault(), TLogSystem::kWarning);
  LoadSettings();
}

TDialogicHandler::~TDialogicHandler() {
  if (m_context.setApplicationPort) m_context.setApplicationPort(0);
  if (m_listening) foundation::RemoveEventListener(&TDialogicHandler::Listener, this);
  // The queue's callback holds this object, so the queue ends here while the other members still
  // exist.
  m_queue.reset();
}

bool TDialogicHandler::QueueInstalled() const { return m_queue && m_queue->IsActive(); }

void TDialogicHandler::ReloadSettings() { LoadSettings(); }

void TDialogicHandler::LoadSettings() {
  const std::string file = m_context.configFile ? m_context.configFile() : std::string();
  std::vector<uint8_t> bytes;
  std::string text;
  // With no file or a failed read the text stays empty, which parses to a disabled link without
  // hosts; the earlier settings are not kept.
  if (!file.empty() && qx::fileExists(file) && foundation::ReadWholeFile(file, bytes, kMaxConfigBytes))
    text.assign(bytes.begin(), bytes.end());
  std::vector<std::string> skipped;
  m_settings = ParseDialogicSettings(text, &skipped);
  for (const std::string& line : skipped)
    Log("UDP_HOSTS line skipped: \"" + line.substr(0, 300) + "\"", TLogSystem::kWarning);
  const uint16_t port = m_settings.enabled ? m_settings.localPort : 0;
  if (m_context.setApplicationPort && !m_context.setApplicationPort(port))
    Log("The datagram port " + std::to_string(port) + " cannot be opened", TLogSystem::kWarning);
}

void TDialogicHandler::OnCallState(const TDialogicCall& call) {
  if (!m_settings.enabled) return;
  const std::string text = DialogicReport(call);
  if (text.empty()) return;
  for (const TDialogicHost& h : m_settings.hosts) {
    Log("UdpSend: " + h.host + ":" + std::to_string(h.port) + " [" + text + "]");
    if (m_context.send && !m_context.send(h.host, h.port, text))
      Log("UdpSend to " + h.host + " failed", TLogSystem::kWarning);
  }
}

bool TDialogicHandler::SenderListed(const std::string& sender) const {
  const std::string from = DottedIPv4(sender);
  // This check matters for hosts listed by name: their dotted form is empty too, so an unreadable
  // sender would otherwise match them. Such hosts get reports, but their orders are refused.
  if (from.empty()) return false;
  return std::any_of(m_settings.hosts.begin(), m_settings.hosts.end(),
                     [&](const TDialogicHost& h) { return DottedIPv4(h.host) == from; });
}

void TDialogicHandler::ProcessApplicationMessage(const std::string& text, const std::string& sender) {
  if (!SenderListed(sender)) {
    // A flood of refused orders fills no log.
    const int64_t now = SteadyMs();
    // The window opens with a refusal, not on a fixed minute. Its first ten refusals are logged
    // (counter 0 to 9), later ones are dropped silently until one arrives 60000 ms or more after
    // the opening.
    if (now - m_refusalWindowMs >= 60000) {
      m_refusalWindowMs = now;
      m_refusalsLogged = 0;
    }
    if (m_refusalsLogged++ < kRefusalsPerMinute)
      Log("Order from " + (sender.empty() ? std::string("an unknown sender") : sender) + " refused: not a UDP host",
          TLogSystem::kWarning);
    return;
  }
  TDialogicOrder order;
  if (!ParseDialogicOrder(text, order)) return;
  const auto& act = order.answer ? m_context.answer : m_context.hangUp;
  if (act) act(order.guid);
}

void TDialogicHandler::HandleQueueMessage(const foundation::TIpcQueueMessage& message) {
  Log("IPC MESSAGE RECEIVED...");
  if (message.size() != 1) return;
  Log("IPC MESSAGE OK...");
  if (message[0] == dqReloadBrowserConfig && m_context.reloadBrowserConfig) m_context.reloadBrowserConfig();
}

void TDialogicHandler::Listener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
  // The cast below relies on this event coming from a TMyCall, so the check has to come first.
  if (event != foundation::leCallStateChanged || sender == nullptr) return;
  const TMyCall& c = *static_cast<const TMyCall*>(sender);
  static_cast<TDialogicHandler*>(context)->OnCallState({.guid = c.GetGuid(),
                                                        .line = c.GetLineID(),
                                                        .state = uint8_t(c.GetState()),
                                                        .incoming = c.IsIncoming(),
                                                        .calling = c.GetCallingUri(),
                                                        .called = c.GetCalledUri()});
}

}  // namespace quorix::engine
