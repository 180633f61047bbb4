// The account manager on the scripted fake library and a hand-moved clock:
// slots from the settings, registration, errors and retries, shutdown,
// MaxProxies, a lost network, voice-mail counts and subscriptions, and
// reboot requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine::test {
namespace {

// Adds to the account fixture a record of the listener events and a set of fields that stand in
// for the program around the manager: the network restart, the calls of a slot and the phone's
// restart.
class AccountManagerTest : public AccountManagerFixture {
 protected:
  void SetUp() override {
    AccountManagerFixture::SetUp();
    // Registered with the same function and context pair that TearDown removes. It starts after
    // the base is set up and ends before the base is torn down, so events of the base's own
    // teardown are not recorded.
    foundation::AddEventListener(&Listen, this);
  }
  void TearDown() override {
    foundation::RemoveEventListener(&Listen, this);
    AccountManagerFixture::TearDown();
  }

  // Static because the listener list takes a plain function; the fixture comes back through the
  // context pointer.
  static void Listen(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
    auto* self = static_cast<AccountManagerTest*>(context);
    self->heard.push_back({event, sender});
  }
  int Heard(foundation::TMyListenerEvent event) const {
    int n = 0;
    for (const auto& h : heard) n += h.first == event ? 1 : 0;
    return n;
  }

  // An enabled account at 127.0.0.1 for slot.
  void WriteAccount(int slot, const std::string& server = "127.0.0.1") {
    foundation::TMyRegistry& s = settings.Store();
    // A failing ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_" + std::to_string(slot) + "\\", true));
    s.WriteBool("Enabled", true);
    s.WriteString("Server", server);
    s.WriteInteger("Port", 5070);
    s.WriteString("Username", "alice" + std::to_string(slot));
    s.WriteString("Password", "secret");
    s.WriteString("Realm", "example.test");
    // The minus marks a codec that is switched off in this account, so 1070 must not reach the
    // library.
    s.WriteString("AudioCodecRank", "1000 -1070 1060");
    // The blanks and capitals have to be accepted as in band; the first test checks the flags that
    // result.
    s.WriteString("DTMFMode", "  INBAND ");
  }

  // The hooks capture this and read the fields at each call, so a test may change networkRestart
  // or calls after the manager is made. The tests write their accounts to the store before they
  // call it.
  void Make() {
    TAccountContext context = Context();
    context.networkRestartActive = [this] { return networkRestart; };
    context.callsOfSlot = [this](int) { return calls; };
    context.disconnectCallsOfSlot = [this](int slot) { disconnected.push_back(slot); };
    context.restartPhone = [this] { ++restarts; };
    MakeManager(std::move(context));
  }

  // There is no null check here or in Handle, so the slot must be 0 to 9; GetAccount(10) is null.
  TMyAccountState State(int slot) const { return manager->GetAccount(slot)->GetState(); }
  void* Handle(int slot) const { return manager->GetAccount(slot)->Handle(); }
  // Posts a notification as the stack does and waits for it to be handled.
  void Deliver(SIPNotifyState state, void* handle) {
    // The count is taken before the post, so the wait ends only on an event handled after this
    // point.
    const int before = events;
    ASSERT_TRUE(fake.Notify(state, handle));
    ASSERT_TRUE(PumpUntil([&] { return events > before; }));
  }
  // A provider's reboot request (check-sync) on transaction tr, its Via
  // naming the host it came from.
  void RebootRequestFrom(void* tr, const std::string& via) {
    fake.QueueNotify(tr, "NOTIFY sip:a SIP/2.0\r\nVia: SIP/2.0/UDP " + via + ";branch=z9hG4bKx\r\n" +
                             "Event: check-sync;reboot=true\r\n", "");
    Deliver(SIP_NOTIFY_STATE_NOTIFICATION, tr);
  }
  // Slot 0 registered.
  void Registered() {
    WriteAccount(0);
    fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    Make();
    // The first poll sends the REGISTER, the second finds the slot registered.
    Poll(2);
    ASSERT_EQ(State(0), masRegistered);
    // Lets the registration's own event be handled here. Deliver only compares counts, so a late
    // one would end its wait before the event it posted was handled.
    PumpUntil([&] { return events > 0; });
  }

  bool networkRestart = false;
  int calls = 0;
  int restarts = 0;
  std::vector<int> disconnected;
  std::vector<std::pair<foundation::TMyListenerEvent, void*>> heard;
};

TEST_F(AccountManagerTest, SlotsRegisterWithTheirSettingsBelowMaxProxies) {
  {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\System\\Codecs\\", true));
    // All three are on for the whole program, so a codec missing from the account's list was
    // dropped by the account's own rank.
    for (const char* codec : {"1000", "1060", "1070"}) s.WriteBool(codec, true);
  }
  WriteAccount(0);
  WriteAccount(1, "");  // enabled, but neither server nor domain
  // WriteAccount put a domain there, and a domain alone is enough to register, so it has to be
  // emptied as well.
  ASSERT_TRUE(settings.Store().OpenKey("\\Accounts\\Account_1\\", false));
  settings.Store().WriteString("Realm", "");
  WriteAccount(2);  // beyond MaxProxies
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  Make();
  // Settings exist only for the usable slots 0 and 1, while account objects exist for all ten.
  // Slot 2 therefore has an account but no settings, and slot 10 has neither.
  EXPECT_EQ(manager->UsableSlots(), 2);
  EXPECT_NE(manager->GetAccountSettings(1), nullptr);
  EXPECT_EQ(manager->GetAccountSettings(2), nullptr);
  EXPECT_NE(manager->GetAccount(9), nullptr);
  EXPECT_EQ(manager->GetAccount(10), nullptr);

  Poll();
  // One poll is enough to create the library account, and its handle leads back to the slot. A
  // null handle belongs to no slot, although slots without a library account hold null themselves.
  void* h = Handle(0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(manager->FindSlotByHandle(h), 0);
  EXPECT_EQ(manager->FindSlotByHandle(nullptr), kNoSlot);
  EXPECT_EQ(fake.AccountParam(h, 0), "127.0.0.1");
  EXPECT_EQ(fake.AccountParam(h, 1), "5070");
  EXPECT_EQ(fake.AccountParam(h, 4), "alice0");
  EXPECT_EQ(fake.AccountParam(h, 6), "example.test");
  // From the rank "1000 -1070 1060", 1000 becomes 0 and 1060 becomes 60, each followed by a blank.
  EXPECT_EQ(fake.AccountParam(h, 11), "0 60 ");  // switched-off 1070 dropped
  EXPECT_EQ(fake.AccountParam(h, 12), "0");
  EXPECT_EQ(fake.AccountParam(h, 15), "1");  // the external address
  EXPECT_EQ(fake.AccountParam(h, 16), "5");
  EXPECT_EQ(fake.AccountParam(h, 20), "10");
  // "  INBAND ": in band, not automatic, not out of band.
  char dtmf[96];
  // Built as the journal writes a call, handle in hex, so the count is 1 only if the handle and
  // all four flags match.
  std::snprintf(dtmf, sizeof dtmf, "sipSetAccountDTMFHandling(0x%jx, false, false, true, false)",
                static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(h)));
  EXPECT_EQ(fake.Count(dtmf), 1u) << testing::PrintToString(fake.CallsOf("sipSetAccountDTMFHandling"));
  EXPECT_EQ(State(0), masRegistering);

  Poll();
  EXPECT_EQ(State(0), masRegistered);
  EXPECT_EQ(State(1), masUnregistered);
  EXPECT_EQ(State(2), masUnregistered);
  // Only slot 0 ever sent a REGISTER.
  const auto registers = fake.CallsOf("sipRegisterAccount");
  ASSERT_EQ(registers.size(), 1u);
  // Slot 0 went from unregistered to registering and then to registered, which makes two changes
  // and leaves none for the other slots.
  EXPECT_EQ(Heard(foundation::leAccountStateChanged), 2);
  EXPECT_EQ(fake.CallsOf("sipSubscribe").size(), 1u);
  EXPECT_NE(fake.CallsOf("sipSubscribe")[0].find("1800, \"message-summary\""), std::string::npos)
      << fake.CallsOf("sipSubscribe")[0];
  EXPECT_FALSE(manager->AllUnregistered());
}

// The server fields as a user fills them in reach the library as the
// registrar's host and port and the domain of our addresses; the library
// is told to ask for the domain's SRV records (on its lookup thread) only
// where the fields call for it, and without one the host and port are the
// registrar. The program never waits for the lookup itself, and the live
// record keeps what the user typed.
TEST_F(AccountManagerTest, TheServerFieldsNameTheRegistrarTheLibraryRegistersAt) {
  // The fields up to srvFound are the input of a row; those from host on are what the library must
  // have been given.
  struct Case {
    const char* name;
    const char* server;
    int port;
    const char* realm;
    bool useDNS;
    bool srvFound;
    const char* host;  // parameter 0 when REGISTER goes
    const char* portText;
    const char* domain;
    bool bySrv;
  };
  const Case cases[] = {
      {"server and domain", "10.0.0.5", 5070, "example.test", false, false, "10.0.0.5", "5070", "example.test", false},
      {"no domain", "sip.example.net", 5060, "", false, false, "sip.example.net", "5060", "sip.example.net", false},
      {"host:port", "sip.example.net:5080", 5060, "", false, false, "sip.example.net", "5080", "sip.example.net",
       false},
      {"by DNS, found", "example.net", 5060, "example.net", true, true, "example.net", "5060", "example.net", true},
      {"by DNS, no record: the host", "example.net", 5060, "example.net", true, false, "example.net", "5060",
       "example.net", true},
      {"by DNS, a port given", "lab.test", 5090, "example.net", true, true, "lab.test", "5090", "example.net", false},
      {"by DNS, an address", "10.0.0.5", 5060, "example.net", true, true, "10.0.0.5", "5060", "example.net", false},
      {"no server: the domain", "", 5060, "example.net", false, true, "example.net", "5060", "example.net", true},
      {"no server, no record", "", 5060, "example.net", false, false, "example.net", "5060", "example.net", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake library lives through all the rows, so the old manager and the journal go first;
    // the counts of 1 below then hold for one row alone.
    manager.reset();
    fake.ClearJournal();
    {
      foundation::TMyRegistry& s = settings.Store();
      ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", true));
      s.WriteBool("Enabled", true);
      s.WriteString("Server", c.server);
      s.WriteInteger("Port", c.port);
      s.WriteString("Username", "alice");
      s.WriteString("Password", "secret");
      s.WriteString("Realm", c.realm);
      s.WriteBool("UseDNS", c.useDNS);
    }
    // The record's host and port appear in none of the expected values: even when it is found,
    // parameters 0 and 1 stay the domain and 5060, because the library does the lookup itself.
    fake.ScriptServiceRecord(c.srvFound ? std::optional(std::pair<std::string, uint16_t>("proxy.example.net", 5062))
                                        : std::nullopt);
    fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    Make();
    Poll();
    void* h = Handle(0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), 1u);
    EXPECT_TRUE(fake.CallsOf("sipResolveRegistrarAddrAndPort").empty()) << "it waits for the name server";
    char bySrv[80];
    std::snprintf(bySrv, sizeof bySrv, "sipSetAccountRegistrarBySrv(0x%jx, %s)",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(h)), c.bySrv ? "true" : "false");
    EXPECT_EQ(fake.Count(bySrv), 1u) << testing::PrintToString(fake.CallsOf("sipSetAccountRegistrarBySrv"));
    EXPECT_EQ(fake.AccountParam(h, 0), c.host);
    EXPECT_EQ(fake.AccountParam(h, 1), c.portText);
    EXPECT_EQ(fake.AccountParam(h, 6), c.domain);
    Poll();
    ASSERT_EQ(State(0), masRegistered);
    // A server such as "sip.example.net:5080" is split for the library only; the settings keep the
    // one string and the port field beside it.
    EXPECT_EQ(manager->GetAccountSettings(0)->server, c.server) << "the live record keeps what was typed";
    EXPECT_EQ(manager->GetAccountSettings(0)->port, c.port);
  }
}

TEST_F(AccountManagerTest, RegisterErrorWaitsTheIntervalAndRegistersAnew) {
  WriteAccount(0);
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTER_ERROR);
  Make();
  Poll();
  // The scripted refusal arrives as an event, so right after the poll the slot is still
  // registering, and the pump below is what brings the error.
  ASSERT_EQ(State(0), masRegistering);
  void* first = Handle(0);
  ASSERT_TRUE(PumpUntil([&] { return State(0) == masRegisterError; }));
  EXPECT_EQ(manager->GetAccount(0)->GetLastStatusCode(), 403);
  EXPECT_TRUE(manager->GetAccount(0)->IsLoginFailed());
  // A failed registration asks for the slot's calls to be ended, exactly once.
  EXPECT_EQ(disconnected, std::vector<int>{0});

  // The interval is 5000 ms: after 4999 even three polls send nothing, and one more millisecond
  // lets the next REGISTER go.
  clock.advance(4999);
  Poll(3);
  EXPECT_EQ(State(0), masRegisterError);
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), 1u);

  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  clock.advance(1);
  Poll(3);
  EXPECT_EQ(State(0), masRegistered);
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), 2u);
  // A fresh library account; the old one is gone.
  EXPECT_NE(Handle(0), first);
  EXPECT_EQ(fake.AccountState(first), SIP_ACCOUNT_STATE_INVALID);
  EXPECT_FALSE(manager->GetAccount(0)->IsLoginFailed());
}

// The network came back: a slot waiting out its interval after a failed
// registration registers on its next poll; a registered one is left alone.
// The engine asks the first enabled slot's way out for the network's view.
TEST_F(AccountManagerTest, TheNetworksReturnEndsTheWaitBeforeTheNextRegister) {
  WriteAccount(0);
  WriteAccount(1, "10.0.0.7");
  {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_1\\", true));
    // Slot 1 now has both a server and an outbound proxy, and NetworkPeer below must name the
    // proxy, not 10.0.0.7.
    s.WriteString("OutboundProxy", "proxy.example.test");
  }
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTER_ERROR);
  Make();
  EXPECT_EQ(manager->NetworkPeer(), "127.0.0.1");
  Poll();
  ASSERT_TRUE(PumpUntil([&] { return State(0) == masRegisterError; }));
  const size_t before = fake.CallsOf("sipRegisterAccount").size();
  // The clock has not moved since the failure, so any new REGISTER in this test comes from
  // RetryNow and not from the interval.
  Poll(3);
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), before) << "the interval is not over";
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  manager->RetryNow();
  Poll(3);
  EXPECT_EQ(State(0), masRegistered);
  // Slot 1 is enabled too and the journal counts both slots, so the number is compared with the
  // earlier one instead of a fixed value.
  EXPECT_GT(fake.CallsOf("sipRegisterAccount").size(), before);
  const size_t registered = fake.CallsOf("sipRegisterAccount").size();
  // With nothing left waiting, a second call must not register anything again.
  manager->RetryNow();
  Poll(3);
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), registered);

  // With slot 0 disabled, slot 1 becomes the first enabled slot and decides the peer.
  manager->GetAccount(0)->SetEnabled(false);
  EXPECT_EQ(manager->NetworkPeer(), "proxy.example.test");
}

TEST_F(AccountManagerTest, RegistrationFailuresTable) {
  // A refused row fails inside the library call itself, so no event is needed and code is 0. The
  // others get an error event with their status. Here -1 stands for no answer and ends in the
  // timeout state, and of the status codes 401 counts as a failed login while 503 does not.
  struct Row {
    const char* name;
    bool refused;
    int code;  // for a notified error; 0: none
    TMyAccountState state;
    bool loginFailed;
  } rows[] = {
      {"not sent", true, 0, masRegisterError, false},
      {"no answer", false, -1, masRegisterTimeOut, false},
      {"401", false, 401, masRegisterError, true},
      {"503", false, 503, masRegisterError, false},
  };
  for (const Row& r : rows) {
    // Each row starts without the manager and SIP engine of the row before, so no state or waiting
    // interval carries over.
    manager.reset();
    sip.reset();
    WriteAccount(0);
    fake.ScriptRegisterRefused(r.refused);
    Make();
    Poll();
    // For the refused row the state is already final after the poll.
    if (r.code != 0) {
      ASSERT_EQ(State(0), masRegistering) << r.name;
      void* tr = fake.AddTransaction(Handle(0));
      fake.SetStatus(tr, r.code, r.code > 0 ? std::to_string(r.code) + " X" : "", "");
      // The library's account state is changed before the event goes out, so that the two agree
      // when the manager handles it.
      fake.SetAccountState(Handle(0), SIP_ACCOUNT_STATE_UNREGISTERED);
      Deliver(SIP_NOTIFY_STATE_REGISTER_ERROR, tr);
    }
    EXPECT_EQ(State(0), r.state) << r.name;
    EXPECT_EQ(manager->GetAccount(0)->IsLoginFailed(), r.loginFailed) << r.name;
    fake.ScriptRegisterRefused(false);
  }
}

TEST_F(AccountManagerTest, ShutdownWaitsForTheUnregisterUpToTwoSeconds) {
  Registered();
  // The registrar's answer comes 1000 ms after the un-REGISTER: at 999 the slot is still on its
  // way out, at 1000 it is done.
  fake.ScriptUnregister(1000);
  calls = 1;  // going offline for good does not wait for the calls
  manager->ShutDown();
  // Shutting down takes two polls: the first enters the waiting state, the second sends the
  // un-REGISTER even though calls is still 1.
  Poll();
  EXPECT_EQ(State(0), masRegisteredWaiting4CallsToBeTerminated);
  Poll();
  EXPECT_EQ(State(0), masUnregistering);
  EXPECT_EQ(fake.CallsOf("sipUnregisterAccount").size(), 1u);
  EXPECT_FALSE(manager->AllUnregistered());
  clock.advance(999);
  Poll();
  EXPECT_FALSE(manager->AllUnregistered());
  clock.advance(1);
  Poll();
  EXPECT_TRUE(manager->AllUnregistered());
  // Cancelled: it stays offline.
  clock.advance(60000);
  Poll(3);
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), 1u);
  EXPECT_TRUE(manager->AllUnregistered());
}

TEST_F(AccountManagerTest, ShutdownGivesUpOnASilentRegistrar) {
  Registered();
  // With -1 the answer never comes, so only the manager's own limit can end the wait. That limit
  // is 2000 ms: 1999 is not enough, one more is.
  fake.ScriptUnregister(-1);
  manager->ShutDown();
  Poll(2);
  ASSERT_EQ(State(0), masUnregistering);
  clock.advance(1999);
  Poll();
  EXPECT_FALSE(manager->AllUnregistered());
  clock.advance(1);
  Poll();
  EXPECT_TRUE(manager->AllUnregistered());
}

TEST_F(AccountManagerTest, ReapplyWaitsForTheCallsThenRegistersAgain) {
  Registered();
  calls = 1;
  manager->ReapplyAccount(0);
  // Unlike a shutdown, a reapply stays in the waiting state for as long as calls is not 0, however
  // many polls pass.
  Poll(3);
  EXPECT_EQ(State(0), masRegisteredWaiting4CallsToBeTerminated);
  EXPECT_TRUE(fake.CallsOf("sipUnregisterAccount").empty());
  calls = 0;
  Poll(2);  // un-REGISTER, then the library reports unregistered
  EXPECT_EQ(State(0), masUnregistered);
  // The slot registers again by itself, with no further request and without the clock moving.
  Poll(2);
  EXPECT_EQ(State(0), masRegistered);
  // One REGISTER comes from Registered, the other from the reapply.
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), 2u);
}

TEST_F(AccountManagerTest, ALostNetworkTakesSlotsOfflineWithoutTheLibrary) {
  Registered();
  void* h = Handle(0);
  // The hook reads this field, so from the next poll on the manager sees a network restart in
  // progress.
  networkRestart = true;
  // Cleared after the registration, so the empty journal expected below covers only the way
  // offline.
  fake.ClearJournal();
  Poll(5);
  EXPECT_EQ(State(0), masUnregistered);
  EXPECT_TRUE(manager->AllUnregistered());
  EXPECT_EQ(Handle(0), nullptr);
  // The message after << is evaluated only when the check fails, so front is not called on an
  // empty journal.
  EXPECT_TRUE(fake.Journal().empty()) << fake.Journal().front();
  // The handle belonged to the old binding: the manager does not delete it.
  manager.reset();
  EXPECT_NE(fake.AccountState(h), SIP_ACCOUNT_STATE_INVALID);
}

TEST_F(AccountManagerTest, StartupForceDisableAndSkipLists) {
  WriteAccount(0);
  {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\Special\\", true));
    // The list is stored as bytes with one status a line; the blanks around 404 must not keep it
    // from matching.
    foundation::TMemoryStream lines(std::string("486\r\n 404 \r\n"));
    s.WriteBinaryData("SkipSipMessages", lines);
  }
  // Set before the manager is made: its settings then show the account as disabled although the
  // store says enabled.
  settings.Vars.StartupForceDisableAllAccounts = true;
  Make();
  EXPECT_FALSE(manager->GetAccountSettings(0)->enabled);
  Poll(3);
  EXPECT_TRUE(fake.CallsOf("sipRegisterAccount").empty());
  // The list belongs to one slot: 486 is skipped for slot 0's handle and not for slot 1's.
  EXPECT_TRUE(manager->IsSkippedStatus(Handle(0), 486));
  EXPECT_TRUE(manager->IsSkippedStatus(Handle(0), 404));
  EXPECT_FALSE(manager->IsSkippedStatus(Handle(0), 500));
  EXPECT_FALSE(manager->IsSkippedStatus(Handle(1), 486));
}

TEST_F(AccountManagerTest, VoiceMailCountsFromNotifies) {
  Registered();
  void* tr = fake.AddTransaction(Handle(0));
  const std::string header = "NOTIFY sip:alice0@127.0.0.1 SIP/2.0\r\nEvent: message-summary\r\n";
  // Registering may already have raised this event, so the checks below count from here.
  const int before = Heard(foundation::leAccountMessagesChanged);
  // The pair before the brackets is new and old messages, so 2/8 gives 2 and 8; the bracketed pair
  // enters neither count.
  fake.QueueNotify(tr, header, "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n");
  Deliver(SIP_NOTIFY_STATE_NOTIFICATION, tr);
  EXPECT_EQ(manager->GetAccount(0)->VoiceMail().NewCount(), 2);
  EXPECT_EQ(manager->GetAccount(0)->VoiceMail().OldCount(), 8);
  EXPECT_EQ(Heard(foundation::leAccountMessagesChanged), before + 1);
  // The same summary again: no news.
  fake.QueueNotify(tr, header, "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n");
  Deliver(SIP_NOTIFY_STATE_NOTIFICATION, tr);
  EXPECT_EQ(Heard(foundation::leAccountMessagesChanged), before + 1);
  // Not a message summary: the counts stay.
  fake.QueueNotify(tr, "Event: presence\r\n", "Voice-Message: 9/9\r\n");
  Deliver(SIP_NOTIFY_STATE_NOTIFICATION, tr);
  EXPECT_EQ(manager->GetAccount(0)->VoiceMail().NewCount(), 2);
  // A NOTIFY for no slot's account changes nothing.
  void* other = fake.AddTransaction(nullptr);
  fake.QueueNotify(other, header, "Voice-Message: 5/5\r\n");
  Deliver(SIP_NOTIFY_STATE_NOTIFICATION, other);
  EXPECT_EQ(manager->GetAccount(0)->VoiceMail().NewCount(), 2);
}

TEST_F(AccountManagerTest, SubscriptionRenewedBeforeExpiryNotEveryPoll) {
  Registered();
  ASSERT_EQ(fake.CallsOf("sipSubscribe").size(), 1u);
  void* tr = fake.AddTransaction(Handle(0));
  // The acceptance comes before the clock is moved, so the 1800 s of the subscription are counted
  // from this moment.
  Deliver(SIP_NOTIFY_STATE_SUBSCRIBE_OK, tr);
  for (int i = 0; i < 53; ++i) {  // 1590 s of polls
    clock.advance(30000);
    Poll();
  }
  EXPECT_EQ(fake.CallsOf("sipSubscribe").size(), 1u);
  clock.advance(30000);  // 1620 s: 0.9 of 1800
  // The renewal is due at 1800 * 0.9 = 1620 s, and this is the first poll at that time.
  Poll();
  EXPECT_EQ(fake.CallsOf("sipSubscribe").size(), 2u);

  // A refusal is tried again 30 s later.
  Deliver(SIP_NOTIFY_STATE_SUBSCRIBE_FAILED, tr);
  EXPECT_FALSE(manager->GetAccount(0)->VoiceMail().SubscribePossible());
  // A refusal has its own wait of 30000 ms, apart from the renewal time: 29999 sends nothing, the
  // last millisecond does.
  clock.advance(29999);
  Poll();
  EXPECT_EQ(fake.CallsOf("sipSubscribe").size(), 2u);
  clock.advance(1);
  Poll();
  EXPECT_EQ(fake.CallsOf("sipSubscribe").size(), 3u);
}

TEST_F(AccountManagerTest, RebootOnlyFromTheRegistrarAndNotInALoop) {
  Registered();
  void* tr = fake.AddTransaction(Handle(0));
  const auto reboot = [&](const std::string& via) { RebootRequestFrom(tr, via); };
  reboot("192.0.2.66:5060");
  EXPECT_EQ(restarts, 0);
  reboot("127.0.0.1:5070");
  EXPECT_EQ(restarts, 1);
  clock.advance(TAccountManager::kRebootMinIntervalMs - 1);
  reboot("127.0.0.1:5070");
  EXPECT_EQ(restarts, 1);
  // The request turned down a millisecond ago did not start the interval anew: it runs from the
  // last restart that was carried out.
  clock.advance(1);
  reboot("127.0.0.1:5070");
  EXPECT_EQ(restarts, 2);
}

// A domain's registrar found by its SRV record is one of the provider's
// hosts: its reboot request is taken.
TEST_F(AccountManagerTest, RebootFromTheRegistrarTheSrvRecordNamed) {
  {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", true));
    s.WriteBool("Enabled", true);
    // With no server given, the domain alone makes the library look for the SRV record; UseDNS is
    // not needed for that.
    s.WriteString("Server", "");
    s.WriteString("Username", "alice");
    s.WriteString("Realm", "example.net");
  }
  fake.ScriptServiceRecord(std::pair<std::string, uint16_t>("proxy.example.net", 5062));
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  Make();
  Poll(2);
  ASSERT_EQ(State(0), masRegistered);
  void* tr = fake.AddTransaction(Handle(0));
  const auto reboot = [&](const std::string& via) { RebootRequestFrom(tr, via); };
  reboot("elsewhere.example.org:5060");
  EXPECT_EQ(restarts, 0);
  // This host stands nowhere in the account's settings. It is accepted only because the lookup
  // named it.
  reboot("proxy.example.net:5062");
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace quorix::engine::test

namespace quorix::engine::test {
namespace {

TEST_F(AccountManagerTest, WritersStoreTheirHalvesAndTouchTheLiveRecord) {
  {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\System\\Codecs\\", true));
    for (const char* codec : {"1000", "1060"}) s.WriteBool(codec, true);
  }
  WriteAccount(0);
  Make();
  // The copy is changed in both halves at once, so each check below shows which writer stores a
  // field and which leaves it alone.
  TAccountSettings r = LoadAccountSettings(settings, 0);
  r.enabled = false;
  r.server = "other.test";
  r.port = 5080;
  r.password = "changed";
  r.audioCodecRank = "1060 1000";
  r.peerToPeer = true;
  r.proxyName = "Office";
  r.dtmfMode = "auto";
  r.voiceMailEnabled = true;
  r.voiceMailKind = 2;
  r.remoteForwardURL = "sip:box@example.test";
  r.announcementID = "{12345678-0000-0000-0000-000000000009}";
  r.localRecordTime = 1;
  r.readOnly = true;  // the options writer makes the account editable again
  r.ringTone = "bell";

  // Stores the connection half, such as server, port and password, but leaves proxyName to the
  // options writer.
  SaveAccountSettings(settings, r, manager.get());
  TAccountSettings stored = LoadAccountSettings(settings, 0);
  EXPECT_EQ(stored.server, "other.test");
  EXPECT_EQ(stored.port, 5080);
  EXPECT_EQ(stored.password, "changed");
  EXPECT_TRUE(stored.peerToPeer);
  EXPECT_EQ(stored.proxyName, "");  // an option: not written by the connection half
  const TAccountSettings& live = *manager->GetAccountSettings(0);
  // Of the connection half, enabled reaches the live record at once, while the server there stays
  // as it was.
  EXPECT_FALSE(live.enabled);
  EXPECT_EQ(live.server, "127.0.0.1");  // until the account is set up again

  SaveAccountOptions(settings, r, manager.get());
  stored = LoadAccountSettings(settings, 0);
  // After both writers the store equals r except for three fields, which are not taken from r:
  // visible is true, readOnly is false and ringTone is empty.
  TAccountSettings expected = r;
  expected.visible = true;
  expected.readOnly = false;
  expected.ringTone.clear();
  EXPECT_EQ(stored, expected);
  // The options go to the live record right away, unlike the password, which is still the old one
  // there even after both saves.
  EXPECT_EQ(live.proxyName, "Office");
  EXPECT_EQ(live.dtmfMode, "auto");
  EXPECT_EQ(live.remoteForwardURL, "sip:box@example.test");
  EXPECT_EQ(live.password, "secret");

  // Without a manager only the store is written.
  r.userName = "nobody";
  SaveAccountSettings(settings, r, nullptr);
  EXPECT_EQ(LoadAccountSettings(settings, 0).userName, "nobody");
}

TEST_F(AccountManagerTest, InitKeepsServerDataOnlyWhenItIsReadOnly) {
  WriteAccount(0);
  TAccountSettings r = LoadAccountSettings(settings, 0);
  r.proxyName = "Provider";
  // This and voiceMailEnabled are switched on first, so finding them false later proves a reset
  // and not just an untouched default.
  r.useDNS = true;
  r.voiceMailEnabled = true;
  // Unlocked, the server fields return to blanks and port 5060; locked, server, port, realm, name
  // and the enabled switch survive. The user's name and password are cleared in both cases.
  for (const bool locked : {false, true}) {
    r.proxyDataReadOnly = locked;
    const TAccountSettings fresh = InitAccountSettings(settings, r, 0);
    EXPECT_EQ(fresh.server, locked ? "127.0.0.1" : "");
    EXPECT_EQ(fresh.port, locked ? 5070 : 5060);
    EXPECT_EQ(fresh.realm, locked ? "example.test" : "");
    EXPECT_EQ(fresh.proxyName, locked ? "Provider" : "");
    EXPECT_EQ(fresh.enabled, locked);
    EXPECT_EQ(fresh.proxyDataReadOnly, locked);
    EXPECT_TRUE(fresh.userName.empty());
    EXPECT_TRUE(fresh.password.empty());
    EXPECT_FALSE(fresh.useDNS);
    EXPECT_FALSE(fresh.voiceMailEnabled);
    EXPECT_TRUE(fresh.visible);
    // The stored mode was in band, so this value comes from the defaults, locked or not.
    EXPECT_EQ(fresh.dtmfMode, "outband");
    EXPECT_EQ(fresh.slot, 0);
  }
}

}  // namespace
}  // namespace quorix::engine::test
