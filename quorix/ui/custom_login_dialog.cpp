/*
 * Asks for up to four login values and answers the callback given to ShowLogin. OK, Cancel, Escape
 * and CloseByProgram all end in QDialog's finished signal, so Finished is the one place where a
 * closed dialog is turned into a result. m_done marks a request still waiting: a new ShowLogin
 * first ends a showing one as closed by the program, and the destructor answers one that is left.
 * Which rows show depends on the request's mask, and the texts are set again on each language
 * change.
 */
#include "quorix/ui/custom_login_dialog.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
using engine::TCustomLoginValues;

namespace {

// Pixels. Labels end at 121 and fields run from 135 to 335, which leaves 13 to the right edge of
// 348.
constexpr int kClientWidth = 348;
constexpr int kLabelWidth = 121;
constexpr int kFieldLeft = 135;
constexpr int kRowHeight = 30;

QString LoginText(const char* ident) { return LangText("CustomLogin", ident); }

// One row: a right-aligned label and a field at kFieldLeft, 4 pixels below
// the row above.
QWidget* MakeRow(QWidget* parent, const char* label, const char* field, QLabel*& labelOut, QLineEdit*& fieldOut) {
  // The label and the field belong to the row, so hiding the row in SetMask hides both.
  auto* row = new QWidget(parent);
  row->setFixedSize(kClientWidth, kRowHeight);
  labelOut = new QLabel(row);
  labelOut->setObjectName(label);
  labelOut->setGeometry(4, 4 + 3, kLabelWidth - 4, 17);
  labelOut->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  fieldOut = new QLineEdit(row);
  fieldOut->setObjectName(field);
  fieldOut->setGeometry(kFieldLeft, 4, 200, 21);
  labelOut->setBuddy(fieldOut);
  return row;
}

// Selects the field's text when it takes the focus.
class SelectOnFocus : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Put off to the next event loop turn: when a mouse click gives the focus, the press is
    // handled afterwards and would undo the selection. With the field as context, the call is
    // dropped if the field is gone by then.
    if (event->type() == QEvent::FocusIn)
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) QTimer::singleShot(0, edit, &QLineEdit::selectAll);
    // The filter just watches; the field still has to handle the event itself.
    return false;
  }
};

}  // namespace

TfrmCustomLogin::TfrmCustomLogin(Context context, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowStaysOnTopHint), m_context(std::move(context)) {
  setObjectName("frmCustomLogin");
  setModal(false);
  // The indexes are fixed, as SetMask picks the rows by them; the display name comes first on
  // screen.
  m_rows[0] = MakeRow(this, "lblDisplayname", "txtDisplayname", lblDisplayname, txtDisplayname);
  m_rows[1] = MakeRow(this, "lblUsername", "txtUsername", lblUsername, txtUsername);
  m_rows[2] = MakeRow(this, "lblAuthUsername", "txtAuthUsername", lblAuthUsername, txtAuthUsername);
  m_rows[3] = MakeRow(this, "lblPassword", "txtPassword", lblPassword, txtPassword);
  txtPassword->setEchoMode(QLineEdit::Password);
  auto* select = new SelectOnFocus(this);
  for (QLineEdit* edit : {txtDisplayname, txtUsername, txtAuthUsername, txtPassword}) edit->installEventFilter(select);

  m_linkRow = new QWidget(this);
  m_linkRow->setFixedSize(kClientWidth, 29);
  PanelLink = new QLabel(m_linkRow);
  PanelLink->setObjectName("PanelLink");
  PanelLink->setGeometry(kFieldLeft, 4, kClientWidth - kFieldLeft - 8, 21);
  PanelLink->setTextFormat(Qt::RichText);
  PanelLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  connect(PanelLink, &QLabel::linkActivated, this, [this](const QString& link) {
    if (m_context.openUrlByName) m_context.openUrlByName(link.toStdString());
  });

  auto* buttons = new QWidget(this);
  buttons->setObjectName("PanelButtons");
  buttons->setFixedSize(kClientWidth, 45);
  auto* bevel = new QFrame(buttons);
  bevel->setFrameShape(QFrame::HLine);
  bevel->setFrameShadow(QFrame::Sunken);
  bevel->setGeometry(4, 2, kClientWidth - 8, 2);
  btnOK = new QPushButton(buttons);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry(kFieldLeft, 12, 75, 25);
  btnOK->setDefault(true);
  btnCancel = new QPushButton(buttons);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(216, 12, 75, 25);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // accept, reject and done all emit finished, so one connection covers each way of closing.
  connect(this, &QDialog::finished, this, &TfrmCustomLogin::Finished);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (QWidget* row : m_rows) layout->addWidget(row);
  layout->addWidget(m_linkRow);
  layout->addWidget(buttons);
  // Rows that are not shown take no space: the dialog is as high as what
  // it shows.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  SetValues({});
  // The settings' mask holds until ShowLogin brings the request's own.
  SetMask(engine::CustomLoginRequireMask(m_context.settings.Vars));
  PrepareTexts();
  // The observer captures this object, so its id is kept for the destructor to remove it.
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { PrepareTexts(); });
}

TfrmCustomLogin::~TfrmCustomLogin() {
  fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  // The base class hides the dialog after this object is gone.
  disconnect(this, &QDialog::finished, this, nullptr);
  // An answer nobody can give any more: the account hears "closed by the
  // program".
  if (Done done = std::move(m_done)) done(engine::TCustomLoginResult::ClosedByProgram, {});
}

void TfrmCustomLogin::SetMask(uint8_t mask) {
  // Hiding a row does not empty its field. With a mask of clfPassword alone the user sees one
  // field, yet Values() still returns the names passed to ShowLogin.
  m_mask = mask;
  m_rows[0]->setVisible(mask & engine::clfDisplayName);
  m_rows[1]->setVisible(mask & engine::clfUserName);
  m_rows[2]->setVisible(mask & engine::clfAuthUserName);
  m_rows[3]->setVisible(mask & engine::clfPassword);
  // The link row follows the settings and not the mask.
  m_linkRow->setVisible(!m_context.settings.Vars.UserLink.empty());
}

void TfrmCustomLogin::PrepareTexts() {
  setWindowTitle(ProgramWindowTitle(LoginText("Title")));
  lblUsername->setText(LoginText("lblUsername"));
  lblAuthUsername->setText(LoginText("lblAuthUsername"));
  lblDisplayname->setText(LoginText("lblDisplayname"));
  lblPassword->setText(LoginText("lblPassword"));
  const QString link = LoginText("UserLink");
  // A language text is taken as finished rich text. Otherwise the settings' link is escaped and
  // shown in an anchor whose target is "#", and that target is what linkActivated hands on.
  PanelLink->setText(!link.isEmpty() ? link
                                     : "<html><a href=\"#\">" + Q(m_context.settings.Vars.UserLink).toHtmlEscaped() +
                                           "</a></html>");
  btnOK->setText(Q(fd::GetLangStr(1)));
  btnCancel->setText(Q(fd::GetLangStr(2)));
}

void TfrmCustomLogin::SetValues(const TCustomLoginValues& v) {
  txtUsername->setText(Q(v.userName));
  txtAuthUsername->setText(Q(v.authUserName));
  txtDisplayname->setText(Q(v.displayName));
  txtPassword->setText(Q(v.password));
}

// The result is filled by position, in the member order of TCustomLoginValues, which differs from
// the order of the rows on screen.
TCustomLoginValues TfrmCustomLogin::Values() const {
  // Blanks at the ends of a name are slips; in a password they are part of
  // it.
  return {txtUsername->text().trimmed().toStdString(), txtAuthUsername->text().trimmed().toStdString(),
          txtDisplayname->text().trimmed().toStdString(), txtPassword->text().toStdString()};
}

void TfrmCustomLogin::ShowLogin(const TCustomLoginValues& values, uint8_t requireMask, Done done) {
  // Must come before the new values: Finished reads the fields for the old answer and then clears
  // the password, which would otherwise wipe the new one.
  if (m_done) CloseByProgram();
  SetValues(values);
  SetMask(requireMask);
  PrepareTexts();
  m_done = std::move(done);
  setResult(QDialog::Rejected);
  // Centred on its owner, or on the screen without one.
  adjustSize();
  // An owner that is hidden does not count. In the 800 x 600 fallback the centre is (399, 299), so
  // a dialog of 348 x 200 goes to (225, 199).
  const QRect area = parentWidget() != nullptr && parentWidget()->isVisible()
                         ? parentWidget()->frameGeometry()
                         : (screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, 800, 600));
  move(area.center() - QPoint(width() / 2, height() / 2));
  show();
  raise();
  activateWindow();
}

// Both are needed: a dialog shown without ShowLogin has no callback waiting and is not a login to
// cancel.
bool TfrmCustomLogin::LoginShowing() const { return isVisible() && static_cast<bool>(m_done); }

void TfrmCustomLogin::CloseByProgram() {
  if (!isVisible()) return;
  // This is QDialog::done, not the callback: it hides the dialog and emits finished with a code
  // that Finished maps to ClosedByProgram.
  done(kResultIgnore);
}

bool TfrmCustomLogin::CancelLogin() {
  if (!LoginShowing()) return false;
  // The callback has run by the time this returns, since finished is delivered directly.
  reject();
  return true;
}

void TfrmCustomLogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FocusFirstEmpty();
}

void TfrmCustomLogin::FocusFirstEmpty() {
  for (QLineEdit* edit : {txtDisplayname, txtUsername, txtAuthUsername, txtPassword}) {
    // isVisibleTo asks whether the row is hidden within the dialog, whatever the state of the
    // dialog itself. With the user name filled and the password empty, the password gets the
    // focus; with all shown fields filled, none is picked.
    if (!edit->parentWidget()->isVisibleTo(this) || !edit->text().isEmpty()) continue;
    edit->setFocus(Qt::OtherFocusReason);
    return;
  }
}

void TfrmCustomLogin::Finished(int result) {
  // Taken out before the call, so that a request is answered once. A moved-from std::function has
  // no defined content, hence the explicit null.
  Done done = std::move(m_done);
  m_done = nullptr;
  if (!done) return;
  // Any code other than Accepted and kResultIgnore counts as Cancel, Escape included.
  const engine::TCustomLoginResult r = result == QDialog::Accepted ? engine::TCustomLoginResult::Ok
                                       : result == kResultIgnore   ? engine::TCustomLoginResult::ClosedByProgram
                                                                   : engine::TCustomLoginResult::Cancel;
  // Read for every result: the callback gets the typed values on a Cancel too and has to look at
  // the result first.
  TCustomLoginValues values = Values();
  done(r, values);
  // explicit_bzero, because a plain memset on a string about to be destroyed may be optimised
  // away.
  if (!values.password.empty()) explicit_bzero(values.password.data(), values.password.size());
  // The typed password does not stay in the hidden dialog.
  txtPassword->clear();
}

}  // namespace quorix::ui
