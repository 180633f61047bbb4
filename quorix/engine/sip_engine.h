#pragma once
// The main program's one gateway to the three libraries: it loads them,
// binds the functions the program needs by their exported names, and wraps
// each one so that a missing function is harmless (false, 0, null or an
// empty text). Everything here runs on the engine's thread; notifications
// and library callbacks reach that thread through the event pump.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvek/halvek.h"
#include "sondel/sondel.h"
#include "quorix/engine/sip_event.h"
#include "tesmar/tesmar.h"

namespace quorix::engine {

// Where the libraries come from. The program's loader opens the files
// beside the program; tests put a scripted fake library in its place.
class TLibraryLoader {
 public:
  virtual ~TLibraryLoader() = default;
  // Opens the library file (e.g. "libhalvek.so"); false with the reason.
  virtual bool Load(const std::string& file, std::string* error) = 0;
  // The export's address in that opened file; null when it has none.
  virtual void* Symbol(const std::string& file, const char* name) = 0;
  // Drops the file (nothing when it is not open).
  virtual void Free(const std::string& file) = 0;
};

// The loader for the files in dir, or beside the running program when dir
// is empty.
std::unique_ptr<TLibraryLoader> MakeFolderLoader(const std::string& dir = std::string());

// The library's account parameters by their ids.
enum class TAccountParam : uint8_t {
  RegistrarAddress = 0,
  RegistrarPort = 1,
  ProxyAddress = 2,
  ProxyPort = 3,
  UserName = 4,
  Password = 5,
  Realm = 6,
  Alias = 7,
  AuthUser = 8,
  AudioRanking = 11,
  VideoRanking = 12,
  DeregisterAll = 13,
  Canonical = 14,
  UseExternal = 15,
  PreferredInterval = 16,
  KeepAliveInterval = 17,
  // Read only: a SIP_ACCOUNT_STATE_* value.
  State = 18,
  UserData = 19,
  RegisterTimeout = 20,
};

// A new library account: where it registers and as whom.
struct TNewAccount {
  std::string registrar;
  std::string port;
  std::string user;
  std::string password;
  std::string realm;
  std::string alias;
  std::string authUser;
  void* userData = nullptr;
  std::string audioRanking;
  std::string videoRanking;
};

class TMySipEngine {
 public:
  // Binds the libraries through loader (not owned, must outlive this) and,
  // when bound, starts the notifications; every notification is read into
  // a TSipEvent and handed to onEvent on the engine's thread. onEvent must
  // not destroy this object (defer that to a later turn of the loop).
  TMySipEngine(TLibraryLoader& loader, std::function<void(const TSipEvent&)> onEvent);
  // Notifications off, levels callback off, sipShutdown, libraries freed;
  // every callback registered through this object is forgotten first.
  ~TMySipEngine();
  TMySipEngine(const TMySipEngine&) = delete;
  TMySipEngine& operator=(const TMySipEngine&) = delete;

  bool IsBound() const;

  // The search-and-replace applied to the address GetInfoMessage finds
  // (\ProjectSpecial\ SipInfoMsgSearchStr and SipInfoMsgReplaceStr); it
  // applies only when both are non-empty. The search ignores case.
  void SetInfoMessageReplace(const std::string& search, const std::string& replace);

  // Accounts and subscriptions.
  void* CreateAccount(const TNewAccount& account);
  bool DeleteAccount(void* account);
  void* RegisterAccount(void* account);
  bool UnregisterAccount(void* account);
  bool IsValidAccountHandle(void* account);
  void* GetAccountHandle(void* transaction);
  std::string GetAccountParam(void* account, TAccountParam id);
  int GetAccountParamInt(void* account, TAccountParam id);
  // The account's state as a number, without its text: read on every
  // arming of the run timer.
  SIPAccountState GetAccountState(void* account);
  bool SetAccountParam(void* account, TAccountParam id, const std::string& text);
  bool SetAccountParamBool(void* account, TAccountParam id, bool value);
  bool SetAccountParamInt(void* account, TAccountParam id, int value);
  bool SetAccountDTMFHandling(void* account, bool automatic, bool outOfBand, bool inBand, bool fourth);
  // Waits for the name server (seconds when it is silent): never on the
  // program's thread. Accounts find their registrar by SRV with
  // SetAccountRegistrarBySrv, on the library's lookup thread.
  uint32_t ResolveRegistrarAddrAndPort(void* account);
  bool SetAccountRegistrarBySrv(void* account, bool bySrv);
  // "host:port" the account's REGISTERs go to; empty while not known.
  std::string AccountRegistrarInUse(void* account);
  bool Subscribe(void* account, int expires, const std::string& event, const std::string& target,
                 const std::string& accept, const std::string& supported, const std::string& further);

  // Calls (transaction handles).
  void* CreateCall(void* account, const std::string& target, bool audio, bool video, bool anonymous);
  bool AcceptCall(void* call);
  // Refuse answers the caller with a final refusal; Ignore sends nothing
  // (the caller hears ringing until it gives up) and gives true.
  enum class TReject : uint8_t { Refuse, Ignore };
  bool RejectCall(void* call, TReject how);
  bool HangupCall(void* call);
  bool HoldCall(void* call);
  bool UnholdCall(void* call);
  bool TransferCall(void* call, const std::string& target);
  bool TransferCallEx(void* call, void* consultation);
  bool SendDTMF(void* call, char digit);
  bool SendSessionPing(void* call);
  bool DetachAudioLine(void* call, bool detach);
  // done runs on the engine's thread once the playback has run its count
  // (once; an empty done asks for no report).
  bool SetAudioPlaybackBuffer(void* call, const uint8_t* sound, uint32_t length, int micPercent,
                              int speakerPercent, int repeat, std::function<void()> done);
  // The callbacks run on the media library's thread (they must be quick and
  // thread-safe); an empty function switches the hook off. A switched-off or
  // replaced function is not called again, but a call that had already
  // started may still be running on that thread: what it captures must stay
  // valid for it (own it through a shared_ptr).
  bool SetLineRecordCallback(void* call, std::function<void(const uint8_t* data, uint32_t length)> record);
  bool SetVideoRecordCallback(
      void* call, std::function<void(const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length)> picture);
  bool SetVideoStreamData(void* call, const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length);
  bool ResetVideoStreamEncoder(void* call);
  // Forgets the call's playback, line-record and video-record callbacks
  // (for a call that has ended); the library is not asked.
  void ForgetCallCallbacks(void* call);
  bool IsValidHandle(void* transaction);
  bool IsAudioCall(void* call);
  bool IsVideoCall(void* call);
  // -99 when not bound.
  int GetKVCodecID(void* call);
  bool SetTransactionUserData(void* transaction, int32_t value);
  // The stored value as a signed line number; 0 when unknown or not bound.
  int32_t GetTransactionUserData(void* transaction);
  std::string GetRemoteTarget(void* transaction);
  // -1 from the library when no response came; 0 when not bound.
  int GetLastStatusCode(void* transaction);
  std::string GetLastStatusMessage(void* transaction);
  std::string GetLastStatusMessageHeader(void* transaction);
  std::string GetTransactionAccessURL(void* transaction);
  // The address in the INFO body's <sipUri value="..."> element, with the
  // configured search-and-replace applied; empty without the element.
  std::string GetInfoMessage(void* transaction);
  // The oldest queued NOTIFY / MESSAGE, read and then removed; false and
  // both texts empty when nothing is queued.
  bool GetNotifyMessage(void* transaction, std::string* header, std::string* body);
  bool GetUserMessage(void* transaction, std::string* header, std::string* body);
  bool RemoveNotifyMessage(void* transaction);
  bool RemoveUserMessage(void* transaction);

  // Library settings and application datagrams.
  // Where the SIP stack posts its notifications (0 and 0: nowhere). The
  // binding points them at its own window when it is made.
  void SetNotificationMessage(uintptr_t window, uint32_t message);
  void SetUserAgent(const std::string& agent);
  bool SetStunServerAddress(const std::string& address);
  // What the last exchange with the STUN server gave, in words; empty
  // while none was made (sipGetStunResult).
  std::string StunResult();
  // Ports outside 1..65535 are refused without a library call and logged
  // as an error.
  bool SetLocalSIPPort(int port);
  bool SetLocalRTPPort(int audioPort, int videoPort);
  void Shutdown();
  bool SetApplicationPort(uint16_t port, uint32_t userValue);
  bool SendApplicationMessage(const std::string& host, uint16_t port, const std::string& data);
  // The next received datagram; empty when none.
  // The next datagram of the application port; with sender, who sent it
  // (its dotted address, empty when the library cannot tell).
  std::string ReadApplicationMessage(std::string* sender = nullptr);

  // Audio devices.
  // Also switches the microphone's DC and low-frequency filter on for the
  // times the echo canceller is off.
  bool AudioSetInputAudioDeviceID(uint32_t id);
  bool AudioSetOutputAudioDeviceID(uint32_t id);
  bool AudioSetSecondaryOutputAudioDeviceID(uint32_t id, bool on);
  bool AudioSetMinLookAhead(uint32_t packets);
  void SetAudioDeviceLevels(int inputPercent, int outputPercent);
  // Both 0 when not bound.
  void GetAudioLevels(int* input, int* output);
  // levels runs on the engine's thread, and only with levels other than the
  // ones the program was last told (by it or by GetAudioLevels). False when
  // the library cannot call back.
  bool SetAudioLevelsCallback(std::function<void(int input, int output)> levels, uint32_t intervalMs);
  void DisableAudioLevelsCallback();
  // How often the library called the levels callback so far (told or not):
  // it calls only while it records.
  uint64_t AudioLevelsCallbackCalls() const;
  bool SetAEC(uint32_t deviceId, bool on, int filter);
  void SetAECSuppression(int value);
  // record runs on the audio library's thread; empty switches it off (the
  // same rules as the line-record callback).
  void SetAudioRecordCallback(std::function<void(const uint8_t* data, uint32_t length)> record);

  // Media.
  bool InitBitmapInfo(int videoFormat, TesmarBitmapInfo* info);
  bool SetVideoEncoderSettings(uint32_t bitRate);
  // Which audio codecs work, as the codec probe (a process of its own)
  // found them; the media library then offers them without setting each
  // one up first. False when the library refuses the text.
  bool SetAudioCodecAvailability(const std::string& answer);

  // "1000 -1070 1060" -> "0 60 ": the program's codec numbers (1000 + KV
  // codec id) as KV ids, each followed by a blank; switched-off (negative),
  // malformed and below-1000 entries dropped.
  static std::string CodecRankingToKV(const std::string& ranking);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quorix::engine
