/*
 * Builds the form for one contact and passes the outcome to its owner through OnOK and OnCancel;
 * neither path hides the window or stores the contact. The owner sets ID, texts, group and focus
 * field, shows the window and reads the getters back when OnOK comes. Edits of the three name
 * fields run through UpdateOK, which decides whether OK can be pressed. The focus field has to be
 * set before the first activation, because event() applies it just once.
 */
#include "quorix/ui/contact_editor.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

// The index ties three things together: these texts, the GUIDs of ContactGroupIDs and the rows of
// the combo box. Reordering one of them alone would store contacts under another group than the
// one shown.
const char* const kContactGroupTexts[kContactGroups] = {"strServiceUser", "strFriends", "strFamily",
                                                        "strBusiness",    "strPrivate", "strFun"};

const std::array<fd::TGuid, kContactGroups>& ContactGroupIDs() {
  // {00000000-0000-0000-0001-00000000000N}, N = 1..6.
  static const std::array<fd::TGuid, kContactGroups> ids = [] {
    std::array<fd::TGuid, kContactGroups> out{};
    for (int i = 0; i < kContactGroups; ++i) {
      // Byte 9 ends the "0001" part and byte 15 the last part, the rest stays zero from the
      // initialiser: i = 2 gives N = 3.
      out[size_t(i)][9] = 1;
      out[size_t(i)][15] = uint8_t(i + 1);
    }
    return out;
  }();
  return ids;
}

int ContactGroupIndex(const fd::TGuid& id) {
  const auto& ids = ContactGroupIDs();
  for (int i = 0; i < kContactGroups; ++i)
    if (ids[size_t(i)] == id) return i;
  return 0;
}

namespace {

QString Trimmed(const QLineEdit* edit) { return Q(fd::TrimText(edit->text().toStdString())); }

// In grid row order; each entry serves both as the label's object name and as its key in the
// "ContactEditor" texts. The last one belongs to the combo box.
const char* const kLabelIdents[7] = {"lblServiceName", "lblFirstName",   "lblLastName", "lblPhonePrivate",
                                     "lblPhoneOffice", "lblPhoneMobile", "lblGroupID"};

}  // namespace

TfrmContactEditor::TfrmContactEditor(QWidget* owner) : QDialog(owner) {
  setObjectName("frmContactEditor");
  // A fixed dialog border with the system menu only.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(false);
  auto* column = new QVBoxLayout(this);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  column->addLayout(grid);
  // Addresses of the members, since the fields are made in the loop below. The order has to match
  // editNames and the first six of kLabelIdents.
  QLineEdit** edits[6] = {&edtServiceName,  &edtFirstName,   &edtLastName,
                          &edtPhonePrivate, &edtPhoneOffice, &edtPhoneMobile};
  const char* editNames[6] = {"edtServiceName",  "edtFirstName",   "edtLastName",
                              "edtPhonePrivate", "edtPhoneOffice", "edtPhoneMobile"};
  for (int i = 0; i < 7; ++i) {
    m_labels[i] = new QLabel(this);
    m_labels[i]->setObjectName(kLabelIdents[i]);
    grid->addWidget(m_labels[i], i, 0);
    // Row 6 gets its label here but no line edit; the combo box takes its place after the loop.
    if (i < 6) {
      *edits[i] = new QLineEdit(this);
      (*edits[i])->setObjectName(editNames[i]);
      (*edits[i])->setMinimumWidth(220);
      m_labels[i]->setBuddy(*edits[i]);
      grid->addWidget(*edits[i], i, 1);
    }
  }
  cmbGroupID = new QComboBox(this);
  cmbGroupID->setObjectName("cmbGroupID");
  cmbGroupID->setMaxVisibleItems(4);
  // Empty rows for now: ApplyLanguage sets their texts by index, so they must exist before it
  // runs.
  for (int i = 0; i < kContactGroups; ++i) cmbGroupID->addItem(QString());
  m_labels[6]->setBuddy(cmbGroupID);
  grid->addWidget(cmbGroupID, 6, 1);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOK = new QPushButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton(this);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  column->addLayout(buttons);

  connect(btnOK, &QPushButton::clicked, this, [this] {
    if (btnOK->isEnabled() && OnOK) OnOK(*this);
  });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // The numbers are not watched, because a phone number alone does not make a contact that can be
  // confirmed.
  for (QLineEdit* name : {edtServiceName, edtFirstName, edtLastName})
    connect(name, &QLineEdit::textChanged, this, [this] { UpdateOK(); });

  ApplyLanguage();
  cmbGroupID->setCurrentIndex(0);
  // No field has changed yet, so this call is what starts OK as disabled.
  UpdateOK();
  // The window follows its layout's size hint, so longer texts of another language widen it and
  // the user cannot resize it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TfrmContactEditor::~TfrmContactEditor() = default;

void TfrmContactEditor::SetContactID(const fd::TGuid& id) {
  m_contactId = id;
  UpdateCaption();
}

QString TfrmContactEditor::ServiceName() const { return Trimmed(edtServiceName); }
QString TfrmContactEditor::FirstName() const { return Trimmed(edtFirstName); }
QString TfrmContactEditor::LastName() const { return Trimmed(edtLastName); }
QString TfrmContactEditor::PhonePrivate() const { return Trimmed(edtPhonePrivate); }
QString TfrmContactEditor::PhoneOffice() const { return Trimmed(edtPhoneOffice); }
QString TfrmContactEditor::PhoneMobile() const { return Trimmed(edtPhoneMobile); }

void TfrmContactEditor::SetServiceName(const QString& text) {
  edtServiceName->setText(text);
  UpdateOK();
}
void TfrmContactEditor::SetFirstName(const QString& text) {
  edtFirstName->setText(text);
  UpdateOK();
}
void TfrmContactEditor::SetLastName(const QString& text) {
  edtLastName->setText(text);
  UpdateOK();
}
void TfrmContactEditor::SetPhonePrivate(const QString& text) { edtPhonePrivate->setText(text); }
void TfrmContactEditor::SetPhoneOffice(const QString& text) { edtPhoneOffice->setText(text); }
void TfrmContactEditor::SetPhoneMobile(const QString& text) { edtPhoneMobile->setText(text); }

fd::TGuid TfrmContactEditor::GroupID() const {
  const int index = cmbGroupID->currentIndex();
  // A combo box without a selection reports -1, which must not reach the array; the first group
  // stands in.
  return ContactGroupIDs()[size_t(index >= 0 && index < kContactGroups ? index : 0)];
}

// A GUID outside the six is not remembered: GroupID() then returns the first group's GUID.
void TfrmContactEditor::SetGroupID(const fd::TGuid& id) { cmbGroupID->setCurrentIndex(ContactGroupIndex(id)); }

void TfrmContactEditor::UpdateOK() {
  // The getters trim, so a name of blanks alone counts as empty and leaves OK disabled.
  btnOK->setEnabled(!ServiceName().isEmpty() || !FirstName().isEmpty() || !LastName().isEmpty());
}

void TfrmContactEditor::UpdateCaption() {
  setWindowTitle(LangText("PhoneAdvanced", m_contactId == fd::TGuid{} ? "strContactAdd" : "strContactEdit"));
}

void TfrmContactEditor::ApplyLanguage() {
  const int selected = cmbGroupID->currentIndex();
  for (int i = 0; i < kContactGroups; ++i) cmbGroupID->setItemText(i, LangText("PhoneAdvanced", kContactGroupTexts[i]));
  cmbGroupID->setCurrentIndex(selected);
  btnOK->setText(Q(fd::GetLangStr(1)));
  btnCancel->setText(Q(fd::GetLangStr(2)));
  for (int i = 0; i < 7; ++i) m_labels[i]->setText(LangText("ContactEditor", kLabelIdents[i]));
  UpdateCaption();
}

// QDialog sends Escape here and the Cancel button calls it too. The base version is not called, so
// the dialog is not hidden and no finished signal goes out.
void TfrmContactEditor::reject() {
  // The owner decides what becomes of the window.
  if (OnCancel) OnCancel(*this);
}

void TfrmContactEditor::closeEvent(QCloseEvent* event) {
  // Ignoring the event keeps the window open, even when no OnCancel is set.
  event->ignore();
  if (OnCancel) OnCancel(*this);
}

bool TfrmContactEditor::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  if (event->type() == QEvent::WindowActivate) {
    UpdateCaption();
    // Just the first activation moves the focus; coming back from another window later leaves the
    // cursor where the user had it.
    if (!m_activated) {
      m_activated = true;
      QLineEdit* target = nullptr;
      switch (m_focusField) {
        case 0:
        case 1: target = edtServiceName; break;
        case 2: target = edtPhonePrivate; break;
        case 3: target = edtPhoneOffice; break;
        case 4: target = edtPhoneMobile; break;
        // Other values leave the focus where Qt has put it.
        default: break;
      }
      if (target) target->setFocus(Qt::OtherFocusReason);
    }
  }
  return handled;
}

}  // namespace quorix::ui
