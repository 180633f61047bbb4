#pragma once
// The short-message editor: a new message to a country and number, or an
// answer to a received message (the number fixed). The SMS tab creates it
// per use, hands it the service's country list, and reads the result when it
// closes. Only characters the service's 8-bit code page and its message
// alphabet carry can be entered; the rest is refused with a hint.
#include <QDialog>
#include <QPlainTextEdit>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "quorix/engine/sms_manager.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorix::ui {

// The message alphabet: A-Z, a-z, 0-9, the blank, ! " § $ % & / ( ) = ? ,
// . - ; : _ # * + ~ and Ä Ö Ü ä ö ü.
bool SmsCharAllowed(char32_t c);
// Parts of 160 characters a text of that length takes (0 for none).
int CountSmsParts(int length);

// The message memo: no line breaks, at most its limit of characters from the
// alphabet, typed, pasted, dropped or composed alike. Enter and Escape are
// handed to the editor.
class TSmsMemo : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit TSmsMemo(QWidget* parent);
  int MaxLength = 320;
  // Characters left out of an input, for the hint.
  std::function<void(const QString& refused)> OnRefused;
  std::function<void()> OnEnter;
  std::function<void()> OnEscape;

  // What of text may go in at the cursor: line breaks and tabs become
  // blanks, characters outside the alphabet are collected in refused, and
  // the rest is cut to the room left.
  QString Admit(const QString& text, QString* refused) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  void inputMethodEvent(QInputMethodEvent* event) override;

 private:
  void Enforce();
  int Room() const;
  bool m_enforcing = false;
};

class TfrmSmsEditor : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMaxTextLength = 320;
  static constexpr int kMinNumberLength = 5;

  // title: the application title, the caption's first part.
  explicit TfrmSmsEditor(const QString& title, QWidget* owner = nullptr);

  void SetCountryList(std::shared_ptr<const engine::TSmsDocument> countries);
  // Applies the language texts and fills the countries.
  void Prepare();
  void ApplyLanguage();
  void FillCountries();
  // A message id answers that message (the number fixed, no country shown);
  // -1 writes a new one.
  void SetAnswerMode(int messageId);
  void UpdateState();

  bool IsConfirmed() const { return m_confirmed; }
  // A text, a number of at least five digits and a country.
  bool CanSend() const;
  QString GetText() const;
  std::string GetNumber() const;
  int GetCountryId() const;  // -1 without a country
  int AnswerId() const { return m_answerId; }
  static int CountSmsParts(int length) { return quorix::ui::CountSmsParts(length); }

  QLabel* lblTargetNumber;
  QLabel* lblSmsMessage;
  QLabel* lblSmsCharCount;
  QLabel* lblSmsSmsCount;
  QLabel* lblSmsHint1;
  QLabel* lblSmsHint2;
  QLabel* lblSmsCharCountData;
  QLabel* lblSmsSmsCountData;
  QLabel* lblSmsRefused;  // what was left out of the last input
  QComboBox* cbCountrySelect;
  QLineEdit* txtDialCountryCode;
  QLineEdit* txtDialNumber;
  TSmsMemo* MemoSmsText;
  QPushButton* btnSendSMS;
  QPushButton* btnCancel;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowRefused(const QString& refused);
  void NumberEdited(const QString& text);

  QString m_title;
  std::shared_ptr<const engine::TSmsDocument> m_countries;
  int m_answerId = -1;
  bool m_confirmed = false;
  bool m_filling = false;
  QString m_refusedFormat;
};

}  // namespace quorix::ui
