/*
 * Decides at start-up whether this process may run or another instance already holds its place.
 * Names read from the settings store become a lock file and a local socket in the runtime folder.
 * ClaimInstance tries the lock and returns it with the socket path, or a fault text when no
 * attempt was possible. The winner can then listen on that socket, while a refused process can
 * send one fixed message to it. An flock on the file, not the file's existence, marks an instance
 * as running.
 */
#include "quorix/foundation/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::foundation {

namespace {

// Sender and receiver both use sizeof minus 1, so the 9 bytes travel without the terminating zero.
constexpr char kActivationMessage[] = "activate\n";

std::string ReadValue(TMyRegistry& store, const std::string& key, const std::string& name,
                      const std::string& def) {
  if (!store.OpenKey(key, false)) return def;
  std::string value = store.ReadString(name, def);
  store.CloseKey();
  return value;
}

}  // namespace

TStartupSettings ReadStartupSettings(TMyRegistry& store) {
  TStartupSettings s;
  if (store.KeyExists("\\System\\")) {
    s.instanceName = ReadValue(store, "\\System\\", "OneInstanceMutexName", s.instanceName);
    s.mustParentExeName = StoreUpper(ReadValue(store, "\\System\\", "MustParentExeName", ""));
    s.activationName = ReadValue(store, "\\System\\", "ActivateParentInstanceWindowMessage", s.activationName);
  }
  if (store.KeyExists("\\Brand\\")) s.productName = ReadValue(store, "\\Brand\\", "ProductName", "");
  return s;
}

TStartupSettings ReadStartupSettingsFile(const std::string& fileName, const std::string& keyText) {
  TMyRegistry store;
  // An unreadable file gives the same defaults as a file that lacks these values; the caller
  // cannot tell the two apart.
  if (!LoadProgramStoreFile(fileName, store, kMaxSettingsFileBytes, keyText)) return {};
  return ReadStartupSettings(store);
}

std::string ParentExeNameOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields follow the last ")".
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  // For "42 (a b) S 17 ..." the remainder starts " S 17", so state takes "S" and ppid takes 17.
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid) || ppid <= 0) return {};
  char buf[4096];
  const std::string exe = "/proc/" + std::to_string(ppid) + "/exe";
  // readlink writes no terminating zero, so the path is built from the returned length.
  const ssize_t n = ::readlink(exe.c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  // Linux appends this to the link target once the running executable has been unlinked, for
  // example when it was replaced on disk. Without the cut, "/opt/app (deleted)" would give the
  // wrong name.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string GetParentProcessExeName() { return ParentExeNameOf(::getpid()); }

// A failed parent lookup arrives as an empty name and passes only when no parent is required.
bool ParentRuleAllows(const std::string& required, const std::string& parentExe) {
  return required.empty() || StoreUpper(required) == StoreUpper(parentExe);
}

std::unique_ptr<TInstanceLock> TInstanceLock::TryTake(const std::string& path) {
  // O_CLOEXEC matters for the lock itself: a program started from here would otherwise inherit the
  // descriptor and keep the flock after this process ends.
  TUnixFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) return nullptr;
  int rc;
  do rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Closing the descriptor may change errno, so flock's reason is kept for the caller.
    const int error = errno;
    fd.Reset();
    errno = error;
    return nullptr;
  }
  return std::unique_ptr<TInstanceLock>(new TInstanceLock(std::move(fd), path));
}

std::string InstanceLockPath(const TStartupSettings& settings, const std::string& runtimeDir, int phoneId) {
  std::string path = runtimeDir + "/" + SafeObjectName(settings.instanceName);
  if (phoneId > 0) path += "_" + std::to_string(phoneId);
  return path + ".lock";
}

// Probes with a shared lock, which fails with EWOULDBLOCK while an instance holds its exclusive
// one. Without O_CREAT a missing file stays missing and counts as not held, as does any other
// error.
bool InstanceLockHeld(const std::string& path) {
  TUnixFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) return false;
  int rc;
  do rc = ::flock(fd.Get(), LOCK_SH | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc != 0 && errno == EWOULDBLOCK;
}

std::string NoRuntimeFolderText(const std::string& runtimeNote) {
  std::string text = "No private runtime folder could be made.";
  if (!runtimeNote.empty()) text += "\n" + runtimeNote;
  return text +
         "\nSet XDG_RUNTIME_DIR to a folder of your own that nobody else may enter (mode 0700) and start "
         "again, for example: mkdir -m 700 ~/.quorix-runtime && XDG_RUNTIME_DIR=~/.quorix-runtime quorix";
}

TInstanceClaim ClaimInstance(const TCommandLine& cmd, const TStartupSettings& settings,
                             const std::string& runtimeDir, const std::string& runtimeNote) {
  TInstanceClaim claim;
  const std::string socketBase = runtimeDir + "/" + SafeObjectName(settings.activationName);
  claim.activationSocket = socketBase;
  // Must come before any lock attempt: with an empty folder the paths built here would start at
  // the root directory.
  if (runtimeDir.empty()) {
    claim.fault = NoRuntimeFolderText(runtimeNote);
    return claim;
  }
  if (!cmd.HasCmdLineParam("/MULTIPLE")) {
    claim.lock = TInstanceLock::TryTake(InstanceLockPath(settings, runtimeDir, 0));
    claim.run = claim.lock != nullptr;
    return claim;
  }
  const int id = cmd.PhoneId();
  if (id <= 0) {
    std::string given = cmd.ParamValue("/PHONEID=");
    // Keeps the message short: 24 characters are shown whole, 30 become the first 20 plus "...".
    if (given.size() > 24) given = given.substr(0, 20) + "...";
    claim.fault = "Bad /PHONEID= value \"" + given + "\": with /MULTIPLE it must be a number from 1 to " +
                  std::to_string(std::numeric_limits<int>::max()) + ".";
    return claim;
  }
  const std::string suffix = "_" + std::to_string(id);
  // Lock and socket carry the same suffix, so phone 3 competes only with another phone 3 and is
  // activated separately.
  claim.activationSocket = socketBase + suffix;
  claim.lock = TInstanceLock::TryTake(InstanceLockPath(settings, runtimeDir, id));
  claim.run = claim.lock != nullptr;
  if (claim.run) claim.phoneId = static_cast<uint32_t>(id);
  return claim;
}

bool TActivationListener::Listen(const std::string& socketPath, std::string* why) {
  m_fd = ListenLocal(socketPath, why);
  return m_fd.Valid();
}

bool TActivationListener::WaitActivation(int timeoutMs) {
  if (!m_fd.Valid()) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Connections that close early or say something else are dropped; the
  // wait goes on for a real activation until the deadline.
  for (;;) {
    // Recomputed on every pass, so dropped connections use up the wait instead of restarting it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    TUnixFd conn = AcceptLocal(m_fd.Get(), static_cast<int>(left), &m_refused);
    if (!conn.Valid()) return false;
    char buf[sizeof(kActivationMessage) - 1];
    // The cap keeps a silent client from holding the loop for all the remaining time.
    if (RecvAll(conn.Get(), buf, sizeof(buf), static_cast<int>(std::min<long>(left, kActivationTimeoutMs))) &&
        std::string(buf, sizeof(buf)) == kActivationMessage)
      return true;
  }
}

// True means the message was sent; no reply is awaited. The timeout is given to connecting and
// sending separately.
bool ActivateOtherInstance(const std::string& socketPath, int timeoutMs) {
  TUnixFd fd = ConnectLocal(socketPath, timeoutMs);
  return fd.Valid() && SendAll(fd.Get(), kActivationMessage, sizeof(kActivationMessage) - 1, timeoutMs);
}

// Phone 0 logs to "program.log" and phone 2 to "program_2.log", which keeps parallel instances
// apart.
std::string InstanceLogFileName(const std::string& folder, const std::string& program, uint32_t phoneId) {
  std::string name = folder + "/" + program;
  if (phoneId > 0) name += "_" + std::to_string(phoneId);
  return name + ".log";
}

}  // namespace quorix::foundation
