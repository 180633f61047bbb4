// The libraries as the program loads them: dlopen, dlclose and dlopen again
// in one process, each library with its own trace state.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LibraryLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qxlibs.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    for (const char* lib : {"libhalvek.so", "libtesmar.so", "libsondel.so", "libmixbo.so", "libqxplatform.so"}) {
      fs::copy_file(fs::path(QX_LIBRARY_DIR) / lib, dir / lib);
    }
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(LibraryLoad, LoadUnloadLoadAgain) {
  std::ofstream(dir / "enabletraces.txt") << "";
  const std::string halvek = (dir / "libhalvek.so").string();
  for (int round = 1; round <= 2; ++round) {
    void* handle = ::dlopen(halvek.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    ASSERT_EQ(::dlclose(handle), 0);
    // Really gone: the next load starts from fresh state.
    EXPECT_EQ(::dlopen(halvek.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "round " << round;
    EXPECT_EQ(::dlopen((dir / "libtesmar.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "round " << round;
  }
  // Each load wrote one header into each library's own trace file, and the
  // second load counted its lines from zero again.
  for (const char* log : {"libhalvek.log", "libtesmar.log"}) {
    const auto lines = readLines(dir / log);
    int headers = 0, restarts = 0;
    for (const auto& line : lines) {
      if (line.find("## This file contains program trace informations.") != std::string::npos) ++headers;
      if (line.substr(0, 5) == "00000") ++restarts;
    }
    EXPECT_EQ(headers, 2) << log;
    EXPECT_EQ(restarts, 2) << log << ": each load counts its lines from zero";
    ASSERT_FALSE(lines.empty()) << log;
    EXPECT_EQ(lines[0].substr(0, 5), "00000") << log;
  }
}

TEST_F(LibraryLoad, NoTracesWithoutMarker) {
  void* handle = ::dlopen((dir / "libhalvek.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  ::dlclose(handle);
  EXPECT_FALSE(fs::exists(dir / "libhalvek.log"));
  EXPECT_FALSE(fs::exists(dir / "libtesmar.log"));
}

TEST_F(LibraryLoad, WizardLibraryLoads) {
  void* handle = ::dlopen((dir / "libmixbo.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  EXPECT_EQ(::dlclose(handle), 0);
}

}  // namespace

namespace {

// A program may exit with the libraries loaded and their threads running.
TEST_F(LibraryLoad, ExitWithoutUnloadIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string halvek = (dir / "libhalvek.so").string();
  EXPECT_EXIT(
      {
        if (::dlopen(halvek.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) std::exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
