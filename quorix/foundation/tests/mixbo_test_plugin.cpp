// A stand-in for libmixbo.so in the tests: the wizard library's exports
// over plain state. It records the configuration and test sound it gets,
// calls the host's text callbacks found in the configuration while it
// "runs", and answers with the result text and outcome a test scripted
// through mixboTestScript. Built with QX_PLUGIN_WITHOUT_EXECUTE it lacks
// mxbExecute, as a damaged library would.
#include <cstdlib>
#include <cstring>
#include <string>

#include "mixbo/mixbo.h"

namespace {

std::string g_config, g_audio, g_calls, g_result, g_kind;
bool g_scripted = false, g_finish = false, g_hasWizard = true;

// A [Main] value of the configuration as an address; 0 when absent.
[[maybe_unused]] uintptr_t MainAddress(const char* key) {
  const std::string tag = std::string("\n") + key + "=";
  const size_t at = ("\n" + g_config).find(tag);
  if (at == std::string::npos) return 0;
  return static_cast<uintptr_t>(std::strtoull(g_config.c_str() + at + tag.size() - 1, nullptr, 10));
}

}  // namespace

extern "C" {

MIXBO_API void mxbSetConfig(const char* ini, uint32_t len) { g_config.assign(ini, len); }

MIXBO_API uint32_t mxbGetConfig(char* buffer, uint32_t size) {
  const std::string& text = g_scripted ? g_result : g_config;
  const uint32_t len = static_cast<uint32_t>(text.size());
  if (buffer != nullptr) std::memcpy(buffer, text.data(), size < len ? size : len);
  return len;
}

MIXBO_API void mxbSetAudioStream(const uint8_t* data, uint32_t len, int32_t kind) {
  g_audio.assign(reinterpret_cast<const char*>(data), len);
  g_kind = std::to_string(kind);
}

#ifndef QX_PLUGIN_WITHOUT_EXECUTE
MIXBO_API bool mxbExecute(void) {
  g_calls.clear();
  if (auto lang = reinterpret_cast<MxbLangTextFn>(MainAddress("GetLangStrPtr"))) {
    // Each text is copied before the next call, as the callbacks require.
    g_calls += std::string("lang7=") + lang(7) + ";";
    g_calls += std::string("lang99=") + lang(99) + ";";
  }
  if (auto special = reinterpret_cast<MxbSpecialLangTextFn>(MainAddress("GetSpecialLangStrPtr"))) {
    g_calls += std::string("title=") + special("Mixboard", "Title") + ";";
    g_calls += std::string("null=") + special(nullptr, nullptr) + ";";
  }
  g_calls += "capturer=" + std::to_string(MainAddress("GetVideoCapturerPtr"));
  return g_finish;
}
#endif

MIXBO_API bool mxbHasWizard(void) { return g_hasWizard; }

// Test controls. A null result hands the configuration back unchanged.
MIXBO_API void mixboTestScript(const char* result, bool finish, bool hasWizard) {
  g_scripted = result != nullptr;
  g_result = result != nullptr ? result : "";
  g_finish = finish;
  g_hasWizard = hasWizard;
}

// "config", "audio", "kind" or "calls": what the plugin got or did.
MIXBO_API const char* mixboTestState(const char* what) {
  const std::string name = what;
  if (name == "config") return g_config.c_str();
  if (name == "audio") return g_audio.c_str();
  if (name == "kind") return g_kind.c_str();
  return g_calls.c_str();
}

}  // extern "C"
