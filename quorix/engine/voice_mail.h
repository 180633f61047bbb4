#pragma once
// Voice-mail counts from message-summary NOTIFYs, the kinds of received
// events, and when an account's message-summary subscription is due.
#include <cstdint>
#include <string>

namespace quorix::engine {

enum TSipEventKind : uint8_t {
  sekOther = 0,
  sekMessageSummary = 1,
  sekPresence = 2,
  sekPresenceWinfo = 3,
  sekCheckSyncReboot = 4,
};
// By the Event header of a NOTIFY's header text, letter case ignored.
TSipEventKind ClassifySipEvent(const std::string& header);

struct TMessageCounts {
  int newCount = 0;
  int oldCount = 0;
  bool operator==(const TMessageCounts&) const = default;
};
// The counts of the first "Voice-Message: new/old (urgent)" line of a
// message-summary body; 0 and 0 when there is none or it is malformed.
TMessageCounts ParseMessageSummary(const std::string& body);

// The host that sent a request, from its top Via (the received parameter
// when present, else the sent-by host), lower case; empty when none.
std::string RequestSourceHost(const std::string& header);

// One account's voice-mail box and subscription timing.
class TVoiceMailBox {
 public:
  static constexpr int kRequestedExpirySec = 1800;
  // The wait before a failed subscription is tried again.
  static constexpr int64_t kRetryMs = 30000;

  // Stores a new body; true when it differed (the counts may have
  // changed and listeners are told).
  bool SetMessageSummary(const std::string& body);
  const std::string& Summary() const { return m_summary; }
  int NewCount() const { return m_counts.newCount; }
  int OldCount() const { return m_counts.oldCount; }

  // Subscriptions: due now; one was sent; the server answered.
  bool SubscribeDue(int64_t nowMs) const { return !m_sent || nowMs >= m_nextMs; }
  // Renewal is assumed at 0.9 of the requested expiry until an answer
  // says otherwise; a refused send retries after kRetryMs.
  void Subscribed(int64_t nowMs, bool sent);
  // grantedSec <= 0 keeps the requested expiry.
  void SubscribeAnswered(bool ok, int grantedSec);
  bool SubscribePossible() const { return m_possible; }
  int64_t NextSubscribeMs() const { return m_nextMs; }
  // A new registration: the next one subscribes at once.
  void ResetSubscription() { m_sent = false; }

 private:
  std::string m_summary;
  TMessageCounts m_counts;
  bool m_sent = false;
  bool m_possible = true;
  int64_t m_sentMs = 0;
  int64_t m_nextMs = 0;
};

}  // namespace quorix::engine
