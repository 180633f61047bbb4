#pragma once
// Fixtures for the user interface's tests: one widget application on the
// offscreen platform, and reading a file whole.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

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

// With QUORIX_SCREENSHOTS naming a folder, saves what the widget shows as
// <folder>/<name>.png, for a person to look at; otherwise does nothing.
inline void SaveScreenshot(QWidget* widget, const std::string& name) {
  const char* folder = std::getenv("QUORIX_SCREENSHOTS");
  if (folder == nullptr || *folder == '\0' || widget == nullptr) return;
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
}

// Runs the event loop until done() holds or ms have passed; done()'s last
// answer.
inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// A whole file as text; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorix::ui::test
