#pragma once
// Turns tracing on into a private folder for the life of the object, so a
// test can read back exactly what the library traced.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "shared/traces.h"

namespace sondel::testing {

class TraceCapture {
 public:
  TraceCapture() {
    char pattern[] = "/tmp/sondel-dsp-traces-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir != nullptr) m_dir = dir;
    std::ofstream(m_dir + "/enabletraces.txt") << "on\n";
    traces::resetForTests(m_dir + "/host");
  }
  ~TraceCapture() {
    traces::resetForTests();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The records' texts, without the head (counter, thread and time).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    std::ifstream in(traces::filePath());
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() >= kHead) out.push_back(line.substr(kHead));
    }
    return out;
  }
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& t : texts()) n += t == text ? 1 : 0;
    return n;
  }

 private:
  static constexpr size_t kHead = 24;  // "00000 0000abcd 12:34:56 "
  std::string m_dir = "/tmp/sondel-dsp-traces-missing";
};

}  // namespace sondel::testing
