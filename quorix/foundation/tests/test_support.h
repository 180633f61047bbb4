#pragma once
// Small fixtures shared by the foundation's tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorix/foundation/log_system.h"
#include "tests/support/failure_logs.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/services.h"

namespace quorix::foundation::test {

// Sets an environment variable for a scope and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  // Unsets the variable for the scope.
  EnvGuard(const char* name, std::nullptr_t) : m_name(name) {
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old) m_old = old;
    unsetenv(name);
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

// Qt's networking needs an application object; one for the whole run.
inline void EnsureCoreApplication() {
  static int argc = 1;
  static char name[] = "foundation_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Deletes the application object when the test run ends, so that what the
// platform allocated for it is given back before the leak check.
class TApplicationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete QCoreApplication::instance(); }
};

// Creates the run's one application object of type App (the windows' tests
// want a widget application), on the offscreen platform unless the
// environment names another, deleted when the run ends; whether this call
// created it.
template <class App>
bool CreateApplicationOnce(const char* name) {
  static int argc = 1;
  static char* argv[] = {const_cast<char*>(name), nullptr};
  if (QCoreApplication::instance()) return false;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  new App(argc, argv);
  ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment);
  return true;
}

// How long a test waits for what must happen: a bound against a hang only,
// which a loaded machine (sanitizers, a load of several times the cores)
// never reaches where the thing merely happens late. The wait ends as soon
// as it happens.
inline constexpr int kHangMs = 60000;

// Runs the event loop until done() holds or ms have passed; done()'s last
// answer.
inline bool WaitFor(const std::function<bool()>& done, int ms = kHangMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Starts a python3 script that prints its port first; the port, or empty.
// Generous waits: a loaded machine starts python slowly.
inline std::string StartPortServer(QProcess& server, const QStringList& args) {
  server.start("python3", args);
  if (!server.waitForStarted(60000)) return {};
  for (int i = 0; i < 60 && !server.canReadLine(); ++i) server.waitForReadyRead(1000);
  return server.readLine().trimmed().toStdString();
}

// The program's log, kept while no other capture is: a test that fails
// prints its end (tests/support/failure_logs.h). Made before the program
// and gone after it.
class ProgramLogOnFailure {
 public:
  ProgramLogOnFailure() {
    if (ProgramLog().Lines() != nullptr) return;
    ProgramLog().SetLines(&m_lines);
    ProgramLog().SetEnabled(true);
    m_watch = qxtest::failure_logs::watchText("the program's log", [this] {
      std::string all;
      for (const std::string& line : m_lines.Snapshot()) all += line + "\n";
      return all;
    });
  }
  ~ProgramLogOnFailure() {
    qxtest::failure_logs::ended(m_watch);
    if (ProgramLog().Lines() != &m_lines) return;
    ProgramLog().SetEnabled(false);
    ProgramLog().SetLines(nullptr);
  }
  ProgramLogOnFailure(const ProgramLogOnFailure&) = delete;
  ProgramLogOnFailure& operator=(const ProgramLogOnFailure&) = delete;

 private:
  TLogLines m_lines;
  size_t m_watch = 0;
};

// Collects the program log's lines for a scope; a test that fails prints
// their end.
class LogCapture {
 public:
  LogCapture() {
    ProgramLog().SetLines(&m_lines);
    ProgramLog().SetEnabled(true);
    m_watch = qxtest::failure_logs::watchText("the program's log", [this] {
      std::string all;
      for (const std::string& line : m_lines.Snapshot()) all += line + "\n";
      return all;
    });
  }
  ~LogCapture() {
    qxtest::failure_logs::ended(m_watch);
    ProgramLog().SetEnabled(false);
    ProgramLog().SetLines(nullptr);
  }
  std::vector<std::string> Lines() const { return m_lines.Snapshot(); }
  // Whether a line so far holds part.
  bool Contains(const std::string& part) const {
    for (const std::string& line : Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  TLogLines m_lines;
  size_t m_watch = 0;
};

// A string value under key, read without moving the store off its current
// key; "<none>" when the key or the value is missing.
inline std::string StoredString(TMyRegistry& store, const std::string& key, const std::string& name) {
  TStoreKeyGuard keep(store);
  if (!store.OpenKey(key, false)) return "<none>";
  return store.ReadString(name, "<none>");
}

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qx-test") {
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

// The audio settings object as calls: each device choice is recorded, marked
// with "!" when made outside an update bracket.
class FakeAudioSettings : public TMyNewAudioSettings {
 public:
  int GetSpeakerAttenuation() const override { return speaker; }
  int GetMicrophoneAttenuation() const override { return microphone; }
  void SetSpeakerAttenuation(int v) override { speaker = v; }
  void SetMicrophoneAttenuation(int v) override { microphone = v; }
  std::string GetInputDeviceName() const override { return input; }
  std::string GetOutputDeviceName() const override { return output; }
  std::string GetRingDeviceName() const override { return ring; }
  void SetInputDeviceName(const std::string& n) override { calls.push_back((depth ? "in:" : "IN!:") + n), input = n; }
  void SetOutputDeviceName(const std::string& n) override { calls.push_back((depth ? "out:" : "OUT!:") + n), output = n; }
  void SetRingDeviceName(const std::string& n) override { calls.push_back((depth ? "ring:" : "RING!:") + n), ring = n; }
  void BeginUpdate() override { ++depth; }
  void EndUpdate() override { --depth; calls.push_back("end"); }
  int speaker = 100, microphone = 100, depth = 0;
  std::string input, output, ring;
  std::vector<std::string> calls;
};

}  // namespace quorix::foundation::test
