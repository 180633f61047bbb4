#pragma once
// The program's codec numbers (1000 plus the media library's codec id), the
// two default rankings and the filter that turns a ranking into one of the
// codecs the settings enable.
#include <mutex>
#include <string>
#include <vector>

#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

// The name of number 1000 + index; empty for numbers not in the table.
std::string CodecName(int index);
extern const char* const kBroadbandCodecRanking;
extern const char* const kNarrowbandCodecRanking;

class TCodecSettings {
 public:
  explicit TCodecSettings(TMyRegistry& store) : m_store(store) {}

  // Tokens whose number is enabled, in the ranking's order and as written (a
  // switched-off codec stays negative), then every enabled number the ranking
  // lacks, ascending. A token that is no decimal number is skipped and logged.
  std::string FilterCodecRanking(const std::string& ranking);
  std::string DefaultCodecRanking(bool broadband);
  // The enabled set: read from \System\Codecs\ at the first filtering at
  // which that key exists, then kept for the rest of the run.
  std::vector<int> EnabledCodecs();

 private:
  TMyRegistry& m_store;
  std::mutex m_mutex;
  bool m_loaded = false;
  std::vector<int> m_enabled;
};

}  // namespace quorix::foundation
