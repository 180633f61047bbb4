// The log: line format, the newest 2000 lines kept, raw lines, files, threads and
// the secrets it must never write in clear.
#include "quorix/foundation/log_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quorix::foundation::TLogLines;
using quorix::foundation::TLogSystem;

std::string readText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    log.SetLines(&lines);
    log.SetEnabled(true);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
  TLogLines lines;
  TLogSystem log;
};

TEST(LogFormat, PrefixFieldsAndLevelWords) {
  const char* oldTz = getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-01-02 03:04:05.678 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1704164645678LL));
  const std::pair<uint8_t, std::string> cases[] = {{1, "MESSAGE "}, {2, "WARNING "}, {3, "ERROR   "}, {4, "DEBUG   "},
                                                   {0, ""},         {5, ""},         {255, ""}};
  for (const auto& [level, word] : cases)
    EXPECT_EQ(TLogSystem::FormatPrefix(when, 0x2a, level, "Main"),
              "20240102-030405678 - (0x002A) " + word + "Main - ")
        << int(level);
  EXPECT_EQ(TLogSystem::FormatPrefix(when, 0x123456, 1, "SDK"), "20240102-030405678 - (0x123456) MESSAGE SDK - ");
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(LogTest, LinesMatchTheFormat) {
  log.Log(1, "Main", "Starting Application...");
  log.Log(0, "Main", "no level");
  const auto got = lines.Snapshot();
  ASSERT_EQ(got.size(), 2u);
  const std::regex line(
      R"(^\d{8}-\d{9} - \(0x[0-9A-F]{4,}\) (MESSAGE |WARNING |ERROR   )?Main - Starting Application\.\.\.$)");
  EXPECT_TRUE(std::regex_match(got[0], line)) << got[0];
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(^\d{8}-\d{9} - \(0x[0-9A-F]{4,}\) Main - no level$)")))
      << got[1];
}

TEST_F(LogTest, DebugLinesOnlyWhenSwitchedOn) {
  EXPECT_FALSE(log.DebugEnabled());
  log.Log(TLogSystem::kDebug, "SM", "message text");
  EXPECT_EQ(lines.Count(), 0u);
  log.SetDebugEnabled(true);
  log.Log(TLogSystem::kDebug, "SM", "message text");
  ASSERT_EQ(lines.Count(), 1u);
  EXPECT_NE(lines.Snapshot()[0].find("DEBUG   SM - message text"), std::string::npos) << lines.Snapshot()[0];
  log.SetEnabled(false);
  log.Log(TLogSystem::kDebug, "SM", "off");
  EXPECT_EQ(lines.Count(), 1u);
}

// A flood (a datagram storm on a logged port) must not wipe what came
// before it all at once: the list keeps the newest 2000 lines, raw lines
// too, counts what went, and the saved file says how many.
TEST_F(LogTest, AFloodDropsTheOldestLinesAndCountsThem) {
  log.Log(1, "T", "first");
  for (int i = 1; i < 2000; ++i) log.Log(1, "T", "x" + std::to_string(i));
  EXPECT_EQ(lines.Count(), 2000u);
  EXPECT_EQ(lines.Dropped(), 0u);
  EXPECT_NE(lines.Snapshot().front().find("T - first"), std::string::npos);
  log.Log(2, "T", "2001st");
  log.AddRawLine("raw line");
  ASSERT_EQ(lines.Count(), 2000u);
  EXPECT_EQ(lines.Dropped(), 2u);
  const std::vector<std::string> kept = lines.Snapshot();
  EXPECT_NE(kept.front().find("T - x2"), std::string::npos) << kept.front();
  EXPECT_NE(kept[kept.size() - 2].find("WARNING T - 2001st"), std::string::npos);
  EXPECT_EQ(kept.back(), "raw line");

  const std::string file = dir + "/flood.log";
  ASSERT_TRUE(log.SaveToFile(file, false));
  const std::string text = readText(file);
  EXPECT_NE(text.find("WARNING Log - 2 earlier lines were dropped; the newest 2000 follow\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
  // Emptied by the user: nothing counts as dropped any more.
  lines.Clear();
  EXPECT_EQ(lines.Dropped(), 0u);
  log.AddRawLine("after");
  ASSERT_TRUE(log.SaveToFile(file, false));
  EXPECT_EQ(readText(file), "after\n");
}

TEST_F(LogTest, DisabledLogDoesNothing) {
  log.SetEnabled(false);
  log.SetFileOutput(true);
  log.SetLogFileName(dir + "/per-line.log");
  log.Log(1, "T", "x");
  log.AddRawLine("y");
  log.AppendLineToFile("z");
  EXPECT_EQ(lines.Count(), 0u);
  EXPECT_FALSE(log.SaveToFile(dir + "/exit.log", false));
  EXPECT_FALSE(fs::exists(dir + "/per-line.log"));
  EXPECT_FALSE(fs::exists(dir + "/exit.log"));
}

TEST_F(LogTest, SaveReplacesOrAppendsAndFileIsPrivate) {
  const std::string file = dir + "/quorix.log";
  std::ofstream(file) << "old 1\nold 2\n";
  log.AddRawLine("new 1");
  log.AddRawLine("new 2");
  ASSERT_TRUE(log.SaveToFile(file, true));
  EXPECT_EQ(readText(file), "old 1\nold 2\nnew 1\nnew 2\n");
  ASSERT_TRUE(log.SaveToFile(file, false));
  EXPECT_EQ(readText(file), "new 1\nnew 2\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  log.SetLines(nullptr);
  EXPECT_FALSE(log.SaveToFile(file, false));
  log.Log(1, "T", "no list attached is fine");
}

// Each run's log at its end keeps the one before it beside it (an update's
// restart must not take the log of the run that fetched it), and only that
// one: two files of one run each.
TEST_F(LogTest, TheRunsLogKeepsTheRunBeforeItAndNoMore) {
  const std::string file = dir + "/quorix.log";
  const std::string previous = file + TLogSystem::kPreviousLogSuffix;
  const auto run = [&](const std::string& text, int extraLines = 0) {
    lines.Clear();
    log.AddRawLine(text);
    for (int i = 0; i < extraLines; ++i) log.AddRawLine("flood");
    return log.SaveRunLog(file);
  };
  ASSERT_TRUE(run("run 1"));
  EXPECT_EQ(readText(file), "run 1\n");
  EXPECT_FALSE(fs::exists(previous));
  ASSERT_TRUE(run("run 2"));
  EXPECT_EQ(readText(file), "run 2\n");
  EXPECT_EQ(readText(previous), "run 1\n");
  // A flooded run: each file stays within the list's own bound.
  ASSERT_TRUE(run("run 3", 2500));
  EXPECT_EQ(readText(previous), "run 2\n");
  const std::string flooded = readText(file);
  EXPECT_EQ(std::count(flooded.begin(), flooded.end(), '\n'), 2001);
  ASSERT_TRUE(run("run 4"));
  EXPECT_EQ(readText(file), "run 4\n");
  EXPECT_EQ(readText(previous), flooded);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  for (const std::string& f : {file, previous}) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // A run without a log moves nothing.
  log.SetEnabled(false);
  EXPECT_FALSE(run("not logged"));
  EXPECT_EQ(readText(file), "run 4\n");
  EXPECT_EQ(readText(previous), flooded);
}

TEST_F(LogTest, FileOutputAppendsEveryLine) {
  log.SetFileOutput(true);
  log.SetLogFileName(dir + "/lines.log");
  log.Log(3, "IPCLOG", "one");
  log.AddRawLine("two");
  const std::string text = readText(dir + "/lines.log");
  EXPECT_NE(text.find("ERROR   IPCLOG - one\n"), std::string::npos);
  EXPECT_NE(text.find("\ntwo\n"), std::string::npos);
  log.SetLogFileName(dir + "/no/such/folder/x.log");
  log.Log(1, "T", "an unwritable file is ignored");
}

// A caller's text lands in the log: no control character reaches the
// window or the file raw (an ESC would run in the terminal that shows the
// file, a CR would let the text after it overwrite the line's start), nor
// a direction override, whichever way the line came: a message line, a
// raw text of several lines, a line put in the list itself, the file
// written as lines come or saved at the end. Tabs stay, and line ends
// stay line ends.
TEST_F(LogTest, ControlAndDirectionCharactersNeverReachTheLogRaw) {
  using namespace std::string_literals;
  const std::string hostile = "Evil\x1B[2J\x07\0caller\x7F\xC2\x9B\xE2\x80\xAEtxt.exe\xFF\tend\rOK"s;
  const std::string escaped = "Evil\\x1B[2J\\x07\\x00caller\\x7F\\u009B\\u202Etxt.exe\\xFF\tend\\x0DOK";
  log.SetFileOutput(true);
  log.SetLogFileName(dir + "/lines.log");
  log.Log(1, "PE", "Incoming call from " + hostile + "\r\nnext line");
  log.AddRawLine("Header:\r\nFrom: " + hostile + "\r\nTo: <sip:alice@example.test>\r\n");
  lines.Add("put in the list: " + hostile);
  const auto got = lines.Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("PE - Incoming call from " + escaped + "\nnext line"), std::string::npos) << got[0];
  EXPECT_EQ(got[1], "Header:\nFrom: " + escaped + "\nTo: <sip:alice@example.test>\n");
  EXPECT_EQ(got[2], "put in the list: " + escaped);
  ASSERT_TRUE(log.SaveToFile(dir + "/saved.log", false));
  for (const std::string file : {"/lines.log", "/saved.log"}) {
    SCOPED_TRACE(file);
    const std::string text = readText(dir + file);
    EXPECT_NE(text.find(escaped), std::string::npos);
    for (char c : text) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 || c == '\t' || c == '\n') << "byte " << int(u);
    }
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << "a direction override";
  }
}

TEST_F(LogTest, ThreadsLogThroughTheLockedList) {
  std::atomic<int> seen{0};
  lines.SetOnLine([&](const std::string&) { ++seen; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Log(1, "T" + std::to_string(t), std::to_string(i));
    });
  // A reader takes snapshots while the threads write.
  for (int i = 0; i < 50; ++i) (void)lines.Snapshot();
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.load(), 1600);
  EXPECT_EQ(lines.Count(), 1600u);
}

// The id in a line is the kernel's id of the thread that wrote it, asked
// once a thread: a second line of the same thread and a line of another
// thread each name their own.
TEST_F(LogTest, EachLineNamesTheKernelIdOfItsThread) {
  const auto idText = [](long id) {
    char text[32];
    std::snprintf(text, sizeof text, "(0x%.4lX)", id);
    return std::string(text);
  };
  std::vector<std::string> expected;
  for (int t = 0; t < 2; ++t) {
    std::thread([&] {
      expected.push_back(idText(::syscall(SYS_gettid)));
      log.Log(1, "T", "first");
      log.Log(1, "T", "second");
    }).join();
  }
  log.Log(1, "T", "main");
  expected.push_back(idText(::syscall(SYS_gettid)));
  const auto got = lines.Snapshot();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NE(got[i].find(expected[i / 2]), std::string::npos) << got[i] << " / " << expected[i / 2];
  EXPECT_NE(expected[0], expected[2]);
}

TEST(LogRedaction, SecretsNeverAppearInClear) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(PARAM[2] = "/CONFIG2=U2FsdGVkX1+abc==")", R"(PARAM[2] = "/CONFIG2=<hidden>")"},
      // One argument may hold blanks, quotes, "&" and ";": all of it is hidden.
      {R"(PARAM[3] = "/config2=a b"c&d;e")", R"(PARAM[3] = "/config2=<hidden>")"},
      {R"(PARAM[1] = "/CONFIG=aHR0cDovL3Byb3Y/dT1hbm4=")", R"(PARAM[1] = "/CONFIG=<hidden>")"},
      {"/LOG /CONFIG2=abc def", "/LOG /CONFIG2=<hidden>"},
      {"fetch https://prov.example.com/cfg?user=ann&pass=x1 done",
       "fetch https://prov.example.com/cfg?<hidden> done"},
      {"url http://h/p", "url http://h/p"},
      {"password=secret;user=ann", "password=<hidden>;user=ann"},
      {"PWD=abc&x=1", "PWD=<hidden>&x=1"},
      {"bypass=1", "bypass=1"},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TLogSystem::RedactSecrets(in), out) << in;

  TLogLines lines;
  TLogSystem log;
  log.SetLines(&lines);
  log.SetEnabled(true);
  log.Log(1, "Main", "PARAM[1] = \"/CONFIG2=topsecret\"");
  log.AddRawLine("password=topsecret");
  for (const std::string& l : lines.Snapshot()) EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
}

}  // namespace
