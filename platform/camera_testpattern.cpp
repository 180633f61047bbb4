// The test-pattern camera: a moving picture drawn at the asked size and
// rate, for tests and for machines without a camera.
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/camera_backends.h"

namespace qx {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct Bgr {
  uint8_t b, g, r;
};

// White, yellow, cyan, green, magenta, red, blue, black.
constexpr Bgr kBars[] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                         {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
constexpr Bgr kCellOn{255, 255, 255};
constexpr Bgr kCellOff{0, 0, 0};
constexpr Bgr kBlock{40, 40, 40};

// The number strip: the top eighth of the picture, at least 4 rows.
uint32_t stripRows(uint32_t height) { return std::max<uint32_t>(4, height / 8); }

// x range of a number cell.
uint32_t cellStart(uint32_t cell, uint32_t width) { return cell * width / kTestPatternNumberBits; }

class PictureWriter {
 public:
  PictureWriter(std::vector<uint8_t>& out, uint32_t width, uint32_t height)
      : m_out(out), m_width(width), m_height(height) {}
  // Fills x0..x1 of the row y counted from the top.
  void fill(uint32_t y, uint32_t x0, uint32_t x1, Bgr c) {
    uint8_t* p = m_out.data() + (static_cast<size_t>(m_height - 1 - y) * m_width + x0) * 3;
    for (uint32_t x = x0; x < x1; ++x, p += 3) {
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
    }
  }

 private:
  std::vector<uint8_t>& m_out;
  uint32_t m_width;
  uint32_t m_height;
};

void drawPattern(std::vector<uint8_t>& out, uint32_t w, uint32_t h, uint64_t number) {
  out.resize(static_cast<size_t>(w) * h * 3);
  PictureWriter pic(out, w, h);
  const uint32_t strip = stripRows(h);
  for (uint32_t y = 0; y < strip; ++y) {
    for (uint32_t cell = 0; cell < kTestPatternNumberBits; ++cell) {
      const bool on = (number >> (kTestPatternNumberBits - 1 - cell)) & 1;
      pic.fill(y, cellStart(cell, w), cellStart(cell + 1, w), on ? kCellOn : kCellOff);
    }
  }
  const uint32_t bars = sizeof kBars / sizeof kBars[0];
  for (uint32_t y = strip; y < h; ++y) {
    for (uint32_t bar = 0; bar < bars; ++bar) pic.fill(y, bar * w / bars, (bar + 1) * w / bars, kBars[bar]);
  }
  // A square block crossing the bars, a few pixels further each picture.
  const uint32_t side = std::max<uint32_t>(4, (h - strip) / 3);
  const uint32_t travel = w > side ? w - side : 1;
  const uint32_t step = std::max<uint32_t>(2, w / 40);
  const uint32_t x0 = static_cast<uint32_t>((number * step) % travel);
  const uint32_t y0 = strip + (h - strip - std::min(side, h - strip)) / 2;
  for (uint32_t y = y0; y < std::min(h, y0 + side); ++y) pic.fill(y, x0, std::min(w, x0 + side), kBlock);
}

}  // namespace

std::optional<uint32_t> testPatternNumber(const uint8_t* bgr, uint32_t width, uint32_t height) {
  if (bgr == nullptr || width < kTestPatternNumberBits * 2 || height < kCameraMinDimension) return std::nullopt;
  // The middle of each cell, halfway down the strip.
  const uint32_t y = stripRows(height) / 2;
  const uint8_t* row = bgr + static_cast<size_t>(height - 1 - y) * width * 3;
  uint32_t number = 0;
  for (uint32_t cell = 0; cell < kTestPatternNumberBits; ++cell) {
    const uint32_t x = (cellStart(cell, width) + cellStart(cell + 1, width)) / 2;
    const uint8_t* p = row + static_cast<size_t>(x) * 3;
    const int level = (p[0] + p[1] + p[2]) / 3;
    if (level > 96 && level < 160) return std::nullopt;
    number = number << 1 | (level >= 160 ? 1u : 0u);
  }
  return number;
}

namespace camera_detail {

namespace {

class TestPatternSource final : public CameraSource {
 public:
  explicit TestPatternSource(const CameraParams& p)
      : m_width(p.width), m_height(p.height), m_period(std::chrono::microseconds(1000000 / p.framesPerSecond)) {}

  bool start(std::string*) override {
    m_next = SteadyClock::now();
    m_number = 0;
    return true;
  }
  void stop() override {}
  bool pacesItself() const override { return true; }

  Next next(std::vector<uint8_t>& out, int timeoutMs, std::string*) override {
    const auto now = SteadyClock::now();
    if (now < m_next) {
      const auto wait = std::min<SteadyClock::duration>(m_next - now, std::chrono::milliseconds(timeoutMs));
      std::this_thread::sleep_for(wait);
      if (SteadyClock::now() < m_next) return Next::Nothing;
    }
    drawPattern(out, m_width, m_height, m_number++);
    // After a late picture the next is due at once, never a burst of them.
    m_next = std::max(m_next + m_period, SteadyClock::now());
    return Next::Frame;
  }

 private:
  const uint32_t m_width;
  const uint32_t m_height;
  const SteadyClock::duration m_period;
  SteadyClock::time_point m_next{};
  uint64_t m_number = 0;
};

}  // namespace

std::unique_ptr<CameraSource> openTestPatternSource(const CameraParams& params) {
  return std::make_unique<TestPatternSource>(params);
}

}  // namespace camera_detail

}  // namespace qx
