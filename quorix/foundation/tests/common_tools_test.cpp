// The program-wide helpers: text, number, colour and duration tools, the WAV
// header, GUID texts, the mode maps, the dialing rules in the store, and
// starting other programs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "platform/version.h"
#include "platform/wav_file.h"
#include "quorix/foundation/common_tools.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

struct TextCase {
  const char* what;
  std::string got;
  std::string want;
};

TEST(CommonTools, TextHelpers) {
  const TextCase cases[] = {
      {"TextBetween quotes", TextBetween(" \"abc\" ", '"', '"'), "abc"},
      {"TextBetween no open", TextBetween("  abc ", '"', '"'), "abc"},
      {"TextBetween no close", TextBetween("x\"abc", '"', '"'), "abc"},
      {"TextBetween empty rest", TextBetween("abc\"", '"', '"'), ""},
      {"TextBetween last close", TextBetween("(a(b)c)d", '(', ')'), "a(b)c"},
      {"QuoteValue", QuoteValue("Mic (USB) 2"), "\"Mic (USB) 2\""},
      {"UnquoteValue", UnquoteValue("\"Mic (USB) 2\""), "Mic (USB) 2"},
      {"UnquoteValue inner quote", UnquoteValue("\"a\"b\""), "\"a\"b\""},
      {"UnquoteValue unquoted", UnquoteValue("plain name"), "plain name"},
      {"UnquoteValue one quote", UnquoteValue("\""), "\""},
      {"UnquoteValue two quotes", UnquoteValue("\"\""), ""},
      {"IfThenStr", IfThenStr(true, "a", "b") + IfThenStr(false, "a", "b"), "ab"},
      {"TrimText", TrimText("\t\r\n a b \x01"), "a b"},
      {"UpperAscii", UpperAscii("aZ-\xe4" "b"), "AZ-\xe4" "B"},
      {"LowerAscii", LowerAscii("Expires: SIP:A\xc4"), "expires: sip:a\xc4"},
      {"CleanPhoneNumber name", CleanPhoneNumber("Ann (+491234)", false), "00491234"},
      {"CleanPhoneNumber host", CleanPhoneNumber("+491234@sip.example", true), "00491234"},
      {"CleanPhoneNumber host kept", CleanPhoneNumber("491234@sip.example", false), "491234@sip.example"},
      {"CleanPhoneNumber leading @", CleanPhoneNumber("@host", true), "@host"},
      {"FilterDialString", FilterDialString("+49 (30) 12", false), "00493012"},
      {"FilterDialString set", FilterDialString("*31#a_b.c-d@e!f", false), "*31#a_b.c-d@ef"},
      {"FilterDialString numeric", FilterDialString("+49 abc*#1", true), "00491"},
      {"FilterDialChars", FilterDialChars("+49 (30) 12"), "+493012"},
      {"StripHostPart", StripHostPart("200@pbx.local"), "200"},
      {"StripHostPart none", StripHostPart("200"), "200"},
      {"TextInParentheses", TextInParentheses("Ann (200)"), "200"},
      {"TextInParentheses reversed", TextInParentheses("a) (b"), "a) (b"},
      {"StripUriHost name", StripUriHost("Ann (200@pbx.local)"), "Ann (200)"},
      {"StripUriHost plain", StripUriHost("200@pbx.local"), "200"},
      {"StripUriHost leading @", StripUriHost("@pbx"), "@pbx"},
      {"StripUriHost no user", StripUriHost("(a@b)"), "(a@b)"},
      {"StripHashDigitPrefix", StripHashDigitPrefix("#3555"), "555"},
      {"StripHashDigitPrefix short", StripHashDigitPrefix("#3"), ""},
      {"StripHashDigitPrefix not digit", StripHashDigitPrefix("#a55"), "#a55"},
      {"StripHashDigitPrefix lone", StripHashDigitPrefix("#"), "#"},
      {"ColorToHex green", ColorToHex(0x0000FF00), "00FF00"},
      {"ColorToHex red first", ColorToHex(0x00563412), "123456"},
      {"HexText 0", HexText(0), "0x0"},
      {"HexText lower case", HexText(0xAB2), "0xab2"},
      {"HexText 32-bit -1", HexText(unsigned(-1)), "0xffffffff"},
      {"HexText 64-bit -1", HexText(uint64_t(-1)), "0xffffffffffffffff"},
      {"FormatDuration 0", FormatDuration(0), "0:00"},
      {"FormatDuration 59", FormatDuration(59), "0:59"},
      {"FormatDuration 3599", FormatDuration(3599), "59:59"},
      {"FormatDuration 3600", FormatDuration(3600), "1:00:00"},
      {"FormatDuration day", FormatDuration(90000), "25:00:00"},
      {"FormatDuration negative", FormatDuration(-5), "0:00"},
      {"DtmfModeToStr 1", DtmfModeToStr(1), "inband"},
      {"DtmfModeToStr 2", DtmfModeToStr(2), "outband"},
      {"DtmfModeToStr 7", DtmfModeToStr(7), "auto"},
      {"DialingTimeOutModeToStr", DialingTimeOutModeToStr(1) + DialingTimeOutModeToStr(2) +
                                      DialingTimeOutModeToStr(0),
       "HangUpDialNoAction"},
      {"Md5HexOfBuffer", Md5HexOfBuffer("abc", 3), "900150983cd24fb0d6963f7d28e17f72"},
      {"Md5HexOfBuffer empty", Md5HexOfBuffer("", 0), "d41d8cd98f00b204e9800998ecf8427e"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// What a link may dial: an address only as the dial string carries it
// (with the host kept, a host name or IPv4 address); a number with
// something to dial, separators allowed.
// Outside text shown on a line and written to the log: controls (C0, DEL,
// C1) and the direction embeddings, overrides and isolates are blanks on
// screen and escapes in the log; bytes that are no UTF-8 stay for the
// screen (shown as U+FFFD) and are escaped in the log; all else stays.
TEST(CommonTools, ScreenAndLogSafeTexts) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string text, screen, log;
  };
  const Case cases[] = {
      {"plain", "Bob (100@peer.net)", "Bob (100@peer.net)", "Bob (100@peer.net)"},
      {"tab", "a\tb", "a b", "a\tb"},
      {"NUL, ESC, line ends, DEL", "a\0b\x1B[2Jc\r\nd\x7F\ne\rf"s, "a b [2Jc  d  e f",
       "a\\x00b\\x1B[2Jc\nd\\x7F\ne\\x0Df"},
      {"C1 (U+009B, CSI)", "a\xC2\x9B" "2J", "a 2J", "a\\u009B2J"},
      {"right-to-left override", "invoice\xE2\x80\xAEtxt.exe", "invoice txt.exe", "invoice\\u202Etxt.exe"},
      {"embeddings and isolates", "\xE2\x80\xAA\xE2\x80\xAC\xE2\x81\xA6\xE2\x81\xA9", "    ",
       "\\u202A\\u202C\\u2066\\u2069"},
      {"letters of any script stay", "J\xC3\xBCrgen \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x93\x9E",
       "J\xC3\xBCrgen \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x93\x9E",
       "J\xC3\xBCrgen \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x93\x9E"},
      {"marks that turn nothing around stay", "a\xE2\x80\x8F" "b", "a\xE2\x80\x8F" "b", "a\xE2\x80\x8F" "b"},
      {"no UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate", "\x9B|\xE2\x80|\xC0\xAF|\xED\xA0\x80",
       "\x9B|\xE2\x80|\xC0\xAF|\xED\xA0\x80", "\\x9B|\\xE2\\x80|\\xC0\\xAF|\\xED\\xA0\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScreenSafeText(c.text), c.screen);
    EXPECT_EQ(LogSafeText(c.text), c.log);
    EXPECT_EQ(LogSafeText(LogSafeText(c.text)), c.log) << "escaping again changes nothing";
  }
}

TEST(CommonTools, DialableAddressesOfLinks) {
  struct Case {
    const char* text;
    bool keepHost, stripHost;
  };
  const Case cases[] = {
      {"alice@lab.test", true, true},
      {"alice@192.0.2.7", true, true},
      {"+49 (30) 1234-56", true, true},
      {"0301234", true, true},
      {"alice", true, true},
      {"alice@[::1]", false, true},
      {"bob@127.0.0.1:5070", false, true},
      {"alice@", false, true},
      {"alice@.lab", false, true},
      {"a b@lab.test", false, false},
      {"@lab.test", false, false},
      {"@", false, false},
      {"", false, false},
      {"  ", false, false},
      {"a@b@c", false, false},
      {"()-/", true, true},  // '-' is a dial character
      {"( )/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDialableAddress(c.text, true, false), c.keepHost) << c.text;
    EXPECT_EQ(IsDialableAddress(c.text, false, false), c.stripHost) << c.text;
  }
  // Dialling digits only: a name is nothing to dial.
  EXPECT_FALSE(IsDialableAddress("alice@lab.test", true, true));
  EXPECT_TRUE(IsDialableAddress("030 1234", true, true));
}

TEST(CommonTools, NumbersPositionsAndSplitting) {
  EXPECT_EQ(SplitText("1000  1070 -1060 ", ' '), (std::vector<std::string>{"1000", "1070", "-1060"}));
  EXPECT_TRUE(SplitText("", ' ').empty());
  EXPECT_TRUE(SplitText("   ", ' ').empty());
  EXPECT_EQ(SplitText("a", ','), (std::vector<std::string>{"a"}));
  EXPECT_EQ(CharPos("a@b@c", '@'), 2);
  EXPECT_EQ(LastCharPos("a@b@c", '@'), 4);
  EXPECT_EQ(CharPos("abc", '@'), 0);
  EXPECT_EQ(LastCharPos("", '@'), 0);
  EXPECT_TRUE(IntToBool(-1));
  EXPECT_FALSE(IntToBool(0));
  EXPECT_TRUE(IsAllDigits(""));
  EXPECT_TRUE(IsAllDigits("0123"));
  EXPECT_FALSE(IsAllDigits("12a"));
  EXPECT_FALSE(IsAllDigits("+1"));
  const TCallerInfo named = SplitCallerInfo("Ann Smith (200@pbx.local)", false);
  EXPECT_EQ(named.name, "Ann Smith");
  EXPECT_EQ(named.address, "200@pbx.local");
  EXPECT_EQ(named.whole, "Ann Smith (200@pbx.local)");
  const TCallerInfo skipped = SplitCallerInfo("Ann Smith (200@pbx.local)", true);
  EXPECT_EQ(skipped.address, "200");
  const TCallerInfo bare = SplitCallerInfo("200@pbx.local", true);
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.address, "200");
  EXPECT_EQ(SplitCallerInfo(" (", false).address, "");
  const TCallerInfo bracketed = SplitCallerInfo("Boss (ceo@corp) (666@evil.net)", false);
  EXPECT_EQ(bracketed.name, "Boss (ceo@corp)");
  EXPECT_EQ(bracketed.address, "666@evil.net");
  EXPECT_EQ(SplitCallerInfo("Bob (100@peer.net", false).address, "100@peer.net");
  EXPECT_EQ(StrToDtmfMode(" InBand "), 1);
  EXPECT_EQ(StrToDtmfMode("OUTBAND"), 2);
  EXPECT_EQ(StrToDtmfMode("rfc2833"), 0);
  EXPECT_EQ(StrToDialingTimeOutMode("HangUp"), 1);
  EXPECT_EQ(StrToDialingTimeOutMode("DIAL"), 2);
  EXPECT_EQ(StrToDialingTimeOutMode(" hangup"), 0);  // not trimmed
  EXPECT_EQ(StrToDialingTimeOutMode("NoAction"), 0);
}

TEST(CommonTools, ColoursReadRedFirstAndCountBadPairsAsZero) {
  struct {
    const char* text;
    TColor want;
  } cases[] = {{"#00FF00", 0x0000FF00}, {"00ff00", 0x0000FF00}, {" FF0000 ", 0x000000FF},
               {"5286D6", 0x00D68652},  {"zz0000", 0},           {"zzFFFF", 0x00FFFF00},
               {"#12", 0x00000012},     {"", 0},                 {"#", 0}};
  for (const auto& c : cases) EXPECT_EQ(HexToColor(c.text), c.want) << c.text;
  for (const char* hex : {"5286D6", "104194", "003094", "CEE7FF", "7BA6E7", "FF0000"})
    EXPECT_EQ(ColorToHex(HexToColor(hex)), hex);
}

TEST(CommonTools, DatesGuidsAndSerials) {
  EXPECT_EQ(NullDate(), 1.0);
  EXPECT_DOUBLE_EQ(SecondsToDays(43200), 0.5);
  EXPECT_TRUE(IsToday(NowDateTime()));
  EXPECT_FALSE(IsToday(NowDateTime() - 1.0));
  EXPECT_FALSE(IsToday(NullDate()));
  const std::regex guidForm("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string g = NewGuidString();
    EXPECT_TRUE(std::regex_match(g, guidForm)) << g;
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 50u);
  TGuid fixed{};
  for (size_t i = 0; i < fixed.size(); ++i) fixed[i] = uint8_t(0x11 * (i % 16));
  EXPECT_EQ(GuidToString(fixed), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  const int32_t first = NextSerialNumber();
  EXPECT_GE(first, 1);
  EXPECT_EQ(NextSerialNumber(), first + 1);
}

TEST(CommonTools, WaveFileHeaderThenSamples) {
  EXPECT_FALSE(WriteWaveFile(nullptr, nullptr));
  TMemoryStream pcm(std::string("\x01\x00\xff\x7f", 4));
  EXPECT_FALSE(WriteWaveFile(&pcm, nullptr));
  TMemoryStream out;
  ASSERT_TRUE(WriteWaveFile(&pcm, &out));
  const std::vector<uint8_t>& b = out.Bytes();
  ASSERT_EQ(b.size(), 48u);
  const uint8_t want[44] = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                            16,  0,   0,   0,   1,  0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0,
                            2,   0,   16,  0,   'd', 'a', 't', 'a', 4, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), want, 44), 0);
  EXPECT_EQ(std::memcmp(b.data() + 44, pcm.Bytes().data(), 4), 0);
  // The audio path's reader takes what the writer made.
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(qx::parseWav(b.data(), b.size(), &samples, &error)) << error;
  EXPECT_EQ(samples, (std::vector<int16_t>{1, 32767}));
  TMemoryStream empty, header;
  EXPECT_TRUE(WriteWaveFile(&empty, &header));
  EXPECT_EQ(header.Size(), 44u);
}

TEST(CommonTools, DialingRulesLiveInTheSystemKeyWithTheirTag) {
  TMyRegistry store;
  store.OpenKey("\\GUI\\", true);
  const int32_t gui = store.CurrentKeyId();
  TMemoryStream none;
  LoadDialingRulesStream(store, none);
  EXPECT_EQ(none.Size(), 0u);
  TMemoryStream rules(std::string("<DialingRules>\r\n</DialingRules>"));
  rules.Seek(5);  // the whole stream is stored, wherever its position
  SaveDialingRulesStream(store, rules);
  EXPECT_EQ(store.CurrentKeyId(), gui);
  ASSERT_TRUE(store.OpenKey("\\System\\", false));
  EXPECT_EQ(store.ReadValueTag("NewDialingRules"), kDialingRulesTag);
  store.OpenKeyById(gui);
  TMemoryStream back(std::string("prefix"));
  back.Seek(6);
  LoadDialingRulesStream(store, back);
  EXPECT_EQ(back.Text(), "prefix<DialingRules>\r\n</DialingRules>");
  EXPECT_EQ(store.CurrentKeyId(), gui);
}

TEST(CommonTools, AlignRectModes) {
  const TRect outer{100, 200, 500, 400};  // 400 x 200
  const TRect offsets{10, 20, 0, 0};
  struct {
    int mode;
    int left, top;
  } cases[] = {{1, 110, 220}, {2, 100 + 400 - 50 - 10, 220}, {3, 110, 200 + 200 - 31 - 20},
               {4, 440, 349},  {5, 100 + 175, 200 + 84},      {0, 110, 220}, {9, 110, 220}};
  for (const auto& c : cases) {
    TRect inner{1, 1, 51, 32};  // 50 x 31
    AlignRectInRect(c.mode, outer, inner, offsets);
    EXPECT_EQ(inner.left, c.left) << c.mode;
    EXPECT_EQ(inner.top, c.top) << c.mode;
    EXPECT_EQ(inner.Width(), 50) << c.mode;
    EXPECT_EQ(inner.Height(), 31) << c.mode;
  }
}

class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qx-run-" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(RunProcessTest, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  const fs::path marker = dir / "shell-ran";
  const fs::path out = dir / "args.txt";
  // Quotes, blanks and shell syntax arrive untouched, one argument each.
  const std::vector<std::string> args = {"-c", "printf '%s\\n' \"$@\" > args.txt; pwd >> args.txt", "sh",
                                         "a b", "\"q\"", "$(touch " + marker.string() + ")", "x;y"};
  const int64_t pid = RunProcess("/bin/sh", args, dir.string() + "/", true);
  EXPECT_GT(pid, 0);
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "a b\n\"q\"\n$(touch " + marker.string() + ")\nx;y\n" + dir.string() + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunProcessTest, WaitCallbackCanEndTheProgramAndNoWaitReturnsAtOnce) {
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  const int64_t pid = RunProcess("/bin/sleep", {"30"}, "", true, [&](int64_t, bool& terminate) {
    ++calls;
    terminate = calls == 3;
  });
  EXPECT_GT(pid, 0);
  EXPECT_EQ(calls, 3);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(kill(pid_t(pid), 0), 0);  // gone

  const fs::path done = dir / "done";
  const int64_t detached = RunProcess("/bin/sh", {"-c", "sleep 0.2; touch done"}, dir.string(), false);
  EXPECT_GT(detached, 0);
  EXPECT_FALSE(fs::exists(done));
  for (int i = 0; i < 200 && !fs::exists(done); ++i) usleep(20000);
  EXPECT_TRUE(fs::exists(done));

  EXPECT_EQ(RunProcess((dir / "no-such-program").string(), {}, "", true), 0);
  EXPECT_EQ(RunProcess((dir / "no-such-program").string(), {}, "", false), 0);
}

TEST(CommonTools, FileVersionIsTheBuildsForTheProgramOnly) {
  EXPECT_EQ(GetFileVersionString("  "), qx::versionText());
  EXPECT_EQ(GetFileVersionString("/bin/sh"), "<NA>");
  EXPECT_EQ(GetFileVersionString("/no/such/file"), "<NA>");
}

// The file is read a megabyte at a time: a marker cut by a chunk's end is
// still found whole, never as its first digits.
TEST(CommonTools, FileVersionMarkerAcrossTheReadChunks) {
  const std::string marker = std::string("QRX") + "VER:" + "12.345.6789.1011";
  const fs::path file = fs::temp_directory_path() / ("qx-version-" + std::to_string(getpid()));
  const size_t chunk = 1 << 20;
  for (const size_t at : {size_t(0), chunk - marker.size(), chunk - 10, chunk - 3, chunk - 1, chunk, chunk + 5,
                          chunk - 70, chunk - 64 - 5, 3 * chunk + 17}) {
    SCOPED_TRACE(at);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << std::string(at, 'x') << marker << std::string(100, '\0') << marker.substr(0, 10) << "9.9.9.9";
    }
    EXPECT_EQ(GetFileVersionString(file.string()), "12.345.6789.1011");
  }
  // Only a marker's beginning, at the end of a chunk and of the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(chunk - 5, 'x') << marker.substr(0, 12);
  EXPECT_EQ(GetFileVersionString(file.string()), "<NA>");
  fs::remove(file);
}

}  // namespace
