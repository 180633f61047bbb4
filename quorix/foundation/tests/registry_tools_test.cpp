// Enciphered store files (envelope, loading, atomic saving) and merging.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorix/foundation/registry_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace quorix::foundation;

const std::string kKey = kDefaultStoreKeyText;

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-storefile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<uint8_t> bytesOf(const std::string& file) {
    std::vector<uint8_t> b;
    EXPECT_TRUE(ReadWholeFile(file, b, 1 << 26));
    return b;
  }
  void writeBytes(const std::string& file, const std::vector<uint8_t>& b) {
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  }
  static void fill(TMyRegistry& r) {
    r.OpenKey("\\System\\Codecs", true);
    r.WriteBool("1000", true);
    r.WriteInteger("Rank", 7);
    r.WriteString("Name", "abc");
    TMemoryStream wav(std::string(3001, 'w'));
    r.WriteBinaryData("Wave", wav);
    r.WriteValueTag("Wave", 3);
    // A plain size that is not a multiple of 4 exercises the padding.
    r.WriteString("pad", "");
    if (plainOf(r).size() % 4 == 0) r.WriteString("pad", "x");
    r.CloseKey();
  }
  static std::vector<uint8_t> plainOf(TMyRegistry& r) {
    TMemoryStream s;
    r.SaveToStream(s);
    return s.Bytes();
  }

  std::string dir;
};

TEST(FileExtTag, LowerCasePaddedAndCut) {
  const std::pair<const char*, const char*> cases[] = {
      {"res.krs", "krs"}, {"/a/b/Quorix.KRG", "krg"}, {"x.kna", "kna"}, {"y.cvm", "cvm"},
      {"z.apr", "apr"},   {"noext", "   "},           {"photo.jpeg", "jpe"}, {"a.b", "b  "},
      {"dir.d/file", "   "},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(FileExtTag(name), tag) << name;
}

TEST_F(StoreFileTest, SavedFileHasTheEnvelopeLayoutAndLoadsBackIdentically) {
  TMyRegistry a;
  fill(a);
  const auto plain = plainOf(a);
  ASSERT_NE(plain.size() % 4, 0u);
  a.SetModified(true);
  const std::string file = dir + "/Quorix.krg";
  ASSERT_TRUE(SaveRegistryFile(file, a, kKey, kStoreFileMarker));
  EXPECT_FALSE(a.Modified());

  const auto bytes = bytesOf(file);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "krg");
  EXPECT_EQ(0, std::memcmp(bytes.data() + 3, kStoreFileMarker.data(), 16));
  const uint8_t marker[16] = {0xC2, 0xFE, 0xB2, 0x5B, 0xF2, 0x0F, 0x7F, 0x41,
                              0xB7, 0x12, 0xEB, 0xBF, 0x76, 0xC8, 0x77, 0xD5};
  EXPECT_EQ(0, std::memcmp(bytes.data() + 3, marker, 16));
  const size_t n = (plain.size() + 3) / 4;
  const size_t tail = bytes[24];
  EXPECT_LE(tail, 254u);
  EXPECT_EQ(bytes.size(), 56 + 4 * n + tail);
  for (size_t i = bytes.size() - tail; i < bytes.size(); ++i) EXPECT_LE(bytes[i], 0xFE);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TMyRegistry b;
  ASSERT_TRUE(LoadRegistryFile(file, b, kKey, kStoreFileMarker));
  EXPECT_EQ(plainOf(b), plain);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(StoreFileTest, TwoSavesDrawNewNoncesAndBothLoad) {
  TMyRegistry a;
  fill(a);
  ASSERT_TRUE(SaveRegistryFile(dir + "/1.krg", a, kKey, kStoreFileMarker));
  ASSERT_TRUE(SaveRegistryFile(dir + "/2.krg", a, kKey, kStoreFileMarker));
  const auto f1 = bytesOf(dir + "/1.krg"), f2 = bytesOf(dir + "/2.krg");
  EXPECT_NE(0, std::memcmp(f1.data() + 28, f2.data() + 28, 8));
  EXPECT_EQ(f1.size() - f1[24], f2.size() - f2[24]);
  for (const char* f : {"/1.krg", "/2.krg"}) {
    TMyRegistry b;
    ASSERT_TRUE(LoadRegistryFile(dir + f, b, kKey, kStoreFileMarker));
    EXPECT_EQ(plainOf(b), plainOf(a));
  }
}

TEST_F(StoreFileTest, DamagedOrForeignFilesAreRefusedAndStoreIsUntouched) {
  TMyRegistry a;
  fill(a);
  const std::string file = dir + "/s.krg";
  ASSERT_TRUE(SaveRegistryFile(file, a, kKey, kStoreFileMarker));
  const auto good = bytesOf(file);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string key = kDefaultStoreKeyText;
    TCipherMarker marker = kStoreFileMarker;
  };
  std::vector<Case> cases;
  auto plusOne = good;
  plusOne.push_back(0);
  cases.push_back({"one byte added", plusOne});
  cases.push_back({"one byte removed", {good.begin(), good.end() - 1}});
  cases.push_back({"header only", {good.begin(), good.begin() + 56}});
  cases.push_back({"shorter than a header", {good.begin(), good.begin() + 55}});
  cases.push_back({"empty file", {}});
  auto flipped = good;
  flipped[56 + 10] ^= 1;
  cases.push_back({"flipped data bit", flipped});
  auto badMarker = good;
  badMarker[5] ^= 1;
  cases.push_back({"foreign marker", badMarker});
  cases.push_back({"wrong key", good, "another key"});
  TCipherMarker otherMarker = kStoreFileMarker;
  otherMarker[0] ^= 0xFF;
  cases.push_back({"other marker expected", good, kDefaultStoreKeyText, otherMarker});
  auto longerTail = good;
  longerTail[24] = uint8_t(longerTail[24] + 1);
  cases.push_back({"tail length changed", longerTail});

  for (const Case& c : cases) {
    writeBytes(dir + "/bad.krg", c.bytes);
    TMyRegistry r;
    r.OpenKey("\\Mine", true);
    r.WriteInteger("keep", 1);
    const auto before = plainOf(r);
    r.SetModified(true);
    EXPECT_FALSE(LoadRegistryFile(dir + "/bad.krg", r, c.key, c.marker)) << c.what;
    EXPECT_EQ(plainOf(r), before) << c.what;
  }
}

TEST_F(StoreFileTest, SizeNearFourGigabytesCannotWrapTheLengthCheck) {
  // A size of 2^32 - 3 means n = 2^30 words: 56 + 4n + t wraps to 56 + t in
  // 32 bits, which a 56 + t byte file would then match.
  for (uint32_t size : {0xFFFFFFFDu, 0xFFFFFFFFu}) {
    TpmcCipher c;
    c.SetPassword(kKey);
    c.Marker = kStoreFileMarker;
    c.Tag = {'k', 'r', 'g'};
    c.SetNonce(1, 2);
    uint32_t word = size;
    c.EncryptWords(&word, 1);
    uint32_t digest[4] = {0, 0, 0, 0};
    c.EncryptWords(digest, 4);
    const TMyCipherHeader h = c.BuildHeader(word, 4, digest);
    std::vector<uint8_t> file(h.begin(), h.end());
    file.insert(file.end(), 4, 0);
    TpmcCipher d;
    d.SetPassword(kKey);
    d.Marker = kStoreFileMarker;
    d.Tag = {'k', 'r', 'g'};
    TMemoryStream src(file), dst(std::string("untouched"));
    EXPECT_FALSE(d.DecryptStream(&src, &dst));
    EXPECT_EQ(dst.Text(), "untouched");
  }
}

TEST_F(StoreFileTest, AnyTagLoadsWhateverTheFileIsCalled) {
  TMyRegistry a;
  fill(a);
  ASSERT_TRUE(SaveRegistryFile(dir + "/res.krs", a, kKey, kStoreFileMarker));
  fs::rename(dir + "/res.krs", dir + "/settings.krg");
  TMyRegistry b;
  EXPECT_TRUE(LoadRegistryFile(dir + "/settings.krg", b, kKey, kStoreFileMarker));
  EXPECT_EQ(plainOf(b), plainOf(a));
}

TEST_F(StoreFileTest, UnreadableFilesLoadAsNoFile) {
  ::mkfifo((dir + "/fifo.krg").c_str(), 0600);
  fs::create_directory(dir + "/folder.krg");
  for (const std::string& f : {dir + "/missing.krg", dir + "/fifo.krg", dir + "/folder.krg", std::string("")}) {
    TMyRegistry r;
    EXPECT_NO_THROW(EXPECT_FALSE(LoadRegistryFile(f, r, kKey, kStoreFileMarker))) << f;
  }
}

TEST_F(StoreFileTest, SaveReplacesReadOnlyFileAndFailureKeepsOldFileAndFlag) {
  TMyRegistry a;
  fill(a);
  const std::string file = dir + "/ro.krg";
  writeBytes(file, {1, 2, 3});
  ::chmod(file.c_str(), 0400);
  ASSERT_TRUE(SaveRegistryFile(file, a, kKey, kStoreFileMarker));
  TMyRegistry b;
  EXPECT_TRUE(LoadRegistryFile(file, b, kKey, kStoreFileMarker));

  a.WriteInteger("changed", 1);
  ASSERT_TRUE(a.Modified());
  EXPECT_FALSE(SaveRegistryFile(dir + "/no/such/folder/x.krg", a, kKey, kStoreFileMarker));
  EXPECT_TRUE(a.Modified());
}

// Saves killed half-way leave "<file>.tmp-XXXXXX" behind; the next save in the
// folder removes those of our own pattern that no writer holds, and nothing else.
TEST_F(StoreFileTest, NextSaveRemovesTemporaryFilesOfInterruptedSaves) {
  auto age = [](const std::string& f, int seconds) {
    const timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  };
  const std::string stale1 = dir + "/settings.krg.tmp-a1B2c3";
  const std::string stale2 = dir + "/calls.xml.tmp-ZZ9zz9";
  const std::string fresh = dir + "/other.krg.tmp-q1w2e3";
  const std::string held = dir + "/held.krg.tmp-h0h0h0";
  const std::string foreign[] = {dir + "/notes.tmp-abc", dir + "/data.tmp", dir + "/x.krg.tmp-ab_cd!",
                                 dir + "/keep.txt"};
  for (const auto& f : {stale1, stale2, fresh, held}) writeBytes(f, std::vector<uint8_t>(4096, 0xAA));
  for (const auto& f : foreign) writeBytes(f, {1});
  // Another user's file of our form in a shared folder is not ours to
  // remove (only root can make one here).
  const std::string othersFile = dir + "/theirs.krg.tmp-t4e1r5";
  const bool others = ::geteuid() == 0;
  if (others) {
    writeBytes(othersFile, {1});
    ASSERT_EQ(::chown(othersFile.c_str(), 4242, 4242), 0);
    age(othersFile, 3600);
  }
  for (const auto& f : {stale1, stale2, held}) age(f, 3600);
  for (const auto& f : foreign) age(f, 3600);
  // A writer still busy with its file holds its lock.
  const int heldFd = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(heldFd, 0);
  ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);

  TMyRegistry a;
  fill(a);
  ASSERT_TRUE(SaveRegistryFile(dir + "/settings.krg", a, kKey, kStoreFileMarker));

  EXPECT_FALSE(fs::exists(stale1));
  EXPECT_FALSE(fs::exists(stale2));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(held));
  for (const auto& f : foreign) EXPECT_TRUE(fs::exists(f)) << f;
  if (others) {
    EXPECT_TRUE(fs::exists(othersFile)) << "another user's file went";
  }
  ::close(heldFd);
  // Nothing of the save itself is left over.
  size_t temps = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (IsOwnTempFileName(e.path().filename().string())) ++temps;
  EXPECT_EQ(temps, others ? 3u : 2u);

  EXPECT_EQ(RemoveStaleTempFiles(dir + "/no/such/folder", kStaleTempAge), 0u);
}

TEST(StoreKeyText, ComesFromTheUsersThenTheSystemsConfigElseTheBuiltInText) {
  char tmpl[] = "/tmp/qx-storekey-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::string system = home + "/system.conf";
  const char* old = getenv("QUORIX_HOME");
  const std::string saved = old ? old : "";
  setenv("QUORIX_HOME", home.c_str(), 1);
  EXPECT_EQ(StoreKeyText(system), kDefaultStoreKeyText);
  EXPECT_EQ(std::string(kDefaultStoreKeyText).size(), 68u);
  std::ofstream(system) << "StoreKeyText = site key\n";
  EXPECT_EQ(StoreKeyText(system), "site key");
  std::ofstream(home + "/quorix.conf") << "# mine\r\nOtherKey=1\r\nStoreKeyText=my own key\r\n";
  EXPECT_EQ(StoreKeyText(system), "my own key") << "the user's file wins";
  std::ofstream(home + "/quorix.conf") << "StoreKeyText =\n";
  EXPECT_EQ(StoreKeyText(system), "site key") << "an empty value counts as none";
  std::ofstream(system) << "#StoreKeyText = commented out\n";
  EXPECT_EQ(StoreKeyText(system), kDefaultStoreKeyText);
  EXPECT_EQ(ConfValue(home + "/missing.conf", "StoreKeyText"), "");
  if (old) setenv("QUORIX_HOME", saved.c_str(), 1);
  else unsetenv("QUORIX_HOME");
  fs::remove_all(home);
}

// The program's own files: read with the store key, else the built-in one;
// when neither reads one, why is said in words.
TEST_F(StoreFileTest, AProgramFileIsReadWithEitherKeyOrItsFaultIsSaid) {
  const char* old = getenv("QUORIX_HOME");
  const std::string saved = old ? old : "";
  setenv("QUORIX_HOME", (dir + "/home").c_str(), 1);
  fs::create_directories(dir + "/home");
  std::ofstream(dir + "/home/quorix.conf") << "StoreKeyText = provider key\n";
  TMyRegistry r;
  fill(r);
  ASSERT_TRUE(SaveRegistryFile(dir + "/builtin.krg", r, kKey, kStoreFileMarker));
  ASSERT_TRUE(SaveRegistryFile(dir + "/provider.krg", r, "provider key", kStoreFileMarker));
  ASSERT_TRUE(SaveRegistryFile(dir + "/other.krg", r, "somebody else's key", kStoreFileMarker));
  std::vector<uint8_t> damaged = bytesOf(dir + "/provider.krg");
  damaged[kCipherHeaderSize + 8] ^= 0x40;  // in the body, not its random tail
  writeBytes(dir + "/damaged.krg", damaged);
  std::vector<uint8_t> cut = bytesOf(dir + "/provider.krg");
  cut.resize(cut.size() - 8);
  writeBytes(dir + "/cut.krg", cut);
  writeBytes(dir + "/short.krg", {'k', 'r', 'g'});
  fs::create_directories(dir + "/folder.krg");
  struct Case {
    const char* file;
    std::string fault;  // empty: it loads
  } cases[] = {
      {"provider.krg", ""},
      {"builtin.krg", ""},
      {"other.krg", "it is enciphered with another store key than this machine's (StoreKeyText in quorix.conf), "
                    "or cut short"},
      {"cut.krg", "it is enciphered with another store key than this machine's (StoreKeyText in quorix.conf), "
                  "or cut short"},
      {"damaged.krg", "it is damaged: its check sum does not match"},
      {"short.krg", "it is not an enciphered store file (too short)"},
      {"folder.krg", "it is not a regular file"},
      {"missing.krg", "it cannot be found: No such file or directory"},
  };
  for (const Case& c : cases) {
    TMyRegistry loaded;
    EXPECT_EQ(LoadProgramStoreFile(dir + "/" + c.file, loaded, kMaxSettingsFileBytes), c.fault.empty()) << c.file;
    EXPECT_EQ(ProgramStoreFileFault(dir + "/" + c.file, kMaxSettingsFileBytes), c.fault) << c.file;
    if (c.fault.empty()) {
      EXPECT_EQ(plainOf(loaded), plainOf(r)) << c.file;
    }
  }
  EXPECT_EQ(ProgramStoreFileFault(dir + "/provider.krg", 100), "it is larger than 100 bytes");
  // The user's lists and the replies take the store key alone.
  TMyRegistry strict;
  EXPECT_FALSE(LoadRegistryFile(dir + "/builtin.krg", strict, StoreKeyText(), kStoreFileMarker));
  // A file this user may not read (root reads any: a child as nobody asks).
  ASSERT_EQ(::chmod((dir + "/provider.krg").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  std::string said;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((dir + "/provider.krg").c_str(), 0), 0);
    said = ProgramStoreFileFault(dir + "/provider.krg", kMaxSettingsFileBytes);
  } else {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      ::alarm(60);  // never a hang: the pipe closes when the child dies
      std::string text = "cannot drop to nobody";
      if (::setgid(65534) == 0 && ::setuid(65534) == 0)
        text = ProgramStoreFileFault(dir + "/provider.krg", kMaxSettingsFileBytes);
      if (::write(pipeFds[1], text.data(), text.size()) < 0) _exit(1);
      _exit(0);
    }
    ::close(pipeFds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(said.rfind("permission denied: this user (uid ", 0), 0u) << said;
  EXPECT_NE(said.find(::geteuid() == 0 ? "(owner uid 0, mode 0600)" : "mode 0000)"), std::string::npos) << said;
  if (old) setenv("QUORIX_HOME", saved.c_str(), 1);
  else unsetenv("QUORIX_HOME");
}

// ---- merging ---------------------------------------------------------------

TEST(MergeRegistry, CopiesTreeValuesTagsAndKeepsCurrentKeys) {
  TMyRegistry target, source;
  source.OpenKey("\\A\\B", true);
  source.WriteString("s", "new");
  source.WriteFloat("f", 2.5);
  source.WriteDateTime("d", 3.5);
  TMemoryStream data(std::string("bytes"));
  source.WriteBinaryData("bin", data);
  source.WriteValueTag("bin", 4352);
  source.OpenKey("\\A\\\\Empty", true);  // an empty-named key on the way
  source.WriteInteger("deep", 5);
  source.OpenKey("\\A", false);
  target.OpenKey("\\Elsewhere", true);

  EXPECT_TRUE(MergeRegistry(target, source, nullptr));
  EXPECT_EQ(target.GetCurrentPath(), "\\Elsewhere");
  EXPECT_EQ(source.GetCurrentPath(), "\\A");
  EXPECT_TRUE(target.Modified());
  target.OpenKey("\\A\\B", false);
  EXPECT_EQ(target.ReadString("s", ""), "new");
  EXPECT_EQ(target.ReadFloat("f", 0), 2.5);
  EXPECT_EQ(target.ReadDateTime("d", 0), 3.5);
  EXPECT_EQ(target.ReadValueTag("bin"), 4352);
  TMemoryStream out;
  ASSERT_TRUE(target.ReadBinaryData("bin", out));
  EXPECT_EQ(out.Text(), "bytes");
  ASSERT_TRUE(target.OpenKey("\\A\\\\Empty", false));
  EXPECT_EQ(target.ReadInteger("deep", 0), 5);
}

TEST(MergeRegistry, SkipListRulesAndTypeConflicts) {
  TMyRegistry target, source;
  target.OpenKey("\\System", true);
  target.WriteInteger("Always", 1);
  target.WriteInteger("Exists", 1);
  target.WriteInteger("NotExists", 1);
  target.WriteString("Conflict", "kept");
  target.WriteInteger("Plain", 1);
  target.CloseKey();
  target.WriteInteger("RootVal", 1);

  source.OpenKey("\\System", true);
  for (const char* n : {"Always", "Exists", "NotExists", "Plain", "ExistsNew", "NotExistsNew", "AlwaysNew",
                        "Unknown"})
    source.WriteInteger(n, 2);
  source.WriteInteger("Conflict", 2);
  source.CloseKey();
  source.WriteInteger("RootVal", 2);
  source.WriteBool("backupconfig", false);
  TMemoryStream skip(std::string("\\system\\always=ALWAYS\r\n\\System\\Exists=exists\r\n"
                                 "\\System\\NotExists=NOTEXISTS\n\\System\\ExistsNew=EXISTS\n"
                                 "\\System\\NotExistsNew=NOTEXISTS\n\\System\\AlwaysNew=always\n"
                                 "\\System\\Unknown=SOMETIMES\n\\RootVal=ALWAYS\n"
                                 "\\System\\Plain=EXISTS\n\\System\\Plain=ALWAYS\n"));
  source.WriteBinaryData("SkipList", skip);

  TMemoryStream backup;
  MergeRegistry(target, source, &backup);
  EXPECT_EQ(backup.Size(), 0u);  // BackupConfig is false
  EXPECT_FALSE(target.ValueExists("SkipList"));
  EXPECT_FALSE(target.ValueExists("BackupConfig"));
  EXPECT_EQ(target.ReadInteger("RootVal", 0), 1);
  target.OpenKey("\\System", false);
  const std::pair<const char*, int32_t> expect[] = {
      {"Always", 1},    {"Exists", 1},       {"NotExists", 2}, {"ExistsNew", 2}, {"NotExistsNew", 0},
      {"AlwaysNew", 0}, {"Unknown", 2},      {"Plain", 1},     // first matching line wins
  };
  for (const auto& [name, v] : expect) EXPECT_EQ(target.ReadInteger(name, 0), v) << name;
  EXPECT_EQ(target.ReadString("Conflict", ""), "kept");
}

TEST(MergeRegistry, BackupHoldsTheTargetAsItWas) {
  TMyRegistry target, source;
  target.WriteString("old", "value");
  target.SetModified(false);
  source.WriteBool("BackupConfig", true);
  source.WriteString("new", "value");
  TMemoryStream backup;
  MergeRegistry(target, source, &backup);
  TMyRegistry restored;
  backup.Seek(0);
  ASSERT_TRUE(restored.LoadFromStream(backup));
  EXPECT_TRUE(restored.ValueExists("old"));
  EXPECT_FALSE(restored.ValueExists("new"));
  EXPECT_TRUE(target.ValueExists("new"));
  EXPECT_TRUE(target.Modified());

  // Nothing copied: the backup does not pass for a save of the target.
  TMyRegistry quiet, onlyFlags;
  quiet.WriteInteger("x", 1);
  onlyFlags.WriteBool("BackupConfig", true);
  TMemoryStream b2;
  MergeRegistry(quiet, onlyFlags, &b2);
  EXPECT_GT(b2.Size(), 0u);
  EXPECT_TRUE(quiet.Modified());
}

TEST(MergeRegistry, CopyOfMissingKeyDoesNothing) {
  TMyRegistry target, source;
  CopyRegistryKey(target, source, "\\Nope", nullptr);
  EXPECT_EQ(target.Nodes().size(), 1u);
}

}  // namespace
