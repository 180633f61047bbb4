/*
 * Builds a fixed-size dialog whose version line lies over the picture, with OK below. The
 * constructor makes the widgets and fills in their texts, while the picture waits for the first
 * show event. PrepareVersionInfo can be called again at any time: it rereads the line's height
 * from the store, the caption and both file versions.
 */
#include "quorix/ui/about_box.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {
constexpr int kPictureWidth = 350;
constexpr int kPictureHeight = 202;
}  // namespace

TfrmAbout::TfrmAbout(TAboutContext context, QWidget* parent) : QDialog(parent), m_ctx(std::move(context)) {
  setObjectName("frmAbout");
  setWindowTitle(m_ctx.title);
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The 40 pixels under the picture hold the button: it starts at 202 + 8 = 210 and ends at 235,
  // inside a height of 242.
  setFixedSize(kPictureWidth, kPictureHeight + 40);
  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Image1->setGeometry(0, 0, kPictureWidth, kPictureHeight);
  Image1->setFrameShape(QFrame::Box);
  lblVersion = new QLabel(this);
  lblVersion->setObjectName("lblVersion");
  lblVersion->setAlignment(Qt::AlignCenter);
  lblVersion->setTextFormat(Qt::PlainText);
  btnOK = new QPushButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry((kPictureWidth - 80) / 2, kPictureHeight + 8, 80, 25);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
  ApplyLanguage();
  PrepareVersionInfo();
}

void TfrmAbout::showEvent(QShowEvent* event) {
  ShowPicture();
  QDialog::showEvent(event);
}

void TfrmAbout::ShowPicture() {
  // Decoded when first shown: the box is made with the phone window and
  // mostly never opened.
  if (m_pictureTried) return;
  // Set before the data is looked at, so an empty or undecodable picture is not tried again at
  // each showing; the boxed frame then stays.
  m_pictureTried = true;
  if (m_ctx.picture.empty()) return;
  QPixmap picture;
  if (picture.loadFromData(m_ctx.picture.data(), static_cast<uint>(m_ctx.picture.size()))) {
    Image1->setPixmap(picture);
    Image1->setFrameShape(QFrame::NoFrame);
  }
}

void TfrmAbout::ApplyLanguage() { btnOK->setText(QString::fromStdString(fd::GetLangStr(1))); }

void TfrmAbout::PrepareVersionInfo() {
  int y = kDefaultVersionY;
  if (m_ctx.store) {
    // Read without creating the key; the store's current key comes back.
    fd::TStoreKeyGuard guard(*m_ctx.store);
    if (m_ctx.store->OpenKey("\\GUI\\Graphics\\", false) && m_ctx.store->ValueExists("about_version_y"))
      y = m_ctx.store->ReadInteger("about_version_y", kDefaultVersionY);
  }
  // Repeated here because the language may have changed since the box was made.
  ApplyLanguage();
  lblVersion->setText(QString::fromStdString(fd::GetFileVersionString(m_ctx.programFile) + " / " +
                                             fd::GetFileVersionString(m_ctx.sipLibraryFile)));
  lblVersion->setGeometry(0, y, kPictureWidth, lblVersion->sizeHint().height());
  // The default height of 120 lies within the picture's 202 rows, so the label must stand above
  // Image1 to be seen.
  lblVersion->raise();
}

}  // namespace quorix::ui
