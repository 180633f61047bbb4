// libmixbo.so: the exchange with the host. The state lives in the library's
// statics; every call replaces what the previous run left.
#include <cstring>
#include <string>

#include "mixbo/mixbo.h"
#include "mixbo/wizard_form.h"
#include "mixbo/wizard_state.h"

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
