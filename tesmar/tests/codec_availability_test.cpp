// Which codecs are offered when another process has tried them (the codec
// probe) instead of this one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tesmar/codec_state.h"
#include "tesmar/codec_table.h"
#include "tesmar/media_data.h"

extern char** environ;

namespace tesmar {
namespace {

// The KV ids of the audio list a ranking makes, telephone events left out.
std::vector<int> offered(const char* ranking) {
  CMediaData data(ranking, nullptr);
  std::vector<int> ids;
  for (const auto& m : data.sAudioMediaList) {
    if (m->kvCodecId != CMediaDescription::kTelephoneEventId) ids.push_back(m->kvCodecId);
  }
  return ids;
}

bool worksHere(int id) {
  auto row = createAudioDescription(id);
  const CCodecState* state = row->createCodecState();
  return state != nullptr && state->isReady();
}

bool mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(part) != std::string::npos;
}

// The probe's output and exit status, run with extra environment entries.
struct ProbeRun {
  std::string output;
  int status = -1;
};

ProbeRun runProbe(const std::vector<std::string>& extraEnvironment) {
  ProbeRun run;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : extraEnvironment) replaced = replaced || extra.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& e : extraEnvironment) env.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = QX_CODECPROBE_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc == 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) break;
      run.output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  ::close(out[0]);
  return run;
}

class CodecAvailability : public testing::Test {
 protected:
  void SetUp() override { forgetAudioCodecAvailability(); }
  void TearDown() override { forgetAudioCodecAvailability(); }
};

TEST_F(CodecAvailability, AnAnswerIsTakenWholeOrNotAtAll) {
  for (const char* good : {"70:1 12:0", "  70:1   12:0 "}) {
    forgetAudioCodecAvailability();
    EXPECT_TRUE(takeAudioCodecAvailability(good)) << good;
  }
  // Each after a good part that says PCMA does not work: refused whole, so
  // PCMA is still tried here (and works).
  const char* const bad[] = {
      "",          "   ",     "70", "70:", ":1", "70:2", "70:1x", "7a:1", "-70:1",
      "999:1",      // no such row
      "110:1",      // telephone events are no codec
      "70:1 70:0",  // said twice
      "junk",      "00070:1",
      "70:1\n",  // a line end is no separator
  };
  for (const char* part : bad) {
    const bool blank = std::string(part).find_first_not_of(' ') == std::string::npos;
    for (const std::string& answer : {std::string(part), blank ? std::string(part) : "0:0 " + std::string(part)}) {
      SCOPED_TRACE(answer);
      forgetAudioCodecAvailability();
      EXPECT_FALSE(takeAudioCodecAvailability(answer.c_str()));
      EXPECT_EQ(offered("0"), std::vector<int>{0});
    }
  }
  EXPECT_FALSE(takeAudioCodecAvailability(nullptr));
}

TEST_F(CodecAvailability, TheAnswerDecidesWithoutSettingTheCodecsUpHere) {
  // The libraries of G.723.1, G.722, GSM, Speex and G.729 are not loaded
  // for the offer when the answer names them (where an earlier test of this
  // process loaded one, only the lists are compared for it).
  const char* const libraries[] = {"libavcodec", "libspandsp", "libgsm.so", "libspeex.so", "libbcg729.so"};
  std::vector<bool> before;
  for (const char* library : libraries) before.push_back(mapped(library));
  ASSERT_TRUE(takeAudioCodecAvailability("12:0 10:1 70:1 0:0 30:1 50:1 80:1"));
  EXPECT_EQ(offered("12 10 70 0 30 50 80"), (std::vector<int>{10, 70, 30, 50, 80}));
  for (size_t i = 0; i < before.size(); ++i) {
    if (!before[i]) {
      EXPECT_FALSE(mapped(libraries[i])) << libraries[i];
    }
  }
}

TEST_F(CodecAvailability, WhatThisProcessFoundStands) {
  ASSERT_EQ(offered("70"), std::vector<int>{70});
  ASSERT_TRUE(takeAudioCodecAvailability("70:0 0:0"));
  EXPECT_EQ(offered("70 0"), std::vector<int>{70});
}

TEST_F(CodecAvailability, TheProbeNamesEveryRowAsItWorksHere) {
  const ProbeRun run = runProbe({});
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_FALSE(run.output.empty());
  EXPECT_EQ(run.output.back(), '\n');
  const std::string answer = run.output.substr(0, run.output.size() - 1);
  std::string expected;
  for (int id : audioCodecIds()) {
    expected += (expected.empty() ? "" : " ") + std::to_string(id) + (worksHere(id) ? ":1" : ":0");
  }
  EXPECT_EQ(answer, expected);
  EXPECT_EQ(probeAudioCodecs(), expected);
  EXPECT_TRUE(takeAudioCodecAvailability(answer.c_str()));
}

TEST_F(CodecAvailability, ACodecWhoseLibraryIsMissingIsNotOffered) {
  // The probe on a system without FFmpeg, spandsp, libgsm, libspeex and
  // bcg729: G.723.1 (FFmpeg), G.722 and the kit's G.726 (spandsp), GSM,
  // Speex and G.729 do not work there, our own codecs do; the program told
  // so offers only those.
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + options;
  const ProbeRun run = runProbe({"LD_PRELOAD=" QX_NO_CODEC_LIBRARIES_PATH, asan});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string answer = run.output.substr(0, run.output.find('\n'));
  for (const char* missing : {"12:0", "10:0", "24:0", "25:0", "26:0", "27:0", "30:0", "50:0", "80:0"})
    EXPECT_NE((" " + answer + " ").find(std::string(" ") + missing + " "), std::string::npos)
        << missing << " in " << answer;
  for (const char* own : {"0:1", "11:1", "20:1", "40:1", "70:1", "81:1"})
    EXPECT_NE((" " + answer + " ").find(std::string(" ") + own + " "), std::string::npos) << own << " in " << answer;
  ASSERT_TRUE(takeAudioCodecAvailability(answer.c_str()));
  EXPECT_EQ(offered("12 10 26 11 30 50 80 70"), (std::vector<int>{11, 70}));
}

}  // namespace
}  // namespace tesmar
