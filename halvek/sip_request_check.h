#pragma once
// The checks every received request passes before it may reach a
// transaction or a dialog, and the screen the SIP socket thread runs them
// in. A request that fails is answered once, statelessly, from the socket
// (400 naming the fault, 505, 416, 405/501, 420, 415, 406, 488 for an
// offer with no usable audio, 513), or dropped
// when no answer could be routed (no usable Via) or it is an ACK. A
// request that passes goes to the accounts; when none of them takes it,
// the screen's 404 (481 inside a dialog) goes out instead.
#include <netinet/in.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvek/sip_message.h"
#include "halvek/sip_socket_thread.h"

namespace halvek {

// What the checks decided for one request.
struct RequestVerdict {
  int code = 0;         // 0: the request passes; else the answer's status
  bool drop = false;    // cannot or must not be answered
  std::string reason;   // reason phrase of the answer
  std::vector<std::pair<std::string, std::string>> headers;  // extra lines of the answer

  bool passes() const { return code == 0 && !drop; }
};

// The option tags a Require may name; we support none.
const char* supportedOptions();
// The body types a request of this method may carry; "" when any is taken
// or the body is not read.
const char* acceptedBodyTypes(std::string_view method);

// Runs every check on a received request, in the order of the answers'
// precedence: routability, request line, header syntax, URI scheme,
// method, required extensions, body type.
RequestVerdict checkRequest(const CSIPMessage& request);

// The host and port of a Request-URI without its scheme ("alice@h:5060;x"
// gives "h:5060"): the agent of our Warning lines.
std::string uriHostPort(const std::string& uri);

// The text of a stateless answer to request: the status line with reason
// (the standard phrase when empty), the request's Via, From, To (with a tag
// of ours that is the same for every retransmission), Call-ID and CSeq as
// far as present, and the extra lines. Empty when it cannot be built.
std::string statelessAnswer(const CSIPMessage& request, int code, const std::string& reason = std::string(),
                            const std::vector<std::pair<std::string, std::string>>& headers = {});

// The screen the library's SIP socket thread runs every datagram through.
class CRequestScreen : public CDatagramScreen {
 public:
  Verdict screen(const sockaddr_in& from, std::string_view datagram) override;
};

// The library's screen (stateless, shared by every socket thread).
CRequestScreen& requestScreen();

}  // namespace halvek
