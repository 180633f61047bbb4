#pragma once
// The host's network for the phone engine. The kernel tells of links,
// addresses and routes as they change (rtnetlink); the watcher reads that on
// the program's thread through a socket notifier, lets a burst of changes
// settle, and then tells its owner once. Nothing is polled: an unchanging
// network costs no wake-up. The view (is there a way out, and from which
// address) is read afresh whenever it is asked for.
#include <netinet/in.h>

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "quorix/engine/engine_parts.h"

class QSocketNotifier;

namespace qx {
class NetworkWatch;
}

namespace quorix::engine {

// The view from the interfaces and the local address routing chose towards
// the peer (none: no route there). The way out is the route's when its
// interface works (up with carrier, or loopback), else the first working
// interface that is not loopback. Pure.
TNetworkView NetworkViewOf(const std::vector<qx::InterfaceAddress>& interfaces,
                           const std::optional<in_addr>& routeSource);

// The addresses of the working interfaces, loopback too.
std::vector<std::string> WorkingAddresses(const std::vector<qx::InterfaceAddress>& interfaces);

class TNetworkWatcher final : public QObject, public TEngineNetwork {
 public:
  // Links, addresses and routes change in bursts (a Wi-Fi joins: link,
  // address, routes): the owner hears once they stop for this long, or
  // this long at most after the first of a burst that goes on.
  static constexpr int kSettleMs = 500;
  static constexpr int64_t kMaxSettleMs = 3000;
  // A log text names this many changes at most.
  static constexpr size_t kToldChanges = 6;

  TNetworkWatcher();
  ~TNetworkWatcher() override;

  TNetworkView View(const std::string& peer) const override;
  bool Watching() const override;
  // Why there is no watching, for the log.
  std::string Problem() const;

 private:
  void Readable();
  void Settled();

  std::unique_ptr<qx::NetworkWatch> m_watch;
  std::unique_ptr<QSocketNotifier> m_notifier;
  QTimer m_settle;
  std::vector<std::string> m_told;
  size_t m_toldCount = 0;
  int64_t m_burstStartMs = -1;
};

}  // namespace quorix::engine
