/*
 * Ties an audio stream to a bar's sliders and label: the stream's callbacks drive the widgets, and
 * the widgets' signals drive the stream. Both sides hold bare pointers, so the widgets must last
 * as long as the stream may call back, and the stream as long as the sliders may signal.
 */
#include "quorix/ui/player_bar.h"

#include <QLabel>
#include <QObject>
#include <QSlider>
#include <algorithm>
#include <cstdint>

#include "quorix/engine/my_audio_stream.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace en = quorix::engine;

std::unique_ptr<en::TMyAudioStream> MakeBarPlayer(const TPlayerBar& bar) {
  auto player = std::make_unique<en::TMyAudioStream>();
  en::TMyAudioStream* p = player.get();
  p->SetDeviceMode(en::TMyAudioStream::TDeviceMode::AskAtStart);
  p->OnGetDevice = [ring = bar.ringDevice](int& device) { device = ring ? ring() : en::TMyAudioStream::kNoDevice; };
  p->OnPositionText = [label = bar.progress](const std::string& position, const std::string& length) {
    label->setText(Q(position) + " - " + Q(length));
  };
  // A drag of the slider holds its updates until the user lets go.
  p->OnBufferDone = [p, slider = bar.position] {
    if (!slider->isSliderDown()) slider->setValue(int(p->GetPosition()));
  };
  p->OnStart = [slider = bar.position, started = bar.started] {
    if (started) started();
    slider->setEnabled(true);
  };
  p->OnStop = [slider = bar.position, label = bar.progress, stopped = bar.stopped] {
    slider->setValue(0);
    slider->setEnabled(false);
    label->setText(kIdleProgress);
    if (stopped) stopped();
  };
  QObject::connect(bar.position, &QSlider::sliderReleased, bar.owner,
                   [p, slider = bar.position] { p->Seek(slider->value()); });
  QObject::connect(bar.volume, &QSlider::valueChanged, bar.owner, [p](int volume) { p->SetVolume(volume); });
  return player;
}

void PlayOnBar(en::TMyAudioStream& player, const TPlayerBar& bar) {
  // The length is 64-bit but a slider takes an int: 3000000000 gives a range end of 2147483647.
  bar.position->setRange(0, int(std::min<int64_t>(player.GetLength(), INT32_MAX)));
  bar.position->setValue(0);
  // The volume signal fires only on a change, so a new stream must be told the slider's present
  // value before it plays.
  player.SetVolume(bar.volume->value());
  player.Play();
}

}  // namespace quorix::ui
