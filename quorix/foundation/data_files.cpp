#include "quorix/foundation/data_files.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/services.h"

namespace quorix::foundation {

namespace {

constexpr size_t kMaxDesktopFile = 1024 * 1024;
constexpr const char* kEntry = "Desktop Entry";

std::string withSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string homeDir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_dir;
  return {};
}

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
  std::filesystem::create_directories(qx::dirName(file), ec);
  if (!WriteFileAtomic(file, std::vector<uint8_t>(text.begin(), text.end()), 0644)) {
    ProgramLog().Log(TLogSystem::kWarning, "Main", "Cannot write " + file);
    return false;
  }
  return true;
}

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

class XdgOpener final : public TDesktopOpener {
 public:
  bool Open(const std::string& urlOrPath) override {
    return !urlOrPath.empty() && RunProcess("xdg-open", {urlOrPath}, "/", false) != 0;
  }
};

TDesktopOpener* g_opener = nullptr;

}  // namespace

TDesktopOpener& DesktopOpener() {
  static XdgOpener fallback;
  return g_opener ? *g_opener : fallback;
}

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
      break;
    }
  }
  if (result.empty() && !folders.empty()) result = withSlash(folders.front()) + "browser.ini";
  return result;
}

std::string LocateBrowserConfig() { return LocateBrowserConfigIn(GetDataFolders()); }

std::string DataFileSavePath(const std::string& located, const std::string& perUserFolder) {
  const std::string folder = qx::dirName(located);
  const bool fileWritable = !qx::fileExists(located) || access(located.c_str(), W_OK) == 0;
  if (qx::isDirWritable(folder) && fileWritable) return located;
  return withSlash(perUserFolder) + qx::baseName(located);
}

std::string GetResourceFileName() { return withSlash(qx::executableDir()) + "res.krs"; }

std::string XdgConfigHome() { return xdgHome("XDG_CONFIG_HOME", "/.config"); }
std::string XdgDataHome() { return xdgHome("XDG_DATA_HOME", "/.local/share"); }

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
    if (unlink(file.c_str()) != 0 && errno != ENOENT)
      ProgramLog().Log(TLogSystem::kWarning, "Main", "Cannot remove " + file);
    return;
  }
  TIniTable ini;
  ini.WriteString(kEntry, "Type", "Application");
  ini.WriteString(kEntry, "Name", entryValue(place.baseName));
  ini.WriteString(kEntry, "Exec", DesktopExecArg(place.path));
  ini.WriteString(kEntry, "Terminal", "false");
  ini.WriteString(kEntry, "X-GNOME-Autostart-enabled", "true");
  writeText(file, ini.GetText("\n"));
}

std::string UrlSchemeFileName(const TProgramPlace& place, const std::string& scheme) {
  const std::string data = XdgDataHome();
  return data.empty() ? std::string() : data + "/applications/" + place.baseName + "-" + scheme + ".desktop";
}

bool RegisterUrlProtocol(const TProgramPlace& place, const std::string& scheme, const std::string& description,
                         const std::string& command, int /*iconIndex: one picture per file here*/,
                         const std::string& iconFile, const std::string& parameter) {
  const std::string file = UrlSchemeFileName(place, scheme);
  if (!validScheme(scheme) || file.empty() || command.empty()) return false;
  const std::string mime = "x-scheme-handler/" + scheme;
  std::string exec = DesktopExecArg(command);
  if (!parameter.empty()) exec += " " + (parameter == "%1" ? std::string("%u") : DesktopExecArg(parameter));
  TIniTable entry;
  entry.WriteString(kEntry, "Type", "Application");
  entry.WriteString(kEntry, "Name", entryValue(description));
  entry.WriteString(kEntry, "Exec", exec);
  entry.WriteString(kEntry, "Icon", entryValue(iconFile.empty() ? command : iconFile));
  entry.WriteString(kEntry, "Terminal", "false");
  entry.WriteString(kEntry, "NoDisplay", "true");
  entry.WriteString(kEntry, "MimeType", mime + ";");
  if (!writeText(file, entry.GetText("\n"))) return false;

  // The user's defaults: only this scheme's line changes.
  const std::string config = XdgConfigHome();
  if (config.empty()) return false;
  const std::string listFile = config + "/mimeapps.list";
  std::string text;
  TIniTable list;
  if (readText(listFile, text)) list.SetText(text);
  list.WriteString("Default Applications", mime, qx::baseName(file));
  return writeText(listFile, list.GetText("\n"));
}

const char* const kProtocolHelperName = "vostrin";

const std::vector<TUrlScheme>& UrlSchemes() {
  static const std::vector<TUrlScheme> schemes = {
      {"callto", "URL: CallTo Protocol"}, {"callto2", "URL: CallTo2 Protocol"}, {"sip", "URL: Sip Protocol"},
      {"sip2", "URL: Sip2 Protocol"},     {"tel", "URL: Tel Protocol"},         {"zorvan", "URL: Zorvan Protocol"},
      {"hangup", "URL: HangUp Protocol"}, {"mute", "URL: Mute Protocol"}};
  return schemes;
}

bool RegisterUrlProtocols(const TProgramPlace& place) {
  for (const TUrlScheme& s : UrlSchemes())
    RegisterUrlProtocol(place, s.scheme, s.description, place.folder + kProtocolHelperName, 1, place.path, "%1");
  return true;
}

bool OpenHelp(const TProgramPlace& place, TDesktopOpener& opener) {
  for (const char* ext : {"hlp", "chm", "htm", "html", "pdf", "lnk", "url"}) {
    const std::string file = place.folder + "help." + ext;
    if (qx::fileExists(file)) {
      opener.Open(file);
      return true;
    }
  }
  return false;
}

}  // namespace quorix::foundation
