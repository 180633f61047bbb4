#include "quorix/engine/call_parties.h"

#include <strings.h>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {
namespace {

// Controls and direction overrides from a peer's header would break log
// lines and the window's one-line labels, or turn the text around; they
// become blanks. Then the text is capped.
std::string shortText(std::string text) {
  return foundation::CutUtf8(foundation::ScreenSafeText(text), kMaxPartyText);
}

const std::string kEllipsis = "\xE2\x80\xA6";  // U+2026

// An address over the cap loses its middle: its start and its host stay.
std::string shortAddress(const std::string& address, size_t max) {
  if (address.size() <= max) return address;
  if (max <= kEllipsis.size() + 2) return foundation::CutUtf8(address, max);
  const size_t keep = max - kEllipsis.size();
  size_t tail = address.size() - keep / 2;
  while (tail < address.size() && (static_cast<unsigned char>(address[tail]) & 0xC0) == 0x80) ++tail;
  return foundation::CutUtf8(address, keep - (address.size() - tail)) + kEllipsis + address.substr(tail);
}

// The remote party within the cap: "Name (address)" gives way in the name,
// so the caller's address is always there; a text of no such form keeps
// its start and end.
std::string shortParty(const std::string& text) {
  const std::string safe = foundation::ScreenSafeText(text);
  if (safe.size() <= kMaxPartyText) return safe;
  const foundation::TCallerInfo party = foundation::SplitCallerInfo(safe, false);
  const bool named = !party.name.empty() && safe.back() == ')';
  if (!named) return shortAddress(safe, kMaxPartyText);
  constexpr size_t kFrame = 3;      // " (" and ")"
  constexpr size_t kNameShown = 32;  // of the name at least, beside a long address
  const std::string address = shortAddress(party.address, kMaxPartyText - kFrame - kNameShown);
  const size_t room = kMaxPartyText - kFrame - address.size();
  const std::string name =
      party.name.size() <= room ? party.name : foundation::CutUtf8(party.name, room - kEllipsis.size()) + kEllipsis;
  return name + " (" + address + ")";
}

// The account's own address: the user name alone when URIs are skipped,
// else user@realm. An account without a user name has no address of its own.
std::string accountUri(const TCallAccount& account, bool skipUri) {
  if (!account.present || account.userName.empty()) return "SOFTPHONE";
  if (skipUri || account.realm.empty()) return account.userName;
  return account.userName + "@" + account.realm;
}

std::string nameAndUri(const std::string& name, const std::string& uri) { return name + " (" + uri + ")"; }

bool isAnonymous(const std::string& text) {
  return strcasecmp(text.c_str(), "ANONYMOUS") == 0 || strcasecmp(text.c_str(), "UNKNOWN") == 0;
}

}  // namespace

TPartyOptions PartyOptionsFrom(const foundation::TSettings& vars, std::string customAnonymous) {
  return TPartyOptions{vars.CallInfoSkipUri, vars.CallInfoSkipSipSuffix, std::move(customAnonymous)};
}

TCallParties ComputeCallParties(const TPartySource& source, const TPartyOptions& options) {
  TCallParties p;
  const std::string ownUri = accountUri(source.account, options.skipUri);
  const std::string ownName = source.account.present ? source.account.displayName : std::string();
  if (source.outgoing) {
    p.callingUri = ownUri;
    p.callingName = ownName;
    p.calledUri = source.dialTarget;
    p.localParty = ownName.empty() ? ownUri : nameAndUri(ownName, ownUri);
    p.remoteParty = p.calledUri;
  } else {
    p.calledUri = ownUri;
    p.calledName = ownName;
    if (ownName.empty())
      p.localParty = ownUri;
    else
      p.localParty = options.skipUri ? ownName : nameAndUri(ownName, ownUri);
    const foundation::TCallerInfo caller = foundation::SplitCallerInfo(source.remoteTarget, options.skipUri);
    p.callingUri = caller.address;
    p.callingName = caller.name;
    p.remoteParty = options.skipUri ? caller.address : caller.whole;
    if (isAnonymous(p.remoteParty) && !options.customAnonymous.empty()) p.remoteParty = options.customAnonymous;
  }
  if (options.skipSipSuffix) {
    p.localParty = foundation::StripUriHost(p.localParty);
    p.remoteParty = foundation::StripUriHost(p.remoteParty);
  }
  for (std::string* text : {&p.callingUri, &p.callingName, &p.calledUri, &p.calledName, &p.localParty})
    *text = shortText(std::move(*text));
  p.remoteParty = shortParty(p.remoteParty);
  return p;
}

bool UpdatePartyTexts(TCallParties& parties, const TPartySource& source, const TPartyOptions& options) {
  TCallParties next = ComputeCallParties(source, options);
  const bool changed = next.callingUri != parties.callingUri || next.calledUri != parties.calledUri;
  parties = std::move(next);
  return changed;
}

}  // namespace quorix::engine
