// The program's message dialog on the offscreen platform: buttons, their
// results and keys as a table, sizing and placing, the clipboard dump.
#include "quorix/ui/message_box.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <array>
#include <functional>
#include <map>

#include "quorix/foundation/language_texts.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

// Runs fn on the modal dialog once it is up; the dialog runs the loop.
void WhenShown(std::function<void(TMessageForm*)> fn) {
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, fn] {
    auto* form = qobject_cast<TMessageForm*>(QApplication::activeModalWidget());
    if (form == nullptr || !form->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    fn(form);
  });
  timer->start();
}

std::vector<std::string> Names(const TMessageForm& form) {
  std::vector<std::string> names;
  for (const QPushButton* b : form.Buttons) names.push_back(b->objectName().toStdString());
  return names;
}

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    QApplication::setApplicationDisplayName("Quorix Test");
  }
};

TEST_F(MessageBoxTest, EveryButtonReturnsItsResult) {
  for (int b = 0; b < kMsgDlgButtonCount; ++b) {
    const TMsgButtonInfo& info = MsgButtonInfo(TMsgDlgBtn(b));
    QString caption;
    WhenShown([&](TMessageForm* form) {
      auto* button = form->findChild<QPushButton*>(info.name);
      ASSERT_NE(button, nullptr) << info.name;
      caption = button->text();
      QTest::mouseClick(button, Qt::LeftButton);
    });
    EXPECT_EQ(RunMessageDialogAt("m", mtCustom, MsgButton(TMsgDlgBtn(b)), nullptr, -1, -1), info.result);
    EXPECT_EQ(caption, QString::fromLatin1(info.caption)) << info.name;
  }
  EXPECT_EQ(MsgButtonInfo(mbNoToAll).result, 9);
  EXPECT_EQ(MsgButtonInfo(mbYesToAll).result, 10);
  EXPECT_EQ(MsgButtonInfo(mbAll).result, 8);
}

TEST_F(MessageBoxTest, ButtonOrderDefaultCancelAndKeys) {
  struct Case {
    TMsgDlgButtons buttons;
    std::vector<std::string> order;
    const char* defaultName;
    const char* cancelName;  // "" none
    int enter, escape;       // -1: the key does nothing (closed by the close box)
  };
  const auto B = MsgButton;
  const Case cases[] = {
      {B(mbOK), {"OK"}, "OK", "OK", 1, 1},
      {TMsgDlgButtons(B(mbNo) | B(mbYes)), {"Yes", "No"}, "Yes", "No", 6, 7},
      {TMsgDlgButtons(B(mbCancel) | B(mbNo) | B(mbYes)), {"Yes", "No", "Cancel"}, "Yes", "Cancel", 6, 2},
      {TMsgDlgButtons(B(mbOK) | B(mbCancel)), {"OK", "Cancel"}, "OK", "Cancel", 1, 2},
      {TMsgDlgButtons(B(mbIgnore) | B(mbRetry) | B(mbAbort)), {"Abort", "Retry", "Ignore"}, "Retry", "", 4, -1},
      {TMsgDlgButtons(B(mbHelp) | B(mbYesToAll) | B(mbYes)), {"Yes", "YesToAll", "Help"}, "Yes", "", 6, -1},
      {TMsgDlgButtons(B(mbAll) | B(mbOK) | B(mbNoToAll)), {"OK", "All", "NoToAll"}, "OK", "OK", 1, 1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TMessageForm> form(
        BuildMessageDialog("Text", mtConfirmation, c.buttons, false, QString(), false, nullptr));
    EXPECT_EQ(Names(*form), c.order);
    ASSERT_NE(form->DefaultButton, nullptr);
    EXPECT_EQ(form->DefaultButton->objectName(), c.defaultName);
    EXPECT_EQ(form->CancelButton ? form->CancelButton->objectName() : QString(), c.cancelName);
    // Buttons share one size and sit on one row, left to right.
    for (size_t i = 1; i < form->Buttons.size(); ++i) {
      EXPECT_EQ(form->Buttons[i]->y(), form->Buttons[0]->y());
      EXPECT_EQ(form->Buttons[i]->size(), form->Buttons[0]->size());
      EXPECT_GT(form->Buttons[i]->x(), form->Buttons[i - 1]->x() + form->Buttons[i - 1]->width());
    }
    for (const auto& [key, want] : {std::pair{Qt::Key_Return, c.enter}, std::pair{Qt::Key_Escape, c.escape}}) {
      WhenShown([key = key](TMessageForm* f) {
        // No button has the focus: Enter means the default button.
        EXPECT_EQ(qobject_cast<QPushButton*>(QApplication::focusWidget()), nullptr);
        QTest::keyClick(f, key);
        // A key without a button leaves the dialog up: the close box ends it.
        if (f->isVisible()) f->close();
      });
      EXPECT_EQ(RunMessageDialogAt("Text", mtConfirmation, c.buttons, nullptr, -1, -1), want == -1 ? 2 : want)
          << c.order.size() << " buttons, key " << key;
    }
  }
}

TEST_F(MessageBoxTest, ShowAppMessageIsTheCustomTypeWithOneOk) {
  WhenShown([](TMessageForm* form) {
    EXPECT_EQ(form->windowTitle(), "Quorix Test");
    EXPECT_EQ(form->Image, nullptr);
    EXPECT_EQ(form->findChild<QLabel*>("Image"), nullptr);
    EXPECT_EQ(Names(*form), std::vector<std::string>{"OK"});
    EXPECT_EQ(form->CancelButton, form->DefaultButton);
    EXPECT_EQ(form->Message->text(), "Bad configuration!");
    EXPECT_EQ(form->Message->textFormat(), Qt::PlainText);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(form->x(), screen.width() / 2 - form->width() / 2);
    EXPECT_EQ(form->y(), screen.height() / 2 - form->height() / 2);
    QTest::keyClick(form, Qt::Key_Escape);
  });
  EXPECT_EQ(ShowAppMessage("Bad configuration!"), 1);
  // The close box gives 2 whatever the buttons.
  WhenShown([](TMessageForm* form) { form->close(); });
  EXPECT_EQ(ShowAppMessage("x"), 2);
}

TEST_F(MessageBoxTest, TypesCaptionsAndIcons) {
  const struct {
    TMsgDlgType type;
    const char* caption;
    const char* shot;
  } cases[] = {{mtWarning, "Warning", "warning"}, {mtError, "Error", "error"},
               {mtInformation, "Information", "information"}, {mtConfirmation, "Confirm", "confirm"},
               {mtCustom, "Quorix Test", "custom"}};
  for (const auto& c : cases) {
    std::unique_ptr<TMessageForm> form(BuildMessageDialog(
        "The account could not be saved.\nThe port must be a number from 1 to 65535.", c.type,
        TMsgDlgButtons(MsgButton(mbOK) | MsgButton(mbCancel)), false, QString(), false, nullptr));
    EXPECT_EQ(form->windowTitle(), c.caption);
    EXPECT_EQ(form->Image != nullptr, c.type != mtCustom);
    if (form->Image) {
      EXPECT_EQ(form->Image->size(), QSize(32, 32));
      EXPECT_EQ(form->Image->y(), form->Message->y());
      EXPECT_FALSE(form->Image->pixmap().isNull());
      // The text stands right of the icon, without overlap.
      EXPECT_GE(form->Message->x(), form->Image->x() + 32);
    }
    EXPECT_LE(form->Message->geometry().right(), form->width());
    EXPECT_LT(form->Message->geometry().bottom(), form->Buttons[0]->y());
    EXPECT_LE(form->Buttons.back()->geometry().right(), form->width());
    form->show();
    test::SaveScreenshot(form.get(), std::string("msgbox_") + c.shot);
  }
}

TEST_F(MessageBoxTest, SizingWrapsLongTextAndKeepsShortOnesButtonWide) {
  const int half = QGuiApplication::primaryScreen()->geometry().width() / 2;
  std::unique_ptr<TMessageForm> shortForm(BuildMessageDialog("Hi", mtCustom, MsgButton(mbOK), false, {}, false, nullptr));
  QPushButton* ok = shortForm->Buttons[0];
  // Margin, button, margin: the button is centred and fills the width.
  EXPECT_EQ(2 * ok->x() + ok->width(), shortForm->width());
  EXPECT_GT(ok->width(), shortForm->Message->width());

  QString words;
  for (int i = 0; i < 200; ++i) words += "word ";
  std::unique_ptr<TMessageForm> longForm(BuildMessageDialog(words, mtCustom, MsgButton(mbOK), false, {}, false, nullptr));
  EXPECT_LE(longForm->Message->width(), half);
  EXPECT_GT(longForm->Message->height(), 3 * QFontMetrics(longForm->font()).height());
  EXPECT_LT(longForm->width(), half + 100);

  // The check box sits below the buttons, inside the dialog.
  std::unique_ptr<TMessageForm> checked(
      BuildMessageDialog("Hi", mtWarning, MsgButton(mbOK), true, "Do not ask again", true, nullptr));
  ASSERT_NE(checked->CheckBox, nullptr);
  EXPECT_EQ(checked->CheckBox->objectName(), "CheckBox");
  EXPECT_TRUE(checked->CheckBox->isChecked());
  EXPECT_EQ(checked->CheckBox->x(), 8);
  EXPECT_GT(checked->CheckBox->y(), checked->Buttons[0]->geometry().bottom());
  EXPECT_LE(checked->CheckBox->geometry().bottom(), checked->height());
  EXPECT_GT(checked->height(), shortForm->height());
}

TEST_F(MessageBoxTest, PlacedByLeftEdgeOnly) {
  std::unique_ptr<TMessageForm> built(BuildMessageDialog("Hi", mtCustom, MsgButton(mbOK), false, {}, false, nullptr));
  const int builtTop = built->y();
  WhenShown([&](TMessageForm* form) {
    EXPECT_EQ(form->x(), 100);
    EXPECT_EQ(form->y(), builtTop);
    form->DefaultButton->click();
  });
  EXPECT_EQ(ShowAppMessageAt("Hi", 100, -1), 1);
  WhenShown([&](TMessageForm* form) {
    EXPECT_EQ(form->pos(), QPoint(30, 40));
    form->DefaultButton->click();
  });
  EXPECT_EQ(ShowAppMessageAt("Hi", 30, 40), 1);
  // Centred on an owner.
  QWidget owner;
  owner.setGeometry(200, 300, 400, 300);
  std::unique_ptr<TMessageForm> owned(BuildMessageDialog("Hi", mtCustom, MsgButton(mbOK), false, {}, false, &owner));
  EXPECT_NEAR(owned->geometry().center().x(), owner.frameGeometry().center().x(), 1);
  EXPECT_NEAR(owned->geometry().center().y(), owner.frameGeometry().center().y(), 1);
  owned.reset();
}

// Titles and captions come in the user's language, the English ones where
// the language has none; a screen reader reads the caption shown.
TEST_F(MessageBoxTest, TitlesAndCaptionsSpeakTheUsersLanguage) {
  const auto clear = qScopeGuard([] { foundation::LanguageTexts().CurrentTable.Clear(); });
  const TMsgDlgButtons all = TMsgDlgButtons((1u << kMsgDlgButtonCount) - 1);
  foundation::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1031.ini"));
  std::unique_ptr<TMessageForm> form(BuildMessageDialog("Wirklich?", mtConfirmation, all, false, {}, false, nullptr));
  EXPECT_EQ(form->windowTitle(), QString::fromUtf8("Bitte bestätigen"));
  const std::map<std::string, QString> german = {{"Yes", "Ja"},
                                                 {"No", "Nein"},
                                                 {"Cancel", "Abbrechen"},
                                                 {"Help", "Hilfe"},
                                                 {"NoToAll", QString::fromUtf8("Nein für alle")}};
  for (const auto& [name, caption] : german) {
    auto* button = form->findChild<QPushButton*>(QString::fromStdString(name));
    ASSERT_NE(button, nullptr) << name;
    EXPECT_EQ(button->text(), caption) << name;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
    EXPECT_EQ(a ? a->text(QAccessible::Name) : QString(), caption) << name;
  }
  // Every button is wide enough for the longest caption.
  EXPECT_EQ(test::ClippedTexts(form.get()).join("; ").toStdString(), "");
  for (const TMsgDlgType type : {mtWarning, mtError, mtInformation, mtConfirmation})
    EXPECT_NE(MsgDlgCaption(type), QString::fromLatin1(std::array{"Warning", "Error", "Information", "Confirm"}[type]))
        << int(type);
  EXPECT_EQ(MsgDlgCaption(mtCustom), QString());
  // Without a language text the English one stands.
  foundation::LanguageTexts().CurrentTable.Clear();
  EXPECT_EQ(MsgDlgCaption(mtConfirmation), "Confirm");
  EXPECT_EQ(MsgButtonCaption(mbNoToAll), "No to all");
}

// A question whose Yes throws something away answers No to Return and
// Escape; No has the focus when it opens, so Space answers No as well.
TEST_F(MessageBoxTest, AQuestionWithADefaultNoAnswersNoToEveryKey) {
  const TMsgDlgButtons yesNo = TMsgDlgButtons(MsgButton(mbYes) | MsgButton(mbNo));
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_Space}) {
    int heard = -1;
    QPointer<TMessageForm> form = OpenMessageDialog(
        "Empty the account?", mtConfirmation, yesNo, nullptr, nullptr, [&](int result) { heard = result; }, mbNo);
    ASSERT_FALSE(form.isNull());
    auto* no = form->findChild<QPushButton*>("No");
    EXPECT_EQ(form->DefaultButton, no);
    EXPECT_TRUE(no->isDefault());
    EXPECT_FALSE(form->findChild<QPushButton*>("Yes")->isDefault());
    ASSERT_TRUE(test::WaitFor([&] { return no->hasFocus(); })) << "the focus is on no button";
    QTest::keyClick(QApplication::focusWidget(), key);
    EXPECT_TRUE(test::WaitFor([&] { return heard != -1; })) << key;
    EXPECT_EQ(heard, mrNo) << key;
  }
}

TEST_F(MessageBoxTest, CtrlCCopiesTheDialogText) {
  QClipboard* clip = QApplication::clipboard();
  ASSERT_NE(clip, nullptr);
  std::unique_ptr<TMessageForm> form(BuildMessageDialog("M", mtCustom, MsgButton(mbOK), false, {}, false, nullptr));
  form->setWindowTitle("T");
  form->show();
  clip->setText("before");
  QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(clip->text(), "before");
  QTest::keyClick(form.get(), Qt::Key_C, Qt::ControlModifier);
  const QString d = QString(27, '-') + "\r\n";
  EXPECT_EQ(clip->text(), d + "T\r\n" + d + "M\r\n" + d + "OK   \r\n" + d);

  // Captions in order, each with three blanks, "&" removed.
  std::unique_ptr<TMessageForm> two(BuildMessageDialog(
      "Line one", mtError, TMsgDlgButtons(MsgButton(mbYes) | MsgButton(mbNo)), false, {}, false, nullptr));
  two->Buttons[0]->setText("&Yes");
  two->show();
  QTest::keyClick(two.get(), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(clip->text(), d + "Error\r\n" + d + "Line one\r\n" + d + "Yes   No   \r\n" + d);
  // The dialog stays open.
  EXPECT_TRUE(two->isVisible());
}

// The running program's form: it returns at once, its answer comes to the
// callback while the guard lives, and it frees itself when closed.
TEST_F(MessageBoxTest, AnOpenedMessageAnswersLaterAndOnlyWhileItsGuardLives) {
  struct Case {
    const char* what;
    TMsgDlgBtn button;  // pressed; mbHelp: the close box
    bool guardGoes;
    int heard;  // -1: nothing
  } cases[] = {
      {"OK", mbOK, false, mrOk},
      {"No", mbNo, false, mrNo},
      {"the close box", mbHelp, false, mrCancel},
      {"the guard went first", mbOK, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto guard = std::make_unique<QObject>();
    int heard = -1;
    QPointer<TMessageForm> form =
        OpenMessageDialog("Text", mtConfirmation, TMsgDlgButtons(MsgButton(mbOK) | MsgButton(mbNo)), nullptr,
                          guard.get(), [&](int result) { heard = result; });
    ASSERT_FALSE(form.isNull());
    EXPECT_TRUE(form->isVisible()) << "shown, and returned";
    EXPECT_EQ(form->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(heard, -1);
    if (c.guardGoes) guard.reset();
    if (c.button == mbHelp)
      form->close();
    else
      QTest::mouseClick(form->findChild<QPushButton*>(MsgButtonInfo(c.button).name), Qt::LeftButton);
    EXPECT_EQ(heard, c.heard);
    ASSERT_TRUE(test::WaitFor([&] { return form.isNull(); })) << "it frees itself";
  }
  // Without a callback, and gone with its owner before anyone answered.
  auto owner = std::make_unique<QWidget>();
  QPointer<TMessageForm> orphan = OpenMessageDialog("Text", mtWarning, MsgButton(mbOK), owner.get());
  owner.reset();
  EXPECT_TRUE(orphan.isNull());
}

// The start-up's waiting form: an owner that goes while it waits takes the
// dialog with it; the answer is the close box's, and the dialog is not freed
// a second time.
TEST_F(MessageBoxTest, AWaitingMessageWhoseOwnerGoesAnswersTheCloseBox) {
  auto* owner = new QWidget;
  WhenShown([owner](TMessageForm*) { delete owner; });
  EXPECT_EQ(RunMessageDialogAt("Text", mtWarning, MsgButton(mbOK), owner, -1, -1), mrCancel);
}

}  // namespace
}  // namespace quorix::ui
