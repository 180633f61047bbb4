// One poll of one account slot, as a table: for each slot state, library
// state and flag that matters, the state it moves to and what it does.
#include <gtest/gtest.h>

#include <string>

#include "quorix/engine/accounts.h"

namespace quorix::engine::test {
namespace {

// Checks how one account slot decides, poll by poll, by handing StepAccount hand-made inputs and
// comparing the step it returns. A row starts from Base, is bent by With or a small lambda, and
// names the state and action text it expects. Time is a plain number in the inputs, so nothing
// sleeps and a limit can be hit to the millisecond. StepAccount's results are not kept anywhere
// between polls: a test that spans several copies one step's results into the next inputs. A later
// test ties NextAccountWorkMs to StepAccount, so that a slot allowed to sleep is one with nothing
// to do.
constexpr int64_t kNow = 10'000'000;
// 86,400,000 ms. A step that starts a registration puts its retry time this far into the past,
// which RetryTimesAndFlags checks.
constexpr int64_t kDay = 24LL * 3600 * 1000;

// An enabled, usable, set-up slot whose retry time has come.
TAccountInputs Base(TMyAccountState state, uint8_t lib) {
  // Fields not set here keep the defaults of TAccountInputs, and the rows count on those meaning
  // no re-apply, cancel, network restart, peer to peer, custom login or call. A changed default
  // would shift the meaning of many rows at once.
  TAccountInputs in;
  in.state = state;
  in.libState = lib;
  in.enabled = true;
  in.hasUser = true;
  in.usable = true;
  in.setUp = true;
  in.nowMs = kNow;
  // One millisecond past is enough to be due. A row that wants a slot still waiting moves this to
  // kNow + 1.
  in.retryAtMs = kNow - 1;
  // A slot in masUnregistering has therefore waited 0 ms of its 2000 unless the row moves this
  // back.
  in.unregisteringSinceMs = kNow;
  return in;
}

// Turns the action bits into words so that a failed row reads plainly. The words come in the order
// of the table below, whatever the bit values are, so aaRegister with aaSetUpAccount gives "setup
// register". No bits give an empty text.
std::string ActionsText(uint32_t a) {
  std::string t;
  // A bit without an entry here adds no word, so a row could not notice it. A new action needs its
  // name in this table before the rows can check it.
  const std::pair<TAccountAction, const char*> names[] = {
      {aaForgetHandle, "forget"}, {aaSetUpAccount, "setup"},    {aaRegister, "register"},
      {aaDropAccount, "drop"},    {aaUnregister, "unregister"}, {aaDisconnectCalls, "disconnect"},
      {aaSubscribe, "subscribe"}, {aaShowCustomLogin, "login"}, {aaEnableAccount, "enable"}};
  for (const auto& [bit, name] : names)
    if (a & bit) t += std::string(t.empty() ? "" : " ") + name;
  return t;
}

// One poll: the inputs, then the state and the actions expected from it. The actions must be
// spelled in the order ActionsText writes them, with single spaces, as they are compared as text.
struct Row {
  const char* name;
  TAccountInputs in;
  TMyAccountState state;
  const char* actions;
};

// Modifiers for rows.
TAccountInputs With(TAccountInputs in, void (*f)(TAccountInputs&)) {
  // Works on a copy, so the slot handed in is not touched. The modifier is a plain function
  // pointer, which a lambda converts to just when it captures nothing; kNow can still be used
  // inside one because it is a namespace constant.
  f(in);
  return in;
}

TEST(AccountStep, EveryStateAgainstTheLibrary) {
  // Neighbouring rows often differ in one input, which shows what that input decides. With a call
  // on the slot, the waiting state stays as it is; the same row with cancelled set goes on to
  // unregister despite the call. The rows at 1999 and 2000 ms fix the end of the unregister wait:
  // the limit itself already counts as over.
  const Row rows[] = {
      // Unknown never acts.
      {"unknown", Base(masUnknown, lasRegistered), masUnknown, ""},
      // Unregistered: register when the library account is idle.
      {"unreg created", Base(masUnregistered, lasCreated), masRegistering, "register"},
      {"unreg unregistered", Base(masUnregistered, lasUnregistered), masRegistering, "register"},
      {"unreg library invalid (not bound)", Base(masUnregistered, lasInvalid), masUnregistered, ""},
      {"unreg library registered", Base(masUnregistered, lasRegistered), masRegistered, "subscribe"},
      {"unreg not set up", With(Base(masUnregistered, lasCreated), [](auto& i) { i.setUp = false; }),
       masRegistering, "setup register"},
      {"unreg re-apply", With(Base(masUnregistered, lasUnregistered), [](auto& i) { i.reapplyPending = true; }),
       masRegistering, "setup register"},
      {"unreg retry not due", With(Base(masUnregistered, lasCreated), [](auto& i) { i.retryAtMs = kNow + 1; }),
       masUnregistered, ""},
      {"unreg retry not due but set up anew",
       With(Base(masUnregistered, lasCreated), [](auto& i) { i.retryAtMs = kNow + 1, i.setUp = false; }),
       masRegistering, "setup register"},
      {"unreg disabled", With(Base(masUnregistered, lasCreated), [](auto& i) { i.enabled = false; }),
       masUnregistered, ""},
      {"unreg disabled while registering",
       With(Base(masUnregistered, lasRegistering), [](auto& i) { i.enabled = false; }), masUnregistered, "drop"},
      {"unreg without server", With(Base(masUnregistered, lasCreated), [](auto& i) { i.usable = false; }),
       masUnregistered, ""},
      {"unreg cancelled", With(Base(masUnregistered, lasCreated), [](auto& i) { i.cancelled = true; }),
       masUnregistered, ""},
      {"unreg cancelled library registered",
       With(Base(masUnregistered, lasRegistered), [](auto& i) { i.cancelled = true; }), masUnregistered, ""},
      // Registering.
      {"registering waits", Base(masRegistering, lasRegistering), masRegistering, ""},
      {"registering done", Base(masRegistering, lasRegistered), masRegistered, "subscribe"},
      {"registering ended unregistered", Base(masRegistering, lasUnregistered), masRegisterError, "disconnect"},
      {"registering ended created", Base(masRegistering, lasCreated), masRegisterError, "disconnect"},
      {"registering cancelled", With(Base(masRegistering, lasRegistering), [](auto& i) { i.cancelled = true; }),
       masRegisteredWaiting4CallsToBeTerminated, ""},
      {"registering re-apply", With(Base(masRegistering, lasRegistering), [](auto& i) { i.reapplyPending = true; }),
       masRegisteredWaiting4CallsToBeTerminated, ""},
      // Registered.
      {"registered stays", Base(masRegistered, lasRegistered), masRegistered, "subscribe"},
      {"registered while library refreshes", Base(masRegistered, lasRegistering), masRegistered, "subscribe"},
      {"registered lost", Base(masRegistered, lasUnregistered), masRegisterError, "disconnect"},
      {"registered re-apply", With(Base(masRegistered, lasRegistered), [](auto& i) { i.reapplyPending = true; }),
       masRegisteredWaiting4CallsToBeTerminated, ""},
      {"registered cancelled", With(Base(masRegistered, lasRegistered), [](auto& i) { i.cancelled = true; }),
       masRegisteredWaiting4CallsToBeTerminated, ""},
      // Waiting for the calls.
      {"waiting with a call", With(Base(masRegisteredWaiting4CallsToBeTerminated, lasRegistered),
                                   [](auto& i) { i.callsOfSlot = 1; }),
       masRegisteredWaiting4CallsToBeTerminated, ""},
      {"waiting no call", Base(masRegisteredWaiting4CallsToBeTerminated, lasRegistered), masUnregistering,
       "unregister"},
      {"waiting cancelled with a call", With(Base(masRegisteredWaiting4CallsToBeTerminated, lasRegistered),
                                             [](auto& i) { i.callsOfSlot = 1, i.cancelled = true; }),
       masUnregistering, "unregister"},
      {"waiting peer to peer", With(Base(masRegisteredWaiting4CallsToBeTerminated, lasCreated),
                                    [](auto& i) { i.peerToPeer = true, i.reapplyPending = true; }),
       masUnregistered, ""},
      // Errors wait for the retry time.
      {"error before retry", With(Base(masRegisterError, lasUnregistered), [](auto& i) { i.retryAtMs = kNow + 1; }),
       masRegisterError, ""},
      {"error retry due", Base(masRegisterError, lasUnregistered), masUnregistered, ""},
      {"timeout retry due", Base(masRegisterTimeOut, lasRegistering), masUnregistered, ""},
      {"error cancelled", With(Base(masRegisterError, lasUnregistered),
                               [](auto& i) { i.retryAtMs = kNow + 1, i.cancelled = true; }),
       masUnregistered, ""},
      {"error registered after all", Base(masRegisterError, lasRegistered), masRegistered, "subscribe"},
      {"error library invalid", Base(masRegisterError, lasInvalid), masRegisterError, ""},
      // Unregistering waits for the un-REGISTER, up to 2 s.
      {"unregistering done", Base(masUnregistering, lasUnregistered), masUnregistered, ""},
      {"unregistering still registered", Base(masUnregistering, lasRegistered), masUnregistering, ""},
      {"unregistering 1999 ms", With(Base(masUnregistering, lasRegistering),
                                     [](auto& i) { i.unregisteringSinceMs = kNow - 1999; }),
       masUnregistering, ""},
      {"unregistering 2000 ms", With(Base(masUnregistering, lasRegistered),
                                     [](auto& i) { i.unregisteringSinceMs = kNow - 2000; }),
       masUnregistered, ""},
      {"unregistering cancelled still waits",
       With(Base(masUnregistering, lasRegistered), [](auto& i) { i.cancelled = true; }), masUnregistering, ""},
      // A lost network: offline without a word to the library.
      {"network restart registered", With(Base(masRegistered, lasRegistered), [](auto& i) { i.networkRestart = true; }),
       masUnregistered, "forget"},
      {"network restart unregistered",
       With(Base(masUnregistered, lasCreated), [](auto& i) { i.networkRestart = true; }), masUnregistered, "forget"},
      // Peer to peer: no registrar.
      {"p2p registers", With(Base(masUnregistered, lasCreated), [](auto& i) { i.peerToPeer = true, i.usable = false; }),
       masRegistered, "register subscribe"},
      {"p2p without user", With(Base(masUnregistered, lasCreated),
                                [](auto& i) { i.peerToPeer = true, i.usable = false, i.hasUser = false; }),
       masRegisterError, "register"},
      {"p2p stays registered", With(Base(masRegistered, lasCreated), [](auto& i) { i.peerToPeer = true; }),
       masRegistered, "subscribe"},
  };
  // No timings are passed, so these rows run on the defaults of StepAccount. The 2000 ms limit in
  // the unregistering rows is that default.
  for (const Row& r : rows) {
    const TAccountStep s = StepAccount(r.in);
    // Compared by name, so a failure prints the states as words. Making one side a std::string
    // compares the characters and not two pointers.
    EXPECT_EQ(AccountStateName(s.state), std::string(AccountStateName(r.state))) << r.name;
    EXPECT_EQ(ActionsText(s.actions), r.actions) << r.name;
    // The changed flag must follow the state alone. A registered slot that stays registered
    // reports "subscribe" and still counts as unchanged, and so does an unregistered slot that
    // answers a network restart with "forget".
    EXPECT_EQ(s.changed, r.state != r.in.state) << r.name;
  }
}

TEST(AccountStep, RetryTimesAndFlags) {
  // Passed explicitly, so the sums below do not hang on the default timings.
  const TAccountTimings t{.retryIntervalMs = 5000, .networkRetryMs = 5000, .unregisterWaitMs = 2000};

  // A lost registration waits the retry interval and must be set up anew.
  TAccountStep s = StepAccount(Base(masRegistered, lasUnregistered), t);
  // The wait counts from the time of this poll: 10,000,000 + 5000 = 10,005,000.
  EXPECT_EQ(s.retryAtMs, kNow + 5000);
  EXPECT_FALSE(s.setUp);

  // Its retry: re-apply pending, so the next poll sets it up and registers.
  TAccountInputs in = Base(masRegisterError, lasUnregistered);
  // The retry time and the set-up flag are carried over by hand, as StepAccount knows nothing but
  // its inputs. With Base's values instead, the retry would be due at once and the slot would
  // count as set up.
  in.retryAtMs = s.retryAtMs;
  in.setUp = s.setUp;
  // One millisecond short of the retry time, so the slot must stay in its error state.
  in.nowMs = kNow + 4999;
  EXPECT_EQ(StepAccount(in, t).state, masRegisterError);
  // The retry time itself counts as due. This poll goes no further than masUnregistered; the
  // registration is left to the next one, which takes two polls from error to registering.
  in.nowMs = kNow + 5000;
  s = StepAccount(in, t);
  EXPECT_EQ(s.state, masUnregistered);
  EXPECT_TRUE(s.reapplyPending);
  in = Base(masUnregistered, lasUnregistered);
  // The second poll runs at the same moment as the first. It gets all three results of that step,
  // because the pending re-apply is what asks for the set-up, and the step must then clear it, or
  // the account would be set up again on later polls.
  in.nowMs = kNow + 5000;
  in.setUp = s.setUp;
  in.reapplyPending = s.reapplyPending;
  in.retryAtMs = s.retryAtMs;
  s = StepAccount(in, t);
  EXPECT_EQ(ActionsText(s.actions), "setup register");
  EXPECT_FALSE(s.reapplyPending);
  EXPECT_TRUE(s.setUp);
  // Starting the registration leaves a retry time long past: 10,005,000 - 86,400,000 =
  // -76,395,000. The value goes below zero with this small kNow, so it has to stay signed.
  EXPECT_EQ(s.retryAtMs, kNow + 5000 - kDay);

  // An attempt that ended without success waits the interval too, even
  // before its error notification arrives.
  s = StepAccount(Base(masRegistering, lasUnregistered), t);
  // The library state alone ends the attempt: a registering slot that finds the library
  // unregistered goes to the error state in this same poll.
  EXPECT_EQ(s.state, masRegisterError);
  EXPECT_EQ(s.retryAtMs, kNow + 5000);

  // Entering unregistering stamps the time the wait counts from.
  s = StepAccount(With(Base(masRegisteredWaiting4CallsToBeTerminated, lasRegistered),
                       [](auto& i) { i.unregisteringSinceMs = 0; }),
                  t);
  // The old stamp of 0 must be replaced. If it were kept, the next poll would count 10,000,000 ms
  // of waiting, far over the 2000 allowed, and give up on the un-REGISTER at once.
  EXPECT_EQ(s.unregisteringSinceMs, kNow);

  // A network restart pauses 5 s and forgets the set-up.
  s = StepAccount(With(Base(masRegistered, lasRegistered), [](auto& i) { i.networkRestart = true; }), t);
  EXPECT_EQ(s.retryAtMs, kNow + 5000);
  EXPECT_FALSE(s.setUp);

  // A peer-to-peer account never disconnects calls on an error.
  s = StepAccount(With(Base(masUnregistered, lasCreated),
                       [](auto& i) { i.peerToPeer = true, i.hasUser = false; }),
                  t);
  // Peer to peer has no registrar to refuse it, so here the error comes from the missing user
  // name. The retry wait is the same as for other accounts.
  EXPECT_EQ(s.state, masRegisterError);
  EXPECT_FALSE(s.Has(aaDisconnectCalls));
  EXPECT_EQ(s.retryAtMs, kNow + 5000);
}

TEST(AccountStep, DtmfModes) {
  // By these rows the first flag goes with "auto", the second with "outband" and the third with
  // "inband". Letter case and blanks or tabs around the word do not matter, but a blank inside
  // does: "in band" is not recognised and ends as auto, like the empty text.
  struct {
    const char* mode;
    TDtmfHandling h;
  } rows[] = {
      {"inband", {false, false, true}},   {"  INBAND ", {false, false, true}}, {"outband", {false, true, false}},
      {"OutBand\t", {false, true, false}}, {"auto", {true, false, false}},     {"", {true, false, false}},
      {"in band", {true, false, false}},
  };
  for (const auto& r : rows) EXPECT_EQ(DtmfHandlingOf(r.mode), r.h) << r.mode;
}

// The custom login's slot: the dialog when a required value is empty or a
// registration failed, a wait while it shows, and the account switched on
// once nothing is missing. Other slots, and a slot going offline, never ask.
TEST(AccountStep, CustomLoginStep) {
  // Marks the slot as the one the custom login belongs to. It is kept apart from loginMissing
  // because a missing value alone must not ask: the last row sets loginMissing without this mark
  // and gets the ordinary retry.
  const auto login = [](TAccountInputs in) {
    in.customLogin = true;
    return in;
  };
  // Base's retry time is already due, so without the login an error row would move to
  // masUnregistered. Staying in the error state with "login" shows that the dialog goes before the
  // retry. In the disabled row one poll both enables and registers; "enable" stands last merely
  // because ActionsText lists it last.
  const Row rows[] = {
      {"value missing", With(login(Base(masUnregistered, lasCreated)), [](auto& i) { i.loginMissing = true; }),
       masUnregistered, "login"},
      {"after a registration error", login(Base(masRegisterError, lasUnregistered)), masRegisterError, "login"},
      {"after a time-out", login(Base(masRegisterTimeOut, lasCreated)), masRegisterTimeOut, "login"},
      {"registered, nothing missing", login(Base(masRegistered, lasRegistered)), masRegistered, "subscribe"},
      {"nothing missing: registers", login(Base(masUnregistered, lasCreated)), masRegistering, "register"},
      // The dialog shows: the slot waits, even past its retry time.
      {"waiting for the dialog",
       With(login(Base(masRegisterError, lasUnregistered)), [](auto& i) { i.loginShowing = true; }), masRegisterError,
       ""},
      {"waiting, value missing",
       With(login(Base(masUnregistered, lasCreated)), [](auto& i) { i.loginShowing = i.loginMissing = true; }),
       masUnregistered, ""},
      // Not needed and switched off: switched on, and it registers.
      {"disabled, nothing missing", With(login(Base(masUnregistered, lasCreated)), [](auto& i) { i.enabled = false; }),
       masRegistering, "register enable"},
      // Re-apply pending (new values are coming), cancelled or a lost
      // network: no dialog, the slot goes its way.
      {"re-apply pending",
       With(login(Base(masRegisterError, lasUnregistered)), [](auto& i) { i.reapplyPending = i.loginMissing = true; }),
       masUnregistered, ""},
      {"cancelled",
       With(login(Base(masRegistered, lasRegistered)), [](auto& i) { i.cancelled = i.loginMissing = true; }),
       masRegisteredWaiting4CallsToBeTerminated, ""},
      {"network restart",
       With(login(Base(masRegisterError, lasRegistered)), [](auto& i) { i.networkRestart = i.loginMissing = true; }),
       masUnregistered, "forget"},
      {"not the custom login's slot",
       With(Base(masRegisterError, lasUnregistered), [](auto& i) { i.loginMissing = true; }), masUnregistered, ""},
  };
  // The states are compared as values here, so the name is added to the message to make a failure
  // readable.
  for (const Row& r : rows) {
    const TAccountStep s = StepAccount(r.in);
    EXPECT_EQ(s.state, r.state) << r.name << ": " << AccountStateName(s.state);
    EXPECT_EQ(ActionsText(s.actions), r.actions) << r.name;
  }
}

// When a settled slot wants its next poll: the engine's run timer sleeps
// until then.
TEST(AccountStep, NextWorkOfASlot) {
  constexpr int64_t kNever = kNoWork;
  // 1,620,000 ms is 27 minutes ahead, well beyond the other times in the table, so a result equal
  // to it can only come from the subscription.
  const int64_t renew = kNow + 1'620'000;
  // Both times are absolute, on the same clock as nowMs. A result of kNow asks for a poll at once,
  // and an overdue time is raised to it: a subscription due at kNow - 5 gives kNow. The
  // subscription time counts for a registered slot; the disabled and cancelled rows pass renew as
  // well and still expect kNever.
  struct Case {
    const char* name;
    TAccountInputs in;
    int64_t subscribeAt;
    int64_t next;
  } cases[] = {
      {"registered and subscribed: the renewal", Base(masRegistered, lasRegistered), renew, renew},
      {"registered, subscription due", Base(masRegistered, lasRegistered), kNow - 5, kNow},
      {"registered, subscription due in 300 ms", Base(masRegistered, lasRegistered), kNow + 300, kNow + 300},
      {"registered but the library lost it: acts", Base(masRegistered, lasUnregistered), renew, kNow},
      {"registering: waits on the library", Base(masRegistering, lasRegistering), renew, kNow},
      {"unregistering: waits on the library", Base(masUnregistering, lasRegistered), renew, kNow},
      {"waiting for calls",
       With(Base(masRegisteredWaiting4CallsToBeTerminated, lasRegistered),
            [](TAccountInputs& in) { in.callsOfSlot = 1; }),
       renew, kNow},
      {"unregistered, retry due: registers", Base(masUnregistered, lasUnregistered), renew, kNow},
      {"error, retry in 30 s",
       With(Base(masRegisterError, lasUnregistered), [](TAccountInputs& in) { in.retryAtMs = kNow + 30000; }), renew,
       kNow + 30000},
      {"disabled and dropped: only a command wakes it",
       With(Base(masUnregistered, lasUnregistered), [](TAccountInputs& in) { in.enabled = false; }), renew, kNever},
      {"disabled, retry pending: the retry time",
       With(Base(masUnregistered, lasUnregistered),
            [](TAccountInputs& in) {
              // Although the slot is disabled, a retry time still ahead is answered with that
              // time, here 10,000,500, and not with kNever.
              in.enabled = false;
              in.retryAtMs = kNow + 500;
            }),
       renew, kNow + 500},
      {"cancelled (shutdown) and unregistered",
       With(Base(masUnregistered, lasUnregistered), [](TAccountInputs& in) { in.cancelled = true; }), renew, kNever},
      {"reapply pending: acts",
       With(Base(masRegistered, lasRegistered), [](TAccountInputs& in) { in.reapplyPending = true; }), renew, kNow},
      {"custom login dialog showing: polled as before",
       With(Base(masUnregistered, lasUnregistered),
            [](TAccountInputs& in) {
              // An answer of kNow does not promise that the poll changes anything. While the
              // dialog shows, the step leaves the slot as it is, yet the slot goes on being
              // polled.
              in.customLogin = true;
              in.loginShowing = true;
            }),
       renew, kNow},
  };
  // The empty braces stand for default timings, the same that the plain StepAccount call below
  // uses, so both functions judge the slot by equal limits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextAccountWorkMs(c.in, {}, c.subscribeAt), c.next);
    // A slot with no work now leaves the step as it found it.
    if (NextAccountWorkMs(c.in, {}, c.subscribeAt) > kNow) {
      // Guards against sleeping through work. If StepAccount would change the state or ask for an
      // action now, a later wake-up time would hold that work back until then. A new rule in one
      // of the two functions therefore needs its match in the other.
      const TAccountStep step = StepAccount(c.in);
      EXPECT_FALSE(step.changed);
      // A registered slot reports aaSubscribe on each poll, even when the renewal is far off, so
      // that bit is masked out and the others must be zero.
      EXPECT_EQ(step.actions & ~uint32_t(aaSubscribe), 0u);
    }
  }
}

TEST(AccountStep, StateNames) {
  EXPECT_STREQ(AccountStateName(masRegisteredWaiting4CallsToBeTerminated), "masRegisteredWaiting4CallsToBeTerminated");
  EXPECT_STREQ(AccountStateName(masRegisterError), "masRegisterError");
  // A number outside the named states must give a readable text and not a null pointer, since the
  // names go straight into messages.
  EXPECT_STREQ(AccountStateName(8), "?");
}

}  // namespace
}  // namespace quorix::engine::test
