/*
 * Takes one update from the wait for the running program to its restart, in small steps that a
 * caller drives by calling Step until it returns -1. While Waiting, a call polls the process; once
 * that has ended, Open checks the archive and stages it, Unpacking extracts one entry per call,
 * and Switch moves the staged files into place. Every path to Over goes through Finish, which
 * clears the staging folder and records the result. The free functions decide whether a run may
 * start and which title it shows.
 */
#include "update/updater_core.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform/clock.h"
#include "platform/paths.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/single_instance.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::updater {

namespace {

// A path with its links resolved; the path itself when it cannot be.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string ExeOf(int64_t pid) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, size_t(n));
  // The program file was replaced or removed while the process ran.
  const std::string deleted = " (deleted)";
  // The suffix has 10 characters, so "/opt/phone (deleted)" shrinks from 20 to 10 and still
  // matches the program's path.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

bool ProcessRunsProgram(int64_t pid, const std::string& programPath) {
  // kill gives 0 and negative ids a group meaning, and an id above INT_MAX would be cut by the
  // cast to pid_t and could name another process.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only tests the id. Errors other than ESRCH, such as EPERM, mean
  // the process may exist, so the program file decides.
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
  // A process of another user, or one that has ended but is not yet
  // reaped, shows no program file: it is not the phone.
  const std::string exe = ExeOf(pid);
  // The /proc link names the real file, so a programPath that leads through a symbolic link
  // matches only once resolved.
  return !exe.empty() && (exe == programPath || exe == Resolved(programPath));
}

bool LooksLikeZip(const std::string& path) {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer; fstat then turns down whatever
  // is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  char magic[4] = {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::read(fd, magic, 4) == 4;
  ::close(fd);
  // A zip starts with a local file header (3, 4), or with the end record (5, 6) when it has no
  // entries.
  return ok && magic[0] == 'P' && magic[1] == 'K' &&
         ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

std::string UpdaterTitle(const std::vector<std::string>& folders, const std::string& phoneExe) {
  const std::string settings = foundation::LocateDataFileIn(folders, qx::baseName(phoneExe), ".krg");
  const std::string name =
      foundation::ReadStartupSettingsFile(settings, foundation::StoreKeyText()).productName;
  return name.empty() ? std::string("Quorix") : name;
}

bool CanStart(const foundation::TUpdaterArguments& args, const std::string& ownFolder, const std::string& parentExe) {
  if (args.pid == 0) return false;
  if (!foundation::IsBareFileName(args.exe) || !foundation::IsBareFileName(args.zip)) return false;
  if (!qx::fileExists(ownFolder + args.exe) || !LooksLikeZip(ownFolder + args.zip)) return false;
  return parentExe.empty() || foundation::SameText(parentExe, args.exe);
}

TUpdateRun::TUpdateRun(Context context) : m_context(std::move(context)) {
  if (!m_context.clock) m_context.clock = &qx::systemClock();
  if (!m_context.phoneRunning) m_context.phoneRunning = ProcessRunsProgram;
  // The wait limit counts from construction, not from the first Step.
  m_waitSince = m_context.clock->nowMs();
  m_result.archive = m_context.args.zip;
}

TUpdateRun::~TUpdateRun() {
  // Finish empties m_staging, so this removes a folder only when the run is dropped while
  // unpacking.
  if (!m_staging.empty()) foundation::RemoveTree(m_staging);
}

size_t TUpdateRun::Done() const { return m_stager ? m_stager->Done() : 0; }
size_t TUpdateRun::Count() const { return m_stager ? m_stager->Count() : 0; }

void TUpdateRun::Log(const std::string& line) const {
  if (m_context.log)
    m_context.log(line);
  else
    std::fprintf(stderr, "update: %s\n", line.c_str());
}

int64_t TUpdateRun::Step() {
  switch (m_state) {
    case State::Waiting:
      if (!m_announced) {
        m_announced = true;
        Log("waiting for process " + std::to_string(m_context.args.pid) + " to end");
      }
      // With a limit of 90000 and a start at 1000, a poll at 90900 asks for another 100 ms, while
      // one at 91000 gives up.
      if (m_context.phoneRunning(m_context.args.pid, ProgramPath())) {
        if (m_context.clock->nowMs() - m_waitSince < m_context.waitLimitMs) return kPollMs;
        // The phone goes on running: nothing may be replaced under it.
        Finish(false, "the program " + m_context.args.exe + " did not end", false);
        return -1;
      }
      Log("the program has ended; installing " + m_context.args.zip);
      Open();
      // Open leaves the state at Unpacking or, through Finish, at Over; 0 asks for the first entry
      // without delay.
      return m_state == State::Over ? -1 : 0;
    case State::Unpacking:
      if (!m_stager->ExtractNext()) {
        Finish(false, m_stager->Error(), true);
        return -1;
      }
      if (!m_stager->Finished()) return m_context.entryPauseMs;
      Switch();
      return -1;
    case State::Over: break;
  }
  return -1;
}

void TUpdateRun::Open() {
  std::vector<uint8_t> archive, signature;
  // An archive that cannot be read is a plain failure, not a refusal, so Finish leaves it on disk.
  if (!foundation::ReadWholeFile(ArchivePath(), archive, kMaxArchiveBytes)) {
    Finish(false, "cannot read " + ArchivePath(), true);
    return;
  }
  // The archive is read once: what was checked is what gets unpacked.
  std::string bytes(archive.begin(), archive.end());
  // The outcome of this read is not tested: the check below gets whatever was read, and nothing
  // but Valid lets the run go on.
  foundation::ReadWholeFile(ArchivePath() + foundation::kSignatureSuffix, signature, 4096);
  const foundation::TSignatureCheck check =
      foundation::VerifyArchiveSignature(bytes, std::string(signature.begin(), signature.end()), m_context.args.key);
  if (check != foundation::TSignatureCheck::Valid) {
    Refuse(std::string("archive refused: ") + foundation::SignatureCheckText(check));
    return;
  }
  if (std::string why; !foundation::CheckArchiveEntries(bytes, why)) {
    Refuse("archive refused: " + why);
    return;
  }
  m_stager = std::make_unique<foundation::TArchiveStager>();
  // The folder name is stored before the stager opens, so that Finish can remove a partly made
  // folder if opening fails.
  m_staging = foundation::NewStagingFolder(m_context.folder);
  if (!m_stager->Open(std::move(bytes), m_staging, m_context.folder)) {
    Finish(false, m_stager->Error(), true);
    return;
  }
  m_state = State::Unpacking;
}

// The backup folder lasts for this call only and is removed on success and failure alike, before
// Finish starts the program.
void TUpdateRun::Switch() {
  const std::string backup = foundation::NewBackupFolder(m_context.folder);
  std::string error;
  bool ok = ::mkdir(backup.c_str(), 0700) == 0;
  if (!ok) error = "cannot make " + backup;
  if (ok) ok = foundation::SwitchIntoPlace(m_staging, m_context.folder, m_stager->Entries(), backup, error);
  foundation::RemoveTree(backup);
  Finish(ok, error, true);
}

void TUpdateRun::Refuse(const std::string& message) {
  // Trying this archive again can only fail the same way.
  m_result.refused = true;
  // The flag must be set before this call, because Finish writes it with the result and deletes
  // the archive because of it.
  Finish(false, message, true);
}

// The order matters: the result is written before the program starts, so its next start can find
// it. startPhone is false only after the wait ran out, when the program is still running.
void TUpdateRun::Finish(bool success, const std::string& message, bool startPhone) {
  m_state = State::Over;
  if (!m_staging.empty()) {
    foundation::RemoveTree(m_staging);
    m_staging.clear();
  }
  m_result.success = success;
  m_result.message = message;
  Log(success ? "installed" : "failed: " + message);
  if (!foundation::WriteUpdateResult(m_context.folder, m_result)) Log("cannot write the result file");
  // After other failures the archive and its signature stay in the folder.
  if (success || m_result.refused) {
    ::unlink(ArchivePath().c_str());
    ::unlink((ArchivePath() + foundation::kSignatureSuffix).c_str());
  }
  if (!startPhone) return;
  // After a failure the old program comes back, as the same instance.
  const int64_t pid =
      m_context.startProgram
          ? m_context.startProgram(ProgramPath(), m_context.args.phoneArguments, m_context.folder)
          : foundation::RunProcess(ProgramPath(), m_context.args.phoneArguments, m_context.folder, false);
  m_phoneStarted = pid != 0;
  if (!m_phoneStarted) Log("cannot start " + ProgramPath());
}

}  // namespace quorix::updater
