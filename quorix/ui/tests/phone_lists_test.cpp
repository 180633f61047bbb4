// The phone window's Contacts, Calls and Recordings tabs on lists of a test:
// the call pictures and filters (also from the Calls menu), sorting by each
// column both ways, the contact groups, number lines and their editors
// (cascaded, reused, closed with their contact), dialling from the trees,
// and the player bar. Also the contact editor on its own.
#include "quorix/ui/phone_lists.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>

#include "platform/audio_device.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/contacts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/contact_editor.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/list_test_support.h"
#include "quorix/ui/tests/phone_fake.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::kEmptyDateTime;
using fd::test::EnvGuard;
using test::DaysAgo;
using test::WaitFor;

class PhoneListsTest : public test::PhoneWindowFixture {
 protected:
  void SetUp() override {
    PhoneWindowFixture::SetUp();
    fd::CreateListenerList();
  }
  void TearDown() override {
    m_window.reset();
    fd::FreeListenerList();
  }

  TPhoneLists& Lists() {
    if (!m_window) {
      TPhoneWindowContext ctx;
      ctx.lists.contacts = &contacts;
      ctx.lists.datasets = &data;
      ctx.lists.makeCall = [this](const std::string& target, int slot, bool given) {
        calls.push_back(target + " slot " + std::to_string(slot) + (given ? " given" : ""));
      };
      ctx.lists.ringDevice = [] { return 1; };
      ctx.lists.contactsChanged = [this] { ++saves; };
      Window(std::move(ctx));
    }
    return *m_window->Lists();
  }
  // The remote parties of the call tree as shown, top to bottom.
  std::vector<QString> Shown(QTreeWidget* tree, int column = 2) {
    std::vector<QString> out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (!tree->topLevelItem(i)->isHidden()) out.push_back(tree->topLevelItem(i)->text(column));
    return out;
  }
  QTabWidget* Tabs() { return m_window->findChild<QTabWidget*>("PageControlMain"); }
  QTreeWidgetItem* CallNode(const QString& remote) {
    for (int i = 0; i < Lists().TreeCallHistory->topLevelItemCount(); ++i)
      if (Lists().TreeCallHistory->topLevelItem(i)->text(2) == remote) return Lists().TreeCallHistory->topLevelItem(i);
    return nullptr;
  }
  void Calls() {
    // Answered inbound, a missed one, answered outbound, not reached, and
    // one with a voice message.
    test::StoreCall(data, dir.path(), false, "Ann", DaysAgo(0, 0, 0, 4), DaysAgo(0, 0, 0, 5), DaysAgo(0, 0, 1, 5), 1);
    test::StoreCall(data, dir.path(), false, "bob", DaysAgo(1, 10, 0, 0), kEmptyDateTime, kEmptyDateTime);
    test::StoreCall(data, dir.path(), true, "Carl", DaysAgo(0, 0, 0, 2), DaysAgo(0, 0, 0, 3), DaysAgo(0, 0, 0, 13), 2);
    test::StoreCall(data, dir.path(), true, "dora", DaysAgo(2, 0, 0, 0), kEmptyDateTime, kEmptyDateTime);
    test::StoreCall(data, dir.path(), false, "Eve", DaysAgo(0, 0, 0, 1), kEmptyDateTime, kEmptyDateTime, 0,
                    "AABBCCDDEEFF00112233445566778899");
  }

  fd::test::TempDir dir{"qx-phone-lists"};
  fd::TMyCallHistoryList list{dir.path()};
  fd::TMyRecordingList recordings{dir.path()};
  en::TEngineDatasets data{list, recordings, dir.path()};
  fd::TNewContatcs contacts;
  std::vector<std::string> calls;
  int saves = 0;
};

TEST_F(PhoneListsTest, CallPicturesAndFilters) {
  Calls();
  TPhoneLists& l = Lists();
  QTreeWidget* tree = l.TreeCallHistory;
  ASSERT_EQ(tree->topLevelItemCount(), 5);
  // Newest first by default.
  EXPECT_EQ(Shown(tree), (std::vector<QString>{"Ann", "Carl", "Eve", "bob", "dora"}));
  struct Picture {
    const char* remote;
    int first, second;
  };
  const Picture pictures[] = {{"Ann", -1, 0}, {"bob", -1, 2}, {"Carl", -1, 1}, {"dora", -1, 3}, {"Eve", 6, 2}};
  for (const Picture& p : pictures) {
    SCOPED_TRACE(p.remote);
    ASSERT_NE(CallNode(p.remote), nullptr);
    EXPECT_EQ(CallNode(p.remote)->data(0, TPhoneLists::kFirstPictureRole).toInt(), p.first);
    EXPECT_EQ(CallNode(p.remote)->data(0, TPhoneLists::kSecondPictureRole).toInt(), p.second);
  }
  // Texts: today's time alone, the duration right-aligned.
  EXPECT_EQ(CallNode("Ann")->text(0), DateTimeDisplayText(DaysAgo(0, 0, 0, 4)));
  EXPECT_EQ(CallNode("Ann")->text(3), "1:00");
  EXPECT_TRUE(CallNode("bob")->text(0).size() > CallNode("Ann")->text(0).size());

  // The Calls menu's entries and the switches select the same filters.
  struct Filter {
    int tag;
    std::vector<QString> shown;
    QToolButton* pressed;
  };
  const Filter filters[] = {
      {16, {"Eve", "bob"}, l.ToolSwitchCallHistoryMissed},  {15, {"Ann"}, l.ToolSwitchCallHistoryIncomming},
      {14, {"Carl"}, l.ToolSwitchCallHistoryOutgoing},      {17, {"dora"}, l.ToolSwitchCallHistoryNotReached},
      {13, {"Ann", "Carl", "Eve", "bob", "dora"}, nullptr},
  };
  // One picture per pair of kinds, drawn once: the filters keep it, and a
  // row of a kind already shown shares it (below).
  const qint64 bobPicture = CallNode("bob")->icon(0).cacheKey();
  EXPECT_NE(CallNode("Ann")->icon(0).cacheKey(), bobPicture);
  Tabs()->setCurrentIndex(0);
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.tag);
    m_window->MenuCommand(f.tag);
    EXPECT_EQ(Tabs()->currentWidget(), l.TabSheetCalls);
    EXPECT_EQ(Shown(tree), f.shown);
    for (QToolButton* b : {l.ToolSwitchCallHistoryIncomming, l.ToolSwitchCallHistoryOutgoing,
                           l.ToolSwitchCallHistoryMissed, l.ToolSwitchCallHistoryNotReached})
      EXPECT_EQ(b->isChecked(), b == f.pressed) << b->objectName().toStdString();
    if (f.tag == 16) test::SaveScreenshot(m_window.get(), "phone_calls_missed");
  }
  // A switch pressed again shows all calls.
  QTest::mouseClick(l.ToolSwitchCallHistoryMissed, Qt::LeftButton);
  EXPECT_EQ(l.HistoryFilter(), TPhoneLists::hfMissed);
  QTest::mouseClick(l.ToolSwitchCallHistoryMissed, Qt::LeftButton);
  EXPECT_EQ(l.HistoryFilter(), TPhoneLists::hfAll);
  EXPECT_FALSE(l.ToolSwitchCallHistoryMissed->isChecked());
  EXPECT_TRUE(m_window->findChild<QWidget*>("PanelAudioPlayer")->isVisible());
  test::SaveScreenshot(m_window.get(), "phone_calls");

  // A new call arrives as event 259 and takes its place.
  test::StoreCall(data, dir.path(), true, "Fred", DaysAgo(0, 0, 0, 9), DaysAgo(0, 0, 0, 9), DaysAgo(0, 0, 0, 10));
  EXPECT_EQ(Shown(tree).front(), "Fred");
  EXPECT_EQ(CallNode("bob")->icon(0).cacheKey(), bobPicture);
  EXPECT_EQ(CallNode("Fred")->icon(0).cacheKey(), CallNode("Carl")->icon(0).cacheKey());
  // Double click dials the remote party on the item's slot, as it stands.
  tree->setCurrentItem(CallNode("Carl"));
  emit tree->itemDoubleClicked(CallNode("Carl"), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"Carl slot 2 given"});
}

TEST_F(PhoneListsTest, SortingByEachColumnBothWays) {
  Calls();
  TPhoneLists& l = Lists();
  QTreeWidget* tree = l.TreeCallHistory;
  struct Click {
    int column;
    std::vector<QString> remotes;
  };
  const Click clicks[] = {
      {0, {"dora", "bob", "Eve", "Carl", "Ann"}},  // the sort column again: oldest first
      {2, {"Ann", "bob", "Carl", "dora", "Eve"}},  // another column: ascending, any case
      {2, {"Eve", "dora", "Carl", "bob", "Ann"}},
      {3, {"bob", "dora", "Eve", "Carl", "Ann"}},  // durations as numbers: 0, 0, 0, 10 s, 60 s
      {3, {"Ann", "Carl", "bob", "dora", "Eve"}},
      {0, {"Ann", "Carl", "Eve", "bob", "dora"}},  // column 0 starts newest first
  };
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.column);
    l.HeaderClicked(tree, c.column);
    std::vector<QString> shown = Shown(tree);
    if (c.column == 3) {
      // Equal durations keep no fixed order among themselves.
      std::sort(shown.begin() + (c.remotes[0] == "Ann" ? 2 : 0), shown.begin() + (c.remotes[0] == "Ann" ? 5 : 3));
      std::vector<QString> want = c.remotes;
      std::sort(want.begin() + (want[0] == "Ann" ? 2 : 0), want.begin() + (want[0] == "Ann" ? 5 : 3));
      EXPECT_EQ(shown, want);
    } else {
      EXPECT_EQ(shown, c.remotes);
    }
  }
  // Local parties are all alike; the recordings keep a sort of their own.
  fd::TMyRecordingListItem* r1 = recordings.Add();
  r1->ID = fd::NewGuid();
  r1->RemoteParty = "zed";
  r1->RecordStartTime = DaysAgo(0, 0, 0, 1);
  r1->RecordStopTime = r1->RecordStartTime + 5 / 86400.0;
  fd::TMyRecordingListItem* r2 = recordings.Add();
  r2->ID = fd::NewGuid();
  r2->RemoteParty = "Amy";
  r2->RecordStartTime = DaysAgo(0, 0, 0, 2);
  r2->RecordStopTime = r2->RecordStartTime + 90 / 86400.0;
  fd::BroadcastEvent(fd::leRecordingAdded, r1, 0);
  fd::BroadcastEvent(fd::leRecordingAdded, r2, 0);
  EXPECT_EQ(Shown(l.TreeRecordings), (std::vector<QString>{"Amy", "zed"}));
  EXPECT_EQ(l.TreeRecordings->topLevelItem(0)->text(3), "1:30");
  l.HeaderClicked(l.TreeRecordings, 2);
  EXPECT_EQ(Shown(l.TreeRecordings), (std::vector<QString>{"Amy", "zed"}));
  EXPECT_EQ(tree->header()->sortIndicatorSection(), 0);
  // Columns share the width, none below the minimum.
  tree->resize(400, 300);
  l.FitColumns(tree);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(tree->header()->sectionSize(c), std::max(50, tree->viewport()->width() / 4));
  // Shared out so, a column may cut a date or a party: every cell carries
  // its whole text as its tool tip.
  for (QTreeWidget* t : {tree, l.TreeRecordings}) {
    ASSERT_GT(t->topLevelItemCount(), 0);
    for (int r = 0; r < t->topLevelItemCount(); ++r) {
      for (int c = 0; c < 4; ++c) {
        const QTreeWidgetItem* node = t->topLevelItem(r);
        EXPECT_EQ(node->toolTip(c), node->text(c)) << "row " << r << ", column " << c;
      }
    }
  }
}

// A new call goes in at its place, as appending it and sorting the whole
// tree (a stable sort) would put it, under every column and order: equal
// times, durations and parties of another case included.
TEST_F(PhoneListsTest, NewCallsGoWhereASortOfTheWholeTreeWouldPutThem) {
  Calls();
  TPhoneLists& l = Lists();
  QTreeWidget* tree = l.TreeCallHistory;
  const auto order = [&] {
    std::vector<QTreeWidgetItem*> out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) out.push_back(tree->topLevelItem(i));
    return out;
  };
  const char* const parties[] = {"ann", "Bob", "bob", "Carl", "ANN", "dora"};
  struct Sort {
    int column;
    Qt::SortOrder order;
  };
  int n = 0;
  for (const Sort sort : {Sort{0, Qt::DescendingOrder}, Sort{0, Qt::AscendingOrder}, Sort{2, Qt::AscendingOrder},
                          Sort{2, Qt::DescendingOrder}, Sort{3, Qt::AscendingOrder}, Sort{3, Qt::DescendingOrder},
                          Sort{1, Qt::AscendingOrder}}) {
    SCOPED_TRACE("column " + std::to_string(sort.column) + (sort.order == Qt::AscendingOrder ? " up" : " down"));
    tree->header()->setSortIndicator(sort.column, sort.order);
    l.SortTree(tree);
    for (int i = 0; i < 12; ++i, ++n) {
      // A few distinct times and durations, so that many keys are equal.
      const fd::TDateTime created = DaysAgo(n % 3, 0, 0, (n * 7) % 5);
      const bool talked = n % 4 != 0;
      const fd::TDateTime connected = talked ? created : kEmptyDateTime;
      const fd::TDateTime ended = talked ? created + (n % 3) * 30 / 86400.0 : kEmptyDateTime;
      const en::TStoredCall stored =
          test::StoreCall(data, dir.path(), n % 2 == 0, parties[n % 6], created, connected, ended);
      const std::vector<QTreeWidgetItem*> placed = order();
      QTreeWidgetItem* node = l.FindCallNode(stored.item);
      ASSERT_NE(node, nullptr);
      // The same call appended and the whole tree sorted.
      tree->addTopLevelItem(tree->takeTopLevelItem(tree->indexOfTopLevelItem(node)));
      l.SortTree(tree);
      ASSERT_EQ(order(), placed) << "call " << n << " went to row "
                                 << std::find(placed.begin(), placed.end(), node) - placed.begin();
    }
  }
  EXPECT_EQ(tree->topLevelItemCount(), 5 + n);
}

// The history's limit takes the oldest calls from the tree as it takes them
// from the list: the tree always shows the list's items, no others.
TEST_F(PhoneListsTest, TheOldestCallsLeaveTheTreeWithTheirItems) {
  Calls();
  TPhoneLists& l = Lists();
  data.SetCallHistoryLimit(4);
  for (int i = 0; i < 6; ++i)
    test::StoreCall(data, dir.path(), true, "new" + std::to_string(i), DaysAgo(0, 0, 1, i), kEmptyDateTime,
                    kEmptyDateTime);
  ASSERT_EQ(list.Count(), 4);
  QTreeWidget* tree = l.TreeCallHistory;
  EXPECT_EQ(Shown(tree), (std::vector<QString>{"new5", "new4", "new3", "new2"}));
  for (int i = 0; i < list.Count(); ++i) {
    QTreeWidgetItem* node = l.FindCallNode(list.GetItemAt(i));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->text(2), list.GetItemAt(i)->RemoteParty);
  }
}

TEST_F(PhoneListsTest, ContactGroupsNumberLinesAndDialling) {
  const auto& groups = ContactGroupIDs();
  contacts.AddContact("", "Ann", "Baker", "030 1", "", "#2 0171", groups[3]);
  fd::TGuid unknown{};
  unknown[0] = 9;
  contacts.AddContact("sip:help@pbx", "", "", "", "", "", unknown);
  contacts.AddContact("", "Zoe", "Adams", "", "", "", groups[1]);
  TPhoneLists& l = Lists();
  QTreeWidget* tree = l.TreeContatcs;
  ASSERT_EQ(tree->topLevelItemCount(), 6);
  EXPECT_EQ(tree->topLevelItem(0)->text(0), LangText("PhoneAdvanced", "strServiceUser"));
  EXPECT_TRUE(tree->topLevelItem(0)->isExpanded());
  // An unknown group is the service users'.
  ASSERT_EQ(tree->topLevelItem(0)->childCount(), 1);
  QTreeWidgetItem* help = tree->topLevelItem(0)->child(0);
  EXPECT_EQ(help->text(0), "sip:help@pbx");
  QTreeWidgetItem* baker = tree->topLevelItem(3)->child(0);
  EXPECT_EQ(baker->text(0), "Baker, Ann");
  ASSERT_EQ(baker->childCount(), 4);
  EXPECT_EQ(baker->child(1)->text(0), "030 1");
  EXPECT_EQ(baker->child(3)->text(0), "#2 0171");
  EXPECT_EQ(tree->topLevelItem(1)->child(0)->text(0), "Adams, Zoe");

  // A number dials from slot 0, or from the slot its "#n" names.
  emit tree->itemDoubleClicked(baker->child(1), 0);
  emit tree->itemDoubleClicked(baker->child(3), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"030 1 slot 0", "#2 0171 slot 0"}));
  // An empty line opens the editor on that field; elsewhere nothing.
  emit tree->itemDoubleClicked(baker, 0);
  EXPECT_TRUE(l.Editors().empty());
  emit tree->itemDoubleClicked(baker->child(2), 0);
  ASSERT_EQ(l.Editors().size(), 1u);
  EXPECT_EQ(l.Editors()[0]->FocusField(), 3);
  EXPECT_EQ(l.Editors()[0]->LastName(), "Baker");
  Tabs()->setCurrentWidget(l.TabSheetContacts);
  baker->setExpanded(true);
  test::SaveScreenshot(m_window.get(), "phone_contacts");
}

TEST_F(PhoneListsTest, EditorsCascadeAreReusedAndSaveTheirContacts) {
  const auto& groups = ContactGroupIDs();
  fd::TNewContactItem* ann = contacts.AddContact("", "Ann", "Baker", "030 1", "", "", groups[0]);
  fd::TNewContactItem* bob = contacts.AddContact("", "Bob", "Cole", "", "", "", groups[0]);
  TPhoneLists& l = Lists();
  m_window->move(100, 80);
  l.TreeContatcs->setCurrentItem(l.FindContactNode(ann->ID));
  l.EditContact(0);
  l.TreeContatcs->setCurrentItem(l.FindContactNode(bob->ID)->child(1));  // a number line: its contact
  l.EditContact(0);
  l.TreeContatcs->setCurrentItem(l.FindContactNode(ann->ID));
  l.EditContact(2);  // the same contact: its editor again
  ASSERT_EQ(l.Editors().size(), 2u);
  TfrmContactEditor* first = l.FindContactEditor(ann->ID);
  TfrmContactEditor* second = l.FindContactEditor(bob->ID);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->pos() - first->pos(), QPoint(TPhoneLists::kEditorCascade, TPhoneLists::kEditorCascade));
  EXPECT_EQ(first->pos(), m_window->pos() + QPoint(TPhoneLists::kEditorCascade, TPhoneLists::kEditorCascade));
  EXPECT_TRUE(first->isVisible());
  test::SaveScreenshot(first, "contact_editor_edit");

  // OK stores the values and moves the contact to its new group.
  first->SetLastName("Baker-Smith");
  first->SetGroupID(groups[2]);
  first->SetPhoneMobile(" 0171 9 ");
  QTest::mouseClick(first->btnOK, Qt::LeftButton);
  EXPECT_EQ(ann->LastName, "Baker-Smith");
  EXPECT_EQ(ann->PhoneMobile, "0171 9");
  EXPECT_EQ(ann->GroupID, groups[2]);
  EXPECT_EQ(l.FindContactNode(ann->ID)->parent(), l.TreeContatcs->topLevelItem(2));
  EXPECT_EQ(l.FindContactNode(ann->ID)->text(0), "Baker-Smith, Ann");
  EXPECT_EQ(l.Editors().size(), 1u);
  EXPECT_EQ(saves, 1);

  // Deleting a contact closes its editor: no edit is saved for it later.
  l.TreeContatcs->setCurrentItem(l.FindContactNode(bob->ID));
  l.DeleteContact();
  EXPECT_TRUE(l.Editors().empty());
  EXPECT_EQ(contacts.Count(), 1);
  EXPECT_EQ(saves, 2);
  QApplication::processEvents();  // the closed editors go

  // A new contact: the add caption, group 1, OK only with a name.
  m_window->MenuCommand(10);
  ASSERT_EQ(l.Editors().size(), 1u);
  TfrmContactEditor* added = l.Editors()[0];
  EXPECT_EQ(added->windowTitle(), LangText("PhoneAdvanced", "strContactAdd"));
  EXPECT_EQ(added->GroupID(), groups[0]);
  EXPECT_FALSE(added->btnOK->isEnabled());
  test::SaveScreenshot(added, "contact_editor_add");
  added->SetFirstName("Dan");
  added->SetPhonePrivate("0302");
  QTest::mouseClick(added->btnOK, Qt::LeftButton);
  ASSERT_EQ(contacts.Count(), 2);
  EXPECT_EQ(l.TreeContatcs->topLevelItem(0)->childCount(), 1);
  EXPECT_EQ(l.TreeContatcs->topLevelItem(0)->child(0)->text(0), "Dan");
  // Closing an editor saves nothing.
  l.TreeContatcs->setCurrentItem(l.TreeContatcs->topLevelItem(0)->child(0));
  l.EditContact(0);
  l.Editors()[0]->SetFirstName("Changed");
  l.Editors()[0]->close();
  EXPECT_TRUE(l.Editors().empty());
  ASSERT_NE(contacts.GetItem(fd::ContactKeyByIndex(1)), nullptr);
  EXPECT_EQ(contacts.GetItem(fd::ContactKeyByIndex(1))->FirstName, "Dan");
}

TEST_F(PhoneListsTest, ThePlayerPlaysAndDeletesVoiceMessagesAndRecordings) {
  EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  EnvGuard ring(qx::kVirtualRingEnv, dir.path() + "/ring-out.wav");
  Calls();
  fd::TMyRecordingListItem* rec = recordings.Add();
  rec->ID = fd::NewGuid();
  rec->RemoteParty = "Ann";
  rec->RecordStartTime = DaysAgo(0, 0, 0, 1);
  rec->RecordStopTime = DaysAgo(0, 0, 0, 3);
  test::WriteBytes(rec->MediaFile(".wav"), test::WavImage(3 * 8000));
  TPhoneLists& l = Lists();
  ASSERT_EQ(l.TreeRecordings->topLevelItemCount(), 1);

  Tabs()->setCurrentWidget(l.TabSheetCalls);
  // A call without a message plays nothing.
  l.TreeCallHistory->setCurrentItem(CallNode("Ann"));
  QTest::mouseClick(l.btnVmPlayerPlay, Qt::LeftButton);
  EXPECT_FALSE(l.Player().IsPlaying());
  l.TreeCallHistory->setCurrentItem(CallNode("Eve"));
  QTest::mouseClick(l.btnVmPlayerPlay, Qt::LeftButton);
  ASSERT_TRUE(l.Player().IsPlaying());
  EXPECT_TRUE(l.SliderPos->isEnabled());
  EXPECT_EQ(l.SliderPos->maximum(), 16000);
  EXPECT_TRUE(WaitFor([&] { return l.lblAudioProgress->text() == "0:01 - 0:02"; }))
      << l.lblAudioProgress->text().toStdString();
  test::SaveScreenshot(m_window.get(), "phone_calls_playing");
  // Deleting the message stops it and takes both copies.
  const std::string kvm = dir.path() + "/AABBCCDDEEFF00112233445566778899.kvm";
  ASSERT_TRUE(std::filesystem::exists(kvm));
  QTest::mouseClick(l.btnVmPlayerDelete, Qt::LeftButton);
  EXPECT_FALSE(l.Player().IsPlaying());
  EXPECT_EQ(l.lblAudioProgress->text(), "0:00 - 0:00");
  EXPECT_FALSE(std::filesystem::exists(kvm));
  EXPECT_EQ(CallNode("Eve")->data(0, TPhoneLists::kFirstPictureRole).toInt(), -1);
  EXPECT_TRUE(data.CallHistory().Text(4, "AmRecordID").isEmpty());

  Tabs()->setCurrentWidget(l.TabSheetRecordings);
  l.TreeRecordings->setCurrentItem(l.TreeRecordings->topLevelItem(0));
  QTest::mouseClick(l.btnVmPlayerPlay, Qt::LeftButton);
  ASSERT_TRUE(l.Player().IsPlaying());
  QTest::mouseClick(l.btnVmPlayerStop, Qt::LeftButton);
  EXPECT_FALSE(l.Player().IsPlaying());
  EXPECT_FALSE(l.SliderPos->isEnabled());
  const std::string wav = rec->MediaFile(".wav");
  QTest::mouseClick(l.btnVmPlayerDelete, Qt::LeftButton);
  EXPECT_EQ(l.TreeRecordings->topLevelItemCount(), 0);
  EXPECT_EQ(recordings.Count(), 0);
  EXPECT_FALSE(std::filesystem::exists(wav));

  // The pop-up of the call tree: its two entries, then an empty tree.
  Tabs()->setCurrentWidget(l.TabSheetCalls);
  l.TreeCallHistory->setCurrentItem(CallNode("bob"));
  emit l.PopUpCallHistory->aboutToShow();
  EXPECT_TRUE(l.PopUpCallHistoryDeleteItem->isEnabled());
  EXPECT_EQ(l.PopUpCallHistoryDeleteItem->text(), QString::fromUtf8("Eintrag löschen"));
  l.PopUpCallHistoryDeleteItem->trigger();
  EXPECT_EQ(CallNode("bob"), nullptr);
  EXPECT_EQ(list.Count(), 4);
  l.PopUpCallHistoryDeleteAllItems->trigger();
  EXPECT_EQ(l.TreeCallHistory->topLevelItemCount(), 0);
  EXPECT_EQ(list.Count(), 0);
  emit l.PopUpCallHistory->aboutToShow();
  EXPECT_FALSE(l.PopUpCallHistoryDeleteItem->isEnabled());
  EXPECT_FALSE(l.PopUpCallHistoryDeleteAllItems->isEnabled());
}

// ---- The contact editor ------------------------------------------------------------------------------

TEST(ContactEditorTest, FieldsGroupsAndTheOKButton) {
  test::EnsureApplication();
  test::EnglishResources();
  TfrmContactEditor e;
  EXPECT_EQ(e.windowTitle(), LangText("PhoneAdvanced", "strContactAdd"));
  EXPECT_EQ(e.cmbGroupID->count(), kContactGroups);
  EXPECT_EQ(e.cmbGroupID->currentIndex(), 0);
  EXPECT_EQ(e.cmbGroupID->itemText(3), LangText("PhoneAdvanced", "strBusiness"));
  EXPECT_EQ(e.btnOK->text().toStdString(), fd::GetLangStr(1));
  EXPECT_FALSE(e.btnOK->isEnabled());
  e.edtLastName->setText("   ");
  EXPECT_FALSE(e.btnOK->isEnabled());
  e.edtLastName->setText("  B\t");
  EXPECT_TRUE(e.btnOK->isEnabled());
  EXPECT_EQ(e.LastName(), "B");
  e.edtLastName->clear();
  e.SetServiceName("help");
  EXPECT_TRUE(e.btnOK->isEnabled());
  // Groups by GUID; any other GUID is the first group.
  const auto& groups = ContactGroupIDs();
  EXPECT_EQ(QString::fromStdString(fd::GuidToString(groups[3])), "{00000000-0000-0000-0001-000000000004}");
  e.SetGroupID(groups[3]);
  EXPECT_EQ(e.cmbGroupID->currentIndex(), 3);
  EXPECT_EQ(e.GroupID(), groups[3]);
  fd::TGuid other{};
  other[15] = 4;
  e.SetGroupID(other);
  EXPECT_EQ(e.cmbGroupID->currentIndex(), 0);
  e.cmbGroupID->setCurrentIndex(-1);
  EXPECT_EQ(e.GroupID(), groups[0]);
  e.SetContactID(groups[1]);
  EXPECT_EQ(e.windowTitle(), LangText("PhoneAdvanced", "strContactEdit"));
}

TEST(ContactEditorTest, CloseAndEscapeAreACancelAndTheFocusIsSetOnce) {
  test::EnsureApplication();
  TfrmContactEditor e;
  int oks = 0, cancels = 0;
  e.OnOK = [&](TfrmContactEditor&) { ++oks; };
  e.OnCancel = [&](TfrmContactEditor&) { ++cancels; };
  e.SetFocusField(3);
  e.show();
  ASSERT_TRUE(test::ActivateWindow(&e));
  EXPECT_TRUE(WaitFor([&] { return e.edtPhoneOffice->hasFocus(); }));
  // The close button and Alt+F4 reach the window as a close: a Cancel, the
  // window stays for its owner to free.
  e.close();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(e.isVisible());
  QTest::keyClick(&e, Qt::Key_Escape);
  EXPECT_EQ(cancels, 2);
  EXPECT_TRUE(e.isVisible());
  QTest::mouseClick(e.btnCancel, Qt::LeftButton);
  EXPECT_EQ(cancels, 3);
  // OK only when it is enabled.
  QTest::mouseClick(e.btnOK, Qt::LeftButton);
  EXPECT_EQ(oks, 0);
  e.SetFirstName("Ann");
  QTest::mouseClick(e.btnOK, Qt::LeftButton);
  EXPECT_EQ(oks, 1);
  // A later activation leaves the focus where it is.
  e.edtFirstName->setFocus();
  e.hide();
  e.show();
  ASSERT_TRUE(test::ActivateWindow(&e));
  QApplication::processEvents();
  // (The offscreen platform may take the activation back at once: the
  // window's own focus field is what counts.)
  EXPECT_EQ(e.focusWidget(), e.edtFirstName);
}

}  // namespace
}  // namespace quorix::ui
