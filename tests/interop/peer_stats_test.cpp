// What the call benchmark reads of peers: /proc fields of a process and the
// timing of calls in a SIPp message log.
#include "tests/interop/peer_stats.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(PeerStats, StatCpuTicksCountsFromTheEndOfTheName) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime ...
  const struct {
    const char* text;
    std::optional<uint64_t> ticks;
  } cases[] = {
      {"1234 (qxphone) S 1 1234 1234 0 -1 4194560 900 0 2 0 150 25 0 0 20 0 9 0", 175},
      // A name with spaces and a closing parenthesis of its own.
      {"77 (we) ird )name) R 1 77 77 0 -1 0 0 0 0 0 7 3 0 0", 10},
      {"77 (short) R 1 77 77 0 -1 0 0 0 0 0 7", std::nullopt},
      {"77 (bad) R 1 77 77 0 -1 0 0 0 0 0 x 3", std::nullopt},
      {"no parenthesis at all", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qxtest::statCpuTicks(c.text), c.ticks) << c.text;
}

TEST(PeerStats, StatusFieldMatchesWholeNames) {
  const std::string status =
      "Name:\tbaresip\nThreads:\t3\nVmRSS:\t   12828 kB\nvoluntary_ctxt_switches:\t40\n"
      "nonvoluntary_ctxt_switches:\t7\n";
  EXPECT_EQ(qxtest::statusField(status, "VmRSS"), 12828u);
  EXPECT_EQ(qxtest::statusField(status, "Threads"), 3u);
  // Not the nonvoluntary line, which ends with the same name.
  EXPECT_EQ(qxtest::statusField(status, "voluntary_ctxt_switches"), 40u);
  EXPECT_EQ(qxtest::statusField(status, "nonvoluntary_ctxt_switches"), 7u);
  EXPECT_EQ(qxtest::statusField(status, "VmRS"), std::nullopt);
  EXPECT_EQ(qxtest::statusField(status, "Name"), std::nullopt);  // not a number
  EXPECT_EQ(qxtest::statusField(status, "VmSwap"), std::nullopt);
}

TEST(PeerStats, SampleOfThisProcessAgreesWithGetrusage) {
  const auto before = qxtest::sampleProcess(::getpid());
  ASSERT_TRUE(before);
  // Each sleep ends with a switch back to this thread.
  for (int i = 0; i < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto burnUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < burnUntil) spin = spin + 1;
  const auto after = qxtest::sampleProcess(::getpid());
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  ASSERT_TRUE(after);
  const double rusageCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // Clock ticks against microseconds: a few ticks apart at most.
  EXPECT_NEAR(after->cpuSeconds, rusageCpu, 0.05);
  EXPECT_GT(after->cpuSeconds, before->cpuSeconds);
  EXPECT_GE(after->contextSwitches - before->contextSwitches, 5u);
  EXPECT_GT(after->rssKb, 0u);
  EXPECT_GE(after->threads, 1u);
  const qxtest::ProcessLoad load = qxtest::loadBetween(*before, *after);
  EXPECT_GT(load.cpuPercent, 0);
  EXPECT_GT(load.wakeupsPerSecond, 0);
  EXPECT_FALSE(qxtest::sampleProcess(-1));
}

// Entries as SIPp 3.6 writes them with -trace_msg.
std::string entry(const std::string& when, bool sent, const std::string& message) {
  return "----------------------------------------------- " + when + "\n" +
         (sent ? "UDP message sent (100 bytes):\n\n" : "UDP message received [100] bytes :\n\n") + message + "\n\n";
}

TEST(PeerStats, SippLogGivesSetUpTimesOfEachCall) {
  const std::string invite = "INVITE sip:alice@127.0.0.1:5070 SIP/2.0\nVia: SIP/2.0/UDP x\n";
  const auto response = [](const std::string& status, const std::string& id, const std::string& method) {
    return "SIP/2.0 " + status + "\nVia: SIP/2.0/UDP x\nCall-ID: " + id + "\nCSeq: 1 " + method + "\n";
  };
  std::string log;
  // Call a: 100, 180, 200, ACK; the INVITE's retransmission changes nothing.
  log += entry("2026-12-13 18:00:00.100000", true, invite + "Call-ID: a\nCSeq: 1 INVITE\n");
  log += entry("2026-12-13 18:00:00.100250", false, response("100 Trying", "a", "INVITE"));
  log += entry("2026-12-13 18:00:00.101000", false, response("180 Ringing", "a", "INVITE"));
  log += entry("2026-12-13 18:00:00.103500", false, response("200 OK", "a", "INVITE"));
  log += entry("2026-12-13 18:00:00.103600", true, "ACK sip:alice@127.0.0.1:5070 SIP/2.0\nCall-ID: a\nCSeq: 1 ACK\n");
  log += entry("2026-12-13 18:00:00.600000", true, invite + "Call-ID: a\nCSeq: 1 INVITE\n");
  // The callee's own requests in call a: its re-INVITE first.
  log += entry("2026-12-13 18:00:00.700000", false, "INVITE sip:sipp@127.0.0.1 SIP/2.0\nCall-ID: a\nCSeq: 7 INVITE\n");
  log += entry("2026-12-13 18:00:00.900000", false, "BYE sip:sipp@127.0.0.1 SIP/2.0\nCall-ID: a\nCSeq: 8 BYE\n");
  // Call b: compact Call-ID, no 100, and the 200 to its BYE comes first in
  // the log of another call's time: only the INVITE's 200 counts.
  log += entry("2026-12-13 18:00:01.000000", true, invite + "i: b\nCSeq: 1 INVITE\n");
  log += entry("2026-12-13 18:00:01.002000", false, response("180 Ringing", "b", "INVITE"));
  log += entry("2026-12-13 18:00:01.004000", false, response("200 OK", "b", "INVITE"));
  log += entry("2026-12-13 18:00:01.500000", false, response("200 OK", "b", "BYE"));
  // Call c: over midnight; refused, so SIPp's ACK makes no answered call.
  log += entry("2026-12-31 23:59:59.999900", true, invite + "Call-ID: c\nCSeq: 1 INVITE\n");
  log += entry("2027-01-01 00:00:00.000400", false, response("486 Busy Here", "c", "INVITE"));
  log += entry("2027-01-01 00:00:00.000500", true, "ACK sip:alice@127.0.0.1:5070 SIP/2.0\nCall-ID: c\n");
  log += entry("2027-01-01 00:00:00.000600", false, response("100 Trying", "c", "INVITE"));
  // No Call-ID, a bad time, a truncated last entry: skipped.
  log += entry("2026-12-13 18:00:02.000000", false, "SIP/2.0 200 OK\nCSeq: 1 INVITE\n");
  log += entry("yesterday", false, response("200 OK", "d", "INVITE"));
  log += "----------------------------------------------- 2026-12-13 18:00:03.000000\nUDP mess";

  const auto calls = qxtest::parseSippMessageLog(log);
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_TRUE(calls.count("a") && calls.count("b") && calls.count("c"));
  EXPECT_TRUE(calls.at("a").ackSent);
  EXPECT_TRUE(calls.at("c").ackSent);
  EXPECT_EQ(calls.at("c").answerReceived, 0);
  EXPECT_EQ(calls.at("a").ackSentAt, calls.at("a").answerReceived + 100);
  EXPECT_EQ(calls.at("a").requestReceived, calls.at("a").ackSentAt + 596400);
  EXPECT_EQ(calls.at("a").requestMethod, "INVITE");
  EXPECT_EQ(calls.at("b").requestReceived, 0) << "a 200 to our BYE is no request";
  EXPECT_EQ(calls.at("b").ackSentAt, 0);
  const qxtest::SetupTimes t = qxtest::setupTimes(calls);
  EXPECT_EQ(t.calls, 3u);
  ASSERT_EQ(t.tryingMs.size(), 2u);  // a and c
  EXPECT_NEAR(t.tryingMs[0], 0.25, 1e-9);
  EXPECT_NEAR(t.tryingMs[1], 0.7, 1e-9);
  ASSERT_EQ(t.provisionalMs.size(), 3u);
  EXPECT_NEAR(t.provisionalMs[0], 0.25, 1e-9);  // a: the 100 came first
  EXPECT_NEAR(t.provisionalMs[1], 2.0, 1e-9);   // b: its 180
  EXPECT_NEAR(t.provisionalMs[2], 0.7, 1e-9);   // c: the 486 is final; the late 100 is its first 1xx
  ASSERT_EQ(t.answerMs.size(), 2u);
  EXPECT_NEAR(t.answerMs[0], 3.5, 1e-9);
  EXPECT_NEAR(t.answerMs[1], 4.0, 1e-9);
}

TEST(PeerStats, FirstAnswerIsTheEarliestInviteAgainstTheMedianOfTheRest) {
  const auto call = [](int64_t invite, int64_t answer) {
    qxtest::SippCall c;
    c.inviteSent = invite;
    c.answerReceived = answer;
    return c;
  };
  // By Call-ID "z" sorts last but called first; "n" was never answered.
  const std::map<std::string, qxtest::SippCall> calls = {{"a", call(2000000, 2002000)},
                                                         {"b", call(3000000, 3003000)},
                                                         {"c", call(4000000, 4002500)},
                                                         {"n", call(500000, 0)},
                                                         {"z", call(1000000, 1009000)}};
  const auto f = qxtest::firstAnswer(calls);
  ASSERT_TRUE(f);
  EXPECT_DOUBLE_EQ(f->firstMs, 9.0);
  EXPECT_DOUBLE_EQ(f->laterMedianMs, 2.5);
  EXPECT_EQ(f->later, 3u);
  EXPECT_FALSE(qxtest::firstAnswer({{"a", call(1000, 2000)}})) << "one call has nothing to compare with";
}

TEST(PeerStats, PercentileTakesTheNearestRank) {
  const std::vector<double> ten = {10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
  const struct {
    std::vector<double> values;
    double p;
    double expected;
  } cases[] = {
      {ten, 50, 5}, {ten, 95, 10}, {ten, 10, 1}, {ten, 100, 10}, {ten, 1, 1}, {{4}, 95, 4}, {{}, 50, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qxtest::percentile(c.values, c.p), c.expected) << c.p;
}

}  // namespace
