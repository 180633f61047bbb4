// The text form of stores and the kstore tool built from it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/registry_tools.h"

namespace {

namespace fs = std::filesystem;
using namespace quorix::foundation;

// Serialises the store unenciphered, so two registries can be compared byte for byte. That is
// stricter than comparing dumps, because a detail the text form lost would be missing from both
// dumps and go unnoticed.
std::vector<uint8_t> plainOf(TMyRegistry& r) {
  TMemoryStream s;
  r.SaveToStream(s);
  return s.Bytes();
}

// Binary mode keeps zero bytes and CR LF as they lie on disk. A file that cannot be opened gives
// an empty string, so callers that need the file check the exit status or a known content first.
std::string readText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A store that uses every type and every awkward name, built through the API.
void buildSample(TMyRegistry& r) {
  r.WriteBool("BackupConfig", true);
  r.OpenKey("\\System", true);
  // The lowest 32-bit integer, written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  r.WriteInteger("MaxLines", -2147483647 - 1);
  r.WriteString("SipUserAgent", "Kestro \"q\"\r\n\t\x01 Grüße");
  r.WriteFloat("F", 0.1);
  // A NaN has no decimal text that keeps its bits, so the dump is expected to write it as
  // bits:7ff8000000000000.
  r.WriteFloat("NaN", std::numeric_limits<double>::quiet_NaN());
  r.WriteFloat("Inf", -std::numeric_limits<double>::infinity());
  // Day 45293 is 2024-01-02, and 10800000 + 240000 + 5678 = 11045678 ms is 03:04:05.678. A whole
  // number of milliseconds gets the calendar form in the dump.
  r.WriteDateTime("Exact", 45293.0 + (3 * 3600000 + 4 * 60000 + 5678) / 86400000.0);
  // This fraction is no whole number of milliseconds, so calendar text would round it. The dump
  // must fall back to the days: form, as it does for the negative value below.
  r.WriteDateTime("Odd", 45293.1234567891);
  r.WriteDateTime("Negative", -1.5);
  TMemoryStream text(std::string("\\System\\MaxLines=ALWAYS\r\n"));
  r.WriteBinaryData("SkipList", text);
  // The length is given because the data starts with a zero byte; without it the string would end
  // there and be empty. These bytes come out as hex:0001ff, while the printable SkipList above
  // comes out as text.
  TMemoryStream bin(std::string("\x00\x01\xff", 3));
  r.WriteBinaryData("Bin", bin);
  // The tag is set on a value that already exists, so this has to follow the write of Bin.
  r.WriteValueTag("Bin", 4352);
  TMemoryStream empty;
  r.WriteBinaryData("Empty", empty);
  // The doubled backslash makes a key with an empty name below System. The path creates four
  // nested keys, the last named b=c#d[e], whose characters also mean something in the text form
  // and so force quotes around the name.
  r.OpenKey("\\System\\\\with space\\a\\b=c#d[e]", true);
  r.WriteBool("", false);
  // Back to the root, so the next value lies there although it is written after the whole System
  // tree. The dump must show that with a [\] header instead of moving the value up to
  // BackupConfig.
  r.CloseKey();
  r.WriteString("after keys", "root value placed last");
  // Only the low-level call can make a name holding a backslash.
  ASSERT_TRUE(r.OpenKeyById(r.OpenOrCreateSubKey(1, "back\\slash")));
  r.WriteInteger("n", 1);
}

// The exact dump of buildSample, so the two change together. Values before the first header belong
// to the root, keys without values still get a header, and names are quoted only where needed: the
// empty key reads "" and the plain key a stays bare.
const char kSampleText[] =
    "# kstore text 1\n"
    "bool BackupConfig = true\n"
    "[\\System]\n"
    "int MaxLines = -2147483648\n"
    "string SipUserAgent = \"Kestro \\\"q\\\"\\r\\n\\t\\x01 Grüße\"\n"
    "float F = 0.1\n"
    "float NaN = bits:7ff8000000000000\n"
    "float Inf = -inf\n"
    "datetime Exact = 2024-01-02 03:04:05.678\n"
    "datetime Odd = days:45293.1234567891\n"
    "datetime Negative = days:-1.5\n"
    "binary SkipList = text:\"\\\\System\\\\MaxLines=ALWAYS\\r\\n\"\n"
    "binary Bin tag=4352 = hex:0001ff\n"
    "binary Empty = text:\"\"\n"
    "[\\System\\\"\"]\n"
    "[\\System\\\"\"\\\"with space\"]\n"
    "[\\System\\\"\"\\\"with space\"\\a]\n"
    "[\\System\\\"\"\\\"with space\"\\a\\\"b=c#d[e]\"]\n"
    "bool \"\" = false\n"
    "[\\]\n"
    "string \"after keys\" = \"root value placed last\"\n"
    "[\\\"back\\\\slash\"]\n"
    "int n = 1\n";

TEST(KStoreText, DumpOfEveryTypeAndNameIsExactAndPacksBackToTheSameStream) {
  TMyRegistry original;
  buildSample(original);
  std::string text, error;
  ASSERT_TRUE(DumpStoreText(original, {}, text, error)) << error;
  EXPECT_EQ(text, kSampleText);

  TMyRegistry packed;
  ASSERT_TRUE(PackStoreText(text, packed, "", error)) << error;
  // Equal streams show that packing restored tags, order and float bits, which equal texts alone
  // would not prove.
  EXPECT_EQ(plainOf(packed), plainOf(original));
  std::string again;
  ASSERT_TRUE(DumpStoreText(packed, {}, again, error));
  EXPECT_EQ(again, text);
}

TEST(KStoreText, BadLinesAreReportedWithTheirNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {"[\\A]\nnumber x = 1\n", "line 2: unknown type"},
      {"int x 1\n", "line 1: '=' expected"},
      {"int x = 12a\n", "line 1: bad integer"},
      {"int x = 2147483648\n", "line 1: bad integer"},
      {"bool x = yes\n", "line 1: bool is"},
      {"string x = \"open\n", "line 1: unterminated"},
      {"string x = \"a\\q\"\n", "line 1: unknown escape"},
      {"string x = \"a\\x00\"\n", "line 1: a string cannot hold a zero byte"},
      {"int x = 1\nint X = 2\n", "line 2: value X appears twice"},
      {"binary b = hex:abc\n", "line 1: odd number"},
      {"binary b = hex:zz\n", "line 1: bad hex"},
      {"binary b = file:\"/no/such/file\"\n", "line 1: cannot read"},
      {"binary b = 00ff\n", "line 1: binary is"},
      {"[\\A\n", "line 1: ']' expected"},
      {"[A]\n", "line 1: a key path starts"},
      {"\n\n# note\nint x = 1\n[\\A]\nint y = 1 tag\n", "line 6: bad integer"},
      {"datetime d = 2024-02-30 00:00:00.000\n", "line 1: bad datetime"},
      {"int aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa = 1\n", "line 1: name longer"},
  };
  for (const auto& [text, message] : cases) {
    TMyRegistry r;
    std::string error;
    EXPECT_FALSE(PackStoreText(text, r, "", error)) << text;
    // rfind with position 0 can match only at the start, so this is a "starts with" check that
    // leaves the rest of the message free.
    EXPECT_EQ(error.rfind(message, 0), 0u) << text << " gave: " << error;
  }
}

TEST(KStoreText, DateTimeTextIsExactOrAbsent) {
  // Day 0 is 1899-12-30, so 2.5 is noon on 1900-01-01. An empty text means the value has no exact
  // calendar form: a fraction off the millisecond grid, a negative day or a NaN.
  const std::pair<double, const char*> cases[] = {
      {0.0, "1899-12-30 00:00:00.000"},
      {1.0, "1899-12-31 00:00:00.000"},
      {2.5, "1900-01-01 12:00:00.000"},
      {2958465.0, "9999-12-31 00:00:00.000"},
      {45293.1234567891, ""},
      {-1.0, ""},
      {std::nan(""), ""},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(FormatDateTimeText(v), text) << v;
    if (*text) {
      // No case holds -7, so a parser that reports success without storing a result fails the
      // comparison below.
      double back = -7;
      ASSERT_TRUE(ParseDateTimeText(text, back));
      EXPECT_EQ(back, v);
    }
  }
}

// Runs the real kstore program in a temporary folder. QUORIX_HOME points into that folder, so a
// quorix.conf of the user running the tests cannot change the keys; a test that wants one creates
// home itself.
class KStoreTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qx-kstore-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    const char* old = getenv("QUORIX_HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. hadHome keeps an
    // unset variable apart from an empty one, so TearDown can restore either.
    oldHome = old ? old : "";
    hadHome = old != nullptr;
    setenv("QUORIX_HOME", (dir + "/home").c_str(), 1);
  }
  void TearDown() override {
    if (hadHome) setenv("QUORIX_HOME", oldHome.c_str(), 1);
    else unsetenv("QUORIX_HOME");
    fs::remove_all(dir);
  }
  // Runs kstore with the arguments (already quoted), output into out.txt.
  int run(const std::string& args) {
    // The line goes through a shell, which is why paths need q(). Both output files are
    // overwritten by each run, so out() and err() show only the latest one.
    const std::string cmd = std::string(QX_KSTORE_PATH) + " " + args + " >" + dir + "/out.txt 2>" + dir + "/err.txt";
    const int rc = std::system(cmd.c_str());
    // system returns a wait status, not the exit code. The -1 for an abnormal end equals none of
    // the codes 0, 1 and 2 the tests ask for.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string out() { return readText(dir + "/out.txt"); }
  std::string err() { return readText(dir + "/err.txt"); }
  // Single quotes keep the path one shell word; the name itself must not contain a single quote.
  std::string q(const std::string& name) { return "'" + dir + "/" + name + "'"; }

  std::string dir, oldHome;
  bool hadHome = false;
};

TEST_F(KStoreTool, PackedSettingsFileLoadsBackIdentically) {
  std::ofstream(dir + "/settings.txt") << kSampleText;
  ASSERT_EQ(run("pack " + q("settings.txt") + " " + q("Quorix.krg")), 0) << err();
  TMyRegistry loaded, expected;
  // Loaded through the library and not through the tool's own dump, so an error that pack and dump
  // share would still show.
  ASSERT_TRUE(LoadRegistryFile(dir + "/Quorix.krg", loaded, kDefaultStoreKeyText, kStoreFileMarker));
  buildSample(expected);
  EXPECT_EQ(plainOf(loaded), plainOf(expected));
  // The three-letter tag stands unenciphered at the start of the file. A plain stream starts with
  // $KStore$ instead, and dump reads both without being told which it gets.
  EXPECT_EQ(readText(dir + "/Quorix.krg").substr(0, 3), "krg");

  ASSERT_EQ(run("dump " + q("Quorix.krg")), 0) << err();
  EXPECT_EQ(out(), kSampleText);
  ASSERT_EQ(run("--plain pack " + q("settings.txt") + " " + q("plain.bin")), 0) << err();
  EXPECT_EQ(readText(dir + "/plain.bin").substr(0, 8), "$KStore$");
  ASSERT_EQ(run("dump " + q("plain.bin") + " " + q("again.txt")), 0) << err();
  EXPECT_EQ(readText(dir + "/again.txt"), kSampleText);
}

TEST_F(KStoreTool, GetSetKeepTheFileFormAndTag) {
  std::ofstream(dir + "/s.txt") << "[\\System]\nint MaxLines = 2\n";
  // The tag deliberately differs from the krg extension, so the check for apr further down shows
  // that set takes the tag from the file and not from its name.
  ASSERT_EQ(run("--tag apr pack " + q("s.txt") + " " + q("s.krg")), 0) << err();
  // The lookup ignores case, and the answer carries the stored spelling MaxLines.
  ASSERT_EQ(run("get " + q("s.krg") + " '\\System' maxlines"), 0) << err();
  EXPECT_EQ(out(), "int MaxLines = 2\n");
  ASSERT_EQ(run("set " + q("s.krg") + " '\\System' 'int MaxLines tag=3 = 9'"), 0) << err();
  // The key \System\New does not exist yet; set creates it.
  ASSERT_EQ(run("set " + q("s.krg") + " '\\System\\New' 'string MaxLines = \"now text\"'"), 0) << err();
  // A value of another type is replaced: the tool is told the type explicitly.
  ASSERT_EQ(run("set " + q("s.krg") + " '\\System' 'string MaxLines = \"x\"'"), 0) << err();
  EXPECT_EQ(readText(dir + "/s.krg").substr(0, 3), "apr");
  ASSERT_EQ(run("dump " + q("s.krg")), 0) << err();
  // The replaced MaxLines now comes after the New key, so the dump returns to [\System] with a
  // second header. The int's tag=3 went with the old value.
  EXPECT_EQ(out(), "# kstore text 1\n[\\System]\n[\\System\\New]\nstring MaxLines = \"now text\"\n"
                   "[\\System]\nstring MaxLines = \"x\"\n");
  EXPECT_NE(run("get " + q("s.krg") + " '\\System' nothing"), 0);
  EXPECT_NE(run("get " + q("s.krg") + " '\\Missing' x"), 0);
}

// A file written over keeps its mode and owner (the shipped settings stay
// readable for every user after root's kstore set); a new one is 0600
// unless --mode says otherwise.
TEST_F(KStoreTool, AFileWrittenOverKeepsItsModeAndOwner) {
  const auto modeOf = [this](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    // The mask 07777 keeps the set-id and sticky bits in the comparison along with the
    // permissions.
    return st.st_mode & 07777;
  };
  std::ofstream(dir + "/s.txt") << "[\\System]\nint MaxLines = 2\n";
  ASSERT_EQ(run("pack " + q("s.txt") + " " + q("new.krg")), 0) << err();
  EXPECT_EQ(modeOf("new.krg"), 0600u);
  ASSERT_EQ(run("--mode 644 pack " + q("s.txt") + " " + q("web.apr")), 0) << err();
  EXPECT_EQ(modeOf("web.apr"), 0644u);
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"set", "set " + q("web.apr") + " '\\System' 'int MaxLines = 3'"},
      {"pack over it", "pack " + q("s.txt") + " " + q("web.apr")},
      {"encrypt over it", "encrypt " + q("s.txt") + " " + q("web.apr")},
  };
  // The cases run in order on the same file, each writing over what the one before left.
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.command), 0) << c.what << ": " << err();
    EXPECT_EQ(modeOf("web.apr"), 0644u) << c.what;
  }
  // 0640 is neither the 0600 of a new file nor the 0644 asked for earlier, so it can only survive
  // by being read from the file.
  ASSERT_EQ(::chmod((dir + "/web.apr").c_str(), 0640), 0);
  // The encrypt case left enciphered text in web.apr, not a store, so a store has to be packed
  // again before set can open it.
  ASSERT_EQ(run("pack " + q("s.txt") + " " + q("web.apr")), 0) << err();
  ASSERT_EQ(run("set " + q("web.apr") + " '\\System' 'int MaxLines = 4'"), 0) << err();
  EXPECT_EQ(modeOf("web.apr"), 0640u);
  // An explicit --mode wins over the mode the file already has.
  ASSERT_EQ(run("--mode 600 set " + q("web.apr") + " '\\System' 'int MaxLines = 5'"), 0) << err();
  EXPECT_EQ(modeOf("web.apr"), 0600u);
  // Root writing over another user's file gives it back.
  if (::geteuid() == 0) {
    // Only root may give a file away, hence the condition. Numeric ids need no matching accounts
    // on the machine.
    ASSERT_EQ(::chown((dir + "/web.apr").c_str(), 4711, 4712), 0);
    ASSERT_EQ(run("set " + q("web.apr") + " '\\System' 'int MaxLines = 6'"), 0) << err();
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/web.apr").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4711u);
    EXPECT_EQ(st.st_gid, 4712u);
  }
  ASSERT_EQ(run("get " + q("web.apr") + " '\\System' MaxLines"), 0) << err();
  // The value 6 is written only in the root branch; otherwise the --mode run's 5 is the last one.
  EXPECT_EQ(out(), ::geteuid() == 0 ? "int MaxLines = 6\n" : "int MaxLines = 5\n");
}

// With a store key of the provider's own in quorix.conf, set still opens
// the files the package ships with the built-in key, and keeps their key:
// the phone reads them so; new files get the configured key.
TEST_F(KStoreTool, SetKeepsTheKeyOfAShippedFile) {
  std::ofstream(dir + "/s.txt") << "[\\Brand]\nint PartnerID = 1\n";
  // Packed before quorix.conf exists, so this file gets the built-in key.
  ASSERT_EQ(run("pack " + q("s.txt") + " " + q("shipped.krg")), 0) << err();
  fs::create_directories(dir + "/home");
  std::ofstream(dir + "/home/quorix.conf") << "StoreKeyText = provider key\n";
  ASSERT_EQ(run("set " + q("shipped.krg") + " '\\Brand' 'int PartnerID = 4711'"), 0) << err();
  TMyRegistry loaded;
  // Opening with the built-in key proves that set wrote the file back under the key it was read
  // with, not under the configured one.
  ASSERT_TRUE(LoadRegistryFile(dir + "/shipped.krg", loaded, kDefaultStoreKeyText, kStoreFileMarker));
  ASSERT_TRUE(loaded.OpenKey("\\Brand\\", false));
  EXPECT_EQ(loaded.ReadInteger("PartnerID", 0), 4711);
  ASSERT_EQ(run("pack " + q("s.txt") + " " + q("reply.apr")), 0) << err();
  TMyRegistry reply;
  EXPECT_TRUE(LoadRegistryFile(dir + "/reply.apr", reply, "provider key", kStoreFileMarker));
  // With --key-file only that key opens a file.
  std::ofstream(dir + "/k.txt") << "provider key\n";
  // The same provider key from quorix.conf let set open this file above, through the fallback to
  // the built-in key. Given by --key-file there is no fallback, so the command must fail.
  EXPECT_NE(run("--key-file " + q("k.txt") + " get " + q("shipped.krg") + " '\\Brand' PartnerID"), 0);
}

TEST_F(KStoreTool, EncryptDecryptAndKeyFromTheConfigFolder) {
  // The length 16 counts the zero byte in the middle (9 + 1 + 6); without it only the first nine
  // characters would be written.
  std::ofstream(dir + "/any.dat", std::ios::binary) << std::string("any bytes\0at all", 16);
  ASSERT_EQ(run("encrypt " + q("any.dat") + " " + q("any.kna")), 0) << err();
  ASSERT_EQ(run("decrypt " + q("any.kna") + " " + q("back.dat")), 0) << err();
  EXPECT_EQ(readText(dir + "/back.dat"), std::string("any bytes\0at all", 16));

  // A key in the configuration file changes the key of every command.
  fs::create_directories(dir + "/home");
  // The blanks around name and value and the CR before the line end must not become part of the
  // key: the last check of this test decrypts with plain "site key".
  std::ofstream(dir + "/home/quorix.conf") << "# site settings\n\n  StoreKeyText =  site key \r\nOther = x\n";
  EXPECT_NE(run("decrypt " + q("any.kna") + " " + q("fail.dat")), 0);
  // The newline ending the key file is not part of the key either, or the decryption below would
  // fail.
  std::ofstream(dir + "/k.txt") << kDefaultStoreKeyText << "\n";
  ASSERT_EQ(run("--key-file " + q("k.txt") + " decrypt " + q("any.kna") + " " + q("ok.dat")), 0) << err();
  ASSERT_EQ(run("encrypt " + q("any.dat") + " " + q("site.kna")), 0) << err();
  TMemoryStream file(readText(dir + "/site.kna")), plain;
  EXPECT_TRUE(DecryptStoreStream(file, plain, "site key", "kna", kStoreFileMarker));
}

TEST_F(KStoreTool, LargeBinariesGoToFilesAndComeBack) {
  TMyRegistry r;
  std::string wave(10000, '\0');
  // The bytes run from 0 to 252 and start over, so the data is not printable text, and a block
  // lost or moved by a power of two would change the content.
  for (size_t i = 0; i < wave.size(); ++i) wave[i] = char(i % 253);
  TMemoryStream data(wave);
  r.OpenKey("\\Sounds", true);
  r.WriteBinaryData("Ring Tone", data);
  r.WriteValueTag("Ring Tone", 3);
  ASSERT_TRUE(SaveRegistryFile(dir + "/res.krs", r, kDefaultStoreKeyText, kStoreFileMarker));
  ASSERT_EQ(run("--bin-dir bins dump " + q("res.krs") + " " + q("res.txt")), 0) << err();
  const std::string text = readText(dir + "/res.txt");
  // The reference is relative to the folder of res.txt, which lets the pack below find the data
  // without --bin-dir.
  EXPECT_NE(text.find("binary \"Ring Tone\" tag=3 = file:\"bins/"), std::string::npos) << text;
  ASSERT_EQ(run("pack " + q("res.txt") + " " + q("res2.krs")), 0) << err();
  TMyRegistry back;
  ASSERT_TRUE(LoadRegistryFile(dir + "/res2.krs", back, kDefaultStoreKeyText, kStoreFileMarker));
  EXPECT_EQ(plainOf(back), plainOf(r));
}

TEST_F(KStoreTool, SeveralTextsPackIntoOneStoreEachWithItsOwnFolder) {
  // As the build packs the resource text with the generated country list.
  fs::create_directories(dir + "/a");
  fs::create_directories(dir + "/gen/flags");
  // Both folders hold a one.bin with different content, so the dump shows which folder each
  // reference was resolved against.
  std::ofstream(dir + "/a/one.bin") << "from a";
  std::ofstream(dir + "/gen/flags/one.bin") << "from gen";
  std::ofstream(dir + "/a/first.txt") << "[\\Res]\nbinary A = file:\"one.bin\"\n[\\Res\\Shared]\nint N = 1\n";
  // Opens a key the first text already made. B must join N there, not replace the key.
  std::ofstream(dir + "/gen/second.txt") << "[\\Res\\Shared]\nbinary B = file:\"flags/one.bin\"\n";
  ASSERT_EQ(run("pack " + q("a/first.txt") + " " + q("gen/second.txt") + " " + q("both.krs")), 0) << err();
  ASSERT_EQ(run("dump " + q("both.krs")), 0) << err();
  EXPECT_EQ(out(),
            "# kstore text 1\n[\\Res]\nbinary A = text:\"from a\"\n[\\Res\\Shared]\nint N = 1\n"
            "binary B = text:\"from gen\"\n");
  // A file missing in the second text names that text.
  std::ofstream(dir + "/gen/bad.txt") << "[\\X]\nbinary C = file:\"missing.bin\"\n";
  EXPECT_EQ(run("pack " + q("a/first.txt") + " " + q("gen/bad.txt") + " " + q("bad.krs")), 1);
  EXPECT_NE(err().find("gen/bad.txt"), std::string::npos) << err();
  EXPECT_FALSE(fs::exists(dir + "/bad.krs"));
  // A single path leaves no output file to pack into, so the command fails.
  EXPECT_EQ(run("pack " + q("a/first.txt")), 1);
}

TEST_F(KStoreTool, DamagedAndHostileInputsFail) {
  TMyRegistry r;
  r.WriteInteger("x", 1);
  ASSERT_TRUE(SaveRegistryFile(dir + "/s.krg", r, kDefaultStoreKeyText, kStoreFileMarker));
  std::string bytes = readText(dir + "/s.krg");
  // One extra byte at the end is enough for the file to be refused.
  std::ofstream(dir + "/long.krg", std::ios::binary) << bytes << 'x';
  EXPECT_EQ(run("dump " + q("long.krg")), 1);
  EXPECT_NE(err().find("not an enciphered store file"), std::string::npos) << err();

  // A plain stream whose only key is its own parent.
  std::string cyclic(1024, '\0');
  // Nine characters replace nine, so the header keeps its 1024 bytes and the record follows
  // directly behind it.
  cyclic.replace(0, 9, "$KStore$\x01");
  std::string rec(104, '\0');
  rec[0] = 1;
  rec[4] = 1;
  rec[8] = 1;
  std::ofstream(dir + "/cycle.bin", std::ios::binary) << cyclic << rec;
  // Walking this key to its root would not end, so the loader has to detect the loop for dump to
  // return at all.
  EXPECT_EQ(run("dump " + q("cycle.bin")), 1);
  EXPECT_NE(err().find("refused"), std::string::npos) << err();

  std::ofstream(dir + "/bad.txt") << "int x = 1\nfloat y = one\n";
  // The first line is valid and the second is not. The whole text must fail without leaving a
  // partly filled output file.
  EXPECT_EQ(run("pack " + q("bad.txt") + " " + q("bad.krg")), 1);
  EXPECT_NE(err().find("line 2: bad float"), std::string::npos) << err();
  EXPECT_FALSE(fs::exists(dir + "/bad.krg"));
  // Exit code 2 marks a command the tool does not know; failures on the data or files themselves
  // give 1.
  EXPECT_EQ(run("frobnicate"), 2);
  EXPECT_EQ(run("dump " + q("missing.krg")), 1);
}

}  // namespace
