// The party texts of a call: outgoing and incoming, with and without the
// account's display name, the anonymous caller, hosts cut or kept, and
// texts a hostile peer can put in its From header.
#include "quorix/engine/call_parties.h"

#include <gtest/gtest.h>

#include <QString>
#include <ostream>
#include <string>

#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

// Failures show every field.
void PrintTo(const TCallParties& p, std::ostream* out) {
  *out << "calling [" << p.callingUri << "|" << p.callingName << "] called [" << p.calledUri << "|" << p.calledName
       << "] local [" << p.localParty << "] remote [" << p.remoteParty << "]";
}

namespace {

const TCallAccount kAnn{true, "200", "pbx.local", "Ann"};
const TCallAccount kPlain{true, "200", "pbx.local", ""};
// With the flag false, the own side reads "SOFTPHONE" in both the URI and the local party,
// whichever way the call goes.
const TCallAccount kNone{};
const TPartyOptions kDefault{false, true, "Anonymous caller"};
// With an empty anonymous text there is nothing to substitute, so the caller's own word stays, as
// the "ANONYMOUS" row expects.
const TPartyOptions kRaw{false, false, ""};
const TPartyOptions kSkipUri{true, true, "Hidden"};

TEST(CallParties, TextsForEachDirectionAndSetting) {
  struct Case {
    const char* name;
    bool outgoing;
    TCallAccount account;
    // The direction decides which of the two describes the other side: dialTarget for an outgoing
    // call, remoteTarget for an incoming one. Each row leaves the other empty.
    std::string dialTarget, remoteTarget;
    TPartyOptions options;
    // The six texts stand in the order calling URI, calling name, called URI, called name, local
    // party, remote party. Calling and called swap sides with the direction, but local is our own
    // side in both.
    TCallParties want;
  };
  const Case cases[] = {
      {"out, display name, hosts cut", true, kAnn, "300@pbx.local", "", kDefault,
       {"200@pbx.local", "Ann", "300@pbx.local", "", "Ann (200)", "300"}},
      {"out, hosts kept", true, kAnn, "300@pbx.local", "", kRaw,
       {"200@pbx.local", "Ann", "300@pbx.local", "", "Ann (200@pbx.local)", "300@pbx.local"}},
      {"out, URI skipped: display name and user name", true, kAnn, "300@pbx.local", "", kSkipUri,
       {"200", "Ann", "300@pbx.local", "", "Ann (200)", "300"}},
      {"out, no display name, sip: target", true, kPlain, "sip:300@pbx.local", "", kDefault,
       {"200@pbx.local", "", "sip:300@pbx.local", "", "200", "sip:300"}},
      {"out, no account", true, kNone, "300", "", kDefault, {"SOFTPHONE", "", "300", "", "SOFTPHONE", "300"}},
      {"out, account without realm", true, TCallAccount{true, "200", "", ""}, "300", "", kRaw,
       {"200", "", "300", "", "200", "300"}},
      {"out, target with @ first is kept", true, kPlain, "@pbx.local", "", kDefault,
       {"200@pbx.local", "", "@pbx.local", "", "200", "@pbx.local"}},
      {"out, target opening with a bracket is kept", true, kPlain, "(300@pbx.local)", "", kDefault,
       {"200@pbx.local", "", "(300@pbx.local)", "", "200", "(300@pbx.local)"}},
      {"in, named caller, hosts cut", false, kAnn, "", "Bob (100@peer.net)", kDefault,
       {"100@peer.net", "Bob", "200@pbx.local", "Ann", "Ann (200)", "Bob (100)"}},
      {"in, named caller, hosts kept", false, kAnn, "", "Bob (100@peer.net)", kRaw,
       {"100@peer.net", "Bob", "200@pbx.local", "Ann", "Ann (200@pbx.local)", "Bob (100@peer.net)"}},
      {"in, URI skipped: caller URI before @, own display name alone", false, kAnn, "", "Bob (100@peer.net)",
       kSkipUri, {"100", "Bob", "200", "Ann", "Ann", "100"}},
      {"in, bare caller address", false, kPlain, "", "100@peer.net", kRaw,
       {"100@peer.net", "", "200@pbx.local", "", "200@pbx.local", "100@peer.net"}},
      {"in, no account", false, kNone, "", "100@peer.net", kDefault,
       {"100@peer.net", "", "SOFTPHONE", "", "SOFTPHONE", "100"}},
      {"in, no handle: no caller text", false, kPlain, "", "", kDefault,
       {"", "", "200@pbx.local", "", "200", ""}},
      {"in, anonymous in any case", false, kPlain, "", "aNoNyMoUs", kDefault,
       {"aNoNyMoUs", "", "200@pbx.local", "", "200", "Anonymous caller"}},
      {"in, unknown with URI skipped", false, kPlain, "", "Unknown", kSkipUri,
       {"Unknown", "", "200", "", "200", "Hidden"}},
      {"in, anonymous without a custom text stays", false, kPlain, "", "ANONYMOUS", kRaw,
       {"ANONYMOUS", "", "200@pbx.local", "", "200@pbx.local", "ANONYMOUS"}},
      {"in, anonymous user at a host is not the anonymous text", false, kPlain, "", "anonymous@anonymous.invalid",
       kRaw, {"anonymous@anonymous.invalid", "", "200@pbx.local", "", "200@pbx.local", "anonymous@anonymous.invalid"}},
      // A display name may hold brackets: the caller's address is the last one.
      {"in, brackets in the display name", false, kPlain, "", "Boss (boss@corp) (666@evil.net)", kSkipUri,
       {"666", "Boss (boss@corp)", "200", "", "200", "666"}},
      {"in, quotes in the display name", false, kPlain, "", "Bob \"the boss\" (100@peer.net)", kRaw,
       {"100@peer.net", "Bob \"the boss\"", "200@pbx.local", "", "200@pbx.local", "Bob \"the boss\" (100@peer.net)"}},
      {"in, unclosed bracket keeps the whole address", false, kPlain, "", "Bob (100@peer.net", kDefault,
       {"100@peer.net", "Bob", "200@pbx.local", "", "200", "Bob (100@peer.net"}},
      {"in, line breaks become blanks", false, kPlain, "", "Bob\r\nX-Evil: 1 (100@peer.net)", kRaw,
       {"100@peer.net", "Bob  X-Evil: 1", "200@pbx.local", "", "200@pbx.local", "Bob  X-Evil: 1 (100@peer.net)"}},
      // A right-to-left override would show the caller's address turned
      // round ("(ten.reep@001)"), a C1 control would reach a terminal.
      {"in, direction override and C1 become blanks", false, kPlain, "", "Bob\xE2\x80\xAE\xC2\x9B (100@peer.net)",
       kRaw,
       {"100@peer.net", "Bob  ", "200@pbx.local", "", "200@pbx.local", "Bob   (100@peer.net)"}},
  };
  for (const Case& c : cases) {
    // A failed EXPECT does not end the loop, so the row's name has to go with each failure.
    SCOPED_TRACE(c.name);
    const TPartySource source{c.outgoing, c.account, c.dialTarget, c.remoteTarget};
    // Whole structs are compared, so a row also pins the fields that must stay empty. PrintTo
    // above makes a mismatch readable.
    EXPECT_EQ(ComputeCallParties(source, c.options), c.want);
  }
}

// Both parts exceed the cap on their own: the name has 600 bytes and the address 409, so each text
// has to be cut.
TEST(CallParties, LongTextsAreCutWithoutBreakingCharacters) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xC3\xA9";  // é, two bytes
  const std::string address = std::string(400, '1') + "@peer.net";
  const TPartySource source{false, kAnn, "", name + " (" + address + ")"};
  const TCallParties p = ComputeCallParties(source, kRaw);
  for (const std::string* text : {&p.callingUri, &p.callingName, &p.remoteParty}) {
    EXPECT_LE(text->size(), kMaxPartyText);
    // One byte below the cap is allowed because a two-byte character that would straddle the limit
    // has to go entirely.
    EXPECT_GE(text->size(), kMaxPartyText - 1);
    // QString replaces malformed UTF-8 with the replacement character, so a text cut in the middle
    // of a character would not come back the same from the round trip.
    EXPECT_TRUE(QString::fromStdString(*text).toStdString() == *text) << "cut inside a character";
  }
  // The cap is 255 bytes: 127 characters of two bytes fill 254, and the next one would need byte
  // 256.
  EXPECT_EQ(p.callingName.size(), 254u);
  // One-byte digits fill the cap exactly, and the cut falls before the "@" is reached.
  EXPECT_EQ(p.callingUri, std::string(255, '1'));
}

// The remote party over the cap keeps the caller's address: the name gives
// way, marked with an ellipsis; an address that alone is too long keeps
// its start and its end.
TEST(CallParties, ALongNameNeverHidesTheCallersAddress) {
  // The ellipsis is one character but three bytes in UTF-8, and the cap counts bytes, so it takes
  // three from the name's room.
  const std::string e = "\xE2\x80\xA6";
  struct Case {
    const char* what;
    std::string remoteTarget;
    TPartyOptions options;
    std::string remoteParty;
  };
  // The numbers taken from the cap are the bytes that must survive. " (evil)" is 7 and the
  // ellipsis 3, hence 10; with the host the suffix is 16, hence 19; the bank's own 24 bytes make
  // it 43. In the last row 126 bytes of start, 3 of ellipsis and 126 of end (117 digits and
  // "@lab.test") add up to 255.
  const Case cases[] = {
      {"4100-byte name, host cut", std::string(4100, 'N') + " (evil@lab.test)", kDefault,
       std::string(kMaxPartyText - 10, 'N') + e + " (evil)"},
      {"10 KB name, host kept", std::string(10240, 'N') + " (evil@lab.test)", kRaw,
       std::string(kMaxPartyText - 19, 'N') + e + " (evil@lab.test)"},
      {"a name with brackets of its own", "Bank (support@bank.test)" + std::string(300, ' ') + " (evil@lab.test)",
       kRaw, "Bank (support@bank.test)" + std::string(kMaxPartyText - 43, ' ') + e + " (evil@lab.test)"},
      {"a 10 KB user part alone", std::string(10240, '5') + "@lab.test", kRaw,
       std::string(126, '5') + e + std::string(117, '5') + "@lab.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TCallParties p = ComputeCallParties({false, kPlain, "", c.remoteTarget}, c.options);
    EXPECT_EQ(p.remoteParty, c.remoteParty);
    EXPECT_LE(p.remoteParty.size(), kMaxPartyText);
  }
}

// The result reports a change of the calling or called URI, while the texts are refreshed on each
// update. A caller that needs to know about a new display name can't rely on the result.
TEST(CallParties, ChangedOnlyWhenAUriChanges) {
  TCallParties parties;
  TPartySource source{true, kAnn, "3", ""};
  // The parties start out empty, so the first update counts as a change; repeating it with the
  // same source does not.
  EXPECT_TRUE(UpdatePartyTexts(parties, source, kDefault));
  EXPECT_FALSE(UpdatePartyTexts(parties, source, kDefault));
  source.dialTarget = "30";  // a keypad digit
  // The called URI grows from "3" to "30", so each further digit of a number being dialled counts
  // as a change.
  EXPECT_TRUE(UpdatePartyTexts(parties, source, kDefault));
  EXPECT_EQ(parties.remoteParty, "30");
  source.account.displayName = "Ann Smith";  // texts follow, URIs do not change
  EXPECT_FALSE(UpdatePartyTexts(parties, source, kDefault));
  EXPECT_EQ(parties.localParty, "Ann Smith (200)");

  TCallParties incoming;
  TPartySource caller{false, kAnn, "", ""};
  EXPECT_TRUE(UpdatePartyTexts(incoming, caller, kDefault));  // the account's URI appears
  caller.remoteTarget = "Bob (100@peer.net)";                  // the handle became valid
  EXPECT_TRUE(UpdatePartyTexts(incoming, caller, kDefault));
  EXPECT_EQ(incoming.callingUri, "100@peer.net");
}

TEST(CallParties, OptionsComeFromTheSettings) {
  foundation::TSettings vars{};
  // The two flags get opposite values so that a mix-up between them would show. The anonymous text
  // is passed as an argument of its own, not read from these settings.
  vars.CallInfoSkipUri = true;
  vars.CallInfoSkipSipSuffix = false;
  const TPartyOptions options = PartyOptionsFrom(vars, "Hidden");
  EXPECT_TRUE(options.skipUri);
  EXPECT_FALSE(options.skipSipSuffix);
  EXPECT_EQ(options.customAnonymous, "Hidden");
}

}  // namespace
}  // namespace quorix::engine
