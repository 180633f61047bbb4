// libmixbo.so: the exchange with the host. The wizard's pages are not part
// of this build yet, so the library keeps what it is given, hands the text
// back unchanged and says it has no wizard to run; a host then goes on as
// if no wizard library were installed. State lives in plain statics that
// an unload drops, so the library can be loaded again in one process.
#include <cstring>
#include <string>

#include "mixbo/mixbo.h"

namespace {

std::string g_config;
std::string g_audio;

}  // namespace

extern "C" {

MIXBO_API void mxbSetConfig(const char* ini, uint32_t len) {
  g_config.assign(ini != nullptr ? ini : "", ini != nullptr ? len : 0);
}

MIXBO_API uint32_t mxbGetConfig(char* buffer, uint32_t size) {
  const uint32_t len = static_cast<uint32_t>(g_config.size());
  if (buffer != nullptr && size > 0) std::memcpy(buffer, g_config.data(), size < len ? size : len);
  return len;
}

MIXBO_API void mxbSetAudioStream(const uint8_t* data, uint32_t len, int32_t /*kind*/) {
  g_audio.assign(reinterpret_cast<const char*>(data != nullptr ? data : reinterpret_cast<const uint8_t*>("")),
                 data != nullptr ? len : 0);
}

MIXBO_API bool mxbExecute(void) { return false; }

MIXBO_API bool mxbHasWizard(void) { return false; }

}  // extern "C"
