// ENUM: the query name of a number, NAPTR regular expressions applied to
// it, the services kept, their order and the premium-rate filter.
#include "halvek/dns_enum.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halvek/tests/dns_wire.h"

namespace halvek {
namespace {

TEST(Enum, QueryNameOfANumber) {
  struct Case {
    const char* number;
    const char* domain;
    const char* name;  // null: refused
  };
  const Case cases[] = {
      {"+49 (30) 1234-5", "", "5.4.3.2.1.0.3.9.4.e164.arpa"},
      {"  +1.555/123!4\t", "", "4.3.2.1.5.5.5.1.e164.arpa"},
      {"4930", "e164.example.test", "0.3.9.4.e164.example.test"},
      {"4930", ".e164.example.test", "0.3.9.4.e164.example.test"},
      {"7", "", "7.e164.arpa"},
      {"", "", nullptr},
      {"+ ( ) -", "", nullptr},
      {"+49 30 CALL-ME", "", nullptr},
      {"+4930;1", "", nullptr},
      {"123456789012345678901234567890123", "", nullptr},  // 33 digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    const std::optional<std::string> name = enumDomainOf(c.number, c.domain);
    if (c.name == nullptr) {
      EXPECT_FALSE(name.has_value());
      EXPECT_FALSE(enumAus(c.number).has_value());
    } else {
      ASSERT_TRUE(name.has_value());
      EXPECT_EQ(*name, c.name);
    }
  }
  EXPECT_EQ(enumAus("+49 (30) 1234-5"), "+493012345");
}

TEST(Enum, RegexpsAppliedToTheNumber) {
  struct Case {
    const char* regexp;
    const char* result;  // null: refused
  };
  const std::string aus = "+4930123";
  const Case cases[] = {
      {"!^.*$!sip:1234!", "sip:1234"},
      {"!^.*$!sip:info@example.test!", "sip:info@example.test"},
      {"!^\\+49(.*)$!sip:\\1@example.test!", "sip:30123@example.test"},
      {"!^\\+(49)(30)(.*)$!tel:+\\1-\\2-\\3!", "tel:+49-30-123"},
      {"/^\\+49/sip:0/", "sip:030123"},               // only the match is replaced
      {"#4930#x\\#y#", "+x#y123"},                   // an escaped delimiter in the replacement
      {"!^\\+49(3[0-9]{1})!sip:\\1\\\\!", "sip:30\\123"},
      {"!^\\+49!sip:!i", "sip:30123"},
      {"!^\\+44.*$!sip:uk!", nullptr},               // no match
      {"!^.*$!sip:\\2!", nullptr},                   // a group the pattern lacks
      {"!^(x)?.*$!sip:\\1!", nullptr},               // a group that took no part
      {"!^.*$!sip:1234", nullptr},                   // no closing delimiter
      {"!^.*$!sip:1234!x", nullptr},                 // a flag other than i
      {"1^.*$1sip:1234!", nullptr},                  // a digit as delimiter
      {"i^.*$isip:1234i", nullptr},
      {"\\^.*$\\sip:1234\\", nullptr},
      {"!!sip:1234!", nullptr},                      // an empty pattern
      {"!^(.*)\\1$!sip:x!", nullptr},                // a back-reference in the pattern
      {"!^((a{20}){20}){20}!x!", nullptr},           // intervals multiplying the pattern
      {"!^a{21}!x!", nullptr},
      {"!^.+++++++++*$!x!", nullptr},                // quantifiers on quantifiers
      {"!^(.+)+$!x!", nullptr},                      // ... and on a group holding one
      {"!^((.)*)*$!x!", nullptr},
      {"!^.?.?.?.?.?.?.?.?.?$!x!", nullptr},        // too many of them
      {"!^[+*]+([0-9]{7})$!x:\\1!", "x:4930123"},    // inside brackets + and * are no operators
      {"!^[]+]+(.*)$!x:\\1!", "x:4930123"},
      {"!^[^a]+(3[0-9]*)$!x:\\1!", "x:3"},           // the earlier part takes the most
      {"!^(.*$!sip:x!", nullptr},                    // does not compile
      {"", nullptr},
      {"!", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regexp);
    const std::optional<std::string> result = applyNaptrRegexp(c.regexp, aus);
    if (c.result == nullptr) {
      EXPECT_FALSE(result.has_value()) << *result;
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, c.result);
    }
  }
  // Many group references cannot blow the result up without bound.
  std::string many = "!^(.*)$!";
  for (int i = 0; i < 100; ++i) many += "\\1";
  many += "!";
  EXPECT_FALSE(applyNaptrRegexp(many, "+" + std::string(32, '9')).has_value());
  EXPECT_TRUE(applyNaptrRegexp(many, "+49").has_value());
}

struct Naptr {
  unsigned order;
  unsigned preference;
  const char* service;
  const char* regexp;
};

dns::Message answerOf(const std::vector<Naptr>& records) {
  Wire w;
  w.u16(7).u16(0x8180).u16(1).u16(static_cast<unsigned>(records.size())).u16(1).u16(0);
  w.name("3.2.1.0.3.9.4.e164.arpa").u16(35).u16(1);
  for (const Naptr& r : records) {
    w.pointer(12).u16(35).u16(1).u32(60);
    const size_t at = w.size();
    w.u16(0).u16(r.order).u16(r.preference).label("u").label(r.service).label(r.regexp).u8(0);
    w.patch16(at, static_cast<unsigned>(w.size() - at - 2));
  }
  // An SOA in the authority section is not an entry.
  w.pointer(12).u16(6).u16(1).u32(60).u16(22).u8(0).u8(0).u32(1).u32(2).u32(3).u32(4).u32(5);
  return *dns::parseMessage(w.data(), w.size());
}

std::vector<std::string> numbers(const std::vector<EnumEntry>& entries) {
  std::vector<std::string> out;
  for (const EnumEntry& e : entries) out.push_back(e.number);
  return out;
}

TEST(Enum, ServicesKeptInOrderOfOrderThenPreference) {
  const dns::Message answer = answerOf({
      {100, 20, "E2U+sip", "!^.*$!sip:b@example.test!"},
      {100, 10, "E2U+sips", "!^.*$!sips:a@example.test!"},
      {50, 90, "e2u+tel", "!^.*$!tel:+4930123!"},
      {100, 10, "E2U+mailto", "!^.*$!mailto:c@example.test!"},
      {100, 30, "E2U+sip", "!^.*$!sip:d@example.test;transport=tcp!"},  // cannot be handed out
      {100, 40, "E2U+sip", "!^\\+44!sip:uk!"},                         // does not match
      {100, 50, "E2U+sip", "!^.*$!no-scheme!"},
      {200, 10, "E2U+sip", "!^.*$!sip:1234!"},
  });
  EXPECT_EQ(numbers(enumEntries(answer, "+4930123", true)),
            (std::vector<std::string>{"+4930123", "a@example.test", "b@example.test", "1234"}));
  EXPECT_EQ(numbers(enumEntries(answer, "+4930123", false)),
            (std::vector<std::string>{"+4930123", "b@example.test", "1234"}));
  const std::vector<EnumEntry> entries = enumEntries(answer, "+4930123", true);
  EXPECT_EQ(entries[0].order, 50);
  EXPECT_EQ(entries[0].priority, 90);
  EXPECT_EQ(entries[0].flags, "u");
  EXPECT_EQ(entries[0].service, "e2u+tel");
}

TEST(Enum, PremiumPrefixesRightAfterTheCountryCodeAreDropped) {
  struct Case {
    const char* prefixes;
    std::vector<std::string> in;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"190;900;",
       {"+49190123456", "+49301900", "0190123", "+3531900123", "+4990012", "+1900555"},
       {"+49301900", "0190123", "+1900555"}},
      // Every match goes, also when a kept entry lies between them.
      {"190;900;", {"+49301", "+49190", "+49302", "+49900", "+49303", "+49190"}, {"+49301", "+49302", "+49303"}},
      {";;137;", {"+49137", "+49190"}, {"+49190"}},
      {"", {"+49190"}, {"+49190"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefixes);
    std::vector<EnumEntry> entries;
    for (const std::string& n : c.in) entries.push_back(EnumEntry{0, 0, "u", "E2U+sip", n});
    filterPremiumNumbers(entries, c.prefixes);
    EXPECT_EQ(numbers(entries), c.kept);
  }
}

}  // namespace
}  // namespace halvek
