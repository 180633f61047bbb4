/*
 * Turns a telephone number into a ranked list of addresses through DNS. lookupEnum is the path
 * through it: the number's digits, checked by digitsOf, give both the reversed domain to query and
 * the "+" string that the records' expressions are applied to. The usable NAPTR records of the
 * reply become entries, which are sorted, filtered on request and joined up to a limit.
 * Expressions come from the network, so patternOf vets them before regcomp sees them. No state is
 * kept between calls, and input that cannot be used ends in nullopt or a dropped record.
 */
#include "halvek/dns_enum.h"

#include <regex.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "halvek/dns_client.h"
#include "shared/traces.h"

namespace halvek {

namespace {

constexpr size_t kMaxDigits = 32;
constexpr size_t kMaxResult = 1024;
// The ";" after each number counts towards this too.
constexpr size_t kMaxJoined = 2047;
// Bounds on a pattern from the network: regcomp and regexec grow with them.
constexpr int kMaxQuantifiers = 8;
// A replacement names groups by one digit, \1 to \9, and these with the whole match fill the ten
// slots that applyNaptrRegexp hands to regexec.
constexpr int kMaxGroups = 9;
constexpr long kMaxIntervalCount = 20;

// The digits of the number, without the characters people write between
// them.
std::optional<std::string> digitsOf(const std::string& number) {
  std::string digits;
  for (char c : number) {
    if (std::strchr(" \t\r\n+.()/-!", c) != nullptr) continue;
    // Any other character refuses the whole number instead of being dropped, so a name such as
    // "bob12" is not looked up as 12.
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
  return digits;
}

// Up to the next delimiter not escaped by a backslash; false without one.
bool takeUntil(const std::string& text, size_t& at, char delim, std::string& part) {
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == delim) {
      ++at;
      return true;
    }
    part += c;
    // The backslash and the character after it are taken as a pair, both kept: with "!" as
    // delimiter, "a\!b!" ends at the last "!" and part is "a\!b". patternOf and the replacement
    // loop of applyNaptrRegexp resolve the pair later.
    if (c == '\\' && at + 1 < text.size()) part += text[++at];
  }
  return false;
}

// The pattern as regcomp takes it: an escaped delimiter stands for itself.
// What makes matching slow is refused: back-references (an ERE has none),
// a quantifier on a quantifier or on a group holding one, more than a few
// quantifiers or groups, large counts.
std::optional<std::string> patternOf(const std::string& ere, char delim) {
  std::string out;
  int quantifiers = 0;
  int groups = 0;
  std::vector<bool> open;    // per open group: whether it holds a quantifier
  bool afterQuantifier = false;
  bool afterQuantifiedGroup = false;
  for (size_t i = 0; i < ere.size(); ++i) {
    const char c = ere[i];
    bool quantifier = false;
    bool closedQuantified = false;
    if (c == '\\' && i + 1 < ere.size()) {
      const char next = ere[++i];
      if (next >= '0' && next <= '9') return std::nullopt;
      // The backslash goes only when the delimiter is an ordinary character. With "|" as
      // delimiter, "\|" keeps it, or the literal bar would turn into an alternation.
      if (next == delim && std::strchr(".[]()*+?{}|^$", delim) == nullptr) {
        out += next;
      } else {
        out += c;
        out += next;
      }
    } else if (c == '[') {
      // A bracket expression: its characters are no operators.
      size_t j = i + 1;
      if (j < ere.size() && ere[j] == '^') ++j;
      // A "]" that comes first, also after "^", is a member of the set and does not close it, as
      // in "[]a]" or "[^]a]".
      if (j < ere.size() && ere[j] == ']') ++j;
      while (j < ere.size() && ere[j] != ']') ++j;
      if (j == ere.size()) return std::nullopt;
      out.append(ere, i, j - i + 1);
      i = j;
    } else if (c == '(') {
      if (++groups > kMaxGroups) return std::nullopt;
      open.push_back(false);
      out += c;
    } else if (c == ')') {
      if (open.empty()) return std::nullopt;
      closedQuantified = open.back();
      open.pop_back();
      // A group that held a quantifier passes the mark to the group around it. In "((a+)b)*"
      // closing the inner group marks the outer one, so the star after the outer group is refused.
      if (closedQuantified && !open.empty()) open.back() = true;
      out += c;
    } else if (c == '*' || c == '+' || c == '?' || c == '{') {
      if (afterQuantifier || afterQuantifiedGroup || ++quantifiers > kMaxQuantifiers) return std::nullopt;
      quantifier = true;
      if (!open.empty()) open.back() = true;
      if (c == '{') {
        const size_t close = ere.find('}', i);
        if (close == std::string::npos) return std::nullopt;
        long count = 0;
        for (size_t j = i + 1; j < close; ++j) {
          if (ere[j] == ',') {
            // Each side of the comma is counted by itself: "{2,20}" passes with 2 and 20, "{2,21}"
            // is refused.
            count = 0;
          } else if (ere[j] >= '0' && ere[j] <= '9') {
            count = count * 10 + (ere[j] - '0');
            if (count > kMaxIntervalCount) return std::nullopt;
          } else {
            return std::nullopt;
          }
        }
        out.append(ere, i, close - i + 1);
        i = close;
      } else {
        out += c;
      }
    } else {
      out += c;
    }
    // Both flags describe only the item just read. In "(a*)b*" the plain "b" clears them, so the
    // second star is accepted.
    afterQuantifier = quantifier;
    afterQuantifiedGroup = closedQuantified;
  }
  return out;
}

// Owns one compiled expression. Copying is barred because two owners would both call regfree on
// the same memory.
class Regex {
 public:
  Regex(const std::string& pattern, int flags) : m_ok(::regcomp(&m_re, pattern.c_str(), flags) == 0) {}
  ~Regex() {
    if (m_ok) ::regfree(&m_re);
  }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  bool ok() const { return m_ok; }
  const regex_t* get() const { return &m_re; }

 private:
  // Must stay declared before m_ok: members are initialised in this order, and regcomp, run while
  // m_ok is set, fills m_re. The other way round, the braces would clear the compiled result.
  regex_t m_re{};
  bool m_ok;
};

}  // namespace

std::optional<std::string> enumAus(const std::string& number) {
  const std::optional<std::string> digits = digitsOf(number);
  if (!digits) return std::nullopt;
  return "+" + *digits;
}

std::optional<std::string> enumDomainOf(const std::string& number, const std::string& enumDomain) {
  const std::optional<std::string> digits = digitsOf(number);
  if (!digits) return std::nullopt;
  std::string name;
  for (auto it = digits->rbegin(); it != digits->rend(); ++it) {
    if (!name.empty()) name += '.';
    name += *it;
  }
  const std::string domain = enumDomain.empty() ? kDefaultEnumDomain : enumDomain;
  // domain is not empty here, since the default stood in for an empty one, so front() is valid. A
  // domain given with a leading dot does not get a second one.
  if (domain.front() != '.') name += '.';
  return name + domain;
}

std::optional<std::string> applyNaptrRegexp(const std::string& regexp, const std::string& aus) {
  // delim-char: neither a digit, nor the flag "i", nor a backslash.
  if (regexp.size() < 3) return std::nullopt;
  const char delim = regexp[0];
  if ((delim >= '0' && delim <= '9') || delim == 'i' || delim == '\\' || delim == '\0') return std::nullopt;
  size_t at = 1;
  std::string ere, repl;
  if (!takeUntil(regexp, at, delim, ere) || !takeUntil(regexp, at, delim, repl)) return std::nullopt;
  // What follows the third delimiter; anything but nothing or a single "i" makes the field
  // malformed.
  const std::string flags = regexp.substr(at);
  if (!flags.empty() && flags != "i") return std::nullopt;
  const std::optional<std::string> pattern = patternOf(ere, delim);
  if (!pattern || pattern->empty()) return std::nullopt;

  Regex re(*pattern, REG_EXTENDED | (flags == "i" ? REG_ICASE : 0));
  if (!re.ok()) return std::nullopt;
  regmatch_t match[10];
  if (::regexec(re.get(), aus.c_str(), 10, match, 0) != 0) return std::nullopt;

  // This is a substitution, not an extraction: text before the match is kept here and text after
  // it is added at the end, so a pattern without anchors leaves the rest of the number in the
  // result.
  std::string result = aus.substr(0, static_cast<size_t>(match[0].rm_so));
  for (size_t i = 0; i < repl.size(); ++i) {
    if (repl[i] != '\\' || i + 1 == repl.size()) {
      result += repl[i];
    } else if (const char next = repl[++i]; next >= '1' && next <= '9') {
      const regmatch_t& m = match[next - '0'];
      // A group the pattern lacks or that did not take part is an error.
      if (static_cast<size_t>(next - '0') > re.get()->re_nsub || m.rm_so < 0) return std::nullopt;
      result.append(aus, static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
    } else {
      // Any other escaped character stands for itself, which is how an escaped delimiter loses its
      // backslash.
      result += next;
    }
    // Checked at every step because each reference may copy the whole number again; the result
    // overshoots by one piece at most before it is refused.
    if (result.size() > kMaxResult) return std::nullopt;
  }
  result += aus.substr(static_cast<size_t>(match[0].rm_eo));
  if (result.size() > kMaxResult) return std::nullopt;
  return result;
}

std::vector<EnumEntry> enumEntries(const dns::Message& answer, const std::string& aus, bool sipsAllowed) {
  CTraces scope("enumEntries()");
  std::vector<EnumEntry> entries;
  for (const dns::Record& r : answer.records) {
    // A known NAPTR record has all six fields of its type, which makes the fixed indexes below
    // valid.
    if (r.section != dns::Section::Answer || r.type != dns::kTypeNAPTR || !r.known) continue;
    EnumEntry e;
    e.order = static_cast<int>(r.fields[0].number);
    e.priority = static_cast<int>(r.fields[1].number);
    e.flags = r.fields[2].text;
    e.service = r.fields[3].text;
    const std::optional<std::string> uri = applyNaptrRegexp(r.fields[4].text, aus);
    const size_t colon = uri ? uri->find(':') : std::string::npos;
    if (colon != std::string::npos) e.number = uri->substr(colon + 1);
    const auto is = [&](const char* service) { return ::strcasecmp(e.service.c_str(), service) == 0; };
    const bool wanted = is("E2U+sip") || is("E2U+tel") || (sipsAllowed && is("E2U+sips"));
    // The numbers are handed out ";" separated: one holding a ";" (URI
    // parameters) cannot be.
    const bool usable = !e.number.empty() && e.number.find(';') == std::string::npos;
    scope.trace("New record: order: '%d', prio: '%d', service: '%s', number: '%s'%s", e.order, e.priority,
                e.service.c_str(), e.number.c_str(), wanted && usable ? "" : " (dropped)");
    if (wanted && usable) entries.push_back(std::move(e));
  }
  // Stable, so records equal in order and priority stay as the server listed them.
  std::stable_sort(entries.begin(), entries.end(), [](const EnumEntry& a, const EnumEntry& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.priority < b.priority;
  });
  return entries;
}

void filterPremiumNumbers(std::vector<EnumEntry>& entries, const std::string& prefixes) {
  CTraces scope("filterPremiumNumbers()");
  size_t start = 0;
  while (start < prefixes.size()) {
    size_t end = prefixes.find(';', start);
    if (end == std::string::npos) end = prefixes.size();
    const std::string prefix = prefixes.substr(start, end - start);
    start = end + 1;
    if (prefix.empty()) continue;
    std::erase_if(entries, [&](const EnumEntry& e) {
      if (e.number.empty() || e.number[0] != '+') return false;
      const size_t at = e.number.find(prefix);
      // Position 0 is the "+", so 3 follows a two digit country code and 4 a three digit one:
      // "190" is at 3 in "+49190123" and at 4 in "+353190123", and both are dropped.
      if (at != 3 && at != 4) return false;
      scope.trace("found '%s' at pos: '%zu' of '%s'", prefix.c_str(), at, e.number.c_str());
      return true;
    });
  }
}

std::optional<std::string> lookupEnum(const std::string& number, const std::string& enumDomain, bool filter,
                                      const std::string& prefixes, bool sipsAllowed, int timeoutMs) {
  const std::optional<std::string> name = enumDomainOf(number, enumDomain);
  const std::optional<std::string> aus = enumAus(number);
  if (!name || !aus) return std::nullopt;
  const DnsAnswer answer = queryDns(*name, dns::kTypeNAPTR, std::string(), timeoutMs);
  if (!answer.ok()) return std::nullopt;
  std::vector<EnumEntry> entries = enumEntries(*answer.message, *aus, sipsAllowed);
  // An empty list means the default prefixes, not that nothing is filtered; only filter turns the
  // step off.
  if (filter) filterPremiumNumbers(entries, prefixes.empty() ? kDefaultEnumPrefixes : prefixes);
  std::string joined;
  for (const EnumEntry& e : entries) {
    // Stops at the first number that does not fit instead of trying shorter ones after it, so the
    // result is an unbroken run of the best ranked entries.
    if (joined.size() + e.number.size() + 1 > kMaxJoined) break;
    joined += e.number + ";";
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace halvek
