#pragma once
// libhalvek.so loaded as the program loads it: dlopen, and the exports the
// interop tests call bound by name through the public header's types.
#include <dlfcn.h>

#include <string>
#include <type_traits>

#include "halvek/halvek.h"

namespace qxtest {

#define QX_HALVEK_EXPORTS(X)             \
  X(sipSetNotificationMessage)           \
  X(sipSetUserAgent)                     \
  X(sipGetLocalSIPPort)                  \
  X(sipCreateAccount)                    \
  X(sipSetAccountUseExternalAddress)     \
  X(sipRegisterAccount)                  \
  X(sipUnregisterAccount)                \
  X(sipDeleteAccount)                    \
  X(sipGetAccountState)                  \
  X(sipGetAccountHandle)                 \
  X(sipSetPreferredRegisterInterval)     \
  X(sipGetNumberOfAccounts)              \
  X(sipShutdown)                         \
  X(sipCreateCall)                       \
  X(sipAcceptCall)                       \
  X(sipRejectCall)                       \
  X(sipHangupCall)                       \
  X(sipHoldCall)                         \
  X(sipUnholdCall)                       \
  X(sipSendDTMF)                         \
  X(sipTransferCall)                     \
  X(sipTransferCallEx)                   \
  X(sipSubscribeAccountForMWI)           \
  X(sipGetNumberOfCalls)                 \
  X(sipGetKVCodecID)                     \
  X(sipIsValidHandle)                    \
  X(sipSendUserMessage)                  \
  X(sipGetUserMessage)                   \
  X(sipRemoveUserMessage)                \
  X(sipGetNotifyMessage)                 \
  X(sipRemoveNotifyMessage)              \
  X(sipGetLastStatusCode)                \
  X(mapSIPNotifyState)

struct HalvekLibrary {
  void* lib = nullptr;
#define QX_DECLARE(name) decltype(&::name) name = nullptr;
  QX_HALVEK_EXPORTS(QX_DECLARE)
#undef QX_DECLARE

  HalvekLibrary() = default;
  HalvekLibrary(const HalvekLibrary&) = delete;
  HalvekLibrary& operator=(const HalvekLibrary&) = delete;
  ~HalvekLibrary() {
    if (lib != nullptr) ::dlclose(lib);
  }

  // False with the reason in error when the library or an export is missing.
  bool load(const char* path, std::string* error) {
    lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      *error = ::dlerror();
      return false;
    }
    bool ok = true;
    auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
      if (slot == nullptr) {
        *error += std::string(" missing ") + name;
        ok = false;
      }
    };
#define QX_BIND(name) bind(name, #name);
    QX_HALVEK_EXPORTS(QX_BIND)
#undef QX_BIND
    return ok;
  }
};

#undef QX_HALVEK_EXPORTS

}  // namespace qxtest
