#pragma once
// Unix stream sockets for talking to other processes of the same user: the
// activation of a running instance and the request/answer channels. Every
// wait is bounded, and a peer of another user is refused by its credentials.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace quorix::foundation {

// Owns one file descriptor.
class TUnixFd {
 public:
  TUnixFd() = default;
  explicit TUnixFd(int fd) : m_fd(fd) {}
  ~TUnixFd();
  TUnixFd(TUnixFd&& other) noexcept : m_fd(other.Release()) {}
  TUnixFd& operator=(TUnixFd&& other) noexcept;
  TUnixFd(const TUnixFd&) = delete;
  TUnixFd& operator=(const TUnixFd&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int m_fd = -1;
};

// The uid of the process at the other end of a connected socket, from
// SO_PEERCRED; -1 when it cannot be read. Tests replace the source to play a
// peer of another user; an empty function restores the real one.
long PeerUid(int fd);
void SetPeerUidSourceForTest(std::function<long(int)> source);
bool PeerIsSameUser(int fd);

// Listens at path, replacing a socket file left there (the caller owns the
// name, by the instance lock or its own channel). The socket is 0600. A path
// of any length works where /proc is mounted; an invalid result on any
// failure, with why (when given) saying what failed and where.
TUnixFd ListenLocal(const std::string& path, std::string* why = nullptr);
// Binds name in the abstract socket namespace, the stand-in for a named
// system-wide object: held while the descriptor lives, gone with the
// process. Invalid when another process holds the name.
TUnixFd HoldAbstractName(const std::string& name);
// True when some process holds name.
bool AbstractNameHeld(const std::string& name);
// One connection from a peer of this user within timeoutMs; peers of other
// users are closed and counted in refused. Invalid on time-out.
TUnixFd AcceptLocal(int listenFd, int timeoutMs, int* refused = nullptr);
// Connects within timeoutMs, also waiting for a server that is about to
// listen (or whose folder is about to be made), and checks that the
// listener is of this user. A path of any length, as ListenLocal.
TUnixFd ConnectLocal(const std::string& path, int timeoutMs);

// The whole buffer within timeoutMs in all; false on time-out, error or
// (for receiving) the peer's end of stream.
bool SendAll(int fd, const void* data, size_t len, int timeoutMs);
bool RecvAll(int fd, void* data, size_t len, int timeoutMs);

}  // namespace quorix::foundation
