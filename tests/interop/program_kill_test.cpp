// The quorix program killed right after a call ends, then started again:
// the call is in its history. The real program as a process (offscreen, the
// virtual sound card, the shipped settings with one account and auto-answer
// on) registers at kamailio; SIPp calls it through kamailio, the program
// answers, SIPp hangs up. As soon as the call is in callhistory.xml on disk
// the program gets SIGKILL: no way out, no save at exit. Started again on
// the same home, it loads the call, and writes it back as it ends.
//
// The home and the runtime folder lie deeper than a socket address holds
// (over 110 characters, wherever the temp folder is), as sandboxes make
// them: the second start meets there the instance claim and the sockets
// the killed one left behind.
//
// Every wait ends as soon as its condition holds; its bound (a minute) is
// against a hang only.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/xml_list.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"
#include "tests/interop/program_home.h"
#include "tests/interop/sipp_peer.h"

#if !defined(QX_QUORIX_PATH) || !defined(QX_LSAN_DESKTOP_SUPP)
#error "QX_QUORIX_PATH must name the quorix program, QX_LSAN_DESKTOP_SUPP scripts/lsan-desktop.supp"
#endif

namespace {

namespace fd = quorix::foundation;
using fd::test::kHangMs;
using std::chrono::milliseconds;

constexpr const char* kAutoAnswer = "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n";
// The SIPp caller (sip:sipp@caller.test, tests/interop/sipp/caller_via_proxy.xml)
// as the history names it.
constexpr const char* kCaller = "sipp";

// The program's environment beside ProgramHome's: fontconfig loses a
// buffer once per process where its folders lie this deep, which the leak
// check of a sanitizer build is told.
std::vector<std::string> programEnvironment() {
  const char* own = std::getenv("LSAN_OPTIONS");
  return {std::string("LSAN_OPTIONS=suppressions=") + QX_LSAN_DESKTOP_SUPP +
          (own != nullptr && *own != '\0' ? std::string(":") + own : std::string())};
}

// Waits until done() or limitMs pass, looking every 50 ms.
bool waitUntil(const std::function<bool()>& done, int limitMs = kHangMs) {
  const auto end = std::chrono::steady_clock::now() + milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// path, made deeper than a socket address (108 bytes) holds.
std::string deeper(std::string path) {
  while (path.size() <= 110) path += "/deeper";
  return path;
}

struct HistoryRow {
  std::string id, party;
  fd::TMyCallListItemOrigin origin = fd::coUnknown;
  bool answered = false;
};

std::vector<HistoryRow> rowsOf(const fd::TMyCallHistoryList& list) {
  std::vector<HistoryRow> rows;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const fd::TMyCallHistoryListItem& item = *list.GetItemAt(i);
    rows.push_back({fd::GuidToString(item.ID), item.RemoteParty.toStdString(), item.Origin,
                    item.ConnectedTime != fd::kEmptyDateTime});
  }
  return rows;
}

std::string describe(const std::vector<HistoryRow>& rows) {
  std::string text;
  for (const HistoryRow& r : rows)
    text += r.id + " " + r.party + (r.origin == fd::coInbound ? " in" : " out/unknown") +
            (r.answered ? " answered" : " not answered") + "\n";
  return text.empty() ? "no rows\n" : text;
}

// The rows of a history file as the program reads them, the file left as
// it is whatever it holds; nullopt while it is missing or does not parse.
std::optional<std::vector<HistoryRow>> readHistory(const std::string& file, const std::string& recordingFolder) {
  QByteArray bytes;
  if (fd::ReadListFile(file, bytes) != fd::TListLoad::Loaded) return std::nullopt;
  fd::TMyCallHistoryList list(recordingFolder);
  if (!list.LoadFromXml(bytes)) return std::nullopt;
  return rowsOf(list);
}

// The SIPp caller's call, answered; nullptr when there is none.
const HistoryRow* callerRow(const std::vector<HistoryRow>& rows) {
  for (const HistoryRow& r : rows)
    if (says(r.party, kCaller) && r.origin == fd::coInbound && r.answered) return &r;
  return nullptr;
}

// Names in folder that start with prefix.
std::vector<std::string> namesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

class KilledProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    m_dir = qxtest::makeTempDir("qx-killed-");
    ASSERT_FALSE(m_dir.empty());
    std::string error;
    ASSERT_TRUE(m_registrar.start(&error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- kamailio ---\n" << m_registrar.logText() << "\n";
      for (const std::string& f : m_keep) std::cerr << "--- " << f << " ---\n" << qxtest::readTextFile(f) << "\n";
      if (m_program) {
        std::cerr << "--- quorix.out ---\n"
                  << m_program->output() << "\n--- quorix.log ---\n"
                  << m_program->log() << "\n";
      }
    }
    if (m_process.running()) m_process.stop(milliseconds(5000));
    m_registrar.stop();
    if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) std::filesystem::remove_all(m_dir);
  }

  // REGISTERs of alice kamailio has taken so far.
  int registers() const { return occurrences(m_registrar.logText(), "alice proven for REGISTER"); }

  // A copy of what a run left (its output; its log is written as it ends),
  // shown on a failure.
  void keep(const std::string& from, const std::string& name) {
    const std::string to = m_dir + "/" + name;
    std::error_code ec;
    if (std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec))
      m_keep.push_back(to);
  }

  std::string m_dir;
  qxtest::KamailioRegistrar m_registrar;
  std::optional<qxtest::ProgramHome> m_program;
  qxtest::ChildProcess m_process;
  std::vector<std::string> m_keep;
};

TEST_F(KilledProgram, TheCallEndedBeforeAKillIsInTheHistoryOfTheNextStart) {
  const std::string root = deeper(m_dir + "/root");
  m_program.emplace(root, QX_QUORIX_PATH);
  qxtest::ProgramHome& program = *m_program;
  const std::string history = program.home("callhistory.xml");
  const std::string recordingFolder = program.home("Recording/");
  std::string error;
  ASSERT_TRUE(program.writeSettings(m_registrar.port(), &error, kAutoAnswer)) << error;
  ASSERT_TRUE(program.start(m_process, &error, programEnvironment())) << error;
  ASSERT_TRUE(m_registrar.waitForBindings("alice", 1, milliseconds(kHangMs))) << "the program did not register";

  // SIPp calls alice through kamailio; the program answers on its own and
  // SIPp hangs up half a second later. SIPp's status 0: every message as
  // scripted, its BYE answered 200.
  {
    std::ofstream callees(m_dir + "/callees.csv");
    callees << "SEQUENTIAL\nalice;\n";
  }
  qxtest::Sipp caller;
  caller.setTimeout(std::chrono::seconds(kHangMs / 1000));
  ASSERT_TRUE(caller.start(
      "caller_via_proxy",
      {"-inf", m_dir + "/callees.csv", "-key", "domain", qxtest::KamailioRegistrar::kRealm, "-m", "1", "-d", "500"},
      &error, std::string(qxtest::KamailioRegistrar::kHost) + ":" + std::to_string(m_registrar.port())))
      << error;
  const int sippStatus = caller.status();
  if (sippStatus != 0) caller.dump();
  ASSERT_EQ(sippStatus, 0) << "the call did not go as scripted";

  // Killed as soon as the ended call is on disk: the program is not asked
  // to end and saves nothing more.
  std::vector<HistoryRow> before;
  const bool onDisk = waitUntil([&] {
    const auto rows = readHistory(history, recordingFolder);
    if (rows) before = *rows;
    return rows && callerRow(*rows) != nullptr;
  });
  if (onDisk) m_process.signal(SIGKILL);
  ASSERT_TRUE(onDisk) << "the ended call is not in " << history << " within " << kHangMs << " ms:\n"
                      << describe(before);
  const auto killed = m_process.wait(milliseconds(kHangMs));
  ASSERT_TRUE(killed.has_value()) << "the program outlived SIGKILL";
  EXPECT_EQ(*killed, 128 + SIGKILL) << "the program ended before the kill";
  keep(root + "/quorix.out", "killed.out");
  const std::string callId = callerRow(before)->id;
  EXPECT_EQ(before.size(), 1u) << describe(before);
  // The one copy of the history is the file itself, whole.
  EXPECT_EQ(namesStartingWith(program.home(""), "callhistory.xml.").size(), 0u)
      << "left beside the history: " << testing::PrintToString(namesStartingWith(program.home(""), "callhistory.xml."));

  // Started again on the same home, over what the kill left (its instance
  // claim, its sockets, its last files): it registers again, then ends on
  // SIGTERM and saves the history it loaded.
  const int registersBefore = registers();
  ASSERT_TRUE(program.start(m_process, &error, programEnvironment())) << error;
  ASSERT_TRUE(waitUntil([&] { return registers() > registersBefore; })) << "the second start did not register";
  m_process.signal(SIGTERM);
  const auto ended = m_process.wait(milliseconds(kHangMs));
  ASSERT_TRUE(ended.has_value()) << "the second start did not end on SIGTERM";
  EXPECT_EQ(*ended, 0) << "the second start did not end cleanly";

  fd::TMyCallHistoryList after(recordingFolder);
  ASSERT_TRUE(after.LoadFromFile(history)) << history << " does not load after the second start";
  const std::vector<HistoryRow> rows = rowsOf(after);
  const HistoryRow* call = callerRow(rows);
  ASSERT_NE(call, nullptr) << "the call is not in the history after the kill and a start:\n" << describe(rows);
  EXPECT_EQ(call->id, callId) << "another row than the one on disk before the kill";
  EXPECT_EQ(rows.size(), 1u) << describe(rows);

  const std::string log = program.log();
  EXPECT_TRUE(says(log, "Session end: SIGTERM")) << "no log of the second start";
  for (const char* fault : {"Damaged list", "Cannot save", "could not be moved aside"})
    EXPECT_FALSE(says(log, fault)) << "the second start's log says \"" << fault << "\"";
  EXPECT_EQ(namesStartingWith(program.home(""), "callhistory.xml.bad-").size(), 0u) << "a history moved aside";
}

}  // namespace

namespace {

// Callers that vanish without a BYE, one after another, at a program with
// two lines, auto-answer and call waiting. Each new call is answered and a
// call is held (the older, or the new one while the older is the active
// line); the hold's re-INVITE finds its caller gone, kamailio answers 408
// after its transaction timeout, and the program ends that call: BYE, the
// line free, the call in the history. So every caller is answered, none
// refused for want of a line (without the end, the third caller got 486).
using VanishedCallers = KilledProgram;

TEST_F(VanishedCallers, EachHeldCallWhoseCallerVanishedEndsAndFreesItsLine) {
  constexpr int kCallers = 4;
  const std::string root = m_dir + "/root";
  m_program.emplace(root, QX_QUORIX_PATH);
  qxtest::ProgramHome& program = *m_program;
  const std::string history = program.home("callhistory.xml");
  const std::string recordingFolder = program.home("Recording/");
  std::string error;
  ASSERT_TRUE(program.writeSettings(m_registrar.port(), &error,
                                    std::string(kAutoAnswer) + "int MaxLines = 2\nbool AllowKnock = true\n"))
      << error;
  ASSERT_TRUE(program.start(m_process, &error, programEnvironment())) << error;
  ASSERT_TRUE(m_registrar.waitForBindings("alice", 1, milliseconds(kHangMs))) << "the program did not register";
  {
    std::ofstream callees(m_dir + "/callees.csv");
    callees << "SEQUENTIAL\nalice;\n";
  }
  const auto endedCalls = [&] {
    const auto rows = readHistory(history, recordingFolder);
    return rows ? static_cast<int>(rows->size()) : 0;
  };
  for (int caller = 1; caller <= kCallers; ++caller) {
    SCOPED_TRACE("caller " + std::to_string(caller));
    qxtest::Sipp sipp;
    sipp.setTimeout(std::chrono::seconds(kHangMs / 1000));
    ASSERT_TRUE(sipp.start("caller_vanishes",
                           {"-inf", m_dir + "/callees.csv", "-key", "domain", qxtest::KamailioRegistrar::kRealm, "-m",
                            "1"},
                           &error,
                           std::string(qxtest::KamailioRegistrar::kHost) + ":" + std::to_string(m_registrar.port())))
        << error;
    const int status = sipp.status();
    if (status != 0) sipp.dump();
    ASSERT_EQ(status, 0) << "the call was not answered (486: no line was free)";
    if (caller == 1) continue;
    // The second line now holds one call too many: one of them ends.
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return endedCalls() >= caller - 1; }))
        << "no call ended after caller " << caller << "; the history holds " << endedCalls();
    std::cerr << "a vanished caller's call ended "
              << std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - gone).count()
              << " ms after the next caller was answered\n";
  }
  const auto rows = readHistory(history, recordingFolder);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), static_cast<size_t>(kCallers - 1)) << describe(*rows);
  for (const HistoryRow& r : *rows) {
    EXPECT_TRUE(says(r.party, kCaller) && r.origin == fd::coInbound && r.answered) << describe(*rows);
  }
  m_process.signal(SIGTERM);
  const auto ended = m_process.wait(milliseconds(kHangMs));
  ASSERT_TRUE(ended.has_value()) << "the program did not end on SIGTERM";
  EXPECT_EQ(*ended, 0);
}

}  // namespace
