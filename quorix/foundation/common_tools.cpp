#include "quorix/foundation/common_tools.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/version.h"
#include "platform/wav_file.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/version_marker.h"

namespace quorix::foundation {

namespace {

bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= ' '; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Not std::toupper/tolower: under the user's locale (Qt sets it) they may
// change bytes of a single-byte code page too.
std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end;
    if (start < text.size() && text[start] == '\r') ++start;
    if (start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

std::string TrimText(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlankOrControl(text[b])) ++b;
  while (e > b && isBlankOrControl(text[e - 1])) --e;
  return text.substr(b, e - b);
}

namespace {

// The character at text[i]: its code and length; a byte that starts no
// valid UTF-8 sequence (a stray continuation, an overlong form, a
// surrogate, a code beyond U+10FFFF, a cut sequence) is one invalid byte.
struct TUtf8Char {
  char32_t code = 0;
  size_t length = 1;
  bool valid = true;
};

TUtf8Char Utf8CharAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  size_t length = 0;
  char32_t code = 0, least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return {lead, 1, false};
  }
  if (i + length > text.size()) return {lead, 1, false};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {lead, 1, false};
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {lead, 1, false};
  return {code, length, true};
}

// Controls and the direction embeddings, overrides and isolates.
bool IsUnsafeCharacter(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Printable ASCII (and tabs where they may stay): nothing to look at.
bool PlainAscii(const std::string& text, bool tabStays) {
  return std::all_of(text.begin(), text.end(), [tabStays](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u < 0x7F) || (tabStays && c == '\t');
  });
}

}  // namespace

std::string CutUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off continuation bytes so no character is split.
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string ScreenSafeText(const std::string& text) {
  if (PlainAscii(text, false)) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const TUtf8Char c = Utf8CharAt(text, i);
    // Bytes that are no UTF-8 stay: the window shows them as U+FFFD.
    if (c.valid && IsUnsafeCharacter(c.code))
      out += ' ';
    else
      out.append(text, i, c.length);
    i += c.length;
  }
  return out;
}

std::string LogSafeText(const std::string& text) {
  if (PlainAscii(text, true)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const TUtf8Char c = Utf8CharAt(text, i);
    char escape[16];
    // A line end stays one, as LF: a CR alone would let the text after it
    // overwrite the line's start on a terminal.
    if (c.code == '\n' || (c.code == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      out += '\n';
      i += c.code == '\r' ? 2 : 1;
      continue;
    }
    if (!c.valid || (c.code < 0x80 && c.code != '\t' && IsUnsafeCharacter(c.code))) {
      std::snprintf(escape, sizeof escape, "\\x%02X", unsigned(static_cast<uint8_t>(text[i])));
      out += escape;
    } else if (c.code >= 0x80 && IsUnsafeCharacter(c.code)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", unsigned(c.code));
      out += escape;
    } else {
      out.append(text, i, c.length);
    }
    i += c.length;
  }
  return out;
}

std::string TextBetween(const std::string& text, char open, char close) {
  const std::string t = TrimText(text);
  const size_t o = t.find(open);
  if (o == std::string::npos) return t;
  const std::string rest = t.substr(o + 1);
  const size_t c = rest.rfind(close);
  return c == std::string::npos ? rest : rest.substr(0, c);
}

std::string QuoteValue(const std::string& text) { return "\"" + text + "\""; }

std::string UnquoteValue(const std::string& text) {
  if (text.size() >= 2 && text[0] == '"' && text.find('"', 1) == text.size() - 1)
    return text.substr(1, text.size() - 2);
  return text;
}

std::string IfThenStr(bool flag, const std::string& first, const std::string& second) {
  return flag ? first : second;
}

int CharPos(const std::string& text, char c) {
  const size_t p = text.find(c);
  return p == std::string::npos ? 0 : int(p) + 1;
}

int LastCharPos(const std::string& text, char c) {
  const size_t p = text.rfind(c);
  return p == std::string::npos ? 0 : int(p) + 1;
}

bool IntToBool(int64_t value) { return value != 0; }

bool IsAllDigits(const std::string& text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsDialChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '#' ||
         c == '*' || c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
}

std::string CleanPhoneNumber(const std::string& text, bool cutAtAt) {
  std::string s = text;
  const size_t open = s.find('(');
  if (open != std::string::npos) s.erase(0, open + 1);
  const size_t close = s.find(')');
  if (close != std::string::npos) s.erase(close);
  if (!s.empty() && s[0] == '+') s.replace(0, 1, "00");
  if (cutAtAt) {
    const size_t at = s.find('@');
    if (at != std::string::npos && at >= 1) s.erase(at);
  }
  return s;
}

std::string FilterDialString(const std::string& text, bool numericOnly) {
  std::string s = text;
  if (!s.empty() && s[0] == '+') s.replace(0, 1, "00");
  std::string out;
  for (char c : s)
    if (numericOnly ? (c >= '0' && c <= '9') : IsDialChar(c)) out += c;
  return out;
}

bool IsDialableAddress(const std::string& text, bool keepHost, bool numericOnly) {
  const std::string t = TrimText(text);
  const size_t at = t.find('@');
  const std::string user = t.substr(0, at);
  if (FilterDialString(user, numericOnly).empty()) return false;
  if (at == std::string::npos) return true;
  if (t.find('@', at + 1) != std::string::npos) return false;
  // Dialled through the dial string, whose filter would drop the rest.
  if (!std::all_of(user.begin(), user.end(), IsDialChar)) return false;
  if (!keepHost) return true;
  const std::string host = t.substr(at + 1);
  return !host.empty() && host.front() != '.' && host.front() != '-' &&
         std::all_of(host.begin(), host.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-' ||
                  c == '_';
         });
}

std::string FilterDialChars(const std::string& text) {
  std::string out;
  for (char c : text)
    if (IsDialChar(c)) out += c;
  return out;
}

TCallerInfo SplitCallerInfo(const std::string& text, bool skipUri) {
  TCallerInfo info;
  info.whole = text;
  // The address is the last bracket: a display name is the peer's free text
  // and may hold " (" itself, an address from the library never does.
  const bool closed = !text.empty() && text.back() == ')';
  const size_t p = closed ? text.rfind(" (") : text.find(" (");
  if (p != std::string::npos) {
    info.name = text.substr(0, p);
    info.address = text.substr(p + 2);
    if (closed) info.address.pop_back();
  } else {
    info.address = text;
  }
  if (skipUri) {
    const size_t at = info.address.find('@');
    if (at != std::string::npos) info.address.erase(at);
  }
  return info;
}

std::string StripHostPart(const std::string& text) { return text.substr(0, text.find('@')); }

std::string TextInParentheses(const std::string& text) {
  const size_t open = text.find('(');
  const size_t close = text.find(')');
  if (open != std::string::npos && close != std::string::npos && open < close)
    return text.substr(open + 1, close - open - 1);
  return text;
}

std::string StripUriHost(const std::string& text) {
  const size_t open = text.find('(');
  const size_t at = text.find('@');
  const size_t close = text.find(')');
  if (open != std::string::npos && open >= 1 && at != std::string::npos && close != std::string::npos &&
      open < at && at < close)
    return text.substr(0, at) + text.substr(close);
  if (open == std::string::npos && close == std::string::npos && at != std::string::npos && at >= 1)
    return text.substr(0, at);
  return text;
}

std::string StripHashDigitPrefix(const std::string& text) {
  if (text.size() >= 2 && text[0] == '#' && text[1] >= '0' && text[1] <= '9') return text.substr(2);
  return text;
}

TColor HexToColor(const std::string& text) {
  std::string t = TrimText(text);
  if (!t.empty() && t[0] == '#') t.erase(0, 1);
  TColor color = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t at = size_t(i) * 2;
    int hi = at < t.size() ? hexDigit(t[at]) : -1;
    int lo = at + 1 < t.size() ? hexDigit(t[at + 1]) : -1;
    const uint32_t byte = hi < 0 || lo < 0 ? 0 : uint32_t(hi * 16 + lo);
    color |= byte << (8 * i);
  }
  return color;
}

std::string ColorToHex(TColor color) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
  return buf;
}

std::string HexText(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t hours = seconds / 3600;
  const int64_t minutes = seconds % 3600 / 60;
  const int64_t secs = seconds % 60;
  char buf[48];
  if (hours == 0)
    std::snprintf(buf, sizeof buf, "%lld:%.2lld", static_cast<long long>(minutes), static_cast<long long>(secs));
  else
    std::snprintf(buf, sizeof buf, "%lld:%.2lld:%.2lld", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(secs));
  return buf;
}

double SecondsToDays(double seconds) { return seconds / 86400.0; }

TDateTime NullDate() { return kEmptyDateTime; }

TDateTime NowDateTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  const double localSeconds = double(ts.tv_sec) + double(local.tm_gmtoff) + double(ts.tv_nsec) / 1e9;
  return 25569.0 + localSeconds / 86400.0;
}

int64_t MillisecondsBetween(TDateTime since, TDateTime until) { return std::llround((until - since) * 86400000.0); }

bool IsToday(TDateTime value) { return std::floor(value) == std::floor(NowDateTime()); }

TGuid NewGuid() {
  TGuid g;
  qx::randomBytes(g.data(), g.size());
  g[6] = uint8_t((g[6] & 0x0F) | 0x40);
  g[8] = uint8_t((g[8] & 0x3F) | 0x80);
  return g;
}

void GuidToChars(const TGuid& g, char (&out)[kGuidTextLength]) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = 0;
  out[at++] = '{';
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = kHex[g[i] >> 4];
    out[at++] = kHex[g[i] & 15];
  }
  out[at] = '}';
}

std::string GuidToString(const TGuid& g) {
  char text[kGuidTextLength];
  GuidToChars(g, text);
  return std::string(text, kGuidTextLength);
}

std::string NewGuidString() { return GuidToString(NewGuid()); }

int32_t NextSerialNumber() {
  static std::atomic<int32_t> counter{1};
  return counter.fetch_add(1);
}

std::string Md5HexOfBuffer(const void* data, size_t len) {
  const auto digest = Md5Digest(data, len);
  return HexLower(digest.data(), digest.size());
}

bool WriteWaveFile(const TMemoryStream* pcm, TMemoryStream* target) {
  if (!pcm || !target) return false;
  // The size fields are 32-bit: a larger stream cannot be described.
  if (pcm->Size() > UINT32_MAX - 36) return false;
  uint8_t header[qx::kWavHeaderBytes];
  qx::makeWavHeader(uint32_t(pcm->Size()), header);
  target->Write(header, sizeof header);
  target->Write(pcm->Bytes().data(), pcm->Size());
  return target->Size() > 0;
}

int StrToDtmfMode(const std::string& text) {
  const std::string t = LowerAscii(TrimText(text));
  if (t == "inband") return 1;
  if (t == "outband") return 2;
  return 0;
}

std::string DtmfModeToStr(int mode) {
  if (mode == 1) return "inband";
  if (mode == 2) return "outband";
  return "auto";
}

int StrToDialingTimeOutMode(const std::string& text) {
  const std::string t = LowerAscii(text);
  if (t == "hangup") return 1;
  if (t == "dial") return 2;
  return 0;
}

std::string DialingTimeOutModeToStr(int mode) {
  if (mode == 1) return "HangUp";
  if (mode == 2) return "Dial";
  return "NoAction";
}

void LoadDialingRulesStream(TMyRegistry& store, TMemoryStream& stream) {
  TStoreKeyGuard keep(store);
  if (store.OpenKey("\\System\\", false)) store.ReadBinaryData("NewDialingRules", stream);
}

void SaveDialingRulesStream(TMyRegistry& store, TMemoryStream& stream) {
  TStoreKeyGuard keep(store);
  if (!store.OpenKey("\\System\\", true)) return;
  store.WriteBinaryData("NewDialingRules", stream);
  store.WriteValueTag("NewDialingRules", kDialingRulesTag);
}

void AlignRectInRect(int mode, const TRect& outer, TRect& inner, const TRect& offsets) {
  const int w = inner.Width(), h = inner.Height();
  const int hm = offsets.left, vm = offsets.top;
  int left = hm, top = vm;
  switch (mode) {
    case 2: left = outer.Width() - w - hm; break;
    case 3: top = outer.Height() - h - vm; break;
    case 4:
      left = outer.Width() - w - hm;
      top = outer.Height() - h - vm;
      break;
    case 5:
      left = (outer.Width() - w) / 2;
      top = (outer.Height() - h) / 2;
      break;
    default: break;
  }
  inner = TRect{outer.left + left, outer.top + top, outer.left + left + w, outer.top + top + h};
}

int64_t RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder, bool wait, const TOnWait& onWait) {
  std::string folder = workingFolder.empty() ? qx::dirName(program) : workingFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  QStringList args;
  for (const std::string& a : arguments) args << QString::fromStdString(a);
  const QString prog = QString::fromStdString(program);
  if (!wait) {
    qint64 pid = 0;
    return QProcess::startDetached(prog, args, QString::fromStdString(folder), &pid) ? pid : 0;
  }
  QProcess process;
  process.setWorkingDirectory(QString::fromStdString(folder));
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  process.start(prog, args);
  if (!process.waitForStarted(10000)) return 0;
  const int64_t pid = process.processId();
  while (!process.waitForFinished(50)) {
    if (process.state() == QProcess::NotRunning) break;
    bool terminate = false;
    if (onWait) onWait(pid, terminate);
    if (terminate) {
      process.kill();
      process.waitForFinished(-1);
      break;
    }
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  }
  return pid;
}

int64_t StartChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& workingFolder) {
  std::string folder = workingFolder.empty() ? qx::dirName(program) : workingFolder;
  std::vector<char*> argv;
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Nothing of this program's beyond the standard three: a socket left open
  // would keep its port from the program started next.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A clean start: no signal blocked or ignored because this program does so.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? int64_t(pid) : 0;
}

std::string FindVersionMarker(std::string_view bytes) {
  static constexpr std::string_view kMarker = "QRXVER:";
  for (size_t at = bytes.find(kMarker); at != std::string_view::npos; at = bytes.find(kMarker, at + 1)) {
    // Four numbers joined by points, nothing else.
    size_t p = at + kMarker.size();
    std::string version;
    int parts = 0;
    while (parts < 4 && p < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[p]))) {
      const size_t start = p;
      while (p < bytes.size() && p - start < 10 && std::isdigit(static_cast<unsigned char>(bytes[p]))) ++p;
      version += bytes.substr(start, p - start);
      if (++parts < 4) {
        if (p >= bytes.size() || bytes[p] != '.') break;
        version += '.';
        ++p;
      }
    }
    if (parts == 4) return version;
  }
  return std::string();
}

std::string GetFileVersionString(const std::string& fileName) {
  const std::string name = TrimText(fileName);
  if (name.empty() || name == qx::executablePath()) return qx::versionText();
  // Libraries and tools are small; a file beyond this is none of them.
  constexpr std::streamsize kMaxBytes = 256 << 20;
  // The last kKeep bytes are searched again with the next chunk; the last
  // kUnsure of them are not searched yet, as a marker there may go on.
  // A whole marker is at most 50 bytes long.
  constexpr size_t kKeep = 128, kUnsure = 64, kChunk = 1 << 20;
  std::ifstream in(name, std::ios::binary);
  if (!in) return "<NA>";
  // The marker sits in the read-only data, well before the debug
  // information: search as the file is read and stop at the first.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kKeep + kChunk);
  size_t held = 0;
  std::streamsize read = 0;
  while (in && read < kMaxBytes) {
    in.read(buffer.get() + held, std::streamsize(kChunk));
    read += in.gcount();
    held += size_t(in.gcount());
    const bool last = !in || read >= kMaxBytes;
    const size_t sure = last || held <= kUnsure ? held : held - kUnsure;
    const std::string version = FindVersionMarker(std::string_view(buffer.get(), sure));
    if (!version.empty()) return version;
    if (held > kKeep) {
      std::memmove(buffer.get(), buffer.get() + held - kKeep, kKeep);
      held = kKeep;
    }
  }
  return "<NA>";
}

void WaitWithMessages(int64_t ms) {
  const int64_t start = qx::monotonicMs();
  while (qx::monotonicMs() - start < ms) {
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
    qx::sleepMs(1);
  }
}

}  // namespace quorix::foundation
