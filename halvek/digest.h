#pragma once
// Digest authentication (RFC 2617, algorithm MD5, qop auth / auth-int):
// challenge parsing, the Authorization value, and the per-transaction
// challenge slots with their nonce-count bookkeeping.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvek {

// Longest challenge or Authentication-Info value we accept.
constexpr size_t kMaxChallengeLength = 4096;

// One auth-param as received; value is unquoted and unescaped.
struct AuthParam {
  std::string name;
  std::string value;
  bool quoted = false;
};

// A parsed "Digest" challenge. Besides the server's parameters the stored
// text may carry our own "cnonce" and "nc" (see advanceNonceCount).
struct DigestChallenge {
  bool valid = false;  // well-formed Digest challenge with a nonce or nextnonce
  std::string realm;
  std::string nonce;
  std::string opaque;
  std::string algorithm;  // empty when absent
  std::string nextnonce;
  std::string cnonce;
  std::string nc;
  std::vector<std::string> qopOptions;
  bool stale = false;
  std::vector<AuthParam> params;  // all parameters, in order

  // "auth" when offered, else the first option, else empty.
  std::string qop() const;
  // Valid and MD5 (or no algorithm): the only kind we answer.
  bool answerable() const;
  // Canonical text: "Digest " and the parameters joined by ",".
  std::string text() const;
};

// The first challenge in a header value; invalid unless its scheme is
// Digest (any case). A value longer than kMaxChallengeLength is refused.
DigestChallenge parseChallenge(const std::string& value);
// Every challenge in a header value ("Digest ..., Basic ..." lists).
std::vector<DigestChallenge> parseChallenges(const std::string& value);
// A bare auth-param list (Authentication-Info); nullopt when malformed.
std::optional<std::vector<AuthParam>> parseAuthParams(const std::string& value);
// The text of the first answerable challenge among all values of one header
// kind, in the server's order; empty when none is.
std::string chooseChallenge(const std::vector<std::string>& values);

std::string digestCalcHA1(const std::string& user, const std::string& realm, const std::string& password);
// entityHash is used only for qop auth-int; empty means the MD5 of an empty body.
std::string digestCalcResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                               const std::string& cnonce, const std::string& qop, const std::string& method,
                               const std::string& uri, const std::string& entityHash = std::string());

// 16 lower-case hexadecimal digits from the kernel's random source.
std::string makeCnonce();

// A quoted-string with '"' and '\' escaped.
std::string quoteString(const std::string& text);

// The Authorization / Proxy-Authorization value answering a challenge text;
// empty when the challenge cannot be answered or an input holds CR or LF.
std::string buildAuthorizationValue(const std::string& user, const std::string& password, const std::string& method,
                                    const std::string& uri, const std::string& defaultRealm,
                                    const std::string& challenge);

// The challenge text after one use: our cnonce replaced by a new one and nc
// counted up (2 after a first use without nc). Unchanged when the challenge
// has neither nc nor qop, or cannot be parsed.
std::string advanceNonceCount(const std::string& challenge);

// A challenge answering an Authentication-Info nextnonce: the original
// challenge with its nonce replaced and our nc/cnonce dropped (so the count
// starts at 1 again). Empty when the info carries no nextnonce.
std::string rewriteAuthenticationInfo(const std::string& info, const std::string& originalChallenge);

// The URI digested into the response: the request URI when known, else the
// start line's second word, else "sip:" and the domain.
std::string digestUriOf(const std::string& startLine, const std::string& requestUri, const std::string& domain);
// The start line's first word.
std::string methodOf(const std::string& startLine);

enum class ChallengeKind { Info, WWW, Proxy };

struct DigestCredentials {
  std::string userName;
  std::string authorizationName;  // used instead of userName when set
  std::string password;
  std::string domain;  // also the realm when a challenge has none
  // When set, challenges of any other realm are not answered.
  std::string allowedRealm;
};

struct AuthorizationHeader {
  std::string name;  // "Authorization:" or "Proxy-Authorization:"
  std::string value;
};

// The three challenge slots of a transaction.
class CDigestChallenges {
 public:
  // A received header value. WWW and Proxy keep the first answerable
  // challenge among the values (nothing when none is) and drop a pending
  // nextnonce; Info rewrites an Authentication-Info value against the
  // challenge last answered. False when nothing was stored.
  bool store(ChallengeKind kind, const std::string& value);
  bool store(ChallengeKind kind, const std::vector<std::string>& values);
  bool storeAuthenticationInfo(const std::string& value) { return store(ChallengeKind::Info, value); }

  // The header to append to a request (nothing when no slot holds a
  // challenge or a credential is missing); advances the counters of the
  // info and proxy slots.
  std::optional<AuthorizationHeader> addAuthorization(const std::string& method, const std::string& digestUri,
                                                      const DigestCredentials& credentials);

  const std::string& slot(ChallengeKind kind) const;
  // The header kind the info slot is answered in (WWW or Proxy).
  ChallengeKind infoKind() const { return m_infoKind; }
  // The last stored WWW or proxy challenge said stale=true: the nonce ran
  // out, the password was not wrong.
  bool isStale() const { return m_stale; }
  bool empty() const { return m_info.empty() && m_www.empty() && m_proxy.empty(); }
  void clear();

 private:
  std::string& slotRef(ChallengeKind kind);

  std::string m_info;
  std::string m_www;
  std::string m_proxy;
  ChallengeKind m_infoKind = ChallengeKind::WWW;
  ChallengeKind m_lastAnswered = ChallengeKind::WWW;
  bool m_stale = false;
};

}  // namespace halvek
