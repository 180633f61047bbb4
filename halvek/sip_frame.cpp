#include "halvek/sip_frame.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "halvek/halvek.h"
#include "platform/message_window.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/version.h"
#include "shared/transport_settings.h"

namespace halvek {

namespace {

std::mutex& settingsLock() {
  static std::mutex lock;
  return lock;
}

LibrarySettings& settingsStore() {
  static LibrarySettings store;
  return store;
}

std::string hexGroups(int groups, const char* separator) {
  std::string out;
  for (int i = 0; i < groups; ++i) {
    char group[8];
    std::snprintf(group, sizeof group, "%04x", static_cast<unsigned>(qx::randomBelow(65536)));
    if (i > 0) out += separator;
    out += group;
  }
  return out;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() || std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

LibrarySettings settings() {
  std::lock_guard<std::mutex> hold(settingsLock());
  return settingsStore();
}

void updateSettings(const std::function<void(LibrarySettings&)>& change) {
  std::lock_guard<std::mutex> hold(settingsLock());
  change(settingsStore());
}

void resetSettings() {
  std::lock_guard<std::mutex> hold(settingsLock());
  settingsStore() = LibrarySettings();
}

bool postNotification(int state, intptr_t lParam) {
  const LibrarySettings s = settings();
  if (s.notificationWindow == 0 || s.notificationMessage == 0) return false;
  return qx::postWindowMessage(s.notificationWindow, s.notificationMessage, static_cast<uintptr_t>(state), lParam);
}

namespace {
void postNetworkError(void*) { postNotification(SIP_NOTIFY_STATE_NETWORK_ERROR, 0); }
}  // namespace

void reportNetworkErrors(bool on) {
  CTransportSettings::setNetworkErrorHandler(on ? postNetworkError : nullptr, nullptr);
}

uint32_t randomNumber(uint32_t n) { return n == UINT32_MAX ? qx::randomU32() : qx::randomBelow(n + 1); }

std::string newBranch() { return "z9hG4bK" + hexGroups(4, ""); }

std::string newTag(const std::string& suffix) { return hexGroups(4, "") + suffix; }

std::string generateCallId() { return hexGroups(4, "-"); }

std::string registrationCallId() {
  std::lock_guard<std::mutex> hold(settingsLock());
  std::string& id = settingsStore().registrationCallId;
  if (id.empty()) id = generateCallId();
  return id;
}

std::string localAddress() {
  const std::string saved = settings().savedLocalAddress;
  return saved.empty() ? qx::primaryLocalAddressText() : saved;
}

std::string localAddressFor(const in_addr& destination) {
  if (settings().savedLocalAddress.empty()) {
    in_addr local{};
    if (qx::outgoingAddressFor(destination, local)) {
      const std::string text = qx::dottedIPv4(local);
      updateSettings([&](LibrarySettings& s) {
        if (s.savedLocalAddress.empty()) s.savedLocalAddress = text;
      });
    }
  }
  return localAddress();
}

std::string boundedText(const char* text, size_t limit) {
  if (text == nullptr) return std::string();
  return std::string(text, strnlen(text, limit));
}

std::string userAgent() {
  std::lock_guard<std::mutex> hold(settingsLock());
  std::string& agent = settingsStore().userAgent;
  if (agent.empty()) agent = std::string("Quorix/") + qx::versionText();
  return agent;
}

void setUserAgent(const std::string& text) {
  updateSettings([&](LibrarySettings& s) { s.userAgent = text.substr(0, 255); });
}

std::string escapeUrl(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02x", c);
      out += escaped;
    }
  }
  return out;
}

const char* allowedMethods() { return "INVITE, ACK, CANCEL, OPTIONS, BYE, SUBSCRIBE, NOTIFY, REFER, MESSAGE"; }

int messageTypeOf(const std::string& startLine) {
  // "SIP/2.0 " and three digits, then a blank or the end of the line.
  if (startsWithNoCase(startLine, "sip/2.0 ")) {
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(startLine[i])) != 0; };
    const bool code = startLine.size() >= 11 && digit(8) && digit(9) && digit(10) &&
                      (startLine.size() == 11 || startLine[11] == ' ' || startLine[11] == '\r' || startLine[11] == '\n');
    return code ? SIP_MESSAGE_STATUS : SIP_MESSAGE_UNKNOWN;
  }
  const size_t end = startLine.find_first_of(" \t\r\n");
  std::string method = startLine.substr(0, end);
  for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const struct {
    const char* name;
    int type;
  } kMethods[] = {{"register", SIP_MESSAGE_REGISTER}, {"invite", SIP_MESSAGE_INVITE},   {"ack", SIP_MESSAGE_ACK},
                  {"cancel", SIP_MESSAGE_CANCEL},     {"bye", SIP_MESSAGE_BYE},         {"options", SIP_MESSAGE_OPTIONS},
                  {"subscribe", SIP_MESSAGE_SUBSCRIBE}, {"notify", SIP_MESSAGE_NOTIFY}, {"refer", SIP_MESSAGE_REFER},
                  {"info", SIP_MESSAGE_INFO},         {"message", SIP_MESSAGE_MESSAGE}};
  for (const auto& m : kMethods) {
    if (method == m.name) return m.type;
  }
  return SIP_MESSAGE_UNKNOWN;
}

bool CNotifyGate::admit(int state) {
  if (state == SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED || state == SIP_NOTIFY_STATE_INFO) m_last = 0;
  const bool always = state == SIP_NOTIFY_STATE_REGISTERED || state == SIP_NOTIFY_STATE_NOTIFICATION ||
                      state == SIP_NOTIFY_STATE_USER_MESSAGE;
  if (state == m_last && !always) return false;
  m_last = state;
  return true;
}

}  // namespace halvek
