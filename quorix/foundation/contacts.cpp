/*
 * Keeps the phone book's contacts in memory and converts them to and from an XML list. SaveToXml
 * turns each contact into one row of named strings and LoadFromXml rebuilds contacts from such
 * rows, so the field names in the two must match. The list owns its contacts through unique_ptr: a
 * pointer handed out by AddContact or a lookup survives growth of the list, but dies when
 * DeleteContact removes that contact or when Clear or LoadFromFile empties the list.
 */
#include "quorix/foundation/contacts.h"

namespace quorix::foundation {

namespace {
QString trimmed(const QString& s) {
  return QString::fromStdString(TrimText(s.toStdString()));
}
QString guidText(const TGuid& g) { return QString::fromStdString(GuidToString(g)); }
}  // namespace

QString TNewContactItem::GetDisplayName() const {
  QString name = trimmed(LastName);
  if (!name.isEmpty() && !FirstName.isEmpty()) name += QLatin1String(", ");
  name += trimmed(FirstName);
  return name.isEmpty() ? trimmed(ServiceName) : name;
}

TNewContactItem* TNewContatcs::AddContact(const QString& serviceName, const QString& firstName,
                                          const QString& lastName, const QString& phonePrivate,
                                          const QString& phoneOffice, const QString& phoneMobile,
                                          const TGuid& groupId) {
  TGuid id = NewGuid();
  while (FindByID(id)) id = NewGuid();
  m_items.push_back(std::make_unique<TNewContactItem>(TNewContactItem{
      id, serviceName, firstName, lastName, phonePrivate, phoneOffice, phoneMobile, groupId}));
  return m_items.back().get();
}

TNewContactItem* TNewContatcs::FindByID(const TGuid& id) const {
  for (const auto& c : m_items)
    if (c->ID == id) return c.get();
  return nullptr;
}

// Kind 0 looks up by position, kind 1 by GUID. Other kinds, an index outside the list and an
// unknown GUID give null: with three contacts, index 2 finds the last one and index 3 nothing.
TNewContactItem* TNewContatcs::GetItem(const TMyListItemKey& key) const {
  if (key.kind == 0) return key.index >= 0 && key.index < Count() ? m_items[size_t(key.index)].get() : nullptr;
  return key.kind == 1 ? FindByID(key.guid) : nullptr;
}

bool TNewContatcs::DeleteContact(const TGuid& id) {
  for (auto it = m_items.begin(); it != m_items.end(); ++it)
    if ((*it)->ID == id) {
      // Erasing invalidates the iterator, so the loop has to end here.
      m_items.erase(it);
      return true;
    }
  return false;
}

QByteArray TNewContatcs::SaveToXml() const {
  TXmlListDocument doc;
  doc.encoding = TXmlEncoding::Utf8;
  doc.root = QStringLiteral("contacts");
  doc.itemName = QStringLiteral("contact");
  doc.commentLines = {QStringLiteral("This file contains contact information."), QStringLiteral("Do not modify!")};
  for (const auto& c : m_items)
    doc.items.push_back({{"ID", guidText(c->ID)},
                         {"GroupID", guidText(c->GroupID)},
                         {"ServiceName", c->ServiceName},
                         {"FirstName", c->FirstName},
                         {"LastName", c->LastName},
                         {"PhonePrivate", c->PhonePrivate},
                         {"PhoneOffice", c->PhoneOffice},
                         {"PhoneMobile", c->PhoneMobile}});
  return WriteXmlList(doc);
}

bool TNewContatcs::SaveToFile(const std::string& fileName) const { return SaveListFile(fileName, SaveToXml()); }

// Appends to the list without clearing it. Rows that ReadXmlList delivers are added even when it
// reports failure; the failure shows only in the result.
bool TNewContatcs::LoadFromXml(const QByteArray& bytes) {
  std::vector<std::map<QString, QString>> rows;
  const bool parsed = ReadXmlList(bytes, QStringLiteral("contacts"), rows);
  const QString nullGuid = guidText(TGuid{});
  for (const auto& row : rows) {
    const auto get = [&](const char* name, const QString& def = {}) {
      const auto it = row.find(QLatin1String(name));
      return it == row.end() ? def : it->second;
    };
    TNewContactItem c{{}, get("ServiceName"), get("FirstName"), get("LastName"),
                      get("PhonePrivate"), get("PhoneOffice"), get("PhoneMobile"), {}};
    const QString id = get("ID", nullGuid);
    // A missing attribute reads as the null GUID and parses, so a row without an ID is merely
    // skipped below. Malformed GUID text ends the load, with the rows before it kept.
    if (!ParseGuidText(id, c.ID) || !ParseGuidText(get("GroupID", nullGuid), c.GroupID)) return false;
    // A contact without a group stays, in the default group.
    if (id == nullGuid || (c.ServiceName.isEmpty() && c.FirstName.isEmpty() && c.LastName.isEmpty())) continue;
    m_items.push_back(std::make_unique<TNewContactItem>(std::move(c)));
  }
  return parsed;
}

bool TNewContatcs::LoadFromFile(const std::string& fileName) {
  m_items.clear();
  return LoadListFile(fileName, [this](const QByteArray& bytes) { return LoadFromXml(bytes); }) ==
         TListLoad::Loaded;
}

}  // namespace quorix::foundation
