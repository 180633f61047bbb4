#pragma once
// Public C interface of libhalvek.so, the SIP stack library.
//
// The library reports what happens to accounts, calls and subscriptions as
// numbered notifications posted to one application message window (see
// platform/message_window.h): wParam is a SIPNotifyState value and lParam
// the handle of the transaction concerned. Handles are opaque pointers.
//
// Every function checks its handle against the library's live accounts and
// transactions first: an unknown or deleted handle gets the neutral answer
// given with the function and changes nothing. Texts returned stay valid
// until the same thread calls the same function again, unless a function
// says they point into a queued entry.
#include <stdbool.h>
#include <stdint.h>

#include "tesmar/tesmar.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HALVEK_API __attribute__((visibility("default")))

typedef enum SIPNotifyState {
  SIP_NOTIFY_STATE_UNKNOWN = 0,
  SIP_NOTIFY_STATE_REGISTERED = 1,
  SIP_NOTIFY_STATE_UNREGISTERED = 2,
  SIP_NOTIFY_STATE_REGISTER_ERROR = 3,
  SIP_NOTIFY_STATE_INCOMING_CALL = 4,
  SIP_NOTIFY_STATE_OUTGOING_CALL = 5,
  SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING = 6,
  SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY = 7,
  SIP_NOTIFY_STATE_CONNECTED = 8,
  SIP_NOTIFY_STATE_DISCONNECTED = 9,
  SIP_NOTIFY_STATE_USER_UNKNOWN = 10,
  SIP_NOTIFY_STATE_USER_UNAVAILABLE = 11,
  SIP_NOTIFY_STATE_INVALID_NUMBER = 12,
  SIP_NOTIFY_STATE_USER_ONLINE = 13,
  SIP_NOTIFY_STATE_USER_OFFLINE = 14,
  SIP_NOTIFY_STATE_NOTIFICATION = 15,
  SIP_NOTIFY_STATE_CALL_ON_HOLD = 16,
  SIP_NOTIFY_STATE_CALL_UN_HOLD = 17,
  SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED = 18,
  SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED = 19,
  SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE = 20,
  SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED = 21,
  SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED = 22,
  SIP_NOTIFY_STATE_INFO = 23,
  SIP_NOTIFY_STATE_SUBSCRIBE_OK = 24,
  SIP_NOTIFY_STATE_SUBSCRIBE_FAILED = 25,
  SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD = 26,
  SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD = 27,
  SIP_NOTIFY_STATE_NETWORK_ERROR = 28,
  SIP_NOTIFY_STATE_USER_MESSAGE = 29,
  SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE = 30
} SIPNotifyState;

typedef enum SIPTransactionState {
  SIP_TRANSACTIONSTATE_CREATED = 1,
  SIP_TRANSACTIONSTATE_TRYING = 2,
  SIP_TRANSACTIONSTATE_CALLING = 3,
  SIP_TRANSACTIONSTATE_PROCEEDING = 4,
  SIP_TRANSACTIONSTATE_COMPLETED = 5,
  SIP_TRANSACTIONSTATE_CONFIRMED = 6,
  SIP_TRANSACTIONSTATE_TERMINATED = 7
} SIPTransactionState;

typedef enum SIP_MESSAGE_TYPE {
  SIP_MESSAGE_UNKNOWN = 0,
  SIP_MESSAGE_REGISTER = 1,
  SIP_MESSAGE_INVITE = 2,
  SIP_MESSAGE_ACK = 3,
  SIP_MESSAGE_CANCEL = 4,
  SIP_MESSAGE_BYE = 5,
  SIP_MESSAGE_OPTIONS = 6,
  SIP_MESSAGE_SUBSCRIBE = 7,
  SIP_MESSAGE_NOTIFY = 8,
  SIP_MESSAGE_REFER = 9,
  SIP_MESSAGE_INFO = 10,
  SIP_MESSAGE_MESSAGE = 11,
  SIP_MESSAGE_STATUS = 12
} SIP_MESSAGE_TYPE;

typedef enum SIP_STATE {
  SIP_STATE_IDLE = 0,
  SIP_STATE_REGISTERING = 1,
  SIP_STATE_REGISTERING_WITH_AUTH = 2,
  SIP_STATE_REGISTERED = 3,
  SIP_STATE_UNREGISTERING = 4,
  SIP_STATE_UNREGISTERING_WITH_AUTH = 5,
  SIP_STATE_REGISTER_ERROR = 6,
  SIP_STATE_UNREGISTER_ERROR = 7,
  SIP_STATE_UNREGISTERED = 8,
  SIP_STATE_CALLING = 9,
  SIP_STATE_CONNECTING = 10,
  SIP_STATE_CONNECTING_WITH_AUTH = 11,
  SIP_STATE_RINGING = 12,
  SIP_STATE_CONNECTED = 13,
  SIP_STATE_CANCELLING = 14,
  SIP_STATE_CANCELLED = 15,
  SIP_STATE_DISCONNECTING = 16,
  SIP_STATE_DISCONNECTED = 17,
  SIP_STATE_CALLING_ERROR = 18
} SIP_STATE;

typedef enum SIPAccountState {
  SIP_ACCOUNT_STATE_INVALID = 0,
  SIP_ACCOUNT_STATE_CREATED = 1,
  SIP_ACCOUNT_STATE_REGISTERING = 2,
  SIP_ACCOUNT_STATE_REGISTERED = 3,
  SIP_ACCOUNT_STATE_UNREGISTERED = 4
} SIPAccountState;

// ---- Names of the enumerations (constant texts of the library). ----
HALVEK_API const char* mapSIPNotifyState(int32_t state);
HALVEK_API const char* mapSIPTransactionState(int32_t state);
HALVEK_API const char* mapSIPMessageType(int32_t type);
HALVEK_API const char* mapSIPState(int32_t state);
HALVEK_API const char* mapAccountState(int32_t state);

// ---- Frame ----
// A new Call-ID: four groups of four hexadecimal digits joined by hyphens.
HALVEK_API const char* sipGenerateCallID(void);

// ---- SIP socket ----
// The SIP socket's local port as decimal text; "" without the socket thread.
HALVEK_API const char* sipGetLocalSIPPort(void);
// Rebinds the SIP socket to the decimal port (a text that is no number: any
// free port) and runs STUN again. False for an empty text or without the
// socket thread; true otherwise, also when the bind failed.
HALVEK_API bool sipSetLocalSIPPort(const char* port);

// ---- Set-up and settings ----
// Notifications go to this message window (a platform message-window
// handle) with this message number; 0 for either stops them.
HALVEK_API void sipSetNotificationMessage(uintptr_t window, uint32_t message);
// Up to 255 characters; empty: "Quorix/<version>".
HALVEK_API void sipSetUserAgent(const char* userAgent);
// "host" or "host:port", also handed to the media library; empty clears
// the server. False when a non-empty text does not resolve; otherwise the
// external address is discovered again (blocks up to 3 s).
HALVEK_API bool sipSetStunServerAddress(const char* server);
// The last exchange with the STUN server in words, for the program's log:
// "<server> (<address:port>): external address <a.b.c.d:port>", or why
// there was none ("... gave no answer", "... cannot be resolved"); "" while
// no server is set or none was asked yet.
HALVEK_API const char* sipGetStunResult(void);
// Domain for a one-time STUN SRV lookup when no external address is known.
HALVEK_API bool sipSetStunFallbackDomain(const char* domain);
// Tunnel mode is on exactly when both texts are non-empty.
HALVEK_API bool sipSetTunnelServerAddrAndPort(const char* address, const char* port);
// When set, sipDeleteAccount hangs up the account's calls first.
HALVEK_API void sipSetAutoCallTermination(bool enable);
// Stores the flag and, when given, the path; off with a path deletes that file.
HALVEK_API void sipEnableProtocol(bool enable, const char* path);
// Video capture runs through the media library; these keep fixed answers.
HALVEK_API void sipVideoSetDimension(uint32_t width, uint32_t height, uint32_t rate);
HALVEK_API void sipVideoDeleteCaptureWindow(void);
HALVEK_API void sipVideoDisconnectCaptureDriver(void);
HALVEK_API bool sipVideoConnectCaptureDriver(uint32_t driver);
HALVEK_API bool sipVideoCreateCaptureWindow(uintptr_t window);
HALVEK_API bool sipVideoStartCapture(bool preview);
HALVEK_API bool sipVideoStopCapture(void);
// False when both ports are equal and odd; otherwise stores them (unused).
HALVEK_API bool sipVideoSetPorts(uint16_t localPort, uint16_t remotePort);
// Stores the flag (unused).
HALVEK_API void sipVideoEnableSessions(bool enable);

// ---- Accounts ----
// A new account in state CREATED; any text may be null or empty. The
// rankings are KV codec ids in decimal separated by blanks. Null when the
// account cannot be allocated.
HALVEK_API void* sipCreateAccount(const char* registrar, const char* registrarPort, const char* userName,
                                  const char* password, const char* realm, const char* alias,
                                  const char* authUser, uintptr_t userData, const char* audioRanking,
                                  const char* videoRanking);
// Starts a registration: the REGISTER transaction, or null (also for an
// unknown account).
HALVEK_API void* sipRegisterAccount(void* account);
// Sends a REGISTER with Expires 0; false when not sent or unknown.
HALVEK_API bool sipUnregisterAccount(void* account);
// The handle is invalid afterwards. A registered account is unregistered
// first and destroyed once the registrar has answered (at most 32 s later,
// or at sipShutdown). False for an unknown account.
HALVEK_API bool sipDeleteAccount(void* account);
// Ends every call, unregisters and deletes every account, stops the
// account thread. Blocks up to 2 s per busy account.
HALVEK_API void sipShutdown(void);
// Fills the account's registrar list from the SRV records of its realm:
// 0 when records were found, 13 when none (also for an unknown account or
// an empty realm), else the DNS response code.
HALVEK_API uint32_t sipResolveRegistrarAddrAndPort(void* account);
// When on, every sipRegisterAccount of the account finds its registrar by
// the SIP SRV records of its realm, on the library's lookup thread (the
// call returns at once): the servers named, in their order, the first
// with an address taken; without a usable record (none, an error, no
// answer), the account's registrar address and port. Off drops the list
// such a lookup made. False for an unknown account.
HALVEK_API bool sipSetAccountRegistrarBySrv(void* account, bool bySrv);
// Where the account's REGISTERs go, "host:port": the listed server in use,
// else its registrar once that has an address; null for an unknown account
// and before then.
HALVEK_API const char* sipGetAccountRegistrarInUse(void* account);
// Account parameter id 0-20 as text (flags "1"/"0", numbers decimal). Set:
// false for an unknown account, id 18 and unknown ids. Get: null for an
// unknown account or id, "" for an absent text.
HALVEK_API bool sipSetAccountParam(void* account, uint32_t id, const char* value);
HALVEK_API const char* sipGetAccountParam(void* account, uint32_t id);
// Each non-null text replaces its field (empty clears it). False for an
// unknown account.
HALVEK_API bool sipSetAccountCredentials(void* account, const char* userName, const char* password,
                                         const char* realm, const char* alias, const char* authUser);
// One credential each; null changes nothing and still gives true. False
// for an unknown account.
HALVEK_API bool sipSetUsername(void* account, const char* userName);
HALVEK_API bool sipSetPassword(void* account, const char* password);
HALVEK_API bool sipSetRealm(void* account, const char* realm);
HALVEK_API bool sipSetAlias(void* account, const char* alias);
// Stored only. False for an unknown account.
HALVEK_API bool sipSetCallID(void* account, const char* callId);
// False for an unknown account or an address that does not resolve.
HALVEK_API bool sipSetOutboundProxyAddrAndPort(void* account, const char* address, const char* port);
// Whether requests carry the STUN address. False for an unknown account;
// the out flag is then untouched.
HALVEK_API bool sipSetAccountUseExternalAddress(void* account, bool use);
HALVEK_API bool sipGetAccountUseExternalAddress(void* account, bool* use);
// How calls send DTMF: automatic, RFC 2833, in-band, session flag. False for
// an unknown account; the out flags are then untouched.
HALVEK_API bool sipSetAccountDTMFHandling(void* account, bool automatic, bool rfc2833, bool inband,
                                          bool session);
HALVEK_API bool sipGetAccountDTMFHandling(void* account, bool* automatic, bool* rfc2833, bool* inband,
                                          bool* session);
// REGISTER retry time in seconds. False for an unknown account.
HALVEK_API bool sipSetPreferredRegisterTimeout(void* account, uint32_t seconds);
// Register interval in seconds (stored plus 10); nothing for an unknown account.
HALVEK_API void sipSetPreferredRegisterInterval(void* account, uint32_t seconds);
// E.164 numbers in requests. Set: false, get: false for an unknown account.
HALVEK_API bool sipSetUseCanonicalPhoneNumbers(void* account, bool use);
HALVEK_API bool sipGetUseCanonicalPhoneNumbers(void* account);
// De-registration removes every contact. False for an unknown account.
HALVEK_API bool sipSetDeregisterAllContacts(void* account, bool all);
// The application's value for the account. False for an unknown account.
HALVEK_API bool sipSetAccountUserData(void* account, uintptr_t userData);
// The account's own texts; null when absent or for an unknown account.
HALVEK_API const char* sipGetAccountRegistrarAddress(void* account);
HALVEK_API const char* sipGetAccountRegistrarPort(void* account);
// SIP_ACCOUNT_STATE_INVALID for an unknown account.
HALVEK_API SIPAccountState sipGetAccountState(void* account);
HALVEK_API bool sipIsValidAccountHandle(void* account);
// Live accounts, in creation order; deleted ones waiting for sipShutdown
// are not counted.
HALVEK_API int32_t sipGetNumberOfAccounts(void);
// Null for an index below 0 or not below the count.
HALVEK_API void* sipGetAccountHandleByIndex(int32_t index);
// The account's user data; 0 for an unknown account or index.
HALVEK_API uintptr_t sipGetAccountUserDataByHandle(void* account);
HALVEK_API uintptr_t sipGetAccountUserDataByIndex(int32_t index);
// The account owning a live transaction, or null.
HALVEK_API void* sipGetAccountHandle(void* transaction);

// ---- Calls ----
// Sends an INVITE to the target: the call handle, or null for an unknown
// account or when the INVITE could not be prepared or sent.
HALVEK_API void* sipCreateCall(void* account, const char* target, bool audio, bool video, bool anonymous);
// Answer, decline or end a call. False for an unknown call.
HALVEK_API bool sipAcceptCall(void* call);
HALVEK_API bool sipRejectCall(void* call);
HALVEK_API bool sipHangupCall(void* call);
// True for every live call; the outcome arrives as notification 16 or 17.
// The hold sound (16-bit samples, may be null) is played to the held peer.
HALVEK_API bool sipHoldCall(void* call, const unsigned char* sound, uint32_t len);
HALVEK_API bool sipUnholdCall(void* call);
// Blind transfer by REFER. False for an unknown call. Reported on the call:
// TRANSFER_ACCEPTED (REFER taken), TRANSFER_ACTIVE (still trying), then
// TRANSFER_TERMINATED on success (our BYE then ends the call) or
// TRANSFER_REJECTED on failure (the call is kept as it is).
HALVEK_API bool sipTransferCall(void* call, const char* target);
// Attended transfer: REFER with Replaces of the other call. False when
// either handle is unknown.
HALVEK_API bool sipTransferCallEx(void* call, void* otherCall);
// 0-9, *, #, A-D (lower case taken as upper). False for other characters
// or an unknown call.
HALVEK_API bool sipSendDTMF(void* call, char digit);
// Plays 16-bit samples into the call (repeat 0: endless); done runs on the
// media thread when the playback ends. False for an unknown call.
HALVEK_API bool sipSetAudioPlaybackBuffer(void* call, const unsigned char* sound, uint32_t len,
                                          int32_t micPercent, int32_t speakerPercent, int32_t repeat,
                                          TesmarPlaybackDoneCallback done);
// A detached line neither hears nor is heard. False for an unknown call.
HALVEK_API bool sipDetachAudioLine(void* call, bool detach);
// Media hooks of the call's media session. False for an unknown call.
HALVEK_API bool sipSetLineRecordCallback(void* call, TesmarLineRecordCallback callback);
HALVEK_API bool sipSetVideoRecordCallback(void* call, TesmarVideoRecordCallback callback);
HALVEK_API bool sipSetVideoStreamData(void* call, TesmarBitmapInfo format, const unsigned char* bits,
                                      uint32_t len);
HALVEK_API bool sipResetVideoStreamEncoder(void* call);
HALVEK_API bool sipEnableCryptCallback(void* call, bool enable);
// Keep-alive on the media streams; false without media session or for an
// unknown call.
HALVEK_API bool sipSendSessionPing(void* call);
// The application's value for the transaction (its line number). Carried
// as 32 bits by the original interface; pointer-sized here so a pointer
// fits on 64-bit. False for an unknown transaction.
HALVEK_API bool sipSetTransactionUserData(void* transaction, uintptr_t userData);
// Calls of the account that have not yet disconnected; 0 for an unknown account.
HALVEK_API int32_t sipGetNumberOfCalls(void* account);
// The index-th such call; null past the end or for an unknown account.
HALVEK_API void* sipGetCallHandle(void* account, int32_t index);
HALVEK_API bool sipIsValidHandle(void* transaction);
// Call kind and media. False for an unknown call.
HALVEK_API bool sipIsIncomingCall(void* call);
HALVEK_API bool sipIsOutgoingCall(void* call);
HALVEK_API bool sipIsAudioCall(void* call);
HALVEK_API bool sipIsVideoCall(void* call);
// The negotiated audio codec's KV id; -1 for an unknown call.
HALVEK_API int32_t sipGetKVCodecID(void* call);
// The negotiated audio codec's description; "" for an unknown call.
HALVEK_API const char* sipGetKVCodecDesc(void* call);
// 0 until set and for an unknown transaction.
HALVEK_API uintptr_t sipGetTransactionUserData(void* transaction);
// Status code of the last response; -1 without one or for an unknown
// transaction.
HALVEK_API int32_t sipGetLastStatusCode(void* transaction);
// Status code and reason of the last response; null without one or for an
// unknown transaction.
HALVEK_API const char* sipGetLastStatusMessage(void* transaction);
// Start line and headers of the last response (up to 1499 characters);
// null without one or for an unknown transaction.
HALVEK_API const char* sipGetLastStatusMessageHeader(void* transaction);
// Body of the last response, else of the stored request; null when neither
// has one or for an unknown transaction.
HALVEK_API const char* sipGetMessageBody(void* transaction);
// The received Access-URL, "" when none; null for an unknown transaction.
HALVEK_API const char* sipGetTransactionAccessURL(void* transaction);
// The last INFO body, "" when none; null for an unknown transaction.
HALVEK_API const char* sipGetInfoMessage(void* transaction);
// "Name (address)" or the address alone; null without stored request or
// for an unknown transaction.
HALVEK_API const char* sipGetRemoteTarget(void* transaction);

// ---- Subscriptions, messages and events ----
// Each starts a transaction and returns at once; the outcome arrives as
// notifications. False for an unknown account.
HALVEK_API bool sipSubscribe(void* account, int32_t expires, const char* event, const char* target,
                             const char* accept, const char* supported, const char* body);
// Message waiting; false unsubscribes.
HALVEK_API bool sipSubscribeAccountForMWI(void* account, bool subscribe);
// Reuses the subscription to the same target; false for an empty target.
HALVEK_API bool sipSubscribeUserPresence(void* account, const char* target, bool subscribe, int32_t expires);
HALVEK_API bool sipSubscribeWatcherInfo(void* account, int32_t expires);
// flag has no effect; body is PIDF XML.
HALVEK_API bool sipPublishPresence(void* account, int32_t flag, const char* body);
// Sends a MESSAGE request with the text. Its final result is reported once
// as USER_MESSAGE with the message's own handle, which queues nothing: the
// status is sipGetLastStatusCode of it (2xx delivered; 408 when unanswered).
HALVEK_API bool sipSendUserMessage(void* account, const char* target, const char* text);
// The front queued NOTIFY/MESSAGE (or user message): texts valid until it is
// removed. Null out pointers are skipped. False for an empty queue or an
// unknown transaction; the out values are then untouched.
HALVEK_API bool sipGetNotifyMessage(void* transaction, const char** message, const char** body);
HALVEK_API bool sipRemoveNotifyMessage(void* transaction);
HALVEK_API bool sipGetUserMessage(void* transaction, const char** message, const char** body);
HALVEK_API bool sipRemoveUserMessage(void* transaction);

// ---- Application datagrams ----
// Binds the application socket (0 closes it); userValue is the lParam of
// notification 30. False when the port cannot be bound: the old socket and
// user value then stay as they were.
HALVEK_API bool sipSetApplicationPort(uint16_t port, uint32_t userValue);
// Queues one datagram; false for a host that does not resolve and until a
// datagram has been received since the port was set.
HALVEK_API bool sipSendApplicationMessage(const char* host, uint16_t port, const char* data, uint32_t len);
// The oldest received datagram, zero-terminated, and its length; "" and 0
// when none.
HALVEK_API const char* sipReadApplicationMessage(uint32_t* len);
// Who sent the datagram the last sipReadApplicationMessage returned, so the
// application can ignore strangers: the dotted IPv4 address into host
// (hostSize bytes with the zero; 16 always fit) and the port. host and port
// may be null. False, nothing written, when that read found no datagram or
// host is too small.
HALVEK_API bool sipGetApplicationMessageSender(char* host, uint32_t hostSize, uint16_t* port);

// ---- ENUM and DNS ----
typedef enum QUERYTYPE {
  QUERY_TYPE_A = 1,
  QUERY_TYPE_NS = 2,
  QUERY_TYPE_CNAME = 5,
  QUERY_TYPE_SOA = 6,
  QUERY_TYPE_PTR = 12,
  QUERY_TYPE_HINFO = 13,
  QUERY_TYPE_MX = 15,
  QUERY_TYPE_SRV = 33,
  QUERY_TYPE_NAPTR = 35
} QUERYTYPE;

// The record as "key=value;" text into output; server null or empty: the
// system's DNS server. False when the query fails or the text does not fit.
HALVEK_API bool sipGetDNSRecord(const char* server, const char* domain, QUERYTYPE type, char* output,
                                uint32_t outputSize);
// The SIP SRV records of the domain (UDP, TCP, TLS) joined.
HALVEK_API bool sipGetSRVRecord(const char* server, const char* domain, char* output, uint32_t outputSize);
// ENUM lookup: the published numbers, each followed by ";". Empty
// enumDomain/prefixes keep "e164.arpa" and "190;900;"; filter drops
// premium-rate numbers. False when nothing was found or it does not fit.
HALVEK_API bool sipLookupEnum(const char* number, const char* enumDomain, bool filter, const char* prefixes,
                              char* output, uint32_t outputSize);
// As sipLookupEnum without the E2U+sips service.
HALVEK_API bool sipLookupEnumSIPS(const char* number, const char* enumDomain, bool filter,
                                  const char* prefixes, char* output, uint32_t outputSize);

#ifdef __cplusplus
}
#endif
