#include "shared/traces.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/paths.h"
#include "platform/version.h"

#ifndef QX_TRACE_HOST_MODULE
#define QX_TRACE_HOST_MODULE 0
#endif
#ifndef QX_TRACE_NAME
#define QX_TRACE_NAME "traces"
#endif

namespace QX_SHARED_NS {

namespace {

constexpr size_t kPathMax = 4096;
constexpr size_t kLineMax = 8192;
constexpr int kMaxShownDepth = 64;

// Module-wide state. Everything here is trivially destructible so that traces
// written while the library unloads never touch a destroyed object.
struct TraceState {
  std::mutex mutex;
  bool pathResolved = false;
  bool haveOverride = false;
  char overridePath[kPathMax] = {};
  char modulePath[kPathMax] = {};
  char filePath[kPathMax] = {};
  int counter = 0;
  int depth = 0;
  char line[kLineMax] = {};
  bool (*writable)(const std::string&) = nullptr;
};

TraceState g_state;
// -1 not decided yet, 0 off, 1 on.
std::atomic<int> g_enabled{-1};

void copyText(char* target, const std::string& text) {
  const size_t n = std::min(text.size(), kPathMax - 1);
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

unsigned currentThreadId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

#if !QX_TRACE_HOST_MODULE
// Any address inside this module tells dladdr which file holds it.
void anchor() {}
#endif

std::string resolveModulePathLocked() {
  if (g_state.haveOverride) return g_state.overridePath;
#if QX_TRACE_HOST_MODULE
  return qx::executablePath();
#else
  return qx::modulePathOf(reinterpret_cast<const void*>(&anchor));
#endif
}

int decideLocked() {
  const int known = g_enabled.load(std::memory_order_acquire);
  if (known >= 0) return known;
  const std::string module = resolveModulePathLocked();
  copyText(g_state.modulePath, module);
  bool on = false;
  if (!module.empty() && module.find('/') != std::string::npos) {
    on = qx::fileExists(qx::dirName(module) + "/enabletraces.txt");
  }
  g_enabled.store(on ? 1 : 0, std::memory_order_release);
  return on ? 1 : 0;
}

// The trace file lies beside the module when that folder takes new files;
// otherwise in a private per-user folder. A library that traces beside its
// host program adds its own name, so it never shares the program's log file.
void resolveFilePathLocked() {
  if (g_state.pathResolved) return;
  g_state.pathResolved = true;
  const std::string module = g_state.modulePath;
  const std::string dir = qx::dirName(module);
#if QX_TRACE_HOST_MODULE
  const std::string name = qx::replaceExtension(qx::baseName(module), "") + "." QX_TRACE_NAME ".log";
#else
  const std::string name = qx::replaceExtension(qx::baseName(module), ".log");
#endif
  const auto writable = g_state.writable ? g_state.writable : &qx::isDirWritable;
  if (writable(dir)) {
    copyText(g_state.filePath, dir + "/" + name);
    return;
  }
  const std::string state = qx::stateDir();
  if (state.empty()) {
    g_state.filePath[0] = '\0';
    return;
  }
  const std::string fallback = state + "/traces";
  if (!qx::ensurePrivateDir(fallback)) {
    g_state.filePath[0] = '\0';
    return;
  }
  copyText(g_state.filePath, fallback + "/" + name);
}

// Writes one record: head, nesting prefix, text and exactly one line break.
// A record that cannot be written is lost and does not count.
void writeRecordLocked(unsigned threadId, const char* text, size_t textLen) {
  resolveFilePathLocked();
  if (g_state.filePath[0] == '\0') return;
  const int fd = ::open(g_state.filePath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Other processes and libraries append to the same file.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  char head[64];
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  const int headLen = std::snprintf(head, sizeof head, "%05d %08x %02d:%02d:%02d ", g_state.counter, threadId,
                                    local.tm_hour, local.tm_min, local.tm_sec);
  std::string record;
  record.reserve(static_cast<size_t>(headLen) + textLen + 2 * kMaxShownDepth + 1);
  record.append(head, static_cast<size_t>(headLen));
  for (int i = 0; i < std::min(g_state.depth, kMaxShownDepth); ++i) record.append("| ");
  record.append(text, textLen);
  while (!record.empty() && record.back() == '\n') record.pop_back();
  record.push_back('\n');
  size_t done = 0;
  bool ok = true;
  while (done < record.size()) {
    const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (ok) ++g_state.counter;
}

// Datagram bytes as readable text: CR LF becomes a line break, other
// unprintable bytes are escaped, and digest responses are masked.
std::string escapeDatagram(const unsigned char* data, size_t len) {
  std::string out;
  out.reserve(len + 16);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = data[i];
    if (c == '\r' && i + 1 < len && data[i + 1] == '\n') continue;
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  // Mask every response="..." so a trace never holds a usable digest answer.
  static const char kKey[] = "response=";
  const size_t keyLen = sizeof kKey - 1;
  size_t pos = 0;
  while (pos + keyLen <= out.size()) {
    size_t i = 0;
    while (i < keyLen && std::tolower(static_cast<unsigned char>(out[pos + i])) == kKey[i]) ++i;
    const bool atWordStart =
        pos == 0 || !(std::isalnum(static_cast<unsigned char>(out[pos - 1])) || out[pos - 1] == '-');
    if (i < keyLen || !atWordStart) {
      ++pos;
      continue;
    }
    size_t start = pos + keyLen;
    size_t end = start;
    if (end < out.size() && out[end] == '"') {
      ++start;
      end = out.find('"', start);
      if (end == std::string::npos) end = out.size();
    } else {
      while (end < out.size() && out[end] != ',' && out[end] != '\n' && out[end] != ' ' && out[end] != ';') ++end;
    }
    out.replace(start, end - start, "***");
    pos = start + 3;
  }
  return out;
}

}  // namespace

bool CTraces::enabled() {
  const int known = g_enabled.load(std::memory_order_acquire);
  if (known >= 0) return known == 1;
  std::lock_guard<std::mutex> guard(g_state.mutex);
  return decideLocked() == 1;
}

CTraces::CTraces(const char* name) {
  if (!enabled()) return;
  m_active = true;
  m_threadId = currentThreadId();
  std::lock_guard<std::mutex> guard(g_state.mutex);
  if (name != nullptr && name[0] != '\0') {
    m_written = true;
    const std::string text = std::string("+- ") + name;
    writeRecordLocked(m_threadId, text.data(), text.size());
  }
  ++g_state.depth;
}

CTraces::CTraces() {
  if (!enabled()) return;
  m_active = true;
  m_threadId = currentThreadId();
  std::lock_guard<std::mutex> guard(g_state.mutex);
  ++g_state.depth;
}

CTraces::~CTraces() {
  if (!m_active) return;
  std::lock_guard<std::mutex> guard(g_state.mutex);
  if (g_state.depth > 0) --g_state.depth;
  if (m_written) writeRecordLocked(m_threadId, "+-", 2);
}

void CTraces::trace(const char* format, ...) {
  if (!m_active || format == nullptr) return;
  std::lock_guard<std::mutex> guard(g_state.mutex);
  m_written = true;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(g_state.line, sizeof g_state.line, format, args);
  va_end(args);
  if (n < 0) return;
  const size_t len = std::min(static_cast<size_t>(n), sizeof g_state.line - 1);
  writeRecordLocked(m_threadId, g_state.line, len);
}

void CTraces::traceData(const void* data, size_t len) {
  if (!m_active || (data == nullptr && len > 0)) return;
  const std::string text = "\n" + escapeDatagram(static_cast<const unsigned char*>(data), len) + "\n";
  std::lock_guard<std::mutex> guard(g_state.mutex);
  m_written = true;
  writeRecordLocked(m_threadId, text.data(), text.size());
}

void CTraces::writeHeader(const char* company) {
  if (!m_active) return;
  const char* who = company != nullptr ? company : "";
  char stamp[64] = {};
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%x %X", &local);
  trace("%s", "");
  trace("## Copyright (c) %s", who);
  trace("## %s - all rights reserved.", who);
  trace("## This file contains program trace informations.");
  trace("## Application version: '%s'", qx::versionText());
  trace("## Date/Time: '%s'", stamp);
  trace("%s", "");
}

namespace traces {

std::string modulePath() {
  std::lock_guard<std::mutex> guard(g_state.mutex);
  decideLocked();
  return g_state.modulePath;
}

std::string filePath() {
  if (!CTraces::enabled()) return std::string();
  std::lock_guard<std::mutex> guard(g_state.mutex);
  resolveFilePathLocked();
  return g_state.filePath;
}

void resetForTests(const std::string& path) {
  std::lock_guard<std::mutex> guard(g_state.mutex);
  g_enabled.store(-1, std::memory_order_release);
  g_state.pathResolved = false;
  g_state.haveOverride = !path.empty();
  copyText(g_state.overridePath, path);
  g_state.modulePath[0] = '\0';
  g_state.filePath[0] = '\0';
  g_state.counter = 0;
  g_state.depth = 0;
}

void setWritablePredicateForTests(bool (*writable)(const std::string& dir)) {
  std::lock_guard<std::mutex> guard(g_state.mutex);
  g_state.writable = writable;
  g_state.pathResolved = false;
}

}  // namespace traces

}  // namespace QX_SHARED_NS
