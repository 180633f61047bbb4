#pragma once
// The account manager: ten slots, each one library account kept registered
// with the settings under \Accounts\Account_<n>\. Registration is polled,
// not driven by notifications: every engine tick each slot compares its own
// state with the library's account state and acts. The decision is the pure
// StepAccount, so every path can be checked as a row of a table; the slot
// applies its actions through the wrappers.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/account_info.h"
#include "quorix/engine/account_target.h"
#include "quorix/engine/custom_login.h"
#include "quorix/engine/engine_parts.h"
#include "quorix/engine/voice_mail.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
class TAutoProvConfigFetcher;
}

namespace quorix::engine {

class TMySipEngine;
struct TSipEvent;

// The library's account state (account parameter 18).
enum TLibAccountState : uint8_t { lasInvalid = 0, lasCreated = 1, lasRegistering = 2, lasRegistered = 3, lasUnregistered = 4 };

// One slot's settings as the store holds them.
struct TAccountSettings {
  int slot = 0;
  std::string proxyName;
  bool enabled = false;
  bool visible = false;
  std::string server;
  uint16_t port = 5060;
  std::string userName, password, realm, displayName, authUserName;
  std::string outboundProxy;
  uint16_t outboundProxyPort = 5060;
  std::string ringTone;
  bool useLocalIP = false;
  bool useDNS = false;
  bool readOnly = false;
  std::string audioCodecRank;
  bool playRingBack = true;
  bool proxyDataReadOnly = false;
  bool anonymousCalls = false;
  std::string dtmfMode = "outband";
  bool peerToPeer = false;
  // \VoiceMail
  bool voiceMailEnabled = false;
  int32_t voiceMailActiveAfterSeconds = 4;
  int32_t voiceMailKind = 1;
  std::string remoteCheckVMURL, remoteForwardURL;
  std::string announcementID = "{00000000-0000-0000-0000-000000000001}";
  int32_t localRecordTime = 3;
  bool operator==(const TAccountSettings&) const = default;
};

// Reads slot's record from the store (defaults for missing keys); the
// store's open key is the same afterwards. The ranking, when missing, is the
// default ranking; either way filtered by the enabled codecs.
TAccountSettings LoadAccountSettings(foundation::TSettingsModel& settings, int slot);

// The registrar a record names (see AccountTarget).
TAccountTarget TargetOf(const TAccountSettings& r);

// A slot's record as a fresh account has it. Server data (proxy name,
// enabled, realm, server, ports, outbound proxy) is kept when the record's
// proxyDataReadOnly is set; everything else takes its default.
TAccountSettings InitAccountSettings(foundation::TSettingsModel& settings, const TAccountSettings& current, int slot);

class TAccountManager;
// The connection values of record into its slot's keys; the live record of
// manager (none: only the store) takes "enabled"; then the settings file is
// saved. The caller makes the account register again (ReapplyAccount).
void SaveAccountSettings(foundation::TSettingsModel& settings, const TAccountSettings& record,
                         TAccountManager* manager);
// The option values (proxy name, voice mail, ring-back, anonymous calls,
// DTMF mode) into the store and the live record, without a new
// registration.
void SaveAccountOptions(foundation::TSettingsModel& settings, const TAccountSettings& record, TAccountManager* manager);
// Whether two records agree in the option values (those SaveAccountOptions
// takes without a new registration) and in the connection values.
bool SameAccountOptions(const TAccountSettings& a, const TAccountSettings& b);
bool SameAccountConnection(const TAccountSettings& a, const TAccountSettings& b);

// What SetAccountDTMFHandling gets for a DTMF mode text: trimmed and
// compared without case; anything but inband/outband is automatic.
struct TDtmfHandling {
  bool automatic = false, outOfBand = false, inBand = false;
  bool operator==(const TDtmfHandling&) const = default;
};
TDtmfHandling DtmfHandlingOf(const std::string& mode);

// Everything one poll of one slot decides on.
struct TAccountInputs {
  TMyAccountState state = masUnregistered;
  uint8_t libState = lasCreated;
  bool enabled = false;
  bool peerToPeer = false;
  bool hasUser = false;
  // A registrar and a port are set.
  bool usable = false;
  // The library account got its parameters since the last error.
  bool setUp = false;
  bool reapplyPending = false;
  // Login cancelled: shutdown, or a cancelled custom login.
  bool cancelled = false;
  bool networkRestart = false;
  int callsOfSlot = 0;
  int64_t nowMs = 0;
  int64_t retryAtMs = 0;
  // When the slot entered masUnregistering.
  int64_t unregisteringSinceMs = 0;
  // The custom login is on and this is its slot.
  bool customLogin = false;
  // A value the custom login requires is empty.
  bool loginMissing = false;
  // The custom login dialog shows for this slot: the slot waits for it.
  bool loginShowing = false;
};

// What the slot does, in this order.
enum TAccountAction : uint32_t {
  aaNone = 0,
  // The handle belongs to a binding that is gone: forget it, do not delete.
  aaForgetHandle = 1u << 0,
  // Delete and recreate the library account, reload the record, set the
  // parameters (set up, no re-apply, status 0).
  aaSetUpAccount = 1u << 1,
  // Send the REGISTER (or, peer to peer, check the user name); on failure
  // the slot goes to masRegisterError.
  aaRegister = 1u << 2,
  // A disabled account drops its registering library account.
  aaDropAccount = 1u << 3,
  aaUnregister = 1u << 4,
  // Every call of the slot ends (registration failed or lost).
  aaDisconnectCalls = 1u << 5,
  // The voice-mail subscription step may run.
  aaSubscribe = 1u << 6,
  // The custom login dialog is needed: it is shown, and the slot waits.
  aaShowCustomLogin = 1u << 7,
  // The custom login has its values: the account is enabled and saved.
  aaEnableAccount = 1u << 8,
};

struct TAccountStep {
  TMyAccountState state = masUnregistered;
  uint32_t actions = aaNone;
  bool reapplyPending = false;
  bool setUp = false;
  int64_t retryAtMs = 0;
  int64_t unregisteringSinceMs = 0;
  bool changed = false;
  bool Has(TAccountAction a) const { return (actions & a) != 0; }
};

struct TAccountTimings {
  // \Accounts\ PreferredRegisterInterval, in ms: the wait after a failure.
  int64_t retryIntervalMs = 60000;
  // A lost network: the pause before the slot registers again.
  int64_t networkRetryMs = 5000;
  // The longest wait for an un-REGISTER to end.
  int64_t unregisterWaitMs = 2000;
};

// One poll of one slot. Pure: the same inputs give the same step.
TAccountStep StepAccount(const TAccountInputs& in, const TAccountTimings& timings = {});

// The longest an enabled, settled slot goes unpolled: the library may
// change its account's state without telling. It does so only when it
// cannot send a refresh, and then leaves the account unregistered for the
// 10 s until it tries again: a look at half that pause always sees it,
// while an idle program wakes for it only now and then.
inline constexpr int64_t kAccountLookMs = 5000;

// When a poll of the slot next does something, on the inputs it would read
// now (subscribeAtMs: when the voice-mail subscription is due): at once
// while the step acts or the slot waits on the library or its calls, else
// its next retry or renewal; kNoWork while only a notification or a command
// can change it (an enabled slot is still looked at, kAccountLookMs apart).
// Pure, like StepAccount.
int64_t NextAccountWorkMs(const TAccountInputs& in, const TAccountTimings& timings, int64_t subscribeAtMs);

// Where the manager gets what lies outside it. Only settings and clock are
// required; an empty function stands for "no such part yet".
struct TAccountContext {
  foundation::TSettingsModel& settings;
  const qx::Clock& clock;
  std::function<TMySipEngine*()> sip;
  std::function<bool()> networkRestartActive;
  std::function<int(int slot)> callsOfSlot;
  std::function<void(int slot)> disconnectCallsOfSlot;
  // Restarts the program (a provider's reboot request).
  std::function<void()> restartPhone;

  // The custom login dialog; none (or an empty hook) where there is no
  // user interface.
  std::function<TCustomLoginDialog*()> customLoginDialog;
  // The provisioning fetch for the custom login's values (name=value lines,
  // not Base64), when \Accounts\CustomLogin\ UseAutoProvFetchURL is on.
  std::function<void(const std::vector<std::string>& values)> patchAccountUseWeb;
  // Cancel in the custom login when TerminateOnCancel is on: the program
  // ends.
  std::function<void()> requestAppTerminate;
  // The provider's message after the custom login's slot registered: the
  // XML description fetched from AfterLoginCustomMessageInfoURL.
  std::function<void(const std::string& xml)> customMessage;
  // A slot has new work from outside the polls (its settings, the custom
  // login's answer): the engine's sleeping run timer polls soon.
  std::function<void()> wake;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("wake", bool(wake));
    f("sip", bool(sip));
    f("networkRestartActive", bool(networkRestartActive));
    f("callsOfSlot", bool(callsOfSlot));
    f("disconnectCallsOfSlot", bool(disconnectCallsOfSlot));
    f("restartPhone", bool(restartPhone));
    f("customLoginDialog", bool(customLoginDialog));
    f("patchAccountUseWeb", bool(patchAccountUseWeb));
    f("requestAppTerminate", bool(requestAppTerminate));
    f("customMessage", bool(customMessage));
  }
};

class TAccountManager;

class TUserAccount {
 public:
  // What answering a call allocates on the program's thread (its media
  // session's streams), made ready as an account registers.
  static constexpr size_t kAnswerHeapBytes = 48 * 1024;
  TUserAccount(TAccountManager& manager, int slot);
  ~TUserAccount();
  TUserAccount(const TUserAccount&) = delete;
  TUserAccount& operator=(const TUserAccount&) = delete;

  int GetSlot() const { return m_slot; }
  TMyAccountState GetState() const { return m_state; }
  void* Handle() const { return m_handle; }
  int GetLastStatusCode() const { return m_lastStatusCode; }
  // Set when the registrar refused the credentials (401 or 403).
  bool IsLoginFailed() const { return m_loginFailed; }
  bool IsReapplyPending() const { return m_reapplyPending; }
  const TAccountSettings& Settings() const { return m_settings; }
  std::string GetDisplayTitle() const;
  // The slot as windows show it.
  TAccountInfo Info() const;
  TVoiceMailBox& VoiceMail() { return m_voiceMail; }
  const TVoiceMailBox& VoiceMail() const { return m_voiceMail; }

  void Poll();
  // See NextAccountWorkMs; the look: enabled and not cancelled.
  int64_t NextWorkMs();
  bool Looked() const { return m_settings.enabled && !m_cancelled; }
  void SetState(TMyAccountState state);
  // Set while the custom login dialog shows: it is closed by the program,
  // since the values it asks for are about to change.
  void SetReapplyPending(bool on);
  void SetEnabled(bool on);
  // The option values of record become the live ones; DTMF is applied.
  void TakeOptions(const TAccountSettings& record);
  // Keeps the slot offline (shutdown, a cancelled custom login). For the
  // custom login's slot, the values not to be remembered are emptied and
  // saved.
  void SetLoginCancelled(bool on);
  bool IsLoginCancelled() const { return m_cancelled; }
  // The custom login dialog shows for this slot.
  bool CustomLoginShowing() const { return m_loginShowing; }
  // A REGISTER failed: code -1 when no response came.
  void RegisterFailed(int statusCode);
  // A slot waiting to register again (after an error, a time-out or a lost
  // network) tries on its next poll.
  void RetryNow();
  void ResetSipAccount();
  void SetAccountParams();
  void ApplyDTMFMode();
  // A NOTIFY for this account; header and body as received.
  void ProcessNotifyMessage(const std::string& header, const std::string& body);

 private:
  TMySipEngine* Sip() const;
  bool Register();
  TAccountInputs Inputs();
  void Subscribe();
  // Logs the new state and tells the listeners.
  void StateChanged();
  // Once registered by SRV: the registrar the library found, for the log
  // and as one of the provider's hosts.
  void TakeRegistrarInUse(TMySipEngine& sip);
  bool IsCustomLoginSlot() const;
  void ShowCustomLogin();
  void CustomLoginAnswered(TCustomLoginResult result, const TCustomLoginValues& values);
  TCustomLoginDialog* LoginDialog() const;

  TAccountManager& m_manager;
  const int m_slot;
  TAccountSettings m_settings;
  // Where the account registers, as its settings were when handed to the
  // library.
  TAccountTarget m_target;
  std::string m_registrarHost;  // found by SRV; empty: the target's host
  TMyAccountState m_state = masUnregistered;
  void* m_handle = nullptr;
  int m_lastStatusCode = 0;
  bool m_loginFailed = false;
  bool m_cancelled = false;
  bool m_reapplyPending = false;
  bool m_setUp = false;
  int64_t m_retryAtMs = 0;
  int64_t m_unregisteringSinceMs = 0;
  TVoiceMailBox m_voiceMail;
  bool m_loginShowing = false;
  bool m_noDialogLogged = false;
  // The dialog's answer is dropped once the account is gone.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class TAccountManager final : public TEngineAccounts {
 public:
  explicit TAccountManager(TAccountContext context);
  ~TAccountManager() override;

  // TEngineAccounts
  int64_t NextWorkMs(int64_t nowMs) const override;
  int64_t NextLookMs(int64_t lastLookMs) const override;
  uint64_t StateChanges() const override { return m_stateChanges; }
  void NoteStateChange() { ++m_stateChanges; }
  void PollAccounts() override;
  void ShutDown() override;
  bool AllUnregistered() const override;

  TUserAccount* GetAccount(int slot) const;
  // The slot's live settings, only for slots below \System\ MaxProxies.
  const TAccountSettings* GetAccountSettings(int slot) const;
  int FindSlotByHandle(void* account) const;
  bool IsAnyAccountActive() const { return !AllUnregistered(); }
  void ReapplyAccount(int slot) override;
  std::string NetworkPeer() const override;
  void RetryNow() override;
  // Fetches the provider's after-login message and hands it to the
  // customMessage hook; an empty address does nothing.
  void FetchCustomMessage(const std::string& url);
  // The status code is on that slot's \Special SkipSipMessages list.
  bool IsSkippedStatus(void* account, int statusCode) const;
  bool ShuttingDown() const { return m_shuttingDown; }
  // The slots that are polled (those below MaxProxies).
  int UsableSlots() const;

  // The notifications that concern accounts: registration errors,
  // subscription answers, NOTIFYs. Others are ignored.
  void HandleSipEvent(const TSipEvent& event);

  TAccountContext& Context() { return m_context; }
  TAccountTimings Timings() const;
  // The time the manager last sent a REGISTER.
  int64_t LastRegisterMs() const { return m_lastRegisterMs; }
  void NoteRegister(int64_t nowMs) { m_lastRegisterMs = nowMs; }
  // A reboot request may restart the program at most this often.
  static constexpr int64_t kRebootMinIntervalMs = 10 * 60000;
  // Whether a reboot request from a NOTIFY goes through now; remembers it.
  bool AllowReboot(int64_t nowMs);

 private:
  TAccountContext m_context;
  uint64_t m_stateChanges = 0;
  std::array<std::vector<std::string>, kAccountSlots> m_skipLists;
  std::array<std::unique_ptr<TUserAccount>, kAccountSlots> m_accounts;
  bool m_shuttingDown = false;
  int64_t m_lastRegisterMs = 0;
  int64_t m_lastRebootMs = -1;
  std::unique_ptr<foundation::TAutoProvConfigFetcher> m_customMessage;
};

}  // namespace quorix::engine
