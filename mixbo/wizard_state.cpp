/*
 * Holds the library's single state and reaches the host through it. SetConfig turns decimal
 * addresses in the host's text into pointers, and the text getters call through them. Until a
 * configuration supplies those addresses, the getters return empty strings.
 */
#include "mixbo/wizard_state.h"

#include <charconv>

namespace mixbo {

namespace {

constexpr char kMain[] = "Main";

}  // namespace

TWizardState& WizardState() {
  static TWizardState state;
  return state;
}

uintptr_t ReadAddress(const quorix::foundation::TIniTable& ini, const std::string& key) {
  const std::string text = ini.ReadString(kMain, key, "");
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "123x" stops early and an empty value fails to parse, so
  // both give 0.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > UINTPTR_MAX) return 0;
  return static_cast<uintptr_t>(value);
}

void TWizardState::SetConfig(const std::string& text) {
  config.SetText(text);
  // Each pointer is reassigned, so a key absent from the new text clears the earlier one.
  langText = reinterpret_cast<MxbLangTextFn>(ReadAddress(config, "GetLangStrPtr"));
  specialLangText = reinterpret_cast<MxbSpecialLangTextFn>(ReadAddress(config, "GetSpecialLangStrPtr"));
  capturer = reinterpret_cast<IVideoCapturer*>(ReadAddress(config, "GetVideoCapturerPtr"));
  videoEnabled = config.ReadBool(kMain, "VideoEnabled", true);
}

std::string GetHostLangStr(int32_t number) {
  const MxbLangTextFn fn = WizardState().langText;
  const char* text = fn != nullptr ? fn(number) : nullptr;
  return text != nullptr ? std::string(text) : std::string();
}

std::string GetHostSpecialLangStr(const std::string& section, const std::string& ident) {
  const MxbSpecialLangTextFn fn = WizardState().specialLangText;
  const char* text = fn != nullptr ? fn(section.c_str(), ident.c_str()) : nullptr;
  return text != nullptr ? std::string(text) : std::string();
}

std::string UnquoteName(const std::string& text) {
  // The size check stops a lone quote from counting as both ends.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace mixbo
