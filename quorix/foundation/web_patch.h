#pragma once
// Provisioning for given login values while the program goes on working:
// the custom login and the web application link hand over the values, the
// FetchURLs addresses are asked in turn on TAutoProvConfigFetcher, and the
// first reply that passes the checks is merged, saved and put into force
// (slot 0 registers again, the language texts follow a new language). Each
// step runs on a later tick of the program's event loop; nothing waits.
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/config_imports.h"
#include "quorix/foundation/web_fetcher.h"

namespace quorix::foundation {

class TSettingsModel;
class TMyRegistry;

struct TWebPatchContext {
  TSettingsModel& model;
  // The store's key text: the replies are enciphered store files.
  std::string keyText;
  int timeoutMs = kDefaultFetchTimeoutMs;
  // The pause before each request.
  int pauseMs = 500;
  // The account slot registers again with the merged values.
  std::function<void(int slot)> reapplyAccount;
  // The language texts of the current language are loaded and applied to
  // every window.
  std::function<void()> reloadLanguage;
  // Every run ends here, also a refused one.
  std::function<void(const TWebPatchResult&)> finished;
  // With the program option "log": the raw reply of a fetch is kept in
  // this file (empty: not kept).
  std::string rawReplyFile;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("reapplyAccount", bool(reapplyAccount));
    f("reloadLanguage", bool(reloadLanguage));
    f("finished", bool(finished));
  }
};

class TWebPatcher {
 public:
  explicit TWebPatcher(TWebPatchContext context);
  ~TWebPatcher();
  TWebPatcher(const TWebPatcher&) = delete;
  TWebPatcher& operator=(const TWebPatcher&) = delete;

  // Starts a run for the name=value lines ("UserName", "AuthUsername",
  // "Displayname", "Password", "SessionID"; Base64 when decode is set).
  // keepLanguage: a new language number is not put into force. False when
  // a run is going on (the values are dropped); values that are not Base64
  // end the run at once (finished runs on a later tick).
  bool PatchAccountUseWeb(const std::vector<std::string>& values, bool decode, bool keepLanguage = false);
  bool Busy() const { return m_run != nullptr; }
  // The run is dropped; finished is not called.
  void Cancel();

 private:
  struct Run;
  void Later(int ms, std::function<void()> fn);
  void Step();
  void Fetched();
  void Finish();

  TWebPatchContext m_context;
  std::unique_ptr<Run> m_run;
  uint64_t m_runs = 0;
  // The context of the later ticks; they end with the patcher.
  QObject m_ticks;
};

}  // namespace quorix::foundation
