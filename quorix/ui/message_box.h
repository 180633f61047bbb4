#pragma once
// The program's own modal message dialog: an optional icon, a word-wrapped
// plain-text message, a row of buttons in a fixed order and optionally a
// check box, sized from the message font's average character. Ctrl+C copies
// the dialog's texts to the clipboard. Titles and captions are in the user's
// language (the language files' "MessageBox" section), English without one.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;

namespace quorix::ui {

enum TMsgDlgType : uint8_t { mtWarning = 0, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons in their placing order.
enum TMsgDlgBtn : uint8_t {
  mbYes = 0, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll, mbYesToAll, mbHelp
};
constexpr int kMsgDlgButtonCount = 11;
// A set of buttons: bit n for button n.
using TMsgDlgButtons = uint16_t;
constexpr TMsgDlgButtons MsgButton(TMsgDlgBtn b) { return TMsgDlgButtons(1u << b); }

// The results a dialog returns.
enum TModalResult : int {
  mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7,
  mrAll = 8, mrNoToAll = 9, mrYesToAll = 10, mrHelp = 11
};

struct TMsgButtonInfo {
  const char* name;
  const char* caption;  // English; the language's text has the name as its key
  int result;
};
const TMsgButtonInfo& MsgButtonInfo(TMsgDlgBtn b);
// The button's caption in the current language.
QString MsgButtonCaption(TMsgDlgBtn b);
// "Warning", "Error", "Information", "Confirm" in the current language;
// empty for the custom type.
QString MsgDlgCaption(TMsgDlgType type);

class TMessageForm : public QDialog {
  Q_OBJECT

 public:
  explicit TMessageForm(QWidget* owner);

  QLabel* Message = nullptr;
  QLabel* Image = nullptr;        // null without icon
  QCheckBox* CheckBox = nullptr;  // null without check box
  // In placing order.
  std::vector<QPushButton*> Buttons;
  QPushButton* DefaultButton = nullptr;
  QPushButton* CancelButton = nullptr;
  // The button that has the focus when the dialog opens; none: no control.
  QPushButton* FocusButton = nullptr;

  // What Ctrl+C puts on the clipboard.
  QString DialogText() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
};

// The dialog, not yet shown; the caller shows and frees it.
TMessageForm* BuildMessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, bool showCheckBox,
                                 const QString& checkBoxText, bool checked, QWidget* owner);
// Shows the dialog modally and returns the pressed button's result (2 for
// the close box). x >= 0 sets its left edge and y >= 0 its top edge; with
// both negative it is centred on the owner, or the screen without one.
//
// It waits in an event loop of its own, in which the rest of the program
// runs on and may free what called it. Only the start-up, before the engine
// and its parts exist, asks this way; a dialog freed with its owner meanwhile
// answers 2.
int RunMessageDialogAt(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* owner, int x,
                       int y);
// Makes b (one of the form's buttons) the default, holding the focus when
// the dialog opens: a question whose Yes throws something away answers No
// to Return, and Tab then Space cannot say Yes unseen.
void FocusDefaultButton(TMessageForm& form, TMsgDlgBtn b);
// The same dialog for the running program, which never waits inside a part:
// shown application-modal, returning at once; it frees itself when closed.
// closed (may be empty) then gets the result, only while context (may be
// null: no guard needed) still lives, so a part that goes meanwhile is
// never called back. The dialog goes with its owner. With focusedDefault
// that button is the default and has the focus (FocusDefaultButton).
TMessageForm* OpenMessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* owner,
                                const QObject* context = nullptr, std::function<void(int result)> closed = {},
                                std::optional<TMsgDlgBtn> focusedDefault = std::nullopt);
// The custom type with one OK button; the text is logged first.
int ShowAppMessageAt(const QString& text, int x, int y, QWidget* owner = nullptr);
int ShowAppMessage(const QString& text, QWidget* owner = nullptr);

}  // namespace quorix::ui
