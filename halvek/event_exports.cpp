// The event exports: subscriptions, presence publication, instant
// messages, and the queued NOTIFY and MESSAGE texts. Each export holds the
// library lock while it checks and uses a handle, so the account thread
// cannot process or delete the account or transaction in between.
#include <cstring>
#include <map>
#include <string>

#include "halvek/export_guard.h"
#include "halvek/halvek.h"
#include "halvek/sip_account.h"
#include "halvek/sip_event_transactions.h"
#include "halvek/sip_frame.h"

using halvek::CCriticalSectionLock;
using halvek::CSIPAccount;
using halvek::CSIPAccounts;
using halvek::CSIPTransaction;

namespace {

constexpr size_t kTextLimit = 4095;
// A longer body could not go out anyway; cut short it would be corrupt, so
// it is taken whole and the builder refuses it.
constexpr size_t kBodyLimit = halvek::kMaxMessageSize + 1;

CSIPAccounts& registry() { return halvek::accountRegistry(); }

std::string textOf(const char* text) { return halvek::boundedText(text, kTextLimit); }
std::string bodyOf(const char* text) { return halvek::boundedText(text, kBodyLimit); }

// Copies of the front entries handed out, per transaction, so a text stays
// valid while the account thread queues more or deletes the transaction;
// each lives until its entry is removed. Used under the library lock.
using Copies = std::map<const void*, CSIPTransaction::TextPair>;
Copies& notifyCopies() {
  static Copies copies;
  return copies;
}
Copies& userMessageCopies() {
  static Copies copies;
  return copies;
}

// Forgets the copies of transactions that are gone.
void dropStale(Copies& copies) {
  for (auto it = copies.begin(); it != copies.end();) {
    it = registry().ownerOf(it->first) == nullptr ? copies.erase(it) : std::next(it);
  }
}

bool handOut(Copies& copies, void* handle, const CSIPTransaction::TextPair& front, const char** message,
             const char** body) {
  dropStale(copies);
  CSIPTransaction::TextPair& kept = copies[handle];
  // The same entry read twice keeps the texts already handed out.
  if (kept != front) kept = front;
  if (message != nullptr) *message = kept.first.c_str();
  if (body != nullptr) *body = kept.second.c_str();
  return true;
}

}  // namespace

extern "C" {

bool sipSubscribe(void* account, int32_t expires, const char* event, const char* target, const char* accept,
                  const char* supported, const char* body) {
  return halvek::withAccount(account, false, [&](CSIPAccount& a) {
    return halvek::subscribeToEvent(a, expires, textOf(event), textOf(target), textOf(accept), textOf(supported),
                                    bodyOf(body));
  });
}

bool sipSubscribeAccountForMWI(void* account, bool subscribe) {
  return halvek::withAccount(account, false, [&](CSIPAccount& a) { return halvek::subscribeForMessageWaiting(a, subscribe); });
}

bool sipSubscribeUserPresence(void* account, const char* target, bool subscribe, int32_t expires) {
  const std::string uri = textOf(target);
  if (uri.empty()) return false;
  return halvek::withAccount(account, false,
                     [&](CSIPAccount& a) { return halvek::subscribeToPresence(a, uri, subscribe, expires); });
}

bool sipSubscribeWatcherInfo(void* account, int32_t expires) {
  return halvek::withAccount(account, false, [&](CSIPAccount& a) { return halvek::subscribeToWatcherInfo(a, expires); });
}

bool sipPublishPresence(void* account, int32_t, const char* body) {
  return halvek::withAccount(account, false, [&](CSIPAccount& a) { return halvek::publishPresence(a, bodyOf(body)); });
}

bool sipSendUserMessage(void* account, const char* target, const char* text) {
  return halvek::withAccount(account, false,
                     [&](CSIPAccount& a) { return halvek::sendUserMessage(a, textOf(target), bodyOf(text)); });
}

bool sipGetNotifyMessage(void* transaction, const char** message, const char** body) {
  return halvek::withTransaction(transaction, false, [&](CSIPTransaction& t) {
    CSIPTransaction::TextPair front;
    if (!t.frontNotification(&front)) return false;
    return handOut(notifyCopies(), transaction, front, message, body);
  });
}

bool sipRemoveNotifyMessage(void* transaction) {
  return halvek::withTransaction(transaction, false, [&](CSIPTransaction& t) {
    if (!t.removeNotification()) return false;
    notifyCopies().erase(transaction);
    return true;
  });
}

bool sipGetUserMessage(void* transaction, const char** message, const char** body) {
  return halvek::withTransaction(transaction, false, [&](CSIPTransaction& t) {
    CSIPTransaction::TextPair front;
    if (!t.frontUserMessage(&front)) return false;
    return handOut(userMessageCopies(), transaction, front, message, body);
  });
}

bool sipRemoveUserMessage(void* transaction) {
  return halvek::withTransaction(transaction, false, [&](CSIPTransaction& t) {
    if (!t.removeUserMessage()) return false;
    userMessageCopies().erase(transaction);
    return true;
  });
}

}  // extern "C"
