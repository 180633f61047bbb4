#pragma once
// The about box: the package's about picture, the versions of the program
// and of the SIP library on one line, and OK.
#include <QDialog>
#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace quorix::foundation {
class TMyRegistry;
}

namespace quorix::ui {

struct TAboutContext {
  QString title;
  // The "about.png" of the settings; empty: an empty picture frame.
  std::vector<uint8_t> picture;
  // Where "\GUI\Graphics\" about_version_y is read; none: the default.
  foundation::TMyRegistry* store = nullptr;
  // The files whose versions the line shows.
  std::string programFile;
  std::string sipLibraryFile;
};

class TfrmAbout : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kDefaultVersionY = 120;

  explicit TfrmAbout(TAboutContext context, QWidget* parent = nullptr);

  // Before each showing: the version line at its height, the OK caption.
  void PrepareVersionInfo();
  void ApplyLanguage();

  QLabel* Image1;
  QLabel* lblVersion;
  QPushButton* btnOK;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowPicture();

  TAboutContext m_ctx;
  bool m_pictureTried = false;
};

}  // namespace quorix::ui
