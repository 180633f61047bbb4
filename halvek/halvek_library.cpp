// Start-up and shut-down of libhalvek.so; the threads are joined before the
// code goes away.
#include "halvek/app_datagram_thread.h"
#include "halvek/halvek.h"
#include "halvek/sip_account.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_request_check.h"
#include "halvek/sip_socket_thread.h"
#include "shared/library_hooks.h"
#include "shared/traces.h"

namespace halvek {
namespace {

void shutDown() {
  CTraces scope("CSIPCoreApp::ExitInstance()");
  reportNetworkErrors(false);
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

void startUp() {
  {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  resetSettings();
  reportNetworkErrors(true);
  startSipSocketThread();
  // Every request is checked before any account sees it.
  if (CUDPSocketThread* socket = sipSocketThread()) socket->setScreen(&requestScreen());
  startAccountThread();
  startLookupThread();
  startAppDatagramThread();
}

}  // namespace

QX_LIBRARY_HOOKS(startUp, shutDown);

}  // namespace halvek
