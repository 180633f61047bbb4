// libmixbo.so: the exchange with the host. The state lives in the library's
// statics; every call replaces what the previous run left.
#include <dlfcn.h>

#include <QtGlobal>
#include <cstring>
#include <string>

#include "mixbo/mixbo.h"
#include "mixbo/wizard_form.h"
#include "mixbo/wizard_state.h"

namespace {

// Qt's own dependencies (libgomp, through libb2) keep what their start-up
// allocates for the life of the process; a host without Qt of its own would
// unload them with us and orphan it on every unload. Qt stays loaded; this
// library still unloads.
__attribute__((constructor)) void PinQt() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&qVersion), &info) != 0 && info.dli_fname != nullptr) {
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

extern "C" {

MIXBO_API void mxbSetConfig(const char* ini, uint32_t len) {
  mixbo::WizardState().SetConfig(ini != nullptr ? std::string(ini, len) : std::string());
}

MIXBO_API uint32_t mxbGetConfig(char* buffer, uint32_t size) {
  const std::string text = mixbo::WizardState().config.GetText();
  const uint32_t len = static_cast<uint32_t>(text.size());
  if (buffer != nullptr && size > 0) std::memcpy(buffer, text.data(), size < len ? size : len);
  return len;
}

MIXBO_API void mxbSetAudioStream(const uint8_t* data, uint32_t len, int32_t /*kind*/) {
  mixbo::WizardState().testSound.assign(data != nullptr ? reinterpret_cast<const char*>(data) : "",
                                        data != nullptr ? len : 0);
}

MIXBO_API bool mxbExecute(void) { return mixbo::ExecuteWizard(); }

MIXBO_API bool mxbHasWizard(void) { return mixbo::WizardBuilt(); }

}  // extern "C"
