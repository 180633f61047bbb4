#pragma once
// The two media panels that the settings dialog's media page and the small
// device dialog share: the audio panel (three devices, each with its main
// and wave mixer line, and the phone's own two levels), applied at once,
// and the video panel (camera, frame rate, picture size, quality), applied
// by the dialog's OK through ApplyVideoPanel.
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QButtonGroup;
class QRadioButton;
class QGroupBox;

namespace quorix::foundation {
class TMyNewAudioSettings;
struct TSettings;
}  // namespace quorix::foundation

namespace quorix::engine {
class TMyNewMixer;
class TMyVideoCapturer;
}  // namespace quorix::engine

namespace quorix::ui {

// What both media dialogs use of the program; the root fills it once. An
// empty function stands for a part that does not exist.
struct TMediaContext {
  std::function<foundation::TMyNewAudioSettings*()> audio;
  // The camera (none without video).
  std::function<engine::TMyVideoCapturer*()> capturer;
  // The frame rate the engine sends video at.
  std::function<void(int fps)> setVideoFrameRate;
  // Connected calls that carry video.
  std::function<int()> connectedVideoCalls;
  // The audio library's echo canceller, at once.
  std::function<void(bool on, int filterValue, int suppressionValue)> setEchoCanceller;

  template <class F>
  void ForEachHook(F&& f) const {
    f("audio", bool(audio));
    f("capturer", bool(capturer));
    f("setVideoFrameRate", bool(setVideoFrameRate));
    f("connectedVideoCalls", bool(connectedVideoCalls));
    f("setEchoCanceller", bool(setEchoCanceller));
  }
};

// The picture sizes as stored, items 0..4 of the resolution choice.
inline constexpr std::array<const char*, 5> kVideoResolutionNames = {"SubQCIF", "QCIF", "CIF", "4CIF", "16CIF"};
inline constexpr std::array<int, 6> kVideoFrameRates = {5, 10, 15, 20, 25, 30};
// A stored picture size (any case) as its item; QCIF for others.
int VideoResolutionItem(const std::string& name);
// A frame rate as its item: the smallest rate at or above it, "30" for
// anything from 26 on and for 0 and below.
int VideoFrameRateItem(int fps);
// A bit rate as its quality item (low, medium, high, excellent, LAN)
// against the quality table: the first class whose range (above the class
// below, up to its own rate) holds it; low for all else.
int VideoQualityItem(int bitRate, const foundation::TSettings& v);
// The bit rate of a quality item; unchanged for no item.
int VideoQualityBitRate(int item, const foundation::TSettings& v, int unchanged);

class TAudioPanel : public QWidget {
  Q_OBJECT

 public:
  enum TColumn { kInput = 0, kOutput = 1, kRing = 2 };
  // phoneLevelsWhileFilling: the phone level sliders act also while the
  // device lists are being filled (the device dialog's way).
  TAudioPanel(std::function<foundation::TMyNewAudioSettings*()> audio, bool phoneLevelsWhileFilling,
              QWidget* parent = nullptr);
  ~TAudioPanel() override;

  void ApplyLanguage();
  // Follows no more device and level changes (the audio settings may go
  // before the panel does).
  void StopFollowing();
  // Device lists and the devices chosen now.
  void FillAudioDevices();
  void CreateMixers();
  void FreeMixers();
  // Line names, volumes, mutes and their enabling; the phone levels.
  void ReadMixers();
  // 1088: lists, mixers and values again.
  void DevicesChanged();
  // 1089: the phone level sliders follow the settings.
  void LevelsChanged();
  engine::TMyNewMixer* Mixer(int column) const { return m_mixers[size_t(column)].get(); }
  // The slider held with the mouse, or none.
  QSlider* DraggedSlider() const { return m_dragged; }

  struct TLineControls {
    QLabel* name;
    QSlider* volume;
    QLabel *min, *max;
    QCheckBox* mute;
  };
  struct TColumnControls {
    QLabel* device;  // the column's heading
    QLabel* choice;  // the label of its device list, in a row of its own
    QComboBox* list;
    TLineControls main, wave;
  };
  const TColumnControls& Column(int column) const { return m_columns[size_t(column)]; }
  QSlider* SliderAudioPhoneMicroVol;
  QSlider* SliderAudioPhoneSpeakerVol;

 signals:
  // After the panel followed a device change (the ring device may be new).
  void DevicesRebuilt();
  // After the phone levels moved (by the user or the program).
  void LevelsMoved();

 private:
  // The user chose a device in one column's list: only that role changes (a
  // role left at the system default stays so).
  void DeviceChosen(int column);
  void VolumeMoved(int column, bool wave, int value);
  void MuteClicked(int column, bool wave, bool muted);
  // The level sliders read with their device: the mixer's line name may be
  // empty, and the two phone sliders share one label.
  void NameLevelSliders();
  void PhoneLevelMoved(QSlider* slider, int value);
  void MixerVolumeChanged(int column, bool wave, int percent);
  void MixerMuteChanged(int column, bool wave, bool muted);

  std::function<foundation::TMyNewAudioSettings*()> m_audio;
  bool m_phoneLevelsWhileFilling;
  bool m_updating = false;
  int m_observer = 0;
  foundation::TMyNewAudioSettings* m_observed = nullptr;
  std::array<TColumnControls, 3> m_columns{};
  std::array<std::unique_ptr<engine::TMyNewMixer>, 3> m_mixers;
  QSlider* m_dragged = nullptr;
  QLabel *lblAudioPhoneVolMicro, *lblAudioPhoneVolSpeaker;
  std::array<QLabel*, 4> m_phoneEnds{};
};

class TVideoPanel : public QWidget {
  Q_OBJECT

 public:
  TVideoPanel(std::function<engine::TMyVideoCapturer*()> capturer, QWidget* parent = nullptr);

  void ApplyLanguage();
  // The camera list: an empty first entry, then the cameras.
  void FillVideoLists();
  // The settings shown; the device found without regard to case.
  void LoadVideoSettings(const foundation::TSettings& v);
  void SetControlsEnabled(bool enabled);

  QComboBox* cmbVideoDevice;
  QCheckBox* chkVideoSendAutomatic;
  QComboBox* cmbVideoFPS;
  QComboBox* cmbVideoQuality;
  QGroupBox* RadioVideoResolution;
  QButtonGroup* m_resolutions;
  QLabel *lblVideoDevice, *lblVideoFPS, *lblVideoQuality;

 private:
  std::function<engine::TMyVideoCapturer*()> m_capturer;
};

// OK of either dialog: only with video on and no connected video call, the
// panel's values go into the settings and to the camera. A capture that
// runs is restarted when the device, the picture size or the bit rate
// differ from the settings in force until now; a capture that does not run
// is not started. True when the values were taken.
bool ApplyVideoPanel(const TVideoPanel& panel, foundation::TSettings& v, const TMediaContext& media);

}  // namespace quorix::ui
