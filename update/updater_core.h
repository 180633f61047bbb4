#pragma once
// The updater's work without its window: who may start it, the wait for the
// phone to end, and the installation of the archive the phone saved: its
// signature and entries checked again, staged, switched into place (or
// rolled back), the result file written for the phone's next start, the
// archive removed after success or when it is refused, and the phone
// started again with its own arguments.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/update_archive.h"

namespace qx {
class Clock;
}

namespace quorix::updater {

// The process still runs the program file: its id alone may have gone to
// another program since.
bool ProcessRunsProgram(int64_t pid, const std::string& programPath);
// The file starts like a zip archive.
bool LooksLikeZip(const std::string& path);

// The name the phone shows (\Brand\ProductName of its settings, found in
// folders as the phone finds them under its own name), "Quorix" without one.
std::string UpdaterTitle(const std::vector<std::string>& folders, const std::string& phoneExe);

// A process id, the program file present, a zip archive, and the parent is
// the phone itself or cannot be named (a start by hand is refused).
bool CanStart(const foundation::TUpdaterArguments& args, const std::string& ownFolder, const std::string& parentExe);

class TUpdateRun {
 public:
  struct Context {
    foundation::TUpdaterArguments args;
    std::string folder;                // the updater's own folder, with a trailing "/"
    const qx::Clock* clock = nullptr;  // the system clock when null
    // How long the phone may take to end.
    int64_t waitLimitMs = 90000;
    // The pause after each entry, for the progress bar.
    int64_t entryPauseMs = 100;
    std::function<bool(int64_t pid, const std::string& program)> phoneRunning;  // ProcessRunsProgram
    // Starts the phone detached; RunProcess when empty.
    std::function<int64_t(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& folder)>
        startProgram;
    std::function<void(const std::string& line)> log;  // standard error when empty
  };
  static constexpr int64_t kPollMs = 100;
  static constexpr uint64_t kMaxArchiveBytes = uint64_t(1) << 30;

  explicit TUpdateRun(Context context);
  ~TUpdateRun();

  // One step of the work; the milliseconds until the next one, -1 once
  // the run is over.
  int64_t Step();
  bool Working() const { return m_state != State::Over; }
  bool Waiting() const { return m_state == State::Waiting; }
  size_t Done() const;
  size_t Count() const;
  // Valid once the run is over.
  const foundation::TUpdateResult& Result() const { return m_result; }
  // The phone was started again (old or new).
  bool PhoneStarted() const { return m_phoneStarted; }

 private:
  enum class State { Waiting, Unpacking, Over };
  void Open();
  void Switch();
  void Finish(bool success, const std::string& message, bool startPhone);
  // The archive itself is refused: it is removed with its signature.
  void Refuse(const std::string& message);
  void Log(const std::string& line) const;
  std::string ProgramPath() const { return m_context.folder + m_context.args.exe; }
  std::string ArchivePath() const { return m_context.folder + m_context.args.zip; }

  Context m_context;
  State m_state = State::Waiting;
  int64_t m_waitSince = 0;
  bool m_announced = false;
  std::unique_ptr<foundation::TArchiveStager> m_stager;
  std::string m_staging;
  foundation::TUpdateResult m_result;
  bool m_phoneStarted = false;
};

}  // namespace quorix::updater
