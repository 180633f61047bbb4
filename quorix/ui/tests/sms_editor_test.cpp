// The short-message editor on the offscreen platform: counts and parts,
// the number and message rules for typed and pasted text, Enter and
// Escape, the countries and answer mode.
#include "quorix/ui/sms_editor.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "quorix/ui/tests/phone_fake.h"

namespace quorix::ui {
namespace {

using test::WaitFor;

// Drives a real TfrmSmsEditor with key clicks, the clipboard and direct setters, and reads the
// outcome back from its widgets and getters. The fixture gives each test a fresh editor with three
// countries, set up for a new message; tests that depend on focus or visibility show it first.
// Countries parses an XML literal into the shared document the editor takes; a literal that does
// not parse fails the test but still yields a document.
std::shared_ptr<const engine::TSmsDocument> Countries(const char* xml) {
  auto doc = std::make_shared<engine::TSmsDocument>();
  EXPECT_TRUE(engine::ParseSmsDocument(QByteArray(xml), *doc));
  return doc;
}

// Two entries carry the default mark and an unmarked one stands before them, so choosing the first
// entry, the first marked one or the last marked one gives three different results.
const char kCountries[] = R"(<items><item country_id="43" name="Austria" dialcode="+43"/>)"
                          R"(<item country_id="49" name="Germany" dialcode="+49" default="1"/>)"
                          R"(<item country_id="41" name="Switzerland" dialcode="+41" default="1"/></items>)";

class SmsEditorTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the bodies use editor without a
  // null check.
  void SetUp() override {
    // Qt needs the application object before the first widget is built.
    test::EnsureApplication();
    ASSERT_TRUE(test::EnglishResources().Loaded());
    editor = std::make_unique<TfrmSmsEditor>("Quorix");
    editor->SetCountryList(Countries(kCountries));
    editor->Prepare();
    // -1 stands for a new message; any message id here would lock the number field and hide the
    // countries.
    editor->SetAnswerMode(-1);
  }
  // Child widgets report isVisible() only while their window is shown, and the focus checks need
  // it up as well.
  void Show() {
    editor->show();
    ASSERT_TRUE(WaitFor([&] { return editor->isVisible(); }));
  }
  QString Memo() const { return editor->MemoSmsText->toPlainText(); }
  // Overwrites the application's clipboard and goes in through the widget's own paste(), a
  // different way in than key clicks.
  void Paste(const QString& text) {
    QApplication::clipboard()->setText(text);
    editor->MemoSmsText->paste();
  }
  std::unique_ptr<TfrmSmsEditor> editor;
};

TEST_F(SmsEditorTest, CountsPartsAndTheLimitForTypedAndPastedText) {
  // A part holds 160 characters and a started part counts whole: 160 gives 1, 161 gives 2, and no
  // text gives 0.
  const std::pair<int, int> parts[] = {{0, 0}, {1, 1}, {159, 1}, {160, 1}, {161, 2}, {320, 2}};
  for (const auto& [length, want] : parts) EXPECT_EQ(TfrmSmsEditor::CountSmsParts(length), want) << length;

  Show();
  auto typed = [&](int n) { QTest::keyClicks(editor->MemoSmsText, QString(n, QChar('a'))); };
  typed(160);
  EXPECT_EQ(editor->lblSmsCharCountData->text(), "160");
  EXPECT_EQ(editor->lblSmsSmsCountData->text(), "1");
  typed(1);
  EXPECT_EQ(editor->lblSmsCharCountData->text(), "161");
  EXPECT_EQ(editor->lblSmsSmsCountData->text(), "2");
  // 161 + 157 = 318, which leaves room for two of the 320 characters.
  typed(157);
  Paste("xyz");  // only two fit
  EXPECT_EQ(Memo().size(), 320);
  EXPECT_TRUE(Memo().endsWith("xy"));
  EXPECT_EQ(editor->lblSmsSmsCountData->text(), "2");
  // A 321st character goes in neither typed nor pasted.
  QTest::keyClicks(editor->MemoSmsText, "b");
  Paste("c");
  EXPECT_EQ(Memo().size(), 320);
  // Neither letter occurs in the memo so far, which holds only a, x and y, so finding one would
  // prove that it slipped in.
  EXPECT_FALSE(Memo().contains('b') || Memo().contains('c'));
  // Text set from outside is held to the rules as well.
  editor->MemoSmsText->setPlainText(QString(400, QChar('d')) + "@");
  // The new text replaces the full memo, so all 320 places are free again and the first 320 of its
  // 401 characters stay.
  EXPECT_EQ(Memo(), QString(320, QChar('d')));
}

TEST_F(SmsEditorTest, OnlyTheAlphabetGoesInAndWhatIsLeftOutIsNamed) {
  Show();
  EXPECT_TRUE(editor->lblSmsRefused->text().isEmpty());
  test::TypeText(editor->MemoSmsText, QString::fromUtf8("a@è"));
  EXPECT_EQ(Memo(), "a");
  EXPECT_TRUE(editor->lblSmsRefused->text().contains(QString::fromUtf8("è")))
      << editor->lblSmsRefused->text().toStdString();
  test::TypeText(editor->MemoSmsText, QString::fromUtf8("äÖü§~"));
  EXPECT_EQ(Memo(), QString::fromUtf8("aäÖü§~"));
  // Pasted lines become one, blanks between; the rest of the alphabet stays.
  editor->MemoSmsText->clear();
  Paste(QString::fromUtf8("Hallo\r\nWelt @ Grüße\t€"));
  // The line break becomes one blank, the dropped @ leaves the blanks on both its sides, ß falls
  // out of the word, and the tab becomes the last blank before the dropped €.
  EXPECT_EQ(Memo(), QString::fromUtf8("Hallo Welt  Grüe "));
  // Refused characters are named in the order of the text; the line break and the tab, turned into
  // blanks, are not among them.
  EXPECT_EQ(editor->lblSmsRefused->text().toStdString(), "Not possible in a short message: @ß€");
  // Characters of no 8-bit code page either.
  Paste(QString::fromUtf8("Привет"));
  EXPECT_EQ(Memo(), QString::fromUtf8("Hallo Welt  Grüe "));
  for (char32_t c : {U'A', U'z', U'0', U' ', U'§', U'Ä', U'ü', U'#', U'~', U'"'})
    EXPECT_TRUE(SmsCharAllowed(c)) << int(c);
  // The line break is itself outside the alphabet; a pasted one gets in only as a blank.
  for (char32_t c : {U'@', U'è', U'ß', U'€', U'\n', U'<', U'\'', U'[', U'^'}) EXPECT_FALSE(SmsCharAllowed(c)) << int(c);
}

TEST_F(SmsEditorTest, SendNeedsTextFiveDigitsAndACountry) {
  Show();
  // The number field, empty, takes the focus; then the memo.
  EXPECT_EQ(editor->focusWidget(), editor->txtDialNumber);
  // The plus sign and the letter are dropped, which leaves four digits, one short of the minimum.
  QTest::keyClicks(editor->txtDialNumber, "12+3a4");
  EXPECT_EQ(editor->txtDialNumber->text(), "1234");
  QTest::keyClicks(editor->MemoSmsText, "Hi");
  EXPECT_FALSE(editor->btnSendSMS->isEnabled());
  EXPECT_FALSE(editor->CanSend());
  // Text and a default country are there already, so the fifth digit alone turns the button on.
  QTest::keyClicks(editor->txtDialNumber, "5");
  EXPECT_TRUE(editor->btnSendSMS->isEnabled());
  EXPECT_EQ(editor->GetNumber(), "12345");
  // Pasted numbers keep their digits.
  editor->txtDialNumber->clear();
  QApplication::clipboard()->setText("030 / 12-34");
  editor->txtDialNumber->paste();
  EXPECT_EQ(editor->txtDialNumber->text(), "0301234");
  EXPECT_TRUE(editor->btnSendSMS->isEnabled());
  // Without text there is nothing to send.
  editor->MemoSmsText->clear();
  // The seven digits are still in place, so the empty memo alone switches the button off.
  EXPECT_FALSE(editor->btnSendSMS->isEnabled());
}

TEST_F(SmsEditorTest, EnterSendsOnlyWhenAllowedAndNeverBreaksTheLine) {
  Show();
  // QDialog emits finished for accepting and for rejecting alike, so the count tells that the
  // dialog closed and IsConfirmed tells how.
  QSignalSpy finished(editor.get(), &QDialog::finished);
  QTest::keyClicks(editor->MemoSmsText, "Hi");
  // Without a number sending is not allowed; Return must then neither close the window nor put a
  // line break into the memo.
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Return);
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Enter, Qt::ShiftModifier);
  EXPECT_EQ(Memo(), "Hi");
  EXPECT_EQ(finished.count(), 0);
  EXPECT_TRUE(editor->isVisible());
  QTest::keyClicks(editor->txtDialNumber, "0301234");
  // Shift+Enter sends nothing either.
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(finished.count(), 0);
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Return);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(editor->IsConfirmed());
  EXPECT_FALSE(editor->isVisible());
  // The entries outlive the closing, so a caller can read them after finished.
  EXPECT_EQ(editor->GetText(), "Hi");
  EXPECT_EQ(editor->GetCountryId(), 49);

  // Shown again it starts unconfirmed; Escape cancels.
  Show();
  EXPECT_FALSE(editor->IsConfirmed());
  // The number is still filled in from before, so the focus goes to the memo this time.
  EXPECT_EQ(editor->focusWidget(), editor->MemoSmsText);
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Escape);
  // The spy counts on from the first closing, hence 2.
  EXPECT_EQ(finished.count(), 2);
  EXPECT_FALSE(editor->IsConfirmed());
  EXPECT_FALSE(editor->isVisible());
}

TEST_F(SmsEditorTest, CountriesDefaultDialCodeAndAnswerMode) {
  // The first country marked default, its code beside it.
  EXPECT_EQ(editor->cbCountrySelect->count(), 3);
  // Germany and Switzerland are both marked; the one listed first wins.
  EXPECT_EQ(editor->cbCountrySelect->currentText(), "Germany");
  EXPECT_EQ(editor->txtDialCountryCode->text(), "+49");
  // The code follows the chosen country and cannot be typed over.
  EXPECT_TRUE(editor->txtDialCountryCode->isReadOnly());
  editor->cbCountrySelect->setCurrentIndex(0);
  EXPECT_EQ(editor->GetCountryId(), 43);
  EXPECT_EQ(editor->txtDialCountryCode->text(), "+43");
  // Without a mark the first country.
  editor->SetCountryList(
      Countries(R"(<items><item country_id="1" name="A" dialcode="+1"/><item country_id="2" name="B"/></items>)"));
  // The combo box is filled again by this call after the list was exchanged.
  editor->FillCountries();
  EXPECT_EQ(editor->GetCountryId(), 1);

  Show();
  editor->SetAnswerMode(17);
  editor->txtDialNumber->setText("+49301234");
  EXPECT_EQ(editor->AnswerId(), 17);
  EXPECT_FALSE(editor->txtDialNumber->isEnabled());
  EXPECT_FALSE(editor->cbCountrySelect->isVisible());
  EXPECT_FALSE(editor->txtDialCountryCode->isVisible());
  // With the country controls hidden, the number field takes their room and lines up with the
  // memo.
  EXPECT_EQ(editor->txtDialNumber->x(), editor->MemoSmsText->x());
  EXPECT_EQ(editor->txtDialNumber->width(), editor->MemoSmsText->width());
  QTest::keyClicks(editor->MemoSmsText, "Ja");
  EXPECT_TRUE(editor->btnSendSMS->isEnabled());
  test::SaveScreenshot(editor.get(), "sms_editor_answer");

  // No countries: nothing chosen, no sending, also when answering.
  editor->SetCountryList(Countries("<items/>"));
  editor->FillCountries();
  // -1 is Qt's index for no selection, and GetCountryId answers -1 to match.
  EXPECT_EQ(editor->cbCountrySelect->currentIndex(), -1);
  EXPECT_EQ(editor->GetCountryId(), -1);
  // Number and text are still there, so the missing country alone blocks sending.
  EXPECT_FALSE(editor->CanSend());
  EXPECT_FALSE(editor->btnSendSMS->isEnabled());
  editor->SetAnswerMode(-1);
  EXPECT_TRUE(editor->txtDialNumber->isEnabled());
  EXPECT_TRUE(editor->cbCountrySelect->isVisible());
  // Leaving answer mode brings the controls back but no country, so sending stays blocked.
  EXPECT_FALSE(editor->CanSend());
}

TEST_F(SmsEditorTest, LanguageTextsAndAScreenshot) {
  EXPECT_EQ(editor->windowTitle().toStdString(), foundation::GetSpecialLangStr("SmsEditor", "Title") + " \u2014 Quorix");
  // This caption comes from the general texts by number, the title and the send button from the
  // editor's own section.
  EXPECT_EQ(editor->btnCancel->text().toStdString(), foundation::GetLangStr(2));
  EXPECT_EQ(editor->btnSendSMS->text().toStdString(), foundation::GetSpecialLangStr("SmsEditor", "btnSendSMS"));
  for (QLabel* label : {editor->lblTargetNumber, editor->lblSmsMessage, editor->lblSmsCharCount, editor->lblSmsSmsCount,
                        editor->lblSmsHint1, editor->lblSmsHint2})
    EXPECT_FALSE(label->text().isEmpty()) << label->objectName().toStdString();
  // A click on a link in the hint must not make the label open it by itself.
  EXPECT_FALSE(editor->lblSmsHint1->openExternalLinks());
  Show();
  QTest::keyClicks(editor->txtDialNumber, "0301234567");
  test::TypeText(editor->MemoSmsText, QString::fromUtf8("Hallo Anna, wir treffen uns um 8 am Bahnhof. Bis später!"));
  // Typed last so that the screenshot shows the notice about a refused character too.
  QTest::keyClicks(editor->MemoSmsText, "@");
  test::SaveScreenshot(editor.get(), "sms_editor_new");
}

}  // namespace
}  // namespace quorix::ui
