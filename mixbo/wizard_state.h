#pragma once
// What the wizard library holds between the host's calls: the host's INI
// text (kept line for line in the program's INI table, so every key the host
// wrote comes back), the test sound and the host's services read from the
// text's [Main] section.
#include <cstdint>
#include <string>

#include "mixbo/mixbo.h"
#include "mixbo/video_capturer_api.h"
#include "quorix/foundation/ini_table.h"

namespace mixbo {

struct TWizardState {
  quorix::foundation::TIniTable config;
  std::string testSound;
  MxbLangTextFn langText = nullptr;
  MxbSpecialLangTextFn specialLangText = nullptr;
  IVideoCapturer* capturer = nullptr;
  bool videoEnabled = true;

  // Replaces the configuration and reads the host's services from it.
  void SetConfig(const std::string& text);
};

// The library's one state (the exports and the wizard form use it).
TWizardState& WizardState();

// A decimal address from [Main]; 0 when absent, not a number or out of range.
uintptr_t ReadAddress(const quorix::foundation::TIniTable& ini, const std::string& key);

// The host's texts, copied at once; empty without a callback.
std::string GetHostLangStr(int32_t number);
std::string GetHostSpecialLangStr(const std::string& section, const std::string& ident);

// A stored device name: a surrounding pair of double quotes goes, even when
// the name itself holds a quote; anything else stays as it is.
std::string UnquoteName(const std::string& text);

}  // namespace mixbo
