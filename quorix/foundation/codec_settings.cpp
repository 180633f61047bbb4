#include "quorix/foundation/codec_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"

namespace quorix::foundation {

namespace {

struct CodecRow {
  int number;
  const char* name;
};
// Ascending: the enabled set is read in this order. A number that came later
// (G.722, G.722.1, G.728) is off unless the store switches it on, so a set
// saved before it existed keeps meaning what it did.
constexpr CodecRow kCodecs[] = {{1000, "G711a"},   {1010, "G722"},    {1011, "G722.1"},  {1012, "G723"},
                                {1020, "G726.40"}, {1021, "G726.32"}, {1022, "G726.24"}, {1023, "G726.16"},
                                {1030, "GSM"},     {1040, "iLBC"},    {1050, "Speex"},   {1060, "PCM"},
                                {1070, "G711u"},   {1080, "G729a"},   {1081, "G728"}};

bool parseDecimal(const std::string& token, long long& value) {
  const char* first = token.data() + (!token.empty() && token[0] == '+' ? 1 : 0);
  const char* last = token.data() + token.size();
  if (first != token.data() && first != last && *first == '-') return false;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  return ec == std::errc() && ptr == last;
}

}  // namespace

const char* const kBroadbandCodecRanking = "1000 1070 1060 1020 1021 1030 1022 1023 1050 1080 1012 1040";
const char* const kNarrowbandCodecRanking = "1040 1080 1012 1050 1022 1023 1030 1021 1020 1000 1070 1060";

std::string CodecName(int index) {
  for (const CodecRow& row : kCodecs)
    if (row.number == index + 1000) return row.name;
  return std::string();
}

std::vector<int> TCodecSettings::EnabledCodecs() {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!m_loaded) {
    TStoreKeyGuard keep(m_store);
    if (m_store.OpenKey("\\System\\Codecs\\", false)) {
      for (const CodecRow& row : kCodecs)
        if (m_store.ReadBool(std::to_string(row.number), false)) m_enabled.push_back(row.number);
      m_loaded = true;
    }
  }
  return m_enabled;
}

std::string TCodecSettings::FilterCodecRanking(const std::string& ranking) {
  const std::vector<int> enabled = EnabledCodecs();
  std::vector<std::string> kept;
  std::vector<int> seen;
  for (const std::string& token : SplitText(ranking, ' ')) {
    long long value = 0;
    if (!parseDecimal(token, value)) {
      ProgramLog().Log(TLogSystem::kWarning, "Codecs", "Codec ranking: \"" + token + "\" is no codec number, skipped");
      continue;
    }
    const long long number = value < 0 ? -value : value;
    if (std::find(enabled.begin(), enabled.end(), number) == enabled.end()) continue;
    kept.push_back(token);
    seen.push_back(int(number));
  }
  for (int number : enabled)
    if (std::find(seen.begin(), seen.end(), number) == seen.end()) kept.push_back(std::to_string(number));
  std::string out;
  for (const std::string& t : kept) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string TCodecSettings::DefaultCodecRanking(bool broadband) {
  return FilterCodecRanking(broadband ? kBroadbandCodecRanking : kNarrowbandCodecRanking);
}

}  // namespace quorix::foundation
