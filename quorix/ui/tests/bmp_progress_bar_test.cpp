// The bitmap level bar: the filled percentage and the pixels it shows.
#include "quorix/ui/bmp_progress_bar.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <chrono>
#include <functional>
#include <thread>

#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

TEST(PercentOfRangeTest, Table) {
  struct Case {
    int min, max, position, percent;
  } const cases[] = {
      {0, 100, 50, 50},
      {0, 100, 100, 100},
      {0, 100, 150, 100},
      {0, 100, -1, 0},
      {0, 99, 33, 33},
      {10, 10, 10, 100},
      {10, 10, 9, 0},
      {10, 5, 7, 0},
      {-50, 50, 0, 50},
      {0, 3, 2, 66},
      {INT32_MIN, INT32_MAX, 0, 50},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PercentOfRange(c.min, c.max, c.position), c.percent) << c.min << ".." << c.max << " at " << c.position;
}

// What a move of the bar repaints: the rows or columns between its ends.
TEST(BarChangeTest, Table) {
  const QSize meter(14, 101), across(200, 20);
  struct Case {
    const char* name;
    QSize picture;
    TMyBmpProgressBarOrientation orientation;
    int from, to;
    QRect change;
  } const cases[] = {
      {"up from nothing", meter, pboVertical, 0, 50, QRect(0, 51, 14, 50)},
      {"down to nothing", meter, pboVertical, 50, 0, QRect(0, 51, 14, 50)},
      {"up by ten", meter, pboVertical, 50, 60, QRect(0, 41, 14, 10)},
      {"down by ten", meter, pboVertical, 60, 50, QRect(0, 41, 14, 10)},
      {"a percent is a row", meter, pboVertical, 24, 25, QRect(0, 76, 14, 1)},
      {"the top takes two rows", meter, pboVertical, 99, 100, QRect(0, 0, 14, 2)},
      {"the same", meter, pboVertical, 37, 37, QRect()},
      {"out of range is clamped", meter, pboVertical, -5, 150, QRect(0, 0, 14, 101)},
      {"less than a pixel", QSize(14, 10), pboVertical, 31, 39, QRect()},
      {"right by 13", across, pboHorizontal, 37, 50, QRect(74, 0, 26, 20)},
      {"left to nothing", across, pboHorizontal, 37, 0, QRect(0, 0, 74, 20)},
      {"no picture", QSize(), pboVertical, 0, 100, QRect()},
  };
  for (const Case& c : cases) {
    const QRect change = BarChange(c.picture, c.orientation, c.from, c.to);
    EXPECT_EQ(change.isEmpty() ? QRect() : change, c.change)
        << c.name << ": " << change.x() << "," << change.y() << " " << change.width() << "x" << change.height();
  }
}

// Background all blue, bar all red, 1-pixel magenta column at x 0 in both.
class BmpProgressBarTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureApplication(); }
  static QImage Solid(int w, int h, QRgb color) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(color);
    for (int y = 0; y < h; ++y) img.setPixel(0, y, 0xFFFF00FF);
    return img;
  }
  static constexpr QRgb kBlue = 0xFF0000FF, kRed = 0xFFFF0000;
  // The first row (vertical) or column (horizontal) that shows the bar.
  static int FirstBarLine(const TMyBmpProgressBar& bar, bool vertical) {
    const QImage& b = bar.Buffer();
    const int n = vertical ? b.height() : b.width();
    int count = 0, first = -1;
    for (int i = 0; i < n; ++i) {
      const QRgb px = vertical ? b.pixel(b.width() - 1, i) : b.pixel(i, b.height() - 1);
      if (px == kRed) {
        if (first < 0) first = i;
        ++count;
      }
    }
    return vertical ? first : count;
  }
};

TEST_F(BmpProgressBarTest, VerticalGrowsFromTheBottomAndHorizontalFromTheLeft) {
  TMyBmpProgressBar bar;
  bar.SetOrientation(pboVertical);
  bar.SetBmpBg(Solid(14, 101, kBlue));
  bar.SetBmpBar(Solid(14, 101, kRed));
  EXPECT_EQ(bar.size(), QSize(14, 101));
  bar.SetPosition(50);
  // Rows 51..100 show the bar, rows above the background.
  EXPECT_EQ(FirstBarLine(bar, true), 51);
  EXPECT_EQ(bar.Buffer().pixel(13, 50), kBlue);
  EXPECT_EQ(bar.Buffer().pixel(13, 100), kRed);
  bar.SetPosition(100);
  EXPECT_EQ(FirstBarLine(bar, true), 0);
  bar.SetPosition(-5);
  EXPECT_EQ(FirstBarLine(bar, true), -1);

  TMyBmpProgressBar across;
  across.SetBmpBg(Solid(200, 20, kBlue));
  across.SetBmpBar(Solid(200, 20, kRed));
  across.SetPosition(37);
  // Columns 0..73 (0 is the transparent column).
  EXPECT_EQ(FirstBarLine(across, false), 73);
  EXPECT_EQ(across.Buffer().pixel(73, 5), kRed);
  EXPECT_EQ(across.Buffer().pixel(74, 5), kBlue);
}

TEST_F(BmpProgressBarTest, TheTransparentColourShowsTheParent) {
  QWidget parent;
  parent.resize(30, 120);
  parent.setAutoFillBackground(true);
  QPalette pal = parent.palette();
  pal.setColor(QPalette::Window, QColor(0, 255, 0));
  parent.setPalette(pal);
  auto* bar = new TMyBmpProgressBar(&parent);
  bar->SetOrientation(pboVertical);
  bar->SetBmpBg(Solid(14, 101, kBlue));
  bar->SetBmpBar(Solid(14, 101, kRed));
  bar->SetPosition(50);
  EXPECT_EQ(qAlpha(bar->Buffer().pixel(0, 80)), 0);
  // Drawn as it stands, without a conversion per paint.
  EXPECT_EQ(bar->Buffer().format(), QImage::Format_ARGB32_Premultiplied);
  const QImage shown = parent.grab().toImage();
  EXPECT_EQ(shown.pixel(0, 80) & 0xFFFFFF, 0x00FF00u);
  EXPECT_EQ(shown.pixel(5, 80) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(shown.pixel(5, 20) & 0xFFFFFF, 0x0000FFu);
  // Another key colour: magenta is drawn, blue is cut out.
  bar->SetTransparentColor(0x0000FF);
  EXPECT_EQ(qAlpha(bar->Buffer().pixel(5, 20)), 0);
  EXPECT_EQ(bar->Buffer().pixel(0, 20), 0xFFFF00FFu);
}

TEST_F(BmpProgressBarTest, AnUnchangedValuePaintsNothing) {
  TMyBmpProgressBar bar;
  bar.SetBmpBg(Solid(20, 4, kBlue));
  const int start = bar.PaintCount();
  bar.SetPosition(30);
  bar.SetPosition(30);
  bar.SetMin(0);
  bar.SetMax(100);
  bar.SetOrientation(pboHorizontal);
  bar.SetTransparentColor(0xFF00FF);
  EXPECT_EQ(bar.PaintCount(), start + 1);
  bar.SetMax(50);
  bar.SetMin(10);
  bar.SetOrientation(pboVertical);
  EXPECT_EQ(bar.PaintCount(), start + 4);
}

// What the control must show, painted the plain way: the background, the
// shown part of the bar over it, then every pixel of the key colour cut out.
QImage PaintedByHand(QSize size, const QImage& bg, const QImage& bar, bool vertical, int percent, QRgb key) {
  QImage out(size, QImage::Format_ARGB32_Premultiplied);
  out.fill(key | 0xFF000000u);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  if (!bg.isNull()) p.drawImage(QPoint(0, 0), bg);
  QRect shown(0, 0, bg.width(), bg.height());
  if (vertical)
    shown.setTop(bg.height() - bg.height() * percent / 100);
  else
    shown.setRight(bg.width() * percent / 100 - 1);
  if (!bar.isNull() && !shown.isEmpty()) p.drawImage(shown.topLeft(), bar, shown);
  p.end();
  for (int y = 0; y < out.height(); ++y)
    for (int x = 0; x < out.width(); ++x)
      if (out.pixel(x, y) == (key | 0xFF000000u)) out.setPixel(x, y, 0);
  return out;
}

TEST_F(BmpProgressBarTest, ShowsWhatPaintingByHandShows) {
  struct Case {
    const char* name;
    QSize bg, bar;
    bool vertical;
    QRgb key;
  } cases[] = {
      {"the meters", {14, 101}, {14, 101}, true, 0xFF00FF},   {"across", {200, 20}, {200, 20}, false, 0xFF00FF},
      {"a smaller bar", {14, 101}, {10, 60}, true, 0xFF00FF}, {"a larger bar", {30, 8}, {50, 12}, false, 0xFF00FF},
      {"no bar", {14, 101}, {0, 0}, true, 0xFF00FF},          {"another key", {14, 101}, {14, 101}, true, 0x0000FF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage bg = LevelMeterBackground(c.bg.width(), c.bg.height());
    const QImage bar = c.bar.isEmpty() ? QImage() : LevelMeterBar(c.bar.width(), c.bar.height());
    TMyBmpProgressBar control;
    control.SetOrientation(c.vertical ? pboVertical : pboHorizontal);
    control.SetTransparentColor(c.key);
    control.SetBmpBg(bg);
    control.SetBmpBar(bar);
    for (int percent : {0, 1, 37, 50, 99, 100}) {
      control.SetPosition(percent);
      EXPECT_EQ(control.Buffer(), PaintedByHand(control.size(), bg, bar, c.vertical, percent, c.key)) << percent;
    }
    // A control made larger than its background shows nothing past it.
    control.resize(c.bg.width() + 3, c.bg.height() + 2);
    control.SetPosition(64);
    EXPECT_EQ(control.Buffer(), PaintedByHand(control.size(), bg, bar, c.vertical, 64, c.key));
  }
}

// Count the paints that reach them.
class PaintedWidget : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

class PaintedBar : public TMyBmpProgressBar {
 public:
  using TMyBmpProgressBar::TMyBmpProgressBar;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    ++paints;
    TMyBmpProgressBar::paintEvent(event);
  }
};

// Runs the event loop until done says so (a real X server shows a window a
// while after it is asked to), at most two seconds.
bool EventsUntil(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done() && std::chrono::steady_clock::now() < giveUp) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Pictures that cut nothing out cover the control: a new value repaints the
// control alone. One pixel cut out, or a control larger than its pictures,
// and the window beneath is painted again where it shows through.
TEST_F(BmpProgressBarTest, PicturesThatCutNothingOutRepaintWithoutTheWindowBeneath) {
  struct Case {
    const char* name;
    QImage bg, bar;
    QSize grow;
    bool opaque;
  } cases[] = {
      {"the meters", LevelMeterBackground(14, 101), LevelMeterBar(14, 101), {}, true},
      {"a keyed background", Solid(14, 101, kBlue), LevelMeterBar(14, 101), {}, false},
      {"a keyed bar", LevelMeterBackground(14, 101), Solid(14, 101, kRed), {}, false},
      {"no bar", LevelMeterBackground(14, 101), QImage(), {}, true},
      {"larger than its pictures", LevelMeterBackground(14, 101), LevelMeterBar(14, 101), {2, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintedWidget parent;
    parent.resize(40, 130);
    auto* bar = new PaintedBar(&parent);
    bar->SetOrientation(pboVertical);
    bar->SetBmpBg(c.bg);
    bar->SetBmpBar(c.bar);
    bar->move(10, 10);
    if (c.grow.width() > 0) bar->resize(bar->size() + c.grow);
    parent.show();
    ASSERT_TRUE(EventsUntil([&] { return parent.paints > 0 && bar->paints > 0; }));
    EXPECT_EQ(bar->Opaque(), c.opaque);
    parent.paints = bar->paints = 0;
    bar->SetPosition(40);
    bar->SetPosition(60);
    ASSERT_TRUE(EventsUntil([&] { return bar->paints > 0; }));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(parent.paints > 0, !c.opaque);
  }
  // The key colour decides: one that the meters hold cuts them out.
  TMyBmpProgressBar bar;
  bar.SetBmpBg(LevelMeterBackground(14, 101));
  EXPECT_TRUE(bar.Opaque());
  bar.SetTransparentColor(LevelMeterBackground(14, 101).pixel(0, 0));
  EXPECT_FALSE(bar.Opaque());
  EXPECT_EQ(qAlpha(bar.Buffer().pixel(0, 0)), 0);
}

TEST_F(BmpProgressBarTest, WithoutPicturesTheDefaultsHold) {
  TMyBmpProgressBar bar;
  EXPECT_EQ(bar.size(), QSize(200, 20));
  EXPECT_EQ(bar.Orientation(), pboHorizontal);
  EXPECT_EQ(bar.Min(), 0);
  EXPECT_EQ(bar.Max(), 100);
  EXPECT_EQ(bar.TransparentColor(), 0xFF00FFu);
  bar.SetPosition(60);  // nothing to draw from, no crash
  EXPECT_EQ(bar.Buffer().size(), QSize(200, 20));
}

}  // namespace
}  // namespace quorix::ui
