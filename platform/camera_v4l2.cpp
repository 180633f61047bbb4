// V4L2 cameras: the capture devices among the video* nodes, and streaming
// through mmap'ed buffers in YUYV or MJPEG, converted to the layer's
// pictures.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/camera_backends.h"
#include "platform/camera_convert.h"

namespace qx {

namespace {

constexpr uint32_t kBufferCount = 4;

int xioctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The card name when the node captures video with streaming I/O.
std::optional<std::string> captureDeviceName(int fd) {
  v4l2_capability cap{};
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return std::nullopt;
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) return std::nullopt;
  const char* card = reinterpret_cast<const char*>(cap.card);
  return std::string(card, strnlen(card, sizeof cap.card));
}

int openNode(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }

// The number of a "videoN" node name; nothing for other names.
std::optional<unsigned> nodeNumber(const char* name) {
  if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0') return std::nullopt;
  unsigned n = 0;
  for (const char* p = name + 5; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > 100000) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  return n;
}

}  // namespace

std::vector<CameraInfo> listV4l2Cameras(const std::string& folder) {
  std::vector<std::pair<unsigned, std::string>> nodes;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (const auto n = nodeNumber(entry->d_name)) nodes.emplace_back(*n, folder + "/" + entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<CameraInfo> cameras;
  for (const auto& node : nodes) {
    const int fd = openNode(node.second);
    if (fd < 0) continue;
    if (auto name = captureDeviceName(fd)) cameras.push_back(CameraInfo{name->empty() ? node.second : *name, node.second});
    ::close(fd);
  }
  return cameras;
}

namespace camera_detail {

namespace {

class V4l2Source final : public CameraSource {
 public:
  V4l2Source(int fd, const CameraParams& p) : m_fd(fd), m_converter(p.width, p.height) {}

  ~V4l2Source() override {
    stop();
    for (const Mapping& b : m_buffers) ::munmap(b.start, b.length);
    v4l2_requestbuffers release{};
    release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    release.memory = V4L2_MEMORY_MMAP;
    xioctl(m_fd, VIDIOC_REQBUFS, &release);
    ::close(m_fd);
  }

  bool setUp(const CameraParams& p, std::string* error) {
    if (!captureDeviceName(m_fd)) return fail(error, "not a video capture device");
    if (!negotiateFormat(p, error)) return false;
    // The rate is a wish: a device without frame intervals runs at its own
    // rate and the capture thread passes on no more than asked.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd, VIDIOC_G_PARM, &parm) == 0 && (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
      parm.parm.capture.timeperframe.numerator = 1;
      parm.parm.capture.timeperframe.denominator = p.framesPerSecond;
      xioctl(m_fd, VIDIOC_S_PARM, &parm);
    }
    return mapBuffers(error);
  }

  bool start(std::string* error) override {
    for (uint32_t i = 0; i < m_buffers.size(); ++i) {
      if (!queue(i)) return fail(error, errorText("VIDIOC_QBUF"));
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd, VIDIOC_STREAMON, &type) != 0) return fail(error, errorText("VIDIOC_STREAMON"));
    m_streaming = true;
    return true;
  }

  void stop() override {
    if (!m_streaming) return;
    // Stopping also takes every buffer back from the driver.
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(m_fd, VIDIOC_STREAMOFF, &type);
    m_streaming = false;
  }

  Next next(std::vector<uint8_t>& out, int timeoutMs, std::string* error) override {
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? Next::Nothing : failed(error, errorText("poll"));
    if (ready == 0) return Next::Nothing;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
      return failed(error, "device gone");
    }
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd, VIDIOC_DQBUF, &buf) != 0) {
      return errno == EAGAIN ? Next::Nothing : failed(error, errorText("VIDIOC_DQBUF"));
    }
    if (buf.index >= m_buffers.size()) return failed(error, "driver returned an unknown buffer");
    Next result = Next::Dropped;
    const Mapping& mapped = m_buffers[buf.index];
    if ((buf.flags & V4L2_BUF_FLAG_ERROR) == 0 && buf.bytesused <= mapped.length) {
      CameraBuffer in;
      in.format = m_format;
      in.width = m_width;
      in.height = m_height;
      in.bytesPerLine = m_bytesPerLine;
      in.data = static_cast<const uint8_t*>(mapped.start);
      in.size = buf.bytesused;
      std::string why;
      if (m_converter.convert(in, out, &why)) result = Next::Frame;
    }
    if (!queue(buf.index)) return failed(error, errorText("VIDIOC_QBUF"));
    return result;
  }

 private:
  struct Mapping {
    void* start = nullptr;
    size_t length = 0;
  };

  static bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
  }
  static Next failed(std::string* error, const std::string& why) {
    fail(error, why);
    return Next::Failed;
  }

  // YUYV when the device offers it, else MJPEG; the device picks the size
  // nearest to the asked one and the converter scales.
  bool negotiateFormat(const CameraParams& p, std::string* error) {
    const std::pair<uint32_t, CameraPixelFormat> wanted[] = {{V4L2_PIX_FMT_YUYV, CameraPixelFormat::Yuyv},
                                                             {V4L2_PIX_FMT_MJPEG, CameraPixelFormat::Mjpeg}};
    for (const auto& [fourcc, format] : wanted) {
      v4l2_format f{};
      f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      f.fmt.pix.width = p.width;
      f.fmt.pix.height = p.height;
      f.fmt.pix.pixelformat = fourcc;
      f.fmt.pix.field = V4L2_FIELD_NONE;
      if (xioctl(m_fd, VIDIOC_S_FMT, &f) != 0 || f.fmt.pix.pixelformat != fourcc) continue;
      if (f.fmt.pix.width == 0 || f.fmt.pix.height == 0 || f.fmt.pix.width > kCameraMaxDimension ||
          f.fmt.pix.height > kCameraMaxDimension) {
        continue;
      }
      m_format = format;
      m_width = f.fmt.pix.width;
      m_height = f.fmt.pix.height;
      m_bytesPerLine = format == CameraPixelFormat::Yuyv ? f.fmt.pix.bytesperline : 0;
      return true;
    }
    return fail(error, "the device offers neither YUYV nor MJPEG");
  }

  bool mapBuffers(std::string* error) {
    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd, VIDIOC_REQBUFS, &req) != 0) return fail(error, errorText("VIDIOC_REQBUFS"));
    if (req.count < 2) return fail(error, "the device gives fewer than two buffers");
    for (uint32_t i = 0; i < req.count && i < kBufferCount * 4; ++i) {
      v4l2_buffer buf{};
      buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buf.memory = V4L2_MEMORY_MMAP;
      buf.index = i;
      if (xioctl(m_fd, VIDIOC_QUERYBUF, &buf) != 0) return fail(error, errorText("VIDIOC_QUERYBUF"));
      void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
      if (start == MAP_FAILED) return fail(error, errorText("mmap"));
      m_buffers.push_back(Mapping{start, buf.length});
    }
    return true;
  }

  bool queue(uint32_t index) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    return xioctl(m_fd, VIDIOC_QBUF, &buf) == 0;
  }

  const int m_fd;
  FrameConverter m_converter;
  std::vector<Mapping> m_buffers;
  CameraPixelFormat m_format = CameraPixelFormat::Yuyv;
  uint32_t m_width = 0;
  uint32_t m_height = 0;
  uint32_t m_bytesPerLine = 0;
  bool m_streaming = false;
};

}  // namespace

std::unique_ptr<CameraSource> openV4l2Source(const CameraInfo& device, const CameraParams& params,
                                             std::string* error) {
  const int fd = openNode(device.path);
  if (fd < 0) {
    if (error) *error = errorText(device.path.c_str());
    return nullptr;
  }
  auto source = std::make_unique<V4l2Source>(fd, params);
  if (!source->setUp(params, error)) return nullptr;
  return source;
}

}  // namespace camera_detail

}  // namespace qx
