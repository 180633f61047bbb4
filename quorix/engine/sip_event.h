#pragma once
// One notification of the SIP stack, typed, with everything its handler
// needs read from the library at once on the engine's thread: the handler
// works on this snapshot and never goes back to the library's static
// buffers, which the next call overwrites.
#include <cstdint>
#include <string>
#include <vector>

namespace quorix::engine {

// The library's SIPNotifyState values (halvek/halvek.h).
enum class TSipNotifyState : uint8_t {
  Unknown = 0,
  Registered = 1,
  Unregistered = 2,
  RegisterError = 3,
  IncomingCall = 4,
  OutgoingCall = 5,
  OutgoingCallRinging = 6,
  OutgoingCallBusy = 7,
  Connected = 8,
  Disconnected = 9,
  UserUnknown = 10,
  UserUnavailable = 11,
  InvalidNumber = 12,
  UserOnline = 13,
  UserOffline = 14,
  Notification = 15,
  CallOnHold = 16,
  CallUnHold = 17,
  CallTransferAccepted = 18,
  CallTransferRejected = 19,
  CallTransferActive = 20,
  CallTransferTerminated = 21,
  AccessUrlReceived = 22,
  Info = 23,
  SubscribeOk = 24,
  SubscribeFailed = 25,
  RemoteCallOnHold = 26,
  RemoteCallUnHold = 27,
  NetworkError = 28,
  UserMessage = 29,
  AppUdpDataAvailable = 30,
};

// "SIP_NOTIFY_STATE_CONNECTED" and so on, for the log; "" for a value the
// library does not define.
const char* SipNotifyStateName(TSipNotifyState state);

// One queued NOTIFY or MESSAGE: its header text and its body.
struct TSipMessage {
  std::string header;
  std::string body;
  bool operator==(const TSipMessage&) const = default;
};

struct TSipEvent {
  // The low byte of the message's wParam (the library's state number).
  TSipNotifyState state = TSipNotifyState::Unknown;
  // lParam as posted: the transaction (call, registration, subscription);
  // null for a network error; the application port's user value for
  // application data.
  void* handle = nullptr;
  // The account that owns the transaction; null when the library knows
  // none (also for network errors and application data).
  void* account = nullptr;
  // The transaction's user data read as a signed line number (negative for
  // a call's companion video call); 0 when none was stored.
  int32_t line = 0;
  // The last response of the transaction: code (-1 when none) and reason.
  int statusCode = -1;
  std::string statusMessage;
  // The last response's header text, read when statusCode is 300 or more.
  std::string statusHeader;
  // IncomingCall: the caller as "Name (address)" or the address.
  std::string remoteTarget;
  // AccessUrlReceived: the received access URL.
  std::string accessUrl;
  // Info: the address of the INFO body's <sipUri value="..."> element after
  // the configured search-and-replace; empty without one.
  std::string infoAddress;
  // Notification / UserMessage: every message queued for the transaction,
  // oldest first, taken off the library's queues (for UserMessage the
  // MESSAGE queue, then the NOTIFY queue, where the SIP stack keeps a
  // received MESSAGE). Empty when an earlier notification took them.
  std::vector<TSipMessage> messages;
  // AppUdpDataAvailable: every received datagram, oldest first.
  std::vector<std::string> datagrams;
  // Who sent each of them (dotted address; empty when unknown).
  std::vector<std::string> datagramSenders;
};

}  // namespace quorix::engine
