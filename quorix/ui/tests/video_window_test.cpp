// The video renderer by the pixels of the video window's grab(), the
// window's size rules, shape, buttons and banner.
#include "quorix/ui/video_window.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "quorix/engine/simple_renderer.h"
#include "quorix/ui/skin_engine.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

using engine::TBannerAlign;
using engine::TLocalPreviewPlacement;
using engine::TSimpleRenderer;

// Format_RGB32 reads back with full alpha, as qRgb() values have, so the tests can compare pixels
// with == and need no tolerance.
QImage Solid(int w, int h, QRgb c) {
  QImage i(w, h, QImage::Format_RGB32);
  i.fill(c);
  return i;
}

// Borders of 10 at the sides, 20 at the top and 30 at the bottom; each
// corner has a magenta pixel at its outer corner; buttons 30x18 a frame.
std::vector<std::pair<std::string, QImage>> TestSkin() {
  const QRgb frame = qRgb(40, 60, 120), magenta = qRgb(255, 0, 255);
  // mx and my are the corner's outermost pixel, so each of the four corners is cut at a different
  // place: the bottom right one, 10x30, has it at (9, 29).
  auto corner = [&](int w, int h, int mx, int my) {
    QImage i = Solid(w, h, frame);
    i.setPixel(mx, my, magenta);
    return i;
  };
  // Five frames of 30 pixels lie side by side, 150 in all. Green is the frame number times 40, so
  // one pixel tells which frame was painted; frame 3 is yellow instead, to stand out if it is ever
  // drawn.
  auto button = [](QRgb c) {
    QImage i(150, 18, QImage::Format_RGB32);
    for (int f = 0; f < 5; ++f)
      for (int x = 0; x < 30; ++x)
        for (int y = 0; y < 18; ++y)
          i.setPixel(f * 30 + x, y, f == 3 ? qRgb(255, 255, 0) : qRgb(qRed(c), f * 40, qBlue(c)));
    return i;
  };
  return {{"BORDER_TOP_LEFT", corner(10, 20, 0, 0)},     {"BORDER_TOP_MIDDLE", Solid(4, 20, frame)},
          {"BORDER_TOP_RIGHT", corner(10, 20, 9, 0)},    {"BORDER_LEFT", Solid(10, 4, frame)},
          {"BORDER_RIGHT", Solid(10, 4, frame)},         {"BORDER_BOTTOM_LEFT", corner(10, 30, 0, 29)},
          {"BORDER_BOTTOM_MIDDLE", Solid(4, 30, frame)}, {"BORDER_BOTTOM_RIGHT", corner(10, 30, 9, 29)},
          {"WVBtnClose", button(qRgb(200, 0, 0))},       {"WVBtnMaximizeRestore", button(qRgb(0, 0, 200))},
          {"WVChkStartVideo", button(qRgb(0, 0, 100))},  {"WVBtnAdjustCamera", button(qRgb(100, 0, 100))}};
}

// Makes windows from fixed callbacks instead of a running phone, so the sizes and positions
// expected below don't depend on the machine's screen.
class VideoWindowTest : public ::testing::Test {
 protected:
  // Qt needs the application object before the first widget is constructed, so this has to come
  // before any call of Window().
  void SetUp() override { test::EnsureApplication(); }

  std::unique_ptr<TfrmVideo> Window(bool skinned = true) {
    TVideoWindowContext c;
    // Captures the fixture and reads the member at each call, so a test can change resizeable
    // after the window is made. The window must therefore not outlive the fixture.
    c.resizeable = [this] { return resizeable; };
    c.phoneText = [](const std::string& ident) { return ident == "tipWVBtnClose" ? "Close" : ""; };
    c.workArea = [] { return QRect(0, 0, 1280, 1024); };
    auto w = std::make_unique<TfrmVideo>(std::move(c));
    if (skinned) w->LoadSkinGraphics(TestSkin());
    return w;
  }

  // The pixel of the window's picture at a point of its video area.
  static QRgb VideoPixel(TfrmVideo& w, int x, int y) {
    // grab() paints the widget into the pixmap at once, so a test may read pixels right after
    // Render() without waiting for a paint event. The picture has the borders too, hence the shift
    // by the video area's corner: canvas point (0, 0) is window point (10, 20) in the test skin.
    const QImage shot = w.grab().toImage();
    return shot.pixel(w.GetVideoRect().left() + x, w.GetVideoRect().top() + y);
  }

  bool resizeable = true;
};

TEST(VideoFitSize, TheMinimumTheAspectAndTheWorkArea) {
  const TVideoBorders b{10, 20, 10, 30};
  const QRect work(0, 0, 1280, 1024);
  struct Row {
    QSize wanted, fitted;
  };
  // The minimum is 352x288 plus the borders, 372x338, and one side below it gives the minimum for
  // both. Otherwise the width is kept and the height is 288/352 of the whole width, borders
  // included, rounded down, plus 50 for top and bottom: 600 gives 490 + 50 = 540, and even 372
  // gives 304 + 50 = 354. A width or height of 1024 takes the whole work area, while 1023 still
  // goes by the aspect.
  const Row rows[] = {
      {{0, 0}, {372, 338}},        {{500, 300}, {372, 338}},
      {{371, 900}, {372, 338}},    {{600, 700}, {600, 540}},
      {{372, 338}, {372, 354}},    {{1024, 500}, {1280, 1024}},
      {{800, 1024}, {1280, 1024}}, {{1023, 400}, {1023, 20 + 837 + 30}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(FitVideoSize(r.wanted, b, work), r.fitted) << r.wanted.width() << "x" << r.wanted.height();
  EXPECT_EQ(FitVideoSize({0, 0}, {}, work), QSize(352, 288));
}

// A window that is never shown or drawn into holds no back buffer; the
// first use makes it at the video area's size, and it follows from then on.
TEST_F(VideoWindowTest, BackBufferIsMadeByTheFirstUse) {
  auto w = Window();
  w->resize(500, 400);
  EXPECT_FALSE(w->HasBackBuffer());
  const QImage* canvas = w->GetVideoCanvas();
  EXPECT_TRUE(w->HasBackBuffer());
  EXPECT_EQ(canvas->size(), w->GetVideoRect().size());
  w->resize(600, 540);
  // The same QImage object is kept through a resize, so a pointer handed to a renderer stays good.
  // Its size follows the video area: 600 - 20 by 540 - 50.
  EXPECT_EQ(canvas, w->GetVideoCanvas());
  EXPECT_EQ(canvas->size(), QSize(580, 490));

  auto shown = Window();
  shown->show();
  // show() alone may leave the painting to the event loop; grab() forces it, and painting counts
  // as a first use.
  shown->grab();
  EXPECT_TRUE(shown->HasBackBuffer());
}

TEST_F(VideoWindowTest, StartsAtTheMinimumSizeAndFitsTheGripDrag) {
  auto bare = Window(false);
  EXPECT_EQ(bare->size(), QSize(352, 288));
  EXPECT_EQ(bare->GetVideoCanvas()->size(), QSize(352, 288));
  // isVisibleTo() asks whether the button would show along with its window. isVisible() would be
  // false for each of them here merely because the window was never shown.
  for (const char* name : {"btnClose", "btnMaxRestore", "btnSendVideo", "btnVideoSettings"})
    EXPECT_FALSE(bare->findChild<QWidget*>(name)->isVisibleTo(bare.get())) << name;

  auto w = Window();
  // The drag takes screen points and measures from the window's top left corner, so a known
  // position makes the sums below plain: (600, 400) means 500x300.
  w->move(100, 100);
  EXPECT_EQ(w->size(), QSize(372, 338));
  EXPECT_EQ(w->GetVideoRect(), QRect(10, 20, 352, 288));
  EXPECT_EQ(w->GetVideoCanvas()->size(), QSize(352, 288));

  w->BeginGripDrag();
  // The overlay is visible although w itself was never shown, so it has to be a window of its own;
  // an ordinary child would stay invisible with its parent.
  EXPECT_TRUE(w->ResizeOverlay()->isVisible());
  w->MoveGripDrag(QPoint(100 + 500, 100 + 300));
  // While dragging, the overlay follows the raw size. The fitting is done when the drag ends:
  // 500x300 is lower than the minimum of 338, so the window falls back to 372x338.
  EXPECT_EQ(w->ResizeOverlay()->size(), QSize(500, 300));
  w->EndGripDrag();
  EXPECT_FALSE(w->ResizeOverlay()->isVisible());
  EXPECT_EQ(w->size(), QSize(372, 338));

  w->BeginGripDrag();
  w->MoveGripDrag(QPoint(100 + 600, 100 + 700));
  w->EndGripDrag();
  EXPECT_EQ(w->size(), QSize(600, 540));
  EXPECT_EQ(w->pos(), QPoint(100, 100));
  EXPECT_EQ(w->GetVideoCanvas()->size(), QSize(580, 490));

  w->ToggleMaximised();
  EXPECT_TRUE(w->IsMaximised());
  // Maximised means the work area given by the context, and toggling back has to restore both the
  // position and the size held before.
  EXPECT_EQ(w->geometry(), QRect(0, 0, 1280, 1024));
  w->BeginGripDrag();  // no grip while maximised
  EXPECT_FALSE(w->ResizeOverlay()->isVisible());
  w->ToggleMaximised();
  EXPECT_EQ(w->geometry(), QRect(100, 100, 600, 540));

  // The window asks the callback again on this toggle, so a ban made after construction already
  // counts.
  resizeable = false;
  w->ToggleMaximised();
  EXPECT_FALSE(w->IsMaximised());
}

TEST_F(VideoWindowTest, CornersAreCutAlongTheirMagentaAndButtonsSitByTheSkin) {
  auto w = Window();
  w->LoadSkinSettings(
      "[VIDEO_WINDOW_SETTINGS]\r\nCloseBtnOffsetX=4\r\nCloseBtnOffsetY=1\r\n"
      "BottomBitmapsOffsetX=2\r\nBottomBitmapsOffsetY=6\r\nLocalVideoBorderWidth=2\r\n");
  const QRegion shape = w->WindowRegion();
  EXPECT_FALSE(shape.contains(QPoint(0, 0)));
  EXPECT_FALSE(shape.contains(QPoint(371, 0)));
  EXPECT_FALSE(shape.contains(QPoint(0, 337)));
  EXPECT_FALSE(shape.contains(QPoint(371, 337)));
  // The pixel right beside the magenta one still belongs to the window: the cut follows the
  // colour, not the corner picture's rectangle.
  EXPECT_TRUE(shape.contains(QPoint(1, 0)));
  EXPECT_TRUE(shape.contains(QPoint(186, 169)));

  auto* close = w->findChild<TSkinButton*>("btnClose");
  auto* maxRestore = w->findChild<TSkinButton*>("btnMaxRestore");
  auto* send = w->findChild<TSkinButton*>("btnSendVideo");
  auto* settings = w->findChild<TSkinButton*>("btnVideoSettings");
  // The close button is placed from the right edge, 372 - 30 - 4 = 338, and the maximise button
  // stands 5 pixels to its left, at 303. The lower buttons start 6 below the top of the bottom
  // border: 338 - 30 + 6 = 314.
  EXPECT_EQ(close->geometry(), QRect(372 - 30 - 4, 1, 30, 18));
  EXPECT_EQ(maxRestore->geometry(), QRect(close->x() - 30 - 5, 1, 30, 18));
  EXPECT_EQ(send->pos(), QPoint(10 + 2, 338 + 6 - 30));
  EXPECT_EQ(settings->pos(), QPoint(372 - 30 - 10 - 2, 338 + 6 - 30));
  EXPECT_EQ(close->toolTip(), "Close");
  EXPECT_EQ(w->LocalPreviewPlacement().borderWidth, 2);

  // The frames: normal, pressed (checked), disabled; the fourth never shows.
  EXPECT_EQ(send->FrameShown(), 0);
  w->SyncSendVideoButton(true);
  EXPECT_TRUE(send->isChecked());
  EXPECT_EQ(send->FrameShown(), 1);
  send->setEnabled(false);
  EXPECT_EQ(send->FrameShown(), 2);
  send->setEnabled(true);
  w->SyncSendVideoButton(false);
  // Green 0 marks frame 0 of the test button, so the painted picture is checked here and not only
  // the number FrameShown() gives.
  EXPECT_EQ(send->grab().toImage().pixel(5, 5), qRgb(0, 0, 100));

  // The spies are made after the SyncSendVideoButton() calls, so they count the mouse clicks
  // alone.
  QSignalSpy sendClicks(w.get(), &TfrmVideo::OnSendVideoClick);
  QSignalSpy cameraClicks(w.get(), &TfrmVideo::OnVideoSettingsClick);
  QSignalSpy closed(w.get(), &TfrmVideo::OnClosed);
  w->show();
  QTest::mouseClick(send, Qt::LeftButton);
  QTest::mouseClick(settings, Qt::LeftButton);
  EXPECT_EQ(sendClicks.count(), 1);
  EXPECT_EQ(cameraClicks.count(), 1);
  test::SaveScreenshot(w.get(), "video_window_skinned_minimum");
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(closed.count(), 1);
}

TEST_F(VideoWindowTest, TheBannerIsPlacedAndClickedButNotDoubleClicked) {
  auto w = Window();
  // Setting the geometry directly skips the fitting, so 500x400 stays as it is and the video area
  // is 480x350 at (10, 20).
  w->setGeometry(QRect(w->pos(), QSize(500, 400)));
  w->SetBannerRect(TBannerAlign::Bottom, QSize(200, 40));
  // Centred across the video area: 10 + (480 - 200) / 2 = 150. The last row is 20 + 350 - 1 = 369,
  // as QRect's second point is inclusive.
  EXPECT_EQ(w->BannerRect(), QRect(QPoint(150, 330), QPoint(349, 369)));
  w->SetBannerRect(TBannerAlign::Top, QSize(200, 40));
  EXPECT_EQ(w->BannerRect(), QRect(150, 20, 200, 40));

  QSignalSpy banner(w.get(), &TfrmVideo::OnBannerClick);
  w->show();
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, QPoint(10, 100));
  EXPECT_EQ(banner.count(), 0);
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, QPoint(200, 30));
  EXPECT_EQ(banner.count(), 1);
  // A double click on the banner must not maximise the window.
  QTest::mouseDClick(w.get(), Qt::LeftButton, {}, QPoint(200, 30));
  EXPECT_FALSE(w->IsMaximised());
}

TEST_F(VideoWindowTest, VideoRendererGridsByPixels) {
  auto w = Window();
  w->show();
  TSimpleRenderer r;
  r.Canvas = w->GetVideoCanvas();
  r.BackgroundColor = 0x000000;
  const QRgb colours[] = {qRgb(255, 0, 0),   qRgb(0, 255, 0),   qRgb(0, 0, 255),    qRgb(255, 255, 0),
                          qRgb(0, 255, 255), qRgb(255, 0, 255), qRgb(128, 128, 128)};

  // Three pictures: 2x2 of 176x144, the fourth cell left black.
  for (int k = 0; k < 3; ++k) r.AddImage(Solid(176, 144, colours[k]), 10 + k);
  // Were it added, it would be the fourth picture and turn the cell checked at (264, 216) from
  // black to (1, 1, 1).
  r.AddImage(Solid(10, 10, qRgb(1, 1, 1)), 10);  // a repeated key keeps the first
  r.Render();
  w->RefreshVideo();
  EXPECT_EQ(r.Rows(), 2);
  EXPECT_EQ(r.Columns(), 2);
  EXPECT_EQ(VideoPixel(*w, 88, 72), colours[0]);
  // The last pixel of the first cell, and column 176 below is the first of the second: the cells
  // meet without a gap.
  EXPECT_EQ(VideoPixel(*w, 175, 143), colours[0]);
  EXPECT_EQ(VideoPixel(*w, 176, 72), colours[1]);
  EXPECT_EQ(VideoPixel(*w, 88, 144), colours[2]);
  EXPECT_EQ(VideoPixel(*w, 264, 216), qRgb(0, 0, 0));
  test::SaveScreenshot(w.get(), "video_window_three_pictures");

  // Five: 3 rows of 2 with 176x96 cells.
  r.AddImage(Solid(176, 144, colours[3]), 13);
  r.AddImage(Solid(176, 144, colours[4]), 14);
  r.Render();
  EXPECT_EQ(r.Rows(), 3);
  // Cell 4 is row 2, column 0, and each row is 288 / 3 = 96 high, so it starts at y 192.
  EXPECT_EQ(TSimpleRenderer::CellRect({352, 288}, 3, 2, 4), QRect(0, 192, 176, 96));
  EXPECT_EQ(VideoPixel(*w, 10, 200), colours[4]);
  EXPECT_EQ(VideoPixel(*w, 200, 200), qRgb(0, 0, 0));

  // Seven: the first six.
  r.AddImage(Solid(176, 144, colours[5]), 15);
  r.AddImage(Solid(176, 144, colours[6]), 16);
  r.Render();
  EXPECT_EQ(VideoPixel(*w, 200, 200), colours[5]);
  EXPECT_EQ(VideoPixel(*w, 10, 10), colours[0]);

  // Hidden pictures are left out; the local one is drawn as the preview.
  r.Clear();
  r.AddImage(Solid(176, 144, colours[0]), 1);
  r.AddImage(Solid(176, 144, colours[1]), 2);
  r.AddImage(Solid(176, 144, qRgb(250, 250, 250)), engine::kLocalPictureKey);
  r.HideImage(engine::kLocalPictureKey);
  r.Render();
  EXPECT_EQ(r.Rows(), 2);
  // This point held the fifth picture in the frame before, so black shows that Render() paints the
  // background afresh. It is also where a third picture would go, so the hidden local one takes no
  // cell.
  EXPECT_EQ(VideoPixel(*w, 88, 200), qRgb(0, 0, 0));
  TLocalPreviewPlacement p;
  p.offsetX = p.offsetY = 5;
  p.borderWidth = 2;
  // Colours given to the renderer have red in the lowest byte, the reverse of qRgb().
  p.borderColor = 0x0000FF;  // red
  r.DrawLocalPreview(p);
  // The preview comes out as 128x96, 5 pixels off the right and bottom edges: 352 - 5 - 128 = 219
  // and 288 - 5 - 96 = 187. The border lies inside that rectangle, so the picture itself starts at
  // 221, 189.
  EXPECT_EQ(TSimpleRenderer::PreviewRect({352, 288}, p), QRect(QPoint(219, 187), QPoint(346, 282)));
  EXPECT_EQ(VideoPixel(*w, 219, 187), qRgb(255, 0, 0));
  EXPECT_EQ(VideoPixel(*w, 220, 188), qRgb(255, 0, 0));
  EXPECT_EQ(VideoPixel(*w, 346, 282), qRgb(255, 0, 0));
  EXPECT_EQ(VideoPixel(*w, 221, 189), qRgb(250, 250, 250));
  EXPECT_EQ(VideoPixel(*w, 218, 186), qRgb(0, 0, 0));
  EXPECT_EQ(VideoPixel(*w, 347, 283), qRgb(0, 0, 0));

  // Banners: a band across, the picture centred.
  r.DrawBanner(Solid(200, 40, qRgb(0, 0, 200)), TBannerAlign::Top, 0x00FF00);
  // The picture is centred at (352 - 200) / 2 = 76 and covers columns 76 to 275; the band colour
  // fills both sides. The band is as high as the picture, so row 40 shows the grid again.
  EXPECT_EQ(VideoPixel(*w, 0, 0), qRgb(0, 255, 0));
  EXPECT_EQ(VideoPixel(*w, 75, 39), qRgb(0, 255, 0));
  EXPECT_EQ(VideoPixel(*w, 76, 0), qRgb(0, 0, 200));
  EXPECT_EQ(VideoPixel(*w, 275, 39), qRgb(0, 0, 200));
  EXPECT_EQ(VideoPixel(*w, 276, 39), qRgb(0, 255, 0));
  EXPECT_EQ(VideoPixel(*w, 88, 40), colours[0]);
  r.DrawBanner(Solid(200, 40, qRgb(0, 0, 200)), TBannerAlign::Bottom, 0x00FF00);
  // The lower band starts at 288 - 40 = 248, and the row above it is untouched.
  EXPECT_EQ(VideoPixel(*w, 0, 248), qRgb(0, 255, 0));
  EXPECT_EQ(VideoPixel(*w, 100, 250), qRgb(0, 0, 200));
  EXPECT_EQ(VideoPixel(*w, 0, 247), qRgb(0, 0, 0));
  test::SaveScreenshot(w.get(), "video_window_preview_and_banners");

  r.Canvas = nullptr;
  r.Render();  // nothing to draw on
}

TEST_F(VideoWindowTest, TheDefaultSkinShapesTheWindow) {
  TVideoWindowSkin skin;
  EXPECT_FALSE(ReadVideoWindowSkin("/no/such/quorix.ksk", 1033, skin));
  ASSERT_TRUE(ReadVideoWindowSkin(QX_DEFAULT_KSK_PATH, 1033, skin));
  EXPECT_EQ(skin.pictures.size(), 12u);
  auto w = Window(false);
  w->setWindowTitle("Quorix video");
  w->LoadSkinGraphics(skin.pictures);
  w->LoadSkinSettings(skin.settings);
  EXPECT_EQ(w->size(), QSize(6 + 352 + 6, 26 + 288 + 30));
  EXPECT_FALSE(w->WindowRegion().contains(QPoint(0, 0)));
  EXPECT_TRUE(w->WindowRegion().contains(QPoint(182, 0)));
  for (const char* name : {"btnClose", "btnMaxRestore", "btnSendVideo", "btnVideoSettings"}) {
    QWidget* button = w->findChild<QWidget*>(name);
    EXPECT_TRUE(button->isVisibleTo(w.get())) << name;
    // The size grip in the corner overlaps the settings button: the
    // button's every pixel still takes its click.
    int taken = 0;
    const QRect g = button->geometry();
    // QRect's right() and bottom() are the last pixels inside, so the loops run up to and
    // including them and the sum can reach width times height.
    for (int y = g.top(); y <= g.bottom(); ++y)
      for (int x = g.left(); x <= g.right(); ++x) taken += w->childAt(x, y) == button;
    EXPECT_EQ(taken, g.width() * g.height()) << name;
  }
  // Nothing is cut or hidden: the grip lies under the button.
  EXPECT_EQ(test::ClippedTexts(w.get()).join("; ").toStdString(), "");
  EXPECT_TRUE(w->findChild<QWidget*>("lblSizeGrip")->isVisibleTo(w.get()));
  EXPECT_TRUE(w->findChild<QWidget*>("lblSizeGrip")
                  ->geometry()
                  .intersects(w->findChild<QWidget*>("btnVideoSettings")->geometry()));

  // What a call shows: the other side in the grid, the own picture framed.
  TSimpleRenderer r;
  r.Canvas = w->GetVideoCanvas();
  r.BackgroundColor = w->VideoPanelColor();
  QImage remote(352, 288, QImage::Format_RGB32);
  for (int y = 0; y < 288; ++y)
    for (int x = 0; x < 352; ++x) remote.setPixel(x, y, qRgb(x * 255 / 352, y * 255 / 288, 160));
  r.AddImage(remote, 7);
  r.AddImage(Solid(176, 144, qRgb(230, 180, 60)), engine::kLocalPictureKey);
  r.HideImage(engine::kLocalPictureKey);
  // The order matters: Render() repaints the whole canvas, so a preview drawn before it would be
  // lost.
  r.Render();
  r.DrawLocalPreview(w->LocalPreviewPlacement());
  w->RefreshVideo();
  w->show();
  test::SaveScreenshot(w.get(), "video_window_default_skin");
  // The middle of a 128x96 preview kept 8 pixels off the right and bottom edges, well inside any
  // thin border.
  EXPECT_EQ(VideoPixel(*w, 352 - 8 - 64, 288 - 8 - 48), qRgb(230, 180, 60));
  w->ToggleMaximised();
  // Maximising changes the canvas size, so the grid and the preview have to be drawn again.
  // r.Canvas is not set anew, which relies on the window keeping the same image object.
  r.Render();
  r.DrawLocalPreview(w->LocalPreviewPlacement());
  w->RefreshVideo();
  test::SaveScreenshot(w.get(), "video_window_default_skin_maximised");
}

}  // namespace
}  // namespace quorix::ui
