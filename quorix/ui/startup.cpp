#include "quorix/ui/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_probe.h"
#include "platform/install_dirs.h"
#include "platform/paths.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/config_imports.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/program_switches.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/single_instance.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/desktop_identity.h"
#include "quorix/ui/display_check.h"
#include "quorix/ui/main_form.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/program_wiring.h"
#include "quorix/ui/termination.h"
#include "quorix/ui/ui_pictures.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The shipped defaults beside the program and in the installed share
// folder are read, never written (even by root): the user's copy goes to
// the per-user folder.
std::string SettingsSavePath(const std::string& located, const fd::TProgramPlace& place) {
  const std::string user = qx::configDir();
  if (user.empty()) return located;
  const std::string folder = WithSlash(qx::dirName(located));
  const std::string share = qx::installedDataDir();
  if (folder == WithSlash(place.folder) || (!share.empty() && folder == WithSlash(share)))
    return WithSlash(user) + qx::baseName(located);
  return fd::DataFileSavePath(located, user);
}

// The INI patch of this instance in the last data folder that holds it.
std::string IniPatchPath(const fd::TProgramPlace& place, uint32_t phoneId) {
  std::string found;
  for (const std::string& folder : fd::GetDataFolders()) {
    const std::string name = fd::IniPatchFileName(folder, place.baseName, phoneId);
    if (qx::fileExists(name)) found = name;
  }
  return found;
}

// Prints the help or the version, and names the switches nobody knows.
fd::TProgramSwitches AnswerSwitches(int argc, char** argv) {
  std::vector<std::string> params;
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i] ? argv[i] : "");
  fd::TProgramSwitches switches = fd::ReadProgramSwitches(params);
  const std::string name = qx::baseName(argc > 0 && argv[0] ? argv[0] : "quorix");
  for (const std::string& u : switches.unknown)
    std::fprintf(stderr, "%s: unknown switch \"%s\" (ignored)\n", name.c_str(), u.c_str());
  if (switches.help)
    std::fputs(fd::ProgramHelpText(name).c_str(), stdout);
  else if (switches.version)
    std::fputs(fd::ProgramVersionText("Quorix").c_str(), stdout);
  std::fflush(stdout);
  return switches;
}

// The settings file a per-user entry that is no regular file (a folder, a
// pipe) would stand for: the program must say so, not run on the shipped
// defaults and never save.
std::string SettingsFileOrBlocker(const std::string& located) {
  std::string blocker;
  for (const std::string& folder : fd::GetDataFolders()) {
    const std::string name = WithSlash(folder) + qx::programBaseName() + ".krg";
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) blocker = name;
  }
  return blocker.empty() ? located : blocker;
}

// What the main form would say of the settings file before it runs: the
// same checks, made early for a start that cannot show a message.
std::string SettingsFault(const std::string& file) {
  struct stat entry {};
  if (file.empty() || ::lstat(file.c_str(), &entry) != 0) return "No configuration found!";
  fd::TMyRegistry store;
  if (!S_ISREG(entry.st_mode) || !fd::LoadProgramStoreFile(file, store, fd::kMaxSettingsFileBytes))
    return fd::BadConfigurationText(file);
  return {};
}

// Why the program cannot start: in the log, on stderr and, with a display
// that answers and before any application object exists, in a message box.
void ReportFault(const std::string& text, int argc, char** argv, bool displayAnswers) {
  fd::ProgramLog().Log(fd::TLogSystem::kError, "Main", text);
  std::fprintf(stderr, "quorix: %s\n", text.c_str());
  if (!displayAnswers || !HasDisplay() || QCoreApplication::instance() != nullptr) return;
  QApplication app(argc, argv);
  ShowAppMessage(QString::fromStdString(text));
}

}  // namespace

std::string UnreachableInstanceText(const std::string& productName, const std::string& activationSocket) {
  const std::string name = productName.empty() ? std::string("Quorix") : productName;
  return name + " is already running but does not answer at " + activationSocket +
         ", so it cannot be brought forward or take links. Its log (/LOG) tells why.";
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int RunProgram(int argc, char** argv) {
  // Answered before any window or instance claim, also without a display.
  const fd::TProgramSwitches switches = AnswerSwitches(argc, argv);
  if (switches.help || switches.version) return 0;
  std::vector<const char*> params{argv[0]};
  for (const std::string& p : switches.params) params.push_back(p.c_str());
  fd::InitOptionList(static_cast<int>(params.size()), params.data());
  const fd::TCommandLine& cmd = fd::ProgramCommandLine();
  const fd::TProgramPlace place = fd::CurrentProgramPlace();

  // The settings that decide whether this process may run at all.
  const std::string settingsFile = SettingsFileOrBlocker(fd::LocateDataFile(".krg"));
  const fd::TStartupSettings early = fd::ReadStartupSettingsFile(settingsFile, fd::StoreKeyText());
  if (!fd::ParentRuleAllows(early.mustParentExeName, fd::GetParentProcessExeName())) return 0;
  // The folder first: its note is what finding it had to do.
  std::string runtimeFolder = qx::runtimeDir();
  fd::TInstanceClaim claim = fd::ClaimInstance(cmd, early, runtimeFolder, qx::runtimeDirNote());
  // Asked once, before anything could make Qt's platform plug-in; the X
  // server that answered stays connected until Qt is.
  std::unique_ptr<qx::DisplayConnection> heldDisplay;
  std::optional<std::string> displayFault;
  const auto unreachableDisplay = [&]() -> const std::string& {
    if (!displayFault)
      displayFault = UnreachableDisplayText(ReadDisplayEnvironment(argc, argv), SystemDisplayProbes(&heldDisplay));
    return *displayFault;
  };
  // Said on the display (or stderr) and in the log, never a silent end.
  const auto stopWith = [&](const std::string& fault, uint32_t phoneId) {
    fd::TLogLines faultLines;
    fd::ProgramLog().SetLines(&faultLines);
    fd::ProgramLog().SetEnabled(cmd.HasCmdLineParam("/LOG"));
    if (const std::string note = qx::runtimeDirNote(); !note.empty() && fault.find(note) == std::string::npos)
      fd::ProgramLog().Log(fd::TLogSystem::kWarning, "Main", "Runtime folder: " + note);
    ReportFault(fault, argc, argv, unreachableDisplay().empty());
    const std::string logFolder = qx::dataDir().empty() ? place.folder : qx::dataDir();
    if (fd::ProgramLog().Enabled())
      fd::ProgramLog().SaveRunLog(fd::InstanceLogFileName(logFolder, place.baseName, phoneId));
    fd::ProgramLog().SetLines(nullptr);
    return kStartupFaultExit;
  };
  if (!claim.fault.empty()) return stopWith(claim.fault, 0);
  if (!claim.run) {
    if (fd::ActivateOtherInstance(claim.activationSocket)) return 0;
    // An instance that was ending may have gone meanwhile: then this one runs.
    runtimeFolder = qx::runtimeDir();
    claim = fd::ClaimInstance(cmd, early, runtimeFolder, qx::runtimeDirNote());
    if (!claim.fault.empty()) return stopWith(claim.fault, 0);
    if (!claim.run) return stopWith(UnreachableInstanceText(early.productName, claim.activationSocket), 0);
  }
  // Without a display that answers, Qt's platform plugin would abort the
  // program without a word of ours: the settings' fault, or the display
  // that cannot be reached, is said instead.
  if (!unreachableDisplay().empty()) {
    const std::string fault = SettingsFault(settingsFile);
    return stopWith(fault.empty() ? unreachableDisplay() : fault, claim.phoneId);
  }

  // No Qt::AA_ShareOpenGLContexts here: the register wizard's browser gets
  // its shared GL context when it first loads (register_wizard_window.cpp).
  QApplication app(argc, argv);
  heldDisplay.reset();
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationDisplayName(QString::fromStdString(early.productName));
  ApplyDesktopIdentity();
  MakeStandardIconsOnFirstUse();
  // Before any window: what a screen reader meets first is named right.
  InstallAccessibleComboBoxes();
  // Termination signals and the end of the session from now on, also while
  // a start-up message is open.
  auto termination = std::make_unique<TTerminationGate>();

  fd::TLogLines logLines;
  fd::ProgramLog().SetLines(&logLines);
  fd::ProgramLog().SetEnabled(cmd.HasCmdLineParam("/LOG"));
  fd::CreateListenerList();
  if (const std::string note = qx::runtimeDirNote(); !note.empty())
    fd::ProgramLog().Log(fd::TLogSystem::kWarning, "Main", "Runtime folder: " + note);

  // A second start wakes this one. Listening before the start's long steps
  // (the set-up wizard among them) keeps a second start from taking this
  // instance for a dead one: its knock waits in the backlog.
  fd::TActivationListener activation;
  std::string activationFault;
  const bool listening = activation.Listen(claim.activationSocket, &activationFault);
  if (!listening)
    fd::ProgramLog().Log(fd::TLogSystem::kWarning, "Main",
                         "No activation socket: a second start cannot wake this one: " + activationFault);

  std::unique_ptr<engine::TLibraryLoader> loader = MakeProgramLoader();
  TMainFormContext ctx;
  ctx.cmd = cmd;
  ctx.phoneId = claim.phoneId;
  ctx.title = early.productName;
  ctx.place = place;
  ctx.settingsFile = settingsFile;
  ctx.settingsSaveFile = SettingsSavePath(settingsFile, place);
  ctx.aprFile = fd::LocateDataFile(".apr");
  ctx.iniPatchFile = IniPatchPath(place, claim.phoneId);
  ctx.dataFolder = qx::dataDir();
  ctx.loader = loader.get();

  // The program is wired in one place.
  auto program = std::make_unique<TProgramWiring>(std::move(ctx));
  TfrmKestroMain* form = &program->Form();
  if (form->FormCreate()) {
    QObject::connect(form, &TfrmKestroMain::FormClosed, &app, &QCoreApplication::quit, Qt::QueuedConnection);

    std::unique_ptr<QSocketNotifier> activationNotifier;
    if (listening) {
      activationNotifier = std::make_unique<QSocketNotifier>(activation.Fd(), QSocketNotifier::Read);
      QObject::connect(activationNotifier.get(), &QSocketNotifier::activated, form, [&] {
        if (activation.WaitActivation(500)) form->Activate();
      });
    }

    // The end of the session and termination signals save at once and shut
    // the engine down; a request during the start ends it now.
    termination->SetHandler([form](const char* why) { form->EndSession(why); });
    if (const char* why = termination->Requested()) form->EndSession(why);
    app.exec();
    activationNotifier.reset();
  }
  // Removed while the instance lock is still held, so no newer instance's
  // socket is taken away.
  if (listening) ::unlink(claim.activationSocket.c_str());
  termination.reset();
  program.reset();
  fd::ProgramLog().Log(fd::TLogSystem::kMessage, "Main", "Application ended");

  // One name for this instance's log, whether it ran or was refused.
  const std::string logFolder = qx::dataDir().empty() ? place.folder : qx::dataDir();
  if (fd::ProgramLog().Enabled())
    fd::ProgramLog().SaveRunLog(fd::InstanceLogFileName(logFolder, place.baseName, claim.phoneId));
  fd::ProgramLog().SetLines(nullptr);
  fd::FreeListenerList();
  return 0;
}

}  // namespace quorix::ui
