#include "quorix/engine/web_app_handler.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine {

using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "WA", text); }

constexpr size_t kMaxSlotName = 100;
constexpr size_t kMaxValue = 255;
// The values arrive for account slot 0.
constexpr const char* kAccountKey = "\\Accounts\\Account_0\\";

std::optional<std::string> Decoded(const std::string& encoded, const std::string& what) {
  std::string bytes;
  if (foundation::Base64Decode(encoded, bytes)) return bytes;
  Log("WebAppHandler - " + what + " is not Base64, skipped", TLogSystem::kWarning);
  return std::nullopt;
}

// The value of "key=" among the lines, Base64-decoded; none without the key.
std::optional<std::string> ValueOf(const std::vector<std::string>& lines, const std::string& key) {
  const std::string prefix = key + "=";
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) return Decoded(line.substr(prefix.size()), key);
  return std::nullopt;
}

std::optional<int> WholeNumber(const std::string& text) {
  const std::string t = foundation::TrimText(text);
  int value = 0;
  const char* end = t.data() + t.size();
  const auto [at, error] = std::from_chars(t.data(), end, value);
  if (t.empty() || error != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

bool IsValidWebAppSlotName(const std::string& name) {
  if (name.empty() || name.size() > kMaxSlotName) return false;
  if (name.find_first_not_of('.') == std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

TWebAppHandler::TWebAppHandler(TWebAppContext context) : m_context(std::move(context)) {
  Log("WebAppHandler - Create");
  m_timer.setSingleShot(true);
  m_timer.setInterval(kDelayMs);
  QObject::connect(&m_timer, &QTimer::timeout, [this] { ProcessMessage(); });
  const std::string& name = m_context.slotName;
  if (IsValidWebAppSlotName(name)) {
    auto deliver = [this](const foundation::TIpcQueueMessage& m) { ReceiveMessage(m); };
    m_queue = m_context.folder.empty() ? std::make_unique<foundation::TMyIpcQueue>(name, deliver)
                                       : std::make_unique<foundation::TMyIpcQueue>(
                                             name, deliver, foundation::TIpcQueueAnswer(), m_context.folder);
  }
  if (Installed())
    Log("IPC - Installation SUCCESSFUL [" + name + "]");
  else
    Log("IPC - Installation FAILED [" + name + "]" + (m_queue ? ": " + m_queue->Fault() : std::string()),
        TLogSystem::kWarning);
}

TWebAppHandler::~TWebAppHandler() {
  Log("WebAppHandler - Destroy");
  m_queue.reset();
  m_timer.stop();
}

bool TWebAppHandler::Installed() const { return m_queue && m_queue->IsActive(); }

void TWebAppHandler::ReceiveMessage(const foundation::TIpcQueueMessage& message) {
  if (message.size() != kWebAppMessageSize) {
    Log("WebAppHandler - message of " + std::to_string(message.size()) + " bytes refused", TLogSystem::kWarning);
    return;
  }
  Log("WebAppHandler - Received Message...");
  // Only the last message before the timer fires is carried out.
  m_pending = message;
  m_accountRetries = 0;
  m_languageApplied = false;
  if (!m_timer.isActive()) m_timer.start();
}

void TWebAppHandler::ProcessMessage() {
  m_timer.stop();
  if (m_pending.size() != kWebAppMessageSize) return;
  const uint8_t command = m_pending[0];
  const bool option = m_pending[1] != 0;
  const char* text = reinterpret_cast<const char*>(m_pending.data() + 2);
  const std::vector<std::string> lines = foundation::SplitLines(std::string(text, strnlen(text, kWebAppTextWidth)));
  switch (command) {
    case wacAccountValues:
      if (option) {
        m_pending.clear();
        if (!m_context.patchAccountUseWeb || !m_context.patchAccountUseWeb(lines))
          Log("WebAppHandler - provisioning busy, values dropped", TLogSystem::kWarning);
      } else {
        ApplyAccountMessage(lines);
      }
      break;
    case wacTerminate:
      m_pending.clear();
      if (m_context.terminate) m_context.terminate();
      break;
    case wacMakeCall: {
      m_pending.clear();
      std::string target;
      if (!lines.empty()) target = Decoded(lines[0], "the call's target").value_or(std::string());
      Log("WebAppHandler - MakeCall: \"" + target + "\"");
      if (m_context.makeCall) m_context.makeCall(target);
      break;
    }
    case wacHangUp:
      m_pending.clear();
      if (m_context.hangUpSelected) m_context.hangUpSelected();
      break;
    default: m_pending.clear(); break;
  }
}

void TWebAppHandler::ApplyAccountMessage(const std::vector<std::string>& lines) {
  // The language once per message, even while the account waits for its
  // slot: every switch saves and reloads the configuration.
  if (!m_languageApplied) {
    m_languageApplied = true;
    if (const std::optional<int> lcid = LanguageOf(lines); lcid && m_context.applyLanguage)
      m_context.applyLanguage(*lcid);
  }
  std::optional<TAccountSettings> record = m_context.account0 ? m_context.account0() : std::nullopt;
  if (!record) {
    if (++m_accountRetries <= kMaxAccountRetries) {
      m_timer.start();
      return;
    }
    Log("WebAppHandler - no account slot: account values dropped", TLogSystem::kWarning);
    m_pending.clear();
    return;
  }
  m_pending.clear();
  const bool stored = ApplyAccountValues(lines, *record);
  record->enabled = true;
  if (m_context.saveAccount0) m_context.saveAccount0(*record, stored);
}

bool TWebAppHandler::ApplyAccountValues(const std::vector<std::string>& lines, TAccountSettings& record) {
  bool stored = false;
  const auto text = [&](const char* key, std::string& field) {
    if (std::optional<std::string> v = ValueOf(lines, key)) {
      field = v->substr(0, kMaxValue);
      stored = true;
    }
  };
  // A port only within the range its store value has; anything else is
  // refused, never wrapped into another port.
  const auto port = [&](const char* key, const char* storeName, uint16_t& field) {
    const std::optional<std::string> v = ValueOf(lines, key);
    if (!v) return;
    const std::optional<int> n = WholeNumber(*v);
    if (!n || !foundation::InSettingRange(kAccountKey, storeName, *n)) {
      Log(std::string("WebAppHandler - ") + key + " \"" + v->substr(0, 16) + "\" refused: not a port",
          TLogSystem::kWarning);
      return;
    }
    field = uint16_t(*n);
    stored = true;
  };
  text("UserName", record.userName);
  text("Password", record.password);
  text("AuthUsername", record.authUserName);
  text("DisplayName", record.displayName);
  text("SipProxy", record.server);
  port("SipProxyPort", "Port", record.port);
  text("OutboundProxy", record.outboundProxy);
  port("OutboundProxyPort", "OutboundProxyPort", record.outboundProxyPort);
  text("Realm", record.realm);
  return stored;
}

std::optional<int> TWebAppHandler::LanguageOf(const std::vector<std::string>& lines) {
  const std::optional<std::string> v = ValueOf(lines, "LCID");
  return v ? WholeNumber(*v) : std::nullopt;
}

}  // namespace quorix::engine
