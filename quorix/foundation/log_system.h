#pragma once
// The program's log: time-stamped lines from any thread, kept in a locked
// line list that the log window shows, and written to a file at exit.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorix::foundation {

// A line list that any thread may add to. The log window reads snapshots and
// learns of new lines through OnLine, which it turns into a queued signal:
// it runs on the logging thread and must not touch widgets.
class TLogLines {
 public:
  // A line was added.
  using OnLine = std::function<void(const std::string& line)>;

  // Lines are kept as LogSafeText makes them: no control character of a
  // caller's text reaches the window or the file raw (line ends stay).
  void Add(const std::string& line);
  // Keeps the newest lines: when the list holds limit lines already, the
  // oldest goes (and is counted) to make room.
  void AddCapped(const std::string& line, size_t limit);
  void Clear();
  size_t Count() const;
  // The lines that went to make room since the list was made or cleared.
  uint64_t Dropped() const;
  std::vector<std::string> Snapshot() const;
  void Assign(std::vector<std::string> lines);
  void SetOnLine(OnLine fn);
  // Sets fn and returns the lines held at that moment, in one step: every
  // later line reaches fn, no earlier one does.
  std::vector<std::string> Subscribe(OnLine fn);

 private:
  mutable std::mutex m_mutex;
  std::deque<std::string> m_lines;
  uint64_t m_dropped = 0;
  OnLine m_onLine;
};

class TLogSystem {
 public:
  // Debug lines (message texts, whole reply documents) are dropped unless
  // debug output is switched on as well.
  enum : uint8_t { kMessage = 1, kWarning = 2, kError = 3, kDebug = 4 };
  // The list keeps the newest lines: a flood drops the oldest, never all.
  static constexpr size_t kMaxLines = 2000;

  TLogSystem();

  void Log(uint8_t level, const std::string& source, const std::string& text);
  void AddRawLine(const std::string& text);
  void AppendLineToFile(const std::string& text);
  // Writes every line of the list, after a line that counts the lines the
  // list had to drop, if any; false when nothing could be written.
  bool SaveToFile(const std::string& fileName, bool append);
  // The run's log at its end: the file the run before left moves to
  // fileName + kPreviousLogSuffix first (the one before that goes), so a
  // restart, such as an update's, keeps the run that led to it. Each file
  // holds one run's lines, kMaxLines at most.
  static constexpr const char* kPreviousLogSuffix = ".1";
  bool SaveRunLog(const std::string& fileName);

  void SetEnabled(bool on);
  bool Enabled() const;
  void SetDebugEnabled(bool on);
  bool DebugEnabled() const;
  void SetFileOutput(bool on);
  void SetLogFileName(const std::string& name);
  // The list is not owned; none (nullptr) detaches it.
  void SetLines(TLogLines* lines);
  TLogLines* Lines() const;

  // "yyyymmdd-hhnnsszzz - (0xTID) LEVEL source - " in local time.
  static std::string FormatPrefix(std::chrono::system_clock::time_point when, uint64_t threadId,
                                  uint8_t level, const std::string& source);
  // Passwords, enciphered command-line parameters and the query parts of web
  // addresses never reach the log in clear.
  static std::string RedactSecrets(const std::string& text);

  // The clock of the time stamps; tests replace it.
  std::function<std::chrono::system_clock::time_point()> Now;

 private:
  void AppendLocked(const std::string& text);

  mutable std::recursive_mutex m_lock;
  TLogLines* m_lines = nullptr;
  bool m_enabled = false;
  bool m_debug = false;
  bool m_fileOutput = false;
  std::string m_fileName;
};

}  // namespace quorix::foundation

namespace quorix::foundation {
// The program's one log; off until start-up enables it (a "/LOG" run).
TLogSystem& ProgramLog();
}  // namespace quorix::foundation
