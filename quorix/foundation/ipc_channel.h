#pragma once
// Request/answer channels between processes of one user. A server channel
// listens on a user-only Unix socket <folder>/<name> (folder 0700) and
// answers each request on its own thread; a client opens one connection per
// exchange, so a late answer can never be taken for the next one.
//
// Exchange: the client sends u32 R, u32 A (little-endian) and R request
// bytes; the server answers with exactly A bytes. R + A must fit the
// channel's buffer size, else the server drops the connection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quorix/foundation/local_socket.h"

namespace quorix::foundation {

class TInstanceLock;

// Reads R request bytes and fills at most A answer bytes (zeroed before).
using TMyIpcRequestProc =
    std::function<void(const uint8_t* request, uint32_t requestLen, uint8_t* answer, uint32_t answerLen)>;

inline constexpr int kIpcAnswerWaitMs = 500;  // ten rounds of 50 ms

// The trace of the channels; the main program feeds it into its log.
void SetIpcLogHook(std::function<void(const std::string&)> hook);
void IpcLog(const std::string& text);

// <runtime>/ipc, made private; empty when it cannot be.
std::string IpcFolder();
// The channel's socket in folder; the name passes SafeObjectName.
std::string IpcSocketPath(const std::string& folder, const std::string& name);

class TMyIpcChannel {
 public:
  // Inactive when another server holds the name or the socket cannot be made.
  TMyIpcChannel(std::string name, uint32_t bufferSize, TMyIpcRequestProc handler,
                const std::string& folder = IpcFolder());
  ~TMyIpcChannel();
  TMyIpcChannel(const TMyIpcChannel&) = delete;
  TMyIpcChannel& operator=(const TMyIpcChannel&) = delete;

  const std::string& Name() const { return m_name; }
  bool IsActive() const { return m_listen.Valid(); }
  // Why the channel is inactive, in words for the log; empty when active.
  const std::string& Fault() const { return m_fault; }
  uint32_t RequestCount() const { return m_count.load(); }

 private:
  void Run();
  void Serve(int fd);

  std::string m_name;
  std::string m_fault;
  uint32_t m_bufferSize;
  TMyIpcRequestProc m_handler;
  std::unique_ptr<TInstanceLock> m_lock;
  TUnixFd m_listen;
  // Written once to end the thread's wait.
  TUnixFd m_wake;
  std::atomic<bool> m_stop{false};
  std::atomic<uint32_t> m_count{0};
  std::thread m_thread;
};

// The program-wide list of server channels; names compare ignoring case.
bool InstallIpcChannel(const std::string& name, TMyIpcRequestProc handler, uint32_t bufferSize,
                       const std::string& folder = IpcFolder());
int FindIpcChannel(const std::string& name);
bool RemoveIpcChannel(const std::string& name);
void RemoveAllIpcChannels();

// One exchange. connectWaitMs bounds reaching the server, answerWaitMs the
// answer; false on any failure, the answer then untouched.
bool SendIpcRequest(const std::string& name, const void* request, uint32_t requestLen, void* answer,
                    uint32_t answerLen, int connectWaitMs, const std::string& folder = IpcFolder(),
                    int answerWaitMs = kIpcAnswerWaitMs);

}  // namespace quorix::foundation
