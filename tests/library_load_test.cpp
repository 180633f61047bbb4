// The libraries as the program loads them, through the one loader: every
// export of each header bound, a missing file or export reported by name,
// dlopen, dlclose and dlopen again in one process with fresh state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/paths.h"
#include "qxprobe/qxprobe_exports.h"
#include "tests/loader/probe.h"

namespace fs = std::filesystem;

QX_EXPORT_TABLE(ProbeExports, "libqxprobe.so", QX_QXPROBE_EXPORTS)

namespace {

std::vector<std::string> readLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How many entries of the table are set.
template <class Table>
size_t boundEntries(const Table& table) {
  size_t bound = 0;
  Table::forEach(table, [&](const char*, const auto& entry) { bound += entry != nullptr ? 1 : 0; });
  return bound;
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
  qx::Library<qx::HalvekExports> lib;
  for (int round = 1; round <= 2; ++round) {
    std::string error;
    ASSERT_TRUE(lib.load(halvek, &error)) << error;
    EXPECT_EQ(lib.path(), halvek);
    EXPECT_STREQ(lib.mapAccountState(SIP_ACCOUNT_STATE_REGISTERED), "SIP_ACCOUNT_STATE_REGISTERED");
    lib.unload();
    EXPECT_FALSE(lib.loaded());
    EXPECT_EQ(boundEntries(lib), 0u) << "an unloaded table keeps no address";
    // Really gone: the next load starts from fresh state.
    EXPECT_FALSE(qx::isLibraryLoaded(halvek)) << "round " << round;
    EXPECT_FALSE(qx::isLibraryLoaded((dir / "libtesmar.so").string())) << "round " << round;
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
  qx::Library<qx::HalvekExports> lib;
  std::string error;
  ASSERT_TRUE(lib.load((dir / "libhalvek.so").string(), &error)) << error;
  lib.unload();
  EXPECT_FALSE(fs::exists(dir / "libhalvek.log"));
  EXPECT_FALSE(fs::exists(dir / "libtesmar.log"));
}

TEST_F(LibraryLoad, WizardLibraryLoads) {
  const std::string mixbo = (dir / "libmixbo.so").string();
  qx::Library<qx::MixboExports> lib;
  std::string error;
  ASSERT_TRUE(lib.load(mixbo, &error)) << error;
  lib.unload();
  EXPECT_FALSE(qx::isLibraryLoaded(mixbo));
}

// A program may exit with the libraries loaded and their threads running.
TEST_F(LibraryLoad, ExitWithoutUnloadIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string halvek = (dir / "libhalvek.so").string();
  EXPECT_EXIT(
      {
        qx::Library<qx::HalvekExports> lib;
        if (!lib.load(halvek, nullptr)) std::exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each library beside the program, with every export its header declares.
template <class Table>
void expectWholeTableBeside() {
  SCOPED_TRACE(Table::kFile);
  qx::Library<Table> lib;
  std::string error;
  ASSERT_TRUE(lib.load(&error)) << error;
  EXPECT_EQ(lib.path(), qx::executableDir() + "/" + Table::kFile);
  EXPECT_EQ(qx::exportNames<Table>().size(), Table::kCount);
  EXPECT_EQ(boundEntries(lib), Table::kCount);
  lib.unload();
  EXPECT_FALSE(qx::isLibraryLoaded(qx::libraryPath(Table::kFile)));
}

TEST(LibraryLoader, EveryLibraryBindsItsWholeHeaderFromTheProgramFolder) {
  expectWholeTableBeside<qx::HalvekExports>();
  expectWholeTableBeside<qx::TesmarExports>();
  expectWholeTableBeside<qx::SondelExports>();
  expectWholeTableBeside<qx::MixboExports>();
  // The lists are the headers': a few names the program relies on, in place.
  const auto halvek = qx::exportNames<qx::HalvekExports>();
  EXPECT_EQ(halvek.front(), "mapSIPNotifyState") << "header order";
  for (const char* name : {"sipSendSessionPing", "sipCreateCall", "sipGetApplicationMessageSender"}) {
    EXPECT_NE(std::find(halvek.begin(), halvek.end(), name), halvek.end()) << name;
  }
  EXPECT_EQ(qx::exportNames<qx::MixboExports>(),
            (std::vector<std::string>{"mxbSetConfig", "mxbGetConfig", "mxbSetAudioStream", "mxbExecute", "mxbHasWizard"}));
}

// The probe's list, generated from tests/loader/probe.h: what is declared,
// in header order; nothing from comments or macros.
TEST(LibraryLoader, GeneratedListIsTheHeaders) {
  EXPECT_EQ(qx::exportNames<ProbeExports>(),
            (std::vector<std::string>{"probeAdd", "probeName", "probeCallback", "probeCounter"}));

  // The entries carry the header's types: the calls go through as declared.
  qx::Library<ProbeExports> probe;
  std::string error;
  ASSERT_TRUE(probe.load(QX_PROBE_PATH, &error)) << error;
  EXPECT_EQ(probe.probeAdd(40, 2), 42);
  EXPECT_STREQ(probe.probeName(), "probe");
  EXPECT_EQ(probe.probeCallback()(21), 42);
  int32_t* counter = probe.probeCounter(1, "x");
  ASSERT_NE(counter, nullptr);
  *counter = 5;
  EXPECT_EQ(*probe.probeCounter(1, "x"), 5);
  EXPECT_EQ(probe.probeCounter(4, "x"), nullptr);
}

// A file that does not load: the loader's reason with the path, an empty
// table, and the same object loads a good file afterwards.
TEST(LibraryLoader, FileThatDoesNotLoadIsReported) {
  char pattern[] = "/tmp/qxnolib.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "libtext.so") << "not a library\n";
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {(dir / "libhalvek.so").string(), "No such file"},
      {dir.string(), "cannot read file data"},
      {(dir / "libtext.so").string(), "file too short"},
  };
  qx::Library<qx::HalvekExports> lib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_FALSE(lib.load(c.path, &error));
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_FALSE(lib.loaded());
    EXPECT_TRUE(lib.missingExport().empty());
    EXPECT_EQ(boundEntries(lib), 0u);
  }
  EXPECT_FALSE(lib.load(dir.string() + "/none.so", nullptr)) << "the reason may be left out";
  std::string error;
  ASSERT_TRUE(lib.load(&error)) << error;
  EXPECT_EQ(boundEntries(lib), qx::HalvekExports::kCount);
  fs::remove_all(dir);
}

// A library without one of the table's exports: the first one missing is
// named, and nothing stays bound or loaded.
template <class Table>
void expectFirstMissing(const std::string& path, const char* missing) {
  SCOPED_TRACE(path);
  qx::Library<Table> lib;
  std::string error;
  EXPECT_FALSE(lib.load(path, &error));
  EXPECT_EQ(lib.missingExport(), missing);
  EXPECT_EQ(error, path + " lacks the export " + missing);
  EXPECT_FALSE(lib.loaded());
  EXPECT_EQ(boundEntries(lib), 0u);
  EXPECT_FALSE(qx::isLibraryLoaded(path));
}

TEST(LibraryLoader, MissingExportIsNamed) {
  // Short of probeName and probeCounter: the first in list order is named.
  expectFirstMissing<ProbeExports>(QX_PROBE_SHORT_PATH, "probeName");
  // The wrong library, also one that links the right one: its dependencies'
  // exports are not its own.
  expectFirstMissing<qx::HalvekExports>(qx::libraryPath("libsondel.so"), "mapSIPNotifyState");
  expectFirstMissing<qx::SondelExports>(qx::libraryPath("libtesmar.so"), "sipAudioCreateLine");
  expectFirstMissing<qx::TesmarExports>(qx::libraryPath("libhalvek.so"), "rtpCreateSessionManager");
  // A failed load forgets what the table held before.
  qx::Library<qx::TesmarExports> lib;
  ASSERT_TRUE(lib.load(nullptr));
  EXPECT_FALSE(lib.load(QX_PROBE_SHORT_PATH, nullptr));
  EXPECT_EQ(lib.missingExport(), "rtpCreateSessionManager");
  EXPECT_EQ(boundEntries(lib), 0u);
  ASSERT_TRUE(lib.load(nullptr));
  EXPECT_TRUE(lib.missingExport().empty());
}

// A scripted fake fills the same table the loader fills.
int32_t fakeAdd(int32_t a, int32_t b) { return a * b; }
const char* fakeName() { return "fake"; }
QxProbeCallback fakeCallback() { return nullptr; }
int32_t* fakeCounter(uint32_t, const char*) { return nullptr; }

TEST(LibraryLoader, FakeFillsTheSameTable) {
  std::map<std::string, void*> fake = {
      {"probeAdd", reinterpret_cast<void*>(&fakeAdd)},
      {"probeName", reinterpret_cast<void*>(&fakeName)},
      {"probeCallback", reinterpret_cast<void*>(&fakeCallback)},
      {"probeCounter", reinterpret_cast<void*>(&fakeCounter)},
  };
  auto resolve = [&](const char* name) -> void* {
    const auto found = fake.find(name);
    return found == fake.end() ? nullptr : found->second;
  };
  ProbeExports table;
  EXPECT_EQ(qx::bindExports(table, resolve), nullptr);
  EXPECT_EQ(table.probeAdd(6, 7), 42);
  EXPECT_STREQ(table.probeName(), "fake");

  fake.erase("probeCallback");
  EXPECT_STREQ(qx::bindExports(table, resolve), "probeCallback");
  EXPECT_EQ(boundEntries(table), 0u) << "all or nothing";
}

}  // namespace
