#pragma once
// Turns tracing on into a private temporary folder for the life of the
// object, and reads back what was written.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "shared/traces.h"

namespace QX_SHARED_NS::testing {

class TraceCapture {
 public:
  TraceCapture() {
    char pattern[] = "/tmp/qx-traces-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) m_dir = pattern;
    std::ofstream(m_dir + "/enabletraces.txt") << "on\n";
    traces::resetForTests(m_dir + "/module.so");
  }
  ~TraceCapture() {
    traces::resetForTests();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // The whole file.
  std::string text() const {
    std::ifstream in(traces::filePath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(traces::filePath());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The records' texts, without the head (counter, thread and time).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.size() >= kHead) out.push_back(line.substr(kHead));
    }
    return out;
  }
  // From the first record whose text is text (at any nesting depth) on,
  // the records its thread wrote, without their nesting: the depth is
  // shared by all threads, so another thread's scope would show in it.
  std::vector<std::string> sameThreadAs(const std::string& text) const {
    std::vector<std::string> out;
    std::string thread;
    for (const std::string& line : lines()) {
      if (line.size() < kHead) continue;
      std::string t = line.substr(kHead);
      while (t.rfind("| ", 0) == 0) t.erase(0, 2);
      const std::string id = line.substr(6, 8);
      if (thread.empty() && t == text) thread = id;
      if (!thread.empty() && id == thread) out.push_back(t);
    }
    return out;
  }
  // Records whose text equals text.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& t : texts()) n += t == text ? 1 : 0;
    return n;
  }
  // Records whose text equals text at any nesting depth ("| " per level).
  int countNested(const std::string& text) const {
    int n = 0;
    for (std::string t : texts()) {
      while (t.rfind("| ", 0) == 0) t.erase(0, 2);
      n += t == text ? 1 : 0;
    }
    return n;
  }

 private:
  static constexpr size_t kHead = 24;  // "00000 0000abcd 12:34:56 "
  std::string m_dir = "/tmp/qx-traces-missing";
};

}  // namespace QX_SHARED_NS::testing
