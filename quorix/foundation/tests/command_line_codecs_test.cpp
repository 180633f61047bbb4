// The command line's switches and option list, and codec rankings filtered
// by the codecs the settings enable.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "quorix/foundation/codec_settings.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/log_system.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;

TEST(CommandLine, OptionNamesLoseOneSlashAndAllDashes) {
  struct {
    const char* param;
    bool isLog;
    const char* line;
  } cases[] = {{"log", true, "log"},     {"/log", true, "log"},      {"-log", true, "log"},
               {"--log", true, "log"},   {"/--LOG", true, "LOG"},    {"//log", false, "/log"},
               {"-/log", false, "/log"}, {"log=1", false, "log=1"}, {"", false, ""},
               {"/", false, ""},         {"---", false, ""}};
  for (const auto& c : cases) {
    const TCommandLine line({c.param});
    EXPECT_EQ(line.HasOption("log"), c.isLog) << c.param;
    ASSERT_EQ(line.OptionLines().size(), 1u);
    EXPECT_EQ(line.OptionLines()[0], c.line) << c.param;
  }
}

TEST(CommandLine, ExactSwitchesAndOptionValues) {
  const char* argv[] = {"/usr/bin/quorix", "/log",  "/multiple", "/PhoneId=3", "/PHONEID=9",
                        "/config=aHR0cA==", "-$sysnumber1=110", "--greeting=Hello\\nWorld",
                        "ForceUpdate", "/empty=", "log=1"};
  const TCommandLine line = TCommandLine::FromArgv(int(std::size(argv)), argv);
  EXPECT_TRUE(line.HasCmdLineParam("/LOG"));
  EXPECT_TRUE(line.HasCmdLineParam("/MULTIPLE"));
  EXPECT_FALSE(line.HasCmdLineParam("LOG"));  // exact: the slash counts
  EXPECT_FALSE(line.HasCmdLineParam("/quorix"));
  EXPECT_TRUE(line.HasConfigParam());
  EXPECT_FALSE(line.HasConfig2Param());
  EXPECT_EQ(line.ParamValue("/CONFIG="), "aHR0cA==");
  EXPECT_EQ(line.PhoneId(), 3);  // the first one counts
  EXPECT_TRUE(line.HasOption("LOG"));
  EXPECT_TRUE(line.HasOption("forceupdate"));
  EXPECT_FALSE(line.HasOption("writeapr"));
  EXPECT_EQ(line.GetOptionValue("$SYSNUMBER1", "x"), "110");
  EXPECT_EQ(line.GetOptionValue("greeting", ""), "Hello\r\nWorld");
  EXPECT_EQ(line.GetOptionValue("empty", "def"), "def");
  EXPECT_EQ(line.GetOptionValue("absent", "def"), "def");
  EXPECT_EQ(line.GetOptionValue("log", ""), "1");
  EXPECT_EQ(line.GetCommandLineText(),
            "/log /multiple /PhoneId=3 /PHONEID=9 /config=aHR0cA== -$sysnumber1=110 "
            "--greeting=Hello\\nWorld ForceUpdate /empty= log=1");

  for (const char* bad : {"/PHONEID=0", "/PHONEID=-2", "/PHONEID=x", "/PHONEID=", "/PHONEID=2x"})
    EXPECT_EQ(TCommandLine({bad}).PhoneId(), 0) << bad;
  EXPECT_TRUE(TCommandLine({"/Config2=abc"}).HasConfig2Param());
  EXPECT_FALSE(TCommandLine({"/Config2=abc"}).HasConfigParam());

  InitOptionList(int(std::size(argv)), argv);
  EXPECT_TRUE(ProgramCommandLine().HasOption("log"));
  FreeOptionList();
  EXPECT_FALSE(ProgramCommandLine().HasOption("log"));
}

class CodecRanking : public ::testing::Test {
 protected:
  void Enable(std::initializer_list<int> numbers) {
    store.OpenKey("\\System\\Codecs\\", true);
    for (int n : numbers) store.WriteBool(std::to_string(n), true);
    store.CloseKey();
  }
  TMyRegistry store;
};

TEST_F(CodecRanking, NamesAndDefaults) {
  EXPECT_EQ(CodecName(0), "G711a");
  EXPECT_EQ(CodecName(21), "G726.32");
  EXPECT_EQ(CodecName(80), "G729a");
  EXPECT_EQ(CodecName(1), "");
  EXPECT_EQ(CodecName(-1000), "");
  TCodecSettings codecs(store);
  EXPECT_EQ(codecs.DefaultCodecRanking(true), "");  // no Codecs key: nothing enabled
  Enable({1000, 1012, 1020, 1021, 1022, 1023, 1030, 1040, 1050, 1060, 1070, 1080});
  EXPECT_EQ(codecs.DefaultCodecRanking(true), kBroadbandCodecRanking);
  EXPECT_EQ(codecs.DefaultCodecRanking(false), kNarrowbandCodecRanking);
}

TEST_F(CodecRanking, EveryCodecThePhoneOffersIsListed) {
  // The media library's rows that the phone offers, by codec id; the rows
  // that code the same codec through the speech kit (1, 24 to 27, 71) share
  // their codec's entry.
  const std::pair<int, const char*> offered[] = {{0, "G711a"},    {10, "G722"},    {11, "G722.1"},  {12, "G723"},
                                                 {20, "G726.40"}, {21, "G726.32"}, {22, "G726.24"}, {23, "G726.16"},
                                                 {30, "GSM"},     {40, "iLBC"},    {50, "Speex"},   {60, "PCM"},
                                                 {70, "G711u"},   {80, "G729a"},   {81, "G728"}};
  std::string all;
  for (const auto& [id, name] : offered) {
    EXPECT_EQ(CodecName(id), name) << id;
    Enable({1000 + id});
    all += (all.empty() ? "" : " ") + std::to_string(1000 + id);
  }
  // Switched on, each is in the list in ascending order, choosable like the others.
  EXPECT_EQ(TCodecSettings(store).FilterCodecRanking(""), all);
  EXPECT_EQ(TCodecSettings(store).DefaultCodecRanking(true), std::string(kBroadbandCodecRanking) + " 1010 1011 1081");
  // A stored ranking keeps its order and switches; the codecs it lacks follow it.
  EXPECT_EQ(TCodecSettings(store).FilterCodecRanking("1040 -1000 -1081 1070"),
            "1040 -1000 -1081 1070 1010 1011 1012 1020 1021 1022 1023 1030 1050 1060 1080");
}

TEST_F(CodecRanking, ASetSavedBeforeTheNewerCodecsKeepsThemOff) {
  // Saved before G.722, G.722.1 and G.728 had numbers: the twelve it names.
  Enable({1000, 1012, 1020, 1021, 1022, 1023, 1030, 1040, 1050, 1060, 1070, 1080});
  TCodecSettings codecs(store);
  EXPECT_EQ(codecs.FilterCodecRanking("1081 1010 1040 -1000 1070 1011"),
            "1040 -1000 1070 1012 1020 1021 1022 1023 1030 1050 1060 1080");
  // Switched on later, by the store: there at the next start.
  Enable({1010, 1011, 1081});
  EXPECT_EQ(TCodecSettings(store).FilterCodecRanking("1081 -1010"),
            "1081 -1010 1000 1011 1012 1020 1021 1022 1023 1030 1040 1050 1060 1070 1080");
}

TEST_F(CodecRanking, FilterKeepsEnabledTokensThenAppendsTheMissingOnes) {
  Enable({1070, 1000});
  store.OpenKey("\\System\\Codecs\\", true);
  store.WriteBool("1040", false);
  store.WriteInteger("1060", 1);  // another type reads as off
  store.OpenKey("\\GUI\\", true);
  const int32_t gui = store.CurrentKeyId();
  TCodecSettings codecs(store);
  struct {
    const char* ranking;
    const char* want;
  } cases[] = {
      {kBroadbandCodecRanking, "1000 1070"},
      {"-1070 1040", "-1070 1000"},
      {"1040 1080", "1000 1070"},
      {"", "1000 1070"},
      {"  1070   1070 ", "1070 1070 1000"},
      {"-1000 -1070", "-1000 -1070"},
      {"+1070", "+1070 1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(codecs.FilterCodecRanking(c.ranking), c.want) << c.ranking;
  EXPECT_EQ(store.CurrentKeyId(), gui);
}

TEST_F(CodecRanking, BadTokensAreSkippedAndLogged) {
  Enable({1000, 1070});
  TCodecSettings codecs(store);
  test::LogCapture log;
  EXPECT_EQ(codecs.FilterCodecRanking("G711 1070 10x0 +-1000 99999999999999999999"), "1070 1000");
  const std::vector<std::string> logged = log.Lines();
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_NE(logged[0].find("\"G711\" is no codec number"), std::string::npos) << logged[0];
  EXPECT_NE(logged[3].find("99999999999999999999"), std::string::npos) << logged[3];
}

TEST_F(CodecRanking, EnabledSetIsReadOnceTheKeyExists) {
  TCodecSettings codecs(store);
  EXPECT_EQ(codecs.FilterCodecRanking("1000"), "");  // no key yet: looked for again next time
  Enable({1000});
  EXPECT_EQ(codecs.FilterCodecRanking("1070 1000"), "1000");
  Enable({1070});  // changes during the run are not seen
  EXPECT_EQ(codecs.FilterCodecRanking("1070 1000"), "1000");
  EXPECT_EQ(TCodecSettings(store).FilterCodecRanking("1070 1000"), "1070 1000");
}

}  // namespace
