// The record a finished call leaves: which calls are kept, the item and the
// table row with their times, the answering machine's message files, event
// 259, and the history file that holds the items.
#include "quorix/engine/call_history_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quorix/foundation/listeners.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine {
namespace {

using foundation::kEmptyDateTime;
using foundation::TDateTime;

constexpr TDateTime kDay = 46000.0;  // a date at midnight
// Times are days with a fraction, so a clock time is its seconds divided by 86400: at(0, 12, 0, 0)
// is kDay + 0.5. The day offset lets a case cross midnight.
constexpr TDateTime at(int day, int h, int m, int s) { return kDay + day + (h * 3600 + m * 60 + s) / 86400.0; }

struct Heard {
  std::vector<std::pair<foundation::TMyListenerEvent, void*>> events;
  // The listener list takes a plain function, so the object that collects the events travels
  // through the context pointer. The events are kept in the order they arrive, together with their
  // sender.
  static void Proc(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
    static_cast<Heard*>(context)->events.emplace_back(event, sender);
  }
};

class CallHistoryRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener list has to exist before a listener can be added to it.
    foundation::CreateListenerList();
    ASSERT_TRUE(foundation::AddEventListener(&Heard::Proc, &heard));
  }
  // The listener must go before the fixture does, because the list would otherwise keep a pointer
  // to the destroyed heard. It is removed with the same function and context it was added with.
  void TearDown() override { foundation::RemoveEventListener(&Heard::Proc, &heard); }
  foundation::test::TempDir dir{"qx-history"};
  Heard heard;
};

// Runs each kind of ended call through StoreCallInHistory and compares the item, the row, the
// event and the log line, or checks that all of them are absent.
TEST_F(CallHistoryRecord, EachKindOfCallLeavesItsRecordOrNone) {
  struct Case {
    const char* name;
    TEndedCall call;
    bool stored;
    const char* callType;
    bool missed;
    int64_t seconds;
    const char* durationText;
  };
  // Builds an outgoing call. The two flags tell how far dialling got, since a call without a
  // connection is kept only if it reached at least one of these stages.
  auto out = [](bool proceeding, bool ringBack, TDateTime c, TDateTime d) {
    TEndedCall call;
    call.outgoing = true;
    call.reachedProceeding = proceeding;
    call.reachedRingBack = ringBack;
    call.created = at(0, 10, 0, 0);
    call.connected = c;
    call.disconnected = d;
    call.slot = 1;
    call.localParty = "Ann (200)";
    call.remoteParty = "300";
    return call;
  };
  // Builds an incoming call. It sets no progress flags, because incoming calls are kept even when
  // nobody answered them.
  auto in = [](TDateTime c, TDateTime d) {
    TEndedCall call;
    call.created = at(0, 10, 0, 0);
    call.connected = c;
    call.disconnected = d;
    call.localParty = "Ann (200)";
    call.remoteParty = "Bob (100)";
    return call;
  };
  // The seconds follow from the two times: 10:00:05 to 10:01:35 is 90, and 23:59:30 to 0:00:45 on
  // the next day is 30 + 45 = 75. Hours do not wrap into days, so 90000 s reads 25:00:00. An end
  // before the start gives 0, not a negative duration.
  const Case cases[] = {
      {"outgoing answered", out(false, true, at(0, 10, 0, 5), at(0, 10, 1, 35)), true, "OUTGOING", false, 90, "1:30"},
      {"outgoing busy after proceeding", out(true, false, kEmptyDateTime, kEmptyDateTime), true, "OUTGOING", false,
       0, "0:00"},
      {"outgoing hung up while dialling", out(false, false, kEmptyDateTime, kEmptyDateTime), false, "", false, 0, ""},
      {"incoming answered", in(at(0, 10, 0, 3), at(0, 11, 2, 3)), true, "INCOMING", false, 3720, "1:02:00"},
      {"incoming missed or rejected", in(kEmptyDateTime, kEmptyDateTime), true, "INCOMING", true, 0, "0:00"},
      {"across midnight", in(at(0, 23, 59, 30), at(1, 0, 0, 45)), true, "INCOMING", false, 75, "1:15"},
      {"a day and an hour", out(true, true, at(0, 9, 0, 0), at(1, 10, 0, 0)), true, "OUTGOING", false, 90000,
       "25:00:00"},
      {"clock set back during the call", in(at(0, 10, 0, 0), at(0, 9, 59, 0)), true, "INCOMING", false, 0, "0:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new list and an empty event record for each case keep the counts below at exactly one.
    foundation::TMyCallHistoryList list(dir.path());
    heard.events.clear();
    foundation::test::LogCapture log;
    const TStoredCall stored = StoreCallInHistory(list, dir.path(), c.call);
    EXPECT_EQ(ShouldStoreCall(c.call), c.stored);
    EXPECT_EQ(CallDurationSeconds(c.call.connected, c.call.disconnected), c.seconds);
    // A call that is not kept must leave no trace at all: no item, no event and not even the log
    // line.
    if (!c.stored) {
      EXPECT_EQ(stored.item, nullptr);
      EXPECT_EQ(list.Count(), 0);
      EXPECT_TRUE(heard.events.empty());
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_NE(stored.item, nullptr);
    ASSERT_EQ(list.Count(), 1);
    const foundation::TMyCallHistoryListItem& item = *list.GetItemAt(0);
    EXPECT_EQ(&item, stored.item);
    EXPECT_NE(item.ID, foundation::TGuid{});
    EXPECT_EQ(item.Origin, c.call.outgoing ? foundation::coOutbound : foundation::coInbound);
    // The times are compared exactly, since they are copied and not recalculated. Only the
    // duration is derived from them.
    EXPECT_EQ(item.CreatedTime, c.call.created);
    EXPECT_EQ(item.ConnectedTime, c.call.connected);
    EXPECT_EQ(item.DisconnectedTime, c.call.disconnected);
    EXPECT_EQ(item.Slot, c.call.slot);
    EXPECT_EQ(item.LocalParty.toStdString(), c.call.localParty);
    EXPECT_EQ(item.RemoteParty.toStdString(), c.call.remoteParty);
    EXPECT_EQ(item.GetDurationText(), c.durationText);
    EXPECT_EQ(stored.row.callType, c.callType);
    EXPECT_EQ(stored.row.missed, c.missed);
    EXPECT_EQ(stored.row.connected, c.call.connected);
    EXPECT_EQ(stored.row.disconnected, c.call.disconnected);
    // 38 characters are the GUID text with its braces and hyphens: 32 digits, four hyphens and two
    // braces.
    EXPECT_EQ(stored.row.id.size(), 38u);
    EXPECT_TRUE(stored.row.amRecordId.empty());
    // Event 259 once, after the item is in the list, with the item as sender.
    ASSERT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(heard.events[0].first, foundation::leCallHistoryItemAdded);
    EXPECT_EQ(heard.events[0].second, stored.item);
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("VL - TRYING TO STORE CALL..."), std::string::npos) << lines[0];
  }
}

// A call taken by the answering machine was connected technically, but the user missed it. The
// item keeps the real times while the row shows none and counts the call as missed.
TEST_F(CallHistoryRecord, TheAnsweringMachinesCallKeepsItsTimesOnlyInTheItem) {
  TEndedCall call;
  call.created = at(0, 8, 0, 0);
  call.connected = at(0, 8, 0, 10);
  call.disconnected = at(0, 8, 1, 0);
  call.answeringMachineTook = true;
  call.forwardUrl = "sip:voicemail@pbx.local";
  call.amMessageId = "{5A1D7C3E-0000-4000-8000-000000000001}";
  std::vector<std::string> saved;
  // Receives the full path for each copy and really writes a file, because the media check and the
  // delete below look at the disk.
  auto save = [&](const std::string& file) {
    saved.push_back(file);
    std::ofstream(file) << "memo";
  };
  foundation::TMyCallHistoryList list(dir.path());
  const TStoredCall stored = StoreCallInHistory(list, dir.path(), call, save);
  ASSERT_NE(stored.item, nullptr);
  EXPECT_EQ(stored.item->ConnectedTime, call.connected);
  EXPECT_EQ(stored.item->DisconnectedTime, call.disconnected);
  EXPECT_EQ(stored.item->AnsweringMachineText.toStdString(), call.forwardUrl);
  EXPECT_EQ(stored.row.connected, kEmptyDateTime);
  EXPECT_EQ(stored.row.disconnected, kEmptyDateTime);
  EXPECT_TRUE(stored.row.missed);
  EXPECT_EQ(stored.row.amRecordId, call.amMessageId);
  EXPECT_EQ(stored.row.forwardUrl, call.forwardUrl);
  // The record and the item share their GUID, so that a message deleted
  // through one is found through the other.
  EXPECT_EQ(stored.row.id, foundation::GuidToString(stored.item->ID));
  // The message under its own id, then under the item's GUID.
  ASSERT_EQ(saved.size(), 2u);
  // The file names come from two different ids: the first from the message id with its braces, the
  // second from the item, so that each can be found from its own side.
  EXPECT_EQ(saved[0], dir.path() + "/" + call.amMessageId + ".kvm");
  EXPECT_EQ(saved[1], stored.item->MediaFile(".cvm"));
  EXPECT_TRUE(stored.item->HasMediaFile());
  // The history list's delete takes the memo with it.
  EXPECT_TRUE(list.Delete(foundation::CallItemKeyByIndex(0)));
  EXPECT_FALSE(std::filesystem::exists(saved[1]));

  // No message recorded, or an id that would leave the folder: nothing saved.
  for (const char* id : {"", "../../etc/passwd", "a/b", ".."}) {
    SCOPED_TRACE(id);
    saved.clear();
    call.amMessageId = id;
    const TStoredCall again = StoreCallInHistory(list, dir.path(), call, save);
    EXPECT_NE(again.item, nullptr);
    EXPECT_TRUE(again.row.amRecordId.empty());
    EXPECT_TRUE(saved.empty());
  }
  // An outgoing call the answering machine never saw keeps its times in the row.
  call.outgoing = true;
  call.reachedRingBack = true;
  call.answeringMachineTook = false;
  // The row depends on whether the machine took the call, not on the leftover forward address and
  // message id, which are still set in this call.
  EXPECT_EQ(HistoryRowFor(call).connected, call.connected);
  EXPECT_FALSE(HistoryRowFor(call).missed);
}

TEST_F(CallHistoryRecord, TheHistoryFileHoldsTheRecordsAndLoadsBack) {
  const std::string file = dir.path() + "/callhistory.xml";
  struct Row {
    bool outgoing;
    std::string local, remote;
    TDateTime connected, disconnected;
    int32_t slot;
  };
  // The rows cover what is hard to write to XML: a call across midnight, empty times, quotes and
  // markup characters, and control characters next to a multi-byte euro sign. The literal is split
  // after the euro sign because a hex escape would swallow the digit that follows.
  const Row rows[] = {
      {true, "Ann (200)", "300", at(0, 23, 59, 30), at(1, 0, 0, 45), 0},
      {false, "Ann (200)", "Bob \"the boss\" <&> (100)", kEmptyDateTime, kEmptyDateTime, 2},
      {false, "200", std::string("Eve\x01\x1b (") + "\xE2\x82\xAC" + "1)", at(0, 9, 0, 0), at(1, 10, 0, 0), 5},
  };
  // The ids are collected outside the inner block, as the list that wrote the file is gone when
  // the second one loads it. What is compared below can therefore only come from the file.
  std::vector<foundation::TGuid> ids;
  {
    foundation::TMyCallHistoryList list(dir.path());
    for (const Row& r : rows) {
      TEndedCall call;
      call.outgoing = r.outgoing;
      call.reachedProceeding = true;
      call.created = at(0, 7, 0, 0);
      call.connected = r.connected;
      call.disconnected = r.disconnected;
      call.localParty = r.local;
      call.remoteParty = r.remote;
      call.slot = r.slot;
      const TStoredCall stored = StoreCallInHistory(list, dir.path(), call);
      ASSERT_NE(stored.item, nullptr);
      ids.push_back(stored.item->ID);
    }
    ASSERT_TRUE(list.SaveToFile(file));
  }
  foundation::TMyCallHistoryList loaded(dir.path());
  ASSERT_TRUE(loaded.LoadFromFile(file));
  ASSERT_EQ(loaded.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Row& r = rows[i];
    const foundation::TMyCallHistoryListItem* item = loaded.GetItemAt(i);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->ID, ids[size_t(i)]);
    EXPECT_EQ(item->Origin, r.outgoing ? foundation::coOutbound : foundation::coInbound);
    EXPECT_EQ(item->Slot, r.slot);
    EXPECT_EQ(item->LocalParty.toStdString(), r.local);
    // The times pass through text, so a small rounding is allowed: 1e-8 of a day is a little under
    // a millisecond.
    EXPECT_NEAR(item->CreatedTime, at(0, 7, 0, 0), 1e-8);
    EXPECT_NEAR(item->ConnectedTime, r.connected, 1e-8);
    EXPECT_NEAR(item->DisconnectedTime, r.disconnected, 1e-8);
  }
  EXPECT_EQ(loaded.GetItemAt(1)->RemoteParty.toStdString(), rows[1].remote);
  // Characters the file cannot hold come back as replacement characters;
  // the file stays loadable and the rest of the text stays.
  EXPECT_EQ(loaded.GetItemAt(2)->RemoteParty, QString::fromUtf8("Eve\xEF\xBF\xBD\xEF\xBF\xBD (\xE2\x82\xAC" "1)"));
  // The durations are worked out from the loaded times, which shows that the rounding does not
  // cost a second: 75 s still reads 1:15.
  EXPECT_EQ(loaded.GetItemAt(0)->GetDurationText(), "1:15");
  EXPECT_EQ(loaded.GetItemAt(2)->GetDurationText(), "25:00:00");
}

// After a quiet spell the history is written at once; while calls keep
// ending, at most once a gap, each write taking every call stored before.
TEST(HistorySaveGate, OnceAtOnceThenOncePerGap) {
  constexpr int64_t kGap = 2000;
  constexpr int64_t kNone = THistorySaveGate::kNone;
  enum Action { kStore, kWrite };  // a call is stored; the engine writes if due
  struct Step {
    const char* what;
    Action action;
    int64_t now;
    bool written;
    int64_t due;  // afterwards
  };
  // The due time is the later of the call's own time and the last write plus the gap. After the
  // write at 100, a call at 900 is due at 2100, and the one at 1500 does not push that back. At
  // 9000 the gap has long passed, so the call is due at once.
  const Step steps[] = {
      {"nothing stored: nothing to write", kWrite, 0, false, kNone},
      {"the first call: due at once", kStore, 100, false, 100},
      {"written", kWrite, 100, true, kNone},
      {"a call soon after: due after the gap", kStore, 900, false, 2100},
      {"not yet", kWrite, 900, false, 2100},
      {"another call meanwhile: the same write", kStore, 1500, false, 2100},
      {"a moment before", kWrite, 2099, false, 2100},
      {"written with both", kWrite, 2100, true, kNone},
      {"a call long after: due at once", kStore, 9000, false, 9000},
      {"written", kWrite, 9000, true, kNone},
  };
  THistorySaveGate gate(kGap);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Stays false for a store step, so the written column is false there as well.
    bool written = false;
    if (s.action == kStore) {
      gate.Changed(s.now);
    } else if ((written = gate.Due(s.now))) {
      // Asking whether a write is due does not record one. The writer has to report it with Saved,
      // which clears the due time and starts the next gap.
      gate.Saved(s.now);
    }
    EXPECT_EQ(written, s.written);
    EXPECT_EQ(gate.DueMs(), s.due);
  }
  // A write that was not due (at shutdown) starts the gap as well.
  gate.Saved(20000);
  gate.Changed(20500);
  EXPECT_EQ(gate.DueMs(), 22000);
}

}  // namespace
}  // namespace quorix::engine
