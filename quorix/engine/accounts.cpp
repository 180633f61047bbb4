/*
 * Keeps the SIP accounts registered, each slot as a small state machine driven by polling. Poll
 * takes a snapshot with Inputs, lets StepAccount decide the next state and a set of action bits
 * without side effects, then carries the actions out against the SIP library and stores the
 * result. NextWorkMs runs the same decision without acting, to tell when the next poll is worth
 * making. Library events come in through HandleSipEvent and reach the slot that owns the handle.
 * Settings live in the store and are read again whenever an account is set up, so changes must be
 * saved before a reapply is asked for.
 */
#include "quorix/engine/accounts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/thread_heap.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/foundation/codec_settings.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/web_fetcher.h"

namespace quorix::engine {

using foundation::LowerAscii;
using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

// Taken off the current time to get a retry time that has surely passed, which makes the next
// attempt due at once.
constexpr int64_t kDayMs = 24LL * 3600 * 1000;

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "AM", text); }

std::string AccountKey(int slot) { return "\\Accounts\\Account_" + std::to_string(slot) + "\\"; }

// Checked before the cast, which would otherwise wrap: 70000 would become port 4464. The 0
// returned for a bad value makes Inputs report the account as not usable.
uint16_t PortOf(int32_t value) { return value > 0 && value <= 65535 ? uint16_t(value) : 0; }

// The value of the first "Expires:" header line; 0 when none.
int ExpiresOf(const std::string& header) {
  // The name is trimmed and compared in lower case, so "EXPIRES : 3600" gives 3600 as well. Lines
  // without a colon, such as a request line that has none, are passed over.
  for (const std::string& line : foundation::SplitLines(header)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || LowerAscii(foundation::TrimText(line.substr(0, colon))) != "expires") continue;
    // Bounded: a hostile value must not overflow.
    const long value = std::strtol(line.c_str() + colon + 1, nullptr, 10);
    // The first match decides, even when its value is no number, which strtol turns into 0. A
    // negative value also becomes 0, and 99999999999 becomes 86400, one day in seconds.
    return int(std::clamp(value, 0L, 86400L));
  }
  return 0;
}

// The state a slot moves to when asked for requested, with what comes
// with it: a failed registration ends the slot's calls and waits before
// the next attempt; a peer-to-peer account has no registrar to ask.
void MoveTo(const TAccountInputs& in, const TAccountTimings& t, TMyAccountState requested, TAccountStep& step) {
  // A peer-to-peer account never rests in the registering or waiting states: any request but
  // masRegisterError is replaced by masUnregistered when the slot has to be offline, else by
  // masRegistered, or by masRegisterError when it has no user name. A request for masRegistering
  // thus lands in masRegistered within the same step.
  TMyAccountState next = requested;
  if (in.peerToPeer && requested != masRegisterError) {
    if (!in.enabled || in.networkRestart || step.reapplyPending || in.cancelled) next = masUnregistered;
    else next = in.hasUser ? masRegistered : masRegisterError;
  }
  // Compared with the step's state, not the input's, because one step may move more than once. A
  // repeated error returns here, so it does not push the retry time further away.
  if (next == step.state) return;
  if (next == masRegisterTimeOut || next == masRegisterError) {
    if (!in.peerToPeer) {
      // Clearing setUp makes the slot build a new library account when it is next in
      // masUnregistered, instead of using the failed one again.
      step.actions |= aaDisconnectCalls;
      step.setUp = false;
    }
    // With the interval at 60000 ms, a failure at 100000 is tried again from 160000 on.
    step.retryAtMs = in.nowMs + t.retryIntervalMs;
  }
  // Starts the clock for the longest wait on the un-REGISTER, which StepAccount measures in
  // masUnregistering.
  if (next == masUnregistering) step.unregisteringSinceMs = in.nowMs;
  step.state = next;
}

}  // namespace

// Runs StepAccount on the same inputs Poll would use and throws the result away: if that step
// would do or change anything, the work is due now. aaSubscribe is left out of the test because a
// registered slot asks for it at every step, which would keep the caller polling without a pause.
int64_t NextAccountWorkMs(const TAccountInputs& in, const TAccountTimings& t, int64_t subscribeAtMs) {
  const TAccountStep s = StepAccount(in, t);
  const bool acts = (s.actions & ~uint32_t(aaSubscribe)) != 0 || s.changed || s.reapplyPending != in.reapplyPending ||
                    s.setUp != in.setUp || s.retryAtMs != in.retryAtMs ||
                    s.unregisteringSinceMs != in.unregisteringSinceMs;
  // An open login dialog also keeps the slot polled, although StepAccount does nothing for it
  // meanwhile.
  if (acts || in.loginShowing) return in.nowMs;
  switch (in.state) {
    // Waiting on the library's answer or on the slot's calls to end.
    case masRegistering:
    case masUnregistering:
    case masRegisteredWaiting4CallsToBeTerminated: return in.nowMs;
    default: break;
  }
  int64_t at = kNoWork;
  // A subscription time already past is raised to now, so the result is never earlier than the
  // current time.
  if (s.Has(aaSubscribe)) at = std::min(at, std::max(subscribeAtMs, in.nowMs));
  // A retry time that has passed is left out: had the slot been able to use it, the step above
  // would have acted. At 100000 with a retry set for 160000 and no subscription due, the answer is
  // 160000.
  if (in.retryAtMs > in.nowMs) at = std::min(at, in.retryAtMs);
  return at;
}

// The table is indexed by the enum's value, so a new state needs its name at the same position and
// the bound raised with it.
const char* AccountStateName(uint8_t state) {
  static const char* const kNames[] = {"masUnknown",   "masUnregistered",
                                       "masRegistering", "masRegistered",
                                       "masRegisteredWaiting4CallsToBeTerminated",
                                       "masRegisterTimeOut", "masUnregistering",
                                       "masRegisterError"};
  return state < 8 ? kNames[state] : "?";
}

// Exactly one flag is set, and case and surrounding spaces do not matter: " InBand " is taken as
// inband. A mode that is neither inband nor outband, a blank one included, gets automatic
// handling.
TDtmfHandling DtmfHandlingOf(const std::string& mode) {
  const std::string m = LowerAscii(foundation::TrimText(mode));
  if (m == "inband") return {false, false, true};
  if (m == "outband") return {false, true, false};
  return {true, false, false};
}

// Decides one step and touches nothing outside its result: the caller carries out the action bits
// and stores the new values. One call may ask for several moves, and the last one that takes
// effect wins.
TAccountStep StepAccount(const TAccountInputs& input, const TAccountTimings& t) {
  TAccountInputs in = input;
  TAccountStep s;
  // The result starts as a copy of the current values, so what the step does not touch survives
  // when Poll writes it back, and NextAccountWorkMs can find a change by comparing.
  s.state = in.state;
  s.reapplyPending = in.reapplyPending;
  s.setUp = in.setUp;
  s.retryAtMs = in.retryAtMs;
  s.unregisteringSinceMs = in.unregisteringSinceMs;

  // The custom login's slot asks for the values it lacks, and again after a
  // failed registration; while the dialog shows, the slot waits for it
  // (the rest of the program does not).
  if (in.customLogin && !in.networkRestart && !in.cancelled && !in.reapplyPending) {
    if (in.loginShowing) return s;
    // Returning here holds a failed slot in its error state until the dialog is answered. An
    // accepted answer sets reapplyPending, which skips this whole block, and the switch below then
    // leads the slot back to masUnregistered.
    if (in.loginMissing || in.state == masRegisterTimeOut || in.state == masRegisterError) {
      s.actions |= aaShowCustomLogin;
      return s;
    }
    if (!in.enabled) {
      s.actions |= aaEnableAccount;
      // Set in the local copy too, so that the same step can already go on to register; Poll saves
      // the change for aaEnableAccount.
      in.enabled = true;
    }
  }

  uint8_t lib = in.libState;
  TMyAccountState acting = in.state;
  if (in.networkRestart) {
    // The library account went with the binding: nothing to ask or tell it.
    s.actions |= aaForgetHandle;
    // The next library account is a new one, so it has to be given its parameters again before it
    // can register.
    s.setUp = false;
    lib = lasUnregistered;
    s.retryAtMs = in.nowMs + t.networkRetryMs;
    // Acting as if un-registering, with a library state of lasUnregistered, brings the slot from
    // any state to masUnregistered in this one step. No un-REGISTER is sent and no call is waited
    // for.
    acting = masUnregistering;
  }
  const auto to = [&](TMyAccountState next) { MoveTo(in, t, next, s); };
  // A library state outside these three and lasRegistered, such as lasInvalid for a slot without a
  // handle, leaves masUnregistered and the two error states waiting where they are.
  const bool notRegistered = lib == lasCreated || lib == lasRegistering || lib == lasUnregistered;

  switch (acting) {
    case masUnknown:
      break;
    case masUnregistered:
      if (notRegistered) {
        bool retryDue = in.nowMs >= s.retryAtMs;
        // Set-up is needed when the account has none yet or when new settings are pending. It also
        // makes the attempt due at once, so changed settings do not sit out the interval of an
        // earlier failure.
        if (!(s.setUp && !s.reapplyPending)) {
          s.actions |= aaSetUpAccount;
          s.setUp = true;
          s.reapplyPending = false;
          s.retryAtMs = in.nowMs - kDayMs;
          retryDue = true;
        }
        if (in.enabled && (in.peerToPeer || in.usable) && retryDue && !in.cancelled) {
          s.actions |= aaRegister;
          // For a peer-to-peer account MoveTo turns this into masRegistered, or into
          // masRegisterError without a user name.
          to(masRegistering);
        }
        // The library is still trying to register an account that is switched off; replacing the
        // library account ends that attempt.
        if (lib == lasRegistering && !in.enabled) s.actions |= aaDropAccount;
      }
      if (lib == lasRegistered) to(masRegistered);
      // Comes last so that it overrides the move above: a cancelled slot stays in masUnregistered,
      // which is what AllUnregistered waits for.
      if (in.cancelled) to(masUnregistered);
      break;
    case masRegistering:
      // The way offline leads through the waiting state, because that is where the un-REGISTER is
      // asked for. The library checks below may still override this move: with lasRegistered the
      // slot ends this step in masRegistered, and the next step sends it to the waiting state from
      // there.
      if (in.cancelled) to(masRegisteredWaiting4CallsToBeTerminated);
      if (s.reapplyPending) {
        s.retryAtMs = in.nowMs - kDayMs;
        to(masRegisteredWaiting4CallsToBeTerminated);
      }
      if (lib == lasCreated || lib == lasUnregistered) {
        // The attempt failed, and its notification may not have come yet:
        // an error that waits the interval, not a new REGISTER at once.
        to(masRegisterError);
      } else if (lib == lasRegistered) {
        to(masRegistered);
      }
      break;
    // Clearing enabled does not by itself take a registered slot offline: this state looks at a
    // pending reapply, a cancelled login and the library. For a peer-to-peer account MoveTo turns
    // the waiting state asked for here into masUnregistered, as it has nothing to un-register.
    case masRegistered:
      if (s.reapplyPending || in.cancelled) to(masRegisteredWaiting4CallsToBeTerminated);
      else if (lib == lasUnregistered) to(masRegisterError);
      break;
    case masRegisteredWaiting4CallsToBeTerminated:
      // Going offline for good does not wait for calls the engine is
      // ending anyway; the un-REGISTER still goes out and is waited for.
      if (in.callsOfSlot == 0 || in.cancelled) {
        if (!in.peerToPeer) s.actions |= aaUnregister;
        // Also notes the time, from which the wait for the registrar's answer is counted.
        to(masUnregistering);
      }
      break;
    case masRegisterTimeOut:
    case masRegisterError:
      if (notRegistered) {
        if (in.cancelled || s.reapplyPending) {
          to(masUnregistered);
        } else if (in.nowMs >= s.retryAtMs) {
          // Marks the settings as pending so that masUnregistered builds the account afresh. The
          // retry takes two steps: the first one past the retry time moves to masUnregistered, the
          // next one sets up and registers.
          s.reapplyPending = true;
          to(masUnregistered);
        }
      } else if (lib == lasRegistered) {
        // The library got through after all, so the slot follows it without waiting for the retry
        // time.
        to(masRegistered);
      }
      break;
    case masUnregistering:
      // Wait for the un-REGISTER to end, but not for ever: a registrar
      // that never answers must not keep the program from closing.
      if (lib == lasRegistering || lib == lasRegistered) {
        if (in.nowMs >= s.unregisteringSinceMs + t.unregisterWaitMs) to(masUnregistered);
      } else {
        to(masUnregistered);
      }
      break;
  }
  // Asked for at every step that ends in masRegistered; whether a SUBSCRIBE is really sent is
  // decided in TUserAccount::Subscribe, by the time the voice mail box gives.
  if (!in.cancelled && s.state == masRegistered) s.actions |= aaSubscribe;
  s.changed = s.state != in.state;
  return s;
}

// Reads a slot's record from the store, with a default for each value that is missing. The guard's
// block ends before TCodecSettings works on the same store.
TAccountSettings LoadAccountSettings(foundation::TSettingsModel& settings, int slot) {
  TAccountSettings r;
  r.slot = slot;
  foundation::TMyRegistry& store = settings.Store();
  std::string rank;
  {
    foundation::TStoreKeyGuard keep(store);
    if (store.OpenKey(AccountKey(slot), true)) {
      r.proxyName = store.ReadString("ProxyName", "");
      r.enabled = store.ReadBool("Enabled", false);
      r.visible = store.ReadBool("Visible", false);
      r.server = store.ReadString("Server", "");
      // A missing port reads as 5060, but a stored one outside 1 to 65535 becomes 0 and is not
      // corrected here.
      r.port = PortOf(store.ReadInteger("Port", 5060));
      r.userName = store.ReadString("Username", "");
      r.password = store.ReadString("Password", "");
      r.realm = store.ReadString("Realm", "");
      r.displayName = store.ReadString("DisplayName", "");
      r.authUserName = store.ReadString("AuthUsername", "");
      r.outboundProxy = store.ReadString("OutboundProxy", "");
      r.outboundProxyPort = PortOf(store.ReadInteger("OutboundProxyPort", 5060));
      r.ringTone = store.ReadString("RingTone", "");
      r.useLocalIP = store.ReadBool("UseLocalIP", false);
      r.useDNS = store.ReadBool("UseDNS", false);
      r.readOnly = store.ReadBool("ReadOnly", false);
      rank = store.ReadString("AudioCodecRank", "");
      r.playRingBack = store.ReadBool("PlayRingBack", true);
      r.proxyDataReadOnly = store.ReadBool("ProxyDataReadOnly", false);
      r.anonymousCalls = store.ReadBool("AnonymousCalls", false);
      r.dtmfMode = store.ReadString("DTMFMode", "outband").substr(0, 16);
      r.peerToPeer = store.ReadBool("Peer2Peer", false);
    }
    if (store.OpenKey(AccountKey(slot) + "VoiceMail\\", false)) {
      r.voiceMailEnabled = store.ReadBool("Enabled", false);
      r.voiceMailActiveAfterSeconds = store.ReadInteger("ActiveAfterSeconds", 4);
      r.voiceMailKind = store.ReadInteger("Kind", 1);
      r.remoteCheckVMURL = store.ReadString("RemoteCheckVMURL", "");
      r.remoteForwardURL = store.ReadString("RemoteForwardURL", "");
      r.announcementID = store.ReadString("AnnouncementID", r.announcementID);
      r.localRecordTime = store.ReadInteger("LocalRecordTime", 3);
    }
  }
  foundation::TCodecSettings codecs(store);
  // Without a stored ranking the default for the broadband setting is used. Either one goes
  // through the filter, so the record does not carry a stored ranking unfiltered.
  if (rank.empty()) rank = codecs.DefaultCodecRanking(settings.Vars.DefaultUseBroadBand);
  r.audioCodecRank = codecs.FilterCodecRanking(rank);
  return r;
}

// Builds the record of a slot set back to its defaults; nothing is saved here. When the proxy data
// is read-only, the server side is kept from the current record, while user name, password and the
// other personal fields are not carried over.
TAccountSettings InitAccountSettings(foundation::TSettingsModel& settings, const TAccountSettings& current, int slot) {
  TAccountSettings r;
  r.slot = slot;
  if (current.proxyDataReadOnly) {
    r.proxyName = current.proxyName;
    r.enabled = current.enabled;
    r.realm = current.realm;
    r.outboundProxy = current.outboundProxy;
    r.outboundProxyPort = current.outboundProxyPort;
    r.server = current.server;
    r.port = current.port;
    r.proxyDataReadOnly = true;
  }
  r.visible = true;
  r.dtmfMode = "outband";
  foundation::TCodecSettings codecs(settings.Store());
  r.audioCodecRank = codecs.DefaultCodecRanking(settings.Vars.DefaultUseBroadBand);
  return r;
}

// Stores the connection half of a record, the same fields SameAccountConnection compares;
// SaveAccountOptions stores the other half. A new field has to be added to the load, to one of the
// two saves and to the matching comparison.
void SaveAccountSettings(foundation::TSettingsModel& settings, const TAccountSettings& r, TAccountManager* manager) {
  foundation::TMyRegistry& store = settings.Store();
  {
    foundation::TStoreKeyGuard keep(store);
    if (store.OpenKey(AccountKey(r.slot), true)) {
      store.WriteString("Server", r.server);
      store.WriteInteger("Port", r.port);
      store.WriteString("Username", r.userName);
      store.WriteString("Password", r.password);
      store.WriteString("Realm", r.realm);
      store.WriteString("DisplayName", r.displayName);
      store.WriteString("AuthUsername", r.authUserName);
      store.WriteString("OutboundProxy", r.outboundProxy);
      store.WriteInteger("OutboundProxyPort", r.outboundProxyPort);
      store.WriteBool("Enabled", r.enabled);
      store.WriteBool("UseLocalIP", r.useLocalIP);
      store.WriteBool("UseDNS", r.useDNS);
      store.WriteString("AudioCodecRank", r.audioCodecRank);
      store.WriteBool("Peer2Peer", r.peerToPeer);
    }
  }
  // The running slot takes over just the enabled flag here; the other values reach it when its
  // next set-up reads the store. GetAccountSettings gives null for a slot beyond MaxProxies, and
  // during shutdown the slots are left alone.
  if (manager != nullptr && !manager->ShuttingDown() && manager->GetAccountSettings(r.slot) != nullptr)
    manager->GetAccount(r.slot)->SetEnabled(r.enabled);
  settings.SaveConfiguration(false);
}

// Stores the options half and hands it to the running slot, which uses it without registering
// again. SaveConfiguration is not called here, as it is at the end of SaveAccountSettings.
void SaveAccountOptions(foundation::TSettingsModel& settings, const TAccountSettings& r, TAccountManager* manager) {
  foundation::TMyRegistry& store = settings.Store();
  {
    foundation::TStoreKeyGuard keep(store);
    if (store.OpenKey(AccountKey(r.slot), true)) {
      store.WriteString("ProxyName", r.proxyName);
      store.WriteBool("Visible", true);
      store.WriteBool("ReadOnly", false);
      store.WriteString("RingTone", "");
      store.WriteBool("PlayRingBack", r.playRingBack);
      store.WriteBool("ProxyDataReadOnly", r.proxyDataReadOnly);
      store.WriteBool("AnonymousCalls", r.anonymousCalls);
      store.WriteString("DTMFMode", r.dtmfMode);
    }
    if (store.OpenKey(AccountKey(r.slot) + "VoiceMail\\", true)) {
      store.WriteBool("Enabled", r.voiceMailEnabled);
      store.WriteInteger("ActiveAfterSeconds", r.voiceMailActiveAfterSeconds);
      store.WriteInteger("Kind", r.voiceMailKind);
      store.WriteString("RemoteCheckVMURL", r.remoteCheckVMURL);
      store.WriteString("RemoteForwardURL", r.remoteForwardURL);
      store.WriteString("AnnouncementID", r.announcementID);
      store.WriteInteger("LocalRecordTime", r.localRecordTime);
    }
  }
  if (manager != nullptr && manager->GetAccountSettings(r.slot) != nullptr) manager->GetAccount(r.slot)->TakeOptions(r);
}

// Compares values that TakeOptions can put into a running slot, so a difference found here needs
// no new registration.
bool SameAccountOptions(const TAccountSettings& a, const TAccountSettings& b) {
  return a.proxyName == b.proxyName && a.voiceMailEnabled == b.voiceMailEnabled &&
         a.voiceMailActiveAfterSeconds == b.voiceMailActiveAfterSeconds && a.voiceMailKind == b.voiceMailKind &&
         a.remoteCheckVMURL == b.remoteCheckVMURL && a.remoteForwardURL == b.remoteForwardURL &&
         a.announcementID == b.announcementID && a.localRecordTime == b.localRecordTime &&
         a.playRingBack == b.playRingBack && a.anonymousCalls == b.anonymousCalls && a.dtmfMode == b.dtmfMode;
}

// Apart from enabled, these values reach the library through SetAccountParams, which Poll calls
// when it sets the account up. A difference therefore takes effect only after a reapply.
bool SameAccountConnection(const TAccountSettings& a, const TAccountSettings& b) {
  return a.enabled == b.enabled && a.server == b.server && a.port == b.port && a.userName == b.userName &&
         a.password == b.password && a.realm == b.realm && a.displayName == b.displayName &&
         a.authUserName == b.authUserName && a.outboundProxy == b.outboundProxy &&
         a.outboundProxyPort == b.outboundProxyPort && a.audioCodecRank == b.audioCodecRank &&
         a.useLocalIP == b.useLocalIP && a.useDNS == b.useDNS && a.peerToPeer == b.peerToPeer;
}

// ---- TUserAccount ----

TUserAccount::TUserAccount(TAccountManager& manager, int slot) : m_manager(manager), m_slot(slot) {
  // A retry time in the past lets the first registration start without a wait. The library account
  // made next is still blank; a set-up step in Poll gives it its parameters.
  m_retryAtMs = manager.Context().clock.nowMs() - kDayMs;
  ResetSipAccount();
  m_settings = LoadAccountSettings(manager.Context().settings, slot);
  char text[64];
  std::snprintf(text, sizeof text, "UserAccount[%d] - Create [0x%.8llx]", slot,
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m_handle)));
  Log(text);
}

TUserAccount::~TUserAccount() {
  Log("UserAccount - Destroy");
  // A dialog still asking for this slot's values is closed; its answer
  // would find no account.
  m_alive.reset();
  // The alive token is dropped before this, so if closing the dialog runs its callback at once,
  // the callback finds the token expired and returns without touching this object.
  if (m_loginShowing) {
    if (TCustomLoginDialog* dialog = LoginDialog()) dialog->CloseByProgram();
  }
  if (TMySipEngine* sip = Sip(); sip != nullptr && m_handle != nullptr) sip->DeleteAccount(m_handle);
}

// Asked anew for each use instead of being kept, because the engine can go away, as in a network
// restart. Callers must expect null.
TMySipEngine* TUserAccount::Sip() const {
  return m_manager.Context().sip ? m_manager.Context().sip() : nullptr;
}

std::string TUserAccount::GetDisplayTitle() const {
  if (!m_settings.proxyName.empty()) return m_settings.proxyName;
  if (!m_settings.userName.empty() && !m_settings.realm.empty()) return m_settings.userName + "@" + m_settings.realm;
  return std::string();
}

TAccountInfo TUserAccount::Info() const {
  // The initialisers have to stay in the order in which TAccountInfo declares its members, or this
  // does not compile.
  return TAccountInfo{.slot = m_slot,
                      .enabled = m_settings.enabled,
                      .state = m_state,
                      .loginFailed = m_loginFailed,
                      .lastStatusCode = m_lastStatusCode,
                      .userName = m_settings.userName,
                      .proxyName = m_settings.proxyName};
}

// Replaces the library account by a new one without parameters, so SetAccountParams has to run
// before it can register. Without an engine the handle becomes null, which the other methods take
// as no account.
void TUserAccount::ResetSipAccount() {
  Log("ResetSipAccount - Slot=" + std::to_string(m_slot));
  TMySipEngine* sip = Sip();
  if (sip == nullptr) {
    m_handle = nullptr;
    return;
  }
  // Asked for validity first, so a handle the library no longer knows is just replaced and not
  // deleted again.
  if (m_handle != nullptr && sip->IsValidAccountHandle(m_handle)) sip->DeleteAccount(m_handle);
  // The parameters come next, one by one.
  m_handle = sip->CreateAccount(TNewAccount{});
}

// Copies the options into the live record. The DTMF mode is the one value the library holds a
// setting for, so it is passed on at once.
void TUserAccount::TakeOptions(const TAccountSettings& r) {
  m_settings.proxyName = r.proxyName;
  m_settings.voiceMailEnabled = r.voiceMailEnabled;
  m_settings.voiceMailActiveAfterSeconds = r.voiceMailActiveAfterSeconds;
  m_settings.voiceMailKind = r.voiceMailKind;
  m_settings.remoteCheckVMURL = r.remoteCheckVMURL;
  m_settings.remoteForwardURL = r.remoteForwardURL;
  m_settings.announcementID = r.announcementID;
  m_settings.localRecordTime = r.localRecordTime;
  m_settings.playRingBack = r.playRingBack;
  m_settings.proxyDataReadOnly = r.proxyDataReadOnly;
  m_settings.anonymousCalls = r.anonymousCalls;
  m_settings.dtmfMode = r.dtmfMode;
  ApplyDTMFMode();
}

void TUserAccount::ApplyDTMFMode() {
  TMySipEngine* sip = Sip();
  if (sip == nullptr || m_handle == nullptr || !sip->IsValidAccountHandle(m_handle)) return;
  const TDtmfHandling h = DtmfHandlingOf(m_settings.dtmfMode);
  sip->SetAccountDTMFHandling(m_handle, h.automatic, h.outOfBand, h.inBand, false);
}

// Used by Inputs to judge whether the account is usable and by SetAccountParams to fill in the
// registrar, so both go by the same rules.
TAccountTarget TargetOf(const TAccountSettings& r) {
  return AccountTarget({.server = r.server, .port = r.port, .realm = r.realm, .useDNS = r.useDNS});
}

void TUserAccount::SetAccountParams() {
  TMySipEngine* sip = Sip();
  // Worked out before the check for an engine, because Register and StateChanged read it later.
  // The registrar found by an earlier DNS lookup belongs to the old settings and is forgotten with
  // them.
  m_target = TargetOf(m_settings);
  m_registrarHost.clear();
  if (sip == nullptr || m_handle == nullptr) return;
  const foundation::TSettings& v = m_manager.Context().settings.Vars;
  const std::string ranking = TMySipEngine::CodecRankingToKV(m_settings.audioCodecRank);
  ApplyDTMFMode();
  const TAccountSettings& r = m_settings;
  // Host and port split from a "host:port" server; without a domain the
  // registrar's name is the domain of our addresses.
  const bool named = !r.peerToPeer && m_target.problem == TTargetProblem::None;
  // A peer-to-peer account, or one whose fields name no registrar, gets an empty address and keeps
  // the port and realm as stored.
  sip->SetAccountParam(m_handle, TAccountParam::RegistrarAddress, named ? m_target.host : std::string());
  sip->SetAccountParamInt(m_handle, TAccountParam::RegistrarPort, named ? m_target.port : r.port);
  // The SRV lookup waits on the network: the library runs it on its own
  // thread when the account registers. Without an answer the host and port
  // above are the registrar.
  sip->SetAccountRegistrarBySrv(m_handle, named && m_target.lookup == TServerLookup::ServiceRecords);
  sip->SetAccountParam(m_handle, TAccountParam::ProxyAddress, r.outboundProxy);
  sip->SetAccountParamInt(m_handle, TAccountParam::ProxyPort, r.outboundProxyPort);
  sip->SetAccountParam(m_handle, TAccountParam::UserName, r.userName);
  sip->SetAccountParam(m_handle, TAccountParam::Password, r.password);
  // With server "sip.example.net:5080" and no realm, the library gets the realm "sip.example.net",
  // without the port.
  sip->SetAccountParam(m_handle, TAccountParam::Realm, named ? m_target.domain : r.realm);
  sip->SetAccountParam(m_handle, TAccountParam::Alias, r.displayName);
  sip->SetAccountParam(m_handle, TAccountParam::AuthUser, r.authUserName);
  sip->SetAccountParam(m_handle, TAccountParam::AudioRanking, ranking);
  sip->SetAccountParam(m_handle, TAccountParam::VideoRanking, "0");
  sip->SetAccountParamBool(m_handle, TAccountParam::DeregisterAll, v.DeregisterAllContacts);
  sip->SetAccountParamBool(m_handle, TAccountParam::UseExternal, !r.useLocalIP);
  sip->SetAccountParamInt(m_handle, TAccountParam::PreferredInterval, v.PreferredRegisterInterval);
  sip->SetAccountParamInt(m_handle, TAccountParam::RegisterTimeout, v.PreferredRegisterTimeoutSec);
  sip->SetAccountParam(m_handle, TAccountParam::UserData, "0");
}

// Starts a registration; true means that the attempt is under way, not that it succeeded. The
// outcome shows later, in the library state that Inputs reads or as a RegisterError event. It
// relies on the m_target that SetAccountParams worked out.
bool TUserAccount::Register() {
  TMySipEngine* sip = Sip();
  const int64_t now = m_manager.Context().clock.nowMs();
  // Noted before any of the checks, so attempts that fail below and those of peer-to-peer accounts
  // count too.
  m_manager.NoteRegister(now);
  Log("Slot[" + std::to_string(m_slot) + "] - SIP REGISTER...");
  // Nothing is sent for a peer-to-peer account; having a user name is all it needs to be up.
  if (m_settings.peerToPeer) return !m_settings.userName.empty();
  if (sip == nullptr || m_handle == nullptr) return false;
  if (m_target.problem != TTargetProblem::None) {
    Log("Slot[" + std::to_string(m_slot) + "] - no registrar in the server \"" + m_settings.server + "\"",
        TLogSystem::kWarning);
    return false;
  }
  if (m_target.lookup == TServerLookup::ServiceRecords)
    Log("Slot[" + std::to_string(m_slot) + "] - looking up the SIP servers of " + m_target.domain + " (else " +
        m_target.host + ":" + std::to_string(m_target.port) + ")");
  return sip->RegisterAccount(m_handle) != nullptr;
}

TAccountInputs TUserAccount::Inputs() {
  const TAccountContext& c = m_manager.Context();
  TAccountInputs in;
  in.state = m_state;
  in.networkRestart = c.networkRestartActive && c.networkRestartActive();
  // During a network restart the binding is on its way out: not asked.
  TMySipEngine* sip = in.networkRestart ? nullptr : Sip();
  // Clamped to 0 to 4 before the cast to one byte, so an unexpected number from the library cannot
  // wrap into another state. Without an engine or a handle the state is lasInvalid.
  in.libState = sip != nullptr && m_handle != nullptr ? uint8_t(std::clamp(int(sip->GetAccountState(m_handle)), 0, 4))
                                                      : uint8_t(lasInvalid);
  in.enabled = m_settings.enabled;
  in.peerToPeer = m_settings.peerToPeer;
  in.hasUser = !m_settings.userName.empty();
  // The stored port has to be good as well: a 0 from loading an invalid value makes the account
  // unusable, although AccountTarget would put 5060 in its place.
  in.usable = TargetOf(m_settings).problem == TTargetProblem::None && m_settings.port != 0;
  in.setUp = m_setUp;
  in.reapplyPending = m_reapplyPending;
  in.cancelled = m_cancelled;
  // Without a callback that counts calls the slot is taken to have none, so going offline does not
  // wait.
  in.callsOfSlot = c.callsOfSlot ? c.callsOfSlot(m_slot) : 0;
  in.nowMs = c.clock.nowMs();
  in.retryAtMs = m_retryAtMs;
  in.unregisteringSinceMs = m_unregisteringSinceMs;
  in.customLogin = IsCustomLoginSlot();
  if (in.customLogin) {
    const TCustomLoginValues values{m_settings.userName, m_settings.authUserName, m_settings.displayName,
                                    m_settings.password};
    in.loginMissing = CustomLoginValueMissing(CustomLoginRequireMask(c.settings.Vars), values);
    in.loginShowing = m_loginShowing;
  }
  return in;
}

// Carries out one step. The order matters: enabling is saved before the set-up reads the store,
// the set-up comes before Register, and Register before the calls are ended, since a failed start
// can add that action. The new state is stored before StateChanged tells the listeners.
void TUserAccount::Poll() {
  const TAccountInputs in = Inputs();
  TAccountStep step = StepAccount(in, m_manager.Timings());
  const TAccountContext& c = m_manager.Context();
  // A step that asks for the dialog carries no other action or change, so returning here loses
  // nothing.
  if (step.Has(aaShowCustomLogin)) {
    ShowCustomLogin();
    return;
  }
  if (step.Has(aaEnableAccount)) {
    m_settings.enabled = true;
    // Written to the store first, because a set-up in this same step loads the record again and
    // would bring back the old flag.
    SaveAccountSettings(c.settings, m_settings, &m_manager);
  }
  // Dropped without being deleted: the library account went with the old binding. It comes before
  // the set-up, which would otherwise work with the old handle.
  if (step.Has(aaForgetHandle)) m_handle = nullptr;
  if (step.Has(aaSetUpAccount)) {
    // Gives the slot a blank library account, then the stored settings, then passes these to the
    // library; SetAccountParams needs both the handle and the record.
    ResetSipAccount();
    m_settings = LoadAccountSettings(c.settings, m_slot);
    SetAccountParams();
    m_lastStatusCode = 0;
  }
  if (step.Has(aaRegister)) {
    if (Register()) {
      // Message counts of the earlier registration no longer hold, so they are emptied and
      // listeners hear of it if that changed anything. The subscription starts anew as well.
      if (m_voiceMail.SetMessageSummary(""))
        foundation::BroadcastEvent(foundation::leAccountMessagesChanged, this, m_slot);
      m_voiceMail.ResetSubscription();
    } else {
      // StepAccount had already moved on to masRegistering. This puts the step into
      // masRegisterError instead, with the retry time set, and may add aaDisconnectCalls, which is
      // handled further down.
      MoveTo(in, m_manager.Timings(), masRegisterError, step);
    }
  }
  if (step.Has(aaDropAccount)) ResetSipAccount();
  if (step.Has(aaUnregister)) {
    if (TMySipEngine* sip = Sip(); sip != nullptr && m_handle != nullptr) sip->UnregisterAccount(m_handle);
  }
  if (step.Has(aaDisconnectCalls) && c.disconnectCallsOfSlot) c.disconnectCallsOfSlot(m_slot);
  m_reapplyPending = step.reapplyPending;
  m_setUp = step.setUp;
  m_retryAtMs = step.retryAtMs;
  m_unregisteringSinceMs = step.unregisteringSinceMs;
  const TMyAccountState before = m_state;
  m_state = step.state;
  // Cleared on success only, so the mark of refused credentials stays visible while retries go on.
  if (m_state == masRegistered) m_loginFailed = false;
  if (m_state != before) StateChanged();
  if (m_state == masRegistered && step.Has(aaSubscribe)) Subscribe();
}

// Needs the same inputs as Poll, so both come to the same decision for the same moment. A
// subscription that is due now counts as now, whatever time the voice mail box gives.
int64_t TUserAccount::NextWorkMs() {
  const TAccountInputs in = Inputs();
  return NextAccountWorkMs(in, m_manager.Timings(),
                           m_voiceMail.SubscribeDue(in.nowMs) ? in.nowMs : m_voiceMail.NextSubscribeMs());
}

// Moves the slot outside a poll, for instance when the library reports a failure. It goes through
// the same MoveTo as StepAccount, so peer-to-peer rules, retry time and the ending of calls apply
// here too.
void TUserAccount::SetState(TMyAccountState state) {
  TAccountInputs in = Inputs();
  TAccountStep step;
  step.state = m_state;
  step.reapplyPending = m_reapplyPending;
  step.setUp = m_setUp;
  step.retryAtMs = m_retryAtMs;
  step.unregisteringSinceMs = m_unregisteringSinceMs;
  MoveTo(in, m_manager.Timings(), state, step);
  // Nothing is stored or announced when the state stays the same; a second failure report leaves
  // the retry time as it was.
  if (step.state == m_state) return;
  if (step.Has(aaDisconnectCalls) && m_manager.Context().disconnectCallsOfSlot)
    m_manager.Context().disconnectCallsOfSlot(m_slot);
  m_setUp = step.setUp;
  m_retryAtMs = step.retryAtMs;
  m_unregisteringSinceMs = step.unregisteringSinceMs;
  m_state = step.state;
  StateChanged();
}

void TUserAccount::StateChanged() {
  char text[600];
  std::snprintf(text, sizeof text, "Slot[%d] (%s) \"%s@%s\" (%s)", m_slot, m_settings.proxyName.c_str(),
                m_settings.userName.c_str(), m_settings.realm.c_str(), AccountStateName(m_state));
  Log(text);
  // Runs after m_state has been set, so a listener that asks for Info during the broadcast below
  // sees the new state.
  m_manager.NoteStateChange();
  if (TMySipEngine* sip = Sip(); sip != nullptr && m_handle != nullptr) {
    Log("RA=\"" + sip->GetAccountParam(m_handle, TAccountParam::RegistrarAddress) + "\"");
    // The host found by DNS is fetched as soon as the slot is registered; ProcessNotifyMessage
    // needs it to recognise the provider.
    if (m_state == masRegistered && m_target.lookup == TServerLookup::ServiceRecords) TakeRegistrarInUse(*sip);
  }
  foundation::BroadcastEvent(foundation::leAccountStateChanged, this, m_slot);
  const foundation::TSettings& v = m_manager.Context().settings.Vars;
  // Fetched for the selected account only, and again each time that account comes back to
  // masRegistered. An empty URL is ignored by FetchCustomMessage.
  if (m_state == masRegistered && m_slot == v.AccountIndex)
    m_manager.FetchCustomMessage(v.AfterLoginCustomMessageInfoURL);
  // Calls may come now. The answer's media set-up runs on this thread and
  // allocates its streams' buffers: they find their pages mapped, not the
  // first call faulting each in.
  if (m_state == masRegistered) qx::warmThreadHeap(kAnswerHeapBytes);
}

void TUserAccount::TakeRegistrarInUse(TMySipEngine& sip) {
  // Kept beside the record, which holds what the user typed: a record
  // saved again (the web application's account values) keeps the domain.
  const std::string inUse = sip.AccountRegistrarInUse(m_handle);
  uint16_t port = 0;
  // The split can fill in a host and still fail, so the host is cleared on failure. A text without
  // a port gives port 0 and is dropped as well.
  if (!SplitServerText(inUse, m_registrarHost, port) || port == 0) m_registrarHost.clear();
  if (m_registrarHost.empty()) return;
  Log("Slot[" + std::to_string(m_slot) + "] - registrar of " + m_target.domain + " by DNS: " + inUse);
}

void TUserAccount::SetReapplyPending(bool on) {
  // Nothing happens to the registration yet. The following polls un-register a registered slot,
  // load the stored settings, and register again if the account is enabled.
  m_reapplyPending = on;
  if (on && m_loginShowing) {
    if (TCustomLoginDialog* dialog = LoginDialog()) dialog->CloseByProgram();
  }
}

bool TUserAccount::IsCustomLoginSlot() const {
  const foundation::TSettings& v = m_manager.Context().settings.Vars;
  // At most one slot can match, the selected one; changing AccountIndex moves the custom login to
  // another slot.
  return v.CustomLogin_Enabled && v.AccountIndex == m_slot;
}

TCustomLoginDialog* TUserAccount::LoginDialog() const {
  const TAccountContext& c = m_manager.Context();
  return c.customLoginDialog ? c.customLoginDialog() : nullptr;
}

void TUserAccount::SetLoginCancelled(bool on) {
  // For any slot the flag alone is enough to take it offline through the next polls. What follows
  // concerns the custom login's slot.
  m_cancelled = on;
  if (!on || !IsCustomLoginSlot()) return;
  if (m_loginShowing) {
    if (TCustomLoginDialog* dialog = LoginDialog()) dialog->CloseByProgram();
  }
  const foundation::TSettings& v = m_manager.Context().settings.Vars;
  const auto flag = [](bool b) { return std::string(b ? "True" : "False"); };
  Log("CustomLoginSettings are enabled.");
  Log("RememberUsername....: " + flag(v.RememberUsername));
  Log("RememberAuthUsername: " + flag(v.RememberAuthUsername));
  Log("RememberDisplayname.: " + flag(v.RememberDisplayname));
  Log("RememberPassword....: " + flag(v.RememberPassword));
  bool cleared = false;
  // A value that is already empty does not count as cleared. A second call, as when a cancelled
  // login is followed by ShutDown, thus finds nothing to do and does not save again.
  const auto forget = [&cleared](bool remember, std::string& value) {
    if (remember || value.empty()) return;
    value.clear();
    cleared = true;
  };
  forget(v.RememberUsername, m_settings.userName);
  forget(v.RememberAuthUsername, m_settings.authUserName);
  forget(v.RememberDisplayname, m_settings.displayName);
  forget(v.RememberPassword, m_settings.password);
  // During shutdown the save leaves the running slot alone, because ShutDown sets its flag before
  // it calls this method.
  if (cleared) SaveAccountSettings(m_manager.Context().settings, m_settings, &m_manager);
}

void TUserAccount::ShowCustomLogin() {
  const foundation::TSettings& v = m_manager.Context().settings.Vars;
  TCustomLoginDialog* dialog = LoginDialog();
  if (dialog == nullptr) {
    // Without a user interface nobody can answer; the slot stays as it is.
    if (!m_noDialogLogged)
      Log("Slot[" + std::to_string(m_slot) + "] - custom login needed, but there is no dialog", TLogSystem::kWarning);
    // Poll comes back here as long as the values are missing, so the warning is written once and
    // not at every poll.
    m_noDialogLogged = true;
    return;
  }
  // Pre-filled with what the settings remember, else empty.
  TCustomLoginValues values;
  CopyCustomLoginFields(CustomLoginRememberMask(v),
                        {m_settings.userName, m_settings.authUserName, m_settings.displayName, m_settings.password},
                        values);
  // Set before the call: if the dialog were to answer from within ShowLogin, setting it afterwards
  // would leave the slot waiting for a dialog already gone.
  m_loginShowing = true;
  // The callback holds a weak reference, which does not keep the slot alive but tells whether it
  // still exists when the answer comes.
  std::weak_ptr<bool> alive = m_alive;
  dialog->ShowLogin(values, CustomLoginRequireMask(v),
                    [this, alive](TCustomLoginResult result, const TCustomLoginValues& typed) {
                      if (alive.expired()) return;
                      CustomLoginAnswered(result, typed);
                    });
}

// Changes the record in memory and wakes the polling loop, so that a slot waiting offline can
// register soon. It neither saves the flag nor asks for a reapply.
void TUserAccount::SetEnabled(bool on) {
  m_settings.enabled = on;
  if (m_manager.Context().wake) m_manager.Context().wake();
}

void TUserAccount::CustomLoginAnswered(TCustomLoginResult result, const TCustomLoginValues& typed) {
  // Cleared first, because SetLoginCancelled and SetReapplyPending below would otherwise try to
  // close a dialog that has just answered.
  m_loginShowing = false;
  const TAccountContext& c = m_manager.Context();
  if (c.wake) c.wake();
  const foundation::TSettings& v = c.settings.Vars;
  switch (result) {
    case TCustomLoginResult::ClosedByProgram: break;
    case TCustomLoginResult::Cancel:
      // Without TerminateOnCancel the dialog comes again while it is needed.
      if (!v.TerminateOnCancel) break;
      SetLoginCancelled(true);
      Log("Custom Login canceled");
      if (c.requestAppTerminate) c.requestAppTerminate();
      break;
    case TCustomLoginResult::Ok: {
      // Starts from the present values and copies over only the required fields, so a field the
      // dialog did not ask for keeps what was stored.
      TCustomLoginValues record{m_settings.userName, m_settings.authUserName, m_settings.displayName,
                                m_settings.password};
      CopyCustomLoginFields(CustomLoginRequireMask(v), typed, record);
      m_settings.userName = record.userName;
      m_settings.authUserName = record.authUserName;
      m_settings.displayName = record.displayName;
      m_settings.password = record.password;
      m_settings.enabled = true;
      // Saved before the reapply is asked for, as the set-up that follows reads the record from
      // the store.
      SaveAccountSettings(c.settings, m_settings, &m_manager);
      // The next polls take the slot offline and register it with the new
      // values.
      SetReapplyPending(true);
      m_lastStatusCode = 0;
      if (v.UseAutoProvFetchURL && c.patchAccountUseWeb) {
        std::vector<std::string> lines = {"Username=" + typed.userName, "AuthUsername=" + typed.authUserName,
                                          "Displayname=" + typed.displayName, "Password=" + typed.password};
        c.patchAccountUseWeb(lines);
        // Overwrites the text in these copies, the password among them, once they have been passed
        // on. Unlike a plain memset, explicit_bzero is not dropped by the compiler when the memory
        // is not read again.
        for (std::string& line : lines) explicit_bzero(line.data(), line.size());
      }
      break;
    }
  }
}

void TUserAccount::RegisterFailed(int statusCode) {
  // Kept until the next set-up, or until a newer failure replaces it.
  m_lastStatusCode = statusCode;
  // Wrong credentials: the window asks, so it can offer to fix them.
  m_loginFailed = statusCode == 401 || statusCode == 403 || statusCode == 407;
  // StepAccount treats the two failure states alike, so the difference is what the state tells the
  // user. Changing from one to the other does start the retry interval again.
  SetState(statusCode == -1 ? masRegisterTimeOut : masRegisterError);
}

void TUserAccount::RetryNow() {
  switch (m_state) {
    case masUnregistered:
    case masRegisterTimeOut:
    // The time can only be brought forward: a retry set for 160000 becomes 120000 when asked at
    // 120000, while one already past stays. The other states do not wait for a retry.
    case masRegisterError: m_retryAtMs = std::min(m_retryAtMs, m_manager.Context().clock.nowMs()); break;
    default: break;
  }
}

// Called at every poll of a registered slot, and SubscribeDue keeps it from sending each time.
void TUserAccount::Subscribe() {
  TMySipEngine* sip = Sip();
  const int64_t now = m_manager.Context().clock.nowMs();
  if (sip == nullptr || m_handle == nullptr || !m_voiceMail.SubscribeDue(now)) return;
  if (!sip->IsValidAccountHandle(m_handle)) return;
  const bool sent = sip->Subscribe(m_handle, TVoiceMailBox::kRequestedExpirySec, "message-summary", "", "", "", "");
  // Reported whether or not the request went out, so the voice mail box can set its next time in
  // both cases.
  m_voiceMail.Subscribed(now, sent);
}

void TUserAccount::ProcessNotifyMessage(const std::string& header, const std::string& body) {
  Log("ProcessNotifyMessage");
  ProgramLog().AddRawLine("Header:");
  ProgramLog().AddRawLine(header);
  switch (ClassifySipEvent(header)) {
    case sekMessageSummary:
      // Listeners are told only when SetMessageSummary reports a change, so a summary repeated by
      // the registrar causes no event.
      if (m_voiceMail.SetMessageSummary(body)) {
        Log("Slot[" + std::to_string(m_slot) + "] - MESSAGES \"" + std::to_string(m_voiceMail.NewCount()) +
            "\" - \"" + std::to_string(m_voiceMail.OldCount()) + "\"");
        foundation::BroadcastEvent(foundation::leAccountMessagesChanged, this, m_slot);
      }
      break;
    case sekPresenceWinfo:
      Log("PRESENCE.WINFO RECEIVED");
      break;
    case sekCheckSyncReboot: {
      // Only the provider may restart the phone, and not in a loop.
      const std::string from = RequestSourceHost(header);
      // An empty source is refused before the comparisons, since an outbound proxy that is not set
      // is empty too and would match it. The last comparison covers a registrar found by DNS,
      // whose name the settings do not hold.
      const bool fromProvider = !from.empty() && (from == LowerAscii(m_settings.server) ||
                                                  from == LowerAscii(m_settings.outboundProxy) ||
                                                  from == LowerAscii(m_registrarHost));
      // The source is checked before AllowReboot, which notes the time when it agrees; a request
      // from elsewhere thus cannot use up the interval of a genuine one.
      if (!fromProvider) {
        Log("Reboot request from \"" + from + "\" ignored: not the registrar or proxy", TLogSystem::kWarning);
      } else if (!m_manager.AllowReboot(m_manager.Context().clock.nowMs())) {
        Log("Reboot request ignored: too soon after the last", TLogSystem::kWarning);
      } else if (m_manager.Context().restartPhone) {
        m_manager.Context().restartPhone();
      } else {
        Log("Reboot request: the program has no restart yet", TLogSystem::kWarning);
      }
      break;
    }
    case sekPresence:
    case sekOther:
      break;
  }
}

// ---- TAccountManager ----

TAccountManager::TAccountManager(TAccountContext context) : m_context(std::move(context)) {
  // The skip lists are read and the forced disabling is stored before any slot exists, because a
  // slot loads its record in its constructor.
  foundation::TMyRegistry& store = m_context.settings.Store();
  {
    foundation::TStoreKeyGuard keep(store);
    for (int slot = 0; slot < kAccountSlots; ++slot) {
      if (!store.OpenKey(AccountKey(slot) + "Special\\", false)) continue;
      foundation::TMemoryStream bytes;
      if (store.ReadBinaryData("SkipSipMessages", bytes)) {
        for (const std::string& line : foundation::SplitLines(bytes.Text())) {
          const std::string code = foundation::TrimText(line);
          // One status code per line, kept as trimmed text and compared as text later; blank lines
          // are skipped.
          if (!code.empty()) m_skipLists[size_t(slot)].push_back(code);
        }
      }
    }
    // Before the slots read their records, so none starts enabled.
    if (m_context.settings.Vars.StartupForceDisableAllAccounts && UsableSlots() > 0) {
      for (int slot = 0; slot < UsableSlots(); ++slot) {
        if (store.OpenKey(AccountKey(slot), true)) store.WriteBool("Enabled", false);
      }
      m_context.settings.SaveConfiguration(false);
    }
  }
  // Slots beyond MaxProxies are created as well, so GetAccount finds an object for each valid
  // index. The constructors call back into Context, which is ready by now.
  for (int slot = 0; slot < kAccountSlots; ++slot) m_accounts[size_t(slot)] = std::make_unique<TUserAccount>(*this, slot);
}

TAccountManager::~TAccountManager() {
  // The fetcher goes first, as its callback uses this manager. The slots follow explicitly while
  // the context is still there, because their destructors ask it for the engine and the dialog.
  m_customMessage.reset();
  for (auto& account : m_accounts) account.reset();
}

// A negative MaxProxies gives no slots, and 12 gives 10, so the result can be used as a loop bound
// over m_accounts.
int TAccountManager::UsableSlots() const { return std::clamp(m_context.settings.Vars.MaxProxies, 0, kAccountSlots); }

TAccountTimings TAccountManager::Timings() const {
  TAccountTimings t;
  const int32_t interval = m_context.settings.Vars.PreferredRegisterInterval;
  // The setting is in seconds: 30 gives 30000 ms, while 0 or less falls back to 60000. The value
  // is widened before the multiplication so that a large setting does not overflow.
  t.retryIntervalMs = int64_t(interval > 0 ? interval : 60) * 1000;
  return t;
}

// Takes the earliest time among the offered slots and stops at the first one with work due now, as
// nothing can be earlier. Without any work it stays at kNoWork.
int64_t TAccountManager::NextWorkMs(int64_t nowMs) const {
  int64_t at = kNoWork;
  for (int slot = 0; slot < UsableSlots() && at > nowMs; ++slot)
    at = std::min(at, m_accounts[size_t(slot)]->NextWorkMs());
  return at;
}

int64_t TAccountManager::NextLookMs(int64_t lastLookMs) const {
  for (int slot = 0; slot < UsableSlots(); ++slot)
    if (m_accounts[size_t(slot)]->Looked()) return lastLookMs + kAccountLookMs;
  return kNoWork;
}

void TAccountManager::PollAccounts() {
  // Slots beyond MaxProxies are not offered, so they never register.
  for (int slot = 0; slot < UsableSlots(); ++slot) m_accounts[size_t(slot)]->Poll();
}

void TAccountManager::ShutDown() {
  // Set before the loop, because SetLoginCancelled may save settings, and SaveAccountSettings
  // checks this flag. The following polls then take the slots offline, and AllUnregistered tells
  // when that is done.
  m_shuttingDown = true;
  Log("AccountManager - ShutDown");
  for (auto& account : m_accounts) account->SetLoginCancelled(true);
}

bool TAccountManager::AllUnregistered() const {
  // Looks at all slots, also those PollAccounts leaves out, so it relies on these standing at
  // masUnregistered.
  return std::all_of(m_accounts.begin(), m_accounts.end(),
                     [](const auto& a) { return a->GetState() == masUnregistered; });
}

TUserAccount* TAccountManager::GetAccount(int slot) const {
  // Gives a slot beyond MaxProxies too; GetAccountSettings returns null for such a slot, so a
  // check with it must come first where only offered accounts count.
  return slot >= 0 && slot < kAccountSlots ? m_accounts[size_t(slot)].get() : nullptr;
}

const TAccountSettings* TAccountManager::GetAccountSettings(int slot) const {
  return slot >= 0 && slot < UsableSlots() ? &m_accounts[size_t(slot)]->Settings() : nullptr;
}

int TAccountManager::FindSlotByHandle(void* account) const {
  // Without this check a null handle would match the first slot that has no library account.
  if (account == nullptr) return kNoSlot;
  for (int slot = 0; slot < kAccountSlots; ++slot)
    if (m_accounts[size_t(slot)]->Handle() == account) return slot;
  return kNoSlot;
}

void TAccountManager::ReapplyAccount(int slot) {
  // An index outside the range changes no slot.
  if (TUserAccount* a = GetAccount(slot)) a->SetReapplyPending(true);
  if (m_context.wake) m_context.wake();
}

std::string TAccountManager::NetworkPeer() const {
  for (int slot = 0; slot < UsableSlots(); ++slot) {
    const TAccountSettings& r = m_accounts[size_t(slot)]->Settings();
    if (!r.enabled || r.peerToPeer) continue;
    // The first enabled account that has a registrar decides, even if later ones exist. The server
    // is returned as typed, so it may still carry a port as "host:port".
    return r.outboundProxy.empty() ? r.server : r.outboundProxy;
  }
  return {};
}

void TAccountManager::RetryNow() {
  for (int slot = 0; slot < UsableSlots(); ++slot) m_accounts[size_t(slot)]->RetryNow();
  if (m_context.wake) m_context.wake();
}

void TAccountManager::FetchCustomMessage(const std::string& url) {
  if (url.empty()) return;
  Log("FetchCustomMessage \"" + foundation::UrlForLog(url) + "\"");
  // Made at the first use and then kept, so a later message uses the same fetcher with its new
  // URL.
  if (!m_customMessage) m_customMessage = std::make_unique<foundation::TAutoProvConfigFetcher>();
  foundation::TAutoProvConfigFetcher& fetcher = *m_customMessage;
  const std::string& product = m_context.settings.Vars.ProductName;
  fetcher.SetAgent(product.empty() ? std::string("Quorix") : product);
  fetcher.SetURL(url);
  // Set before Start, so that no result can arrive without a receiver. The lambda holds this
  // manager, which is why the destructor drops the fetcher before anything else.
  fetcher.onDone = [this] {
    const foundation::TAutoProvConfigFetcher& f = *m_customMessage;
    if (f.ResultState() != foundation::fsSuccess) {
      // A provider's message is not worth more than a line in the log.
      Log("FetchCustomMessage - " + foundation::FetchStateText(f.ResultState(), f.StatusCode()), TLogSystem::kWarning);
      return;
    }
    if (m_context.customMessage) m_context.customMessage(f.Reply());
  };
  fetcher.Start();
}

bool TAccountManager::IsSkippedStatus(void* account, int statusCode) const {
  const int slot = FindSlotByHandle(account);
  // An event for a handle that no slot holds is not skipped.
  if (slot == kNoSlot) return false;
  const auto& list = m_skipLists[size_t(slot)];
  return std::find(list.begin(), list.end(), std::to_string(statusCode)) != list.end();
}

bool TAccountManager::AllowReboot(int64_t nowMs) {
  // A negative time means that no reboot was granted yet. A refused request does not change the
  // time, so repeated requests cannot extend the wait.
  if (m_lastRebootMs >= 0 && nowMs < m_lastRebootMs + kRebootMinIntervalMs) return false;
  m_lastRebootMs = nowMs;
  return true;
}

void TAccountManager::HandleSipEvent(const TSipEvent& event) {
  // An unknown handle gives kNoSlot, for which GetAccount returns null, and the event is dropped.
  // This also catches late events for a library account that has been replaced.
  TUserAccount* account = GetAccount(FindSlotByHandle(event.account));
  if (account == nullptr) return;
  switch (event.state) {
    // A success has no case here: Poll learns of it from the library state.
    case TSipNotifyState::RegisterError:
      account->RegisterFailed(event.statusCode);
      break;
    case TSipNotifyState::SubscribeOk:
    case TSipNotifyState::SubscribeFailed: {
      const bool ok = event.state == TSipNotifyState::SubscribeOk;
      // An answer without an Expires line is passed on as 0 seconds.
      account->VoiceMail().SubscribeAnswered(ok, ExpiresOf(event.statusHeader));
      Log("Account[" + std::to_string(account->GetSlot()) + "] - SubScribeNotifyPossible=" + (ok ? "True" : "False"));
      break;
    }
    case TSipNotifyState::Notification:
      for (const TSipMessage& m : event.messages) account->ProcessNotifyMessage(m.header, m.body);
      break;
    case TSipNotifyState::UserMessage:
      for (const TSipMessage& m : event.messages) {
        Log("ProcessUserMessage");
        ProgramLog().AddRawLine("Header:");
        ProgramLog().AddRawLine(m.header);
      }
      break;
    default:
      break;
  }
}

}  // namespace quorix::engine
