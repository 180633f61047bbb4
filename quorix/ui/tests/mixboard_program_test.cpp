// The set-up wizard in the running program on the real libraries: alice at
// kamailio, bob a baresip, the connection measured against a local web
// server, the test-pattern camera and the virtual sound card. From the phone
// window's Tools menu the wizard takes the camera from the open video
// window, measures, previews, and is walked to Finish while bob's call is
// refused; the phone then holds the chosen devices, volumes and the video
// quality of the rating, and the video window is back on the camera. From
// the tray a run that is cancelled changes nothing.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "platform/audio_device.h"
#include "platform/camera.h"
#include "platform/wav_file.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/video_window.h"
#include "tests/interop/baresip_fixture.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using test::WaitFor;

constexpr int kMixboardPeerMs = 20000;

// GET: 2 MiB at once; POST: the body read and "ok". Each request is logged.
constexpr char kBandwidthServer[] = R"PY(
import http.server, sys
log = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def note(self, text):
        with open(log, 'a') as f: f.write(text + '\n')
    def do_GET(self):
        self.note('GET ' + self.path)
        body = b'x' * (2 << 20)
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        length = int(self.headers.get('Content-Length', '0'))
        data = self.rfile.read(length)
        self.note('POST %s %d' % (self.path, len(data)))
        self.send_response(200); self.send_header('Content-Length', '2'); self.end_headers(); self.wfile.write(b'ok')
http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

QWidget* WizardWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "frmMixboardMain" && w->isVisible()) return w;
  return nullptr;
}

// Runs walk on the wizard once it shows (inside its own loop); whatever
// walk leaves undone, the wizard is cancelled so that the run ends.
class WizardDriver {
 public:
  explicit WizardDriver(std::function<void(QWidget*)> walk) : m_walk(std::move(walk)) {
    m_poll.setInterval(20);
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      QWidget* wizard = WizardWindow();
      if (!wizard) return;
      m_poll.stop();
      m_seen = true;
      QPointer<QWidget> guard(wizard);
      m_walk(wizard);
      if (guard && guard->isVisible()) {
        m_cancelled = true;
        guard->findChild<QPushButton*>("cxButton3")->click();
      }
    });
    m_poll.start();
  }
  bool Seen() const { return m_seen; }
  // Cancelled by the driver because the walk did not end the run.
  bool CancelledByDriver() const { return m_cancelled; }

 private:
  std::function<void(QWidget*)> m_walk;
  QTimer m_poll;
  bool m_seen = false, m_cancelled = false;
};

// The non-silent samples of a virtual output's file so far.
size_t Sounding(const std::string& path) {
  std::vector<int16_t> samples;
  std::string error;
  if (!qx::readWavFile(path, &samples, &error)) return 0;
  return size_t(std::count_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; }));
}

template <class T>
T* Child(QWidget* w, const char* name) {
  return w->findChild<T*>(name);
}

int CurrentPage(QWidget* wizard) {
  const QWidget* page = Child<QStackedWidget>(wizard, "PageList")->currentWidget();
  return page ? page->objectName().mid(4).toInt() : 0;
}

class MixboardInTheProgram : public test::RegistrarProgramFixture {
 protected:
  MixboardInTheProgram() : RegistrarProgramFixture("qx-mixboard", engine::MakeFolderLoader()) {}

  void SetUp() override {
    RegistrarProgramFixture::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(m_bob.startRegistered(m_registrar, {}, &error)) << error;
    const std::string script = m_dir.path() + "/bandwidth.py";
    m_serverLog = m_dir.path() + "/bandwidth.log";
    std::ofstream(script) << kBandwidthServer;
    const std::string port =
        fd::test::StartPortServer(m_web, {QString::fromStdString(script), QString::fromStdString(m_serverLog)});
    ASSERT_FALSE(port.empty()) << "no bandwidth server";
    m_bandwidthUrl = "http://127.0.0.1:" + port + "/meter";
    // A loud tone on the virtual microphone.
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(12000 * std::sin(double(i) * 2 * M_PI / 20));
    qx::WavWriter mic;
    ASSERT_TRUE(mic.create(m_micFile, &error)) << error;
    mic.append(tone.data(), tone.size());
    mic.close();
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << "--- bob ---\n" << m_bob.logText() << "\n--- kamailio ---\n" << m_registrar.logText();
    m_program.reset();
    if (m_web.state() == QProcess::Running) {
      m_web.kill();
      m_web.waitForFinished(5000);
    }
    RegistrarProgramFixture::TearDown();
  }

  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  TfrmGUI& Window() { return *Wiring().PhoneWindow(); }
  fd::TSettings& Vars() { return Wiring().Form().Settings()->Vars; }
  fd::TMyNewAudioSettings& Audio() { return Engine().AudioSettings(); }
  std::string ServerLog() { return test::ReadText(m_serverLog); }

  qxtest::BaresipPeer m_bob;
  QProcess m_web;
  std::string m_bandwidthUrl, m_serverLog;
  fd::test::EnvGuard m_camera{qx::kVideoBackendEnv, "testpattern"};
  std::string m_speakerFile = m_dir.path() + "/speaker.wav", m_ringFile = m_dir.path() + "/ring.wav",
              m_micFile = m_dir.path() + "/mic.wav";
  fd::test::EnvGuard m_speakerEnv{qx::kVirtualSpeakerEnv, m_speakerFile};
  fd::test::EnvGuard m_ringEnv{qx::kVirtualRingEnv, m_ringFile};
  fd::test::EnvGuard m_micEnv{qx::kVirtualMicEnv, m_micFile};
  test::RunningProgram m_program{nullptr};
};

TEST_F(MixboardInTheProgram, FromTheMenuAndTheTrayWhileACallIsRefused) {
  m_program = Running(RegistrarAccount("secret") + "[\\Media\\Wizard]\nstring BandWidthURL = \"" + m_bandwidthUrl +
                      "\"\n[\\Media\\Video]\nbool VideoEnabled = true\nstring DeviceName = \"" + qx::kTestPatternName +
                      "\"\nint FPS = 5\nint BitRate = 32000\n[\\Media\\Video\\QualitySettings]\nint FPS_High = 25\n"
                      "int BitRate_High = 256000\n");
  ASSERT_TRUE(m_program);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Wiring().Accounts() && Wiring().Accounts()->GetAccount(0) &&
               Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered;
      },
      kMixboardPeerMs))
      << "alice did not register";
  // The video window is open on the camera.
  Engine().AppCommands().ShowVideoWindow();
  ASSERT_TRUE(WaitFor([&] { return Wiring().VideoWindow()->isVisible() && Wiring().Camera()->IsRunning(); }));

  struct {
    bool videoClosed = false, cameraPreviewed = false, previewMoved = false, callRefused = false;
    bool soundPlayed = false, micLevel = false;
    int rating = 0;
    std::string speaker, ring, microphone, camera;
    int volSpeaker = -1, volMicro = -1;
  } seen;
  std::string error;
  const std::string microphoneBefore = Audio().GetInputDeviceName();
  WizardDriver driver([&](QWidget* wizard) {
    seen.videoClosed = !Wiring().VideoWindow()->isVisible();
    test::SaveScreenshot(wizard, "e2e_mixboard_page1");
    // Page 1: the measurement ends; the line is rated.
    auto* next = Child<QPushButton>(wizard, "cxButton2");
    ASSERT_TRUE(
        WaitFor([&] { return next->isEnabled() && Child<QSlider>(wizard, "SliderUpStream")->value() > 0; }, 30000))
        << "the measurement did not end";
    seen.rating = Child<QSlider>(wizard, "SliderDownStream")->value();
    test::SaveScreenshot(wizard, "e2e_mixboard_measured");

    // bob calls meanwhile: the call is refused, nothing rings.
    EXPECT_TRUE(m_bob.command("dial", "sip:alice@example.test", &error)) << error;
    seen.callRefused = WaitFor([&] { return m_bob.eventCount("CALL_CLOSED") >= 1; }, kMixboardPeerMs);

    // Page 2: the camera's preview moves.
    next->click();
    ASSERT_EQ(CurrentPage(wizard), 2);
    auto* cameras = Child<QComboBox>(wizard, "cmbVideoDevice");
    seen.camera = cameras->currentText().toStdString();
    seen.cameraPreviewed = WaitFor([&] { return Wiring().Camera()->IsRunning(); }, 10000);
    QWidget* preview = Child<QWidget>(wizard, "PaintBox1");
    const QImage first = preview->grab().toImage();
    seen.previewMoved = WaitFor([&] { return preview->grab().toImage() != first; }, 10000);
    test::SaveScreenshot(wizard, "e2e_mixboard_page2");

    // Page 3: the last speaker and ring devices, the speaker at 60.
    next->click();
    ASSERT_EQ(CurrentPage(wizard), 3);
    auto* speaker = Child<QComboBox>(wizard, "cmbDeviceSpeaker");
    auto* ring = Child<QComboBox>(wizard, "cmbDeviceRing");
    speaker->setCurrentIndex(speaker->count() - 1);
    ring->setCurrentIndex(ring->count() - 1);
    seen.speaker = speaker->currentText().toStdString();
    seen.ring = ring->currentText().toStdString();
    Child<QSlider>(wizard, "SliderVolSpeakerRing")->setValue(60);
    seen.volSpeaker = 60;
    Child<QPushButton>(wizard, "btnPlaySpeaker")->click();
    // The test sound lands on the chosen device's file.
    const std::string played = seen.speaker == "virtual-ring" ? m_ringFile : m_speakerFile;
    seen.soundPlayed = WaitFor([&] { return Sounding(played) > 2000; }, 20000);
    test::SaveScreenshot(wizard, "e2e_mixboard_page3");

    // Page 4: the last microphone at 140, the test running.
    next->click();
    ASSERT_EQ(CurrentPage(wizard), 4);
    auto* mics = Child<QComboBox>(wizard, "cmbDeviceMicrophone");
    // A choice is a change: the one device shown keeps the phone's setting.
    const int before = mics->currentIndex();
    mics->setCurrentIndex(mics->count() - 1);
    seen.microphone = mics->currentIndex() != before ? mics->currentText().toStdString() : microphoneBefore;
    Child<QSlider>(wizard, "SliderVolMicro")->setValue(140);
    seen.volMicro = 140;
    Child<QPushButton>(wizard, "btnMicroStartStop")->click();
    seen.micLevel = WaitFor([&] { return Child<QProgressBar>(wizard, "MMLevelAudioIn")->value() > 5000; }, 20000);
    test::SaveScreenshot(wizard, "e2e_mixboard_page4");
    next->click();  // Finish
  });
  // From the phone window's Tools menu; the run ends with the wizard.
  QAction* item = Window().MenuItem(4);
  ASSERT_NE(item, nullptr);
  item->trigger();
  ASSERT_TRUE(WaitFor([&] { return driver.Seen() && WizardWindow() == nullptr; }, 120000)) << "no wizard ran";
  EXPECT_FALSE(driver.CancelledByDriver()) << "the walk did not finish";

  EXPECT_TRUE(seen.videoClosed) << "the video window stayed open during the run";
  EXPECT_TRUE(seen.cameraPreviewed);
  EXPECT_TRUE(seen.previewMoved);
  EXPECT_TRUE(seen.soundPlayed) << "the test sound did not reach " << seen.speaker;
  EXPECT_TRUE(seen.micLevel) << "the level meter did not follow the microphone";
  EXPECT_EQ(seen.camera, qx::kTestPatternName);
  EXPECT_TRUE(seen.callRefused) << "bob's call was not answered while the wizard ran";
  EXPECT_EQ(m_bob.eventCount("CALL_ESTABLISHED"), 0u);
  EXPECT_TRUE(Wiring().Tools()->IncomingAlerts().empty());
  EXPECT_TRUE(ServerLog().find("GET /meter") != std::string::npos) << ServerLog();
  EXPECT_TRUE(ServerLog().find("POST /meter") != std::string::npos) << ServerLog();

  // The phone holds the choices and the quality of the best rating.
  EXPECT_EQ(seen.rating, 10) << "a loopback line is the fastest class";
  EXPECT_EQ(Vars().FPS, 25);
  EXPECT_EQ(Vars().BitRate, 256000);
  EXPECT_EQ(Vars().DeviceName, qx::kTestPatternName);
  EXPECT_EQ(Audio().GetOutputDeviceName(), seen.speaker);
  EXPECT_EQ(Audio().GetRingDeviceName(), seen.ring);
  EXPECT_EQ(Audio().GetInputDeviceName(), seen.microphone);
  EXPECT_EQ(Audio().GetSpeakerAttenuation(), 60);
  EXPECT_EQ(Audio().GetMicrophoneAttenuation(), 140);
  // The video window is back on the camera.
  EXPECT_TRUE(WaitFor([&] { return Wiring().VideoWindow()->isVisible() && Wiring().Camera()->IsRunning(); }))
      << Wiring().VideoWindow()->isVisible();
  ASSERT_TRUE(WaitFor([&] { return Wiring().Lines()->GetCallCount() == 0; }, kMixboardPeerMs));

  // From the tray: a cancelled run changes nothing.
  Wiring().VideoWindow()->close();
  WizardDriver cancel([&](QWidget* wizard) {
    auto* next = Child<QPushButton>(wizard, "cxButton2");
    if (!WaitFor([&] { return next->isEnabled(); }, 30000)) return;
    next->click();
    next->click();
    ASSERT_EQ(CurrentPage(wizard), 3);
    Child<QSlider>(wizard, "SliderVolSpeakerRing")->setValue(10);
    Child<QPushButton>(wizard, "cxButton3")->click();
  });
  QAction* tray = Wiring().Form().findChild<QAction*>("Action_RunMixboard");
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(tray->isEnabled());
  tray->trigger();
  ASSERT_TRUE(WaitFor([&] { return cancel.Seen() && WizardWindow() == nullptr; }, 120000)) << "no wizard ran";
  EXPECT_FALSE(cancel.CancelledByDriver());
  EXPECT_EQ(Audio().GetSpeakerAttenuation(), 60);
  EXPECT_FALSE(Wiring().VideoWindow()->isVisible()) << "a closed video window stays closed";
}

}  // namespace
}  // namespace quorix::ui
