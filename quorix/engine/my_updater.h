#pragma once
// The update control: asks the update server for a description of the
// newest version, shows the provider's page, downloads a new updater and the
// application archive with a progress window, checks every archive's
// signature, installs the updater and hands the application archive to the
// updater program, which replaces the installation once the phone has ended.
//
// Phases: 0 idle, 1 fetching the description, 2 the updater archive, 3 the
// application archive. Every archive is fetched with its signature (the
// address with ".sig" appended) and refused unless the signature is the
// configured key's.
#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorix/engine/app_commands.h"
#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {
class THttpTransfer;
}

namespace quorix::engine {

// What the information window shows.
struct TUpdaterUserInfo {
  std::string url;  // the provider's page
  int width = 400;  // client size of the page
  int height = 200;
  std::string okCaption, cancelCaption;  // HTML
  // The application version offered; -1 when the description names none.
  // Said in words where the page cannot be shown.
  int version = -1;
  // A mandatory update: said before the choice, with whether declining it
  // ends the program (once per version).
  bool mandatory = false;
  bool declineEnds = false;
};

// Why an archive was refused, for the one line the user is told.
enum class TUpdateRefusal {
  kNotSigned,  // its signature is missing or not the configured key's
  kUnsafe,     // signed, but an entry could leave the installation or is no plain file
};

// The two windows of the update control; the user interface implements them.
class TUpdaterWindows {
 public:
  virtual ~TUpdaterWindows() = default;
  // The progress window's cancel event (its cancel button, its close box,
  // CancelProgress); set once before anything is shown.
  virtual void SetCancelHandler(std::function<void()> handler) = 0;
  // Shows the information window in front and loads the page; closed runs
  // once, when the window closes, with whether OK closed it.
  virtual void ShowUserInfo(const TUpdaterUserInfo& info, std::function<void(bool accepted)> closed) = 0;
  // Sets the hint (HTML) and the bar (0..100); shows the window in front
  // when it is hidden.
  virtual void ShowProgress(const std::string& hint, int percent) = 0;
  virtual bool ProgressShowing() const = 0;
  virtual void CloseProgress() = 0;
  // The progress window fires its cancel event after the current event.
  virtual void CancelProgress() = 0;
};

// The update description as the server sends it, with the texts of the
// user's language already chosen.
struct TUpdateDescription {
  int updater = -1;
  int application = -1;
  bool active = false;
  bool optional = true;
  std::vector<std::string> updaterUrls, applicationUrls;
  bool haveLanguage = false;  // "LANG_<lcid>" or "LANG_0" was there
  int width = 400, height = 200;
  std::string pageUrl;
  std::string okCaption, cancelCaption, hintUpdater, hintApplication;
};
// False for a text that is not a well-formed XML document of bounded size.
bool ParseUpdateDescription(const std::string& xml, int lcid, TUpdateDescription& out);
// An update is due when forced, or when active and the offered application
// is newer than the installed one.
bool UpdateDue(bool force, bool active, int installedApplication, int offeredApplication);
// What identifies an offer's archives: the version and every archive
// address. An offer whose archive was refused is not made again until this
// changes (a new version, or the archive at a new address).
std::string UpdateOfferIdentity(const TUpdateDescription& description);

struct TUpdaterContext {
  explicit TUpdaterContext(foundation::TSettingsModel& s) : settings(s) {}
  foundation::TSettingsModel& settings;
  // Without windows nothing is offered.
  std::unique_ptr<TUpdaterWindows> windows;
  // A check, an offer or a download ended (TAppCommands::UpdaterFinished).
  std::function<void(const TUpdateOutcome&)> finished;
  // An interactive check found the installed version current.
  std::function<void()> upToDate;
  // An interactive check reached no update description: why (the last
  // address and its cause).
  std::function<void(const std::string& why)> checkFailed;
  // An archive was refused (its signature not the configured key's or
  // missing, or an unsafe entry) and nothing was installed: the user is told.
  std::function<void(TUpdateRefusal why)> refused;
  // The custom login dialog: when it shows, it is cancelled and true.
  std::function<bool()> cancelCustomLogin;
  std::function<void()> requestAppTerminate;
  // Starts the updater as this process's child; StartChildProcess when empty.
  std::function<int64_t(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& folder)>
      startProcess;
  // The installation (with a trailing "/") and the phone's program file
  // name; the running program's when empty.
  std::string programFolder;
  std::string programFile;
  // Handed to the updater, which starts the phone with them; the program's
  // own arguments when not set.
  std::optional<std::vector<std::string>> programArguments;
  // The requests' User-Agent; the product name when empty.
  std::string agent;
  // Longest pause in a transfer, and the largest reply taken.
  int transferTimeoutMs = 30000;
  int64_t maxDescriptionBytes = 1 << 20;
  int64_t maxArchiveBytes = int64_t(512) << 20;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("windows", windows != nullptr);
    f("finished", bool(finished));
    f("upToDate", bool(upToDate));
    f("checkFailed", bool(checkFailed));
    f("refused", bool(refused));
    f("cancelCustomLogin", bool(cancelCustomLogin));
    f("requestAppTerminate", bool(requestAppTerminate));
    f("startProcess", bool(startProcess));
  }
};

class TMyUpdater final : public QObject, public TEngineUpdater {
  Q_OBJECT

 public:
  // Fallbacks for the settings that name the updater and the archive.
  static constexpr const char* kDefaultUpdaterExe = "update";
  static constexpr const char* kDefaultArchiveName = "update.zip";
  // Set when the updater starts, confirmed by its result file.
  static constexpr const char* kPendingVersionValue = "PendingVersionApplication";
  // The identity of the offer the updater was started for, and of the last
  // offer whose archive was refused.
  static constexpr const char* kPendingOfferValue = "PendingOffer";
  static constexpr const char* kRefusedOfferValue = "RefusedOffer";

  // Reads the result file an updater left in the installation.
  explicit TMyUpdater(TUpdaterContext context, QObject* parent = nullptr);
  ~TMyUpdater() override;

  // \Updates\Enabled, in an installation this user may write.
  bool UpdatesEnabled() const override;
  void SetForce(bool force) override { m_force = force; }
  void StartCheck(bool interactive) override;

  // Writes the installed updater version and the pending application
  // version, starts the updater with "-pid=%d -exe=%s -zip=%s", the key and
  // the phone's arguments, and ends the phone. False when it did not start.
  bool StartUpdaterEXE() override;

  // The state, for the engine's message 1059 and for tests.
  int Phase() const { return m_phase; }
  bool Offered() const { return m_offered; }
  bool Done() const { return m_done; }
  bool Force() const { return m_force; }
  TUpdateOutcome Outcome() const;
  // The archive's file name as written into the installation.
  const std::string& SavedArchive() const { return m_savedArchive; }
  const std::string& ProgramFolder() const { return m_folder; }

  // Window events: the information window closed; the progress window's
  // cancel event.
  void UserInfoClosed(bool accepted);
  void CancelDownload();

 private:
  enum class Abort { None, Cancel };
  void PostNextRequest();
  void PostFinished();
  void NextRequest();
  void StartGet(const std::string& url);
  void ReplyFinished();
  void HttpDone(const std::string& body);
  void HttpError(const std::string& text);
  void HttpProgress(int64_t received, int64_t total);
  void EvaluateDescription();
  void DownloadAborted();
  bool InstallUpdaterArchive(const std::string& archive);
  bool SaveApplicationArchive(const std::string& archive, const std::string& signature);
  void ApplyUpdateResult();
  // Remembers the current offer as refused and tells the user once.
  void RefuseOffer(const std::string& identity, TUpdateRefusal why);
  std::string RefusedOffer() const;
  void PostRefused(TUpdateRefusal why);
  std::string PublicKey() const;
  void LoadAddresses(const std::vector<std::string>& urls);

  TUpdaterContext m_context;
  std::string m_folder;
  bool m_writable = false;
  foundation::TMyUrlHelper m_urls;
  std::unique_ptr<foundation::THttpTransfer> m_reply;
  Abort m_abort = Abort::None;

  int m_phase = 0;
  std::deque<std::string> m_addresses;
  int m_installedUpdater = -1;
  int m_installedApplication = -1;
  TUpdateDescription m_description;
  bool m_interactive = false;
  bool m_force = false;
  bool m_offered = false;
  bool m_done = false;
  // An archive of this check was refused for its signature.
  bool m_refused = false;
  // An archive of this check was refused for an unsafe entry: the offer is
  // not made again.
  bool m_unsafe = false;
  // An archive whose signature is being fetched.
  bool m_fetchingSignature = false;
  std::string m_archiveUrl;
  std::string m_archive;
  std::string m_savedArchive;
};

}  // namespace quorix::engine
