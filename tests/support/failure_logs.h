#pragma once
// The logs a failing test shows the end of. A peer or program a test starts
// names its log files here (ChildProcess does so for its output and the
// files it is given); when the test fails, the last lines of each are
// printed after it, also of the processes that ended before the test did
// (their ends are kept as they end, before their folders are removed).
// Without a test runner that says when a test fails (the benchmarks),
// nothing is kept or printed.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>

namespace qxtest::failure_logs {

// Installed by the test runner's support: whether the running test has failed.
void setFailureCheck(bool (*failing)());
bool testFailing();

// Watches the file at path under name; the id for ended().
size_t watch(const std::string& name, const std::string& path);
// Watches a text this process holds (an in-process program's log lines),
// read by read(); the id for ended(), which must come before read() can no
// longer be called.
size_t watchText(const std::string& name, std::function<std::string()> read);
// Its writer has ended: its end is kept now when the test is failing, and
// the file is no longer read.
void ended(size_t id);

// The last `lines` lines of text, each cut to a readable width.
std::string lastLines(const std::string& text, size_t lines);
// Prints the end of every log watched since the last reset, live or ended.
void print(std::ostream& out);
// Forgets the logs that ended; live ones stay watched.
void resetEnded();

}  // namespace qxtest::failure_logs
