#pragma once
// The engine's three tables: the call records of the history window
// (CallHistory, its ".kch" file), the contact cards of that window
// (Contacts, ".dat") and the answering machine's announcement lookup
// (AM_Announcements, never stored). Their calculated fields, what follows
// a post or a delete, and the deletes of voice messages and recordings that
// both windows see: a voice message lives as "<message id>.kvm" beside a
// call record and as "<item GUID>.cvm" beside the call history list's item
// (the record carries the item's GUID as its ID), a recording as
// "<GUID>.wav" beside the recording list's item. A delete the user asks for
// removes both copies and tells every window; the automatic trim to the
// last records drops a record only.
#include <QObject>
#include <QString>
#include <string>

#include "quorix/engine/call_history_record.h"
#include "quorix/engine/data_table.h"

namespace quorix::foundation {
class TMyCallHistoryList;
class TMyCallHistoryListItem;
class TMyRecordingList;
class TMyRecordingListItem;
}  // namespace quorix::foundation

namespace quorix::engine {

class TEngineDatasets : public QObject {
  Q_OBJECT

 public:
  // The call records kept.
  static constexpr int kMaxCallRecords = 100;
  // The announcement the program brings along.
  static constexpr const char* kBuiltInAnnouncementID = "{00000000-0000-0000-0000-000000000001}";

  TEngineDatasets(foundation::TMyCallHistoryList& history, foundation::TMyRecordingList& recordings,
                  std::string recordingFolder, QObject* parent = nullptr);
  ~TEngineDatasets() override;

  TDataTable& CallHistory() { return m_callHistory; }
  TDataTable& Contacts() { return m_contacts; }
  TDataTable& Announcements() { return m_announcements; }
  foundation::TMyCallHistoryList& HistoryList() { return m_history; }
  foundation::TMyRecordingList& RecordingList() { return m_recordings; }
  const std::string& RecordingFolder() const { return m_folder; }

  // "<folder><id>.kvm"; empty for an id that is no plain file name.
  std::string VoiceMessageFile(const QString& id) const;

  // The record of an ended call (the item's created time, parties and slot,
  // the row's other values); the oldest records beyond kMaxCallRecords are
  // dropped, their voice messages kept. The call history list is trimmed
  // to its limit as well.
  int AppendCall(const TStoredCall& stored);
  // The newest items the call history list keeps (at least 1).
  void SetCallHistoryLimit(int32_t items);
  int32_t CallHistoryLimit() const { return m_historyLimit; }
  // Drops the oldest history items beyond the limit with their voice
  // memos; every window is told of each first. The number dropped.
  int32_t TrimCallHistoryList();
  // Deletes the voice message of id: its ".kvm" file, the record's link to
  // it and the ".cvm" copy of the record's history item.
  void DeleteVoiceMessage(const QString& id);
  // Every record's missed-call mark goes.
  void ResetMissedCallFlags();
  // The row of the record with the history item's GUID; -1 for none.
  int RowOfHistoryItem(const foundation::TMyCallHistoryListItem& item) const;

  // The phone window's history: a user deletes an item's voice message,
  // an item, or all items; the records' copies go with them.
  void DeleteItemVoiceMemo(foundation::TMyCallHistoryListItem& item);
  bool DeleteHistoryItem(const foundation::TGuid& id);
  void ClearCallHistoryList();
  // A recording, by the recording list's GUID or by its file name in the
  // recording folder ("<GUID>.wav", or any other WAV file there): the file,
  // the list item and every window's entry go.
  bool DeleteRecording(const foundation::TGuid& id);
  void DeleteRecordingFile(const QString& fileName);
  // A recording ended (its full file name, as the engine's RecordingStopped
  // gives it): one in the recording folder joins the recordings lists;
  // one saved elsewhere is not theirs.
  void RecordingFileStopped(const QString& fileName);

  // The tables' files; a failure is logged. The call records and the
  // contacts start empty when their file is missing or damaged (a damaged
  // file is moved aside).
  bool LoadCallHistory(const std::string& fileName);
  bool SaveCallHistory(const std::string& fileName) const;
  bool LoadContacts(const std::string& fileName);
  bool SaveContacts(const std::string& fileName) const;

  // The calculated fields, as the tables compute them.
  static void CallHistoryCalcFields(const TDataTable& table, TDataTable::TRow& row, const std::string& folder);
  static void ContactsCalcFields(const TDataTable& table, TDataTable::TRow& row);
  static void AnnouncementsCalcFields(const TDataTable& table, TDataTable::TRow& row);

 signals:
  // A voice message or recording file (name without folder) appeared or
  // went: the recordings lists follow.
  void AudioFileAdded(const QString& fileName);
  void AudioFileRemoved(const QString& fileName);
  // A history item lost its voice message.
  void HistoryItemChanged(const foundation::TMyCallHistoryListItem* item);
  // A history item is about to go.
  void HistoryItemRemoved(const foundation::TMyCallHistoryListItem* item);
  // The call history list is about to be emptied (its items still live),
  // and was emptied.
  void HistoryClearing();
  void HistoryCleared();
  // A recording is about to go from the recording list.
  void RecordingRemoved(const foundation::TMyRecordingListItem* item);

 private:
  void AfterPost(int row, bool inserted);
  void BeforeDelete(int row);
  // The ".cvm" copy of the record's item.
  void DeleteLinkedMemo(int row);

  foundation::TMyCallHistoryList& m_history;
  foundation::TMyRecordingList& m_recordings;
  std::string m_folder;
  int32_t m_historyLimit;
  TDataTable m_callHistory;
  TDataTable m_contacts;
  TDataTable m_announcements;
};

}  // namespace quorix::engine
