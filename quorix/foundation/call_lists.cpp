/*
 * Keeps the lists of calls and of recordings, saves them as XML and looks after the sound files
 * that belong to their items. The template handles the shared attributes, while each list adds its
 * root name through Layout and its own dates through WriteRest and ReadRest. Both ways of loading
 * pass each row to ReadItem, which tells a damaged row from one to skip. Items stand oldest first,
 * so trimming takes them from the front. A sound file is found by its item's ID in the list's
 * folder, so it has to be deleted while that ID is still known.
 */
#include "quorix/foundation/call_lists.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <unordered_set>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::foundation {

namespace {
// 512 MiB, the most a recording's LoadMedia reads into memory.
constexpr size_t kMaxMediaFile = 512u << 20;
const QString kNullGuidText = QStringLiteral("{00000000-0000-0000-0000-000000000000}");

// Rounded, not truncated: 90 seconds held as a fraction of a day can come out a hair under 90.
int64_t daysToSeconds(TDateTime days) { return std::llround(days * 86400.0); }

bool fileExists(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

bool removeFile(const std::string& name) { return fileExists(name) && std::remove(name.c_str()) == 0; }

// A missing attribute is fine and gives kEmptyDateTime; one that is present but cannot be parsed
// gives false, which fails the whole load.
bool readDate(const QXmlStreamAttributes& attrs, const char* name, TDateTime& value) {
  if (!attrs.hasAttribute(QLatin1String(name))) {
    value = kEmptyDateTime;
    return true;
  }
  return ParseXmlDateTime(attrs.value(QLatin1String(name)), value);
}
}  // namespace

// Kind 0 looks an item up by index, kind 1 by GUID; IndexOf reads just the field that belongs to
// the kind.
TMyListItemKey CallItemKeyByIndex(int32_t index) { return TMyListItemKey{0, index, {}}; }
TMyListItemKey CallItemKeyByGUID(const TGuid& guid) { return TMyListItemKey{1, 0, guid}; }

// Must accept the names CallOriginToStr writes. Other text, or none, becomes coUnknown and does
// not reject the item.
TMyCallListItemOrigin StrToCallOrigin(QStringView text) {
  if (text == QLatin1String("coInbound")) return coInbound;
  if (text == QLatin1String("coOutbound")) return coOutbound;
  return coUnknown;
}

QString CallOriginToStr(TMyCallListItemOrigin origin) {
  switch (origin) {
    case coInbound: return QStringLiteral("coInbound");
    case coOutbound: return QStringLiteral("coOutbound");
    default: return QStringLiteral("coUnknown");
  }
}

// LoadFromFile builds the same name, GuidToString plus extension, to look for files in the folder;
// a change here has to be made there too.
std::string TMyCallListItem::MediaFile(const char* extension) const {
  std::string folder = m_folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + GuidToString(ID) + extension;
}

bool TMyCallListItem::HasMediaFile() const {
  return fileExists(MediaFile(".wav")) || fileExists(MediaFile(".cvm"));
}

std::string TMyCallHistoryListItem::GetDurationText() const {
  return FormatDuration(daysToSeconds(GetDuration()));
}

bool TMyCallHistoryListItem::DeleteVoiceMemo() { return removeFile(MediaFile(".cvm")); }

// A voice memo is a registry file with the sound in its binary value "WAV", unlike a recording,
// which is a plain .wav.
bool TMyCallHistoryListItem::LoadMedia(TMemoryStream& stream) const {
  TMyRegistry memo;
  if (!LoadRegistryFile(MediaFile(".cvm"), memo, StoreKeyText(), kStoreFileMarker)) return false;
  memo.CloseKey();
  return memo.ReadBinaryData("WAV", stream);
}

std::string TMyRecordingListItem::GetDurationText() const {
  return FormatDuration(daysToSeconds(GetDuration()));
}

bool TMyRecordingListItem::DeleteWaveFile() { return removeFile(MediaFile(".wav")); }

bool TMyRecordingListItem::LoadMedia(TMemoryStream& stream) const {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(MediaFile(".wav"), bytes, kMaxMediaFile)) return false;
  // The sound is appended to what the stream holds. It was read into a buffer of its own first, so
  // a failed read leaves the stream as it was.
  stream.Seek(stream.Size());
  stream.Write(bytes.data(), bytes.size());
  return true;
}

// The list owns the item. The pointer stays valid while the list grows, since the vector moves the
// unique_ptrs and not the items, and ends when the item is removed or the list is loaded again.
template <class Item>
Item* TMyCallList<Item>::Add() {
  m_items.push_back(std::make_unique<Item>(m_folder));
  return m_items.back().get();
}

template <class Item>
Item* TMyCallList<Item>::GetItemAt(int32_t index) const {
  return index >= 0 && index < Count() ? m_items[size_t(index)].get() : nullptr;
}

template <class Item>
Item* TMyCallList<Item>::FindByID(const TGuid& id) const {
  for (const auto& item : m_items)
    if (item->ID == id) return item.get();
  return nullptr;
}

// -1 for an index out of range, a GUID not in the list or an unknown kind. GetItem and Delete rely
// on this as their one check.
template <class Item>
int32_t TMyCallList<Item>::IndexOf(const TMyListItemKey& key) const {
  if (key.kind == 0) return key.index >= 0 && key.index < Count() ? key.index : -1;
  if (key.kind != 1) return -1;
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i]->ID == key.guid) return int32_t(i);
  return -1;
}

template <class Item>
Item* TMyCallList<Item>::GetItem(const TMyListItemKey& key) const {
  const int32_t i = IndexOf(key);
  return i < 0 ? nullptr : m_items[size_t(i)].get();
}

namespace {
// A date-time attribute, with no allocation.
void WriteDate(TXmlListWriter& writer, QLatin1StringView name, TDateTime value) {
  char text[32];
  writer.Attribute(name, QLatin1StringView(text, XmlDateTimeChars(value, text)));
}
}  // namespace

template <class Item>
QByteArray TMyCallList<Item>::SaveToXml() const {
  // Straight into the file's text: a long history is written in one pass,
  // with nothing allocated per item.
  TXmlListWriter writer(Layout(), m_items.size());
  for (const auto& item : m_items) {
    writer.BeginItem();
    // Not null-terminated, so the length is passed along with it.
    char id[kGuidTextLength];
    GuidToChars(item->ID, id);
    writer.Attribute(QLatin1StringView("ID"), QLatin1StringView(id, qsizetype(kGuidTextLength)));
    writer.Attribute(QLatin1StringView("Origin"), CallOriginToStr(item->Origin));
    char slot[16];
    // to_chars writes no terminator either; the length comes from end.
    const auto [end, error] = std::to_chars(std::begin(slot), std::end(slot), item->Slot);
    writer.Attribute(QLatin1StringView("Slot"), QLatin1StringView(slot, error == std::errc() ? end - slot : 0));
    WriteDate(writer, QLatin1StringView("CreatedTime"), item->CreatedTime);
    writer.Attribute(QLatin1StringView("LocalParty"), item->LocalParty);
    writer.Attribute(QLatin1StringView("RemoteParty"), item->RemoteParty);
    WriteRest(writer, *item);
  }
  return writer.Finish();
}

template <class Item>
bool TMyCallList<Item>::SaveToFile(const std::string& fileName) const {
  return SaveListFile(fileName, SaveToXml());
}

// Three outcomes: false for a damaged row, which makes the caller give up the whole load; true
// with a null item for a row to skip; true with an item to keep.
template <class Item>
bool TMyCallList<Item>::ReadItem(const QXmlStreamAttributes& row, std::unique_ptr<Item>& item) const {
  // Read where the reader holds the text: a long file reads many of these.
  item.reset();
  const QLatin1String kId("ID"), kSlot("Slot");
  const QStringView id = row.hasAttribute(kId) ? row.value(kId) : QStringView(kNullGuidText);
  // -1 stands for a missing slot, so a row that stores -1 is skipped as well.
  int32_t slot = -1;
  TDateTime created = kEmptyDateTime;
  if (row.hasAttribute(kSlot) && !ParseXmlInteger(row.value(kSlot), slot)) return false;
  if (!readDate(row, "CreatedTime", created)) return false;
  auto read = std::make_unique<Item>(m_folder);
  // Runs before the test for rows to skip, so a malformed date fails the load even in a row that
  // would have been left out.
  if (!ParseGuidText(id, read->ID) || !ReadRest(*read, row)) return false;
  // Without an ID, a slot or a creation time the row is skipped without an error.
  if (id == kNullGuidText || slot == -1 || created == kEmptyDateTime) return true;
  read->Origin = StrToCallOrigin(row.value(QLatin1String("Origin")));
  read->Slot = slot;
  read->CreatedTime = created;
  read->LocalParty = row.value(QLatin1String("LocalParty")).toString();
  read->RemoteParty = row.value(QLatin1String("RemoteParty")).toString();
  item = std::move(read);
  return true;
}

template <class Item>
bool TMyCallList<Item>::LoadFromXml(const QByteArray& bytes) {
  // Emptied before anything is read, so a failed load leaves an empty list. Media files of the
  // former items are not touched.
  m_items.clear();
  // Item by item as the file is read: a damaged item or file loads nothing.
  const bool read = ReadXmlItems(bytes, Layout().root, [this](const QXmlStreamAttributes& row) {
    std::unique_ptr<Item> item;
    if (!ReadItem(row, item)) return false;
    if (item && KeepLoaded(*item)) m_items.push_back(std::move(item));
    return true;
  });
  if (!read) m_items.clear();
  return read;
}

// A missing file leaves the list as it was, a damaged one empties it; both return false with
// dropped at 0. With keepNewest 2 and rows A to E, D and E stay, A, B and C go, and dropped is 3.
template <class Item>
bool TMyCallList<Item>::LoadFromFile(const std::string& fileName, int32_t keepNewest, int32_t* dropped) {
  if (dropped) *dropped = 0;
  // A negative limit counts as 0, which drops every item and its media.
  const size_t keep = size_t(std::max(0, keepNewest));
  // The newest (the file's last) stay as the file streams in; the older
  // ones are only counted: a list of any length loads in the room of those
  // it keeps.
  std::deque<std::unique_ptr<Item>> kept;
  std::vector<TGuid> gone;
  const TListLoad state = LoadStreamedListFile(fileName, Layout().root, [&](const QXmlStreamAttributes& row) {
    std::unique_ptr<Item> item;
    if (!ReadItem(row, item)) return false;
    if (!item || !KeepLoaded(*item)) return true;
    // Added first and trimmed after, so a limit of 0 needs no special case: the item just added is
    // the one that goes.
    kept.push_back(std::move(item));
    if (kept.size() > keep) {
      gone.push_back(kept.front()->ID);
      kept.pop_front();
    }
    return true;
  });
  // Has to come before the clear, or a missing file would empty the list.
  if (state == TListLoad::Missing) return false;
  m_items.clear();
  if (state != TListLoad::Loaded) return false;
  m_items.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  // Their media go only now that the whole file has loaded: a file damaged
  // further on loads nothing and takes nothing with it. The folder is
  // looked at once, not once for each of thousands that go.
  if (!gone.empty()) {
    std::unordered_set<std::string> present;
    // If the folder cannot be opened, present stays empty and no media is deleted.
    if (DIR* folder = ::opendir(m_folder.c_str())) {
      while (const dirent* entry = ::readdir(folder)) present.insert(entry->d_name);
      ::closedir(folder);
    }
    for (const TGuid& id : gone) {
      const std::string name = GuidToString(id);
      if (present.count(name + ".cvm") == 0 && present.count(name + ".wav") == 0) continue;
      // A bare item with the ID is enough, as the media path is made from the folder and the ID
      // alone.
      Item old(m_folder);
      old.ID = id;
      DeleteMedia(old);
    }
  }
  // Counts the items left out, whether or not they had media.
  if (dropped) *dropped = int32_t(gone.size());
  return true;
}

template <class Item>
bool TMyCallList<Item>::Delete(const TMyListItemKey& key) {
  const int32_t i = IndexOf(key);
  if (i < 0) return false;
  // Before the erase, which destroys the item and with it the ID that names the file.
  DeleteMedia(*m_items[size_t(i)]);
  m_items.erase(m_items.begin() + i);
  return true;
}

// The template's bodies are in this source file, so a list of another item type needs its own line
// here to link.
template class TMyCallList<TMyCallHistoryListItem>;
template class TMyCallList<TMyRecordingListItem>;

void TMyCallHistoryList::DeleteAll() {
  for (const auto& item : m_items) item->DeleteVoiceMemo();
  m_items.clear();
}

int32_t TMyCallHistoryList::KeepNewest(int32_t keep,
                                       const std::function<void(const TMyCallHistoryListItem&)>& beforeDrop) {
  // 100 items with keep 30 drop 70; with fewer items than keep the difference is negative and
  // nothing goes. A negative keep counts as 0.
  const int32_t drop = std::max(0, Count() - std::max(0, keep));
  const auto end = m_items.begin() + drop;
  for (auto it = m_items.begin(); it != end; ++it) {
    // Called while the voice memo still exists, so the callback can read it one last time.
    if (beforeDrop) beforeDrop(**it);
    (*it)->DeleteVoiceMemo();
  }
  // One move of the rest, however many go.
  m_items.erase(m_items.begin(), end);
  return drop;
}

TXmlListDocument TMyCallHistoryList::Layout() const {
  TXmlListDocument doc;
  // Saving and loading both take the root name from here; a new name would no longer match files
  // already saved.
  doc.root = QStringLiteral("CallHistory");
  doc.commentLines = {QStringLiteral("This file contains CallHistory information."), QStringLiteral("Do not modify!"),
                      QString(), QStringLiteral("Origin: (coUnknown, coInbound, coOutbound)")};
  return doc;
}

// The attribute names must match those ReadRest looks for: a name missing there reads as an empty
// date, not as an error.
void TMyCallHistoryList::WriteRest(TXmlListWriter& writer, const TMyCallHistoryListItem& item) const {
  WriteDate(writer, QLatin1StringView("ConnectedTime"), item.ConnectedTime);
  WriteDate(writer, QLatin1StringView("DisconnectedTime"), item.DisconnectedTime);
}

bool TMyCallHistoryList::ReadRest(TMyCallHistoryListItem& item, const QXmlStreamAttributes& attrs) const {
  return readDate(attrs, "ConnectedTime", item.ConnectedTime) &&
         readDate(attrs, "DisconnectedTime", item.DisconnectedTime);
}

TXmlListDocument TMyRecordingList::Layout() const {
  TXmlListDocument doc;
  doc.root = QStringLiteral("RecordingHistory");
  doc.commentLines = {QStringLiteral("This file contains recording information."), QStringLiteral("Do not modify!"),
                      QString()};
  return doc;
}

// These names too are paired with the ones in ReadRest below.
void TMyRecordingList::WriteRest(TXmlListWriter& writer, const TMyRecordingListItem& item) const {
  WriteDate(writer, QLatin1StringView("RecordStartTime"), item.RecordStartTime);
  WriteDate(writer, QLatin1StringView("RecordStopTime"), item.RecordStopTime);
}

bool TMyRecordingList::ReadRest(TMyRecordingListItem& item, const QXmlStreamAttributes& attrs) const {
  return readDate(attrs, "RecordStartTime", item.RecordStartTime) &&
         readDate(attrs, "RecordStopTime", item.RecordStopTime);
}

}  // namespace quorix::foundation
