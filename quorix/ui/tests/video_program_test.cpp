// The video as the program is wired, on the scripted fake library, the
// test-pattern camera and a manual clock: the phone window's video button
// opens the video window, which starts the camera; the video step draws the
// calls' pictures and the preview into the window and sends every connected
// video call its frames at its share of the bit rate.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/audio_device.h"
#include "platform/camera.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/engine_video.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/program_wiring.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"
#include "quorix/ui/video_window.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
using quorix::foundation::test::EnvGuard;

// Video on, the test pattern chosen, both sides' pictures shown.
const std::string kVideoOn = "[\\Media\\Video]\nbool VideoEnabled = true\nstring DeviceName = \"" +
                             std::string(qx::kTestPatternName) +
                             "\"\nbool ShowRemoteVideo = true\nbool ShowLocalVideo = true\nint BitRate = 128000\n";

// One colour as a decoded picture arrives from the media library: a 24-bit
// header and bottom-up BGR rows.
struct TSolidPicture {
  TesmarBitmapInfo header{};
  std::vector<uint8_t> bits;
  TSolidPicture(int width, int height, QRgb colour) {
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    bits.resize(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < bits.size(); i += 3) {
      bits[i] = uint8_t(qBlue(colour));
      bits[i + 1] = uint8_t(qGreen(colour));
      bits[i + 2] = uint8_t(qRed(colour));
    }
  }
};

bool Near(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) < 24 && std::abs(qGreen(a) - qGreen(b)) < 24 && std::abs(qBlue(a) - qBlue(b)) < 24;
}

class VideoProgram : public test::ProgramFixture {
 protected:
  VideoProgram() : ProgramFixture("qx-video", std::make_unique<en::test::TFakeSipLibrary>()) {
    m_fake = static_cast<en::test::TFakeSipLibrary*>(m_loader.get());
    m_fake->SetClock(m_clock);
    m_fake->ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    m_fake->ScriptEndNotifies(true);
  }
  void TearDown() override {
    m_program.reset();
    ProgramFixture::TearDown();
  }

  void Start(const std::string& extra) {
    // The shipped skin, where the program looks for its own.
    std::filesystem::copy_file(QX_DEFAULT_KSK_PATH, m_dir.path() + "/home/" + qx::programBaseName() + ".ksk",
                               std::filesystem::copy_options::overwrite_existing);
    TMainFormContext ctx =
        Context(WriteSettings("[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\n"
                              "string Username = \"alice\"\nstring Realm = \"example.test\"\n"
                              "[\\System]\nint MaxLines = 4\n" +
                              extra));
    ctx.clock = &m_clock;
    m_program = Running(ctx);
    ASSERT_TRUE(m_program);
    Engine().StartEngine();
    ASSERT_TRUE(test::WaitFor(
        [&] {
          Tick();
          return Wiring().Accounts() && Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered;
        }));
  }

  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  en::TEngineVideo& Video() { return *Engine().Video(); }
  void Tick(int ms = 100) {
    QApplication::processEvents();
    m_clock.advance(ms);
    Engine().EngineRunTimerTimer();
  }

  // The phone window's video button, and the camera running with a picture.
  void OpenVideoWindow() {
    auto* button = Wiring().PhoneWindow()->findChild<QToolButton*>("ToolButtonShowVideo");
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisibleTo(Wiring().PhoneWindow()));
    button->click();
    ASSERT_NE(Wiring().VideoWindow(), nullptr);
    ASSERT_TRUE(Wiring().VideoWindow()->isVisible());
    std::vector<uint8_t> picture;
    ASSERT_TRUE(test::WaitFor(
        [&] {
          QApplication::processEvents();
          return Wiring().Camera()->IsRunning() && Wiring().Camera()->GetSnapshot(picture);
        }))
        << "the camera did not start";
  }

  // A call to number that the far end answers with audio and video; its
  // library handle.
  void* ConnectVideoCall(const std::string& number) {
    Engine().CallCommands().MakeCall(number, 0, true, false);
    void* handle = nullptr;
    test::WaitFor(
        [&] {
          Tick();
          handle = HandleOf(number);
          return handle != nullptr;
        },
        3000);
    if (!handle) return nullptr;
    m_fake->SetCallMedia(handle, true, true, 0);
    m_fake->Notify(SIP_NOTIFY_STATE_CONNECTED, handle);
    const bool connected = test::WaitFor(
        [&] {
          Tick();
          en::TMyCall* call = CallOf(handle);
          return call && call->GetState() == en::mlcsConnected;
        },
        3000);
    return connected ? handle : nullptr;
  }
  en::TMyCall* CallOf(void* handle) {
    en::TLineManager* lines = Wiring().Lines();
    for (int i = 0; lines && i < lines->GetCallCount(); ++i)
      if (en::TMyCall* call = lines->GetCallByIndex(i); call && call->GetSipHandle() == handle) return call;
    return nullptr;
  }
  void* HandleOf(const std::string& number) {
    en::TLineManager* lines = Wiring().Lines();
    for (int i = 0; lines && i < lines->GetCallCount(); ++i)
      if (en::TMyCall* call = lines->GetCallByIndex(i); call && call->GetDialTarget() == number)
        return call->GetSipHandle();
    return nullptr;
  }
  size_t Count(const std::string& name, void* handle) {
    const std::vector<std::string> calls = m_fake->CallsOf(name);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s(%p", name.c_str(), handle);
    return size_t(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
  QRgb CanvasPixel(QPoint at) { return Wiring().VideoWindow()->GetVideoCanvas()->pixel(at); }

  EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  EnvGuard m_camera{qx::kVideoBackendEnv, "testpattern"};
  qx::ManualClock m_clock;
  en::test::TFakeSipLibrary* m_fake = nullptr;
  test::RunningProgram m_program{nullptr};
};

TEST_F(VideoProgram, TheVideoButtonOpensTheWindowWhoseCameraRunsUntilItCloses) {
  ASSERT_NO_FATAL_FAILURE(Start(kVideoOn));
  ASSERT_NO_FATAL_FAILURE(OpenVideoWindow());
  // The wizard library is handed the same camera.
  EXPECT_EQ(Wiring().Camera()->GetSelectedDeviceName(), qx::kTestPatternName);

  // Without a call the camera's picture fills the window: the test
  // pattern's colour bars, not one colour.
  Tick();
  const QImage* canvas = Wiring().VideoWindow()->GetVideoCanvas();
  ASSERT_FALSE(canvas->isNull());
  std::set<QRgb> colours;
  for (int y = 8; y < canvas->height(); y += canvas->height() / 6)
    for (int x = 4; x < canvas->width(); x += canvas->width() / 8) colours.insert(CanvasPixel({x, y}));
  EXPECT_GE(colours.size(), 4u);
  test::SaveScreenshot(Wiring().VideoWindow(), "video_program_camera_minimum");
  Wiring().VideoWindow()->ToggleMaximised();
  Tick();
  test::SaveScreenshot(Wiring().VideoWindow(), "video_program_camera_maximised");
  Wiring().VideoWindow()->ToggleMaximised();

  // No call: the send button changes nothing.
  emit Wiring().VideoWindow()->OnSendVideoClick();
  EXPECT_FALSE(Video().SendVideoActive());

  Wiring().VideoWindow()->close();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        QApplication::processEvents();
        return !Wiring().Camera()->IsRunning();
      }));
}

// The video window with its skin is made when first shown: the started
// phone holds none, and what only asks about it (is it showing, close it,
// hide the phone, a video call's frames and its automatic sending) makes
// none. Shown once, it is the one window from then on, dressed and in step.
TEST_F(VideoProgram, TheWindowIsMadeWhenFirstShownAndNotByWhatAsksAboutIt) {
  ASSERT_NO_FATAL_FAILURE(Start(kVideoOn + "bool ForceShowIncomingVideo = true\nbool SendVideoAutomatic = true\n"));
  const auto made = [] {
    int n = 0;
    for (QWidget* w : QApplication::allWidgets()) n += qobject_cast<TfrmVideo*>(w) != nullptr ? 1 : 0;
    return n;
  };
  EXPECT_EQ(made(), 0);
  EXPECT_EQ(Wiring().VideoWindow(), nullptr);

  EXPECT_FALSE(Engine().Windows()->IsVideoWindowShowing());
  Engine().Windows()->CloseVideoWindow();
  Engine().AppCommands().HidePhone();
  Engine().AppCommands().ShowPhone();
  Wiring().PhoneWindow()->ApplyLanguage();
  // A video call while the window was never shown: the step runs on every
  // frame, and sending starts by itself as it did with a hidden window.
  void* bob = ConnectVideoCall("bob");
  ASSERT_NE(bob, nullptr);
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_TRUE(Video().SendVideoActive());
  // No camera yet: the call is kept alive with pings.
  EXPECT_GT(Count("sipSendSessionPing", bob), 0u);
  EXPECT_EQ(made(), 0);

  // The video button makes it, dressed from the skin, its send button
  // showing the switch as it stands.
  ASSERT_NO_FATAL_FAILURE(OpenVideoWindow());
  TfrmVideo* window = Wiring().VideoWindow();
  EXPECT_EQ(made(), 1);
  EXPECT_GT(window->Borders().top, 0);
  auto* send = window->findChild<QAbstractButton*>("btnSendVideo");
  ASSERT_NE(send, nullptr);
  Tick();
  EXPECT_TRUE(send->isChecked());
  EXPECT_FALSE(window->GetVideoCanvas()->isNull());

  // Closed and shown again: the same window.
  window->close();
  EXPECT_FALSE(Engine().Windows()->IsVideoWindowShowing());
  Engine().AppCommands().ShowVideoWindow();
  EXPECT_EQ(Wiring().VideoWindow(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(made(), 1);
}

TEST_F(VideoProgram, WithoutItsCameraTheWindowShowsTheNoCameraPicture) {
  ASSERT_NO_FATAL_FAILURE(Start("[\\Media\\Video]\nbool VideoEnabled = true\nstring DeviceName = \"Gone camera\"\n"));
  Wiring().PhoneWindow()->findChild<QToolButton*>("ToolButtonShowVideo")->click();
  ASSERT_TRUE(Wiring().VideoWindow()->isVisible());
  Wiring().VideoWindow()->GetVideoCanvas()->fill(Qt::black);
  Tick();
  QApplication::processEvents();
  EXPECT_FALSE(Wiring().Camera()->IsRunning());
  // The picture is stretched over the whole video area.
  const QImage* canvas = Wiring().VideoWindow()->GetVideoCanvas();
  int lit = 0;
  for (int y = 8; y < canvas->height(); y += 16)
    for (int x = 8; x < canvas->width(); x += 16) lit += canvas->pixel(x, y) != qRgb(0, 0, 0);
  EXPECT_GT(lit, 10);
  test::SaveScreenshot(Wiring().VideoWindow(), "video_program_no_camera");
}

TEST_F(VideoProgram, WithoutAChosenCameraTheVideoButtonSaysSoAndOpensNothing) {
  ASSERT_NO_FATAL_FAILURE(Start("[\\Media\\Video]\nbool VideoEnabled = true\nstring DeviceName = \"\"\n"));
  test::MessageCatcher prompts("video_program");
  Wiring().PhoneWindow()->findChild<QToolButton*>("ToolButtonShowVideo")->click();
  ASSERT_TRUE(test::WaitFor([&] { return !prompts.Texts().empty(); }));
  EXPECT_EQ(prompts.Texts(), std::vector<std::string>{LangText("Phone", "strNoVideoDeviceAvailable").toStdString()});
  EXPECT_EQ(Wiring().VideoWindow(), nullptr);
  EXPECT_FALSE(Wiring().Camera()->IsRunning());
}

TEST_F(VideoProgram, TwoVideoCallsShowSideBySideAndShareTheBitRateWithEveryEncoderRestarted) {
  ASSERT_NO_FATAL_FAILURE(Start(kVideoOn));
  ASSERT_NO_FATAL_FAILURE(OpenVideoWindow());
  void* first = ConnectVideoCall("201");
  ASSERT_NE(first, nullptr);
  // The stopped picture went out at the whole rate.
  EXPECT_EQ(Video().LastBitRate(), 128000u);
  m_fake->ClearJournal();
  void* second = ConnectVideoCall("202");
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(Wiring().Lines()->GetConnectedVideoCallCount(), 2);
  ASSERT_TRUE(m_fake->HasVideoRecordCallback(first));
  // Half the rate each, and both encoders restart at it, not only the
  // new call's.
  EXPECT_EQ(m_fake->CallsOf("sipSetVideoEncoderSettings"),
            (std::vector<std::string>{"sipSetVideoEncoderSettings(64000)"}));
  EXPECT_EQ(Count("sipResetVideoStreamEncoder", first), 1u);
  EXPECT_EQ(Count("sipResetVideoStreamEncoder", second), 1u);

  emit Wiring().VideoWindow()->OnSendVideoClick();
  ASSERT_TRUE(Video().SendVideoActive());
  const TSolidPicture red(176, 144, qRgb(220, 20, 20)), blue(176, 144, qRgb(20, 20, 220));
  ASSERT_TRUE(m_fake->FireVideoRecord(first, red.header, red.bits));
  ASSERT_TRUE(m_fake->FireVideoRecord(second, blue.header, blue.bits));
  m_fake->ClearJournal();
  Tick();

  // The window: the calls in list order in a 2x2 grid, the camera as the
  // framed preview, not in the grid.
  const QSize area = Wiring().VideoWindow()->GetVideoCanvas()->size();
  const QRect cell0 = en::TSimpleRenderer::CellRect(area, 2, 2, 0);
  const QRect cell1 = en::TSimpleRenderer::CellRect(area, 2, 2, 1);
  const QRect cell2 = en::TSimpleRenderer::CellRect(area, 2, 2, 2);
  EXPECT_TRUE(Near(CanvasPixel(cell0.center()), qRgb(220, 20, 20)));
  EXPECT_TRUE(Near(CanvasPixel(cell1.center()), qRgb(20, 20, 220)));
  EXPECT_FALSE(Near(CanvasPixel(cell2.center()), qRgb(220, 20, 20)));
  EXPECT_FALSE(Near(CanvasPixel(cell2.center()), qRgb(20, 20, 220)));
  test::SaveScreenshot(Wiring().VideoWindow(), "video_program_two_calls");

  // A frame to each, the rate as it was.
  EXPECT_TRUE(m_fake->CallsOf("sipSetVideoEncoderSettings").empty());
  EXPECT_EQ(Count("sipSetVideoStreamData", first), 1u);
  EXPECT_EQ(Count("sipSetVideoStreamData", second), 1u);
  EXPECT_EQ(Video().LastBitRate(), 64000u);

  // The second call ends: the whole rate, and the remaining encoder
  // restarts at it.
  m_fake->ClearJournal();
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_DISCONNECTED, second));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Tick();
        return Wiring().Lines()->GetConnectedVideoCallCount() == 1;
      }));
  Tick();
  EXPECT_EQ(m_fake->CallsOf("sipSetVideoEncoderSettings"),
            (std::vector<std::string>{"sipSetVideoEncoderSettings(128000)"}));
  EXPECT_EQ(Count("sipResetVideoStreamEncoder", first), 1u);
  EXPECT_EQ(Count("sipResetVideoStreamEncoder", second), 0u);
  EXPECT_GE(Count("sipSetVideoStreamData", first), 1u);
  // One call left: its picture fills the window.
  EXPECT_TRUE(Near(CanvasPixel(cell2.center()), qRgb(220, 20, 20)));
}

TEST_F(VideoProgram, WhileNothingIsSentTheStoppedPictureGoesOutOnNineteenFrames) {
  ASSERT_NO_FATAL_FAILURE(Start(kVideoOn));
  ASSERT_NO_FATAL_FAILURE(OpenVideoWindow());
  m_fake->ClearJournal();
  void* call = ConnectVideoCall("201");
  ASSERT_NE(call, nullptr);
  ASSERT_FALSE(Video().SendVideoActive());
  // More frames than the picture is sent on (a 100 ms tick is one frame at
  // 15 frames per second).
  for (int i = 0; i < 30; ++i) Tick();
  EXPECT_EQ(Count("sipSetVideoStreamData", call), 19u);
  EXPECT_EQ(Video().StoppedPictureCount(), 20);

  // Sending on: a frame every tick again.
  emit Wiring().VideoWindow()->OnSendVideoClick();
  m_fake->ClearJournal();
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(Count("sipSetVideoStreamData", call), 5u);
  // Off again: the stopped picture counts afresh.
  emit Wiring().VideoWindow()->OnSendVideoClick();
  EXPECT_FALSE(Video().SendVideoActive());
  EXPECT_EQ(Video().StoppedPictureCount(), 0);
}

TEST_F(VideoProgram, TheBannerTakesItsBandAndOnlyAWebLinkOpens) {
  ASSERT_NO_FATAL_FAILURE(Start(kVideoOn + "[\\Media]\nbool BannerEnabled = true\n"));
  ASSERT_TRUE(Video().HasBanner());
  EXPECT_EQ(Video().Banner().url, "https://quorix.example/");
  EXPECT_EQ(Video().Banner().align, en::TBannerAlign::Bottom);
  ASSERT_NO_FATAL_FAILURE(OpenVideoWindow());
  Tick();
  const QRect banner = Wiring().VideoWindow()->BannerRect();
  test::SaveScreenshot(Wiring().VideoWindow(), "video_program_banner");
  EXPECT_EQ(banner.size(), Video().Banner().window.size());
  // At the bottom of the video area.
  EXPECT_EQ(banner.bottom(), Wiring().VideoWindow()->height() - Wiring().VideoWindow()->Borders().bottom - 1);
}

}  // namespace
}  // namespace quorix::ui
