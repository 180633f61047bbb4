#pragma once
// Fixtures on the scripted fake library and a hand-moved clock: the account
// manager alone; and calls, lines and the notification handler with
// registered accounts, a call history of its own and every hook of the line
// manager counted.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/engine/sip_notifications.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/dialing_rules.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine::test {

// The notifications a handler has worked off, in order.
using THandledEvents = std::vector<std::pair<TSipNotifyState, void*>>;

// Pumps until handled holds (state, handle) at or after position from.
inline bool WaitHandled(const THandledEvents& handled, size_t from, SIPNotifyState state, void* handle) {
  return PumpUntil([&] {
    for (size_t i = from; i < handled.size(); ++i)
      if (handled[i].first == TSipNotifyState(state) && handled[i].second == handle) return true;
    return false;
  });
}

// The account manager alone, at most two slots registering every 5 s; a
// test makes it with the hooks it wants.
class AccountManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    foundation::CreateListenerList();
    fake.SetClock(clock);
    settings.Vars.MaxProxies = 2;
    settings.Vars.PreferredRegisterInterval = 5;
  }
  void TearDown() override {
    manager.reset();
    sip.reset();
    foundation::FreeListenerList();
  }

  // A context on the fixture's settings and clock, without hooks.
  TAccountContext Context() { return TAccountContext{settings, clock, {}, {}, {}, {}, {}}; }
  // The binding, whose events are counted and go to the manager, and the
  // manager on context with the binding filled in.
  void MakeManager(TAccountContext context) {
    sip = std::make_unique<TMySipEngine>(fake, [this](const TSipEvent& e) {
      ++events;
      if (manager) manager->HandleSipEvent(e);
    });
    ASSERT_TRUE(sip->IsBound());
    context.sip = [this] { return sip.get(); };
    manager = std::make_unique<TAccountManager>(std::move(context));
  }
  void Poll(int times = 1) {
    for (int i = 0; i < times; ++i) manager->PollAccounts();
  }

  qx::ManualClock clock;
  TFakeSipLibrary fake;
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings{store};
  std::unique_ptr<TMySipEngine> sip;
  std::unique_ptr<TAccountManager> manager;
  int events = 0;
};

class CallsFixture : public ::testing::Test {
 public:
  void SetUp() override {
    EnsureCoreApplication();
    foundation::CreateListenerList();
    foundation::AddEventListener(&Listen, this);
    fake.SetClock(clock);
    settings.Vars.MaxProxies = 3;
    settings.Vars.PreferredRegisterInterval = 5;
    settings.Vars.MaxLines = 1;
  }
  void TearDown() override {
    handler.reset();
    lines.reset();
    accounts.reset();
    sip.reset();
    foundation::RemoveEventListener(&Listen, this);
    foundation::FreeListenerList();
  }

  static void Listen(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
    auto* self = static_cast<CallsFixture*>(context);
    if (event == foundation::leCallStateChanged) self->changes.push_back(sender);
    if (event == foundation::leCallHistoryItemAdded) ++self->historyEvents;
  }

  void WriteAccount(int slot, bool enabled = true) {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_" + std::to_string(slot) + "\\", true));
    s.WriteBool("Enabled", enabled);
    s.WriteString("Server", "127.0.0.1");
    s.WriteString("Username", "alice" + std::to_string(slot));
    s.WriteString("Realm", "example.test");
    s.WriteString("DisplayName", "Alice");
  }

  // The binding, the accounts (registered: the enabled slots among
  // `slots`), the lines and the handler.
  void Make(const std::vector<int>& accountSlots = {0}) {
    for (int slot : accountSlots) WriteAccount(slot);
    fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    sip = std::make_unique<TMySipEngine>(fake, [this](const TSipEvent& e) {
      ++events;
      lastEvent = e;
      if (handler) handler->HandleSipEvent(e);
      handled.emplace_back(e.state, e.handle);
    });
    ASSERT_TRUE(sip->IsBound());
    TAccountContext ac{settings, clock, {}, {}, {}, {}, {}};
    ac.sip = [this] { return sip.get(); };
    ac.callsOfSlot = [this](int slot) { return lines ? lines->CountCallsOfSlot(slot) : 0; };
    ac.disconnectCallsOfSlot = [this](int slot) {
      if (lines) lines->DisconnectCallsOfSlot(slot);
    };
    accounts = std::make_unique<TAccountManager>(std::move(ac));
    for (int i = 0; i < 2; ++i) accounts->PollAccounts();
    for (int slot : accountSlots) ASSERT_EQ(accounts->GetAccount(slot)->GetState(), masRegistered) << slot;
    PumpFor(std::chrono::milliseconds(20));

    TLineContext lc{settings, clock, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    lc.sip = [this] { return sip.get(); };
    lc.accounts = [this] { return accounts.get(); };
    lc.dialingRules = [this] { return &rules; };
    lc.countryDialCode = [this] { return dialCode; };
    lc.history = [this] { return &history; };
    lc.recordingFolder = [this] { return std::string(dir.path()); };
    lc.now = [this] { return nowDate; };
    lc.inputDevice = [] { return 3; };
    lc.showIncomingAlert = [this](TMyCall&) { ++alertsShown; };
    lc.closeIncomingAlert = [this](void*) { ++alertsClosed; };
    lc.stopRecording = [this] { ++recordingStops; };
    lc.makeCompanions = makeCompanions;
    lines = std::make_unique<TLineManager>(std::move(lc));

    TNotificationContext nc{settings, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    nc.sip = [this] { return sip.get(); };
    nc.accounts = [this] { return accounts.get(); };
    nc.lines = [this] { return lines.get(); };
    nc.isBanned = [this](const std::string& caller) { return CallerIsBanned(banned, caller); };
    nc.mixboardRunning = [this] { return mixboard; };
    nc.showPhone = [this] { ++phoneShown; };
    nc.showDisplayMessage = [this](const std::string& text) { display.push_back(text); };
    handler = std::make_unique<TSipNotifications>(std::move(nc));
    fake.ClearJournal();
  }

  void* Account(int slot = 0) const { return accounts->GetAccount(slot)->Handle(); }

  // One engine tick, ms after the last.
  void Dispatch(int times = 1, int ms = 25) {
    for (int i = 0; i < times; ++i) {
      clock.advance(ms);
      lines->DispatchCalls();
    }
  }
  // Posts a notification as the stack does and waits until it is handled.
  // Late notifications of the set-up (registrations) may arrive first.
  void Deliver(SIPNotifyState state, void* handle) {
    const size_t before = handled.size();
    ASSERT_TRUE(fake.Notify(state, handle));
    ASSERT_TRUE(WaitHandled(handled, before, state, handle));
  }
  TMyCall* Line(int line) { return lines->FindCallByLine(line); }
  TMyLineCallState StateOf(int line) {
    TMyCall* call = Line(line);
    return call != nullptr ? call->GetState() : mlcsIdle;
  }
  size_t Calls(const std::string& function) const { return fake.CallsOf(function).size(); }

  // An outgoing call placed through slot 0 (MakeCall), in Proceeding.
  int PlaceCall(const std::string& target = "0301234") {
    const int line = lines->AddOutgoingCall({.target = target, .dialImmediately = true});
    Dispatch();
    return line;
  }
  // The placed call connected; its handle.
  void* Connect(int line) {
    TMyCall* call = Line(line);
    EXPECT_NE(call, nullptr);
    if (call == nullptr) return nullptr;
    void* h = call->GetSipHandle();
    lines->PostLineEvent(line, mlcsConnected);
    Dispatch();
    EXPECT_EQ(StateOf(line), mlcsConnected);
    return h;
  }
  // A call arriving on slot from caller, through the handler.
  void* Incoming(const std::string& caller = "Bob (sip:bob@example.test)", int slot = 0) {
    void* h = fake.AddIncomingCall(Account(slot), caller);
    Deliver(SIP_NOTIFY_STATE_INCOMING_CALL, h);
    return h;
  }

  LogCapture log;
  foundation::test::TempDir dir{"qx-calls"};
  qx::ManualClock clock;
  TFakeSipLibrary fake;
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings{store};
  foundation::TMyDialingRules rules;
  foundation::TMyCallHistoryList history{dir.path()};
  std::unique_ptr<TMySipEngine> sip;
  std::unique_ptr<TAccountManager> accounts;
  std::unique_ptr<TLineManager> lines;
  std::unique_ptr<TSipNotifications> handler;

  // The calls' own parts; the null ones when empty (set before Make).
  std::function<std::unique_ptr<TCallCompanions>(TMyCall&)> makeCompanions;
  std::string dialCode;
  foundation::TDateTime nowDate = 46000.5;
  std::set<std::string> banned;
  bool mixboard = false;
  int events = 0;
  TSipEvent lastEvent;
  THandledEvents handled;
  std::vector<void*> changes;
  int historyEvents = 0;
  int alertsShown = 0, alertsClosed = 0, recordingStops = 0, phoneShown = 0;
  std::vector<std::string> display;
};

}  // namespace quorix::engine::test
