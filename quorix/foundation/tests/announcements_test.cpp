// Announcements in their enciphered store file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "quorix/foundation/announcements.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "test_support.h"

namespace quorix::foundation {
namespace {

namespace fs = std::filesystem;

// Lists made from source() call back into this fixture, so they must not outlive it. The tests
// keep their lists as locals, which end first.
class AnnouncementFile : public ::testing::Test {
 protected:
  void SetUp() override {
    builtIn1.Write("SYS1", 4);
    builtIn2.Write("SYS2", 4);
  }
  TBuiltInAnnouncementSource source() {
    // Both callbacks read the fixture when they are called, so a test can change language after
    // its list was made. Slots 0 and 1 are the two sounds; another slot gives null.
    return {[this] { return language; },
            [this](int slot) { return slot == 0 ? &builtIn1 : slot == 1 ? &builtIn2 : nullptr; }};
  }
  test::TempDir tmp{"qx-kna"};
  // dir and file are built from tmp, so tmp must stay declared before them.
  std::string dir = tmp.path(), file = dir + "/quorix.kna";
  QString language = QStringLiteral("Standard announcement");
  TMemoryStream builtIn1, builtIn2;
};

TEST_F(AnnouncementFile, UserAnnouncementsRoundTripAndTheBuiltInOneIsNeverStored) {
  TMyAnnouncements list(source());
  ASSERT_TRUE(list.LoadFromFile(file));  // missing: only the built-in one
  ASSERT_EQ(list.Count(), 1);
  TMyAnnouncementItem* builtIn = list.GetItem(CallItemKeyByIndex(0));
  EXPECT_TRUE(builtIn->IsBuiltIn());
  EXPECT_EQ(builtIn->GetDesignation(), language);
  // The addresses are compared: the item hands out the source's own stream.
  EXPECT_EQ(&builtIn->GetAnnouncement1Stream(), &builtIn1);
  language = QStringLiteral("Ansage");  // follows the language, not a copy
  EXPECT_EQ(builtIn->GetDesignation(), QStringLiteral("Ansage"));

  TMyAnnouncementItem* a = list.Add();
  a->ID = NewGuid();
  // These characters take two, three and four bytes in UTF-8, the last one a surrogate pair in the
  // QString.
  a->SetDesignation(QString::fromUtf8("B\xC3\xBCro \xE2\x82\xAC \xF0\x9F\x93\x9E \"&<"));
  a->GetAnnouncement1Stream().Write("RIFFone", 7);
  a->GetAnnouncement2Stream().Write("RIFFtwo!", 8);
  // An item without name or sounds is saved too: it must show up among the keys and in the count
  // after loading.
  TMyAnnouncementItem* empty = list.Add();
  empty->ID = NewGuid();
  ASSERT_TRUE(list.SaveToFile(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The store: one key per user announcement, sounds tagged as WAVE data.
  TMyRegistry store;
  // Reads the file one layer below the list, to see what was really stored. The two keys are those
  // of the added items, so the built-in one is not among them.
  ASSERT_TRUE(LoadRegistryFile(file, store, StoreKeyText(), kStoreFileMarker));
  std::vector<std::string> keys;
  store.GetKeyNames(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{GuidToString(a->ID), GuidToString(empty->ID)}));
  int tagged = 0;
  for (const auto& n : store.Nodes())
    if (n.name.rfind("Announcement", 0) == 0) tagged += n.ValueTag() == 3;
  // Two items with two sounds each: the empty sounds are stored and tagged as well.
  EXPECT_EQ(tagged, 4);

  TMyAnnouncements back(source());
  ASSERT_TRUE(back.LoadFromFile(file));
  ASSERT_EQ(back.Count(), 3);
  EXPECT_TRUE(back.GetItem(CallItemKeyByIndex(0))->IsBuiltIn());
  TMyAnnouncementItem* b = back.FindByID(a->ID);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->GetDesignation(), a->GetDesignation());
  EXPECT_EQ(b->GetAnnouncement1Stream().Text(), "RIFFone");
  EXPECT_EQ(b->GetAnnouncement2Stream().Text(), "RIFFtwo!");
  EXPECT_EQ(back.GetItem(CallItemKeyByGUID(empty->ID))->GetAnnouncement1Stream().Size(), 0u);
  // The GUID is that of a loaded item, but a key whose first field is 3 finds nothing.
  EXPECT_EQ(back.GetItem(TMyListItemKey{3, 0, a->ID}), nullptr);

  // The built-in one may be removed; the next load brings it back.
  EXPECT_TRUE(back.Remove(back.GetItem(CallItemKeyByIndex(0))));
  EXPECT_FALSE(back.Remove(nullptr));
  ASSERT_TRUE(back.SaveToFile(file));
  ASSERT_TRUE(back.LoadFromFile(file));
  // Loading replaces the items of the list: two stored ones and the built-in one, not five.
  EXPECT_EQ(back.Count(), 3);
  EXPECT_TRUE(back.GetItem(CallItemKeyByIndex(0))->IsBuiltIn());
}

TEST_F(AnnouncementFile, UnreadableFileIsMovedAsideAndOnlyTheBuiltInOneLoads) {
  std::ofstream(file, std::ios::binary) << "KNA damaged beyond repair";
  test::LogCapture log;
  TMyAnnouncements list(source());
  // Unlike the call history, this list reports success for a damaged file, since the built-in
  // announcement is still there to use.
  EXPECT_TRUE(list.LoadFromFile(file));
  EXPECT_EQ(list.Count(), 1);
  EXPECT_FALSE(fs::exists(file));
  int aside = 0;
  // Adds one for each name that starts with the prefix; rfind with position 0 tests just the
  // start.
  for (const auto& e : fs::directory_iterator(dir))
    aside += e.path().filename().string().rfind("quorix.kna.bad-", 0) == 0;
  EXPECT_EQ(aside, 1);
  // A store key that is no GUID text is left out.
  TMyRegistry store;
  // The damaged file was moved away, so its name is free for a well-formed store with one odd key.
  store.OpenKey("\\not a guid\\", true);
  store.WriteString("Designation", "x");
  ASSERT_TRUE(SaveRegistryFile(file, store, StoreKeyText(), kStoreFileMarker));
  EXPECT_TRUE(list.LoadFromFile(file));
  EXPECT_EQ(list.Count(), 1);
}

// The lookups the answering machine, the settings page and the wizard use.
TEST_F(AnnouncementFile, AudioLookupWithAndWithoutTheDefault) {
  // This list starts without a source, so the built-in item has nothing to ask until
  // SetBuiltInSource.
  TMyAnnouncements list;
  ASSERT_TRUE(list.LoadFromFile(file));
  TMyAnnouncementItem* a = list.Add();
  a->ID = NewGuid();
  a->GetAnnouncement1Stream().Write("RIFFmine", 8);
  // The source set later reaches the items that exist.
  list.SetBuiltInSource(source());
  EXPECT_EQ(list.GetItem(CallItemKeyByIndex(0))->GetDesignation(), language);

  // part counts from 1 and maps to slots 0 and 1. With useDefault an empty or unknown sound is
  // replaced by the same part of the built-in one: part 2 gives "SYS2", not "SYS1".
  struct Case {
    const char* name;
    TGuid id;
    int part;
    bool useDefault;
    bool found;
    std::string bytes;
  };
  const TGuid unknown = NewGuid();
  const Case cases[] = {
      {"own part 1", a->ID, 1, false, true, "RIFFmine"},
      {"own empty part 2", a->ID, 2, false, false, ""},
      {"own empty part 2, default", a->ID, 2, true, true, "SYS2"},
      {"unknown", unknown, 1, false, false, ""},
      {"unknown, default", unknown, 1, true, true, "SYS1"},
      {"built-in", kBuiltInAnnouncementId, 2, false, true, "SYS2"},
      {"no such part", a->ID, 3, true, false, ""},
  };
  for (const Case& c : cases) {
    TMemoryStream out;
    // The old bytes show that the lookup replaces what out held, even when it finds nothing, and
    // leaves it at position 0 ready to be read.
    out.Write("old", 3);
    EXPECT_EQ(GetAnnouncementAudio(list, c.id, c.part, c.useDefault, out), c.found) << c.name;
    EXPECT_EQ(out.Text(), c.bytes) << c.name;
    EXPECT_EQ(out.Position(), 0u) << c.name;
  }
}

TEST_F(AnnouncementFile, DesignationsAreFoundIgnoringCaseAndMadeUnique) {
  TMyAnnouncements list(source());
  ASSERT_TRUE(list.LoadFromFile(file));
  TMyAnnouncementItem* office = list.Add();
  office->ID = NewGuid();
  office->SetDesignation("Office");
  TMyAnnouncementItem* office2 = list.Add();
  office2->ID = NewGuid();
  office2->SetDesignation("office2");

  EXPECT_EQ(FindAnnouncementByDesignation(list, "OFFICE"), office->ID);
  EXPECT_EQ(FindAnnouncementByDesignation(list, "Home"), TGuid{});
  EXPECT_EQ(FindAnnouncementByDesignation(list, language), kBuiltInAnnouncementId);
  // The last argument leaves one ID out of the search, so the item does not find itself.
  EXPECT_EQ(FindAnnouncementByDesignation(list, "Office", office->ID), TGuid{});

  EXPECT_EQ(UniqueAnnouncementDesignation(list, "Home"), "Home");
  // "office" is taken by "Office" and "office2" is taken too, so 3 is the first free number. The
  // caller's spelling is kept.
  EXPECT_EQ(UniqueAnnouncementDesignation(list, "office"), "office3");
  // The announcement being edited keeps its own name.
  EXPECT_EQ(UniqueAnnouncementDesignation(list, "Office", office->ID), "Office");
  // An empty name gets no number.
  EXPECT_EQ(UniqueAnnouncementDesignation(list, ""), "");
}

}  // namespace
}  // namespace quorix::foundation
