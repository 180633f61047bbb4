#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/install_dirs.h"
#include "platform/version.h"

namespace {

namespace fs = std::filesystem;

TEST(PathsText, ReplaceExtension) {
  const struct {
    const char* path;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/home/u/.local/bin/quorix", ".log", "/home/u/.local/bin/quorix.log"},
      {"/a/libhalvek.so", ".log", "/a/libhalvek.log"},
      {"/a/archive.tar.gz", ".log", "/a/archive.tar.log"},
      {"/a.b/c", ".ini", "/a.b/c.ini"},
      {"/home/u/.profile", ".bak", "/home/u/.profile.bak"},
      {"/home/u/..hidden", ".bak", "/home/u/..hidden.bak"},
      {"/home/u/.cfg.old", ".new", "/home/u/.cfg.new"},
      {"quorix.exe", ".ini", "quorix.ini"},
      {"quorix", ".ini", "quorix.ini"},
      {"name.", ".x", "name.x"},
      {"/a/libhalvek.so", "", "/a/libhalvek"},
      {"..", ".x", "...x"},
      {"", ".x", ".x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qx::replaceExtension(c.path, c.ext), c.expected) << c.path << " + " << c.ext;
  }
}

TEST(PathsText, DirNameAndBaseName) {
  const struct {
    const char* path;
    const char* dir;
    const char* base;
  } cases[] = {
      {"/usr/lib/libx.so", "/usr/lib", "libx.so"},
      {"/usr//lib/", "/usr", "lib"},
      {"/top", "/", "top"},
      {"/", "/", "/"},
      {"file", ".", "file"},
      {"a/b", "a", "b"},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qx::dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(qx::baseName(c.path), c.base) << c.path;
  }
}

TEST(PathsModule, ExecutableAndModulePaths) {
  const std::string exe = qx::executablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(qx::baseName(exe), "platform_tests");
  EXPECT_EQ(qx::programBaseName(), "platform_tests");
  EXPECT_EQ(qx::executableDir(), qx::dirName(exe));

  // An address in this program, one in the library, and none at all.
  static int local = 0;
  EXPECT_EQ(qx::modulePathOf(&local), exe);
  const std::string lib = qx::modulePathOf(reinterpret_cast<const void*>(&qx::versionText));
  EXPECT_EQ(lib.front(), '/');
  EXPECT_EQ(qx::baseName(lib), "libqxplatform.so");
  EXPECT_EQ(qx::modulePathOf(nullptr), "");
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temporary folder, and the environment variables the folder functions read,
// restored afterwards.
class PathsFs : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qxpaths-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
      unsetenv(name);
    }
    setenv("HOME", (root + "/home").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static constexpr const char* kVars[] = {"HOME",           "QUORIX_HOME",     "XDG_DATA_HOME",     "XDG_CONFIG_HOME",
                                          "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "QUORIX_NAME_SCOPE", "TMPDIR"};
  // A folder at path as another local user leaves it: only root can give a
  // folder away, others plant an open one.
  static void SquatAs(const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    if (geteuid() == 0)
      ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
    else
      ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  static void ExpectPrivateOwn(const std::string& dir) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  std::string root;
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(PathsFs, EnsurePrivateDirCreatesAndTightens) {
  const std::string deep = root + "/a/b/c";
  ASSERT_TRUE(qx::ensurePrivateDir(deep));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(qx::ensurePrivateDir(deep));  // existing is fine

  const std::string loose = root + "/loose";
  ASSERT_EQ(mkdir(loose.c_str(), 0700), 0);
  ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
  EXPECT_TRUE(qx::ensurePrivateDir(loose));
  EXPECT_EQ(modeOf(loose), 0700u);

  // A linked parent is allowed; only the final folder must be real.
  ASSERT_EQ(symlink(deep.c_str(), (root + "/parentlink").c_str()), 0);
  EXPECT_TRUE(qx::ensurePrivateDir(root + "/parentlink/sub"));
  EXPECT_EQ(modeOf(deep + "/sub"), 0700u);
}

TEST_F(PathsFs, EnsurePrivateDirRefusesUnsafeFolders) {
  const std::string target = root + "/target";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(chmod(target.c_str(), 0755), 0);
  const std::string link = root + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(qx::ensurePrivateDir(link));
  EXPECT_EQ(modeOf(target), 0755u) << "the link's target must not be touched";

  const std::string file = root + "/file";
  std::ofstream(file) << "x";
  EXPECT_FALSE(qx::ensurePrivateDir(file));
  EXPECT_FALSE(qx::ensurePrivateDir(file + "/below"));
  EXPECT_FALSE(qx::ensurePrivateDir(""));

  const std::string foreign = root + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  if (chown(foreign.c_str(), geteuid() + 4242, getegid()) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here";
  }
  EXPECT_FALSE(qx::ensurePrivateDir(foreign));
}

TEST_F(PathsFs, WritableAndExists) {
  const std::string file = root + "/f.txt";
  std::ofstream(file) << "x";
  EXPECT_TRUE(qx::isDirWritable(root));
  EXPECT_FALSE(qx::isDirWritable(file));
  EXPECT_FALSE(qx::isDirWritable(root + "/missing"));
  EXPECT_FALSE(qx::isDirWritable(""));
  EXPECT_TRUE(qx::fileExists(file));
  EXPECT_FALSE(qx::fileExists(root));  // a folder is not a file
  EXPECT_FALSE(qx::fileExists(root + "/missing"));
  EXPECT_FALSE(qx::fileExists(""));
}

TEST_F(PathsFs, UserFoldersFollowEnvironment) {
  const std::string home = root + "/home";
  // Defaults under HOME.
  EXPECT_EQ(qx::dataDir(), home + "/.local/share/quorix");
  EXPECT_EQ(qx::configDir(), home + "/.config/quorix");
  EXPECT_EQ(qx::stateDir(), home + "/.local/state/quorix");

  // Relative XDG values are ignored.
  setenv("XDG_DATA_HOME", "rel/data", 1);
  setenv("XDG_CONFIG_HOME", "rel/config", 1);
  setenv("XDG_STATE_HOME", "rel/state", 1);
  EXPECT_EQ(qx::dataDir(), home + "/.local/share/quorix");
  EXPECT_EQ(qx::configDir(), home + "/.config/quorix");
  EXPECT_EQ(qx::stateDir(), home + "/.local/state/quorix");

  setenv("XDG_DATA_HOME", (root + "/xd").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/xc").c_str(), 1);
  setenv("XDG_STATE_HOME", (root + "/xs").c_str(), 1);
  EXPECT_EQ(qx::dataDir(), root + "/xd/quorix");
  EXPECT_EQ(qx::configDir(), root + "/xc/quorix");
  EXPECT_EQ(qx::stateDir(), root + "/xs/quorix");

  // QUORIX_HOME wins over everything.
  const std::string qh = root + "/qh";
  setenv("QUORIX_HOME", qh.c_str(), 1);
  EXPECT_EQ(qx::dataDir(), qh);
  EXPECT_EQ(qx::configDir(), qh);
  EXPECT_EQ(qx::stateDir(), qh + "/state");
  for (const std::string& dir :
       {qh, qh + "/state", root + "/xd/quorix", root + "/xc/quorix", home + "/.config/quorix"}) {
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }

  // A planted link is refused rather than followed.
  ASSERT_EQ(symlink((root + "/xd").c_str(), (root + "/qh2").c_str()), 0);
  setenv("QUORIX_HOME", (root + "/qh2").c_str(), 1);
  EXPECT_EQ(qx::dataDir(), "");
}

// The name scope keeps a session's machine-wide names apart; only safe
// characters of it reach a name, and unset it is empty (the real names).
TEST_F(PathsFs, NameScopeTakesOnlySafeCharacters) {
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, ""}, {"", ""}, {"qxtest-Ab_9", "qxtest-Ab_9"}, {"a/b\\c d\n@e", "abcde"}, {"../..", ""},
  };
  for (const auto& [value, scope] : cases) {
    if (value)
      setenv("QUORIX_NAME_SCOPE", value, 1);
    else
      unsetenv("QUORIX_NAME_SCOPE");
    EXPECT_EQ(qx::nameScope(), scope) << (value ? value : "(unset)");
  }
  setenv("QUORIX_NAME_SCOPE", std::string(200, 'x').c_str(), 1);
  EXPECT_EQ(qx::nameScope(), std::string(64, 'x'));
}

TEST_F(PathsFs, RuntimeDir) {
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  EXPECT_EQ(qx::runtimeDir(), root + "/run/quorix");
  EXPECT_EQ(modeOf(root + "/run/quorix"), 0700u);

  // An unusable runtime folder falls back to the per-user folder in the
  // shared temporary folder ($TMPDIR, never the user's real /tmp here).
  ASSERT_EQ(mkdir((root + "/tmp").c_str(), 01777), 0);
  setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  const std::string fallback = root + "/tmp/quorix-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir((root + "/run2").c_str(), 0700), 0);
  ASSERT_EQ(symlink(root.c_str(), (root + "/run2/quorix").c_str()), 0);
  setenv("XDG_RUNTIME_DIR", (root + "/run2").c_str(), 1);
  EXPECT_EQ(qx::runtimeDir(), fallback);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(qx::runtimeDir(), fallback);
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(qx::runtimeDir(), fallback);
  EXPECT_EQ(modeOf(fallback), 0700u);
  EXPECT_EQ(qx::runtimeDirNote(), "");
}

// The shared fallback name is taken only when it is a real folder of ours
// that nobody else may enter; whatever else sits there (another user's
// folder, an open one, a link, a file) gives the first fallback name, the
// same for every call, and a note for the log.
TEST_F(PathsFs, RuntimeFallbackRefusesWhatAnotherUserMadeFirst) {
  const std::string shared = root + "/tmp";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  const std::string name = shared + "/quorix-" + std::to_string(geteuid());
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool usable;
  };
  const Case cases[] = {
      {"nothing there", [] {}, true},
      {"our private folder", [&] { ASSERT_EQ(mkdir(name.c_str(), 0700), 0); }, true},
      {"our open folder",
       [&] {
         ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
         ASSERT_EQ(chmod(name.c_str(), 0777), 0);
       },
       false},
      {"a link to our folder",
       [&] {
         ASSERT_EQ(mkdir((root + "/mine").c_str(), 0700), 0);
         ASSERT_EQ(symlink((root + "/mine").c_str(), name.c_str()), 0);
       },
       false},
      {"a file", [&] { std::ofstream(name) << "x"; }, false},
      {"another user's folder", [&] { SquatAs(name); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(name);
    std::filesystem::remove_all(name + "-1");
    std::filesystem::remove_all(root + "/mine");
    c.plant();
    std::string note;
    const std::string dir = qx::runtimeDirUnder("", shared, &note);
    if (c.usable) {
      EXPECT_EQ(dir, name);
      EXPECT_EQ(note, "");
    } else {
      EXPECT_EQ(dir, name + "-1");
      EXPECT_EQ(note, name + " is not a private folder of this user; using " + dir);
      ExpectPrivateOwn(dir);
      // Found again, not made anew, by every later call.
      std::string again;
      EXPECT_EQ(qx::runtimeDirUnder("", shared, &again), dir);
      EXPECT_EQ(again, note);
    }
  }
}

// Every process of the user meets in one fallback folder: calls in a row
// and from other processes find the one made first, also after the
// squatter left the shared name, and nothing else piles up in the shared
// folder. Names squatted as well are passed over; when all are taken there
// is no folder, and a note says so.
TEST_F(PathsFs, RuntimeFallbackIsOneFolderFoundAgainByEveryProcess) {
  const std::string shared = root + "/tmp";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  const std::string name = shared + "/quorix-" + std::to_string(geteuid());
  SquatAs(name);
  SquatAs(name + "-1");
  std::string note;
  const std::string dir = qx::runtimeDirUnder("", shared, &note);
  EXPECT_EQ(dir, name + "-2");
  for (int i = 0; i < 50; ++i) ASSERT_EQ(qx::runtimeDirUnder("", shared, nullptr), dir);
  // Other processes, through the environment as the program reads it.
  for (int i = 0; i < 3; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      setenv("TMPDIR", shared.c_str(), 1);
      unsetenv("XDG_RUNTIME_DIR");
      _exit(qx::runtimeDir() == dir && qx::runtimeDirNote().find("using " + dir) != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The squatter goes: later starts still join the earlier ones.
  std::filesystem::remove_all(name);
  EXPECT_EQ(qx::runtimeDirUnder("", shared, nullptr), dir);
  EXPECT_FALSE(std::filesystem::exists(name));
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(shared)) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  const std::string base = "quorix-" + std::to_string(geteuid());
  EXPECT_EQ(entries, (std::vector<std::string>{base + "-1", base + "-2"}));

  // Every name squatted: nothing safe to be had.
  const std::string other = root + "/tmp2";
  ASSERT_EQ(mkdir(other.c_str(), 01777), 0);
  const std::string otherName = other + "/quorix-" + std::to_string(geteuid());
  SquatAs(otherName);
  for (int n = 1; n <= qx::kRuntimeFallbacks; ++n) SquatAs(otherName + "-" + std::to_string(n));
  EXPECT_EQ(qx::runtimeDirUnder("", other, &note), "");
  // The note names every folder tried and why it was refused; fallbacks
  // refused alike share a line.
  const std::string why = geteuid() == 0 ? "belongs to another user (uid 4242)" : "is open to other users (mode 0755)";
  EXPECT_EQ(note, otherName + " is not a private folder of this user, and no other could be made. Tried:" +
                      "\n  XDG_RUNTIME_DIR: not set\n  " + otherName + ": " + why + "\n  " + otherName +
                      "-1 to -16: " + why);
  // A runtime folder that cannot be made under XDG_RUNTIME_DIR is named
  // with its reason, and one fallback refused otherwise stands alone.
  std::ofstream(root + "/file") << "x";
  std::filesystem::remove_all(otherName + "-7");
  std::ofstream(otherName + "-7") << "x";
  EXPECT_EQ(qx::runtimeDirUnder(root + "/file", other, &note), "");
  EXPECT_EQ(note, otherName + " is not a private folder of this user, and no other could be made. Tried:" +
                      "\n  " + root + "/file/quorix: cannot be made: Not a directory\n  " + otherName + ": " + why +
                      "\n  " + otherName + "-1 to -6: " + why + "\n  " + otherName + "-7: is no folder\n  " +
                      otherName + "-8 to -16: " + why);
}

TEST_F(PathsFs, DataFileSearchLastFolderWins) {
  setenv("QUORIX_HOME", (root + "/qh").c_str(), 1);
  const std::vector<std::string> folders = qx::dataSearchFolders();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], qx::executableDir());
  EXPECT_EQ(folders[1], "/etc/xdg/quorix");
  EXPECT_EQ(folders[2], root + "/qh");

  const std::string name = "qxpaths-test-" + std::to_string(getpid()) + ".dat";
  const std::string inExe = qx::executableDir() + "/" + name;
  const std::string inConfig = root + "/qh/" + name;
  EXPECT_EQ(qx::findDataFile(name), "");
  std::ofstream(inExe) << "shipped";
  EXPECT_EQ(qx::findDataFile(name), inExe);
  std::ofstream(inConfig) << "user";
  EXPECT_EQ(qx::findDataFile(name), inConfig);
  unlink(inExe.c_str());
  EXPECT_EQ(qx::findDataFile(name), inConfig);
  EXPECT_EQ(qx::findDataFile(""), "");
}

TEST(Version, TextAndParts) {
  const std::string text = qx::versionText();
  uint32_t parts[4] = {99, 99, 99, 99};
  qx::versionParts(parts);
  const std::string joined = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                             std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  EXPECT_EQ(joined, text);
}

}  // namespace

namespace {

TEST(InstalledFolders, FoundFromTheProgramsFolder) {
  struct {
    const char* folder;
    const char* relative;
    const char* want;
  } cases[] = {{"/usr/bin", "../share/quorix", "/usr/share/quorix"},
               {"/usr/bin/", "../lib/x86_64-linux-gnu/quorix", "/usr/lib/x86_64-linux-gnu/quorix"},
               {"/opt/q/bin", "./../share/./quorix/", "/opt/q/share/quorix"},
               {"/bin", "../../share", "/share"},
               {"", "../share/quorix", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(qx::joinNormalized(c.folder, c.relative), c.want) << c.folder << " " << c.relative;
  // The build's layout: bin/ beside share/quorix and lib/<triplet>/quorix.
  const std::string top = qx::dirName(qx::executableDir());
  EXPECT_EQ(qx::installedDataDir(), top + "/share/quorix");
  EXPECT_EQ(qx::installedLibraryDir().rfind(top + "/lib/", 0), 0u) << qx::installedLibraryDir();
  EXPECT_EQ(qx::baseName(qx::installedLibraryDir()), "quorix");
  // The build tree has no share folder: the search stays as it was.
  const std::vector<std::string> folders = qx::dataSearchFolders();
  EXPECT_EQ(std::count(folders.begin(), folders.end(), qx::installedDataDir()), 0);
  // Helpers: bin/ and libexec/quorix/ see each other.
  EXPECT_EQ(qx::installedHelperDirFrom("/usr/bin"), "/usr/libexec/quorix");
  EXPECT_EQ(qx::installedProgramDirFrom("/usr/libexec/quorix"), "/usr/bin");
}

// A helper is taken beside the program first (the build tree), else from the
// installed helpers' folder; only an executable file counts.
TEST_F(PathsFs, HelperProgramsBesideTheProgramOrInstalled) {
  const std::string bin = root + "/usr/bin";
  const std::string helpers = qx::installedHelperDirFrom(bin);
  ASSERT_EQ(helpers, root + "/usr/libexec/quorix");
  fs::create_directories(bin);
  fs::create_directories(helpers);
  const auto make = [](const std::string& file, fs::perms perms) {
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, perms);
  };
  EXPECT_EQ(qx::helperProgramPath(bin, "vostrin"), "");
  make(helpers + "/vostrin", fs::perms::owner_all);
  EXPECT_EQ(qx::helperProgramPath(bin, "vostrin"), helpers + "/vostrin");
  EXPECT_EQ(qx::helperProgramPath(bin + "/", "vostrin"), helpers + "/vostrin");
  make(bin + "/vostrin", fs::perms::owner_read);
  EXPECT_EQ(qx::helperProgramPath(bin, "vostrin"), helpers + "/vostrin") << "not executable";
  fs::permissions(bin + "/vostrin", fs::perms::owner_all);
  EXPECT_EQ(qx::helperProgramPath(bin, "vostrin"), bin + "/vostrin");
  fs::create_directories(helpers + "/folder");
  EXPECT_EQ(qx::helperProgramPath(bin, "folder"), "");
  EXPECT_EQ(qx::helperProgramPath("", "vostrin"), "");
}

}  // namespace
