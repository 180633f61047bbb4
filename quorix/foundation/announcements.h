#pragma once
// Announcements of the answering machine: pairs of WAVE recordings with a
// designation, stored in the enciphered ".kna" store file, one key per
// announcement named by its GUID. Item 0 is always the built-in
// announcement, whose texts and sounds come from the resources and which is
// never stored.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/call_lists.h"

namespace quorix::foundation {

// {00000000-0000-0000-0000-000000000001}
inline constexpr TGuid kBuiltInAnnouncementId = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Where the built-in announcement's texts and sounds live: the language
// text and the resource package's sound slots 0 and 1. Unset parts give an
// empty designation and the item's own (empty) streams.
struct TBuiltInAnnouncementSource {
  std::function<QString()> designation;
  std::function<TMemoryStream*(int slot)> sound;
};

class TMyAnnouncementItem {
 public:
  explicit TMyAnnouncementItem(const TBuiltInAnnouncementSource* source) : m_source(source) {}
  TGuid ID{};
  bool IsBuiltIn() const { return ID == kBuiltInAnnouncementId; }
  void SetDesignation(const QString& text) { m_designation = text; }
  QString GetDesignation() const;
  // The caller reads and writes the stream but does not own it.
  TMemoryStream& GetAnnouncement1Stream() { return stream(0); }
  TMemoryStream& GetAnnouncement2Stream() { return stream(1); }

 private:
  TMemoryStream& stream(int slot);
  const TBuiltInAnnouncementSource* m_source;
  QString m_designation;
  TMemoryStream m_streams[2];
};

class TMyAnnouncements {
 public:
  explicit TMyAnnouncements(TBuiltInAnnouncementSource source = {}) : m_source(std::move(source)) {}
  TMyAnnouncements(const TMyAnnouncements&) = delete;
  TMyAnnouncements& operator=(const TMyAnnouncements&) = delete;
  // The items read the source where they are: a new one applies to them at
  // once.
  void SetBuiltInSource(TBuiltInAnnouncementSource source) { m_source = std::move(source); }
  // The resources' own announcement 1 or 2 (the built-in one's sounds);
  // null when there is none.
  TMemoryStream* DefaultAnnouncement(int part) const;
  void Clear() { m_items.clear(); }
  int32_t Count() const { return int32_t(m_items.size()); }
  TMyAnnouncementItem* Add();
  bool Remove(const TMyAnnouncementItem* item);
  TMyAnnouncementItem* GetItem(const TMyListItemKey& key) const;
  TMyAnnouncementItem* FindByID(const TGuid& id) const;

  // Always true: the list is the built-in announcement and what the file
  // holds. A file that exists but cannot be read is moved aside first, so
  // the save at stop does not replace the user's recordings.
  bool LoadFromFile(const std::string& fileName);
  // Atomic, mode 0600. Designations are stored as UTF-8.
  bool SaveToFile(const std::string& fileName) const;

 private:
  TBuiltInAnnouncementSource m_source;
  std::vector<std::unique_ptr<TMyAnnouncementItem>> m_items;
};

// Announcement part 1 or 2 of the announcement id into out (replacing what
// it held, position 0): the item's recording, or with useDefault the
// resources' default one when the item is missing or that recording is
// empty. True when out holds something.
bool GetAnnouncementAudio(const TMyAnnouncements& list, const TGuid& id, int part, bool useDefault, TMemoryStream& out);
// The GUID of the first announcement whose designation equals designation
// ignoring case, except the one with the GUID except; the null GUID when
// there is none.
TGuid FindAnnouncementByDesignation(const TMyAnnouncements& list, const QString& designation,
                                    const TGuid& except = TGuid{});
// designation, or designation followed by 2, 3, ... : the first that no
// other announcement than except carries. An empty designation stays empty.
QString UniqueAnnouncementDesignation(const TMyAnnouncements& list, const QString& designation,
                                      const TGuid& except = TGuid{});

}  // namespace quorix::foundation
