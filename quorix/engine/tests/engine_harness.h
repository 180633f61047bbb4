#pragma once
// The phone engine as the program runs it, without windows, for the end to
// end tests: a temporary home, a settings store holding the account slots a
// test writes, the real libraries from the build's folder, the virtual
// sound card (a tone on the microphone, the speaker and ring outputs in WAV
// files) and the program's parts. Tests run the event loop (and so the
// engine's run timer) with PumpUntil and PumpFor of engine_test_support.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/accounts.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/program_wiring.h"

namespace quorix::engine::test {

// One account slot as the harness writes it into the store.
struct HarnessAccount {
  std::string user;
  std::string password;
  std::string server = "127.0.0.1";
  uint16_t port = 5060;
  std::string realm = "example.test";
  std::string displayName;
};

// One broadcast of the program-wide listener list.
struct HeardEvent {
  foundation::TMyListenerEvent event;
  int32_t param;
};

class EngineHarness {
 public:
  using milliseconds = std::chrono::milliseconds;

  // The home and the sound card; micHz is the tone our microphone plays.
  explicit EngineHarness(double micHz = 1000, const std::string& prefix = "qx-e2e");
  // Shuts a running engine down (bounded) and restores the environment.
  ~EngineHarness();
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // Before Start: the settings, and one enabled account in slot.
  foundation::TSettingsModel& Settings() { return m_settings; }
  void SetAccount(int slot, const HarnessAccount& account);
  // The program's sounds (the answering machine's beep, the ring tones);
  // without them no sound engine is made.
  void UseSounds() { m_sounds = std::make_unique<foundation::TAudioResources>(); }

  // The engine with the program's parts on the real libraries; false with
  // the reason when the libraries did not load.
  bool Start(std::string* error);
  // The orderly shutdown as the tray's Exit runs it; true once the engine
  // reached its end within limit. The history file is written by then.
  bool ShutDown(milliseconds limit = milliseconds(30000));
  bool Running() const { return m_engine != nullptr && !m_ended; }

  TPhoneEngine& Engine() { return *m_engine; }
  // The program's account manager; null before start and after shutdown.
  TAccountManager* Accounts() const;
  TMyAccountState AccountState(int slot) const;
  // The program's line manager; null before start and after shutdown.
  TLineManager* Lines() const;

  const std::string& Home() const { return m_home.path(); }
  std::string DataFolder() const { return m_home.path() + "/data"; }
  std::string SpeakerPath() const { return m_home.path() + "/speaker.wav"; }
  std::string HistoryFile() const;

  std::vector<HeardEvent> Heard() const { return m_heard; }
  // Broadcasts of event with that param (-1: any) so far.
  int HeardCount(foundation::TMyListenerEvent event, int32_t param = -1) const;
  std::vector<std::string> LogLines() const { return m_log.Lines(); }
  // The program log, for a failing test.
  void DumpLog() const;

 private:
  static void Listen(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);

  foundation::test::TempDir m_home;
  std::vector<std::unique_ptr<foundation::test::EnvGuard>> m_env;
  foundation::test::LogCapture m_log;
  foundation::TMyRegistry m_store;
  foundation::TSettingsModel m_settings{m_store};
  std::unique_ptr<TAudioSettings> m_audio;
  std::unique_ptr<foundation::TAudioResources> m_sounds;
  std::unique_ptr<TLibraryLoader> m_loader;
  std::unique_ptr<ui::TProgramWiring> m_wiring;
  std::unique_ptr<TPhoneEngine> m_engine;
  bool m_ended = false;
  std::vector<HeardEvent> m_heard;
};

}  // namespace quorix::engine::test
