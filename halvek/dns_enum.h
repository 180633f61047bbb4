#pragma once
// ENUM (RFC 6116): a telephone number's SIP and telephone addresses from the
// NAPTR records under e164.arpa, each record's regular expression applied
// to the number as RFC 3402 says, optionally without premium-rate numbers.
#include <optional>
#include <string>
#include <vector>

#include "halvek/dns_message.h"

namespace halvek {

inline constexpr const char* kDefaultEnumDomain = "e164.arpa";
inline constexpr const char* kDefaultEnumPrefixes = "190;900;";

struct EnumEntry {
  int order = 0;
  int priority = 0;
  std::string flags;
  std::string service;
  std::string number;  // the address after its scheme: "1234@example.com", "+4930123"
};

// The number's digits without blanks and "+.()/-!", reversed, a dot after
// each, then the ENUM domain (default e164.arpa): "+49 (30) 1234-5" gives
// "5.4.3.2.1.0.3.9.4.e164.arpa". nullopt for anything but 1 to 32 digits.
std::optional<std::string> enumDomainOf(const std::string& number, const std::string& enumDomain);

// The application unique string of the number: "+" and its digits.
std::optional<std::string> enumAus(const std::string& number);

// Applies a NAPTR regexp field ("!^.*$!sip:1234@example.com!") to aus:
// nullopt when it is malformed, does not match, or is beyond the bounds
// that keep a hostile one cheap.
std::optional<std::string> applyNaptrRegexp(const std::string& regexp, const std::string& aus);

// The answer's NAPTR records with the services kept (E2U+sip and E2U+tel,
// E2U+sips too when sipsAllowed), ordered by order, then priority.
std::vector<EnumEntry> enumEntries(const dns::Message& answer, const std::string& aus, bool sipsAllowed);

// Drops the "+" numbers in which a prefix of the ";" separated list first
// occurs right after a two or three digit country code.
void filterPremiumNumbers(std::vector<EnumEntry>& entries, const std::string& prefixes);

// The whole lookup: the kept numbers, each followed by ";", at most 2047
// characters; nullopt when none was found.
std::optional<std::string> lookupEnum(const std::string& number, const std::string& enumDomain, bool filter,
                                      const std::string& prefixes, bool sipsAllowed, int timeoutMs);

}  // namespace halvek
