/*
 * Sorts command line parameters into help and version requests, parameters passed on, and switches
 * to report as unknown. ReadProgramSwitches runs over the list once and keeps its order;
 * ProgramSpelling rewrites the GNU forms, while the recognition tests look at the parameter as
 * typed. Unknown switches are still passed on, so being listed there changes nothing for later
 * readers.
 */
#include "quorix/foundation/program_switches.h"

#include <array>
#include <cctype>

#include "platform/version.h"
#include "quorix/foundation/ini_table.h"

namespace quorix::foundation {

namespace {

// The length test comes first, so a text shorter than the prefix is never taken for a match.
bool StartsNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && SameText(s.substr(0, prefix.size()), prefix);
}

// The name of a switch: without its leading "/" and dashes, up to "=".
std::string SwitchName(const std::string& param) {
  size_t at = 0;
  if (at < param.size() && param[at] == '/') ++at;
  while (at < param.size() && param[at] == '-') ++at;
  // The name ends at the first "=", or at the end of the text when there is none: "--phoneid=3"
  // starts at 2, has "=" at 9 and gives the 7 characters "phoneid".
  return param.substr(at, param.find('=', at) == std::string::npos ? std::string::npos : param.find('=', at) - at);
}

// A parameter that starts like a switch. A path ("/home/x/file") is none:
// a switch name holds no further slash.
bool LooksLikeSwitch(const std::string& param) {
  // A lone "/" or "-" is too short to be a switch, and "--" falls out below because no name is
  // left.
  if (param.size() < 2 || (param[0] != '/' && param[0] != '-')) return false;
  const std::string name = SwitchName(param);
  // Only the part before "=" is searched, so a slash inside a value, as in "/config=a/b", does no
  // harm.
  return !name.empty() && name.find('/') == std::string::npos;
}

// The options the program reads from its command line (see its callers of
// TCommandLine), by name without prefix.
bool IsProgramOption(const std::string& name) {
  // A new option has to be added here as well, or ReadProgramSwitches reports it as unknown.
  static const std::array<const char*, 8> kNames = {"log",         "multiple",       "phoneid",  "config", "config2",
                                                    "forceupdate", "logcountryinfo", "writeapr"};
  for (const char* n : kNames)
    if (SameText(name, n)) return true;
  // $sysnumber0= .. $sysnumber9=
  return name.size() == 11 && StartsNoCase(name, "$sysnumber") && std::isdigit(static_cast<unsigned char>(name[10]));
}

// The switches QApplication takes itself (one dash; some take a value
// after a blank, which is no switch and passes as a plain word).
bool IsQtSwitch(const std::string& param) {
  static const std::array<const char*, 22> kQt = {"platform",
                                                  "platformpluginpath",
                                                  "platformtheme",
                                                  "plugin",
                                                  "qmljsdebugger",
                                                  "style",
                                                  "stylesheet",
                                                  "widgetcount",
                                                  "reverse",
                                                  "session",
                                                  "display",
                                                  "geometry",
                                                  "name",
                                                  "title",
                                                  "visual",
                                                  "ncols",
                                                  "cmap",
                                                  "nograb",
                                                  "dograb",
                                                  "sync",
                                                  "qwindowgeometry",
                                                  "qwindowtitle"};
  // A leading "/" is never Qt's. The names are compared with exact case, unlike the program's own
  // options.
  if (param.size() < 2 || param[0] != '-') return false;
  const std::string name = SwitchName(param);
  for (const char* q : kQt)
    if (name == q) return true;
  return name == "qwindowicon";
}

// The GNU spelling of one of the program's own switches: the program's
// spelling, else empty.
std::string ProgramSpelling(const std::string& param) {
  // Only whole matches of "log" and "multiple" are rewritten, while "phoneid=" keeps what follows
  // its 8 characters: "--phoneid=7" becomes "/PHONEID=7". An empty result tells the caller to keep
  // the parameter as it is.
  if (!StartsNoCase(param, "--")) return {};
  const std::string rest = param.substr(2);
  if (SameText(rest, "log")) return "/LOG";
  if (SameText(rest, "multiple")) return "/MULTIPLE";
  if (StartsNoCase(rest, "phoneid=")) return "/PHONEID=" + rest.substr(8);
  return {};
}

}  // namespace

TProgramSwitches ReadProgramSwitches(const std::vector<std::string>& params) {
  TProgramSwitches out;
  for (const std::string& p : params) {
    // Help and version are asked for exactly so.
    const bool help = p == "--help" || p == "-h", version = p == "--version" || p == "-v";
    // Collected with "or", so a later parameter cannot take back an earlier request. The parameter
    // itself also stays in params.
    out.help = out.help || help;
    out.version = out.version || version;
    const std::string own = ProgramSpelling(p);
    out.params.push_back(own.empty() ? p : own);
    // Help and version are left out by hand because neither name list holds them. "--HELP" is not
    // an exact match, so it ends up among the unknown.
    if (!help && !version && LooksLikeSwitch(p) && !IsProgramOption(SwitchName(p)) && !IsQtSwitch(p))
      out.unknown.push_back(p);
  }
  return out;
}

// The listed spellings have to agree with ProgramSpelling and IsProgramOption. Some accepted
// options, such as forceupdate and logcountryinfo, are not listed here.
std::string ProgramHelpText(const std::string& programName) {
  return "Usage: " + programName +
         " [OPTION]...\n"
         "A SIP softphone.\n"
         "\n"
         "  -h, --help             show this help and exit\n"
         "  -v, --version          show the version and exit\n"
         "      --log, /LOG        keep a log of this run (saved when the program ends)\n"
         "      --multiple, /MULTIPLE\n"
         "                         let this start run beside a running instance\n"
         "      --phoneid=N, /PHONEID=N\n"
         "                         the number of this instance (with --multiple)\n"
         "      /CONFIG=ADDRESS    read the settings from a provisioning address (Base64)\n"
         "      /CONFIG2=TEXT      read enciphered settings given on the command line\n"
         "      /writeapr          keep each provisioning reply of the start as fetched.apr\n"
         "                         in the current folder\n"
         "\n"
         "Files: the settings quorix.krg and the resources res.krs are looked for\n"
         "beside the program, in its installed share folder, in /etc/xdg/quorix and\n"
         "in ~/.config/quorix; lists, recordings and logs go to ~/.local/share/quorix.\n";
}

std::string ProgramVersionText(const std::string& productName) { return productName + " " + qx::versionText() + "\n"; }

}  // namespace quorix::foundation
