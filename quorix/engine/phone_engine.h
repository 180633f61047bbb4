#pragma once
// The phone engine: builds the phone in a fixed order, drives it from its
// run timer through the run states, and frees and saves it again at
// shutdown. It lives on the program's thread and has no widgets; windows
// connect to its signals.
#include <QObject>
#include <memory>
#include <string>

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
class TMyNewAudioSettings;
}  // namespace quorix::foundation

namespace quorix::engine {

class TLibraryLoader;

class TPhoneEngine : public QObject {
  Q_OBJECT

 public:
  // What the engine is built on; every reference outlives the engine.
  struct Context {
    foundation::TSettingsModel& settings;
    foundation::TMyNewAudioSettings& audio;
    TLibraryLoader& loader;
    const qx::Clock& clock;
    // Where the lists (call history, recordings, announcements) are kept.
    std::string dataFolder;
  };

  explicit TPhoneEngine(Context context, QObject* parent = nullptr);
  ~TPhoneEngine() override;

  // Builds the phone; called once, by the main form's start timer.
  void StartEngine();
  // Starts the orderly shutdown (hang up, unregister, free, save).
  void ShutDownEngine();
  // Asks the owner to shut the engine down (tray Exit, updater, IPC).
  void RequestAppTerminate();
  // Brings the phone window to the front (second start, tray).
  void ShowPhone();

 signals:
  void OnRequestAppTerminate();
  void OnRealTerminate();
  void OnEngineStarted();
  void OnEngineShutDown();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quorix::engine
