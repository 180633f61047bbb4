#pragma once
// The SIP library's frame: library-wide settings (behind one lock, handed
// out as copies), notifications posted to the application's message
// window, the random values of the protocol (branches, tags, Call-IDs, all
// from getrandom), the user-agent rule and the small text helpers the
// message code and the exports share.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

namespace halvek {

// Process-wide settings of the loaded library.
struct LibrarySettings {
  uintptr_t notificationWindow = 0;
  uint32_t notificationMessage = 0;
  std::string externalAddress;
  std::string externalPort;
  std::string localSipPort;
  std::string stunServer;
  // What the last STUN exchange gave, in words (sipGetStunResult).
  std::string stunResult;
  std::string stunFallbackDomain;
  // The name server of the library's SRV lookups, "a.b.c.d[:port]"; empty:
  // the system's (resolv.conf).
  std::string dnsServer;
  std::string tunnelAddress;
  std::string tunnelPort;
  std::string userAgent;
  bool autoCallTermination = false;
  bool protocolEnabled = false;
  std::string protocolPath;
  std::string registrationCallId;
  std::string savedLocalAddress;
};

// A copy of the settings, and an update under the lock.
LibrarySettings settings();
void updateSettings(const std::function<void(LibrarySettings&)>& change);
// Back to the load-time values (load, tests).
void resetSettings();

// Posts the notification message with wParam = state; false (nothing
// posted) while no window or message number is set.
bool postNotification(int state, intptr_t lParam);
// While on, a socket that closed because the host lost its network posts
// NETWORK_ERROR (28) with lParam 0, once per closed socket: the application
// rebuilds the library, which binds a new one. Off at unload.
void reportNetworkErrors(bool on);

// 0..n inclusive, uniform, from getrandom.
uint32_t randomNumber(uint32_t n);
// "z9hG4bK" and 16 hexadecimal digits: 64 random bits.
std::string newBranch();
// 16 hexadecimal digits (64 random bits) and the suffix.
std::string newTag(const std::string& suffix = std::string());
// "xxxx-xxxx-xxxx-xxxx", 64 random bits.
std::string generateCallId();
// The one Call-ID of every registration, made on first use.
std::string registrationCallId();

// This host's address as the SIP messages name it: the address saved by
// the first localAddressFor, else the primary interface's (never the
// 127.0.1.1 Debian gives the host name).
std::string localAddress();
// The local interface towards destination, found through the routing table
// on first use and kept from then on, as every later message must name the
// same address.
std::string localAddressFor(const in_addr& destination);

// A text handed in by the application: null is empty, and anything past
// limit characters is cut off.
std::string boundedText(const char* text, size_t limit);

// The user agent; an empty setting gives "Quorix/<version>".
std::string userAgent();
void setUserAgent(const std::string& text);

// Every character but ASCII letters and digits as "%xx" (lower case).
std::string escapeUrl(const std::string& text);
// The methods we take, for Allow headers.
const char* allowedMethods();
// SIP_MESSAGE_TYPE of a start line: the whole method token (case-
// insensitive), or 12 for "SIP/2.0 " followed by a status code.
int messageTypeOf(const std::string& startLine);

// The posting rule of a transaction's notifications: a value equal to the
// last one posted is suppressed, except registration successes (1),
// notifications (15) and user messages (29); a new Access-URL (22) or INFO
// body (23) is always posted.
class CNotifyGate {
 public:
  // Whether state should be posted now; records it when so.
  bool admit(int state);
  int lastPosted() const { return m_last; }

 private:
  int m_last = 0;
};

}  // namespace halvek
