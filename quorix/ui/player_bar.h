#pragma once
// The player of a list window's bar: a sound file played on the ring device,
// its position on a slider the user may drag, its times and its volume.
#include <functional>
#include <memory>

class QLabel;
class QObject;
class QSlider;

namespace quorix::engine {
class TMyAudioStream;
}

namespace quorix::ui {

inline constexpr const char* kIdleProgress = "0:00 - 0:00";

struct TPlayerBar {
  QObject* owner = nullptr;  // the connections live as long as it
  QSlider* position = nullptr;
  QLabel* progress = nullptr;
  QSlider* volume = nullptr;
  std::function<int()> ringDevice;  // empty: no device
  // Besides the bar's own changes, when playing starts and stops.
  std::function<void()> started, stopped;
};

std::unique_ptr<engine::TMyAudioStream> MakeBarPlayer(const TPlayerBar& bar);

// Loaded sound from the start, at the bar's volume.
void PlayOnBar(engine::TMyAudioStream& player, const TPlayerBar& bar);

}  // namespace quorix::ui
