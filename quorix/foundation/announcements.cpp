#include "quorix/foundation/announcements.h"

#include <unistd.h>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::foundation {

namespace {
constexpr int32_t kWaveTag = 3;
}

QString TMyAnnouncementItem::GetDesignation() const {
  if (IsBuiltIn() && m_source && m_source->designation) return m_source->designation();
  return m_designation;
}

TMemoryStream& TMyAnnouncementItem::stream(int slot) {
  if (IsBuiltIn() && m_source && m_source->sound)
    if (TMemoryStream* s = m_source->sound(slot)) return *s;
  return m_streams[slot];
}

TMemoryStream* TMyAnnouncements::DefaultAnnouncement(int part) const {
  if ((part != 1 && part != 2) || !m_source.sound) return nullptr;
  return m_source.sound(part - 1);
}

TMyAnnouncementItem* TMyAnnouncements::Add() {
  m_items.push_back(std::make_unique<TMyAnnouncementItem>(&m_source));
  return m_items.back().get();
}

bool TMyAnnouncements::Remove(const TMyAnnouncementItem* item) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it)
    if (it->get() == item) {
      m_items.erase(it);
      return true;
    }
  return false;
}

TMyAnnouncementItem* TMyAnnouncements::FindByID(const TGuid& id) const {
  for (const auto& item : m_items)
    if (item->ID == id) return item.get();
  return nullptr;
}

TMyAnnouncementItem* TMyAnnouncements::GetItem(const TMyListItemKey& key) const {
  if (key.kind == 0) return key.index >= 0 && key.index < Count() ? m_items[size_t(key.index)].get() : nullptr;
  return key.kind == 1 ? FindByID(key.guid) : nullptr;
}

bool TMyAnnouncements::LoadFromFile(const std::string& fileName) {
  m_items.clear();
  Add()->ID = kBuiltInAnnouncementId;
  TMyRegistry store;
  if (!LoadRegistryFile(fileName, store, StoreKeyText(), kStoreFileMarker)) {
    if (::access(fileName.c_str(), F_OK) == 0) MoveBadListFileAside(fileName);
    return true;
  }
  store.CloseKey();
  std::vector<std::string> names;
  store.GetKeyNames(names);
  for (const std::string& name : names) {
    TGuid id{};
    // Keys the program never writes are left out rather than guessed at.
    if (!ParseGuidText(QString::fromStdString(name), id) || !store.OpenKey("\\" + name + "\\", false)) continue;
    TMyAnnouncementItem* item = Add();
    item->ID = id;
    item->SetDesignation(QString::fromStdString(store.ReadString("Designation", "")));
    store.ReadBinaryData("Announcement1", item->GetAnnouncement1Stream());
    store.ReadBinaryData("Announcement2", item->GetAnnouncement2Stream());
    store.CloseKey();
  }
  return true;
}

bool TMyAnnouncements::SaveToFile(const std::string& fileName) const {
  TMyRegistry store;
  for (const auto& item : m_items) {
    if (item->IsBuiltIn()) continue;
    if (!store.OpenKey("\\" + GuidToString(item->ID) + "\\", true)) return false;
    store.WriteString("Designation", item->GetDesignation().toStdString());
    const char* names[2] = {"Announcement1", "Announcement2"};
    TMemoryStream* streams[2] = {&item->GetAnnouncement1Stream(), &item->GetAnnouncement2Stream()};
    for (int i = 0; i < 2; ++i) {
      streams[i]->Seek(0);
      store.WriteBinaryData(names[i], *streams[i]);
      store.WriteValueTag(names[i], kWaveTag);
    }
    store.CloseKey();
  }
  return SaveRegistryFile(fileName, store, StoreKeyText(), kStoreFileMarker);
}

bool GetAnnouncementAudio(const TMyAnnouncements& list, const TGuid& id, int part, bool useDefault,
                          TMemoryStream& out) {
  out.Clear();
  if (part != 1 && part != 2) return false;
  if (TMyAnnouncementItem* item = list.FindByID(id)) {
    const TMemoryStream& s = part == 1 ? item->GetAnnouncement1Stream() : item->GetAnnouncement2Stream();
    out = TMemoryStream(s.Bytes());
  }
  if (out.Size() == 0 && useDefault)
    if (const TMemoryStream* s = list.DefaultAnnouncement(part)) out = TMemoryStream(s->Bytes());
  out.Seek(0);
  return out.Size() > 0;
}

TGuid FindAnnouncementByDesignation(const TMyAnnouncements& list, const QString& designation, const TGuid& except) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TMyAnnouncementItem* item = list.GetItem(CallItemKeyByIndex(i));
    if (item == nullptr || (except != TGuid{} && item->ID == except)) continue;
    if (item->GetDesignation().compare(designation, Qt::CaseInsensitive) == 0) return item->ID;
  }
  return TGuid{};
}

QString UniqueAnnouncementDesignation(const TMyAnnouncements& list, const QString& designation, const TGuid& except) {
  if (designation.isEmpty()) return designation;
  QString candidate = designation;
  // Bounded: a list cannot hold more names than items.
  for (int32_t n = 2; n <= list.Count() + 2; ++n) {
    if (FindAnnouncementByDesignation(list, candidate, except) == TGuid{}) return candidate;
    candidate = designation + QString::number(n);
  }
  return candidate;
}

}  // namespace quorix::foundation
