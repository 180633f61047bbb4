// The DNS client for other programs: record and SRV lookups as text, and
// ENUM. Each runs on its caller's thread and ends by its deadline.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "halvek/dns_client.h"
#include "halvek/dns_enum.h"
#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "shared/traces.h"

namespace {

// What one export may wait on the network in all.
constexpr int kExportTimeoutMs = 5000;
constexpr size_t kNameLimit = 255;
constexpr size_t kPrefixLimit = 511;
// Leaves room for the terminator in a buffer of 2048 bytes.
constexpr size_t kSrvJoinedLimit = 2047;

// Copies text with its terminator when it fits; the output stays untouched
// otherwise.
bool copyOut(const std::string& text, char* output, uint32_t outputSize) {
  // Equal sizes fail too, because the terminator needs one more byte: 10 characters need an
  // outputSize of 11.
  if (output == nullptr || text.size() >= outputSize) return false;
  std::memcpy(output, text.c_str(), text.size() + 1);
  return true;
}

// The common body of both ENUM exports. False stands alike for bad arguments, a lookup without a
// result and an output that is too small, so a caller cannot tell them apart.
bool enumExport(const char* number, const char* enumDomain, bool filter, const char* prefixes, bool sipsAllowed,
                char* output, uint32_t outputSize) {
  try {
    // Tested first, so a call that could not deliver anything does not wait for the network.
    if (number == nullptr || output == nullptr || outputSize == 0) return false;
    const std::optional<std::string> joined =
        halvek::lookupEnum(halvek::boundedText(number, kNameLimit), halvek::boundedText(enumDomain, kNameLimit),
                           filter, halvek::boundedText(prefixes, kPrefixLimit), sipsAllowed, kExportTimeoutMs);
    return joined && copyOut(*joined, output, outputSize);
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" {

// The record text is limited to 4095 characters by dnsRecordText's default, so an output of 4096
// bytes holds any result. A smaller one may fail after the lookup has already succeeded.
bool sipGetDNSRecord(const char* server, const char* domain, QUERYTYPE type, char* output, uint32_t outputSize) {
  halvek::CTraces scope("sipGetDNSRecord()");
  try {
    if (domain == nullptr || *domain == '\0' || output == nullptr) return false;
    std::string name = halvek::boundedText(domain, kNameLimit);
    // DNS names compare without regard to case, so this does not change what is found. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::optional<std::string> text = halvek::dnsRecordText(
        name, static_cast<uint16_t>(type), halvek::boundedText(server, kNameLimit), kExportTimeoutMs);
    return text && copyOut(*text, output, outputSize);
  } catch (...) {
    return false;
  }
}

// Asks for three services in turn and joins their answers in that order. Each answer begins with
// its own "domain=" pair, which shows where one ends and the next begins.
bool sipGetSRVRecord(const char* server, const char* domain, char* output, uint32_t outputSize) {
  halvek::CTraces scope("sipGetSRVRecord()");
  try {
    if (domain == nullptr || *domain == '\0' || output == nullptr) return false;
    std::string name = halvek::boundedText(domain, kNameLimit);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string serverText = halvek::boundedText(server, kNameLimit);
    // One fixed point in time for all three queries: if the first takes 4200 ms, about 800 ms are
    // left for the other two together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExportTimeoutMs);
    std::string joined;
    bool any = false;
    for (const char* service : {"_sip._udp.", "_sip._tcp.", "_sips._tcp."}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Once the deadline has passed the difference is negative, so it is raised to 0. 33 is the
      // SRV record type.
      const std::optional<std::string> text =
          halvek::dnsRecordText(service + name, 33, serverText, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      // A service without an answer is normal and does not end the search; one answered service is
      // enough.
      if (!text) continue;
      any = true;
      // Whole answers only.
      if (joined.size() + text->size() <= kSrvJoinedLimit) joined += *text;
    }
    return any && copyOut(joined, output, outputSize);
  } catch (...) {
    return false;
  }
}

bool sipLookupEnum(const char* number, const char* enumDomain, bool filter, const char* prefixes, char* output,
                   uint32_t outputSize) {
  halvek::CTraces scope("sipLookupEnum()");
  return enumExport(number, enumDomain, filter, prefixes, true, output, outputSize);
}

bool sipLookupEnumSIPS(const char* number, const char* enumDomain, bool filter, const char* prefixes, char* output,
                       uint32_t outputSize) {
  halvek::CTraces scope("sipLookupEnumSIPS()");
  return enumExport(number, enumDomain, filter, prefixes, false, output, outputSize);
}

}  // extern "C"
