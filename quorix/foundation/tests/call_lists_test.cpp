// The XML list layer, the call history and the recording list.
#include "quorix/foundation/call_lists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "quorix/foundation/contacts.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/xml_list.h"
#include "test_support.h"

namespace quorix::foundation {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty array, so comparing with expected bytes fails instead of
// passing unnoticed.
QByteArray readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so the bytes
// can be read back at once.
void writeFile(const std::string& name, const QByteArray& bytes) {
  std::ofstream(name, std::ios::binary).write(bytes.constData(), bytes.size());
}

// Text that does not parse fails the test but lets it run on.
TGuid guidOf(const char* text) {
  TGuid g{};
  EXPECT_TRUE(ParseGuidText(QString::fromLatin1(text), g)) << text;
  return g;
}

// Uses the list layer's own parser, whose format has hyphens in the time too: 2024-03-05T14-07-09.
TDateTime dateOf(const char* text) {
  TDateTime v = 0;
  EXPECT_TRUE(ParseXmlDateTime(QString::fromLatin1(text), v)) << text;
  return v;
}

// List files go into dir, sounds and voice memos into rec below it. tmp is declared first because
// the two paths are built from it.
class ListFiles : public ::testing::Test {
 protected:
  // writeFile makes no folders, so rec must exist before a test writes a memo or a sound there.
  void SetUp() override { fs::create_directories(rec); }
  std::vector<std::string> filesLike(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    // A directory is read in no fixed order; sorting makes the result comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir tmp{"qx-lists"};
  std::string dir = tmp.path(), rec = dir + "/Recording";
};

const char* const kGuidA = "{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}";
const char* const kGuidB = "{11111111-2222-3333-4444-555555555555}";

// The start of each history file before its root element. Utf16Le puts the byte order mark in
// front of the text it converts.
const std::u16string kHistoryHead =
    u"<?xml version=\"1.0\" encoding=\"utf-16\"?><!--This file contains CallHistory information.\r\n"
    u"Do not modify!\r\n\r\nOrigin: (coUnknown, coInbound, coOutbound)-->\r\n";

TEST_F(ListFiles, CallHistoryFileIsByteExactAndRoundTrips) {
  TMyCallHistoryList list(rec);
  // An empty list still writes a whole document, with the root closed in its own tag and no line
  // break behind it.
  EXPECT_EQ(list.SaveToXml(), test::Utf16Le(kHistoryHead + u"<CallHistory/>"));

  TMyCallHistoryListItem* a = list.Add();
  a->ID = guidOf(kGuidA);
  a->Origin = coInbound;
  a->Slot = 2;
  // A TDateTime counts days, so 0.4 / 86400 adds 0.4 seconds.
  a->CreatedTime = dateOf("2024-03-05T14-07-09") + 0.4 / 86400.0;  // milliseconds are dropped
  a->LocalParty = QStringLiteral("100");
  a->RemoteParty = QStringLiteral("\"Anna & Co\" <sip:anna@example.org>");
  a->ConnectedTime = dateOf("2024-03-05T14-07-12");
  a->DisconnectedTime = dateOf("2024-03-05T15-09-15");
  a->AnsweringMachineText = QStringLiteral("not stored");
  // This item gets no LocalParty and no call times: the file must still carry these attributes,
  // empty or as the 1899-12-31 date that stands for no time.
  TMyCallHistoryListItem* b = list.Add();
  b->ID = guidOf(kGuidB);
  b->Origin = coOutbound;
  b->Slot = 0;
  b->CreatedTime = dateOf("1999-12-31T23-59-59");
  b->RemoteParty = QStringLiteral("200");
  const QByteArray expected = test::Utf16Le(
      kHistoryHead +
      u"<CallHistory>\r\n"
      u"\t<Item ID=\"{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\" Origin=\"coInbound\" Slot=\"2\" "
      u"CreatedTime=\"2024-03-05T14-07-09\" LocalParty=\"100\" "
      u"RemoteParty=\"&quot;Anna &amp; Co&quot; &lt;sip:anna@example.org&gt;\" "
      u"ConnectedTime=\"2024-03-05T14-07-12\" DisconnectedTime=\"2024-03-05T15-09-15\"/>\r\n"
      u"\t<Item ID=\"{11111111-2222-3333-4444-555555555555}\" Origin=\"coOutbound\" Slot=\"0\" "
      u"CreatedTime=\"1999-12-31T23-59-59\" LocalParty=\"\" RemoteParty=\"200\" "
      u"ConnectedTime=\"1899-12-31T00-00-00\" DisconnectedTime=\"1899-12-31T00-00-00\"/>\r\n"
      u"</CallHistory>");
  // The bytes fix the order of the attributes, the line breaks and the escapes for quote,
  // ampersand and angle brackets. AnsweringMachineText is set on the first item but has no
  // attribute.
  EXPECT_EQ(list.SaveToXml(), expected);

  const std::string file = dir + "/callhistory.xml";
  ASSERT_TRUE(list.SaveToFile(file));
  EXPECT_EQ(readFile(file), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The history names the user's callers, so just the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TMyCallHistoryList back(rec);
  ASSERT_TRUE(back.LoadFromFile(file));
  ASSERT_EQ(back.Count(), 2);
  const TMyCallHistoryListItem* x = back.GetItem(CallItemKeyByGUID(guidOf(kGuidA)));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->RemoteParty, a->RemoteParty);
  // The 0.4 seconds are gone: the time read back equals the whole second.
  EXPECT_EQ(x->CreatedTime, dateOf("2024-03-05T14-07-09"));
  // From 14:07:12 to 15:09:15 is 1 hour, 2 minutes and 3 seconds; the time before the answer does
  // not count.
  EXPECT_EQ(x->GetDurationText(), "1:02:03");
  EXPECT_TRUE(x->AnsweringMachineText.isEmpty());
  const TMyCallHistoryListItem* y = back.GetItemAt(1);
  EXPECT_EQ(y->Origin, coOutbound);
  // Without a connected time there is no duration to show.
  EXPECT_FALSE(y->HasDuration());
  EXPECT_EQ(y->ConnectedTime, kEmptyDateTime);
  // Loading and saving again must give the same bytes, or the file would change with each run.
  EXPECT_EQ(back.SaveToXml(), expected);
  // An index below and one just past the two items, a key whose first field is 2, and a GUID no
  // item has.
  for (const TMyListItemKey& k : {CallItemKeyByIndex(-1), CallItemKeyByIndex(2),
                                  TMyListItemKey{2, 0, {}}, CallItemKeyByGUID(TGuid{})})
    EXPECT_EQ(back.GetItem(k), nullptr);
}

TEST_F(ListFiles, HostileNamesRoundTrip) {
  // XML readers turn a raw tab or line break inside an attribute into a blank, so these characters
  // come back just when they are written as character references. The last text looks like markup
  // and must stay text.
  const QString hostile[] = {
      QStringLiteral("quote \" amp & lt < gt > apos '"),
      QStringLiteral("line1\r\nline2\ttab\rcr\nlf"),
      QString::fromUtf8("emoji \xF0\x9F\x98\x80 and \xC3\xA4\xC3\xB6\xC3\xBC \xE2\x82\xAC"),
      QStringLiteral("  leading and trailing blanks  "),
      QStringLiteral("]]> <!-- --> &amp; <?pi?>"),
  };
  TMyRecordingList list(rec);
  for (const QString& name : hostile) {
    TMyRecordingListItem* item = list.Add();
    item->ID = NewGuid();
    item->Slot = 1;
    item->CreatedTime = dateOf("2025-01-02T03-04-05");
    item->RemoteParty = name;
    item->LocalParty = name;
    // Loading drops a recording that has no file in rec, so each item needs one to come back.
    writeFile(item->MediaFile(".wav"), "RIFF");
  }
  // Characters XML cannot carry become U+FFFD; they must not break the file.
  TMyRecordingListItem* bad = list.Add();
  bad->ID = NewGuid();
  bad->Slot = 1;
  bad->CreatedTime = dateOf("2025-01-02T03-04-05");
  // Four characters have no place in XML: U+0007, U+0000, U+FFFE and U+D800, which is half a
  // surrogate pair with no second half behind it.
  bad->RemoteParty = QString::fromUtf16(u"bell\u0007nul") + QChar(0) + QChar(0xFFFE) + QChar(0xD800) + QStringLiteral("x");
  writeFile(bad->MediaFile(".wav"), "RIFF");

  const std::string file = dir + "/recordings.xml";
  ASSERT_TRUE(list.SaveToFile(file));
  TMyRecordingList back(rec);
  ASSERT_TRUE(back.LoadFromFile(file));
  ASSERT_EQ(back.Count(), list.Count());
  // Stops before the last item, whose name comes back changed and is checked below.
  for (int i = 0; i + 1 < list.Count(); ++i) {
    EXPECT_EQ(back.GetItemAt(i)->RemoteParty, hostile[i]) << i;
    EXPECT_EQ(back.GetItemAt(i)->LocalParty, hostile[i]) << i;
  }
  const QChar r(0xFFFD);
  // One U+FFFD for each of the four characters: one after "bell" and three in a row after "nul".
  EXPECT_EQ(back.GetItemAt(list.Count() - 1)->RemoteParty,
            QStringLiteral("bell") + r + QStringLiteral("nul") + r + r + r + QStringLiteral("x"));
  // The replacement happens once: U+FFFD is itself valid, so the next save writes the same bytes.
  EXPECT_EQ(back.SaveToXml(), readFile(file));
}

TEST_F(ListFiles, RecordingListFileIsByteExact) {
  TMyRecordingList list(rec);
  const std::u16string head =
      u"<?xml version=\"1.0\" encoding=\"utf-16\"?><!--This file contains recording information.\r\n"
      u"Do not modify!\r\n-->\r\n";
  EXPECT_EQ(list.SaveToXml(), test::Utf16Le(head + u"<RecordingHistory/>"));
  TMyRecordingListItem* item = list.Add();
  item->ID = guidOf(kGuidA);
  item->Origin = coOutbound;
  item->Slot = 1;
  item->CreatedTime = dateOf("2024-03-05T14-07-09");
  item->LocalParty = QStringLiteral("100");
  item->RemoteParty = QStringLiteral("200");
  item->RecordStartTime = dateOf("2024-03-05T14-07-09");
  item->RecordStopTime = dateOf("2024-03-05T14-08-10");
  // From 14:07:09 to 14:08:10 is 61 seconds. A recording takes its duration from its own start and
  // stop times, as it has no connected time in the file.
  EXPECT_EQ(item->GetDurationText(), "1:01");
  EXPECT_EQ(list.SaveToXml(),
            test::Utf16Le(head + u"<RecordingHistory>\r\n"
                                 u"\t<Item ID=\"{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\" Origin=\"coOutbound\" "
                                 u"Slot=\"1\" CreatedTime=\"2024-03-05T14-07-09\" LocalParty=\"100\" "
                                 u"RemoteParty=\"200\" RecordStartTime=\"2024-03-05T14-07-09\" "
                                 u"RecordStopTime=\"2024-03-05T14-08-10\"/>\r\n</RecordingHistory>"));
  // The recording's sound is appended to what the stream holds.
  writeFile(item->MediaFile(".wav"), "RIFFdata");
  // The "x" is there to be kept in front of the loaded sound.
  TMemoryStream sound(std::string("x"));
  ASSERT_TRUE(item->LoadMedia(sound));
  EXPECT_EQ(sound.Text(), "xRIFFdata");
  EXPECT_TRUE(item->DeleteWaveFile());
  EXPECT_FALSE(item->HasMediaFile());
  // The first call removed the file, so there is nothing left to delete.
  EXPECT_FALSE(item->DeleteWaveFile());
}

TEST_F(ListFiles, DroppedEntriesDefaultsAndRecordingsWithoutFiles) {
  // The first entry has the null GUID, the second no Slot, the third no CreatedTime. The fourth is
  // kept although its element is not called Item: an unknown Origin reads as coUnknown and a
  // negative Slot is taken as it is. The fifth has the required attributes but no file in rec.
  const std::u16string items =
      u"<RecordingHistory>"
      u"<Item ID=\"{00000000-0000-0000-0000-000000000000}\" Slot=\"1\" CreatedTime=\"2020-01-01T00-00-00\"/>"
      u"<Item ID=\"{11111111-2222-3333-4444-555555555555}\" CreatedTime=\"2020-01-01T00-00-00\"/>"
      u"<Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"3\"/>"
      u"<Other ID=\"{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\" Slot=\"-7\" Origin=\"coSideways\" "
      u"CreatedTime=\"2020-01-01T10-20-30\" RecordStartTime=\"2020-01-01T10-20-30\" RecordStopTime=\"2020-01-01T10-20-30\"/>"
      u"<Item ID=\"{0f8e6c4a-1b2d-4e3f-9a8b-7c6d5e4f3a2c}\" Slot=\"1\" CreatedTime=\"2020-01-01T00-00-00\"/>"
      u"</RecordingHistory>";
  const std::string file = dir + "/recordings.xml";
  writeFile(file, test::Utf16Le(u"<?xml version=\"1.0\" encoding=\"utf-16\"?>" + items));
  // The .cvm alone keeps an entry; the last entry has no file at all.
  writeFile(rec + "/{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}.cvm", "x");
  TMyRecordingList list(rec);
  ASSERT_TRUE(list.LoadFromFile(file));
  ASSERT_EQ(list.Count(), 1);
  const TMyRecordingListItem* item = list.GetItemAt(0);
  EXPECT_EQ(item->Origin, coUnknown);
  EXPECT_EQ(item->Slot, -7);
  // Equal start and stop times still give a text, not an empty one.
  EXPECT_EQ(item->GetDurationText(), "0:00");
  TMemoryStream media;
  // A .cvm file counts as present when the list loads, but this one yields no sound, and the
  // stream stays as it was.
  EXPECT_FALSE(item->LoadMedia(media));
  EXPECT_EQ(media.Size(), 0u);
  // Deleting an entry whose .wav is already gone succeeds.
  EXPECT_TRUE(list.Delete(CallItemKeyByIndex(0)));
  // The list is empty now, so index 0 names no item.
  EXPECT_FALSE(list.Delete(CallItemKeyByIndex(0)));
}

TEST_F(ListFiles, DamagedFilesAreMovedAsideAndAnEmptyListSavedBeside) {
  struct Case { const char* what; QByteArray bytes; };
  // The byte arrays with NUL bytes give their length, as the text would otherwise end at the first
  // NUL. The UTF-16 BE literal is split before the "C" because that letter is a hex digit and
  // would become part of the escape.
  const Case cases[] = {
      {"truncated", test::Utf16Le(kHistoryHead + u"<CallHistory>\r\n\t<Item ID=\"{11111111-2222-")},
      {"bad GUID", test::Utf16Le(kHistoryHead + u"<CallHistory><Item ID=\"{nope}\" Slot=\"1\" CreatedTime=\"2020-01-01T00-00-00\"/></CallHistory>")},
      {"bad date", test::Utf16Le(kHistoryHead + u"<CallHistory><Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"1\" CreatedTime=\"2020-13-01T00-00-00\"/></CallHistory>")},
      {"bad number", test::Utf16Le(kHistoryHead + u"<CallHistory><Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"1x\" CreatedTime=\"2020-01-01T00-00-00\"/></CallHistory>")},
      // Items are taken as they are read: the good ones before the damage go too.
      {"good item, then a bad date", test::Utf16Le(kHistoryHead + u"<CallHistory><Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"1\" CreatedTime=\"2020-01-01T00-00-00\"/><Item ID=\"{11111111-2222-3333-4444-555555555556}\" Slot=\"1\" CreatedTime=\"2020-13-01T00-00-00\"/></CallHistory>")},
      {"good item, then truncated", test::Utf16Le(kHistoryHead + u"<CallHistory><Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"1\" CreatedTime=\"2020-01-01T00-00-00\"/><Item ID=\"{1111")},
      {"wrong root", test::Utf16Le(u"<Contacts/>")},
      {"UTF-16 BE", QByteArray("\xFE\xFF\x00<\x00""C", 6)},
      {"UTF-32", QByteArray("\xFF\xFE\x00\x00<\x00\x00\x00", 8)},
      {"not XML", QByteArray("just text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir + "/callhistory.xml";
    writeFile(file, c.bytes);
    test::LogCapture log;
    TMyCallHistoryList list(rec);
    // The list holds an item before the load, so a count of 0 shows that a failed load empties it.
    list.Add()->Slot = 1;
    EXPECT_FALSE(list.LoadFromFile(file));
    EXPECT_EQ(list.Count(), 0);
    const auto aside = filesLike("callhistory.xml.bad-");
    ASSERT_EQ(aside.size(), 1u);
    // The file is kept byte for byte, so what is in it can still be recovered by hand.
    EXPECT_EQ(readFile(dir + "/" + aside[0]), c.bytes);
    bool logged = false;
    for (const auto& line : log.Lines()) logged |= line.find("moved aside") != std::string::npos;
    EXPECT_TRUE(logged);
    // With the damaged file moved away, the save writes a fresh empty list under the usual name.
    ASSERT_TRUE(list.SaveToFile(file));
    EXPECT_EQ(readFile(file), test::Utf16Le(kHistoryHead + u"<CallHistory/>"));
    // The next case expects exactly one moved file, so this one has to go.
    fs::remove(dir + "/" + aside[0]);
  }
  // A missing file is no damage: false, the list unchanged, nothing moved.
  TMyCallHistoryList list(rec);
  // Here the item must survive: a missing file leaves the list alone, while a damaged one empties
  // it.
  list.Add();
  EXPECT_FALSE(list.LoadFromFile(dir + "/absent.xml"));
  EXPECT_EQ(list.Count(), 1);
}

// Something that is no regular file under the list's name is damaged:
// moved aside whole, never read, and a save goes beside it. So is a list
// whose text goes on with damage past the bound of lists read whole: it
// streams in until the damage, and is kept whole.
TEST_F(ListFiles, DamagedLongOrNonRegularListsAreMovedAsideWhole) {
  const std::string file = dir + "/callhistory.xml";
  for (const std::string what : {"damaged past 64 MB", "folder"}) {
    SCOPED_TRACE(what);
    if (what == "folder") {
      // The inner folder shows later that the contents moved along with the folder.
      fs::create_directories(file + "/inside");
    } else {
      writeFile(file, test::Utf16Le(kHistoryHead + u"<CallHistory/>"));
      // Growing the file fills it with zero bytes, to one byte more than the bound.
      fs::resize_file(file, kMaxListFileBytes + 1);  // NUL bytes after the root
    }
    test::LogCapture log;
    TMyCallHistoryList list(rec);
    EXPECT_FALSE(list.LoadFromFile(file));
    EXPECT_EQ(list.Count(), 0);
    const auto aside = filesLike("callhistory.xml.bad-");
    ASSERT_EQ(aside.size(), 1u);
    if (what == "folder") {
      EXPECT_TRUE(fs::is_directory(dir + "/" + aside[0] + "/inside"));
    } else {
      EXPECT_EQ(fs::file_size(dir + "/" + aside[0]), kMaxListFileBytes + 1) << "kept whole";
    }
    EXPECT_TRUE(log.Contains("moved aside"));
    // The log must give the reason as well as the move.
    EXPECT_TRUE(log.Contains("does not load: "));
    ASSERT_TRUE(list.SaveToFile(file));
    fs::remove_all(dir + "/" + aside[0]);
    // The next round makes a folder of this name, which fails while a regular file has it.
    fs::remove(file);
  }
}

// A file streamed in a chunk at a time reads exactly as the same bytes read
// whole, wherever the chunks end: inside a UTF-8 sequence, between the
// halves of a UTF-16 surrogate pair, right after the root's end with
// comments or damage behind it; and it fails where they fail.
TEST(XmlList, StreamedFilesReadLikeWholeOnes) {
  test::TempDir tmp{"qx-stream"};
  const std::string file = tmp.path() + "/list.xml";
  // Holds one character of two UTF-8 bytes, one that is a surrogate pair in UTF-16 and four bytes
  // in UTF-8, and a U+FEFF inside the text, where it is a character and not a byte order mark.
  const std::u16string item = u"<Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"1\" "
                              u"CreatedTime=\"2020-01-01T00-00-00\" RemoteParty=\"J\u00FCrgen \U0001F4DE \uFEFFx\"/>";
  const QByteArray utf8Item = QString::fromStdU16String(item).toUtf8();
  // Two items, so that the end of one and the start of the next can fall on a chunk border.
  const QByteArray utf8Body = "<CallHistory>" + utf8Item + utf8Item + "</CallHistory>";
  struct Case {
    const char* what;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"UTF-16 with its mark", test::Utf16Le(kHistoryHead + u"<CallHistory>\r\n\t" + item + u"\r\n\t" + item +
                                             u"</CallHistory>")},
      {"UTF-16 and a comment after the root",
       test::Utf16Le(kHistoryHead + u"<CallHistory>" + item + u"</CallHistory>  <!-- kept -->")},
      {"UTF-16 and damage after the root", test::Utf16Le(kHistoryHead + u"<CallHistory>" + item + u"</CallHistory>x")},
      {"UTF-16 of odd length", test::Utf16Le(kHistoryHead + u"<CallHistory/>") + "x"},
      {"UTF-16 cut short", test::Utf16Le(kHistoryHead + u"<CallHistory>" + item)},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8Body},
      {"UTF-8 with its mark and a bad byte", "\xEF\xBB\xBF" + utf8Body + "\xFC"},
      {"UTF-8 with its mark, a character cut at the end", "\xEF\xBB\xBF" + utf8Body + "\xE2\x82"},
      {"UTF-8 without a mark", utf8Body},
      {"Latin-1 (no UTF-8)", QByteArray("<CallHistory>") + QByteArray(utf8Item).replace("J\xC3\xBC", "J\xFC") +
                                 "</CallHistory>"},
      {"UTF-16 BE", QByteArray("\xFE\xFF\x00<\x00" "C", 6)},
      {"empty", QByteArray()},
      {"wrong root", "<Contacts/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file, c.bytes);
    std::vector<std::map<QString, QString>> whole;
    // The whole read is the reference: the cases do not say which of them load, just that both
    // ways must agree.
    const bool wholeRead = ReadXmlList(c.bytes, QStringLiteral("CallHistory"), whole);
    // Chunks of 1 byte cut each UTF-16 unit and each longer UTF-8 sequence; 2 cuts between the
    // halves of a surrogate pair; 3 and 5 are odd, so their borders drift against the two-byte
    // units.
    for (const size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), kListChunkBytes}) {
      SCOPED_TRACE("chunks of " + std::to_string(chunk));
      std::vector<std::map<QString, QString>> streamed;
      std::string why;
      const TListLoad state = StreamXmlListFile(
          file, QStringLiteral("CallHistory"),
          [&](const QXmlStreamAttributes& attributes) {
            std::map<QString, QString>& row = streamed.emplace_back();
            // name() and value() are views, so toString makes copies that outlive the callback.
            for (const QXmlStreamAttribute& a : attributes) row[a.name().toString()] = a.value().toString();
            return true;
          },
          &why, chunk);
      EXPECT_EQ(state, wholeRead ? TListLoad::Loaded : TListLoad::Damaged) << why;
      // A reason is given exactly when the file is damaged.
      EXPECT_EQ(state == TListLoad::Damaged, !why.empty());
      // With damage the callback may already have received items, so the rows are compared just
      // for a file that loads.
      if (wholeRead) {
        EXPECT_EQ(streamed, whole);
      }
    }
  }
  // A missing file has a state of its own, so a caller can tell a first start from damage.
  EXPECT_EQ(StreamXmlListFile(tmp.path() + "/absent.xml", QStringLiteral("CallHistory"),
                              [](const QXmlStreamAttributes&) { return true; }),
            TListLoad::Missing);
}

TEST(XmlList, EncodingsWithoutByteOrderMark) {
  // The "%1" is replaced with raw bytes for each case, to control the encoding exactly.
  const char* body = "<CallHistory><Item ID=\"{11111111-2222-3333-4444-555555555555}\" Slot=\"1\" "
                     "CreatedTime=\"2020-01-01T00-00-00\" RemoteParty=\"%1\"/></CallHistory>";
  struct Case { QByteArray bytes; QString party; };
  // Without a mark, text that is valid UTF-8 is read as UTF-8. A lone FC byte cannot be, so the
  // same name is then read as Latin-1.
  const Case cases[] = {
      {QByteArray(body).replace("%1", "J\xC3\xBCrgen"), QString::fromUtf8("J\xC3\xBCrgen")},  // UTF-8
      {QByteArray(body).replace("%1", "J\xFCrgen"), QString::fromLatin1("J\xFCrgen")},        // Latin-1
      {QByteArray("\xEF\xBB\xBF") + QByteArray(body).replace("%1", "x"), QStringLiteral("x")},
  };
  for (const Case& c : cases) {
    // The folder does not exist, yet the item is kept: the history, unlike the recording list,
    // needs no file beside an entry.
    TMyCallHistoryList list("/nonexistent");
    ASSERT_TRUE(list.LoadFromXml(c.bytes));
    ASSERT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetItemAt(0)->RemoteParty, c.party);
  }
  TMyCallHistoryList list("/nonexistent");
  // The mark settles the encoding, so a byte that is no UTF-8 is damage here and does not fall
  // back to Latin-1.
  EXPECT_FALSE(list.LoadFromXml(QByteArray("\xEF\xBB\xBF") + QByteArray(body).replace("%1", "\xFC")));
}

TEST(XmlList, DateTimesAndIntegers) {
  struct Case { const char* text; bool ok; const char* back; };
  // Fields need no leading zeros when read but get them when written. An empty hour counts as 0,
  // so "T-30-" is half past midnight. Days and months must exist in the calendar: 2023 has no 29
  // February, and hour 24 is refused.
  const Case cases[] = {
      {"2024-02-29T23-59-59", true, "2024-02-29T23-59-59"},
      {"1899-12-31T00-00-00", true, "1899-12-31T00-00-00"},
      {"2024-3-5T7-8-9", true, "2024-03-05T07-08-09"},
      {"2024-03-05T12", true, "2024-03-05T00-00-00"},  // no hyphen after the hour: later fields 0
      {"2024-03-05T-30-", true, "2024-03-05T00-30-00"},
      {"2023-02-29T00-00-00", false, ""},
      {"2024-00-01T00-00-00", false, ""},
      {"2024-01-01T24-00-00", false, ""},
      {"2024-01-01", false, ""},  // no T: day 0
      {"20x4-01-01T00-00-00", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    TDateTime v = 0;
    EXPECT_EQ(ParseXmlDateTime(QString::fromLatin1(c.text), v), c.ok) << c.text;
    // A refused text leaves no date worth writing back.
    if (c.ok) {
      EXPECT_EQ(XmlDateTimeText(v), QString::fromLatin1(c.back)) << c.text;
    }
  }
  // The empty date has a text that parses again, so an unset time survives saving and loading.
  EXPECT_EQ(XmlDateTimeText(kEmptyDateTime), QStringLiteral("1899-12-31T00-00-00"));
  struct Int { const char* text; bool ok; int32_t value; };
  // Digits with an optional minus are taken. A plus, a blank, a fraction, hex and an empty text
  // are refused, and so is 2147483648, one more than fits.
  for (const Int& c : {Int{"0", true, 0}, Int{"-1", true, -1}, Int{"2147483647", true, INT32_MAX},
                       Int{"2147483648", false, 0}, Int{"+1", false, 0}, Int{" 1", false, 0},
                       Int{"1.0", false, 0}, Int{"", false, 0}, Int{"0x10", false, 0}}) {
    int32_t v = 0;
    EXPECT_EQ(ParseXmlInteger(QString::fromLatin1(c.text), v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST_F(ListFiles, DurationsVoiceMemosAndDeletes) {
  TMyCallHistoryList list(rec);
  struct Case { int64_t seconds; const char* text; };
  // 3723 seconds are 3600 + 2 * 60 + 3, so "1:02:03". Below an hour the hour part is left out, and
  // hours run on past a day: 90000 / 3600 is 25.
  for (const Case& c : {Case{3723, "1:02:03"}, Case{62, "1:02"}, Case{0, "0:00"},
                        Case{90000, "25:00:00"}, Case{86400 * 3 + 5, "72:00:05"}}) {
    TMyCallHistoryListItem* item = list.Add();
    item->ConnectedTime = dateOf("2024-01-01T10-00-00");
    // A value such as 3723 / 86400 has no exact double, so the text must still come out at the
    // right second.
    item->DisconnectedTime = item->ConnectedTime + double(c.seconds) / 86400.0;
    EXPECT_EQ(item->GetDurationText(), c.text);
  }
  // Ends the life of the items above; the pointers taken in the loop are not used again.
  list.Clear();

  TMyCallHistoryListItem* item = list.Add();
  item->ID = NewGuid();
  TMemoryStream sound;
  EXPECT_FALSE(item->LoadMedia(sound));  // no memo
  const std::string memo = item->MediaFile(".cvm");
  writeFile(memo, "not a store at all");
  // Now the file exists but is no store: the load fails and the stream stays empty.
  EXPECT_FALSE(item->LoadMedia(sound));  // unreadable memo reports failure
  EXPECT_EQ(sound.Size(), 0u);

  TMyRegistry store;
  TMemoryStream wav(std::string("RIFF....WAVEfmt "));
  // Builds a memo by hand: a store file with the sound under "WAV", tagged 3 like the
  // announcements' sounds. It replaces the unreadable memo under the same name.
  store.WriteBinaryData("WAV", wav);
  store.WriteValueTag("WAV", 3);
  ASSERT_TRUE(SaveRegistryFile(memo, store, StoreKeyText(), kStoreFileMarker));
  // Loading adds the memo behind these two bytes, as it does for recordings.
  sound.Write("ab", 2);
  ASSERT_TRUE(item->LoadMedia(sound));
  EXPECT_EQ(sound.Text(), "abRIFF....WAVEfmt ");

  // Delete takes the voice memo along with the entry. The item is not to be used after this call,
  // but memo is a copy of the path.
  EXPECT_TRUE(list.Delete(CallItemKeyByGUID(item->ID)));
  EXPECT_FALSE(fs::exists(memo));
  TMyCallHistoryListItem* keep = list.Add();
  keep->ID = NewGuid();
  const std::string kept = keep->MediaFile(".cvm");
  writeFile(kept, "x");
  list.Clear();  // frees items, keeps files
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(fs::exists(kept));
}

// The history keeps its newest items (the list's last): the older ones go
// with their voice memos, oldest first, each shown before it goes.
TEST_F(ListFiles, HistoryKeepsItsNewestItems) {
  struct Case {
    int items;
    int keep;
    int dropped;
  };
  // Covers more items than the cap, exactly as many, fewer, and none. A cap of 0 or below drops
  // the whole history.
  for (const Case c :
       {Case{5, 3, 2}, Case{3, 3, 0}, Case{2, 5, 0}, Case{0, 1, 0}, Case{4, 1, 3}, Case{3, 0, 3}, Case{3, -1, 3}}) {
    SCOPED_TRACE(std::to_string(c.items) + " items, keep " + std::to_string(c.keep));
    TMyCallHistoryList list(rec);
    std::vector<std::string> memos;
    for (int i = 0; i < c.items; ++i) {
      TMyCallHistoryListItem* item = list.Add();
      item->ID = NewGuid();
      // The name is the item's place in the list, so 0 is the oldest and the names left show which
      // ones went.
      item->RemoteParty = QString::number(i);
      memos.push_back(item->MediaFile(".cvm"));
      writeFile(memos.back(), "memo");
    }
    std::vector<QString> shown;
    // The callback copies the name, because the item it is shown goes right afterwards.
    EXPECT_EQ(list.KeepNewest(c.keep, [&](const TMyCallHistoryListItem& item) { shown.push_back(item.RemoteParty); }),
              c.dropped);
    ASSERT_EQ(list.Count(), c.items - c.dropped);
    // With 5 items and a cap of 3, items 0 and 1 go, so index 0 now holds "2".
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.GetItemAt(i)->RemoteParty, QString::number(c.dropped + i));
    ASSERT_EQ(int(shown.size()), c.dropped);
    for (int i = 0; i < c.items; ++i) {
      if (i < c.dropped) {
        EXPECT_EQ(shown[size_t(i)], QString::number(i)) << "oldest first";
      }
      EXPECT_EQ(fs::exists(memos[size_t(i)]), i >= c.dropped) << "memo of item " << i;
    }
  }
}

// Loaded with a cap, the history keeps the file's newest (last) items; the
// older ones' voice memos go, but only once the whole file has loaded: a
// file damaged at its end loads nothing and takes no memo with it.
TEST_F(ListFiles, LoadingKeepsTheNewestAndTheirMemosOnlyFromAWholeFile) {
  const std::string file = dir + "/callhistory.xml";
  TMyCallHistoryList written(rec);
  std::vector<std::string> memos;
  for (int i = 0; i < 6; ++i) {
    TMyCallHistoryListItem* item = written.Add();
    item->ID = NewGuid();
    item->Slot = 0;
    item->CreatedTime = dateOf("2024-01-01T10-00-00") + i;
    item->RemoteParty = QString::number(i);
    memos.push_back(item->MediaFile(".cvm"));
    writeFile(memos.back(), "memo");
  }
  ASSERT_TRUE(written.SaveToFile(file));
  // Kept to restore the file for each case. The damage added below is a single "<" as one UTF-16
  // unit, after the end of the root.
  const QByteArray good = readFile(file);

  // Damaged at its end: nothing loads, no memo goes.
  writeFile(file, good + QByteArray("<\x00", 2));
  TMyCallHistoryList list(rec);
  // Starts at -1 so that the 0 after the failed load shows that the call sets it.
  int32_t dropped = -1;
  EXPECT_FALSE(list.LoadFromFile(file, 2, &dropped));
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(list.Count(), 0);
  // The cap of 2 would drop four items, but the damage is met before the load is complete, so
  // their memos must stay.
  for (const std::string& memo : memos) EXPECT_TRUE(fs::exists(memo)) << memo;
  for (const std::string& aside : filesLike("callhistory.xml.bad-")) fs::remove(dir + "/" + aside);

  struct Case {
    int32_t keep;
    int dropped;
  };
  // With a cap of 2 the six items lose 0 to 3 and keep "4" and "5". A cap of 0 loads the file with
  // success and still leaves the list empty.
  for (const Case c : {Case{2, 4}, Case{6, 0}, Case{TMyCallHistoryList::kKeepAll, 0}, Case{0, 6}}) {
    SCOPED_TRACE("keep " + std::to_string(c.keep));
    // The case before removed some memos, so all six are written again.
    for (const std::string& memo : memos) writeFile(memo, "memo");
    writeFile(file, good);
    // The same list is used for each case: a load replaces what it held.
    ASSERT_TRUE(list.LoadFromFile(file, c.keep, &dropped));
    EXPECT_EQ(dropped, c.dropped);
    ASSERT_EQ(list.Count(), 6 - c.dropped);
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.GetItemAt(i)->RemoteParty, QString::number(c.dropped + i));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fs::exists(memos[size_t(i)]), i >= c.dropped) << "memo of item " << i;
    // Items are dropped from the list in memory alone, so the file keeps them until the next save.
    EXPECT_EQ(readFile(file), good) << "the file itself is not touched";
  }
}

// A history far past the bound of lists read whole (140 000 calls as the
// list writes them, over 64 MB) streams in and keeps its newest 5 000; the
// memos of older calls go, those of kept ones stay. Its older calls are
// one block of 1 000 the list wrote, over and over; its last 6 000 calls
// are all different, so which ones stayed shows.
TEST_F(ListFiles, AHistoryOfAHundredFortyThousandCallsKeepsItsNewest) {
  // kDifferent is larger than kKeep, so the border between dropped and kept calls lies among the
  // calls that differ. kCalls and kDifferent must be multiples of kBlock, since the file is
  // written in whole blocks.
  constexpr int kCalls = 140000, kBlock = 1000, kDifferent = 6000;
  constexpr int32_t kKeep = 5000;
  // Depends on i alone, so the checks can rebuild the name of a call without keeping it.
  const auto party = [](int i) {
    return "Caller " + QString::number(i) + " (0301" + QString::number(1000000 + i) + ")";
  };
  const std::string file = dir + "/callhistory.xml";
  std::vector<std::string> memos;
  // Returns the file text of calls first to first + count - 1, and as a side effect writes the
  // memos and notes their paths.
  const auto block = [&](int first, int count) {
    TMyCallHistoryList written(rec);
    const TDateTime start = dateOf("2015-01-01T08-00-00");
    for (int i = first; i < first + count; ++i) {
      TMyCallHistoryListItem* item = written.Add();
      item->ID = NewGuid();
      item->Origin = i % 2 ? coInbound : coOutbound;
      item->Slot = i % 3;
      // Forty calls a day, so the times rise with the index.
      item->CreatedTime = start + i / 40.0;
      item->ConnectedTime = item->CreatedTime + 2 / 86400.0;
      // Connected after 2 seconds and ended after 95, so each call lasts 93 seconds.
      item->DisconnectedTime = item->CreatedTime + 95 / 86400.0;
      item->LocalParty = QStringLiteral("Alice Example (200)");
      item->RemoteParty = party(i);
      // Memos of old calls, of the last one dropped and of the first kept.
      if (i < 3 || i == kCalls - kKeep - 1 || i == kCalls - kKeep) {
        memos.push_back(item->MediaFile(".cvm"));
        writeFile(memos.back(), "memo");
      }
    }
    return written.SaveToXml();
  };
  // The items of a file the list wrote, and the text around them: joined,
  // the items of several files are what one list of all of them writes.
  const auto split = [](const QByteArray& text, QByteArray* head, QByteArray* tail) {
    // mid(2) cuts off the byte order mark, which stands just at the start of a file and would keep
    // the search from matching.
    const QByteArray open = test::Utf16Le(u"<CallHistory>").mid(2);
    const QByteArray close = test::Utf16Le(u"\r\n</CallHistory>").mid(2);
    // The closing text includes the line break before the tag. What lies between starts with a
    // line break and ends with "/>", so pieces can be put together with nothing in between.
    const qsizetype from = text.indexOf(open) + open.size(), to = text.lastIndexOf(close);
    if (head) *head = text.left(from);
    if (tail) *tail = text.mid(to);
    return text.mid(from, to - from);
  };
  {
    QByteArray head, tail;
    // Tries the joining on four calls first, as the large file rests on it.
    const QByteArray joined = split(block(0, 2), &head, &tail) + split(block(2, 2), nullptr, nullptr);
    TMyCallHistoryList whole(rec);
    ASSERT_TRUE(whole.LoadFromXml(head + joined + tail));
    ASSERT_EQ(whole.Count(), 4);
    ASSERT_EQ(whole.SaveToXml(), head + joined + tail) << "joined items are not what the list writes";
    // The trial wrote memos for calls 0 to 2. They go, so that memos lists just those of the large
    // file, in order.
    for (const std::string& memo : memos) fs::remove(memo);
    memos.clear();
  }
  {
    // The stream lives in these braces, so it is closed and its bytes are written before the size
    // is taken.
    std::ofstream out(file, std::ios::binary);
    QByteArray head, tail;
    // Made once, so its calls keep the same IDs in each copy; the history does not drop an entry
    // for a repeated ID.
    const QByteArray old = split(block(0, kBlock), &head, &tail);
    out.write(head.constData(), head.size());
    // 134000 calls in blocks of 1000 make 134 copies; the loop below adds six blocks that differ.
    for (int first = 0; first < kCalls - kDifferent; first += kBlock) out.write(old.constData(), old.size());
    for (int first = kCalls - kDifferent; first < kCalls; first += kBlock) {
      const QByteArray items = split(block(first, kBlock), nullptr, nullptr);
      out.write(items.constData(), items.size());
    }
    out.write(tail.constData(), tail.size());
  }
  ASSERT_GT(fs::file_size(file), kMaxListFileBytes);
  TMyCallHistoryList list(rec);
  int32_t dropped = 0;
  test::LogCapture log;
  ASSERT_TRUE(list.LoadFromFile(file, kKeep, &dropped));
  // 140000 - 5000 gives 135000 dropped, each copy of the repeated block counted.
  EXPECT_EQ(dropped, kCalls - kKeep);
  ASSERT_EQ(list.Count(), kKeep);
  // The first call kept is number 135000, the last one 139999.
  EXPECT_EQ(list.GetItemAt(0)->RemoteParty, party(kCalls - kKeep));
  EXPECT_EQ(list.GetItemAt(kKeep - 1)->RemoteParty, party(kCalls - 1));
  // 139999 is 3 * 46666 + 1, so the slot is 1.
  EXPECT_EQ(list.GetItemAt(kKeep - 1)->Slot, (kCalls - 1) % 3);
  EXPECT_EQ(list.GetItemAt(kKeep - 1)->GetDurationText(), "1:33");
  // The memos belong to calls 0, 1, 2, 134999 and 135000 in that order, so just the last one may
  // remain.
  for (size_t i = 0; i < memos.size(); ++i) EXPECT_EQ(fs::exists(memos[i]), i + 1 == memos.size()) << memos[i];
  // Being longer than the bound is no damage by itself: nothing is moved aside.
  EXPECT_TRUE(filesLike("callhistory.xml.bad-").empty());
  EXPECT_FALSE(log.Contains("moved aside"));
}

// A writer killed at any moment leaves the old file or the new one, never a
// mixture or an empty file.
TEST_F(ListFiles, KilledSaveLeavesOldOrNewFile) {
  const std::string file = dir + "/callhistory.xml";
  auto makeList = [&](int n, const char* party) {
    auto list = std::make_unique<TMyCallHistoryList>(rec);
    for (int i = 0; i < n; ++i) {
      TMyCallHistoryListItem* item = list->Add();
      item->ID = NewGuid();
      item->Slot = 1;
      item->CreatedTime = dateOf("2024-01-01T10-00-00");
      item->RemoteParty = QString::fromLatin1(party);
    }
    return list;
  };
  // The two lists differ in length and in names, so a file mixed from both matches neither.
  const auto oldList = makeList(50, "old");
  const auto newList = makeList(4000, "new");
  ASSERT_TRUE(oldList->SaveToFile(file));
  const QByteArray oldBytes = readFile(file);
  // SaveToXml gives the same bytes as the saved file, so the new content is known without saving
  // it here.
  const QByteArray newBytes = newList->SaveToXml();
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child writes both lists in turn until it is killed. The loop has no way out, so the
      // child does not run on into the rest of the tests.
      for (;;) {
        newList->SaveToFile(file);
        oldList->SaveToFile(file);
      }
    }
    // The wait grows from 1 ms in the first round to 29.5 ms in the last, so the kill falls at
    // different points of a save.
    usleep(useconds_t(1000 + round * 1500));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone: before that it could still replace the file while it
    // is read.
    waitpid(child, &status, 0);
    const QByteArray now = readFile(file);
    // A missing file reads as empty and fails here too. Either content is a good start for the
    // next round, so the file is not reset.
    ASSERT_TRUE(now == oldBytes || now == newBytes) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace quorix::foundation

namespace quorix::foundation {
namespace {

TEST_F(ListFiles, ContactsFileIsByteExactUtf8AndKeepsContactsWithoutGroup) {
  TNewContatcs contacts;
  const TGuid group = guidOf(kGuidB);
  // The arguments are service, first name, last name, then the private, office and mobile numbers,
  // and the group.
  TNewContactItem* ann = contacts.AddContact(QStringLiteral("work"), QStringLiteral("Ann"),
                                             QStringLiteral("  Smith "), QStringLiteral("030 1234"),
                                             QString(), QStringLiteral("+49 170 1"), group);
  // Both IDs are set by hand so that the expected bytes can be written down.
  ann->ID = guidOf(kGuidA);
  TNewContactItem* nogroup = contacts.AddContact(QString(), QString::fromUtf8("J\xC3\xBCrgen \xF0\x9F\x93\x9E"),
                                                 QStringLiteral("O'Neil & \"Sons\""), QStringLiteral("1\r\n2\t3"),
                                                 QString(), QString(), TGuid{});
  nogroup->ID = guidOf("{22222222-3333-4444-5555-666666666666}");
  // This file is UTF-8 with a byte order mark, unlike the UTF-16 call lists. A contact without a
  // group carries the null GUID, and line breaks and tabs in a number become character references.
  const QByteArray expected =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><!--This file contains contact information.\r\n"
      "Do not modify!-->\r\n<contacts>\r\n"
      "\t<contact ID=\"{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\" GroupID=\"{11111111-2222-3333-4444-555555555555}\" "
      "ServiceName=\"work\" FirstName=\"Ann\" LastName=\"  Smith \" PhonePrivate=\"030 1234\" PhoneOffice=\"\" "
      "PhoneMobile=\"+49 170 1\"/>\r\n"
      "\t<contact ID=\"{22222222-3333-4444-5555-666666666666}\" GroupID=\"{00000000-0000-0000-0000-000000000000}\" "
      "ServiceName=\"\" FirstName=\"J\xC3\xBCrgen \xF0\x9F\x93\x9E\" LastName=\"O'Neil &amp; &quot;Sons&quot;\" "
      "PhonePrivate=\"1&#13;&#10;2&#9;3\" PhoneOffice=\"\" PhoneMobile=\"\"/>\r\n"
      "</contacts>";
  EXPECT_EQ(contacts.SaveToXml(), expected);
  const std::string file = dir + "/contacts.xml";
  ASSERT_TRUE(contacts.SaveToFile(file));

  TNewContatcs back;
  ASSERT_TRUE(back.LoadFromFile(file));
  ASSERT_EQ(back.Count(), 2);
  // The blanks around the last name stay in the file; just the shown name is trimmed.
  EXPECT_EQ(back.FindByID(guidOf(kGuidA))->GetDisplayName(), QStringLiteral("Smith, Ann"));
  const TNewContactItem* j = back.GetItem(ContactKeyByIndex(1));
  EXPECT_EQ(j->FirstName, nogroup->FirstName);
  EXPECT_EQ(j->LastName, nogroup->LastName);
  EXPECT_EQ(j->PhonePrivate, nogroup->PhonePrivate);
  EXPECT_EQ(j->GroupID, TGuid{});
  EXPECT_EQ(back.SaveToXml(), expected);
  EXPECT_EQ(back.GetItem(TMyListItemKey{2, 0, guidOf(kGuidA)}), nullptr);
  EXPECT_TRUE(back.DeleteContact(guidOf(kGuidA)));
  // The first call removed the contact, so its ID is no longer found.
  EXPECT_FALSE(back.DeleteContact(guidOf(kGuidA)));
}

TEST(Contacts, DisplayNames) {
  struct Case { const char* service; const char* first; const char* last; const char* shown; };
  // The service name is shown when both names are empty. The comma depends on the first name
  // before trimming: a single blank is not empty, so it gives "Smith, " with nothing behind the
  // comma.
  for (const Case& c : {Case{"svc", "Ann", "  Smith ", "Smith, Ann"}, Case{"svc", "Ann", "", "Ann"},
                        Case{" svc\t", "", "", "svc"}, Case{"svc", " ", "Smith", "Smith, "},
                        Case{"svc", "", "Smith", "Smith"}}) {
    TNewContactItem item;
    item.ServiceName = QString::fromLatin1(c.service);
    item.FirstName = QString::fromLatin1(c.first);
    item.LastName = QString::fromLatin1(c.last);
    EXPECT_EQ(item.GetDisplayName(), QString::fromLatin1(c.shown)) << c.first << "/" << c.last;
  }
}

TEST_F(ListFiles, ContactsLoadRulesAndDamage) {
  const std::string file = dir + "/contacts.xml";
  // Left without the closing tag, so that the test can end it properly or add damage first.
  const QByteArray good =
      "<contacts>"
      "<contact ID=\"{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\" LastName=\"first\"/>"
      "<contact ID=\"{0F8E6C4A-1B2D-4E3F-9A8B-7C6D5E4F3A2B}\" LastName=\"duplicate\"/>"
      "<contact ID=\"{11111111-2222-3333-4444-555555555555}\" PhonePrivate=\"no name\"/>"
      "<contact GroupID=\"{11111111-2222-3333-4444-555555555555}\" LastName=\"no id\"/>";
  writeFile(file, good + "</contacts>");
  TNewContatcs contacts;
  ASSERT_TRUE(contacts.LoadFromFile(file));
  // Left are the first contact and the one with just a phone number: a repeated ID keeps the first
  // entry, and an entry without an ID is dropped.
  ASSERT_EQ(contacts.Count(), 2);
  EXPECT_EQ(contacts.FindByID(guidOf(kGuidA))->LastName, QStringLiteral("first"));

  // Damage after two good contacts: they stay, the file is kept aside.
  const QByteArray damaged = good + "<contact ID=\"{bad}\" LastName=\"x\"/><contact LastName=\"never\"/></contacts>";
  writeFile(file, damaged);
  EXPECT_FALSE(contacts.LoadFromFile(file));
  // Contacts differ here from the call history, which a damaged file leaves empty.
  EXPECT_EQ(contacts.Count(), 2);
  const auto aside = filesLike("contacts.xml.bad-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readFile(dir + "/" + aside[0]), damaged);
  // The damaged file was moved, not copied, so the load below meets a missing file.
  EXPECT_FALSE(fs::exists(file));
  // Missing file: the list is cleared.
  EXPECT_FALSE(contacts.LoadFromFile(file));
  // Here too the lists differ: the call history keeps its items when its file is missing.
  EXPECT_EQ(contacts.Count(), 0);
}

}  // namespace
}  // namespace quorix::foundation
