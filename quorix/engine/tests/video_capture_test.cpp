// The camera capturer on a scripted camera and on the platform's test
// pattern, and the call's video receiver on its own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <map>
#include <thread>

#include "quorix/engine/call_video_capturer.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/bmp_file.h"

namespace quorix::engine {
namespace {

namespace fd = quorix::foundation;

// A camera that offers the sizes it is given and delivers one picture of
// the asked size whenever the test says so.
class TScriptedCamera : public TCameraBackend {
 public:
  bool available = true;
  std::vector<std::string> names{"Cam A", "Cam B"};
  std::vector<QSize> sizes{{160, 120}, {320, 240}, {640, 480}};
  // Device index and size of each start, kept across stops so tests can count restarts.
  std::vector<std::pair<int, QSize>> starts;
  bool running = false;
  std::function<void(const qx::CameraFrame&)> deliver;
  QSize size;

  bool Available() const override { return available; }
  std::vector<std::string> DeviceNames() override { return names; }
  std::vector<QSize> FrameSizes(int) override { return sizes; }
  bool Start(int index, QSize s, uint32_t fps, std::function<void(const qx::CameraFrame&)> onFrame) override {
    EXPECT_EQ(fps, 30u);
    starts.emplace_back(index, s);
    // Held only from Start to Stop; Picture does nothing outside that time.
    deliver = std::move(onFrame);
    size = s;
    running = true;
    return true;
  }
  void Stop() override {
    running = false;
    deliver = nullptr;
  }
  bool IsRunning() const override { return running; }

  void Picture(uint8_t value) {
    // The frame points into this local buffer, which is gone when Picture returns, so the capturer
    // has to copy what it wants to keep. Every byte has the same value, which makes a picture easy
    // to recognise.
    std::vector<uint8_t> bgr(size_t(size.width()) * size.height() * 3, value);
    qx::CameraFrame f;
    f.width = uint32_t(size.width());
    f.height = uint32_t(size.height());
    f.bgr = bgr.data();
    f.size = bgr.size();
    if (deliver) deliver(f);
  }
};

class VideoCapturerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureCoreApplication();
    auto cam = std::make_unique<TScriptedCamera>();
    // Taken before the move. The capturer owns the camera, so this pointer is good only as long as
    // the capturer lives.
    camera = cam.get();
    capturer = std::make_unique<TMyVideoCapturer>(std::move(cam));
  }
  // Runs the starts and stops that StartCapture and StopCapture queue; without it they have no
  // effect yet.
  void Settle() { QCoreApplication::processEvents(); }

  TScriptedCamera* camera = nullptr;
  std::unique_ptr<TMyVideoCapturer> capturer;
};

TEST(VideoFormats, SizesNamesAndTheCaptureSizeChoice) {
  EXPECT_EQ(VideoFormatSize(kVideoSqcif), QSize(128, 96));
  EXPECT_EQ(VideoFormatSize(kVideo16Cif), QSize(1408, 1152));
  // A number that is no format gives an empty size, whereas an unknown name below falls back to
  // QCIF.
  EXPECT_EQ(VideoFormatSize(7), QSize(0, 0));
  const std::pair<const char*, uint8_t> names[] = {{"cif", kVideoCif},   {"SubQCIF", kVideoSqcif},
                                                   {"4CIF", kVideo4Cif}, {"16cif", kVideo16Cif},
                                                   {"VGA", kVideoQcif},  {"", kVideoQcif}};
  for (const auto& [name, format] : names) EXPECT_EQ(VideoFormatByName(name), format) << name;

  const std::vector<QSize> offered{{160, 120}, {320, 240}, {640, 480}, {320, 180}};
  struct Row {
    int wanted;
    QSize chosen;
  };
  // The narrowest offered width that reaches the wanted one is taken, else the widest: 176 gives
  // 320, while 641 and 1408 exceed everything and give 640. For 320 the choice is 320x240, not the
  // lower 320x180 listed after it.
  const Row rows[] = {{176, {320, 240}}, {1408, {640, 480}}, {128, {160, 120}}, {320, {320, 240}}, {641, {640, 480}}};
  for (const Row& r : rows) EXPECT_EQ(ChooseCaptureSize(offered, r.wanted, {1, 1}), r.chosen) << r.wanted;
  // With no sizes on offer the last argument is the answer; the {1, 1} above would show if it were
  // used by mistake.
  EXPECT_EQ(ChooseCaptureSize({}, 176, {176, 144}), QSize(176, 144));
}

TEST_F(VideoCapturerTest, DevicesAreListedAndSelectedByIndexOrName) {
  // The list starts with an empty entry for "no device", which the count and the indexes leave
  // out: index 0 is "Cam A", the second entry here.
  EXPECT_EQ(capturer->GetDeviceNames(), (std::vector<std::string>{"", "Cam A", "Cam B"}));
  EXPECT_EQ(capturer->GetDeviceCount(), 2);
  EXPECT_EQ(capturer->GetSelectedDevice(), -1);
  capturer->SelectDevice(1);
  EXPECT_EQ(capturer->GetSelectedDeviceName(), "Cam B");
  capturer->SelectDevice(2);  // outside: ignored
  EXPECT_EQ(capturer->GetSelectedDevice(), 1);
  capturer->SelectDeviceByName("cam a");
  EXPECT_EQ(capturer->GetSelectedDevice(), 0);
  // The camera's names change under the capturer, and the next selection already goes by the new
  // ones.
  camera->names = {"Same", "Same"};
  capturer->SelectDeviceByName("Same");
  EXPECT_EQ(capturer->GetSelectedDevice(), 1);  // the later of two
  capturer->SelectDeviceByName("");
  EXPECT_EQ(capturer->GetSelectedDevice(), -1);
  capturer->StartCapture();
  Settle();
  EXPECT_TRUE(camera->starts.empty());  // no device, no capture

  // The set-up wizard's view of the same object.
  mixbo::IVideoCapturer& wizard = *capturer;
  wizard.SelectDeviceByName("SAME");
  // The name comes back in the device's own spelling, not as it was asked for.
  EXPECT_EQ(wizard.GetSelectedDeviceName(), "Same");
  EXPECT_EQ(capturer->GetSelectedDevice(), 1);
  EXPECT_FALSE(wizard.IsRunning());
  wizard.SelectDeviceByName("");

  camera->available = false;
  EXPECT_EQ(capturer->GetDeviceNames(), std::vector<std::string>{""});
  EXPECT_EQ(capturer->GetDeviceCount(), 0);
  capturer->SelectDevice(0);
  EXPECT_EQ(capturer->GetSelectedDevice(), -1);
}

TEST_F(VideoCapturerTest, CaptureSizeSnapshotsAndRestarts) {
  int started = 0, stopped = 0;
  capturer->OnCaptureStarted = [&] { ++started; };
  capturer->OnCaptureStopped = [&] { ++stopped; };
  capturer->SelectDevice(0);
  capturer->StartCapture();
  EXPECT_TRUE(camera->starts.empty());  // queued to the program's thread
  Settle();
  ASSERT_EQ(camera->starts.size(), 1u);
  EXPECT_EQ(camera->starts[0].second, QSize(320, 240));  // QCIF wants 176
  EXPECT_TRUE(capturer->IsRunning());
  EXPECT_EQ(started, 1);

  std::vector<uint8_t> bmp{1, 2, 3};
  // Without a picture the caller's buffer stays as it was, unlike GetFrame of the call receiver,
  // which empties it.
  EXPECT_FALSE(capturer->GetSnapshot(bmp));  // no picture yet
  EXPECT_EQ(bmp, (std::vector<uint8_t>{1, 2, 3}));
  camera->Picture(77);
  ASSERT_TRUE(capturer->GetSnapshot(bmp));
  int32_t w = 0, h = 0;
  ASSERT_TRUE(fd::ReadBmp24Size(bmp, &w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // 54 bytes of headers and 230400 of pixels. A row of 320 * 3 = 960 bytes is a multiple of 4, so
  // the BMP needs no padding.
  EXPECT_EQ(bmp.size(), 54u + 320 * 240 * 3);
  EXPECT_EQ(bmp.back(), 77);

  // A new format restarts once; the same one does nothing.
  capturer->SetFormatByName("16CIF");
  // No Settle before this check: a format change restarts a running capture at once, while
  // StartCapture is queued.
  ASSERT_EQ(camera->starts.size(), 2u);
  EXPECT_EQ(camera->starts[1].second, QSize(640, 480));
  EXPECT_FALSE(capturer->GetSnapshot(bmp));  // the old picture went with the stop
  capturer->SetFormat(kVideo16Cif);
  EXPECT_EQ(camera->starts.size(), 2u);
  capturer->SetFormat(kVideoSqcif);
  EXPECT_EQ(camera->starts.back().second, QSize(160, 120));
  // The first start and one for each of the two real format changes; setting 16CIF again added
  // none.
  EXPECT_EQ(capturer->StartCount(), 3);

  // Another device while running moves the capture there.
  capturer->SelectDevice(1);
  EXPECT_EQ(camera->starts.back().first, 1);
  camera->Picture(5);
  capturer->StopCapture();
  // StopCapture is only queued, so the last picture is still there until Settle runs the stop.
  EXPECT_TRUE(capturer->GetSnapshot(bmp));
  Settle();
  EXPECT_FALSE(capturer->IsRunning());
  EXPECT_FALSE(capturer->GetSnapshot(bmp));
  // Three restarts, two for formats and one for the device, each stop the camera first; the final
  // StopCapture makes four.
  EXPECT_EQ(stopped, 4);
}

TEST(VideoCapturerOnTheTestPattern, DeliversPicturesAtTheFormatSize) {
  test::EnsureCoreApplication();
  setenv(qx::kVideoBackendEnv, "testpattern", 1);
  TMyVideoCapturer capturer;
  // The variable is needed only while the capturer is built, and is removed at once so that later
  // tests in this process do not get the test pattern.
  unsetenv(qx::kVideoBackendEnv);
  ASSERT_EQ(capturer.GetDeviceNames(), (std::vector<std::string>{"", qx::kTestPatternName}));
  capturer.SelectDeviceByName(qx::kTestPatternName);
  capturer.SetFormat(kVideoCif);
  capturer.StartCapture();
  std::vector<uint8_t> bmp;
  // The start is queued and pictures arrive in their own time, so events are pumped until a
  // snapshot succeeds.
  ASSERT_TRUE(test::PumpUntil([&] { return capturer.GetSnapshot(bmp); }, std::chrono::seconds(30)));
  int32_t w = 0, h = 0;
  ASSERT_TRUE(fd::ReadBmp24Size(bmp, &w, &h));
  EXPECT_EQ(w, 352);
  EXPECT_EQ(h, 288);
  capturer.StopCapture();
  ASSERT_TRUE(test::PumpUntil([&] { return !capturer.IsRunning(); }, std::chrono::seconds(30)));
}

// ------------------------------------------------------- call video

TesmarBitmapInfo Header(int32_t w, int32_t h) {
  // Zeroed first, so biCompression is 0, plain uncompressed pixels, unless a test changes it.
  TesmarBitmapInfo f{};
  f.biSize = 40;
  f.biWidth = w;
  f.biHeight = h;
  f.biPlanes = 1;
  f.biBitCount = 24;
  // A negative height marks a top-down picture, so the size takes its absolute value. Rows are
  // counted without padding, which holds for the widths 176 and 128 used here because 528 and 384
  // are multiples of 4.
  f.biSizeImage = uint32_t(w * (h < 0 ? -h : h) * 3);
  return f;
}

// The library's side: the registered callbacks by handle.
struct TFakeVideoLibrary {
  std::map<void*, TVideoPictureCallback> callbacks;
  TCallVideoContext Context() {
    // The context keeps a pointer to this object, so the library has to outlive the receiver; the
    // tests declare it first. An empty callback takes the handle off the map.
    return {[this](void* h, TVideoPictureCallback cb) {
      if (cb)
        callbacks[h] = std::move(cb);
      else
        callbacks.erase(h);
      return true;
    }};
  }
};

TEST(CallVideoCapturer, KeepsTheLatestGoodPictureAsABmp) {
  TFakeVideoLibrary library;
  TMyCallVideoCapturer receiver(library.Context());
  std::vector<uint8_t> frame{9};
  EXPECT_FALSE(receiver.GetFrame(frame));
  EXPECT_TRUE(frame.empty());

  int main = 0, companion = 0;
  receiver.Attach(&main);
  receiver.Attach(&companion);
  // Attaching a handle again must not add it twice.
  receiver.Attach(&main);
  EXPECT_EQ(receiver.AttachedHandles().size(), 2u);
  ASSERT_EQ(library.callbacks.size(), 2u);

  std::vector<uint8_t> pixels(176 * 144 * 3, 0);
  pixels[0] = 11;                  // first byte of the bottom row
  pixels[pixels.size() - 1] = 22;  // last byte of the top row
  library.callbacks[&main](Header(176, 144), pixels.data(), uint32_t(pixels.size()));
  ASSERT_TRUE(receiver.GetFrame(frame));
  int32_t w = 0, h = 0;
  ASSERT_TRUE(fd::ReadBmp24Size(frame, &w, &h));
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  // Pixels follow the 54 header bytes, and a BMP stores its bottom row first, so a bottom-up
  // picture keeps its byte order.
  EXPECT_EQ(frame[54], 11);
  EXPECT_EQ(frame.back(), 22);

  // Pictures that cannot be converted keep the previous one.
  const std::vector<uint8_t> kept = frame;
  // The 5000 by 2 picture would need 30000 bytes and gets 76032, so it is turned down for its
  // dimensions and not for missing data.
  TesmarBitmapInfo bad[] = {Header(176, 144), Header(176, 144), Header(176, 144), Header(0, 144), Header(5000, 2)};
  bad[0].biBitCount = 32;
  bad[1].biCompression = 1;
  for (const TesmarBitmapInfo& f : bad) library.callbacks[&companion](f, pixels.data(), uint32_t(pixels.size()));
  library.callbacks[&companion](Header(176, 144), pixels.data(), uint32_t(pixels.size() - 1));  // short
  library.callbacks[&companion](Header(176, 144), nullptr, 0);
  ASSERT_TRUE(receiver.GetFrame(frame));
  EXPECT_EQ(frame, kept);

  // A top-down picture is stored bottom-up.
  library.callbacks[&companion](Header(176, -144), pixels.data(), uint32_t(pixels.size()));
  ASSERT_TRUE(receiver.GetFrame(frame));
  // The first row given is now the top one, which a BMP stores last: row 143 of 528 bytes each, at
  // offset 54 + 75504 = 75558.
  EXPECT_EQ(frame[54 + 143 * 176 * 3], 11);
}

TEST(CallVideoCapturer, GoingAwaySwitchesTheCallbacksOffAndALateOneIsHarmless) {
  TFakeVideoLibrary library;
  int main = 0, companion = 0;
  TVideoPictureCallback late;
  {
    TMyCallVideoCapturer receiver(library.Context());
    receiver.Attach(&main);
    receiver.Attach(&companion);
    // A copy, because the receiver's end removes the map's own entry; this one can still be called
    // afterwards.
    late = library.callbacks[&main];  // one already running on the library's thread
  }
  EXPECT_TRUE(library.callbacks.empty());
  // Exactly the 36864 bytes the header asks for, so the picture itself gives no reason to drop it;
  // only the missing receiver does.
  std::vector<uint8_t> pixels(128 * 96 * 3, 1);
  std::thread media([&] { late(Header(128, 96), pixels.data(), uint32_t(pixels.size())); });
  media.join();  // dropped without touching freed memory (the sanitizers watch)
}

}  // namespace
}  // namespace quorix::engine
