#pragma once
// Public C interface of libhalvek.so, the SIP stack library.
//
// The library reports what happens to accounts, calls and subscriptions as
// numbered notifications posted to one application message window (see
// platform/message_window.h): wParam is a SIPNotifyState value and lParam
// the handle of the transaction concerned. Handles are opaque pointers.
#include <stdbool.h>
#include <stdint.h>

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

// ---- Set-up ----
// Notifications go to this message window (a platform message-window
// handle) with this message number; 0 for either stops them.
HALVEK_API void sipSetNotificationMessage(uintptr_t window, uint32_t message);
// Up to 255 characters; empty: "Quorix/<version>".
HALVEK_API void sipSetUserAgent(const char* userAgent);
// A new Call-ID: four groups of four hexadecimal digits joined by hyphens.
// The text stays valid until the calling thread calls again.
HALVEK_API const char* sipGenerateCallID(void);

#ifdef __cplusplus
}
#endif
