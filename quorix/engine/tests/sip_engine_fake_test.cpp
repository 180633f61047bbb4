// The binding on the scripted fake library: what each wrapper hands the
// libraries and gives back, the binding's order and failures, the event
// pump and the callbacks that cross threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "platform/clock.h"
#include "platform/message_window.h"
#include "quorix/engine/bound_functions.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"

namespace quorix::engine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Entries of the journal that are library calls (not loads and frees).
std::vector<std::string> LibraryCalls(const std::vector<std::string>& journal) {
  std::vector<std::string> calls;
  for (const auto& entry : journal) {
    // Searching backwards from position 0 can only match at the start, so both tests are prefix
    // tests: "Load(libhalvek.so)" is dropped and "sipShutdown()" is kept. The order of the kept
    // entries is unchanged.
    if (entry.rfind("Load(", 0) != 0 && entry.rfind("Free(", 0) != 0) calls.push_back(entry);
  }
  return calls;
}

// Fixture that owns one fake library and at most one engine on it. The engine is built on demand,
// so a test can first omit libraries from the fake and only then let the binding run.
class FakeBinding : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCoreApplication(); }

  // The bound engine on the fake, with its events collected.
  TMySipEngine& Engine() {
    // The first call runs the whole binding and later calls return the same object. After
    // engine.reset() a further call would bind a second time on the same fake, so tests that
    // destroy the engine don't call this again.
    if (!engine) {
      // The two lists grow together, so eventThreads[i] is the thread that delivered events[i].
      // The function captures the fixture itself, which is why the engine is a member and never
      // outlives it.
      engine = std::make_unique<TMySipEngine>(fake, [this](const TSipEvent& e) {
        events.push_back(e);
        eventThreads.push_back(std::this_thread::get_id());
      });
    }
    return *engine;
  }
  // The count is the total since the test began, not the number still to come: after two events,
  // waiting for one more means NextEvent(3). Extra events don't make it fail, so a test that cares
  // about them must check the list itself.
  bool NextEvent(size_t count) {
    return PumpUntil([&] { return events.size() >= count; });
  }

  // Declared before the engine and so destroyed after it. The engine's destructor still calls the
  // library to stop notifications, shut down and free, and needs the fake alive for that.
  TFakeSipLibrary fake;
  std::unique_ptr<TMySipEngine> engine;
  std::vector<TSipEvent> events;
  std::vector<std::thread::id> eventThreads;
};

// ---- Binding ----

TEST_F(FakeBinding, BindsTheThreeLibrariesInOrderAndFreesThemAfterShutdown) {
  // The capture has to start before the engine is built, or the Create and Loading lines checked
  // at the end would be missed.
  LogCapture log;
  Engine();
  EXPECT_TRUE(engine->IsBound());
  // All three loads come before the first library call, so notifications are set up only once the
  // binding is complete. 1025 is the message number that notifications are then posted with.
  EXPECT_THAT(fake.Journal(), ElementsAre("Load(libhalvek.so)", "Load(libsondel.so)", "Load(libtesmar.so)",
                                          "sipSetNotificationMessage(window, 1025)"));
  EXPECT_TRUE(qx::isMessageWindow(fake.NotificationWindow()));
  // From here the journal holds only what the destructor does.
  fake.ClearJournal();
  engine.reset();
  // Notifications stop before the stack shuts down; the libraries go after.
  EXPECT_THAT(fake.Journal(),
              ElementsAre("sipSetNotificationMessage(0, 0)", "sipSetAudioLevelsCallback(null, 0, 0)", "sipShutdown()",
                          "Free(libhalvek.so)", "Free(libsondel.so)", "Free(libtesmar.so)"));
  // The log has a line for each load but none for the frees, so the order of release can be
  // checked in the journal only.
  EXPECT_THAT(BindingLines(log),
              ElementsAre("MESSAGE SipEngine - Create", "MESSAGE Loading libhalvek.so...",
                          "MESSAGE Loading libsondel.so...", "MESSAGE Loading libtesmar.so...",
                          "MESSAGE SipEngine - Destroy"));
}

TEST_F(FakeBinding, EveryBoundRowIsLookedUpInItsOwnLibrary) {
  // Each export answers only from the library its row names.
  std::string error;
  // The files are loaded by hand and no engine is built, so this checks the table of rows against
  // the fake alone.
  for (const char* file : {"libhalvek.so", "libsondel.so", "libtesmar.so"}) ASSERT_TRUE(fake.Load(file, &error));
  for (const TBoundRow& row : kBoundRows) {
    EXPECT_NE(fake.Symbol(BoundLibraryFile(row.library), row.name), nullptr) << row.name;
    for (const char* file : {"libhalvek.so", "libsondel.so", "libtesmar.so"}) {
      // The std::string makes this a comparison of the text of the names and not of pointers.
      if (file != std::string(BoundLibraryFile(row.library))) {
        EXPECT_EQ(fake.Symbol(file, row.name), nullptr);
      }
    }
  }
  EXPECT_EQ(fake.Symbol("libhalvek.so", "sipGenerateCallID"), nullptr) << "only the bound set exists";
}

// One way for the binding to fail, with what the log and the journal must show for it. Omitted
// libraries don't load at all; omitted exports leave their library loadable but without that
// function.
struct BindFailure {
  const char* name;
  std::vector<std::string> omitLibraries;
  std::vector<std::string> omitExports;
  // Counted from 0 over the rows of the libraries that did load. It stays empty when no row is
  // missing from a loaded library, and then no such line may be logged.
  std::optional<int> badIndex;          // the "Bad function pointer index" line
  // In the order they are freed, which is the order they were loaded in.
  std::vector<std::string> freed;       // libraries loaded and freed again
};

// A plain test without the fixture, because every case needs a fake and an engine of its own.
TEST(FakeBindingFailure, AFailedBindingReportsTheFirstGapAndReleasesEverything) {
  EnsureCoreApplication();
  // With all libraries present, halvek's rows are 0 to 75, sondel's start at 76 and the last row
  // is 97. Of two gaps the lower index is reported, whatever order they are listed in:
  // sipIsVideoCall at 56 comes before sipGetAudioLevels at 86. Without halvek its 76 rows drop out
  // of the count, so sipGetAudioLevels is reported as 86 - 76 = 10.
  const std::vector<BindFailure> cases = {
      {"halvek without the session ping",
       {},
       {"sipSendSessionPing"},
       63,
       {"libhalvek.so", "libsondel.so", "libtesmar.so"}},
      {"first row", {}, {"sipCreateAccount"}, 0, {"libhalvek.so", "libsondel.so", "libtesmar.so"}},
      {"last halvek row", {}, {"sipGetAccountRegistrarInUse"}, 75, {"libhalvek.so", "libsondel.so", "libtesmar.so"}},
      {"first sondel row", {}, {"sipAudioSetInputAudioDeviceID"}, 76, {"libhalvek.so", "libsondel.so", "libtesmar.so"}},
      {"last row", {}, {"rtpSetAudioCodecAvailability"}, 97, {"libhalvek.so", "libsondel.so", "libtesmar.so"}},
      {"the earlier of two gaps",
       {},
       {"sipGetAudioLevels", "sipIsVideoCall"},
       56,
       {"libhalvek.so", "libsondel.so", "libtesmar.so"}},
      // Without halvek the list starts at sondel's first row.
      {"gap after a missing library", {"libhalvek.so"}, {"sipGetAudioLevels"}, 10, {"libsondel.so", "libtesmar.so"}},
      {"halvek missing", {"libhalvek.so"}, {}, std::nullopt, {"libsondel.so", "libtesmar.so"}},
      {"sondel missing", {"libsondel.so"}, {}, std::nullopt, {"libhalvek.so", "libtesmar.so"}},
      {"tesmar missing", {"libtesmar.so"}, {}, std::nullopt, {"libhalvek.so", "libsondel.so"}},
      {"none there", {"libhalvek.so", "libsondel.so", "libtesmar.so"}, {}, std::nullopt, {}},
  };
  for (const BindFailure& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSipLibrary fake;
    // The gaps must be in place before the engine is built, since the constructor does the whole
    // binding.
    for (const auto& file : c.omitLibraries) fake.OmitLibrary(file);
    for (const auto& name : c.omitExports) fake.OmitExport(name);
    LogCapture log;
    // No event function is given: a failed binding never sets up notifications, so nothing could
    // arrive for it.
    auto bound = std::make_unique<TMySipEngine>(fake, nullptr);
    EXPECT_FALSE(bound->IsBound());
    // All three Loading lines are expected in every case: a missing library doesn't stop the
    // attempt to load the others.
    std::vector<std::string> expected = {"MESSAGE Loading libhalvek.so...", "MESSAGE Loading libsondel.so...",
                                         "MESSAGE Loading libtesmar.so..."};
    // The bad index is logged after all the loads and before the closing error, and only once,
    // even with two gaps.
    if (c.badIndex) expected.push_back("ERROR Bad function pointer index = " + std::to_string(*c.badIndex));
    expected.push_back("ERROR Unable to load DLLs");
    std::vector<std::string> lines;
    for (const auto& line : BindingLines(log)) {
      // Warnings are left out here and checked on their own below; the Create line is the same in
      // every case. What remains must match exactly and in order.
      if (line.rfind("WARNING ", 0) != 0 && line != "MESSAGE SipEngine - Create") lines.push_back(line);
    }
    EXPECT_EQ(lines, expected);
    // The missing file is named in a warning.
    for (const auto& file : c.omitLibraries) {
      const auto all = BindingLines(log);
      // Only the start of the warning, with the file name, is fixed. The reason after the colon is
      // left open.
      EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                              [&](const std::string& l) { return l.rfind("WARNING " + file + ": ", 0) == 0; }))
          << file;
    }
    std::vector<std::string> frees;
    for (const auto& entry : fake.Journal()) {
      // Cuts the file name out of the entry: 5 characters for "Free(" at the front and 1 for ")"
      // at the end. "Free(libhalvek.so)" has 18 characters, so 12 are taken from position 5, which
      // gives "libhalvek.so".
      if (entry.rfind("Free(", 0) == 0) frees.push_back(entry.substr(5, entry.size() - 6));
    }
    // Comparing the whole list also shows that a library that never loaded isn't freed and that
    // none is freed twice.
    EXPECT_EQ(frees, c.freed);
    for (const char* file : {"libhalvek.so", "libsondel.so", "libtesmar.so"}) EXPECT_FALSE(fake.IsLoaded(file));
    EXPECT_THAT(LibraryCalls(fake.Journal()), IsEmpty()) << "no notification set up without a binding";
    // Destroying an unbound binding calls nothing and frees nothing.
    fake.ClearJournal();
    // The libraries were already released when the binding failed, so the destructor must not free
    // them again, and there is no stack to shut down.
    bound.reset();
    EXPECT_THAT(fake.Journal(), IsEmpty());
  }
}

// ---- Unbound wrappers ----

TEST_F(FakeBinding, UnboundWrappersCallNothingLogNothingAndGiveTheNeutralResult) {
  // All three are omitted before Engine() is first called, so no wrapper has a function behind it.
  fake.OmitLibrary("libhalvek.so");
  fake.OmitLibrary("libsondel.so");
  fake.OmitLibrary("libtesmar.so");
  TMySipEngine& e = Engine();
  ASSERT_FALSE(e.IsBound());
  // Drops whatever the binding attempt left in the journal, so that the check at the end speaks
  // for the wrappers alone.
  fake.ClearJournal();
  // A made-up value that stands in for account, call and user data alike. It points to nothing, so
  // a wrapper that followed it would crash the test.
  void* h = reinterpret_cast<void*>(0xc001);
  // Filled beforehand, so that the GetNotifyMessage row proves the texts are emptied: its result
  // is "false" plus both texts, and untouched ones would give "falsexy".
  std::string header = "x", body = "y";
  TesmarBitmapInfo info{};
  // Values other than 0, so that "0/0" in the GetAudioLevels row shows that both outputs were
  // written and not just left alone.
  int levelIn = 5, levelOut = 6;
  using Row = std::pair<const char*, std::function<std::string()>>;
  // These three turn each result into text, so that wrappers with different return types fit into
  // one table.
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  auto p = [](void* v) { return std::string(v ? "handle" : "null"); };
  auto n = [](long long v) { return std::to_string(v); };
  // The neutral result is false, null, 0 or an empty text, with two exceptions. RejectCall with
  // Ignore gives true, since there is nothing to send and so nothing that can fail, and
  // GetKVCodecID gives -99, because 0 is a valid codec id.
  const std::vector<std::pair<Row, std::string>> rows = {
      {{"CreateAccount",
        [&] {
          return p(e.CreateAccount({.registrar = "r",
                                    .port = "5060",
                                    .user = "u",
                                    .password = "p",
                                    .realm = "d",
                                    .alias = "a",
                                    .authUser = "x",
                                    .userData = h,
                                    .audioRanking = "0"}));
        }},
       "null"},
      {{"DeleteAccount", [&] { return b(e.DeleteAccount(h)); }}, "false"},
      {{"RegisterAccount", [&] { return p(e.RegisterAccount(h)); }}, "null"},
      {{"UnregisterAccount", [&] { return b(e.UnregisterAccount(h)); }}, "false"},
      {{"IsValidAccountHandle", [&] { return b(e.IsValidAccountHandle(h)); }}, "false"},
      {{"GetAccountHandle", [&] { return p(e.GetAccountHandle(h)); }}, "null"},
      {{"GetAccountParam", [&] { return e.GetAccountParam(h, TAccountParam::RegistrarAddress); }}, ""},
      {{"GetAccountParamInt", [&] { return n(e.GetAccountParamInt(h, TAccountParam::State)); }}, "0"},
      {{"GetAccountState", [&] { return n(e.GetAccountState(h)); }}, "0"},
      {{"SetAccountParam", [&] { return b(e.SetAccountParam(h, TAccountParam::RegistrarAddress, "x")); }}, "false"},
      {{"SetAccountParamBool", [&] { return b(e.SetAccountParamBool(h, TAccountParam::DeregisterAll, true)); }},
       "false"},
      {{"SetAccountParamInt", [&] { return b(e.SetAccountParamInt(h, TAccountParam::PreferredInterval, 60)); }},
       "false"},
      {{"SetAccountDTMFHandling", [&] { return b(e.SetAccountDTMFHandling(h, true, true, false, false)); }}, "false"},
      {{"ResolveRegistrarAddrAndPort", [&] { return n(e.ResolveRegistrarAddrAndPort(h)); }}, "0"},
      {{"SetAccountRegistrarBySrv", [&] { return b(e.SetAccountRegistrarBySrv(h, true)); }}, "false"},
      {{"AccountRegistrarInUse", [&] { return e.AccountRegistrarInUse(h); }}, ""},
      {{"Subscribe", [&] { return b(e.Subscribe(h, 1800, "message-summary", "", "", "", "")); }}, "false"},
      {{"CreateCall", [&] { return p(e.CreateCall(h, "sip:x@y", true, false, false)); }}, "null"},
      {{"AcceptCall", [&] { return b(e.AcceptCall(h)); }}, "false"},
      {{"RejectCall", [&] { return b(e.RejectCall(h, TMySipEngine::TReject::Refuse)); }}, "false"},
      {{"RejectCall ignore", [&] { return b(e.RejectCall(h, TMySipEngine::TReject::Ignore)); }}, "true"},
      {{"HangupCall", [&] { return b(e.HangupCall(h)); }}, "false"},
      {{"HoldCall", [&] { return b(e.HoldCall(h)); }}, "false"},
      {{"UnholdCall", [&] { return b(e.UnholdCall(h)); }}, "false"},
      {{"TransferCall", [&] { return b(e.TransferCall(h, "sip:z@y")); }}, "false"},
      {{"TransferCallEx", [&] { return b(e.TransferCallEx(h, h)); }}, "false"},
      {{"SendDTMF", [&] { return b(e.SendDTMF(h, '1')); }}, "false"},
      {{"SendSessionPing", [&] { return b(e.SendSessionPing(h)); }}, "false"},
      {{"DetachAudioLine", [&] { return b(e.DetachAudioLine(h, true)); }}, "false"},
      {{"SetAudioPlaybackBuffer", [&] { return b(e.SetAudioPlaybackBuffer(h, nullptr, 0, 100, 100, 1, [] {})); }},
       "false"},
      {{"SetLineRecordCallback", [&] { return b(e.SetLineRecordCallback(h, [](const uint8_t*, uint32_t) {})); }},
       "false"},
      {{"SetVideoRecordCallback",
        [&] { return b(e.SetVideoRecordCallback(h, [](const TesmarBitmapInfo&, const uint8_t*, uint32_t) {})); }},
       "false"},
      {{"SetVideoStreamData", [&] { return b(e.SetVideoStreamData(h, info, nullptr, 0)); }}, "false"},
      {{"ResetVideoStreamEncoder", [&] { return b(e.ResetVideoStreamEncoder(h)); }}, "false"},
      {{"IsValidHandle", [&] { return b(e.IsValidHandle(h)); }}, "false"},
      {{"IsAudioCall", [&] { return b(e.IsAudioCall(h)); }}, "false"},
      {{"IsVideoCall", [&] { return b(e.IsVideoCall(h)); }}, "false"},
      {{"GetKVCodecID", [&] { return n(e.GetKVCodecID(h)); }}, "-99"},
      {{"SetTransactionUserData", [&] { return b(e.SetTransactionUserData(h, 1)); }}, "false"},
      {{"GetTransactionUserData", [&] { return n(e.GetTransactionUserData(h)); }}, "0"},
      {{"GetRemoteTarget", [&] { return e.GetRemoteTarget(h); }}, ""},
      {{"GetLastStatusCode", [&] { return n(e.GetLastStatusCode(h)); }}, "0"},
      {{"GetLastStatusMessage", [&] { return e.GetLastStatusMessage(h); }}, ""},
      {{"GetLastStatusMessageHeader", [&] { return e.GetLastStatusMessageHeader(h); }}, ""},
      {{"GetTransactionAccessURL", [&] { return e.GetTransactionAccessURL(h); }}, ""},
      {{"GetInfoMessage", [&] { return e.GetInfoMessage(h); }}, ""},
      {{"GetNotifyMessage", [&] { return b(e.GetNotifyMessage(h, &header, &body)) + header + body; }}, "false"},
      {{"GetUserMessage", [&] { return b(e.GetUserMessage(h, &header, &body)) + header + body; }}, "false"},
      {{"RemoveNotifyMessage", [&] { return b(e.RemoveNotifyMessage(h)); }}, "false"},
      {{"RemoveUserMessage", [&] { return b(e.RemoveUserMessage(h)); }}, "false"},
      {{"SetNotificationMessage",
        [&] {
          // Wrappers without a result return an empty text only to fit the table. What counts for
          // them is that the journal and the log stay empty.
          e.SetNotificationMessage(1, 1025);
          return std::string();
        }},
       ""},
      {{"SetUserAgent",
        [&] {
          e.SetUserAgent("agent");
          return std::string();
        }},
       ""},
      {{"SetStunServerAddress", [&] { return b(e.SetStunServerAddress("127.0.0.1:3478")); }}, "false"},
      {{"SetLocalSIPPort", [&] { return b(e.SetLocalSIPPort(5070)); }}, "false"},
      {{"SetLocalSIPPort out of range", [&] { return b(e.SetLocalSIPPort(0)); }}, "false"},
      {{"SetLocalRTPPort", [&] { return b(e.SetLocalRTPPort(8000, 9000)); }}, "false"},
      {{"Shutdown",
        [&] {
          // The rows run in order on one engine, so every row after this one also shows that the
          // wrappers still answer after a Shutdown.
          e.Shutdown();
          return std::string();
        }},
       ""},
      {{"SetApplicationPort", [&] { return b(e.SetApplicationPort(5099, 7)); }}, "false"},
      {{"SendApplicationMessage", [&] { return b(e.SendApplicationMessage("127.0.0.1", 5099, "x")); }}, "false"},
      {{"ReadApplicationMessage", [&] { return e.ReadApplicationMessage(); }}, ""},
      {{"AudioSetInputAudioDeviceID", [&] { return b(e.AudioSetInputAudioDeviceID(0)); }}, "false"},
      {{"AudioSetOutputAudioDeviceID", [&] { return b(e.AudioSetOutputAudioDeviceID(0)); }}, "false"},
      {{"AudioSetSecondaryOutputAudioDeviceID", [&] { return b(e.AudioSetSecondaryOutputAudioDeviceID(0, true)); }},
       "false"},
      {{"AudioSetMinLookAhead", [&] { return b(e.AudioSetMinLookAhead(14)); }}, "false"},
      {{"SetAudioDeviceLevels",
        [&] {
          e.SetAudioDeviceLevels(100, 100);
          return std::string();
        }},
       ""},
      {{"GetAudioLevels",
        [&] {
          e.GetAudioLevels(&levelIn, &levelOut);
          return n(levelIn) + "/" + n(levelOut);
        }},
       "0/0"},
      {{"SetAudioLevelsCallback", [&] { return b(e.SetAudioLevelsCallback([](int, int) {}, 100)); }}, "false"},
      {{"DisableAudioLevelsCallback",
        [&] {
          e.DisableAudioLevelsCallback();
          return std::string();
        }},
       ""},
      {{"SetAEC", [&] { return b(e.SetAEC(0, true, -60)); }}, "false"},
      {{"SetAECSuppression",
        [&] {
          e.SetAECSuppression(500);
          return std::string();
        }},
       ""},
      {{"SetAudioRecordCallback",
        [&] {
          e.SetAudioRecordCallback([](const uint8_t*, uint32_t) {});
          return std::string();
        }},
       ""},
      {{"InitBitmapInfo", [&] { return b(e.InitBitmapInfo(1, &info)); }}, "false"},
      {{"SetVideoEncoderSettings", [&] { return b(e.SetVideoEncoderSettings(64000)); }}, "false"},
  };
  // Started only after the binding, whose errors would otherwise be caught here. The row with SIP
  // port 0 must log nothing either, although a bound engine logs an error for it: the check for a
  // binding comes before the check of the range.
  LogCapture log;
  for (const auto& [row, expected] : rows) {
    EXPECT_EQ(row.second(), expected) << row.first;
  }
  EXPECT_THAT(fake.Journal(), IsEmpty());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// ---- What the wrappers hand over ----

class FakeWrappers : public FakeBinding {
 protected:
  // Extends the fixture with a bound engine, one account and one incoming call. Clearing the
  // journal last lets each test see only its own calls.
  void SetUp() override {
    FakeBinding::SetUp();
    Engine();
    account = engine->CreateAccount({.registrar = "127.0.0.1",
                                     .port = "5060",
                                     .user = "alice",
                                     .password = "pw",
                                     .realm = "example.test",
                                     .alias = "Alice",
                                     .audioRanking = "0 70"});
    call = fake.AddIncomingCall(account, "Bob (sip:bob@example.test)");
    fake.ClearJournal();
  }
  // Handles given out by the fake. In the journal this account appears as 0xa001 and this call as
  // 0xc001.
  void* account = nullptr;
  void* call = nullptr;
};

TEST_F(FakeWrappers, EachWrapperHandsTheLibraryItsArgumentsSo) {
  // The second transaction on this fake, so it gets the next handle, 0xc002, which the attended
  // transfer row expects.
  void* other = fake.AddTransaction(account);
  struct Row {
    const char* name;
    std::function<void()> act;
    // The one journal entry the wrapper must leave. It is compared as a whole, so the order of the
    // arguments, their types and the use of null are all fixed by it.
    std::string entry;
  };
  // The rows pick out wrappers that convert or add something: empty texts that become null, flags
  // sent as "1" or "0", numbers and ports sent as text, a length added to a datagram ("wq,1" gives
  // 4) and a fixed true added for the microphone.
  const std::vector<Row> rows = {
      // The authentication user goes as null when empty; other texts as "".
      {"create account",
       [&] {
         // Everything not named here keeps its default. Port, password, realm and alias arrive as
         // "", while the authentication user arrives as null; the user data 5 is the argument just
         // before the audio ranking.
         engine->CreateAccount(
             {.registrar = "reg", .user = "u", .userData = reinterpret_cast<void*>(5), .audioRanking = "0"});
       },
       R"(sipCreateAccount("reg", "", "u", "", "", "", null, 5, "0", ""))"},
      {"create account with auth user",
       [&] {
         engine->CreateAccount({.registrar = "reg",
                                .port = "5060",
                                .user = "u",
                                .password = "p",
                                .realm = "r",
                                .alias = "a",
                                .authUser = "auth",
                                .audioRanking = "0",
                                .videoRanking = "1"});
       },
       R"(sipCreateAccount("reg", "5060", "u", "p", "r", "a", "auth", 0, "0", "1"))"},
      {"subscribe, empty texts as null", [&] { engine->Subscribe(account, 1800, "message-summary", "", "", "", ""); },
       R"(sipSubscribe(0xa001, 1800, "message-summary", null, null, null, null))"},
      {"subscribe with texts",
       [&] { engine->Subscribe(account, 60, "presence", "sip:b@x", "application/pidf+xml", "eventlist", "x"); },
       R"(sipSubscribe(0xa001, 60, "presence", "sip:b@x", "application/pidf+xml", "eventlist", "x"))"},
      {"hold without hold data", [&] { engine->HoldCall(call); }, "sipHoldCall(0xc001, null, 0)"},
      {"bool parameter", [&] { engine->SetAccountParamBool(account, TAccountParam::DeregisterAll, true); },
       R"(sipSetAccountParam(0xa001, 13, "1"))"},
      {"bool parameter off", [&] { engine->SetAccountParamBool(account, TAccountParam::UseExternal, false); },
       R"(sipSetAccountParam(0xa001, 15, "0"))"},
      {"int parameter", [&] { engine->SetAccountParamInt(account, TAccountParam::PreferredInterval, -60); },
       R"(sipSetAccountParam(0xa001, 16, "-60"))"},
      {"DTMF flags in order", [&] { engine->SetAccountDTMFHandling(account, false, true, false, true); },
       "sipSetAccountDTMFHandling(0xa001, false, true, false, true)"},
      {"call", [&] { engine->CreateCall(account, "sip:bob@x", true, false, true); },
       R"(sipCreateCall(0xa001, "sip:bob@x", true, false, true))"},
      {"attended transfer", [&] { engine->TransferCallEx(call, other); }, "sipTransferCallEx(0xc001, 0xc002)"},
      {"datagram length", [&] { engine->SendApplicationMessage("127.0.0.1", 5099, "wq,1"); },
       R"(sipSendApplicationMessage("127.0.0.1", 5099, "wq,1", 4))"},
      {"microphone filter on", [&] { engine->AudioSetInputAudioDeviceID(3); },
       "sipAudioSetInputAudioDeviceID(3, true)"},
      {"levels off", [&] { engine->DisableAudioLevelsCallback(); }, "sipSetAudioLevelsCallback(null, 0, 0)"},
      {"SIP port as text", [&] { engine->SetLocalSIPPort(65535); }, R"(sipSetLocalSIPPort("65535"))"},
      {"RTP ports as text", [&] { engine->SetLocalRTPPort(8000, 1); }, R"(sipSetLocalRTPPort("8000", "1"))"},
      {"negative line number", [&] { engine->SetTransactionUserData(call, -3); },
       "sipSetTransactionUserData(0xc001, 4294967293)"},
  };
  // Matching exactly one entry also shows that no wrapper makes a second library call on the side.
  for (const Row& row : rows) {
    fake.ClearJournal();
    row.act();
    EXPECT_THAT(fake.Journal(), ElementsAre(row.entry)) << row.name;
  }
  // Depends on the last row above, which stored -3. The library holds it as the unsigned 32-bit
  // value 4294967296 - 3 = 4294967293, and reading it back must turn it into -3 again.
  EXPECT_EQ(engine->GetTransactionUserData(call), -3) << "a companion video call's line keeps its sign";
}

TEST_F(FakeWrappers, RejectWithIgnoreSendsNothing) {
  // Ignoring a call counts as success, although the library hears nothing and the call remains on
  // its side.
  EXPECT_TRUE(engine->RejectCall(call, TMySipEngine::TReject::Ignore));
  EXPECT_THAT(fake.Journal(), IsEmpty());
  EXPECT_TRUE(engine->RejectCall(call, TMySipEngine::TReject::Refuse));
  EXPECT_THAT(fake.Journal(), ElementsAre("sipRejectCall(0xc001)"));
  // 0xdead is a handle the fake never gave out, so its reject call fails and the wrapper has to
  // pass that on.
  EXPECT_FALSE(engine->RejectCall(reinterpret_cast<void*>(0xdead), TMySipEngine::TReject::Refuse))
      << "the library's false passes through";
}

TEST_F(FakeWrappers, PortsOutsideTheRangeAreRefusedWithoutACallAndLogged) {
  struct Row {
    int audio, video;
  };
  // 0 and 65536 lie just outside the two ends of the valid range, 1 to 65535. That 65535 and 1 are
  // accepted is covered by the table of wrapper arguments.
  for (int port : {0, -1, 65536, 70000, INT32_MIN}) {
    // A new capture for each port, so that every refusal is seen to log exactly one line of its
    // own.
    LogCapture log;
    EXPECT_FALSE(engine->SetLocalSIPPort(port)) << port;
    EXPECT_THAT(BindingLines(log), ElementsAre("ERROR SetLocalSIPPort: port " + std::to_string(port) + " out of range"));
  }
  // One bad port of the pair is enough to refuse both. In the last row both are bad, and there is
  // still just one error line.
  for (Row r : {Row{0, 9000}, Row{8000, 0}, Row{8000, 65536}, Row{-5, -5}}) {
    LogCapture log;
    EXPECT_FALSE(engine->SetLocalRTPPort(r.audio, r.video)) << r.audio << "/" << r.video;
    ASSERT_EQ(BindingLines(log).size(), 1u);
    EXPECT_EQ(BindingLines(log)[0].rfind("ERROR SetLocalRTPPort: ", 0), 0u);
  }
  // Checked once for the whole test: not one of the refused ports reached the library.
  EXPECT_THAT(fake.Journal(), IsEmpty());
}

TEST_F(FakeWrappers, AccountParametersReadAsIntegersOnlyWhenWholeNumbers) {
  // Spaces around a number are ignored, but anything else beside the digits makes the whole text
  // 0. So does a number that doesn't fit an int, such as 99999999999. A result of 0 therefore
  // doesn't tell a real 0 from a text that isn't a number.
  const std::vector<std::pair<std::string, int>> rows = {
      {"70", 70}, {"-5", -5}, {" 12 ", 12}, {"", 0}, {"abc", 0}, {"12abc", 0}, {"99999999999", 0}, {"1.5", 0}};
  for (const auto& [text, value] : rows) {
    // This parameter serves only as a place to store any text and read it back as a number.
    ASSERT_TRUE(engine->SetAccountParam(account, TAccountParam::Canonical, text));
    EXPECT_EQ(engine->GetAccountParamInt(account, TAccountParam::Canonical), value) << '"' << text << '"';
  }
  // The state is read through the same call as the texts, and comes back as one of the
  // SIP_ACCOUNT_STATE values.
  EXPECT_EQ(engine->GetAccountParamInt(account, TAccountParam::State), SIP_ACCOUNT_STATE_CREATED);
  fake.SetAccountState(account, SIP_ACCOUNT_STATE_REGISTERED);
  EXPECT_EQ(engine->GetAccountParamInt(account, TAccountParam::State), SIP_ACCOUNT_STATE_REGISTERED);
  EXPECT_EQ(engine->GetAccountState(account), SIP_ACCOUNT_STATE_REGISTERED) << "the same state as a number";
  // For an unknown account the state has a value of its own, INVALID, while the text parameters
  // just read as empty.
  EXPECT_EQ(engine->GetAccountState(reinterpret_cast<void*>(0xdead)), SIP_ACCOUNT_STATE_INVALID);
  EXPECT_EQ(engine->GetAccountParam(reinterpret_cast<void*>(0xdead), TAccountParam::RegistrarAddress), "")
      << "null from the library";
}

TEST_F(FakeWrappers, QueuedMessagesAreCopiedThenRemoved) {
  // NOTIFYs and user messages have separate queues and separate library calls but must behave the
  // same, so both go through the same steps below.
  struct Kind {
    const char* name;
    std::function<void(const std::string&, const std::string&)> queue;
    std::function<bool(std::string*, std::string*)> take;
    std::function<size_t()> left;
  };
  const std::vector<Kind> kinds = {
      {"notify", [&](auto& h, auto& b) { fake.QueueNotify(call, h, b); },
       [&](auto* h, auto* b) { return engine->GetNotifyMessage(call, h, b); },
       [&] { return fake.QueuedNotifies(call); }},
      {"message", [&](auto& h, auto& b) { fake.QueueUserMessage(call, h, b); },
       [&](auto* h, auto* b) { return engine->GetUserMessage(call, h, b); },
       [&] { return fake.QueuedUserMessages(call); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    k.queue("Event: message-summary", "Messages-Waiting: yes");
    // The second message has an empty body. It must still count as a message, and its body must
    // replace the text from the first read.
    k.queue("Event: x", "");
    std::string header = "old", body = "old";
    EXPECT_TRUE(k.take(&header, &body));
    EXPECT_EQ(header, "Event: message-summary");
    EXPECT_EQ(body, "Messages-Waiting: yes");
    EXPECT_EQ(k.left(), 1u);
    EXPECT_TRUE(k.take(&header, &body));
    EXPECT_EQ(header, "Event: x");
    EXPECT_EQ(body, "");
    header = body = "old";
    // Reading an empty queue gives false and also empties both texts, so a caller can't mistake
    // the previous message for a new one.
    EXPECT_FALSE(k.take(&header, &body)) << "nothing queued";
    EXPECT_EQ(header, "");
    EXPECT_EQ(body, "");
  }
  // Each read is followed by its remove, also when nothing was queued.
  const auto journal = fake.Journal();
  // Three reads were made for each kind, two with a message and one without, and each of them is
  // followed by a remove.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "sipRemoveNotifyMessage(0xc001)"), 3);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "sipRemoveUserMessage(0xc001)"), 3);
  // Null outputs are accepted, and an unknown handle reads like an empty queue.
  EXPECT_FALSE(engine->GetNotifyMessage(reinterpret_cast<void*>(0xdead), nullptr, nullptr));
}

TEST_F(FakeWrappers, InfoMessageGivesTheSipUriValueWithTheConfiguredReplace) {
  struct Row {
    std::string body, search, replace, expected;
  };
  const std::vector<Row> rows = {
      {R"(<x><sipUri value="sip:vid@127.0.0.1:5090"/></x>)", "", "", "sip:vid@127.0.0.1:5090"},
      {R"(<sipUri value="sip:a@b"/><sipUri value="sip:c@d"/>)", "", "", "sip:a@b"},
      {R"(<sipUri value="sip:a@b)", "", "", "sip:a@b"},  // no closing quote: to the end
      {R"(<sipUri value="")", "", "", ""},
      {R"(<SIPURI value="sip:a@b"/>)", "", "", ""},       // the marker's case is exact
      {R"(<sipUri value='sip:a@b'/>)", "", "", ""},
      {"no marker", "no", "yes", ""},                     // nothing to replace in
      {"", "a", "b", ""},
      {R"(<sipUri value="sip:VID@Old.example:5090"/>)", "old.EXAMPLE", "new.example", "sip:VID@new.example:5090"},
      {R"(<sipUri value="sip:x@a.a"/>)", "A", "b", "sip:x@b.b"},
      {R"(<sipUri value="sip:x@a"/>)", "a", "", "sip:x@a"},  // both must be set
      {R"(<sipUri value="sip:x@a"/>)", "", "b", "sip:x@a"},
  };
  for (const Row& r : rows) {
    fake.SetInfoBody(call, r.body);
    // Set anew for every row, also when both are empty, so that no row works with the replacement
    // of the one before.
    engine->SetInfoMessageReplace(r.search, r.replace);
    EXPECT_EQ(engine->GetInfoMessage(call), r.expected) << r.body << " / " << r.search << " -> " << r.replace;
  }
  EXPECT_EQ(engine->GetInfoMessage(reinterpret_cast<void*>(0xdead)), "");
}

// The conversion is a static function that needs neither engine nor library, so there is no
// fixture.
TEST(CodecRanking, ProgramNumbersBecomeKvIdsAndBadPiecesAreSkipped) {
  // A codec number is its id plus 1000: 1000 gives 0 and 1060 gives 60. The order is kept and each
  // id is followed by a space, the last one too. Pieces with a sign, with other characters, below
  // 1000 or too large to read are skipped, and the rest of the list still counts.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"1000 -1070 1060", "0 60 "},
      {"", ""},
      {"-1000", ""},
      {"1070", "70 "},
      {"  1000   1080  ", "0 80 "},
      {"1000 abc 1012", "0 12 "},
      {"999 70 0 1040", "40 "},        // below 1000: not a codec number
      {"1000x 10a0 1050", "50 "},
      {"99999999999999999999 1020", "20 "},
      {"+1030 1030", "30 "},
      {"1000\t1060", "0 60 "},
  };
  for (const auto& [ranking, expected] : rows) {
    EXPECT_EQ(TMySipEngine::CodecRankingToKV(ranking), expected) << '"' << ranking << '"';
  }
}

TEST_F(FakeWrappers, DatagramsAndLevelsComeBackWhole) {
  // The explicit length 6 keeps the zero byte inside the text. Without it the string would end
  // after "wq,", and the test couldn't show that the datagram's length is respected.
  fake.QueueDatagram(std::string("wq,\0,1", 6));
  EXPECT_EQ(engine->ReadApplicationMessage(), std::string("wq,\0,1", 6));
  // With no datagram queued the result is an empty text.
  EXPECT_EQ(engine->ReadApplicationMessage(), "");
  fake.SetAudioLevels(42, 7);
  int in = -1, out = -1;
  engine->GetAudioLevels(&in, &out);
  EXPECT_EQ(in, 42);
  EXPECT_EQ(out, 7);
  // Either output may be null; the other one is still read.
  engine->GetAudioLevels(nullptr, &out);
  TesmarBitmapInfo info{};
  EXPECT_TRUE(engine->InitBitmapInfo(0, &info));
  // The fake's width for size 0, which shows that the structure was filled by the library. An
  // unknown size such as 5 and a null structure are refused.
  EXPECT_EQ(info.biWidth, 128);
  EXPECT_FALSE(engine->InitBitmapInfo(5, &info));
  EXPECT_FALSE(engine->InitBitmapInfo(0, nullptr));
}

// ---- The event pump ----

TEST_F(FakeWrappers, EachNotificationBecomesOneSnapshotOnTheQtThread) {
  // Stored before the notification is posted, because the line in the snapshot is read back from
  // the call's user data.
  ASSERT_TRUE(engine->SetTransactionUserData(call, 2));
  fake.SetStatus(call, 486, "486 Busy Here", "SIP/2.0 486 Busy Here\r\nCall-ID: 1\r\n");
  fake.SetAccessUrl(call, "https://example.test/a");
  fake.SetInfoBody(call, R"(<sipUri value="sip:v@127.0.0.1"/>)");
  // Both NOTIFYs are queued before either of their notifications is handled, so the first one
  // finds two and the second finds none.
  fake.QueueNotify(call, "Event: message-summary", "Voice-Message: 2/8");
  fake.QueueNotify(call, "Event: message-summary", "Voice-Message: 3/8");
  fake.QueueUserMessage(call, "Content-Type: text/plain", "hello");
  fake.QueueDatagram("wq,1");
  fake.QueueDatagram("wq,2");
  // A transaction of the account that stands for a registration. Its status of 200 shows up in the
  // event for the registered state below.
  void* registration = fake.AddTransaction(account);
  fake.SetStatus(registration, 200, "200 OK", "SIP/2.0 200 OK\r\n");

  // Posted from another thread, as the library posts.
  std::thread poster([&] {
    fake.Notify(SIP_NOTIFY_STATE_INCOMING_CALL, call);
    fake.Notify(SIP_NOTIFY_STATE_DISCONNECTED, call);
    fake.Notify(SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED, call);
    fake.Notify(SIP_NOTIFY_STATE_INFO, call);
    fake.Notify(SIP_NOTIFY_STATE_NOTIFICATION, call);
    fake.Notify(SIP_NOTIFY_STATE_NOTIFICATION, call);
    fake.Notify(SIP_NOTIFY_STATE_USER_MESSAGE, call);
    // The value with this state is a plain number, 7, and not a transaction handle. The engine
    // must pass it on but never ask the library about it.
    fake.NotifyRaw(SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE, 7);
    fake.Notify(SIP_NOTIFY_STATE_NETWORK_ERROR, nullptr);
    // Bits above the low byte are set on purpose. The engine has to mask them off, or the state
    // would not be recognised.
    fake.NotifyRaw(0x1200 | SIP_NOTIFY_STATE_REGISTERED, reinterpret_cast<intptr_t>(registration));
    fake.Notify(SIP_NOTIFY_STATE_CONNECTED, reinterpret_cast<void*>(0xdead));
  });
  // All eleven messages are posted before this thread pumps the first one, so each snapshot sees
  // the queues in a known condition.
  poster.join();
  ASSERT_TRUE(NextEvent(11));
  // Posting happened on another thread, yet every event must arrive on the one that pumps.
  for (const auto& id : eventThreads) EXPECT_EQ(id, std::this_thread::get_id());

  // Events come in the order they were posted, so the indexes below follow the calls in the poster
  // thread.
  const TSipEvent& incoming = events[0];
  EXPECT_EQ(incoming.state, TSipNotifyState::IncomingCall);
  EXPECT_EQ(incoming.handle, call);
  EXPECT_EQ(incoming.account, account);
  EXPECT_EQ(incoming.line, 2);
  EXPECT_EQ(incoming.remoteTarget, "Bob (sip:bob@example.test)");
  EXPECT_EQ(incoming.statusCode, 486);
  EXPECT_EQ(incoming.statusMessage, "486 Busy Here");
  EXPECT_EQ(incoming.statusHeader, "SIP/2.0 486 Busy Here\r\nCall-ID: 1\r\n");

  EXPECT_EQ(events[1].state, TSipNotifyState::Disconnected);
  EXPECT_EQ(events[1].remoteTarget, "") << "read only where its handler needs it";
  EXPECT_EQ(events[2].accessUrl, "https://example.test/a");
  EXPECT_EQ(events[3].infoAddress, "sip:v@127.0.0.1");
  // The first NOTIFY notification takes every queued NOTIFY.
  EXPECT_EQ(events[4].messages, (std::vector<TSipMessage>{{"Event: message-summary", "Voice-Message: 2/8"},
                                                          {"Event: message-summary", "Voice-Message: 3/8"}}));
  // A notification that finds nothing left still becomes an event, only without messages, so the
  // count of events matches the count of notifications.
  EXPECT_THAT(events[5].messages, IsEmpty());
  EXPECT_EQ(fake.QueuedNotifies(call), 0u);
  EXPECT_EQ(events[6].messages, (std::vector<TSipMessage>{{"Content-Type: text/plain", "hello"}}));

  const TSipEvent& datagrams = events[7];
  EXPECT_EQ(datagrams.state, TSipNotifyState::AppUdpDataAvailable);
  EXPECT_EQ(datagrams.handle, reinterpret_cast<void*>(7));
  EXPECT_EQ(datagrams.account, nullptr);
  // One notification empties the whole queue of datagrams, just as the first NOTIFY notification
  // does with its queue.
  EXPECT_EQ(datagrams.datagrams, (std::vector<std::string>{"wq,1", "wq,2"}));

  EXPECT_EQ(events[8].state, TSipNotifyState::NetworkError);
  EXPECT_EQ(events[8].handle, nullptr);
  // -1 means that no status could be read. Here there is no transaction to ask, and for the
  // unknown handle in the last event the library has no answer.
  EXPECT_EQ(events[8].statusCode, -1);

  EXPECT_EQ(events[9].state, TSipNotifyState::Registered) << "only the low byte is the state";
  EXPECT_EQ(events[9].account, account);
  EXPECT_EQ(events[9].statusCode, 200);
  EXPECT_EQ(events[9].statusHeader, "") << "the header is read for failures only";

  // A handle the library does not know reads as nothing.
  EXPECT_EQ(events[10].state, TSipNotifyState::Connected);
  EXPECT_EQ(events[10].account, nullptr);
  EXPECT_EQ(events[10].line, 0);
  EXPECT_EQ(events[10].statusCode, -1);

  // Neither the user value of application data nor a null handle is ever
  // handed to the library as a transaction.
  for (const std::string& entry : fake.Journal()) {
    // The closing bracket limits the search to calls whose sole argument is that value, so a null
    // among several arguments, as when the meters are switched off, doesn't match.
    EXPECT_EQ(entry.find("(0x7)"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("(null)"), std::string::npos) << entry;
  }
}

TEST_F(FakeWrappers, AReceivedMessageIsTakenFromEitherQueue) {
  void* viaNotifyQueue = fake.AddTransaction(account);
  fake.QueueNotify(viaNotifyQueue, "Call-ID: m1", "hi");
  void* viaUserQueue = fake.AddTransaction(account);
  fake.QueueUserMessage(viaUserQueue, "Call-ID: m2", "ho");
  // This transaction has a message in each queue. A single notification must bring both, the one
  // from the message queue first.
  fake.QueueNotify(viaUserQueue, "Call-ID: m3", "hu");
  fake.Notify(SIP_NOTIFY_STATE_USER_MESSAGE, viaNotifyQueue);
  fake.Notify(SIP_NOTIFY_STATE_USER_MESSAGE, viaUserQueue);
  ASSERT_TRUE(NextEvent(2));
  EXPECT_EQ(events[0].messages, (std::vector<TSipMessage>{{"Call-ID: m1", "hi"}}));
  EXPECT_EQ(events[1].messages, (std::vector<TSipMessage>{{"Call-ID: m2", "ho"}, {"Call-ID: m3", "hu"}}));
  // The counts can't be negative, so a sum of 0 means that each of the queues is empty.
  EXPECT_EQ(fake.QueuedNotifies(viaNotifyQueue) + fake.QueuedNotifies(viaUserQueue) +
                fake.QueuedUserMessages(viaUserQueue),
            0u);
}

TEST_F(FakeWrappers, NoEventAfterTheBindingIsGone) {
  // Read while the engine still exists, because the fake forgets its target once notifications are
  // switched off.
  const uintptr_t window = fake.NotificationWindow();
  ASSERT_TRUE(fake.Notify(SIP_NOTIFY_STATE_CONNECTED, call));
  engine.reset();  // the posted message is still queued
  EXPECT_FALSE(fake.Notify(SIP_NOTIFY_STATE_CONNECTED, call)) << "notifications were switched off";
  // Posting straight to the old window fails as well, so the window itself is gone and not only
  // the fake's link to it.
  EXPECT_FALSE(qx::postWindowMessage(window, 1025, SIP_NOTIFY_STATE_CONNECTED, 0));
  // Gives a message that was still queued the time to do harm. Events must stay empty through it.
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_THAT(events, IsEmpty());
}

// ---- Callbacks across threads ----

TEST_F(FakeWrappers, PlaybackEndRunsOnceOnTheQtThreadForTheLatestRegistration) {
  std::vector<std::string> done;
  std::vector<std::thread::id> threads;
  auto report = [&](const char* name) {
    // The name is captured by copy because it is a parameter of report and is gone when report
    // returns. The two lists belong to the test and may be captured by reference.
    return [&, name] {
      done.push_back(name);
      threads.push_back(std::this_thread::get_id());
    };
  };
  const uint8_t sound[4] = {1, 2, 3, 4};
  ASSERT_TRUE(engine->SetAudioPlaybackBuffer(call, sound, 4, 100, 50, 2, report("first")));
  EXPECT_THAT(fake.Journal(), ElementsAre("sipSetAudioPlaybackBuffer(0xc001, ptr, 4, 100, 50, 2, fn)"));
  // Replaces the registration for the same call before any end was reported, so "first" must never
  // run.
  ASSERT_TRUE(engine->SetAudioPlaybackBuffer(call, sound, 4, 100, 50, 1, report("second")));
  // The end is reported on another thread, as the library does, and joined before pumping. The
  // done function can therefore only run from the pump.
  std::thread([&] { fake.FirePlaybackDone(call); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !done.empty(); }));
  std::thread([&] { fake.FirePlaybackDone(call); }).join();  // a second end report
  // There is no event to wait for when nothing should happen, so the test pumps for a short fixed
  // time instead.
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_THAT(done, ElementsAre("second"));
  EXPECT_EQ(threads[0], std::this_thread::get_id());

  // Without a done function the library gets none, and an old one is gone.
  ASSERT_TRUE(engine->SetAudioPlaybackBuffer(call, sound, 4, 100, 100, 0, report("third")));
  fake.ClearJournal();
  // A null function has to clear the registration of "third" and also reach the library as null,
  // which the journal shows in the last argument.
  ASSERT_TRUE(engine->SetAudioPlaybackBuffer(call, sound, 4, 100, 100, 0, nullptr));
  EXPECT_THAT(fake.Journal(), ElementsAre("sipSetAudioPlaybackBuffer(0xc001, ptr, 4, 100, 100, 0, null)"));
  fake.FirePlaybackDone(call);
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_THAT(done, ElementsAre("second"));
  // The library refusing the playback leaves nothing registered.
  void* gone = fake.AddTransaction(account);
  // Ends the transaction, so that the library refuses the playback on it.
  fake.EndTransaction(gone);
  EXPECT_FALSE(engine->SetAudioPlaybackBuffer(gone, sound, 4, 100, 100, 1, report("refused")));
}

TEST_F(FakeWrappers, RecordCallbacksRunOnTheLibraryThreadUntilSwitchedOff) {
  // The counters are raised on the library's thread and read on this one. The thread id needs no
  // atomic, because it is read only after the join.
  std::atomic<int> lineCalls{0}, pictureCalls{0}, mixCalls{0};
  std::thread::id lineThread;
  ASSERT_TRUE(engine->SetLineRecordCallback(call, [&](const uint8_t* data, uint32_t length) {
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), (std::vector<uint8_t>{9, 8}));
    lineThread = std::this_thread::get_id();
    ++lineCalls;
  }));
  ASSERT_TRUE(engine->SetVideoRecordCallback(call, [&](const TesmarBitmapInfo& format, const uint8_t*, uint32_t length) {
    EXPECT_EQ(format.biWidth, 176);
    EXPECT_EQ(length, 3u);
    ++pictureCalls;
  }));
  engine->SetAudioRecordCallback([&](const uint8_t*, uint32_t length) {
    EXPECT_EQ(length, 320u);
    ++mixCalls;
  });
  EXPECT_TRUE(fake.HasLineRecordCallback(call));
  EXPECT_TRUE(fake.HasAudioRecordCallback());
  TesmarBitmapInfo qcif{};
  qcif.biWidth = 176;
  std::thread library([&] {
    fake.FireLineRecord(call, {9, 8});
    fake.FireVideoRecord(call, qcif, {1, 2, 3});
    fake.FireAudioRecord(std::vector<uint8_t>(320));
  });
  // Taken before the join, since a joined std::thread no longer has an id.
  const auto libraryThread = library.get_id();
  library.join();
  EXPECT_EQ(lineCalls, 1);
  EXPECT_EQ(pictureCalls, 1);
  EXPECT_EQ(mixCalls, 1);
  EXPECT_EQ(lineThread, libraryThread);

  // Switched off: the library forgets the hook, and a delivery already on
  // its way finds nothing.
  EXPECT_TRUE(engine->SetLineRecordCallback(call, nullptr));
  EXPECT_TRUE(engine->SetVideoRecordCallback(call, nullptr));
  engine->SetAudioRecordCallback(nullptr);
  EXPECT_FALSE(fake.HasLineRecordCallback(call));
  EXPECT_FALSE(fake.HasVideoRecordCallback(call));
  EXPECT_FALSE(fake.HasAudioRecordCallback());
  // Delivered after the hooks were removed: none of the counters may move.
  fake.FireLineRecord(call, {9, 8});
  fake.FireVideoRecord(call, qcif, {1, 2, 3});
  fake.FireAudioRecord(std::vector<uint8_t>(320));
  EXPECT_EQ(lineCalls, 1);
  EXPECT_EQ(pictureCalls, 1);
  EXPECT_EQ(mixCalls, 1);

  // Forgetting an ended call's callbacks works the same without the library.
  ASSERT_TRUE(engine->SetLineRecordCallback(call, [&](const uint8_t*, uint32_t) { ++lineCalls; }));
  // Drops only what the engine holds for the call, so that it can be used when the library no
  // longer knows the call.
  engine->ForgetCallCallbacks(call);
  fake.FireLineRecord(call, {9, 8});
  EXPECT_EQ(lineCalls, 1);
}

// A function that counts the copies made of it.
struct TCopyCounted {
  // Pointers, so that every copy counts into the same place in the test.
  std::atomic<int>* copies;
  std::atomic<int>* calls;
  TCopyCounted(std::atomic<int>* copied, std::atomic<int>* called) : copies(copied), calls(called) {}
  // Declaring this constructor leaves the type without a move constructor, so a move counts as a
  // copy too and can't slip past the test.
  TCopyCounted(const TCopyCounted& other) : copies(other.copies), calls(other.calls) { ++*copies; }
  TCopyCounted& operator=(const TCopyCounted&) = delete;
  void operator()(const uint8_t*, uint32_t) const { ++*calls; }
  // The second signature lets the same type serve as the function for the meters; the one above
  // fits the record callbacks.
  void operator()(int, int) const { ++*calls; }
};

// The library's thread finds the program's function a packet (a record
// callback) or a reading (the meters) without copying it, or anything else
// the registration holds.
TEST_F(FakeWrappers, TheLibrarysThreadCallsBackWithoutCopyingTheFunctions) {
  std::atomic<int> copies{0}, lineCalls{0}, mixCalls{0}, levelCalls{0};
  ASSERT_TRUE(engine->SetLineRecordCallback(call, TCopyCounted(&copies, &lineCalls)));
  engine->SetAudioRecordCallback(TCopyCounted(&copies, &mixCalls));
  ASSERT_TRUE(engine->SetAudioLevelsCallback(TCopyCounted(&copies, &levelCalls), 80));
  // Registering may copy the functions. The count is therefore taken once all three are in place,
  // and only copies made after that, during delivery, would show.
  const int registered = copies;
  std::thread([&] {
    for (int i = 0; i < 10; ++i) {
      fake.FireLineRecord(call, {9, 8});
      fake.FireAudioRecord(std::vector<uint8_t>(320));
      // Every reading differs from the one before, (0, 10), then (1, 9) and so on. Equal readings
      // would be held back, and the ten calls awaited below would never come.
      fake.FireAudioLevels(i, 10 - i);
    }
  }).join();
  // Only the levels travel through the event queue. The record callbacks ran on the library's
  // thread and are finished once it has been joined.
  ASSERT_TRUE(PumpUntil([&] { return levelCalls == 10; }));
  EXPECT_EQ(lineCalls, 10);
  EXPECT_EQ(mixCalls, 10);
  EXPECT_EQ(copies, registered);
}

TEST_F(FakeWrappers, LevelsReachTheQtThreadOnlyFromTheCurrentRegistration) {
  std::vector<std::pair<int, int>> first, second;
  engine->SetAudioLevelsCallback([&](int in, int out) { first.emplace_back(in, out); }, 100);
  // A negative level, and one of 200 further down, arrive as they are: the engine doesn't limit
  // the readings.
  std::thread([&] { fake.FireAudioLevels(12, -5); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !first.empty(); }));
  EXPECT_THAT(first, ElementsAre(std::make_pair(12, -5)));
  // Levels posted for the old registration and still queued when a new one
  // replaces it are dropped.
  std::thread([&] { fake.FireAudioLevels(1, 1); }).join();
  // Replaces the registration before the reading (1, 1) has been pumped. It belongs to the old
  // registration and may reach neither list.
  engine->SetAudioLevelsCallback([&](int in, int out) { second.emplace_back(in, out); }, 50);
  std::thread([&] { fake.FireAudioLevels(200, 3); }).join();
  ASSERT_TRUE(PumpUntil([&] { return !second.empty(); }));
  // Pumps a little longer, so that a stale reading would have time to turn up before the lists are
  // compared.
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_THAT(second, ElementsAre(std::make_pair(200, 3)));
  EXPECT_THAT(first, ElementsAre(std::make_pair(12, -5)));
  const size_t firstCount = first.size();
  engine->DisableAudioLevelsCallback();
  EXPECT_FALSE(fake.HasAudioLevelsCallback());
  fake.FireAudioLevels(9, 9);
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(first.size(), firstCount);
  EXPECT_EQ(second.size(), 1u);
}

// The engine's thread wakes for the meters only when they would show
// something new: a call's silence or a steady tone costs it nothing.
TEST_F(FakeWrappers, LevelsReachTheQtThreadOnlyWhenTheyChange) {
  std::vector<std::pair<int, int>> got;
  // Each reading comes from a thread that is joined at once. That keeps the readings off this
  // thread but in a fixed order.
  const auto fire = [&](int in, int out) { std::thread([&] { fake.FireAudioLevels(in, out); }).join(); };
  ASSERT_TRUE(engine->SetAudioLevelsCallback([&](int in, int out) { got.emplace_back(in, out); }, 80));
  // Each reading is compared only with the one just before it, so six readings give four events:
  // (0, 0), (300, 0), (300, 120) and (0, 0). The last one passes because (300, 120) came in
  // between.
  for (const auto& [in, out] : {std::pair{0, 0}, {0, 0}, {300, 0}, {300, 0}, {300, 120}, {0, 0}}) fire(in, out);
  // A poll tells the engine too: the same reading right after it is not
  // sent again.
  fake.SetAudioLevels(50, 60);
  int in = 0, out = 0;
  engine->GetAudioLevels(&in, &out);
  // Held back, since the poll has just reported the same values. The next reading differs by one
  // and is sent, which makes five events in all.
  fire(50, 60);
  fire(51, 60);
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 5; }));
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_THAT(got,
              ElementsAre(std::pair{0, 0}, std::pair{300, 0}, std::pair{300, 120}, std::pair{0, 0}, std::pair{51, 60}));
  // A new registration hears the reading it starts with.
  ASSERT_TRUE(engine->SetAudioLevelsCallback([&](int in, int out) { got.emplace_back(in, out); }, 80));
  // The same reading as the last one sent. It is delivered all the same, because the comparison
  // starts afresh with each registration.
  fire(51, 60);
  ASSERT_TRUE(PumpUntil([&] { return got.size() >= 6; }));
  EXPECT_EQ(got.back(), (std::pair{51, 60}));
}

// A call ending (its callback switched off and its captures freed) while
// the library's thread keeps delivering: every delivery sees a whole
// registration or none. ASan watches the captured state.
TEST_F(FakeWrappers, SwitchingOffWhileDeliveriesRunIsSafe) {
  std::atomic<bool> stop{false};
  std::atomic<long> delivered{0}, mixed{0};
  std::thread library([&] {
    const std::vector<uint8_t> block(160);
    // Delivers without a pause, so that registrations are replaced and dropped at arbitrary points
    // of a delivery.
    while (!stop) {
      fake.FireLineRecord(call, block);
      fake.FireAudioRecord(block);
    }
  });
  for (int round = 0; round < 2000; ++round) {
    // Both functions share this block, and it is freed when the last of them is gone. A delivery
    // running on a registration that was already released would read freed memory here.
    auto captured = std::make_shared<std::vector<uint8_t>>(160, uint8_t(round));
    ASSERT_TRUE(engine->SetLineRecordCallback(call, [captured, &delivered](const uint8_t* data, uint32_t length) {
      if (length == captured->size() && data != nullptr) ++delivered;
    }));
    engine->SetAudioRecordCallback([captured, &mixed](const uint8_t*, uint32_t length) {
      if (length == captured->size()) ++mixed;
    });
    // The rounds take turns: one forgets the call's callback, one switches it off through the
    // library, and one leaves it for the next round to replace. The device-wide callback is only
    // ever replaced.
    if (round % 3 == 0) engine->ForgetCallCallbacks(call);
    else if (round % 3 == 1) engine->SetLineRecordCallback(call, nullptr);
  }
  // The library's thread must have ended before the engine is destroyed below, and the counters
  // stand still from then on.
  stop = true;
  library.join();
  // Shows that deliveries did get through while registrations were changing. Without it the test
  // could pass with nothing delivered at all.
  EXPECT_GT(delivered.load(), 0);
  EXPECT_GT(mixed.load(), 0);
  // Whatever is left registered is dropped with the binding: the library's
  // device-wide hook still fires, and finds nothing.
  engine.reset();
  const long before = mixed;
  // True because the fake still holds the hook: destroying the engine doesn't remove it. The hook
  // must cope with being called when there is no engine behind it.
  EXPECT_TRUE(fake.FireAudioRecord(std::vector<uint8_t>(160)));
  EXPECT_EQ(mixed.load(), before);
}

// ---- The fake itself ----

TEST_F(FakeWrappers, TheFakeScriptsUnregistrationAndShutdown) {
  // A clock moved by hand, so that seconds and hours of waiting take no time. It is local to this
  // test and goes before the fixture's members do, which is why the engine has to be destroyed
  // inside the test.
  qx::ManualClock clock;
  fake.SetClock(clock);
  fake.SetAccountState(account, SIP_ACCOUNT_STATE_REGISTERED);
  fake.ScriptUnregister(2000);
  EXPECT_TRUE(engine->UnregisterAccount(account));
  // The library accepted the request, but the state changes only when the scripted answer is due,
  // after 2000 ms.
  EXPECT_EQ(engine->GetAccountParamInt(account, TAccountParam::State), SIP_ACCOUNT_STATE_REGISTERED);
  // One step short of the answer at 2000 ms nothing has changed; the next millisecond brings it.
  clock.advance(1999);
  EXPECT_EQ(fake.AccountState(account), SIP_ACCOUNT_STATE_REGISTERED);
  clock.advance(1);
  EXPECT_EQ(engine->GetAccountParamInt(account, TAccountParam::State), SIP_ACCOUNT_STATE_UNREGISTERED);

  void* registration = engine->RegisterAccount(account);
  EXPECT_NE(registration, nullptr);
  EXPECT_EQ(engine->GetAccountHandle(registration), account);
  // No outcome has been scripted yet, so the account stays in this state and no notification is
  // posted.
  EXPECT_EQ(fake.AccountState(account), SIP_ACCOUNT_STATE_REGISTERING);
  fake.ScriptUnregister(-1);
  EXPECT_TRUE(engine->UnregisterAccount(account));
  clock.advance(3600 * 1000);
  EXPECT_EQ(fake.AccountState(account), SIP_ACCOUNT_STATE_REGISTERING) << "never answered";
  // The second argument makes the library refuse the call itself, which differs from an answer
  // that never comes.
  fake.ScriptUnregister(0, true);
  EXPECT_FALSE(engine->UnregisterAccount(account));
  fake.ScriptRegisterRefused(true);
  EXPECT_EQ(engine->RegisterAccount(account), nullptr);
  fake.ScriptRegisterRefused(false);

  // Scripted outcomes arrive as the stack's notifications.
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTER_ERROR);
  void* refused = engine->RegisterAccount(account);
  // The fake changes the state at once, within the register call, while the notification still
  // waits in the queue until the events are pumped.
  EXPECT_EQ(fake.AccountState(account), SIP_ACCOUNT_STATE_UNREGISTERED);
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  void* accepted = engine->RegisterAccount(account);
  EXPECT_EQ(fake.AccountState(account), SIP_ACCOUNT_STATE_REGISTERED);
  // Two events only: the earlier registrations, one without an outcome and one refused outright,
  // posted nothing.
  ASSERT_TRUE(NextEvent(2));
  EXPECT_EQ(events[0].state, TSipNotifyState::RegisterError);
  EXPECT_EQ(events[0].handle, refused);
  EXPECT_EQ(events[0].statusCode, 403);
  // The header is filled here, unlike for the successful registration in the pump test, because
  // this is a failure.
  EXPECT_EQ(events[0].statusHeader, "SIP/2.0 403 Forbidden\r\n");
  EXPECT_EQ(events[1].state, TSipNotifyState::Registered);
  EXPECT_EQ(events[1].handle, accepted);
  EXPECT_EQ(events[1].account, account);

  fake.ScriptShutdownDelay(1500);
  const int64_t before = clock.nowMs();
  engine->Shutdown();
  // The scripted delay moves the clock forward by 1500 ms inside the call, so Shutdown blocks on
  // this clock and not in real time.
  EXPECT_EQ(clock.nowMs() - before, 1500);
  EXPECT_THAT(fake.Accounts(), IsEmpty());
  EXPECT_FALSE(engine->IsValidAccountHandle(account));
  EXPECT_FALSE(engine->IsValidHandle(call));
  // The three unregister calls were the one that was answered, the one that never was and the one
  // refused; the refused one reached the library too.
  EXPECT_EQ(fake.CallsOf("sipUnregisterAccount").size(), 3u);
  EXPECT_EQ(fake.Count("sipShutdown()"), 1u);
  engine.reset();  // its shutdown still runs on this test's clock
}

}  // namespace
}  // namespace quorix::engine::test
