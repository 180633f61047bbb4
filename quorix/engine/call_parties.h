#pragma once
// Who calls whom: the party texts a call shows in the phone window, the
// alerts, the integrations and the call history. Pure functions over what
// the call knows, so the call object recomputes them on every state change
// and every change of its dial text.
#include <cstddef>
#include <string>

namespace quorix::foundation {
struct TSettings;
}

namespace quorix::engine {

// The account settings of the call's slot; absent when the slot has none.
struct TCallAccount {
  bool present = false;
  std::string userName, realm, displayName;
};

struct TPartyOptions {
  bool skipUri = false;       // \System\ CallInfoSkipUri
  bool skipSipSuffix = true;  // \System\ CallInfoSkipSipSuffix
  std::string customAnonymous;  // "Phone"/"strCustomAnonymous", taken at creation
};
TPartyOptions PartyOptionsFrom(const foundation::TSettings& vars, std::string customAnonymous);

// What the call knows that the texts are made from.
struct TPartySource {
  bool outgoing = false;
  TCallAccount account;
  std::string dialTarget;
  // The library's remote-target text ("Name (user@host)" or the address
  // alone); empty while the call has no valid handle.
  std::string remoteTarget;
};

struct TCallParties {
  std::string callingUri, callingName, calledUri, calledName, localParty, remoteParty;
  bool operator==(const TCallParties&) const = default;
};

// Every text is cut to this many bytes, never inside a UTF-8 sequence.
inline constexpr size_t kMaxPartyText = 255;

TCallParties ComputeCallParties(const TPartySource& source, const TPartyOptions& options);
// Recomputes the texts in place; true when the calling or the called URI
// changed.
bool UpdatePartyTexts(TCallParties& parties, const TPartySource& source, const TPartyOptions& options);

}  // namespace quorix::engine
