/*
 * Shows a small frameless window with one picture button, skinned from the settings store. The
 * constructor makes the button and places the window; the first showing reads the pictures through
 * LoadSkin, which swaps them in and cuts the window to their shape. A click leaves as
 * OnButtonClick, so its effect is up to whoever is connected. Moves are written into the settings,
 * and PlaceWindow reads them back when no corner or centre is chosen.
 */
#include "quorix/ui/buzzer_window.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/mask_region.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

constexpr const char* kBuzzerKey = "\\GUI\\Buzzer\\";
constexpr fd::TColor kMaskColor = 0xFF00FF;  // magenta
// The width is divided by five although paintEvent draws only the first four: a picture 205 pixels
// wide gives frames of 41.
constexpr int kFrames = 5;
// A picture from the store is read only up to this size.
constexpr int kMaxSide = 2048;

// Null for an empty value, an unreadable header or a side above kMaxSide. The size comes from the
// header, so a picture too large is refused before its pixels are decoded.
QImage StorePicture(fd::TMyRegistry& store, const char* name) {
  const std::vector<uint8_t> bytes = fd::ReadStoreBinary(store, kBuzzerKey, name);
  if (bytes.empty()) return {};
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxSide || size.height() > kMaxSide) return {};
  return reader.read().convertToFormat(QImage::Format_RGB32);
}

// Magenta pixels cleared to transparent.
QImage Keyed(const QImage& picture) {
  // RGB32 has no usable alpha, so the copy is made in ARGB32 first.
  QImage img = picture.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < img.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x)
      if ((line[x] & 0xFFFFFF) == 0xFF00FF) line[x] = 0;
  }
  return img;
}

}  // namespace

// With a work area of 1920x1040 at 0,0 and a window of 213x165, StartPos 4 gives (1707, 875) and 5
// gives (853, 437).
std::optional<QPoint> BuzzerPlacement(int startPos, QPoint stored, QSize window,
                                      const std::optional<QRect>& primaryWorkArea, const QRect& virtualDesktop) {
  if (startPos >= 1 && startPos <= 5) {
    if (!primaryWorkArea) return std::nullopt;
    const QRect& a = *primaryWorkArea;
    // Computed from the width because QRect::right() is one pixel less than left + width.
    const int right = a.left() + a.width() - window.width();
    const int bottom = a.top() + a.height() - window.height();
    switch (startPos) {
      case 1: return a.topLeft();
      case 2: return QPoint(right, a.top());
      case 3: return QPoint(a.left(), bottom);
      case 4: return QPoint(right, bottom);
      default: return QPoint(a.left() + (a.width() - window.width()) / 2, a.top() + (a.height() - window.height()) / 2);
    }
  }
  const QRect& d = virtualDesktop;
  int x = stored.x(), y = stored.y();
  // Left and top are checked last, so a window larger than the desktop keeps its top left corner
  // in view.
  if (x + window.width() > d.left() + d.width()) x = d.left() + d.width() - window.width();
  if (y + window.height() > d.top() + d.height()) y = d.top() + d.height() - window.height();
  if (x < d.left()) x = d.left();
  if (y < d.top()) y = d.top();
  return QPoint(x, y);
}

// ---- The button ----

TBuzzerButton::TBuzzerButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName("VsButton1");
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

void TBuzzerButton::SetPicture(const QImage& frames) {
  m_frames = Keyed(frames);
  update();
}

void TBuzzerButton::enterEvent(QEnterEvent* event) {
  m_hover = true;
  update();
  QAbstractButton::enterEvent(event);
}

void TBuzzerButton::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void TBuzzerButton::paintEvent(QPaintEvent*) {
  if (m_frames.isNull()) return;
  // Disabled wins over pressed, and pressed over hover.
  const int frame = !isEnabled() ? 3 : isDown() ? 2 : m_hover ? 1 : 0;
  const int w = m_frames.width() / kFrames;
  QPainter p(this);
  p.drawImage(QPoint(0, 0), m_frames, QRect(frame * w, 0, w, m_frames.height()));
}

// ---- The window ----

TfrmBuzzer::TfrmBuzzer(fd::TSettingsModel& settings, const QString& title)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_settings(settings),
      m_place(new TPlaceWhenMapped(this)) {
  setObjectName("frmBuzzer");
  setWindowTitle(title);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(kWidth, kHeight);
  VsButton1 = new TBuzzerButton(this);
  VsButton1->setGeometry(8, 13, 41, 41);
  connect(VsButton1, &QAbstractButton::clicked, this, [this] { emit OnButtonClick(); });
  PlaceWindow();
}

void TfrmBuzzer::LoadSkin() {
  // Set before anything is read: a store without the key is not asked again at each showing.
  m_skinLoaded = true;
  fd::TMyRegistry& store = m_settings.Store();
  int btnX = 0, btnY = 0;
  {
    fd::TStoreKeyGuard guard(store);
    if (!store.OpenKey(kBuzzerKey, false)) return;
    btnX = store.ValueExists("BtnPosX") ? store.ReadInteger("BtnPosX", 0) : 0;
    btnY = store.ValueExists("BtnPosY") ? store.ReadInteger("BtnPosY", 0) : 0;
  }
  const QImage back = StorePicture(store, "BuzzerBack.bmp");
  if (!back.isNull()) {
    m_back = Keyed(back);
    // Magenta is cut out of the window itself where the desktop has no
    // compositor; the region is of the pixels that stay.
    QRegion shape(0, 0, back.width(), back.height());
    // Taken from the picture as read, since in m_back the magenta is already cleared. The cut to
    // the window's size matters for a larger picture.
    shape -= RegionFromMaskColor(0, 0, back, kMaskColor);
    setMask(shape.intersected(QRect(0, 0, kWidth, kHeight)));
  }
  const QImage button = StorePicture(store, "BuzzerButton.bmp");
  if (!button.isNull()) {
    VsButton1->SetPicture(button);
    // The button takes the size of one frame, at the stored position or at 0,0.
    VsButton1->setGeometry(btnX, btnY, button.width() / kFrames, button.height());
  }
  update();
}

void TfrmBuzzer::PlaceWindow() {
  const fd::TSettings& v = m_settings.Vars;
  std::optional<QRect> work;
  if (QScreen* primary = QGuiApplication::primaryScreen()) work = primary->availableGeometry();
  // Without a screen the desktop is just the window's own size, so a stored position ends at 0,0.
  QRect desktop = work.value_or(QRect(0, 0, kWidth, kHeight));
  if (QScreen* primary = QGuiApplication::primaryScreen()) desktop = primary->virtualGeometry();
  const std::optional<QPoint> at =
      BuzzerPlacement(v.Buzzer_StartPos, QPoint(v.Buzzer_PosX, v.Buzzer_PosY), size(), work, desktop);
  if (at) m_place->Move(*at);
}

void TfrmBuzzer::paintEvent(QPaintEvent*) {
  if (m_back.isNull()) return;
  QPainter p(this);
  p.drawImage(QPoint(0, 0), m_back);
}

void TfrmBuzzer::moveEvent(QMoveEvent* event) {
  // The last position is kept, saved with the settings.
  m_settings.Vars.Buzzer_PosX = x();
  m_settings.Vars.Buzzer_PosY = y();
  QWidget::moveEvent(event);
}

void TfrmBuzzer::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_settings.Vars.Buzzer_AllowMove) return QWidget::mousePressEvent(event);
  // The window manager moves the window where it can; else we do.
  if (windowHandle() && QGuiApplication::platformName() != "offscreen" && windowHandle()->startSystemMove()) return;
  // The pointer's distance from the window's corner: pointer (500, 300) and window (450, 280) give
  // (50, 20), which mouseMoveEvent subtracts again.
  m_dragFrom = event->globalPosition().toPoint() - pos();
}

void TfrmBuzzer::mouseMoveEvent(QMouseEvent* event) {
  // No release handler exists; a drag ends with the first move that comes without the left button.
  if (m_dragFrom && (event->buttons() & Qt::LeftButton))
    move(event->globalPosition().toPoint() - *m_dragFrom);
  else
    m_dragFrom.reset();
}

void TfrmBuzzer::keyPressEvent(QKeyEvent* event) {
  // Alt+F4 does not close the buzzer.
  if (event->key() == Qt::Key_F4 && event->modifiers() == Qt::AltModifier) return event->accept();
  QWidget::keyPressEvent(event);
}

void TfrmBuzzer::closeEvent(QCloseEvent* event) {
  // The program shows and hides it; the window manager's close is refused.
  event->ignore();
}

void TfrmBuzzer::showEvent(QShowEvent* event) {
  // The pictures are read when first shown: the buzzer is made at the
  // start and only shown when a call comes in.
  if (!m_skinLoaded) LoadSkin();
  QWidget::showEvent(event);
  raise();
}

}  // namespace quorix::ui
