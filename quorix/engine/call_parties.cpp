#include "quorix/engine/call_parties.h"

#include <strings.h>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {
namespace {

// Control characters from a peer's header would break log lines and the
// window's one-line labels; they become blanks. Then the text is capped.
std::string shortText(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  if (text.size() <= kMaxPartyText) return text;
  size_t cut = kMaxPartyText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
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
  for (std::string* text : {&p.callingUri, &p.callingName, &p.calledUri, &p.calledName, &p.localParty, &p.remoteParty})
    *text = shortText(std::move(*text));
  return p;
}

bool UpdatePartyTexts(TCallParties& parties, const TPartySource& source, const TPartyOptions& options) {
  TCallParties next = ComputeCallParties(source, options);
  const bool changed = next.callingUri != parties.callingUri || next.calledUri != parties.calledUri;
  parties = std::move(next);
  return changed;
}

}  // namespace quorix::engine
