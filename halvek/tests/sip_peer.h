#pragma once
// A scripted SIP peer on 127.0.0.1 (a UDP socket the test reads and writes
// by hand) and a message window that collects the library's notifications.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/message_window.h"

namespace qxtest {

struct Datagram {
  std::string text;
  sockaddr_in from{};
};

class ScriptedPeer {
 public:
  ScriptedPeer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof m_address;
      ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &len);
    }
  }
  ~ScriptedPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return ntohs(m_address.sin_port); }
  const sockaddr_in& address() const { return m_address; }

  // The next datagram within timeoutMs of real time.
  std::optional<Datagram> receive(int timeoutMs = 3000) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<char> buffer(65536);
    Datagram d;
    socklen_t len = sizeof d.from;
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) return std::nullopt;
    d.text.assign(buffer.data(), static_cast<size_t>(n));
    return d;
  }
  // The next datagram that is not a keep-alive. What is already there is
  // read even when the time ran out before the first look (a thread put
  // aside for longer than a short wait would leave a queue undrained).
  std::optional<Datagram> receiveSip(int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::optional<Datagram> d = receive(static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (!d || d->text.size() >= 40) return d;
    }
  }
  // Whether anything arrives within ms.
  bool silentFor(int ms) { return !receive(ms).has_value(); }

  bool send(const std::string& text, const sockaddr_in& to) {
    return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  }

 private:
  int m_fd = -1;
  sockaddr_in m_address{};
};

// One header's value in a message text ("" when absent); name without colon.
inline std::string headerOf(const std::string& text, const std::string& name) {
  const std::string key = "\r\n" + name + ":";
  size_t at = text.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  while (at < text.size() && text[at] == ' ') ++at;
  return text.substr(at, text.find("\r\n", at) - at);
}

// A response to request with the headers a UAS copies, a To tag, extra
// header lines ("Name: value\r\n" each) and no body.
inline std::string responseTo(const std::string& request, int code, const std::string& reason,
                              const std::string& extra = std::string()) {
  std::string to = headerOf(request, "To");
  if (code != 100 && to.find(";tag=") == std::string::npos) to += ";tag=peer1";
  return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n" + "Via: " + headerOf(request, "Via") + "\r\n" +
         "From: " + headerOf(request, "From") + "\r\n" + "To: " + to + "\r\n" + "Call-ID: " +
         headerOf(request, "Call-ID") + "\r\n" + "CSeq: " + headerOf(request, "CSeq") + "\r\n" + extra +
         "Content-Length: 0\r\n\r\n";
}

// Notifications posted to a message window: (state, lParam) in order.
class NotificationWindow {
 public:
  using Post = std::pair<int, intptr_t>;
  NotificationWindow() {
    m_window = qx::createMessageWindow(
        [](void* context, QxWindow, uint32_t message, uintptr_t wParam, intptr_t lParam) {
          auto* self = static_cast<NotificationWindow*>(context);
          std::lock_guard<std::mutex> hold(self->m_lock);
          if (message == kFlushMessage) {
            self->m_flushed = static_cast<uint64_t>(wParam);
            return;
          }
          self->m_seen.emplace_back(static_cast<int>(wParam), lParam);
        },
        this);
  }
  ~NotificationWindow() { qx::destroyMessageWindow(m_window); }
  NotificationWindow(const NotificationWindow&) = delete;
  NotificationWindow& operator=(const NotificationWindow&) = delete;

  QxWindow window() const { return m_window; }
  // Every post made before the call (not from a callback of this window).
  std::vector<Post> seen() {
    flush();
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen;
  }
  // Waits (real time) until count posts arrived; returns what arrived.
  std::vector<Post> wait(size_t count, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_seen.size() >= count || std::chrono::steady_clock::now() > end) return m_seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Whether a post with this state arrives within timeoutMs.
  bool waitFor(int state, int timeoutMs = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const Post& p : m_seen) {
          if (p.first == state) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_seen.clear();
  }
  // Waits for the n-th post of state (of call, when given); its lParam, 0
  // when none came in time.
  intptr_t waitPost(int state, size_t n = 1, int timeoutMs = 10000, const void* call = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t found = 0;
      for (const Post& post : seen()) {
        if (post.first != state) continue;
        if (call != nullptr && post.second != reinterpret_cast<intptr_t>(call)) continue;
        if (++found == n) return post.second;
      }
      if (std::chrono::steady_clock::now() >= end) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits until every post made before the call was delivered: posts arrive
  // on the delivery thread, in order, so a marker posted now comes after
  // them.
  bool flush(int timeoutMs = 10000) {
    const uint64_t marker = ++m_flushes;
    if (!qx::postWindowMessage(m_window, kFlushMessage, static_cast<uintptr_t>(marker), 0)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_flushed >= marker) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The states posted for call, in order, up to now.
  std::vector<int> statesOf(const void* call) {
    std::vector<int> states;
    for (const Post& post : seen()) {
      if (post.second == reinterpret_cast<intptr_t>(call)) states.push_back(post.first);
    }
    return states;
  }

 private:
  // No library posts this message number.
  static constexpr uint32_t kFlushMessage = 0x7fff0f1f;

  QxWindow m_window = 0;
  std::mutex m_lock;
  std::vector<Post> m_seen;
  std::atomic<uint64_t> m_flushes{0};
  uint64_t m_flushed = 0;
};

// Calls step until done() or timeoutMs of real time passed.
inline bool pumpUntil(const std::function<void()>& step, const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    step();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace qxtest
