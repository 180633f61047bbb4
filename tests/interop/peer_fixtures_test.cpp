// The peer fixtures themselves: what a test relies on when a peer goes away
// or when the machine runs other tests' X servers beside it.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/linphone_fixture.h"
#include "tests/interop/peer_process.h"

namespace qxtest {
namespace {

std::vector<std::string> environmentOf(pid_t pid) {
  const std::string raw = readTextFile("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> vars;
  for (size_t at = 0; at < raw.size();) {
    const size_t end = raw.find('\0', at);
    vars.push_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return vars;
}

// A command to a peer that has ended fails; it does not end the test
// program with SIGPIPE before the test can say what happened.
TEST(ChildProcessInput, AWriteToAChildThatHasEndedFailsAndTheTestGoesOn) {
  const std::string dir = makeTempDir("qx-child-input-");
  ASSERT_FALSE(dir.empty());
  ChildProcess child;
  ChildProcess::Options options;
  options.inputPipe = true;
  std::string error;
  ASSERT_TRUE(child.start({findProgram("true")}, dir + "/out.log", &error, options)) << error;
  ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(child.writeInput("quit\n"));
  EXPECT_FALSE(child.writeInput("quit\n"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// linphonec's video output opens ":0" when DISPLAY is not set; on a test
// machine that is some other test's Xvfb, whose end would end linphonec.
// It runs with an empty DISPLAY and nothing else of the desktop's.
TEST(LinphonePeerEnvironment, ItReachesForNoDisplay) {
  std::string why;
  if (!LinphonePeer::available(&why)) GTEST_SKIP() << why;
  if (!KamailioRegistrar::available()) GTEST_SKIP() << "kamailio or kamcmd is not installed";
  KamailioRegistrar kamailio;
  std::string error;
  ASSERT_TRUE(kamailio.start(&error)) << error;
  LinphonePeer linphone;
  LinphoneOptions options;
  options.video = true;
  ASSERT_TRUE(linphone.startRegistered(kamailio, options, &error)) << error;
  const std::vector<std::string> vars = environmentOf(linphone.pid());
  ASSERT_FALSE(vars.empty());
  int displays = 0;
  for (const std::string& v : vars) {
    if (v.starts_with("DISPLAY=")) {
      ++displays;
      EXPECT_EQ(v, "DISPLAY=");
    }
    EXPECT_FALSE(v.starts_with("WAYLAND_DISPLAY=")) << v;
    EXPECT_FALSE(v.starts_with("XAUTHORITY=")) << v;
  }
  EXPECT_EQ(displays, 1);
}

}  // namespace
}  // namespace qxtest
