#pragma once
// Dialing rules: an ordered list of rules that rewrite the start of a dialled
// number and may choose the account; then "#<digit>" picks the account,
// characters that cannot be dialled go, and national numbers get the
// country's dial code. Kept as UTF-16 XML in the settings value
// "\System\" "NewDialingRules".
#include <memory>
#include <vector>

#include "quorix/foundation/call_lists.h"

namespace quorix::foundation {

class TMyRegistry;

enum TMyDialingRuleOperation : uint8_t { drUnknown = 0, drReplace = 1, drPrepend = 2 };
TMyDialingRuleOperation StrToRuleOperation(const QString& text);

struct TMyDialingRuleItem {
  TGuid ID{};
  bool Enabled = false;
  QString PrefixStr;  // X any digit, Z 1-9, N 2-9, anything else itself
  TMyDialingRuleOperation Operation = drUnknown;
  QString WorkStr;
  int32_t ProxyID = -1;  // account slot the rule selects; -1 none
};

inline TMyListItemKey RuleKeyByIndex(int32_t index) { return CallItemKeyByIndex(index); }
inline TMyListItemKey RuleKeyByGUID(const TGuid& guid) { return CallItemKeyByGUID(guid); }

class TMyDialingRules {
 public:
  void Clear() { m_rules.clear(); }
  int32_t Count() const { return int32_t(m_rules.size()); }
  TMyDialingRuleItem* GetItem(const TMyListItemKey& key) const;
  TMyDialingRuleItem* FindByID(const TGuid& id) const;
  TMyDialingRuleItem* AddRule();
  bool Delete(const TMyListItemKey& key);
  void Exchange(const TMyListItemKey& a, const TMyListItemKey& b);

  // Rewrites number. The dial code goes in front of national numbers only:
  // all digits with one leading trunk "0", which it replaces; 110, 112 or
  // an extension are dialled as typed. account changes only when a rule or
  // a "#<digit>" prefix chooses one.
  void ApplyRules(const QString& number, bool useCountryCode, const QString& countryDialCode,
                  int32_t& account, QString& result) const;
  static bool MatchRule(const QString& number, const QString& pattern, TMyDialingRuleOperation operation,
                        const QString& work, QString& result);

  // The rules are cleared; those read before any damage stay. An empty
  // stream gives false and no rules.
  bool LoadFromStream(const TMemoryStream& stream);
  bool SaveToStream(TMemoryStream& stream) const;
  // Through the settings value. A value that does not load is copied to
  // "NewDialingRules.bad-<yyyymmdd-hhmmss>" beside it, and logged, so the
  // next save cannot lose the rules it still holds.
  bool LoadFromStore(TMyRegistry& store);
  void SaveToStore(TMyRegistry& store) const;
  QByteArray SaveToXml() const;
  bool LoadFromXml(const QByteArray& bytes);

 private:
  int32_t IndexOf(const TMyListItemKey& key) const;
  std::vector<std::unique_ptr<TMyDialingRuleItem>> m_rules;
};

}  // namespace quorix::foundation
