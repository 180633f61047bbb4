#pragma once
// The register wizard: a provider's web pages set up the first account. The
// engine decides whether it runs and writes what the pages hand back into
// account slot 0; the window with the browser belongs to the user
// interface and reaches the engine through TRegisterWizardWindow. The
// decisions and the texts the pages send are pure functions here.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::engine {

class TEngineAccounts;

// ---- When it runs ----

struct TWizardNeeds {
  // The wizard key's settings.
  bool enabled = false;
  bool needUsername = false, needDisplayName = false, needPassword = false;
  // Account 0's values.
  std::string userName, displayName, password;
};
// Enabled and a needed value of account 0 is empty; or forced.
bool WizardDue(const TWizardNeeds& needs, bool forced);

// ---- The configuration the first answering address gives ----

struct TWizardConfig {
  int width = 200, height = 200;
  std::string startUrl;
  // The document did not parse; what was read before the error counts.
  bool parseError = false;
};
// <BrowserConfig><Layout width=".." height=".."/><StartURL value=".."/>
// </BrowserConfig>; missing parts keep their defaults.
TWizardConfig ParseWizardConfig(const std::string& xml);

// The window's size for a layout on a screen whose free area is
// availableWidth x availableHeight: each side at most the area's (a side
// of 0 or less, no screen, counts as 1024 x 768).
struct TWizardSize {
  int width, height;
  bool operator==(const TWizardSize&) const = default;
};
TWizardSize FitWizardLayout(const TWizardConfig& config, int availableWidth, int availableHeight);

// ---- What a page may do ----

enum class TWizardNavigation { Normal, Terminate, External, RefusedExternal };
// "##terminate-wizard##" or "#terminate-wizard" anywhere closes the wizard;
// "##ext##" followed by an address opens that address outside, when it is
// an http or https address (external receives it).
TWizardNavigation ClassifyWizardNavigation(const std::string& url, std::string* external);

// A result block is taken only from a page of the start address's origin
// (scheme, host and port) over https; allowPlainHttp is the tests' switch
// for a local http server.
bool WizardResultOriginAllowed(const std::string& startUrl, const std::string& pageUrl, bool allowPlainHttp);

// The text between "<!-- REGISTER-WIZARD" and "REGISTER-WIZARD -->" (the
// blank in either may be a non-breaking space) in the page's HTML, every
// non-breaking space made a blank; empty without a block, or when the end
// comes before the start. UTF-8.
std::string ExtractWizardResult(const std::string& html);
// The block's Success value (false when absent or not XML).
bool WizardResultSuccess(const std::string& result);

// ---- The values a block hands over ----

struct TWizardResult {
  bool success = false;
  std::optional<std::string> server, userName, displayName, password;
};
// The values of the block's SipServer, Username, DisplayName and Password
// children (deciphered with the parameter salt when their c is true). None
// when the block is not XML or an enciphered value does not decipher:
// nothing of such a block is used.
std::optional<TWizardResult> ParseWizardResult(const std::string& result, const std::string& salt);
// The block for the log: the values read, the password masked; a block
// that does not parse shows only its size.
std::string WizardResultForLog(const std::string& result, const std::string& salt);

// ---- The window ----

class TRegisterWizardWindow {
 public:
  using Done = std::function<void(bool ok, const std::string& result)>;
  virtual ~TRegisterWizardWindow() = default;
  // Fetches the configuration from the addresses in turn, then shows the
  // start page and returns at once. done runs once, on a later tick: ok
  // with the last block when the window closed through the pages with
  // success; false when it was closed otherwise or never showed (no
  // configuration, no start address).
  virtual void Execute(const std::vector<std::string>& urls, Done done) = 0;
};
using TRegisterWizardMaker = std::function<std::unique_ptr<TRegisterWizardWindow>()>;

// ---- The engine's part ----

class TRegisterWizardRunner {
 public:
  struct Context {
    foundation::TSettingsModel& settings;
    // The account manager, when the engine runs; none before its start.
    std::function<TEngineAccounts*()> accounts;
  };
  explicit TRegisterWizardRunner(Context context);
  ~TRegisterWizardRunner();

  // Where windows come from; without a maker (or when it makes none) the
  // wizard is not available and never runs.
  void SetMaker(TRegisterWizardMaker maker) { m_maker = std::move(maker); }
  // Runs the wizard when it is due or forced: the addresses are the URL
  // entries of the URL helper text in the binary value valueName of
  // keyPath. Returns at once; the result is written when the window closes.
  // A wizard already showing is left alone.
  void RunWizard(const std::string& keyPath, const std::string& valueName, bool forced);
  // Writes the block's values into account 0, all or nothing, saves, and
  // makes slot 0 register again. True when a value was written.
  bool ProcessWizardResult(const std::string& result);
  // The window shows (the tray then offers only Exit).
  bool Active() const { return m_window != nullptr; }

 private:
  void Closed(bool ok, const std::string& result);

  Context m_context;
  TRegisterWizardMaker m_maker;
  std::unique_ptr<TRegisterWizardWindow> m_window;
  // A closed window, freed on the next tick or with the runner, never after
  // the application (its web view needs the application's web profile).
  std::unique_ptr<TRegisterWizardWindow> m_closed;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace quorix::engine
