// The custom login dialog on the offscreen platform: the rows the require
// mask shows, the texts, where the focus goes, what comes back (names
// trimmed, passwords as typed), the link row, and the dialog closed by the
// program. It never waits: ShowLogin returns with the dialog open.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/custom_login_dialog.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
using engine::TCustomLoginResult;
using engine::TCustomLoginValues;

class CustomLoginDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
  }
  void TearDown() override { fd::LanguageTexts().CurrentTable.Clear(); }

  TfrmCustomLogin::Context Context() {
    return {settings, [this](const std::string& name) { opened.push_back(name); }};
  }
  // Shows the dialog; the answer lands in answer.
  void Show(TfrmCustomLogin& dialog, const TCustomLoginValues& values, uint8_t mask) {
    dialog.ShowLogin(values, mask, [this](TCustomLoginResult r, const TCustomLoginValues& v) {
      ++answers;
      result = r;
      answer = v;
    });
  }

  fd::TMyRegistry store;
  fd::TSettingsModel settings{store};
  std::vector<std::string> opened;
  int answers = 0;
  std::optional<TCustomLoginResult> result;
  TCustomLoginValues answer;
};

TEST_F(CustomLoginDialogTest, TheRequireMaskShowsTheRowsAndTheDialogFitsThem) {
  settings.Vars.RequireUsername = settings.Vars.RequireAuthUsername = settings.Vars.RequireDisplayname = true;
  settings.Vars.RequirePassword = true;
  TfrmCustomLogin all(Context());
  EXPECT_EQ(all.objectName(), "frmCustomLogin");
  for (const char* name : {"lblDisplayname", "txtDisplayname", "lblUsername", "txtUsername", "lblAuthUsername",
                           "txtAuthUsername", "lblPassword", "txtPassword", "PanelLink", "btnOK", "btnCancel"})
    EXPECT_NE(all.findChild<QWidget*>(name), nullptr) << name;
  EXPECT_EQ(all.Mask(), engine::clfUserName | engine::clfAuthUserName | engine::clfDisplayName | engine::clfPassword);
  EXPECT_FALSE(all.isModal());
  EXPECT_EQ(all.txtPassword->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(all.btnOK->isDefault());
  EXPECT_EQ(all.windowTitle(), "Login" + QString::fromUtf8(" \u2014 ") + QApplication::applicationDisplayName());
  EXPECT_EQ(all.lblAuthUsername->text(), "Authentication user");
  EXPECT_EQ(all.btnOK->text(), "OK");
  EXPECT_EQ(all.btnCancel->text(), "Cancel");
  all.adjustSize();
  const int fullHeight = all.height();

  // Only the password, and a link: the password row, the link and the
  // buttons; the rows not shown take no space.
  settings.Vars.UserLink = "Forgot your password?";
  TfrmCustomLogin one(Context());
  Show(one, {}, engine::clfPassword);
  EXPECT_TRUE(one.isVisible());
  EXPECT_EQ(answers, 0) << "the dialog does not wait";
  EXPECT_TRUE(one.txtPassword->isVisible());
  for (QLineEdit* hidden : {one.txtDisplayname, one.txtUsername, one.txtAuthUsername})
    EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
  EXPECT_TRUE(one.PanelLink->isVisible());
  EXPECT_EQ(one.PanelLink->text(), "<html><a href=\"#\">Forgot your password?</a></html>");
  EXPECT_EQ(one.width(), 348);
  EXPECT_EQ(one.height(), fullHeight - 3 * 30 + 29) << "three rows fewer, one link row more";
  test::SaveScreenshot(&one, "custom_login_password_only");
  // A click on the link opens the named address.
  emit one.PanelLink->linkActivated("#");
  EXPECT_EQ(opened, std::vector<std::string>{"#"});
  one.CloseByProgram();
}

TEST_F(CustomLoginDialogTest, FocusGoesToTheFirstEmptyField) {
  TfrmCustomLogin dialog(Context());
  // A remembered user name: the focus waits in the password.
  Show(dialog, {"ann", "", "", ""}, engine::clfUserName | engine::clfPassword);
  EXPECT_EQ(dialog.txtUsername->text(), "ann");
  EXPECT_EQ(dialog.focusWidget(), dialog.txtPassword);
  test::SaveScreenshot(&dialog, "custom_login");
  dialog.CloseByProgram();
  // Nothing known: the user name first (the display name row is hidden).
  Show(dialog, {}, engine::clfUserName | engine::clfPassword);
  EXPECT_EQ(dialog.focusWidget(), dialog.txtUsername);
  dialog.CloseByProgram();
}

TEST_F(CustomLoginDialogTest, NamesComeBackTrimmedPasswordsAsTyped) {
  TfrmCustomLogin dialog(Context());
  Show(dialog, {}, engine::clfUserName | engine::clfDisplayName | engine::clfPassword);
  QTest::keyClicks(dialog.txtUsername, "  ann ");
  QTest::keyClicks(dialog.txtDisplayname, " Ann Smith ");
  QTest::keyClicks(dialog.txtPassword, " pass word  ");
  dialog.btnOK->click();
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(result, TCustomLoginResult::Ok);
  EXPECT_EQ(answer, (TCustomLoginValues{"ann", "", "Ann Smith", " pass word  "}));
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.txtPassword->text(), "") << "the typed password does not stay behind";

  Show(dialog, {"bob", "", "", "pw"}, engine::clfUserName | engine::clfPassword);
  dialog.btnCancel->click();
  ASSERT_EQ(answers, 2);
  EXPECT_EQ(result, TCustomLoginResult::Cancel);
  // The program cancels it as the button does (the updater, the end).
  EXPECT_FALSE(dialog.CancelLogin());
  Show(dialog, {}, engine::clfPassword);
  EXPECT_TRUE(dialog.CancelLogin());
  ASSERT_EQ(answers, 3);
  EXPECT_EQ(result, TCustomLoginResult::Cancel);
}

TEST_F(CustomLoginDialogTest, ClosedByTheProgramIsIgnore) {
  TfrmCustomLogin dialog(Context());
  dialog.CloseByProgram();  // nothing shows: nothing happens
  EXPECT_EQ(answers, 0);
  Show(dialog, {"ann", "", "", ""}, engine::clfUserName | engine::clfPassword);
  EXPECT_TRUE(dialog.LoginShowing());
  dialog.CloseByProgram();
  ASSERT_EQ(answers, 1);
  EXPECT_EQ(result, TCustomLoginResult::ClosedByProgram);
  EXPECT_EQ(dialog.result(), TfrmCustomLogin::kResultIgnore);
  EXPECT_FALSE(dialog.LoginShowing());
  // Shown again while it still shows: the first asker hears "closed by the
  // program", the second gets the answer.
  Show(dialog, {}, engine::clfPassword);
  Show(dialog, {}, engine::clfPassword);
  EXPECT_EQ(answers, 2);
  EXPECT_EQ(result, TCustomLoginResult::ClosedByProgram);
  dialog.btnOK->click();
  EXPECT_EQ(answers, 3);
  EXPECT_EQ(result, TCustomLoginResult::Ok);
  // A dialog freed while it asks still answers.
  {
    TfrmCustomLogin gone(Context());
    Show(gone, {}, engine::clfPassword);
  }
  EXPECT_EQ(answers, 4);
  EXPECT_EQ(result, TCustomLoginResult::ClosedByProgram);
}

TEST_F(CustomLoginDialogTest, TextsFollowTheLanguage) {
  TfrmCustomLogin dialog(Context());
  fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1031.ini"));
  fd::LanguageTexts().ApplyLanguageToAllForms();
  EXPECT_EQ(dialog.lblPassword->text(), "Kennwort");
  EXPECT_EQ(dialog.windowTitle(), "Anmeldung" + QString::fromUtf8(" \u2014 ") + QApplication::applicationDisplayName());
}

}  // namespace
}  // namespace quorix::ui
