/*
 * Points the trace writer at a fake module in a fresh temporary folder and checks which file
 * appears, how its records look and what stays out of them. A test that wants records first puts
 * enabletraces.txt beside the module, then calls resetForTests() with the module's path, and only
 * then writes through CTraces scopes. The file is read back from disk, and its lines are compared
 * by their fixed 24-character head and by the body after it. The writer's state outlives a single
 * test, so the fixture resets it each time.
 */
#include "shared/traces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace QX_SHARED_NS;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty list, so a wrong path shows up as a failed line
// count.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Name of the trace file for a module file name: beside a library it takes
// the library's name; beside the host program the library adds its own.
std::string logName(const std::string& stem) {
#if QX_TRACE_HOST_MODULE
  // The literals are joined at compile time before the + runs, so QX_TRACE_NAME has to be a string
  // literal itself.
  return stem + "." QX_TRACE_NAME ".log";
#else
  return stem + ".log";
#endif
}

// The part of a record after its head "NNNNN tttttttt hh:mm:ss ".
std::string body(const std::string& line) { return line.size() >= 24 ? line.substr(24) : std::string(); }

class TracesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the real name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/qxtraces.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    module = dir + "/libfake.so";
    std::ofstream(module) << "x";
    traces::setWritablePredicateForTests(nullptr);
  }
  void TearDown() override {
    // The writer is turned away from the folder before the folder is removed.
    traces::setWritablePredicateForTests(nullptr);
    traces::resetForTests();
    fs::remove_all(dir);
  }
  // The marker stays empty: its presence alone turns tracing on.
  void enableMarker() { std::ofstream(dir + "/enabletraces.txt") << ""; }

  std::string dir;
  std::string module;
};

// With tracing off, named and unnamed scopes, texts and data all run, and the folder must still
// hold nothing but the fake module.
TEST_F(TracesTest, WithoutMarkerNothingIsCreated) {
  traces::resetForTests(module);
  {
    CTraces scope("Outer::run()");
    scope.trace("value %d", 42);
    CTraces inner;
    inner.trace("more");
    inner.traceData("abc", 3);
  }
  EXPECT_FALSE(CTraces::enabled());
  EXPECT_EQ(traces::filePath(), "");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"libfake.so"});
}

TEST_F(TracesTest, NestedScopesAndRecordFormat) {
  enableMarker();
  traces::resetForTests(module);
  ASSERT_TRUE(CTraces::enabled());
  EXPECT_EQ(traces::filePath(), dir + "/" + logName("libfake"));
  {
    CTraces outer("outer");
    {
      CTraces inner("inner");
    }
    {
      CTraces silent;  // unnamed and empty: writes nothing
    }
    {
      // An unnamed scope writes no opening line but still adds a level, so its texts carry "| | ".
      // Having written something, it also gets a closing line, unlike the silent one above.
      CTraces unnamed;
      unnamed.trace("text without break");
      unnamed.trace("text with break\n");
    }
  }
  const auto lines = readLines(dir + "/" + logName("libfake"));
  ASSERT_EQ(lines.size(), 7u);
  const std::vector<std::string> expected = {"+- outer", "| +- inner", "| +-", "| | text without break",
                                             "| | text with break", "| +-", "+-"};
  const std::regex head(R"(^\d{5} [0-9a-f]{8} \d\d:\d\d:\d\d (\| )*.*$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], head)) << lines[i];
    char counter[32];
    // Counters start at zero and have no gaps, so line i carries i: the fourth line starts with
    // 00003.
    std::snprintf(counter, sizeof counter, "%05zu", i);
    EXPECT_EQ(lines[i].substr(0, 5), counter);
    EXPECT_EQ(body(lines[i]), expected[i]);
  }
  char tid[9];
  // Eight hex digits and the terminator fill the array: thread 4242 reads 00001092.
  std::snprintf(tid, sizeof tid, "%08x", static_cast<unsigned>(::gettid()));
  EXPECT_EQ(lines[0].substr(6, 8), tid);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/" + logName("libfake")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TracesTest, HeaderLines) {
  enableMarker();
  traces::resetForTests(module);
  {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  const auto lines = readLines(dir + "/" + logName("libfake"));
  ASSERT_EQ(lines.size(), 8u);  // seven header records and the closing line
  EXPECT_EQ(body(lines[0]), "| ");
  EXPECT_EQ(body(lines[1]).rfind("| ## ", 0), 0u);
  EXPECT_NE(body(lines[1]).find("Quorix"), std::string::npos);
  EXPECT_NE(body(lines[2]).find("Quorix"), std::string::npos);
  EXPECT_EQ(body(lines[3]), "| ## This file contains program trace informations.");
  EXPECT_TRUE(std::regex_match(body(lines[4]), std::regex(R"(\| ## Application version: '\d+\.\d+\.\d+\.\d+')")))
      << lines[4];
  EXPECT_EQ(body(lines[5]).rfind("| ## Date/Time: '", 0), 0u);
  EXPECT_EQ(body(lines[6]), "| ");
  EXPECT_EQ(body(lines[7]), "+-");
}

TEST_F(TracesTest, FallsBackToPrivateStateFolder) {
  enableMarker();
  const std::string state = dir + "/state";
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::unsetenv("QUORIX_HOME");
  // Every folder is reported as unwritable, so the file cannot go beside the module. The marker is
  // still found there, and the writer has to create the whole path below the state folder itself.
  traces::setWritablePredicateForTests([](const std::string&) { return false; });
  traces::resetForTests(module);
  {
    CTraces scope("x");
  }
  const std::string expected = state + "/quorix/traces/" + logName("libfake");
  EXPECT_EQ(traces::filePath(), expected);
  EXPECT_EQ(readLines(expected).size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat((state + "/quorix/traces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(dir + "/" + logName("libfake")));
  ::unsetenv("XDG_STATE_HOME");
}

// The folder's name has a dot and the module's has none. Cutting the whole path at its last dot
// would turn "v1.2/quorix" into "v1" and put the file in the wrong place.
TEST_F(TracesTest, ExtensionComesFromLastComponentOnly) {
  const std::string folder = dir + "/v1.2";
  fs::create_directory(folder);
  std::ofstream(folder + "/enabletraces.txt") << "";
  traces::resetForTests(folder + "/quorix");
  EXPECT_EQ(traces::filePath(), folder + "/" + logName("quorix"));
}

TEST_F(TracesTest, UnwritableRecordIsLostWithoutCounting) {
  enableMarker();
  traces::resetForTests(module);
  const std::string file = dir + "/" + logName("libfake");
  fs::create_directory(file);  // a folder where the file should be: open fails
  // This scope lives to the end of the test, so its closing line is not yet in the file when the
  // records are counted.
  CTraces scope;
  scope.trace("lost");
  fs::remove(file);
  scope.trace("kept");
  const auto lines = readLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 5), "00000");
  EXPECT_EQ(body(lines[0]), "| kept");
  // A link planted at the trace path is never followed.
  const std::string elsewhere = dir + "/elsewhere.txt";
  std::ofstream(elsewhere) << "";
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  scope.trace("through a link");
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
}

TEST_F(TracesTest, DatagramsAreBoundedEscapedAndMasked) {
  enableMarker();
  traces::resetForTests(module);
  const std::string sip =
      "REGISTER sip:example.org SIP/2.0\r\n"
      "Authorization: Digest username=\"alice\", response=\"0123456789abcdef0123456789abcdef\", "
      "nonce=\"n\"\r\n\r\n";
  // Deliberately not terminated: the trace must stop at the length.
  std::vector<char> raw(sip.begin(), sip.end());
  // No other X occurs in the text, and the escapes use a small x, so an X in the file means a read
  // past the length.
  raw.push_back('X');
  const unsigned char binary[] = {'p', 'n', 'g', 0x00, 0x80, 0x1f, '\r'};
  {
    CTraces scope;
    scope.traceData(raw.data(), sip.size());
    scope.traceData(binary, sizeof binary);
  }
  std::ifstream in(dir + "/" + logName("libfake"));
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The searched half occurs twice in the response value, so a partly masked value is caught too.
  EXPECT_EQ(all.find("0123456789abcdef"), std::string::npos);
  EXPECT_NE(all.find("response=\"***\""), std::string::npos);
  EXPECT_NE(all.find("username=\"alice\""), std::string::npos);
  EXPECT_EQ(all.find('X'), std::string::npos);
  EXPECT_EQ(all.find('\r'), std::string::npos);
  EXPECT_NE(all.find("png\\x00\\x80\\x1f\\x0d"), std::string::npos);
}

TEST_F(TracesTest, ConcurrentWritersNeverInterleave) {
  enableMarker();
  traces::resetForTests(module);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      CTraces scope;
      // Each thread has its own letter: thread 2 writes a hundred times 'c'.
      for (int i = 0; i < kLines; ++i) scope.trace("thread %d line %d %s", t, i, std::string(100, 'a' + t).c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = readLines(dir + "/" + logName("libfake"));
  // Every thread's scope also writes its closing line.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + kThreads));
  std::set<int> counters;
  const std::regex record(R"(^(\d{5}) [0-9a-f]{8} \d\d:\d\d:\d\d (\| )+thread (\d) line \d+ ([a-d])+$)");
  for (const auto& line : lines) {
    counters.insert(std::stoi(line.substr(0, 5)));
    if (body(line).find("+-") != std::string::npos) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    EXPECT_EQ(m[4].str()[0], 'a' + std::stoi(m[3].str()));
  }
  // The set drops duplicates. As many counters as lines, with 803 the largest of 804, leaves no
  // number between 0 and 803 unused.
  EXPECT_EQ(counters.size(), lines.size());
  EXPECT_EQ(*counters.rbegin(), static_cast<int>(lines.size()) - 1);
}

}  // namespace
