/*
 * Keeps an ordered list of dialing rules, applies them to a dialled number and stores them as XML.
 * ApplyRules passes the number through the enabled rules in list order, each working on what the
 * one before it left, and then handles the account prefix, the character filter and the dial code.
 * Keys are turned into list positions in one place, IndexOf. Loading goes from the store through a
 * stream to LoadFromXml, which appends to the list, so the stream step clears it first; saving
 * takes the same path the other way.
 */
#include "quorix/foundation/dialing_rules.h"

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

namespace {
// The wildcards are upper case only: a small "x" in a pattern matches just an "x". Pattern "0Z"
// fits the start of "030" but not of "0049", because Z leaves out 0.
bool patternMatches(QChar p, QChar c) {
  switch (p.unicode()) {
    case 'X': return c >= u'0' && c <= u'9';
    case 'Z': return c >= u'1' && c <= u'9';
    case 'N': return c >= u'2' && c <= u'9';
    default: return p == c;
  }
}

bool dialable(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || u == '#' || u == '*' ||
         u == '+' || u == '-' || u == '.' || u == '@' || u == '_';
}

QString operationName(TMyDialingRuleOperation op) {
  switch (op) {
    case drReplace: return QStringLiteral("drReplace");
    case drPrepend: return QStringLiteral("drPrepend");
    default: return QStringLiteral("drUnknown");
  }
}
}  // namespace

TMyDialingRuleOperation StrToRuleOperation(const QString& text) {
  if (text == QLatin1String("drReplace")) return drReplace;
  if (text == QLatin1String("drPrepend")) return drPrepend;
  return drUnknown;
}

// A key of kind 0 carries an index, one of kind 1 a GUID found by linear search. An index out of
// range, an unknown GUID or another kind gives -1, which callers must test before indexing.
int32_t TMyDialingRules::IndexOf(const TMyListItemKey& key) const {
  if (key.kind == 0) return key.index >= 0 && key.index < Count() ? key.index : -1;
  if (key.kind != 1) return -1;
  for (size_t i = 0; i < m_rules.size(); ++i)
    if (m_rules[i]->ID == key.guid) return int32_t(i);
  return -1;
}

// The list holds pointers, so the returned item keeps its address while rules are added or
// exchanged; deleting it or clearing the list ends its life.
TMyDialingRuleItem* TMyDialingRules::GetItem(const TMyListItemKey& key) const {
  const int32_t i = IndexOf(key);
  return i < 0 ? nullptr : m_rules[size_t(i)].get();
}

TMyDialingRuleItem* TMyDialingRules::FindByID(const TGuid& id) const { return GetItem(RuleKeyByGUID(id)); }

// The new rule starts disabled and with drUnknown. The caller has to set an operation, since
// LoadFromXml drops such rules and this one would be gone after a save and a load.
TMyDialingRuleItem* TMyDialingRules::AddRule() {
  TGuid id = NewGuid();
  while (FindByID(id)) id = NewGuid();
  m_rules.push_back(std::make_unique<TMyDialingRuleItem>());
  m_rules.back()->ID = id;
  return m_rules.back().get();
}

bool TMyDialingRules::Delete(const TMyListItemKey& key) {
  const int32_t i = IndexOf(key);
  if (i < 0) return false;
  m_rules.erase(m_rules.begin() + i);
  return true;
}

void TMyDialingRules::Exchange(const TMyListItemKey& a, const TMyListItemKey& b) {
  const int32_t i = IndexOf(a), j = IndexOf(b);
  if (i >= 0 && j >= 0) std::swap(m_rules[size_t(i)], m_rules[size_t(j)]);
}

bool TMyDialingRules::MatchRule(const QString& number, const QString& pattern, TMyDialingRuleOperation operation,
                                const QString& work, QString& result) {
  // Set before any test, so a rule that does not match hands the number on unchanged; ApplyRules
  // relies on this.
  result = number;
  if (operation == drPrepend && pattern.isEmpty()) {
    result = work + number;
    return true;
  }
  // An empty pattern gets here only when the operation is not drPrepend, and then matches nothing.
  // The length test keeps number.at(i) in range.
  if (pattern.isEmpty() || number.size() < pattern.size()) return false;
  for (qsizetype i = 0; i < pattern.size(); ++i)
    if (!patternMatches(pattern.at(i), number.at(i))) return false;
  // Replace drops the matched characters, prepend keeps them: with pattern "0", work "+49" and
  // number "0301", drReplace gives "+49301" and drPrepend "+490301".
  if (operation == drReplace) result = number.mid(pattern.size());
  result = work + result;
  return true;
}

void TMyDialingRules::ApplyRules(const QString& number, bool useCountryCode, const QString& countryDialCode,
                                 int32_t& account, QString& result) const {
  QString current = QString::fromStdString(TrimText(number.toStdString()));
  for (const auto& rule : m_rules) {
    if (!rule->Enabled) continue;
    QString next;
    // When several rules match, the last one whose ProxyID is not -1 decides the account.
    if (MatchRule(current, rule->PrefixStr, rule->Operation, rule->WorkStr, next) && rule->ProxyID != -1)
      account = rule->ProxyID;
    current = next;
  }
  result = current;
  // A single character skips both the account prefix and the filter. "#2030 55" sets account 2 and
  // leaves "030 55", filtered to "03055"; with country code use on and dial code "49" it ends as
  // "493055".
  if (current.size() >= 2) {
    if (current.at(0) == u'#' && current.at(1) >= u'0' && current.at(1) <= u'9') {
      account = current.at(1).unicode() - u'0';
      current.remove(0, 2);
    }
    result.clear();
    for (const QChar c : current)
      if (dialable(c)) result += c;
  }
  // Only a national number (one trunk "0") takes the dial code in place of
  // its "0": emergency numbers and extensions must reach the local network.
  if (result.size() >= 2 && useCountryCode && !countryDialCode.isEmpty() && IsAllDigits(result.toStdString()) &&
      result.at(0) == u'0' && result.at(1) != u'0')
    result = countryDialCode + result.mid(1);
}

QByteArray TMyDialingRules::SaveToXml() const {
  TXmlListDocument doc;
  doc.root = QStringLiteral("DialingRules");
  doc.commentLines = {QStringLiteral("This file contains dialing rule information."), QStringLiteral("Do not modify!"),
                      QString(), QStringLiteral("Operation: (drUnknown, drReplace, drPrepend)")};
  for (const auto& r : m_rules)
    doc.items.push_back({{"ID", QString::fromStdString(GuidToString(r->ID))},
                         {"Enabled", r->Enabled ? QStringLiteral("1") : QStringLiteral("0")},
                         {"PrefixStr", r->PrefixStr},
                         {"Operation", operationName(r->Operation)},
                         {"WorkStr", r->WorkStr},
                         {"ProxyID", QString::number(r->ProxyID)}});
  return WriteXmlList(doc);
}

bool TMyDialingRules::SaveToStream(TMemoryStream& stream) const {
  const QByteArray bytes = SaveToXml();
  stream.Write(bytes.constData(), size_t(bytes.size()));
  return true;
}

bool TMyDialingRules::LoadFromXml(const QByteArray& bytes) {
  std::vector<std::map<QString, QString>> rows;
  const bool parsed = ReadXmlList(bytes, QStringLiteral("DialingRules"), rows);
  const QString nullGuid = QString::fromStdString(GuidToString(TGuid{}));
  for (const auto& row : rows) {
    const auto get = [&](const char* name, const QString& def = {}) {
      const auto it = row.find(QLatin1String(name));
      return it == row.end() ? def : it->second;
    };
    TMyDialingRuleItem rule;
    const QString id = get("ID", nullGuid);
    // An unreadable ID or ProxyID ends the load here, and the rules appended from earlier rows
    // stay in the list.
    if (!ParseGuidText(id, rule.ID) || !ParseXmlInteger(get("ProxyID", QStringLiteral("-1")), rule.ProxyID))
      return false;
    rule.Enabled = get("Enabled") == QLatin1String("1");
    rule.PrefixStr = get("PrefixStr");
    rule.Operation = StrToRuleOperation(get("Operation"));
    rule.WorkStr = get("WorkStr");
    // A row without an ID, with the null ID or with an unknown operation is skipped, and the load
    // goes on.
    if (id == nullGuid || rule.Operation == drUnknown) continue;
    m_rules.push_back(std::make_unique<TMyDialingRuleItem>(std::move(rule)));
  }
  return parsed;
}

bool TMyDialingRules::LoadFromStream(const TMemoryStream& stream) {
  m_rules.clear();
  const auto& bytes = stream.Bytes();
  return !bytes.empty() &&
         LoadFromXml(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
}

bool TMyDialingRules::LoadFromStore(TMyRegistry& store) {
  TMemoryStream stream;
  LoadDialingRulesStream(store, stream);
  // An empty stream returns false without a copy, as there is nothing to keep; only a value with
  // bytes that failed to load goes on to the lines below.
  if (LoadFromStream(stream) || stream.Size() == 0) return stream.Size() != 0;
  const std::string name = "NewDialingRules" + BadCopySuffix();
  TStoreKeyGuard keep(store);
  if (store.OpenKey("\\System\\", false)) {
    stream.Seek(0);
    store.WriteBinaryData(name, stream);
    ProgramLog().Log(TLogSystem::kWarning, "Lists", "Damaged dialing rules kept as \\System\\" + name);
  }
  return false;
}

void TMyDialingRules::SaveToStore(TMyRegistry& store) const {
  TMemoryStream stream;
  SaveToStream(stream);
  SaveDialingRulesStream(store, stream);
}

}  // namespace quorix::foundation
