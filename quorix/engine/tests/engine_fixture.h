#pragma once
// A phone engine on a hand-moved clock with fake parts that write what is
// done to them into one journal. The run timer is never left to fire by
// itself: the tests call its tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/fake_network.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/program_wiring.h"

namespace quorix::engine::test {

// What the fake parts see and do.
struct FakeWorld {
  std::vector<std::string> journal;
  int calls = 0;
  bool connected = false;
  // Hanging up ends the calls at once; else they stay until a test ends them.
  bool hangUpEndsCalls = true;
  // Off: disconnected calls stay until the test lets them go.
  bool disconnectEndsCalls = true;
  bool registered = true;
  // Polls after the un-REGISTER until the accounts report unregistered;
  // -1: never.
  int unregisterPolls = 0;
  bool unregistering = false;
  int accountsMade = 0;
  // The parts tell the engine when they have work (else: on every tick):
  // the accounts at accountWorkMs, the lines while calls live and have not
  // settled (talking, held), sound and window never.
  bool quiet = false;
  bool callsSettled = false;
  int64_t accountWorkMs = kNoWork;
  // When a quiet window wants its next refresh (a call's clock).
  int64_t windowWorkMs = kNoWork;
  // The accounts ask to be looked at this long after each gated tick
  // (kNoWork: never); a poll changes an account's state while
  // pollChangesState is set.
  int64_t accountLookMs = kNoWork;
  bool pollChangesState = false;
  uint64_t stateChanges = 0;
  const qx::Clock* clock = nullptr;
  // The host's network the engine sees.
  FakeNetworkControl network;

  void Note(const std::string& what) { journal.push_back(what); }
  int Count(const std::string& what) const { return int(std::count(journal.begin(), journal.end(), what)); }
  // Position of the first entry what at or after from; -1 when none.
  int Find(const std::string& what, int from = 0) const {
    for (size_t i = size_t(std::max(from, 0)); i < journal.size(); ++i)
      if (journal[i] == what) return int(i);
    return -1;
  }
};

class FakeAccounts final : public TEngineAccounts {
 public:
  FakeAccounts(FakeWorld& w, TPhoneEngine& e) : m_w(w), m_engine(e) {
    ++m_w.accountsMade;
    m_w.registered = true;
    m_w.unregistering = false;
    m_w.Note("accounts.make");
  }
  ~FakeAccounts() override { m_w.Note("accounts.free"); }
  int64_t NextWorkMs(int64_t nowMs) const override { return m_w.quiet ? m_w.accountWorkMs : nowMs; }
  int64_t NextLookMs(int64_t lastLookMs) const override {
    return m_w.accountLookMs == kNoWork ? kNoWork : lastLookMs + m_w.accountLookMs;
  }
  uint64_t StateChanges() const override { return m_w.stateChanges; }
  void PollAccounts() override {
    m_w.Note("poll");
    if (m_w.pollChangesState) ++m_w.stateChanges;
    if (m_w.clock && m_w.accountWorkMs <= m_w.clock->nowMs()) m_w.accountWorkMs = kNoWork;
    // A lost network ends the registrations as an un-REGISTER does.
    if (m_engine.NetworkRestartActive()) m_w.unregistering = true;
    if (!m_w.unregistering || !m_w.registered || m_w.unregisterPolls < 0) return;
    if (m_w.unregisterPolls == 0) m_w.registered = false;
    else --m_w.unregisterPolls;
  }
  void ShutDown() override {
    m_w.Note("accounts.shutdown");
    m_w.unregistering = true;
  }
  bool AllUnregistered() const override { return !m_w.registered; }
  std::string NetworkPeer() const override { return "198.51.100.1"; }
  void RetryNow() override { m_w.Note("accounts.retry"); }

 private:
  FakeWorld& m_w;
  TPhoneEngine& m_engine;
};

class FakeLines final : public TEngineLines {
 public:
  explicit FakeLines(FakeWorld& w) : m_w(w) { m_w.Note("lines.make"); }
  ~FakeLines() override { m_w.Note("lines.free"); }
  int64_t NextWorkMs(int64_t nowMs) const override {
    return !m_w.quiet || (m_w.calls > 0 && !m_w.callsSettled) ? nowMs : kNoWork;
  }
  void DispatchCalls() override { m_w.Note("dispatch"); }
  void HangUpAll() override {
    m_w.Note("hangup");
    if (!m_w.hangUpEndsCalls) return;
    m_w.calls = 0;
    m_w.connected = false;
  }
  void DisconnectAllLines() override {
    m_w.Note("disconnect");
    if (!m_w.disconnectEndsCalls) return;
    m_w.calls = 0;
    m_w.connected = false;
  }
  int GetCallCount() const override { return m_w.calls; }
  bool HasConnectedCall() const override { return m_w.connected; }

 private:
  FakeWorld& m_w;
};

class FakeSound final : public TEngineSound {
 public:
  explicit FakeSound(FakeWorld& w) : m_w(w) {}
  ~FakeSound() override { m_w.Note("sound.free"); }
  int64_t NextWorkMs(int64_t nowMs) const override { return m_w.quiet ? kNoWork : nowMs; }
  void Tick() override { m_w.Note("sound"); }
  void Disable() override { m_w.Note("sound.disable"); }

 private:
  FakeWorld& m_w;
};

class FakeView final : public TEnginePhoneView {
 public:
  explicit FakeView(FakeWorld& w) : m_w(w) {}
  ~FakeView() override { m_w.Note("view.free"); }
  int64_t NextWorkMs(int64_t nowMs) const override { return m_w.quiet ? m_w.windowWorkMs : nowMs; }
  void RefreshPhoneView() override {
    m_w.Note("refresh");
    // A call's clock: the next whole second.
    if (m_w.clock && m_w.windowWorkMs <= m_w.clock->nowMs()) m_w.windowWorkMs += 1000;
  }
  void ShowDisplayMessage(const QString& text) override { m_w.Note("message:" + text.toStdString()); }
  void ShowAudioLevels(int speaker, int microphone) override {
    m_w.Note("levels:" + std::to_string(speaker) + "/" + std::to_string(microphone));
  }
  void ShowPhone() override { m_w.Note("show"); }

 private:
  FakeWorld& m_w;
};

// The program's parts (its commands among them) with the fakes in place of
// accounts, lines, sound and phone view; no notification handler.
inline TEngineParts FakeParts(FakeWorld& w, TEngineParts p) {
  p.sipEvents = {};
  p.accounts = [&w](TPhoneEngine& e) { return std::make_unique<FakeAccounts>(w, e); };
  p.lines = [&w](TPhoneEngine&) { return std::make_unique<FakeLines>(w); };
  p.sound = [&w](TPhoneEngine&) { return std::make_unique<FakeSound>(w); };
  p.phoneView = [&w](TPhoneEngine&) { return std::make_unique<FakeView>(w); };
  p.network = [&w](TPhoneEngine&) { return w.network.Make(); };
  return p;
}

// A loader that finds no library: the engine runs without telephony.
class NoLibraries final : public TLibraryLoader {
 public:
  bool Load(const std::string& file, std::string* error) override {
    if (error) *error = file + ": not here";
    return false;
  }
  void* Symbol(const std::string&, const char*) override { return nullptr; }
  void Free(const std::string&) override {}
};

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    foundation::test::EnsureCoreApplication();
    store.OpenKey("\\Accounts\\", true);
    store.OpenKey("\\System\\", true);
    store.OpenKey("\\", false);
    world.clock = &clock;
  }
  ~EngineFixture() override { engine.reset(); }

  // The codec probe helper the engine starts (none unless set).
  std::string codecProbe;

  // The engine on loader (no libraries unless given), with the fake parts.
  void Make(TLibraryLoader* withLoader = nullptr) {
    engine = std::make_unique<TPhoneEngine>(
        TPhoneEngine::Context{settings, audio, withLoader ? *withLoader : noLibraries, clock, dir.path(), codecProbe});
    engine->SetParts(FakeParts(world, wiring.EngineParts(*engine)));
    QObject::connect(engine.get(), &TPhoneEngine::OnRequestAppTerminate, [this] { ++terminateRequests; });
    QObject::connect(engine.get(), &TPhoneEngine::OnRealTerminate, [this] { ++realTerminates; });
    QObject::connect(engine.get(), &TPhoneEngine::OnEngineStarted, [this] { ++started; });
    QObject::connect(engine.get(), &TPhoneEngine::OnEngineShutDown, [this] { ++shutDowns; });
  }
  void Start(TLibraryLoader* withLoader = nullptr) {
    Make(withLoader);
    engine->StartEngine();
  }
  // One tick ms after the last.
  void Tick(int ms = 25) {
    clock.advance(ms);
    engine->EngineRunTimerTimer();
  }
  // Ticks at the interval the engine chose until state is reached; the run
  // states passed on the way, each once. Bounded.
  std::vector<int> RunUntil(int state, int maxTicks = 2000) {
    std::vector<int> seen{engine->RunState()};
    for (int i = 0; i < maxTicks && engine->RunState() != state; ++i) {
      Tick(engine->RunTimerInterval());
      if (engine->RunState() != seen.back()) seen.push_back(engine->RunState());
    }
    return seen;
  }

  foundation::test::LogCapture log;
  foundation::test::TempDir dir{"qx-engine"};
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings{store};
  TAudioSettings audio{[](qx::AudioDirection d) {
    std::vector<qx::AudioDeviceInfo> list{{"default", ""}, {"second", ""}};
    if (d == qx::AudioDirection::Playback) list.push_back({"third", ""});
    return list;
  }};
  NoLibraries noLibraries;
  qx::ManualClock clock;
  FakeWorld world;
  ui::TProgramWiring wiring{ui::TEngineInputs{.settings = settings, .audio = audio, .clock = &clock}};
  std::unique_ptr<TPhoneEngine> engine;
  int terminateRequests = 0, realTerminates = 0, started = 0, shutDowns = 0;
};

}  // namespace quorix::engine::test
