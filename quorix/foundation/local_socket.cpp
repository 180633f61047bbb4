#include "quorix/foundation/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace quorix::foundation {

TUnixFd::~TUnixFd() { Reset(); }

TUnixFd& TUnixFd::operator=(TUnixFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

int TUnixFd::Release() {
  const int fd = m_fd;
  m_fd = -1;
  return fd;
}

void TUnixFd::Reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

namespace {

std::mutex g_peerMutex;
std::function<long(int)> g_peerSource;

long RealPeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return -1;
  return static_cast<long>(cred.uid);
}

// Where a socket file lies, as sockaddr_un can hold it. sun_path takes at
// most 107 bytes, and a runtime folder may be deeper than that (containers,
// sandboxes, test harnesses): such a path is reached through a descriptor of
// its folder ("/proc/self/fd/<n>/<name>"), so the socket keeps its place and
// the folder's protection however long the path is.
class TSocketAddress {
 public:
  // False with why filled when the path cannot be addressed.
  bool Make(const std::string& path, std::string* why) {
    std::memset(&m_addr, 0, sizeof(m_addr));
    m_addr.sun_family = AF_UNIX;
    m_folder.Reset();
    if (path.empty()) return Fail(why, "no socket path");
    if (path.size() < sizeof(m_addr.sun_path)) return Put(path, why);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return Fail(why, "no socket name in " + path);
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    m_folder.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!m_folder.Valid()) {
      m_folderMissing = errno == ENOENT;
      return Fail(why, folder + ": " + std::strerror(errno));
    }
    return Put("/proc/self/fd/" + std::to_string(m_folder.Get()) + path.substr(slash), why);
  }
  // The folder of a long path was not there (yet).
  bool FolderMissing() const { return m_folderMissing; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
  socklen_t Size() const { return sizeof(m_addr); }

 private:
  bool Put(const std::string& text, std::string* why) {
    if (text.size() >= sizeof(m_addr.sun_path)) return Fail(why, "the socket's name is too long: " + text);
    std::memcpy(m_addr.sun_path, text.data(), text.size());
    return true;
  }
  static bool Fail(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
  }

  sockaddr_un m_addr{};
  bool m_folderMissing = false;
  // Held while the address is in use: the number in the path names it.
  TUnixFd m_folder;
};

void SetWhy(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
}

using SteadyClock = std::chrono::steady_clock;

int MsLeft(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false on time-out or error.
bool WaitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

int NewSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

}  // namespace

long PeerUid(int fd) {
  std::lock_guard lock(g_peerMutex);
  return g_peerSource ? g_peerSource(fd) : RealPeerUid(fd);
}

void SetPeerUidSourceForTest(std::function<long(int)> source) {
  std::lock_guard lock(g_peerMutex);
  g_peerSource = std::move(source);
}

bool PeerIsSameUser(int fd) { return PeerUid(fd) == static_cast<long>(::getuid()); }

TUnixFd ListenLocal(const std::string& path, std::string* why) {
  TSocketAddress addr;
  if (!addr.Make(path, why)) return {};
  const auto fail = [&](const char* what) {
    const int error = errno;
    SetWhy(why, std::string(what) + " " + path + ": " + std::strerror(error));
    return TUnixFd();
  };
  TUnixFd fd(NewSocket());
  if (!fd.Valid()) return fail("cannot make a socket for");
  struct stat st{};
  // Only a socket file is ever replaced; anything else at the name stays.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      SetWhy(why, path + " is there and is not a socket");
      return {};
    }
    if (::unlink(path.c_str()) != 0) return fail("cannot remove the old socket");
  }
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd.Get(), addr.Get(), addr.Size());
  ::umask(old);
  if (rc != 0) return fail("cannot bind");
  if (::chmod(path.c_str(), 0600) != 0) return fail("cannot protect");
  if (::listen(fd.Get(), 16) != 0) return fail("cannot listen at");
  return fd;
}

TUnixFd HoldAbstractName(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The leading zero byte puts the name in the abstract namespace: no file,
  // and the kernel drops the name with the last descriptor.
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  TUnixFd fd(NewSocket());
  if (!fd.Valid()) return {};
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return {};
  return fd;
}

bool AbstractNameHeld(const std::string& name) { return !HoldAbstractName(name).Valid() && errno == EADDRINUSE; }

TUnixFd AcceptLocal(int listenFd, int timeoutMs, int* refused) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    TUnixFd conn(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.Valid()) {
      if (PeerIsSameUser(conn.Get())) return conn;
      if (refused) ++*refused;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return {};
    if (!WaitFor(listenFd, POLLIN, deadline)) return {};
  }
}

TUnixFd ConnectLocal(const std::string& path, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Made again for every try: a folder that appears late is found.
    TSocketAddress addr;
    if (addr.Make(path, nullptr)) {
      TUnixFd fd(NewSocket());
      if (!fd.Valid()) return {};
      if (::connect(fd.Get(), addr.Get(), addr.Size()) == 0)
        return PeerIsSameUser(fd.Get()) ? std::move(fd) : TUnixFd();
      // A full backlog answers EAGAIN; a server that holds its name but is
      // not listening yet answers ENOENT or ECONNREFUSED: try again until
      // the deadline.
      if (errno != EAGAIN && errno != EINTR && errno != ENOENT && errno != ECONNREFUSED) return {};
    } else if (!addr.FolderMissing()) {
      return {};
    }
    if (MsLeft(deadline) == 0) return {};
    ::usleep(2000);
  }
}

bool SendAll(int fd, const void* data, size_t len, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

bool RecvAll(int fd, void* data, size_t len, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  auto* p = static_cast<uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = ::recv(fd, p, len, 0);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    if (!WaitFor(fd, POLLIN, deadline)) return false;
  }
  return true;
}

}  // namespace quorix::foundation
