#pragma once
// The user's phone book, "contacts.xml" (UTF-8): per contact a service
// name, first and last name and three numbers, grouped by a group GUID. A
// contact without a group belongs to the default group (the null GUID).
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/call_lists.h"

namespace quorix::foundation {

struct TNewContactItem {
  TGuid ID{};
  QString ServiceName, FirstName, LastName;
  QString PhonePrivate, PhoneOffice, PhoneMobile;
  TGuid GroupID{};
  void Clear() { *this = TNewContactItem{}; }
  // "Last, First" with both trimmed; the trimmed service name when no name.
  QString GetDisplayName() const;
};

inline TMyListItemKey ContactKeyByIndex(int32_t index) { return CallItemKeyByIndex(index); }
inline TMyListItemKey ContactKeyByGUID(const TGuid& guid) { return CallItemKeyByGUID(guid); }

class TNewContatcs {
 public:
  TNewContactItem* AddContact(const QString& serviceName, const QString& firstName, const QString& lastName,
                              const QString& phonePrivate, const QString& phoneOffice,
                              const QString& phoneMobile, const TGuid& groupId);
  int32_t Count() const { return int32_t(m_items.size()); }
  void Clear() { m_items.clear(); }
  TNewContactItem* GetItem(const TMyListItemKey& key) const;
  TNewContactItem* FindByID(const TGuid& id) const;
  bool DeleteContact(const TGuid& id);

  // The list is cleared first. Missing file: false. Damaged file: false,
  // the contacts before the damage stay, and the file is moved aside so the
  // save at exit cannot overwrite the rest.
  bool LoadFromFile(const std::string& fileName);
  bool SaveToFile(const std::string& fileName) const;
  QByteArray SaveToXml() const;
  bool LoadFromXml(const QByteArray& bytes);

 private:
  std::vector<std::unique_ptr<TNewContactItem>> m_items;
};

}  // namespace quorix::foundation
