/*
 * Turns an ended call into a history item plus the row values for the table, and works out when
 * the history should next be written. StoreCallInHistory runs the first part from the keep-or-drop
 * test to the broadcast. THistorySaveGate stands apart: it only keeps times, so its user supplies
 * the clock, does the write and then reports it through Saved.
 */
#include "quorix/engine/call_history_record.h"

#include <algorithm>
#include <cmath>

#include "quorix/foundation/listeners.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

using foundation::kEmptyDateTime;
using foundation::TDateTime;

namespace {

// A message id names a file in the recording folder: nothing that could
// leave it.
bool isPlainFileName(const std::string& name) {
  // An empty id fails here too, which is how a call without a recorded message skips both saves.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string inFolder(std::string folder, const std::string& name) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + name;
}

}  // namespace

bool ShouldStoreCall(const TEndedCall& call) {
  return !call.outgoing || call.reachedProceeding || call.reachedRingBack;
}

TCallHistoryRow HistoryRowFor(const TEndedCall& call) {
  TCallHistoryRow row;
  row.id = foundation::NewGuidString();
  row.forwardUrl = call.forwardUrl;
  row.callType = call.outgoing ? "OUTGOING" : "INCOMING";
  row.connected = call.answeringMachineTook ? kEmptyDateTime : call.connected;
  row.disconnected = call.answeringMachineTook ? kEmptyDateTime : call.disconnected;
  // Tests the row's emptied time, so an incoming call the answering machine took counts as missed
  // although it was connected.
  row.missed = !call.outgoing && row.connected == kEmptyDateTime;
  return row;
}

int64_t CallDurationSeconds(TDateTime connected, TDateTime disconnected) {
  if (connected == kEmptyDateTime || disconnected == kEmptyDateTime) return 0;
  // Date-times count in days: a difference of 0.00025 gives 21.6 seconds, returned as 22.
  const double seconds = (disconnected - connected) * 86400.0;
  if (!(seconds > 0)) return 0;  // also NaN
  return std::llround(seconds);
}

TStoredCall StoreCallInHistory(foundation::TMyCallHistoryList& list, const std::string& recordingFolder,
                               const TEndedCall& call, const TSaveMessage& saveMessage) {
  TStoredCall stored;
  if (!ShouldStoreCall(call)) return stored;
  foundation::ProgramLog().Log(foundation::TLogSystem::kMessage, "VL", "TRYING TO STORE CALL...");
  stored.row = HistoryRowFor(call);
  const bool hasMessage = saveMessage && isPlainFileName(call.amMessageId);
  if (hasMessage) {
    saveMessage(inFolder(recordingFolder, call.amMessageId + ".kvm"));
    stored.row.amRecordId = call.amMessageId;
  }

  foundation::TMyCallHistoryListItem* item = list.Add();
  item->ID = foundation::NewGuid();
  item->CreatedTime = call.created;
  item->Slot = call.slot;
  // The item keeps the call's own times; only the table's row empties them.
  item->ConnectedTime = call.connected;
  item->DisconnectedTime = call.disconnected;
  item->LocalParty = QString::fromStdString(call.localParty);
  item->RemoteParty = QString::fromStdString(call.remoteParty);
  item->AnsweringMachineText = QString::fromStdString(call.forwardUrl);
  item->Origin = call.outgoing ? foundation::coOutbound : foundation::coInbound;
  // The table's record carries the item's GUID: a voice message deleted
  // through either of them is found in the other.
  stored.row.id = foundation::GuidToString(item->ID);
  // Has to follow the ID assignment, as the file is named after the item's GUID.
  if (hasMessage) saveMessage(item->MediaFile(".cvm"));
  stored.item = item;
  // Sent last, so listeners find the item filled in.
  foundation::BroadcastEvent(foundation::leCallHistoryItemAdded, item, 0);
  return stored;
}

// With a gap of 5000 and a save at 10000, a call at 12000 sets the due time to 15000, and one at
// 13000 leaves it there.
void THistorySaveGate::Changed(int64_t nowMs) {
  if (m_dueMs != kNone) return;
  m_dueMs = m_lastMs == kNone ? nowMs : std::max(nowMs, m_lastMs + m_gapMs);
}

void THistorySaveGate::Saved(int64_t nowMs) {
  m_lastMs = nowMs;
  m_dueMs = kNone;
}

}  // namespace quorix::engine
