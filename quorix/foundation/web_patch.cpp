/*
 * Drives one provisioning run at a time as a small state machine on the event loop.
 * PatchAccountUseWeb creates the Run, Step asks the address at the current index, and Fetched
 * either moves on to the next index and back to Step or hands the decoded reply to Finish.
 * Everything a run needs lives in m_run, which doubles as the busy flag: steps go through Later,
 * so once the run is dropped or replaced, its pending ticks do nothing.
 */
#include "quorix/foundation/web_patch.h"

#include <QObject>
#include <QTimer>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {

namespace {
void Log(uint8_t level, const std::string& text) { ProgramLog().Log(level, "ST", text); }
}  // namespace

struct TWebPatcher::Run {
  TWebPatchValues login;
  TWebPatchSource source;
  bool keepLanguage = false;
  size_t index = 0;
  std::string url;  // the expanded address being asked
  std::string answered;  // the address whose reply was taken, after redirects
  TMyRegistry fetched;
  TAutoProvConfigFetcher fetcher;
  TWebPatchResult result;
  uint64_t id = 0;
};

TWebPatcher::TWebPatcher(TWebPatchContext context) : m_context(std::move(context)) {}

// Runs fn on a later tick (after ms) while the current run is still the
// one that asked.
void TWebPatcher::Later(int ms, std::function<void()> fn) {
  // Needs a live run, since the id is taken from m_run here. If run 1 is cancelled and run 2
  // started, a tick still holding id 1 finds 2 and does nothing.
  QTimer::singleShot(ms, &m_ticks, [this, id = m_run->id, fn = std::move(fn)] {
    if (m_run && m_run->id == id) fn();
  });
}

TWebPatcher::~TWebPatcher() = default;

void TWebPatcher::Cancel() { m_run.reset(); }

bool TWebPatcher::PatchAccountUseWeb(const std::vector<std::string>& values, bool decode, bool keepLanguage) {
  if (m_run) {
    Log(TLogSystem::kWarning, "PatchAccountUseWeb - a fetch is running; the new values are dropped");
    return false;
  }
  Log(TLogSystem::kMessage, "PatchAccountUseWeb");
  m_run = std::make_unique<Run>();
  Run& run = *m_run;
  run.id = ++m_runs;
  run.keepLanguage = keepLanguage;
  if (!ReadWebPatchValues(values, decode, m_context.model, run.login)) {
    run.result.result = TWebPatch::BadValues;
    // The run stays in place until this tick, so Busy() holds and Cancel can still suppress the
    // report. The result is copied out before the reset destroys it, and finished is called with
    // no run left, so it may start a new one.
    Later(0, [this] {
      const TWebPatchResult result = m_run->result;
      m_run.reset();
      if (m_context.finished) m_context.finished(result);
    });
    return true;
  }
  run.result.userId = run.login.user;
  run.source = ReadWebPatchSource(m_context.model);
  Later(0, [this] { Step(); });
  return true;
}

// The next address, after the pause; past the last one the checks decide.
void TWebPatcher::Step() {
  Run& run = *m_run;
  if (run.index >= run.source.urls.size()) {
    Finish();
    return;
  }
  run.fetched.Clear(true);
  const std::string& address = run.source.urls[run.index];
  run.url = ExpandWebPatchAddress(address, run.login, m_context.model.Vars.ParamSalt);
  // The template only: the expanded address carries the enciphered values.
  Log(TLogSystem::kMessage, "Fetching config from \"" + UrlForLog(address) + "\"");
  Later(m_context.pauseMs, [this] {
    Run& r = *m_run;
    // Name and password go together: if either is empty, both are set empty.
    const bool withAuth = !r.source.httpUser.empty() && !r.source.httpPassword.empty();
    r.fetcher.SetURL(r.url);
    r.fetcher.SetUsername(withAuth ? r.source.httpUser : std::string());
    r.fetcher.SetPassword(withAuth ? r.source.httpPassword : std::string());
    r.fetcher.SetTimeoutMs(m_context.timeoutMs);
    r.fetcher.onDone = [this] { Fetched(); };
    r.fetcher.Start();
  });
}

// Runs inside a callback of the fetcher, which the Run owns, so nothing here may destroy the run.
void TWebPatcher::Fetched() {
  Run& run = *m_run;
  const TFetchState state = run.fetcher.ResultState();
  if (state == fsSuccess) {
    const std::string& reply = run.fetcher.Reply();
    Log(TLogSystem::kMessage, "Fetching config OK.");
    Log(TLogSystem::kMessage, "Download size = " + std::to_string(reply.size()) + " bytes");
    if (!m_context.rawReplyFile.empty()) SaveProvisioningReply(m_context.rawReplyFile, reply);
    if (DecodeProvisioningReply(reply, m_context.keyText, run.fetched)) {
      Log(TLogSystem::kMessage, "READING AUTOPROVISIONING DATA OK");
      if (run.url.rfind("http://", 0) == 0)
        Log(TLogSystem::kWarning, "PatchAccountUseWeb - provisioning over plain http");
      run.answered = run.fetcher.ReplyUrl();
      // Out of the fetcher's callback before the settings change.
      Later(0, [this] { Finish(); });
      return;
    }
    // Needed after the last address: with two addresses, a failed decode at index 1 leads to index
    // 2, where Step goes to Finish before reaching its own Clear, and leftovers would be merged.
    run.fetched.Clear(true);
    Log(TLogSystem::kWarning, "ERROR READING AUTOPROVISIONING DATA");
  } else {
    Log(TLogSystem::kWarning, FetchStateText(state, run.fetcher.StatusCode()));
  }
  ++run.index;
  Later(0, [this] { Step(); });
}

void TWebPatcher::Finish() {
  // Taking the run out first makes Busy() false before the hooks are called; the local pointer
  // keeps the fetched values alive for the merge.
  std::unique_ptr<Run> run = std::move(m_run);
  TWebPatchResult result = run->result;
  FinishWebPatch(run->fetched, m_context.model, result, run->answered);
  const bool keepLanguage = run->keepLanguage;
  run.reset();
  if (result.result == TWebPatch::Patched || result.result == TWebPatch::NotSaved) {
    if (result.languageChanged && !keepLanguage && m_context.reloadLanguage) m_context.reloadLanguage();
    // The new values take effect: slot 0 registers again.
    if (m_context.reapplyAccount) m_context.reapplyAccount(0);
  }
  if (m_context.finished) m_context.finished(result);
}

}  // namespace quorix::foundation
