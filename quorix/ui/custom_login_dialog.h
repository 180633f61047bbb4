#pragma once
// The custom login dialog: asks the user for the login values a provider
// wants typed (\Accounts\CustomLogin\). One dialog for the whole run; the
// account poll shows it through TCustomLoginDialog and gets the answer back
// when it closes. It never runs a local event loop: the phone rings and
// registers on while it waits.
#include <QDialog>
#include <functional>
#include <string>

#include "quorix/engine/custom_login.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::ui {

// What the dialog needs of the program.
struct TCustomLoginContext {
  foundation::TSettingsModel& settings;
  // Opens an entry of the program's URL list (OpenUrlByName).
  std::function<void(const std::string& name)> openUrlByName;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("openUrlByName", bool(openUrlByName));
  }
};

class TfrmCustomLogin : public QDialog, public engine::TCustomLoginDialog {
  Q_OBJECT

 public:
  // The result of a dialog the program closed: neither OK nor Cancel.
  static constexpr int kResultIgnore = 2;

  using Context = TCustomLoginContext;
  explicit TfrmCustomLogin(Context context, QWidget* parent = nullptr);
  ~TfrmCustomLogin() override;

  // engine::TCustomLoginDialog
  void ShowLogin(const engine::TCustomLoginValues& values, uint8_t requireMask, Done done) override;
  bool LoginShowing() const override;
  void CloseByProgram() override;

  // Cancels a shown dialog as its Cancel button does (the updater and the
  // program's end ask for it); true when one showed.
  bool CancelLogin();

  // The rows shown (engine::TCustomLoginField bits); the link row shows
  // when a link is configured.
  void SetMask(uint8_t mask);
  uint8_t Mask() const { return m_mask; }
  void PrepareTexts();

  void SetValues(const engine::TCustomLoginValues& values);
  // User names and the display name come back trimmed; the password as
  // typed, blanks and all.
  engine::TCustomLoginValues Values() const;

  QLabel* lblDisplayname;
  QLineEdit* txtDisplayname;
  QLabel* lblUsername;
  QLineEdit* txtUsername;
  QLabel* lblAuthUsername;
  QLineEdit* txtAuthUsername;
  QLabel* lblPassword;
  QLineEdit* txtPassword;
  QLabel* PanelLink;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FocusFirstEmpty();
  void Finished(int result);

  Context m_context;
  uint8_t m_mask = 0;
  QWidget* m_rows[4] = {};
  QWidget* m_linkRow = nullptr;
  Done m_done;
  int m_languageObserver = 0;
};

}  // namespace quorix::ui
