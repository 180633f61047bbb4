/*
 * Builds the SIP messages of a dialog: responses, and requests such as INVITE, ACK, BYE, REGISTER,
 * SUBSCRIBE and REFER. Each prepare function reads the account view and saved messages of a
 * SipDialog, adds lines through a Builder, and returns the message, or null when an input it needs
 * is missing or a line is refused. Building can also change the dialog: missing tags, branches and
 * Call-IDs are filled in, and the CSeq counter moves even if the message then fails. A branch
 * names one exchange, so code that starts a new one replaces t.branch first, while CANCEL and the
 * ACK of a failure depend on the old one.
 */
#include "halvek/sip_builders.h"

#include <algorithm>
#include <vector>

#include "halvek/digest.h"
#include "halvek/sip_frame.h"
#include "shared/traces.h"
#include "tesmar/tesmar.h"

namespace halvek {
namespace {

// Text rather than a number because it goes straight into header lines; 70 is the starting hop
// limit RFC 3261 recommends.
constexpr const char* kMaxForwards = "70";

// The match is case-sensitive and may sit anywhere in the text, not just at its start.
bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }


// Gives an empty string when the list has no entries, which callers take as "no such header" and
// move on to their next choice of URI.
std::string firstEntry(const std::string& list) {
  const std::vector<std::string> entries = splitHeaderList(list);
  return entries.empty() ? std::string() : entries.front();
}

// The host part of a URI: after "@", without parameters or headers.
std::string hostOf(const std::string& uri) {
  const size_t at = uri.find('@');
  if (at == std::string::npos) return std::string();
  std::string host = uri.substr(at + 1);
  // A port stays with the host: "sip:bob@host:5070;transport=udp" gives "host:5070". With none of
  // the three characters present, the whole rest is kept.
  host = host.substr(0, host.find_first_of(";>?"));
  return host;
}

// Searching backwards from position 0 can match only at the very start, so a "sip:" further inside
// the text is left alone.
std::string withoutSipScheme(const std::string& text) { return text.rfind("sip:", 0) == 0 ? text.substr(4) : text; }

// A tag once made is kept, since the peer recognises the dialog by it; a changed tag would look
// like another call.
void ensureLocalTag(SipDialog& t) {
  if (t.localTag.empty()) t.localTag = newTag();
}

// Keeps a branch that is already set. A caller that needs a new exchange must assign newBranch()
// itself before it gets here.
void ensureBranch(SipDialog& t) {
  if (t.branch.empty()) t.branch = newBranch();
}

// The Call-ID is made once and then shared by later requests of the same dialog, including
// repeated REGISTERs.
void ensureCallId(SipDialog& t) {
  if (t.callId.empty()) t.callId = generateCallId();
}

// The view for a call: a direct call (no registrar, dialled "user@host")
// uses the dialled host as its domain, for this call only.
SipAccountView callViewOf(const SipDialog& t) {
  SipAccountView view = t.account;
  if (view.registrarAddress.empty()) {
    const std::string host = hostOf(t.requestUri);
    // A request URI without "@" gives no host, and the account's own domain then stays.
    if (!host.empty()) view.domain = host;
  }
  return view;
}

// A message under construction. A refused line fails the whole message,
// so nothing goes out without a header it needs or with a header cut
// short by a CR or LF someone slipped into a value.
class Builder {
 public:
  // The start line comes first because authorization() later reads it back from the message. A
  // refused one already settles that done() returns null.
  explicit Builder(const std::string& startLine) : m_message(std::make_unique<CSIPMessage>()) {
    m_ok = m_message->setStartLine(startLine);
  }
  // A line the message cannot do without.
  void must(const char* name, const std::string& value) {
    // m_ok only ever goes from true to false. Later lines are still added after a refusal, but
    // they cannot rescue the message.
    if (!m_message->addHeader(name, value)) m_ok = false;
  }
  // A line written when there is a value.
  void optional(const char* name, const std::string& value) {
    // Only an empty value is skipped; a value that is present but refused still fails the message.
    if (!value.empty()) must(name, value);
  }
  // Every line of a header of source, in wire order.
  void copy(int index, const CSIPMessage* source) {
    // A missing source or header is no error here; use mustCopy() where the message depends on the
    // header.
    if (source != nullptr) m_message->copyHeader(index, source);
  }
  // A copied header the message cannot do without.
  void mustCopy(int index, const CSIPMessage* source) {
    copy(index, source);
    // The copy reports nothing that is checked, so success is judged by reading the header back
    // from the new message.
    if (m_message->getHeader(index).empty()) m_ok = false;
  }
  // The digest covers the method and URI, so both are worked out from the start line actually
  // being sent together with the URI passed in. When the challenge store gives no header, the
  // message goes on without credentials and is not failed.
  void authorization(SipDialog& t, const SipAccountView& view, const std::string& requestUri) {
    const std::string start = m_message->getStartLine();
    DigestCredentials credentials;
    credentials.userName = view.userName;
    credentials.authorizationName = view.authorizationName;
    credentials.password = view.password;
    credentials.domain = view.domain;
    credentials.allowedRealm = t.allowedRealm;
    auto header = t.challenges().addAuthorization(methodOf(start), digestUriOf(start, requestUri, view.domain),
                                                  credentials);
    if (header) must(header->name.c_str(), header->value);
  }
  // Empty text adds no body and is not a failure; a body the message refuses is.
  void body(const std::string& text) {
    if (!text.empty() && !m_message->setBody(text)) m_ok = false;
  }
  CSIPMessage& message() { return *m_message; }
  // Hands the message over to the caller, so this must be the last call on a Builder: afterwards
  // m_message is null and the other methods would dereference it.
  std::unique_ptr<CSIPMessage> done() {
    if (!m_ok) return nullptr;
    return std::move(m_message);
  }

 private:
  std::unique_ptr<CSIPMessage> m_message;
  bool m_ok = true;
};

// For example, 7 and "BYE" give "7 BYE".
std::string cseqLine(uint32_t number, const char* method) { return std::to_string(number) + " " + method; }

// Opens a request outside a dialog: branch, tag and Call-ID made where
// missing, then Via, From, To, Call-ID and CSeq.
Builder openRequest(SipDialog& t, const SipAccountView& view, const char* method, const std::string& uri,
                    const std::string& to) {
  // These three must run before the first header line, because Via, From and Call-ID below are
  // written from the values they leave in the dialog.
  ensureBranch(t);
  ensureLocalTag(t);
  ensureCallId(t);
  Builder b(std::string(method) + " " + uri + " SIP/2.0");
  b.must("Via:", makeVia(view, t.branch));
  b.must("From:", makeFromIdentity(view, t.localTag));
  b.must("To:", to);
  b.must("Call-ID:", t.callId);
  // The counter is raised before use: a dialog at 4 sends 5 and remembers 5. Raising it keeps each
  // new request above the previous one, as the peer expects within one Call-ID.
  b.must("CSeq:", cseqLine(++t.cseq, method));
  return b;
}


}  // namespace

// ---- Common pieces -----------------------------------------------------

std::pair<std::string, std::string> addressAndPort(const SipAccountView& view) {
  const LibrarySettings s = settings();
  // The external address needs both a setting and the account's consent. Its port falls back to
  // the local SIP port when none is set; without an external address in use, the external port is
  // ignored too.
  if (!s.externalAddress.empty() && view.useExternalAddress) {
    return {s.externalAddress, s.externalPort.empty() ? s.localSipPort : s.externalPort};
  }
  return {view.localAddress, s.localSipPort};
}

std::string makeVia(const SipAccountView& view, const std::string& branch) {
  const auto [address, port] = addressAndPort(view);
  std::string via = "SIP/2.0/UDP " + address + ":" + port;
  // Without a branch the Via ends after the port, so that a caller can append its own, as the ACK
  // of a 2xx does. The rport flag asks the other side to answer to the port the request really
  // came from.
  if (!branch.empty()) via += ";branch=" + branch + ";rport";
  return via;
}

// Names the address and port we listen on rather than the account's domain, so that the peer can
// send later requests of the dialog here directly.
std::string makeContact(const SipAccountView& view) {
  const auto [address, port] = addressAndPort(view);
  return "<sip:" + view.userName + "@" + address + ":" + port + ">";
}

std::string makeFromIdentity(const SipAccountView& view, const std::string& tag) {
  std::string identity;
  if (!view.displayName.empty()) identity = quoteString(view.displayName) + " ";
  identity += makeOwnAddress(view);
  // The tag goes after the closing ">", which makes it a parameter of the header; inside the
  // brackets it would belong to the URI.
  if (!tag.empty()) identity += ";tag=" + tag;
  return identity;
}

// The tag stays the dialog's own even though the name is hidden, because the peer still needs it
// to match later requests.
std::string makeAnonymousIdentity(const std::string& tag) {
  // RFC 3323: a URI naming no real user or host.
  return "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=" + tag;
}

std::string makeOwnAddress(const SipAccountView& view) { return "<" + makeOwnUri(view) + ">"; }

std::string makeOwnUri(const SipAccountView& view) {
  if (contains(view.userName, "@")) return "sip:" + view.userName;
  return "sip:" + view.userName + "@" + view.domain;
}

std::string normaliseTarget(const std::string& target, const std::string& domain) {
  std::string uri = contains(target, "sip:") ? target : "sip:" + target;
  if (!contains(uri, "@")) uri += "@" + domain;
  return uri;
}

// "a,b,c" becomes "c,b,a". An empty list stays empty, so an optional Route line made from it is
// left out.
std::string reverseList(const std::string& list) {
  std::vector<std::string> entries = splitHeaderList(list);
  std::reverse(entries.begin(), entries.end());
  std::string out;
  for (const std::string& entry : entries) {
    if (!out.empty()) out += ",";
    out += entry;
  }
  return out;
}

// An SDP text without its direction attributes (sendrecv is the default).
std::string withoutDirections(const std::string& sdp) {
  std::string out;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    // end is moved just past the line break, so each kept line carries its own ending and start
    // always advances. A last line without a break runs to the end of the text.
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(start, end - start);
    // Only the beginning of the line is compared, so a trailing CR does not hide an attribute.
    const bool direction = line.rfind("a=sendonly", 0) == 0 || line.rfind("a=recvonly", 0) == 0 ||
                           line.rfind("a=inactive", 0) == 0 || line.rfind("a=sendrecv", 0) == 0;
    if (!direction) out += line;
    start = end;
  }
  return out;
}

// The Route of a request inside a call: the caller uses the Record-Route
// list backwards, the callee as it came (RFC 3261 12.1).
std::string dialogRoute(const SipDialog& t) {
  const CSIPMessage* stored = t.storedRequest();
  const bool callee = stored != nullptr && stored->isReceived();
  // A stored request that was received means the peer placed the call. With no stored request we
  // count as the caller, and the list is reversed.
  return callee ? t.routeSet : reverseList(t.routeSet);
}

// A SUBSCRIBE opens its subscription, or refreshes it inside the dialog
// the notifier set up: then to its Contact and naming its tag.
Builder openSubscribe(SipDialog& t, const SipAccountView& view, const std::string& uri) {
  // Without a remote tag no notifier has answered yet, so the request opens a new subscription and
  // its To carries no tag.
  if (t.remoteTag.empty()) return openRequest(t, view, "SUBSCRIBE", uri, "<" + uri + ">");
  // The request line goes to the notifier's Contact, or to the original URI if none is known; To
  // keeps naming the original URI in both cases.
  const std::string target = angleOrWhole(t.remoteTarget);
  Builder b = openRequest(t, view, "SUBSCRIBE", target.empty() ? uri : target, "<" + uri + ">;tag=" + t.remoteTag);
  b.optional("Route:", dialogRoute(t));
  return b;
}

// ---- Builders ----------------------------------------------------------

std::unique_ptr<CSIPMessage> prepareResponse(SipDialog& t, int code, const CSIPMessage* request,
                                             bool withContact, const std::string& reason) {
  // The request passed in wins over the stored one, so that a later request in the dialog can be
  // answered too. Via, From, To and CSeq come from the request being answered, since they tie the
  // response to its exchange.
  const CSIPMessage* answered = request != nullptr ? request : t.storedRequest();
  if (answered == nullptr) return nullptr;
  // Call-ID, Timestamp and Record-Route are read from the request that opened the dialog, with the
  // answered one standing in when none is stored.
  const CSIPMessage* stored = t.storedRequest() != nullptr ? t.storedRequest() : answered;
  const SipAccountView view = t.account;

  Builder b("SIP/2.0 " + std::to_string(code) + " " + (reason.empty() ? getReasonPhrase(code) : reason));
  // The response travels back along the Via lines, so without them it could not be delivered and
  // the build fails.
  b.mustCopy(SIP_HEADER_VIA, answered);
  // What the request lacks its answer lacks (the answer to a malformed one).
  b.optional("From:", answered->getHeader(SIP_HEADER_FROM));
  std::string to = answered->getHeader(SIP_HEADER_TO);
  // A response that may end up final must name our side of the dialog.
  if (code != 100 && answered->getToTag().empty() && !to.empty()) {
    // The tag is stored in the dialog, so a 180 and the 200 after it carry the same one, and a BYE
    // we send later can name it.
    ensureLocalTag(t);
    to += ";tag=" + t.localTag;
  }
  b.optional("To:", to);
  b.optional("Call-ID:", stored->getCallId());
  b.optional("CSeq:", answered->getHeader(SIP_HEADER_CSEQ));
  // Only a 100 echoes the Timestamp, which lets the sender measure the round trip.
  if (code == 100) b.copy(SIP_HEADER_TIMESTAMP, stored);
  // Echoing Record-Route gives the caller the proxies that later requests in the dialog must pass.
  b.copy(SIP_HEADER_RECORD_ROUTE, stored);
  b.must("User-Agent:", userAgent());
  b.must("Max-Forwards:", kMaxForwards);
  if (withContact) b.must("Contact:", makeContact(view));
  if (code == 200 && answered->getMessageType() == SIP_MESSAGE_OPTIONS) b.must("Allow:", allowedMethods());
  return b.done();
}

// A CANCEL is matched to its request by the same Via branch, Call-ID, From, To and CSeq number.
// All are therefore taken from the stored request, and neither t.branch nor t.cseq is touched.
std::unique_ptr<CSIPMessage> prepareCancelRequest(SipDialog& t) {
  const CSIPMessage* stored = t.storedRequest();
  if (stored == nullptr) return nullptr;
  // A CANCEL names the very Request-URI of what it cancels.
  std::string uri = stored->getRequestUri();
  if (uri.empty()) uri = stored->getToUri();
  Builder b("CANCEL " + uri + " SIP/2.0");
  b.must("Call-ID:", stored->getCallId());
  b.must("To:", stored->getHeader(SIP_HEADER_TO));
  b.must("From:", stored->getHeader(SIP_HEADER_FROM));
  // Same number, other method: an INVITE sent with "3 INVITE" is cancelled with "3 CANCEL".
  b.must("CSeq:", cseqLine(stored->getCSeqNumber(), "CANCEL"));
  b.must("Via:", stored->getHeader(SIP_HEADER_VIA));
  b.copy(SIP_HEADER_ROUTE, stored);
  b.copy(SIP_HEADER_RECORD_ROUTE, stored);
  b.copy(SIP_HEADER_TIMESTAMP, stored);
  b.copy(SIP_HEADER_DATE, stored);
  b.copy(SIP_HEADER_MAX_FORWARDS, stored);
  // Looks at the message after the copy, so that a Max-Forwards taken from the stored request is
  // not doubled.
  if (b.message().getHeader(SIP_HEADER_MAX_FORWARDS).empty()) b.must("Max-Forwards:", kMaxForwards);
  return b.done();
}

// Who placed the call decides where the two parties come from. For a received call the stored
// request holds both, with From and To swapped; for a call we placed, the peer's tag exists only
// in the To of a response.
std::unique_ptr<CSIPMessage> prepareByeRequest(SipDialog& t) {
  const CSIPMessage* stored = t.storedRequest();
  if (stored == nullptr) return nullptr;
  const bool incoming = stored->isReceived();
  const CSIPMessage* response = t.lastResponse();
  std::string uri, from, to, route;
  if (incoming) {
    // Our side of the dialog is the To of our 2xx: the peer's To and our tag.
    from = stored->getHeader(SIP_HEADER_TO);
    if (stored->getToTag().empty()) {
      // With no tag of ours, no response of ours set up the dialog and the peer could not match a
      // BYE to it.
      if (t.localTag.empty()) return nullptr;
      from += ";tag=" + t.localTag;
    }
    to = stored->getHeader(SIP_HEADER_FROM);
    // The target is the dialog's own if known, then the Contact, then the first Record-Route
    // entry, and last the To URI.
    uri = angleOrWhole(!t.remoteTarget.empty() ? t.remoteTarget : stored->getHeader(SIP_HEADER_CONTACT));
    if (uri.empty()) {
      const std::string recordRoute = firstEntry(stored->getHeader(SIP_HEADER_RECORD_ROUTE));
      uri = !recordRoute.empty() ? angleOrWhole(recordRoute) : stored->getToUri();
    }
    route = !t.routeSet.empty() ? t.routeSet : stored->getHeader(SIP_HEADER_CONTACT);
  } else {
    if (response == nullptr) return nullptr;
    from = stored->getHeader(SIP_HEADER_FROM);
    // The To of the response, not of our request, because the peer added its tag there.
    to = response->getHeader(SIP_HEADER_TO);
    // The dialog's target and route set: the last response may answer a
    // re-INVITE and carry neither.
    uri = angleOrWhole(!t.remoteTarget.empty() ? t.remoteTarget : response->getHeader(SIP_HEADER_CONTACT));
    if (uri.empty()) uri = angleOrWhole(firstEntry(response->getHeader(SIP_HEADER_RECORD_ROUTE)));
    if (uri.empty()) uri = stored->getToUri();
    // The fallback reads the Record-Route lines from the response, reversed because we are the
    // caller on this side.
    route = !t.routeSet.empty() ? dialogRoute(t) : reverseList(response->getAllHeaderValues("Record-Route:"));
  }
  // A BYE is an exchange of its own, so it must not share the INVITE's branch. The new one is kept
  // in the dialog.
  t.branch = newBranch();
  const SipAccountView view = t.account;
  Builder b("BYE " + uri + " SIP/2.0");
  b.must("Via:", makeVia(view, t.branch));
  b.must("From:", from);
  b.must("To:", to);
  b.must("Call-ID:", stored->getCallId());
  b.must("CSeq:", cseqLine(++t.cseq, "BYE"));
  b.optional("Route:", route);
  b.must("User-Agent:", userAgent());
  b.must("Max-Forwards:", kMaxForwards);
  return b.done();
}

// With full set, the ACK goes to the dialog's target and carries credentials and the descriptive
// headers; otherwise it goes by the response's first Record-Route entry or back to the INVITE's
// URI. The class of the status code, not this flag, decides which branch is used.
std::unique_ptr<CSIPMessage> prepareAckRequest(SipDialog& t, const CSIPMessage* response, bool full) {
  const CSIPMessage* stored = t.storedRequest();
  if (response == nullptr || stored == nullptr) return nullptr;
  const SipAccountView view = t.account;
  const int code = response->getStatusCode();
  const bool success = code >= 200 && code < 300;

  std::string uri;
  if (full && !t.remoteTarget.empty()) {
    uri = angleOrWhole(t.remoteTarget);
  } else {
    const std::string recordRoute = firstEntry(response->getHeader(SIP_HEADER_RECORD_ROUTE));
    // Without a route the ACK goes where the INVITE went.
    uri = !recordRoute.empty() ? angleOrWhole(recordRoute) : stored->getRequestUri();
    if (uri.empty()) uri = stored->getToUri();
  }
  Builder b("ACK " + uri + " SIP/2.0");
  b.optional("Route:", dialogRoute(t));
  // To and From are taken from the response because its To includes the peer's tag, which our
  // INVITE could not yet have.
  b.must("To:", response->getHeader(SIP_HEADER_TO));
  b.must("From:", response->getHeader(SIP_HEADER_FROM));
  // The ACK of a 2xx is an exchange of its own; any other ACK belongs to
  // the INVITE's.
  if (success) {
    // The Via is made without a branch and finished here, and the new branch is not stored, so
    // t.branch keeps its value.
    b.must("Via:", makeVia(view) + ";branch=" + newBranch() + ";rport");
  } else {
    // This expects t.branch to be still that of the INVITE. The ACK of a failure must therefore be
    // built before a retry replaces the branch.
    ensureBranch(t);
    b.must("Via:", makeVia(view, t.branch));
  }
  // An ACK repeats the number of the INVITE it confirms: the answer to "5 INVITE" gets "5 ACK".
  // The dialog's counter does not move.
  b.must("CSeq:", cseqLine(response->getCSeqNumber(), "ACK"));
  b.must("Call-ID:", stored->getCallId());
  if (full) {
    b.must("User-Agent:", userAgent());
    b.must("Max-Forwards:", kMaxForwards);
    const CSIPMessage* last = t.lastReceivedRequest();
    // After a re-INVITE built by prepareInviteRequestForHold this is our own request, which that
    // function saves here, so the ACK repeats the credentials of the INVITE it confirms. Failing
    // that the stored INVITE's are used, and a digest is computed only when neither is an INVITE.
    if (last != nullptr && last->getMessageType() == SIP_MESSAGE_INVITE) {
      b.optional("Proxy-Authorization:", last->getHeader(SIP_HEADER_PROXY_AUTHORIZATION));
    } else if (stored->getMessageType() == SIP_MESSAGE_INVITE) {
      b.optional("Proxy-Authorization:", stored->getHeader(SIP_HEADER_PROXY_AUTHORIZATION));
    } else {
      b.authorization(t, view, t.requestUri);
    }
  }
  // The Contact is fresh when the peer placed the call, since the stored request then holds the
  // peer's; otherwise our own is copied from the INVITE we sent.
  if (success && response->getCSeqMethod() == "INVITE") {
    if (stored->isReceived()) {
      b.must("Contact:", makeContact(view));
    } else {
      b.copy(SIP_HEADER_CONTACT, stored);
    }
  }
  return b.done();
}

std::unique_ptr<CSIPMessage> prepareRegisterRequest(SipDialog& t, bool registerNotUnregister) {
  const SipAccountView view = t.account;
  ensureBranch(t);
  ensureLocalTag(t);
  ensureCallId(t);
  // A number set in registerCSeq is used as it is; zero means none, and the next after t.cseq is
  // taken, so 4 gives 5. The dialog's counter follows in both cases.
  const uint32_t number = t.registerCSeq != 0 ? t.registerCSeq : t.cseq + 1;
  t.cseq = number;
  Builder b("REGISTER sip:" + view.domain + " SIP/2.0");
  b.must("Via:", makeVia(view, t.branch));
  b.must("From:", makeFromIdentity(view, t.localTag));
  b.must("To:", makeOwnAddress(view));
  b.must("Call-ID:", t.callId);
  b.must("CSeq:", cseqLine(number, "REGISTER"));
  // The "*" form takes precedence over a held contact. SIP allows it only with an Expires of 0,
  // which holds here because it is chosen only when unregistering.
  const bool all = !registerNotUnregister && view.deregisterAllContacts;
  // A removal names the binding the registrar holds, which the address we
  // have now may no longer name.
  const bool held = !registerNotUnregister && !view.heldContact.empty();
  b.must("Contact:", all ? std::string("*") : held ? view.heldContact : makeContact(view));
  b.must("Expires:", registerNotUnregister ? std::to_string(view.registrationInterval) : std::string("0"));
  b.must("Max-Forwards:", kMaxForwards);
  b.must("User-Agent:", userAgent());
  b.must("Allow:", allowedMethods());
  b.must("Accept:", "application/sdp");
  b.must("Accept-Encoding:", "identity");
  // Has credentials to add only once the registrar's challenge has been put into the dialog's
  // store, which is why a first REGISTER usually goes without them.
  b.authorization(t, view, t.requestUri);
  return b.done();
}

std::unique_ptr<CSIPMessage> prepareInviteRequest(SipDialog& t, const std::string& target,
                                                  const std::string& serviceDomain) {
  const SipAccountView account = t.account;
  // Two copies on purpose: view may take the dialled host as its domain for From, while account
  // keeps its own domain for the credentials.
  SipAccountView view = account;
  const bool hasAt = contains(target, "@");
  std::string uri = contains(target, "sip:") ? target : "sip:" + target;
  if (!hasAt) {
    // A target without "@" is looked up at the account's domain, so "1000" becomes "sip:1000@"
    // followed by that domain.
    uri += "@" + account.domain;
  } else if (account.registrarAddress.empty()) {
    const std::string host = hostOf(uri);
    if (!host.empty()) view.domain = host;
  }
  // A Contact left from an earlier call would otherwise win later, since the BYE and the full ACK
  // prefer remoteTarget.
  t.remoteTarget.clear();
  t.requestUri = uri;

  // "+123" and "00123" count as international numbers, "123" and a lone "+" do not.
  const bool number = target.size() > 1 && (target[0] == '+' || target.rfind("00", 0) == 0);
  // The parameter is added only for a bare number at the named service's domain, and only on the
  // start line; To and t.requestUri stay without it.
  const bool userPhone = !hasAt && number && !serviceDomain.empty() && account.domain == serviceDomain;
  ensureBranch(t);
  ensureLocalTag(t);
  ensureCallId(t);
  Builder b("INVITE " + uri + (userPhone ? ";user=phone" : "") + " SIP/2.0");
  b.must("Via:", makeVia(view, t.branch));
  if (t.anonymous) {
    b.must("From:", makeAnonymousIdentity(t.localTag));
    // Asks the network not to pass on the identity it has verified for us, which the anonymous
    // From alone would not prevent.
    b.must("Privacy:", "id");
  } else {
    b.must("From:", makeFromIdentity(view, t.localTag));
  }
  b.must("To:", "<" + uri + ">");
  b.must("Call-ID:", t.callId);
  b.must("CSeq:", cseqLine(++t.cseq, "INVITE"));
  b.must("Contact:", makeContact(view));
  b.must("Max-Forwards:", kMaxForwards);
  b.must("User-Agent:", userAgent());
  b.must("Allow:", allowedMethods());
  b.must("Content-Type:", "application/sdp");
  // The credentials stay the account's, whatever host a direct call dials.
  b.authorization(t, account, t.requestUri);
  auto message = b.done();
  if (!message) return nullptr;
  // The callback takes over the message and its result is what the caller gets. Without a callback
  // there is no offer to send, so the call fails rather than going out without SDP.
  return t.addSdp ? t.addSdp(std::move(message)) : nullptr;
}

// Builds a re-INVITE for a call that already exists, with a new media offer. A challenge marks a
// retry after the peer or a proxy asked for credentials. On success it also updates the dialog's
// local SDP and its last request, which the ACK relies on.
std::unique_ptr<CSIPMessage> prepareInviteRequestForHold(SipDialog& t, const CSIPMessage* challenge) {
  const CSIPMessage* stored = t.storedRequest();
  const CSIPMessage* last = t.lastResponse();
  if (stored == nullptr || t.mediaSession == nullptr) return nullptr;
  const bool incoming = stored->isReceived();
  // A caller's dialog comes from the answer it received; a callee has none.
  if (!incoming && last == nullptr) return nullptr;
  const SipAccountView view = t.account;
  // A retry after a challenge is a new exchange.
  if (challenge != nullptr) t.branch = newBranch();
  ensureBranch(t);

  std::string uri;
  if (!t.remoteTarget.empty()) {
    uri = angleOrWhole(t.remoteTarget);
    t.requestUri = uri;
  } else if (incoming) {
    uri = angleOrWhole(stored->getHeader(SIP_HEADER_CONTACT));
  } else if (challenge != nullptr) {
    // This slot holds our previous re-INVITE, saved at the end of this function, so the retry goes
    // to the same URI that was challenged.
    const CSIPMessage* previous = t.lastReceivedRequest();
    uri = previous != nullptr ? previous->getRequestUri() : std::string();
    if (uri.empty()) uri = stored->getRequestUri();
  } else {
    // last cannot be null here: this branch is reached only for a call we placed, and that case
    // was checked above.
    uri = angleOrWhole(last->getHeader(SIP_HEADER_CONTACT));
  }
  if (uri.empty()) return nullptr;

  Builder b("INVITE " + uri + " SIP/2.0");
  b.must("Via:", makeVia(view, t.branch));
  b.must("Contact:", makeContact(view));
  b.must("Max-Forwards:", kMaxForwards);
  b.must("To:", t.remoteParty);
  // For a received call the stored From names the peer, so our side comes from localParty instead.
  b.must("From:", incoming ? t.localParty : stored->getHeader(SIP_HEADER_FROM));
  b.optional("Route:", dialogRoute(t));
  b.must("Call-ID:", stored->getCallId());
  b.must("CSeq:", cseqLine(++t.cseq, "INVITE"));
  // The challenges must be stored before authorization() runs below, because it makes its answer
  // from that store.
  if (challenge != nullptr) {
    const std::string www = challenge->getAllHeaderValues("WWW-Authenticate:");
    const std::string proxy = challenge->getAllHeaderValues("Proxy-Authenticate:");
    if (!www.empty()) t.challenges().store(ChallengeKind::WWW, www);
    if (!proxy.empty()) t.challenges().store(ChallengeKind::Proxy, proxy);
  }
  b.must("User-Agent:", userAgent());
  b.must("Allow:", allowedMethods());
  b.must("Content-Type:", "application/sdp");
  // The digest covers the URI this request goes to.
  b.authorization(t, view, uri);

  // Our re-INVITE offers afresh: the peer's last SDP gives what it can do,
  // not the direction it last answered (its recvonly to our hold would
  // otherwise keep us sending only).
  const std::string peerSdp = withoutDirections(t.remoteSdp);
  // The counter was already raised above, so the media library gets the number of this very
  // INVITE. Null tells it that no peer SDP is known.
  const char* sdp = rtpGetCurrentSDPPacket(t.mediaSession, peerSdp.empty() ? nullptr : peerSdp.c_str(),
                                           static_cast<int32_t>(t.cseq));
  if (sdp == nullptr || *sdp == '\0') {
    CTraces scope;
    scope.trace("Error - unable to retrieve a message body.");
    return nullptr;
  }
  b.body(sdp);
  auto message = b.done();
  if (!message) return nullptr;
  // The dialog takes over the new SDP only after the message is complete, so a refused line leaves
  // the old description in place.
  t.localSdp = sdp;
  // Its ACK copies the Proxy-Authorization from here.
  t.storeReceived(*message);
  return message;
}

std::unique_ptr<CSIPMessage> prepareSubscribeRequest(SipDialog& t, uint32_t expires, const std::string& event,
                                                     const std::string& target, const std::string& accept,
                                                     const std::string& supported, const std::string& body,
                                                     const std::string& contentType) {
  if (event.empty()) return nullptr;
  // A body nobody can interpret is not sent.
  if (!body.empty() && contentType.empty()) return nullptr;
  const SipAccountView view = t.account;
  // With no target the account subscribes to its own address.
  const std::string uri = normaliseTarget(target.empty() ? makeOwnUri(view) : target, view.domain);
  Builder b = openSubscribe(t, view, uri);
  b.must("Max-Forwards:", kMaxForwards);
  b.must("User-Agent:", userAgent());
  b.must("Contact:", makeContact(view));
  b.must("Expires:", std::to_string(expires));
  b.must("Event:", event);
  b.must("P-Preferred-Identity:", makeContact(view));
  if (!view.serviceRoute.empty()) b.must("Route:", view.serviceRoute + ";orig");
  b.optional("Accept:", accept);
  b.optional("Supported:", supported);
  b.authorization(t, view, t.requestUri);
  if (!body.empty()) {
    // Reached with a type that is not empty, as a body without one was turned away at the start.
    b.must("Content-Type:", contentType);
    b.body(body);
  }
  return b.done();
}

std::unique_ptr<CSIPMessage> prepareEventSubscribeRequest(SipDialog& t, const std::string& event,
                                                          const std::string& target, bool subscribe,
                                                          uint32_t expires) {
  if (event.empty() || target.empty()) return nullptr;
  const SipAccountView view = t.account;
  const std::string uri = normaliseTarget(target, view.domain);
  Builder b = openSubscribe(t, view, uri);
  b.must("Contact:", makeContact(view));
  // Short durations are raised to 10 seconds: asking for 3 sends 10. Ending a subscription sends
  // 0, whatever expires says.
  b.must("Expires:", subscribe ? std::to_string(std::max<uint32_t>(expires, 10)) : std::string("0"));
  if (!view.serviceRoute.empty()) b.must("Route:", view.serviceRoute + ";orig");
  b.must("P-Preferred-Identity:", makeContact(view));
  b.must("Max-Forwards:", kMaxForwards);
  b.must("User-Agent:", userAgent());
  b.must("Event:", event);
  b.authorization(t, view, t.requestUri);
  return b.done();
}

std::unique_ptr<CSIPMessage> prepareMessageRequest(SipDialog& t, const std::string& target,
                                                   const std::string& text) {
  const SipAccountView view = t.account;
  const std::string uri = normaliseTarget(target, view.domain);
  // A MESSAGE stands outside a call, so its To carries no tag even if the dialog has a remote one.
  Builder b = openRequest(t, view, "MESSAGE", uri, "<" + uri + ">");
  b.must("Max-Forwards:", kMaxForwards);
  b.must("User-Agent:", userAgent());
  b.authorization(t, view, t.requestUri);
  b.must("Privacy:", "none");
  b.must("P-Preferred-Identity:", makeContact(view));
  b.must("Content-Type:", "text/plain;charset=UTF-8");
  b.body(text);
  return b.done();
}

std::unique_ptr<CSIPMessage> preparePublishRequest(SipDialog& t, const std::string& body,
                                                   const std::string& contentType) {
  const SipAccountView view = t.account;
  // Presence is published for our own address, so To names the account itself while the request
  // line goes to its domain.
  Builder b = openRequest(t, view, "PUBLISH", "sip:" + view.domain, makeOwnAddress(view));
  if (!view.serviceRoute.empty()) b.must("Route:", view.serviceRoute + ";orig");
  b.must("Max-Forwards:", kMaxForwards);
  b.must("Event:", "presence");
  // The entity tag from an earlier PUBLISH makes this one refresh or change that state; without it
  // the server creates a new one.
  b.optional("SIP-If-Match:", view.entityTag);
  b.must("Allow:", allowedMethods());
  b.must("P-Preferred-Identity:", makeContact(view));
  b.must("Expires:", "3600");
  b.authorization(t, view, t.requestUri);
  b.must("Content-Type:", contentType.empty() ? std::string("application/pidf+xml") : contentType);
  b.body(body);
  return b.done();
}

// Asks the peer of an established call to call target itself. It needs the peer's Contact, so it
// returns null until the dialog has a remote target.
std::unique_ptr<CSIPMessage> prepareReferRequest(SipDialog& t, const std::string& target) {
  const CSIPMessage* stored = t.storedRequest();
  if (stored == nullptr || target.empty()) return nullptr;
  const std::string uri = angleOrWhole(t.remoteTarget);
  if (uri.empty()) return nullptr;
  // For a direct call this view has the dialled host as its domain, which a bare target then gets
  // below.
  const SipAccountView view = callViewOf(t);
  const std::string referTo = withoutSipScheme(target);
  t.branch = newBranch();
  Builder b("REFER " + uri + " SIP/2.0");
  b.must("To:", t.remoteParty);
  b.must("From:", t.localParty);
  b.must("Via:", makeVia(view, t.branch));
  b.must("Call-ID:", stored->getCallId());
  b.must("CSeq:", cseqLine(++t.cseq, "REFER"));
  b.must("Max-Forwards:", kMaxForwards);
  // The scheme was stripped above because it is added here: "sip:bob" and "bob" both give
  // "<sip:bob@" plus the domain and ";method=INVITE>".
  b.must("Refer-To:", contains(referTo, "@") ? "<sip:" + referTo + ";method=INVITE>"
                                             : "<sip:" + referTo + "@" + view.domain + ";method=INVITE>");
  b.must("Referred-By:", makeContact(view));
  b.must("Contact:", makeContact(view));
  b.optional("Route:", dialogRoute(t));
  return b.done();
}

// Asks the peer of t to call the peer of other and take over that call, joining the two without
// us. t is changed by the new branch and CSeq; other is only read.
std::unique_ptr<CSIPMessage> prepareReplacesReferRequest(SipDialog& t, const SipDialog& other) {
  // Both calls by their dialog state, so it works whichever side placed
  // each of them.
  const std::string uri = angleOrWhole(t.remoteTarget);
  if (uri.empty() || t.localParty.empty() || t.remoteParty.empty()) return nullptr;
  // Reduces the other party's header value to its URI without the scheme, since "sip:" is written
  // again in Refer-To.
  const std::string otherUri = withoutSipScheme(angleOrWhole(other.remoteParty));
  const std::string otherCallId = other.storedRequest() != nullptr ? other.storedRequest()->getCallId() : other.callId;
  // Replaces finds a dialog by its Call-ID and both tags, so a missing one would leave the target
  // nothing to match. The value is escaped below because its ";" and "=" would otherwise be read
  // as part of the surrounding URI.
  if (otherUri.empty() || otherCallId.empty() || other.remoteTag.empty() || other.localTag.empty()) return nullptr;
  // The target replaces the dialog it has with us: its tag is the to-tag.
  const std::string referTo = "<sip:" + otherUri + ";method=INVITE?Replaces=" + escapeUrl(otherCallId) +
                              escapeUrl(";to-tag=") + escapeUrl(other.remoteTag) + escapeUrl(";from-tag=") +
                              escapeUrl(other.localTag) + ">";
  // The REFER itself travels in the dialog of t and bears its Call-ID; that of the other call
  // appears only inside Refer-To.
  const std::string callId = t.storedRequest() != nullptr ? t.storedRequest()->getCallId() : t.callId;
  const SipAccountView view = t.account;
  t.branch = newBranch();
  Builder b("REFER " + uri + " SIP/2.0");
  b.must("Via:", makeVia(view, t.branch));
  b.must("From:", t.localParty);
  b.must("To:", t.remoteParty);
  b.must("Contact:", makeContact(view));
  b.must("Call-ID:", callId);
  b.must("CSeq:", cseqLine(++t.cseq, "REFER"));
  b.must("Refer-To:", referTo);
  b.must("Referred-By:", makeFromIdentity(view));
  b.must("Max-Forwards:", kMaxForwards);
  b.must("User-Agent:", userAgent());
  b.optional("Route:", dialogRoute(t));
  return b.done();
}

}  // namespace halvek
