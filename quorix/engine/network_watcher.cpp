#include "quorix/engine/network_watcher.h"

#include <arpa/inet.h>

#include <QSocketNotifier>
#include <algorithm>

#include "platform/clock.h"
#include "platform/net_watch.h"

namespace quorix::engine {

namespace {

bool Working(const qx::InterfaceAddress& i) { return i.address.s_addr != 0 && (i.loopback || (i.up && i.running)); }

// "Outside": routing towards it picks the default route's interface.
constexpr uint32_t kDefaultWayProbe = 0xC0000201;  // 192.0.2.1

}  // namespace

TNetworkView NetworkViewOf(const std::vector<qx::InterfaceAddress>& interfaces,
                           const std::optional<in_addr>& routeSource) {
  if (routeSource) {
    for (const qx::InterfaceAddress& i : interfaces)
      if (i.address.s_addr == routeSource->s_addr && Working(i)) return {true, qx::dottedIPv4(i.address)};
  }
  for (const qx::InterfaceAddress& i : interfaces)
    if (Working(i) && !i.loopback) return {true, qx::dottedIPv4(i.address)};
  return {false, std::string()};
}

std::vector<std::string> WorkingAddresses(const std::vector<qx::InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  for (const qx::InterfaceAddress& i : interfaces)
    if (Working(i)) out.push_back(qx::dottedIPv4(i.address));
  return out;
}

TNetworkWatcher::TNetworkWatcher() : m_watch(std::make_unique<qx::NetworkWatch>()) {
  m_settle.setSingleShot(true);
  m_settle.setInterval(kSettleMs);
  connect(&m_settle, &QTimer::timeout, this, [this] { Settled(); });
  if (!m_watch->valid()) return;
  m_notifier = std::make_unique<QSocketNotifier>(m_watch->fd(), QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { Readable(); });
}

TNetworkWatcher::~TNetworkWatcher() {
  m_notifier.reset();
  m_watch.reset();
}

bool TNetworkWatcher::Watching() const { return m_notifier != nullptr; }

std::string TNetworkWatcher::Problem() const { return m_watch ? m_watch->error() : std::string(); }

TNetworkView TNetworkWatcher::View(const std::string& peer) const {
  in_addr towards{};
  if (!qx::parseDottedIPv4(peer.c_str(), towards)) towards.s_addr = htonl(kDefaultWayProbe);
  in_addr local{};
  std::optional<in_addr> source;
  if (qx::outgoingAddressFor(towards, local)) source = local;
  const std::vector<qx::InterfaceAddress> interfaces = qx::listInterfaces();
  TNetworkView view = NetworkViewOf(interfaces, source);
  view.working = WorkingAddresses(interfaces);
  return view;
}

void TNetworkWatcher::Readable() {
  const std::vector<qx::NetworkChange> changes = m_watch->take();
  if (changes.empty()) return;
  for (const qx::NetworkChange& c : changes) {
    if (m_told.size() < kToldChanges) m_told.push_back(qx::describeNetworkChange(c));
    ++m_toldCount;
  }
  const int64_t now = qx::monotonicMs();
  if (m_burstStartMs < 0) m_burstStartMs = now;
  // A burst that goes on is told now and then all the same.
  const int64_t left = m_burstStartMs + kMaxSettleMs - now;
  m_settle.start(int(std::clamp<int64_t>(left, 0, kSettleMs)));
}

void TNetworkWatcher::Settled() {
  std::string what;
  for (const std::string& t : m_told) what += (what.empty() ? "" : ", ") + t;
  if (m_toldCount > m_told.size()) what += " and " + std::to_string(m_toldCount - m_told.size()) + " more";
  m_told.clear();
  m_toldCount = 0;
  m_burstStartMs = -1;
  if (changed) changed(what);
}

}  // namespace quorix::engine
