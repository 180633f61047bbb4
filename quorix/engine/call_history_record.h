#pragma once
// The record a finished call leaves in the call history: whether it is kept,
// the history item with its parties and times, and the row values of the
// history table (call type, times emptied when the answering machine took
// the call, the missed flag).
#include <cstdint>
#include <functional>
#include <string>

#include "quorix/foundation/call_lists.h"

namespace quorix::engine {

// What a call knows when it ends.
struct TEndedCall {
  bool outgoing = false;
  bool reachedProceeding = false, reachedRingBack = false;
  int32_t slot = 0;
  foundation::TDateTime created = foundation::kEmptyDateTime;
  foundation::TDateTime connected = foundation::kEmptyDateTime;
  foundation::TDateTime disconnected = foundation::kEmptyDateTime;
  std::string localParty, remoteParty;
  // The answering machine forwarded or answered the call.
  bool answeringMachineTook = false;
  std::string forwardUrl;  // empty unless it forwarded the call
  std::string amMessageId;  // empty when it recorded no message
};

// Outgoing calls are kept once they reached Proceeding or RingBack, incoming
// calls always.
bool ShouldStoreCall(const TEndedCall& call);

// The values of the history table's row.
struct TCallHistoryRow {
  std::string id;        // a GUID text; StoreCallInHistory gives it the item's
  std::string callType;  // "OUTGOING" or "INCOMING"
  foundation::TDateTime connected = foundation::kEmptyDateTime;
  foundation::TDateTime disconnected = foundation::kEmptyDateTime;
  bool missed = false;  // the table's DummyFlag
  std::string amRecordId;  // the message id when a message was saved
  std::string forwardUrl;
};
TCallHistoryRow HistoryRowFor(const TEndedCall& call);

// Whole seconds between connect and disconnect, from the full date-times so
// that a call over midnight counts right; 0 when either time is empty or the
// clock went back.
int64_t CallDurationSeconds(foundation::TDateTime connected, foundation::TDateTime disconnected);

// The answering machine's part: writes its recorded message, when it has
// one, to the given file. Unset when the call had no answering machine.
using TSaveMessage = std::function<void(const std::string& fileName)>;

struct TStoredCall {
  foundation::TMyCallHistoryListItem* item = nullptr;  // owned by the list
  TCallHistoryRow row;
};

// Stores the call when it qualifies: the message as "<message id>.kvm", the
// item appended to the list, the message again as "<item GUID>.cvm", then
// listener event 259 with the item as sender. Returns no item when the call
// is not kept.
TStoredCall StoreCallInHistory(foundation::TMyCallHistoryList& list, const std::string& recordingFolder,
                               const TEndedCall& call, const TSaveMessage& saveMessage = {});

// When the call history goes to its files after calls end: at once after a
// quiet spell, then at most once every gap while calls keep ending, so a
// burst of calls costs one write per gap and no ended call waits longer
// than that for the disk.
class THistorySaveGate {
 public:
  static constexpr int64_t kNone = -1;
  explicit THistorySaveGate(int64_t gapMs) : m_gapMs(gapMs) {}
  // A call was stored.
  void Changed(int64_t nowMs);
  // When the next write is due; kNone when nothing waits.
  int64_t DueMs() const { return m_dueMs; }
  bool Due(int64_t nowMs) const { return m_dueMs != kNone && nowMs >= m_dueMs; }
  // The history was written (also by a save that was not due).
  void Saved(int64_t nowMs);

 private:
  int64_t m_gapMs;
  int64_t m_dueMs = kNone;
  int64_t m_lastMs = kNone;
};

}  // namespace quorix::engine
