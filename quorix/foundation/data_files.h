#pragma once
// Where the program's data files are found, its autostart entry, the URL
// schemes it handles and its help file. Autostart and schemes are XDG
// desktop entries the program writes itself.
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace quorix::foundation {

class TDesktopOpener;

// The running program's file, folder and base name (file name without
// extension), which names every data file.
struct TProgramPlace {
  std::string path;    // full path of the program file
  std::string folder;  // with a trailing "/"
  std::string baseName;
};
TProgramPlace CurrentProgramPlace();

// The three data folders, each with a trailing "/": the program's folder,
// the all-users folder (/etc/xdg/quorix), the per-user folder.
std::vector<std::string> GetDataFolders();
// Base name + ext in the last data folder that holds it; the program folder
// when none does. ext includes its dot.
std::string LocateDataFile(const std::string& ext);
std::string LocateDataFileIn(const std::vector<std::string>& folders, const std::string& baseName,
                             const std::string& ext);
// The browser configuration "browser.ini" (also found spelt "Browser.ini"),
// in the last data folder that holds it; the program folder's when none does.
std::string LocateBrowserConfig();
std::string LocateBrowserConfigIn(const std::vector<std::string>& folders);
// Where a data file is saved: where it was found when that folder is
// writable, else the per-user folder.
std::string DataFileSavePath(const std::string& located, const std::string& perUserFolder);
// The resource package: always the program folder's "res.krs".
std::string GetResourceFileName();

// The user's XDG folders (absolute values only; else below HOME).
std::string XdgConfigHome();
std::string XdgDataHome();

// $XDG_CONFIG_HOME/autostart/<base>.desktop starts the program at log-in.
std::string AutostartFileName(const TProgramPlace& place);
bool IsAutostartEnabled(const TProgramPlace& place);
// Writes or removes the entry; failures change nothing and are only logged.
void SetAutostart(const TProgramPlace& place, bool on);

// A desktop entry $XDG_DATA_HOME/applications/<base>-<scheme>.desktop whose
// Exec is the command program with the link ("%1" stands for it) and whose
// Icon is iconFile (a theme icon name or a picture's path; the program's
// icon when empty). In $XDG_CONFIG_HOME/mimeapps.list it becomes the
// scheme's default only when the scheme has none yet, or with makeDefault
// (the user asked); the file's other lines and comments stay. Registering
// twice gives the same files.
bool RegisterUrlProtocol(const TProgramPlace& place, const std::string& scheme, const std::string& description,
                         const std::string& command, int iconIndex, const std::string& iconFile,
                         const std::string& parameter, bool makeDefault = false);
// Which program the desktop opens a scheme's links with: its desktop entry
// id, "" for none, nullopt when the desktop's tools cannot be asked
// (qx::desktopSchemeHandler in the program).
using TSchemeHandlerQuery = std::function<std::optional<std::string>(const std::string& scheme)>;
// What registering does with a scheme, from who handles its links now.
enum class TSchemeChoice {
  kTakeAndDefault,  // nobody (or this program) takes them: our entry, and our default where none is set
  kLeave,           // another program takes them: no entry of ours, an old one removed
};
TSchemeChoice ChooseSchemeRegistration(const std::optional<std::string>& handler, const TProgramPlace& place,
                                       bool makeDefault);
// The eight schemes with the protocol helper (beside the program, or the
// installed helpers' folder): a scheme another program takes stays with it
// unless makeDefault (the user asked). Without the helper no entry is
// written and the program's old entries are removed: they would break the
// links. False when the helper is missing.
bool RegisterUrlProtocols(const TProgramPlace& place, bool makeDefault, const TSchemeHandlerQuery& query);
// The same, without makeDefault, once the link helper has said who takes
// each scheme (SchemeHandlersText in its process: GIO, once loaded, stays
// with its thread and some 3 MB for the whole run); the caller goes on
// meanwhile. The helper runs as a child of context (at most 10 s); without
// the helper the old entries go at once.
void RegisterUrlProtocolsLater(const TProgramPlace& place, QObject* context);
// The handlers of the eight schemes as query answers them, one
// "<scheme>\t<entry id>\n" line each (an empty id: nobody); nullopt when
// query cannot answer one.
std::optional<std::string> SchemeHandlersText(const TSchemeHandlerQuery& query);
// A query answering from such a text: nullopt for every scheme when the
// text is not exactly such lines of the eight schemes.
TSchemeHandlerQuery SchemeHandlersFromText(const std::string& text);
// Runs helper with /handlers as a child of context (at most 10 s) and
// calls answered once with a query on what it printed: every scheme
// unknown when it failed, printed garbage or ran too long.
void AskSchemeHandlers(const std::string& helper, QObject* context,
                       std::function<void(const TSchemeHandlerQuery&)> answered);
// A mimeapps.list text with mime's default set to entry under
// [Default Applications]: added when missing, replaced only with replace.
std::string SetMimeDefault(const std::string& list, const std::string& mime, const std::string& entry, bool replace);
// The program's icon by its theme name, the picture beside the program
// ("org.quorix.Quorix.png") and where it goes in the user's icon theme.
extern const char* const kProgramIconName;
extern const char* const kProgramIconFile;
std::string ProgramIconThemeFile();
// Copies the picture into the user's icon theme unless one is there.
bool InstallProgramIcon(const TProgramPlace& place);
std::string UrlSchemeFileName(const TProgramPlace& place, const std::string& scheme);
extern const char* const kProtocolHelperName;
struct TUrlScheme {
  const char* scheme;
  const char* description;
};
const std::vector<TUrlScheme>& UrlSchemes();

// The first help file that exists beside the program, else the one the
// package installs with the program's data; empty when there is none.
std::string FindHelpFile(const TProgramPlace& place);
// Opens FindHelpFile's file; false when there is none.
bool OpenHelp(const TProgramPlace& place, TDesktopOpener& opener);

// One argument of a desktop entry's Exec line, quoted when needed.
std::string DesktopExecArg(const std::string& arg);

}  // namespace quorix::foundation
