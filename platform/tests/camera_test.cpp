// The camera layer with the test-pattern camera (this machine has no
// camera), and V4L2 enumeration over folders of fake nodes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/camera.h"
#include "platform/tests/audio_test_util.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What a capture delivered: the checked facts of every picture, and two
// pictures kept whole.
struct Captured {
  std::mutex lock;
  std::condition_variable changed;
  size_t count = 0;
  std::vector<uint64_t> indices;
  std::vector<std::optional<uint32_t>> numbers;
  std::vector<std::string> faults;
  std::vector<uint8_t> first;
  std::vector<uint8_t> sixth;

  qx::Camera::FrameCallback callback(uint32_t width, uint32_t height) {
    return [this, width, height](const qx::CameraFrame& f) {
      std::lock_guard<std::mutex> hold(lock);
      if (f.width != width || f.height != height || f.size != size_t{width} * height * 3 || f.bgr == nullptr) {
        faults.push_back("picture " + std::to_string(f.width) + "x" + std::to_string(f.height) + " of " +
                         std::to_string(f.size) + " bytes");
        return;
      }
      indices.push_back(f.index);
      numbers.push_back(qx::testPatternNumber(f.bgr, f.width, f.height));
      if (count == 0) first.assign(f.bgr, f.bgr + f.size);
      if (count == 5) sixth.assign(f.bgr, f.bgr + f.size);
      ++count;
      changed.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, [&] { return count >= n; });
  }
  size_t frames() {
    std::lock_guard<std::mutex> hold(lock);
    return count;
  }
};

qx::CameraParams params(uint32_t width, uint32_t height, uint32_t fps, uint32_t device = 0) {
  qx::CameraParams p;
  p.deviceIndex = device;
  p.width = width;
  p.height = height;
  p.framesPerSecond = fps;
  return p;
}

struct PatternCase {
  uint32_t width, height, fps;
};

class TestPatternCamera : public ::testing::TestWithParam<PatternCase> {};

// Pictures come at the asked size and about the asked rate, numbered
// 0, 1, 2, ... in bottom-up rows (the number strip, at the top of the
// picture, is in the last rows of the buffer), and the picture moves.
TEST_P(TestPatternCamera, DeliversMovingBottomUpPicturesAtSizeAndRate) {
  const PatternCase c = GetParam();
  qx::Camera camera(qx::CameraBackend::TestPattern);
  ASSERT_TRUE(camera.open(params(c.width, c.height, c.fps))) << camera.lastError();
  Captured got;
  const auto began = SteadyClock::now();
  ASSERT_TRUE(camera.start(got.callback(c.width, c.height)));
  std::this_thread::sleep_for(1000ms);
  camera.stop();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
  EXPECT_FALSE(camera.isRunning());

  std::lock_guard<std::mutex> hold(got.lock);
  EXPECT_TRUE(got.faults.empty()) << got.faults.front();
  const double expected = c.fps * seconds;
  EXPECT_GE(got.count, static_cast<size_t>(expected * 0.6)) << "rate far below " << c.fps;
  EXPECT_LE(got.count, static_cast<size_t>(expected * 1.1) + 2) << "rate above " << c.fps;
  EXPECT_EQ(camera.framesDelivered(), got.count);
  ASSERT_GE(got.count, 6u);
  for (size_t i = 0; i < got.count; ++i) {
    EXPECT_EQ(got.indices[i], i);
    ASSERT_TRUE(got.numbers[i].has_value()) << "picture " << i << " has no readable number";
    EXPECT_EQ(*got.numbers[i], static_cast<uint32_t>(i));
  }
  // The bottom row (first in the buffer) lies in the bars, not the strip:
  // upside-down data would have the black and white cells there.
  const uint8_t* bottom = got.first.data();
  EXPECT_EQ(qx::testPatternNumber(got.first.data(), c.width, c.height), 0u);
  EXPECT_EQ(bottom[0], 235) << "bottom-left is the white bar";
  // Below the strip the picture changes: the block has moved.
  const size_t stripBytes = size_t{std::max<uint32_t>(4, c.height / 8)} * c.width * 3;
  const size_t barBytes = got.first.size() - stripBytes;
  EXPECT_NE(std::memcmp(got.first.data(), got.sixth.data(), barBytes), 0) << "the picture does not move";
}

INSTANTIATE_TEST_SUITE_P(Sizes, TestPatternCamera,
                         ::testing::Values(PatternCase{176, 144, 15}, PatternCase{128, 96, 30},
                                           PatternCase{352, 288, 10}, PatternCase{50, 38, 25}),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           const PatternCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "at" +
                                  std::to_string(c.fps);
                         });

TEST(Camera, StopJoinsRunningCallbackAndNothingComesAfter) {
  qx::Camera camera(qx::CameraBackend::TestPattern);
  ASSERT_TRUE(camera.open(params(176, 144, 50)));
  std::atomic<int> inside{0};
  std::atomic<int> calls{0};
  ASSERT_TRUE(camera.start([&](const qx::CameraFrame&) {
    ++inside;
    std::this_thread::sleep_for(30ms);  // a slow consumer
    ++calls;
    --inside;
  }));
  const auto end = SteadyClock::now() + 5s;
  while (calls.load() < 2 && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_GE(calls.load(), 2);
  camera.stop();
  EXPECT_EQ(inside.load(), 0) << "stop returned while a callback ran";
  const int after = calls.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls.load(), after) << "a callback came after stop";
}

TEST(Camera, StartStopRepeatedRestartsNumbering) {
  qx::Camera camera(qx::CameraBackend::TestPattern);
  ASSERT_TRUE(camera.open(params(128, 96, 60)));
  for (int round = 0; round < 5; ++round) {
    Captured got;
    ASSERT_TRUE(camera.start(got.callback(128, 96))) << "round " << round;
    EXPECT_TRUE(camera.start(got.callback(128, 96))) << "a second start while running is fine";
    EXPECT_TRUE(camera.isRunning());
    ASSERT_TRUE(got.waitFor(3, 3s)) << "round " << round;
    camera.stop();
    camera.stop();
    std::lock_guard<std::mutex> hold(got.lock);
    EXPECT_EQ(got.indices.front(), 0u);
    EXPECT_EQ(got.numbers.front(), 0u);
  }
  // A new size after close and open.
  camera.close();
  EXPECT_FALSE(camera.isOpen());
  ASSERT_TRUE(camera.open(params(64, 48, 60)));
  Captured got;
  ASSERT_TRUE(camera.start(got.callback(64, 48)));
  ASSERT_TRUE(got.waitFor(2, 3s));
  camera.close();
  std::lock_guard<std::mutex> hold(got.lock);
  EXPECT_TRUE(got.faults.empty());
}

TEST(Camera, StopFromTheCallbackAndDestroyWhileRunning) {
  {
    qx::Camera camera(qx::CameraBackend::TestPattern);
    ASSERT_TRUE(camera.open(params(64, 48, 60)));
    std::atomic<int> calls{0};
    ASSERT_TRUE(camera.start([&](const qx::CameraFrame&) {
      ++calls;
      camera.stop();
    }));
    const auto end = SteadyClock::now() + 3s;
    while (camera.isRunning() && SteadyClock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(camera.isRunning());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 1);
    // Started again after a stop from inside.
    ASSERT_TRUE(camera.start([&](const qx::CameraFrame&) { ++calls; }));
    const auto again = SteadyClock::now() + 3s;
    while (calls.load() < 3 && SteadyClock::now() < again) std::this_thread::sleep_for(2ms);
    EXPECT_GE(calls.load(), 3);
  }
  {
    // A close from the callback only asks: the device stays until the
    // owner's close.
    qx::Camera camera(qx::CameraBackend::TestPattern);
    ASSERT_TRUE(camera.open(params(64, 48, 60)));
    std::atomic<int> calls{0};
    ASSERT_TRUE(camera.start([&](const qx::CameraFrame&) {
      ++calls;
      camera.close();
    }));
    const auto end = SteadyClock::now() + 3s;
    while (camera.isRunning() && SteadyClock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(camera.isRunning());
    EXPECT_TRUE(camera.isOpen());
    EXPECT_EQ(calls.load(), 1);
    camera.close();
    EXPECT_FALSE(camera.isOpen());
  }
  // The destructor stops and joins a running capture.
  std::atomic<int> calls{0};
  {
    qx::Camera camera(qx::CameraBackend::TestPattern);
    ASSERT_TRUE(camera.open(params(64, 48, 60)));
    ASSERT_TRUE(camera.start([&](const qx::CameraFrame&) { ++calls; }));
    std::this_thread::sleep_for(50ms);
  }
  const int after = calls.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), after);
}

struct RefusedCase {
  const char* what;
  qx::CameraParams params;
  const char* reason;
};

TEST(Camera, RefusesBadParametersAndMissingDevices) {
  const RefusedCase cases[] = {
      {"0 frames per second", params(176, 144, 0), "frame rate"},
      {"too fast", params(176, 144, qx::kCameraMaxFramesPerSecond + 1), "frame rate"},
      {"too narrow", params(8, 144, 15), "picture size"},
      {"too tall", params(176, qx::kCameraMaxDimension + 1, 15), "picture size"},
      {"no second test pattern", params(176, 144, 15, 1), "no camera 1"},
  };
  for (const RefusedCase& c : cases) {
    qx::Camera camera(qx::CameraBackend::TestPattern);
    EXPECT_FALSE(camera.open(c.params)) << c.what;
    EXPECT_FALSE(camera.isOpen()) << c.what;
    EXPECT_NE(camera.lastError().find(c.reason), std::string::npos) << c.what << ": " << camera.lastError();
    EXPECT_FALSE(camera.start([](const qx::CameraFrame&) {})) << c.what;
  }
  // V4L2 with an index no machine has.
  qx::Camera camera(qx::CameraBackend::V4l2);
  EXPECT_FALSE(camera.open(params(176, 144, 15, 1000)));
  EXPECT_NE(camera.lastError().find("no camera 1000"), std::string::npos) << camera.lastError();
  // A failed open leaves no device open.
  qx::Camera pattern(qx::CameraBackend::TestPattern);
  ASSERT_TRUE(pattern.open(params(176, 144, 15)));
  EXPECT_FALSE(pattern.open(params(176, 144, 0)));
  EXPECT_FALSE(pattern.isOpen());
}

TEST(Camera, BackendFromTheEnvironment) {
  const char* saved = std::getenv(qx::kVideoBackendEnv);
  const std::string keep = saved ? saved : "";
  ::setenv(qx::kVideoBackendEnv, "TestPattern", 1);
  EXPECT_EQ(qx::cameraBackendFromEnvironment(), qx::CameraBackend::TestPattern);
  const auto list = qx::listCameras();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, qx::kTestPatternName);
  EXPECT_EQ(qx::Camera().backend(), qx::CameraBackend::TestPattern);
  ::setenv(qx::kVideoBackendEnv, "v4l2", 1);
  EXPECT_EQ(qx::cameraBackendFromEnvironment(), qx::CameraBackend::V4l2);
  ::unsetenv(qx::kVideoBackendEnv);
  EXPECT_EQ(qx::cameraBackendFromEnvironment(), qx::CameraBackend::V4l2);
  if (saved) ::setenv(qx::kVideoBackendEnv, keep.c_str(), 1);
}

// No capture device among the nodes: nothing listed, nothing fails.
TEST(Camera, V4l2EnumerationWithoutDevices) {
  qx_audio_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  EXPECT_TRUE(qx::listV4l2Cameras(dir.path()).empty()) << "empty folder";
  EXPECT_TRUE(qx::listV4l2Cameras(dir.file("missing")).empty()) << "no folder";
  // Nodes that open but are no cameras, and names that are no nodes.
  qx_audio_test::writeBytes(dir.file("video0"), {1, 2, 3});
  std::filesystem::create_symlink("/dev/null", dir.file("video1"));
  std::filesystem::create_symlink("/dev/zero", dir.file("video7"));
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("video2"));
  std::filesystem::create_directory(dir.file("video3"));
  qx_audio_test::writeBytes(dir.file("video"), {});
  qx_audio_test::writeBytes(dir.file("videox"), {});
  qx_audio_test::writeBytes(dir.file("video99999999999999999999"), {});
  EXPECT_TRUE(qx::listV4l2Cameras(dir.path()).empty());
  // This machine's own list works whatever it holds.
  for (const qx::CameraInfo& info : qx::listCameras(qx::CameraBackend::V4l2)) {
    EXPECT_FALSE(info.name.empty());
    EXPECT_EQ(info.path.rfind("/dev/video", 0), 0u) << info.path;
  }
}

TEST(Camera, PatternNumberIsNotReadFromOtherPictures) {
  std::vector<uint8_t> grey(176 * 144 * 3, 128);
  EXPECT_FALSE(qx::testPatternNumber(grey.data(), 176, 144).has_value());
  EXPECT_FALSE(qx::testPatternNumber(grey.data(), 20, 144).has_value()) << "too narrow for 16 cells";
  EXPECT_FALSE(qx::testPatternNumber(nullptr, 176, 144).has_value());
  std::vector<uint8_t> black(176 * 144 * 3, 0);
  EXPECT_EQ(qx::testPatternNumber(black.data(), 176, 144), 0u);
}

}  // namespace
