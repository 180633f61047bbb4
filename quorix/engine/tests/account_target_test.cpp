// The registrar an account's fields name: host, port, domain and how the
// address is found, as a table.
#include "quorix/engine/account_target.h"

#include <gtest/gtest.h>

namespace quorix::engine {
namespace {

// Runs AccountTarget over a table of account fields and compares each result with the row's
// expected problem, host, domain, port and lookup. How many of these are compared depends on the
// problem the row expects. The checks are EXPECTs, so one failing row does not stop the rows after
// it.
TEST(AccountTarget, Table) {
  using L = TServerLookup;
  using P = TTargetProblem;
  struct Case {
    const char* name;
    // Filled by position: server text, port box, domain, then the DNS switch.
    TAccountFields in;
    const char* host;
    // Compared only in rows that expect P::None; elsewhere the 5060 is just a filler.
    uint16_t port;
    const char* domain;
    L lookup;
    P problem;
  };
  // A port typed in the server text beats the port box: "lab.test:5090" with box 5060 gives 5090,
  // and being off 5060 it gives L::Address even with DNS on. An empty server falls back to the
  // domain, and at port 5060 that gives L::ServiceRecords although the DNS switch is false.
  const Case cases[] = {
      {"server and domain", {"sip.example.net", 5060, "example.net", false}, "sip.example.net", 5060, "example.net",
       L::Address, P::None},
      {"no domain: the server's host is the domain", {"sip.example.net", 5060, "", false}, "sip.example.net", 5060,
       "sip.example.net", L::Address, P::None},
      {"host:port takes the field's port", {"sip.example.net:5080", 5060, "", false}, "sip.example.net", 5080,
       "sip.example.net", L::Address, P::None},
      {"host:port over another port box", {"10.0.0.1:5090", 5070, "example.net", false}, "10.0.0.1", 5090,
       "example.net", L::Address, P::None},
      {"an address needs no SRV", {"127.0.0.1", 5060, "example.net", true}, "127.0.0.1", 5060, "example.net",
       L::Address, P::None},
      {"DNS on: the domain's SRV", {"sip.example.net", 5060, "example.net", true}, "sip.example.net", 5060,
       "example.net", L::ServiceRecords, P::None},
      {"DNS on, a port box off 5060: an address record", {"lab.test", 5090, "lab.test", true}, "lab.test", 5090,
       "lab.test", L::Address, P::None},
      {"DNS on, host:port: an address record", {"lab.test:5090", 5060, "", true}, "lab.test", 5090, "lab.test",
       L::Address, P::None},
      {"no server: the domain, by SRV", {"", 5060, "example.net", false}, "example.net", 5060, "example.net",
       L::ServiceRecords, P::None},
      {"no server, a port: the domain's address", {"", 5070, "example.net", false}, "example.net", 5070,
       "example.net", L::Address, P::None},
      {"neither server nor domain", {"", 5060, "", true}, "", 5060, "", L::Address, P::NoHost},
      {"port not a number", {"sip.example.net:50x0", 5060, "", false}, "", 5060, "", L::Address, P::BadPort},
      {"port empty", {"sip.example.net:", 5060, "", false}, "", 5060, "", L::Address, P::BadPort},
      {"port 0", {"sip.example.net:0", 5060, "", false}, "", 5060, "", L::Address, P::BadPort},
      {"port too big", {"sip.example.net:65536", 5060, "", false}, "", 5060, "", L::Address, P::BadPort},
      {"two colons (IPv6)", {"::1", 5060, "", false}, "", 5060, "", L::Address, P::BadPort},
      {"a URI pasted whole", {"sip:provider.example", 5060, "", false}, "", 5060, "", L::Address, P::BadPort},
      {"a space", {"sip example.net", 5060, "", false}, "sip example.net", 5060, "sip example.net", L::Address,
       P::BadText},
      {"a user part", {"dave@sip.example.net", 5060, "", false}, "dave@sip.example.net", 5060,
       "dave@sip.example.net", L::Address, P::BadText},
      {"only a port", {":5080", 5060, "", false}, "", 5060, "", L::Address, P::BadText},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same EXPECT lines.
    SCOPED_TRACE(c.name);
    const TAccountTarget t = AccountTarget(c.in);
    EXPECT_EQ(t.problem, c.problem);
    // NoHost and BadPort rows stop here, so their remaining columns claim nothing about the
    // result. BadText rows go on, because the rejected text must still come back: "sip
    // example.net" is expected as both host and domain, and ":5080" leaves both empty.
    if (c.problem != P::None && c.problem != P::BadText) continue;
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.domain, c.domain);
    // BadText rows end here, so the 5060 beside ":5080" is not a statement about the port.
    if (c.problem != P::None) continue;
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.lookup, c.lookup);
  }
}

}  // namespace
}  // namespace quorix::engine
