// Feeds arbitrary bytes to the DNS message reader as an answer, writes its
// record text and runs ENUM over its NAPTR records (their regular
// expressions included), checking that the text stays framed and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "halvek/dns_enum.h"
#include "halvek/dns_message.h"

using namespace halvek;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t at = 0; at < size && at < 64; ++at) {
    size_t pos = at;
    std::string name;
    if (dns::readName(data, size, pos, name)) {
      check(pos > at && pos <= size);
      check(name.find(';') == std::string::npos);
    }
  }
  const std::optional<dns::Message> m = dns::parseMessage(data, size);
  if (!m) return 0;
  check(m->records.size() == static_cast<size_t>(m->ancount) + m->nscount + m->arcount);
  for (size_t limit : {size_t{0}, size_t{64}, size_t{4095}}) {
    const std::string text = dns::responseText(*m, limit);
    check(text.size() <= limit);
    // Every pair is key=value: a value never carries the separator.
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find(';', start);
      check(end != std::string::npos);
      check(text.find('=', start) < end);
      start = end + 1;
    }
  }
  for (const dns::Record& r : m->records) {
    if (!r.known) check(r.fields.empty());
  }
  for (bool sips : {false, true}) {
    for (const EnumEntry& e : enumEntries(*m, "+4930123456", sips)) {
      check(!e.number.empty() && e.number.size() <= 1024);
      check(e.number.find(';') == std::string::npos);
    }
  }
  return 0;
}
