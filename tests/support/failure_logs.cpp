#include "tests/support/failure_logs.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

namespace qxtest::failure_logs {

namespace {

struct Entry {
  size_t id = 0;
  std::string name;
  std::string path;
  std::function<std::string()> read;  // instead of the file, when set
  bool live = true;
  bool kept = false;
  std::string end;  // kept when it ended in a failing test
};

struct Registry {
  std::mutex lock;
  std::vector<Entry> entries;
  size_t next = 1;
  bool (*failing)() = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static fixture
  return *r;
}

size_t lineCount() {
  const char* v = std::getenv("QX_FAILURE_LOG_LINES");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? size_t(n) : 150;
}

std::string readFile(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = bool(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

void setFailureCheck(bool (*failing)()) {
  std::lock_guard<std::mutex> hold(registry().lock);
  registry().failing = failing;
}

bool testFailing() {
  bool (*failing)() = nullptr;
  {
    std::lock_guard<std::mutex> hold(registry().lock);
    failing = registry().failing;
  }
  return failing != nullptr && failing();
}

size_t watch(const std::string& name, const std::string& path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  // No runner to print them: nothing piles up.
  if (r.failing == nullptr) return 0;
  Entry e;
  e.id = r.next++;
  e.name = name;
  e.path = path;
  r.entries.push_back(std::move(e));
  return r.entries.back().id;
}

size_t watchText(const std::string& name, std::function<std::string()> read) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.failing == nullptr) return 0;
  Entry e;
  e.id = r.next++;
  e.name = name;
  e.path = "in this process";
  e.read = std::move(read);
  r.entries.push_back(std::move(e));
  return r.entries.back().id;
}

void ended(size_t id) {
  if (id == 0) return;
  const bool failing = testFailing();
  Registry& r = registry();
  std::string path;
  std::function<std::string()> read;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    for (Entry& e : r.entries)
      if (e.id == id) {
        path = e.path;
        read = e.read;
      }
  }
  std::string end;
  if (failing) {
    bool found = true;
    end = read ? read() : readFile(path, &found);
    end = found ? lastLines(end, lineCount()) : "(no file " + path + ")\n";
  }
  std::lock_guard<std::mutex> hold(r.lock);
  for (Entry& e : r.entries) {
    if (e.id != id) continue;
    e.live = false;
    e.kept = failing;
    e.end = std::move(end);
  }
}

std::string lastLines(const std::string& text, size_t lines) {
  constexpr size_t kWidth = 600;
  size_t start = text.size();
  size_t seen = 0;
  // A text that ends without a newline still counts its last line.
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  while (at > 0 && seen < lines) {
    const size_t nl = text.rfind('\n', at - 1);
    start = nl == std::string::npos ? 0 : nl + 1;
    ++seen;
    if (nl == std::string::npos) break;
    at = nl;
  }
  if (text.empty()) return "(empty)\n";
  std::string out;
  if (start > 0) out += "[... " + std::to_string(start) + " bytes before]\n";
  std::istringstream in(text.substr(start));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kWidth) line = line.substr(0, kWidth) + " [... " + std::to_string(line.size() - kWidth) + " more]";
    out += line + "\n";
  }
  return out;
}

void print(std::ostream& out) {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> hold(registry().lock);
    entries = registry().entries;
  }
  const size_t n = lineCount();
  for (const Entry& e : entries) {
    std::string end = e.end;
    if (e.live) {
      bool found = true;
      end = e.read ? e.read() : readFile(e.path, &found);
      end = found ? lastLines(end, n) : "(no file " + e.path + ")\n";
    } else if (!e.kept) {
      continue;
    }
    out << "--- the end of " << e.name << " (" << e.path << (e.live ? ", still running" : "") << ") ---\n" << end;
  }
  out.flush();
}

void resetEnded() {
  std::lock_guard<std::mutex> hold(registry().lock);
  std::erase_if(registry().entries, [](const Entry& e) { return !e.live; });
}

}  // namespace qxtest::failure_logs
