// One tick of the engine's video step without the library: the window's
// picture (the calls' pictures in the grid, the camera as preview) and, for
// every connected video call, its frame composed of the camera and the
// other calls and converted to the encoder's bottom-up BGR rows. With one
// and four CIF calls; the goal is well under 16 ms a tick with four, so 15
// frames per second leave the program's thread free.
#include <benchmark/benchmark.h>

#include <QImage>
#include <vector>

#include "quorix/engine/simple_renderer.h"
#include "quorix/engine/video_step.h"

namespace {

namespace en = quorix::engine;

QImage Picture(int width, int height, int seed) {
  QImage p(width, height, QImage::Format_RGB888);
  for (int y = 0; y < height; ++y) {
    uchar* row = p.scanLine(y);
    for (int x = 0; x < width * 3; ++x) row[x] = uchar((x * 7 + y * 3 + seed * 41) & 0xff);
  }
  return p;
}

void VideoTick(benchmark::State& state) {
  const int calls = int(state.range(0));
  std::vector<QImage> remote;
  for (int i = 0; i < calls; ++i) remote.push_back(Picture(352, 288, i + 1));
  const QImage camera = Picture(352, 288, 0);
  QImage window(352, 288, QImage::Format_RGB32);
  QImage work(352, 288, QImage::Format_RGB32);
  en::TSimpleRenderer renderer;
  TesmarBitmapInfo header{};
  std::vector<uint8_t> bits;
  for (auto _ : state) {
    renderer.Clear();
    for (int i = 0; i < calls; ++i) renderer.AddImage(remote[size_t(i)], i + 1);
    renderer.AddImage(camera, en::kLocalPictureKey);
    // The window: the calls in the grid, the camera as the framed preview.
    renderer.HideImage(en::kLocalPictureKey);
    renderer.Canvas = &window;
    renderer.Render();
    renderer.DrawLocalPreview(en::TLocalPreviewPlacement{});
    // Each call's frame: the camera and the others.
    renderer.Canvas = &work;
    for (int i = 0; i < calls; ++i) {
      renderer.ShowAll();
      renderer.HideImage(i + 1);
      renderer.Render();
      en::PictureToDib(work, header, bits);
      benchmark::DoNotOptimize(bits.data());
    }
  }
}
BENCHMARK(VideoTick)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
