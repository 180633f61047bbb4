/*
 * Parses digest challenges and builds the Authorization or Proxy-Authorization values that answer
 * them, with MD5 as the digest. A header value is split into parameters, read into named fields
 * and kept as text in one of three slots: info, WWW or proxy. CDigestChallenges::addAuthorization
 * takes the first filled slot in that order, parses its text again and computes the response. For
 * the info and proxy slots it then writes the next nonce count into the text, so the count travels
 * with the challenge. A challenge has to be stored before an answer can be built, and a new one
 * discards the pending info slot.
 */
#include "halvek/digest.h"

#include <cstdio>

#include "halvek/md5.h"
#include "platform/random.h"
#include "shared/traces.h"

namespace halvek {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Works on the unsigned value, as bytes from 0x80 up would be negative in a signed char and pass
// for controls; UTF-8 text is thus accepted. A tab is allowed, CR and LF are not.
bool isControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// RFC 2616 token characters.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

// Folds ASCII letters only, so that comparisons do not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  // Both strings must end together, otherwise "auth" would match "auth-int".
  return i == a.size() && b[i] == '\0';
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void skipBlanks(const std::string& s, size_t& pos) {
  while (pos < s.size() && isBlank(s[pos])) ++pos;
}

// Gives an empty string and leaves pos alone when no token starts there; the callers end their
// parsing on that.
std::string readToken(const std::string& s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && isTokenChar(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// After NextScheme the position is back at the start of the unread token. After Malformed the list
// may hold the parameters read so far, so callers must discard it.
enum class ListEnd { End, NextScheme, Malformed };

// Reads comma-separated auth-params from pos. Stops at the end, or before a
// token not followed by "=" (the scheme of the next challenge).
ListEnd readParams(const std::string& s, size_t& pos, std::vector<AuthParam>& out) {
  for (;;) {
    while (pos < s.size() && (isBlank(s[pos]) || s[pos] == ',')) ++pos;
    if (pos >= s.size()) return ListEnd::End;
    size_t nameStart = pos;
    AuthParam param;
    param.name = readToken(s, pos);
    if (param.name.empty()) return ListEnd::Malformed;
    skipBlanks(s, pos);
    if (pos >= s.size() || s[pos] != '=') {
      // The token just read belongs to the caller. In 'Digest realm="a", Basic realm="b"' the word
      // Basic has no "=" after it, so the position returns to its B and parseChallenges reads it
      // as a scheme.
      pos = nameStart;
      return ListEnd::NextScheme;
    }
    ++pos;
    skipBlanks(s, pos);
    if (pos < s.size() && s[pos] == '"') {
      param.quoted = true;
      ++pos;
      bool closed = false;
      while (pos < s.size()) {
        char c = s[pos++];
        if (c == '"') {
          closed = true;
          break;
        }
        // An escaped character is taken literally, so \" does not close the string. A backslash at
        // the very end has nothing to escape and spoils the value.
        if (c == '\\') {
          if (pos >= s.size()) return ListEnd::Malformed;
          c = s[pos++];
        }
        // Escaped characters are checked too. This keeps line breaks out of parsed values, which
        // buildAuthorizationValue relies on when it writes realm, nonce and opaque back into a
        // header.
        if (isControl(c)) return ListEnd::Malformed;
        param.value += c;
      }
      if (!closed) return ListEnd::Malformed;
    } else {
      // Lenient about unquoted values (some servers send bare base64 nonces).
      while (pos < s.size() && s[pos] != ',' && !isBlank(s[pos])) {
        // An "=" is an ordinary character here, so nonce=abc== yields "abc==".
        char c = s[pos++];
        if (isControl(c) || c == '"' || c == '\\') return ListEnd::Malformed;
        param.value += c;
      }
      // An unquoted value needs at least one character; an empty one is accepted only in quotes.
      if (param.value.empty()) return ListEnd::Malformed;
    }
    skipBlanks(s, pos);
    // Only a comma or the end may follow a value: "a=1 b=2" is malformed, "a=1 , b=2" is fine.
    if (pos < s.size() && s[pos] != ',') return ListEnd::Malformed;
    out.push_back(std::move(param));
  }
}

// Fills the named fields; the first occurrence of a name wins.
void interpret(DigestChallenge& c) {
  bool seenRealm = false, seenNonce = false, seenOpaque = false, seenAlgorithm = false, seenNext = false,
       seenCnonce = false, seenNc = false, seenQop = false, seenStale = false;
  // A flag rather than an empty field decides what came first, so an empty realm followed by a
  // second, filled one stays empty.
  auto first = [](bool& seen) {
    bool wasSeen = seen;
    seen = true;
    return !wasSeen;
  };
  for (const AuthParam& p : c.params) {
    if (equalsNoCase(p.name, "realm")) {
      if (first(seenRealm)) c.realm = p.value;
    } else if (equalsNoCase(p.name, "nonce")) {
      if (first(seenNonce)) c.nonce = p.value;
    } else if (equalsNoCase(p.name, "opaque")) {
      if (first(seenOpaque)) c.opaque = p.value;
    } else if (equalsNoCase(p.name, "algorithm")) {
      if (first(seenAlgorithm)) c.algorithm = p.value;
    } else if (equalsNoCase(p.name, "nextnonce")) {
      if (first(seenNext)) c.nextnonce = p.value;
    } else if (equalsNoCase(p.name, "cnonce")) {
      if (first(seenCnonce)) c.cnonce = p.value;
    } else if (equalsNoCase(p.name, "nc")) {
      if (first(seenNc)) c.nc = p.value;
    } else if (equalsNoCase(p.name, "stale")) {
      if (first(seenStale)) c.stale = equalsNoCase(p.value, "true");
    } else if (equalsNoCase(p.name, "qop")) {
      if (!first(seenQop)) continue;
      size_t pos = 0;
      const std::string& v = p.value;
      // The bound includes the size so that the last option is handled and the loop still ends.
      // For "auth,auth-int" the commas are taken at 4 and 13, and pos goes from 0 to 5 to 14, past
      // the size of 13.
      while (pos <= v.size()) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        size_t b = pos, e = comma;
        while (b < e && isBlank(v[b])) ++b;
        while (e > b && isBlank(v[e - 1])) --e;
        std::string option = v.substr(b, e - b);
        bool token = !option.empty();
        for (char ch : option) token = token && isTokenChar(ch);
        // It is written back unquoted, so only tokens are usable.
        if (token) c.qopOptions.push_back(option);
        pos = comma + 1;
      }
    }
  }
  // A nonce of either kind is the one thing an answer cannot do without; the realm has a default.
  c.valid = !c.nonce.empty() || !c.nextnonce.empty();
}

// Undoes readParams: quoted values are escaped again and bare ones stay bare, so stored text can
// be parsed and written repeatedly without changing its meaning.
std::string serializeParams(const std::vector<AuthParam>& params) {
  std::string out;
  for (const AuthParam& p : params) {
    if (!out.empty()) out += ',';
    out += p.name;
    out += '=';
    out += p.quoted ? quoteString(p.value) : p.value;
  }
  return out;
}

// These two are what advanceNonceCount writes into a stored challenge to remember our own side of
// the exchange.
bool isBookkeeping(const AuthParam& p) { return equalsNoCase(p.name, "cnonce") || equalsNoCase(p.name, "nc"); }

// nc as RFC 2617 writes it: eight hexadecimal digits.
std::string formatNonceCount(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", n);
  return buf;
}

// 0 means no usable count: empty, longer than eight digits or not hexadecimal. Eight digits fill
// 32 bits exactly, so the sum cannot overflow; "0000001f" gives 1 * 16 + 15 = 31.
uint32_t parseNonceCount(const std::string& nc) {
  if (nc.empty() || nc.size() > 8) return 0;
  uint32_t n = 0;
  for (char c : nc) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    n = n * 16 + static_cast<uint32_t>(d);
  }
  return n;
}

const char* headerNameFor(ChallengeKind kind) {
  return kind == ChallengeKind::Proxy ? "Proxy-Authorization:" : "Authorization:";
}

}  // namespace

// Prefers "auth" wherever it stands in the offer and returns it in lower case. Otherwise the first
// option is used as the server wrote it; empty means the challenge offered no qop.
std::string DigestChallenge::qop() const {
  for (const std::string& option : qopOptions) {
    if (equalsNoCase(option, "auth")) return "auth";
  }
  return qopOptions.empty() ? std::string() : qopOptions.front();
}

// A missing algorithm means MD5. Anything else, MD5-sess included, is left unanswered, so
// chooseChallenge goes on to the next one.
bool DigestChallenge::answerable() const { return valid && (algorithm.empty() || equalsNoCase(algorithm, "MD5")); }

// Written from the parameters, not from the named fields, so parameters this code does not know
// survive in the slot.
std::string DigestChallenge::text() const { return "Digest " + serializeParams(params); }

// Collects the Digest challenges of one header value; other schemes are parsed only to get past
// them. A malformed part ends the parse, and the challenges completed before it are still
// returned.
std::vector<DigestChallenge> parseChallenges(const std::string& value) {
  std::vector<DigestChallenge> out;
  if (value.size() > kMaxChallengeLength) return out;
  size_t pos = 0;
  for (;;) {
    while (pos < value.size() && (isBlank(value[pos]) || value[pos] == ',')) ++pos;
    if (pos >= value.size()) return out;
    DigestChallenge challenge;
    std::string scheme = readToken(value, pos);
    if (scheme.empty()) return out;
    ListEnd end = ListEnd::Malformed;
    // A scheme at the end of the value has no parameters, which is not an error: a lone "Digest"
    // yields an entry that is not valid.
    if (pos >= value.size() || isBlank(value[pos])) end = readParams(value, pos, challenge.params);
    if (end == ListEnd::Malformed) return out;
    if (equalsNoCase(scheme, "Digest")) {
      interpret(challenge);
      out.push_back(std::move(challenge));
    }
    if (end == ListEnd::End) return out;
  }
}

DigestChallenge parseChallenge(const std::string& value) {
  std::vector<DigestChallenge> all = parseChallenges(value);
  if (all.empty()) return DigestChallenge();
  return std::move(all.front());
}

std::optional<std::vector<AuthParam>> parseAuthParams(const std::string& value) {
  if (value.size() > kMaxChallengeLength) return std::nullopt;
  std::vector<AuthParam> params;
  size_t pos = 0;
  // No scheme name belongs in such a value, so a token without "=" is a failure here and not the
  // start of another challenge.
  if (readParams(value, pos, params) != ListEnd::End) return std::nullopt;
  return params;
}

// The order of the headers decides: the first answerable challenge wins. It is returned as text of
// its own, cut loose from others in the same header, and is empty when none fits.
std::string chooseChallenge(const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    for (const DigestChallenge& challenge : parseChallenges(value)) {
      if (challenge.answerable()) return challenge.text();
    }
  }
  return std::string();
}

// Takes the plain values without quotes or escapes. Hashing the quoted form would give another
// digest whenever a name holds a quote or a backslash.
std::string digestCalcHA1(const std::string& user, const std::string& realm, const std::string& password) {
  return md5Hex(user + ":" + realm + ":" + password);
}

std::string digestCalcResponse(const std::string& ha1, const std::string& nonce, const std::string& nc,
                               const std::string& cnonce, const std::string& qop, const std::string& method,
                               const std::string& uri, const std::string& entityHash) {
  std::string a2 = method + ":" + uri;
  if (equalsNoCase(qop, "auth-int")) {
    // Requests are built before their body is at hand here, and "auth" is
    // chosen whenever offered; so auth-int alone digests an empty body.
    a2 += ":";
    a2 += entityHash.empty() ? md5Hex("") : entityHash;
  }
  std::string ha2 = md5Hex(a2);
  std::string text = ha1 + ":" + nonce + ":";
  // With a qop the digest covers ha1:nonce:nc:cnonce:qop:ha2, without one only ha1:nonce:ha2. The
  // nc, cnonce and qop given here must be the very texts put into the header, or the server
  // computes another response.
  if (!qop.empty()) text += nc + ":" + cnonce + ":" + qop + ":";
  text += ha2;
  return md5Hex(text);
}

std::string makeCnonce() { return qx::randomHex(8); }

// Escapes quotes and backslashes only: a"b becomes "a\"b". Line breaks pass through, so the caller
// has to rule them out.
std::string quoteString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string buildAuthorizationValue(const std::string& user, const std::string& password, const std::string& method,
                                    const std::string& uri, const std::string& defaultRealm,
                                    const std::string& challenge) {
  DigestChallenge c = parseChallenge(challenge);
  if (!c.answerable()) return std::string();
  // A line break in one of these would end the header line early and start another. The password
  // needs no such test, as it goes only into the hash.
  if (hasLineBreak(user) || hasLineBreak(method) || hasLineBreak(uri) || hasLineBreak(defaultRealm)) {
    return std::string();
  }
  std::string nonce = c.nonce.empty() ? c.nextnonce : c.nonce;
  std::string realm = c.realm.empty() ? defaultRealm : c.realm;
  std::string qop = c.qop();
  std::string nc;
  std::string cnonce;
  if (!qop.empty()) {
    // A stored count is the one to use now, sent with the cnonce stored beside it. Without a count
    // this is the first use, which sends 00000001 and a new cnonce.
    uint32_t n = parseNonceCount(c.nc);
    nc = formatNonceCount(n == 0 ? 1 : n);
    cnonce = c.cnonce.empty() ? makeCnonce() : c.cnonce;
  }
  std::string ha1 = digestCalcHA1(user, realm, password);
  std::string response = digestCalcResponse(ha1, nonce, nc, cnonce, qop, method, uri);

  std::string value = "Digest username=" + quoteString(user) + ",realm=" + quoteString(realm) +
                      ",nonce=" + quoteString(nonce) + ",uri=" + quoteString(uri) + ",response=\"" + response +
                      "\",algorithm=MD5";
  // RFC 2617 forbids nc and cnonce without qop.
  if (!qop.empty()) value += ",nc=" + nc + ",cnonce=" + quoteString(cnonce);
  if (!c.opaque.empty()) value += ",opaque=" + quoteString(c.opaque);
  if (!qop.empty()) value += ",qop=" + qop;
  return value;
}

// Prepares the stored challenge for its next use, so it must run after the answer was built. The
// first answer sends count 1 and leaves nc=00000002 in the text; the second sends 2 and leaves 3.
// At the largest count it stays there instead of wrapping to 0.
std::string advanceNonceCount(const std::string& challenge) {
  DigestChallenge c = parseChallenge(challenge);
  if (!c.valid) return challenge;
  uint32_t n = parseNonceCount(c.nc);
  // Without a qop the answer carries no count, so there is nothing to advance.
  if (n == 0 && c.qopOptions.empty()) return challenge;
  // The first use carried nc=1 without writing it down.
  uint32_t next = n == 0 ? 2 : (n == UINT32_MAX ? n : n + 1);
  std::vector<AuthParam> kept;
  for (const AuthParam& p : c.params) {
    // The old pair has to go, as interpret keeps the first occurrence of a name and would go on
    // reading the old count.
    if (!isBookkeeping(p)) kept.push_back(p);
  }
  kept.push_back({"cnonce", makeCnonce(), true});
  kept.push_back({"nc", formatNonceCount(next), false});
  return "Digest " + serializeParams(kept);
}

std::string rewriteAuthenticationInfo(const std::string& info, const std::string& originalChallenge) {
  std::optional<std::vector<AuthParam>> infoParams = parseAuthParams(info);
  if (!infoParams) return std::string();
  std::string nextnonce;
  std::string messageQop;
  for (const AuthParam& p : *infoParams) {
    if (equalsNoCase(p.name, "nextnonce") && nextnonce.empty()) nextnonce = p.value;
    if (equalsNoCase(p.name, "qop") && messageQop.empty()) messageQop = p.value;
  }
  // Without a nextnonce there is nothing to continue; the empty result makes store() leave its
  // slots as they are.
  if (nextnonce.empty()) return std::string();

  std::vector<AuthParam> params;
  DigestChallenge original = parseChallenge(originalChallenge);
  if (original.answerable()) {
    for (const AuthParam& p : original.params) {
      // Realm, opaque, algorithm and qop carry over. The old nonce is replaced, and its count and
      // cnonce go with it, so counting starts again at 1.
      if (isBookkeeping(p) || equalsNoCase(p.name, "nonce") || equalsNoCase(p.name, "nextnonce") ||
          equalsNoCase(p.name, "stale")) {
        continue;
      }
      params.push_back(p);
    }
  } else if (!messageQop.empty()) {
    // No challenge to start from: keep the quality of protection in use.
    params.push_back({"qop", messageQop, true});
  }
  params.insert(params.begin(), AuthParam{"nonce", nextnonce, true});
  return "Digest " + serializeParams(params);
}

// Without a space find gives npos, and the whole line is returned.
std::string methodOf(const std::string& startLine) { return startLine.substr(0, startLine.find(' ')); }

// A given request URI wins; otherwise it is what stands between the first and the last space. In
// "BYE sip:x SIP/2.0" these are at 3 and 9, so five characters from 4 give "sip:x". A line with
// fewer than two spaces falls back to the domain.
std::string digestUriOf(const std::string& startLine, const std::string& requestUri, const std::string& domain) {
  if (!requestUri.empty()) return requestUri;
  size_t first = startLine.find(' ');
  size_t last = startLine.rfind(' ');
  if (first != std::string::npos && last != std::string::npos && last > first) {
    size_t begin = first;
    while (begin < startLine.size() && startLine[begin] == ' ') ++begin;
    if (begin < last) return startLine.substr(begin, last - begin);
  }
  return "sip:" + domain;
}

std::string& CDigestChallenges::slotRef(ChallengeKind kind) {
  switch (kind) {
    case ChallengeKind::Info:
      return m_info;
    case ChallengeKind::WWW:
      return m_www;
    case ChallengeKind::Proxy:
      break;
  }
  return m_proxy;
}

const std::string& CDigestChallenges::slot(ChallengeKind kind) const {
  // The cast is harmless, as slotRef changes nothing itself and the result is const again.
  return const_cast<CDigestChallenges*>(this)->slotRef(kind);
}

bool CDigestChallenges::store(ChallengeKind kind, const std::string& value) {
  // The two overloads share the work without looping: this one passes WWW and proxy on as a list,
  // and the list one passes info values back one by one.
  if (kind != ChallengeKind::Info) return store(kind, std::vector<std::string>{value});
  if (value.empty()) return false;
  // The nextnonce continues the challenge in use, in its header kind.
  ChallengeKind base = m_lastAnswered;
  // The header kind answered last may have no challenge stored; then the other is used if it has
  // one. After clear() with only a proxy challenge stored, the base moves from WWW to Proxy.
  if (slot(base).empty()) {
    ChallengeKind other = base == ChallengeKind::WWW ? ChallengeKind::Proxy : ChallengeKind::WWW;
    if (!slot(other).empty()) base = other;
  }
  // A pending info challenge is continued from itself and keeps its header kind. This may refer to
  // m_info, so the rewritten text is built completely before m_info is assigned.
  const std::string& original = m_info.empty() ? slot(base) : m_info;
  ChallengeKind belongsTo = m_info.empty() ? base : m_infoKind;
  std::string rewritten = rewriteAuthenticationInfo(value, original);
  if (rewritten.empty()) return false;
  m_info = rewritten;
  m_infoKind = belongsTo;
  return true;
}

bool CDigestChallenges::store(ChallengeKind kind, const std::vector<std::string>& values) {
  if (kind == ChallengeKind::Info) {
    bool stored = false;
    // The call stands before "|| stored" so that each value is tried; the other way round, the
    // first success would skip the rest. The last usable nextnonce is the one that stays.
    for (const std::string& value : values) stored = store(kind, value) || stored;
    return stored;
  }
  // A new challenge replaces the slot and supersedes a pending nextnonce.
  std::string chosen = chooseChallenge(values);
  // Assigned even when empty: a challenge we cannot answer removes the old one, so no further
  // request is signed with it.
  slotRef(kind) = chosen;
  m_info.clear();
  m_stale = !chosen.empty() && parseChallenge(chosen).stale;
  return !chosen.empty();
}

// Gives the header for the next request, or nothing when no challenge is stored, a credential is
// missing, the realm is not the allowed one or no value can be built. In these cases the nonce
// count stays as it was, since it advances only after a value exists.
std::optional<AuthorizationHeader> CDigestChallenges::addAuthorization(const std::string& method,
                                                                       const std::string& digestUri,
                                                                       const DigestCredentials& credentials) {
  CTraces scope("CDigestChallenges::addAuthorization()");
  ChallengeKind source;
  ChallengeKind headerKind;
  if (!m_info.empty()) {
    source = ChallengeKind::Info;
    headerKind = m_infoKind;
    scope.trace("Adding '%s' for info: '%s' method.", headerNameFor(headerKind), method.c_str());
  } else if (!m_www.empty()) {
    source = headerKind = ChallengeKind::WWW;
    scope.trace("Adding 'Authorization:' for: '%s' method.", method.c_str());
  } else if (!m_proxy.empty()) {
    source = headerKind = ChallengeKind::Proxy;
    scope.trace("Adding 'Proxy-Authorization:' for: '%s' method.", method.c_str());
  } else {
    return std::nullopt;
  }
  if (method.empty() || credentials.userName.empty() || credentials.password.empty() ||
      credentials.domain.empty()) {
    return std::nullopt;
  }
  // A reference, so advancing the count below changes the slot itself.
  std::string& challenge = slotRef(source);
  if (!credentials.allowedRealm.empty()) {
    DigestChallenge parsed = parseChallenge(challenge);
    // The same fallback as in buildAuthorizationValue, so the realm compared is the one that would
    // be digested. The comparison is exact, including case.
    std::string realm = parsed.realm.empty() ? credentials.domain : parsed.realm;
    if (realm != credentials.allowedRealm) {
      scope.trace("Not answering realm '%s'.", realm.c_str());
      return std::nullopt;
    }
  }
  const std::string& user =
      credentials.authorizationName.empty() ? credentials.userName : credentials.authorizationName;
  std::string value =
      buildAuthorizationValue(user, credentials.password, method, digestUri, credentials.domain, challenge);
  if (value.empty()) return std::nullopt;
  // Only the info and proxy slots count up; a WWW challenge is answered
  // with nc=1 on every request.
  if (source != ChallengeKind::WWW) challenge = advanceNonceCount(challenge);
  // Tells a later store() of an info value which challenge its nextnonce continues.
  m_lastAnswered = headerKind;
  return AuthorizationHeader{headerNameFor(headerKind), value};
}

// Forgets the nonce counts too, as they are part of the slot texts. Both header kinds return to
// WWW, so the next info value looks for a WWW challenge first.
void CDigestChallenges::clear() {
  m_info.clear();
  m_www.clear();
  m_proxy.clear();
  m_infoKind = ChallengeKind::WWW;
  m_lastAnswered = ChallengeKind::WWW;
  m_stale = false;
}

}  // namespace halvek
