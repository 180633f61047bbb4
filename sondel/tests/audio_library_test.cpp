// The library object behind the exports, without its threads: settings
// with their trace lines, and the sample length guard.
#include "sondel/audio_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/audio_device.h"
#include "shared/tests/trace_capture.h"
#include "tests/support/pulse_server.h"

namespace sondel {
namespace {

void levels(int, int, uintptr_t) {}

class AudioLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::unsetenv(qx::kVirtualMicEnv);
    ::unsetenv(qx::kVirtualSpeakerEnv);
    ::unsetenv(qx::kVirtualRingEnv);
  }
  qx::ManualClock m_clock;
};

TEST_F(AudioLibraryTest, SettingsAreTraced) {
  testing::TraceCapture traces;
  CAudioLibrary library(&m_clock);
  library.setMinLookAhead(2);
  EXPECT_EQ(library.state().minLookAhead(), 4u);
  library.setMinLookAhead(7);
  EXPECT_EQ(library.state().minLookAhead(), 7u);
  EXPECT_EQ(traces.countNested("Minimum look ahead is now '4' packets."), 1);
  EXPECT_EQ(traces.countNested("Minimum look ahead is now '7' packets."), 1);

  library.setDeviceLevels(150, 201);
  EXPECT_EQ(library.state().inputLevel(), 150);
  EXPECT_EQ(library.state().outputLevel(), 100);
  EXPECT_EQ(traces.countNested("iInputDeviceLevel = 150, iOutputDeviceLevel = 201"), 1);

  library.setLevelsCallback(levels, 100, 0xBEEF);
  library.setLevelsCallback(nullptr, 0, 0);
  EXPECT_EQ(traces.countNested("Callback function: 'set'"), 1);
  EXPECT_EQ(traces.countNested("Callback function: 'reseted'"), 1);
  EXPECT_EQ(traces.countNested("Callback interval: 100 ms"), 1);
  EXPECT_EQ(traces.countNested("        User data: 0x0000beef"), 1);
  EXPECT_EQ(library.state().levelsCallback(), nullptr);
}

TEST_F(AudioLibraryTest, SampleLengthChangesOnlyWithoutLines) {
  CAudioLibrary library(&m_clock);
  for (uint32_t bad : {0u, 1u, 321u, 16002u}) {
    EXPECT_FALSE(library.setSampleLength(bad)) << bad;
    EXPECT_EQ(library.inputDevice().getSampleLength(), 320u) << bad;
  }
  ASSERT_TRUE(library.setSampleLength(640));
  for (CAudioDevice* device : {&library.inputDevice(), &library.outputDevice(), &library.secondaryDevice()}) {
    EXPECT_EQ(device->getSampleLength(), 640u);
    EXPECT_EQ(device->getBufferCount(), 5u);
  }

  // A line takes the devices' size; while it lives the size stays.
  void* line = library.mixer().createLine();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(library.mixer().packetSize(), 640u);
  EXPECT_FALSE(library.setSampleLength(320));
  EXPECT_EQ(library.inputDevice().getSampleLength(), 640u);
  ASSERT_TRUE(library.mixer().deleteLine(line));

  // Once no line is left, the next one follows a new size.
  ASSERT_TRUE(library.setSampleLength(320));
  line = library.mixer().createLine();
  EXPECT_EQ(library.mixer().packetSize(), 320u);
  const unsigned char packet[320] = {};
  EXPECT_TRUE(library.mixer().setLineData(line, packet, 320));
  EXPECT_FALSE(library.mixer().setLineData(line, packet, 640));
}

TEST_F(AudioLibraryTest, StopThreadsRunsOnce) {
  CAudioLibrary library(&m_clock);
  library.start();
  EXPECT_TRUE(library.audioThread().isStarted());
  library.stopAndJoin();
  EXPECT_TRUE(library.audioThread().isFinished());
  library.stopAndJoin();
  EXPECT_TRUE(library.audioThread().isFinished());
}

// On a sound server the audio thread connects as it starts (one
// connection for the microphone, one for the outputs), so the first call's
// answer does not; it opens no stream while idle (no microphone in use).
TEST(AudioLibraryOnServer, ConnectsForTheFirstCallAsItStartsAndOpensNothing) {
  qxtest::PulseServer server(
      "load-module module-null-sink sink_name=Speakers rate=48000\n"
      "load-module module-remap-source master=Speakers.monitor source_name=Mic channels=1 channel_map=mono\n"
      "set-default-sink Speakers\nset-default-source Mic\n");
  if (!server.ready()) GTEST_SKIP() << server.why();
  ::unsetenv(qx::kAudioBackendEnv);
  const auto ours = [&](const char* what) {
    std::string text;
    EXPECT_TRUE(server.pactl({"list", what}, &text));
    int n = 0;
    for (size_t at = 0; (at = text.find("application.name = \"Quorix\"", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  CAudioLibrary library;
  library.start();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ours("clients") < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ours("clients"), 2);
  EXPECT_EQ(ours("source-outputs"), 0);
  EXPECT_EQ(ours("sink-inputs"), 0);
  library.stopAndJoin();
}

}  // namespace
}  // namespace sondel
