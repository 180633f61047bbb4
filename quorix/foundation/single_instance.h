#pragma once
// How the program starts: the few settings read before anything else, the
// parent-program rule, one instance per user (or numbered instances with
// "/MULTIPLE" and "/PHONEID=n"), and waking the instance that runs.
//
// The instance "mutex" is an flock on <runtime>/<name>[_n].lock: taking the
// lock is the check, so two starts at once cannot both win, and a killed
// instance leaves no stale claim. The running instance listens on the
// user-only socket <runtime>/<activation name>[_n]; a refused start connects
// and sends the activation message. Both names pass SafeObjectName first.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quorix/foundation/command_line.h"
#include "quorix/foundation/local_socket.h"

namespace quorix::foundation {

class TMyRegistry;

inline constexpr const char* kDefaultInstanceMutexName = "KESTRO-57A10957D7174A108E3DFE034F913464";
inline constexpr const char* kDefaultActivationName = "KESTRO-FE8C5B93C78C4E9B8447D0287649D029";
inline constexpr int kActivationTimeoutMs = 2000;

struct TStartupSettings {
  std::string instanceName = kDefaultInstanceMutexName;
  std::string activationName = kDefaultActivationName;
  std::string mustParentExeName;  // upper case; empty: any parent
  std::string productName;        // the application title
};

// \System\ and \Brand\ of a loaded store; defaults for what is missing.
TStartupSettings ReadStartupSettings(TMyRegistry& store);
// The same from the settings file; a missing or unreadable file gives the
// defaults.
TStartupSettings ReadStartupSettingsFile(const std::string& fileName, const std::string& keyText);

// The file name (without folder) of the program that started pid, from
// /proc; empty when it cannot be read.
std::string ParentExeNameOf(pid_t pid);
std::string GetParentProcessExeName();
// Empty required: any parent. Otherwise the names match ignoring case.
bool ParentRuleAllows(const std::string& required, const std::string& parentExe);

// An flock held for the life of the object.
class TInstanceLock {
 public:
  // Null when another process holds the lock (errno EWOULDBLOCK) or the
  // file cannot be opened (errno says why).
  static std::unique_ptr<TInstanceLock> TryTake(const std::string& path);
  const std::string& Path() const { return m_path; }

 private:
  TInstanceLock(TUnixFd fd, std::string path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
  TUnixFd m_fd;
  std::string m_path;
};

// The instance lock of phone id n (0: the plain instance) in runtimeDir.
std::string InstanceLockPath(const TStartupSettings& settings, const std::string& runtimeDir, int phoneId);
// True when a process holds the lock at path (a phone of that instance runs).
bool InstanceLockHeld(const std::string& path);

struct TInstanceClaim {
  bool run = false;
  uint32_t phoneId = 0;
  std::unique_ptr<TInstanceLock> lock;  // held while run
  // run: where this instance listens; refused: the instance to wake.
  std::string activationSocket;
  // Why this start cannot run at all (a bad /PHONEID=, no runtime folder):
  // said to the user, nothing woken. Empty otherwise.
  std::string fault;
};

// The single-instance rules in one step. Without "/MULTIPLE" the plain lock
// decides; with it the first "/PHONEID=" parameter must give n > 0 whose
// numbered lock is free (any other value is a fault). Without a runtime
// folder the fault tells runtimeNote (the folders tried and why each was
// refused, qx::runtimeDirNote) and what the user can do.
TInstanceClaim ClaimInstance(const TCommandLine& cmd, const TStartupSettings& settings,
                             const std::string& runtimeDir, const std::string& runtimeNote = std::string());
// That fault's text.
std::string NoRuntimeFolderText(const std::string& runtimeNote);

// The running instance's end of the activation socket.
class TActivationListener {
 public:
  // why (when given) says what failed.
  bool Listen(const std::string& socketPath, std::string* why = nullptr);
  int Fd() const { return m_fd.Get(); }
  // True when an activation message from this user came in within timeoutMs.
  bool WaitActivation(int timeoutMs);
  int Refused() const { return m_refused; }

 private:
  TUnixFd m_fd;
  int m_refused = 0;
};

// Wakes the instance listening at socketPath; false when none answers.
bool ActivateOtherInstance(const std::string& socketPath, int timeoutMs = kActivationTimeoutMs);

// "<folder>/<program>.log", or "<folder>/<program>_<n>.log" for phone id n;
// the same name for a normal exit and a refused start.
std::string InstanceLogFileName(const std::string& folder, const std::string& program, uint32_t phoneId);

}  // namespace quorix::foundation
