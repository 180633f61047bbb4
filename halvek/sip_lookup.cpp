/*
 * Runs slow name lookups and address discoveries one after another on a single worker thread and
 * hands each answer back through a shared CHostLookup that the caller polls. lookUpLater wraps a
 * resolver call for findLater, which turns it into a job for postLookupJob; that starts the thread
 * on demand and queues the job. A count of pending discoveries decides whether a dotted address
 * may be answered at once on the caller's thread or has to queue behind them.
 */
#include "halvek/sip_lookup.h"

#include <atomic>
#include <deque>
#include <utility>

#include "platform/net.h"
#include "shared/traces.h"
#include "shared/worker_singleton.h"
#include "shared/worker_thread.h"

namespace halvek {

bool CHostLookup::ready() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_ready;
}

std::optional<sockaddr_in> CHostLookup::address() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_address;
}

void CHostLookup::complete(const std::optional<sockaddr_in>& address) {
  // Address and flag change under one lock, so a caller that has seen ready() return true finds
  // the final address in address().
  std::lock_guard<std::mutex> hold(m_lock);
  m_address = address;
  m_ready = true;
}

bool isNumericHost(const std::string& host) {
  in_addr address{};
  return qx::parseDottedIPv4(host.c_str(), address);
}

namespace {

std::atomic<HostResolver> g_resolver{&qx::resolveIPv4};
// External-address discoveries posted and not yet over.
std::atomic<int> g_discoveriesAhead{0};

class CLookupThread : public CWorkerThread {
 public:
  // Idle, the thread sleeps until a job or a stop wakes it.
  ~CLookupThread() override { stopAndJoin(); }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> hold(m_queueLock);
      m_jobs.push_back(std::move(job));
    }
    wake();
  }

 protected:
  const char* threadName() const override { return "hv-lookup"; }
  void run() override {
    CTraces scope("CLookupThread::run()");
    while (!isStopRequested()) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> hold(m_queueLock);
        if (!m_jobs.empty()) {
          job = std::move(m_jobs.front());
          m_jobs.pop_front();
        }
      }
      if (!job) {
        if (waitForWork({}, -1)) break;
        continue;
      }
      try {
        // Runs with m_queueLock released, so post() can append further jobs while a slow lookup is
        // under way.
        job();
      } catch (...) {
        scope.trace("A lookup failed with an exception.");
      }
    }
    scope.trace("terminated.");
  }

 private:
  std::mutex m_queueLock;
  std::deque<std::function<void()>> m_jobs;
};

constinit CWorkerSingleton<CLookupThread> g_thread;

}  // namespace

void setHostResolver(HostResolver resolver) { g_resolver.store(resolver != nullptr ? resolver : &qx::resolveIPv4); }

bool resolveHost(const char* host, uint16_t port, sockaddr_in& out) { return g_resolver.load()(host, port, out); }

bool startLookupThread() { return g_thread.start(); }

void stopLookupThread() { g_thread.stop(); }

bool postLookupJob(std::function<void()> job) {
  if (!job || !startLookupThread()) return false;
  return g_thread.with([&](CLookupThread& thread) { thread.post(std::move(job)); });
}

bool discoveryAhead() { return g_discoveriesAhead.load() > 0; }

bool postDiscoveryJob(std::function<void()> job) {
  if (!job) return false;
  // Raised before the job is queued, so a lookup requested right afterwards already sees the
  // discovery ahead of it.
  g_discoveriesAhead.fetch_add(1);
  // Counted down also when the job is dropped unrun (the thread stopped).
  auto done = std::shared_ptr<void>(nullptr, [](void*) { g_discoveriesAhead.fetch_sub(1); });
  // The queued closure keeps a copy of done. A shared_ptr built with a deleter calls it even for a
  // null pointer, so the count falls when the last copy goes, a failed post included.
  return postLookupJob([job = std::move(job), done] { job(); });
}

std::shared_ptr<CHostLookup> findLater(std::function<std::optional<sockaddr_in>()> find,
                                       std::function<void()> before) {
  auto lookup = std::make_shared<CHostLookup>();
  const bool posted = postLookupJob([lookup, find = std::move(find), before = std::move(before)] {
    // Whoever waits gets an answer, a failure included.
    std::optional<sockaddr_in> found;
    try {
      if (before) before();
      if (find) found = find();
    } catch (...) {
    }
    lookup->complete(found);
  });
  // A posted job that is dropped before it starts never calls complete(), so its lookup stays not
  // ready.
  return posted ? lookup : nullptr;
}

std::shared_ptr<CHostLookup> lookUpLater(const std::string& host, uint16_t port, std::function<void()> before,
                                         HostResolver resolver) {
  // A request to a dotted address is sent at once, unless the address it
  // will name is still being found out: then it waits its turn behind that.
  if (!before && isNumericHost(host) && !discoveryAhead()) {
    auto lookup = std::make_shared<CHostLookup>();
    sockaddr_in address{};
    lookup->complete(qx::resolveIPv4(host.c_str(), port, address) ? std::optional(address) : std::nullopt);
    return lookup;
  }
  // resolveHost reads g_resolver when the job runs, so a resolver set after posting still applies
  // to it.
  const HostResolver resolve = resolver != nullptr ? resolver : &resolveHost;
  return findLater(
      [host, port, resolve]() -> std::optional<sockaddr_in> {
        sockaddr_in address{};
        if (!host.empty() && resolve(host.c_str(), port, address)) return address;
        return std::nullopt;
      },
      std::move(before));
}

}  // namespace halvek
