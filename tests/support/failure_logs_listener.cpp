// Every test program prints, after a test that failed, the end of each log
// its peers and programs wrote (tests/support/failure_logs.h).
#include <gtest/gtest.h>

#include <iostream>

#include "tests/support/failure_logs.h"

namespace {

class PrintFailureLogs : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { qxtest::failure_logs::resetEnded(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result()->Failed()) qxtest::failure_logs::print(std::cerr);
    qxtest::failure_logs::resetEnded();
  }
};

bool currentTestFailed() { return ::testing::Test::HasFailure(); }

// Before main: the runner's listeners are in place before any test runs.
[[maybe_unused]] const bool g_installed = [] {
  qxtest::failure_logs::setFailureCheck(&currentTestFailed);
  ::testing::UnitTest::GetInstance()->listeners().Append(new PrintFailureLogs);
  return true;
}();

}  // namespace
