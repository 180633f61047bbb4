#pragma once
// What the call benchmark reads of running peers: a process's CPU time,
// context switches, memory and threads from /proc, and the timing of calls
// from SIPp's message log (-trace_msg), whose entries carry microseconds.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qxtest {

struct ProcessSample {
  std::chrono::steady_clock::time_point when;
  double cpuSeconds = 0;          // utime + stime, threads that ended included
  uint64_t contextSwitches = 0;   // voluntary + nonvoluntary, over the live threads
  uint64_t rssKb = 0;
  uint64_t threads = 0;
};

// One look at a running process; nullopt when it is gone.
std::optional<ProcessSample> sampleProcess(pid_t pid);

struct ProcessLoad {
  double cpuPercent = 0;        // of one core
  double wakeupsPerSecond = 0;  // context switches: each is one sleep ended
};
ProcessLoad loadBetween(const ProcessSample& from, const ProcessSample& to);

// utime + stime in clock ticks from the text of /proc/<pid>/stat.
std::optional<uint64_t> statCpuTicks(const std::string& statText);
// A numeric field of /proc/<pid>/status text ("VmRSS", "Threads",
// "voluntary_ctxt_switches"); the unit of VmRSS is kB.
std::optional<uint64_t> statusField(const std::string& statusText, const std::string& name);

// One call of a SIPp UAC run as its message log shows it; times in
// microseconds since the epoch, 0 when that message never came.
struct SippCall {
  int64_t inviteSent = 0;  // the first INVITE, not its retransmissions
  int64_t tryingReceived = 0;       // the first 100
  int64_t provisionalReceived = 0;  // the first 1xx of any code
  int64_t answerReceived = 0;  // the first 200 to the INVITE
  bool ackSent = false;
  int64_t ackSentAt = 0;  // the first ACK
  // The first request the far end sent in the call, and its method.
  int64_t requestReceived = 0;
  std::string requestMethod;
};
// The calls of a SIPp message log by Call-ID.
std::map<std::string, SippCall> parseSippMessageLog(const std::string& log);

struct SetupTimes {
  std::vector<double> tryingMs;  // INVITE -> 100, one per call that got a 100
  // INVITE -> first provisional answer: the 100, or the 180 of a phone
  // that sends no 100.
  std::vector<double> provisionalMs;
  std::vector<double> answerMs;  // INVITE -> 200
  size_t calls = 0;              // INVITEs sent
};
SetupTimes setupTimes(const std::map<std::string, SippCall>& calls);
// INVITE -> 200 of the first call (by the time its INVITE went) against
// the median of the calls after it: what the first call after a phone's
// start pays for. Calls without a 200 are left out.
struct FirstAnswer {
  double firstMs = 0;
  double laterMedianMs = 0;
  size_t later = 0;  // calls after the first
};
std::optional<FirstAnswer> firstAnswer(const std::map<std::string, SippCall>& calls);
// The nearest-rank percentile p (0..100] of values; 0 when there are none.
double percentile(std::vector<double> values, double p);

}  // namespace qxtest
