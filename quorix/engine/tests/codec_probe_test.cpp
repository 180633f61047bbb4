// The codec probe: the helper's answer taken or not, and handed to every
// binding of the engine.
#include "quorix/engine/codec_probe.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <fstream>
#include <optional>

#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine::test {
namespace {

// Runs the event loop until done() or ms have passed.
bool WaitUntil(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the time, so one that already holds returns true without
  // running the loop at all.
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// A helper of a shell script's text, made executable.
std::string WriteHelper(const std::string& folder, const std::string& name, const std::string& script) {
  const std::string path = folder + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement; Linux can refuse to
  // execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(CodecProbeAnswer, OneLineOfPrintableTextOrNothing) {
  struct Case {
    QByteArray output;
    std::string answer;
  };
  // A single line end is dropped, while any other unprintable byte empties the whole answer. The
  // NUL case passes its length of 4, since the literal alone would stop at the NUL and become a
  // valid "0:1". The last two cases pin the limit: exactly kMaxCodecProbeAnswer characters pass,
  // one more gives nothing instead of a shortened answer.
  const Case cases[] = {
      {"0:1 12:0\n", "0:1 12:0"},
      {"0:1 12:0", "0:1 12:0"},  // without its line end
      {"", ""},
      {"\n", ""},
      {"0:1\n12:0\n", ""},  // two lines
      {"0:1\r\n", ""},      // a control character
      {QByteArray("0:1\0", 4), ""},
      {"0:1 \xc3\xa4\n", ""},  // beyond ASCII
      {QByteArray(int(kMaxCodecProbeAnswer), '1'), std::string(kMaxCodecProbeAnswer, '1')},
      {QByteArray(int(kMaxCodecProbeAnswer) + 1, '1'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CodecProbeAnswer(c.output), c.answer) << c.output.toStdString();
}

TEST(CodecProbeRun, AnswerOrReason) {
  foundation::test::EnsureCoreApplication();
  foundation::test::TempDir dir{"qx-probe"};
  struct Case {
    const char* name;
    std::string program;
    std::string answer;  // empty: fails
  };
  // The second helper prints a valid line but exits with 3, so good output alone is not enough.
  // The missing program never runs, yet must report through the same failure callback.
  const Case cases[] = {
      {"answers", WriteHelper(dir.path(), "good", "echo '0:1 12:0'"), "0:1 12:0"},
      {"ends with an error", WriteHelper(dir.path(), "error", "echo '0:1'; exit 3"), ""},
      {"says nothing", WriteHelper(dir.path(), "silent", "true"), ""},
      {"says two lines", WriteHelper(dir.path(), "lines", "echo 0:1; echo 12:0"), ""},
      {"is killed", WriteHelper(dir.path(), "killed", "kill -9 $$"), ""},
      {"is missing", dir.path() + "/none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the probe, whose callbacks write to them by reference, so they outlive it.
    std::optional<std::string> answer, failed;
    TCodecProbe probe(
        c.program, [&](const std::string& a) { answer = a; }, [&](const std::string& why) { failed = why; });
    probe.Start();
    ASSERT_TRUE(WaitUntil([&] { return answer || failed; }));
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.value_or("(none)"), c.answer);
      EXPECT_FALSE(failed) << *failed;
    } else {
      EXPECT_FALSE(answer) << *answer;
      // Stops here when no reason came, because the next line dereferences it.
      ASSERT_TRUE(failed);
      EXPECT_FALSE(failed->empty());
    }
  }
}

TEST(CodecProbeRun, AHelperStillRunningEndsWithTheProbe) {
  foundation::test::EnsureCoreApplication();
  foundation::test::TempDir dir{"qx-probe"};
  const std::string pidFile = dir.path() + "/pid";
  // The shell writes its own process id, and exec then turns that same process into the sleep, so
  // the id in the file is that of the long-running helper.
  const std::string program = WriteHelper(dir.path(), "slow", "echo $$ > " + pidFile + "; exec sleep 600");
  bool called = false;
  pid_t pid = 0;
  {
    TCodecProbe probe(
        program, [&](const std::string&) { called = true; }, [&](const std::string&) { called = true; });
    probe.Start();
    // A missing or still empty file leaves pid at 0, so it is opened again until the shell has
    // written its id.
    ASSERT_TRUE(WaitUntil([&] {
      std::ifstream(pidFile) >> pid;
      return pid > 0;
    }));
    EXPECT_TRUE(probe.Running());
  }
  EXPECT_FALSE(called);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still counts, so the probe must also have reaped it by the end of its scope.
  EXPECT_NE(::kill(pid, 0), 0) << "the helper outlived the probe";
}

class CodecProbeInTheEngine : public EngineFixture {
 protected:
  CodecProbeInTheEngine() { fake.SetClock(clock); }
  // The fake library is a member of this class and goes before the base's members, so the engine
  // using it has to end here.
  ~CodecProbeInTheEngine() override { engine.reset(); }
  std::vector<std::string> Handed() const { return fake.CallsOf("rtpSetAudioCodecAvailability"); }

  TFakeSipLibrary fake;
};

TEST_F(CodecProbeInTheEngine, TheAnswerReachesEveryBinding) {
  codecProbe = WriteHelper(dir.path(), "codecprobe", "echo '0:1 12:0'");
  Start(&fake);
  ASSERT_TRUE(WaitUntil([&] { return !Handed().empty(); })) << "the answer was not handed over";
  EXPECT_EQ(Handed(), (std::vector<std::string>{R"(rtpSetAudioCodecAvailability("0:1 12:0"))"}));
  // A rebuilt binding (a new library) is told again, before any account
  // or call can use it.
  fake.ClearJournal();
  engine->RecreateSipEngine();
  // Checked without running the event loop: the answer already received must be handed over within
  // RecreateSipEngine.
  EXPECT_EQ(Handed(), (std::vector<std::string>{R"(rtpSetAudioCodecAvailability("0:1 12:0"))"}));
}

TEST_F(CodecProbeInTheEngine, WithoutAnAnswerTheLibraryIsToldNothing) {
  // The helper fails: the media library keeps trying the codecs itself.
  codecProbe = WriteHelper(dir.path(), "codecprobe", "exit 1");
  foundation::TLogLines lines;
  foundation::ProgramLog().SetLines(&lines);
  foundation::ProgramLog().SetEnabled(true);
  Start(&fake);
  const bool said = WaitUntil([&] {
    for (const std::string& line : lines.Snapshot())
      if (line.find("Codec probe: the helper ended with 1") != std::string::npos) return true;
    return false;
  });
  // The log lets go of the local lines before the assertion, which may leave the test early.
  foundation::ProgramLog().SetEnabled(false);
  foundation::ProgramLog().SetLines(nullptr);
  ASSERT_TRUE(said) << "the helper's failure was not seen";
  // Means something only after the wait above: until the helper has ended, nothing could have been
  // handed over anyway.
  EXPECT_TRUE(Handed().empty());
}

}  // namespace
}  // namespace quorix::engine::test
