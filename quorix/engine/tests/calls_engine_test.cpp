// The whole engine with the program's parts on the fake library: a call in
// any state, and all of them together, ends when the engine shuts down,
// without the engine giving up on waiting for it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/accounts.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/sound_call_view.h"
#include "quorix/engine/sound_engine.h"
#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/engine/tests/virtual_card.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/listeners.h"
#include "quorix/ui/program_wiring.h"

namespace quorix::engine::test {
namespace {

class CallsInEngine : public EngineFixture {
 protected:
  // The engine steps its parts every EngineRunTimerIntervalMS (the run
  // timer's own interval is shorter).
  int EngineTickMs() const { return settings.Vars.EngineRunTimerIntervalMS; }

  CallsInEngine() {
    foundation::CreateListenerList();
    fake.SetClock(clock);
    fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    fake.ScriptEndNotifies(true);
  }
  ~CallsInEngine() override {
    engine.reset();
    foundation::FreeListenerList();
  }

  void Start() {
    ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
    store.WriteBool("Enabled", true);
    store.WriteString("Server", "127.0.0.1");
    store.WriteString("Username", "alice");
    settings.Vars.PreferredRegisterInterval = 5;
    settings.Vars.MaxLines = 6;
    Make(&fake);
    // The program's parts, with the phone's sounds when the test wants them.
    program = std::make_unique<ui::TProgramWiring>(
        ui::TEngineInputs{.settings = settings, .audio = audio, .sounds = sounds, .clock = &clock});
    TEngineParts parts = program->EngineParts(*engine);
    if (withRecorder) parts.recorder = [this](TPhoneEngine&) { return std::make_unique<LoggedRecorder>(recorder); };
    parts.sipEvents = [this, inner = parts.sipEvents](const TSipEvent& e) {
      inner(e);
      handled.emplace_back(e.state, e.handle);
    };
    engine->SetParts(std::move(parts));
    engine->StartEngine();
    ASSERT_TRUE(PumpUntil([&] {
      Tick(EngineTickMs());
      return Accounts() != nullptr && Accounts()->GetAccount(0)->GetState() == masRegistered;
    }));
    ASSERT_NE(Lines(), nullptr);
  }
  TAccountManager* Accounts() const { return program ? program->Accounts() : nullptr; }
  TLineManager* Lines() const { return program ? program->Lines() : nullptr; }
  // Lets the posted notifications arrive, then one tick.
  void Settle() {
    PumpFor(std::chrono::milliseconds(10));
    Tick(EngineTickMs());
  }
  // Waits until the engine has handled the notification, then one tick.
  void Notify(SIPNotifyState state, void* handle) {
    const size_t before = handled.size();
    ASSERT_TRUE(fake.Notify(state, handle));
    ASSERT_TRUE(WaitHandled(handled, before, state, handle));
    Tick(EngineTickMs());
  }
  // A placed call on its line: its handle.
  void* Place(const std::string& target) {
    const int line = Lines()->AddOutgoingCall({.target = target, .dialImmediately = true});
    EXPECT_NE(line, kNoLine);
    Tick(EngineTickMs());
    TMyCall* call = Lines()->FindCallByLine(line);
    return call != nullptr ? call->GetSipHandle() : nullptr;
  }

  // Brings one call into state (the states a call can be in when the
  // engine shuts down).
  void Reach(TMyLineCallState state) {
    switch (state) {
      case mlcsNew: Lines()->AddOutgoingCall({}); return;
      case mlcsDialtone:
      case mlcsDialing:
        Lines()->AddOutgoingCall({.target = state == mlcsDialing ? "12" : ""});
        Tick(EngineTickMs());
        return;
      case mlcsOffering:
        Notify(SIP_NOTIFY_STATE_INCOMING_CALL, fake.AddIncomingCall(Accounts()->GetAccount(0)->Handle(), "Bob"));
        return;
      case mlcsProceeding:
        Place("100");
        return;
      case mlcsUnknown: {  // placing, but the library forgot the call
        void* h = Place("101");
        fake.EndTransaction(h);
        return;
      }
      case mlcsRingBack:
        Notify(SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING, Place("102"));
        return;
      case mlcsBusy: {  // busy, and the dialog is over
        void* h = Place("103");
        Notify(SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY, h);
        fake.EndTransaction(h);
        return;
      }
      case mlcsConnected:
        Notify(SIP_NOTIFY_STATE_CONNECTED, Place("104"));
        return;
      case mlcsOnHold: {
        void* h = Place("105");
        Notify(SIP_NOTIFY_STATE_CONNECTED, h);
        Notify(SIP_NOTIFY_STATE_CALL_ON_HOLD, h);
        return;
      }
      default:
        FAIL() << "no way to " << LineCallStateName(state);
    }
  }

  void ShutDownWithoutGivingUp() {
    engine->ShutDownEngine();
    // Within a few ticks of each state, far below the wait limit.
    for (int i = 0; i < 200 && engine->RunState() != ersShutdownDone; ++i) {
      // The library's reports of the ended calls arrive between ticks.
      PumpFor(std::chrono::milliseconds(20));
      Tick(engine->RunTimerInterval());
    }
    EXPECT_EQ(engine->RunState(), ersShutdownDone);
    EXPECT_FALSE(log.Contains("gave up waiting for the calls to end"));
  }

  // The recorder the engine owns reports to the test.
  struct RecorderLog {
    bool running = false;
    int stops = 0;
  };
  class LoggedRecorder final : public TEngineRecorder {
   public:
    explicit LoggedRecorder(RecorderLog& log) : m_log(log) {}
    bool Recording() const override { return m_log.running; }
    void Start(int, const std::string&, const std::string&, bool, const std::string&) override { m_log.running = true; }
    void Stop() override {
      m_log.running = false;
      ++m_log.stops;
    }

   private:
    RecorderLog& m_log;
  };

  TFakeSipLibrary fake;
  THandledEvents handled;
  bool withRecorder = false;
  RecorderLog recorder;
  // The phone's sounds, when a test wants them.
  foundation::TAudioResources* sounds = nullptr;
  std::unique_ptr<ui::TProgramWiring> program;
};

class ShutdownWithACall : public CallsInEngine, public ::testing::WithParamInterface<TMyLineCallState> {};

TEST_P(ShutdownWithACall, EndsTheCallAndFinishes) {
  Start();
  Reach(GetParam());
  if (GetParam() != mlcsUnknown) {
    TMyCall* call = Lines()->GetCallByIndex(0);
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->GetState(), GetParam()) << LineCallStateName(call->GetState());
  }
  ASSERT_EQ(engine->Lines()->GetCallCount(), 1);
  ShutDownWithoutGivingUp();
}

INSTANTIATE_TEST_SUITE_P(States, ShutdownWithACall,
                         ::testing::Values(mlcsNew, mlcsDialtone, mlcsDialing, mlcsOffering, mlcsProceeding,
                                           mlcsUnknown, mlcsRingBack, mlcsBusy, mlcsConnected, mlcsOnHold),
                         [](const auto& info) {
                           return info.param == mlcsUnknown ? std::string("PlacedButForgotten")
                                                            : std::string(LineCallStateName(info.param)).substr(4);
                         });

TEST_F(CallsInEngine, ShutdownEndsCallsInEveryStateTogether) {
  Start();
  for (TMyLineCallState state : {mlcsConnected, mlcsOnHold, mlcsBusy, mlcsUnknown, mlcsDialing, mlcsOffering})
    Reach(state);
  ASSERT_EQ(engine->Lines()->GetCallCount(), 6);
  ShutDownWithoutGivingUp();
  // The history holds the calls that qualify: all but the one still dialling.
  EXPECT_EQ(engine->CallHistory().Count(), 5);
}

TEST_F(CallsInEngine, AnIncomingCallRingsAndIsAnsweredThroughTheEngine) {
  Start();
  void* h = fake.AddIncomingCall(Accounts()->GetAccount(0)->Handle(), "Bob (sip:bob@example.test)");
  Notify(SIP_NOTIFY_STATE_INCOMING_CALL, h);
  TMyCall* call = Lines()->FindCallBySipHandle(h);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->GetState(), mlcsOffering);
  EXPECT_EQ(world.Count("show"), 0);  // no phone view part here
  Lines()->SwitchToLine(call->GetLineID());
  EXPECT_EQ(fake.CallsOf("sipAcceptCall").size(), 1u);
  Notify(SIP_NOTIFY_STATE_CONNECTED, h);
  EXPECT_EQ(Lines()->FindCallBySipHandle(h)->GetState(), mlcsConnected);
  EXPECT_TRUE(engine->Lines()->HasConnectedCall());
  Notify(SIP_NOTIFY_STATE_DISCONNECTED, h);
  Settle();
  Settle();
  EXPECT_EQ(engine->Lines()->GetCallCount(), 0);
  ASSERT_EQ(engine->CallHistory().Count(), 1);
  EXPECT_EQ(engine->CallHistory().GetItemAt(0)->RemoteParty.toStdString(), "Bob (sip:bob)");
}

TEST_F(CallsInEngine, AFailedRegistrationEndsTheCallsOfItsAccount) {
  Start();
  void* h = Place("0301234");
  Notify(SIP_NOTIFY_STATE_CONNECTED, h);
  ASSERT_EQ(Lines()->CountCallsOfSlot(0), 1);
  void* registration = fake.AddTransaction(Accounts()->GetAccount(0)->Handle());
  fake.SetStatus(registration, 403, "Forbidden", "SIP/2.0 403 Forbidden");
  Notify(SIP_NOTIFY_STATE_REGISTER_ERROR, registration);
  Settle();
  Settle();
  EXPECT_EQ(Accounts()->GetAccount(0)->GetLastStatusCode(), 403);
  EXPECT_EQ(Lines()->CountCallsOfSlot(0), 0);
}

// The program's lines stop a running recording with the last live call.
TEST_F(CallsInEngine, ARunningRecordingStopsWithTheLastCall) {
  withRecorder = true;
  Start();
  void* first = Place("0301");
  Notify(SIP_NOTIFY_STATE_CONNECTED, first);
  void* second = Place("0302");
  Notify(SIP_NOTIFY_STATE_CONNECTED, second);
  recorder.running = true;
  Notify(SIP_NOTIFY_STATE_DISCONNECTED, first);
  Settle();
  EXPECT_EQ(recorder.stops, 0) << "another call is still live";
  EXPECT_TRUE(recorder.running);
  Notify(SIP_NOTIFY_STATE_DISCONNECTED, second);
  Settle();
  EXPECT_EQ(recorder.stops, 1);
  EXPECT_FALSE(recorder.running);
}

}  // namespace
}  // namespace quorix::engine::test

namespace quorix::engine::test {
namespace {

// The sound engine the program makes reads the line manager: the tone
// follows the selected line and the newest ringing call.
TEST_F(CallsInEngine, TheProgramsSoundEngineFollowsTheLines) {
  VirtualCard card;
  foundation::TAudioResources resources;
  sounds = &resources;
  settings.Vars.PlayRingBack = settings.Vars.AllowKnock = true;
  Start();
  TSoundEngine* sound = program->Sound();
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(sound->CurrentTone(), TSoundEngine::kNone);
  // A line with dial tone, then a digit: silence.
  const int line = Lines()->AddOutgoingCall({});
  Tick(EngineTickMs());
  EXPECT_EQ(sound->CurrentTone(), TSoundEngine::kDialTone);
  Lines()->FindCallByLine(line)->SetDialTarget("1");
  Lines()->PostLineEvent(line, mlcsDialing);
  Tick(EngineTickMs());
  EXPECT_EQ(sound->CurrentTone(), TSoundEngine::kNone);
  Lines()->PostLineEvent(line, mlcsDisconnected);
  Tick(EngineTickMs());
  // A call comes in: it rings; once it is answered a second one knocks.
  void* first = fake.AddIncomingCall(Accounts()->GetAccount(0)->Handle(), "Bob (sip:bob@example.test)");
  Notify(SIP_NOTIFY_STATE_INCOMING_CALL, first);
  Tick(EngineTickMs());
  EXPECT_EQ(sound->CurrentTone(), TSoundEngine::kRing);
  Lines()->SwitchToLine(Lines()->FindCallBySipHandle(first)->GetLineID());
  Notify(SIP_NOTIFY_STATE_CONNECTED, first);
  Tick(EngineTickMs());
  EXPECT_EQ(sound->CurrentTone(), TSoundEngine::kNone);
  void* second = fake.AddIncomingCall(Accounts()->GetAccount(0)->Handle(), "Carol (sip:carol@example.test)");
  Notify(SIP_NOTIFY_STATE_INCOMING_CALL, second);
  Tick(EngineTickMs());
  EXPECT_EQ(sound->CurrentTone(), TSoundEngine::kKnock);
  // Digits given to the engine's sound part go out on the connected call
  // as DTMF through the binding.
  engine->Sound()->QueueDigit('5');
  Tick(EngineTickMs());
  ASSERT_EQ(fake.CallsOf("sipSendDTMF").size(), 1u);
  ShutDownWithoutGivingUp();
}

}  // namespace
}  // namespace quorix::engine::test
