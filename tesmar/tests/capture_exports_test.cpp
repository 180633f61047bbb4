// The capture exports of libtesmar.so, loaded as the program loads it, with
// the test-pattern camera (this machine has no camera).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/camera.h"
#include "platform/message_window.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What the capture callback saw (it has no context pointer).
struct Seen {
  std::mutex lock;
  size_t pictures = 0;
  std::vector<std::string> faults;
  std::vector<uint32_t> numbers;
  TesmarBitmapInfo expected{};
  // Exports the callback calls on its own capture, and their answers.
  qx::Library<qx::TesmarExports>* lib = nullptr;
  uintptr_t window = 0;
  bool callFromInside = false;
  std::vector<bool> insideAnswers;
};
Seen g_seen;

void onPicture(TesmarBitmapInfo format, const unsigned char* bits, uint32_t len) {
  std::lock_guard<std::mutex> hold(g_seen.lock);
  ++g_seen.pictures;
  if (std::memcmp(&format, &g_seen.expected, sizeof format) != 0) g_seen.faults.push_back("another header");
  const auto w = static_cast<uint32_t>(format.biWidth), h = static_cast<uint32_t>(format.biHeight);
  if (len != w * h * 3 || bits == nullptr) {
    g_seen.faults.push_back("length " + std::to_string(len));
    return;
  }
  const auto number = qx::testPatternNumber(bits, w, h);
  if (!number) g_seen.faults.push_back("no pattern number");
  g_seen.numbers.push_back(number.value_or(0xFFFFFFFF));
  if (g_seen.callFromInside && g_seen.lib != nullptr) {
    g_seen.callFromInside = false;
    g_seen.insideAnswers.push_back(g_seen.lib->sipStopVideoCapture(g_seen.window));
    g_seen.insideAnswers.push_back(g_seen.lib->sipDeleteCaptureWindow(g_seen.window));
    g_seen.insideAnswers.push_back(g_seen.lib->sipStartVideoCapture(g_seen.window));
  }
}

size_t pictures() {
  std::lock_guard<std::mutex> hold(g_seen.lock);
  return g_seen.pictures;
}

bool waitForPictures(size_t n, std::chrono::milliseconds limit = 5000ms) {
  const auto end = SteadyClock::now() + limit;
  while (pictures() < n) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// No picture arrives for a while.
bool staysStill(std::chrono::milliseconds span = 200ms) {
  const size_t before = pictures();
  std::this_thread::sleep_for(span);
  return pictures() == before;
}

class CaptureExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(qx::kVideoBackendEnv, "testpattern", 1);
    std::string error;
    ASSERT_TRUE(m_lib.load(QX_TESMAR_PATH, &error)) << error;
    std::lock_guard<std::mutex> hold(g_seen.lock);
    g_seen.pictures = 0;
    g_seen.faults.clear();
    g_seen.numbers.clear();
    g_seen.insideAnswers.clear();
    g_seen.lib = &m_lib;
    g_seen.callFromInside = false;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(g_seen.lock);
      g_seen.lib = nullptr;
    }
    m_lib.unload();
    EXPECT_FALSE(qx::isLibraryLoaded(QX_TESMAR_PATH)) << "libtesmar.so stayed loaded";
    ::unsetenv(qx::kVideoBackendEnv);
  }

  TesmarBitmapInfo header(int32_t format) {
    TesmarBitmapInfo info{};
    EXPECT_TRUE(m_lib.sipInitBitmapInfo(format, &info));
    std::lock_guard<std::mutex> hold(g_seen.lock);
    g_seen.expected = info;
    return info;
  }

  qx::Library<qx::TesmarExports> m_lib;
};

TEST_F(CaptureExports, BitmapHeadersOfTheFiveSizes) {
  struct Row {
    int32_t format, width, height;
  };
  const Row rows[] = {{0, 128, 96}, {1, 176, 144}, {2, 352, 288}, {3, 704, 576}, {4, 1408, 1152}};
  for (const Row& r : rows) {
    TesmarBitmapInfo info;
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_TRUE(m_lib.sipInitBitmapInfo(r.format, &info)) << r.format;
    TesmarBitmapInfo want{};
    want.biSize = 40;
    want.biWidth = r.width;
    want.biHeight = r.height;
    want.biPlanes = 1;
    want.biBitCount = 24;
    want.biSizeImage = static_cast<uint32_t>(r.width * r.height * 3);
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0) << "format " << r.format << ": all else cleared";
  }
  TesmarBitmapInfo cif{};
  ASSERT_TRUE(m_lib.sipInitBitmapInfo(2, &cif));
  EXPECT_EQ(cif.biSizeImage, 304128u);
  EXPECT_EQ(sizeof(TesmarBitmapInfo), 44u);
  for (int32_t bad : {5, -1, 1000}) {
    TesmarBitmapInfo info;
    std::memset(&info, 0x5A, sizeof info);
    const TesmarBitmapInfo before = info;
    EXPECT_FALSE(m_lib.sipInitBitmapInfo(bad, &info)) << bad;
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << bad << ": unchanged";
  }
  EXPECT_FALSE(m_lib.sipInitBitmapInfo(1, nullptr));
}

TEST_F(CaptureExports, DriverNames) {
  EXPECT_STREQ(m_lib.sipEnumCaptureDriverNames(), qx::kTestPatternName);
  EXPECT_STREQ(m_lib.sipGetCaptureDriverName(0), qx::kTestPatternName);
  EXPECT_STREQ(m_lib.sipGetCaptureDriverName(1), "");
  EXPECT_STREQ(m_lib.sipGetCaptureDriverName(0xFFFFFFFF), "");
  // The real devices, whatever this machine has: the list and the single
  // names agree, tab-separated.
  ::setenv(qx::kVideoBackendEnv, "v4l2", 1);
  const std::string list = m_lib.sipEnumCaptureDriverNames();
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, '\t');) names.push_back(name);
  EXPECT_LE(names.size(), 9u);
  for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], m_lib.sipGetCaptureDriverName(i));
  EXPECT_STREQ(m_lib.sipGetCaptureDriverName(static_cast<uint32_t>(names.size())), "");
  ::setenv(qx::kVideoBackendEnv, "testpattern", 1);
}

// Create, start, pictures with the window's header and consecutive numbers,
// stop (after which nothing comes), and a stopped window that cannot start
// again.
TEST_F(CaptureExports, CaptureLifecycle) {
  m_lib.sipSetVideoCaptureCallback(&onPicture);
  const TesmarBitmapInfo qcif = header(1);
  const uintptr_t window = m_lib.sipCreateCaptureWindow(0, 0, qcif, 25);
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(staysStill(100ms)) << "pictures before the start";
  ASSERT_TRUE(m_lib.sipStartVideoCapture(window));
  EXPECT_TRUE(m_lib.sipStartVideoCapture(window)) << "already running";
  ASSERT_TRUE(waitForPictures(10));
  EXPECT_TRUE(m_lib.sipStopVideoCapture(window));
  EXPECT_TRUE(staysStill()) << "pictures after the stop";
  {
    std::lock_guard<std::mutex> hold(g_seen.lock);
    EXPECT_TRUE(g_seen.faults.empty()) << g_seen.faults.front();
    for (size_t i = 0; i < g_seen.numbers.size(); ++i) EXPECT_EQ(g_seen.numbers[i], i) << "one start, no gaps";
  }
  EXPECT_TRUE(m_lib.sipStopVideoCapture(window)) << "no capture runs: only the request";
  EXPECT_FALSE(m_lib.sipStartVideoCapture(window)) << "a stopped window has no camera";
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(window));
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(window)) << "again: nothing left to do";
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(0));

  // A new window captures again, at another size; switching the callback
  // off and on stops and resumes delivery.
  const TesmarBitmapInfo sqcif = header(0);
  const uintptr_t second = m_lib.sipCreateCaptureWindow(0, 0, sqcif, 50);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second, window) << "handles are not reused";
  const size_t before = pictures();
  ASSERT_TRUE(m_lib.sipStartVideoCapture(second));
  ASSERT_TRUE(waitForPictures(before + 3));
  m_lib.sipSetVideoCaptureCallback(nullptr);
  std::this_thread::sleep_for(30ms);  // a picture in delivery may still land
  EXPECT_TRUE(staysStill());
  m_lib.sipSetVideoCaptureCallback(&onPicture);
  ASSERT_TRUE(waitForPictures(pictures() + 3));
  // Deleted while capturing: stopped first.
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(second));
  EXPECT_TRUE(staysStill());
  std::lock_guard<std::mutex> hold(g_seen.lock);
  EXPECT_TRUE(g_seen.faults.empty()) << g_seen.faults.front();
}

TEST_F(CaptureExports, RefusedWindowsAndUnknownHandles) {
  const TesmarBitmapInfo qcif = header(1);
  struct Case {
    const char* what;
    uint32_t driver;
    TesmarBitmapInfo format;
    uint32_t fps;
  };
  std::vector<Case> cases = {{"0 frames per second", 0, qcif, 0}, {"no such camera", 1, qcif, 15}};
  auto changed = [&](const char* what, auto edit) {
    TesmarBitmapInfo f = qcif;
    edit(f);
    cases.push_back(Case{what, 0, f, 15});
  };
  changed("16 bits", [](TesmarBitmapInfo& f) { f.biBitCount = 16; });
  changed("compressed", [](TesmarBitmapInfo& f) { f.biCompression = 1; });
  changed("two planes", [](TesmarBitmapInfo& f) { f.biPlanes = 2; });
  changed("top-down", [](TesmarBitmapInfo& f) { f.biHeight = -144; });
  changed("no width", [](TesmarBitmapInfo& f) { f.biWidth = 0; });
  changed("too small", [](TesmarBitmapInfo& f) { f.biWidth = 8; });
  changed("too large", [](TesmarBitmapInfo& f) { f.biWidth = 100000; });
  for (const Case& c : cases) EXPECT_EQ(m_lib.sipCreateCaptureWindow(0, c.driver, c.format, c.fps), 0u) << c.what;

  EXPECT_FALSE(m_lib.sipStartVideoCapture(0));
  EXPECT_FALSE(m_lib.sipStartVideoCapture(12345));
  EXPECT_TRUE(m_lib.sipStopVideoCapture(12345)) << "no capture runs";
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(12345));
  // While a capture runs, another window's start answers true and its stop
  // leaves the running capture alone.
  m_lib.sipSetVideoCaptureCallback(&onPicture);
  const uintptr_t window = m_lib.sipCreateCaptureWindow(0, 0, qcif, 30);
  const uintptr_t other = m_lib.sipCreateCaptureWindow(0, 0, qcif, 30);
  ASSERT_NE(window, 0u);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(m_lib.sipStartVideoCapture(window));
  EXPECT_TRUE(m_lib.sipStartVideoCapture(other));
  EXPECT_FALSE(m_lib.sipStopVideoCapture(12345));
  EXPECT_FALSE(m_lib.sipStopVideoCapture(other));
  ASSERT_TRUE(waitForPictures(pictures() + 3)) << "the capture runs on";
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(other));
  ASSERT_TRUE(waitForPictures(pictures() + 3)) << "the capture runs on";
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(window));
  EXPECT_TRUE(staysStill());
}

// A callback that tries to stop or delete its own capture is refused at
// once instead of waiting for itself; a start from it finds the capture
// running.
TEST_F(CaptureExports, CallsFromTheCallback) {
  m_lib.sipSetVideoCaptureCallback(&onPicture);
  const uintptr_t window = m_lib.sipCreateCaptureWindow(0, 0, header(0), 50);
  ASSERT_NE(window, 0u);
  {
    std::lock_guard<std::mutex> hold(g_seen.lock);
    g_seen.window = window;
    g_seen.callFromInside = true;
  }
  ASSERT_TRUE(m_lib.sipStartVideoCapture(window));
  ASSERT_TRUE(waitForPictures(3)) << "the capture goes on after the refused calls";
  {
    std::lock_guard<std::mutex> hold(g_seen.lock);
    EXPECT_EQ(g_seen.insideAnswers, (std::vector<bool>{false, false, true}));
  }
  EXPECT_TRUE(m_lib.sipStopVideoCapture(window));
  EXPECT_TRUE(m_lib.sipDeleteCaptureWindow(window));
}

// Unloading the library with a capture running stops it.
TEST_F(CaptureExports, UnloadStopsARunningCapture) {
  m_lib.sipSetVideoCaptureCallback(&onPicture);
  const uintptr_t window = m_lib.sipCreateCaptureWindow(0, 0, header(1), 30);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(m_lib.sipStartVideoCapture(window));
  ASSERT_TRUE(waitForPictures(2));
  {
    std::lock_guard<std::mutex> hold(g_seen.lock);
    g_seen.lib = nullptr;
  }
  m_lib.unload();
  EXPECT_TRUE(staysStill());
  EXPECT_FALSE(qx::isMessageWindow(window)) << "the stand-in window went with the library";
  std::string error;
  ASSERT_TRUE(m_lib.load(QX_TESMAR_PATH, &error)) << error;
  EXPECT_TRUE(staysStill(100ms)) << "the callback is not kept across loads";
}

}  // namespace
