#pragma once
// Small helpers of the engine's tests.
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Runs the Qt event loop of this thread until done() or limit passes.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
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

}  // namespace quorix::engine::test
