/*
 * Draws the video window from skin pictures and lets the user move, size and maximise it without a
 * system frame. LoadSkinGraphics fills a table of named pictures; the border widths, the video
 * rectangle, the window's shape and the button places are worked out from it, so they have to be
 * computed again when the skin or the size changes. Video is drawn into the back buffer that
 * GetVideoCanvas hands out, and RefreshVideo has it painted. Size changes made here go through
 * ApplyBounds, while a grip drag moves only an overlay until the button is released.
 */
#include "quorix/ui/video_window.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <algorithm>
#include <cctype>

#include "quorix/foundation/ini_table.h"
#include "quorix/ui/mask_region.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

constexpr const char* kSection = "VIDEO_WINDOW_SETTINGS";
constexpr engine::TColor kMagenta = 0xFF00FF;
constexpr int kButtonFrames = 5;
constexpr int kButtonGap = 5;

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The frame with magenta made transparent.
QImage TransparentFrame(const QImage& frame) {
  // Converted to a format with alpha and 32 bits a pixel, which the cast to QRgb below relies on;
  // pixel value 0 is fully transparent.
  QImage out = frame.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < out.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if (ColorOfRgb(line[x]) == kMagenta) line[x] = 0;
  }
  return out;
}

}  // namespace

// Turns a wanted outer size into one the window may have. One side below the minimum is enough to
// give the minimum for both, and this also catches an empty or negative size from a drag past the
// opposite edge.
QSize FitVideoSize(QSize wanted, const TVideoBorders& b, const QRect& workArea) {
  const int minWidth = b.left + kVideoMinWidth + b.right;
  const int minHeight = b.top + kVideoMinHeight + b.bottom;
  if (wanted.width() < minWidth || wanted.height() < minHeight) return {minWidth, minHeight};
  if (wanted.width() >= workArea.height() || wanted.height() >= workArea.height()) return workArea.size();
  // The width leads: the height follows from it in the ratio of the minimum video size, and the
  // height asked for is not used. The product is taken in 64 bits so that it cannot overflow.
  return {wanted.width(), b.top + int(int64_t(wanted.width()) * kVideoMinHeight / kVideoMinWidth) + b.bottom};
}

// ------------------------------------------------------------- TSkinButton

void TSkinButton::SetPicture(const QImage& picture) {
  m_frames.clear();
  // A null picture, or one too narrow for five frames, leaves the button hidden. This is also how
  // a button disappears when a new skin has no picture for it.
  if (picture.isNull() || picture.width() < kButtonFrames) {
    hide();
    return;
  }
  // The frames lie side by side in equal widths: a picture 102 pixels wide gives five of 20, and
  // the last 2 columns are not used.
  const int w = picture.width() / kButtonFrames;
  for (int i = 0; i < kButtonFrames; ++i)
    m_frames.push_back(TransparentFrame(picture.copy(i * w, 0, w, picture.height())));
  setFixedSize(w, picture.height());
  update();
}

// The order decides between states that hold together: disabled wins over pressed or checked, and
// those over the mouse being on the button. Frame 3 is not chosen here.
int TSkinButton::FrameShown() const {
  if (!isEnabled()) return 2;
  if (isDown() || isChecked()) return 1;
  if (m_hover) return 4;
  return 0;
}

void TSkinButton::paintEvent(QPaintEvent*) {
  if (m_frames.empty()) return;
  QPainter painter(this);
  painter.drawImage(0, 0, m_frames[size_t(FrameShown())]);
}

void TSkinButton::enterEvent(QEnterEvent* e) {
  m_hover = true;
  update();
  QAbstractButton::enterEvent(e);
}

void TSkinButton::leaveEvent(QEvent* e) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(e);
}

// -------------------------------------------------- TfrmVideoResizeOverlay

TfrmVideoResizeOverlay::TfrmVideoResizeOverlay(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("frmVideoResizeOverlay");
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(128, 128, 128));
  setPalette(p);
  setWindowOpacity(200.0 / 255.0);
  resize(61, 52);
}

// --------------------------------------------------------------- TfrmVideo

TfrmVideo::TfrmVideo(TVideoWindowContext context, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_context(std::move(context)) {
  setObjectName("frmVideo");
  setWindowTitle(QApplication::applicationDisplayName());
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Without tracking, moves come only while a button is held, and the cursor would not change over
  // the banner.
  setMouseTracking(true);
  QFont base("Tahoma", 8);
  setFont(base);
  m_titleFont = base;
  m_titleFont.setBold(true);

  auto button = [this](const char* name) {
    auto* b = new TSkinButton(this);
    b->setObjectName(name);
    b->setCursor(Qt::PointingHandCursor);
    b->hide();
    return b;
  };
  btnClose = button("btnClose");
  btnMaxRestore = button("btnMaxRestore");
  btnSendVideo = button("btnSendVideo");
  btnSendVideo->setCheckable(true);
  btnVideoSettings = button("btnVideoSettings");
  connect(btnClose, &QAbstractButton::clicked, this, &QWidget::close);
  connect(btnMaxRestore, &QAbstractButton::clicked, this, &TfrmVideo::ToggleMaximised);
  connect(btnSendVideo, &QAbstractButton::clicked, this, &TfrmVideo::OnSendVideoClick);
  connect(btnVideoSettings, &QAbstractButton::clicked, this, &TfrmVideo::OnVideoSettingsClick);

  lblSizeGrip = new QLabel(this);
  lblSizeGrip->setObjectName("lblSizeGrip");
  lblSizeGrip->setFixedSize(kSizeGripSide, kSizeGripSide);
  lblSizeGrip->setCursor(Qt::SizeFDiagCursor);
  lblSizeGrip->installEventFilter(this);

  m_overlay = new TfrmVideoResizeOverlay(this);
  // Comes after the buttons and the grip are made, as it ends in PlaceButtons, which uses them
  // all.
  FitSize();
  ApplyLanguage();
}

TfrmVideo::~TfrmVideo() = default;

// Null when the skin has no such picture; the sizes below then count as 0, so a missing border
// takes no room. The pointer holds until LoadSkinGraphics replaces the table.
const QImage* TfrmVideo::Picture(const char* name) const {
  auto it = m_pictures.find(Upper(name));
  return it == m_pictures.end() ? nullptr : &it->second;
}
int TfrmVideo::PictureWidth(const char* name) const {
  const QImage* p = Picture(name);
  return p ? p->width() : 0;
}
int TfrmVideo::PictureHeight(const char* name) const {
  const QImage* p = Picture(name);
  return p ? p->height() : 0;
}

TVideoBorders TfrmVideo::Borders() const {
  return {PictureWidth("BORDER_LEFT"), PictureHeight("BORDER_TOP_MIDDLE"), PictureWidth("BORDER_RIGHT"),
          PictureHeight("BORDER_BOTTOM_MIDDLE")};
}

QRect TfrmVideo::GetVideoRect() const {
  const TVideoBorders b = Borders();
  // Both corners belong to the rectangle, hence the - 1: a window 200 wide with borders of 4 has
  // video columns 4 to 195, 192 in all.
  return QRect(QPoint(b.left, b.top), QPoint(width() - b.right - 1, height() - b.bottom - 1));
}

bool TfrmVideo::Resizeable() const { return !m_context.resizeable || m_context.resizeable(); }

QRect TfrmVideo::WorkArea() const {
  if (m_context.workArea) return m_context.workArea();
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  return s ? s->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Sets the bounds and redoes what depends on them. The three steps are called directly because a
// resize event does not come when the size stays the same, though a new skin can have changed the
// borders. m_sizingRect is kept in step, as FitSize starts from it.
void TfrmVideo::ApplyBounds(const QRect& bounds) {
  setGeometry(bounds);
  m_sizingRect = bounds;
  ResizeBackBuffer();
  UpdateWindowRegion();
  PlaceButtons();
  update();
}

void TfrmVideo::FitSize() {
  const QSize size = FitVideoSize(m_sizingRect.size(), Borders(), WorkArea());
  const QPoint topLeft = m_sizingRect.isNull() ? pos() : m_sizingRect.topLeft();
  ApplyBounds(QRect(topLeft, size));
}

void TfrmVideo::ResizeBackBuffer() {
  if (!m_backBuffer.isNull()) MakeBackBuffer();
}

QImage* TfrmVideo::GetVideoCanvas() {
  MakeBackBuffer();
  return &m_backBuffer;
}

// Keeps the buffer and its picture while the size fits; another size starts a new one filled with
// the panel colour, and the old picture is lost. Code that draws on it has to ask GetVideoCanvas
// again after a resize.
void TfrmVideo::MakeBackBuffer() {
  // Borders wider than the window would give a negative size and so a null image; 1 by 1 is the
  // least.
  const QSize size = GetVideoRect().size().expandedTo(QSize(1, 1));
  if (m_backBuffer.size() == size) return;
  QImage buffer(size, QImage::Format_RGB32);
  buffer.fill(engine::RgbOfColor(m_videoPanelColor));
  m_backBuffer = buffer;
}

void TfrmVideo::UpdateWindowRegion() {
  QRegion region(0, 0, width(), height());
  const struct {
    const char* name;
    bool right, bottom;
  } corners[] = {{"BORDER_TOP_LEFT", false, false},
                 {"BORDER_TOP_RIGHT", true, false},
                 {"BORDER_BOTTOM_LEFT", false, true},
                 {"BORDER_BOTTOM_RIGHT", true, true}};
  for (const auto& c : corners) {
    const QImage* p = Picture(c.name);
    if (!p) continue;
    const int x = c.right ? width() - p->width() : 0;
    const int y = c.bottom ? height() - p->height() : 0;
    // Starting from the full rectangle, xor takes out the points a corner's mask region shares
    // with it.
    region = region.xored(RegionFromMaskColor(x, y, *p, kMagenta));
  }
  m_region = region;
  setMask(region);
}

void TfrmVideo::PlaceButtons() {
  const TVideoBorders b = Borders();
  const int w = width(), h = height();
  if (btnClose->HasPicture()) {
    // In a window 400 wide, a close button of 20 with an offset of 6 stands at 374, and a maximise
    // button of 20 at 374 - 20 - 5 = 349. Without a close button the other takes its place.
    btnClose->move(w - btnClose->width() - m_closeButtonOffset.x(), m_closeButtonOffset.y());
    btnClose->setEnabled(true);
    btnClose->show();
  }
  if (btnMaxRestore->HasPicture()) {
    const int left = btnClose->HasPicture() ? btnClose->x() - btnMaxRestore->width() - kButtonGap
                                            : w - btnMaxRestore->width() - m_closeButtonOffset.x();
    btnMaxRestore->move(left, m_closeButtonOffset.y());
    btnMaxRestore->setEnabled(true);
    btnMaxRestore->show();
  }
  // The offset counts down from the top edge of the bottom border: height 300, border 30 and
  // offset 4 give 274.
  const int bottomTop = h + m_bottomPicturesOffset.y() - b.bottom;
  if (btnSendVideo->HasPicture()) {
    btnSendVideo->move(b.left + m_bottomPicturesOffset.x(), bottomTop);
    btnSendVideo->show();
  }
  if (btnVideoSettings->HasPicture()) {
    // The left border's width on this side too, as the skins expect.
    btnVideoSettings->move(w - btnVideoSettings->width() - b.left - m_bottomPicturesOffset.x(), bottomTop);
    btnVideoSettings->setEnabled(true);
    btnVideoSettings->show();
  }
  lblSizeGrip->move(w - kSizeGripSide, h - kSizeGripSide);
  lblSizeGrip->setVisible(Resizeable());
  lblSizeGrip->setCursor(m_maximised ? Qt::ArrowCursor : Qt::SizeFDiagCursor);
  lblSizeGrip->raise();
  // A skin's bottom buttons may reach into the grip's corner: where they
  // overlap, the button takes the click.
  for (TSkinButton* b : {btnSendVideo, btnVideoSettings}) b->raise();
}

void TfrmVideo::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  const TVideoBorders b = Borders();
  const int w = width(), h = height();
  auto stretch = [&](const char* name, const QRect& target) {
    if (const QImage* p = Picture(name)) painter.drawImage(target, *p);
  };
  stretch("BORDER_LEFT", QRect(QPoint(0, b.top), QPoint(b.left - 1, h - b.bottom - 1)));
  stretch("BORDER_RIGHT", QRect(QPoint(w - b.right, b.top), QPoint(w - 1, h - b.bottom - 1)));
  stretch("BORDER_TOP_MIDDLE", QRect(QPoint(b.left, 0), QPoint(w - b.right - 1, b.top - 1)));
  stretch("BORDER_BOTTOM_MIDDLE", QRect(QPoint(b.left, h - b.bottom), QPoint(w - b.right - 1, h - 1)));
  // Magenta is drawn as nothing, for a window manager that does not shape.
  auto corner = [&](const char* name, bool right, bool bottom) {
    if (const QImage* p = Picture(name))
      painter.drawImage(QPoint(right ? w - p->width() : 0, bottom ? h - p->height() : 0), TransparentFrame(*p));
  };
  // After the edges, so that a corner wider than the side border covers the end of the stretched
  // strip.
  corner("BORDER_TOP_LEFT", false, false);
  corner("BORDER_TOP_RIGHT", true, false);
  corner("BORDER_BOTTOM_LEFT", false, true);
  corner("BORDER_BOTTOM_RIGHT", true, true);
  painter.setFont(m_titleFont);
  painter.setPen(m_titlePen);
  painter.drawText(QRect(m_titleOffset, QSize(w, h)), Qt::AlignLeft | Qt::AlignTop, windowTitle());
  MakeBackBuffer();
  painter.drawImage(QPoint(b.left, b.top), m_backBuffer);
}

void TfrmVideo::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ResizeBackBuffer();
  UpdateWindowRegion();
  PlaceButtons();
}

void TfrmVideo::RefreshVideo() { update(GetVideoRect()); }

// Placed by the present size and borders, so it has to be called again when they change. A banner
// 468 wide in a window 640 wide starts at 172 / 2 = 86. An empty size makes the rectangle invalid,
// and IsMouseInBanner then answers no.
void TfrmVideo::SetBannerRect(engine::TBannerAlign align, QSize size) {
  const TVideoBorders b = Borders();
  const int left = (width() - size.width()) / 2;
  const int top = align == engine::TBannerAlign::Bottom ? height() - b.bottom - size.height() : b.top;
  m_bannerRect = QRect(left, top, size.width(), size.height());
}

bool TfrmVideo::IsMouseInBanner(QPoint p) const { return m_bannerRect.isValid() && m_bannerRect.contains(p); }

void TfrmVideo::SyncSendVideoButton(bool sending) {
  // setChecked emits toggled but not clicked, so following the state does not run
  // OnSendVideoClick.
  if (btnSendVideo->isChecked() != sending) btnSendVideo->setChecked(sending);
}

void TfrmVideo::LoadSkinGraphics(const std::vector<std::pair<std::string, QImage>>& pictures) {
  m_pictures.clear();
  // Null pictures are left out and count as missing; of two names that differ only in case, the
  // later one stays.
  for (const auto& [name, picture] : pictures)
    if (!picture.isNull()) m_pictures[Upper(name)] = picture.convertToFormat(QImage::Format_RGB32);
  auto load = [this](TSkinButton* b, const char* name) {
    const QImage* p = Picture(name);
    b->SetPicture(p ? *p : QImage());
  };
  load(btnClose, "WVBTNCLOSE");
  load(btnMaxRestore, "WVBTNMAXIMIZERESTORE");
  load(btnSendVideo, "WVCHKSTARTVIDEO");
  load(btnVideoSettings, "WVBTNADJUSTCAMERA");
  FitSize();
}

// A setting whose key is missing gets its default here, so a value from the skin before does not
// linger.
void TfrmVideo::LoadSkinSettings(const std::string& iniText) {
  fd::TIniTable ini;
  ini.SetText(iniText);
  auto i = [&](const char* key, int64_t def) { return int32_t(ini.ReadInteger(kSection, key, def)); };
  QFont font(QString::fromStdString(ini.ReadString(kSection, "Title_ForName", "Arial")));
  font.setPointSize(std::clamp(i("Title_FontSize", 8), 1, 200));
  font.setBold(ini.ReadBool(kSection, "Title_FontBold", false));
  font.setUnderline(ini.ReadBool(kSection, "Title_FontUnderline", false));
  font.setItalic(ini.ReadBool(kSection, "Title_FontItalic", false));
  font.setStrikeOut(ini.ReadBool(kSection, "Title_FontStrikeOut", false));
  m_titleFont = font;
  m_titlePen = QColor(engine::RgbOfColor(engine::TColor(i("Title_FontColor", 0xFFFFFF))));
  m_titleOffset = QPoint(i("Title_OffsetX", 0), i("Title_OffsetY", 0));
  m_closeButtonOffset = QPoint(i("CloseBtnOffsetX", 0), i("CloseBtnOffsetY", 0));
  m_bottomPicturesOffset = QPoint(i("BottomBitmapsOffsetX", 0), i("BottomBitmapsOffsetY", 0));
  m_placement.offsetX = i("LocalVideoOffsetX", 0);
  m_placement.offsetY = i("LocalVideoOffsetY", 0);
  m_placement.width = std::clamp(i("LocalVideoWidth", 128), 0, 4096);
  m_placement.height = std::clamp(i("LocalVideoHeight", 96), 0, 4096);
  m_videoPanelColor = engine::TColor(i("VideoPanelColor", 0));
  m_placement.position = i("LocalVideoPosition", 4);
  m_placement.borderWidth = std::clamp(i("LocalVideoBorderWidth", 0), 0, 64);
  m_placement.borderColor = engine::TColor(i("LocalVideoBorderColor", 0xFFFFFF));
  PlaceButtons();
  update();
}

void TfrmVideo::ApplyLanguage() {
  const std::pair<TSkinButton*, const char*> hints[] = {{btnVideoSettings, "tipWVBtnAdjustCamera"},
                                                        {btnClose, "tipWVBtnClose"},
                                                        {btnMaxRestore, "tipWVBtnMaximizeRestore"},
                                                        {btnSendVideo, "tipWVChkStartVideo"}};
  for (const auto& [button, ident] : hints)
    button->setToolTip(m_context.phoneText ? QString::fromStdString(m_context.phoneText(ident)) : QString());
}

void TfrmVideo::ToggleMaximised() {
  if (!Resizeable()) return;
  m_maximised = !m_maximised;
  if (m_maximised) {
    m_savedBounds = geometry();
    // ApplyBounds and not FitSize, which could change the size to keep the video's ratio.
    ApplyBounds(WorkArea());
  } else {
    ApplyBounds(m_savedBounds);
  }
}

// The window keeps its size during the drag; only m_sizingRect and the overlay follow the mouse.
void TfrmVideo::BeginGripDrag() {
  if (m_maximised) return;
  m_sizingRect = geometry();
  m_overlay->setGeometry(m_sizingRect);
  m_overlay->show();
  m_sizing = true;
  m_gripMoved = false;
}

void TfrmVideo::MoveGripDrag(QPoint globalPos) {
  if (!m_sizing) return;
  // The bottom right point belongs to the rectangle, so with the left edge at 100 and the mouse at
  // 500 the width is 400. Dragged past the left or top edge, the rectangle turns negative: the
  // overlay is held at 0 and FitSize later gives the minimum size.
  m_sizingRect.setBottomRight(globalPos - QPoint(1, 1));
  m_overlay->setGeometry(m_sizingRect.left(), m_sizingRect.top(), std::max(0, m_sizingRect.width()),
                         std::max(0, m_sizingRect.height()));
  m_gripMoved = true;
}

void TfrmVideo::EndGripDrag() {
  if (!m_sizing) return;
  m_overlay->hide();
  FitSize();
  // A size set by hand counts as not maximised, so the next toggle saves it as the one to return
  // to.
  m_sizing = m_gripMoved = m_maximised = false;
}

// Returning true keeps the grip's mouse events from the window, where a left press would start a
// move.
bool TfrmVideo::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lblSizeGrip) {
    if (event->type() == QEvent::MouseButtonPress) {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) BeginGripDrag();
      return true;
    }
    if (event->type() == QEvent::MouseMove) {
      MoveGripDrag(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
      return true;
    }
    if (event->type() == QEvent::MouseButtonRelease) {
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) EndGripDrag();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmVideo::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  emit OnShown();
}

void TfrmVideo::closeEvent(QCloseEvent* e) {
  QWidget::closeEvent(e);
  emit OnClosed();
}

void TfrmVideo::mousePressEvent(QMouseEvent* e) {
  // The window has no title bar, so a press on it outside the banner lets the window manager move
  // it. windowHandle is null until the native window exists.
  if (e->button() == Qt::LeftButton && !m_maximised && !(m_sizing && m_gripMoved) &&
      !IsMouseInBanner(e->position().toPoint()) && windowHandle())
    windowHandle()->startSystemMove();
}

void TfrmVideo::mouseMoveEvent(QMouseEvent* e) {
  const Qt::CursorShape shape = IsMouseInBanner(e->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor;
  if (cursor().shape() != shape) setCursor(shape);
}

void TfrmVideo::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && IsMouseInBanner(e->position().toPoint())) emit OnBannerClick();
  m_sizing = false;
}

void TfrmVideo::mouseDoubleClickEvent(QMouseEvent* e) {
  if (!IsMouseInBanner(e->position().toPoint())) ToggleMaximised();
}

}  // namespace quorix::ui
