// The wizard's decisions as tables, and its pages on a test-pattern camera
// stand-in and a recording sound stand-in, offscreen.
#include "mixbo/wizard_form.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mixbo/bandwidth_meter.h"
#include "mixbo/wizard_audio.h"
#include "mixbo/wizard_rating.h"
#include "mixbo/wizard_state.h"
#include "platform/audio_device.h"
#include "platform/paths.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/tests/clipped_texts.h"
#include "tests/support/pulse_server.h"

namespace {

using namespace mixbo;
using quorix::foundation::test::WaitFor;

// A measuring address on loopback where nothing listens: the measurement
// fails at once, and the pages go on with its (empty) result.
std::string RefusingMeter() {
  QTcpServer server;
  EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
  const quint16 port = server.serverPort();
  server.close();
  return "[BandWidthMeter]\r\nURL=http://127.0.0.1:" + std::to_string(port) + "/\r\n\r\n";
}

TEST(WizardRating, SpeedsGiveStepsClassesAndTheRating) {
  struct Case {
    float down, up;
    int downStep, upStep, rating;
    bool video;
    int fps;
  } cases[] = {
      {85, 35, 5, 5, 2, true, 15},       {150, 12, 10, 2, 1, false, 0},
      {120.5f, 100, 8, 10, 3, true, 25},  // 120.5 rounds to 120
      {121, 100, 9, 10, 3, true, 25},    {0, 0, 1, 1, 1, false, 0},
      {20, 8, 1, 1, 1, false, 0},        {21, 9, 2, 2, 1, false, 0},
      {80.4f, 20, 4, 3, 1, false, 0},    {81, 21, 5, 4, 2, true, 15},
      {100, 50, 6, 6, 2, true, 15},      {101, 51, 7, 7, 3, true, 25},
      {130, 80, 9, 9, 3, true, 25},      {130.5f, 80.5f, 9, 9, 3, true, 25},  // half to even: 130 and 80
      {131, 81, 10, 10, 3, true, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.down) + "/" + std::to_string(c.up));
    const TRating r = RateBandwidth(c.down, c.up);
    EXPECT_EQ(r.down.step, c.downStep);
    EXPECT_EQ(r.up.step, c.upStep);
    EXPECT_EQ(r.rating, c.rating);
    EXPECT_EQ(r.videoAllowed, c.video);
    EXPECT_EQ(r.frameRate, c.fps);
  }
  EXPECT_EQ(RateBandwidth(120.5f, 0).downloadKbs, 120);
  EXPECT_EQ(RateBandwidth(121.5f, 0).downloadKbs, 122);
}

TEST(WizardRating, PageOrderSkipsTheVideoPageBothWays) {
  struct Case {
    int page;
    bool skip;
    int next, previous;
  } cases[] = {{1, false, 2, 1}, {2, false, 3, 1}, {3, false, 4, 2}, {4, false, 4, 3},
               {1, true, 3, 1},  {3, true, 4, 1},  {4, true, 4, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(NextPage(c.page, c.skip), c.next) << c.page << c.skip;
    EXPECT_EQ(PreviousPage(c.page, c.skip), c.previous) << c.page << c.skip;
  }
}

TEST(WizardRating, MicrophoneScalingTruncatesAndSaturates) {
  struct Case {
    int position;
    std::vector<int16_t> in, out;
  } cases[] = {
      {50, {1000, -1000, 3, -3, -32768, 32767}, {500, -500, 1, -1, -16384, 16383}},
      {200, {1000, -1000, 20000, -20000, 32767, -32768}, {2000, -2000, 32767, -32768, 32767, -32768}},
      {100, {7, -32768, 32767}, {7, -32768, 32767}},
      {0, {123, -123}, {0, 0}},
  };
  for (Case& c : cases) {
    ScaleSamples(c.in.data(), c.in.size(), c.position);
    EXPECT_EQ(c.in, c.out) << c.position;
  }
}

// A camera that paints a moving bar, handing out BMP pictures.
class TPatternCamera : public IVideoCapturer {
 public:
  std::vector<std::string> GetDeviceNames() override { return {"", "Pattern \"A\"", "Pattern B"}; }
  std::string GetSelectedDeviceName() override { return selected; }
  bool IsRunning() const override { return running; }
  void SelectDeviceByName(const std::string& name) override {
    selected = name == "Pattern \"A\"" || name == "Pattern B" ? name : "";
  }
  void StartCapture() override {
    running = !selected.empty();
    ++starts;
  }
  void StopCapture() override { running = false; }
  bool GetSnapshot(std::vector<uint8_t>& out) const override {
    if (!running) return false;
    QImage img(64, 48, QImage::Format_RGB888);
    img.fill(Qt::blue);
    const int x = static_cast<int>(++frame % 64);
    for (int y = 0; y < 48; ++y) img.setPixelColor(x, y, Qt::yellow);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "BMP");
    out.assign(bytes.begin(), bytes.end());
    return true;
  }
  std::string selected;
  bool running = false;
  int starts = 0;
  mutable uint64_t frame = 0;
};

// Sound devices that record what the pages ask of them.
struct TAudioLog {
  std::vector<std::string> calls;
  std::function<void(int16_t*, size_t)> input;
  bool playing = false, inputOpen = false;
  // The devices, as a sound server names and describes them when set.
  std::vector<qx::AudioDeviceInfo> outputs{{"Card 0"}, {"Card \"1\""}, {"USB Ring"}},
      inputs{{"Mic A"}, {"Mic B"}, {"Mic A"}};
  bool byDescription = false;
  // What the wizard asked to hear when devices come and go.
  std::function<void()> watch;
};
class TRecordingAudio : public IWizardAudio {
 public:
  explicit TRecordingAudio(TAudioLog& log) : m_log(log) {}
  std::vector<qx::AudioDeviceInfo> OutputDevices() override { return m_log.outputs; }
  std::vector<qx::AudioDeviceInfo> InputDevices() override { return m_log.inputs; }
  bool ListsByDescription() const override { return m_log.byDescription; }
  void Play(int device, const std::string& ogg, int volume) override {
    m_log.calls.push_back("play " + std::to_string(device) + " vol " + std::to_string(volume) + " bytes " +
                          std::to_string(ogg.size()));
    m_log.playing = true;
  }
  void Stop() override {
    if (m_log.playing) m_log.calls.push_back("stop");
    m_log.playing = false;
  }
  bool Playing() const override { return m_log.playing; }
  void SetVolume(int volume) override { m_log.calls.push_back("volume " + std::to_string(volume)); }
  int OutputLevel() const override { return m_log.playing ? 9000 : 0; }
  bool StartInput(int device, int bufferBytes, int buffers, std::function<void(int16_t*, size_t)> f) override {
    m_log.calls.push_back("input " + std::to_string(device) + " " + std::to_string(bufferBytes) + "x" +
                          std::to_string(buffers));
    m_log.input = std::move(f);
    m_log.inputOpen = true;
    return true;
  }
  void StopInput() override {
    m_log.inputOpen = false;
    m_log.input = nullptr;
  }
  bool InputOpen() const override { return m_log.inputOpen; }
  void WatchDevices(std::function<void()> changed) override { m_log.watch = std::move(changed); }

 private:
  TAudioLog& m_log;
};

class WizardPages : public ::testing::Test {
 protected:
  void SetUp() override {
    quorix::foundation::test::CreateApplicationOnce<QApplication>("mixbo_tests");
    Configure("1");
  }
  void TearDown() override {
    form.reset();
    WizardState().SetConfig("");
    WizardState().testSound.clear();
  }
  void Configure(const char* videoEnabled) {
    WizardState().SetConfig(std::string("[Main]\r\nGetVideoCapturerPtr=") +
                            std::to_string(reinterpret_cast<uintptr_t>(static_cast<IVideoCapturer*>(&camera))) +
                            "\r\nVideoEnabled=" + videoEnabled +
                            "\r\n\r\n[Video]\r\nDevice=\"Pattern \"A\"\"\r\n\r\n[Audio]\r\n"
                            "OutputDeviceRing=\"usb ring\"\r\nInputDevice=\"Mic A\"\r\nVolMicro=150\r\n\r\n" +
                            RefusingMeter());
    WizardState().testSound = "OggS-test";
  }
  // The form on page 1 with the measurement done (nothing listens: it
  // fails at once) and rated again at the given speeds.
  void Rated(float down, float up) {
    form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
    form->ApplyLanguage();
    form->ShowPage(1);
    form->show();
    ASSERT_TRUE(WaitFor([&] { return form->ResultAvailable(); }, 30000));
    form->BandwidthTestDone(down, up);
  }
  void Click(const char* name) { QTest::mouseClick(form->findChild<QPushButton*>(name), Qt::LeftButton); }
  // With QUORIX_SCREENSHOTS naming a folder, keeps what the form shows.
  void SaveScreenshot(const std::string& name) {
    const char* folder = std::getenv("QUORIX_SCREENSHOTS");
    if (folder == nullptr || *folder == '\0') return;
    QApplication::processEvents();
    EXPECT_TRUE(form->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
  }
  std::string Config(const char* section, const char* key) {
    return WizardState().config.ReadString(section, key, "<none>");
  }

  TPatternCamera camera;
  TAudioLog audio;
  std::unique_ptr<TfrmMixboardMain> form;
};

TEST_F(WizardPages, GoodLineShowsTheCameraPageWithAMovingPreview) {
  Rated(85, 35);
  EXPECT_EQ(Config("Video", "PowerRating"), "2");
  EXPECT_EQ(Config("BandWidthMeter", "DS_KBS"), "85");
  EXPECT_EQ(Config("BandWidthMeter", "US_KBS"), "35");
  EXPECT_EQ(form->findChild<QSlider*>("SliderDownStream")->value(), 5);
  EXPECT_EQ(form->findChild<QSlider*>("SliderUpStream")->value(), 5);
  EXPECT_EQ(form->PreviewFrameRate(), 15);
  Click("cxButton2");
  ASSERT_EQ(form->CurrentPage(), 2);
  EXPECT_EQ(form->findChild<QStackedWidget*>("PageList")->currentWidget()->objectName(), "Page2");
  // The stored camera (its name holds quotes) is selected and started.
  auto* list = form->findChild<QComboBox*>("cmbVideoDevice");
  EXPECT_EQ(list->count(), 3);
  EXPECT_EQ(list->currentText().toStdString(), "Pattern \"A\"");
  EXPECT_TRUE(camera.running);
  QWidget* preview = form->findChild<QWidget*>("PaintBox1");
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->size(), QSize(128, 96));
  const QImage first = preview->grab().toImage();
  ASSERT_TRUE(WaitFor([&] { return preview->grab().toImage() != first; })) << "the preview changes";
  EXPECT_EQ(preview->grab().toImage().pixelColor(0, 0), QColor(Qt::black)) << "a one-pixel frame";

  list->setCurrentIndex(2);
  EXPECT_EQ(Config("Video", "Device"), "\"Pattern B\"");
  // Leaving the page stops the camera; an empty entry gives a grey preview.
  Click("cxButton2");
  EXPECT_EQ(form->CurrentPage(), 3);
  EXPECT_FALSE(camera.running);
}

TEST_F(WizardPages, SlowUploadSkipsTheCameraPageBothWays) {
  for (const char* videoEnabled : {"1", "0"}) {
    SCOPED_TRACE(videoEnabled);
    Configure(videoEnabled);
    // With video off even the best line skips the camera.
    if (std::string(videoEnabled) == "1")
      Rated(150, 12);
    else
      Rated(200, 100);
    EXPECT_EQ(Config("Video", "PowerRating"), videoEnabled[0] == '1' ? "1" : "3");
    Click("cxButton2");
    EXPECT_EQ(form->CurrentPage(), 3);
    Click("cxButton1");
    EXPECT_EQ(form->CurrentPage(), 1);
    EXPECT_EQ(camera.starts, 0);
    // Back on page 1 the old result stays; nothing is measured again.
    EXPECT_EQ(form->Meter().State(), TMyBandWidthMeter::kIdle);
    EXPECT_TRUE(form->findChild<QPushButton*>("cxButton2")->isEnabled());
    form.reset();
  }
}

TEST_F(WizardPages, RingButtonTakesTheSoundOverAndASecondPressStops) {
  Rated(0, 0);
  Click("cxButton2");
  ASSERT_EQ(form->CurrentPage(), 3);
  auto* speaker = form->findChild<QComboBox*>("cmbDeviceSpeaker");
  auto* ring = form->findChild<QComboBox*>("cmbDeviceRing");
  EXPECT_EQ(speaker->currentIndex(), 0);                                      // none stored: the first
  EXPECT_EQ(ring->currentIndex(), 2);                                         // found without regard to case
  EXPECT_EQ(form->findChild<QSlider*>("SliderVolSpeakerRing")->value(), 75);  // none stored
  audio.calls.clear();
  Click("btnPlaySpeaker");
  EXPECT_TRUE(form->findChild<QProgressBar*>("MMLevelAudioOut")->isVisible());
  Click("btnPlayRing");
  Click("btnPlayRing");
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"play 0 vol 75 bytes 9", "stop", "play 2 vol 75 bytes 9", "stop"}));
  EXPECT_FALSE(audio.playing);
  EXPECT_FALSE(form->findChild<QProgressBar*>("MMLevelAudioOut")->isVisible());

  ring->setCurrentIndex(1);
  EXPECT_EQ(Config("Audio", "OutputDeviceRing"), "\"Card \"1\"\"");
  form->findChild<QSlider*>("SliderVolSpeakerRing")->setValue(100);
  EXPECT_EQ(Config("Audio", "VolSpeaker"), "100");
  // A page change stops the sound.
  Click("btnPlaySpeaker");
  Click("cxButton2");
  EXPECT_FALSE(audio.playing);
}

TEST_F(WizardPages, MicrophoneSliderScalesTheSamplesBeforeTheMeter) {
  Rated(0, 0);
  Click("cxButton2");
  Click("cxButton2");
  ASSERT_EQ(form->CurrentPage(), 4);
  auto* mics = form->findChild<QComboBox*>("cmbDeviceMicrophone");
  EXPECT_EQ(mics->currentIndex(), 2) << "the last exact match";
  auto* slider = form->findChild<QSlider*>("SliderVolMicro");
  EXPECT_EQ(slider->maximum(), 200);
  EXPECT_EQ(slider->value(), 150) << "the stored level, not cut to a narrower range";
  Click("btnMicroStartStop");
  ASSERT_TRUE(audio.input);
  EXPECT_EQ(audio.calls.back(), "input 2 320x10");
  auto* meter = form->findChild<QProgressBar*>("MMLevelAudioIn");
  EXPECT_TRUE(meter->isVisible());
  struct Case {
    int position;
    int16_t sample, scaled;
  } cases[] = {{50, 10000, 5000}, {200, 20000, 32767}, {200, -20000, -32768}};
  for (const Case& c : cases) {
    slider->setValue(c.position);
    std::vector<int16_t> buf(160, c.sample);
    audio.input(buf.data(), buf.size());
    EXPECT_EQ(buf[0], c.scaled) << c.position;
    EXPECT_EQ(meter->value(), std::min(32767, std::abs(static_cast<int>(c.scaled))));
  }
  EXPECT_EQ(Config("Audio", "VolMicro"), "200");
  // Finish stops the test.
  Click("cxButton2");
  EXPECT_FALSE(audio.inputOpen);
  EXPECT_EQ(form->result(), QDialog::Accepted);
}

TEST_F(WizardPages, NavigationButtonsByPage) {
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  WizardState().specialLangText = [](const char*, const char* ident) { return ident; };
  WizardState().langText = [](int32_t) { return "Cancel"; };
  form->ApplyLanguage();
  auto text = [&](int i) { return form->findChild<QPushButton*>(QString("cxButton%1").arg(i))->text().toStdString(); };
  EXPECT_EQ(text(3), "Cancel");
  form->ShowPage(1);  // the measurement runs (nothing listens: it fails soon)
  form->show();
  EXPECT_FALSE(form->findChild<QPushButton*>("cxButton1")->isVisible());
  EXPECT_EQ(text(2), "strNext");
  ASSERT_TRUE(WaitFor([&] { return form->ResultAvailable(); }, 30000));
  // Nothing came through: nothing is rated, and the step says so.
  EXPECT_EQ(Config("Video", "PowerRating"), "<none>");
  EXPECT_EQ(Config("BandWidthMeter", "DS_KBS"), "<none>");
  EXPECT_EQ(form->findChild<QLabel*>("lblProgressBWT")->text().toStdString(), "strMeasureFailed");
  EXPECT_TRUE(form->findChild<QPushButton*>("cxButton2")->isEnabled());
  EXPECT_TRUE(form->findChild<QPushButton*>("btnRetryBandWidthTest")->isVisible());
  form->ShowPage(3);
  EXPECT_EQ(text(1), "strPrevious");
  form->ShowPage(4);
  EXPECT_EQ(text(2), "strFisnish");
  EXPECT_EQ(form->findChild<QPushButton*>("btnPlaySpeaker")->text().toStdString(), "strPlay");
}

}  // namespace

namespace {

TEST_F(WizardPages, PagePicturesComeFromThePackageByVideoSetting) {
  for (const char* kind : {"VIDEO", "AUDIO"}) {
    SCOPED_TRACE(kind);
    const bool video = std::string(kind) == "VIDEO";
    WizardState().SetConfig(std::string("[Main]\r\nResFile=") + QX_RES_KRS_PATH +
                            "\r\nVideoEnabled=" + (video ? "1" : "0") + "\r\n\r\n");
    form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(form->HasPagePicture(n)) << n;
    form->ShowPage(3);
    const QImage shown = form->findChild<QLabel*>("ImageTop")->pixmap().toImage();
    const QImage file(QString(QX_RESOURCES_DIR) + "/wizard/" + QString(kind).toLower() + "/3.png");
    ASSERT_FALSE(file.isNull());
    EXPECT_EQ(shown.convertToFormat(QImage::Format_RGB32), file.convertToFormat(QImage::Format_RGB32));
    form.reset();
  }
  // A provider's own store key (quorix.conf) leaves the package as it was
  // built: its pictures still show.
  {
    const std::string conf = qx::configDir() + "/quorix.conf";
    std::filesystem::create_directories(qx::configDir());
    ASSERT_FALSE(std::filesystem::exists(conf));
    std::ofstream(conf) << "StoreKeyText = a provider's own key\n";
    WizardState().SetConfig(std::string("[Main]\r\nResFile=") + QX_RES_KRS_PATH + "\r\nVideoEnabled=0\r\n\r\n");
    form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
    std::filesystem::remove(conf);
    EXPECT_TRUE(form->HasPagePicture(1));
    form.reset();
  }
  // No package: no pictures, and the pages still work.
  WizardState().SetConfig("[Main]\r\nResFile=/nonexistent/res.krs\r\n");
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  EXPECT_FALSE(form->HasPagePicture(1));
}

}  // namespace

namespace {

// A text of one of the program's language files, as the host hands them.
const char* LanguageFileText(const char* file, const char* section, const char* ident) {
  static std::map<std::string, quorix::foundation::TIniTable> tables;
  if (!tables.count(file)) {
    std::ifstream in(std::string(QX_RESOURCES_DIR) + "/strings/" + file, std::ios::binary);
    tables[file].SetText(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  static std::string text;
  text = UnquoteName(tables[file].ReadString(section, ident, ""));
  return text.c_str();
}
const char* EnglishText(const char* section, const char* ident) { return LanguageFileText("1033.ini", section, ident); }
const char* GermanText(const char* section, const char* ident) { return LanguageFileText("1031.ini", section, ident); }

TEST_F(WizardPages, ThePagesAsAUserSeesThem) {
  WizardState().SetConfig(std::string("[Main]\r\nResFile=") + QX_RES_KRS_PATH +
                          "\r\nAppTitle=Quorix\r\nGetVideoCapturerPtr=" +
                          std::to_string(reinterpret_cast<uintptr_t>(static_cast<IVideoCapturer*>(&camera))) +
                          "\r\n\r\n[Video]\r\nDevice=\"Pattern B\"\r\n\r\n" + RefusingMeter());
  WizardState().specialLangText = &EnglishText;
  WizardState().langText = [](int32_t) { return "Cancel"; };
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  form->ApplyLanguage();
  form->ShowPage(1);
  form->show();
  // Every text of the pages is in the language file.
  for (const char* name : {"lblHeader", "lblSpeedInternet", "lblDownStream", "lblLow1", "lblProgressBWT"})
    EXPECT_FALSE(form->findChild<QLabel*>(name)->text().isEmpty()) << name;
  EXPECT_EQ(form->windowTitle().toStdString(), "Quorix");
  ASSERT_TRUE(WaitFor([&] { return form->ResultAvailable(); }, 30000));
  form->BandwidthTestDone(95, 45);
  SaveScreenshot("mixboard_page1");
  Click("cxButton2");
  ASSERT_EQ(form->CurrentPage(), 2);
  QApplication::processEvents();
  auto* box = form->findChild<QCheckBox*>("chkSendVideoAutomatic");
  EXPECT_GT(box->width(), box->fontMetrics().horizontalAdvance(box->text())) << "the caption fits";
  EXPECT_LT(box->width(), box->fontMetrics().horizontalAdvance(box->text()) + 60) << "and no more";
  QWidget* preview = form->findChild<QWidget*>("PaintBox1");
  const QImage first = preview->grab().toImage();
  WaitFor([&] { return preview->grab().toImage() != first; });
  SaveScreenshot("mixboard_page2");
  Click("cxButton2");
  Click("btnPlayRing");
  SaveScreenshot("mixboard_page3");
  Click("cxButton2");
  Click("btnMicroStartStop");
  std::vector<int16_t> buf(160, 12000);
  audio.input(buf.data(), buf.size());
  SaveScreenshot("mixboard_page4");
  for (const char* name : {"lblMicrophone", "lblVolumeMicrophone", "lblVolLow3", "lblVolHigh3"})
    EXPECT_FALSE(form->findChild<QLabel*>(name)->text().isEmpty()) << name;
}

// What a screen reader reads for each control of every step, in English and
// German: the label beside it (its buddy) or a text of its own; hidden
// controls too, since they are in the tree it walks.
TEST_F(WizardPages, EveryControlHasANameInEnglishAndGerman) {
  struct Language {
    const char* (*text)(const char*, const char*);
    const char* cancel;
    const char* progress;
  } languages[] = {{&EnglishText, "Cancel", "Progress of the measurement"},
                   {&GermanText, "Abbrechen", "Fortschritt der Messung"}};
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  for (const Language& l : languages) {
    SCOPED_TRACE(l.cancel);
    WizardState().specialLangText = l.text;
    static const char* cancel;
    cancel = l.cancel;
    WizardState().langText = [](int32_t) { return cancel; };
    form->ApplyLanguage();
    form->ShowPage(1);
    auto has = [](const QString& s) { return std::any_of(s.begin(), s.end(), [](QChar c) { return c.isLetter(); }); };
    int controls = 0;
    for (QWidget* w : form->findChildren<QWidget*>()) {
      auto* button = qobject_cast<QAbstractButton*>(w);
      if (!button && !qobject_cast<QComboBox*>(w) && !qobject_cast<QAbstractSlider*>(w) &&
          !qobject_cast<QProgressBar*>(w))
        continue;
      bool partOfDropDown = false;  // its list and the list's scroll bars
      for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
        partOfDropDown |= qobject_cast<QComboBox*>(p) != nullptr;
      if (partOfDropDown) continue;
      ++controls;
      const QString name = button && w->accessibleName().isEmpty() ? button->text() : w->accessibleName();
      EXPECT_TRUE(has(name)) << w->metaObject()->className() << " " << w->objectName().toStdString();
      if (auto* combo = qobject_cast<QComboBox*>(w)) {
        EXPECT_EQ(combo->view()->accessibleName(), name);
      }
    }
    EXPECT_GE(controls, 17);
    EXPECT_EQ(form->findChild<QProgressBar*>("BandWidthTestProgressBar")->accessibleName().toStdString(), l.progress);
    // Labels name their controls without the colon, and are their buddies.
    auto* speaker = form->findChild<QComboBox*>("cmbDeviceSpeaker");
    EXPECT_EQ(form->findChild<QLabel*>("lblSpeaker")->buddy(), speaker);
    EXPECT_EQ(speaker->accessibleName() + ":", form->findChild<QLabel*>("lblSpeaker")->text());
  }
}

}  // namespace

namespace {

// The label of the sound being tried turns red; on a dark page a red that
// reads there (the fixed one was 2.2:1 on a dark grey).
TEST(WizardColours, TheTriedSoundsRedReadsOnLightAndDarkPages) {
  const struct {
    const char* background;
    bool keepsTheRed;
  } cases[] = {{"#ffffff", true}, {"#f0f0f0", true}, {"#2d2d2d", false}, {"#000000", false}, {"#3c3f41", false}};
  for (const auto& c : cases) {
    const QColor background(c.background);
    const QColor red = mixbo::SignalRedOn(background);
    EXPECT_GE(mixbo::ContrastRatio(red, background), 4.5) << c.background;
    EXPECT_EQ(red == QColor(0xc0, 0, 0), c.keepsTheRed) << c.background;
    EXPECT_GT(red.red(), red.green()) << "still a red on " << c.background;
  }
  EXPECT_NEAR(mixbo::ContrastRatio(Qt::black, Qt::white), 21.0, 1e-9);
  EXPECT_LT(mixbo::ContrastRatio(QColor(0xc0, 0, 0), QColor("#2d2d2d")), 4.5) << "why the red changes";
}

TEST_F(WizardPages, TheTriedSoundsLabelReadsUnderADarkPalette) {
  const QPalette before = QApplication::palette();
  QPalette dark = before;
  dark.setColor(QPalette::Base, QColor("#2d2d2d"));
  dark.setColor(QPalette::Text, QColor("#f0f0f0"));
  dark.setColor(QPalette::Window, QColor("#353535"));
  dark.setColor(QPalette::WindowText, QColor("#f0f0f0"));
  QApplication::setPalette(dark);
  WizardState().specialLangText = &EnglishText;
  Rated(0, 0);
  Click("cxButton2");
  Click("btnPlaySpeaker");
  auto* label = form->findChild<QLabel*>("lblSpeaker");
  const QString sheet = label->styleSheet();
  ASSERT_TRUE(sheet.startsWith("color: #")) << sheet.toStdString();
  const QColor red(sheet.mid(7));
  EXPECT_GE(mixbo::ContrastRatio(red, QColor("#2d2d2d")), 4.5) << sheet.toStdString();
  SaveScreenshot("mixboard_trying_speaker_dark");
  Click("btnPlaySpeaker");
  EXPECT_TRUE(label->styleSheet().isEmpty());
  form.reset();
  QApplication::setPalette(before);
}

// A device plugged in while its step shows is listed at once and the one
// chosen stays chosen; a test running on the old list stops. Steps without
// device lists and lists that did not change are left alone.
TEST_F(WizardPages, ADeviceThatComesWhileItsStepShowsIsListedAtOnce) {
  Rated(0, 0);
  ASSERT_TRUE(audio.watch) << "the wizard does not watch the devices";
  audio.watch();  // the first step has no device list
  form->ShowPage(4);
  auto* mics = form->findChild<QComboBox*>("cmbDeviceMicrophone");
  ASSERT_EQ(mics->count(), 3);
  mics->setCurrentIndex(1);
  Click("btnMicroStartStop");
  ASSERT_TRUE(audio.inputOpen);
  audio.watch();
  EXPECT_TRUE(audio.inputOpen) << "the same devices: nothing changes";
  audio.inputs.push_back({"Headset"});
  audio.watch();
  ASSERT_EQ(mics->count(), 4);
  EXPECT_EQ(mics->itemData(3).toString(), "Headset");
  EXPECT_EQ(mics->currentData().toString(), "Mic B");
  EXPECT_FALSE(audio.inputOpen);
  EXPECT_EQ(Config("Audio", "InputDevice"), "\"Mic B\"");

  form->ShowPage(3);
  auto* speakers = form->findChild<QComboBox*>("cmbDeviceSpeaker");
  auto* rings = form->findChild<QComboBox*>("cmbDeviceRing");
  ASSERT_EQ(rings->currentData().toString(), "USB Ring");
  Click("btnPlayRing");
  ASSERT_TRUE(audio.playing);
  audio.outputs.insert(audio.outputs.begin(), {"USB Speaker"});
  audio.watch();
  ASSERT_EQ(speakers->count(), 4);
  EXPECT_EQ(speakers->itemData(0).toString(), "USB Speaker");
  EXPECT_EQ(rings->currentData().toString(), "USB Ring") << "the choice follows its device, not its row";
  EXPECT_FALSE(audio.playing);
  form.reset();
  EXPECT_FALSE(audio.watch) << "still watched after the wizard";
}

// On a sound server of the test's own, with the program's own devices: a
// microphone plugged in while the microphone's step shows is listed within
// moments of the server's event, the one chosen stays chosen; one that goes
// leaves the list.
TEST_F(WizardPages, OnASoundServerAMicrophonePluggedInShowsInTheOpenStep) {
  qxtest::PulseServer server{""};
  if (!server.ready()) GTEST_SKIP() << server.why();
  quorix::foundation::test::EnvGuard backend{qx::kAudioBackendEnv, "pulse"};
  const auto source = [&](const char* name, const char* description) {
    return server.pactl({"load-module", "module-null-source", std::string("source_name=") + name,
                         std::string("description='") + description + "'"});
  };
  ASSERT_TRUE(source("Desk_Mic", "Desk Microphone"));
  WizardState().specialLangText = &EnglishText;
  form = std::make_unique<TfrmMixboardMain>(MakeDeviceAudio());
  form->ApplyLanguage();
  form->ShowPage(4);
  form->show();
  auto* mics = form->findChild<QComboBox*>("cmbDeviceMicrophone");
  const auto listed = [&](const QString& text) { return mics->findText(text) >= 0; };
  ASSERT_TRUE(listed("Desk Microphone"));
  mics->setCurrentIndex(mics->findText("Desk Microphone"));
  ASSERT_TRUE(source("USB_Headset_Mic", "USB Headset Microphone"));
  EXPECT_TRUE(WaitFor([&] { return listed("USB Headset Microphone"); }, 20000)) << "not listed while the step shows";
  EXPECT_EQ(mics->currentData().toString(), "Desk_Mic");
  ASSERT_TRUE(server.pactl({"unload-module", "module-null-source"}));
  EXPECT_TRUE(WaitFor([&] { return !listed("USB Headset Microphone") && !listed("Desk Microphone"); }, 20000));
  form.reset();
}

TEST_F(WizardPages, NoCapturerGivesAnEmptyListAndAGreyPreview) {
  WizardState().SetConfig("[Main]\r\nGetVideoCapturerPtr=0\r\n\r\n[Video]\r\nSendVideoAutomatic=1\r\n\r\n");
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  form->ShowPage(2);
  EXPECT_EQ(form->findChild<QComboBox*>("cmbVideoDevice")->count(), 0);
  EXPECT_TRUE(form->findChild<QCheckBox*>("chkSendVideoAutomatic")->isChecked());
  const QImage shown = form->findChild<QWidget*>("PaintBox1")->grab().toImage();
  EXPECT_EQ(shown.pixelColor(64, 48), QColor(0xE5, 0xE5, 0xE5));
  EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::black));
  form->findChild<QCheckBox*>("chkSendVideoAutomatic")->setChecked(false);
  EXPECT_EQ(Config("Video", "SendVideoAutomatic"), "0");
}

}  // namespace

namespace {

// Without a measuring address the first step says so, measures nothing and
// keeps the video settings; the steps are numbered as they come (the
// camera's left out), and Return takes Next, never "Measure again".
TEST_F(WizardPages, WithoutAMeasuringAddressTheFirstStepSaysSoAndReturnGoesOn) {
  WizardState().SetConfig(std::string("[Main]\r\nResFile=") + QX_RES_KRS_PATH +
                          "\r\nGetVideoCapturerPtr=0\r\n\r\n[Video]\r\nPowerRating=3\r\n\r\n");
  WizardState().specialLangText = &EnglishText;
  WizardState().langText = [](int32_t) { return "Cancel"; };
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  form->ApplyLanguage();
  form->ShowPage(1);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  EXPECT_TRUE(form->MeasureSkipped());
  EXPECT_EQ(form->findChild<QLabel*>("lblProgressBWT")->text().toStdString(),
            EnglishText("Mixboard", "strNoBandwidthURL"));
  EXPECT_FALSE(form->findChild<QProgressBar*>("BandWidthTestProgressBar")->isVisible());
  EXPECT_FALSE(form->findChild<QPushButton*>("btnRetryBandWidthTest")->isVisible());
  EXPECT_EQ(form->findChild<QLabel*>("lblHeader")->text().toStdString(), "Step 1 of 3: Your Internet connection");
  SaveScreenshot("mixboard_no_measuring_address");
  QTest::keyClick(form.get(), Qt::Key_Return);
  EXPECT_EQ(form->CurrentPage(), 3);
  EXPECT_EQ(form->findChild<QLabel*>("lblHeader")->text().toStdString(), "Step 2 of 3: Speaker and ring device");
  QTest::keyClick(form.get(), Qt::Key_Return);
  EXPECT_EQ(form->CurrentPage(), 4);
  EXPECT_EQ(form->findChild<QLabel*>("lblHeader")->text().toStdString(), "Step 3 of 3: Microphone");
  // Nothing measured, nothing rated: the settings stay.
  EXPECT_EQ(Config("Video", "PowerRating"), "3");
  EXPECT_EQ(Config("BandWidthMeter", "DS_KBS"), "<none>");
}

// With a measurement done and "Measure again" holding the focus, Return
// still goes to the next step.
TEST_F(WizardPages, ReturnAfterAMeasurementTakesNext) {
  WizardState().specialLangText = &EnglishText;
  Rated(95, 45);
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  EXPECT_EQ(form->findChild<QLabel*>("lblHeader")->text().left(12), "Step 1 of 4:");
  auto* retry = form->findChild<QPushButton*>("btnRetryBandWidthTest");
  ASSERT_TRUE(retry->isVisible());
  retry->setFocus();
  QTest::keyClick(retry, Qt::Key_Return);
  EXPECT_EQ(form->CurrentPage(), 2);
  EXPECT_EQ(form->Meter().State(), TMyBandWidthMeter::kIdle) << "no second measurement";
}


// A finished measurement says what it measured, not "Measuring..." at
// 100 %; one that got no answer says so and keeps the video settings.
TEST_F(WizardPages, AFinishedMeasurementSaysWhatItMeasured) {
  WizardState().specialLangText = &EnglishText;
  WizardState().config.WriteInteger("Video", "PowerRating", 3);
  Rated(95, 45);
  auto* text = form->findChild<QLabel*>("lblProgressBWT");
  EXPECT_EQ(text->text().toStdString(), "Measured: 95 kB/s download, 45 kB/s upload.");
  EXPECT_EQ(Config("BandWidthMeter", "DS_KBS"), "95");
  SaveScreenshot("mixboard_measured");
  WizardState().specialLangText = &GermanText;
  form->ApplyLanguage();
  EXPECT_EQ(text->text().toStdString(), "Gemessen: 95 kB/s Download, 45 kB/s Upload.");
  SaveScreenshot("mixboard_measured_de");
  WizardState().specialLangText = &EnglishText;

  // The refusing server again: nothing came through.
  Configure("1");
  WizardState().specialLangText = &EnglishText;
  WizardState().config.WriteInteger("Video", "PowerRating", 3);
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  form->ApplyLanguage();
  form->ShowPage(1);
  form->show();
  ASSERT_TRUE(WaitFor([&] { return form->ResultAvailable(); }, 30000));
  text = form->findChild<QLabel*>("lblProgressBWT");
  EXPECT_EQ(text->text().toStdString(), EnglishText("Mixboard", "strMeasureFailed"));
  EXPECT_TRUE(form->findChild<QPushButton*>("btnRetryBandWidthTest")->isVisible());
  EXPECT_FALSE(form->findChild<QProgressBar*>("BandWidthTestProgressBar")->isVisible());
  EXPECT_EQ(Config("Video", "PowerRating"), "3") << "a failed measurement rates nothing";
  EXPECT_EQ(Config("BandWidthMeter", "DS_KBS"), "<none>");
  SaveScreenshot("mixboard_measure_failed");
  // Another language keeps the result's text.
  WizardState().specialLangText = &GermanText;
  form->ApplyLanguage();
  EXPECT_EQ(text->text().toStdString(), GermanText("Mixboard", "strMeasureFailed"));
  SaveScreenshot("mixboard_measure_failed_de");
}

}  // namespace

namespace {

// The name a screen reader reads for a control.
QString AccessibleText(QWidget* w, QAccessible::Text t) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(t) : QString();
}

// On a sound server the lists read as the settings' lists do: the devices'
// descriptions, the server's default entry in the user's language with the
// device it plays on; the choice is stored by the device's name. A screen
// reader meets each list by its label, not by the entry it shows.
TEST_F(WizardPages, DeviceListsReadAsTheSettingsListsAndByTheirLabels) {
  audio.byDescription = true;
  audio.outputs = {{"default", "", "Laptop Speakers"},
                   {"Laptop_Speakers", "Laptop Speakers", ""},
                   {"USB_Headset", "USB Headset", ""}};
  audio.inputs = {{"default", "", "Built-in Microphone"}, {"mic_source", "Built-in Microphone", ""}};
  WizardState().SetConfig("[Audio]\r\nOutputDeviceRing=\"usb_headset\"\r\nInputDevice=\"mic_source\"\r\n\r\n");
  WizardState().specialLangText = &EnglishText;
  form = std::make_unique<TfrmMixboardMain>(std::make_unique<TRecordingAudio>(audio));
  form->ApplyLanguage();
  form->ShowPage(3);
  auto texts = [](QComboBox* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    return items;
  };
  auto* speaker = form->findChild<QComboBox*>("cmbDeviceSpeaker");
  auto* ring = form->findChild<QComboBox*>("cmbDeviceRing");
  auto* mic = form->findChild<QComboBox*>("cmbDeviceMicrophone");
  EXPECT_EQ(texts(speaker), (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers", "USB Headset"}));
  EXPECT_EQ(ring->currentText(), "USB Headset") << "the stored name, found without regard to case";
  speaker->setCurrentIndex(1);
  EXPECT_EQ(Config("Audio", "OutputDeviceSpeaker"), "\"Laptop_Speakers\"");
  WizardState().specialLangText = &GermanText;
  form->ApplyLanguage();
  EXPECT_EQ(speaker->itemText(0), "Standardausgabe (Laptop Speakers)");
  EXPECT_EQ(speaker->currentIndex(), 1) << "the choice kept";
  form->ShowPage(4);
  EXPECT_EQ(texts(mic), (QStringList{"Standardeingabe (Built-in Microphone)", "Built-in Microphone"}));
  EXPECT_EQ(mic->currentIndex(), 1);
  mic->setCurrentIndex(0);
  EXPECT_EQ(Config("Audio", "InputDevice"), "\"default\"");

  for (const auto& [list, label] : {std::pair{speaker, "lblSpeaker"}, {ring, "lblRing"}, {mic, "lblMicrophone"}}) {
    SCOPED_TRACE(label);
    QString name = form->findChild<QLabel*>(label)->text();
    name.chop(1);  // the colon
    EXPECT_EQ(AccessibleText(list, QAccessible::Name), name);
    EXPECT_EQ(AccessibleText(list, QAccessible::Value), list->currentText());
    EXPECT_FALSE(texts(list).contains(AccessibleText(list, QAccessible::Name)));
  }
}

// Counts the dots drawn across the header's middle row right of from (the
// title's antialiased letters hold greys of every shade) and those filled.
std::pair<int, int> DotsIn(const QImage& header, int from) {
  const auto near = [](QColor a, QRgb b) {
    const QColor c(b);
    return std::abs(a.red() - c.red()) + std::abs(a.green() - c.green()) + std::abs(a.blue() - c.blue()) < 40;
  };
  int dots = 0, filled = 0;
  bool inDot = false;
  const int y = (header.height() - 4) / 2;
  for (int x = from; x < header.width(); ++x) {
    const QColor c = header.pixelColor(x, y);
    const bool done = near(c, 0x28965a), open = near(c, 0xc8d2e1);
    if ((done || open) && !inDot) {
      ++dots;
      filled += done;
    }
    inDot = done || open;
  }
  return {dots, filled};
}

// The names that two controls of the shown step both have.
QStringList SharedNames(QWidget* root) {
  QStringList names, shared;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root) || w->objectName().startsWith("qt_")) continue;
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w) && !qobject_cast<QAbstractSlider*>(w))
      continue;
    bool partOfDropDown = false;
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
      partOfDropDown |= qobject_cast<QComboBox*>(p) != nullptr;
    if (partOfDropDown) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    const QString name = a ? a->text(QAccessible::Name) : QString();
    if (names.contains(name) && !shared.contains(name)) shared << name;
    names << name;
  }
  return shared;
}

// The texts of the shown step that do not fit: one-line texts wider than
// their room, wrapped ones taller.
QStringList CutTexts(QWidget* root) {
  QStringList cut;
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(root) || l->text().isEmpty()) continue;
    const bool fits = l->wordWrap() ? l->heightForWidth(l->width()) <= l->height()
                                    : l->fontMetrics().horizontalAdvance(l->text()) <= l->contentsRect().width();
    if (!fits) cut << l->objectName() + ": " + l->text();
  }
  return cut;
}

// Under a light and a dark palette, at the desktop's font and at one a
// quarter larger, the header's title reads on the page's picture at 4.5:1
// or better, in both languages, beside as many dots as there are steps (the
// camera's left out on a slow line), never under them; no text of any step
// is cut off or laid over another, and no two controls of a step share a
// name.
TEST_F(WizardPages, TheHeaderReadsBesideADotAStepAtEveryFontAndLook) {
  const QPalette before = QApplication::palette();
  const QFont font = QApplication::font();
  QPalette dark = before;
  dark.setColor(QPalette::Base, QColor("#2d2d2d"));
  dark.setColor(QPalette::Text, QColor("#f0f0f0"));
  dark.setColor(QPalette::Window, QColor("#353535"));
  dark.setColor(QPalette::WindowText, QColor("#f0f0f0"));
  struct Line {
    float down, up;
    std::vector<int> pages;
  } lines[] = {{95, 45, {1, 2, 3, 4}}, {150, 12, {1, 3, 4}}};
  // Long device names, as a sound server describes its devices.
  audio.outputs = {{"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo (Laptop Speakers)"},
                   {"bluez_output.00_1B_66", "Headset WH-1000XM4 (Bluetooth Hands-Free)"}};
  audio.inputs = {{"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo (Laptop Microphone)"}};
  audio.byDescription = true;
  for (const double scale : {1.0, 1.25})
    for (const bool isDark : {false, true})
      for (const auto& [language, text] : {std::pair{"en", &EnglishText}, {"de", &GermanText}}) {
        QFont larger = font;
        larger.setPointSizeF(font.pointSizeF() * scale);
        QApplication::setFont(larger);
        QApplication::setPalette(isDark ? dark : before);
        const std::string look =
            std::string(scale > 1 ? "large" : "default") + (isDark ? "_dark_" : "_light_") + language;
        for (const Line& line : lines) {
          SCOPED_TRACE(look + " " + std::to_string(line.pages.size()) + " steps");
          WizardState().SetConfig(std::string("[Main]\r\nResFile=") + QX_RES_KRS_PATH +
                                  "\r\nVideoEnabled=1\r\nGetVideoCapturerPtr=" +
                                  std::to_string(reinterpret_cast<uintptr_t>(static_cast<IVideoCapturer*>(&camera))) +
                                  "\r\n\r\n" + RefusingMeter());
          WizardState().specialLangText = text;
          static const char* cancel;
          cancel = std::string(language) == "de" ? "Abbrechen" : "Cancel";
          WizardState().langText = [](int32_t) { return cancel; };
          Rated(line.down, line.up);
          for (size_t step = 0; step < line.pages.size(); ++step) {
            if (step > 0) Click("cxButton2");
            ASSERT_EQ(form->CurrentPage(), line.pages[step]);
            SCOPED_TRACE("page " + std::to_string(line.pages[step]));
            EXPECT_EQ(form->StepCount(), int(line.pages.size()));
            EXPECT_EQ(form->StepNumber(), int(step) + 1);
            QApplication::processEvents();
            auto* top = form->findChild<QWidget*>("PanelTop");
            auto* title = form->findChild<QLabel*>("lblHeader");
            const auto [dots, filled] = DotsIn(top->grab().toImage(), title->geometry().right() + 1);
            EXPECT_EQ(dots, int(line.pages.size()));
            EXPECT_EQ(filled, int(step) + 1);
            // The title's colour against every pixel of the picture behind it.
            ASSERT_TRUE(form->HasPagePicture(line.pages[step]));
            const QImage picture = form->findChild<QLabel*>("ImageTop")->pixmap().toImage().copy(title->geometry());
            const QColor ink = title->palette().color(QPalette::WindowText);
            double least = 21;
            for (int y = 0; y < picture.height(); ++y)
              for (int x = 0; x < picture.width(); ++x)
                least = std::min(least, ContrastRatio(ink, picture.pixelColor(x, y)));
            EXPECT_GE(least, 4.5) << ink.name().toStdString();
            // Not under the dots: the title ends where the first dot's room begins.
            const QImage header = top->grab().toImage();
            for (int x = title->geometry().left(); x <= title->geometry().right(); ++x) {
              const QColor c = header.pixelColor(x, (header.height() - 4) / 2);
              ASSERT_FALSE(c == QColor(0x28965a) || c == QColor(0xc8d2e1)) << "a dot under the title at " << x;
            }
            EXPECT_TRUE(CutTexts(form.get()).isEmpty()) << CutTexts(form.get()).join(" | ").toStdString();
            EXPECT_TRUE(quorix::ui::test::ClippedTexts(form.get()).isEmpty())
                << quorix::ui::test::ClippedTexts(form.get()).join(" | ").toStdString();
            EXPECT_TRUE(SharedNames(form.get()).isEmpty()) << SharedNames(form.get()).join(" | ").toStdString();
            // Within the screen it opens on.
            EXPECT_LE(form->height(), 768);
            SaveScreenshot("mixboard_" + look + "_" + std::to_string(line.pages.size()) + "steps_page" +
                           std::to_string(line.pages[step]));
          }
          form.reset();
        }
      }
  QApplication::setFont(font);
  QApplication::setPalette(before);
}

}  // namespace
