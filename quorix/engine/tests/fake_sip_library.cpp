#include "quorix/engine/tests/fake_sip_library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>

#include "platform/clock.h"
#include "platform/message_window.h"
#include "quorix/engine/bound_functions.h"

namespace quorix::engine::test {

namespace {

struct TFakeMessage {
  std::string header, body;
};

struct TFakeAccount {
  std::map<uint32_t, std::string> params;
  SIPAccountState state = SIP_ACCOUNT_STATE_CREATED;
  int64_t unregisterDueMs = -1;  // a pending un-registration ends then
  bool bySrv = false;            // sipSetAccountRegistrarBySrv
};

struct TFakeTransaction {
  void* account = nullptr;
  uintptr_t userData = 0;
  std::string remoteTarget;
  int32_t statusCode = -1;
  std::string statusMessage, statusHeader, accessUrl, infoBody;
  std::deque<TFakeMessage> notifies, userMessages;
  bool audio = true, video = false;
  int32_t kvCodecId = 0;
  TesmarPlaybackDoneCallback playbackDone = nullptr, lastPlaybackDone = nullptr;
  TesmarLineRecordCallback lineRecord = nullptr, lastLineRecord = nullptr;
  TesmarVideoRecordCallback videoRecord = nullptr, lastVideoRecord = nullptr;
};

}  // namespace

struct TFakeSipLibrary::State {
  mutable std::mutex mutex;
  std::vector<std::string> journal;
  std::set<std::string> omittedFiles, omittedExports, loaded;
  qx::Clock* clock = &qx::systemClock();

  std::map<void*, TFakeAccount> accounts;
  std::map<void*, TFakeTransaction> transactions;
  uintptr_t nextAccount = 0xa001, nextTransaction = 0xc001;
  int64_t unregisterDelayMs = 0;
  bool unregisterRefused = false, registerRefused = false, createCallRefused = false, endNotifies = false;
  std::string stunResult;
  std::optional<SIPNotifyState> registerOutcome;
  std::optional<std::pair<std::string, uint16_t>> serviceRecord;
  int64_t shutdownDelayMs = 0;

  uintptr_t window = 0;
  uint32_t message = 0;
  std::deque<std::string> datagrams;
  std::deque<std::string> datagramSenders;
  std::string lastDatagramSender;
  uint16_t applicationPort = 0;
  uint32_t applicationUser = 0;

  SondelAudioLevelsCallback levels = nullptr, lastLevels = nullptr;
  uintptr_t levelsUser = 0, lastLevelsUser = 0;
  SondelAudioRecordCallback record = nullptr, lastRecord = nullptr;
  int32_t inputLevel = 0, outputLevel = 0;

  // Texts handed out stay valid until the same function is called again.
  std::map<std::string, std::string> returned;

  const char* Return(const char* function, std::string text) {
    std::string& slot = returned[function];
    slot = std::move(text);
    return slot.c_str();
  }
  TFakeAccount* Account(void* handle) {
    const auto it = accounts.find(handle);
    return it == accounts.end() ? nullptr : &it->second;
  }
  TFakeTransaction* Transaction(void* handle) {
    const auto it = transactions.find(handle);
    return it == transactions.end() ? nullptr : &it->second;
  }
  // A pending un-registration that has come due.
  void Settle(TFakeAccount& account) {
    if (account.unregisterDueMs >= 0 && clock->nowMs() >= account.unregisterDueMs) {
      account.state = SIP_ACCOUNT_STATE_UNREGISTERED;
      account.unregisterDueMs = -1;
    }
  }
  void* NewTransaction(void* account) {
    void* handle = reinterpret_cast<void*>(nextTransaction++);
    transactions[handle].account = account;
    return handle;
  }
};

namespace {

TFakeSipLibrary::State* g_current = nullptr;

// ---- Journal texts of the arguments ----

std::string Hex(uintptr_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(value));
  return buf;
}

template <class T>
std::string Arg(T value) {
  if constexpr (std::is_same_v<T, const char*>) {
    return value == nullptr ? "null" : "\"" + std::string(value) + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string("'") + value + "'";
  } else if constexpr (std::is_same_v<T, void*>) {
    return value == nullptr ? "null" : Hex(reinterpret_cast<uintptr_t>(value));
  } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    return value == nullptr ? "null" : "fn";
  } else if constexpr (std::is_pointer_v<T>) {
    return value == nullptr ? "null" : "ptr";
  } else if constexpr (std::is_same_v<T, TesmarBitmapInfo>) {
    return "bitmap " + std::to_string(value.biWidth) + "x" + std::to_string(value.biHeight);
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(value));
  } else {
    return std::to_string(value);
  }
}

template <class... A>
void Record(TFakeSipLibrary::State& s, const char* name, A... args) {
  std::string entry = std::string(name) + "(";
  bool first = true;
  ((entry += (first ? "" : ", ") + Arg(args), first = false), ...);
  entry += ")";
  s.journal.push_back(std::move(entry));
}

// The fake's state under its lock for one library call, journaled.
struct TCall {
  template <class... A>
  TCall(const char* name, A... args) : lock(g_current->mutex), s(*g_current) {
    Record(s, name, args...);
  }
  std::unique_lock<std::mutex> lock;
  TFakeSipLibrary::State& s;
};

// Every bound function without its own behaviour below: journaled; true
// for a Boolean result (the operation worked), otherwise 0 or null.
template <int Row, class F>
struct TStub;
template <int Row, class R, class... A>
struct TStub<Row, R (*)(A...)> {
  static R Call(A... args) {
    TCall call(kBoundRows[Row].name, args...);
    if constexpr (std::is_same_v<R, bool>) return true;
    else if constexpr (!std::is_void_v<R>) return R{};
  }
};

// ---- Accounts ----

void* F_sipCreateAccount(const char* registrar, const char* port, const char* user, const char* password,
                         const char* realm, const char* alias, const char* authUser, uintptr_t userData,
                         const char* audioRanking, const char* videoRanking) {
  TCall c("sipCreateAccount", registrar, port, user, password, realm, alias, authUser, userData, audioRanking,
          videoRanking);
  void* handle = reinterpret_cast<void*>(c.s.nextAccount++);
  TFakeAccount& account = c.s.accounts[handle];
  const char* texts[] = {registrar, port, nullptr, nullptr, user, password, realm, alias, authUser};
  for (uint32_t id = 0; id < 9; ++id) {
    if (texts[id] != nullptr) account.params[id] = texts[id];
  }
  if (audioRanking != nullptr) account.params[11] = audioRanking;
  if (videoRanking != nullptr) account.params[12] = videoRanking;
  account.params[19] = std::to_string(userData);
  return handle;
}

bool F_sipDeleteAccount(void* account) {
  TCall c("sipDeleteAccount", account);
  if (c.s.accounts.erase(account) == 0) return false;
  std::erase_if(c.s.transactions, [account](const auto& t) { return t.second.account == account; });
  return true;
}

uint32_t F_sipResolveRegistrarAddrAndPort(void* account) {
  TCall c("sipResolveRegistrarAddrAndPort", account);
  constexpr uint32_t kNotFound = 13;
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr || !c.s.serviceRecord) return kNotFound;
  a->params[0] = c.s.serviceRecord->first;
  a->params[1] = std::to_string(c.s.serviceRecord->second);
  return 0;
}

bool F_sipSetAccountRegistrarBySrv(void* account, bool bySrv) {
  TCall c("sipSetAccountRegistrarBySrv", account, bySrv);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr) return false;
  a->bySrv = bySrv;
  return true;
}

const char* F_sipGetAccountRegistrarInUse(void* account) {
  TCall c("sipGetAccountRegistrarInUse", account);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr || a->state == SIP_ACCOUNT_STATE_CREATED) return nullptr;
  if (a->bySrv && c.s.serviceRecord)
    return c.s.Return("sipGetAccountRegistrarInUse",
                      c.s.serviceRecord->first + ":" + std::to_string(c.s.serviceRecord->second));
  const std::string host = a->params[0];
  const std::string port = a->params[1].empty() ? std::string("5060") : a->params[1];
  return host.empty() ? nullptr : c.s.Return("sipGetAccountRegistrarInUse", host + ":" + port);
}

void* F_sipRegisterAccount(void* account) {
  TCall c("sipRegisterAccount", account);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr || c.s.registerRefused) return nullptr;
  a->state = SIP_ACCOUNT_STATE_REGISTERING;
  a->unregisterDueMs = -1;
  void* handle = c.s.NewTransaction(account);
  if (!c.s.registerOutcome) return handle;
  TFakeTransaction& t = c.s.transactions[handle];
  if (*c.s.registerOutcome == SIP_NOTIFY_STATE_REGISTERED) {
    a->state = SIP_ACCOUNT_STATE_REGISTERED;
    t.statusCode = 200;
    t.statusMessage = "200 OK";
    t.statusHeader = "SIP/2.0 200 OK\r\n";
  } else if (*c.s.registerOutcome == SIP_NOTIFY_STATE_REGISTER_ERROR) {
    a->state = SIP_ACCOUNT_STATE_UNREGISTERED;
    t.statusCode = 403;
    t.statusMessage = "403 Forbidden";
    t.statusHeader = "SIP/2.0 403 Forbidden\r\n";
  }
  // As the stack posts: under its lock, delivered later on the window's thread.
  if (c.s.window != 0 && c.s.message != 0) {
    qx::postWindowMessage(c.s.window, c.s.message, static_cast<uintptr_t>(*c.s.registerOutcome),
                          reinterpret_cast<intptr_t>(handle));
  }
  return handle;
}

bool F_sipUnregisterAccount(void* account) {
  TCall c("sipUnregisterAccount", account);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr || c.s.unregisterRefused) return false;
  if (c.s.unregisterDelayMs == 0) a->state = SIP_ACCOUNT_STATE_UNREGISTERED;
  else if (c.s.unregisterDelayMs > 0) a->unregisterDueMs = c.s.clock->nowMs() + c.s.unregisterDelayMs;
  return true;
}

bool F_sipIsValidAccountHandle(void* account) {
  TCall c("sipIsValidAccountHandle", account);
  return c.s.Account(account) != nullptr;
}

void* F_sipGetAccountHandle(void* transaction) {
  TCall c("sipGetAccountHandle", transaction);
  TFakeTransaction* t = c.s.Transaction(transaction);
  return t != nullptr ? t->account : nullptr;
}

SIPAccountState F_sipGetAccountState(void* account) {
  TCall c("sipGetAccountState", account);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr) return SIP_ACCOUNT_STATE_INVALID;
  c.s.Settle(*a);
  return a->state;
}

const char* F_sipGetAccountParam(void* account, uint32_t id) {
  TCall c("sipGetAccountParam", account, id);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr || id > 20) return nullptr;
  c.s.Settle(*a);
  if (id == 18) return c.s.Return("sipGetAccountParam", std::to_string(static_cast<int>(a->state)));
  const auto it = a->params.find(id);
  return c.s.Return("sipGetAccountParam", it == a->params.end() ? std::string() : it->second);
}

bool F_sipSetAccountParam(void* account, uint32_t id, const char* value) {
  TCall c("sipSetAccountParam", account, id, value);
  TFakeAccount* a = c.s.Account(account);
  if (a == nullptr || id > 20 || id == 18) return false;
  a->params[id] = value != nullptr ? value : "";
  return true;
}

void F_sipShutdown() {
  int64_t delay = 0;
  qx::Clock* clock = nullptr;
  {
    TCall c("sipShutdown");
    delay = c.s.shutdownDelayMs;
    clock = c.s.clock;
  }
  if (delay > 0) clock->sleepMs(delay);
  std::lock_guard<std::mutex> lock(g_current->mutex);
  g_current->accounts.clear();
  g_current->transactions.clear();
}

// ---- Calls and transactions ----

void* F_sipCreateCall(void* account, const char* target, bool audio, bool video, bool anonymous) {
  TCall c("sipCreateCall", account, target, audio, video, anonymous);
  if (c.s.Account(account) == nullptr || c.s.createCallRefused) return nullptr;
  void* handle = c.s.NewTransaction(account);
  TFakeTransaction& t = c.s.transactions[handle];
  t.remoteTarget = target != nullptr ? target : "";
  t.audio = audio;
  t.video = video;
  return handle;
}

// The calls whose answer is only whether the transaction is known.
template <class... A>
bool Known(const char* name, void* transaction, A... args) {
  TCall c(name, transaction, args...);
  return c.s.Transaction(transaction) != nullptr;
}

bool F_sipAcceptCall(void* call) { return Known("sipAcceptCall", call); }
// A call the application ended: reported ended when scripted so.
bool EndedByApplication(const char* name, void* call) {
  TCall c(name, call);
  if (c.s.Transaction(call) == nullptr) return false;
  if (c.s.endNotifies && c.s.window != 0 && c.s.message != 0)
    qx::postWindowMessage(c.s.window, c.s.message, SIP_NOTIFY_STATE_DISCONNECTED, reinterpret_cast<intptr_t>(call));
  return true;
}

bool F_sipRejectCall(void* call) { return EndedByApplication("sipRejectCall", call); }
bool F_sipHangupCall(void* call) { return EndedByApplication("sipHangupCall", call); }
bool F_sipHoldCall(void* call, const unsigned char* sound, uint32_t len) {
  return Known("sipHoldCall", call, sound, len);
}
bool F_sipUnholdCall(void* call) { return Known("sipUnholdCall", call); }
bool F_sipTransferCall(void* call, const char* target) { return Known("sipTransferCall", call, target); }
bool F_sipTransferCallEx(void* call, void* other) {
  TCall c("sipTransferCallEx", call, other);
  return c.s.Transaction(call) != nullptr && c.s.Transaction(other) != nullptr;
}
bool F_sipSendDTMF(void* call, char digit) {
  TCall c("sipSendDTMF", call, digit);
  return c.s.Transaction(call) != nullptr && digit != '\0' &&
         std::string_view("0123456789*#ABCDabcd").find(digit) != std::string_view::npos;
}
bool F_sipSendSessionPing(void* call) { return Known("sipSendSessionPing", call); }
bool F_sipDetachAudioLine(void* call, bool detach) { return Known("sipDetachAudioLine", call, detach); }
bool F_sipIsValidHandle(void* transaction) { return Known("sipIsValidHandle", transaction); }
bool F_sipSetVideoStreamData(void* call, TesmarBitmapInfo format, const unsigned char* bits, uint32_t len) {
  return Known("sipSetVideoStreamData", call, format, bits, len);
}
bool F_sipResetVideoStreamEncoder(void* call) { return Known("sipResetVideoStreamEncoder", call); }

bool F_sipIsAudioCall(void* call) {
  TCall c("sipIsAudioCall", call);
  TFakeTransaction* t = c.s.Transaction(call);
  return t != nullptr && t->audio;
}
bool F_sipIsVideoCall(void* call) {
  TCall c("sipIsVideoCall", call);
  TFakeTransaction* t = c.s.Transaction(call);
  return t != nullptr && t->video;
}
int32_t F_sipGetKVCodecID(void* call) {
  TCall c("sipGetKVCodecID", call);
  TFakeTransaction* t = c.s.Transaction(call);
  return t != nullptr ? t->kvCodecId : -1;
}
bool F_sipSetTransactionUserData(void* transaction, uintptr_t value) {
  TCall c("sipSetTransactionUserData", transaction, value);
  TFakeTransaction* t = c.s.Transaction(transaction);
  if (t == nullptr) return false;
  t->userData = value;
  return true;
}
uintptr_t F_sipGetTransactionUserData(void* transaction) {
  TCall c("sipGetTransactionUserData", transaction);
  TFakeTransaction* t = c.s.Transaction(transaction);
  return t != nullptr ? t->userData : 0;
}
int32_t F_sipGetLastStatusCode(void* transaction) {
  TCall c("sipGetLastStatusCode", transaction);
  TFakeTransaction* t = c.s.Transaction(transaction);
  return t != nullptr ? t->statusCode : -1;
}

// A text of the transaction: null for an unknown one (or, with
// nullWhenEmpty, for an empty text).
const char* TransactionText(const char* name, void* transaction, std::string TFakeTransaction::*field,
                            bool nullWhenEmpty) {
  TCall c(name, transaction);
  TFakeTransaction* t = c.s.Transaction(transaction);
  if (t == nullptr || (nullWhenEmpty && (t->*field).empty())) return nullptr;
  return c.s.Return(name, t->*field);
}
const char* F_sipGetRemoteTarget(void* transaction) {
  return TransactionText("sipGetRemoteTarget", transaction, &TFakeTransaction::remoteTarget, false);
}
const char* F_sipGetLastStatusMessage(void* transaction) {
  return TransactionText("sipGetLastStatusMessage", transaction, &TFakeTransaction::statusMessage, false);
}
const char* F_sipGetLastStatusMessageHeader(void* transaction) {
  return TransactionText("sipGetLastStatusMessageHeader", transaction, &TFakeTransaction::statusHeader, true);
}
const char* F_sipGetTransactionAccessURL(void* transaction) {
  return TransactionText("sipGetTransactionAccessURL", transaction, &TFakeTransaction::accessUrl, false);
}
const char* F_sipGetStunResult() {
  TCall c("sipGetStunResult");
  return c.s.Return("sipGetStunResult", c.s.stunResult);
}

const char* F_sipGetInfoMessage(void* transaction) {
  return TransactionText("sipGetInfoMessage", transaction, &TFakeTransaction::infoBody, false);
}

// The front of a queue: texts valid until it is removed.
bool FrontOf(const char* name, void* transaction, const char** header, const char** body,
             std::deque<TFakeMessage> TFakeTransaction::*queue) {
  TCall c(name, transaction, header, body);
  TFakeTransaction* t = c.s.Transaction(transaction);
  if (t == nullptr || (t->*queue).empty()) return false;
  if (header != nullptr) *header = (t->*queue).front().header.c_str();
  if (body != nullptr) *body = (t->*queue).front().body.c_str();
  return true;
}
bool PopOf(const char* name, void* transaction, std::deque<TFakeMessage> TFakeTransaction::*queue) {
  TCall c(name, transaction);
  TFakeTransaction* t = c.s.Transaction(transaction);
  if (t == nullptr || (t->*queue).empty()) return false;
  (t->*queue).pop_front();
  return true;
}
bool F_sipGetNotifyMessage(void* transaction, const char** header, const char** body) {
  return FrontOf("sipGetNotifyMessage", transaction, header, body, &TFakeTransaction::notifies);
}
bool F_sipRemoveNotifyMessage(void* transaction) {
  return PopOf("sipRemoveNotifyMessage", transaction, &TFakeTransaction::notifies);
}
bool F_sipGetUserMessage(void* transaction, const char** header, const char** body) {
  return FrontOf("sipGetUserMessage", transaction, header, body, &TFakeTransaction::userMessages);
}
bool F_sipRemoveUserMessage(void* transaction) {
  return PopOf("sipRemoveUserMessage", transaction, &TFakeTransaction::userMessages);
}

// A callback slot of the transaction and the last non-null one given.
template <class Fn>
bool Hook(const char* name, void* call, Fn fn, Fn TFakeTransaction::*slot, Fn TFakeTransaction::*last) {
  TCall c(name, call, fn);
  TFakeTransaction* t = c.s.Transaction(call);
  if (t == nullptr) return false;
  t->*slot = fn;
  if (fn != nullptr) t->*last = fn;
  return true;
}
bool F_sipSetAudioPlaybackBuffer(void* call, const unsigned char* sound, uint32_t len, int32_t mic,
                                 int32_t speaker, int32_t repeat, TesmarPlaybackDoneCallback done) {
  TCall c("sipSetAudioPlaybackBuffer", call, sound, len, mic, speaker, repeat, done);
  TFakeTransaction* t = c.s.Transaction(call);
  if (t == nullptr) return false;
  t->playbackDone = done;
  if (done != nullptr) t->lastPlaybackDone = done;
  return true;
}
bool F_sipSetLineRecordCallback(void* call, TesmarLineRecordCallback fn) {
  return Hook("sipSetLineRecordCallback", call, fn, &TFakeTransaction::lineRecord, &TFakeTransaction::lastLineRecord);
}
bool F_sipSetVideoRecordCallback(void* call, TesmarVideoRecordCallback fn) {
  return Hook("sipSetVideoRecordCallback", call, fn, &TFakeTransaction::videoRecord,
              &TFakeTransaction::lastVideoRecord);
}

// ---- Settings and datagrams ----

void F_sipSetNotificationMessage(uintptr_t window, uint32_t message) {
  // The window's number means nothing to a test: "window" or 0.
  std::lock_guard<std::mutex> lock(g_current->mutex);
  TFakeSipLibrary::State& s = *g_current;
  s.journal.push_back(std::string("sipSetNotificationMessage(") + (window != 0 ? "window" : "0") + ", " +
                      std::to_string(message) + ")");
  s.window = window;
  s.message = message;
}
bool F_sipSetApplicationPort(uint16_t port, uint32_t user) {
  TCall c("sipSetApplicationPort", port, user);
  c.s.applicationPort = port;
  c.s.applicationUser = user;
  return true;
}
const char* F_sipReadApplicationMessage(uint32_t* len) {
  TCall c("sipReadApplicationMessage", len);
  std::string data;
  if (!c.s.datagrams.empty()) {
    data = std::move(c.s.datagrams.front());
    c.s.datagrams.pop_front();
    c.s.lastDatagramSender = c.s.datagramSenders.front();
    c.s.datagramSenders.pop_front();
  }
  if (len != nullptr) *len = static_cast<uint32_t>(data.size());
  return c.s.Return("sipReadApplicationMessage", std::move(data));
}
bool F_sipGetApplicationMessageSender(char* host, uint32_t hostSize, uint16_t* port) {
  TCall c("sipGetApplicationMessageSender", host, hostSize, port);
  const std::string& from = c.s.lastDatagramSender;
  if (host == nullptr || from.empty() || from.size() + 1 > hostSize) return false;
  std::memcpy(host, from.c_str(), from.size() + 1);
  if (port != nullptr) *port = 5099;
  return true;
}

// ---- Audio devices ----

void F_sipSetAudioLevelsCallback(SondelAudioLevelsCallback fn, uint32_t interval, uintptr_t user) {
  TCall c("sipSetAudioLevelsCallback", fn, interval, user);
  c.s.levels = fn;
  c.s.levelsUser = user;
  if (fn != nullptr) {
    c.s.lastLevels = fn;
    c.s.lastLevelsUser = user;
  }
}
void F_sipSetAudioRecordCallback(SondelAudioRecordCallback fn) {
  TCall c("sipSetAudioRecordCallback", fn);
  c.s.record = fn;
  if (fn != nullptr) c.s.lastRecord = fn;
}
void F_sipGetAudioLevels(int32_t* input, int32_t* output) {
  TCall c("sipGetAudioLevels", input, output);
  if (input != nullptr) *input = c.s.inputLevel;
  if (output != nullptr) *output = c.s.outputLevel;
}

// ---- Media ----

bool F_sipInitBitmapInfo(int32_t format, TesmarBitmapInfo* info) {
  TCall c("sipInitBitmapInfo", format, info);
  static constexpr int32_t kSizes[][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  if (info == nullptr || format < 0 || format > 4) return false;
  *info = TesmarBitmapInfo{};
  info->biSize = 40;
  info->biWidth = kSizes[format][0];
  info->biHeight = kSizes[format][1];
  info->biPlanes = 1;
  info->biBitCount = 24;
  info->biSizeImage = static_cast<uint32_t>(info->biWidth * info->biHeight * 3);
  return true;
}

// The exports with their own behaviour; the type check makes a wrong
// signature a compile error.
template <class F>
void* Checked(F fn) {
  return reinterpret_cast<void*>(fn);
}
#define QX_FAKE(name) {#name, Checked<decltype(&::name)>(&F_##name)}

const std::map<std::string, void*>& Behaviours() {
  static const std::map<std::string, void*> table = {
      QX_FAKE(sipCreateAccount),
      QX_FAKE(sipDeleteAccount),
      QX_FAKE(sipRegisterAccount),
      QX_FAKE(sipResolveRegistrarAddrAndPort),
      QX_FAKE(sipSetAccountRegistrarBySrv),
      QX_FAKE(sipGetAccountRegistrarInUse),
      QX_FAKE(sipUnregisterAccount),
      QX_FAKE(sipIsValidAccountHandle),
      QX_FAKE(sipGetAccountHandle),
      QX_FAKE(sipGetAccountState),
      QX_FAKE(sipGetAccountParam),
      QX_FAKE(sipSetAccountParam),
      QX_FAKE(sipShutdown),
      QX_FAKE(sipCreateCall),
      QX_FAKE(sipAcceptCall),
      QX_FAKE(sipRejectCall),
      QX_FAKE(sipHangupCall),
      QX_FAKE(sipHoldCall),
      QX_FAKE(sipUnholdCall),
      QX_FAKE(sipTransferCall),
      QX_FAKE(sipTransferCallEx),
      QX_FAKE(sipSendDTMF),
      QX_FAKE(sipSendSessionPing),
      QX_FAKE(sipDetachAudioLine),
      QX_FAKE(sipIsValidHandle),
      QX_FAKE(sipSetVideoStreamData),
      QX_FAKE(sipResetVideoStreamEncoder),
      QX_FAKE(sipIsAudioCall),
      QX_FAKE(sipIsVideoCall),
      QX_FAKE(sipGetKVCodecID),
      QX_FAKE(sipSetTransactionUserData),
      QX_FAKE(sipGetTransactionUserData),
      QX_FAKE(sipGetLastStatusCode),
      QX_FAKE(sipGetRemoteTarget),
      QX_FAKE(sipGetLastStatusMessage),
      QX_FAKE(sipGetLastStatusMessageHeader),
      QX_FAKE(sipGetTransactionAccessURL),
      QX_FAKE(sipGetInfoMessage),
      QX_FAKE(sipGetNotifyMessage),
      QX_FAKE(sipRemoveNotifyMessage),
      QX_FAKE(sipGetUserMessage),
      QX_FAKE(sipRemoveUserMessage),
      QX_FAKE(sipSetAudioPlaybackBuffer),
      QX_FAKE(sipSetLineRecordCallback),
      QX_FAKE(sipSetVideoRecordCallback),
      QX_FAKE(sipSetNotificationMessage),
      QX_FAKE(sipSetApplicationPort),
      QX_FAKE(sipReadApplicationMessage),
      QX_FAKE(sipGetApplicationMessageSender),
      QX_FAKE(sipSetAudioLevelsCallback),
      QX_FAKE(sipSetAudioRecordCallback),
      QX_FAKE(sipGetAudioLevels),
      QX_FAKE(sipInitBitmapInfo),
      QX_FAKE(sipGetStunResult),
  };
  return table;
}
#undef QX_FAKE

// Every bound export: its behaviour, or the journaling stub.
const std::map<std::string, void*>& Exports() {
  static const std::map<std::string, void*> table = [] {
    std::map<std::string, void*> all;
#define QX_FAKE_STUB(row, lib, name) all[#name] = Checked<decltype(&::name)>(&TStub<row, decltype(&::name)>::Call);
    QUORIX_BOUND_FUNCTIONS(QX_FAKE_STUB)
#undef QX_FAKE_STUB
    for (const auto& [name, address] : Behaviours()) all[name] = address;
    return all;
  }();
  return table;
}

const char* LibraryOf(const std::string& name) {
  for (const TBoundRow& row : kBoundRows) {
    if (name == row.name) return BoundLibraryFile(row.library);
  }
  return "";
}

}  // namespace

// ---- The fake's own interface ----

TFakeSipLibrary::TFakeSipLibrary() : m_state(std::make_unique<State>()) {
  if (g_current != nullptr) {
    std::fprintf(stderr, "TFakeSipLibrary: only one fake may exist at a time\n");
    std::abort();
  }
  g_current = m_state.get();
}

TFakeSipLibrary::~TFakeSipLibrary() { g_current = nullptr; }

bool TFakeSipLibrary::Load(const std::string& file, std::string* error) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->journal.push_back("Load(" + file + ")");
  const bool known = file == "libhalvek.so" || file == "libsondel.so" || file == "libtesmar.so";
  if (!known || m_state->omittedFiles.count(file) != 0) {
    if (error != nullptr) *error = file + ": cannot open shared object file: No such file or directory";
    return false;
  }
  m_state->loaded.insert(file);
  return true;
}

void* TFakeSipLibrary::Symbol(const std::string& file, const char* name) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (name == nullptr || m_state->loaded.count(file) == 0 || m_state->omittedExports.count(name) != 0) return nullptr;
  if (file != LibraryOf(name)) return nullptr;
  const auto it = Exports().find(name);
  return it == Exports().end() ? nullptr : it->second;
}

void TFakeSipLibrary::Free(const std::string& file) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->journal.push_back("Free(" + file + ")");
  m_state->loaded.erase(file);
}

void TFakeSipLibrary::OmitLibrary(const std::string& file) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->omittedFiles.insert(file);
}

void TFakeSipLibrary::OmitExport(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->omittedExports.insert(name);
}

bool TFakeSipLibrary::IsLoaded(const std::string& file) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->loaded.count(file) != 0;
}

std::vector<std::string> TFakeSipLibrary::Journal() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->journal;
}

void TFakeSipLibrary::ClearJournal() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->journal.clear();
}

std::vector<std::string> TFakeSipLibrary::CallsOf(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::vector<std::string> calls;
  for (const std::string& entry : m_state->journal) {
    if (entry.compare(0, name.size() + 1, name + "(") == 0) calls.push_back(entry);
  }
  return calls;
}

size_t TFakeSipLibrary::Count(const std::string& entry) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return static_cast<size_t>(std::count(m_state->journal.begin(), m_state->journal.end(), entry));
}

void TFakeSipLibrary::SetClock(qx::Clock& clock) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->clock = &clock;
}

std::vector<void*> TFakeSipLibrary::Accounts() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  std::vector<void*> handles;
  for (const auto& entry : m_state->accounts) handles.push_back(entry.first);
  return handles;
}

SIPAccountState TFakeSipLibrary::AccountState(void* account) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  TFakeAccount* a = m_state->Account(account);
  if (a == nullptr) return SIP_ACCOUNT_STATE_INVALID;
  m_state->Settle(*a);
  return a->state;
}

void TFakeSipLibrary::SetAccountState(void* account, SIPAccountState state) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (TFakeAccount* a = m_state->Account(account)) {
    a->state = state;
    a->unregisterDueMs = -1;
  }
}

std::string TFakeSipLibrary::AccountParam(void* account, uint32_t id) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  TFakeAccount* a = m_state->Account(account);
  if (a == nullptr) return std::string();
  const auto it = a->params.find(id);
  return it == a->params.end() ? std::string() : it->second;
}

void TFakeSipLibrary::ScriptUnregister(int64_t delayMs, bool refused) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->unregisterDelayMs = delayMs;
  m_state->unregisterRefused = refused;
}

void TFakeSipLibrary::ScriptShutdownDelay(int64_t delayMs) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->shutdownDelayMs = delayMs;
}

void TFakeSipLibrary::ScriptRegisterRefused(bool refused) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->registerRefused = refused;
}

void TFakeSipLibrary::ScriptServiceRecord(std::optional<std::pair<std::string, uint16_t>> target) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->serviceRecord = std::move(target);
}

void TFakeSipLibrary::ScriptCreateCallRefused(bool refused) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->createCallRefused = refused;
}

void TFakeSipLibrary::ScriptStunResult(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->stunResult = text;
}

void TFakeSipLibrary::ScriptEndNotifies(bool on) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->endNotifies = on;
}

void TFakeSipLibrary::ScriptRegisterOutcome(std::optional<SIPNotifyState> outcome) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->registerOutcome = outcome;
}

void* TFakeSipLibrary::AddIncomingCall(void* account, const std::string& remoteTarget) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  void* handle = m_state->NewTransaction(account);
  m_state->transactions[handle].remoteTarget = remoteTarget;
  return handle;
}

void* TFakeSipLibrary::AddTransaction(void* account) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->NewTransaction(account);
}

bool TFakeSipLibrary::IsTransaction(void* transaction) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->Transaction(transaction) != nullptr;
}

uintptr_t TFakeSipLibrary::TransactionUserData(void* transaction) const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  TFakeTransaction* t = m_state->Transaction(transaction);
  return t != nullptr ? t->userData : 0;
}

namespace {
// Runs fn on the transaction under the fake's lock (nothing when unknown).
template <class Fn>
void WithTransaction(TFakeSipLibrary::State& s, void* transaction, Fn&& fn) {
  std::lock_guard<std::mutex> lock(s.mutex);
  if (TFakeTransaction* t = s.Transaction(transaction)) fn(*t);
}
}  // namespace

void TFakeSipLibrary::SetStatus(void* transaction, int32_t code, const std::string& message,
                                const std::string& header) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) {
    t.statusCode = code;
    t.statusMessage = message;
    t.statusHeader = header;
  });
}

void TFakeSipLibrary::SetRemoteTarget(void* transaction, const std::string& text) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { t.remoteTarget = text; });
}

void TFakeSipLibrary::SetAccessUrl(void* transaction, const std::string& url) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { t.accessUrl = url; });
}

void TFakeSipLibrary::SetInfoBody(void* transaction, const std::string& body) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { t.infoBody = body; });
}

void TFakeSipLibrary::SetCallMedia(void* transaction, bool audio, bool video, int32_t kvCodecId) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) {
    t.audio = audio;
    t.video = video;
    t.kvCodecId = kvCodecId;
  });
}

void TFakeSipLibrary::QueueNotify(void* transaction, const std::string& header, const std::string& body) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { t.notifies.push_back({header, body}); });
}

void TFakeSipLibrary::QueueUserMessage(void* transaction, const std::string& header, const std::string& body) {
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { t.userMessages.push_back({header, body}); });
}

size_t TFakeSipLibrary::QueuedNotifies(void* transaction) const {
  size_t count = 0;
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { count = t.notifies.size(); });
  return count;
}

size_t TFakeSipLibrary::QueuedUserMessages(void* transaction) const {
  size_t count = 0;
  WithTransaction(*m_state, transaction, [&](TFakeTransaction& t) { count = t.userMessages.size(); });
  return count;
}

void TFakeSipLibrary::QueueDatagram(const std::string& data, const std::string& from) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->datagrams.push_back(data);
  m_state->datagramSenders.push_back(from);
}

void TFakeSipLibrary::EndTransaction(void* transaction) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->transactions.erase(transaction);
}

uintptr_t TFakeSipLibrary::NotificationWindow() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->window;
}

uint32_t TFakeSipLibrary::NotificationMessage() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->message;
}

bool TFakeSipLibrary::Notify(SIPNotifyState state, void* handle) {
  return NotifyRaw(static_cast<uintptr_t>(state), reinterpret_cast<intptr_t>(handle));
}

bool TFakeSipLibrary::NotifyRaw(uintptr_t wParam, intptr_t lParam) {
  // Posted under the lock, as the SIP stack posts under its notification
  // lock: once notifications are switched off no post is on its way.
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (m_state->window == 0 || m_state->message == 0) return false;
  return qx::postWindowMessage(m_state->window, m_state->message, wParam, lParam);
}

bool TFakeSipLibrary::FirePlaybackDone(void* call) {
  TesmarPlaybackDoneCallback fn = nullptr;
  WithTransaction(*m_state, call, [&](TFakeTransaction& t) { fn = t.lastPlaybackDone; });
  if (fn == nullptr) return false;
  fn(call, 0);
  return true;
}

bool TFakeSipLibrary::FireLineRecord(void* call, const std::vector<uint8_t>& data) {
  TesmarLineRecordCallback fn = nullptr;
  WithTransaction(*m_state, call, [&](TFakeTransaction& t) { fn = t.lastLineRecord; });
  if (fn == nullptr) return false;
  fn(call, data.data(), static_cast<uint32_t>(data.size()));
  return true;
}

bool TFakeSipLibrary::FireVideoRecord(void* call, const TesmarBitmapInfo& format, const std::vector<uint8_t>& bits) {
  TesmarVideoRecordCallback fn = nullptr;
  WithTransaction(*m_state, call, [&](TFakeTransaction& t) { fn = t.lastVideoRecord; });
  if (fn == nullptr) return false;
  fn(call, format, bits.data(), static_cast<uint32_t>(bits.size()));
  return true;
}

bool TFakeSipLibrary::FireAudioLevels(int32_t input, int32_t output) {
  SondelAudioLevelsCallback fn = nullptr;
  uintptr_t user = 0;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    fn = m_state->lastLevels;
    user = m_state->lastLevelsUser;
  }
  if (fn == nullptr) return false;
  fn(input, output, user);
  return true;
}

bool TFakeSipLibrary::FireAudioRecord(const std::vector<uint8_t>& data) {
  SondelAudioRecordCallback fn = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    fn = m_state->lastRecord;
  }
  if (fn == nullptr) return false;
  fn(data.data(), static_cast<uint32_t>(data.size()));
  return true;
}

bool TFakeSipLibrary::HasLineRecordCallback(void* call) const {
  bool has = false;
  WithTransaction(*m_state, call, [&](TFakeTransaction& t) { has = t.lineRecord != nullptr; });
  return has;
}

bool TFakeSipLibrary::HasVideoRecordCallback(void* call) const {
  bool has = false;
  WithTransaction(*m_state, call, [&](TFakeTransaction& t) { has = t.videoRecord != nullptr; });
  return has;
}

bool TFakeSipLibrary::HasAudioLevelsCallback() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->levels != nullptr;
}

bool TFakeSipLibrary::HasAudioRecordCallback() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->record != nullptr;
}

void TFakeSipLibrary::SetAudioLevels(int32_t input, int32_t output) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->inputLevel = input;
  m_state->outputLevel = output;
}

}  // namespace quorix::engine::test
