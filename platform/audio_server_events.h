#pragma once
// The sound server's device events: a sink or source added or removed, or
// the server's default device changed. The server is asked on a thread of
// this object's own; nothing is polled.
#include <functional>
#include <memory>

#include "platform/export.h"

namespace qx {

class QX_PLATFORM_API AudioServerEvents {
 public:
  // changed runs on the watcher's thread, once per event; the owner hands
  // it to its own thread. It also runs when the server goes away, and when
  // it is back: the watcher connects again by itself, slowly.
  explicit AudioServerEvents(std::function<void()> changed);
  ~AudioServerEvents();
  AudioServerEvents(const AudioServerEvents&) = delete;
  AudioServerEvents& operator=(const AudioServerEvents&) = delete;

  // Whether the server took the subscription.
  bool subscribed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qx
