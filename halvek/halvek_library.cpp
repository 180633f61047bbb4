// Load and unload hooks of libhalvek.so. Start-up and shut-down are
// idempotent so the library can be loaded, unloaded and loaded again in one
// process; the threads are joined before the code goes away.
#include <cstdlib>

#include "halvek/app_datagram_thread.h"
#include "halvek/halvek.h"
#include "halvek/sip_account.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_request_check.h"
#include "halvek/sip_socket_thread.h"
#include "shared/traces.h"

namespace halvek {
namespace {

bool g_shutDown = false;

void shutDown() {
  if (g_shutDown) return;
  g_shutDown = true;
  CTraces scope("CSIPCoreApp::ExitInstance()");
  // Accounts the application left behind go before the socket they use.
  stopAccountThread();
  CSIPAccounts& accounts = accountRegistry();
  while (CSIPAccount* account = accounts.at(0)) delete account;
  accounts.destroyRetiring();
  // Its jobs use the SIP socket: it ends first (a lookup under way is
  // waited for).
  stopLookupThread();
  stopAppDatagramThread();
  stopSipSocketThread();
  scope.trace("terminateWorkerThread() done");
}

__attribute__((constructor)) void onLoad() {
  {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  resetSettings();
  startSipSocketThread();
  // Every request is checked before any account sees it.
  if (CUDPSocketThread* socket = sipSocketThread()) socket->setScreen(&requestScreen());
  startAccountThread();
  startLookupThread();
  startAppDatagramThread();
  // A program that exits without unloading us destroys our static objects
  // first: stop the thread before, from an exit handler registered after
  // them (at an unload it runs after onUnload and does nothing).
  std::atexit(shutDown);
}

__attribute__((destructor)) void onUnload() { shutDown(); }

}  // namespace
}  // namespace halvek
