// The short-message manager: address templates, reply documents, and its
// requests against a local HTTP server that records every request line.
#include "quorix/engine/sms_manager.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTcpServer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/sms_service.h"
#include "quorix/foundation/code_page.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::engine {
namespace {

using test::ClosedPortUrl;
using test::EnsureCoreApplication;
using test::LogCapture;
using test::PumpUntil;
using test::SmsService;

// ------------------------------------------------------------- pure parts

TEST(SmsPlaceholders, ReplacedEverywhereWhateverTheCaseInOnePass) {
  // Two of the values look like placeholders themselves, one in plain signs and one with its signs
  // already escaped, so a second pass over the result would show up in the cases below.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"lcid", "1031"}, {"username", "alice"}, {"sms_msg", "%25%25lcid%25%25"}, {"b_number", "%%lcid%%"}};
  // In "%%%lcid%%" the first sign is left over: the placeholder begins at the second one, which
  // gives "%1031". A pair of signs with no name between them stays as it is.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"u=%%username%%", "u=alice"},
      {"u=%%USERNAME%%&again=%%UserName%%", "u=alice&again=alice"},
      {"%%lcid%%%%lcid%%", "10311031"},
      // A value is never read again as a placeholder.
      {"to=%%b_number%%", "to=%%lcid%%"},
      {"m=%%sms_msg%%", "m=%25%25lcid%25%25"},
      // Placeholders of other requests, and stray signs, stay.
      {"id=%%sms_id%%&%%%lcid%%", "id=%%sms_id%%&%1031"},
      {"%%", "%%"},
      {"", ""},
  };
  // The template is printed with a failure, since the cases have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(ReplaceSmsPlaceholders(c.text, pairs), c.want) << c.text;
}

// One document object serves every parse in this test, so each call must replace what the previous
// one left behind.
TEST(SmsDocuments, EmptyDocumentItemsErrorsAndDamage) {
  // Pins the constant's length, so a change to the built-in empty document is noticed here even if
  // it still parses.
  EXPECT_EQ(std::string(kEmptySmsDocument).size(), 47u);
  TSmsDocument doc;
  ASSERT_TRUE(ParseSmsDocument(QByteArray(kEmptySmsDocument), doc));
  EXPECT_EQ(doc.root, "items");
  EXPECT_TRUE(doc.items.empty());

  // The items are built to differ: a date with a decimal comma, flags in three spellings, escaped
  // markup, an id that is no number, and a sibling element that has an id but is not an item.
  const QByteArray inbox =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<items folder=\"Inbox\">"
      "<item id=\"7\" date=\"45291,25\" read=\"true\" answered=\"0\" archived=\"-1\" sender=\"0301234\">"
      "Gr\xC3\xBC\xC3\x9F &lt;b&gt;bold&lt;/b&gt;</item>"
      "<other id=\"8\"/><item id=\"x\" date=\"2024-01-02T10:00:00\"><i>in</i> part</item></items>";
  ASSERT_TRUE(ParseSmsDocument(inbox, doc));
  EXPECT_EQ(doc.RootAttribute("folder"), "Inbox");
  ASSERT_EQ(doc.items.size(), 2u);
  // The lookup goes by the numeric id attribute, not by the position in the list.
  const TSmsItem* seven = doc.FindItem(7);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->text, QString::fromUtf8("Grüß <b>bold</b>"));
  // "true" and "-1" both count as set, "0" and a missing attribute as not set.
  EXPECT_TRUE(seven->BoolAttribute("read"));
  EXPECT_FALSE(seven->BoolAttribute("answered"));
  EXPECT_TRUE(seven->BoolAttribute("archived"));
  EXPECT_FALSE(seven->BoolAttribute("missing"));
  // The comma is read as a decimal point: 45291,25 is day 45291 plus a quarter of a day, six
  // o'clock in the morning.
  EXPECT_DOUBLE_EQ(seven->DateAttribute("date", 0), 45291.25);
  EXPECT_EQ(seven->Attribute("sender"), "0301234");
  EXPECT_EQ(doc.FindItem(8), nullptr);  // not an item
  // An attribute that is there but holds no number yields the caller's default, just as a missing
  // one would.
  EXPECT_EQ(doc.items[1].IntAttribute("id", -1), -1);
  // Text inside child elements is joined with the item's own: "in" from the inner element, then "
  // part".
  EXPECT_EQ(doc.items[1].text, "in part");
  // 2024-01-02 is day 45293 of the store's calendar.
  EXPECT_DOUBLE_EQ(doc.items[1].DateAttribute("date", 0), 45293 + 10.0 / 24);
  // The default comes back unchanged, even a negative one, so a caller can pick a value that no
  // real date has.
  EXPECT_EQ(doc.items[1].DateAttribute("none", -5), -5);

  // An error reply is well-formed XML and therefore parses. Telling it from a folder is left to
  // whoever looks at the root name, which keeps the case it came in.
  ASSERT_TRUE(ParseSmsDocument("<ERROR Message=\"Wrong user\"/>", doc));
  EXPECT_EQ(doc.root, "ERROR");
  EXPECT_EQ(doc.RootAttribute("Message"), "Wrong user");

  std::string why;
  // The bad inputs are no bytes at all, plain text, a wrong closing tag, a declaration without a
  // root, and two roots.
  for (const char* bad : {"", "not xml", "<items><item></items>", "<?xml version=\"1.0\"?>", "<a/><b/>"}) {
    EXPECT_FALSE(ParseSmsDocument(QByteArray(bad), doc, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
    // The document still holds the ERROR root when the loop starts, and some inputs fail only
    // after a root was read. Neither may remain, or a caller could take half a reply for a whole
    // one.
    EXPECT_TRUE(doc.root.isEmpty() && doc.items.empty()) << bad;
  }
  // An entity bomb is refused, not expanded.
  const QByteArray bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE items [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
      "<items><item id=\"1\">&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;</item></items>";
  // Each entity repeats the one before it many times, so the size multiplies with every level and
  // a few hundred bytes of input would swell to many megabytes of text.
  EXPECT_FALSE(ParseSmsDocument(bomb, doc));
}

// Replies built to make the parser hold far more than their bytes are
// refused with their reason before they grow: deep nesting (inside an item
// it used to overflow the stack), an element with thousands of attributes
// (the reader's duplicate check costs their square) and items heavy with
// attributes. A document at the limits still reads, and "=" in comments,
// CDATA or values counts for nothing.
TEST(SmsDocuments, HostileShapesAreRefusedBeforeTheyGrow) {
  const auto repeat = [](const QByteArray& piece, qsizetype times) {
    QByteArray out;
    out.reserve(piece.size() * times);
    for (qsizetype i = 0; i < times; ++i) out += piece;
    return out;
  };
  // "<a>" is three bytes, so a third of 2 MiB gives 699050 open elements in just under 2 MiB.
  const qsizetype deep = 2 * 1024 * 1024 / 3;
  // Each item stays at the 32 attributes one element may have, so only the total can refuse this
  // reply: 19000 items make 608000 attributes out of 221 bytes per item, about 4.2 MB.
  QByteArray heavy = "<items>";
  for (int item = 0; item < 19000; ++item) {
    heavy += "<item";
    for (int a = 0; a < 32; ++a) heavy += " a" + QByteArray::number(a) + "=\"\"";
    heavy += "/>";
  }
  heavy += "</items>";
  // The attribute names all differ, so the refusal cannot come from a duplicate name; it has to be
  // the count.
  QByteArray manyAttributes = "<items><item";
  for (int a = 0; a < 100000; ++a) manyAttributes += " a" + QByteArray::number(a) + "=\"\"";
  manyAttributes += "/></items>";
  const std::pair<QByteArray, const char*> cases[] = {
      {"<items><item id=\"1\">" + repeat("<a>", deep), "elements nested deeper than 16"},
      {"<items>" + repeat("<a>", deep), "elements nested deeper than 16"},
      {manyAttributes, "an element with more than 32 attributes"},
      {heavy, "reply holds more than the phone keeps"},
  };
  for (const auto& [bytes, reason] : cases) {
    // Every case must fit the byte limit, otherwise the plain size check could refuse it and the
    // shape check would go untested.
    ASSERT_LE(bytes.size(), kMaxSmsReplyBytes);
    TSmsDocument doc;
    std::string why;
    EXPECT_FALSE(ParseSmsDocument(bytes, doc, &why)) << reason;
    // The exact reason matters: truncated input such as the nested cases would fail as broken XML
    // anyway, only much later.
    EXPECT_EQ(why, reason);
    EXPECT_TRUE(doc.items.empty());
  }

  // This document sits exactly on both limits. The attributes are id, note and a0 to a29, 32 in
  // all; the depth is items, item and 14 nested b elements, 16 in all.
  QByteArray edge = "<items><!-- " + repeat("a=b ", 200) + " --><item id=\"1\" note=\"" + repeat("=", 500) + "\"";
  for (int a = 0; a < 30; ++a) edge += " a" + QByteArray::number(a) + "='x'";
  edge +=
      "><![CDATA[" + repeat("x=", 300) + "]]>" + repeat("<b>", 14) + "deep" + repeat("</b>", 14) + "</item></items>";
  TSmsDocument doc;
  std::string why;
  ASSERT_TRUE(ParseSmsDocument(edge, doc, &why)) << why;
  ASSERT_EQ(doc.items.size(), 1u);
  // All 32 are kept, so the limit refuses only what lies beyond it and cuts nothing off.
  EXPECT_EQ(doc.items[0].attributes.size(), 32u);
  // CDATA and the text of the innermost element end up in one string, and the comment adds nothing
  // to it.
  EXPECT_EQ(doc.items[0].text, QString(repeat("x=", 300)) + "deep");
  // One more level, one more attribute: refused.
  QByteArray deeper = edge;
  // Only the innermost element matches this pattern, so exactly one level is added and the depth
  // becomes 17.
  deeper.replace("<b>deep</b>", "<b><b>deep</b></b>");
  EXPECT_FALSE(ParseSmsDocument(deeper, doc, &why));
  QByteArray wider = edge;
  // The leading space and the quotes keep a10 and a20 from matching, so one attribute is added and
  // the item has 33.
  wider.replace(" a0='x'", " a0='x' extra='y'");
  EXPECT_FALSE(ParseSmsDocument(wider, doc, &why));
}

// The encoder always fills the output and reports by its result whether every character had a byte
// of its own. Callers must look at the result, because the bytes alone do not tell a real question
// mark from a replaced character.
TEST(SmsCodePage, Windows1252CarriesItsOwnCharactersOnly) {
  std::string bytes;
  EXPECT_TRUE(foundation::EncodeWindows1252(QString::fromUtf8("Hallo Welt ä§€"), bytes));
  // The euro sign is U+20AC in Unicode but byte 0x80 here, so copying the low byte of the code
  // point would be wrong.
  EXPECT_EQ(bytes, "Hallo Welt \xE4\xA7\x80");
  EXPECT_FALSE(foundation::EncodeWindows1252(QString::fromUtf8("a\u0420b\U0001F600"), bytes));
  // The emoji takes two UTF-16 units in the QString yet gives a single "?", so the encoder goes by
  // characters and not by units.
  EXPECT_EQ(bytes, "a?b?");
  EXPECT_FALSE(foundation::Windows1252Byte(0x81).has_value());  // a C1 control
  // The trade mark sign, another character whose byte has nothing to do with its code point.
  EXPECT_EQ(foundation::Windows1252Byte(0x2122).value_or(0), 0x99);
}

TEST(SmsUrls, LoadedFromTheStoreKeepingTheCurrentKey) {
  EnsureCoreApplication();
  foundation::TMyRegistry store;
  ASSERT_TRUE(store.OpenKey("\\SMS\\", true));
  // Address lists are stored as binary values holding one address per line.
  auto write = [&](const char* name, const std::string& text) {
    foundation::TMemoryStream s(text);
    store.WriteBinaryData(name, s);
  };
  // Blank lines and the spaces around an address have to go, which leaves two entries out of this
  // text.
  write("URLsFetchInbox", "http://a/in?u=%%username%%\r\n\r\n  http://b/in  \r\n");
  write("URLsSendSMS", "http://a/send");
  write("URLsFetchCountryList", "http://a/c");
  // Moves the store away from the SMS key, so that the loader has to open that key itself and then
  // return to this one.
  ASSERT_TRUE(store.OpenKey("\\GUI\\", true));
  TsmsManager m;
  // The store has no value for this list. Loading must empty it rather than keep what the manager
  // had before.
  m.URLsDeleteSMS = {"stale"};
  LoadSmsUrls(store, m);
  EXPECT_EQ(store.GetCurrentPath(), "\\GUI");
  EXPECT_EQ(m.URLsFetchInbox, (std::vector<std::string>{"http://a/in?u=%%username%%", "http://b/in"}));
  EXPECT_EQ(m.URLsSendSMS, (std::vector<std::string>{"http://a/send"}));
  EXPECT_EQ(m.URLsFetchCountryList, (std::vector<std::string>{"http://a/c"}));
  EXPECT_TRUE(m.URLsDeleteSMS.empty());
  EXPECT_TRUE(m.URLsAnswerSMS.empty());
}

// ------------------------------------------------------------- the service

// Log lines holding text.
int CountLines(const LogCapture& log, const std::string& text) {
  // Counts lines and not occurrences: a line that holds the text twice counts once.
  const std::vector<std::string> lines = log.Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The folder attribute tells the manager which box a reply belongs to, whatever request it
// answers. Sends and deletes in these tests are therefore answered with a whole folder document.
const char kInbox[] = R"(<?xml version="1.0" encoding="UTF-8"?><items folder="inbox">)"
                      R"(<item id="1" date="45000.5" read="0" sender="0301234">Hallo</item></items>)";
const char kOutbox[] = R"(<?xml version="1.0" encoding="UTF-8"?><items folder="outbox">)"
                       R"(<item id="2" date="45000.6" recipient="0307654">Tschuess</item></items>)";
const char kCountries[] = R"(<?xml version="1.0" encoding="UTF-8"?><items>)"
                          R"(<item country_id="49" name="Germany" dialcode="+49" default="1"/></items>)";

// Runs a real manager against the local service and records its callbacks. Events go into one list
// in the order they fired, so a test can check both their order and their number; error texts are
// kept apart.
class SmsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    ASSERT_TRUE(service.Running());
    service.Reply("inbox", kInbox);
    service.Reply("outbox", kOutbox);
    service.Reply("countries", kCountries);
    MakeManager(30000);
  }
  // Replaces the manager, so address lists set earlier are gone and a test that wants another
  // timeout has to call this before it sets them.
  void MakeManager(int timeoutMs) {
    manager = std::make_unique<TsmsManager>("Quorix Test", timeoutMs);
    manager->OnCountryListChanged = [this](TsmsManager&) { events.push_back("countries"); };
    manager->OnInboxChanged = [this](TsmsManager&) { events.push_back("inbox"); };
    manager->OnOutboxChanged = [this](TsmsManager&) { events.push_back("outbox"); };
    manager->OnServiceError = [this](TsmsManager&, const QString& text) { errors.push_back(text.toStdString()); };
  }
  // Keeps the event loop turning until no worker is left. It gives up after 30 seconds and returns
  // false, which is why the tests assert on it.
  bool Idle() {
    return PumpUntil([&] { return manager->RunningWorkers() == 0; }, std::chrono::milliseconds(30000));
  }

  SmsService service;
  std::unique_ptr<TsmsManager> manager;
  std::vector<std::string> events, errors;
};

TEST_F(SmsManagerTest, EveryValueGoesOutUrlEncodedAndFetchAllKeepsItsOrder) {
  // The upper-case name checks that the manager's own requests, too, ignore the case of a
  // placeholder.
  const std::string query = "u=%%USERNAME%%&l=%%lcid%%";
  manager->URLsFetchCountryList = {service.Url("/r/countries?" + query)};
  manager->URLsFetchOutbox = {service.Url("/r/outbox?" + query)};
  manager->URLsFetchInbox = {service.Url("/r/inbox?" + query)};
  // The send is answered with the outbox document, the same one the fetch brings, so it changes
  // nothing and fires no further event.
  manager->URLsSendSMS = {service.Url("/r/outbox?" + query + "&c=%%country_id%%&to=%%b_number%%&m=%%sms_msg%%")};
  manager->URLsDeleteSMS = {service.Url("/r/outbox?" + query + "&id=%%sms_id%%&a=%%folder_action%%")};
  manager->URLsSetReadSMS = {service.Url("/r/inbox?" + query + "&id=%%sms_id%%&a=%%folder_action%%")};
  manager->URLsAnswerSMS = {service.Url("/r/inbox?" + query + "&id=%%sms_id%%&m=%%sms_msg%%")};

  LogCapture log;
  ASSERT_EQ(manager->GetLCID(), 0);
  // Setting a name while the LCID is still 0 also settles it at 1031, early enough for the three
  // fetches to carry it.
  manager->SetUserName("alice");
  ASSERT_TRUE(Idle());
  // A finished worker does not mean its request line has been read yet: the lines come through the
  // server's standard output, apart from the replies.
  ASSERT_TRUE(service.WaitForRequests(3));
  const std::string u = "u=alice&l=1031";
  // Each fetch opens a connection of its own: which one the server accepts
  // first is up to the machine, not the manager.
  std::vector<std::string> fetched = service.Requests();
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"/r/countries?" + u, "/r/inbox?" + u, "/r/outbox?" + u}));
  EXPECT_EQ(manager->GetLCID(), 1031);
  // The wipe first, then the three documents as they came.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"countries", "outbox", "inbox"}));
  // Three events from the wipe and three from the replies.
  EXPECT_EQ(events.size(), 6u);
  EXPECT_TRUE(manager->HasCountryList());
  ASSERT_NE(manager->GetInboxXml()->FindItem(1), nullptr);

  // The umlaut goes out as %E4, its single Windows-1252 byte, and not as the two bytes UTF-8 would
  // need.
  manager->SendSMS(49, "0301234", QString::fromUtf8("Hallo Welt ä"));
  // Unescaped, "&", "=" and "#" would split the value, add a parameter or cut the address short.
  // The number and the text are both tried.
  manager->SendSMS(49, "030 12&x=1#34", "a&b=c#d");
  manager->DeleteSMS(2, "get_outbox_items&x");
  manager->SetReadSMS(1, "get inbox#items");
  manager->AnswerSMS(1, "Ja");
  ASSERT_TRUE(Idle());
  // Three fetches, five requests from the calls above, and the outbox fetch that follows the
  // answer.
  ASSERT_TRUE(service.WaitForRequests(9));
  const std::vector<std::string> want = {
      "/r/countries?" + u,
      "/r/outbox?" + u,
      "/r/inbox?" + u,
      "/r/outbox?" + u + "&c=49&to=0301234&m=Hallo%20Welt%20%E4",
      "/r/outbox?" + u + "&c=49&to=030%2012%26x%3D1%2334&m=a%26b%3Dc%23d",
      "/r/outbox?" + u + "&id=2&a=get_outbox_items%26x",
      "/r/inbox?" + u + "&id=1&a=get%20inbox%23items",
      "/r/inbox?" + u + "&id=1&m=Ja",
      // An answer is followed by the outbox.
      "/r/outbox?" + u,
  };
  std::vector<std::string> got = service.Requests();
  ASSERT_EQ(got.size(), want.size());
  // The later requests ran side by side, so only their set is fixed, and
  // that the outbox came again after the answer.
  const auto answer = std::find(got.begin(), got.end(), want[7]);
  ASSERT_NE(answer, got.end());
  // The same outbox address was already requested at the start, so the search begins at the
  // answer; from the beginning it would find the first fetch and prove nothing.
  EXPECT_NE(std::find(answer, got.end(), want[8]), got.end());
  std::sort(got.begin(), got.end());
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  // Both lists are sorted and not reduced to sets, so a request sent twice or left out still
  // shows.
  EXPECT_EQ(got, sorted);
  EXPECT_TRUE(errors.empty());

  // Message texts and reply documents stay out of the log unless debug
  // output is on.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("Hallo"), std::string::npos) << line;
    EXPECT_EQ(line.find("alice"), std::string::npos) << line;
    EXPECT_EQ(line.find("<items"), std::string::npos) << line;
  }
  // Shows that the capture was really listening. Without this the checks above would also pass on
  // an empty log.
  EXPECT_EQ(CountLines(log, "SM - ProcessWorker [wmSendSMS]"), 2);
}

TEST_F(SmsManagerTest, UnchangedRepliesFireNothingAndErrorsLeaveTheFolders) {
  manager->URLsFetchInbox = {service.Url("/r/inbox")};
  manager->URLsFetchOutbox = {service.Url("/r/outbox")};
  // The manager starts with empty folders, so the first replies count as a change in both; the
  // second refresh brings the same documents and fires nothing.
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  // The two folders answer side by side: count, not order.
  auto fired = [&](const char* what) { return std::count(events.begin(), events.end(), what); };
  EXPECT_EQ(fired("outbox"), 1);
  EXPECT_EQ(fired("inbox"), 1);

  // Only the inbox changes, so its callback alone may fire again although both folders are
  // fetched.
  service.Reply("inbox", R"(<items folder="inbox"><item id="1" read="1">Hallo</item></items>)");
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(fired("outbox"), 1);
  EXPECT_EQ(fired("inbox"), 2);
  EXPECT_TRUE(manager->GetInboxXml()->FindItem(1)->BoolAttribute("read"));

  // An error document reaches the user; the folders stay as they were.
  const auto before = manager->GetInboxXml();
  service.Reply("inbox", R"(<Error Message="Unknown user &lt;b&gt;alice&lt;/b&gt;"/>)");
  // A reply whose folder names neither box is dropped.
  service.Reply("outbox", R"(<items folder="drafts"><item id="9"/></items>)");
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  // The message arrives with its entities resolved, as plain text that contains angle brackets.
  EXPECT_EQ(errors, (std::vector<std::string>{"Unknown user <b>alice</b>"}));
  // The reader still gets the very document it held before, not an equal copy made from the error
  // reply.
  EXPECT_EQ(manager->GetInboxXml(), before);
  EXPECT_EQ(manager->GetOutboxXml()->FindItem(9), nullptr);
  // One outbox and two inbox events from the first half; neither the error nor the stray folder
  // added one.
  EXPECT_EQ(events.size(), 3u);
}

// A reply that does not parse is refused where the log shows it by
// default (a warning with the reason and the size), never with what it
// holds; the folder stays as it was.
TEST_F(SmsManagerTest, ARefusedReplyIsSaidAsAWarningWithoutItsContent) {
  manager->URLsFetchInbox = {service.Url("/r/inbox")};
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  const auto before = manager->GetInboxXml();
  ASSERT_NE(before->FindItem(1), nullptr);
  LogCapture log;
  // The closing items tag is missing, so the parser has already read the private text by the time
  // it fails.
  service.Reply("inbox", R"(<items folder="inbox"><item id="1">private words</item>)");
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  // The column is left open, since it depends on where the parser notices the missing end.
  EXPECT_EQ(CountLines(log, "WARNING SM - Reply refused [wmFetchInbox]: not XML at line 1, column "), 1);
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("private words"), std::string::npos) << line;
  EXPECT_EQ(manager->GetInboxXml(), before);
  // A broken fetch reply goes to the log only; the user is not bothered with it.
  EXPECT_TRUE(errors.empty());
}

TEST_F(SmsManagerTest, RefusedAddressesAreSkippedUntilOneAnswers) {
  LogCapture log;
  // Closed ports and a scheme that is not HTTP are both passed over, and the list is followed in
  // order to its fourth entry.
  manager->URLsFetchInbox = {ClosedPortUrl("/r/inbox"), "ftp://127.0.0.1/x", ClosedPortUrl("/r/inbox"),
                             service.Url("/r/inbox?third")};
  // A send may move on as well here, because a refused connection proves that the message never
  // went out.
  manager->URLsSendSMS = {ClosedPortUrl("/send"), service.Url("/r/outbox?send")};
  manager->RefreshFolders();
  manager->SendSMS(1, "12345", "x");
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(service.WaitForRequests(2));
  std::vector<std::string> got = service.Requests();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/r/inbox?third", "/r/outbox?send"}));
  std::sort(events.begin(), events.end());
  // No outbox address is set for fetching, so the outbox event can only come from the reply to the
  // send.
  EXPECT_EQ(events, (std::vector<std::string>{"inbox", "outbox"}));
  EXPECT_TRUE(errors.empty());
  // The worker is logged once for the whole list, not once per address tried.
  EXPECT_EQ(CountLines(log, "ProcessWorker [wmFetchInbox]"), 1);
}

TEST_F(SmsManagerTest, SendsAreNeverRepeatedOnceARequestWentOut) {
  // Taken and never answered: the second address must not get the message.
  MakeManager(1500);
  // The service holds this request for two minutes while the manager waits only 1.5 seconds, so
  // the timeout is what ends it.
  manager->URLsSendSMS = {service.Url("/hang?m=%%sms_msg%%"), service.Url("/r/outbox?second")};
  manager->SendSMS(1, "12345", "once");
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }, std::chrono::milliseconds(30000)));
  EXPECT_EQ(errors, (std::vector<std::string>{TsmsManager::NoAnswerText().toStdString()}));
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(service.WaitForRequests(1));
  // The service may have acted on the first request although no answer came. Trying the second
  // address could deliver the message twice.
  EXPECT_EQ(service.Requests(), (std::vector<std::string>{"/hang?m=once"}));

  // An answer too large is no answer either.
  errors.clear();
  // The service answers with 9 MiB, and the request has reached it all the same, so the rule for
  // sends holds for answers too.
  manager->URLsAnswerSMS = {service.Url("/big"), service.Url("/r/inbox?second")};
  manager->AnswerSMS(1, "big");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(errors, (std::vector<std::string>{TsmsManager::NoAnswerText().toStdString()}));
  // An HTTP error went out as well.
  errors.clear();
  // No such file exists, so the service replies with 404.
  manager->URLsSendSMS = {service.Url("/r/nothing"), service.Url("/r/outbox?second")};
  manager->SendSMS(1, "12345", "x");
  ASSERT_TRUE(Idle());
  EXPECT_EQ(errors.size(), 1u);
  // Looks through the requests of all three parts: no second address was ever asked.
  for (const std::string& r : service.Requests()) EXPECT_EQ(r.find("second"), std::string::npos) << r;
}

TEST_F(SmsManagerTest, AllAddressesDownReachTheUserForMessagesOnly) {
  manager->URLsSendSMS = {ClosedPortUrl("/a"), ClosedPortUrl("/b")};
  // A list without any address is reported to the user just like one whose addresses are all down.
  manager->URLsAnswerSMS = {};
  manager->URLsFetchInbox = {ClosedPortUrl("/c")};
  manager->SendSMS(1, "12345", "x");
  manager->AnswerSMS(1, "y");
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  // One text for the send and one for the answer. The failed fetch adds none, since the user did
  // not ask for it by writing something.
  EXPECT_EQ(errors, (std::vector<std::string>(2, TsmsManager::UnreachableText().toStdString())));
  EXPECT_TRUE(events.empty());
  // A text the code page cannot carry is refused before anything goes out.
  EXPECT_FALSE(manager->SendSMS(1, "12345", QString::fromUtf8("Привет")));
  // The euro sign has a byte in the code page and the emoji has none; one such character is enough
  // to refuse the whole text.
  EXPECT_FALSE(manager->AnswerSMS(1, QString::fromUtf8("@ok \u20AC\U0001F600")));
  // No waiting is needed: a refused text does not start a worker.
  EXPECT_EQ(manager->RunningWorkers(), 0u);
}

TEST_F(SmsManagerTest, AReplyOfAnEarlierRequestNeverOverwritesALaterOne) {
  // The folders as they stood before a delete, held at the service until
  // the delete's reply is in.
  service.Reply("inbox_before", R"(<items folder="inbox"><item id="1">a</item><item id="2">b</item></items>)");
  service.Reply("inbox_after", R"(<items folder="inbox"><item id="1">a</item></items>)");
  // Addresses under /r/held/ are recorded on arrival but answered only after Release, which lets
  // the test decide the order of the replies.
  manager->URLsFetchInbox = {service.Url("/r/held/inbox_before")};
  manager->URLsFetchOutbox = {service.Url("/r/held/outbox")};
  manager->URLsDeleteSMS = {service.Url("/r/inbox_after?id=%%sms_id%%")};
  LogCapture log;
  manager->RefreshFolders();
  // Both fetches must have reached the service before the delete starts, so that they are
  // certainly the older requests.
  ASSERT_TRUE(service.WaitForRequests(2));
  manager->DeleteSMS(2, "get_inbox_items");
  // Compares the ids in document order and in full, so an extra item fails the check as well as a
  // missing one.
  auto shows = [&](const std::vector<int>& want) {
    std::vector<int> ids;
    for (const TSmsItem& item : manager->GetInboxXml()->items) ids.push_back(item.IntAttribute("id", -1));
    return ids == want;
  };
  // Waits for the delete's reply alone. Idle would not do here, because the two held fetches are
  // still running.
  ASSERT_TRUE(PumpUntil([&] { return shows({1}); }, std::chrono::milliseconds(30000)));

  service.Release("inbox_before");
  service.Release("outbox");
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(shows({1}));
  // The late inbox reply still lists item 2. Applying it would bring the deleted message back.
  EXPECT_EQ(CountLines(log, "Older reply dropped [wmFetchInbox]"), 1);
  // The other folder had no later reply: its fetch counts.
  ASSERT_NE(manager->GetOutboxXml()->FindItem(2), nullptr);
  auto fired = [&](const char* what) { return std::count(events.begin(), events.end(), what); };
  EXPECT_EQ(fired("inbox"), 1);
  EXPECT_EQ(fired("outbox"), 1);

  // A request started afterwards is applied whatever it says.
  manager->URLsFetchInbox = {service.Url("/r/inbox_before")};
  // The outbox stays released once its gate file is written, so this second fetch of it is
  // answered without a further Release.
  manager->RefreshFolders();
  ASSERT_TRUE(Idle());
  // Item 2 returns, which shows that replies are ranked by when their request started and not by
  // what they contain.
  EXPECT_TRUE(shows({1, 2}));
  EXPECT_EQ(fired("inbox"), 2);
}

TEST_F(SmsManagerTest, UserNameWipesRefetchesAndDropsRepliesForTheOldName) {
  manager->URLsFetchCountryList = {service.Url("/r/countries?u=%%username%%&l=%%lcid%%")};
  manager->URLsFetchInbox = {service.Url("/r/slow/inbox?u=%%username%%")};
  manager->URLsFetchOutbox = {service.Url("/r/outbox?u=%%username%%")};
  // Without a user name only the country list is fetched; neither folder address is asked.
  manager->SetLCID(1033);
  ASSERT_TRUE(Idle());
  EXPECT_EQ(events, (std::vector<std::string>{"countries"}));
  // Setting the same LCID again sends nothing, as the single request below confirms.
  manager->SetLCID(1033);
  ASSERT_TRUE(Idle());
  ASSERT_TRUE(service.WaitForRequests(1));
  EXPECT_EQ(service.Requests(), (std::vector<std::string>{"/r/countries?u=&l=1033"}));

  events.clear();
  manager->SetUserName("bob smith");
  // The events are checked without running the event loop in between, so the wipe has to call back
  // from inside SetUserName, before any reply can arrive.
  EXPECT_EQ(events, (std::vector<std::string>{"countries", "outbox", "inbox"}));
  EXPECT_FALSE(manager->HasCountryList());  // wiped at once
  // One request from the LCID and three for the new name. The slow inbox is now on its way and
  // answers about two seconds later.
  ASSERT_TRUE(service.WaitForRequests(4));
  // Gone before the slow inbox arrives: its reply is not shown.
  events.clear();
  manager->SetUserName("");
  EXPECT_EQ(events, (std::vector<std::string>{"countries", "outbox", "inbox"}));
  ASSERT_TRUE(Idle());
  // Only the three wipe events remain, so no reply for the old name was applied after the name was
  // cleared.
  EXPECT_EQ(events.size(), 3u);
  EXPECT_TRUE(manager->GetInboxXml()->items.empty());
  EXPECT_EQ(manager->GetUserName(), "");
  std::vector<std::string> got = service.Requests();
  // An empty name wipes but fetches nothing, so the count stays at four.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_NE(std::find(got.begin(), got.end(), "/r/slow/inbox?u=bob%20smith"), got.end());
  // The same name again changes nothing.
  manager->SetUserName("");
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(manager->RunningWorkers(), 0u);
}

}  // namespace
}  // namespace quorix::engine
