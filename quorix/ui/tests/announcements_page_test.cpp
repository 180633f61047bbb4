// The answering machine's announcements on the offscreen platform with the
// virtual sound card: the announcement wizard's buttons, its designation
// filter and its recording limit, and the settings dialog's announcements
// page adding, editing, deleting and playing announcements on the
// program's list.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>
#include <filesystem>

#include "platform/audio_device.h"
#include "platform/wav_file.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/announcement_wizard.h"
#include "quorix/ui/settings_announcements.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
using fd::test::EnvGuard;
using test::MessageCatcher;
using test::WaitFor;

// The virtual card's devices: the microphone is input 0, the ring device
// output 1.
class VirtualAudio final : public fd::TMyNewAudioSettings {
 public:
  int GetSpeakerAttenuation() const override { return 100; }
  int GetMicrophoneAttenuation() const override { return 100; }
  void SetSpeakerAttenuation(int) override {}
  void SetMicrophoneAttenuation(int) override {}
  std::string GetInputDeviceName() const override { return "virtual-mic"; }
  std::string GetOutputDeviceName() const override { return "virtual-speaker"; }
  std::string GetRingDeviceName() const override { return "virtual-ring"; }
  void SetInputDeviceName(const std::string&) override {}
  void SetOutputDeviceName(const std::string&) override {}
  void SetRingDeviceName(const std::string&) override {}
  void BeginUpdate() override {}
  void EndUpdate() override {}
  int GetInputDeviceID() const override { return input; }
  int GetOutputDeviceID() const override { return 0; }
  int GetRingDeviceID() const override { return 1; }
  int input = 0;
};

// n samples of a 440 Hz tone as raw bytes.
std::vector<uint8_t> Tone(size_t n, int16_t amplitude = 8000) {
  std::vector<uint8_t> b(n * 2);
  for (size_t i = 0; i < n; ++i) {
    const auto s = uint16_t(int16_t(amplitude * std::sin(2 * M_PI * 440.0 * double(i) / 8000.0)));
    b[2 * i] = uint8_t(s & 0xFF);
    b[2 * i + 1] = uint8_t(s >> 8);
  }
  return b;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

class AnnouncementsTest : public ::testing::Test {
 public:
  void SetUp() override {
    test::EnsureApplication();
    fd::CreateListenerList();
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    model.Vars.AllowCustomVmAnnouncements = true;
    model.Vars.Announcement1DurationSeconds = 1;
    model.Vars.Announcement2DurationSeconds = 2;
    announcements.LoadFromFile("/nonexistent/none.kna");
    // The built-in announcement is named by the language texts, as the program's root sets it.
    announcements.SetBuiltInSource({[] { return QString::fromStdString(fd::GetLangStr(7)); }, {}});
    // The microphone plays a tone file, looped.
    std::vector<int16_t> mic(8000);
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = int16_t(6000 * std::sin(2 * M_PI * 440.0 * double(i) / 8000.0));
    std::string error;
    qx::WavWriter writer;
    ASSERT_TRUE(writer.create(dir.path() + "/mic.wav", &error)) << error;
    ASSERT_TRUE(writer.append(mic.data(), mic.size()));
  }
  void TearDown() override {
    page.reset();
    WaitFor([] { return TAnnouncementsPage::OpenWizard() == nullptr; });
    fd::LanguageTexts().CurrentTable.Clear();
    fd::FreeListenerList();
  }

  TAnnouncementWizardContext WizardContext() {
    TAnnouncementWizardContext c{.vars = model.Vars};
    c.inputDevice = [this] { return audio.input; };
    c.ringDevice = [] { return 1; };
    c.volume = [] { return 100; };
    c.uniqueDesignation = [this](const QString& d, const fd::TGuid& except) {
      return fd::UniqueAnnouncementDesignation(announcements, d, except);
    };
    return c;
  }

  TAnnouncementsPage& Page() {
    TAnnouncementsPageContext c{model, [this] { return &announcements; }, [this] { ++saves; },
                                [this] { return &audio; }};
    page = std::make_unique<TAnnouncementsPage>(std::move(c));
    page->resize(480, 400);
    page->show();
    return *page;
  }

  // The wizard the page opened, on its last step with the designation and
  // the recordings given, then Finish.
  void FinishWizard(const QString& designation, const std::vector<uint8_t>& a1, const std::vector<uint8_t>& a2) {
    TfrmAMAnnouncementWizard* w = TAnnouncementsPage::OpenWizard();
    ASSERT_NE(w, nullptr);
    w->SetDesignation(designation);
    w->Announcement(1) = a1;
    w->Announcement(2) = a2;
    w->ShowStep(3);
    ASSERT_EQ(w->btn2->property("tag").toInt(), TfrmAMAnnouncementWizard::kTagFinish);
    w->btn2->click();
    ASSERT_TRUE(WaitFor([] { return TAnnouncementsPage::OpenWizard() == nullptr; }));
  }

  std::vector<QString> Rows() const {
    std::vector<QString> rows;
    for (int i = 0; i < page->TreeAmAnnouncements->topLevelItemCount(); ++i)
      rows.push_back(page->TreeAmAnnouncements->topLevelItem(i)->text(0));
    return rows;
  }

  fd::test::TempDir dir{"qx-announcements"};
  EnvGuard backend{qx::kAudioBackendEnv, "virtual"};
  EnvGuard mic{qx::kVirtualMicEnv, dir.path() + "/mic.wav"};
  EnvGuard speaker{qx::kVirtualSpeakerEnv, dir.path() + "/speaker.wav"};
  EnvGuard ring{qx::kVirtualRingEnv, dir.path() + "/ring.wav"};
  fd::TMyRegistry store;
  fd::TSettingsModel model{store};
  fd::TMyAnnouncements announcements;
  VirtualAudio audio;
  int saves = 0;
  std::unique_ptr<TAnnouncementsPage> page;
};

TEST(AnnouncementWizardPieces, TimeTextsAndDesignationCharacters) {
  EXPECT_EQ(WaveTimeText(0), "0:00.000");
  EXPECT_EQ(WaveTimeText(16000), "0:01.000");
  EXPECT_EQ(WaveTimeText(16000 * 61 + 8000), "1:01.500");
  EXPECT_EQ(WaveTimeText(uint64_t(16000) * 3600), "1:00:00.000");
  for (QChar c : QString("-_09AZaz")) EXPECT_TRUE(IsDesignationChar(c)) << int(c.unicode());
  for (QChar c : QString(" .,/\\:'\"ä!{}")) EXPECT_FALSE(IsDesignationChar(c)) << int(c.unicode());
}

// Which bottom buttons each step shows, and when Next may be pressed.
TEST_F(AnnouncementsTest, WizardButtonsFollowTheStep) {
  TfrmAMAnnouncementWizard w(WizardContext());
  w.show();
  struct Case {
    int step;
    const char* designation;
    size_t recorded;
    bool back, nextEnabled;
    int nextTag;
  };
  const Case cases[] = {
      {0, "", 0, false, false, TfrmAMAnnouncementWizard::kTagNext},
      {0, "Office", 0, false, true, TfrmAMAnnouncementWizard::kTagNext},
      {1, "Office", 0, true, false, TfrmAMAnnouncementWizard::kTagNext},
      {1, "Office", 320, true, true, TfrmAMAnnouncementWizard::kTagNext},
      {2, "Office", 320, true, true, TfrmAMAnnouncementWizard::kTagNext},
      {3, "Office", 320, true, true, TfrmAMAnnouncementWizard::kTagFinish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    w.SetDesignation(c.designation);
    w.Announcement(1) = Tone(c.recorded / 2);
    w.ShowStep(c.step);
    EXPECT_EQ(w.PageControl1->currentIndex(), c.step);
    EXPECT_EQ(w.btn1->isVisibleTo(&w), c.back);
    EXPECT_TRUE(w.btn2->isVisibleTo(&w));
    EXPECT_EQ(w.btn2->isEnabled(), c.nextEnabled);
    EXPECT_EQ(w.btn2->property("tag").toInt(), c.nextTag);
    EXPECT_EQ(w.btn3->property("tag").toInt(), TfrmAMAnnouncementWizard::kTagCancel);
    EXPECT_EQ(w.lblWizardStep->text().toStdString().find(std::to_string(c.step + 1)) != std::string::npos, true);
    test::SaveScreenshot(&w, "announcement_wizard_step" + std::to_string(c.step) + (c.recorded ? "_recorded" : ""));
  }
  // Next and Back walk the steps; Cancel is the owner's to decide.
  w.ShowStep(0);
  w.btn2->click();
  EXPECT_EQ(w.Step(), 1);
  w.btn1->click();
  EXPECT_EQ(w.Step(), 0);
  int closes = 0;
  QObject::connect(&w, &TfrmAMAnnouncementWizard::CloseEvent, [&] { ++closes; });
  w.btn3->click();
  w.close();
  EXPECT_EQ(closes, 2);
  EXPECT_TRUE(w.isVisible());
}

TEST_F(AnnouncementsTest, WizardDesignationTakesNamesOnly) {
  TfrmAMAnnouncementWizard w(WizardContext());
  w.show();
  w.ShowStep(0);
  test::TypeText(w.txtDesignation, "My office: äb-1_2 !");
  EXPECT_EQ(w.Designation(), "Myofficeb-1_2");
}

// The microphone records into the shown part until the part's limit
// (1 second: 16000 bytes); playing it goes to the ring device.
TEST_F(AnnouncementsTest, WizardRecordingStopsAtTheLimitAndPlaysOnTheRingDevice) {
  TfrmAMAnnouncementWizard w(WizardContext());
  w.show();
  w.SetDesignation("Office");
  w.ShowStep(1);
  EXPECT_EQ(w.RecordLimit(), 16000u);
  w.btnRecord[0]->click();
  EXPECT_EQ(w.Mode(), TfrmAMAnnouncementWizard::kRecording);
  EXPECT_FALSE(w.btn2->isEnabled());
  EXPECT_FALSE(w.btnClear[0]->isEnabled());
  ASSERT_TRUE(WaitFor([&] { return w.Announcement(1).size() > 0 || w.Mode() != w.kRecording; }));
  ASSERT_TRUE(WaitFor([&] { return w.Mode() == TfrmAMAnnouncementWizard::kIdle; }));
  EXPECT_EQ(w.Announcement(1).size(), 16000u);
  EXPECT_EQ(w.lblWaveInfo[0]->text(), "0:01.000 / 0:01.000");
  EXPECT_TRUE(w.btn2->isEnabled());
  EXPECT_TRUE(w.DeviceError().isEmpty());
  test::SaveScreenshot(&w, "announcement_wizard_recorded");
  // The tone the microphone gave.
  std::vector<int16_t> samples(8000);
  std::memcpy(samples.data(), w.Announcement(1).data(), 16000);
  int peak = 0;
  for (int16_t s : samples) peak = std::max(peak, std::abs(int(s)));
  EXPECT_GT(peak, 5000);

  w.btnPlay[0]->click();
  EXPECT_EQ(w.Mode(), TfrmAMAnnouncementWizard::kPlaying);
  ASSERT_TRUE(WaitFor([&] { return w.Mode() == TfrmAMAnnouncementWizard::kIdle; }));
  std::vector<int16_t> played;
  std::string error;
  ASSERT_TRUE(
      WaitFor([&] { return qx::readWavFile(dir.path() + "/ring.wav", &played, &error) && played.size() >= 8000; }));
  int ringPeak = 0;
  for (int16_t s : played) ringPeak = std::max(ringPeak, std::abs(int(s)));
  EXPECT_GT(ringPeak, 3000);

  // Clear empties the part again.
  w.btnClear[0]->click();
  EXPECT_TRUE(w.Announcement(1).empty());
  EXPECT_FALSE(w.btn2->isEnabled());
}

TEST_F(AnnouncementsTest, WizardDeviceThatCannotOpenShowsAMessageAndStaysIdle) {
  MessageCatcher boxes("announcement_wizard");
  audio.input = 7;  // no such input
  TfrmAMAnnouncementWizard w(WizardContext());
  w.show();
  w.ShowStep(1);
  w.btnRecord[0]->click();
  ASSERT_TRUE(WaitFor([&] { return !boxes.Texts().empty(); }));
  EXPECT_EQ(w.Mode(), TfrmAMAnnouncementWizard::kIdle);
  EXPECT_FALSE(w.btnRecord[0]->isChecked());
  EXPECT_FALSE(w.DeviceError().isEmpty());
  EXPECT_TRUE(w.Announcement(1).empty());
}

// The wizard goes (its settings dialog closed, the program ended) while its
// device's message shows: the message goes with it, and nothing of the
// wizard runs after (the message used to wait in a loop of its own and then
// free itself a second time).
TEST_F(AnnouncementsTest, TheWizardMayGoWhileItsDeviceMessageShows) {
  audio.input = 7;  // no such input
  QPointer<TfrmAMAnnouncementWizard> w = new TfrmAMAnnouncementWizard(WizardContext());
  w->show();
  w->ShowStep(1);
  QPointer<TMessageForm> box;
  QTimer gone;
  gone.setInterval(5);
  QObject::connect(&gone, &QTimer::timeout, [&] {
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<TMessageForm*>(top); f && f->isVisible()) box = f;
    if (box && w) delete w.data();
  });
  gone.start();
  w->btnRecord[0]->click();
  ASSERT_TRUE(WaitFor([&] { return w.isNull(); }));
  gone.stop();
  QApplication::processEvents();
  EXPECT_TRUE(box.isNull()) << "the message went with its wizard";
}

// Add, edit and delete through the page: the program's list follows, every
// change is saved, the recordings carry 44-byte headers and come back
// unclipped for an edit.
TEST_F(AnnouncementsTest, PageAddsEditsAndDeletes) {
  TAnnouncementsPage& p = Page();
  ASSERT_EQ(Rows().size(), 1u);
  test::SaveScreenshot(&p, "announcements_page");
  p.tbAmAnnouncementAdd->click();
  TfrmAMAnnouncementWizard* w = TAnnouncementsPage::OpenWizard();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->EditMode);
  EXPECT_TRUE(w->Designation().isEmpty());
  // One wizard at a time: Add again brings the same one forward.
  p.tbAmAnnouncementAdd->click();
  EXPECT_EQ(TAnnouncementsPage::OpenWizard(), w);
  EXPECT_FALSE(p.btnPlayAnnouncement1->isEnabled());
  test::SaveScreenshot(w, "announcement_wizard_new");

  const std::vector<uint8_t> a1 = Tone(800), a2 = Tone(400, 3000);
  FinishWizard("Office", a1, a2);
  ASSERT_EQ(announcements.Count(), 2);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(Rows().back(), "Office");
  fd::TMyAnnouncementItem* item = announcements.FindByID(fd::FindAnnouncementByDesignation(announcements, "Office"));
  ASSERT_NE(item, nullptr);
  const std::vector<uint8_t> stored1 = item->GetAnnouncement1Stream().Bytes();
  ASSERT_EQ(stored1.size(), 44u + a1.size());
  EXPECT_EQ(std::string(stored1.begin() + 36, stored1.begin() + 40), "data");
  EXPECT_EQ(Le32(stored1, 40), a1.size());
  EXPECT_TRUE(std::equal(a1.begin(), a1.end(), stored1.begin() + 44));
  EXPECT_EQ(item->GetAnnouncement2Stream().Size(), 44u + a2.size());
  EXPECT_TRUE(p.tbAmAnnouncementEdit->isEnabled());
  EXPECT_TRUE(p.tbAmAnnouncementDelete->isEnabled());
  EXPECT_TRUE(p.btnPlayAnnouncement1->isEnabled());
  test::SaveScreenshot(&p, "announcements_page_added");

  // Edit: the wizard holds the samples without any header bytes.
  p.tbAmAnnouncementEdit->click();
  w = TAnnouncementsPage::OpenWizard();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->EditMode);
  EXPECT_EQ(w->Guid, item->ID);
  EXPECT_EQ(w->Designation(), "Office");
  EXPECT_EQ(w->Announcement(1), a1);
  EXPECT_EQ(w->Announcement(2), a2);
  FinishWizard("Desk", a2, a1);
  ASSERT_EQ(announcements.Count(), 2);
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(Rows().back(), "Desk");
  EXPECT_EQ(item->GetDesignation(), "Desk");
  EXPECT_EQ(item->GetAnnouncement1Stream().Size(), 44u + a2.size());

  // Cancel changes nothing.
  p.tbAmAnnouncementEdit->click();
  ASSERT_NE(TAnnouncementsPage::OpenWizard(), nullptr);
  TAnnouncementsPage::OpenWizard()->SetDesignation("Other");
  TAnnouncementsPage::OpenWizard()->btn3->click();
  ASSERT_TRUE(WaitFor([] { return TAnnouncementsPage::OpenWizard() == nullptr; }));
  EXPECT_EQ(item->GetDesignation(), "Desk");
  EXPECT_EQ(saves, 2);

  p.tbAmAnnouncementDelete->click();
  EXPECT_EQ(announcements.Count(), 1);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_EQ(saves, 3);
}

// The built-in announcement comes from the resources: it plays but is
// neither edited nor deleted.
TEST_F(AnnouncementsTest, BuiltInRowIsNeitherEditableNorDeletable) {
  TAnnouncementsPage& p = Page();
  p.TreeAmAnnouncements->setCurrentItem(p.TreeAmAnnouncements->topLevelItem(0));
  EXPECT_EQ(Rows(), std::vector<QString>{"Standard announcement"});
  EXPECT_TRUE(p.tbAmAnnouncementAdd->isEnabled());
  EXPECT_FALSE(p.tbAmAnnouncementEdit->isEnabled());
  EXPECT_FALSE(p.tbAmAnnouncementDelete->isEnabled());
  p.EditAnnouncement();
  EXPECT_EQ(TAnnouncementsPage::OpenWizard(), nullptr);
  p.DeleteAnnouncement();
  EXPECT_EQ(announcements.Count(), 1);
  EXPECT_EQ(saves, 0);
}

TEST_F(AnnouncementsTest, CustomAnnouncementsNotAllowedShowsThePrompt) {
  model.Vars.AllowCustomVmAnnouncements = false;
  MessageCatcher boxes("announcements_page");
  TAnnouncementsPage& p = Page();
  p.tbAmAnnouncementAdd->click();
  ASSERT_TRUE(WaitFor([&] { return !boxes.Texts().empty(); }));
  EXPECT_EQ(boxes.Texts()[0], fd::GetLangStr(9));
  EXPECT_EQ(TAnnouncementsPage::OpenWizard(), nullptr);
  EXPECT_EQ(announcements.Count(), 1);
}

// Two announcements named alike are told apart by a number.
TEST_F(AnnouncementsTest, AlikeDesignationsBecomeDistinct) {
  TAnnouncementsPage& p = Page();
  for (const char* name : {"Hello", "hello", "Hello"}) {
    p.tbAmAnnouncementAdd->click();
    FinishWizard(name, Tone(80), Tone(80));
  }
  EXPECT_EQ(Rows(), (std::vector<QString>{Rows()[0], "Hello", "hello2", "Hello3"}));
  // Renaming one to its own name keeps it.
  p.TreeAmAnnouncements->setCurrentItem(p.TreeAmAnnouncements->topLevelItem(1));
  p.tbAmAnnouncementEdit->click();
  FinishWizard("Hello", Tone(80), Tone(80));
  EXPECT_EQ(Rows()[1], "Hello");
}

// Play toggles the focused announcement's part on the ring device.
TEST_F(AnnouncementsTest, PlayTogglesOnTheRingDevice) {
  TAnnouncementsPage& p = Page();
  p.tbAmAnnouncementAdd->click();
  FinishWizard("Long", Tone(8000 * 3), Tone(80));
  p.btnPlayAnnouncement1->click();
  EXPECT_TRUE(p.Player().IsPlaying());
  EXPECT_EQ(p.PlayingPart(), 1);
  EXPECT_EQ(p.PreviewKind(), TAnnouncementsPage::kPreviewAnnouncement);
  // The other part takes over; the same part again stops.
  p.btnPlayAnnouncement2->click();
  EXPECT_EQ(p.PlayingPart(), 2);
  ASSERT_TRUE(WaitFor([&] { return !p.Player().IsPlaying(); }));
  p.btnPlayAnnouncement1->click();
  ASSERT_TRUE(p.Player().IsPlaying());
  p.btnPlayAnnouncement1->click();
  EXPECT_FALSE(p.Player().IsPlaying());
  EXPECT_EQ(p.PlayingPart(), 0);
  std::vector<int16_t> played;
  std::string error;
  EXPECT_TRUE(WaitFor([&] { return qx::readWavFile(dir.path() + "/ring.wav", &played, &error) && !played.empty(); }));
}

}  // namespace
}  // namespace quorix::ui
