// The exports of the library frame: enumeration names, the notification
// target, the user agent and Call-IDs.
#include <cstring>
#include <string>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"

namespace {

// Looks a value up by its position in the table. N is deduced from the array itself, so the bound
// follows the table when entries are added. Anything below 0 or from N up gives other instead of
// an out-of-range read: with the 8 transaction states, 7 gives the last name, while 8 and -1 give
// the fallback.
template <size_t N>
const char* nameOf(const char* const (&names)[N], int32_t value, const char* other) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : other;
}

}  // namespace

extern "C" {

const char* mapSIPNotifyState(int32_t state) {
  // The position in the table is the SIPNotifyState value, 0 to 30, so a new name must go at the
  // index of its enumerator; one inserted in the middle would shift every name after it.
  static const char* const kNames[] = {
      "SIP_NOTIFY_STATE_UNKNOWN", "SIP_NOTIFY_STATE_REGISTERED", "SIP_NOTIFY_STATE_UNREGISTERED",
      "SIP_NOTIFY_STATE_REGISTER_ERROR", "SIP_NOTIFY_STATE_INCOMING_CALL", "SIP_NOTIFY_STATE_OUTGOING_CALL",
      "SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING", "SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY", "SIP_NOTIFY_STATE_CONNECTED",
      "SIP_NOTIFY_STATE_DISCONNECTED", "SIP_NOTIFY_STATE_USER_UNKNOWN", "SIP_NOTIFY_STATE_USER_UNAVAILABLE",
      "SIP_NOTIFY_STATE_INVALID_NUMBER", "SIP_NOTIFY_STATE_USER_ONLINE", "SIP_NOTIFY_STATE_USER_OFFLINE",
      "SIP_NOTIFY_STATE_NOTIFICATION", "SIP_NOTIFY_STATE_CALL_ON_HOLD", "SIP_NOTIFY_STATE_CALL_UN_HOLD",
      "SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED", "SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED",
      "SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE", "SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED",
      "SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED", "SIP_NOTIFY_STATE_INFO", "SIP_NOTIFY_STATE_SUBSCRIBE_OK",
      "SIP_NOTIFY_STATE_SUBSCRIBE_FAILED", "SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD",
      "SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD", "SIP_NOTIFY_STATE_NETWORK_ERROR", "SIP_NOTIFY_STATE_USER_MESSAGE",
      "SIP_NOTIFY_STATE_APP_UDP_DATA_AVAILABLE"};
  return nameOf(kNames, state, "unmapped notification state");
}

const char* mapSIPTransactionState(int32_t state) {
  // SIPTransactionState starts at 1, so slot 0 is filled with the fallback text. That keeps
  // CREATED at index 1 and makes 0 read the same as a value past the end.
  static const char* const kNames[] = {
      "unmapped transaction state",   "SIP_TRANSACTIONSTATE_CREATED",   "SIP_TRANSACTIONSTATE_TRYING",
      "SIP_TRANSACTIONSTATE_CALLING", "SIP_TRANSACTIONSTATE_PROCEEDING", "SIP_TRANSACTIONSTATE_COMPLETED",
      "SIP_TRANSACTIONSTATE_CONFIRMED", "SIP_TRANSACTIONSTATE_TERMINATED"};
  return nameOf(kNames, state, "unmapped transaction state");
}

const char* mapSIPMessageType(int32_t type) {
  static const char* const kNames[] = {
      "SIP_MESSAGE_UNKNOWN", "SIP_MESSAGE_REGISTER", "SIP_MESSAGE_INVITE",    "SIP_MESSAGE_ACK",
      "SIP_MESSAGE_CANCEL",  "SIP_MESSAGE_BYE",      "SIP_MESSAGE_OPTIONS",   "SIP_MESSAGE_SUBSCRIBE",
      "SIP_MESSAGE_NOTIFY",  "SIP_MESSAGE_REFER",    "SIP_MESSAGE_INFO",      "SIP_MESSAGE_MESSAGE",
      "SIP_MESSAGE_STATUS"};
  // A value outside 0 to 12 stays distinguishable from type 0, which has its own name in the
  // table.
  return nameOf(kNames, type, "Unknown message type");
}

const char* mapSIPState(int32_t state) {
  // Indexed by SIP_STATE, 0 to 18 without gaps.
  static const char* const kNames[] = {
      "SIP_STATE_IDLE",          "SIP_STATE_REGISTERING",         "SIP_STATE_REGISTERING_WITH_AUTH",
      "SIP_STATE_REGISTERED",    "SIP_STATE_UNREGISTERING",       "SIP_STATE_UNREGISTERING_WITH_AUTH",
      "SIP_STATE_REGISTER_ERROR", "SIP_STATE_UNREGISTER_ERROR",   "SIP_STATE_UNREGISTERED",
      "SIP_STATE_CALLING",       "SIP_STATE_CONNECTING",          "SIP_STATE_CONNECTING_WITH_AUTH",
      "SIP_STATE_RINGING",       "SIP_STATE_CONNECTED",           "SIP_STATE_CANCELLING",
      "SIP_STATE_CANCELLED",     "SIP_STATE_DISCONNECTING",       "SIP_STATE_DISCONNECTED",
      "SIP_STATE_CALLING_ERROR"};
  return nameOf(kNames, state, "Unknown state");
}

const char* mapAccountState(int32_t state) {
  static const char* const kNames[] = {"SIP_ACCOUNT_STATE_INVALID", "SIP_ACCOUNT_STATE_CREATED",
                                       "SIP_ACCOUNT_STATE_REGISTERING", "SIP_ACCOUNT_STATE_REGISTERED",
                                       "SIP_ACCOUNT_STATE_UNREGISTERED"};
  return nameOf(kNames, state, "Unmapped account state.");
}

void sipSetNotificationMessage(uintptr_t window, uint32_t message) {
  // Window and message number are set inside one update, so the pair is not split over two calls.
  halvek::updateSettings([&](halvek::LibrarySettings& s) {
    s.notificationWindow = window;
    s.notificationMessage = message;
  });
}

// Null counts as empty. An exception must not reach a C caller, so a failure ends here without any
// sign to the caller.
void sipSetUserAgent(const char* userAgent) {
  try {
    halvek::setUserAgent(userAgent != nullptr ? userAgent : "");
  } catch (...) {
  }
}

const char* sipGenerateCallID(void) {
  // A plain per-thread array: a thread-local object with a destructor would
  // keep the library from unloading.
  thread_local char buffer[24];
  try {
    const std::string id = halvek::generateCallId();
    // The size plus 1 takes the terminating zero along. Four groups of four digits and three
    // hyphens make 19 characters, 20 bytes with the zero, within the 24 of buffer; a longer
    // Call-ID format needs a larger array.
    std::memcpy(buffer, id.c_str(), id.size() + 1);
  } catch (...) {
    // Clears the ID left by an earlier call on this thread, so a failure yields "" and not a
    // repeated Call-ID.
    buffer[0] = '\0';
  }
  return buffer;
}

}  // extern "C"
