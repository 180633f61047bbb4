// The engine's tables: calculated fields of call records, contacts and
// announcements; the voice messages and recordings a delete takes from both
// windows' lists; the trim to the last records; the XML data packets on
// disk, and the files that cannot be read.
#include "quorix/engine/engine_datasets.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>

#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::engine {
namespace {

namespace fd = quorix::foundation;
using fd::kEmptyDateTime;
using fd::TDateTime;

constexpr TDateTime kDatasetDay = 46000.0;
// TDateTime counts days, so the time of day becomes a fraction: DatasetAt(0, 9, 0, 5) is 46000 +
// 32405/86400, about 46000.37506. The parts are simply summed, so a second count above 59 carries
// into the minutes, and day 1 gives times past midnight.
constexpr TDateTime DatasetAt(int day, int h, int m, int s) {
  return kDatasetDay + day + (h * 3600 + m * 60 + s) / 86400.0;
}

// Everything a signal of the tables said, in order.
template <class Arg>
struct DatasetHeard {
  std::vector<Arg> args;
  int count() const { return int(args.size()); }
  // Needs at least one entry, as does operator[]; back() on an empty vector is undefined. The
  // tests check count() with ASSERT_EQ before the first access.
  const Arg& back() const { return args.back(); }
  const Arg& operator[](size_t i) const { return args[i]; }
};
// The slot keeps a raw pointer to the heap object, whose address stays the same when the
// unique_ptr is handed to the caller. Nothing disconnects the slot, so the caller must hold the
// result for as long as data may still emit. Arg(arg) converts the signal's argument, which lets
// item pointers be kept as plain const void*.
template <class Arg, class Signal>
std::unique_ptr<DatasetHeard<Arg>> Listen(TEngineDatasets& data, Signal signal) {
  auto heard = std::make_unique<DatasetHeard<Arg>>();
  QObject::connect(&data, signal, [h = heard.get()](const auto& arg) { h->args.push_back(Arg(arg)); });
  return heard;
}
// For signals without an argument: each emission stores a 0, so count() works as it does for
// Listen.
template <class Signal>
std::unique_ptr<DatasetHeard<int>> ListenBare(TEngineDatasets& data, Signal signal) {
  auto heard = std::make_unique<DatasetHeard<int>>();
  QObject::connect(&data, signal, [h = heard.get()] { h->args.push_back(0); });
  return heard;
}

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the next line runs. An existing file is overwritten.
void Touch(const std::string& path, const std::string& text = "memo") { std::ofstream(path) << text; }
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Binary mode keeps \r\n and every other byte as stored, which the byte-for-byte comparisons
// depend on. A file that cannot be opened reads as an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files in folder whose names begin with name + ".bad-", the form under which a failed load
// keeps the damaged file. Directory order is unspecified, so index the result only when it holds a
// single entry.
std::vector<std::string> BadCopies(const std::string& folder, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(name + ".bad-", 0) == 0) out.push_back(e.path().string());
  return out;
}

// Each test gets its own folder, history list, recording list and tables. StoreCall feeds the list
// and the table together, which lets a test delete on one side and look at the other.
class EngineDatasets : public ::testing::Test {
 protected:
  // googletest runs this after the fixture's members are built, so the lists and data already
  // exist when the application object and the listener list are made.
  void SetUp() override {
    fd::test::EnsureCoreApplication();
    fd::CreateListenerList();
  }

  // An ended call stored as the call does it: item, files, record.
  TStoredCall StoreCall(bool outgoing, TDateTime connected, TDateTime disconnected, const std::string& messageId = "") {
    TEndedCall call;
    call.outgoing = outgoing;
    call.reachedRingBack = true;
    call.created = DatasetAt(0, 9, 0, 0);
    call.connected = connected;
    call.disconnected = disconnected;
    call.localParty = "alice";
    call.remoteParty = "Ann (+491234)";
    call.slot = 2;
    call.amMessageId = messageId;
    TSaveMessage save;
    // With an empty id, save stays an empty function and the call has no voice message. Otherwise
    // it writes a small file at whatever path StoreCallInHistory passes in.
    if (!messageId.empty()) save = [](const std::string& file) { Touch(file); };
    const TStoredCall stored = StoreCallInHistory(list, dir.path(), call, save);
    // Comes after the call's files are written, because AppendCall also announces the message file
    // through AudioFileAdded.
    data.AppendCall(stored);
    return stored;
  }
  // Path of the copy that belongs to the call record. The history item has a second copy of the
  // same message, found through MediaFile(".cvm"); the two can be deleted or kept separately.
  std::string Kvm(const std::string& id) const { return dir.path() + "/" + id + ".kvm"; }
  // 1 is an outgoing call, 0 an incoming one, and -1 an incoming call with a voice message.
  int Type(int row) { return data.CallHistory().Value(row, "CallTypeInt").toInt(); }

  // Declaration order matters: the lists and data take the folder's path, and data also works on
  // both lists. Members are destroyed in reverse, so data goes first and the folder last.
  fd::test::TempDir dir{"qx-datasets"};
  fd::TMyCallHistoryList list{dir.path()};
  fd::TMyRecordingList recordings{dir.path()};
  TEngineDatasets data{list, recordings, dir.path()};
};

TEST_F(EngineDatasets, CallRecordsComputeTheirTypeAndDuration) {
  struct Case {
    const char* name;
    bool outgoing;
    TDateTime connected, disconnected;
    std::string message;
    int type;
    int64_t seconds;
  };
  // Expected seconds are disconnected minus connected: 9:01:07 less 9:00:05 is 62, and 23:59:30 to
  // 0:00:10 the next day is 40. A call that never connected has 0, and so has one whose end lies
  // an hour before its start, instead of -3600.
  const Case cases[] = {
      {"answered outgoing", true, DatasetAt(0, 9, 0, 5), DatasetAt(0, 9, 1, 7), "", 1, 62},
      {"across midnight", true, DatasetAt(0, 23, 59, 30), DatasetAt(1, 0, 0, 10), "", 1, 40},
      {"a day and an hour", false, DatasetAt(0, 8, 0, 0), DatasetAt(1, 9, 0, 0), "", 0, 25 * 3600},
      {"missed incoming", false, kEmptyDateTime, kEmptyDateTime, "", 0, 0},
      {"voice message", false, kEmptyDateTime, kEmptyDateTime, "0123456789ABCDEF0123456789ABCDEF", -1, 0},
      {"clock went back", false, DatasetAt(0, 10, 0, 0), DatasetAt(0, 9, 0, 0), "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCall(c.outgoing, c.connected, c.disconnected, c.message);
    // Records pile up over the cases, so the one just stored is the last row.
    const int row = data.CallHistory().RecordCount() - 1;
    EXPECT_EQ(Type(row), c.type);
    // Duration is a fraction of a day like the time stamps: 62 seconds are stored as about
    // 0.000718. Multiplying by 86400 gives seconds again, compared with a tolerance for the
    // floating-point division.
    EXPECT_NEAR(data.CallHistory().Value(row, "Duration").toDouble() * 86400.0, double(c.seconds), 1e-6);
    EXPECT_EQ(data.CallHistory().Text(row, "CallType"), c.outgoing ? "OUTGOING" : "INCOMING");
    EXPECT_EQ(data.CallHistory().Text(row, "RemoteParty"), "Ann (+491234)");
    EXPECT_EQ(data.CallHistory().Value(row, "Slot").toInt(), 2);
    // The flag marks an incoming call that was not answered. Of these cases the missed call and
    // the voice message have it; the answered and outgoing ones have 0.
    EXPECT_EQ(data.CallHistory().Value(row, "DummyFlag").toInt(), int(!c.outgoing && c.connected == kEmptyDateTime));
  }
  // A message id that would leave the folder names no file.
  data.CallHistory().Append({{"CallType", "INCOMING"}, {"AmRecordID", "../x"}});
  // The file really exists at the place the id points to, so a type of 0 shows that the id was
  // refused and not merely that no file was found.
  Touch(dir.path() + "/../x.kvm");
  data.CallHistory().Refresh();
  EXPECT_EQ(Type(data.CallHistory().RecordCount() - 1), 0);
  // The file lies beside the test's folder, not in it, so it is removed by hand.
  std::filesystem::remove(dir.path() + "/../x.kvm");
}

// Walks through each way a message can go: by its id, by the item's memo, by deleting the item, by
// deleting the record and by clearing the list. Records outlive their items here, so the row
// numbers used below count every call stored so far and not yet deleted.
TEST_F(EngineDatasets, DeletingAVoiceMessageTakesBothCopiesAndTellsTheWindows) {
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  auto added = Listen<QString>(data, &TEngineDatasets::AudioFileAdded);
  auto removed = Listen<QString>(data, &TEngineDatasets::AudioFileRemoved);
  auto changed = Listen<const void*>(data, &TEngineDatasets::HistoryItemChanged);
  const TStoredCall stored = StoreCall(false, kEmptyDateTime, kEmptyDateTime, id);
  // An assertion that stops the test, since the next line reads the first entry. The signal
  // carries the bare file name without the folder.
  ASSERT_EQ(added->count(), 1);
  EXPECT_EQ(added->args[0].toStdString(), id + ".kvm");
  EXPECT_EQ(data.RowOfHistoryItem(*stored.item), 0);
  EXPECT_EQ(Type(0), -1);
  EXPECT_TRUE(stored.item->HasMediaFile());

  data.DeleteVoiceMessage(QString::fromStdString(id));
  EXPECT_FALSE(Exists(Kvm(id)));
  EXPECT_FALSE(stored.item->HasMediaFile());
  EXPECT_TRUE(data.CallHistory().Text(0, "AmRecordID").isEmpty());
  // Without its message the record turns from -1 into an ordinary incoming call.
  EXPECT_EQ(Type(0), 0);
  ASSERT_EQ(removed->count(), 1);
  EXPECT_EQ(removed->args[0].toStdString(), id + ".kvm");
  EXPECT_EQ(changed->count(), 1);
  EXPECT_EQ(data.CallHistory().RecordCount(), 1);
  // The edit lists nothing again.
  EXPECT_EQ(added->count(), 1);

  // An id no record holds: only the file goes.
  Touch(Kvm("stray"));
  // The window is not asked for a record first: a file without one can still be deleted, and the
  // table keeps its single row.
  data.DeleteVoiceMessage("stray");
  EXPECT_FALSE(Exists(Kvm("stray")));
  EXPECT_EQ(data.CallHistory().RecordCount(), 1);

  // From the phone window's side: the item's memo takes the record's
  // message with it.
  const TStoredCall second = StoreCall(false, kEmptyDateTime, kEmptyDateTime, "SECOND");
  data.DeleteItemVoiceMemo(*second.item);
  EXPECT_FALSE(Exists(Kvm("SECOND")));
  EXPECT_FALSE(second.item->HasMediaFile());
  EXPECT_TRUE(data.CallHistory().Text(1, "AmRecordID").isEmpty());
  EXPECT_EQ(removed->back(), "SECOND.kvm");

  // Deleting the item deletes its record's message; deleting the record
  // deletes the item's.
  const TStoredCall third = StoreCall(false, kEmptyDateTime, kEmptyDateTime, "THIRD");
  // Copied before the deletion, because the item behind third.item must not be read once the list
  // has dropped it.
  const fd::TGuid thirdId = third.item->ID;
  EXPECT_TRUE(data.DeleteHistoryItem(thirdId));
  EXPECT_FALSE(Exists(Kvm("THIRD")));
  EXPECT_EQ(list.FindByID(thirdId), nullptr);
  // Three calls were stored and one item was deleted, yet all three records remain: deleting an
  // item takes its record's message but not the record.
  EXPECT_EQ(data.CallHistory().RecordCount(), 3);
  const TStoredCall fourth = StoreCall(false, kEmptyDateTime, kEmptyDateTime, "FOURTH");
  const std::string memo = fourth.item->MediaFile(".cvm");
  // Without this check the later test that the memo is gone would also pass if it had never been
  // written.
  ASSERT_TRUE(Exists(memo));
  // Row 3 is the fourth call, as rows 0 to 2 still hold the earlier records.
  EXPECT_TRUE(data.CallHistory().Delete(3));
  EXPECT_FALSE(Exists(Kvm("FOURTH")));
  EXPECT_FALSE(Exists(memo));
  EXPECT_EQ(removed->back(), "FOURTH.kvm");
  EXPECT_NE(list.FindByID(fourth.item->ID), nullptr);  // the call itself stays in the other list

  // Clearing the list takes every item's copies.
  const TStoredCall fifth = StoreCall(false, kEmptyDateTime, kEmptyDateTime, "FIFTH");
  auto cleared = ListenBare(data, &TEngineDatasets::HistoryCleared);
  data.ClearCallHistoryList();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(Exists(Kvm("FIFTH")));
  EXPECT_EQ(cleared->count(), 1);
}

TEST_F(EngineDatasets, TheTableKeepsTheLastHundredRecordsAndTheirMessages) {
  auto removed = Listen<QString>(data, &TEngineDatasets::AudioFileRemoved);
  StoreCall(false, kEmptyDateTime, kEmptyDateTime, "OLDEST");
  // StoreCall gives every call the same remote party, so the first record gets a name of its own
  // by which the loop below can tell that it is gone.
  data.CallHistory().SetValues(0, {{"RemoteParty", "first"}});
  // Together with the first call this makes 105 records. Call i lasts i seconds, so the duration
  // identifies the record; the five oldest drop out, and row 99 is call 104.
  for (int i = 1; i < 105; ++i) StoreCall(true, DatasetAt(0, 9, 0, 0), DatasetAt(0, 9, 0, i));
  EXPECT_EQ(data.CallHistory().RecordCount(), TEngineDatasets::kMaxCallRecords);
  // The last record is the newest; the oldest went without its message.
  EXPECT_NEAR(data.CallHistory().Value(99, "Duration").toDouble() * 86400.0, 104, 1e-6);
  for (int row = 0; row < data.CallHistory().RecordCount(); ++row)
    EXPECT_NE(data.CallHistory().Text(row, "RemoteParty"), "first");
  // Trimming the table differs from deleting a record: the message file stays on disk and no
  // AudioFileRemoved is sent.
  EXPECT_TRUE(Exists(Kvm("OLDEST")));
  EXPECT_EQ(removed->count(), 0);
  // The history list is not cut with the table; it follows the separate limit tested below.
  EXPECT_EQ(list.Count(), 105);
}

// The history list keeps its newest calls: each call beyond the limit
// takes the oldest item with its voice memo, every window told first; the
// message's own copy stays with its record.
TEST_F(EngineDatasets, TheHistoryListKeepsItsNewestCallsUpToItsLimit) {
  EXPECT_EQ(data.CallHistoryLimit(), fd::kDefaultCallHistoryMaxItems);
  data.SetCallHistoryLimit(3);
  // Each item as the windows hear of it: still in the list, with its memo.
  std::vector<std::string> removed;
  // Runs inside each removal, while the item and its memo are still there. The id is stored as
  // text because the item pointer is of no use after the handler returns.
  QObject::connect(&data, &TEngineDatasets::HistoryItemRemoved, [&](const fd::TMyCallHistoryListItem* item) {
    EXPECT_EQ(list.FindByID(item->ID), item);
    EXPECT_TRUE(Exists(item->MediaFile(".cvm")));
    removed.push_back(fd::GuidToString(item->ID));
  });
  std::vector<std::string> ids, memos;
  for (int i = 0; i < 5; ++i) {
    const TStoredCall stored = StoreCall(false, kEmptyDateTime, kEmptyDateTime, "MSG" + std::to_string(i));
    ids.push_back(fd::GuidToString(stored.item->ID));
    // The path is taken while the item is certainly in the list; calls 0 and 1 lose their items
    // later in this loop.
    memos.push_back(stored.item->MediaFile(".cvm"));
    EXPECT_EQ(list.Count(), std::min(i + 1, 3));
    // With a limit of 3, calls 0 to 2 remove nothing; call 3 brings the total to 1 and call 4 to
    // 2.
    ASSERT_EQ(int(removed.size()), std::max(0, i - 2));
  }
  EXPECT_EQ(removed, (std::vector<std::string>{ids[0], ids[1]})) << "oldest first";
  // Calls 0 and 1 have gone, so position 0 holds call 2 and position 2 holds call 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fd::GuidToString(list.GetItemAt(i)->ID), ids[size_t(i) + 2]);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Exists(memos[size_t(i)]), i >= 2) << "memo of call " << i;
    EXPECT_TRUE(Exists(Kvm("MSG" + std::to_string(i)))) << "the record's message " << i;
  }
  EXPECT_EQ(data.CallHistory().RecordCount(), 5) << "the records keep their own limit";

  // A lower limit trims at once when asked; a limit below one keeps one.
  data.SetCallHistoryLimit(0);
  EXPECT_EQ(data.CallHistoryLimit(), 1);
  // Setting the limit cut nothing by itself; this call does and returns how many items went, here
  // 3 - 1 = 2. With the two removed earlier, the handler has then seen four.
  EXPECT_EQ(data.TrimCallHistoryList(), 2);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(fd::GuidToString(list.GetItemAt(0)->ID), ids[4]);
  EXPECT_EQ(removed.size(), 4u);
}

TEST_F(EngineDatasets, ClosingTheWindowClearsEveryMissedMarkAndListsNothingAgain) {
  auto added = Listen<QString>(data, &TEngineDatasets::AudioFileAdded);
  // One row of each kind: a voice message, a missed call and an unanswered outgoing call. The
  // first two start out with the missed mark set.
  StoreCall(false, kEmptyDateTime, kEmptyDateTime, "MSG1");
  StoreCall(false, kEmptyDateTime, kEmptyDateTime);
  StoreCall(true, kEmptyDateTime, kEmptyDateTime);
  ASSERT_EQ(added->count(), 1);
  int resets = 0;
  // Observers are called both before and after a change; counting the second half alone gives one
  // per reset.
  data.CallHistory().AddObserver(
      [&](TTableChange change, int, bool before) { resets += change == TTableChange::Reset && !before; });
  // Repeated on purpose: the second and third rounds find no mark left, still reset the view once
  // each, and do not announce MSG1 as a new file.
  for (int i = 0; i < 3; ++i) data.ResetMissedCallFlags();
  for (int row = 0; row < 3; ++row) EXPECT_EQ(data.CallHistory().Value(row, "DummyFlag").toInt(), 0);
  EXPECT_EQ(added->count(), 1);
  EXPECT_EQ(resets, 3);  // one view update per close
}

TEST_F(EngineDatasets, ContactsAndAnnouncementsComputeTheirCaptions) {
  struct Case {
    const char* first;
    const char* last;
    std::array<const char*, 4> phones;
    const char* designation;
    QVariant preview;
  };
  // The designation is "last, first", or whichever name is present alone. The preview puts each
  // non-empty phone number in brackets with a blank between them, so "030 1" and "0171 2" in
  // fields 1 and 3 give "[030 1] [0171 2]". Without a number it is null.
  const Case cases[] = {
      {"", "Baker", {"030 1", "", "0171 2", ""}, "Baker", QString("[030 1] [0171 2]")},
      {"Ann", "", {"", "", "", ""}, "Ann", QVariant()},
      {"Ann", "Baker", {"", "", "", "9"}, "Baker, Ann", QString("[9]")},
      {"", "", {"", "", "", ""}, "", QVariant()},
  };
  TDataTable& t = data.Contacts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.designation);
    const int row = t.Append({{"strFirstName", c.first},
                              {"strLastName", c.last},
                              {"strPhone1", c.phones[0]},
                              {"strPhone2", c.phones[1]},
                              {"strPhone3", c.phones[2]},
                              {"strPhone4", c.phones[3]}});
    EXPECT_EQ(t.Text(row, "strDesignation"), c.designation);
    // Checked apart from the text, because a null value and an empty string both turn into "" in
    // the next comparison.
    EXPECT_EQ(t.Value(row, "strPreview").isNull(), c.preview.isNull());
    EXPECT_EQ(t.Text(row, "strPreview"), c.preview.toString());
  }
  // A calculated field is never written.
  EXPECT_FALSE(t.SetValues(0, {{"strDesignation", "x"}}));

  TDataTable& a = data.Announcements();
  // Both rows carry the same designation, so the ID alone decides: the built-in announcement shows
  // the text of the current language, the other its own.
  a.Append({{"ID", TEngineDatasets::kBuiltInAnnouncementID}, {"Designation", "mine"}});
  a.Append({{"ID", "{00000000-0000-0000-0000-000000000002}"}, {"Designation", "mine"}});
  EXPECT_EQ(a.Text(0, "DesignationCALC").toStdString(), fd::GetLangStr(7));
  EXPECT_EQ(a.Text(1, "DesignationCALC"), "mine");
}

TEST_F(EngineDatasets, DataPacketsRoundTripByteForByte) {
  TDataTable& t = data.Contacts();
  // Quotes, angle brackets, an ampersand, line breaks, a tab and non-ASCII letters all have to
  // survive the XML. The literal with \x01 is split in two because a following b would be read as
  // part of the hex escape.
  t.Append({{"strFirstName", "Jürgen \"Jo\""},
            {"strLastName", "<Müller & Söhne>"},
            {"strPhone1", "+49 (30) 1234"},
            {"strRemark", "line one\r\nline\ttwo €"},
            {"strCountry",
             "a\x01"
             "b"},                           // XML cannot carry it: it comes back as U+FFFD
            {"strZip", "12345678901234"}});  // longer than its field
  t.Append({{"strLastName", "Baker"}});
  // The value is cut to the field's ten characters on Append, before anything is saved.
  EXPECT_EQ(t.Text(0, "strZip"), "1234567890");
  const std::string file = dir.path() + "/contacts.dat";
  ASSERT_TRUE(data.SaveContacts(file));
  // The file holds personal contacts, and the mode is owner read and write with nothing for group
  // or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string first = ReadBytes(file);
  EXPECT_EQ(first.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<DATAPACKET Version=\"2.0\">"
                        "<METADATA><FIELDS><FIELD attrname=\"strFirstName\" fieldtype=\"string\" WIDTH=\"128\"/>",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find("<FIELD attrname=\"strRemark\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>"), std::string::npos);
  EXPECT_EQ(first.find("strDesignation"), std::string::npos);  // calculated: not stored

  // A second set of tables, so whatever its contacts hold can have come from the file alone.
  TEngineDatasets other(list, recordings, dir.path());
  ASSERT_TRUE(other.LoadContacts(file));
  ASSERT_EQ(other.Contacts().RecordCount(), 2);
  EXPECT_EQ(other.Contacts().Text(0, "strCountry"), QString("a") + QChar(0xFFFD) + "b");
  // Puts the replaced text into the source table, so that the loop can compare every field without
  // an exception for strCountry.
  t.SetValues(0, {{"strCountry", other.Contacts().Value(0, "strCountry")}});
  for (int field = 0; field < t.FieldCount(); ++field)
    for (int row = 0; row < 2; ++row)
      EXPECT_EQ(other.Contacts().Value(row, field), t.Value(row, field)) << t.Field(field).name << " row " << row;
  ASSERT_TRUE(other.SaveContacts(file));
  // The second table already holds U+FFFD, so equal bytes mean that the replacement was made when
  // the first file was written.
  EXPECT_EQ(ReadBytes(file), first);

  // Call records with their time stamps to the millisecond.
  StoreCall(true, DatasetAt(0, 23, 59, 30) + 0.123 / 86400, DatasetAt(1, 0, 0, 10));
  StoreCall(false, kEmptyDateTime, kEmptyDateTime);
  const std::string kch = dir.path() + "/calls.kch";
  ASSERT_TRUE(data.SaveCallHistory(kch));
  const std::string calls = ReadBytes(kch);
  // This comes from the second call, which never connected: an empty time is written as this fixed
  // text and not left out.
  EXPECT_NE(calls.find("ConnectedTime=\"18991231T00:00:00000\""), std::string::npos) << calls;
  ASSERT_TRUE(other.LoadCallHistory(kch));
  ASSERT_EQ(other.CallHistory().RecordCount(), 2);
  // 0.123 seconds are about 1.4e-6 days, far above the tolerance of 1e-9, so losing the
  // milliseconds in the file would fail here.
  EXPECT_NEAR(other.CallHistory().Value(0, "ConnectedTime").toDouble(), DatasetAt(0, 23, 59, 30) + 0.123 / 86400, 1e-9);
  // The exact difference is 39.877 seconds; the calculated duration comes out as a whole 40.
  EXPECT_NEAR(other.CallHistory().Value(0, "Duration").toDouble() * 86400, 40, 1e-6);
  ASSERT_TRUE(other.SaveCallHistory(kch));
  EXPECT_EQ(ReadBytes(kch), calls);

  // A packet written elsewhere: fields this table lacks are ignored, fields
  // the file lacks stay empty, other encodings and line breaks are fine.
  std::ofstream(file, std::ios::binary)
      << "\xEF\xBB\xBF<?xml version=\"1.0\" standalone=\"yes\"?>\n<DATAPACKET Version=\"2.0\">\n<METADATA><FIELDS>"
         "<FIELD attrname=\"strLastName\" fieldtype=\"string.uni\" WIDTH=\"256\"/>"
         "<FIELD attrname=\"Extra\" fieldtype=\"i4\"/></FIELDS><PARAMS CHANGE_LOG=\"1 0 4\"/></METADATA>\n"
         "<ROWDATA><ROW RowState=\"4\" strLastName=\"7eleven\" Extra=\"5\"/></ROWDATA></DATAPACKET>";
  ASSERT_TRUE(other.LoadContacts(file));
  // The table held two contacts before; a load replaces the rows and does not add to them.
  ASSERT_EQ(other.Contacts().RecordCount(), 1);
  EXPECT_EQ(other.Contacts().Text(0, "strLastName"), "7eleven");
  EXPECT_TRUE(other.Contacts().Value(0, "strFirstName").isNull());
}

TEST_F(EngineDatasets, UnreadableFilesAreMovedAsideAndTheTableStaysEmpty) {
  // Deliberately unfinished: it stops inside ROWDATA, and each case appends its own rows and
  // closing tags, or breaks off in the middle of a row.
  const std::string valid =
      "<?xml version=\"1.0\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ConnectedTime\" fieldtype=\"SQLdateTime\"/><FIELD attrname=\"Slot\" fieldtype=\"i4\"/>"
      "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  struct Bad {
    const char* what;
    std::string bytes;
    // A piece of text that at least one log line must contain, so each kind of damage is told
    // apart and not just reported as a failure.
    const char* reason;
  };
  const Bad bad[] = {
      {"binary packet", std::string("\x96\x19\xE0\xBD\x01\x00\x00\x00", 8) + std::string(100, '\0'), "binary"},
      {"not XML", "hello", "not an XML"},
      {"cut short", valid + "<ROW Slot=\"1\"/><ROW Sl", "damaged XML"},
      {"bad time", valid + "<ROW ConnectedTime=\"2024-01-01\"/></ROWDATA></DATAPACKET>", "date-time"},
      {"bad number", valid + "<ROW Slot=\"1e9\"/></ROWDATA></DATAPACKET>", "integer"},
      {"another type",
       "<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"Slot\" fieldtype=\"string\"/>"
       "</FIELDS></METADATA><ROWDATA/></DATAPACKET>",
       "another type"},
      {"other root", "<CallHistory/>", "DATAPACKET"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    // A new folder for each case, so that exactly one moved copy is expected in it.
    fd::test::TempDir folder("qx-bad-packet");
    const std::string file = folder.path() + "/quorix.kch";
    std::ofstream(file, std::ios::binary) << b.bytes;
    // Gives the table a row, which the failed load has to clear; otherwise the count of 0 below
    // would prove nothing.
    StoreCall(true, DatasetAt(0, 9, 0, 0), DatasetAt(0, 9, 1, 0));
    fd::test::LogCapture log;
    EXPECT_FALSE(data.LoadCallHistory(file));
    EXPECT_EQ(data.CallHistory().RecordCount(), 0);
    EXPECT_FALSE(Exists(file));
    ASSERT_EQ(BadCopies(folder.path(), "quorix.kch").size(), 1u);
    // The damaged file is kept under its new name with its contents unchanged, so the user's data
    // is not lost.
    EXPECT_EQ(ReadBytes(BadCopies(folder.path(), "quorix.kch")[0]), b.bytes);
    bool told = false;
    for (const std::string& line : log.Lines()) told = told || line.find(b.reason) != std::string::npos;
    EXPECT_TRUE(told) << "no log line names \"" << b.reason << "\"";
  }
  // A missing file is no damage: nothing is moved or written.
  EXPECT_FALSE(data.LoadContacts(dir.path() + "/none.dat"));
  EXPECT_EQ(data.Contacts().RecordCount(), 0);
  EXPECT_FALSE(Exists(dir.path() + "/none.dat"));
  // An empty table saves and loads as one.
  ASSERT_TRUE(data.SaveContacts(dir.path() + "/empty.dat"));
  // Added after the save, so a successful load of the empty file must remove it again.
  data.Contacts().Append({{"strLastName", "x"}});
  EXPECT_TRUE(data.LoadContacts(dir.path() + "/empty.dat"));
  EXPECT_EQ(data.Contacts().RecordCount(), 0);
}

TEST_F(EngineDatasets, RecordingsDeletedByFileOrByItemLeaveBothLists) {
  auto removed = Listen<QString>(data, &TEngineDatasets::AudioFileRemoved);
  auto gone = Listen<const void*>(data, &TEngineDatasets::RecordingRemoved);
  fd::TMyRecordingListItem* item = recordings.Add();
  item->ID = fd::NewGuid();
  // The item's id plus the extension is the file name, and this is what links the two: deleting
  // the file by name below also finds and removes the item.
  const std::string name = fd::GuidToString(item->ID) + ".wav";
  Touch(dir.path() + "/" + name);
  data.DeleteRecordingFile(QString::fromStdString(name));
  EXPECT_FALSE(Exists(dir.path() + "/" + name));
  EXPECT_EQ(recordings.Count(), 0);
  EXPECT_EQ(gone->count(), 1);
  ASSERT_EQ(removed->count(), 1);
  EXPECT_EQ(removed->args[0].toStdString(), name);

  // A WAV file of the folder that no item names.
  Touch(dir.path() + "/a.wav");
  data.DeleteRecordingFile("a.wav");
  EXPECT_FALSE(Exists(dir.path() + "/a.wav"));
  EXPECT_EQ(removed->back(), "a.wav");
  // Nothing outside the folder.
  Touch(dir.path() + "/../outside.wav");
  // The file exists, so its survival shows that a name leading out of the folder is refused.
  data.DeleteRecordingFile("../outside.wav");
  EXPECT_TRUE(Exists(dir.path() + "/../outside.wav"));
  std::filesystem::remove(dir.path() + "/../outside.wav");

  // From the phone window: by the item.
  fd::TMyRecordingListItem* next = recordings.Add();
  next->ID = fd::NewGuid();
  // Copied because the item is gone after the first deletion, while the id is needed for the
  // signal's file name and for the second attempt, which returns false.
  const fd::TGuid id = next->ID;
  Touch(next->MediaFile(".wav"));
  EXPECT_TRUE(data.DeleteRecording(id));
  EXPECT_EQ(recordings.Count(), 0);
  EXPECT_EQ(removed->back().toStdString(), fd::GuidToString(id) + ".wav");
  EXPECT_FALSE(data.DeleteRecording(id));
}

TEST_F(EngineDatasets, AStoppedRecordingInTheFolderIsAnnounced) {
  auto added = Listen<QString>(data, &TEngineDatasets::AudioFileAdded);
  Touch(dir.path() + "/rec.wav");
  // Takes a full path but announces the bare name, after checking that the file lies in the folder
  // and exists.
  data.RecordingFileStopped(QString::fromStdString(dir.path() + "/rec.wav"));
  ASSERT_EQ(added->count(), 1);
  EXPECT_EQ(added->back(), "rec.wav");
  // The same folder by another spelling.
  data.RecordingFileStopped(QString::fromStdString(dir.path() + "/./rec.wav"));
  // Paths are compared by the folder they mean and not by their spelling. Repeats are not filtered
  // out: the same file is announced a second time.
  EXPECT_EQ(added->count(), 2);
  // Saved elsewhere, or gone already: not the folder's.
  Touch(dir.path() + "/../elsewhere.wav");
  data.RecordingFileStopped(QString::fromStdString(dir.path() + "/../elsewhere.wav"));
  std::filesystem::remove(dir.path() + "/../elsewhere.wav");
  data.RecordingFileStopped(QString::fromStdString(dir.path() + "/missing.wav"));
  // A bare name is not looked up in the folder, although rec.wav does exist there. Like the empty
  // name, it is ignored.
  data.RecordingFileStopped("rec.wav");
  data.RecordingFileStopped("");
  EXPECT_EQ(added->count(), 2);
}

TEST_F(EngineDatasets, TheModelFollowsTheTable) {
  // The second argument makes the model editable; the model of the call records further down
  // leaves it out and refuses changes.
  TDataTableModel model(data.Contacts(), true);
  int inserted = 0, removed = 0, changed = 0, reset = 0;
  QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&] { ++inserted; });
  QObject::connect(&model, &QAbstractItemModel::rowsRemoved, [&] { ++removed; });
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changed; });
  QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++reset; });
  data.Contacts().Append({{"strLastName", "Baker"}});
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(model.rowCount(), 1);
  const int last = data.Contacts().FieldIndex("strLastName");
  const int designation = data.Contacts().FieldIndex("strDesignation");
  EXPECT_EQ(model.headerData(last, Qt::Horizontal).toString(), "strLastName");
  EXPECT_TRUE(model.flags(model.index(0, last)) & Qt::ItemIsEditable);
  EXPECT_FALSE(model.flags(model.index(0, designation)) & Qt::ItemIsEditable);
  EXPECT_TRUE(model.setData(model.index(0, last), "Miller"));
  // The edit goes through to the table and comes back as one change, though the calculated
  // designation in the same row changes with it.
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(model.data(model.index(0, designation)).toString(), "Miller");
  EXPECT_TRUE(model.insertRows(0, 1));
  EXPECT_EQ(model.rowCount(), 2);
  EXPECT_TRUE(model.removeRows(0, 1));
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(model.rowCount(), 1);
  // Clearing arrives as a model reset and not as removed rows, so views drop everything at once.
  data.Contacts().Clear();
  EXPECT_EQ(reset, 1);
  EXPECT_EQ(model.rowCount(), 0);
  // A read-only model takes no edits.
  TDataTableModel calls(data.CallHistory());
  // Provides a real row, so the refusals below are due to the model being read-only and not to an
  // invalid index.
  StoreCall(true, DatasetAt(0, 9, 0, 0), DatasetAt(0, 9, 1, 0));
  EXPECT_FALSE(calls.setData(calls.index(0, 0), "x"));
  EXPECT_FALSE(calls.removeRows(0, 1));
  // Headers: the field names until the window gives them captions.
  EXPECT_EQ(model.headerData(last, Qt::Horizontal).toString(), "strLastName");
  EXPECT_TRUE(model.setHeaderData(last, Qt::Horizontal, "Last name"));
  EXPECT_EQ(model.headerData(last, Qt::Horizontal).toString(), "Last name");
  // Captions are accepted for existing columns of the horizontal header; a negative section or the
  // vertical header is turned down.
  EXPECT_FALSE(model.setHeaderData(-1, Qt::Horizontal, "x"));
  EXPECT_FALSE(model.setHeaderData(last, Qt::Vertical, "x"));
}

}  // namespace
}  // namespace quorix::engine
