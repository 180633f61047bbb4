// Update archives: signatures, entry names, the staged installation with its
// rollback, refused archives that leave everything as it was, and the
// updater's result file.
#include "quorix/foundation/update_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {
namespace {

namespace fs = std::filesystem;
using test::BuildZip;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;
using test::ZipFile;
using test::ZipFolder;
using test::ZipLink;

// Every path below root with its kind, mode and content.
std::map<std::string, std::string> Tree(const std::string& root) {
  // Two trees compare equal only if names, kinds, permission bits and file contents agree. The
  // iterator does not go through symbolic links and lstat describes the link itself, so what lies
  // behind a link stays out of the map.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string what = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file:" + ReadFile(e.path());
    // Keys are relative to root, and the mode is printed in decimal: a file of mode 0750 holding
    // "old program" becomes "file:old program 488".
    out[fs::relative(e.path(), root).string()] = what + " " + std::to_string(st.st_mode & 07777);
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  // Zeroed first, so a missing path reads as mode 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UpdateSignature, AcceptsOnlyTheKeysOwnSignatureOfTheWholeArchive) {
  const std::string archive = BuildZip({ZipFile("a.txt", "alpha")});
  const std::string key = test::TestKeys().publicKeyBase64;
  const std::string signature = SignArchive(archive, test::TestKeys().secretKey);
  std::string raw;
  ASSERT_TRUE(ParseSignature(signature, raw));
  struct Case {
    const char* what;
    std::string archive, signature, key;
    // Mismatch is for input of the right form that does not fit together; BadSignature and BadKey
    // are for input that could not be a signature or key at all, such as 40 Base64 characters,
    // which hold just 30 bytes.
    TSignatureCheck expected;
  } cases[] = {
      {"Base64 text", archive, signature, key, TSignatureCheck::Valid},
      {"raw bytes", archive, raw, key, TSignatureCheck::Valid},
      {"blanks around", archive, "  \r\n" + signature + "\r\n", " " + key + "\n", TSignatureCheck::Valid},
      {"another key's signature", archive, SignArchive(archive, test::OtherKeys().secretKey), key,
       TSignatureCheck::Mismatch},
      {"truncated archive", archive.substr(0, archive.size() - 1), signature, key, TSignatureCheck::Mismatch},
      {"one byte more", archive + "x", signature, key, TSignatureCheck::Mismatch},
      {"no signature", archive, "", key, TSignatureCheck::BadSignature},
      {"short signature", archive, signature.substr(0, 40), key, TSignatureCheck::BadSignature},
      {"an error page", archive, "<html>404</html>", key, TSignatureCheck::BadSignature},
      {"no key", archive, signature, "", TSignatureCheck::BadKey},
      {"a short key", archive, signature, Base64Encode("0123456789"), TSignatureCheck::BadKey},
      {"not Base64", archive, signature, "*not a key*", TSignatureCheck::BadKey},
  };
  for (const Case& c : cases) EXPECT_EQ(VerifyArchiveSignature(c.archive, c.signature, c.key), c.expected) << c.what;
  EXPECT_EQ(SignArchive(archive, "short"), "");
}

TEST(UpdateEntries, NamesThatCouldLeaveTheTargetAreRefused) {
  // Parts are judged whole: empty and "." parts are dropped, so ./lib//c becomes lib/c, and a part
  // that is exactly ".." refuses the name even where a/.. would stay inside. In ..x/y.. the dots
  // belong to longer names, so it passes. A name with nothing left, like ./, is refused too.
  struct Case {
    const char* name;
    bool ok;
    const char* path;
    bool folder;
  } cases[] = {
      {"a.txt", true, "a.txt", false}, {"lib/b.so", true, "lib/b.so", false},
      {"lib/", true, "lib", true},     {"./lib//c", true, "lib/c", false},
      {"a/./b/", true, "a/b", true},   {"..", false, "", false},
      {"../x", false, "", false},      {"a/../../x", false, "", false},
      {"a/..", false, "", false},      {"/etc/passwd", false, "", false},
      {"/", false, "", false},         {"", false, "", false},
      {"./", false, "", false},        {"..\\x", false, "", false},
      {"a\nb", false, "", false},      {"..x/y..", true, "..x/y..", false},
  };
  for (const Case& c : cases) {
    std::string path;
    bool folder = false;
    EXPECT_EQ(SafeEntryPath(c.name, path, folder), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_EQ(folder, c.folder) << c.name;
  }
}

TEST(UpdateEntries, OnlyFilesAndFoldersAndTheirRwxBits) {
  // An rwx of -1 stands for no stored mode, as opposed to a real 0. A regular file whose name ends
  // in a slash contradicts itself and counts as Special.
  struct Case {
    uint8_t opsys;
    uint32_t mode;
    bool slash;
    TEntryKind kind;
    int rwx;
  } cases[] = {
      {ZIP_OPSYS_UNIX, S_IFREG | 0755, false, TEntryKind::File, 0755},
      {ZIP_OPSYS_UNIX, S_IFREG | 04755, false, TEntryKind::File, 0755},  // no set-user-id
      {ZIP_OPSYS_UNIX, S_IFREG | 02640, false, TEntryKind::File, 0640},
      {ZIP_OPSYS_UNIX, S_IFDIR | 01777, true, TEntryKind::Folder, 0777},
      {ZIP_OPSYS_UNIX, S_IFDIR | 0700, false, TEntryKind::Folder, 0700},
      {ZIP_OPSYS_UNIX, S_IFLNK | 0777, false, TEntryKind::Link, 0777},
      {ZIP_OPSYS_UNIX, S_IFIFO | 0644, false, TEntryKind::Special, 0644},
      {ZIP_OPSYS_UNIX, S_IFCHR | 0644, false, TEntryKind::Special, 0644},
      {ZIP_OPSYS_UNIX, S_IFREG | 0644, true, TEntryKind::Special, 0644},
      {ZIP_OPSYS_UNIX, 0, false, TEntryKind::File, -1},
      {ZIP_OPSYS_DOS, 0x20, false, TEntryKind::File, -1},
      {ZIP_OPSYS_DOS, 0x10, true, TEntryKind::Folder, -1},
  };
  for (const Case& c : cases) {
    // Zip keeps the Unix mode in the upper 16 bits of the external attributes, hence the shift.
    // S_IFREG | 04755 goes in and comes out as File with 0755: the type bits choose the kind and
    // only the lowest nine bits remain.
    const TEntryAttributes a = EntryAttributesOf(c.opsys, c.mode << 16, c.slash);
    EXPECT_EQ(a.kind, c.kind) << std::oct << c.mode;
    EXPECT_EQ(a.mode, c.rwx) << std::oct << c.mode;
  }
}

// An installation one level below the temporary folder, so that an entry climbing out with ../x
// would land where the tree comparison of outer still sees it. The old files cover being replaced,
// being left alone and lending their mode 0750 to a new file.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    target = outer.path() + "/install";
    fs::create_directories(target + "/lib");
    WriteFile(target + "/quorix", "old program");
    ::chmod((target + "/quorix").c_str(), 0750);
    WriteFile(target + "/lib/libx.so", "old library");
    WriteFile(target + "/keep.txt", "untouched");
  }
  // Nothing of a refused archive may reach the disk, inside or outside.
  void ExpectRefused(const std::string& archive, const std::string& what) {
    const auto before = Tree(outer.path());
    std::string error;
    EXPECT_FALSE(InstallArchive(archive, target, error)) << what;
    EXPECT_FALSE(error.empty()) << what;
    EXPECT_EQ(Tree(outer.path()), before) << what << ": " << error;
  }
  TempDir outer{"qx-update"};
  std::string target;
};

TEST_F(UpdateInstall, StagesThenReplacesFilesAndMakesFolders) {
  const std::string archive = BuildZip({
      ZipFile("quorix", "new program"),  // no mode stored: keeps the old file's
      ZipFile("update", "new updater", 04755),
      ZipFolder("Recording/"),
      ZipFolder("plugins/empty/"),
      ZipFile("lib/libx.so", "new library", 0644),
      ZipFile("share/doc/readme", "read me", 0600),
  });
  // One call comes per entry, folders included: the archive has six, so the last pair is 6 of 6.
  std::vector<std::pair<size_t, size_t>> steps;
  std::string error;
  ASSERT_TRUE(InstallArchive(archive, target, error, [&](size_t done, size_t count) {
    steps.push_back({done, count});
  })) << error;
  EXPECT_EQ(ReadFile(target + "/quorix"), "new program");
  // The entry stores no mode, so the one SetUp gave the old file has to carry over; 0750 is unlike
  // the usual default, which makes a lost mode visible.
  EXPECT_EQ(ModeOf(target + "/quorix"), 0750u);
  EXPECT_EQ(ReadFile(target + "/update"), "new updater");
  EXPECT_EQ(ModeOf(target + "/update"), 0755u);  // only the rwx bits
  EXPECT_EQ(ModeOf(target + "/share/doc/readme"), 0600u);
  EXPECT_EQ(ReadFile(target + "/lib/libx.so"), "new library");
  EXPECT_TRUE(fs::is_directory(target + "/Recording"));
  EXPECT_TRUE(fs::is_directory(target + "/plugins/empty"));
  EXPECT_EQ(ReadFile(target + "/keep.txt"), "untouched");
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps.back(), (std::pair<size_t, size_t>{6, 6}));
  // No work folder is left behind.
  for (const auto& e : fs::directory_iterator(target))
    EXPECT_EQ(e.path().filename().string().rfind(".update-", 0), std::string::npos) << e.path();
}

TEST_F(UpdateInstall, UnsafeOrDamagedArchivesAreRefusedWhole) {
  // Put ahead of the bad entry in many rows: an installer that wrote entry by entry would have
  // replaced quorix before it met the reason to refuse.
  const std::string good = ZipFile("quorix", "evil program").data;
  // byEntries: refused by the check of the entries alone, before anything
  // is unpacked (what the phone checks before it keeps an archive).
  struct Case {
    const char* what;
    std::string archive;
    // Rows with false need more than single names: what stands in the target, such as the folder
    // lib or the file keep.txt, two names that both reduce to a, or the packed data itself. The
    // truncated row is true because a cut at 40 bytes loses the directory at the end of a zip.
    bool byEntries;
  } cases[] = {
      {"parent reference", BuildZip({ZipFile("quorix", good), ZipFile("../x", "escaped")}), true},
      {"deep parent reference", BuildZip({ZipFile("quorix", good), ZipFile("lib/../../x", "escaped")}), true},
      {"absolute path", BuildZip({ZipFile("quorix", good), ZipFile("/tmp/qx-absolute-entry", "escaped")}), true},
      {"symbolic link", BuildZip({ZipFile("quorix", good), ZipLink("lib/out", "/tmp")}), true},
      {"link then a file through it", BuildZip({ZipLink("escape", ".."), ZipFile("escape/x", "escaped")}), true},
      {"backslashes", BuildZip({ZipFile("quorix", good), ZipFile("..\\x", "escaped")}), true},
      {"a file where a folder is", BuildZip({ZipFile("quorix", good), ZipFile("lib", "not a folder")}), false},
      {"a folder where a file is", BuildZip({ZipFile("quorix", good), ZipFolder("keep.txt/")}), false},
      {"a file below a file", BuildZip({ZipFile("quorix", good), ZipFile("keep.txt/x", "x")}), false},
      {"twice the same file", BuildZip({ZipFile("a", "1"), ZipFile("./a", "2")}), false},
      {"damaged entry",
       test::DamageEntry(BuildZip({ZipFile("quorix", good), ZipFile("b", "MARKER-DATA")}), "MARKER-DATA"), false},
      {"truncated", BuildZip({ZipFile("quorix", good)}).substr(0, 40), true},
      {"not a zip", "<html>not found</html>", true},
      {"empty", "", true},
  };
  for (const Case& c : cases) {
    std::string why;
    // This check is given no target, so it has to let the later kinds through, and InstallArchive
    // must then catch them.
    EXPECT_EQ(CheckArchiveEntries(c.archive, why), !c.byEntries) << c.what;
    EXPECT_EQ(why.empty(), !c.byEntries) << c.what;
    ExpectRefused(c.archive, c.what);
  }
  EXPECT_FALSE(fs::exists("/tmp/qx-absolute-entry"));
  std::string why;
  EXPECT_TRUE(CheckArchiveEntries(BuildZip({ZipFile("quorix", good), ZipFolder("lib/")}), why)) << why;
}

TEST_F(UpdateInstall, ALinkedFolderInTheInstallationIsNotFollowed) {
  TempDir elsewhere("qx-elsewhere");
  // The name linked/evil is harmless in itself; only the link standing in the target makes it lead
  // out of the installation.
  fs::create_directory_symlink(elsewhere.path(), target + "/linked");
  ExpectRefused(BuildZip({ZipFile("quorix", "new"), ZipFile("linked/evil", "escaped")}), "linked folder");
  // Tree lists a link without entering it, so the folder behind it is checked on its own.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(UpdateInstall, AFailureDuringTheSwitchPutsEverythingBack) {
  const auto before = Tree(target);
  // Takes staging, unpacking and switching one at a time, which lets the test interfere between
  // unpacking and the switch.
  TArchiveStager stager;
  const std::string staging = NewStagingFolder(target);
  ASSERT_TRUE(
      stager.Open(BuildZip({ZipFile("quorix", "new program"), ZipFolder("fresh/"), ZipFile("fresh/deep/new.txt", "n"),
                            ZipFile("lib/libx.so", "new library"), ZipFile("last", "never placed")}),
                  staging, target));
  EXPECT_EQ(stager.Count(), 5u);
  while (!stager.Finished()) ASSERT_TRUE(stager.ExtractNext()) << stager.Error();
  // The last staged file vanishes: its move fails after the others moved.
  fs::remove(staging + "/last");
  const std::string backup = NewBackupFolder(target);
  fs::create_directory(backup);
  std::string error;
  // By the time "last" fails, quorix and libx.so have been replaced and fresh has been made, so
  // undoing means both restoring old files and deleting new ones.
  EXPECT_FALSE(SwitchIntoPlace(staging, target, stager.Entries(), backup, error));
  EXPECT_NE(error.find("last"), std::string::npos) << error;
  RemoveTree(staging);
  RemoveTree(backup);
  EXPECT_EQ(Tree(target), before);
}

TEST(UpdateResultFile, WrittenByTheUpdaterReadOnceByThePhone) {
  TempDir dir("qx-result");
  EXPECT_FALSE(ReadUpdateResult(dir.path()).has_value());
  // The line break in the message comes back as a space, so a message reads as one line.
  ASSERT_TRUE(WriteUpdateResult(dir.path(), {false, "update.zip", "cannot move\ninto place"}));
  std::optional<TUpdateResult> r = ReadUpdateResult(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->archive, "update.zip");
  EXPECT_EQ(r->message, "cannot move into place");
  EXPECT_FALSE(r->refused);
  // A refusal is a failure with an extra mark: success stays false in both cases and refused tells
  // them apart.
  ASSERT_TRUE(WriteUpdateResult(dir.path(), {false, "update.zip", "archive refused: a link", true}));
  r = ReadUpdateResult(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  EXPECT_TRUE(r->refused);
  ASSERT_TRUE(WriteUpdateResult(dir.path(), {true, "update.zip", ""}));
  r = ReadUpdateResult(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success);
  EXPECT_FALSE(r->refused);
  RemoveUpdateResult(dir.path());
  EXPECT_FALSE(ReadUpdateResult(dir.path()).has_value());
  // Anything else in its place is no result.
  WriteFile(dir.path() + "/" + kUpdateResultFileName, "garbage");
  EXPECT_FALSE(ReadUpdateResult(dir.path()).has_value());
}

}  // namespace
}  // namespace quorix::foundation

namespace quorix::foundation {
namespace {

TEST(UpdaterCommandLine, ThreeOptionsTheKeyAndThePhonesOwnArguments) {
  const std::vector<std::string> args =
      UpdaterArguments(4711, "quorix", "update.zip", "S2V5+/=", {"/MULTIPLE", "/PHONEID=2", "-pid=1", "--"});
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-pid=4711", "-exe=quorix", "-zip=update.zip", "-key=S2V5+/=", "--"}));
  // Everything after the first -- is passed through unread: the later -pid=1 does not replace
  // 4711, and the second -- is kept as an argument.
  const TUpdaterArguments parsed = ParseUpdaterArguments(args);
  EXPECT_EQ(parsed.pid, 4711);
  EXPECT_EQ(parsed.exe, "quorix");
  EXPECT_EQ(parsed.zip, "update.zip");
  // The value runs from the first = to the end, so the = that closes the key text survives.
  EXPECT_EQ(parsed.key, "S2V5+/=");
  // The phone's arguments come back as they were, even ones that look like options.
  EXPECT_EQ(parsed.phoneArguments, (std::vector<std::string>{"/MULTIPLE", "/PHONEID=2", "-pid=1", "--"}));
  // The option reader's forms; a bad pid is none.
  struct Case {
    std::vector<std::string> params;
    int64_t pid;
  } cases[] = {
      {{"/pid=12", "--exe=q"}, 12}, {{"-pid=0"}, 0},       {{"-pid=-5"}, 0}, {{"-pid=12x"}, 0}, {{"-pid="}, 0}, {{}, 0},
      {{"-pid=99999999999"}, 0},    {{"--", "-pid=3"}, 0},
  };
  // A pid counts only if its whole text is a positive number in range, so 12x gives 0 and not 12,
  // and 99999999999 gives 0 instead of a cut value. In the last row -pid=3 follows --, so it is no
  // option.
  for (const Case& c : cases) EXPECT_EQ(ParseUpdaterArguments(c.params).pid, c.pid) << c.params.size();
  EXPECT_EQ(ParseUpdaterArguments({"/pid=12", "--exe=q"}).exe, "q");
}

TEST(UpdaterCommandLine, AChildStaysThisProcesssChildAndGetsNoOtherFiles) {
  TempDir dir("qx-child");
  const std::string out = dir.path() + "/out";
  // A file left open without close-on-exec, as a library's socket may be.
  const int open = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(open, 3);
  const std::string fd = std::to_string(open);
  // The shell reports its parent, working folder, first argument and whether the descriptor came
  // along. The word sh fills $0, so "a b" is $1, and its blank shows that arguments are not split
  // again. Writing out.tmp and renaming it means out never appears half written.
  const int64_t pid = StartChildProcess("/bin/sh",
                                        {"-c",
                                         "if [ -e /dev/fd/" + fd +
                                             " ]; then f=open; else f=closed; fi; "
                                             "echo \"$PPID $(pwd) $1 $f\" > out.tmp && mv out.tmp out",
                                         "sh", "a b"},
                                        dir.path());
  ::close(open);
  ASSERT_GT(pid, 0);
  // At most 2000 rounds of 5 ms, about ten seconds; a child that never writes then fails the
  // comparison below.
  for (int i = 0; i < 2000 && !fs::exists(out); ++i) ::usleep(5000);
  // A $PPID equal to this process rules out a detached grandchild, and only a direct child can be
  // reaped by the waitpid below.
  EXPECT_EQ(ReadFile(out), std::to_string(getpid()) + " " + dir.path() + " a b closed\n");
  ::waitpid(pid_t(pid), nullptr, 0);
  // A program that cannot be started is told by 0, not by a pid whose process dies at once.
  EXPECT_EQ(StartChildProcess(dir.path() + "/missing", {}, dir.path()), 0);
}

}  // namespace
}  // namespace quorix::foundation
