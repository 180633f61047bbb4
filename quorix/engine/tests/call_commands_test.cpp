// The user's call commands on the fake library and the real line manager:
// dialling, the off-hook and hang-up actions per state, dial keys, paste,
// redial, transfers, conference, banning, the feature switches with their
// permissions and save rules, the keys of the phone window and a USB
// handset, and the access address of a remote party.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "quorix/engine/audio_settings.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/services.h"

namespace quorix::engine::test {
namespace {

std::string Entry(const char* function, void* handle) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s(%p)", function, handle);
  return buf;
}

class FakeRecorder final : public TEngineRecorder {
 public:
  bool Recording() const override { return running; }
  void Start(int slot, const std::string& local, const std::string& remote, bool outgoing,
             const std::string& fileName) override {
    running = true;
    started.push_back(std::to_string(slot) + "|" + local + "|" + remote + "|" + (outgoing ? "out" : "in") + "|" +
                      fileName);
  }
  void Stop() override {
    running = false;
    ++stops;
  }
  bool running = false;
  std::vector<std::string> started;
  int stops = 0;
};

struct FakeOpener final : foundation::TDesktopOpener {
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class CallCommandsTest : public CallsFixture {
 protected:
  void SetUp() override {
    CallsFixture::SetUp();
    foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strPropertyNotAvailable", "\"not available\"");
    foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strCallbackEstablished", "\"callback\"");
    foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strNothingToDial", "\"nothing to dial\"");
    foundation::LanguageTexts().ApplyLanguageGlobals(1033);
  }
  void TearDown() override {
    commands.reset();
    CallsFixture::TearDown();
    foundation::LanguageTexts().Clear();
    foundation::LanguageTexts().ApplyLanguageGlobals(1033);
  }

  // The fixture's parts and the commands on them.
  void MakeAll(const std::vector<int>& accountSlots = {0}) {
    Make(accountSlots);
    TCallCommandContext c(settings);
    c.lines = [this] { return lines.get(); };
    c.accounts = [this] { return accounts.get(); };
    c.sip = [this] { return sip.get(); };
    c.recorder = [this]() -> TEngineRecorder* { return withRecorder ? &recorder : nullptr; };
    c.bannedList = [this] { return &banned; };
    c.audio = [this] { return &audio; };
    c.showDisplayMessage = [this](const std::string& text) { display.push_back(text); };
    c.showPhone = [this] { ++phoneShown; };
    c.queueDigit = [this](char digit) { digits += digit; };
    c.setMute = [this](bool muted) { settings.Vars.State_Mute = muted, ++muteSets; };
    c.engineRunning = [this] { return running; };
    c.bannedListChanged = [this] { ++bannedChanges; };
    c.clipboardText = [this] { return clipboard; };
    c.showSettings = [this](int page) { windows.push_back("settings:" + std::to_string(page)); };
    c.showCallHistoryContacts = [this](bool contacts) { windows.push_back(contacts ? "contacts" : "history"); };
    c.closePhoneWindow = [this] { windows.push_back("close"); };
    c.openHelp = [this] { windows.push_back("help"); };
    c.linkWithoutAccount = [this](const std::string& address) { windows.push_back("no account for " + address); };
    c.applicationMessage = [this](const std::string& text, const std::string&) { datagrams.push_back(text); };
    c.opener = &opener;
    commands = std::make_unique<TCallCommands>(std::move(c));
  }

  // A connected outgoing call on the lowest free line: its line.
  int ConnectedCall(const std::string& target = "0301234") {
    const int line = PlaceCall(target);
    Connect(line);
    return line;
  }
  int HeldCall(const std::string& target = "0301234") {
    const int line = ConnectedCall(target);
    lines->PostLineEvent(line, mlcsOnHold);
    Dispatch();
    EXPECT_EQ(StateOf(line), mlcsOnHold);
    return line;
  }
  // A line in dial tone (the off-hook action without a call).
  int DialtoneLine() {
    const int line = lines->AddOutgoingCall({});
    Dispatch();
    EXPECT_EQ(StateOf(line), mlcsDialtone);
    return line;
  }
  // Every call ends (a connected one needs three ticks).
  void EndAll() {
    lines->DisconnectAllLines();
    Dispatch(3);
    ASSERT_EQ(lines->GetCallCount(), 0);
  }
  bool NotAvailableShown() const { return !display.empty() && display.back() == "not available"; }

  TAudioSettings audio{[](qx::AudioDirection) {
    return std::vector<qx::AudioDeviceInfo>{{"default", ""}, {"second", ""}};
  }};
  FakeRecorder recorder;
  bool withRecorder = true;
  FakeOpener opener;
  std::unique_ptr<TCallCommands> commands;
  std::string digits, clipboard;
  std::vector<std::string> windows, datagrams;
  bool running = true;
  int muteSets = 0, bannedChanges = 0;
};

TEST_F(CallCommandsTest, MakeCallPicksTheAccountAndFiltersTheTarget) {
  struct Row {
    std::vector<int> registered;
    std::string target;
    int slot;
    bool accountGiven;
    bool numericOnly;
    bool taken;
    int placedSlot;
    std::string uri;
  };
  const Row rows[] = {
      // "#d" picks slot d when it is registered ...
      {{0, 2}, "#2123", 0, false, false, true, 2, "123"},
      // ... also when another account comes first.
      {{1, 2}, "#2123", 0, false, false, true, 2, "123"},
      // ... else the first enabled account.
      {{0}, "#2123", 0, false, false, true, 0, "123"},
      {{1}, "#2123", 0, false, false, true, 1, "123"},
      // "#" and a letter: only the "#" goes.
      {{0}, "#a123", 0, false, false, true, 0, "a123"},
      // A given account: the line manager reads the "#" itself.
      {{0, 2}, "#2123", 2, true, false, true, 2, "123"},
      {{0}, "  +49 30-1 ", 0, false, false, true, 0, "004930-1"},
      {{0}, "12ab3", 0, false, true, true, 0, "123"},
      {{0}, "", 0, false, false, false, 0, ""},
      {{0}, "   ", 0, false, false, false, 0, ""},
      {{0}, "()!?", 0, false, false, false, 0, ""},
      {{}, "123", 0, false, false, false, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " on " + std::to_string(row.registered.size()) + " accounts");
    TearDown();
    SetUp();
    phoneShown = 0;
    settings.Vars.DialNumericOnly = row.numericOnly;
    // The store outlives the rows: the other slots are switched off.
    for (int slot = 0; slot < 3; ++slot)
      if (std::find(row.registered.begin(), row.registered.end(), slot) == row.registered.end())
        WriteAccount(slot, false);
    MakeAll(row.registered);
    EXPECT_EQ(commands->MakeCall(row.target, row.slot, row.accountGiven, false), row.taken);
    EXPECT_EQ(phoneShown, row.taken ? 1 : 0);
    if (!row.taken) {
      EXPECT_EQ(lines->GetCallCount(), 0);
      continue;
    }
    Dispatch();
    TMyCall* call = Line(1);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->GetState(), mlcsProceeding);
    EXPECT_EQ(call->GetAccountSlot(), row.placedSlot);
    ASSERT_EQ(Calls("sipCreateCall"), 1u);
    char expected[96];
    std::snprintf(expected, sizeof expected, "sipCreateCall(%p, \"%s\",", Account(row.placedSlot), row.uri.c_str());
    EXPECT_EQ(fake.CallsOf("sipCreateCall")[0].rfind(expected, 0), 0u) << fake.CallsOf("sipCreateCall")[0];
    EndAll();
  }
}

TEST_F(CallCommandsTest, MakeCallHoldsTheConnectedCallsAndFailsWhenAllLinesAreBusy) {
  settings.Vars.MaxLines = 2;
  MakeAll();
  const int first = ConnectedCall();
  void* h1 = Line(first)->GetSipHandle();
  EXPECT_TRUE(commands->MakeCall("555", 0, false, false));
  const std::vector<std::string> held = fake.CallsOf("sipHoldCall");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].rfind(Entry("sipHoldCall", h1).substr(0, Entry("sipHoldCall", h1).size() - 1), 0), 0u);
  Dispatch();
  EXPECT_EQ(StateOf(2), mlcsProceeding);
  EXPECT_FALSE(commands->MakeCall("666", 0, false, false));
  EXPECT_EQ(lines->GetCallCount(), 2);
}

// A link dials only what the phone can dial as it stands; otherwise, and
// when every line is busy or no account can call, it dials nothing and the
// user is told why (with the host kept, an IPv6 literal or a port would
// have been dialled mangled).
TEST_F(CallCommandsTest, LinksDialAddressesAsTheyStandAndSayWhyNot) {
  foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strLinkNoAddress", "\"no address\"");
  foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strLinkAllLinesBusy", "\"all busy\"");
  foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strAccountNoSipAccountEnabled", "\"no account\"");
  settings.Vars.StripSipSuffix = false;
  settings.Vars.MaxLines = 1;
  MakeAll();
  struct Row {
    std::string target;
    std::string uri;  // empty: nothing dialled
    std::string said;
  };
  const Row rows[] = {
      {"alice@lab.test", "alice@lab.test", ""}, {"#0alice@192.0.2.7", "alice@192.0.2.7", ""},
      {"+49 30 1234", "0049301234", ""},        {"alice@[::1]", "", "no address"},
      {"bob@127.0.0.1:5070", "", "no address"}, {"", "", "no address"},
      {"@lab.test", "", "no address"},          {"@", "", "no address"},
      {"a@b@lab.test", "", "no address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    display.clear();
    fake.ClearJournal();
    commands->DialLink(row.target);
    if (row.uri.empty()) {
      EXPECT_EQ(lines->GetCallCount(), 0);
      EXPECT_EQ(display, std::vector<std::string>{row.said});
      continue;
    }
    EXPECT_TRUE(display.empty());
    Dispatch();
    const std::vector<std::string> created = fake.CallsOf("sipCreateCall");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_NE(created[0].find(", \"" + row.uri + "\","), std::string::npos) << created[0];
    EndAll();
  }
  // With the host stripped before dialling, the host part may be anything.
  settings.Vars.StripSipSuffix = true;
  display.clear();
  commands->DialLink("alice@[::1]");
  EXPECT_TRUE(display.empty());
  EXPECT_EQ(lines->GetCallCount(), 1);

  // Every line busy: the link is not lost without a word.
  Dispatch();
  phoneShown = 0;
  commands->DialLink("bob@lab.test");
  EXPECT_EQ(display, std::vector<std::string>{"all busy"});
  EXPECT_EQ(phoneShown, 1);
  EXPECT_EQ(lines->GetCallCount(), 1);
  EndAll();

  // No account that can call.
  TearDown();
  SetUp();
  foundation::LanguageTexts().DefaultTable.WriteString("Phone", "strAccountNoSipAccountEnabled", "\"no account\"");
  WriteAccount(0, false);
  MakeAll({});
  display.clear();
  windows.clear();
  commands->DialLink(" bob@lab.test ");
  EXPECT_EQ(display, std::vector<std::string>{"no account"});
  // The user is told, with the address the link held.
  EXPECT_EQ(windows, std::vector<std::string>{"no account for bob@lab.test"});
}

TEST_F(CallCommandsTest, TheOffHookActionByState) {
  settings.Vars.MaxLines = 2;
  MakeAll();
  // No call: a line with dial tone, or the dial-only number.
  commands->AcceptOrDial();
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDialtone);
  EndAll();
  settings.Vars.DialOnly_Number = "777";
  commands->AcceptOrDial();
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsProceeding);
  EXPECT_EQ(Line(1)->GetResolvedUri(), "777");
  settings.Vars.DialOnly_Number.clear();
  EndAll();

  // Ringing: answered.
  void* in = Incoming();
  commands->AcceptOrDial();
  EXPECT_EQ(fake.CallsOf("sipAcceptCall"), (std::vector<std::string>{Entry("sipAcceptCall", in)}));
  EndAll();

  // Dialling: the typed number is placed.
  const int dialing = DialtoneLine();
  commands->DialKey('4');
  commands->DialKey('2');
  Dispatch();
  ASSERT_EQ(StateOf(dialing), mlcsDialing);
  commands->AcceptOrDial();
  Dispatch();
  EXPECT_EQ(StateOf(dialing), mlcsProceeding);
  EXPECT_EQ(Line(dialing)->GetResolvedUri(), "42");
  EndAll();

  // Dial tone without a number: the last number again.
  const int again = DialtoneLine();
  commands->AcceptOrDial();
  Dispatch();
  EXPECT_EQ(Line(again)->GetDialTarget(), "42");
  commands->AcceptOrDial();
  Dispatch();
  EXPECT_EQ(StateOf(again), mlcsProceeding);
  EndAll();

  // Digits and the green button before the next tick (a person quicker
  // than a busy engine): the typed number is placed all the same.
  const int quick = DialtoneLine();
  commands->DialKey('4');
  commands->DialKey('3');
  commands->AcceptOrDial();
  Dispatch();
  EXPECT_EQ(StateOf(quick), mlcsProceeding);
  EXPECT_EQ(Line(quick)->GetResolvedUri(), "43");
  EndAll();

  // A held call with a pending transfer and a target: transferred.
  settings.Vars.AllowTransfer = true;
  const int held = ConnectedCall();
  void* h = Line(held)->GetSipHandle();
  commands->TransferActiveLine();
  lines->PostLineEvent(held, mlcsOnHold);
  Dispatch();
  for (char c : std::string("200")) commands->DialKey(c);
  commands->AcceptOrDial();
  EXPECT_TRUE(Line(held)->IsBlindTransferArmed());
  Dispatch();
  char transfer[64];
  std::snprintf(transfer, sizeof transfer, "sipTransferCall(%p, \"200\")", h);
  EXPECT_EQ(fake.CallsOf("sipTransferCall"), (std::vector<std::string>{transfer}));
}

TEST_F(CallCommandsTest, TheHangUpActionByState) {
  settings.Vars.MaxLines = 3;
  settings.Vars.AllowTransfer = true;
  settings.Vars.AllowConference = true;
  MakeAll();
  commands->HangUpActiveLine();  // no call: nothing
  EXPECT_EQ(lines->GetCallCount(), 0);

  const int tone = DialtoneLine();
  commands->HangUpActiveLine();
  Dispatch();
  EXPECT_EQ(Line(tone), nullptr);

  // Proceeding: the SIP call is hung up; without one the line ends.
  int line = PlaceCall();
  void* h = Line(line)->GetSipHandle();
  commands->HangUpActiveLine();
  EXPECT_EQ(fake.CallsOf("sipHangupCall"), (std::vector<std::string>{Entry("sipHangupCall", h)}));
  fake.EndTransaction(h);
  commands->HangUpActiveLine();
  Dispatch(2);
  EXPECT_EQ(Line(line), nullptr);
  EXPECT_EQ(Calls("sipHangupCall"), 1u);
  // The line ends without placing its call again.
  EXPECT_EQ(Calls("sipCreateCall"), 1u);

  // Held with a pending transfer: no target clears the transfer, a target
  // transfers at once.
  line = ConnectedCall();
  h = Line(line)->GetSipHandle();
  commands->TransferActiveLine();
  lines->PostLineEvent(line, mlcsOnHold);
  Dispatch();
  commands->HangUpActiveLine();
  EXPECT_FALSE(Line(line)->IsTransferPending());
  EXPECT_EQ(StateOf(line), mlcsOnHold);
  EXPECT_EQ(Calls("sipTransferCall") + Calls("sipHangupCall"), 1u);
  Line(line)->SetTransferPending(true);
  Line(line)->SetTransferTarget("200");
  commands->HangUpActiveLine();
  char transfer[64];
  std::snprintf(transfer, sizeof transfer, "sipTransferCall(%p, \"200\")", h);
  EXPECT_EQ(fake.CallsOf("sipTransferCall"), (std::vector<std::string>{transfer}));
  // Held without a transfer: hung up.
  Line(line)->SetTransferPending(false);
  commands->HangUpActiveLine();
  EXPECT_EQ(fake.CallsOf("sipHangupCall").back(), Entry("sipHangupCall", h));
  EndAll();

  // Connected: hung up; in a conference the whole conference is held.
  const int a = ConnectedCall("111");
  void* ha = Line(a)->GetSipHandle();
  commands->HangUpActiveLine();
  EXPECT_EQ(fake.CallsOf("sipHangupCall").back(), Entry("sipHangupCall", ha));
  lines->PostLineEvent(a, mlcsDisconnected);
  Dispatch(2);
  const int b = ConnectedCall("222");
  const int c = ConnectedCall("333");
  ASSERT_NE(b, c);
  commands->ToggleConference();
  ASSERT_TRUE(Line(b)->IsConferenced());
  ASSERT_TRUE(Line(c)->IsConferenced());
  fake.ClearJournal();
  commands->HangUpActiveLine();
  EXPECT_EQ(Calls("sipHangupCall"), 0u);
  EXPECT_EQ(Calls("sipHoldCall"), 2u);
}

TEST_F(CallCommandsTest, DialKeysByStateAndCharacter) {
  settings.Vars.AllowTransfer = true;
  MakeAll();
  // Not a dial character: only a tone key is played, and no line opens.
  commands->DialKey('!');
  EXPECT_EQ(lines->GetCallCount(), 0);
  EXPECT_EQ(digits, "");
  // A letter opens a line but plays nothing.
  commands->DialKey('x');
  EXPECT_EQ(digits, "");
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDialing);
  EXPECT_EQ(Line(1)->GetDialTarget(), "x");
  EndAll();

  // In dial tone two keys within one tick give both characters once.
  DialtoneLine();
  commands->DialKey('1');
  commands->DialKey('2');
  commands->DialKey('#');
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDialing);
  EXPECT_EQ(Line(1)->GetDialTarget(), "12#");
  EXPECT_EQ(digits, "12#");
  EndAll();

  // In a call the key is only sent as a tone.
  ConnectedCall("555");
  digits.clear();
  commands->DialKey('9');
  EXPECT_EQ(digits, "9");
  EXPECT_EQ(Line(1)->GetDialTarget(), "555");
  // A held call waiting for its transfer collects the target.
  commands->TransferActiveLine();
  lines->PostLineEvent(1, mlcsOnHold);
  Dispatch();
  for (char ch : std::string("20a0")) commands->DialKey(ch);
  EXPECT_EQ(Line(1)->GetTransferTarget(), "20a0");
}

TEST_F(CallCommandsTest, PasteTakesTheFirstLineOfDialCharacters) {
  settings.Vars.MaxLines = 2;
  MakeAll();
  // Nothing that can be dialled gets a message instead of a call.
  for (const char* text : {" ?! \n", "", "\n\n", "(( ))"}) {
    clipboard = text;
    display.clear();
    commands->PasteNumber();
    EXPECT_EQ(lines->GetCallCount(), 0) << text;
    EXPECT_EQ(display, std::vector<std::string>{"nothing to dial"}) << text;
  }

  clipboard = "  +49 (30) 1234\nsecond line";
  commands->PasteNumber();
  Dispatch();
  ASSERT_NE(Line(1), nullptr);
  EXPECT_EQ(Line(1)->GetDialTarget(), "+49301234");
  EXPECT_EQ(StateOf(1), mlcsDialing);
  clipboard = "56";
  commands->PasteNumber();
  EXPECT_EQ(Line(1)->GetDialTarget(), "+4930123456");
  EndAll();

  DialtoneLine();
  commands->PasteNumber();
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDialing);
  EXPECT_EQ(Line(1)->GetDialTarget(), "56");
  EndAll();

  // A held call stays; the number gets a line of its own.
  HeldCall();
  commands->PasteNumber();
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsOnHold);
  ASSERT_NE(Line(2), nullptr);
  EXPECT_EQ(Line(2)->GetDialTarget(), "56");
  // A connected call takes nothing.
  EndAll();
  ConnectedCall();
  commands->PasteNumber();
  Dispatch();
  EXPECT_EQ(lines->GetCallCount(), 1);
}

TEST_F(CallCommandsTest, RedialUsesTheLastNumberAndItsAccount) {
  MakeAll({0, 2});
  commands->Redial();
  EXPECT_EQ(lines->GetCallCount(), 0);
  ASSERT_TRUE(commands->MakeCall("#2777", 0, false, false));
  Dispatch();
  lines->PostLineEvent(1, mlcsDisconnected);
  Dispatch(3);
  ASSERT_EQ(lines->GetCallCount(), 0);
  ASSERT_EQ(lines->LastDialTarget(), "777");
  ASSERT_EQ(lines->LastDialSlot(), 2);
  fake.ClearJournal();
  commands->Redial();
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsProceeding);
  EXPECT_EQ(Line(1)->GetAccountSlot(), 2);
  EndAll();
  // In dial tone and while dialling the number replaces what was typed.
  DialtoneLine();
  commands->Redial();
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDialing);
  EXPECT_EQ(Line(1)->GetDialTarget(), "777");
  commands->DialKey('1');
  commands->Redial();
  EXPECT_EQ(Line(1)->GetDialTarget(), "777");
}

TEST_F(CallCommandsTest, ConsultationTransferPlaysTheCallbackToneAndJoinsTheCalls) {
  settings.Vars.MaxLines = 2;
  settings.Vars.AllowTransfer = true;
  MakeAll();
  const int held = HeldCall();
  void* h1 = Line(held)->GetSipHandle();
  Line(held)->SetConsultation(true);
  Dispatch(2);
  TMyCall* consult = lines->FindCallByID(Line(held)->GetConsultationCallID());
  ASSERT_NE(consult, nullptr);
  const int line2 = consult->GetLineID();
  for (char c : std::string("300")) commands->DialKey(c);
  Dispatch();
  commands->AcceptOrDial();
  Dispatch();
  void* h2 = Connect(line2);
  ASSERT_EQ(lines->GetActiveLine(), line2);
  ASSERT_TRUE(consult->IsConsultationCall());

  commands->TransferActiveLine();
  const std::vector<std::string> played = fake.CallsOf("sipSetAudioPlaybackBuffer");
  ASSERT_EQ(played.size(), 1u);
  char start[48];
  std::snprintf(start, sizeof start, "sipSetAudioPlaybackBuffer(%p,", h2);
  EXPECT_EQ(played[0].rfind(start, 0), 0u) << played[0];
  EXPECT_NE(played[0].find(", 85, 85, 1,"), std::string::npos) << played[0];
  Dispatch();
  EXPECT_EQ(Calls("sipTransferCallEx"), 0u);
  // The library ends the tone on its own thread.
  std::thread worker([this, h2] { fake.FirePlaybackDone(h2); });
  worker.join();
  ASSERT_TRUE(PumpUntil([&] { return consult->IsAnnouncementPlayed(); }));
  EXPECT_EQ(display.back(), "callback");
  Dispatch();
  char joined[64];
  std::snprintf(joined, sizeof joined, "sipTransferCallEx(%p, %p)", h1, h2);
  EXPECT_EQ(fake.CallsOf("sipTransferCallEx"), (std::vector<std::string>{joined}));
}

TEST_F(CallCommandsTest, TransferNeedsItsPermissionAndAConnectedOrHeldSingleCall) {
  MakeAll();
  ConnectedCall();
  commands->TransferActiveLine();
  EXPECT_TRUE(NotAvailableShown());
  EXPECT_FALSE(Line(1)->IsTransferPending());
  settings.Vars.AllowTransfer = true;
  Line(1)->SetConferenced(true);
  commands->TransferActiveLine();
  EXPECT_FALSE(Line(1)->IsTransferPending());
  Line(1)->SetConferenced(false);
  commands->TransferActiveLine();
  EXPECT_TRUE(Line(1)->IsTransferPending());
  EXPECT_EQ(fake.CallsOf("sipHoldCall").size(), 1u);
}

TEST_F(CallCommandsTest, SwitchesFollowTheirPermissionsAndAreSavedOnlyWhenRemembered) {
  MakeAll();
  struct Row {
    const char* name;
    void (TCallCommands::*toggle)();
    bool foundation::TSettings::*allow;
    bool foundation::TSettings::*state;
    bool foundation::TSettings::*remember;
    const char* value;
  };
  using S = foundation::TSettings;
  const Row rows[] = {
      {"DND", &TCallCommands::ToggleDND, &S::AllowDND, &S::State_DND, &S::Remember_DND, "State_DND"},
      {"AA", &TCallCommands::ToggleAutoAnswer, &S::AllowAutoAnswer, &S::State_AA, &S::Remember_AA, "State_AA"},
      {"AC", &TCallCommands::ToggleAutoConference, &S::AllowAutoConference, &S::State_AC, &S::Remember_AC,
       "State_AC"},
      {"Mute", &TCallCommands::ToggleMute, &S::AllowMute, &S::State_Mute, &S::Remember_Mute, "State_Mute"},
  };
  foundation::TSettings& v = settings.Vars;
  foundation::TMyRegistry& s = settings.Store();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without the permission the switch is forced off (mute stays as it is).
    v.*(row.allow) = false;
    v.*(row.state) = true;
    display.clear();
    (commands.get()->*row.toggle)();
    EXPECT_TRUE(NotAvailableShown());
    EXPECT_EQ(v.*(row.state), row.state == &S::State_Mute);
    v.*(row.state) = false;
    v.*(row.allow) = true;
    display.clear();
    (commands.get()->*row.toggle)();
    EXPECT_TRUE(display.empty());
    EXPECT_TRUE(v.*(row.state));
    for (bool remember : {false, true}) {
      v.*(row.remember) = remember;
      settings.SaveSettingsToStore();
      ASSERT_TRUE(s.OpenKey("\\System\\", false));
      EXPECT_EQ(s.ReadBool(row.value, false), remember) << remember;
    }
    (commands.get()->*row.toggle)();
    EXPECT_FALSE(v.*(row.state));
  }
  EXPECT_EQ(muteSets, 2);
}

TEST_F(CallCommandsTest, ConferenceLoudspeakerAndRecordingSwitches) {
  settings.Vars.MaxLines = 2;
  MakeAll();
  commands->ToggleConference();
  EXPECT_TRUE(NotAvailableShown());
  settings.Vars.AllowConference = true;
  const int a = ConnectedCall("111");
  const int b = ConnectedCall("222");
  commands->ToggleConference();
  EXPECT_TRUE(Line(a)->IsConferenced() && Line(b)->IsConferenced());
  fake.ClearJournal();
  commands->ToggleConference();
  EXPECT_FALSE(Line(a)->IsConferenced() || Line(b)->IsConferenced());
  EXPECT_EQ(Calls("sipHoldCall"), 2u);

  // The loudspeaker plays to the ring device as well.
  const std::string ring = std::to_string(audio.GetRingDeviceID());
  commands->ToggleLoudspeaker();
  commands->ToggleLoudspeaker();
  EXPECT_EQ(fake.CallsOf("sipAudioSetSecondaryOutputAudioDeviceID"),
            (std::vector<std::string>{"sipAudioSetSecondaryOutputAudioDeviceID(" + ring + ", true)",
                                      "sipAudioSetSecondaryOutputAudioDeviceID(" + ring + ", false)"}));
  EXPECT_TRUE(log.Contains("Switching LOUD = ON"));
  EXPECT_FALSE(commands->LoudspeakerActive());

  // Recording: the selected call, started and stopped by the switch.
  lines->SelectLine(b);
  commands->ToggleRecording();
  ASSERT_EQ(recorder.started.size(), 1u);
  EXPECT_EQ(recorder.started[0], "0|" + Line(b)->GetLocalParty() + "|" + Line(b)->GetRemoteParty() + "|out|");
  commands->StartRecording("x.wav");  // one recording at a time
  EXPECT_EQ(recorder.started.size(), 1u);
  commands->ToggleRecording();
  EXPECT_EQ(recorder.stops, 1);
  settings.Vars.AllowRecording = false;
  commands->ToggleRecording();
  EXPECT_TRUE(NotAvailableShown());
  EXPECT_EQ(recorder.started.size(), 1u);
  // Without a recorder nothing happens.
  settings.Vars.AllowRecording = true;
  withRecorder = false;
  commands->ToggleRecording();
  EXPECT_TRUE(log.Contains("Recording: no recorder"));
}

TEST_F(CallCommandsTest, BanningTheRingingCallerEndsTheCallAndKeepsItsAddressOut) {
  MakeAll();
  commands->BanOfferingCaller();  // no ringing call
  EXPECT_TRUE(banned.empty());
  void* h = Incoming("Bob (sip:bob@example.test)");
  commands->BanOfferingCaller();
  EXPECT_EQ(fake.CallsOf("sipHangupCall"), (std::vector<std::string>{Entry("sipHangupCall", h)}));
  EXPECT_EQ(banned, (std::set<std::string>{"Bob (sip:bob@example.test)"}));
  EXPECT_EQ(bannedChanges, 1);
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h);
  fake.EndTransaction(h);
  Dispatch(2);
  ASSERT_EQ(lines->GetCallCount(), 0);
  // Another display name does not get past the ban.
  Incoming("Robert (sip:bob@example.test)");
  Dispatch();
  EXPECT_EQ(lines->GetCallCount(), 0);
  Incoming("Eve (sip:eve@example.test)");
  EXPECT_EQ(lines->GetCallCount(), 1);
}

TEST_F(CallCommandsTest, PhoneWindowKeys) {
  settings.Vars.MaxLines = 2;
  MakeAll();
  // Typed characters that cannot be dialled open no line.
  for (char c : std::string("!%( ")) commands->GuiKeyPress(c, true);
  Dispatch();
  EXPECT_EQ(lines->GetCallCount(), 0);
  // Backspace while dialling: last character, Shift clears, then the line
  // ends.
  DialtoneLine();
  for (char c : std::string("123")) commands->DialKey(c);
  Dispatch();
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_Backspace, Qt::NoModifier));
  EXPECT_EQ(Line(1)->GetDialTarget(), "12");
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_Backspace, Qt::ShiftModifier));
  EXPECT_EQ(Line(1)->GetDialTarget(), "");
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsDialing);
  commands->GuiKeyDown(Qt::Key_Backspace, Qt::NoModifier);
  Dispatch();
  EXPECT_EQ(Line(1), nullptr);

  struct Row {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool handled;
    std::string window;
  };
  const Row rows[] = {
      {Qt::Key_F2, Qt::NoModifier, true, "settings:0"},
      {Qt::Key_F3, Qt::NoModifier, true, "contacts"},
      {Qt::Key_F4, Qt::NoModifier, true, "history"},
      {Qt::Key_F4, Qt::AltModifier, true, "close"},
      {Qt::Key_F1, Qt::NoModifier, true, "help"},
      {Qt::Key_F2, Qt::ShiftModifier, false, ""},
      {Qt::Key_7, Qt::ControlModifier, false, ""},
      {Qt::Key_V, Qt::NoModifier, false, ""},
      {Qt::Key_Left, Qt::NoModifier, false, ""},
      {Qt::Key_End, Qt::ShiftModifier, false, ""},
      {Qt::Key_Return, Qt::ShiftModifier, false, ""},
      {Qt::Key_A, Qt::NoModifier, false, ""},
      {Qt::Key_F12, Qt::ControlModifier, false, ""},
      {Qt::Key_Space, Qt::ControlModifier, false, ""},
  };
  for (const Row& row : rows) {
    windows.clear();
    EXPECT_EQ(commands->GuiKeyDown(row.key, row.modifiers), row.handled) << row.key;
    EXPECT_EQ(windows, row.window.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.window})
        << row.key;
  }
  EXPECT_EQ(lines->GetCallCount(), 0);

  // Arrows move the levels by 5 and leave the key to the window.
  audio.SetMicrophoneAttenuation(50);
  audio.SetSpeakerAttenuation(60);
  auto levels = [&] {
    return std::to_string(audio.GetMicrophoneAttenuation()) + "/" + std::to_string(audio.GetSpeakerAttenuation());
  };
  commands->GuiKeyDown(Qt::Key_Right, Qt::NoModifier);
  EXPECT_EQ(levels(), "55/60");
  commands->GuiKeyDown(Qt::Key_Down, Qt::ShiftModifier);
  EXPECT_EQ(levels(), "55/55");

  // Ctrl+2 selects line 2 (a dial tone there), Enter on the number block
  // dials, End hangs up, Space mutes.
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_2, Qt::ControlModifier));
  Dispatch();
  EXPECT_EQ(StateOf(2), mlcsDialtone);
  commands->GuiKeyPress('7', true);
  Dispatch();
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_Enter, Qt::KeypadModifier));
  Dispatch();
  EXPECT_EQ(StateOf(2), mlcsProceeding);
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_End, Qt::NoModifier));
  EXPECT_EQ(Calls("sipHangupCall"), 1u);
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_Space, Qt::NoModifier));
  EXPECT_TRUE(settings.Vars.State_Mute);
  // Ctrl+V pastes, Ctrl+A takes the line off-hook like Enter.
  EndAll();
  clipboard = "0401";
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_V, Qt::ControlModifier));
  Dispatch();
  ASSERT_EQ(lines->GetCallCount(), 1);
  EXPECT_EQ(lines->GetCallByIndex(0)->GetDialTarget(), "0401");
  EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_A, Qt::ControlModifier));
  Dispatch();
  EXPECT_EQ(lines->GetCallByIndex(0)->GetState(), mlcsProceeding);
}

TEST_F(CallCommandsTest, ABlockedKeyboardDialsNothingFromThePhoneWindow) {
  MakeAll();
  for (bool disabled : {true, false}) {
    settings.Vars.KeyboardDisabled = disabled;
    running = disabled;
    ASSERT_TRUE(commands->IsKeyboardBlocked());
    commands->GuiKeyPress('5', true);
    EXPECT_FALSE(commands->GuiKeyDown(Qt::Key_Return, Qt::NoModifier));
    EXPECT_EQ(lines->GetCallCount(), 0);
    // Alt+F4 still closes.
    windows.clear();
    EXPECT_TRUE(commands->GuiKeyDown(Qt::Key_F4, Qt::AltModifier));
    EXPECT_EQ(windows, std::vector<std::string>{"close"});
  }
  // Keys from elsewhere (a handset) still dial.
  commands->GuiKeyPress('5', false);
  EXPECT_EQ(lines->GetCallCount(), 1);
}

TEST_F(CallCommandsTest, LineClickIgnoresLinesBeyondMaxLines) {
  settings.Vars.MaxLines = 2;
  MakeAll();
  for (int line : {0, 3, -99}) commands->LineClick(line);
  EXPECT_EQ(lines->GetCallCount(), 0);
  commands->LineClick(2);
  Dispatch();
  EXPECT_EQ(StateOf(2), mlcsDialtone);
  EXPECT_TRUE(log.Contains("LineClick: LineID = 0x2"));
}

TEST_F(CallCommandsTest, UsbHandsetKeys) {
  MakeAll();
  for (int code : {0, 9, 10, 11, 12}) commands->UsbKeyEvent(code);
  EXPECT_EQ(digits, "09*#");
  Dispatch();
  EXPECT_EQ(Line(1)->GetDialTarget(), "09*#");
  commands->UsbKeyEvent(30);  // backspace
  EXPECT_EQ(Line(1)->GetDialTarget(), "09*");
  // The deferred commands run once, after the pause.
  commands->UsbKeyEvent(22);
  EXPECT_TRUE(commands->UsbCommandPending());
  EXPECT_TRUE(windows.empty());
  ASSERT_TRUE(PumpUntil([&] { return !commands->UsbCommandPending(); }));
  EXPECT_EQ(windows, std::vector<std::string>{"settings:0"});
  commands->UsbKeyEvent(21);
  commands->TimerUsbHelperTimer();
  EXPECT_EQ(windows.back(), "contacts");
  commands->UsbKeyEvent(24);
  commands->TimerUsbHelperTimer();
  Dispatch(2);
  EXPECT_EQ(lines->GetCallCount(), 0);

  // The line key answers a ringing call and hangs up a connected one.
  void* in = Incoming();
  commands->UsbKeyEvent(37);
  EXPECT_EQ(fake.CallsOf("sipAcceptCall"), (std::vector<std::string>{Entry("sipAcceptCall", in)}));
  lines->PostLineEvent(1, mlcsConnected);
  Dispatch();
  commands->UsbKeyEvent(37);
  EXPECT_EQ(fake.CallsOf("sipHangupCall"), (std::vector<std::string>{Entry("sipHangupCall", in)}));

  // A key from the plug-in's thread reaches the engine's thread.
  EndAll();
  std::thread plugin([this] { commands->UsbKeyEvent(23); });
  plugin.join();
  EXPECT_EQ(lines->GetCallCount(), 0);
  ASSERT_TRUE(PumpUntil([&] { return lines->GetCallCount() == 1; }));
}

TEST_F(CallCommandsTest, HotkeysHangUpAndShowThePhone) {
  MakeAll();
  const int line = PlaceCall();
  void* h = Line(line)->GetSipHandle();
  commands->HotkeyPressed(TCallCommands::kHotkeyHangUp);
  EXPECT_EQ(fake.CallsOf("sipHangupCall"), (std::vector<std::string>{Entry("sipHangupCall", h)}));
  commands->HotkeyPressed(TCallCommands::kHotkeyShowPhone);
  commands->HotkeyPressed(7);
  EXPECT_EQ(phoneShown, 1);
}

TEST_F(CallCommandsTest, AccessAddressesOfRemotePartiesOpenOnlyWebPages) {
  MakeAll();
  struct Row {
    bool handle;
    std::string text;
    std::string opened;
  };
  const Row rows[] = {
      {false, "<http://portal.test/a>", ""},
      {true, " <http://portal.test/a?b=1> ", "http://portal.test/a?b=1"},
      {true, "https://portal.test/", "https://portal.test/"},
      {true, "<HTTPS://portal.test/x>", "HTTPS://portal.test/x"},
      {true, "<file:///etc/passwd>", ""},
      {true, "<javascript:alert(1)>", ""},
      {true, "<mailto:a@b.test>", ""},
      {true, "</usr/bin/xterm>", ""},
      {true, "<http://>", ""},
      {true, "<>", ""},
      {true, "", ""},
  };
  for (const Row& row : rows) {
    opener.opened.clear();
    settings.Vars.DoHandleAccessURL = row.handle;
    commands->OpenAccessUrl(row.text);
    EXPECT_EQ(opener.opened, row.opened.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.opened})
        << row.text;
  }
}

TEST_F(CallCommandsTest, OnlyWqDatagramsGoToTheApplicationLink) {
  MakeAll();
  for (const char* text : {"wq,1,dial", "WQ,2", "wq", "xq,1", ""}) commands->ProcessApplicationUdpMessage(text);
  EXPECT_EQ(datagrams, (std::vector<std::string>{"wq,1,dial", "WQ,2"}));
  EXPECT_TRUE(log.Contains("ProcessApplicationUdpMessage: xq,1"));
}

TEST_F(CallCommandsTest, SingleCallOperationsCheckTheHandle) {
  MakeAll();
  const int line = ConnectedCall();
  TMyCall* call = Line(line);
  void* h = call->GetSipHandle();
  commands->HoldCall(call);
  commands->UnholdCall(call);
  settings.Vars.AllowHold = false;
  commands->HoldCall(call);
  EXPECT_TRUE(NotAvailableShown());
  EXPECT_EQ(Calls("sipHoldCall"), 1u);
  EXPECT_EQ(Calls("sipUnholdCall"), 1u);
  commands->BlindTransfer(call, "");
  commands->BlindTransfer(call, "300");
  EXPECT_EQ(Calls("sipTransferCall"), 1u);
  EXPECT_TRUE(log.Contains("Blind Transfer: \"0301234\" -> \"300\""));
  // A stale handle: nothing, except that hanging up still ends the line.
  fake.EndTransaction(h);
  commands->AcceptCall(call);
  commands->UnholdCall(call);
  commands->HangupCall(call);
  EXPECT_EQ(Calls("sipAcceptCall") + Calls("sipHangupCall"), 0u);
  EXPECT_EQ(Calls("sipUnholdCall"), 1u);
  Dispatch(2);
  EXPECT_EQ(Line(line), nullptr);
}

}  // namespace
}  // namespace quorix::engine::test
