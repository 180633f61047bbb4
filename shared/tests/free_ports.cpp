#include "shared/tests/free_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>

namespace qxtest {

std::pair<int, int> ephemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768, high = 60999;
  in >> low >> high;
  return {low, high};
}

namespace {

// Whether a socket of that type can bind 127.0.0.1:port now.
bool canBind(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Ports below the kernel's ephemeral range, from 10000 up (above it when
// the range starts too low). Wide, so that picks of tests running side by
// side seldom meet.
std::pair<int, int> pickRange() {
  const auto [low, high] = ephemeralPorts();
  if (low - 1024 >= 4096) return {std::max(1024, low - 22768), low - 2};
  return {high + 1, 65534};
}

// Takes the machine-wide lease of port for this process: an exclusive
// lock on a file of the shared lease folder, held by an open descriptor
// (the kernel lets go of it when the process ends, also when it dies).
// False when another process, or this one, holds it.
// Without a folder for leases the port is taken as it is.
bool lease(int port) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/qxtest-port-leases";
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);  // every user's test runs share it
  const std::string file = dir + "/" + std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    struct stat st {};
    // Held by a run of another user: taken.
    return !(::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }
  // A second descriptor of this process conflicts with its first too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The lease matters until the peer has bound the port (a plain bind then
  // fails, and no other pick takes it): the newest leases are kept, so a
  // program that picks many ports holds few descriptors.
  constexpr size_t kKept = 64;
  static std::mutex lock;
  static std::deque<int> held;
  std::lock_guard<std::mutex> hold(lock);
  held.push_back(fd);
  if (held.size() > kKept) {
    ::close(held.front());
    held.pop_front();
  }
  return true;
}

// A port where count consecutive ports bind for each of the types.
uint16_t pickFree(std::initializer_list<int> types, int count) {
  const auto [first, last] = pickRange();
  if (last <= first) return 0;
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    bool free = true;
    for (int i = 0; i < count && free; ++i)
      for (int type : types) free = free && canBind(type, static_cast<uint16_t>(port + i));
    for (int i = 0; i < count && free; ++i) free = lease(port + i);
    if (free) return static_cast<uint16_t>(port);
  }
  return 0;
}

}  // namespace

uint16_t freeUdpPort() { return pickFree({SOCK_DGRAM}, 1); }
uint16_t freeTcpPort() { return pickFree({SOCK_STREAM}, 1); }
uint16_t freeUdpPortPair() { return pickFree({SOCK_DGRAM}, 2); }
uint16_t freeUdpTcpPort() { return pickFree({SOCK_DGRAM, SOCK_STREAM}, 1); }
uint16_t freeSipPorts() { return pickFree({SOCK_DGRAM, SOCK_STREAM}, 2); }

}  // namespace qxtest
