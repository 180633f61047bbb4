#include "quorix/engine/tests/engine_harness.h"

#include <filesystem>
#include <iostream>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "tests/interop/baresip_fixture.h"

#ifndef QX_LIBRARY_DIR
#error "QX_LIBRARY_DIR must name the folder of the built libraries"
#endif

namespace quorix::engine::test {

using foundation::test::EnvGuard;

EngineHarness::EngineHarness(double micHz, const std::string& prefix) : m_home(prefix) {
  foundation::test::EnsureCoreApplication();
  const std::string home = m_home.path();
  std::error_code ec;
  for (const char* sub : {"/data", "/config", "/cache", "/share", "/run"})
    std::filesystem::create_directories(home + sub, ec);
  // Nothing of the program reaches the real home; the libraries open the
  // virtual card, which plays the tone and writes what it hears.
  const std::pair<const char*, std::string> vars[] = {
      {"HOME", home},
      {"XDG_CONFIG_HOME", home + "/config"},
      {"XDG_CACHE_HOME", home + "/cache"},
      {"XDG_DATA_HOME", home + "/share"},
      // The program's local sockets (links, the engine's name) stay private.
      {"XDG_RUNTIME_DIR", home + "/run"},
      {qx::kAudioBackendEnv, "virtual"},
      {qx::kVirtualMicEnv, home + "/mic.wav"},
      {qx::kVirtualSpeakerEnv, SpeakerPath()},
      {qx::kVirtualRingEnv, home + "/ring.wav"},
  };
  for (const auto& [name, value] : vars) m_env.push_back(std::make_unique<EnvGuard>(name, value));
  std::string error;
  if (!qxtest::writeToneWav(home + "/mic.wav", micHz, 1, &error)) std::cerr << "mic tone: " << error << "\n";

  foundation::CreateListenerList();
  foundation::AddEventListener(&Listen, this);

  foundation::TSettings& v = m_settings.Vars;
  v.NoGUI = true;
  v.CallHistoryEnabled = true;
  v.MaxProxies = kAccountSlots;
  v.SipUserAgent = "QuorixE2E/1";
  // A port of our own: tests run side by side.
  v.UseLocalSipPort = true;
  v.LocalSipPort = qxtest::freeUdpPort();
  m_store.OpenKey("\\Accounts\\", true);
  // G.711 both laws, which every peer here speaks; with no codec enabled a
  // call offers no media at all.
  m_store.OpenKey("\\System\\Codecs\\", true);
  m_store.WriteBool("1000", true);
  m_store.WriteBool("1070", true);
  m_store.OpenKey("\\", false);
}

EngineHarness::~EngineHarness() {
  if (Running() && !ShutDown()) std::cerr << "the engine did not shut down in time\n";
  m_engine.reset();
  foundation::RemoveEventListener(&Listen, this);
  foundation::FreeListenerList();
}

void EngineHarness::Listen(void* context, foundation::TMyListenerEvent event, void*, int32_t param) {
  static_cast<EngineHarness*>(context)->m_heard.push_back({event, param});
}

int EngineHarness::HeardCount(foundation::TMyListenerEvent event, int32_t param) const {
  int n = 0;
  for (const HeardEvent& h : m_heard) n += h.event == event && (param < 0 || h.param == param) ? 1 : 0;
  return n;
}

void EngineHarness::SetAccount(int slot, const HarnessAccount& a) {
  foundation::TStoreKeyGuard keep(m_store);
  m_store.OpenKey("\\Accounts\\Account_" + std::to_string(slot) + "\\", true);
  m_store.WriteBool("Enabled", true);
  m_store.WriteString("Server", a.server);
  m_store.WriteInteger("Port", a.port);
  m_store.WriteString("Username", a.user);
  m_store.WriteString("Password", a.password);
  m_store.WriteString("Realm", a.realm);
  m_store.WriteString("DisplayName", a.displayName);
}

bool EngineHarness::Start(std::string* error) {
  m_audio = std::make_unique<TAudioSettings>();
  m_loader = MakeFolderLoader(QX_LIBRARY_DIR);
  m_engine = std::make_unique<TPhoneEngine>(
      TPhoneEngine::Context{m_settings, *m_audio, *m_loader, qx::systemClock(), DataFolder()});
  m_wiring = std::make_unique<ui::TProgramWiring>(
      ui::TEngineInputs{.settings = m_settings, .audio = *m_audio, .sounds = m_sounds.get()});
  m_engine->SetParts(m_wiring->EngineParts(*m_engine));
  // As the hidden main form does: a terminate request runs the shutdown.
  QObject::connect(m_engine.get(), &TPhoneEngine::OnRequestAppTerminate, [this] { m_engine->ShutDownEngine(); });
  QObject::connect(m_engine.get(), &TPhoneEngine::OnRealTerminate, [this] { m_ended = true; });
  m_engine->StartEngine();
  if (!m_engine->SipLibrariesLoaded()) {
    if (error) *error = "the libraries in " + std::string(QX_LIBRARY_DIR) + " did not load";
    return false;
  }
  return true;
}

bool EngineHarness::ShutDown(milliseconds limit) {
  if (!m_engine) return true;
  if (!m_ended) {
    m_engine->RequestAppTerminate();
    // A refused request (a connected call and the setting that keeps the
    // program open) still ends here: the test wants the engine down.
    if (m_engine->RunState() == ersRunning) m_engine->ShutDownEngine();
  }
  return PumpUntil([this] { return m_ended && m_engine->RunState() == ersShutdownDone; }, limit);
}

TAccountManager* EngineHarness::Accounts() const { return m_wiring ? m_wiring->Accounts() : nullptr; }

TLineManager* EngineHarness::Lines() const { return m_wiring ? m_wiring->Lines() : nullptr; }

TMyAccountState EngineHarness::AccountState(int slot) const {
  TAccountManager* accounts = Accounts();
  TUserAccount* account = accounts != nullptr ? accounts->GetAccount(slot) : nullptr;
  return account != nullptr ? account->GetState() : masUnknown;
}

std::string EngineHarness::HistoryFile() const {
  return m_engine ? m_engine->CallHistoryFile() : DataFolder() + "/callhistory.xml";
}

void EngineHarness::DumpLog() const {
  std::cerr << "--- program log ---\n";
  for (const std::string& line : m_log.Lines()) std::cerr << line << "\n";
}

}  // namespace quorix::engine::test
