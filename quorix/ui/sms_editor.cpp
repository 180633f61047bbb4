/*
 * Lets the user write a short message and keeps its text, length and number within fixed rules.
 * Typed, pasted, dropped and composed text passes through Admit, while Enforce checks the memo
 * again after each text change, so other ways in are covered too. Changes in the memo, the number
 * or the country end in UpdateState, which refreshes the counters, the dial code and the Send
 * button. The caller sets the country list before Prepare, because Prepare fills the country box
 * from it. After the dialog closes, IsConfirmed tells Send from Cancel and the getters still
 * deliver the input.
 */
#include "quorix/ui/sms_editor.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>
#include <algorithm>

#include "quorix/foundation/language_texts.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/readable_colours.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 300;
constexpr int kMargin = 10;
constexpr int kPartLength = 160;
constexpr char kSection[] = "SmsEditor";

QString EditorText(const char* ident) { return LangText(kSection, ident); }

// Labels start as plain text, so markup in a language text shows as characters; the two hint
// labels are switched to rich text afterwards by the editor's constructor.
QLabel* NewLabel(QWidget* parent, const char* name, const QRect& geometry) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setGeometry(geometry);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// The keypad flag is left out on purpose: Enter on the numeric keypad carries it and still counts
// as unmodified.
bool Modified(Qt::KeyboardModifiers m) {
  return m & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

}  // namespace

// The allowed characters all lie below U+10000, so each takes one UTF-16 unit. Admit and Enforce
// rely on this when they narrow to char16_t and compare string sizes with the length limit.
bool SmsCharAllowed(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static constexpr char32_t kOthers[] = {U' ', U'!', U'"', U'§', U'$', U'%', U'&', U'/', U'(', U')',
                                         U'=', U'?', U',', U'.', U'-', U';', U':', U'_', U'#', U'*',
                                         U'+', U'~', U'Ä', U'Ö', U'Ü', U'ä', U'ö', U'ü'};
  for (char32_t o : kOthers)
    if (o == c) return true;
  return false;
}

int CountSmsParts(int length) {
  if (length <= 0) return 0;
  // Rounds up to whole parts: 160 characters give 1, 161 give 1 + 1 = 2, and 320 give 2.
  return length / kPartLength + (length % kPartLength ? 1 : 0);
}

// ---------------------------------------------------------------- memo

TSmsMemo::TSmsMemo(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName("MemoSmsText");
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab moves on to the next control, so the key puts no tab character into the message.
  setTabChangesFocus(true);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // Whatever way text came in, what is left must fit the rules.
  connect(this, &QPlainTextEdit::textChanged, this, [this] { Enforce(); });
}

// Selected text counts as free room because an insertion replaces it. With a limit of 320, 310
// characters present and 15 of them selected, the room is 320 - 310 + 15 = 25. The result is
// negative when the memo holds more than the limit allows, which is why Admit clamps it to 0.
int TSmsMemo::Room() const {
  const QTextCursor c = textCursor();
  return MaxLength - static_cast<int>(toPlainText().size()) + (c.selectionEnd() - c.selectionStart());
}

// Filters without touching the memo. For "a€b€" with enough room it returns "ab" and puts a single
// "€" into refused, since each character is reported once. The refused pointer may be null.
QString TSmsMemo::Admit(const QString& text, QString* refused) const {
  QString out;
  const int room = std::max(0, Room());
  // A CR LF pair is one break: one blank.
  const QString lines = QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
  for (const char32_t c : lines.toUcs4()) {
    const char32_t mapped = c == U'\r' || c == U'\n' || c == U'\t' || c == 0x2028 || c == 0x2029 ? U' ' : c;
    if (!SmsCharAllowed(mapped)) {
      const QString one = QString::fromUcs4(&mapped, 1);
      if (refused && !refused->contains(one)) *refused += one;
      continue;
    }
    // A full memo does not end the loop: allowed characters are dropped silently, but later ones
    // outside the alphabet still reach refused.
    if (out.size() < room) out += QChar(static_cast<char16_t>(mapped));
  }
  return out;
}

void TSmsMemo::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    // Never a line break; without modifiers it sends.
    if (!Modified(event->modifiers()) && OnEnter) OnEnter();
    event->accept();
    return;
  }
  if (key == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (OnEscape) OnEscape();
    event->accept();
    return;
  }
  const QString text = event->text();
  // Only printable text without Ctrl or Meta is treated as typing. Backspace, Tab, the arrow keys
  // and shortcuts such as Ctrl+V go to the base class; a paste then comes back through
  // insertFromMimeData.
  const bool typed = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); }) &&
                     !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
  if (typed) {
    QString refused;
    const QString admitted = Admit(text, &refused);
    // The refusal is reported even if part of the text is admitted. If nothing is admitted, the
    // key is still consumed and a selection stays as it was.
    if (!refused.isEmpty() && OnRefused) OnRefused(refused);
    if (!admitted.isEmpty()) insertPlainText(admitted);
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

bool TSmsMemo::canInsertFromMimeData(const QMimeData* source) const { return source && source->hasText(); }

// Takes both pasted and dropped content, and reads just its plain text, so formatting in the
// source is lost.
void TSmsMemo::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText()) return;
  QString refused;
  const QString admitted = Admit(source->text(), &refused);
  if (!refused.isEmpty() && OnRefused) OnRefused(refused);
  if (!admitted.isEmpty())
    insertPlainText(admitted);
  else
    textCursor().removeSelectedText();
}

void TSmsMemo::inputMethodEvent(QInputMethodEvent* event) {
  if (!event->commitString().isEmpty()) {
    QString refused;
    const QString admitted = Admit(event->commitString(), &refused);
    if (!refused.isEmpty() && OnRefused) OnRefused(refused);
    // The commit string is swapped for its filtered form, while preedit text and attributes pass
    // unchanged. The event must reach the base class even when nothing was admitted, or the
    // composition on screen would not be finished.
    QInputMethodEvent filtered(event->preeditString(), event->attributes());
    filtered.setCommitString(admitted, event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&filtered);
    return;
  }
  QPlainTextEdit::inputMethodEvent(event);
}

// Applies the same mapping and alphabet as Admit, but to the whole text and without reporting what
// is dropped. The constructor connects it before the editor connects UpdateState, so by the time
// the counters are updated the text is already clean.
void TSmsMemo::Enforce() {
  if (m_enforcing) return;
  const QString text = toPlainText();
  QString clean;
  for (const char32_t c : text.toUcs4()) {
    const char32_t mapped = c == U'\n' || c == U'\r' || c == U'\t' || c == 0x2029 || c == 0x2028 ? U' ' : c;
    if (SmsCharAllowed(mapped) && clean.size() < MaxLength) clean += QChar(static_cast<char16_t>(mapped));
  }
  if (clean == text) return;
  // setPlainText emits textChanged again, which calls this method a second time; the flag makes
  // that inner call return at once.
  m_enforcing = true;
  // setPlainText puts the cursor at the start, so its position is kept and limited to the new
  // length: position 330 becomes 320 after a cut to 320 characters.
  const int position = std::min<int>(textCursor().position(), static_cast<int>(clean.size()));
  setPlainText(clean);
  QTextCursor c = textCursor();
  c.setPosition(position);
  setTextCursor(c);
  m_enforcing = false;
}

// ---------------------------------------------------------------- editor

TfrmSmsEditor::TfrmSmsEditor(const QString& title, QWidget* owner) : QDialog(owner), m_title(title) {
  setObjectName("frmSmsEditor");
  setWindowTitle(title);
  setFixedSize(kWidth, kHeight);
  const int inner = kWidth - 2 * kMargin;

  lblTargetNumber = NewLabel(this, "lblTargetNumber", QRect(kMargin, 10, inner, 16));
  cbCountrySelect = new QComboBox(this);
  cbCountrySelect->setObjectName("cbCountrySelect");
  cbCountrySelect->setGeometry(kMargin, 30, 150, 24);
  txtDialCountryCode = new QLineEdit(this);
  txtDialCountryCode->setObjectName("txtDialCountryCode");
  txtDialCountryCode->setGeometry(kMargin + 156, 30, 54, 24);
  txtDialCountryCode->setReadOnly(true);
  txtDialCountryCode->setFocusPolicy(Qt::NoFocus);
  txtDialNumber = new QLineEdit(this);
  txtDialNumber->setObjectName("txtDialNumber");
  txtDialNumber->setGeometry(kMargin + 216, 30, inner - 216, 24);

  lblSmsMessage = NewLabel(this, "lblSmsMessage", QRect(kMargin, 62, inner, 16));
  MemoSmsText = new TSmsMemo(this);
  MemoSmsText->setGeometry(kMargin, 80, inner, 104);
  // The limit of 320 characters equals two full parts of 160.
  MemoSmsText->MaxLength = kMaxTextLength;

  lblSmsCharCount = NewLabel(this, "lblSmsCharCount", QRect(kMargin, 190, 110, 16));
  lblSmsCharCountData = NewLabel(this, "lblSmsCharCountData", QRect(kMargin + 112, 190, 60, 16));
  lblSmsSmsCount = NewLabel(this, "lblSmsSmsCount", QRect(kMargin + 190, 190, 110, 16));
  lblSmsSmsCountData = NewLabel(this, "lblSmsSmsCountData", QRect(kMargin + 302, 190, inner - 302, 16));
  lblSmsHint1 = NewLabel(this, "lblSmsHint1", QRect(kMargin, 210, inner, 16));
  lblSmsHint2 = NewLabel(this, "lblSmsHint2", QRect(kMargin, 228, inner, 16));
  // The hints are our own formatted texts; nothing in them opens anything.
  for (QLabel* hint : {lblSmsHint1, lblSmsHint2}) {
    hint->setTextFormat(Qt::RichText);
    hint->setOpenExternalLinks(false);
    hint->setTextInteractionFlags(Qt::NoTextInteraction);
  }
  lblSmsRefused = NewLabel(this, "lblSmsRefused", QRect(kMargin, 246, inner, 16));
  ShowInSignalColour(lblSmsRefused, QColor(0xb0, 0x00, 0x20));

  btnSendSMS = new QPushButton(this);
  btnSendSMS->setObjectName("btnSendSMS");
  btnSendSMS->setGeometry(kWidth - kMargin - 2 * 75 - 6, kHeight - 25 - 10, 75, 25);
  btnSendSMS->setDefault(true);
  btnCancel = new QPushButton(this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(kWidth - kMargin - 75, kHeight - 25 - 10, 75, 25);
  // An auto-default button takes over as default when it gets the focus; turning this off leaves
  // that role with Send.
  btnCancel->setAutoDefault(false);

  MemoSmsText->OnRefused = [this](const QString& refused) { ShowRefused(refused); };
  MemoSmsText->OnEnter = [this] {
    if (btnSendSMS->isEnabled()) btnSendSMS->click();
  };
  MemoSmsText->OnEscape = [this] { btnCancel->click(); };
  connect(MemoSmsText, &QPlainTextEdit::textChanged, this, [this] { UpdateState(); });
  connect(cbCountrySelect, &QComboBox::currentIndexChanged, this, [this] {
    if (!m_filling) UpdateState();
  });
  connect(txtDialNumber, &QLineEdit::textEdited, this, [this](const QString& text) { NumberEdited(text); });
  connect(txtDialNumber, &QLineEdit::textChanged, this, [this] { UpdateState(); });
  connect(btnSendSMS, &QPushButton::clicked, this, [this] {
    // Set before close(), because close() ends in the dialog's finished signal for Send and Cancel
    // alike. Its result code does not tell them apart; this flag does.
    m_confirmed = true;
    close();
  });
  connect(btnCancel, &QPushButton::clicked, this, [this] { close(); });
  // Both calls need all the widgets to exist. The first sets the layout for a new message, the
  // second turns Send off while the fields are empty.
  SetAnswerMode(-1);
  UpdateState();
}

void TfrmSmsEditor::SetCountryList(std::shared_ptr<const engine::TSmsDocument> countries) {
  m_countries = std::move(countries);
}

void TfrmSmsEditor::Prepare() {
  ApplyLanguage();
  FillCountries();
}

// Can be called again while the editor is open: it replaces captions only and leaves the entered
// text, number and country alone. An old refusal hint is cleared because it was built from the
// previous language's format.
void TfrmSmsEditor::ApplyLanguage() {
  setWindowTitle(ProgramWindowTitle(EditorText("Title"), m_title));
  lblTargetNumber->setText(EditorText("lblTargetNumber"));
  lblSmsMessage->setText(EditorText("lblSmsMessage"));
  lblSmsCharCount->setText(EditorText("lblSmsCharCount"));
  lblSmsSmsCount->setText(EditorText("lblSmsSmsCount"));
  lblSmsHint1->setText(EditorText("lblSmsHint1"));
  lblSmsHint2->setText(EditorText("lblSmsHint2"));
  btnSendSMS->setText(EditorText("btnSendSMS"));
  btnCancel->setText(Q(foundation::GetLangStr(2)));
  m_refusedFormat = EditorText("strCharsRefused");
  lblSmsRefused->clear();
  ApplyAccessibleTexts(this);
}

// Rebuilds the list and preselects the first item whose default attribute is "1", otherwise the
// first item. Without a list or items the index is -1, which keeps CanSend false. A selection made
// earlier is not carried over.
void TfrmSmsEditor::FillCountries() {
  m_filling = true;
  {
    // Clearing and adding items would move the current index several times. Signals stay blocked
    // until the choice is made, then UpdateState runs once.
    const QSignalBlocker hold(cbCountrySelect);
    cbCountrySelect->clear();
    int chosen = -1;
    int defaultId = -1;
    bool defaultSeen = false;
    if (m_countries) {
      for (const engine::TSmsItem& item : m_countries->items) {
        const int id = item.IntAttribute("country_id", -1);
        cbCountrySelect->addItem(item.Attribute("name"), id);
        if (!defaultSeen && item.Attribute("default").trimmed() == "1") {
          defaultSeen = true;
          defaultId = id;
        }
      }
    }
    if (cbCountrySelect->count() > 0) {
      chosen = 0;
      if (defaultSeen) {
        const int at = cbCountrySelect->findData(defaultId);
        if (at >= 0) chosen = at;
      }
    }
    cbCountrySelect->setCurrentIndex(chosen);
  }
  m_filling = false;
  UpdateState();
}

// An answer hides the country controls and stretches the locked number field to the memo's width
// of 360; a new message puts it back to 360 - 216 = 144. The hidden country box keeps its
// selection, which CanSend looks at in both modes.
void TfrmSmsEditor::SetAnswerMode(int messageId) {
  m_answerId = messageId;
  const bool answer = messageId != -1;
  txtDialNumber->setEnabled(!answer);
  cbCountrySelect->setVisible(!answer);
  txtDialCountryCode->setVisible(!answer);
  cbCountrySelect->setEnabled(!answer);
  txtDialCountryCode->setEnabled(!answer);
  const QRect memo = MemoSmsText->geometry();
  const QRect number = txtDialNumber->geometry();
  if (answer)
    txtDialNumber->setGeometry(memo.left(), number.top(), memo.width(), number.height());
  else
    txtDialNumber->setGeometry(kMargin + 216, number.top(), kWidth - 2 * kMargin - 216, number.height());
}

// Checks the length of the number, not its characters; NumberEdited is what limits typed numbers
// to digits.
bool TfrmSmsEditor::CanSend() const {
  return !MemoSmsText->toPlainText().isEmpty() && txtDialNumber->text().size() >= kMinNumberLength &&
         cbCountrySelect->currentIndex() >= 0;
}

QString TfrmSmsEditor::GetText() const { return MemoSmsText->toPlainText(); }

std::string TfrmSmsEditor::GetNumber() const { return txtDialNumber->text().toStdString(); }

int TfrmSmsEditor::GetCountryId() const {
  if (cbCountrySelect->currentIndex() < 0) return -1;
  bool ok = false;
  const int id = cbCountrySelect->currentData().toInt(&ok);
  return ok ? id : -1;
}

void TfrmSmsEditor::UpdateState() {
  const int count = static_cast<int>(MemoSmsText->toPlainText().size());
  lblSmsCharCountData->setText(QString::number(count));
  lblSmsSmsCountData->setText(QString::number(CountSmsParts(count)));
  btnSendSMS->setEnabled(CanSend());
  if (cbCountrySelect->currentIndex() >= 0) {
    const engine::TSmsItem* item = nullptr;
    if (m_countries)
      for (const engine::TSmsItem& i : m_countries->items)
        if (i.IntAttribute("country_id", -1) == GetCountryId()) {
          item = &i;
          break;
        }
    txtDialCountryCode->setText(item ? item->Attribute("dialcode") : QString());
  }
}

void TfrmSmsEditor::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Spontaneous show events come from the window system, for instance when a minimised window is
  // restored. They must neither reset the confirmation nor move the focus.
  if (event->spontaneous()) return;
  m_confirmed = false;
  UpdateState();
  if (txtDialNumber->text().isEmpty() && txtDialNumber->isEnabled())
    txtDialNumber->setFocus();
  else
    MemoSmsText->setFocus();
}

void TfrmSmsEditor::ShowRefused(const QString& refused) {
  QString format = m_refusedFormat.isEmpty() ? QStringLiteral("Not possible in a short message: %s") : m_refusedFormat;
  lblSmsRefused->setText(format.replace("%s", refused));
}

// Runs on textEdited, so it sees the user's input but not a number set by the program; a sender
// such as "+49170" filled in for an answer keeps its plus sign.
void TfrmSmsEditor::NumberEdited(const QString& text) {
  QString digits;
  int cursor = txtDialNumber->cursorPosition();
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9')
      digits += text[i];
    else if (i < cursor)
      --cursor;
  }
  // Returning when nothing was removed leaves the field's cursor and undo history alone. Otherwise
  // setText emits textChanged, which runs UpdateState, but not textEdited, so this method does not
  // call itself.
  if (digits == text) return;
  txtDialNumber->setText(digits);
  txtDialNumber->setCursorPosition(std::max(0, cursor));
}

}  // namespace quorix::ui
