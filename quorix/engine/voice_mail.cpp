#include "quorix/engine/voice_mail.h"

#include <algorithm>
#include <charconv>

#include "quorix/foundation/common_tools.h"

namespace quorix::engine {

using foundation::SplitLines;
using foundation::SplitText;
using foundation::TrimText;
using foundation::LowerAscii;
using foundation::UpperAscii;

TSipEventKind ClassifySipEvent(const std::string& header) {
  const std::string upper = UpperAscii(header);
  // Order matters: "presence.winfo" also contains "presence".
  if (upper.find("EVENT: MESSAGE-SUMMARY") != std::string::npos) return sekMessageSummary;
  if (upper.find("EVENT: PRESENCE.WINFO") != std::string::npos) return sekPresenceWinfo;
  if (upper.find("EVENT: PRESENCE") != std::string::npos) return sekPresence;
  if (upper.find("EVENT: CHECK-SYNC;REBOOT=TRUE") != std::string::npos) return sekCheckSyncReboot;
  return sekOther;
}

namespace {

// A whole decimal number that fits; 0 otherwise.
int DecimalOrZero(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && value >= 0 ? value : 0;
}

}  // namespace

TMessageCounts ParseMessageSummary(const std::string& body) {
  static const std::string kTag = "VOICE-MESSAGE:";
  for (const std::string& line : SplitLines(body)) {
    if (UpperAscii(line.substr(0, kTag.size())) != kTag) continue;
    std::string value = line.substr(kTag.size());
    // The urgent counts in parentheses are not shown.
    value = TrimText(value.substr(0, value.find('(')));
    const std::vector<std::string> pieces = SplitText(value, '/');
    if (pieces.size() != 2) return {};
    return {DecimalOrZero(TrimText(pieces[0])), DecimalOrZero(TrimText(pieces[1]))};
  }
  return {};
}

std::string RequestSourceHost(const std::string& header) {
  for (const std::string& line : SplitLines(header)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = UpperAscii(TrimText(line.substr(0, colon)));
    if (name != "VIA" && name != "V") continue;
    std::string value = line.substr(colon + 1);
    value = value.substr(0, value.find(','));  // the top entry only
    const std::string lower = LowerAscii(value);
    const size_t received = lower.find(";received=");
    if (received != std::string::npos) {
      const std::string rest = lower.substr(received + 10);
      return TrimText(rest.substr(0, rest.find_first_of(";, ")));
    }
    // "SIP/2.0/UDP host:port;params"
    std::string sentBy = TrimText(lower);
    const size_t blank = sentBy.find_first_of(" \t");
    if (blank == std::string::npos) return {};
    sentBy = TrimText(sentBy.substr(blank));
    sentBy = sentBy.substr(0, sentBy.find(';'));
    if (!sentBy.empty() && sentBy.front() == '[') return sentBy.substr(1, sentBy.find(']') - 1);
    return sentBy.substr(0, sentBy.find(':'));
  }
  return {};
}

bool TVoiceMailBox::SetMessageSummary(const std::string& body) {
  if (body == m_summary) return false;
  m_summary = body;
  m_counts = ParseMessageSummary(body);
  return true;
}

void TVoiceMailBox::Subscribed(int64_t nowMs, bool sent) {
  m_sent = true;
  m_sentMs = nowMs;
  m_nextMs = nowMs + (sent ? int64_t(kRequestedExpirySec) * 900 : kRetryMs);
}

void TVoiceMailBox::SubscribeAnswered(bool ok, int grantedSec) {
  m_possible = ok;
  if (!ok) {
    m_nextMs = m_sentMs + kRetryMs;
    return;
  }
  const int expiry = grantedSec > 0 ? std::min(grantedSec, kRequestedExpirySec) : kRequestedExpirySec;
  // Renew before the server drops it; never sooner than the retry pause.
  m_nextMs = m_sentMs + std::max<int64_t>(int64_t(expiry) * 900, kRetryMs);
}

}  // namespace quorix::engine
