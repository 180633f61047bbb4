// The DNS message reader and writer: the query on the wire, every record
// type's text, compression, and messages that lie about their lengths.
#include "halvek/dns_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvek/tests/dns_wire.h"
#include "shared/tests/trace_capture.h"

namespace halvek::dns {
namespace {

// Builds DNS messages byte by byte with Wire and checks what the query writer, the parser, the
// name reader and the text form make of them. response() writes the header and question, and rr()
// adds records that point back to the question name at offset 12, right after the 12-byte header.
// The table tests send their messages through textOf() or readName() and compare the outcome with
// the row. The malformed rows keep two outcomes apart: a broken record frame refuses the message
// whole, while broken data inside an intact frame costs just that record.
constexpr size_t kQuestionAt = 12;

// A response with the question "q.example.test" and the records that add
// writes; counts patched to what is given.
Wire response(unsigned an, unsigned ns, unsigned ar, const std::function<void(Wire&)>& add, unsigned qtype = 1) {
  Wire w;
  // The counts go out as given and are not compared with what add writes, so a case can claim two
  // records and send one. 0x8180 is a response with recursion desired and available and rcode 0.
  w.u16(0x1234).u16(0x8180).u16(1).u16(an).u16(ns).u16(ar);
  w.name("q.example.test").u16(qtype).u16(1);
  add(w);
  return w;
}

// A record owned by the question name; rdata writes the data and RDLENGTH
// counts it unless given.
void rr(Wire& w, unsigned type, uint32_t ttl, const std::function<void(Wire&)>& rdata, int rdlength = -1) {
  w.pointer(kQuestionAt).u16(type).u16(1).u32(ttl);
  const size_t at = w.size();
  // Holds the place of RDLENGTH until rdata has run, since the length of the data is not known
  // before.
  w.u16(0);
  rdata(w);
  // The two bytes of RDLENGTH itself are not counted: after an A record the size is at + 6, so 4
  // is written. A given rdlength replaces the count, as in the case that claims 9 for 4 bytes.
  w.patch16(at, rdlength >= 0 ? static_cast<unsigned>(rdlength) : static_cast<unsigned>(w.size() - at - 2));
}

// nullopt means the parser refused the message, which stays distinct from an empty text. The limit
// of 4095 is far above the texts in the table, so nothing is cut here.
std::optional<std::string> textOf(const Wire& w) {
  const std::optional<Message> m = parseMessage(w.data(), w.size());
  if (!m) return std::nullopt;
  return responseText(*m, 4095);
}

TEST(DnsQuery, LabelsTypeAndClassOnTheWire) {
  std::vector<uint8_t> q;
  ASSERT_TRUE(buildQuery(0xbeef, "_sip._udp.a.b", kTypeSRV, q));
  const std::vector<uint8_t> expected = {0xbe, 0xef, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  // RD only, one question
                                         4, '_', 's', 'i', 'p', 4, '_', 'u', 'd', 'p', 1, 'a', 1, 'b', 0,
                                         0, 33, 0, 1};
  EXPECT_EQ(q, expected);
  // The final dot adds no empty label: 1 a 1 b 0 makes 5 bytes, plus 4 for type and class. q still
  // held the 31 bytes of the first query, so a size of 21 also shows that buildQuery replaces the
  // contents instead of appending.
  ASSERT_TRUE(buildQuery(1, "a.b.", kTypeA, q));
  EXPECT_EQ(q.size(), 12u + 5 + 4);

  // One more than a label may have: the length byte has six bits for the length, so 63 is the
  // largest, and 64 would set a bit of the label type.
  const std::string longLabel(64, 'x');
  std::string longName;
  for (int i = 0; i < 26; ++i) longName += "abcdefghi.";  // 260 characters
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                 longLabel + ".test", longName}) {
    EXPECT_FALSE(buildQuery(1, bad, kTypeA, q)) << bad;
  }
  // The longest label that is still accepted, the other side of the 64 refused above.
  EXPECT_TRUE(buildQuery(1, std::string(63, 'x') + ".test", kTypeA, q));
}

// One message and the text expected of it. an is the answer count claimed in the header and may
// differ from the number of records that the function writes.
struct TextCase {
  const char* what;
  unsigned qtype;
  std::function<void(Wire&)> records;
  unsigned an;
  const char* text;  // null: the message is refused whole
};

TEST(DnsMessage, RecordTextOfEveryType) {
  // A character string has the same layout as a label, one length byte and then the bytes, so
  // label() serves for both.
  const auto str = [](Wire& w, const std::string& s) { w.label(s); };
  const std::vector<TextCase> cases = {
      {"A", 1, [](Wire& w) { rr(w, 1, 300, [](Wire& d) { d.u32(0xc0a80a01); }); }, 1,
       "domain=q.example.test;RecordType=1;TimeToLive=300;a-record=192.168.10.1;"},
      {"NS, CNAME and PTR, the target compressed", 2,
       [](Wire& w) {
         // The question name starts with 1 'q' at offset 12, so offset 14 is where "example.test"
         // begins; ns1 in front of it gives ns1.example.test.
         rr(w, 2, 60, [](Wire& d) { d.label("ns1").pointer(kQuestionAt + 2); });
         rr(w, 5, 60, [](Wire& d) { d.name("alias.example.test"); });
         rr(w, 12, 60, [](Wire& d) { d.pointer(kQuestionAt); });
       },
       3,
       "domain=q.example.test;RecordType=2;TimeToLive=60;nameserver=ns1.example.test;"
       "RecordType=5;TimeToLive=60;cname=alias.example.test;RecordType=12;TimeToLive=60;ptr=q.example.test;"},
      {"SOA, then the next record still read", 6,
       [](Wire& w) {
         rr(w, 6, 3600, [](Wire& d) {
           // The serial is printed unsigned and the retry signed: 4000000000 stays as it is,
           // 0xffffffff becomes -1. The fifth number, 300, does not appear in the text but belongs
           // to the data that RDLENGTH counts.
           d.name("ns.example.test").name("admin.example.test").u32(4000000000U).u32(7200).u32(0xffffffffU).u32(1209600).u32(
               300);
         });
         rr(w, 1, 10, [](Wire& d) { d.u32(0x7f000001); });
       },
       2,
       "domain=q.example.test;RecordType=6;TimeToLive=3600;mname=ns.example.test;rname=admin.example.test;"
       "serial=4000000000;refresh=7200;retry=-1;expire=1209600;RecordType=1;TimeToLive=10;a-record=127.0.0.1;"},
      {"HINFO", 13, [&](Wire& w) { rr(w, 13, 5, [&](Wire& d) { str(d, "Intel x86"); str(d, "Linux"); }); }, 1,
       "domain=q.example.test;RecordType=13;TimeToLive=5;cpu=Intel x86;os=Linux;"},
      {"MX", 15, [](Wire& w) { rr(w, 15, 5, [](Wire& d) { d.u16(10).name("mail.example.test"); }); }, 1,
       "domain=q.example.test;RecordType=15;TimeToLive=5;preference=10;mailexchanger=mail.example.test;"},
      {"SRV", 33, [](Wire& w) { rr(w, 33, 5, [](Wire& d) { d.u16(10).u16(60).u16(5060).name("t.a.b"); }); }, 1,
       "domain=q.example.test;RecordType=33;TimeToLive=5;srvhostname=t.a.b;priority=10;weight=60;port=5060;"},
      {"NAPTR, the backslash and ; of a regexp escaped", 35,
       [&](Wire& w) {
         rr(w, 35, 5, [&](Wire& d) {
           d.u16(100).u16(10);
           str(d, "u");
           str(d, "E2U+sip");
           // In the text a semicolon separates fields, so one inside a value becomes \059, its
           // decimal code, and a backslash is doubled. The two backslashes of this literal are one
           // on the wire and two in the text, written as four in the expected literal.
           str(d, "!^\\+49(.*)$!sip:\\1@x.test;user=phone!");
           // The root name, a single zero byte, gives the empty replacement.
           d.u8(0);
         });
       },
       1,
       "domain=q.example.test;RecordType=35;TimeToLive=5;order=100;priority=10;flags=u;service=E2U+sip;"
       "regexp=!^\\\\+49(.*)$!sip:\\\\1@x.test\\059user=phone!;replacement=;"},
      {"TXT and AAAA skipped by RDLENGTH, the next still read", 16,
       [&](Wire& w) {
         // Types without a text form still add their RecordType and TimeToLive; just the data is
         // missing.
         rr(w, 16, 5, [&](Wire& d) { str(d, "v=spf1 -all"); });
         rr(w, 28, 5, [](Wire& d) { d.u32(0).u32(0).u32(0).u32(1); });
         rr(w, 1, 5, [](Wire& d) { d.u32(0x0a000001); });
       },
       3,
       "domain=q.example.test;RecordType=16;TimeToLive=5;RecordType=28;TimeToLive=5;"
       "RecordType=1;TimeToLive=5;a-record=10.0.0.1;"},
      {"TTL with the top bit set counts as 0", 1, [](Wire& w) { rr(w, 1, 0x80000000U, [](Wire& d) { d.u32(1); }); }, 1,
       "domain=q.example.test;RecordType=1;TimeToLive=0;a-record=0.0.0.1;"},
      {"names with ; . and blanks inside a label", 12,
       [](Wire& w) { rr(w, 12, 5, [](Wire& d) { d.label("a;b.c d").label("test").u8(0); }); }, 1,
       "domain=q.example.test;RecordType=12;TimeToLive=5;ptr=a\\059b\\.c\\032d.test;"},
      // Lies about lengths.
      {"RDLENGTH past the end of the message", 1, [](Wire& w) { rr(w, 1, 5, [](Wire& d) { d.u32(1); }, 9); }, 1,
       nullptr},
      {"more records counted than sent", 1, [](Wire& w) { rr(w, 1, 5, [](Wire& d) { d.u32(1); }); }, 2, nullptr},
      {"a record header cut short", 1, [](Wire& w) { w.pointer(kQuestionAt).u16(1).u16(1); }, 1, nullptr},
      {"RDLENGTH shorter than the data: that record left out", 33,
       [](Wire& w) {
         // RDLENGTH is 6 here, so the target would have to start where the record already ends.
         rr(w, 33, 5, [](Wire& d) { d.u16(1).u16(2).u16(3); });  // no target
         rr(w, 1, 5, [](Wire& d) { d.u32(0x01020304); });
       },
       2, "domain=q.example.test;RecordType=1;TimeToLive=5;a-record=1.2.3.4;"},
      {"RDLENGTH longer than the data: left out", 15,
       [](Wire& w) {
         // The name ends one byte before RDLENGTH does. Data that does not fill its length exactly
         // drops the record, and the next one is found by RDLENGTH, not by where the name stopped.
         rr(w, 15, 5, [](Wire& d) { d.u16(1).name("mx.test").u8(0xaa); });
         rr(w, 1, 5, [](Wire& d) { d.u32(0x01020304); });
       },
       2, "domain=q.example.test;RecordType=1;TimeToLive=5;a-record=1.2.3.4;"},
      {"a name running past RDLENGTH: left out", 5,
       [](Wire& w) {
         // The pointer ending the name lies outside RDLENGTH and owns the
         // next record.
         rr(w, 5, 5, [](Wire& d) { d.label("ab"); });
         // RDLENGTH of the CNAME is 3, the label alone. A reader that went on past it would take
         // this pointer as the end of the name, get ab.q.example.test and then start the A record
         // two bytes late.
         w.pointer(kQuestionAt).u16(1).u16(1).u32(5).u16(4).u32(0x01020304);
       },
       2, "domain=q.example.test;RecordType=1;TimeToLive=5;a-record=1.2.3.4;"},
      {"a character string longer than RDLENGTH: left out", 13,
       [](Wire& w) {
         // The string claims 200 bytes where 3 are left in the record.
         rr(w, 13, 5, [](Wire& d) { d.u8(200).u8('x').u8(1).u8('y'); });
         rr(w, 1, 5, [](Wire& d) { d.u32(0x01020304); });
       },
       2, "domain=q.example.test;RecordType=1;TimeToLive=5;a-record=1.2.3.4;"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Wire w = response(c.an, 0, 0, c.records, c.qtype);
    const std::optional<std::string> text = textOf(w);
    if (c.text == nullptr) {
      // The streamed text is evaluated just when the check fails, that is, when there is a text to
      // show, so a refused message never dereferences the empty optional.
      EXPECT_FALSE(text.has_value()) << *text;
    } else {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(*text, c.text);
    }
  }
}

// A record of a type the reader does not know is skipped by its length,
// and the trace says which type it was.
TEST(DnsMessage, UnsupportedTypesAreTracedAndSkipped) {
  testing::TraceCapture traces;
  const Wire w = response(3, 0, 0, [](Wire& a) {
    rr(a, 16, 5, [](Wire& d) { d.u8(3).u8('a').u8('b').u8('c'); });
    rr(a, 28, 5, [](Wire& d) { d.u32(0).u32(0).u32(0).u32(1); });
    rr(a, 1, 5, [](Wire& d) { d.u32(0x0a000001); });
  });
  const std::optional<Message> m = parseMessage(w.data(), w.size());
  ASSERT_TRUE(m.has_value());
  // Skipped records keep their place in the list, so the A record is the third and not the first.
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_TRUE(m->records[2].known);
  // A known type is not traced.
  EXPECT_EQ(traces.texts(), (std::vector<std::string>{"| Unsupported RData type '16' - skipping datablock", "+-",
                                                     "| Unsupported RData type '28' - skipping datablock", "+-"}));
}

TEST(DnsMessage, SectionsAndHeaderAreRead) {
  const Wire w = response(1, 1, 1, [](Wire& w) {
    rr(w, 1, 5, [](Wire& d) { d.u32(1); });
    rr(w, 2, 5, [](Wire& d) { d.name("ns.test"); });
    rr(w, 1, 5, [](Wire& d) { d.u32(2); });
  });
  const std::optional<Message> m = parseMessage(w.data(), w.size());
  ASSERT_TRUE(m);
  // The flags come from 0x8180: the top bit marks a response, 0x80 is recursion available, 0x0200
  // for truncation is clear, and the low four bits are the rcode.
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_TRUE(m->isResponse());
  EXPECT_TRUE(m->recursionAvailable());
  EXPECT_FALSE(m->truncated());
  EXPECT_EQ(m->rcode(), 0);
  EXPECT_EQ(m->question, "q.example.test");
  ASSERT_EQ(m->records.size(), 3u);
  EXPECT_EQ(m->records[0].section, Section::Answer);
  EXPECT_EQ(m->records[1].section, Section::Authority);
  EXPECT_EQ(m->records[2].section, Section::Additional);
  EXPECT_EQ(m->records[1].fields[0].text, "ns.test");
  EXPECT_EQ(m->records[2].owner, "q.example.test");

  Wire nx;
  // A bare header of 12 bytes: 0x8183 carries rcode 3 and the question count is 0, which is
  // accepted and leaves the question empty.
  nx.u16(1).u16(0x8183).u16(0).u16(0).u16(0).u16(0);
  const std::optional<Message> error = parseMessage(nx.data(), nx.size());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rcode(), 3);
  EXPECT_EQ(error->question, "");
  // The buffer stays whole and just the length passed in shrinks, from 0 to 11 bytes.
  for (size_t cut = 0; cut < dns::kHeaderSize; ++cut) EXPECT_FALSE(parseMessage(nx.data(), cut)) << cut;
}

// One name to read behind a fixed start of 18 bytes. end is an offset in the whole message and
// lies behind the first pointer followed, not where that pointer leads: a label "b" (2 bytes) and
// a pointer (2 bytes) end at 22.
struct NameCase {
  const char* what;
  std::function<void(Wire&)> write;  // the name, written at offset 18
  const char* name;                  // null: refused
  size_t end;                        // where reading goes on (0: not checked)
};

TEST(DnsMessage, CompressedNamesAreBounded) {
  // Offset 0: "example.test", at 14 "a" and a pointer to 0; the name read
  // starts at 18.
  const std::vector<NameCase> cases = {
      {"plain", [](Wire& w) { w.name("x.y"); }, "x.y", 18 + 5},
      {"root", [](Wire& w) { w.u8(0); }, "", 19},
      {"pointer to the start", [](Wire& w) { w.pointer(0); }, "example.test", 20},
      {"label then a pointer to a pointer", [](Wire& w) { w.label("b").pointer(14); }, "b.a.example.test", 22},
      {"pointer to itself", [](Wire& w) { w.pointer(18); }, nullptr, 0},
      {"forward pointer", [](Wire& w) { w.pointer(20).name("x"); }, nullptr, 0},
      {"pointer back into labels that lead to it again",
       [](Wire& w) { w.label("c").pointer(18); }, nullptr, 0},
      {"pointer past the end", [](Wire& w) { w.pointer(0x3fff); }, nullptr, 0},
      {"pointer cut in half", [](Wire& w) { w.u8(0xc0); }, nullptr, 0},
      {"reserved label type 0x40", [](Wire& w) { w.u8(0x41).u8('x').u8(0); }, nullptr, 0},
      {"reserved label type 0x80", [](Wire& w) { w.u8(0x81).u8('x').u8(0); }, nullptr, 0},
      {"label past the end", [](Wire& w) { w.u8(10).u8('x'); }, nullptr, 0},
      {"no final zero", [](Wire& w) { w.label("x"); }, nullptr, 0},
      {"name over 255 bytes",
       [](Wire& w) {
         // Four labels of 1 + 63 bytes and the root make 257 bytes, although no single label is
         // too long.
         for (int i = 0; i < 4; ++i) w.label(std::string(63, 'a' + i));
         w.u8(0);
       },
       nullptr, 0},
      {"name over 255 bytes through a pointer",
       [](Wire& w) {
         // The four labels take 4 * 61 = 244 bytes and would fit alone; the 14 bytes behind the
         // pointer bring the name to 258. The limit therefore holds for the expanded name.
         for (int i = 0; i < 4; ++i) w.label(std::string(60, 'a' + i));
         w.pointer(0);
       },
       nullptr, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w;
    w.name("example.test").label("a").pointer(0);
    // The offsets in the table rest on this: 8 + 5 + 1 bytes for "example.test", 2 for "a" and 2
    // for the pointer.
    ASSERT_EQ(w.size(), 18u);
    c.write(w);
    size_t pos = 18;
    // A refused name must leave the caller's string alone, so it starts with a value that no case
    // produces.
    std::string name = "untouched";
    const bool ok = readName(w.data(), w.size(), pos, name);
    if (c.name == nullptr) {
      EXPECT_FALSE(ok) << name;
      EXPECT_EQ(name, "untouched");
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(pos, c.end);
    }
  }
}

TEST(DnsMessage, TextKeepsWholeRecordsWithinItsLimit) {
  const Wire w = response(3, 0, 0, [](Wire& w) {
    for (uint32_t i = 0; i < 3; ++i) rr(w, 1, 5, [i](Wire& d) { d.u32(i); });
  });
  const std::optional<Message> m = parseMessage(w.data(), w.size());
  ASSERT_TRUE(m);
  const std::string full = responseText(*m, 4095);
  const std::string one = "RecordType=1;TimeToLive=5;a-record=0.0.0.0;";
  const std::string head = "domain=q.example.test;";
  ASSERT_EQ(full.size(), head.size() + 3 * one.size());
  EXPECT_EQ(responseText(*m, full.size()), full);
  // One character short drops the third record whole instead of cutting it. The limit counts
  // characters without a terminator, since full.size() above is enough for the full text.
  EXPECT_EQ(responseText(*m, full.size() - 1), head + one + "RecordType=1;TimeToLive=5;a-record=0.0.0.1;");
  EXPECT_EQ(responseText(*m, head.size() + one.size()), head + one);
  EXPECT_EQ(responseText(*m, head.size()), head);
  // The domain part obeys the same rule: it does not fit in 5 characters, so nothing is written.
  EXPECT_EQ(responseText(*m, 5), "");
}

}  // namespace
}  // namespace halvek::dns
