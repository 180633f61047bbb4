/*
 * Builds a message box by hand from font measurements, then shows it either in a nested event loop
 * or without waiting. BuildMessageDialog creates the form, sizes it and fills in its child
 * pointers, which the form's key, show and copy handlers rely on later. Buttons, keys and the
 * close box all end in done(), whose number is the result. RunMessageDialogAt hands that number
 * back to its caller and deletes the form, while OpenMessageDialog passes it to a callback through
 * the finished signal. FocusDefaultButton may change the default between building and showing.
 */
#include "quorix/ui/message_box.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/ui/accessible_names.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// Indexed directly by TMsgDlgBtn, so the rows must keep the enum's order: kButtons[mbNo] is the
// second row and gives mrNo, 7. The first string is both the language key and the button's object
// name, by which FocusDefaultButton finds it.
constexpr TMsgButtonInfo kButtons[kMsgDlgButtonCount] = {
    {"Yes", "Yes", mrYes},          {"No", "No", mrNo},
    {"OK", "OK", mrOk},             {"Cancel", "Cancel", mrCancel},
    {"Abort", "Abort", mrAbort},    {"Retry", "Retry", mrRetry},
    {"Ignore", "Ignore", mrIgnore}, {"All", "All", mrAll},
    {"NoToAll", "No to all", mrNoToAll}, {"YesToAll", "Yes to all", mrYesToAll},
    {"Help", "Help", mrHelp},
};

constexpr int kIconSize = 32;
constexpr char kSection[] = "MessageBox";

// The language's text for ident, else the English one.
QString Translated(const char* ident, const char* english) {
  // An empty text counts as no translation, so a blank entry also shows the English caption.
  const std::string text = fd::GetSpecialLangStr(kSection, ident);
  return text.empty() ? QString::fromLatin1(english) : QString::fromStdString(text);
}
const QString kDivider = QString(27, '-') + "\r\n";

// a * b / c rounded to the nearest whole number, for the positive sizes here.
int MulDiv(int a, int b, int c) { return (a * b + c / 2) / c; }

// A caption's width plus 8; measured each time, as the language can change.
int CaptionWidth(TMsgDlgBtn b, const QFontMetrics& fm) { return fm.horizontalAdvance(MsgButtonCaption(b)) + 8; }

// The fixed rectangle stands in when there is no primary screen, so that the text width limit and
// the centring still have a size to work with.
QRect ScreenRect() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect(0, 0, 1024, 768);
}

QStyle::StandardPixmap TypeIcon(TMsgDlgType type) {
  switch (type) {
    case mtWarning: return QStyle::SP_MessageBoxWarning;
    case mtError: return QStyle::SP_MessageBoxCritical;
    case mtInformation: return QStyle::SP_MessageBoxInformation;
    default: return QStyle::SP_MessageBoxQuestion;
  }
}

}  // namespace

const TMsgButtonInfo& MsgButtonInfo(TMsgDlgBtn b) { return kButtons[b]; }

QString MsgButtonCaption(TMsgDlgBtn b) { return Translated(kButtons[b].name, kButtons[b].caption); }

// The English caption doubles as its language key. Values above mtCustom are clamped to it, which
// keeps the index inside the array and gives an empty string; BuildMessageDialog then shows the
// application's display name as title.
QString MsgDlgCaption(TMsgDlgType type) {
  static const char* const captions[] = {"Warning", "Error", "Information", "Confirm", ""};
  const char* caption = captions[type <= mtCustom ? type : mtCustom];
  return *caption ? Translated(caption, caption) : QString();
}

TMessageForm::TMessageForm(QWidget* owner) : QDialog(owner) {
  setObjectName("MessageForm");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setLayoutDirection(QApplication::layoutDirection());
  setFont(QApplication::font("QMessageBox"));
  // Holds the focus itself, so that no button is active at first.
  setFocusPolicy(Qt::StrongFocus);
}

QString TMessageForm::DialogText() const {
  QString captions;
  // Drops the & that marks a shortcut letter, so "&Yes" and "&No" are copied as "Yes   No   ".
  for (const QPushButton* b : Buttons) captions += QString(b->text()).remove('&') + "   ";
  return kDivider + windowTitle() + "\r\n" + kDivider + (Message ? Message->text() : QString()) + "\r\n" + kDivider +
         captions + "\r\n" + kDivider;
}

void TMessageForm::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_C && event->modifiers() == Qt::ControlModifier) {
    QApplication::beep();
    if (QClipboard* clip = QApplication::clipboard()) clip->setText(DialogText());
    return;
  }
  if (key == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Without a cancel button Escape does nothing, but it is still consumed here: QDialog's own
    // handling would reject the dialog with 0, which is no button's result.
    if (CancelButton) CancelButton->click();
    return;
  }
  // Enter on the number pad carries KeypadModifier, so that bit is masked out before checking that
  // no modifier is held.
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    auto* focused = qobject_cast<QPushButton*>(focusWidget());
    // focusWidget() also names a child that merely had the focus last, hence the hasFocus() test.
    // A button really holding the focus wins over the default one.
    QPushButton* b = focused && focused->hasFocus() ? focused : DefaultButton;
    if (b) b->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TMessageForm::closeEvent(QCloseEvent* event) {
  // The close box answers 2, whatever the buttons.
  event->accept();
  // Button clicks call done() directly with their own result, so this value is for closing the
  // window itself.
  done(mrCancel);
}

void TMessageForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (FocusButton) {
    FocusButton->setFocus(Qt::OtherFocusReason);
    return;
  }
  // No control is active when the dialog opens.
  if (QWidget* f = focusWidget()) f->clearFocus();
  setFocus(Qt::OtherFocusReason);
}

// Does nothing if the form has no such button, leaving the former default in place. On a form not
// yet visible the focus is only noted in FocusButton, and showEvent sets it.
void FocusDefaultButton(TMessageForm& form, TMsgDlgBtn b) {
  auto* button = form.findChild<QPushButton*>(QString::fromLatin1(kButtons[b].name));
  if (!button) return;
  if (form.DefaultButton) form.DefaultButton->setDefault(false);
  button->setDefault(true);
  form.DefaultButton = button;
  form.FocusButton = button;
  if (form.isVisible()) button->setFocus(Qt::OtherFocusReason);
}

TMessageForm* BuildMessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, bool showCheckBox,
                                 const QString& checkBoxText, bool checked, QWidget* owner) {
  auto* form = new TMessageForm(owner);
  const QFontMetrics fm(form->font());
  // X is the average letter width and Y the line height; the sizes below are quarters of X and
  // eighths of Y. With X = 6 and Y = 13 the margins are 12 and 13, the spacings 15 and 16, and a
  // button is at least 75 by 23.
  const int X = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52;
  const int Y = fm.height();
  const int hMargin = MulDiv(X, 8, 4), vMargin = MulDiv(Y, 8, 8);
  const int hSpacing = MulDiv(X, 10, 4), vSpacing = MulDiv(Y, 10, 8);
  const int buttonHeight = MulDiv(Y, 14, 8), buttonSpacing = MulDiv(X, 4, 4);
  int buttonWidth = MulDiv(X, 50, 4);
  int count = 0;
  for (int b = 0; b < kMsgDlgButtonCount; ++b) {
    if ((buttons & MsgButton(TMsgDlgBtn(b))) == 0) continue;
    ++count;
    // All buttons share one width, that of the widest caption if it exceeds the minimum.
    buttonWidth = std::max(buttonWidth, CaptionWidth(TMsgDlgBtn(b), fm));
  }

  const QRect screen = ScreenRect();
  // Text wraps at half the screen width, for example 512 on a screen 1024 wide; the rectangle
  // found becomes the label's exact size.
  const QRect textRect =
      fm.boundingRect(QRect(0, 0, screen.width() / 2, 0), Qt::TextWordWrap | Qt::TextExpandTabs, text);
  const bool hasIcon = type != mtCustom;
  int iconTextWidth = textRect.width(), iconTextHeight = textRect.height();
  if (hasIcon) {
    iconTextWidth += kIconSize + hSpacing;
    iconTextHeight = std::max(iconTextHeight, kIconSize);
  }
  // One gap fewer than buttons: two of 75 with a gap of 6 take 156. The test for zero avoids a
  // negative width.
  const int groupWidth = count > 0 ? buttonWidth * count + buttonSpacing * (count - 1) : 0;
  int checkWidth = 0, checkHeight = 0;
  if (showCheckBox) {
    checkWidth = fm.horizontalAdvance(checkBoxText) + 25;
    checkHeight = fm.height() + 4;
  }
  const int clientWidth = std::max({iconTextWidth, groupWidth, checkWidth}) + 2 * hMargin;
  // With Y = 13 and an icon beside one line of text this is 32 + 23 + 16 + 26 = 97; a check box
  // adds 16 + 17, making 130.
  int clientHeight = iconTextHeight + buttonHeight + vSpacing + 2 * vMargin;
  if (showCheckBox) clientHeight += vSpacing + checkHeight;
  form->setFixedSize(clientWidth, clientHeight);

  // Centred on the owner, else on the screen.
  const QRect around = owner ? owner->frameGeometry() : screen;
  form->move(around.x() + around.width() / 2 - clientWidth / 2, around.y() + around.height() / 2 - clientHeight / 2);

  QString caption = MsgDlgCaption(type);
  if (caption.isEmpty()) caption = QApplication::applicationDisplayName();
  form->setWindowTitle(caption);

  if (hasIcon) {
    form->Image = new QLabel(form);
    form->Image->setObjectName("Image");
    form->Image->setGeometry(hMargin, vMargin, kIconSize, kIconSize);
    form->Image->setPixmap(form->style()->standardIcon(TypeIcon(type), nullptr, form).pixmap(kIconSize, kIconSize));
  }

  form->Message = new QLabel(form);
  form->Message->setObjectName("Message");
  form->Message->setTextFormat(Qt::PlainText);
  form->Message->setWordWrap(true);
  form->Message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  form->Message->setForegroundRole(QPalette::WindowText);
  form->Message->setText(text);
  // What the icon adds to the width, plus the margin: 32 + 15 + 12 = 59 with an icon and X = 6,
  // just 12 without. Right-to-left layouts mirror this position.
  int left = iconTextWidth - textRect.width() + hMargin;
  if (form->layoutDirection() == Qt::RightToLeft) left = clientWidth - left - textRect.width();
  form->Message->setGeometry(left, vMargin, textRect.width(), textRect.height());

  // Retry and OK are last choices and need not be in the set. Yes with No gives Yes as default and
  // No for Escape; Abort with Ignore leaves both pointers null.
  int defaultBtn = mbRetry, cancelBtn = mbOK;
  if (buttons & MsgButton(mbOK)) defaultBtn = mbOK;
  else if (buttons & MsgButton(mbYes)) defaultBtn = mbYes;
  if (buttons & MsgButton(mbCancel)) cancelBtn = mbCancel;
  else if (buttons & MsgButton(mbNo)) cancelBtn = mbNo;

  int x = (clientWidth - groupWidth) / 2;
  const int top = iconTextHeight + vMargin + vSpacing;
  // Must pick the same buttons as the counting loop above, or the row no longer fits groupWidth.
  for (int b = 0; b < kMsgDlgButtonCount; ++b) {
    if ((buttons & MsgButton(TMsgDlgBtn(b))) == 0) continue;
    auto* button = new QPushButton(MsgButtonCaption(TMsgDlgBtn(b)), form);
    button->setObjectName(kButtons[b].name);
    // Otherwise a button in a dialog would become the default as soon as it got the focus.
    button->setAutoDefault(false);
    button->setGeometry(x, top, buttonWidth, buttonHeight);
    const int result = kButtons[b].result;
    QObject::connect(button, &QPushButton::clicked, form, [form, result] { form->done(result); });
    if (b == defaultBtn) {
      button->setDefault(true);
      form->DefaultButton = button;
    }
    if (b == cancelBtn) form->CancelButton = button;
    form->Buttons.push_back(button);
    x += buttonWidth + buttonSpacing;
  }

  if (showCheckBox) {
    form->CheckBox = new QCheckBox(checkBoxText, form);
    form->CheckBox->setObjectName("CheckBox");
    form->CheckBox->setGeometry(8, clientHeight - vSpacing - checkHeight, checkWidth, checkHeight);
    form->CheckBox->setChecked(checked);
  }
  ApplyAccessibleTexts(form);
  return form;
}

int RunMessageDialogAt(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* owner, int x,
                       int y) {
  TMessageForm* form = BuildMessageDialog(text, type, buttons, false, QString(), false, owner);
  // Each coordinate is taken on its own; a negative one keeps the centred position from
  // BuildMessageDialog.
  if (x >= 0) form->move(x, form->y());
  if (y >= 0) form->move(form->x(), y);
  // The owner may go while the dialog waits, and the dialog with it.
  QPointer<TMessageForm> alive(form);
  const int result = form->exec();
  // The form has already been deleted here, so neither its result nor the pointer may be used.
  if (!alive) return mrCancel;
  delete form;
  return result;
}

TMessageForm* OpenMessageDialog(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* owner,
                                const QObject* context, std::function<void(int result)> closed,
                                std::optional<TMsgDlgBtn> focusedDefault) {
  TMessageForm* form = BuildMessageDialog(text, type, buttons, false, QString(), false, owner);
  if (focusedDefault) FocusDefaultButton(*form, *focusedDefault);
  // The form deletes itself after closing, so the returned pointer is good only while the dialog
  // is open.
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->setWindowModality(Qt::ApplicationModal);
  if (closed) {
    // Without a guard the dialog itself is the connection's context.
    const QObject* guard = context != nullptr ? context : form;
    QObject::connect(form, &QDialog::finished, guard, [closed = std::move(closed)](int result) { closed(result); });
  }
  form->show();
  return form;
}

int ShowAppMessageAt(const QString& text, int x, int y, QWidget* owner) {
  // Logged before the call below, which does not return until the box is closed.
  fd::ProgramLog().Log(fd::TLogSystem::kError, "Main", text.toStdString());
  return RunMessageDialogAt(text, mtCustom, MsgButton(mbOK), owner, x, y);
}

int ShowAppMessage(const QString& text, QWidget* owner) { return ShowAppMessageAt(text, -1, -1, owner); }

}  // namespace quorix::ui
