/*
 * Lays out a private home for the quorix program below one root, writes its settings store there,
 * starts it as a child process and reads back what it leaves. The constructor makes the folders
 * that the later steps write into, and start() points the program at them through its environment.
 * Settings are written before a start, and every start on the same root meets the files of the one
 * before, except quorix.log, which is removed first. The log and output are read from disk at each
 * call, so they show what has been written by then.
 */
#include "tests/interop/program_home.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "tests/interop/kamailio_fixture.h"

#if !defined(QX_RESOURCES_DIR) || !defined(QX_DEFAULT_SETTINGS_TEXT)
#error "QX_RESOURCES_DIR and QX_DEFAULT_SETTINGS_TEXT must name the program's resources and its default settings"
#endif

extern char** environ;

namespace qxtest {

// The run folder becomes XDG_RUNTIME_DIR, which the XDG specification wants open to its owner
// alone, hence the replaced permissions.
ProgramHome::ProgramHome(std::string root, std::string program)
    : m_root(std::move(root)), m_program(std::move(program)) {
  for (const char* d : {"/home", "/run", "/config", "/data"}) std::filesystem::create_directories(m_root + d);
  std::filesystem::permissions(m_root + "/run", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

bool ProgramHome::writeSettings(uint16_t port, std::string* error, const std::string& extra) const {
  return writeSettings(Account{"127.0.0.1", port, qxtest::KamailioRegistrar::kRealm, false}, error, extra);
}

bool ProgramHome::writeSettings(const Account& account, std::string* error, const std::string& extra) const {
  // The build's copy, as the program ships it (its version filled in).
  std::ifstream in(QX_DEFAULT_SETTINGS_TEXT, std::ios::binary);
  if (!in) {
    *error = "cannot read " QX_DEFAULT_SETTINGS_TEXT;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // The leading newline keeps the first header off the defaults' last line. `extra` comes last,
  // straight after the account's keys, so it should open with a section header of its own.
  text << "\n[\\Media\\Wizard]\nbool StartupEnabled = false\n"
       << "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"" << account.server
       << "\"\nint Port = " << account.port
       << "\nstring Username = \"alice\"\nstring Password = \"secret\"\nstring Realm = \"" << account.realm
       << "\"\nbool UseDNS = " << (account.useDNS ? "true" : "false") << "\n"
       << extra;
  quorix::foundation::TMyRegistry store;
  if (!quorix::foundation::PackStoreText(text.str(), store, QX_RESOURCES_DIR, *error)) return false;
  // The save takes no error text, so a failure is worded below; PackStoreText above is handed
  // `*error` itself.
  if (quorix::foundation::SaveRegistryFile(home("quorix.krg"), store, quorix::foundation::StoreKeyText(),
                                           quorix::foundation::kStoreFileMarker))
    return true;
  *error = "cannot save " + home("quorix.krg");
  return false;
}

bool ProgramHome::start(qxtest::ChildProcess& process, std::string* error,
                        const std::vector<std::string>& environment) const {
  qxtest::ChildProcess::Options options;
  options.environment.emplace();
  // Inherited variables that would tie the program to the user's own folders, display or session
  // bus are dropped; the rest, such as PATH, passes through.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A test session's name scope stays: the program then never meets the
    // user's own running phone.
    if ((name.rfind("QUORIX_", 0) == 0 && name != "QUORIX_NAME_SCOPE") || name.rfind("XDG_", 0) == 0 ||
        name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS" ||
        name == "QT_QPA_PLATFORM")
      continue;
    options.environment->push_back(entry);
  }
  for (const std::string& e : {"QUORIX_HOME=" + m_root + "/home", "XDG_RUNTIME_DIR=" + m_root + "/run",
                               "XDG_CONFIG_HOME=" + m_root + "/config", "XDG_DATA_HOME=" + m_root + "/data",
                               std::string("QUORIX_AUDIO=virtual")})
    options.environment->push_back(e);
  if (m_display.empty()) {
    options.environment->push_back("QT_QPA_PLATFORM=offscreen");
  } else {
    options.environment->push_back("QT_QPA_PLATFORM=xcb");
    options.environment->push_back("DISPLAY=" + m_display);
  }
  // What the caller gives replaces a default of the same name (the first
  // of a name is the one getenv finds): QUORIX_AUDIO=pulse on a server.
  for (const std::string& e : environment) {
    // The '=' stays in the name, so "QUORIX_AUDIO=" replaces QUORIX_AUDIO but leaves
    // QUORIX_AUDIO_PROBE alone. Each entry must therefore contain a '='.
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(*options.environment, [&](const std::string& have) { return have.rfind(name, 0) == 0; });
    options.environment->push_back(e);
  }
  // An earlier run's log would otherwise satisfy log() and logTime() for this one; a missing file
  // is no error here.
  std::filesystem::remove(home("quorix.log"));
  // Written as the program ends.
  options.logs = {{"quorix log", home("quorix.log")}};
  return process.start({m_program, "/LOG"}, m_root + "/quorix.out", error, options);
}

std::string ProgramHome::log() const { return qxtest::readTextFile(home("quorix.log")); }
std::string ProgramHome::output() const { return qxtest::readTextFile(m_root + "/quorix.out"); }

// Only the first line holding the text counts: if its stamp does not parse, the result is nullopt
// and no later line is tried.
std::optional<std::chrono::system_clock::time_point> ProgramHome::logTime(const std::string& text) const {
  std::istringstream in(log());
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) == std::string::npos) continue;
    // 20261214-212302123 - ...: local time to the millisecond.
    struct tm tm {};
    // The stamp is 8 + 1 + 9 = 18 characters, so the length check also keeps substr(15, 3) in
    // range; for 212302123 it yields 123.
    if (line.size() < 18 || std::sscanf(line.c_str(), "%4d%2d%2d-%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
      return std::nullopt;
    // struct tm counts years from 1900 and months from 0: 2026 becomes 126, December 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // A negative value lets mktime work out whether daylight saving time applied.
    tm.tm_isdst = -1;
    const int millis = std::atoi(line.substr(15, 3).c_str());
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
  }
  return std::nullopt;
}

}  // namespace qxtest
