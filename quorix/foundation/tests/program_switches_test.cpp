// The command line as a desktop user types it: help and version, the GNU
// spellings of the program's switches, and unknown switches.
#include "quorix/foundation/program_switches.h"

#include <gtest/gtest.h>

#include "platform/version.h"
#include "quorix/foundation/command_line.h"

namespace {

using namespace quorix::foundation;

TEST(ProgramSwitches, ReadAsTheProgramReadsThem) {
  struct Case {
    std::vector<std::string> params;
    bool help, version;
    std::vector<std::string> params_out;
    std::vector<std::string> unknown;
  } cases[] = {
      {{}, false, false, {}, {}},
      {{"--help"}, true, false, {"--help"}, {}},
      {{"-h"}, true, false, {"-h"}, {}},
      {{"--version"}, false, true, {"--version"}, {}},
      {{"-v", "--log"}, false, true, {"-v", "/LOG"}, {}},
      // The GNU spellings become the program's own.
      {{"--log", "--multiple", "--phoneid=3"}, false, false, {"/LOG", "/MULTIPLE", "/PHONEID=3"}, {}},
      {{"--LOG", "--PhoneId=12"}, false, false, {"/LOG", "/PHONEID=12"}, {}},
      // The program's own spellings and options stay as they are.
      {{"/LOG", "/multiple", "/PHONEID=2", "/CONFIG=aHR0cA==", "/CONFIG2=x", "-ForceUpdate", "/logcountryinfo",
        "-$sysnumber3=110", "/writeapr", "--WriteApr"},
       false,
       false,
       {"/LOG", "/multiple", "/PHONEID=2", "/CONFIG=aHR0cA==", "/CONFIG2=x", "-ForceUpdate", "/logcountryinfo",
        "-$sysnumber3=110", "/writeapr", "--WriteApr"},
       {}},
      // Unknown switches are named and passed on; help in any other case is no help.
      {{"--frobnicate", "/NOPE", "-x=1", "--Help", "-$sysnumber10=1"},
       false,
       false,
       {"--frobnicate", "/NOPE", "-x=1", "--Help", "-$sysnumber10=1"},
       {"--frobnicate", "/NOPE", "-x=1", "--Help", "-$sysnumber10=1"}},
      // Qt's own switches, plain words, URLs, paths and a lone dash are no unknown switches.
      {{"-platform", "offscreen", "-style=fusion", "-reverse", "sip:100@example.org", "/home/me/file", "-", "/"},
       false,
       false,
       {"-platform", "offscreen", "-style=fusion", "-reverse", "sip:100@example.org", "/home/me/file", "-", "/"},
       {}},
      // "--phoneid" without a number is the program's switch with an empty value.
      {{"--phoneid="}, false, false, {"/PHONEID="}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.params));
    const TProgramSwitches s = ReadProgramSwitches(c.params);
    EXPECT_EQ(s.help, c.help);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.params, c.params_out);
    EXPECT_EQ(s.unknown, c.unknown);
  }
}

TEST(ProgramSwitches, GnuSpellingsReachTheCommandLineChecks) {
  const TProgramSwitches s = ReadProgramSwitches({"--multiple", "--phoneid=4", "--log"});
  const TCommandLine line(s.params);
  EXPECT_TRUE(line.HasCmdLineParam("/LOG"));
  EXPECT_TRUE(line.HasCmdLineParam("/MULTIPLE"));
  EXPECT_EQ(line.PhoneId(), 4);
  EXPECT_TRUE(line.HasOption("log"));
}

TEST(ProgramSwitches, HelpNamesEverySwitchAndVersionTheBuild) {
  const std::string help = ProgramHelpText("quorix");
  EXPECT_EQ(help.rfind("Usage: quorix ", 0), 0u);
  for (const char* s : {"--help", "--version", "--log", "/LOG", "--multiple", "/MULTIPLE", "--phoneid=N", "/PHONEID=N",
                        "/CONFIG=", "/CONFIG2=", "/writeapr", "quorix.krg", "res.krs"})
    EXPECT_NE(help.find(s), std::string::npos) << s;
  EXPECT_EQ(ProgramVersionText("Quorix"), std::string("Quorix ") + qx::versionText() + "\n");
}

}  // namespace
