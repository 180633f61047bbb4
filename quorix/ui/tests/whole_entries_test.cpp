// Drop-downs of long entries in a narrow box: the open list is as wide as
// the longest entry (within the screen) in every style, each entry and the
// box carry their whole text as a tool tip, and both follow later fills,
// choices and language changes.
#include "quorix/ui/whole_entries.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

TEST(WholeEntries, TheListWidthIsTheEntriesBoundedByTheScreen) {
  struct Case {
    int needed, available, want;
  };
  const Case cases[] = {
      {300, 1280, 300},    // fits
      {2000, 1280, 1280},  // longer than the screen is wide
      {300, 0, 300},       // no screen known
      {-4, 1280, 0},       // an empty list
  };
  for (const Case& c : cases)
    EXPECT_EQ(WholeEntriesWidth(c.needed, c.available), c.want) << c.needed << " on " << c.available;
}

TEST(WholeEntries, AnEntrysToolTipNamesItsOtherNameWhenThatSaysMore) {
  struct Case {
    const char *text, *other, *want;
  };
  const Case cases[] = {
      {"USB Headset", "USB_Headset", "USB Headset\nUSB_Headset"},
      {"qxmixer", "Test card", "qxmixer\nTest card"},
      {"default", "default", "default"},
      {"default", "", "default"},
  };
  for (const Case& c : cases) EXPECT_EQ(EntryToolTip(c.text, c.other), c.want) << c.text;
}

// The longest entry a device list may have, the way desktops name them.
const QStringList kLongEntries = {
    "Default output (Built-in Audio Analog Stereo)",
    "Jabra EVOLVE 20 MS Mono",
    "WH-1000XM4 (Headset Head Unit, HFP mSBC)",
    "Not connected: alsa_output.usb-Logitech_USB_Headset-00.analog-stereo (the default device plays)",
};

TEST(WholeEntries, TheOpenListShowsEveryEntryWholeInEveryStyle) {
  test::EnsureApplication();
  test::ForEachListStyle([&](QStyle* style, const QString&) {
    QWidget page;
    page.setStyle(style);
    auto* combo = new QComboBox(&page);
    combo->setStyle(style);
    combo->setGeometry(10, 10, 100, 28);
    ShowWholeEntries(combo);
    // Filled after the call, as the device lists are refilled.
    for (const QString& text : kLongEntries) combo->addItem(text);
    page.show();
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    ASSERT_TRUE(view->isVisible());
    const QFontMetrics metrics = view->fontMetrics();
    for (int i = 0; i < combo->count(); ++i) {
      const QRect item = view->visualRect(view->model()->index(i, 0));
      EXPECT_GE(view->viewport()->width(), metrics.horizontalAdvance(combo->itemText(i)))
          << combo->itemText(i).toStdString() << " is cut in the open list";
      EXPECT_GE(item.width(), metrics.horizontalAdvance(combo->itemText(i))) << combo->itemText(i).toStdString();
      EXPECT_EQ(combo->itemData(i, Qt::ToolTipRole).toString(), combo->itemText(i));
    }
    combo->hidePopup();
  });
}

// The closed box: a chosen entry longer than its field ends in "…" within
// the field; one that fits shows whole.
TEST(WholeEntries, TheClosedBoxElidesWhatItCannotShowWhole) {
  test::EnsureApplication();
  test::ForEachListStyle([&](QStyle* style, const QString&) {
    TElidingComboBox combo;
    combo.setStyle(style);
    combo.setGeometry(10, 10, 100, 28);
    for (const QString& text : kLongEntries) combo.addItem(text);
    combo.addItem("USB");
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    const int room =
        style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo).width() - 2;
    const QFontMetrics metrics = combo.fontMetrics();
    int elided = 0;
    for (int i = 0; i < combo.count(); ++i) {
      combo.setCurrentIndex(i);
      const QString whole = combo.itemText(i), shown = combo.ShownText();
      if (metrics.horizontalAdvance(whole) <= room) {
        EXPECT_EQ(shown, whole);
      } else {
        ++elided;
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        EXPECT_LE(metrics.horizontalAdvance(shown), room) << shown.toStdString();
        EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
      }
      EXPECT_FALSE(combo.grab().isNull());  // paints as it says
    }
    EXPECT_GT(elided, 0) << "the entries are long for the box";
    EXPECT_EQ(combo.itemText(combo.count() - 1), "USB");
  });
}

TEST(WholeEntries, ToolTipsFollowTheChoiceAndTheLanguageAndKeepTheirOwn) {
  test::EnsureApplication();
  QComboBox combo;
  combo.resize(100, 28);
  combo.addItem("Speakers");
  ShowWholeEntries(&combo);
  combo.addItem("USB Headset", "USB_Headset");
  combo.setItemData(1, EntryToolTip("USB Headset", "USB_Headset"), Qt::ToolTipRole);
  combo.addItem(kLongEntries[0]);
  EXPECT_EQ(combo.itemData(0, Qt::ToolTipRole).toString(), "Speakers") << "an entry there before the call";
  EXPECT_EQ(combo.itemData(1, Qt::ToolTipRole).toString(), "USB Headset\nUSB_Headset") << "its own tip is kept";
  EXPECT_EQ(combo.itemData(2, Qt::ToolTipRole).toString(), kLongEntries[0]);

  combo.setCurrentIndex(2);
  EXPECT_EQ(combo.toolTip(), kLongEntries[0]);
  // Another language: the entry's text and tip change together.
  combo.setItemText(2, "Standardausgabe (Eingebautes Audio Analog Stereo)");
  EXPECT_EQ(combo.itemData(2, Qt::ToolTipRole).toString(), "Standardausgabe (Eingebautes Audio Analog Stereo)");
  EXPECT_EQ(combo.toolTip(), "Standardausgabe (Eingebautes Audio Analog Stereo)");
  combo.setCurrentIndex(1);
  EXPECT_EQ(combo.toolTip(), "USB Headset");
  combo.clear();
  EXPECT_EQ(combo.toolTip(), "");
  // A second call changes nothing.
  ShowWholeEntries(&combo);
  combo.addItem("Speakers");
  EXPECT_EQ(combo.toolTip(), "Speakers");
}

TEST(WholeEntries, ALargerFontWidensTheList) {
  test::EnsureApplication();
  QComboBox combo;
  ShowWholeEntries(&combo);
  combo.addItem(kLongEntries[1]);
  const int before = combo.view()->minimumWidth();
  QFont large = combo.font();
  large.setPointSizeF(large.pointSizeF() * 2);
  combo.setFont(large);
  EXPECT_GT(combo.view()->minimumWidth(), before);
  EXPECT_GE(combo.view()->minimumWidth(), QFontMetrics(large).horizontalAdvance(kLongEntries[1]));
}

TEST(WholeEntries, AnEntryWiderThanTheScreenKeepsTheListOnIt) {
  test::EnsureApplication();
  QComboBox combo;
  ShowWholeEntries(&combo);
  combo.addItem(QString("Bluetooth ").repeated(400));
  ASSERT_NE(combo.screen(), nullptr);
  EXPECT_LE(combo.view()->minimumWidth(), combo.screen()->availableGeometry().width());
  EXPECT_GT(combo.view()->minimumWidth(), combo.screen()->availableGeometry().width() / 2);
}

}  // namespace
}  // namespace quorix::ui
