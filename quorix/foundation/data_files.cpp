/*
 * Finds the program's data files and ties the program into the Linux desktop: autostart, link
 * handlers, icon, help and opening addresses. Locating works on folder lists in which a later
 * folder overrides an earlier one. Desktop integration writes .desktop entries below the user's
 * XDG folders, with an empty path standing for "no such folder". For links, AskSchemeHandlers
 * first asks a helper program who handles each scheme, and RegisterUrlProtocols then writes or
 * removes one entry per scheme. The query has to come before the writing, because a fresh entry
 * would change the answer. The opener set by SetDesktopOpener is shared by the whole process.
 */
#include "quorix/foundation/data_files.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "platform/install_dirs.h"
#include "platform/paths.h"
#include "quorix/foundation/app_identity.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/services.h"

namespace quorix::foundation {

namespace {

// Upper limit passed to ReadWholeFile, for the icon picture as well as for text files.
constexpr size_t kMaxDesktopFile = 1024 * 1024;
constexpr const char* kEntry = "Desktop Entry";

std::string withSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// HOME counts only as an absolute path; otherwise the effective user's passwd entry decides. Empty
// when neither gives a folder.
std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_dir;
  return {};
}

// A relative value is ignored, as the XDG base directory rules demand. Without a home folder the
// result is empty rather than a path such as "/.config" at the root, and callers test for that.
std::string xdgHome(const char* variable, const char* belowHome) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const std::string home = homeDir();
  return home.empty() ? std::string() : home + belowHome;
}

bool readText(const std::string& file, std::string& text) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(file, bytes, kMaxDesktopFile)) return false;
  text.assign(bytes.begin(), bytes.end());
  return true;
}

bool writeText(const std::string& file, const std::string& text) {
  std::error_code ec;
  // The error code only keeps this call from throwing. If the folder could not be made, the write
  // below fails and is logged.
  std::filesystem::create_directories(qx::dirName(file), ec);
  if (!WriteFileAtomic(file, std::vector<uint8_t>(text.begin(), text.end()), 0644)) {
    ProgramLog().Log(TLogSystem::kWarning, "Main", "Cannot write " + file);
    return false;
  }
  return true;
}

// A letter first, then letters, digits, "+", "-" or ".". The scheme becomes part of a file name
// and of a MIME type, so a "/" or a line break must not get through.
bool validScheme(const std::string& scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A desktop entry's string value: no line breaks, backslashes doubled.
std::string entryValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Starts xdg-open with "/" as its working directory, so the child does not hold on to the phone's
// current folder. Open judges by RunProcess's result alone, while OpenAndTell reports how xdg-open
// ended.
class XdgOpener final : public TDesktopOpener {
 public:
  bool Open(const std::string& urlOrPath) override {
    return !urlOrPath.empty() && RunProcess("xdg-open", {urlOrPath}, "/", false) != 0;
  }
  // xdg-open ends with 0 once a program took the address, else with its
  // own code (3: no program for it): watched without waiting.
  void OpenAndTell(const std::string& urlOrPath, std::function<void(bool opened)> told) override {
    // Without an application object there is no event loop to deliver the process signals, so the
    // base class does the work.
    if (urlOrPath.empty() || QCoreApplication::instance() == nullptr) {
      TDesktopOpener::OpenAndTell(urlOrPath, std::move(told));
      return;
    }
    auto* process = new QProcess(QCoreApplication::instance());
    process->setWorkingDirectory("/");
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // Both handlers below need the callback, so they share one copy of it.
    auto tell = std::make_shared<std::function<void(bool)>>(std::move(told));
    QObject::connect(process, &QProcess::finished, process, [process, tell](int code, QProcess::ExitStatus status) {
      if (*tell) (*tell)(status == QProcess::NormalExit && code == 0);
      process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, tell](QProcess::ProcessError error) {
      // Qt does not emit finished for a process that failed to start, so that case is told here.
      // After a crash finished does come, and answering here too would call the callback twice.
      if (error != QProcess::FailedToStart) return;
      if (*tell) (*tell)(false);
      process->deleteLater();
    });
    process->start("xdg-open", {QString::fromStdString(urlOrPath)});
  }
};

TDesktopOpener* g_opener = nullptr;

}  // namespace

TDesktopOpener& DesktopOpener() {
  static XdgOpener fallback;
  return g_opener ? *g_opener : fallback;
}

// Keeps the bare pointer without owning it, so the opener must outlive its use. Null brings the
// xdg-open fallback back.
void SetDesktopOpener(TDesktopOpener* opener) { g_opener = opener; }

TProgramPlace CurrentProgramPlace() {
  TProgramPlace place;
  place.path = qx::executablePath();
  place.folder = withSlash(qx::executableDir());
  place.baseName = qx::programBaseName();
  return place;
}

std::vector<std::string> GetDataFolders() {
  std::vector<std::string> folders;
  for (const std::string& f : qx::dataSearchFolders()) folders.push_back(withSlash(f));
  return folders;
}

// The last folder that has the file wins. With folders "/a" and "/b", both holding "x.ini", the
// result is "/b/x.ini"; if neither has it, "/a/x.ini" is returned as the place for a new file. An
// empty folder list gives an empty string.
std::string LocateDataFileIn(const std::vector<std::string>& folders, const std::string& baseName,
                             const std::string& ext) {
  const std::string name = baseName + ext;
  std::string result;
  for (const std::string& folder : folders)
    if (qx::fileExists(withSlash(folder) + name)) result = withSlash(folder) + name;
  if (result.empty() && !folders.empty()) result = withSlash(folders.front()) + name;
  return result;
}

std::string LocateDataFile(const std::string& ext) {
  return LocateDataFileIn(GetDataFolders(), qx::programBaseName(), ext);
}

std::string LocateBrowserConfigIn(const std::vector<std::string>& folders) {
  std::string result;
  for (const std::string& folder : folders) {
    for (const char* name : {"browser.ini", "Browser.ini"}) {
      if (!qx::fileExists(withSlash(folder) + name)) continue;
      result = withSlash(folder) + name;
      // Within one folder the lower-case name goes first; the outer loop goes on, so a later
      // folder still overrides this hit.
      break;
    }
  }
  if (result.empty() && !folders.empty()) result = withSlash(folders.front()) + "browser.ini";
  return result;
}

std::string LocateBrowserConfig() { return LocateBrowserConfigIn(GetDataFolders()); }

// Keeps the located path only if both its folder and the file can be written; otherwise the same
// file name moves to the per-user folder.
std::string DataFileSavePath(const std::string& located, const std::string& perUserFolder) {
  const std::string folder = qx::dirName(located);
  // A file that does not exist yet counts as writable, which leaves the decision to the folder.
  const bool fileWritable = !qx::fileExists(located) || access(located.c_str(), W_OK) == 0;
  if (qx::isDirWritable(folder) && fileWritable) return located;
  return withSlash(perUserFolder) + qx::baseName(located);
}

std::string GetResourceFileName() {
  // Beside the program in the build tree, in the share folder once installed.
  const std::string beside = withSlash(qx::executableDir()) + "res.krs";
  const std::string share = qx::installedDataDir();
  // The path beside the program is also the answer when neither place has the file, so the caller
  // always gets a path to try or to name.
  if (qx::fileExists(beside) || share.empty() || !qx::fileExists(withSlash(share) + "res.krs")) return beside;
  return withSlash(share) + "res.krs";
}

std::string XdgConfigHome() { return xdgHome("XDG_CONFIG_HOME", "/.config"); }
std::string XdgDataHome() { return xdgHome("XDG_DATA_HOME", "/.local/share"); }

// Builds one argument of an Exec line, already escaped for the entry file, so the result must not
// go through entryValue again. An argument a$b becomes a\$b, then a\\$b, and comes back as "a\\$b"
// with the quotes. A "%" is doubled, since a single one starts a field code: 50% gives 50%%. An
// empty argument comes back as a pair of quotes, so it still counts as an argument.
std::string DesktopExecArg(const std::string& arg) {
  static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string escaped;
  bool quote = arg.empty();
  for (char c : arg) {
    if (kReserved.find(c) != std::string::npos) quote = true;
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    if (c == '%') escaped += '%';
    escaped += c;
  }
  // The four characters escaped with a backslash are all in kReserved, so an unquoted result holds
  // no backslash that would need doubling.
  if (!quote) return escaped;
  // Inside quotes the escapes above apply; the entry's own escaping doubles
  // each backslash again.
  std::string doubled;
  for (char c : escaped) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return "\"" + doubled + "\"";
}

std::string AutostartFileName(const TProgramPlace& place) {
  const std::string config = XdgConfigHome();
  return config.empty() ? std::string() : config + "/autostart/" + place.baseName + ".desktop";
}

// An entry with Hidden=true counts as absent by the desktop entry rules, so the file's existence
// alone is not enough.
bool IsAutostartEnabled(const TProgramPlace& place) {
  std::string text;
  if (!readText(AutostartFileName(place), text)) return false;
  TIniTable ini;
  ini.SetText(text);
  return ini.ValueExists(kEntry, "Exec") && !SameText(TrimText(ini.ReadString(kEntry, "Hidden", "")), "true");
}

void SetAutostart(const TProgramPlace& place, bool on) {
  const std::string file = AutostartFileName(place);
  if (file.empty()) return;
  if (!on) {
    // A file that is already gone is the wanted state and gives no warning.
    if (unlink(file.c_str()) != 0 && errno != ENOENT)
      ProgramLog().Log(TLogSystem::kWarning, "Main", "Cannot remove " + file);
    return;
  }
  TIniTable ini;
  ini.WriteString(kEntry, "Type", "Application");
  ini.WriteString(kEntry, "Name", entryValue(place.baseName));
  ini.WriteString(kEntry, "Exec", DesktopExecArg(place.path));
  // Skipped by the session once the program is gone.
  ini.WriteString(kEntry, "TryExec", entryValue(place.path));
  ini.WriteString(kEntry, "Icon", kProgramAppId);
  ini.WriteString(kEntry, "Terminal", "false");
  ini.WriteString(kEntry, "X-GNOME-Autostart-enabled", "true");
  writeText(file, ini.GetText("\n"));
}

// The base name and "-" in front are what IsOwnEntry recognises later; change both together.
std::string UrlSchemeFileName(const TProgramPlace& place, const std::string& scheme) {
  const std::string data = XdgDataHome();
  return data.empty() ? std::string() : data + "/applications/" + place.baseName + "-" + scheme + ".desktop";
}

namespace {

constexpr const char* kDefaultsSection = "[Default Applications]";

bool IsSectionLine(const std::string& line) {
  const std::string t = TrimText(line);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

// The key of a "key=value" line; empty for comments and other lines.
std::string LineKey(const std::string& line) {
  const std::string t = TrimText(line);
  if (t.empty() || t[0] == '#') return {};
  const size_t eq = t.find('=');
  return eq == std::string::npos ? std::string() : TrimText(t.substr(0, eq));
}

}  // namespace

// Works on text alone and returns the whole new list. In a section with the line "a=b", a blank
// line and then another section, the new line goes right after "a=b", before the blank. Unless the
// list comes back untouched, line ends become "\n" and the last line gets one too.
std::string SetMimeDefault(const std::string& list, const std::string& mime, const std::string& entry, bool replace) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  // The index of the section's header; -1 means no such section yet, -2 that an existing line was
  // replaced and nothing is left to insert.
  int section = -1;
  int sectionEnd = -1;  // the last key line of the section
  for (size_t i = 0; i < lines.size(); ++i) {
    if (IsSectionLine(lines[i])) {
      if (section >= 0) break;
      if (TrimText(lines[i]) == kDefaultsSection) section = sectionEnd = int(i);
      continue;
    }
    if (section < 0) continue;
    if (!LineKey(lines[i]).empty()) sectionEnd = int(i);
    if (LineKey(lines[i]) == mime) {
      // The user's choice stays unless the user asks for this program.
      if (!replace) return list;
      lines[i] = mime + "=" + entry;
      section = -2;
      break;
    }
  }
  if (section == -1) {
    // Sets the new section off with a blank line, unless the list is empty or already ends with
    // one.
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back(kDefaultsSection);
    lines.push_back(mime + "=" + entry);
  } else if (section >= 0) {
    // For a section without keys sectionEnd is still the header, so the line lands directly below
    // it.
    lines.insert(lines.begin() + sectionEnd + 1, mime + "=" + entry);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

bool RegisterUrlProtocol(const TProgramPlace& place, const std::string& scheme, const std::string& description,
                         const std::string& command, int /*iconIndex: one picture per file here*/,
                         const std::string& iconFile, const std::string& parameter, bool makeDefault) {
  const std::string file = UrlSchemeFileName(place, scheme);
  if (!validScheme(scheme) || file.empty() || command.empty()) return false;
  const std::string mime = "x-scheme-handler/" + scheme;
  std::string exec = DesktopExecArg(command);
  // "%1" stands for the address in the caller's notation, "%u" in a desktop entry. It bypasses
  // DesktopExecArg, which would double the "%" and turn the field code into plain text.
  if (!parameter.empty()) exec += " " + (parameter == "%1" ? std::string("%u") : DesktopExecArg(parameter));
  TIniTable entry;
  entry.WriteString(kEntry, "Type", "Application");
  entry.WriteString(kEntry, "Name", entryValue(description));
  entry.WriteString(kEntry, "Exec", exec);
  // Once the helper is gone (the package purged) the desktop must pass the
  // entry over, not run a path that is no more: GIO and KDE skip an entry
  // whose TryExec is missing; xdg-utils' own search finds entries by the
  // text "<type>;" and runs them unchecked, so the list has no trailing ";"
  // (it is optional) and only the defaults list names the entry, which
  // xdg-mime takes only while the program is there.
  entry.WriteString(kEntry, "TryExec", entryValue(command));
  entry.WriteString(kEntry, "Icon", entryValue(iconFile.empty() ? kProgramIconName : iconFile));
  entry.WriteString(kEntry, "Terminal", "false");
  entry.WriteString(kEntry, "NoDisplay", "true");
  entry.WriteString(kEntry, "MimeType", mime);
  // The entry is written before the defaults list, so the list does not come to name an entry that
  // could not be written.
  if (!writeText(file, entry.GetText("\n"))) return false;

  // The user's defaults: at most this scheme's line changes, comments and
  // other lines stay as they are.
  const std::string config = XdgConfigHome();
  if (config.empty()) return false;
  const std::string listFile = config + "/mimeapps.list";
  std::string text;
  // A missing list leaves the text empty, and SetMimeDefault then starts a new one with the
  // section header.
  readText(listFile, text);
  const std::string changed = SetMimeDefault(text, mime, qx::baseName(file), makeDefault);
  // An unchanged list is a success without a write.
  return changed == text || writeText(listFile, changed);
}

const char* const kProtocolHelperName = "vostrin";
const char* const kProgramIconName = kProgramAppId;
const char* const kProgramIconFile = "org.quorix.Quorix.png";

// SchemeHandlersFromText accepts an answer only if it covers exactly these schemes. The helper and
// the phone therefore need the same list, or the whole answer is refused.
const std::vector<TUrlScheme>& UrlSchemes() {
  static const std::vector<TUrlScheme> schemes = {
      {"callto", "URL: CallTo Protocol"}, {"callto2", "URL: CallTo2 Protocol"}, {"sip", "URL: Sip Protocol"},
      {"sip2", "URL: Sip2 Protocol"},     {"tel", "URL: Tel Protocol"},         {"zorvan", "URL: Zorvan Protocol"},
      {"hangup", "URL: HangUp Protocol"}, {"mute", "URL: Mute Protocol"}};
  return schemes;
}

std::string ProgramIconThemeFile() {
  const std::string data = XdgDataHome();
  return data.empty() ? std::string() : data + "/icons/hicolor/48x48/apps/" + kProgramIconFile;
}

bool InstallProgramIcon(const TProgramPlace& place) {
  const std::string target = ProgramIconThemeFile();
  if (target.empty()) return false;
  // An icon already in place stays, even if the program's picture differs.
  if (qx::fileExists(target)) return true;
  std::vector<uint8_t> png;
  if (!ReadWholeFile(place.folder + kProgramIconFile, png, kMaxDesktopFile)) return false;
  std::error_code ec;
  std::filesystem::create_directories(qx::dirName(target), ec);
  return WriteFileAtomic(target, png, 0644);
}

namespace {

// An entry of this program: the ones it writes per scheme, or its launcher.
bool IsOwnEntry(const std::string& id, const TProgramPlace& place) {
  // rfind with position 0 tests the start only. With the base name "phone", "phone-tel.desktop" is
  // the program's own.
  return id.rfind(place.baseName + "-", 0) == 0 || id == std::string(kProgramAppId) + ".desktop";
}

void RemoveEntry(const std::string& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    ProgramLog().Log(TLogSystem::kWarning, "Main", "Cannot remove " + file);
}

}  // namespace

// An unknown handler, an empty one (nobody takes the scheme) and the program's own entry all lead
// to registration; only another program's entry is left alone. The user's defaults list is still
// guarded separately, because RegisterUrlProtocol passes makeDefault on to SetMimeDefault.
TSchemeChoice ChooseSchemeRegistration(const std::optional<std::string>& handler, const TProgramPlace& place,
                                       bool makeDefault) {
  if (makeDefault || !handler || handler->empty() || IsOwnEntry(*handler, place)) return TSchemeChoice::kTakeAndDefault;
  return TSchemeChoice::kLeave;
}

void RegisterUrlProtocolsLater(const TProgramPlace& place, QObject* context) {
  const std::string helper = qx::helperProgramPath(place.folder, kProtocolHelperName);
  const auto unknown = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  if (helper.empty()) {
    // Without a helper there is nobody to ask; the call is made for its clean-up of old entries
    // and its warning.
    RegisterUrlProtocols(place, false, unknown);
    return;
  }
  // The answer arrives after this function has returned, so the callback holds its own copy of
  // place.
  AskSchemeHandlers(helper, context,
                    [place](const TSchemeHandlerQuery& handlers) { RegisterUrlProtocols(place, false, handlers); });
}

// One line per scheme: the scheme, a tab, the handler, a line feed. An empty handler is still
// written, but one unknown handler voids the whole text, since the format has no way to say
// "unknown".
std::optional<std::string> SchemeHandlersText(const TSchemeHandlerQuery& query) {
  std::string text;
  for (const TUrlScheme& s : UrlSchemes()) {
    const std::optional<std::string> handler = query(s.scheme);
    if (!handler) return std::nullopt;
    text += std::string(s.scheme) + "\t" + *handler + "\n";
  }
  return text;
}

// Takes the text whole or not at all. After a cut, doubled, missing or foreign line the returned
// query answers "unknown" for all schemes, so a partial answer cannot steer the registration.
TSchemeHandlerQuery SchemeHandlersFromText(const std::string& text) {
  auto handlers = std::make_shared<std::map<std::string, std::string>>();
  size_t at = 0;
  // A missing final line feed shows that the output was cut short. It also guarantees that the
  // find below hits on each round.
  bool whole = !text.empty() && text.back() == '\n';
  while (whole && at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t tab = line.find('\t');
    // A second tab or a carriage return refuses the line, and emplace reports false for a scheme
    // that appears twice.
    whole = tab != std::string::npos && line.find_first_of("\t\r", tab + 1) == std::string::npos &&
            handlers->emplace(line.substr(0, tab), line.substr(tab + 1)).second;
  }
  // Equal size plus the presence of each known scheme leaves no room for an unknown one.
  whole = whole && handlers->size() == UrlSchemes().size();
  for (const TUrlScheme& s : UrlSchemes()) whole = whole && handlers->count(s.scheme) != 0;
  if (!whole) handlers->clear();
  return [handlers](const std::string& scheme) -> std::optional<std::string> {
    const auto found = handlers->find(scheme);
    if (found == handlers->end()) return std::nullopt;
    return found->second;
  };
}

// Runs the helper without blocking and hands its parsed answer to the callback. A failed start, a
// crash, a nonzero exit code or a timeout gives a query that knows no handler, which
// ChooseSchemeRegistration treats like a free scheme.
void AskSchemeHandlers(const std::string& helper, QObject* context,
                       std::function<void(const TSchemeHandlerQuery&)> answered) {
  auto* process = new QProcess(context);
  // Shared because finish is copied into two handlers; a plain flag would be separate in each copy
  // and could not keep the callback to one call.
  auto done = std::make_shared<bool>(false);
  const auto finish = [process, done, answered = std::move(answered)](bool ok) {
    if (*done) return;
    *done = true;
    const std::string text = ok ? process->readAllStandardOutput().toStdString() : std::string();
    const TSchemeHandlerQuery handlers = SchemeHandlersFromText(text);
    // Since the text is taken whole or not at all, looking up one scheme tells whether it was
    // refused.
    if (ok && !handlers(UrlSchemes().front().scheme))
      ProgramLog().Log(TLogSystem::kWarning, "Main", "The link helper's answer on the link handlers is refused");
    // Runs inside a signal of this process, so the object may only be deleted later.
    process->deleteLater();
    answered(handlers);
  };
  QObject::connect(process, &QProcess::finished, process, [finish](int code, QProcess::ExitStatus status) {
    finish(status == QProcess::NormalExit && code == 0);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [finish](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) finish(false);
  });
  // After ten seconds the kill makes finished arrive with a crash status, so the callback still
  // runs. The timer is bound to the process and lapses when that is deleted.
  QTimer::singleShot(10000, process, [process] { process->kill(); });
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QString::fromStdString(helper), {"/handlers"});
}

// The result tells whether the helper was found, not whether each entry could be written; failed
// writes are logged by writeText.
bool RegisterUrlProtocols(const TProgramPlace& place, bool makeDefault, const TSchemeHandlerQuery& query) {
  const std::string helper = qx::helperProgramPath(place.folder, kProtocolHelperName);
  if (helper.empty()) {
    // An entry naming a missing helper breaks the desktop's links.
    ProgramLog().Log(
        TLogSystem::kWarning, "Main",
        std::string("The link helper ") + kProtocolHelperName + " is not installed: the phone takes no links");
    for (const TUrlScheme& s : UrlSchemes()) RemoveEntry(UrlSchemeFileName(place, s.scheme));
    return false;
  }
  // The entries name the phone icon of the icon theme; the program's own
  // picture goes into the user's theme so the name always resolves.
  InstallProgramIcon(place);
  for (const TUrlScheme& s : UrlSchemes()) {
    // Asked before our entry is written: our own entry would answer next.
    const std::optional<std::string> handler = query(s.scheme);
    if (ChooseSchemeRegistration(handler, place, makeDefault) == TSchemeChoice::kLeave) {
      // Reading the handler here is valid because kLeave is chosen only for a known, non-empty
      // one.
      ProgramLog().Log(TLogSystem::kMessage, "Main",
                       std::string(s.scheme) + ": links stay with " + *handler + ", the desktop's choice");
      // An entry from an earlier run goes too, so the program no longer offers itself for a scheme
      // it leaves to another.
      RemoveEntry(UrlSchemeFileName(place, s.scheme));
      continue;
    }
    RegisterUrlProtocol(place, s.scheme, s.description, helper, 1, kProgramIconName, "%1", makeDefault);
  }
  return true;
}

std::string FindHelpFile(const TProgramPlace& place) {
  // Beside the program (the build tree, or a provider's own help), then
  // the page the package installs with the program's data.
  std::vector<std::string> folders{place.folder};
  if (const std::string share = qx::installedDataDirFrom(place.folder); !share.empty())
    folders.push_back(withSlash(share));
  // The folder outranks the extension: "help.url" beside the program is taken before "help.hlp" in
  // the share folder.
  for (const std::string& folder : folders) {
    for (const char* ext : {"hlp", "chm", "htm", "html", "pdf", "lnk", "url"}) {
      // No slash is added here, so place.folder must end with one, as CurrentProgramPlace makes
      // sure.
      const std::string file = folder + "help." + ext;
      if (qx::fileExists(file)) return file;
    }
  }
  return {};
}

// True means that a help file was found and passed to the opener; whether a program showed it is
// not reported.
bool OpenHelp(const TProgramPlace& place, TDesktopOpener& opener) {
  const std::string file = FindHelpFile(place);
  if (file.empty()) return false;
  opener.Open(file);
  return true;
}

}  // namespace quorix::foundation
