// The SIP library's DNS and ENUM exports, loaded as an application loads
// them, against dnsmasq on loopback serving the records of
// tests/interop/dnsmasq/records.conf: every record type's text, SRV joins,
// ENUM with its filters, an answer too big for UDP, error answers, and the
// registrar lookup of an account.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "tests/interop/dnsmasq_fixture.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/peer_process.h"

#ifndef QX_DNSMASQ_CONF
#error "QX_DNSMASQ_CONF must name records.conf"
#endif

// Checks DNS lookups by comparing the library's text output with expected strings, both on success
// and on failure. gtest builds a new fixture object for each test, so each has its own dnsmasq
// process, port and library object. The fixture starts the server first and then publishes its
// address in QUORIX_DNS_SERVER, which steers the lookups that name no server. Failing lookups are
// mostly checked through a marker text that must survive in the output buffer. The last test goes
// through a separate phone process instead, which gets the same variable in its copied
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

using qxtest::Dnsmasq;

// This one-argument load hides the base's two-argument one, so the tests load the library at
// QX_HALVEK_PATH.
struct Halvek : qxtest::HalvekLibrary {
  bool load(std::string* error) { return HalvekLibrary::load(QX_HALVEK_PATH, error); }
};

class DnsAtDnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Dnsmasq::program().empty()) GTEST_SKIP() << "dnsmasq is not installed";
    std::string error;
    // The port is picked inside start, so address() means something only after it has succeeded. A
    // failure or skip here keeps the test body from running, but TearDown still runs.
    ASSERT_TRUE(dnsmasq.start(QX_DNSMASQ_CONF, &error)) << error;
    ::setenv("QUORIX_DNS_SERVER", dnsmasq.address().c_str(), 1);
    ASSERT_TRUE(sip.load(&error)) << error;
  }
  void TearDown() override {
    ::unsetenv("QUORIX_DNS_SERVER");
    // The log has to be printed here: the Dnsmasq destructor, which runs after TearDown, deletes
    // the directory that holds it.
    if (HasFailure()) std::cerr << "--- dnsmasq ---\n" << dnsmasq.logText() << "\n";
  }

  // Declared before sip and therefore destroyed after it, so the server still runs while the
  // library object goes away.
  Dnsmasq dnsmasq;
  Halvek sip;
};

// Put into an output buffer before a lookup that should fail; finding it unchanged afterwards
// shows that the failure wrote nothing.
constexpr const char* kKept = "kept";

TEST_F(DnsAtDnsmasq, RecordTextOfEveryType) {
  struct Case {
    const char* domain;
    // A plain int, cast at the call, so that the table can also hold 16, for which the library has
    // no name.
    int type;
    const char* text;  // null: the lookup fails
  };
  // The expected text is compared whole, so names, TTLs and field order all count.
  // SIP2.Quorix.Test must come back in lower case, and quorix..test must fail because a DNS name
  // cannot have an empty label in its middle.
  const Case cases[] = {
      {"sip1.quorix.test", QUERY_TYPE_A, "domain=sip1.quorix.test;RecordType=1;TimeToLive=300;a-record=127.0.0.1;"},
      {"SIP2.Quorix.Test", QUERY_TYPE_A, "domain=sip2.quorix.test;RecordType=1;TimeToLive=300;a-record=127.0.0.2;"},
      {"alias.quorix.test", QUERY_TYPE_CNAME,
       "domain=alias.quorix.test;RecordType=5;TimeToLive=300;cname=sip1.quorix.test;"},
      {"5.0.0.127.in-addr.arpa", QUERY_TYPE_PTR,
       "domain=5.0.0.127.in-addr.arpa;RecordType=12;TimeToLive=300;ptr=phone.quorix.test;"},
      {"quorix.test", QUERY_TYPE_MX,
       "domain=quorix.test;RecordType=15;TimeToLive=300;preference=10;mailexchanger=mail.quorix.test;"},
      // TXT is no type of the library's: the record shows without data.
      {"quorix.test", 16, "domain=quorix.test;RecordType=16;TimeToLive=300;"},
      {"nothing.quorix.test", QUERY_TYPE_A, nullptr},
      {"quorix..test", QUERY_TYPE_A, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    char output[4096];
    // Set anew for each case, so text left by the case before cannot pass for an answer.
    std::strcpy(output, kKept);
    const bool ok = sip.sipGetDNSRecord(nullptr, c.domain, static_cast<QUERYTYPE>(c.type), output, sizeof output);
    if (c.text != nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_STREQ(output, c.text);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_STREQ(output, kKept);
    }
  }

  // Several records: dnsmasq picks their order; glue follows in the
  // additional section.
  const auto holdsAll = [](const std::string& text, const std::string& domain, const std::vector<std::string>& records) {
    EXPECT_EQ(text.rfind("domain=" + domain + ";", 0), 0u) << text;
    // The 8 counts "domain=" and the closing semicolon. For _sip._udp.quorix.test, 21 characters
    // long, the sum starts at 29.
    size_t total = domain.size() + 8;
    for (const std::string& r : records) {
      EXPECT_NE(text.find(r), std::string::npos) << r << " in " << text;
      total += r.size();
    }
    // Together with the searches above, the equal length shows that nothing but these records is
    // in the text, whatever their order.
    EXPECT_EQ(text.size(), total) << text;
  };
  char output[4096];
  ASSERT_TRUE(sip.sipGetDNSRecord("", "_sip._udp.quorix.test", QUERY_TYPE_SRV, output, sizeof output));
  holdsAll(output, "_sip._udp.quorix.test",
           {"RecordType=33;TimeToLive=300;srvhostname=sip1.quorix.test;priority=10;weight=60;port=5060;",
            "RecordType=33;TimeToLive=300;srvhostname=sip2.quorix.test;priority=20;weight=0;port=5062;",
            "RecordType=1;TimeToLive=300;a-record=127.0.0.1;", "RecordType=1;TimeToLive=300;a-record=127.0.0.2;"});
  // The name is +49 30 1234 as ENUM writes it: the digits 49301234 reversed, one per label, under
  // e164.arpa.
  ASSERT_TRUE(sip.sipGetDNSRecord("", "4.3.2.1.0.3.9.4.e164.arpa", QUERY_TYPE_NAPTR, output, sizeof output));
  const std::string naptr = "RecordType=35;TimeToLive=300;order=";
  // Four backslashes in these literals are two in the expected text.
  holdsAll(output, "4.3.2.1.0.3.9.4.e164.arpa",
           {naptr + "100;priority=10;flags=u;service=E2U+sip;regexp=!^.*$!sip:1234@quorix.test!;replacement=;",
            naptr + "100;priority=20;flags=u;service=E2U+sips;regexp=!^.*$!sips:1234@quorix.test!;replacement=;",
            naptr + "50;priority=10;flags=u;service=E2U+tel;regexp=!^\\\\+49(.*)$!tel:+49190\\\\1!;replacement=;",
            naptr + "60;priority=10;flags=u;service=E2U+tel;regexp=!^\\\\+49(.*)$!tel:+4930\\\\1!;replacement=;",
            naptr + "100;priority=30;flags=u;service=E2U+email;regexp=!^.*$!mailto:info@quorix.test!;replacement=;"});

  // Too small an output: false, and nothing written.
  const std::string whole = "domain=sip1.quorix.test;RecordType=1;TimeToLive=300;a-record=127.0.0.1;";
  // The text has 71 characters, so 71 bytes lack room for just the terminating NUL. That must
  // already fail, and the comparison of every byte shows no partial write. One byte more, 72, must
  // be enough.
  std::vector<char> small(whole.size(), 'x');
  EXPECT_FALSE(sip.sipGetDNSRecord(nullptr, "sip1.quorix.test", QUERY_TYPE_A, small.data(),
                                   static_cast<uint32_t>(small.size())));
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(whole.size(), 'x'));
  std::vector<char> exact(whole.size() + 1);
  EXPECT_TRUE(sip.sipGetDNSRecord(nullptr, "sip1.quorix.test", QUERY_TYPE_A, exact.data(),
                                  static_cast<uint32_t>(exact.size())));
  EXPECT_EQ(std::string(exact.data()), whole);
}

TEST_F(DnsAtDnsmasq, ServerGivenByTheCallerIsAsked) {
  // The default server is a dead port now: only the one given answers.
  ::setenv("QUORIX_DNS_SERVER", "127.0.0.1:9", 1);
  char output[512];
  // The library was loaded while the variable still named dnsmasq, so this expected failure also
  // means that the variable is read after loading.
  EXPECT_FALSE(sip.sipGetDNSRecord(nullptr, "sip1.quorix.test", QUERY_TYPE_A, output, sizeof output));
  ASSERT_TRUE(
      sip.sipGetDNSRecord(dnsmasq.address().c_str(), "sip1.quorix.test", QUERY_TYPE_A, output, sizeof output));
  EXPECT_STREQ(output, "domain=sip1.quorix.test;RecordType=1;TimeToLive=300;a-record=127.0.0.1;");
  ASSERT_TRUE(sip.sipGetSRVRecord(dnsmasq.address().c_str(), "quorix.test", output, sizeof output));
  // Port 5070 belongs to the _sip._tcp record, so the given server must be used beyond the
  // _sip._udp query.
  EXPECT_NE(std::string(output).find("srvhostname=sip1.quorix.test;priority=10;weight=0;port=5070;"),
            std::string::npos);
}

TEST_F(DnsAtDnsmasq, SipSrvRecordsOfTheThreeTransportsJoined) {
  char output[4096];
  ASSERT_TRUE(sip.sipGetSRVRecord(nullptr, "quorix.test", output, sizeof output));
  // No _sips._tcp records: that query fails and the other two stay.
  const std::string text = output;
  // The start of the TCP answer splits the text: the UDP records must stand before it, and
  // everything from here on is TCP.
  const size_t tcp = text.find("domain=_sip._tcp.quorix.test;");
  ASSERT_NE(tcp, std::string::npos) << text;
  EXPECT_EQ(text.rfind("domain=_sip._udp.quorix.test;", 0), 0u) << text;
  EXPECT_NE(text.find("srvhostname=sip2.quorix.test;priority=20;weight=0;port=5062;"), std::string::npos);
  EXPECT_LT(text.find("srvhostname=sip1.quorix.test;priority=10;weight=60;port=5060;"), tcp);
  // One SRV record and one address leave no order to vary, so this part can be compared whole.
  EXPECT_EQ(text.substr(tcp), "domain=_sip._tcp.quorix.test;"
                              "RecordType=33;TimeToLive=300;srvhostname=sip1.quorix.test;priority=10;weight=0;port=5070;"
                              "RecordType=1;TimeToLive=300;a-record=127.0.0.1;");
  EXPECT_EQ(text.find("_sips"), std::string::npos);
  std::strcpy(output, kKept);
  EXPECT_FALSE(sip.sipGetSRVRecord(nullptr, "unknown.quorix.test", output, sizeof output));
  EXPECT_STREQ(output, kKept);
  // The first header, "domain=_sip._udp.quorix.test;", takes 29 characters and would fit into 40
  // bytes, so the marker check below would catch a partly written answer.
  EXPECT_FALSE(sip.sipGetSRVRecord(nullptr, "quorix.test", output, 40));
  EXPECT_STREQ(output, kKept);
}

TEST_F(DnsAtDnsmasq, AnswerTooBigForUdpIsReadOverTcp) {
  char output[4096];
  ASSERT_TRUE(sip.sipGetDNSRecord(nullptr, "_sip._udp.big.quorix.test", QUERY_TYPE_SRV, output, sizeof output));
  const std::string text = output;
  // Record i carries priority i and port 5000 + i, so the last is host-number-30 with port 5030.
  // Finding all thirty shows that the answer was not cut short.
  for (int i = 1; i <= 30; ++i) {
    const std::string pair = "srvhostname=host-number-" + std::to_string(i) + "-with-a-long-name.quorix.test;priority=" +
                             std::to_string(i) + ";weight=0;port=" + std::to_string(5000 + i) + ";";
    EXPECT_NE(text.find(pair), std::string::npos) << pair;
  }
  // Asked twice: over UDP, truncated, then over TCP.
  const std::string log = dnsmasq.logText();
  const std::string query = "query[SRV] _sip._udp.big.quorix.test";
  const size_t first = log.find(query);
  ASSERT_NE(first, std::string::npos);
  // The search resumes one character past the first hit, so the same log line cannot count twice.
  EXPECT_NE(log.find(query, first + 1), std::string::npos);
}

TEST_F(DnsAtDnsmasq, EnumNumbersInOrderWithServicesAndFilter) {
  struct Case {
    bool sips;
    bool filter;
    const char* prefixes;
    const char* numbers;
  };
  // Numbers follow NAPTR order, then priority. For 49301234 the group (.*) holds 301234, so order
  // 50 gives +49190 and 301234, which is +49190301234, and order 60 gives +4930301234. The sip and
  // sips records follow with the same address, and the email record adds nothing. Without a prefix
  // the filter drops the 190 number; with "303;" it drops +4930301234 instead.
  const Case cases[] = {
      {true, false, nullptr, "+49190301234;+4930301234;1234@quorix.test;1234@quorix.test;"},
      {false, false, nullptr, "+49190301234;+4930301234;1234@quorix.test;"},
      {true, true, nullptr, "+4930301234;1234@quorix.test;1234@quorix.test;"},
      {false, true, "", "+4930301234;1234@quorix.test;"},
      {false, true, "303;", "+49190301234;1234@quorix.test;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sips ? "with" : "without") + " sips, filter " + (c.filter ? "on" : "off"));
    char output[512];
    const auto lookup = c.sips ? sip.sipLookupEnum : sip.sipLookupEnumSIPS;
    ASSERT_TRUE(lookup("+49 (30) 1234", nullptr, c.filter, c.prefixes, output, sizeof output));
    EXPECT_STREQ(output, c.numbers);
  }
  char output[512];
  std::strcpy(output, kKept);
  // Numbers without records, an ENUM domain without them, too small an
  // output, and no number at all.
  EXPECT_FALSE(sip.sipLookupEnum("+49 30 9999", nullptr, false, nullptr, output, sizeof output));
  EXPECT_FALSE(sip.sipLookupEnum("+49 30 1234", "e164.quorix.test", false, nullptr, output, sizeof output));
  // The first entry, "+49190301234;", has 13 characters and would fit into 20 bytes, so a partial
  // write would show.
  EXPECT_FALSE(sip.sipLookupEnum("+49 30 1234", nullptr, false, nullptr, output, 20));
  EXPECT_FALSE(sip.sipLookupEnumSIPS("call me", nullptr, false, nullptr, output, sizeof output));
  EXPECT_FALSE(sip.sipLookupEnum(nullptr, nullptr, false, nullptr, output, sizeof output));
  // One check serves all five failures above, as none of them may touch the buffer.
  EXPECT_STREQ(output, kKept);
}

TEST_F(DnsAtDnsmasq, AccountTakesItsRegistrarsFromSrvRecords) {
  void* account =
      sip.sipCreateAccount("", "", "alice", "secret", "quorix.test", "alice", nullptr, 0, "8 0", "");
  ASSERT_NE(account, nullptr);
  // 0: usable registrars were found (13 without any).
  EXPECT_EQ(sip.sipResolveRegistrarAddrAndPort(account), 0u);
  // The joined SRV test finds no records for this domain either.
  void* unknown =
      sip.sipCreateAccount("", "", "bob", "secret", "unknown.quorix.test", "bob", nullptr, 0, "8 0", "");
  EXPECT_EQ(sip.sipResolveRegistrarAddrAndPort(unknown), 3u);  // NXDOMAIN
  sip.sipShutdown();
}

// The test phone's lookup commands, as a person would type them.
TEST_F(DnsAtDnsmasq, PhoneCommandsLookUpRecordsAndNumbers) {
  const std::string dir = qxtest::makeTempDir("qx-dns-phone");
  const std::string out = dir + "/qxphone.out";
  qxtest::ChildProcess phone;
  qxtest::ChildProcess::Options options;
  options.inputPipe = true;
  options.environment.emplace();
  // Copying this process's environment hands the phone QUORIX_DNS_SERVER as SetUp set it, so it
  // asks the same dnsmasq.
  for (char** e = environ; *e != nullptr; ++e) options.environment->emplace_back(*e);
  options.environment->push_back("QUORIX_AUDIO=virtual");
  std::string error;
  ASSERT_TRUE(phone.start({QX_PHONE_PATH}, out, &error, options)) << error;
  // All commands are written ahead without waiting for answers; "quit" comes last and ends the
  // phone.
  for (const char* line : {"dns mx quorix.test", "dns a nothing.quorix.test", "enum +49 (30) 1234",
                           "dns sip quorix.test", "quit"}) {
    ASSERT_TRUE(phone.writeInput(std::string(line) + "\n")) << line;
  }
  phone.closeInput();
  // A phone still running after 20 seconds fails here too, since an empty result does not equal 0.
  // The test goes on, so the output is still read and the directory removed.
  EXPECT_EQ(phone.wait(20s), 0);
  const std::string text = qxtest::readTextFile(out);
  std::filesystem::remove_all(dir);
  // The leading newline ties each match to the start of a line. The SRV line is checked only at
  // its start, because the order of its records may vary.
  for (const char* line :
       {"\ndns domain=quorix.test;RecordType=15;TimeToLive=300;preference=10;mailexchanger=mail.quorix.test;\n",
        "\nerror dns: no answer for nothing.quorix.test\n",
        "\nenum +49190301234;+4930301234;1234@quorix.test;1234@quorix.test;\n", "\ndns domain=_sip._udp.quorix.test;"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
}

}  // namespace
