#pragma once
// Small fixtures shared by the foundation's tests.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "quorix/foundation/log_system.h"

namespace qx::test {

// Sets an environment variable for a scope and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (m_had) setenv(m_name, m_old.c_str(), 1);
    else unsetenv(m_name);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* m_name;
  std::string m_old;
  bool m_had = false;
};

// Collects the program log's lines for a scope.
class LogCapture {
 public:
  LogCapture() {
    ProgramLog().SetLines(&m_lines);
    ProgramLog().SetEnabled(true);
  }
  ~LogCapture() {
    ProgramLog().SetEnabled(false);
    ProgramLog().SetLines(nullptr);
  }
  std::vector<std::string> Lines() const { return m_lines.Snapshot(); }

 private:
  TLogLines m_lines;
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(m_path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// Text as a UTF-16 little-endian file with its byte-order mark.
inline QByteArray Utf16Le(const std::u16string& s) {
  QByteArray b("\xFF\xFE");
  for (char16_t c : s) {
    b.append(char(c & 0xFF));
    b.append(char(c >> 8));
  }
  return b;
}

// Makes the process's Qt application once, for tests that need an event loop.
inline void EnsureCoreApplication() {
  static int argc = 1;
  static char name[] = "foundation_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

}  // namespace qx::test
