#pragma once
// The library's lookup thread. Name lookups, SRV lookups and STUN exchanges
// can wait on the network for seconds; they run here, one after another, so
// that no export and no account round waits for them under the library
// lock. Whoever asks keeps the CHostLookup and takes the answer once it is
// ready (an account in its next round).
#include <netinet/in.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvek {

// The answer to one host lookup, filled in by the lookup thread.
class CHostLookup {
 public:
  bool ready() const;
  // The address (port included); nullopt while not ready and when the
  // name did not resolve.
  std::optional<sockaddr_in> address() const;
  void complete(const std::optional<sockaddr_in>& address);

 private:
  mutable std::mutex m_lock;
  bool m_ready = false;
  std::optional<sockaddr_in> m_address;
};

// Whether host is a dotted address, which needs no lookup.
bool isNumericHost(const std::string& host);

// Runs job on the lookup thread, after the jobs posted before it; starts
// the thread when it does not run. False when no thread could take it.
bool postLookupJob(std::function<void()> job);

// Posts a discovery of the external address (a STUN exchange for a new
// server or a new port): requests looked up while it waits or runs go out
// after it, so they name what it finds.
bool postDiscoveryJob(std::function<void()> job);
// Whether such a discovery waits or runs.
bool discoveryAhead();

// How a host name becomes an address.
using HostResolver = bool (*)(const char* host, uint16_t port, sockaddr_in& out);

// Runs find on the lookup thread after before (may be empty); what it
// gives, an address or none, answers the lookup. Null when the job could
// not be posted.
std::shared_ptr<CHostLookup> findLater(std::function<std::optional<sockaddr_in>()> find,
                                       std::function<void()> before = nullptr);

// Looks host up (with port) on the lookup thread after before (may be
// empty), e.g. a STUN discovery the request must wait for; by resolver
// when one is given, else as resolveHost does. An empty host only runs
// before and answers with no address. A numeric host without before is
// answered at once, on the caller's thread, unless a discovery is ahead.
// Null when the job could not be posted.
std::shared_ptr<CHostLookup> lookUpLater(const std::string& host, uint16_t port,
                                         std::function<void()> before = nullptr, HostResolver resolver = nullptr);

// How the lookup thread resolves host names: the system's resolver unless
// replaced (tests put a slow name service in its place).
void setHostResolver(HostResolver resolver);
bool resolveHost(const char* host, uint16_t port, sockaddr_in& out);

bool startLookupThread();
// Waits for the job that runs; jobs not yet started are dropped.
void stopLookupThread();

}  // namespace halvek
