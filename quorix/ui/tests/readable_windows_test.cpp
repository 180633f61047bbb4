// The settings dialog and the question boxes of the program as wired, as a
// person with a larger desktop font, a dark theme or German meets them:
// every page and tab shows its texts whole (nothing cut, nothing laid over
// another), every control's accessible name says what its caption says and
// no two controls of a page share one name; the dialog grows with its
// texts and can be resized; a German question box holds no English word,
// Qt's own texts included. Pictures of every page are kept for a person to
// judge when QUORIX_SCREENSHOTS names a folder.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "platform/audio_device.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/program_wiring.h"
#include "quorix/ui/readable_colours.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/tests/palette_test_support.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
namespace fd = quorix::foundation;

// A desktop's look: its font's scale, its palette, its language.
struct TLook {
  double scale;
  bool dark;
  int lcid;
  std::string Name() const {
    return std::string(scale > 1 ? "large" : "default") + (dark ? "_dark" : "_light") + (lcid == 1031 ? "_de" : "_en");
  }
};

class ReadableWindows : public test::ProgramFixture {
 protected:
  ReadableWindows() : ProgramFixture("qx-readable", std::make_unique<en::test::TFakeSipLibrary>()) {}

  void SetUp() override {
    ProgramFixture::SetUp();
    m_font = QApplication::font();
    m_palette = QApplication::palette();
  }
  void TearDown() override {
    if (TfrmSettingsEditor* d = OpenSettingsDialog()) CloseSettingsDialogLater(d);
    m_program.reset();
    QApplication::setFont(m_font);
    QApplication::setPalette(m_palette);
    ProgramFixture::TearDown();
  }

  void Start(const std::string& more = {}) {
    m_program = Running(
        "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nstring Username = \"alice\"\n"
        "[\\System]\nbool LanguageEnabled = true\nbool AllowCustomVmAnnouncements = true\n"
        "[\\USB]\nbool Enabled = true\n[\\Media\\Video]\nbool VideoEnabled = true\n" +
        more);
    ASSERT_TRUE(m_program);
    m_program.Wiring().Engine()->StartEngine();
  }

  void Wear(const TLook& look) {
    QFont font = m_font;
    font.setPointSizeF(m_font.pointSizeF() * look.scale);
    QApplication::setFont(font);
    QApplication::setPalette(look.dark ? test::DarkPalette() : test::LightPalette());
    m_program.Wiring().Form().SelectLanguage(look.lcid);
  }

  TfrmSettingsEditor* OpenSettings() {
    m_program.Wiring().Engine()->AppCommands().ShowSettings(en::TEngineWindows::kFirstPage);
    TfrmSettingsEditor* d = OpenSettingsDialog();
    if (d) QApplication::processEvents();
    return d;
  }

  QFont m_font;
  QPalette m_palette;
  fd::test::EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  test::RunningProgram m_program{nullptr};
};

// What a page shows that a person cannot read whole, or that a screen
// reader reads otherwise than it shows.
QStringList PageFaults(QWidget* window, const std::string& where) {
  QStringList faults;
  const QString at = QString::fromStdString(where) + ": ";
  for (const QString& f : test::ClippedTexts(window)) faults << at + "cut: " + f;
  for (const QString& f : NamesThatLeaveOutTheirCaption(window)) faults << at + "name leaves out its caption: " + f;
  for (const QString& f : NamesSharedByControls(window)) faults << at + "two controls named " + f;
  return faults;
}

// The pixel size of the smallest text a rich-text label draws.
int SmallestTextPixels(const QLabel* label) {
  QTextDocument doc;
  doc.setDefaultFont(label->font());
  doc.setHtml(label->text());
  int smallest = std::numeric_limits<int>::max();
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (it.fragment().isValid() && !it.fragment().text().trimmed().isEmpty())
        smallest = std::min(smallest, QFontInfo(it.fragment().charFormat().font()).pixelSize());
  return smallest;
}

// Every page and tab of the settings, at the desktop's font and a quarter
// larger, light and dark, in English and German.
TEST_F(ReadableWindows, EverySettingsPageReadsWholeAndAsItShowsAtEveryFontAndLook) {
  Start();
  QStringList faults;
  QSize designed;
  for (const double scale : {1.0, 1.25})
    for (const bool dark : {false, true})
      for (const int lcid : {1033, 1031}) {
        const TLook look{scale, dark, lcid};
        SCOPED_TRACE(look.Name());
        Wear(look);
        TfrmSettingsEditor* d = OpenSettings();
        ASSERT_NE(d, nullptr);
        // Resizable, and never smaller than its texts need. Under a window
        // manager the size it asked for comes back a moment later.
        test::WaitFor([&] {
          return d->width() >= d->minimumSizeHint().width() && d->height() >= d->minimumSizeHint().height();
        });
        EXPECT_LT(d->minimumWidth(), d->maximumWidth());
        EXPECT_LT(d->minimumHeight(), d->maximumHeight());
        EXPECT_GE(d->width(), d->minimumSizeHint().width());
        EXPECT_GE(d->height(), d->minimumSizeHint().height());
        if (scale == 1.0 && lcid == 1033 && !dark) designed = d->size();
        if (scale > 1 && lcid == 1033 && !dark) {
          EXPECT_GT(d->height(), designed.height()) << "the larger font takes more room";
        }
        int places = 0;
        for (const TPagePlace& place : d->PagePlaces()) {
          d->ShowWorkPage(place.page, place.tab, true);
          QApplication::processEvents();
          QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
          const std::string where =
              look.Name() + "_page" + std::to_string(place.page) + "_tab" + std::to_string(place.tab);
          faults << PageFaults(d, where);
          // The dialing rules' legend reads as well as the page's texts: in
          // their size (a smaller face's thin strokes never reach the text's
          // colour) and at 4.5:1.
          if (place.page == 7) {
            auto* legend = d->findChild<QLabel*>("lblDialingRulesHint");
            ASSERT_NE(legend, nullptr);
            EXPECT_GE(SmallestTextPixels(legend), QFontInfo(legend->font()).pixelSize()) << where;
            EXPECT_GE(test::MeasuredContrast(legend), kReadableContrast) << where;
          }
          test::SaveScreenshot(d, "settings_" + where);
          ++places;
        }
        EXPECT_GE(places, 12) << "the walk met every page";
        // A user makes it larger: the pages follow.
        const QSize before = d->size();
        d->resize(before + QSize(120, 80));
        EXPECT_TRUE(test::WaitFor([&] { return d->size() == before + QSize(120, 80); }))
            << d->width() << "x" << d->height();
        CloseSettingsDialogLater(d);
        ASSERT_TRUE(test::WaitFor([] { return OpenSettingsDialog() == nullptr; }));
      }
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

// A program that starts in German (as a German locale chooses it): a
// question box's title, its buttons, their names and Qt's own texts speak
// German, at the desktop's font and a larger one.
TEST_F(ReadableWindows, AGermanQuestionBoxHoldsNoEnglishWord) {
  Start("[\\Language]\nint CurrentLCID = 1031\n");
  for (const double scale : {1.0, 1.25}) {
    const TLook look{scale, false, 1031};
    SCOPED_TRACE(look.Name());
    QFont font = m_font;
    font.setPointSizeF(m_font.pointSizeF() * scale);
    QApplication::setFont(font);
    TfrmSettingsEditor* d = OpenSettings();
    ASSERT_NE(d, nullptr);
    d->ShowWorkPage(0, 0, true);
    d->findChild<QPushButton*>("btnClearAccount")->click();
    TMessageForm* ask = nullptr;
    ASSERT_TRUE(test::WaitFor([&] { return (ask = test::ShownMessageBox()) != nullptr; }));
    test::SaveScreenshot(ask, "question_" + look.Name());
    // Every word a person or a screen reader meets on it.
    QStringList words = {ask->windowTitle(), ask->Message->text()};
    for (QPushButton* b : ask->Buttons) {
      words << b->text();
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
      words << (a ? a->text(QAccessible::Name) : QString());
    }
    const QString all = words.join(" | ");
    for (const char* english : {"Confirm", "Yes", "No", "Information", "Warning", "account"})
      EXPECT_FALSE(all.contains(QRegularExpression(QString("\\b%1\\b").arg(english)))) << all.toStdString();
    EXPECT_TRUE(all.contains("Ja")) << all.toStdString();
    EXPECT_TRUE(all.contains("Nein")) << all.toStdString();
    EXPECT_TRUE(ask->windowTitle().startsWith(LangText("MessageBox", "Confirm"))) << ask->windowTitle().toStdString();
    EXPECT_EQ(test::ClippedTexts(ask).join("; ").toStdString(), "");
    ask->findChild<QPushButton*>(MsgButtonInfo(mbNo).name)->click();
    ASSERT_TRUE(test::WaitFor([] { return test::ShownMessageBox() == nullptr; }));

    // Qt's own texts: a page whose tabs do not all fit scrolls them with
    // buttons Qt names; in German they are German.
    auto* tabs = d->findChild<QTabWidget*>("PageControlAccount");
    ASSERT_NE(tabs, nullptr);
    QTabBar* bar = tabs->tabBar();
    bar->setUsesScrollButtons(true);
    bar->setElideMode(Qt::ElideNone);
    for (QToolButton* scroll : bar->findChildren<QToolButton*>()) {
      QAccessibleInterface* a = QAccessible::queryAccessibleInterface(scroll);
      const QString name = a ? a->text(QAccessible::Name) : scroll->accessibleName();
      EXPECT_FALSE(name.contains("Scroll")) << name.toStdString();
      EXPECT_FALSE(name.isEmpty());
    }
    CloseSettingsDialogLater(d);
    ASSERT_TRUE(test::WaitFor([] { return OpenSettingsDialog() == nullptr; }));
  }
}

}  // namespace
}  // namespace quorix::ui
