// The log window on the offscreen platform: earlier lines, lines from other
// threads, Clear, the log's own limit, and going away while threads log.
#include "quorix/ui/log_window.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFontInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <thread>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;

using test::WaitFor;

// Drives TfrmLogWindow against a line list owned by the fixture, adding lines directly or through
// a TLogSystem that writes into the same list. New lines reach the box through the event loop, so
// the tests add, spin with WaitFor, then compare the box with the list. The box is read through
// Shown, which maps empty text to an empty list because splitting an empty string would give one
// empty entry and a count of 1.
QStringList Shown(const TfrmLogWindow& w) {
  const QString text = w.MemoLog->toPlainText();
  return text.isEmpty() ? QStringList() : text.split('\n');
}

class LogWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    log.SetLines(&lines);
    log.SetEnabled(true);
    // Loaded before a test builds its window, since the title and button captions are compared
    // with these English texts.
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
  }
  void TearDown() override {
    log.SetLines(nullptr);
    fd::LanguageTexts().CurrentTable.Clear();
  }

  // Declared before log, so it is destroyed after the object that was given its address.
  fd::TLogLines lines;
  fd::TLogSystem log;
};

TEST_F(LogWindowTest, ControlsAndEarlierLines) {
  lines.Add("before one");
  lines.Add("before two");
  TfrmLogWindow w(lines);
  EXPECT_EQ(w.objectName(), "frmLogWindow");
  for (const char* name : {"MemoLog", "btnClose", "btnClearLog", "PanelBody", "PanelFooter"})
    EXPECT_NE(w.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_TRUE(w.MemoLog->isReadOnly());
  EXPECT_EQ(w.MemoLog->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(w.MemoLog->font().pixelSize(), 11);
  EXPECT_TRUE(QFontInfo(w.MemoLog->font()).fixedPitch());
  EXPECT_TRUE(w.btnClose->isDefault());
  EXPECT_EQ(Shown(w), (QStringList{"before one", "before two"}));
  EXPECT_EQ(w.windowTitle(), "Log");
  EXPECT_EQ(w.btnClose->text(), "Close");
  EXPECT_EQ(w.btnClearLog->text(), "Clear");

  w.ShowLog();
  EXPECT_TRUE(w.isVisible());
  // Close hides; lines keep arriving.
  QTest::mouseClick(w.btnClose, Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  lines.Add("while hidden");
  // Two earlier lines plus this one make 3, so a hidden window must still take lines in.
  EXPECT_TRUE(WaitFor([&] { return Shown(w).size() == 3; }));
  w.showMinimized();
  w.ShowLog();
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
}

TEST_F(LogWindowTest, LinesFromOtherThreadsArriveInOrder) {
  TfrmLogWindow w(lines);
  w.resize(700, 300);
  w.show();
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) lines.Add("T" + std::to_string(t) + " " + std::to_string(i));
    });
  // The window keeps running its loop while the threads write.
  EXPECT_TRUE(WaitFor([&] { return Shown(w).size() == kThreads * kEach; })) << Shown(w).size();
  // The wait above is an EXPECT, so a timeout still gets here; destroying a joinable std::thread
  // would end the process.
  for (auto& th : threads) th.join();
  QApplication::processEvents();
  const QStringList shown = Shown(w);
  ASSERT_EQ(shown.size(), kThreads * kEach);
  // Threads may interleave freely; only the order within one thread is fixed, so each has its own
  // expected number.
  std::vector<int> next(kThreads, 0);
  for (const QString& line : shown) {
    // For "T2 17" the space is at index 2, so mid(1, 1) gives thread 2 and the rest gives 17,
    // which must equal next[2] before it steps to 18.
    const int t = line.mid(1, line.indexOf(' ') - 1).toInt();
    EXPECT_EQ(line.mid(line.indexOf(' ') + 1).toInt(), next[size_t(t)]++) << line.toStdString();
  }
  // The box holds what the list holds.
  EXPECT_EQ(size_t(shown.size()), lines.Count());
  for (int i = 0; i < 5; ++i) log.Log(fd::TLogSystem::kMessage, "Test", "readable line " + std::to_string(i));
  WaitFor([&] { return Shown(w).size() == kThreads * kEach + 5; });
  w.MemoLog->moveCursor(QTextCursor::End);
  test::SaveScreenshot(&w, "log_window");
}

TEST_F(LogWindowTest, ClearAndTheLogsLimit) {
  lines.Add("old");
  TfrmLogWindow w(lines);
  QTest::mouseClick(w.btnClearLog, Qt::LeftButton);
  EXPECT_TRUE(w.MemoLog->toPlainText().isEmpty());
  // Checked without a wait: the click itself must empty both the box and the list.
  EXPECT_EQ(lines.Count(), 0u);
  log.Log(fd::TLogSystem::kWarning, "Test", "after clear");
  // An ASSERT, because the next line indexes entry 0.
  ASSERT_TRUE(WaitFor([&] { return Shown(w).size() == 1; }));
  EXPECT_TRUE(Shown(w)[0].endsWith("after clear"));

  // At the limit the list, and with it the box, keeps the newest lines: a
  // flood pushes out the oldest, not everything.
  for (size_t i = 0; i < fd::TLogSystem::kMaxLines; ++i) log.Log(fd::TLogSystem::kMessage, "Fill", std::to_string(i));
  ASSERT_TRUE(
      WaitFor([&] { return Shown(w).last().endsWith("Fill - " + QString::number(fd::TLogSystem::kMaxLines - 1)); }));
  log.Log(fd::TLogSystem::kMessage, "Test", "newest");
  ASSERT_TRUE(WaitFor([&] { return Shown(w).last().endsWith("newest"); }));
  const QStringList shown = Shown(w);
  EXPECT_EQ(size_t(shown.size()), fd::TLogSystem::kMaxLines);
  // "after clear", kMaxLines fill lines and "newest" make kMaxLines + 2, so "after clear" and
  // "Fill - 0" fall out and "Fill - 1" comes first. The cleared "old" is not among the 2 dropped.
  EXPECT_TRUE(shown.first().endsWith("Fill - 1")) << shown.first().toStdString();
  EXPECT_EQ(lines.Count(), fd::TLogSystem::kMaxLines);
  EXPECT_EQ(lines.Dropped(), 2u);
  // A window opened now shows the same lines.
  TfrmLogWindow later(lines);
  EXPECT_EQ(Shown(later), shown);
}

TEST_F(LogWindowTest, GoesAwayWhileThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!stop) lines.AddCapped("busy", fd::TLogSystem::kMaxLines);
    });
  for (int round = 0; round < 20; ++round) {
    auto w = std::make_unique<TfrmLogWindow>(lines);
    QApplication::processEvents();
    // Destroyed while the threads still add lines, so posts to this window may be pending.
    w.reset();
  }
  stop = true;
  // The threads use stop by reference and must end before it leaves scope.
  for (auto& th : threads) th.join();
  // Lines posted to the windows that are gone reach nobody.
  QApplication::processEvents();
  // There is no value to compare; getting here without a crash or hang is the result.
  SUCCEED();
}

}  // namespace
}  // namespace quorix::ui
