// Dialing rules: matching, the rewriting table, and their XML in the store.
#include <gtest/gtest.h>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/dialing_rules.h"
#include "quorix/foundation/my_registry.h"
#include "test_support.h"

namespace quorix::foundation {
namespace {

// Checks the dialing rules at three levels. A table of cases builds a rule list and sends a number
// through ApplyRules, which takes the account by reference and may change it along with the
// number. Another test calls MatchRule directly for the pattern letters. The rest write lists as
// XML and read them back, through streams and through the registry store, including damaged text,
// where the rules read before the damage must remain.
struct Rule { bool enabled; const char* pattern; TMyDialingRuleOperation op; const char* work; int32_t proxy; };

// accountIn is handed to ApplyRules by reference and must come back as accountOut. A rule with
// proxy -1 rewrites the number but leaves the account alone.
struct Case {
  std::vector<Rule> rules;
  const char* in;
  bool useCountryCode;
  int32_t accountIn;
  const char* out;
  int32_t accountOut;
};

TEST(DialingRules, NumbersInAndOut) {
  // Blanks go before matching: "030 1234" becomes "0301234", then the matched "0" gives way to
  // "+49", so "+49301234".
  const Rule toIntl{true, "0", drReplace, "+49", -1};
  const Rule prependZero{true, "", drPrepend, "0", -1};
  // An empty pattern applies to a prepend but not to a replace: "1234" stays as it is and the
  // account stays 0, not 5.
  const Rule replaceEmpty{true, "", drReplace, "9", 5};
  // "212" fits and becomes "9212" on account 2; "112" fails at its first digit. "#3555" ends as
  // "555", without the 9, so an account picked by hand also keeps this rule out.
  const Rule nxx{true, "NXX", drPrepend, "9", 2};
  const Rule off{false, "", drPrepend, "7", 4};
  // Rules run in list order, each on the result of the one before: "1999" becomes "22999" here,
  // then "3999" through the second rule, which also sets account 6.
  const Rule first{true, "1", drReplace, "22", -1};
  const Rule second{true, "22", drReplace, "3", 6};
  const Case cases[] = {
      {{toIntl}, "030 1234", false, 0, "+49301234", 0},
      {{prependZero}, "1234", false, 0, "01234", 0},
      {{replaceEmpty}, "1234", false, 0, "1234", 0},
      {{nxx}, "212", false, 1, "9212", 2},
      {{nxx}, "112", false, 1, "112", 1},
      {{off}, "555", false, 1, "555", 1},
      {{first, second}, "1999", false, 0, "3999", 6},
      {{nxx}, "#3555", false, 0, "555", 3},  // "#3" wins over the rule's account
      {{}, "#35", false, 0, "5", 3},
      {{}, "#", false, 4, "#", 4},
      {{}, " \t+1 (234) 567890\r\n", false, 7, "+1234567890", 7},
      {{}, "sip:anna@example.org;x=1", false, 0, "sipanna@example.orgx1", 0},
      {{}, "\xC3\xA4", false, 0, "\xC3\xA4", 0},  // one character: as it is
      // The dial code goes only in front of national numbers.
      {{}, "0301234", true, 0, "+49301234", 0},
      {{}, "00441234", true, 0, "00441234", 0},
      {{}, "+441234", true, 0, "+441234", 0},
      {{}, "030-1234", true, 0, "030-1234", 0},
      {{}, "110", true, 0, "110", 0},
      {{}, "112", true, 0, "112", 0},
      {{}, "200", true, 0, "200", 0},
      {{}, "0", true, 0, "0", 0},
      {{}, "0301234", false, 0, "0301234", 0},
      {{}, "*21#", true, 0, "*21#", 0},
  };
  for (const Case& c : cases) {
    TMyDialingRules rules;
    for (const Rule& r : c.rules) {
      // The whole item is overwritten, so its own ID is passed back in to keep the one it got from
      // the list.
      TMyDialingRuleItem* item = rules.AddRule();
      *item = TMyDialingRuleItem{item->ID, r.enabled, QString::fromUtf8(r.pattern), r.op,
                                 QString::fromUtf8(r.work), r.proxy};
    }
    int32_t account = c.accountIn;
    QString out;
    // With the country code on, a single leading zero is exchanged for the dial code: "0301234"
    // gives "+49301234". A lone "0", "00", "+" and short numbers such as "110" stay untouched.
    rules.ApplyRules(QString::fromUtf8(c.in), c.useCountryCode, QStringLiteral("+49"), account, out);
    EXPECT_EQ(out, QString::fromUtf8(c.out)) << c.in;
    EXPECT_EQ(account, c.accountOut) << c.in;
  }
  // Without a dial code nothing is put in front.
  TMyDialingRules none;
  int32_t account = 0;
  QString out;
  none.ApplyRules(QStringLiteral("0301234"), true, QString(), account, out);
  EXPECT_EQ(out, QStringLiteral("0301234"));
}

TEST(DialingRules, PatternCharacters) {
  struct M { const char* number; const char* pattern; bool applies; };
  // X takes 0 to 9, Z refuses 0 and N refuses 0 and 1. Other characters stand for themselves, case
  // included, so a small x matches only "x". A number shorter than its pattern never matches.
  for (const M& m : {M{"0", "X", true}, M{"9", "X", true}, M{"a", "X", false}, M{"0", "Z", false},
                     M{"1", "Z", true}, M{"1", "N", false}, M{"2", "N", true}, M{"x1", "x", true},
                     M{"X1", "x", false}, M{"12", "123", false}, M{"*5", "*X", true}}) {
    QString result;
    EXPECT_EQ(TMyDialingRules::MatchRule(QString::fromLatin1(m.number), QString::fromLatin1(m.pattern),
                                         drReplace, QStringLiteral("w"), result),
              m.applies)
        << m.number << " " << m.pattern;
    if (!m.applies) {
      // The result started empty, so a miss must still copy the number into it.
      EXPECT_EQ(result, QString::fromLatin1(m.number));
    }
  }
  QString result;
  // The pattern needs to cover only the start of the number. Prepending keeps the matched part,
  // giving "90301", where a replace would give "9301".
  EXPECT_TRUE(TMyDialingRules::MatchRule(QStringLiteral("0301"), QStringLiteral("0"), drPrepend,
                                         QStringLiteral("9"), result));
  EXPECT_EQ(result, QStringLiteral("90301"));
}

TEST(DialingRules, XmlInTheStoreAndListOperations) {
  TMyDialingRules rules;
  TMyDialingRuleItem* a = rules.AddRule();
  a->Enabled = true;
  a->PrefixStr = QStringLiteral("0");
  a->Operation = drReplace;
  a->WorkStr = QStringLiteral("+49");
  // The pointer a is read again further down, so adding a second rule must not move the first.
  // Enabled and PrefixStr stay unset here to show their defaults in the XML.
  TMyDialingRuleItem* b = rules.AddRule();
  b->Operation = drPrepend;
  b->WorkStr = QStringLiteral("<&\">");
  b->ProxyID = 3;
  const QString ga = QString::fromStdString(GuidToString(a->ID));
  const QString gb = QString::fromStdString(GuidToString(b->ID));
  // The comparison is byte for byte, so attribute order, tabs, line ends and escaping are all part
  // of the stored format.
  const QByteArray expected = test::Utf16Le(
      (u"<?xml version=\"1.0\" encoding=\"utf-16\"?><!--This file contains dialing rule information.\r\n"
       u"Do not modify!\r\n\r\nOperation: (drUnknown, drReplace, drPrepend)-->\r\n<DialingRules>\r\n"
       u"\t<Item ID=\"" + ga.toStdU16String() +
       u"\" Enabled=\"1\" PrefixStr=\"0\" Operation=\"drReplace\" WorkStr=\"+49\" ProxyID=\"-1\"/>\r\n"
       u"\t<Item ID=\"" + gb.toStdU16String() +
       u"\" Enabled=\"0\" PrefixStr=\"\" Operation=\"drPrepend\" WorkStr=\"&lt;&amp;&quot;&gt;\" ProxyID=\"3\"/>\r\n"
       u"</DialingRules>"));
  EXPECT_EQ(rules.SaveToXml(), expected);

  // Through the settings value and back.
  TMyRegistry store;
  TMemoryStream out;
  ASSERT_TRUE(rules.SaveToStream(out));
  SaveDialingRulesStream(store, out);
  TMemoryStream in;
  LoadDialingRulesStream(store, in);
  TMyDialingRules back;
  ASSERT_TRUE(back.LoadFromStream(in));
  ASSERT_EQ(back.Count(), 2);
  EXPECT_EQ(back.SaveToXml(), expected);
  // The ID comes from the first list, so finding it here shows that IDs survive the trip.
  EXPECT_EQ(back.FindByID(b->ID)->ProxyID, 3);

  // The two keys may be of different kinds. The order is now b, a.
  back.Exchange(RuleKeyByIndex(0), RuleKeyByGUID(b->ID));
  EXPECT_EQ(back.GetItem(RuleKeyByIndex(0))->ID, b->ID);
  back.Exchange(RuleKeyByIndex(0), RuleKeyByIndex(5));  // nothing
  EXPECT_EQ(back.GetItem(RuleKeyByIndex(0))->ID, b->ID);
  EXPECT_TRUE(back.Delete(RuleKeyByGUID(b->ID)));
  // Only a is left, at index 0, so index 1 is past the end.
  EXPECT_FALSE(back.Delete(RuleKeyByIndex(1)));
  // The ID belongs to a rule still in the list, yet a key with 7 in its first field finds nothing.
  EXPECT_EQ(back.GetItem(TMyListItemKey{7, 0, a->ID}), nullptr);
  // A failed load does not keep the old content: rule a was still there before this call.
  EXPECT_FALSE(back.LoadFromStream(TMemoryStream()));
  EXPECT_EQ(back.Count(), 0);
}

TEST(DialingRules, LoadDropsUnknownOperationsAndKeepsRulesBeforeDamage) {
  // Only the first item survives: the second has an unknown operation, the third no ID. Neither
  // makes the load fail.
  const std::string head = "<DialingRules>"
      "<Item ID=\"{11111111-2222-3333-4444-555555555555}\" Enabled=\"1\" Operation=\"drPrepend\" WorkStr=\"0\"/>"
      "<Item ID=\"{11111111-2222-3333-4444-555555555556}\" Operation=\"drSideways\"/>"
      "<Item Operation=\"drReplace\" PrefixStr=\"1\"/>";
  TMyDialingRules rules;
  ASSERT_TRUE(rules.LoadFromStream(TMemoryStream(head + "</DialingRules>")));
  ASSERT_EQ(rules.Count(), 1);
  EXPECT_TRUE(rules.GetItem(RuleKeyByIndex(0))->Enabled);
  // A missing ProxyID reads as -1, which means no change of account.
  EXPECT_EQ(rules.GetItem(RuleKeyByIndex(0))->ProxyID, -1);
  // Unlike the skipped items above, a ProxyID that is no number, a malformed ID or a cut-off tag
  // fails the load.
  for (const std::string tail :
       {"<Item ID=\"{11111111-2222-3333-4444-555555555557}\" Operation=\"drReplace\" ProxyID=\"x\"/></DialingRules>",
        "<Item ID=\"{bad}\" Operation=\"drReplace\"/></DialingRules>", "<Item ID="}) {
    EXPECT_FALSE(rules.LoadFromStream(TMemoryStream(head + tail))) << tail;
    // The same list is loaded again each time, so a count of 1 also shows that rules do not pile
    // up.
    EXPECT_EQ(rules.Count(), 1) << tail;
  }
}

TEST(DialingRules, DamagedSettingsValueIsKeptAside) {
  TMyRegistry store;
  TMemoryStream damaged(std::string(
      "<DialingRules><Item ID=\"{11111111-2222-3333-4444-555555555555}\" Operation=\"drReplace\" "
      "PrefixStr=\"0\"/><Item ID="));
  SaveDialingRulesStream(store, damaged);
  test::LogCapture log;
  TMyDialingRules rules;
  // False reports the damage, although the rule before the cut is loaded and usable.
  EXPECT_FALSE(rules.LoadFromStore(store));
  EXPECT_EQ(rules.Count(), 1);
  rules.SaveToStore(store);  // the partial list replaces the value...
  ASSERT_TRUE(store.OpenKey("\\System\\", false));
  std::vector<std::string> names;
  store.GetValueNames(names);
  std::string aside;
  // The name continues after the prefix, so the value has to be searched for.
  for (const auto& n : names)
    if (n.rfind("NewDialingRules.bad-", 0) == 0) aside = n;
  ASSERT_FALSE(aside.empty());
  TMemoryStream kept;  // ...while the damaged one stays beside it
  ASSERT_TRUE(store.ReadBinaryData(aside, kept));
  EXPECT_EQ(kept.Text(), damaged.Text());
  store.CloseKey();
  EXPECT_FALSE(log.Lines().empty());
  TMyDialingRules again;
  // The saved partial list is a complete document again, so this load succeeds with its one rule.
  EXPECT_TRUE(again.LoadFromStore(store));
  EXPECT_EQ(again.Count(), 1);
  TMyRegistry emptyStore;
  // A store without the value counts as a failed load and clears the rule that was held.
  EXPECT_FALSE(again.LoadFromStore(emptyStore));
  EXPECT_EQ(again.Count(), 0);
}

}  // namespace
}  // namespace quorix::foundation
