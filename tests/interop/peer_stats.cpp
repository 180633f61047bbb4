#include "tests/interop/peer_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/interop/peer_process.h"

namespace qxtest {

namespace {

std::optional<uint64_t> number(std::string_view text) {
  uint64_t value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr == text.data()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2026-12-13 18:24:38.116547" in microseconds since the epoch.
std::optional<int64_t> sippTimestamp(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char frac[8] = {};
  const std::string text(s);
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%6[0-9]", &y, &mo, &d, &h, &mi, &sec, frac) != 7) {
    return std::nullopt;
  }
  int64_t micros = std::strtol(frac, nullptr, 10);
  for (size_t i = std::strlen(frac); i < 6; ++i) micros *= 10;
  const int64_t seconds =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
  return seconds * 1000000 + micros;
}

// The value of header `name` (or its compact form) in a message's lines.
std::string_view headerValue(const std::vector<std::string_view>& lines, std::string_view name,
                             std::string_view compact) {
  for (std::string_view line : lines) {
    if (trimmed(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, colon));
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    const auto same = [&](std::string_view want) {
      return key.size() == want.size() &&
             std::equal(key.begin(), key.end(), want.begin(), [&](char a, char b) { return lower(a) == lower(b); });
    };
    if (same(name) || same(compact)) return trimmed(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

std::optional<uint64_t> statCpuTicks(const std::string& statText) {
  // The command name may hold spaces and parentheses: count from its end.
  const size_t close = statText.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(statText.substr(close + 1));
  std::string field;
  std::optional<uint64_t> utime, stime;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int index = 3; index <= 15 && (in >> field); ++index) {
    if (index == 14) utime = number(field);
    if (index == 15) stime = number(field);
  }
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<uint64_t> statusField(const std::string& statusText, const std::string& name) {
  std::istringstream in(statusText);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      return number(trimmed(std::string_view(line).substr(name.size() + 1)));
    }
  }
  return std::nullopt;
}

std::optional<ProcessSample> sampleProcess(pid_t pid) {
  ProcessSample sample;
  sample.when = std::chrono::steady_clock::now();
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto ticks = statCpuTicks(readTextFile(dir + "/stat"));
  const std::string status = readTextFile(dir + "/status");
  const auto rss = statusField(status, "VmRSS");
  const auto threads = statusField(status, "Threads");
  if (!ticks || !rss || !threads) return std::nullopt;
  sample.cpuSeconds = static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.rssKb = *rss;
  sample.threads = *threads;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
    const std::string text = readTextFile(task.path().string() + "/status");
    sample.contextSwitches += statusField(text, "voluntary_ctxt_switches").value_or(0) +
                              statusField(text, "nonvoluntary_ctxt_switches").value_or(0);
  }
  return sample;
}

ProcessLoad loadBetween(const ProcessSample& from, const ProcessSample& to) {
  const double seconds = std::chrono::duration<double>(to.when - from.when).count();
  if (seconds <= 0) return {};
  ProcessLoad load;
  load.cpuPercent = 100.0 * (to.cpuSeconds - from.cpuSeconds) / seconds;
  // Threads that ended take their counts along: never below zero.
  const double switches = to.contextSwitches > from.contextSwitches
                              ? static_cast<double>(to.contextSwitches - from.contextSwitches)
                              : 0.0;
  load.wakeupsPerSecond = switches / seconds;
  return load;
}

std::map<std::string, SippCall> parseSippMessageLog(const std::string& log) {
  static constexpr std::string_view kSeparator = "----------------------------------------------- ";
  std::map<std::string, SippCall> calls;
  // Entries: separator with the time, "UDP message sent|received ...", a
  // blank line, the message.
  size_t at = log.find(kSeparator);
  while (at != std::string::npos) {
    const size_t next = log.find(kSeparator, at + kSeparator.size());
    const std::string_view entry =
        std::string_view(log).substr(at, next == std::string::npos ? std::string::npos : next - at);
    at = next;
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < entry.size();) {
      size_t end = entry.find('\n', start);
      if (end == std::string_view::npos) end = entry.size();
      lines.push_back(entry.substr(start, end - start));
      start = end + 1;
    }
    if (lines.size() < 4) continue;
    const auto when = sippTimestamp(lines[0].substr(kSeparator.size()));
    const bool sent = lines[1].find("message sent") != std::string_view::npos;
    const bool received = lines[1].find("message received") != std::string_view::npos;
    if (!when || (!sent && !received)) continue;
    // The message starts after the blank line.
    size_t first = 2;
    while (first < lines.size() && trimmed(lines[first]).empty()) ++first;
    if (first >= lines.size()) continue;
    const std::vector<std::string_view> message(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    const std::string_view startLine = message.front();
    const std::string_view callId = headerValue(message, "Call-ID", "i");
    const std::string_view cseq = headerValue(message, "CSeq", "CSeq");
    if (callId.empty()) continue;
    SippCall& call = calls[std::string(callId)];
    const bool forInvite = cseq.size() >= 6 && cseq.substr(cseq.size() - 6) == "INVITE";
    if (sent && startLine.substr(0, 7) == "INVITE ") {
      if (call.inviteSent == 0) call.inviteSent = *when;
    } else if (sent && startLine.substr(0, 4) == "ACK ") {
      call.ackSent = true;
      if (call.ackSentAt == 0) call.ackSentAt = *when;
    } else if (received && startLine.substr(0, 8) != "SIP/2.0 ") {
      if (call.requestReceived == 0) {
        call.requestReceived = *when;
        call.requestMethod = std::string(startLine.substr(0, startLine.find(' ')));
      }
    } else if (received && forInvite && startLine.substr(0, 9) == "SIP/2.0 1") {
      if (call.provisionalReceived == 0) call.provisionalReceived = *when;
      if (call.tryingReceived == 0 && startLine.substr(0, 12) == "SIP/2.0 100 ") call.tryingReceived = *when;
    } else if (received && forInvite && startLine.substr(0, 12) == "SIP/2.0 200 ") {
      if (call.answerReceived == 0) call.answerReceived = *when;
    }
  }
  return calls;
}

SetupTimes setupTimes(const std::map<std::string, SippCall>& calls) {
  SetupTimes times;
  for (const auto& [id, call] : calls) {
    if (call.inviteSent == 0) continue;
    ++times.calls;
    if (call.tryingReceived >= call.inviteSent) {
      times.tryingMs.push_back(static_cast<double>(call.tryingReceived - call.inviteSent) / 1000.0);
    }
    if (call.provisionalReceived >= call.inviteSent) {
      times.provisionalMs.push_back(static_cast<double>(call.provisionalReceived - call.inviteSent) / 1000.0);
    }
    if (call.answerReceived >= call.inviteSent) {
      times.answerMs.push_back(static_cast<double>(call.answerReceived - call.inviteSent) / 1000.0);
    }
  }
  return times;
}

std::optional<FirstAnswer> firstAnswer(const std::map<std::string, SippCall>& calls) {
  std::vector<const SippCall*> answered;
  for (const auto& [id, call] : calls) {
    if (call.inviteSent != 0 && call.answerReceived >= call.inviteSent) answered.push_back(&call);
  }
  if (answered.size() < 2) return std::nullopt;
  std::sort(answered.begin(), answered.end(),
            [](const SippCall* a, const SippCall* b) { return a->inviteSent < b->inviteSent; });
  const auto ms = [](const SippCall* c) { return static_cast<double>(c->answerReceived - c->inviteSent) / 1000.0; };
  std::vector<double> later;
  for (size_t i = 1; i < answered.size(); ++i) later.push_back(ms(answered[i]));
  FirstAnswer f;
  f.firstMs = ms(answered.front());
  f.later = later.size();
  f.laterMedianMs = percentile(std::move(later), 50);
  return f;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace qxtest
