/*
 * Holds the call records, contacts and announcements in tables and keeps the records, the phone
 * history list and the voice message files in step. The constructor hooks the tables, so posting a
 * new call record fills its calculated fields and announces its message file, and deleting one
 * removes that file. A record and its history item share a GUID; a record and its file share the
 * message id in AmRecordID. Windows learn of changes by signals, and those that carry an item go
 * out while the item can still be read.
 */
#include "quorix/engine/engine_datasets.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::engine {

namespace fd = quorix::foundation;

namespace {

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "DS", text); }

bool FileExists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// A name in the recording folder: nothing that could leave it.
bool PlainFileName(const QString& name) {
  // A zero character is refused because the file calls would end the path there.
  return !name.isEmpty() && name != "." && name != ".." && !name.contains(u'/') && !name.contains(QChar(0));
}

// The names are also the keys in the saved file, so renaming a stored field loses its value from
// files already written. 38 characters hold a GUID in braces: 32 digits, 4 hyphens and 2 braces.
std::vector<TFieldDef> CallHistoryFields() {
  return {
      {"ID", TFieldType::String, 38},
      {"CallType", TFieldType::String, 8},
      {"CreatedTime", TFieldType::SqlTimeStamp},
      {"LocalParty", TFieldType::String, 255},
      {"RemoteParty", TFieldType::String, 255},
      {"ConnectedTime", TFieldType::SqlTimeStamp},
      {"DisconnectedTime", TFieldType::SqlTimeStamp},
      {"Slot", TFieldType::Integer},
      {"AmRecordID", TFieldType::String, 38},
      {"ForwardURL", TFieldType::String, 255},
      {"DummyFlag", TFieldType::Integer},
      {"CallTypeInt", TFieldType::Integer, 0, true},
      {"Duration", TFieldType::DateTime, 0, true},
  };
}

std::vector<TFieldDef> ContactFields() {
  return {
      {"strFirstName", TFieldType::String, 128},
      {"strLastName", TFieldType::String, 128},
      {"strPhone1", TFieldType::String, 64},
      {"strPhone2", TFieldType::String, 64},
      {"strPhone3", TFieldType::String, 64},
      {"strPhone4", TFieldType::String, 64},
      {"strEMail", TFieldType::String, 128},
      {"strStreet", TFieldType::String, 128},
      {"strZip", TFieldType::String, 10},
      {"strCity", TFieldType::String, 128},
      {"strCountry", TFieldType::String, 128},
      {"strRemark", TFieldType::Memo},
      {"strDesignation", TFieldType::String, 128, true},
      {"strPreview", TFieldType::String, 255, true},
  };
}

std::vector<TFieldDef> AnnouncementFields() {
  return {
      {"ID", TFieldType::String, 38},
      {"Designation", TFieldType::String, 128},
      {"Announcement1", TFieldType::Blob},
      {"Announcement2", TFieldType::Blob},
      {"DesignationCALC", TFieldType::String, 128, true},
  };
}

QVariant& Cell(const TDataTable& table, TDataTable::TRow& row, const char* name) {
  return row[size_t(table.FieldIndex(name))];
}

QString Stored(const TDataTable& table, const TDataTable::TRow& row, const char* name) {
  return row[size_t(table.FieldIndex(name))].toString();
}

}  // namespace

TEngineDatasets::TEngineDatasets(fd::TMyCallHistoryList& history, fd::TMyRecordingList& recordings,
                                 std::string recordingFolder, QObject* parent)
    : QObject(parent),
      m_history(history),
      m_recordings(recordings),
      m_folder(std::move(recordingFolder)),
      m_historyLimit(fd::kDefaultCallHistoryMaxItems),
      m_callHistory(CallHistoryFields()),
      m_contacts(ContactFields()),
      m_announcements(AnnouncementFields()) {
  // Paths are made by joining folder and name, so "/rec" is kept as "/rec/".
  if (!m_folder.empty() && m_folder.back() != '/') m_folder += '/';
  m_callHistory.onCalcFields = [this](const TDataTable& t, TDataTable::TRow& row) {
    CallHistoryCalcFields(t, row, m_folder);
  };
  m_callHistory.afterPost = [this](int row, bool inserted) { AfterPost(row, inserted); };
  m_callHistory.beforeDelete = [this](int row) { BeforeDelete(row); };
  m_contacts.onCalcFields = &TEngineDatasets::ContactsCalcFields;
  m_announcements.onCalcFields = &TEngineDatasets::AnnouncementsCalcFields;
}

TEngineDatasets::~TEngineDatasets() = default;

// ---- Calculated fields ------------------------------------------------------------

void TEngineDatasets::CallHistoryCalcFields(const TDataTable& table, TDataTable::TRow& row, const std::string& folder) {
  const QVariant connected = Cell(table, row, "ConnectedTime");
  const QVariant disconnected = Cell(table, row, "DisconnectedTime");
  // Whole seconds from the full date-times: a call over midnight counts
  // right, one that never connected counts 0.
  const int64_t seconds = connected.isNull() || disconnected.isNull()
                              ? 0
                              : CallDurationSeconds(connected.toDouble(), disconnected.toDouble());
  // Kept in days like the other date-times: 90 seconds become 90 / 86400, about 0.00104.
  Cell(table, row, "Duration") = double(seconds) / 86400.0;
  // 1 stands for a call that is not incoming, -1 for an incoming one whose message file exists, 0
  // for an incoming one without. The file is looked up at this moment, so the value can be out of
  // date until the row is calculated again.
  int type = 1;
  if (Stored(table, row, "CallType") == QLatin1String("INCOMING")) {
    const QString id = Stored(table, row, "AmRecordID");
    type = PlainFileName(id) && FileExists(folder + id.toStdString() + ".kvm") ? -1 : 0;
  }
  Cell(table, row, "CallTypeInt") = type;
}

void TEngineDatasets::ContactsCalcFields(const TDataTable& table, TDataTable::TRow& row) {
  const QString last = Stored(table, row, "strLastName");
  const QString first = Stored(table, row, "strFirstName");
  QString designation;
  if (!last.isEmpty() && !first.isEmpty())
    designation = last + ", " + first;
  else
    designation = last.isEmpty() ? first : last;
  Cell(table, row, "strDesignation") = designation;
  QString preview;
  for (const char* name : {"strPhone1", "strPhone2", "strPhone3", "strPhone4"}) {
    const QString number = Stored(table, row, name);
    // Empty numbers leave no gap: "12" in the first field and "34" in the third give "[12] [34]"
    // once trimmed.
    if (!number.isEmpty()) preview += "[" + number + "] ";
  }
  preview = preview.trimmed();
  // No numbers: the field stays unset.
  if (!preview.isEmpty()) Cell(table, row, "strPreview") = preview;
}

// The built-in announcement takes its name from the language texts when the row is calculated, so
// a change of language shows only after a new calculation.
void TEngineDatasets::AnnouncementsCalcFields(const TDataTable& table, TDataTable::TRow& row) {
  Cell(table, row, "DesignationCALC") = Stored(table, row, "ID") == QLatin1String(kBuiltInAnnouncementID)
                                            ? QString::fromStdString(fd::GetLangStr(7))
                                            : Stored(table, row, "Designation");
}

// ---- Call records -------------------------------------------------------------------

std::string TEngineDatasets::VoiceMessageFile(const QString& id) const {
  // An empty path means no usable id, and FileExists answers it with false, so callers need no
  // test of their own.
  return PlainFileName(id) ? m_folder + id.toStdString() + ".kvm" : std::string();
}

int TEngineDatasets::AppendCall(const TStoredCall& stored) {
  const TCallHistoryRow& r = stored.row;
  const fd::TMyCallHistoryListItem* item = stored.item;
  // Without a history item the record gets the present time, empty parties and slot 0. Append runs
  // AfterPost before it returns, so the message file has to be in place by now to be announced.
  const int row = m_callHistory.Append({
      {"ID", QString::fromStdString(r.id)},
      {"CallType", QString::fromStdString(r.callType)},
      {"CreatedTime", item ? item->CreatedTime : fd::NowDateTime()},
      {"LocalParty", item ? item->LocalParty : QString()},
      {"RemoteParty", item ? item->RemoteParty : QString()},
      {"ConnectedTime", r.connected},
      {"DisconnectedTime", r.disconnected},
      {"Slot", item ? item->Slot : 0},
      {"AmRecordID", QString::fromStdString(r.amRecordId)},
      {"ForwardURL", QString::fromStdString(r.forwardUrl)},
      {"DummyFlag", r.missed ? 1 : 0},
  });
  // The oldest records go; their voice messages stay where the phone
  // window's history still lists them.
  int dropped = 0;
  while (m_callHistory.RecordCount() > kMaxCallRecords && m_callHistory.Drop(0)) ++dropped;
  TrimCallHistoryList();
  // Each row dropped from the front moves the new record up by one: with the table full at N rows,
  // Append gives N, one row goes and N - 1 is returned.
  return row - dropped;
}

// Zero or less counts as 1. Nothing is removed until the next trim.
void TEngineDatasets::SetCallHistoryLimit(int32_t items) { m_historyLimit = std::max<int32_t>(1, items); }

int32_t TEngineDatasets::TrimCallHistoryList() {
  return m_history.KeepNewest(m_historyLimit,
                              [this](const fd::TMyCallHistoryListItem& item) { emit HistoryItemRemoved(&item); });
}

void TEngineDatasets::AfterPost(int row, bool inserted) {
  // Only a new record brings a new message: edits (the missed marks, a
  // message deleted) must not list a file again.
  if (!inserted) return;
  const QString id = m_callHistory.Text(row, "AmRecordID");
  if (FileExists(VoiceMessageFile(id))) emit AudioFileAdded(id + ".kvm");
}

// The row is still readable here, and both the file name and the linked history item are found
// from it. Records trimmed with Drop do not come through here.
void TEngineDatasets::BeforeDelete(int row) {
  const QString id = m_callHistory.Text(row, "AmRecordID");
  const std::string file = VoiceMessageFile(id);
  if (FileExists(file)) {
    // The record goes in any case.
    if (std::remove(file.c_str()) != 0) Log(fd::TLogSystem::kWarning, "Cannot delete " + file);
    emit AudioFileRemoved(id + ".kvm");
  }
  DeleteLinkedMemo(row);
}

// The ids are compared without regard to letter case, since a record read from a file may spell
// its GUID differently. -1 means the item has no record, for instance because it was trimmed.
int TEngineDatasets::RowOfHistoryItem(const fd::TMyCallHistoryListItem& item) const {
  const QString id = QString::fromStdString(fd::GuidToString(item.ID));
  for (int row = 0; row < m_callHistory.RecordCount(); ++row)
    if (m_callHistory.Text(row, "ID").compare(id, Qt::CaseInsensitive) == 0) return row;
  return -1;
}

void TEngineDatasets::DeleteLinkedMemo(int row) {
  fd::TGuid guid{};
  if (!fd::ParseGuidText(m_callHistory.Text(row, "ID"), guid)) return;
  fd::TMyCallHistoryListItem* item = m_history.FindByID(guid);
  if (item && item->DeleteVoiceMemo()) emit HistoryItemChanged(item);
}

void TEngineDatasets::DeleteVoiceMessage(const QString& id) {
  const std::string file = VoiceMessageFile(id);
  if (FileExists(file) && std::remove(file.c_str()) != 0) Log(fd::TLogSystem::kWarning, "Cannot delete " + file);
  // Without this test an empty id would match the first record that has no message and delete that
  // record's linked memo.
  if (!id.isEmpty()) {
    for (int row = 0; row < m_callHistory.RecordCount(); ++row) {
      if (m_callHistory.Text(row, "AmRecordID") != id) continue;
      // This counts as an edit, so AfterPost announces nothing.
      m_callHistory.SetValues(row, {{"AmRecordID", QString()}});
      DeleteLinkedMemo(row);
      break;
    }
  }
  // Sent even when the file was already missing, so windows listing the name can let go of it.
  if (PlainFileName(id)) emit AudioFileRemoved(id + ".kvm");
}

void TEngineDatasets::ResetMissedCallFlags() {
  m_callHistory.DisableControls();
  for (int row = 0; row < m_callHistory.RecordCount(); ++row)
    if (m_callHistory.Value(row, "DummyFlag").toInt() != 0) m_callHistory.SetValues(row, {{"DummyFlag", 0}});
  m_callHistory.EnableControls();
}

// The record stays in the table and only loses its message; DeleteVoiceMessage handles the file
// and the record's AmRecordID. The item's own change is announced last, when both are done.
void TEngineDatasets::DeleteItemVoiceMemo(fd::TMyCallHistoryListItem& item) {
  const bool had = item.DeleteVoiceMemo();
  const int row = RowOfHistoryItem(item);
  if (row >= 0) {
    const QString id = m_callHistory.Text(row, "AmRecordID");
    if (!id.isEmpty()) DeleteVoiceMessage(id);
  }
  if (had) emit HistoryItemChanged(&item);
}

bool TEngineDatasets::DeleteHistoryItem(const fd::TGuid& id) {
  fd::TMyCallHistoryListItem* item = m_history.FindByID(id);
  if (!item) return false;
  DeleteItemVoiceMemo(*item);
  // Listeners may read the item during this signal but must not keep the pointer, because Delete
  // follows.
  emit HistoryItemRemoved(item);
  return m_history.Delete(fd::CallItemKeyByGUID(id));
}

void TEngineDatasets::ClearCallHistoryList() {
  // DeleteItemVoiceMemo takes no item out of the list, so the index stays right while the loop
  // runs. The call records survive without their messages.
  for (int i = 0; i < m_history.Count(); ++i)
    if (fd::TMyCallHistoryListItem* item = m_history.GetItemAt(i)) DeleteItemVoiceMemo(*item);
  // The windows let go of the items first: they read them until then.
  emit HistoryClearing();
  m_history.DeleteAll();
  emit HistoryCleared();
}

// ---- Recordings ----------------------------------------------------------------------

bool TEngineDatasets::DeleteRecording(const fd::TGuid& id) {
  fd::TMyRecordingListItem* item = m_recordings.FindByID(id);
  if (!item) return false;
  const QString name = QString::fromStdString(fd::GuidToString(id)) + ".wav";
  // The item is announced before Delete ends it, the file name afterwards and whatever Delete
  // returned.
  emit RecordingRemoved(item);
  const bool deleted = m_recordings.Delete(fd::CallItemKeyByGUID(id));
  emit AudioFileRemoved(name);
  return deleted;
}

void TEngineDatasets::DeleteRecordingFile(const QString& fileName) {
  if (!PlainFileName(fileName)) return;
  fd::TGuid guid{};
  // A listed recording goes through DeleteRecording so its list entry leaves with it. The suffix
  // is tested first, so the four characters cut off are ".wav" in any letter case.
  if (fileName.endsWith(".wav", Qt::CaseInsensitive) && fd::ParseGuidText(fileName.chopped(4), guid) &&
      m_recordings.FindByID(guid)) {
    DeleteRecording(guid);
    return;
  }
  const std::string file = m_folder + fileName.toStdString();
  if (FileExists(file) && std::remove(file.c_str()) != 0) Log(fd::TLogSystem::kWarning, "Cannot delete " + file);
  emit AudioFileRemoved(fileName);
}

void TEngineDatasets::RecordingFileStopped(const QString& fileName) {
  namespace fs = std::filesystem;
  if (m_folder.empty() || fileName.isEmpty()) return;
  const fs::path file(fileName.toStdString());
  std::error_code a, b;
  // The folder ends with a slash, and parent_path takes it off: "/rec/" becomes "/rec", the form
  // file.parent_path() has. Both sides are resolved, so "/rec/../rec/a.wav" still matches, while a
  // file in a folder below is not announced.
  const fs::path folder = fs::weakly_canonical(fs::path(m_folder).parent_path(), a);
  const fs::path parent = fs::weakly_canonical(file.parent_path(), b);
  if (a || b || parent != folder) return;
  const QString name = QString::fromStdString(file.filename().string());
  if (PlainFileName(name) && FileExists(file.string())) emit AudioFileAdded(name);
}

// ---- Files -------------------------------------------------------------------------------

bool TEngineDatasets::LoadCallHistory(const std::string& fileName) {
  m_callHistory.DisableControls();
  const bool loaded = m_callHistory.LoadFromFile(fileName);
  // Reached whether or not the load worked, so the views see the final table in both cases and the
  // disabling is undone.
  m_callHistory.EnableControls();
  return loaded;
}

bool TEngineDatasets::SaveCallHistory(const std::string& fileName) const {
  const bool saved = m_callHistory.SaveToFile(fileName);
  // The caller also gets false; records not yet saved exist only in memory.
  if (!saved) Log(fd::TLogSystem::kError, "Cannot save the call records to " + fileName);
  return saved;
}

bool TEngineDatasets::LoadContacts(const std::string& fileName) {
  m_contacts.DisableControls();
  const bool loaded = m_contacts.LoadFromFile(fileName);
  m_contacts.EnableControls();
  return loaded;
}

bool TEngineDatasets::SaveContacts(const std::string& fileName) const {
  const bool saved = m_contacts.SaveToFile(fileName);
  if (!saved) Log(fd::TLogSystem::kError, "Cannot save the contacts to " + fileName);
  return saved;
}

}  // namespace quorix::engine
