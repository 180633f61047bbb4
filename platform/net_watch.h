#pragma once
// Changes of the host's network as the kernel tells them (rtnetlink): links
// going up and down, IPv4 addresses coming and going, IPv4 routes of the
// main table changing. One socket to wait on: nothing is polled, and an idle
// network costs no wake-up.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

struct NetworkChange {
  enum Kind : uint8_t {
    LinkUp,        // up and with carrier
    LinkDown,      // down, or without carrier
    LinkGone,      // the interface was removed
    AddressAdded,  // an IPv4 address
    AddressRemoved,
    RouteChanged,  // an IPv4 route of the main table came or went
    Lost,          // the kernel dropped changes: look at everything again
  };
  Kind kind = Lost;
  int interfaceIndex = 0;
  std::string interfaceName;  // links, when the message names it
  in_addr address{};          // addresses
  bool operator==(const NetworkChange& o) const {
    return kind == o.kind && interfaceIndex == o.interfaceIndex && interfaceName == o.interfaceName &&
           address.s_addr == o.address.s_addr;
  }
};

// A change as a log line: "link 3 (eth0) down", "address 10.0.0.2 added
// on 3", "route changed", "changes lost".
QX_PLATFORM_API std::string describeNetworkChange(const NetworkChange& change);

// The changes a buffer of rtnetlink messages tells, in order. Messages of
// other kinds and families are skipped; a message cut short or malformed
// ends the reading (nothing of it is taken). Pure.
QX_PLATFORM_API std::vector<NetworkChange> parseNetlinkMessages(const void* data, size_t length);

class QX_PLATFORM_API NetworkWatch {
 public:
  // Subscribes to the changes of the calling thread's network namespace.
  NetworkWatch();
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // Whether the kernel let us subscribe; error says why not.
  bool valid() const { return m_fd >= 0; }
  const std::string& error() const { return m_error; }
  // Readable when changes wait.
  int fd() const { return m_fd; }
  // The changes waiting now, without blocking; a Lost change when the
  // kernel dropped some (the socket's buffer ran over). Reads a bounded
  // number of messages: more left waiting keep the socket readable.
  std::vector<NetworkChange> take();

 private:
  int m_fd = -1;
  std::string m_error;
};

}  // namespace qx
