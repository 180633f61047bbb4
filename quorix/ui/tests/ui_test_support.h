#pragma once
// Fixtures for the user interface's tests: one widget application on the
// offscreen platform, and a library loader that binds nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string>

#include "quorix/engine/sip_engine.h"

namespace quorix::ui::test {

// Ends the application with the test run, so that what the platform
// allocated for it is given back before the leak check.
class TApplicationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { delete QApplication::instance(); }
};

inline void EnsureApplication() {
  static int argc = 1;
  static char name[] = "ui_tests";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  new QApplication(argc, argv);
  ::testing::AddGlobalTestEnvironment(new TApplicationEnvironment);
  QApplication::setQuitOnLastWindowClosed(false);
}

// The form's tests never reach the libraries.
class TNoLibraries final : public engine::TLibraryLoader {
 public:
  bool Load(const std::string& file, std::string* error) override {
    if (error) *error = file + ": not in the tests";
    return false;
  }
  void* Symbol(const std::string&, const char*) override { return nullptr; }
  void Free(const std::string&) override {}
};

}  // namespace quorix::ui::test
