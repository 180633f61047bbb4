/*
 * Builds the settings panels for audio devices and for video, and maps stored video values to list
 * entries and back. In the audio panel a user's move goes straight to the column's mixer or to the
 * audio settings, and their reports come back to the controls with signals blocked, so a change
 * never circles. The settings are asked for through a callback at each use and may be absent,
 * which leaves the controls empty or without effect. The video panel works differently: it only
 * holds the choices until ApplyVideoPanel copies them into the settings and hands them to the
 * camera.
 */
#include "quorix/ui/media_panels.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/audio_device.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/my_new_mixer.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/foundation/audio_device_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/readable_colours.h"
#include "quorix/ui/ui_text.h"
#include "quorix/ui/whole_entries.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
namespace en = quorix::engine;

namespace {

QString Text(const char* ident) { return LangText("SettingsDialog", ident); }

// The parent owns the new widget, so the panels keep plain pointers and never delete them.
template <typename T>
T* Named(QWidget* parent, const QString& name) {
  auto* w = new T(parent);
  w->setObjectName(name);
  return w;
}

// Stands in for a device id while there are no audio settings. FillAudioDevices then selects no
// entry, and CreateMixers passes it on as the mixer's device.
constexpr int kNoDevice = -99;
// The position here is the column number that also indexes m_columns and m_mixers. The words
// become part of the widgets' object names and are not shown to the user.
constexpr const char* kColumnNames[] = {"Input", "Output", "Ring"};

// Each item's data is what the audio settings select by: the device name.
// Its text is the description on a sound server, else the name. A chosen
// device that is not connected stays in the list after the present ones,
// marked so, while the default plays in its place.
void FillDeviceCombo(QComboBox* combo, const std::vector<qx::AudioDeviceInfo>& devices, bool byDescription,
                     const std::string& chosen, qx::AudioDirection direction) {
  // Clearing and adding entries moves the current index, so the caller must have blocked the
  // list's signals; otherwise a refill would look like a choice by the user.
  combo->clear();
  // The server's default entry in the user's language, with the device it
  // plays on now.
  const QString serverDefault =
      Text(direction == qx::AudioDirection::Capture ? "strServerDefaultInput" : "strServerDefaultOutput");
  const std::vector<std::string> texts = fd::AudioDeviceTexts(devices, byDescription, serverDefault.toStdString());
  for (size_t i = 0; i < devices.size(); ++i) {
    const qx::AudioDeviceInfo& d = devices[i];
    const QString text = Q(texts[i]);
    combo->addItem(text, Q(d.name));
    // The other name tells apart two devices of one description.
    const QString other = Q(byDescription ? d.name : d.description);
    combo->setItemData(combo->count() - 1, EntryToolTip(text, other), Qt::ToolTipRole);
    if (!other.isEmpty()) combo->setItemData(combo->count() - 1, other, Qt::AccessibleDescriptionRole);
  }
  // An empty name means no device was chosen by name. With no devices at all the list stays empty,
  // which makes the caller disable it. MatchFixedString ignores case, so a name that differs only
  // in case counts as present.
  if (chosen.empty() || devices.empty() || combo->findData(Q(chosen), Qt::UserRole, Qt::MatchFixedString) >= 0) return;
  // At most one entry is added beyond the devices, and always last. FillAudioDevices depends on
  // this: a count above the number of devices tells it that the chosen one is missing, and where
  // its entry is.
  combo->addItem(Text("strDeviceMissing").replace("%s", Q(chosen)), Q(chosen));
  // Set apart as a hint is, and still readable on the list's background.
  const QPalette& pal = combo->palette();
  combo->setItemData(combo->count() - 1, SubduedText(pal.color(QPalette::Text), pal.color(QPalette::Base), 0.5),
                     Qt::ForegroundRole);
}

// The device name an item stands for.
std::string ChosenDevice(const QComboBox* combo) { return combo->currentData().toString().toStdString(); }

}  // namespace

// Compares without regard to case. A name that matches none gives item 1, so LoadVideoSettings
// always has a button to check.
int VideoResolutionItem(const std::string& name) {
  const QString upper = Q(name).toUpper();
  for (size_t i = 0; i < kVideoResolutionNames.size(); ++i)
    if (upper == QString(kVideoResolutionNames[i]).toUpper()) return int(i);
  return 1;
}

// Picks the first listed rate that is not below fps, which counts on the rates rising: with 10 and
// 15 next to each other, a stored 12 selects 15. Zero, a negative value or one above the last rate
// selects the last entry.
int VideoFrameRateItem(int fps) {
  for (size_t i = 0; i < kVideoFrameRates.size(); ++i)
    if (fps >= 1 && fps <= kVideoFrameRates[i]) return int(i);
  return int(kVideoFrameRates.size()) - 1;
}

// Each band excludes its lower limit and includes its upper one. With BitRate_Low 100 and
// BitRate_Medium 200, a rate of 200 gives item 1 and 201 falls into the next band. With rising
// limits, a rate at or below BitRate_Low, or above BitRate_LAN, gives 0.
int VideoQualityItem(int b, const fd::TSettings& v) {
  if (v.BitRate_Low < b && b <= v.BitRate_Medium) return 1;
  if (v.BitRate_Medium < b && b <= v.BitRate_High) return 2;
  if (v.BitRate_High < b && b <= v.BitRate_Excelent) return 3;
  if (v.BitRate_Excelent < b && b <= v.BitRate_LAN) return 4;
  return 0;
}

// Gives the upper limit of the item's band, so a rate that lay between two limits is raised to the
// higher one when the panel is applied: with limits 100 and 200, 150 shows as item 1 and comes
// back as 200. An index outside 0 to 4, such as -1 for no selection, returns the value passed as
// unchanged.
int VideoQualityBitRate(int item, const fd::TSettings& v, int unchanged) {
  const int rates[] = {v.BitRate_Low, v.BitRate_Medium, v.BitRate_High, v.BitRate_Excelent, v.BitRate_LAN};
  return item >= 0 && item < 5 ? rates[item] : unchanged;
}

// ---- Audio ---------------------------------------------------------------------

TAudioPanel::TAudioPanel(std::function<fd::TMyNewAudioSettings*()> audio, bool phoneLevelsWhileFilling, QWidget* parent)
    : QWidget(parent), m_audio(std::move(audio)), m_phoneLevelsWhileFilling(phoneLevelsWhileFilling) {
  setObjectName("gbMediaAudioDevices");
  // The device lists each on a row as wide as the panel (a column's third
  // cut a device's description short), the levels below in a column each.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(4, 4, 4, 4);
  auto* devices = new QGridLayout;
  devices->setHorizontalSpacing(6);
  devices->setColumnStretch(1, 1);
  outer->addLayout(devices);
  outer->addSpacing(6);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(12);
  outer->addLayout(grid, 1);
  for (int c = 0; c < 3; ++c) {
    const QString col = kColumnNames[c];
    TColumnControls& k = m_columns[size_t(c)];
    k.device = Named<QLabel>(this, "lblAudio" + col + "Device");
    QFont bold = k.device->font();
    bold.setBold(true);
    k.device->setFont(bold);
    k.choice = Named<QLabel>(this, "lblAudio" + col + "DeviceChoice");
    k.list = Named<TElidingComboBox>(this, "cmbAudio" + col + "Device");
    k.list->setMinimumWidth(100);
    k.list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    k.choice->setBuddy(k.list);
    // All three lists share one handler, so the column number is captured by value; a reference to
    // the loop variable would be dead by the time the signal comes.
    connect(k.list, &QComboBox::currentIndexChanged, this, [this, c] { DeviceChosen(c); });
    // Descriptions can be longer than the row still.
    ShowWholeEntries(k.list);
    devices->addWidget(k.choice, c, 0);
    devices->addWidget(k.list, c, 1);
    auto* column = new QVBoxLayout;
    column->addWidget(k.device);
    // False stands for the column's main line and true for its wave line, here and in each handler
    // that takes a wave argument.
    for (bool wave : {false, true}) {
      const QString line = wave ? "Wav" : "Default";
      TLineControls& l = wave ? k.wave : k.main;
      l.name = Named<QLabel>(this, "lblAudio" + col + "DeviceLineName" + line);
      l.volume = Named<QSlider>(this, "SliderAudio" + col + "DeviceVol" + line);
      l.volume->setOrientation(Qt::Horizontal);
      l.volume->setRange(0, 100);
      l.min = Named<QLabel>(this, "lblAudio" + col + "DeviceVolMin" + line);
      l.max = Named<QLabel>(this, "lblAudio" + col + "DeviceVolMax" + line);
      l.mute = Named<QCheckBox>(this, "chkAudio" + col + "DeviceMute" + line);
      QSlider* slider = l.volume;
      // Only the user's moves write the mixer: the program moves sliders
      // with their signals blocked.
      connect(slider, &QSlider::valueChanged, this, [this, c, wave](int v) { VolumeMoved(c, wave, v); });
      connect(slider, &QSlider::sliderPressed, this, [this, slider] { m_dragged = slider; });
      connect(slider, &QSlider::sliderReleased, this, [this] { m_dragged = nullptr; });
      // The clicked signal comes from the user's action and not from setChecked, so showing a
      // mixer's state does not write it back.
      connect(l.mute, &QCheckBox::clicked, this, [this, c, wave](bool on) { MuteClicked(c, wave, on); });
      auto* ends = new QHBoxLayout;
      ends->addWidget(l.min);
      ends->addStretch();
      ends->addWidget(l.max);
      column->addWidget(l.name);
      column->addWidget(l.volume);
      column->addLayout(ends);
      column->addWidget(l.mute);
    }
    // Only the input and output columns get a level of the phone's own, kept in the audio settings
    // and not in a mixer. The microphone's range goes to 200, the speaker's to 100.
    if (c < 2) {
      QSlider* phone = Named<QSlider>(this, c == 0 ? "SliderAudioPhoneMicroVol" : "SliderAudioPhoneSpeakerVol");
      phone->setOrientation(Qt::Horizontal);
      phone->setRange(0, c == 0 ? 200 : 100);
      QLabel* label = Named<QLabel>(this, c == 0 ? "lblAudioPhoneVolMicro" : "lblAudioPhoneVolSpeaker");
      QLabel* min = Named<QLabel>(this, c == 0 ? "lblAudioPhoneMicroVolMin" : "lblAudioPhoneSpeakerVolMin");
      QLabel* max = Named<QLabel>(this, c == 0 ? "lblAudioPhoneMicroVolMax" : "lblAudioPhoneSpeakerVolMax");
      (c == 0 ? SliderAudioPhoneMicroVol : SliderAudioPhoneSpeakerVol) = phone;
      (c == 0 ? lblAudioPhoneVolMicro : lblAudioPhoneVolSpeaker) = label;
      // Minimum labels take the even places and maximum labels the odd ones: 0 and 1 for input, 2
      // and 3 for output. ApplyLanguage chooses their texts by i % 2.
      m_phoneEnds[size_t(2 * c)] = min;
      m_phoneEnds[size_t(2 * c + 1)] = max;
      connect(phone, &QSlider::valueChanged, this, [this, phone](int v) { PhoneLevelMoved(phone, v); });
      auto* ends = new QHBoxLayout;
      ends->addWidget(min);
      ends->addStretch();
      ends->addWidget(max);
      column->addSpacing(6);
      column->addWidget(label);
      column->addWidget(phone);
      column->addLayout(ends);
    }
    column->addStretch();
    grid->addLayout(column, 0, c);
  }

  // This waits until all controls exist, since ReadMixers touches every column and both phone
  // sliders, and it needs the mixers made just before. The accessible names it builds from labels
  // still without text are built again in ApplyLanguage.
  FillAudioDevices();
  CreateMixers();
  ReadMixers();
  // 1088 and 1089: the audio settings tell their observers on the thread
  // that changed them; the panel follows on its own.
  if (fd::TMyNewAudioSettings* a = m_audio ? m_audio() : nullptr) {
    // Remembered so that the observer is later removed from the very object it was added to, even
    // if the callback returns another one, or none, by then.
    m_observed = a;
    QPointer<TAudioPanel> self(this);
    m_observer = a->AddObserver([self](fd::TAudioChange change) {
      // The call is queued to the panel's own thread, because widgets may only be touched there
      // and the observer may run on another.
      QMetaObject::invokeMethod(
          self.data(),
          [self, change] {
            // News posted before the panel stopped following is dropped:
            // what it would read may be gone.
            if (!self || !self->m_observed) return;
            // News of devices rebuilds the lists and the mixers; any other change only refreshes
            // the two phone levels, which is cheaper and leaves the open mixers alone.
            if (change == fd::TAudioChange::DeviceList || change == fd::TAudioChange::DevicesPresent)
              self->DevicesChanged();
            else
              self->LevelsChanged();
          },
          Qt::QueuedConnection);
    });
  }
}

TAudioPanel::~TAudioPanel() { StopFollowing(); }

// Must run while the observed settings still exist, because it calls them to remove the observer.
// A second call, such as the destructor's, finds the pointer cleared and does nothing more.
// Afterwards the mixer sliders write nothing, as their mixers are gone, but the device lists and
// phone levels still reach the settings through the callback.
void TAudioPanel::StopFollowing() {
  if (m_observed && m_observer) m_observed->RemoveObserver(m_observer);
  m_observed = nullptr;
  m_observer = 0;
  FreeMixers();
}

void TAudioPanel::ApplyLanguage() {
  for (int c = 0; c < 3; ++c) {
    TColumnControls& k = m_columns[size_t(c)];
    static const char* const kDevice[] = {"strInputDevice", "strOutputDevice", "strRingDevice"};
    k.device->setText(Text(kDevice[c]));
    k.choice->setText(Text(kDevice[c]) + ":");
    for (TLineControls* l : {&k.main, &k.wave}) {
      l->min->setText(Text("strMin"));
      l->max->setText(Text("strMax"));
      l->mute->setText(Text(c == 0 ? "strMute1" : "strMute2"));
    }
  }
  lblAudioPhoneVolMicro->setText(Text("strVolumePhone"));
  lblAudioPhoneVolSpeaker->setText(Text("strVolumePhone"));
  for (size_t i = 0; i < m_phoneEnds.size(); ++i) m_phoneEnds[i]->setText(Text(i % 2 ? "strMax" : "strMin"));
  // Comes last, because the accessible names are put together from the label texts set above.
  NameLevelSliders();
}

// Gives each slider and mute box a name that makes sense without its surroundings: a device label
// "Input" and a line "Master" give "Input - Master" for the slider and "Input - Master - Mute" for
// the box. It has to run again whenever one of these texts changes, so both ApplyLanguage and
// ReadMixers end up here.
void TAudioPanel::NameLevelSliders() {
  const auto named = [](const QLabel* device, const QString& level) { return device->text() + " - " + level; };
  for (int c = 0; c < 3; ++c) {
    const TColumnControls& k = m_columns[size_t(c)];
    for (bool wave : {false, true}) {
      const TLineControls& l = wave ? k.wave : k.main;
      // A line has no name when its column has no mixer or the mixer reports none; a general name
      // from the language texts then takes its place.
      const QString line = l.name->text().isEmpty()
                               ? LangText(kAccessibleSection, wave ? "AudioLineWave" : "AudioLineMain")
                               : l.name->text();
      l.volume->setAccessibleName(named(k.device, line));
      // "Off" and "Mute" stand under each line: the name says whose.
      l.mute->setAccessibleName(named(k.device, line) + " - " + l.mute->text());
    }
  }
  SliderAudioPhoneMicroVol->setAccessibleName(named(m_columns[0].device, lblAudioPhoneVolMicro->text()));
  SliderAudioPhoneSpeakerVol->setAccessibleName(named(m_columns[1].device, lblAudioPhoneVolSpeaker->text()));
}

void TAudioPanel::FillAudioDevices() {
  // While this is set, the handlers for the user's changes return early; PhoneLevelMoved does so
  // only if the constructor was not told to let phone levels through.
  m_updating = true;
  const fd::TMyNewAudioSettings* a = m_audio ? m_audio() : nullptr;
  const qx::AudioBackend backend = qx::audioBackendFromEnvironment();
  const std::vector<qx::AudioDeviceInfo> inputs = qx::listAudioDevices(backend, qx::AudioDirection::Capture),
                                         outputs = qx::listAudioDevices(backend, qx::AudioDirection::Playback);
  const bool byDescription = fd::ListsDevicesByDescription(backend);
  // An id is used below as a position in the list, so the settings and this listing have to count
  // the devices in the same order.
  const int ids[] = {a ? a->GetInputDeviceID() : kNoDevice, a ? a->GetOutputDeviceID() : kNoDevice,
                     a ? a->GetRingDeviceID() : kNoDevice};
  const std::string chosen[] = {a ? a->GetInputDeviceName() : "", a ? a->GetOutputDeviceName() : "",
                                a ? a->GetRingDeviceName() : ""};
  for (int c = 0; c < 3; ++c) {
    QComboBox* list = m_columns[size_t(c)].list;
    const QSignalBlocker block(list);
    // The ring column chooses from the playback devices too, so the two listings serve three
    // lists.
    const std::vector<qx::AudioDeviceInfo>& devices = c == kInput ? inputs : outputs;
    FillDeviceCombo(list, devices, byDescription, chosen[c],
                    c == kInput ? qx::AudioDirection::Capture : qx::AudioDirection::Playback);
    list->setEnabled(list->count() > 0);
    // A chosen device that is missing shows as such, not as the default.
    const int present = int(devices.size());
    // With 3 devices and a missing chosen one the count is 4, and index 3, the added entry, is
    // selected. Otherwise the id itself is the index if it is below 3; kNoDevice or an id past the
    // end selects nothing.
    list->setCurrentIndex(list->count() > present ? present : ids[c] != kNoDevice && ids[c] < present ? ids[c] : -1);
    // The index changed with signals blocked, so nothing connected to the list heard of it and the
    // tooltip is set by hand.
    list->setToolTip(list->currentText());
  }
  m_updating = false;
}

// Fills only the empty places in m_mixers. A mixer that is already there stays on its old device,
// so a change of device needs FreeMixers first.
void TAudioPanel::CreateMixers() {
  const fd::TMyNewAudioSettings* a = m_audio ? m_audio() : nullptr;
  const int ids[] = {a ? a->GetInputDeviceID() : kNoDevice, a ? a->GetOutputDeviceID() : kNoDevice,
                     a ? a->GetRingDeviceID() : kNoDevice};
  for (int c = 0; c < 3; ++c) {
    if (m_mixers[size_t(c)]) continue;
    auto mixer = std::make_unique<en::TMyNewMixer>(
        c == kInput ? en::TMyNewMixer::TMode::Recording : en::TMyNewMixer::TMode::Playback, ids[c]);
    // The handlers hold a bare pointer to the panel. That works because the panel owns the mixers
    // and its destructor frees them before the panel's members go.
    mixer->OnDefaultVolumeChange = [this, c](int p) { MixerVolumeChanged(c, false, p); };
    mixer->OnWavVolumeChange = [this, c](int p) { MixerVolumeChanged(c, true, p); };
    mixer->OnDefaultMuteChange = [this, c](bool m) { MixerMuteChanged(c, false, m); };
    mixer->OnWavMuteChange = [this, c](bool m) { MixerMuteChanged(c, true, m); };
    m_mixers[size_t(c)] = std::move(mixer);
  }
}

void TAudioPanel::FreeMixers() {
  // Forgets a slider the user may still be holding, so that reports from the next mixers can move
  // it again.
  m_dragged = nullptr;
  for (auto& m : m_mixers) m.reset();
}

// Shows what the mixers report. A column without a mixer gets empty line names, level 0, an
// unchecked mute box and disabled controls; a mixer that lacks a volume or mute has just those
// controls disabled.
void TAudioPanel::ReadMixers() {
  for (int c = 0; c < 3; ++c) {
    en::TMyNewMixer* m = m_mixers[size_t(c)].get();
    for (bool wave : {false, true}) {
      const TLineControls& l = wave ? m_columns[size_t(c)].wave : m_columns[size_t(c)].main;
      const bool hasVolume = m && (wave ? m->HasWavVolume() : m->HasDefaultVolume());
      const bool hasMute = m && (wave ? m->HasWavMute() : m->HasDefaultMute());
      l.name->setText(m ? Q(wave ? m->GetWavLineName() : m->GetDefaultLineName()) : QString());
      {
        // Without the block, setting the value would call VolumeMoved and write the level just
        // read back to the mixer.
        const QSignalBlocker block(l.volume);
        l.volume->setValue(m ? (wave ? m->GetWavVolume() : m->GetDefaultVolume()) : 0);
      }
      for (QWidget* w : {static_cast<QWidget*>(l.volume), static_cast<QWidget*>(l.min), static_cast<QWidget*>(l.max)})
        w->setEnabled(hasVolume);
      {
        const QSignalBlocker block(l.mute);
        l.mute->setChecked(m && (wave ? m->GetWavMute() : m->GetDefaultMute()));
      }
      l.mute->setEnabled(hasMute);
    }
  }
  NameLevelSliders();
  // The phone levels live in the audio settings and not in a mixer, so they are read separately.
  LevelsChanged();
}

// The order matters: CreateMixers skips places still taken, so without FreeMixers the columns
// would keep their old devices, and ReadMixers needs the new ones. The signal goes out last, when
// the panel already shows the new state.
void TAudioPanel::DevicesChanged() {
  FillAudioDevices();
  FreeMixers();
  CreateMixers();
  ReadMixers();
  emit DevicesRebuilt();
}

// Emits LevelsMoved even if neither slider had to move, but not when there are no settings.
void TAudioPanel::LevelsChanged() {
  const fd::TMyNewAudioSettings* a = m_audio ? m_audio() : nullptr;
  if (!a) return;
  // Keeps PhoneLevelMoved from writing the shown value back. That matters when a level is outside
  // the slider's range: a stored microphone level of 250 shows as 200, and the setting stays 250.
  const QSignalBlocker b1(SliderAudioPhoneSpeakerVol), b2(SliderAudioPhoneMicroVol);
  if (SliderAudioPhoneSpeakerVol->value() != a->GetSpeakerAttenuation())
    SliderAudioPhoneSpeakerVol->setValue(a->GetSpeakerAttenuation());
  if (SliderAudioPhoneMicroVol->value() != a->GetMicrophoneAttenuation())
    SliderAudioPhoneMicroVol->setValue(a->GetMicrophoneAttenuation());
  emit LevelsMoved();
}

// Stores the device by name, so the choice does not depend on its position in the list. The mixers
// are not touched here; DevicesChanged rebuilds them when the settings report a change of devices.
void TAudioPanel::DeviceChosen(int column) {
  if (m_updating) return;
  fd::TMyNewAudioSettings* a = m_audio ? m_audio() : nullptr;
  if (!a) return;
  const std::string name = ChosenDevice(m_columns[size_t(column)].list);
  if (column == kInput)
    a->SetInputDeviceName(name);
  else if (column == kOutput)
    a->SetOutputDeviceName(name);
  else
    a->SetRingDeviceName(name);
}

void TAudioPanel::VolumeMoved(int column, bool wave, int value) {
  en::TMyNewMixer* m = m_mixers[size_t(column)].get();
  if (m_updating || !m) return;
  if (wave) {
    // The comparison avoids a write when the mixer already has this level.
    if (m->GetWavVolume() != value) m->SetWavVolume(value);
  } else if (m->GetDefaultVolume() != value) {
    m->SetDefaultVolume(value);
  }
}

void TAudioPanel::MuteClicked(int column, bool wave, bool muted) {
  en::TMyNewMixer* m = m_mixers[size_t(column)].get();
  // Without a mixer there is nothing to mute, and the click has no effect beyond the box itself.
  if (m_updating || !m) return;
  if (wave) {
    if (m->GetWavMute() != muted) m->SetWavMute(muted);
  } else if (m->GetDefaultMute() != muted) {
    m->SetDefaultMute(muted);
  }
}

// Serves both phone sliders: whichever is not the speaker's is taken as the microphone's. The
// value is stored as it stands, without scaling.
void TAudioPanel::PhoneLevelMoved(QSlider* slider, int value) {
  if (m_updating && !m_phoneLevelsWhileFilling) return;
  fd::TMyNewAudioSettings* a = m_audio ? m_audio() : nullptr;
  if (!a) return;
  if (slider == SliderAudioPhoneSpeakerVol) {
    if (a->GetSpeakerAttenuation() != value) a->SetSpeakerAttenuation(value);
  } else if (a->GetMicrophoneAttenuation() != value) {
    a->SetMicrophoneAttenuation(value);
  }
}

void TAudioPanel::MixerVolumeChanged(int column, bool wave, int percent) {
  QSlider* s = wave ? m_columns[size_t(column)].wave.volume : m_columns[size_t(column)].main.volume;
  // The slider the user holds keeps where the user has it.
  if (s == m_dragged || s->value() == percent) return;
  // A mixer's report must not return to it as a user's move, which setValue would otherwise cause
  // through VolumeMoved.
  const QSignalBlocker block(s);
  s->setValue(percent);
}

void TAudioPanel::MixerMuteChanged(int column, bool wave, bool muted) {
  QCheckBox* box = wave ? m_columns[size_t(column)].wave.mute : m_columns[size_t(column)].main.mute;
  if (box->isChecked() == muted) return;
  const QSignalBlocker block(box);
  box->setChecked(muted);
}

// ---- Video -----------------------------------------------------------------------

TVideoPanel::TVideoPanel(std::function<en::TMyVideoCapturer*()> capturer, QWidget* parent)
    : QWidget(parent), m_capturer(std::move(capturer)) {
  setObjectName("gbMediaVideo");
  lblVideoDevice = Named<QLabel>(this, "lblVideoDevice");
  cmbVideoDevice = Named<TElidingComboBox>(this, "cmbVideoDevice");
  chkVideoSendAutomatic = Named<QCheckBox>(this, "chkVideoSendAutomatic");
  lblVideoFPS = Named<QLabel>(this, "lblVideoFPS");
  cmbVideoFPS = Named<QComboBox>(this, "cmbVideoFPS");
  ShowWholeEntries(cmbVideoDevice);
  // The entry's text is also its value: ApplyVideoPanel reads the rate back with toInt, so it has
  // to stay a plain number.
  for (int fps : kVideoFrameRates) cmbVideoFPS->addItem(QString::number(fps));
  lblVideoQuality = Named<QLabel>(this, "lblVideoQuality");
  cmbVideoQuality = Named<QComboBox>(this, "cmbVideoQuality");
  // The five entries are made without text and named in ApplyLanguage. Their positions are the
  // item numbers of VideoQualityItem and VideoQualityBitRate.
  for (int i = 0; i < 5; ++i) cmbVideoQuality->addItem(QString());
  RadioVideoResolution = Named<QGroupBox>(this, "RadioVideoResolution");
  m_resolutions = new QButtonGroup(this);
  auto* radios = new QVBoxLayout(RadioVideoResolution);
  for (int i = 0; i < 5; ++i) {
    auto* r = Named<QRadioButton>(RadioVideoResolution, QString("RadioVideoResolution%1").arg(i));
    // The button's id is its index in kVideoResolutionNames, which ApplyVideoPanel uses to turn
    // the checked button into the stored name.
    m_resolutions->addButton(r, i);
    radios->addWidget(r);
  }
  auto* grid = new QGridLayout(this);
  grid->addWidget(lblVideoDevice, 0, 0);
  grid->addWidget(cmbVideoDevice, 0, 1);
  grid->addWidget(chkVideoSendAutomatic, 1, 1);
  grid->addWidget(lblVideoFPS, 2, 0);
  grid->addWidget(cmbVideoFPS, 2, 1);
  grid->addWidget(lblVideoQuality, 3, 0);
  grid->addWidget(cmbVideoQuality, 3, 1);
  grid->addWidget(RadioVideoResolution, 4, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(5, 1);
  FillVideoLists();
}

void TVideoPanel::ApplyLanguage() {
  lblVideoDevice->setText(Text("lblVideoDevice"));
  // The entry without a camera says so, rather than being blank.
  if (cmbVideoDevice->count() > 0) cmbVideoDevice->setItemText(0, Text("strNoCamera"));
  lblVideoFPS->setText(Text("lblVideoFPS"));
  lblVideoQuality->setText(Text("lblVideoQuality"));
  chkVideoSendAutomatic->setText(Text("chkVideoSendAutomatic"));
  RadioVideoResolution->setTitle(Text("RadioVideoResolution"));
  // This table follows the order of the quality items, and kSizes that of the resolution buttons.
  // Only texts are replaced, so the current choices survive a change of language.
  static const char* const kQuality[] = {"strVideoQualityLow", "strVideoQualityMedium", "strVideoQualityHigh",
                                         "strVideoQualityExcelent", "strVideoQualityLAN"};
  for (int i = 0; i < 5; ++i) cmbVideoQuality->setItemText(i, Text(kQuality[i]));
  static const char* const kSizes[] = {"strSubQCIF", "strQCIF", "strCIF", "str4CIF", "str16CIF"};
  for (int i = 0; i < 5; ++i) m_resolutions->button(i)->setText(Text(kSizes[i]));
}

// Clearing the list drops the earlier choice, and LoadVideoSettings has to select the stored
// camera again. Without a capturer only the entry for no camera is offered.
void TVideoPanel::FillVideoLists() {
  cmbVideoDevice->clear();
  en::TMyVideoCapturer* c = m_capturer ? m_capturer() : nullptr;
  std::vector<std::string> names = c ? c->GetDeviceNames() : std::vector<std::string>{""};
  // Makes sure the empty name stands first: a list with only "cam" becomes "", "cam", while one
  // that already starts with an empty name stays as it is. ApplyLanguage relies on this when it
  // renames entry 0.
  if (names.empty() || !names.front().empty()) names.insert(names.begin(), std::string());
  // Each entry's data is the name stored; the first is no camera.
  for (const std::string& n : names) cmbVideoDevice->addItem(n.empty() ? Text("strNoCamera") : Q(n), Q(n));
}

// The camera list must be filled before this. A stored camera that is not in it leaves the list
// without a selection, since findData returns -1; case is ignored in the search.
void TVideoPanel::LoadVideoSettings(const fd::TSettings& v) {
  cmbVideoDevice->setCurrentIndex(cmbVideoDevice->findData(Q(v.DeviceName), Qt::UserRole, Qt::MatchFixedString));
  chkVideoSendAutomatic->setChecked(v.SendVideoAutomatic);
  m_resolutions->button(VideoResolutionItem(v.Resolution))->setChecked(true);
  cmbVideoFPS->setCurrentIndex(VideoFrameRateItem(v.FPS));
  // The settings are passed along as well, because the limits between the quality bands are stored
  // in them.
  cmbVideoQuality->setCurrentIndex(VideoQualityItem(v.BitRate, v));
}

// The labels keep their look, and the resolution buttons follow their group box, whose children
// they are.
void TVideoPanel::SetControlsEnabled(bool enabled) {
  for (QWidget* w : {static_cast<QWidget*>(cmbVideoDevice), static_cast<QWidget*>(chkVideoSendAutomatic),
                     static_cast<QWidget*>(cmbVideoFPS), static_cast<QWidget*>(cmbVideoQuality),
                     static_cast<QWidget*>(RadioVideoResolution)})
    w->setEnabled(enabled);
}

// Returns false and leaves the settings untouched when video is switched off or a video call is
// connected, so a running call keeps its camera and format. If the number of calls cannot be
// asked, it counts as none. Otherwise it returns true, even when no value changed.
bool ApplyVideoPanel(const TVideoPanel& panel, fd::TSettings& v, const TMediaContext& media) {
  if (!v.VideoEnabled) return false;
  if (media.connectedVideoCalls && media.connectedVideoCalls() > 0) return false;
  const fd::TSettings before = v;
  constexpr qsizetype kMaxDevice = 128, kMaxResolution = 32;
  // The name comes from the entry's data and not its text, so the entry for no camera stores an
  // empty name instead of its translated words.
  v.DeviceName = panel.cmbVideoDevice->currentData().toString().left(kMaxDevice).toStdString();
  v.FPS = panel.cmbVideoFPS->currentText().toInt();
  v.SendVideoAutomatic = panel.chkVideoSendAutomatic->isChecked();
  const int size = panel.m_resolutions->checkedId();
  // The id is -1 while no button is checked; the stored resolution then stays.
  if (size >= 0) v.Resolution = std::string(kVideoResolutionNames[size_t(size)]).substr(0, kMaxResolution);
  // Without a selected quality the index is -1 and the present rate is kept.
  v.BitRate = VideoQualityBitRate(panel.cmbVideoQuality->currentIndex(), v, v.BitRate);
  en::TMyVideoCapturer* camera = media.capturer ? media.capturer() : nullptr;
  // Compared with what was in force until now, so a choice changed and
  // changed back never leaves the camera on the wrong setting; a camera
  // that was off stays off.
  const bool changed =
      v.DeviceName != before.DeviceName || v.Resolution != before.Resolution || v.BitRate != before.BitRate;
  // A new frame rate alone does not restart the capture, as it is not part of the comparison; it
  // is only handed on below.
  const bool restart = changed && camera && camera->IsRunning();
  if (restart) camera->StopCapture();
  // Falls between stop and start, so a restarted capture begins with the new device and format. A
  // camera that is off is given them too, without being started.
  if (camera) {
    camera->SelectDeviceByName(v.DeviceName);
    camera->SetFormatByName(v.Resolution);
  }
  // Comes before the restart, so the new rate has been handed on by the time capture runs again.
  if (media.setVideoFrameRate) media.setVideoFrameRate(v.FPS);
  if (restart) camera->StartCapture();
  fd::ProgramLog().Log(fd::TLogSystem::kMessage, "Settings",
                       "Video: " + v.DeviceName + " " + v.Resolution + " " + std::to_string(v.FPS) + " fps " +
                           std::to_string(v.BitRate) + " bit/s" + (restart ? ", capture restarted" : ""));
  return true;
}

}  // namespace quorix::ui
