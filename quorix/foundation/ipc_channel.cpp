/*
 * Carries requests and fixed-length answers between processes over Unix sockets, with one thread
 * for each active server channel. The constructor takes the name's lock, then listens, then starts
 * Run, which polls for clients and hands each connection to Serve. SendIpcRequest is the client
 * side and builds the message that Serve takes apart. The installed channels sit in one list
 * guarded by g_listMutex, and the log hook has a mutex of its own.
 */
#include "quorix/foundation/ipc_channel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/paths.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/single_instance.h"

namespace quorix::foundation {

namespace {

std::mutex g_hookMutex;
std::function<void(const std::string&)> g_hook;

std::mutex g_listMutex;
std::vector<std::unique_ptr<TMyIpcChannel>> g_channels;

constexpr int kRequestReadMs = 1000;

// Lowest byte first, whatever the machine's own order: 258 becomes the bytes 2, 1, 0, 0.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The caller must hold g_listMutex. The index is good only while that lock is held, as a removal
// shifts the later channels.
int FindLocked(const std::string& name) {
  for (size_t i = 0; i < g_channels.size(); ++i)
    if (SameText(g_channels[i]->Name(), name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

void SetIpcLogHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

// The hook runs with g_hookMutex held, so lines from several threads reach it one at a time; it
// must not call IpcLog or SetIpcLogHook itself.
void IpcLog(const std::string& text) {
  std::lock_guard lock(g_hookMutex);
  if (g_hook) g_hook(text);
}

std::string IpcFolder() {
  const std::string runtime = qx::runtimeDir();
  if (runtime.empty()) return {};
  const std::string folder = runtime + "/ipc";
  return qx::ensurePrivateDir(folder) ? folder : std::string();
}

std::string IpcSocketPath(const std::string& folder, const std::string& name) {
  return folder + "/" + SafeObjectName(name);
}

TMyIpcChannel::TMyIpcChannel(std::string name, uint32_t bufferSize, TMyIpcRequestProc handler,
                             const std::string& folder)
    : m_name(std::move(name)), m_bufferSize(bufferSize), m_handler(std::move(handler)) {
  if (folder.empty()) {
    m_fault = "no private runtime folder for its socket";
    return;
  }
  const std::string path = IpcSocketPath(folder, m_name);
  // The lock decides which server owns the name; only its holder may
  // replace a socket file left behind.
  m_lock = TInstanceLock::TryTake(path + ".lock");
  if (!m_lock) {
    m_fault = errno == EWOULDBLOCK ? "another program of this user serves " + path
                                   : "cannot open " + path + ".lock: " + std::strerror(errno);
    return;
  }
  m_listen = ListenLocal(path, &m_fault);
  if (!m_listen.Valid()) return;
  m_wake = TUnixFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m_wake.Valid()) {
    m_fault = std::string("no wake-up event for its thread: ") + std::strerror(errno);
    // Closing the socket makes IsActive report false, which is how a half-built channel shows
    // itself.
    m_listen.Reset();
    ::unlink(path.c_str());
    return;
  }
  // Started last, because Run uses the listening socket and the wake-up event at once.
  m_thread = std::thread([this] { Run(); });
}

TMyIpcChannel::~TMyIpcChannel() {
  // Set before the write, so the woken thread finds it. The eventfd stays readable once written,
  // so the wake-up also reaches a thread that has not yet entered poll.
  m_stop = true;
  if (m_wake.Valid()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake.Get(), &one, sizeof one);
  }
  // Waits for a request in progress, its handler included, since the thread uses the members that
  // are destroyed next.
  if (m_thread.joinable()) m_thread.join();
}

void TMyIpcChannel::Run() {
  pthread_setname_np(pthread_self(), "qx-ipc");
  // Asleep until a client connects or the channel closes: an idle program
  // wakes for neither.
  while (!m_stop) {
    pollfd fds[2] = {{m_listen.Get(), POLLIN, 0}, {m_wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (m_stop || fds[1].revents != 0) return;
    // Clients are served one after another on this thread, so a slow handler delays those that
    // follow.
    TUnixFd conn = AcceptLocal(m_listen.Get(), 0);
    if (conn.Valid()) Serve(conn.Get());
  }
}

void TMyIpcChannel::Serve(int fd) {
  uint8_t header[8];
  if (!RecvAll(fd, header, sizeof(header), kRequestReadMs)) return;
  const uint32_t r = GetU32(header), a = GetU32(header + 4);
  // Added in 64 bits, because 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass. The check comes
  // before the buffers are allocated from lengths the client chose.
  if (uint64_t(r) + a > m_bufferSize) {
    IpcLog(m_name + " REQUEST TOO LARGE");
    return;
  }
  // The answer starts zeroed and goes out at its full length, so bytes the handler leaves alone
  // arrive as 0.
  std::vector<uint8_t> request(r), answer(a);
  if (!RecvAll(fd, request.data(), r, kRequestReadMs)) return;
  IpcLog(m_name + " EVENT TRIGGERED...");
  if (m_handler) {
    m_handler(request.data(), r, answer.data(), a);
    ++m_count;
  }
  SendAll(fd, answer.data(), a, kRequestReadMs);
}

bool InstallIpcChannel(const std::string& name, TMyIpcRequestProc handler, uint32_t bufferSize,
                       const std::string& folder) {
  std::lock_guard lock(g_listMutex);
  if (FindLocked(name) >= 0) return false;
  // A channel that could not start stays in the list as well, so its name must be removed before
  // it can be installed again.
  g_channels.push_back(std::make_unique<TMyIpcChannel>(name, bufferSize, std::move(handler), folder));
  return g_channels.back()->IsActive();
}

int FindIpcChannel(const std::string& name) {
  std::lock_guard lock(g_listMutex);
  return FindLocked(name);
}

bool RemoveIpcChannel(const std::string& name) {
  // Declared outside the locked block, so the channel is destroyed, and its thread joined, after
  // g_listMutex is released. A handler that calls FindIpcChannel meanwhile therefore cannot block
  // the join.
  std::unique_ptr<TMyIpcChannel> gone;
  {
    std::lock_guard lock(g_listMutex);
    const int i = FindLocked(name);
    if (i < 0) return false;
    gone = std::move(g_channels[static_cast<size_t>(i)]);
    g_channels.erase(g_channels.begin() + i);
  }
  return true;  // the channel's thread ends as gone goes
}

void RemoveAllIpcChannels() {
  // Declared before the lock so that it is destroyed after it: the mutex is free again when the
  // channels join their threads.
  std::vector<std::unique_ptr<TMyIpcChannel>> gone;
  std::lock_guard lock(g_listMutex);
  gone.swap(g_channels);
}

bool SendIpcRequest(const std::string& name, const void* request, uint32_t requestLen, void* answer,
                    uint32_t answerLen, int connectWaitMs, const std::string& folder, int answerWaitMs) {
  if (folder.empty()) return false;
  const std::string path = IpcSocketPath(folder, name);
  TUnixFd fd = ConnectLocal(path, connectWaitMs);
  IpcLog("OpenGlobalMutex(" + path + ") - " + (fd.Valid() ? "connected" : "no server"));
  if (!fd.Valid()) return false;
  // A null request goes out as length 0; three request bytes make a message of 8 + 3 = 11 bytes.
  std::vector<uint8_t> message(8 + size_t(request ? requestLen : 0));
  PutU32(message.data(), request ? requestLen : 0);
  PutU32(message.data() + 4, answerLen);
  if (request && requestLen) std::memcpy(message.data() + 8, request, requestLen);
  // Received into a buffer of its own, so a reply that breaks off midway leaves the caller's
  // answer unchanged.
  std::vector<uint8_t> reply(answerLen);
  if (!SendAll(fd.Get(), message.data(), message.size(), answerWaitMs) ||
      !RecvAll(fd.Get(), reply.data(), reply.size(), answerWaitMs)) {
    IpcLog("WAIT FOR ANSWER TIMEOUT *********************");
    return false;
  }
  IpcLog("AEVENT ***********************");
  if (answer && answerLen) {
    IpcLog("Copy AnswerBuf");
    std::memcpy(answer, reply.data(), answerLen);
  }
  return true;
}

}  // namespace quorix::foundation
