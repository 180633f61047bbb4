#pragma once
// Small helpers of the engine's tests.
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorix/engine/custom_login.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine::test {

using foundation::test::EnsureCoreApplication;
using foundation::test::LogCapture;

// The binding's log lines as "LEVEL text" ("ERROR Unable to load DLLs").
inline std::vector<std::string> BindingLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    const size_t tag = line.find(" SE - ");
    if (tag == std::string::npos) continue;
    const size_t levelEnd = line.find_last_not_of(' ', tag);
    const size_t levelStart = line.rfind(' ', levelEnd) + 1;
    lines.push_back(line.substr(levelStart, levelEnd + 1 - levelStart) + " " + line.substr(tag + 6));
  }
  return lines;
}

// Runs the Qt event loop of this thread until done() or limit passes (a
// bound for a hang: the wait ends as soon as done() holds).
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the event loop for a while, for what should not arrive.
inline void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

// The custom login dialog of a test: shows nothing, keeps what it was asked
// and answers on the test's word; asked again while open, it is closed first.
class FakeLoginDialog : public TCustomLoginDialog {
 public:
  void ShowLogin(const TCustomLoginValues& values, uint8_t mask, Done done) override {
    if (m_done) CloseByProgram();
    shown.push_back(values);
    masks.push_back(mask);
    m_done = std::move(done);
  }
  bool LoginShowing() const override { return static_cast<bool>(m_done); }
  void CloseByProgram() override {
    Answer(TCustomLoginResult::ClosedByProgram, {});
    ++closedByProgram;
  }
  void Answer(TCustomLoginResult result, const TCustomLoginValues& values) {
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) done(result, values);
  }
  std::vector<TCustomLoginValues> shown;
  std::vector<uint8_t> masks;
  int closedByProgram = 0;

 private:
  Done m_done;
};

}  // namespace quorix::engine::test
