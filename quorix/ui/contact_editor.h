#pragma once
// The small window in which one contact of the phone window's contact list
// is added or edited: service name, first and last name, three numbers and
// the contact group. It does not touch the list: its owner fills it, shows
// it and hears OK or Cancel; closing it (its close button, Alt+F4, Escape)
// is a Cancel the owner acts on, the window itself stays.
#include <QDialog>
#include <array>
#include <functional>

#include "quorix/foundation/common_tools.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorix::ui {

// The six contact groups in their fixed order; the GUID is what the contact
// list stores.
inline constexpr int kContactGroups = 6;
const std::array<foundation::TGuid, kContactGroups>& ContactGroupIDs();
// The group's index, 0 (the service users) for any GUID that is none of
// the six.
int ContactGroupIndex(const foundation::TGuid& id);
// The language texts ("PhoneAdvanced") of the six groups.
extern const char* const kContactGroupTexts[kContactGroups];

class TfrmContactEditor : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmContactEditor(QWidget* owner = nullptr);
  ~TfrmContactEditor() override;

  // The null GUID: a new contact.
  foundation::TGuid ContactID() const { return m_contactId; }
  void SetContactID(const foundation::TGuid& id);
  // Texts read back trimmed of blanks and control characters.
  QString ServiceName() const;
  QString FirstName() const;
  QString LastName() const;
  QString PhonePrivate() const;
  QString PhoneOffice() const;
  QString PhoneMobile() const;
  void SetServiceName(const QString& text);
  void SetFirstName(const QString& text);
  void SetLastName(const QString& text);
  void SetPhonePrivate(const QString& text);
  void SetPhoneOffice(const QString& text);
  void SetPhoneMobile(const QString& text);
  foundation::TGuid GroupID() const;
  void SetGroupID(const foundation::TGuid& id);
  // 0 or 1 the service name, 2 private, 3 office, 4 mobile; others none.
  int FocusField() const { return m_focusField; }
  void SetFocusField(int field) { m_focusField = field; }

  void ApplyLanguage();

  std::function<void(TfrmContactEditor& editor)> OnOK;
  std::function<void(TfrmContactEditor& editor)> OnCancel;

  QLineEdit* edtServiceName;
  QLineEdit* edtFirstName;
  QLineEdit* edtLastName;
  QLineEdit* edtPhonePrivate;
  QLineEdit* edtPhoneOffice;
  QLineEdit* edtPhoneMobile;
  QComboBox* cmbGroupID;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 public slots:
  // Escape: a Cancel for the owner to act on.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void UpdateOK();
  void UpdateCaption();

  foundation::TGuid m_contactId{};
  int m_focusField = 0;
  bool m_activated = false;
  QLabel* m_labels[7] = {};
};

}  // namespace quorix::ui
