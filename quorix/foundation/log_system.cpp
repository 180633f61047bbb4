/*
 * Turns log calls into stamped, redacted lines and passes them to a line list and, when file
 * output is on, to a log file. Log and AddRawLine hold TLogSystem's lock from the enabled check to
 * the last output, so the list and the file get lines in the same order. The list has its own
 * mutex, taken inside that lock, and escapes what it stores; the file path escapes separately.
 * SaveRunLog and SaveToFile work from a snapshot of the list instead, so they need a list attached
 * and logging on.
 */
#include "quorix/foundation/log_system.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::foundation {

namespace {

// word must be given in lower case, since only the characters of s are lowered. A text that ends
// before word does is no match.
bool startsWithNoCase(const std::string& s, size_t at, const char* word) {
  for (size_t i = 0; word[i]; ++i) {
    if (at + i >= s.size()) return false;
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
  }
  return true;
}

// These characters end a web address as well as a key's value; for values RedactSecrets also stops
// at '&' and ';'.
bool endsValue(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// Asked once a thread: a line is written on every call's steps.
uint64_t currentThreadId() {
  thread_local const uint64_t id = uint64_t(::syscall(SYS_gettid));
  return id;
}

}  // namespace

// With SIZE_MAX as the limit the dropping loop has nothing to do, so this path differs from
// AddCapped only in never losing lines.
void TLogLines::Add(const std::string& line) { AddCapped(line, SIZE_MAX); }

void TLogLines::AddCapped(const std::string& text, size_t limit) {
  // Whatever a line's source, it reaches the window and the file escaped.
  const std::string line = LogSafeText(text);
  OnLine notify;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // A loop, because Add and Assign ignore the limit and may have left more. With 2003 lines held
    // and a limit of 2000, four go and the new one makes 2000 again.
    while (!m_lines.empty() && m_lines.size() >= limit) {
      m_lines.pop_front();
      ++m_dropped;
    }
    m_lines.push_back(line);
    // The callback is copied under the lock and called after it, so it may call Snapshot or Count
    // without locking the mutex twice. One that is replaced in between can still receive this
    // line.
    notify = m_onLine;
  }
  if (notify) notify(line);
}

void TLogLines::Clear() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_lines.clear();
  m_dropped = 0;
}

uint64_t TLogLines::Dropped() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_dropped;
}

size_t TLogLines::Count() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_lines.size();
}

std::vector<std::string> TLogLines::Snapshot() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return {m_lines.begin(), m_lines.end()};
}

// Escaping is done before the lock is taken, to hold it briefly. The dropped count stays as it was
// and OnLine is not called for these lines.
void TLogLines::Assign(std::vector<std::string> lines) {
  for (std::string& line : lines) line = LogSafeText(line);
  std::lock_guard<std::mutex> g(m_mutex);
  m_lines.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

void TLogLines::SetOnLine(OnLine fn) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_onLine = std::move(fn);
}

// AddCapped stores a line and picks its callback under this same mutex, so a line from another
// thread is either in the returned copy or sent to fn, not both.
std::vector<std::string> TLogLines::Subscribe(OnLine fn) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_onLine = std::move(fn);
  return {m_lines.begin(), m_lines.end()};
}

TLogSystem::TLogSystem() : Now([] { return std::chrono::system_clock::now(); }) {}

void TLogSystem::SetEnabled(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_enabled = on;
}

bool TLogSystem::Enabled() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_enabled;
}

void TLogSystem::SetDebugEnabled(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_debug = on;
}

bool TLogSystem::DebugEnabled() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_debug;
}

void TLogSystem::SetFileOutput(bool on) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_fileOutput = on;
}

void TLogSystem::SetLogFileName(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_fileName = name;
}

// Log and AddRawLine use the list under this lock, so neither still writes to the old list once
// this returns. SaveToFile takes the pointer out of the lock, so the list must outlive a running
// save.
void TLogSystem::SetLines(TLogLines* lines) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_lines = lines;
}

TLogLines* TLogSystem::Lines() const {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return m_lines;
}

std::string TLogSystem::FormatPrefix(std::chrono::system_clock::time_point when, uint64_t threadId,
                                     uint8_t level, const std::string& source) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  time_t secs = time_t(ms / 1000);
  int millis = int(ms % 1000);
  // Division rounds towards zero, so times before 1970 need a borrow: -1 ms gives second 0 and -1,
  // corrected to second -1 and 999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[64];
  // The thread id takes at least four hex digits: 255 prints as 0x00FF, and larger ids simply
  // grow.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d%03d - (0x%.4llX) ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                static_cast<unsigned long long>(threadId));
  std::string prefix = stamp;
  // Each level word is padded to eight characters so that sources line up. An unknown level adds
  // no word.
  switch (level) {
    case kMessage: prefix += "MESSAGE "; break;
    case kWarning: prefix += "WARNING "; break;
    case kError: prefix += "ERROR   "; break;
    case kDebug: prefix += "DEBUG   "; break;
    default: break;
  }
  return prefix + source + " - ";
}

// Walks the text once: at each position it tries the secret words, then a web address, and
// otherwise copies one character. "pwd=ab&x=1" becomes "pwd=<hidden>&x=1".
std::string TLogSystem::RedactSecrets(const std::string& text) {
  static const char* const kSecretWords[] = {"/config2=", "/config=", "password=", "passwd=", "pwd=", "pass="};
  static const char kHidden[] = "<hidden>";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hidden = false;
    for (const char* word : kSecretWords) {
      if (!startsWithNoCase(text, i, word)) continue;
      // Only where a word starts, so "bypass=" stays readable.
      const size_t len = std::char_traits<char>::length(word);
      // An underscore is not alphanumeric, so "db_pwd=" is hidden too.
      const bool atStart = i == 0 || word[0] == '/' || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
      if (!atStart) continue;
      out.append(text, i, len);
      out += kHidden;
      if (word[0] == '/') {
        // A command-line parameter is one argument: blanks or quotes inside
        // it must not end the hiding. Quoted, it ends at the last quote.
        const size_t quote = text.rfind('"');
        // For example, run "/config=a b" x becomes run "/config=<hidden>" x, as copying resumes at
        // the closing quote. Without a quote before the slash, all the rest of the text goes.
        i = i > 0 && text[i - 1] == '"' && quote != std::string::npos && quote > i ? quote : text.size();
      } else {
        i += len;
        while (i < text.size() && !endsValue(text[i]) && text[i] != '&' && text[i] != ';') ++i;
      }
      hidden = true;
      break;
    }
    if (hidden) continue;
    if (startsWithNoCase(text, i, "http://") || startsWithNoCase(text, i, "https://")) {
      size_t end = i;
      while (end < text.size() && !endsValue(text[end])) ++end;
      // The search runs over the whole text, so the comparison with end keeps a question mark in a
      // later sentence from counting as this address's query.
      const size_t query = text.find('?', i);
      if (query != std::string::npos && query < end) {
        out.append(text, i, query + 1 - i);
        out += kHidden;
      } else {
        out.append(text, i, end - i);
      }
      i = end;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The time is read under the lock too, so stamps follow the order of the lines. OnLine runs while
// the lock is held and must not wait for a thread that may itself log.
void TLogSystem::Log(uint8_t level, const std::string& source, const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_enabled || (level == kDebug && !m_debug)) return;
  const std::string line = FormatPrefix(Now(), currentThreadId(), level, source) + RedactSecrets(text);
  if (m_lines) m_lines->AddCapped(line, kMaxLines);
  if (m_fileOutput) AppendLineToFile(line);
}

void TLogSystem::AddRawLine(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_enabled) return;
  const std::string line = RedactSecrets(text);
  if (m_lines) m_lines->AddCapped(line, kMaxLines);
  if (m_fileOutput) AppendLineToFile(line);
}

// Log already holds the lock when it comes here, which is why the mutex is recursive.
void TLogSystem::AppendLineToFile(const std::string& text) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_enabled || !m_fileOutput || m_fileName.empty()) return;
  AppendLocked(text);
}

// The caller holds m_lock. The file is opened anew for each line, so after a rename the next line
// starts a new file under the old name.
void TLogSystem::AppendLocked(const std::string& text) {
  // A log that cannot be written must never stop the program: errors are dropped.
  const int fd = ::open(m_fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return;
  const std::string line = LogSafeText(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // A short write goes on from done and an interrupted one is tried again; any other failure
    // gives up on the rest of the line.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
}

bool TLogSystem::SaveToFile(const std::string& fileName, bool append) {
  TLogLines* lines = Lines();
  if (!Enabled() || !lines || fileName.empty()) return false;
  std::vector<uint8_t> bytes;
  if (append) {
    ReadWholeFile(fileName, bytes, size_t(1) << 30);
    // Without this, an old file lacking a final line end would run into the first new line.
    if (!bytes.empty() && bytes.back() != '\n') bytes.push_back('\n');
  }
  // A flood dropped the oldest lines: the file says so.
  if (const uint64_t dropped = lines->Dropped(); dropped > 0) {
    const std::string note = FormatPrefix(Now(), currentThreadId(), kWarning, "Log") + std::to_string(dropped) +
                             " earlier lines were dropped; the newest " + std::to_string(kMaxLines) + " follow";
    bytes.insert(bytes.end(), note.begin(), note.end());
    bytes.push_back('\n');
  }
  for (const std::string& line : lines->Snapshot()) {
    bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.push_back('\n');
  }
  return WriteFileAtomic(fileName, bytes, 0600);
}

bool TLogSystem::SaveRunLog(const std::string& fileName) {
  // Checked before the rename, so that a save which would be refused anyway does not move the
  // earlier log away.
  if (!Enabled() || !Lines() || fileName.empty()) return false;
  // A file that cannot move is replaced all the same: this run's lines win.
  (void)::rename(fileName.c_str(), (fileName + kPreviousLogSuffix).c_str());
  return SaveToFile(fileName, false);
}

}  // namespace quorix::foundation

namespace quorix::foundation {

// Made on the first call, so code that runs during static initialisation can log as well.
TLogSystem& ProgramLog() {
  static TLogSystem log;
  return log;
}

}  // namespace quorix::foundation
