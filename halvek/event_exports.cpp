// Subscriptions, publication and messages: not built yet, answers as for
// an unknown handle.
#include "halvek/halvek.h"

extern "C" {

// ---- Subscriptions, messages and events ----
bool sipSubscribe(void*, int32_t, const char*, const char*, const char*, const char*, const char*) {
  return false;
}
bool sipSubscribeAccountForMWI(void*, bool) { return false; }
bool sipSubscribeUserPresence(void*, const char*, bool, int32_t) { return false; }
bool sipSubscribeWatcherInfo(void*, int32_t) { return false; }
bool sipPublishPresence(void*, int32_t, const char*) { return false; }
bool sipSendUserMessage(void*, const char*, const char*) { return false; }
bool sipGetNotifyMessage(void*, const char**, const char**) { return false; }
bool sipRemoveNotifyMessage(void*) { return false; }
bool sipGetUserMessage(void*, const char**, const char**) { return false; }
bool sipRemoveUserMessage(void*) { return false; }

}  // extern "C"
