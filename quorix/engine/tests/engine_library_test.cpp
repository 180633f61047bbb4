// The engine against the scripted library: the settings it hands over, the
// rebuild of the binding, the events it keeps and passes on.
#include <QCoreApplication>

#include "quorix/engine/sip_event.h"
#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"

namespace quorix::engine::test {
namespace {

// Runs the phone engine against a scripted library and judges it mostly by that library's journal,
// the ordered text record of the calls the engine made. A test prepares the settings, audio levels
// or engine parts first, starts the engine, then drives it by notifications, posted events or
// clock ticks and compares the new journal entries. Clearing the journal between steps keeps the
// start's calls out of later checks. The fake, the engine and the settings are shared through the
// fixture, and the engine must be gone before the fake is.
class EngineOnFake : public EngineFixture {
 protected:
  EngineOnFake() { fake.SetClock(clock); }
  // The engine goes before the library it was bound to.
  ~EngineOnFake() override { engine.reset(); }
  void StartOnFake() { Start(&fake); }
  // The entries of the functions the settings reach.
  std::vector<std::string> SettingsCalls() const {
    // Keeps the journal's order, so comparing the result with a list checks the sequence of the
    // calls as well as their arguments. The open bracket in each name stops a longer function name
    // from matching.
    std::vector<std::string> out;
    for (const std::string& e : fake.Journal())
      for (const char* name : {"sipSetUserAgent(", "sipSetStunServerAddress(", "sipSetLocalSIPPort(",
                               "sipSetLocalRTPPort(", "sipAudioSetMinLookAhead("})
        if (e.rfind(name, 0) == 0) out.push_back(e);
    return out;
  }
  // The position of the first entry starting with prefix at or after from.
  int FindCall(const std::string& prefix, int from = 0) const {
    const std::vector<std::string> j = fake.Journal();
    // A from of -1, left by an earlier search that found nothing, becomes a huge size_t here, so
    // the loop is skipped and the result is -1 again.
    for (size_t i = size_t(from); i < j.size(); ++i)
      if (j[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  }

  // A member of the derived class dies before the members of its base, so without the reset in the
  // destructor the engine would outlive the library it calls.
  TFakeSipLibrary fake;
};

TEST_F(EngineOnFake, SettingsReachTheLibraries) {
  struct Case {
    const char* name;
    std::function<void(foundation::TSettings&)> set;
    std::vector<std::string> calls;
  };
  const std::string agent = "sipSetUserAgent(\"Kestro\")";
  const std::string noStun = "sipSetStunServerAddress(\"\")";
  const std::string lookAhead = "sipAudioSetMinLookAhead(4)";
  // Each row lists the full expected sequence: user agent, STUN address, then a port call if one
  // is due, and the look-ahead last. A call too many fails a row just as a missing one does.
  const Case cases[] = {
      {"defaults", [](foundation::TSettings&) {}, {agent, noStun, lookAhead}},
      {"local SIP port",
       [](foundation::TSettings& v) {
         v.UseLocalSipPort = true;
         v.LocalSipPort = 5070;
       },
       {agent, noStun, "sipSetLocalSIPPort(\"5070\")", lookAhead}},
      {"local SIP port 0",
       [](foundation::TSettings& v) {
         // The switch alone is not enough: with port 0 no port call is expected.
         v.UseLocalSipPort = true;
         v.LocalSipPort = 0;
       },
       {agent, noStun, lookAhead}},
      {"local SIP port not used", [](foundation::TSettings& v) { v.LocalSipPort = 5070; }, {agent, noStun, lookAhead}},
      {"RTP ports 0 and -1",
       [](foundation::TSettings& v) {
         // Unusable RTP ports do not suppress the call, unlike SIP port 0. The expected entry
         // carries 8000 in place of 0 and 60000 in place of -1.
         v.UseLocalRtpPort = true;
         v.LocalRtpPort = 0;
         v.LocalRtpPortVideo = -1;
       },
       {agent, noStun, "sipSetLocalRTPPort(\"8000\", \"60000\")", lookAhead}},
      {"RTP ports",
       [](foundation::TSettings& v) {
         v.UseLocalRtpPort = true;
         v.LocalRtpPort = 9000;
         v.LocalRtpPortVideo = 9100;
       },
       {agent, noStun, "sipSetLocalRTPPort(\"9000\", \"9100\")", lookAhead}},
      {"STUN on",
       [](foundation::TSettings& v) {
         v.UseStunServer = true;
         v.StunServer = "127.0.0.1:3478";
       },
       {agent, "sipSetStunServerAddress(\"127.0.0.1:3478\")", lookAhead}},
      {"STUN off keeps the server out",
       [](foundation::TSettings& v) { v.StunServer = "127.0.0.1:3478"; },
       {agent, noStun, lookAhead}},
      {"user agent and look-ahead",
       [](foundation::TSettings& v) {
         v.SipUserAgent = "Quorix/1";
         // Two different values show which setting is used: 3 must arrive, not 20.
         v.AudioMinLookAheadVista = 20;
         v.AudioMinLookAheadOther = 3;
       },
       {"sipSetUserAgent(\"Quorix/1\")", noStun, "sipAudioSetMinLookAhead(3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from default settings again, so that a port or server set by one case cannot leak
    // into the next.
    settings.Vars = foundation::TSettings();
    c.set(settings.Vars);
    fake.ClearJournal();
    StartOnFake();
    EXPECT_TRUE(engine->SipLibrariesLoaded());
    EXPECT_EQ(SettingsCalls(), c.calls);
    engine.reset();
  }
  // The log still holds the last case's start, where the look-ahead was 3.
  EXPECT_TRUE(log.Contains("AudioSetMinLookAhead(3)"));
}

TEST_F(EngineOnFake, DevicesAndLevelsFollowMuteAndTheAudioSettings) {
  audio.SetInputDeviceName("second");
  audio.SetOutputDeviceName("third");
  audio.SetMicrophoneAttenuation(120);
  audio.SetSpeakerAttenuation(60);
  StartOnFake();
  // Stops the test here if there was no call, because back() on an empty vector is undefined.
  ASSERT_FALSE(fake.CallsOf("sipAudioSetInputAudioDeviceID").empty());
  // The names resolve to device numbers, "second" to 1 and "third" to 2. The prefix ends at the
  // comma because the call has further arguments that are not checked.
  EXPECT_EQ(fake.CallsOf("sipAudioSetInputAudioDeviceID").back().rfind("sipAudioSetInputAudioDeviceID(1,", 0), 0u);
  EXPECT_GE(fake.Count("sipAudioSetOutputAudioDeviceID(2)"), 1u);
  EXPECT_EQ(fake.CallsOf("sipSetAudioDeviceLevels").back(), "sipSetAudioDeviceLevels(120, 60)");
  EXPECT_TRUE(log.Contains("SipSetAudioDevices in=1 out=2"));
  // Mute: the library hears 0, the settings keep the level, unmute
  // restores it.
  engine->SetMute(true);
  EXPECT_EQ(fake.CallsOf("sipSetAudioDeviceLevels").back(), "sipSetAudioDeviceLevels(0, 60)");
  EXPECT_TRUE(settings.Vars.State_Mute);
  EXPECT_EQ(audio.GetMicrophoneAttenuation(), 120);
  // A device change while muted: still 0 to the library.
  fake.ClearJournal();
  audio.SetOutputDeviceName("second");
  EXPECT_TRUE(fake.CallsOf("sipAudioSetOutputAudioDeviceID").empty());  // queued, not yet
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(fake.Count("sipAudioSetOutputAudioDeviceID(1)"), 1u);
  EXPECT_EQ(fake.CallsOf("sipSetAudioDeviceLevels").back(), "sipSetAudioDeviceLevels(0, 60)");
  engine->SetMute(false);
  EXPECT_EQ(fake.CallsOf("sipSetAudioDeviceLevels").back(), "sipSetAudioDeviceLevels(120, 60)");
  // A level set elsewhere (the settings dialog) reaches the library.
  audio.SetSpeakerAttenuation(250);
  QCoreApplication::sendPostedEvents();
  // The speaker level is capped at 100, so 250 arrives as 100; the microphone's cap, seen below,
  // is 200.
  EXPECT_EQ(fake.CallsOf("sipSetAudioDeviceLevels").back(), "sipSetAudioDeviceLevels(120, 100)");
  // Levels out of range from a caller: the library hears them clamped, as
  // the settings keep them.
  fake.ClearJournal();
  engine->ApplyDeviceLevels(250, -5);
  ASSERT_FALSE(fake.CallsOf("sipSetAudioDeviceLevels").empty());
  EXPECT_EQ(fake.CallsOf("sipSetAudioDeviceLevels").front(), "sipSetAudioDeviceLevels(200, 0)");
  EXPECT_EQ(audio.GetMicrophoneAttenuation(), 200);
  EXPECT_EQ(audio.GetSpeakerAttenuation(), 0);
  QCoreApplication::sendPostedEvents();
  // After the shutdown began the engine no longer listens.
  engine->ShutDownEngine();
  fake.ClearJournal();
  audio.SetMicrophoneAttenuation(10);
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(fake.CallsOf("sipSetAudioDeviceLevels").empty());
}

TEST_F(EngineOnFake, ARebuildShutsTheOldLibraryDownAndReappliesTheSettingsBeforeTheAccounts) {
  settings.Vars.UseLocalSipPort = true;
  settings.Vars.LocalSipPort = 5071;
  // Where in the library's journal the accounts were made.
  int accountsAt = -1;
  Make(&fake);
  TEngineParts parts = FakeParts(world, wiring.EngineParts(*engine));
  parts.accounts = [&](TPhoneEngine& e) {
    // Holds the number of entries written before the accounts were made, which compares directly
    // with the positions FindCall returns. Each making overwrites it, so after the rebuild it
    // refers to the cleared journal.
    accountsAt = int(fake.Journal().size());
    return std::make_unique<FakeAccounts>(world, e);
  };
  engine->SetParts(parts);
  engine->StartEngine();
  fake.ClearJournal();
  ASSERT_TRUE(fake.Notify(SIP_NOTIFY_STATE_NETWORK_ERROR, nullptr));
  // The notification comes through the event loop, where the run timer
  // may also tick.
  ASSERT_TRUE(PumpUntil([&] { return engine->RunState() != ersRunning; }));
  const std::vector<int> states = RunUntil(ersRunning);
  // Compares just the last two states, since the wait above may already have let the timer advance
  // the engine.
  EXPECT_EQ(std::vector<int>(states.end() - 2, states.end()), (std::vector<int>{7, 0}));
  const int shutdown = FindCall("sipShutdown(");
  const int bind = FindCall("Load(libhalvek.so)", shutdown);
  const int port = FindCall("sipSetLocalSIPPort(\"5071\")", bind);
  const int agent = FindCall("sipSetUserAgent(", bind);
  const int accounts = accountsAt;
  // With shutdown known to be 0 or more, the comparison below also proves that the load was found,
  // as a missing entry would give -1.
  ASSERT_GE(shutdown, 0);
  EXPECT_GT(bind, shutdown);
  EXPECT_GT(agent, bind);
  EXPECT_GT(port, bind);
  EXPECT_GT(accounts, port);
  EXPECT_GT(accounts, FindCall("sipAudioSetInputAudioDeviceID(", bind));
  EXPECT_TRUE(engine->SipLibrariesLoaded());
}

TEST_F(EngineOnFake, EventsGoToTheSinkOnceItExistsAndNetworkErrorsStayWithTheEngine) {
  std::vector<TSipNotifyState> sunk;
  Make(&fake);
  TEngineParts parts = FakeParts(world, wiring.EngineParts(*engine));
  parts.sipEvents = [&](const TSipEvent& e) { sunk.push_back(e.state); };
  engine->StartEngine();  // no sink yet: dropped
  void* call = fake.AddTransaction(nullptr);
  ASSERT_TRUE(fake.Notify(SIP_NOTIFY_STATE_INCOMING_CALL, call));
  // Absence can only be checked after giving the event loop time to deliver the notification.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(sunk.empty());
  engine->SetParts(parts);
  ASSERT_TRUE(fake.Notify(SIP_NOTIFY_STATE_INCOMING_CALL, call));
  ASSERT_TRUE(fake.Notify(SIP_NOTIFY_STATE_NETWORK_ERROR, nullptr));
  ASSERT_TRUE(PumpUntil([&] { return engine->RunState() != ersRunning; }));
  // One entry proves two things: the call dropped earlier is not replayed to the new sink, and the
  // network error is not passed on.
  EXPECT_EQ(sunk, (std::vector<TSipNotifyState>{TSipNotifyState::IncomingCall}));
  // Both states are accepted because the run timer may tick again before the check.
  EXPECT_TRUE(engine->RunState() == ersNetworkError || engine->RunState() == ersNetworkRebuild);
}

TEST_F(EngineOnFake, PredialDigitsReachTheCall) {
  settings.Vars.PredialingSendDTMFDelayMS = 100;
  StartOnFake();
  void* call = fake.AddTransaction(nullptr);
  engine->SetPostDialDigits("12a#", call);
  std::vector<size_t> sentAt;
  // Four ticks of 25 make up the delay of 100, so the gates fall at i = 3, 7, 11 and 15, with "a"
  // using up 11. The ticks after 15 would reveal a digit sent too many.
  for (int i = 0; i < 20; ++i) {
    const size_t before = fake.CallsOf("sipSendDTMF").size();
    Tick(25);
    if (fake.CallsOf("sipSendDTMF").size() != before) sentAt.push_back(size_t(i));
  }
  std::vector<std::string> sent = fake.CallsOf("sipSendDTMF");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("'1'"), std::string::npos);
  EXPECT_NE(sent[1].find("'2'"), std::string::npos);
  EXPECT_NE(sent[2].find("'#'"), std::string::npos);
  // Four gates apart each, with the gate of "a" sending nothing.
  EXPECT_EQ(sentAt, (std::vector<size_t>{3, 7, 15}));
  EXPECT_TRUE(engine->PostDialDigits().empty());
}

TEST_F(EngineOnFake, ShutdownFreesTheLibrariesAfterTheAccounts) {
  StartOnFake();
  engine->ShutDownEngine();
  RunUntil(ersShutdownDone);
  // The engine object still exists here, so the libraries were released by the run to the final
  // state and not by its destructor.
  EXPECT_FALSE(fake.IsLoaded("libhalvek.so"));
  EXPECT_FALSE(fake.IsLoaded("libsondel.so"));
  EXPECT_FALSE(fake.IsLoaded("libtesmar.so"));
  EXPECT_EQ(fake.Count("sipShutdown()"), 1u);
  EXPECT_EQ(engine->SipEngine(), nullptr);
}

TEST_F(EngineOnFake, AMissingLibraryLeavesTheEngineRunningWithoutTelephony) {
  fake.OmitLibrary("libsondel.so");
  settings.Vars.UseLocalSipPort = true;
  StartOnFake();
  EXPECT_FALSE(engine->SipLibrariesLoaded());
  // One missing library out of the three is enough to hold back even the user agent, which a
  // normal start sends.
  EXPECT_TRUE(SettingsCalls().empty());
  for (int i = 0; i < 8; ++i) Tick();
  EXPECT_TRUE(engine->EngineRunning());
  engine->ShutDownEngine();
  // The shutdown still passes through its states in order, although no telephony was bound.
  EXPECT_EQ(RunUntil(ersShutdownDone), (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace quorix::engine::test
