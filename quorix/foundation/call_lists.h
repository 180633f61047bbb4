#pragma once
// The call history and the recording list: items keyed by GUID, saved as
// the XML list files "callhistory.xml" and "recordings.xml", with their
// media files (voice memo "<GUID>.cvm", recording "<GUID>.wav") in the
// recording folder.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::foundation {

struct TMyListItemKey {
  uint8_t kind = 0;  // 0 by index, 1 by GUID; others address nothing
  int32_t index = 0;
  TGuid guid{};
};
TMyListItemKey CallItemKeyByIndex(int32_t index);
TMyListItemKey CallItemKeyByGUID(const TGuid& guid);

enum TMyCallListItemOrigin : uint8_t { coUnknown = 0, coInbound = 1, coOutbound = 2 };
TMyCallListItemOrigin StrToCallOrigin(QStringView text);
QString CallOriginToStr(TMyCallListItemOrigin origin);
inline TMyCallListItemOrigin StrToRecordingOrigin(QStringView text) { return StrToCallOrigin(text); }

class TMyListItem {
 public:
  virtual ~TMyListItem() = default;
  TGuid ID{};
  int32_t userValue1 = 0, userValue2 = 0;
  bool GetUserFlag() const { return userValue1 != 0; }
};

class TMyCallListItem : public TMyListItem {
 public:
  explicit TMyCallListItem(std::string recordingFolder) : m_folder(std::move(recordingFolder)) {}
  TMyCallListItemOrigin Origin = coUnknown;
  QString LocalParty, RemoteParty;
  TDateTime CreatedTime = kEmptyDateTime;
  int32_t Slot = 0;

  // Copies the item's sound into the stream; false when there is none.
  virtual bool LoadMedia(TMemoryStream&) const { return false; }
  // The lists never store sound: the engine's recorders write the files.
  virtual bool SaveMedia(TMemoryStream&) { return false; }
  // "<GUID>.wav" or "<GUID>.cvm" exists in the recording folder.
  bool HasMediaFile() const;
  std::string MediaFile(const char* extension) const;

 protected:
  std::string m_folder;
};

class TMyCallHistoryListItem final : public TMyCallListItem {
 public:
  using TMyCallListItem::TMyCallListItem;
  TDateTime ConnectedTime = kEmptyDateTime, DisconnectedTime = kEmptyDateTime;
  QString AnsweringMachineText;  // memory only

  TDateTime GetDuration() const { return DisconnectedTime - ConnectedTime; }
  bool HasDuration() const { return DisconnectedTime != ConnectedTime; }
  // "h:mm:ss", or "m:ss" under an hour; a day or more shows total hours.
  std::string GetDurationText() const;
  bool DeleteVoiceMemo();
  // The "WAV" value of the enciphered voice memo; false when the memo is
  // missing, unreadable or holds no sound.
  bool LoadMedia(TMemoryStream& stream) const override;
};

class TMyRecordingListItem final : public TMyCallListItem {
 public:
  using TMyCallListItem::TMyCallListItem;
  TDateTime RecordStartTime = kEmptyDateTime, RecordStopTime = kEmptyDateTime;

  TDateTime GetDuration() const { return RecordStopTime - RecordStartTime; }
  std::string GetDurationText() const;
  bool DeleteWaveFile();
  // Appends the whole ".wav" file; false when it is missing or unreadable.
  bool LoadMedia(TMemoryStream& stream) const override;
};

// The shared list: owned items in order, lookups, and the file load with
// its rule that a damaged file is moved aside before anything overwrites it.
template <class Item>
class TMyCallList {
 public:
  explicit TMyCallList(std::string recordingFolder) : m_folder(std::move(recordingFolder)) {}
  virtual ~TMyCallList() = default;
  Item* Add();
  int32_t Count() const { return int32_t(m_items.size()); }
  Item* GetItemAt(int32_t index) const;
  Item* FindByID(const TGuid& id) const;
  Item* GetItem(const TMyListItemKey& key) const;
  void Clear() { m_items.clear(); }
  // Removes the item and its media file; false when the key addresses nothing.
  bool Delete(const TMyListItemKey& key);
  // True when loaded. Missing: list unchanged. Damaged: list empty and the
  // file moved aside. The file is read as it streams in, so its length has
  // no bound: only its newest (last) keepNewest items stay, and once the
  // whole file has loaded the older ones' media files go; dropped (when
  // given) counts them.
  static constexpr int32_t kKeepAll = INT32_MAX;
  bool LoadFromFile(const std::string& fileName, int32_t keepNewest = kKeepAll, int32_t* dropped = nullptr);
  bool SaveToFile(const std::string& fileName) const;
  QByteArray SaveToXml() const;
  bool LoadFromXml(const QByteArray& bytes);

 protected:
  int32_t IndexOf(const TMyListItemKey& key) const;
  // One item of a list file; false for a bad value. item stays empty for
  // an entry without its ID, slot or time, which is skipped.
  bool ReadItem(const QXmlStreamAttributes& row, std::unique_ptr<Item>& item) const;
  virtual TXmlListDocument Layout() const = 0;
  // The attributes after the common ones.
  virtual void WriteRest(TXmlListWriter& writer, const Item& item) const = 0;
  // Reads the fields after the common ones; false for a bad value.
  virtual bool ReadRest(Item& item, const QXmlStreamAttributes& attrs) const = 0;
  virtual bool KeepLoaded(Item&) { return true; }
  virtual void DeleteMedia(Item& item) = 0;
  std::string m_folder;
  std::vector<std::unique_ptr<Item>> m_items;
};

class TMyCallHistoryList final : public TMyCallList<TMyCallHistoryListItem> {
 public:
  using TMyCallList::TMyCallList;
  // Removes every item and its voice memo.
  void DeleteAll();
  // Keeps the newest items (the list's last), at most keep of them: the
  // older ones go with their voice memos, each shown to beforeDrop first.
  // The number dropped.
  int32_t KeepNewest(int32_t keep, const std::function<void(const TMyCallHistoryListItem&)>& beforeDrop = {});

 protected:
  TXmlListDocument Layout() const override;
  void WriteRest(TXmlListWriter& writer, const TMyCallHistoryListItem& item) const override;
  bool ReadRest(TMyCallHistoryListItem& item, const QXmlStreamAttributes& attrs) const override;
  void DeleteMedia(TMyCallHistoryListItem& item) override { item.DeleteVoiceMemo(); }
};

class TMyRecordingList final : public TMyCallList<TMyRecordingListItem> {
 public:
  using TMyCallList::TMyCallList;

 protected:
  TXmlListDocument Layout() const override;
  void WriteRest(TXmlListWriter& writer, const TMyRecordingListItem& item) const override;
  bool ReadRest(TMyRecordingListItem& item, const QXmlStreamAttributes& attrs) const override;
  void DeleteMedia(TMyRecordingListItem& item) override { item.DeleteWaveFile(); }
  // Entries whose media files are gone are dropped.
  bool KeepLoaded(TMyRecordingListItem& item) override { return item.HasMediaFile(); }
};

}  // namespace quorix::foundation
