#pragma once
// The wizard form: one modal dialog with four pages (connection speed,
// camera, speaker and ring device, microphone). Every choice is written into
// the library's configuration as it is made.
#include <QColor>
#include <QImage>
#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mixbo/wizard_rating.h"
#include "platform/audio_device.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTimer;

namespace quorix::foundation {
class TMyProgRunner;
}

namespace mixbo {

// Contrast ratio of two colours (1..21), and the wizard's red for the
// labels of a sound being tried, made to read at 4.5:1 on the background.
double ContrastRatio(const QColor& a, const QColor& b);
QColor SignalRedOn(const QColor& background);
// A text colour for what lies behind it: preferred where it reads at 4.5:1
// on every part of it, else black or white, whichever reads better.
QColor TextColourOn(const QImage& behind, const QColor& preferred);

class TMyBandWidthMeter;
class TPreviewBox;
class TStepMarks;

// The sound devices the audio pages use.
class IWizardAudio {
 public:
  virtual ~IWizardAudio() = default;
  // The devices in the platform's order (an index opens the device at it).
  virtual std::vector<qx::AudioDeviceInfo> OutputDevices() = 0;
  virtual std::vector<qx::AudioDeviceInfo> InputDevices() = 0;
  // Whether the lists read by the devices' descriptions, as the settings'
  // lists do on a sound server.
  virtual bool ListsByDescription() const { return false; }
  // changed runs on this thread whenever devices may have come or gone
  // (empty: no longer); devices that cannot change are not watched.
  virtual void WatchDevices(std::function<void()> /*changed*/) {}
  // Plays the Ogg Vorbis bytes on the output device, looping until Stop.
  virtual void Play(int device, const std::string& ogg, int volume) = 0;
  virtual void Stop() = 0;
  virtual bool Playing() const = 0;
  virtual void SetVolume(int volume) = 0;
  // Peak of the samples last handed to the output, 0..32767.
  virtual int OutputLevel() const = 0;
  // Records 16-bit samples from the input device in buffers of bufferBytes,
  // handing each full buffer to onBuffer on this thread; false when the
  // device does not open.
  virtual bool StartInput(int device, int bufferBytes, int buffers,
                          std::function<void(int16_t* samples, size_t count)> onBuffer) = 0;
  virtual void StopInput() = 0;
  virtual bool InputOpen() const = 0;
};
// No sound devices: empty lists, nothing played or recorded.
std::unique_ptr<IWizardAudio> MakeSilentAudio();

class TfrmMixboardMain : public QDialog {
 public:
  // Audio defaults to none; the capturer and configuration come from the
  // library's state.
  explicit TfrmMixboardMain(std::unique_ptr<IWizardAudio> audio = nullptr);
  ~TfrmMixboardMain() override;

  void ApplyLanguage();
  void ShowPage(int page);
  int CurrentPage() const { return m_page; }
  // The measured speeds in kB/s: the configuration, the sliders, the rating.
  void BandwidthTestDone(float downloadKbs, float uploadKbs);
  void UpdateNavButtons();
  bool VideoAllowed() const { return m_videoAllowed; }
  bool ResultAvailable() const { return m_resultAvailable; }
  // No measuring address is set up: the first step says so and measures
  // nothing.
  bool MeasureSkipped() const { return m_measureSkipped; }
  int PreviewFrameRate() const;
  bool HasPagePicture(int page) const;
  // The step the header shows and how many there are (the dots drawn).
  int StepNumber() const;
  int StepCount() const;
  TMyBandWidthMeter& Meter() { return *m_meter; }
  // The device lists of the step shown read the devices again, keeping
  // each choice; nothing when the devices are the ones listed.
  void DevicesChanged();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildPage1();
  void BuildPage2();
  void BuildPage3();
  void BuildPage4();
  void OnNavButtonClick(QPushButton* button);
  void LoadPagePictures();
  void UpdateSpeedThumbs();
  void LoadVideoPage();
  void LoadSpeakerRingDevices();
  void LoadMicrophoneDevices();
  void PlayClicked(QPushButton* button);
  void StopPlayer();
  void MicroStartStop();
  void StopMicrophoneTest();
  void OnTimer();
  bool SkipVideo() const;
  // "Step n of m: ..." for the page, counted over the pages shown.
  void ShowHeader();
  // Names each control for a screen reader in the current language.
  void NameControls();
  // The buttons that try a device, named with their device.
  void NameTryButtons();
  // The header's picture, dots and title across the top's width.
  void LayOutHeader();
  // As large as the pages' texts need at the font in use, at least the
  // designed size; fixed at that.
  void FitToContents();
  QString Text(const char* ident) const;

  std::unique_ptr<IWizardAudio> m_audio;
  std::unique_ptr<TMyBandWidthMeter> m_meter;
  std::unique_ptr<quorix::foundation::TMyProgRunner> m_frameGate;
  int m_page = 0;
  bool m_resultAvailable = false;
  bool m_measureSkipped = false;
  bool m_videoAllowed = false;
  bool m_listsActive = true;
  QString m_headers[4];
  QPixmap* m_pictures[4] = {};
  QString m_cancel, m_finish, m_next, m_previous, m_play, m_stop, m_step, m_measuring, m_noMeasure, m_measured,
      m_measureFailed;
  // The last result in kB/s, for the first step's text.
  int32_t m_downloadKbs = 0, m_uploadKbs = 0;
  // What the first step says: measuring, the result, or why nothing is measured.
  QString MeasureText() const;

  QWidget* m_top = nullptr;
  QLabel* m_imageTop = nullptr;
  QLabel* m_header = nullptr;
  TStepMarks* m_marks = nullptr;
  QStackedWidget* m_pages = nullptr;
  QPushButton* m_buttons[3] = {};
  // Page 1.
  QSlider* m_sliderDown = nullptr;
  QSlider* m_sliderUp = nullptr;
  QProgressBar* m_progress = nullptr;
  QPushButton* m_retry = nullptr;
  // Page 2.
  QComboBox* m_videoDevice = nullptr;
  QCheckBox* m_sendVideo = nullptr;
  TPreviewBox* m_preview = nullptr;
  QTimer* m_timer = nullptr;
  // Page 3.
  QLabel* m_lblSpeaker = nullptr;
  QLabel* m_lblRing = nullptr;
  QComboBox* m_speaker = nullptr;
  QComboBox* m_ring = nullptr;
  QPushButton* m_playSpeaker = nullptr;
  QPushButton* m_playRing = nullptr;
  QSlider* m_volSpeaker = nullptr;
  QProgressBar* m_levelOut = nullptr;
  QTimer* m_levelTimer = nullptr;
  // Page 4.
  QLabel* m_lblMicrophone = nullptr;
  QComboBox* m_microphone = nullptr;
  QPushButton* m_microStartStop = nullptr;
  QSlider* m_volMicro = nullptr;
  QProgressBar* m_levelIn = nullptr;
};

// Creates the wizard form, runs it modally and frees it before returning;
// true exactly when the user finished it. False without a widget
// application to run on.
bool ExecuteWizard();
// Whether this build holds the wizard's pages.
bool WizardBuilt();
// Sets the audio the next runs use (a test's); null returns to the
// program's sound devices.
void SetWizardAudioMaker(std::function<std::unique_ptr<IWizardAudio>()> maker);

}  // namespace mixbo
