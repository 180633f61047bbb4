#pragma once
// A scripted stand-in for the three libraries, for the engine's tests. It is
// a TLibraryLoader whose symbols are plain C functions of this fake: every
// one of the program's 95 bound functions exists, keeps a small model of
// accounts and transactions, and writes each call into a journal
// ("sipAcceptCall(0xc001)") that tests assert on. Notifications are posted
// exactly as the SIP stack posts them: to the window and message given to
// sipSetNotificationMessage, through the platform's message windows.
//
// Only one fake exists at a time (its C functions find it through a global).
// The fake is thread-safe; the callbacks it fires run on the firing thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvek/halvek.h"
#include "quorix/engine/sip_engine.h"
#include "tesmar/tesmar.h"

namespace qx {
class Clock;
}

namespace quorix::engine::test {

class TFakeSipLibrary final : public TLibraryLoader {
 public:
  TFakeSipLibrary();
  ~TFakeSipLibrary() override;
  TFakeSipLibrary(const TFakeSipLibrary&) = delete;
  TFakeSipLibrary& operator=(const TFakeSipLibrary&) = delete;

  // ---- TLibraryLoader (journaled as "Load(libhalvek.so)", "Free(...)") ----
  bool Load(const std::string& file, std::string* error) override;
  void* Symbol(const std::string& file, const char* name) override;
  void Free(const std::string& file) override;

  // ---- What loads ----
  // The file does not load ("libsondel.so").
  void OmitLibrary(const std::string& file);
  // The export is missing from its library ("sipSendSessionPing").
  void OmitExport(const std::string& name);
  bool IsLoaded(const std::string& file) const;

  // ---- Journal ----
  std::vector<std::string> Journal() const;
  void ClearJournal();
  // Entries of the function name (the text before its parenthesis).
  std::vector<std::string> CallsOf(const std::string& name) const;
  // Entries equal to entry.
  size_t Count(const std::string& entry) const;

  // ---- Time: delays below run on this clock (the system clock unless set) ----
  void SetClock(qx::Clock& clock);

  // ---- Accounts ----
  std::vector<void*> Accounts() const;
  // SIP_ACCOUNT_STATE_INVALID for an unknown (or deleted) account.
  SIPAccountState AccountState(void* account) const;
  void SetAccountState(void* account, SIPAccountState state);
  // The stored value of parameter id; "" when none or unknown.
  std::string AccountParam(void* account, uint32_t id) const;
  // sipUnregisterAccount: delayMs 0 unregisters at once, above 0 after that
  // long on the clock, below 0 never; refused makes it return false.
  void ScriptUnregister(int64_t delayMs, bool refused = false);
  // sipShutdown waits this long on the clock before it deletes everything.
  void ScriptShutdownDelay(int64_t delayMs);
  // sipRegisterAccount returns null (and the account stays as it was).
  void ScriptRegisterRefused(bool refused);
  // What a registration ends in: REGISTERED (state registered, 200) or
  // REGISTER_ERROR (state unregistered, 403), posted at once for the new
  // transaction; nullopt (the default) leaves the account registering and
  // posts nothing.
  void ScriptRegisterOutcome(std::optional<SIPNotifyState> outcome);

  // The SRV record of every domain: with a host, it names it and port. An
  // account registering by SRV (sipSetAccountRegistrarBySrv) registers
  // there, as sipGetAccountRegistrarInUse then says, and
  // sipResolveRegistrarAddrAndPort puts them in parameters 0 and 1 (0 is
  // returned); without, no record is found (13, the parameters stay, and
  // the account's own registrar is in use).
  void ScriptServiceRecord(std::optional<std::pair<std::string, uint16_t>> target);

  // sipCreateCall returns null (the INVITE cannot be sent).
  void ScriptCreateCallRefused(bool refused);
  // sipHangupCall and sipRejectCall of a known call post DISCONNECTED for
  // it, as the SIP stack does (off by default).
  void ScriptEndNotifies(bool on);
  // What sipGetStunResult answers (empty until set).
  void ScriptStunResult(const std::string& text);

  // ---- Transactions ----
  // A call arriving for the account: its handle (no notification is sent).
  void* AddIncomingCall(void* account, const std::string& remoteTarget);
  // Another transaction of the account (a subscription, a MESSAGE...).
  void* AddTransaction(void* account);
  bool IsTransaction(void* transaction) const;
  uintptr_t TransactionUserData(void* transaction) const;
  // Texts the getters report; an empty header reads as null.
  void SetStatus(void* transaction, int32_t code, const std::string& message, const std::string& header);
  void SetRemoteTarget(void* transaction, const std::string& text);
  void SetAccessUrl(void* transaction, const std::string& url);
  void SetInfoBody(void* transaction, const std::string& body);
  void SetCallMedia(void* transaction, bool audio, bool video, int32_t kvCodecId);
  void QueueNotify(void* transaction, const std::string& header, const std::string& body);
  void QueueUserMessage(void* transaction, const std::string& header, const std::string& body);
  // Queued NOTIFY / MESSAGE entries still in the library.
  size_t QueuedNotifies(void* transaction) const;
  size_t QueuedUserMessages(void* transaction) const;
  // A datagram on the application port, sent from that address.
  void QueueDatagram(const std::string& data, const std::string& from = "127.0.0.1");
  // Forgets the transaction, as the library does when a call has ended.
  void EndTransaction(void* transaction);

  // ---- Notifications ----
  uintptr_t NotificationWindow() const;
  uint32_t NotificationMessage() const;
  // Posts (message, state, handle) to the registered window; false when
  // none is registered or the post fails.
  bool Notify(SIPNotifyState state, void* handle);
  bool NotifyRaw(uintptr_t wParam, intptr_t lParam);

  // ---- Callbacks, fired as the libraries' threads fire them ----
  // Each fires the last non-null function handed over for the call, also
  // after it was switched off: a call that was already on its way. False
  // when none was ever handed over.
  bool FirePlaybackDone(void* call);
  bool FireLineRecord(void* call, const std::vector<uint8_t>& data);
  bool FireVideoRecord(void* call, const TesmarBitmapInfo& format, const std::vector<uint8_t>& bits);
  bool FireAudioLevels(int32_t input, int32_t output);
  bool FireAudioRecord(const std::vector<uint8_t>& data);
  // Whether the library currently holds a function for the call.
  bool HasLineRecordCallback(void* call) const;
  bool HasVideoRecordCallback(void* call) const;
  bool HasAudioLevelsCallback() const;
  bool HasAudioRecordCallback() const;
  // What sipGetAudioLevels reports.
  void SetAudioLevels(int32_t input, int32_t output);

  struct State;

 private:
  std::unique_ptr<State> m_state;
};

}  // namespace quorix::engine::test
