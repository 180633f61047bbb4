/*
 * Puts a ringing call or the provider's message on screen as a small frameless window at the
 * bottom right of the primary screen, and carries the user's clicks back to the program. TfrmTools
 * turns a call, or an XML description it fetched and parsed, into a TContent, builds a
 * TDesktopAlert from it, lets TAlertStack choose the place and then shows it. Clicks come back as
 * signals, which lambdas in TfrmTools translate into the hooks of its context. An alert deletes
 * itself once closed, so the lists here hold QPointers and test them before use. Once a
 * notification service is set, both kinds of alert go there and no window is built.
 */
#include "quorix/ui/desktop_alerts.h"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <cstring>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/web_fetcher.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

constexpr const char* kAlertKey = "\\GUI\\IncomingCallAlert\\";
constexpr int kIconSide = 32;
constexpr int kUrlMax = 255;
constexpr int kCloseQueueMs = 25;

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "Tools", text); }

// A TColor holds red in its lowest byte, so 0x944110 becomes red 0x10, green 0x41, blue 0x94.
QColor FromTColor(fd::TColor c) { return QColor(int(c & 0xFF), int(c >> 8 & 0xFF), int(c >> 16 & 0xFF)); }

// Takes true/yes and false/no in any case, and whole numbers, where all but 0 count as true ("-1"
// is true). Anything else, an empty or missing attribute included, gives def.
bool BoolValue(const QString& text, bool def) {
  const QString t = text.trimmed().toLower();
  if (t == "true" || t == "yes") return true;
  if (t == "false" || t == "no") return false;
  bool ok = false;
  const long long n = t.toLongLong(&ok);
  return ok ? n != 0 : def;
}

// The whole text must be a number that fits an int: "12px", an empty text and an overflowing value
// all give def.
int IntValue(const QString& text, int def) {
  bool ok = false;
  const int n = text.trimmed().toInt(&ok);
  return ok ? n : def;
}

// The icons of our own: a coloured disc with a white sign.
enum class TSign { Phone, Accept, Ignore };
// Draws on a 32 x 32 canvas; the disc keeps one pixel free on each side for its smoothed edge.
// drawArc counts in sixteenths of a degree, hence the factors of 16 in the handset.
QImage OwnIcon(TSign sign) {
  QImage img(kIconSide, kIconSide, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so the corners outside the disc must be cleared first.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor disc = sign == TSign::Accept   ? QColor(0x2E, 0xA0, 0x43)
                      : sign == TSign::Ignore ? QColor(0xD0, 0x35, 0x2B)
                                              : QColor(0x22, 0x5F, 0xC0);
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(1, 1, 30, 30));
  p.setPen(QPen(Qt::white, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  if (sign == TSign::Accept) {
    p.drawPolyline(QPolygonF({QPointF(9, 16.5), QPointF(14, 21.5), QPointF(23, 11)}));
  } else if (sign == TSign::Ignore) {
    p.drawLine(QPointF(11, 11), QPointF(21, 21));
    p.drawLine(QPointF(21, 11), QPointF(11, 21));
  } else {
    // A handset: an arc with two ear pieces.
    p.drawArc(QRectF(8, 9, 16, 16), 20 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(7, 13, 6, 5), 1.5, 1.5);
    p.drawRoundedRect(QRectF(19, 13, 6, 5), 1.5, 1.5);
    p.drawEllipse(QRectF(13, 19, 6, 6));
  }
  return img;
}

// Gives a null image when the entry is empty, too large or unreadable; ApplyLanguage then falls
// back to a drawn icon.
QImage StoreIcon(fd::TMyRegistry& store, const char* name) {
  const std::vector<uint8_t> bytes = fd::ReadStoreBinary(store, kAlertKey, name);
  if (bytes.empty() || qsizetype(bytes.size()) > kMaxIconBytes) return {};
  QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  // The size is asked for before read(), so that a small file announcing a huge picture is turned
  // away before its pixels are decoded.
  const QSize size = reader.size();
  if (size.isValid() && (size.width() > kMaxIconSide || size.height() > kMaxIconSide)) return {};
  return reader.read();
}

}  // namespace

// ---- Decisions and descriptions -------------------------------------------------

std::optional<QColor> AlertColor(const std::string& rrggbb) {
  // Blanks around the text are allowed, but then exactly six hex digits must remain: "104194"
  // passes, "#104194" has seven characters and gives nullopt.
  const std::string t = fd::TrimText(rrggbb);
  if (t.size() != 6) return std::nullopt;
  // isxdigit is undefined for negative values, which a plain char above 0x7F may have; hence the
  // cast.
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return FromTColor(fd::HexToColor(t));
}

// Cleans the address, cuts off a leading scheme, and cleans once more because the first pass still
// had the scheme in front. The schemes are compared in lower case with their colon, so "SIP:bob"
// matches "sip:", while "sips:bob" does not ("sips" is not "sip:") and goes on to the next one. At
// most one scheme is removed.
std::string AlertCaller(const std::string& remoteParty) {
  std::string caller = fd::CleanPhoneNumber(remoteParty, true);
  // The address's scheme says nothing to the user.
  for (const char* scheme : {"sip:", "sips:", "tel:"}) {
    if (fd::LowerAscii(caller.substr(0, std::strlen(scheme))) != scheme) continue;
    caller = fd::CleanPhoneNumber(caller.substr(std::strlen(scheme)), true);
    break;
  }
  return caller;
}

// The brackets are left out when the provider has no name. The alert window trims its message, so
// the leading CR LF does not show there as an empty line.
QString IncomingAlertText(const TIncomingTexts& texts, const TIncomingAlertCall& call) {
  QString text = "\r\n" + texts.incomingCall;
  if (!call.providerName.empty()) text += " (" + Q(call.providerName) + ")";
  text += "\r\n" + texts.from + " " + Q(AlertCaller(call.remoteParty));
  text += "\r\n" + texts.forUser + " " + Q(call.userName);
  return text;
}

bool IncomingAlertWanted(bool noGui, bool phoneWindowActive) { return noGui || !phoneWindowActive; }

bool OpenableAddress(const QString& address) { return fd::IsWebPageAddress(address.trimmed().toStdString()); }

// The decoder is told to stop at any foreign character, so line breaks, blanks and tabs, common in
// Base64 wrapped inside XML, are taken out first. An empty text is valid and gives an empty array,
// not nullopt; DecodeIcon tests for that itself.
std::optional<QByteArray> DecodeBase64(const QString& text) {
  QByteArray compact = text.toLatin1();
  compact.replace('\r', "").replace('\n', "").replace(' ', "").replace('\t', "");
  const auto r = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

QImage DecodeIcon(const QString& base64) {
  // A Base64 text is 4/3 of its bytes.
  if (base64.size() > kMaxIconBytes / 3 * 4 + 4096) return {};
  // The text length was only a rough bound with room for white space: 262144 / 3 * 4 + 4096 =
  // 353620 characters. The exact limit on the bytes is applied after decoding.
  const std::optional<QByteArray> bytes = DecodeBase64(base64);
  if (!bytes || bytes->isEmpty() || bytes->size() > kMaxIconBytes) return {};
  QByteArray data = *bytes;
  QBuffer buffer(&data);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  // An image whose size the reader cannot tell beforehand is refused too, since its side lengths
  // could not be checked before decoding.
  if (!size.isValid() || size.width() > kMaxIconSide || size.height() > kMaxIconSide) return {};
  return reader.read();
}

// Reads everything into a local message and moves it to *out only at the very end, so a false
// return leaves *out as it was. Elements that are missing keep the defaults of TCustomMessage and
// TAlertLook, and unknown ones are skipped. Values come from attributes only; text between the
// tags is ignored.
bool ParseCustomMessage(const QByteArray& xml, TCustomMessage* out) {
  if (xml.size() > kMaxCustomMessageBytes) return false;
  TCustomMessage m;
  QXmlStreamReader r(xml);
  int depth = 0;
  bool inIcons = false;
  // An invalid colour leaves the default of the look in place instead of failing the whole
  // message.
  auto color = [](const QXmlStreamAttributes& a, QColor* target) {
    if (auto c = AlertColor(a.value("Value").toString().toStdString())) *target = *c;
  };
  // depth is 1 inside the root element, 2 for its children and 3 for the entries of Icons. An end
  // tag is handled before depth goes down, so the end of Icons is seen at depth 2 and clears
  // inIcons. An ICON under any other element is therefore not taken as a button.
  while (!r.atEnd()) {
    const QXmlStreamReader::TokenType token = r.readNext();
    if (token == QXmlStreamReader::EndElement) {
      if (depth == 2) inIcons = false;
      --depth;
      continue;
    }
    if (token != QXmlStreamReader::StartElement) continue;
    ++depth;
    const QString name = r.name().toString();
    const QXmlStreamAttributes a = r.attributes();
    const QString value = a.value("Value").toString();
    // Lengths and numbers are bounded as they are read. MsgTimeOut is in seconds: "5" becomes 5000
    // ms, and the cap of 86400 gives 86400000, which still fits an int. In MsgBody the two
    // characters backslash and n stand for a line break.
    if (depth == 2) {
      if (name == "MsgTitle")
        m.title = value;
      else if (name == "MsgBody")
        m.body = QString(value).replace("\\n", "\r\n");
      else if (name == "MsgBodyOnClickURL")
        m.bodyUrl = value.left(kUrlMax);
      else if (name == "MsgBodyOnClickCloseWindow")
        m.bodyClickCloses = BoolValue(value, true);
      else if (name == "MsgWinSize") {
        // 0, also the result for a missing, unreadable or negative value, makes the window use its
        // default size.
        m.look.width = std::clamp(IntValue(a.value("Width").toString(), 0), 0, 2000);
        m.look.height = std::clamp(IntValue(a.value("Height").toString(), 0), 0, 2000);
      } else if (name == "MsgTimeOut")
        m.look.timeOutMs = std::clamp(IntValue(value, 0), 0, 86400) * 1000;
      else if (name == "MsgAllowClose")
        m.look.allowClose = BoolValue(value, true);
      else if (name == "ColorCaptionFrom")
        color(a, &m.look.captionFrom);
      else if (name == "ColorCaptionTo")
        color(a, &m.look.captionTo);
      else if (name == "ColorFrame")
        color(a, &m.look.frame);
      else if (name == "ColorWindowFrom")
        color(a, &m.look.windowFrom);
      else if (name == "ColorWindowTo")
        color(a, &m.look.windowTo);
      else if (name == "MsgImage")
        m.picture = DecodeIcon(value);
      else if (name == "Icons")
        inIcons = true;
    } else if (depth == 3 && inIcons && name.compare("ICON", Qt::CaseInsensitive) == 0) {
      const QString image = a.value("Image").toString();
      const QString url = a.value("OnClickURL").toString();
      // A button needs both an image and an address, and those beyond the sixteenth are dropped.
      // An image that is present but cannot be decoded does not drop the button: it stays with a
      // null image, and the window draws the phone sign for it.
      if (image.isEmpty() || url.isEmpty() || m.buttons.size() >= kMaxCustomButtons) continue;
      m.buttons.push_back(
          {DecodeIcon(image), url.left(kUrlMax), BoolValue(a.value("OnClickCloseWindow").toString(), true)});
    }
  }
  // atEnd() is also true after an error, so broken, cut-off or empty XML ends the loop normally
  // and is told apart only here.
  if (r.hasError()) return false;
  *out = std::move(m);
  return true;
}

// ---- The alert window ----------------------------------------------------------

TDesktopAlert::TDesktopAlert(const TContent& c)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      m_look(c.look),
      m_place(new TPlaceWhenMapped(this)) {
  setObjectName("DesktopAlert");
  // The close button, the time-out and the program all end the alert through close(), which then
  // deletes it. Whoever keeps a pointer to an alert beyond the current call needs a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  // A call or message must not take the keyboard away from the window the user is typing in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11NetWmWindowTypeNotification);
  // Width and height fall back separately: a look of 400 x 0 gives 400 x 120.
  resize(m_look.width > 0 ? m_look.width : kDefaultWidth, m_look.height > 0 ? m_look.height : kDefaultHeight);

  auto* column = new QVBoxLayout(this);
  // The one-pixel margin leaves the frame line of paintEvent uncovered. With the caption's height
  // of 22 it makes the 23 pixels that paintEvent fills with the caption gradient, so these numbers
  // must change together.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  auto* caption = new QWidget(this);
  caption->setObjectName("AlertCaption");
  caption->setFixedHeight(22);
  auto* captionRow = new QHBoxLayout(caption);
  captionRow->setContentsMargins(6, 0, 2, 0);
  lblHeader = new QLabel(c.header, caption);
  lblHeader->setObjectName("lblHeader");
  lblHeader->setTextFormat(Qt::PlainText);
  lblHeader->setStyleSheet("color: white; font-weight: bold;");
  captionRow->addWidget(lblHeader, 1);
  // Without allowClose no button is created and btnClose stays null.
  if (m_look.allowClose) {
    btnClose = new QToolButton(caption);
    btnClose->setObjectName("btnClose");
    btnClose->setText(QString(QChar(0x2715)));
    btnClose->setAutoRaise(true);
    btnClose->setStyleSheet("color: white; border: none;");
    connect(btnClose, &QToolButton::clicked, this, &QWidget::close);
    captionRow->addWidget(btnClose);
  }
  column->addWidget(caption);

  auto* body = new QHBoxLayout();
  body->setContentsMargins(8, 6, 8, 6);
  body->setSpacing(8);
  imgPicture = new QLabel(this);
  imgPicture->setObjectName("imgPicture");
  // The fixed size keeps the message at the same indent even when there is no picture.
  imgPicture->setFixedSize(kIconSide, kIconSide);
  if (!c.picture.isNull())
    imgPicture->setPixmap(
        QPixmap::fromImage(c.picture.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  body->addWidget(imgPicture, 0, Qt::AlignTop);
  lblMessage = new QLabel(c.message.trimmed(), this);
  lblMessage->setObjectName("lblMessage");
  // Provider texts are shown as they are, never as markup.
  lblMessage->setTextFormat(Qt::PlainText);
  lblMessage->setWordWrap(true);
  lblMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (c.messageBold) {
    QFont f = lblMessage->font();
    f.setBold(true);
    lblMessage->setFont(f);
  }
  // A QLabel has no click signal; the event filter makes one. Without this step MessageClicked is
  // never emitted.
  if (c.messageClickable) {
    lblMessage->setCursor(Qt::PointingHandCursor);
    lblMessage->installEventFilter(this);
  }
  body->addWidget(lblMessage, 1);
  column->addLayout(body, 1);

  if (!c.buttons.empty()) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(8, 0, 8, 6);
    row->addStretch(1);
    for (size_t i = 0; i < c.buttons.size(); ++i) {
      auto* b = new QToolButton(this);
      b->setObjectName(QString("btnAlert%1").arg(i));
      b->setIconSize(QSize(kIconSide, kIconSide));
      b->setIcon(QIcon(QPixmap::fromImage(c.buttons[i].isNull() ? OwnIcon(TSign::Phone) : c.buttons[i])));
      b->setAutoRaise(true);
      b->setFocusPolicy(Qt::NoFocus);
      // The index is the position in c.buttons, so the receiver must have filled that list in the
      // order it later interprets.
      connect(b, &QToolButton::clicked, this, [this, i] { emit ButtonClicked(int(i)); });
      buttons.push_back(b);
      row->addWidget(b);
    }
    column->addLayout(row);
  }
  // The time runs from construction, not from the first showing. With 0 no timer starts and the
  // alert stays until something closes it.
  if (m_look.timeOutMs > 0) {
    m_timeOut.setSingleShot(true);
    m_timeOut.setInterval(m_look.timeOutMs);
    connect(&m_timeOut, &QTimer::timeout, this, &QWidget::close);
    m_timeOut.start();
  }
}

void TDesktopAlert::Place(QPoint at) { m_place->Move(at); }

void TDesktopAlert::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = rect();
  QLinearGradient window(r.topLeft(), r.bottomLeft());
  window.setColorAt(0, m_look.windowFrom);
  window.setColorAt(1, m_look.windowTo);
  p.fillRect(r, window);
  QLinearGradient caption(QPoint(0, 0), QPoint(r.width(), 0));
  caption.setColorAt(0, m_look.captionFrom);
  caption.setColorAt(1, m_look.captionTo);
  p.fillRect(QRect(0, 0, r.width(), 23), caption);
  p.setPen(m_look.frame);
  // A one-pixel pen draws a rectangle one pixel wider and higher than its size, so it is shrunk by
  // one to keep the right and bottom lines inside the window.
  p.drawRect(r.adjusted(0, 0, -1, -1));
}

// Reacts to the release of the left button on the message and consumes the event; everything else
// takes its normal course.
bool TDesktopAlert::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lblMessage && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    emit MessageClicked();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TDesktopAlert::closeEvent(QCloseEvent* event) {
  // Sent while the alert is still intact, as the deletion follows only after the close event.
  emit Closed(this);
  QWidget::closeEvent(event);
}

// Places the alert above the highest one still open, so a gap left lower down is not refilled. In
// a work area of 1920 x 1040 at the origin, the first 320 x 120 alert goes to (1596, 916) and the
// second to (1596, 792), each with a gap of 4 pixels. Call it before show(), so the place is known
// when the window appears, and show the alert before the next Add, because hidden entries are
// dropped here.
void TAlertStack::Add(TDesktopAlert* alert) {
  std::erase_if(m_alerts, [](const QPointer<TDesktopAlert>& a) { return a.isNull() || !a->isVisible(); });
  QScreen* screen = QGuiApplication::primaryScreen();
  // QRect::right() and bottom() name the last pixel inside, hence the + 1 wherever an edge is
  // computed from them.
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  int bottom = area.bottom() + 1;
  for (const auto& a : m_alerts) bottom = std::min(bottom, a->geometry().top());
  // A full column starts again at the bottom.
  if (bottom - alert->height() < area.top()) bottom = area.bottom() + 1;
  alert->Place(QPoint(area.right() + 1 - alert->width() - 4, bottom - alert->height() - 4));
  m_alerts.push_back(alert);
}

std::vector<TDesktopAlert*> TAlertStack::Open() const {
  std::vector<TDesktopAlert*> out;
  for (const auto& a : m_alerts)
    if (a && a->isVisible()) out.push_back(a.data());
  return out;
}

// ---- The tools form ------------------------------------------------------------

TfrmTools::TfrmTools(TToolsContext context) : m_ctx(std::move(context)) {
  setObjectName("frmTools");
  TimerCloseIncomingCallAlerts.setObjectName("TimerCloseIncomingCallAlerts");
  TimerCloseIncomingCallAlerts.setSingleShot(true);
  connect(&TimerCloseIncomingCallAlerts, &QTimer::timeout, this, &TfrmTools::CloseQueued);
  ApplyLanguage();
  // The observer captures this, so the destructor has to remove it.
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
}

TfrmTools::~TfrmTools() {
  if (m_languageObserver) fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  // The alerts are windows without a parent, so nothing else would delete those still open.
  // Entries already gone are null, and deleting null does nothing.
  for (auto& a : m_incoming) delete a.data();
  delete m_custom.data();
}

// Loads the texts and icons that later incoming-call alerts are built from; alerts already open
// keep theirs. Each icon comes from the settings store if it can be read there, else it is drawn.
void TfrmTools::ApplyLanguage() {
  m_texts.incomingCall = LangText("Phone", "strCallIncomingCall");
  m_texts.from = LangText("Phone", "strCallIncomingCallFrom");
  m_texts.forUser = LangText("Phone", "strCallIncomingCallFor");
  fd::TMyRegistry& store = m_ctx.settings.Store();
  m_iconMain = StoreIcon(store, "IconMain");
  m_iconAccept = StoreIcon(store, "IconAccept");
  m_iconIgnore = StoreIcon(store, "IconIgnore");
  if (m_iconMain.isNull()) m_iconMain = OwnIcon(TSign::Phone);
  if (m_iconAccept.isNull()) m_iconAccept = OwnIcon(TSign::Accept);
  if (m_iconIgnore.isNull()) m_iconIgnore = OwnIcon(TSign::Ignore);
}

TAlertLook TfrmTools::IncomingLook() const {
  const fd::TSettings& v = m_ctx.settings.Vars;
  TAlertLook look;
  look.width = std::clamp(v.WindowWidth, 0, 2000);
  look.height = std::clamp(v.WindowHeight, 0, 2000);
  // This setting is used as milliseconds, unlike the seconds of a provider's description. A
  // negative value becomes 0: no time-out.
  look.timeOutMs = std::max(v.TimeOut, 0);
  look.allowClose = v.AllowClose;
  look.captionFrom = FromTColor(v.ColorCaptionFrom);
  look.captionTo = FromTColor(v.ColorCaptionTo);
  look.frame = FromTColor(v.ColorFrame);
  look.windowFrom = FromTColor(v.ColorWindowFrom);
  look.windowTo = FromTColor(v.ColorWindowTo);
  return look;
}

void TfrmTools::ShowIncomingCallAlert(const TIncomingAlertCall& call) {
  // A hook that is not set counts as "not active", so the alert is shown rather than lost.
  const bool active = m_ctx.phoneWindowActive && m_ctx.phoneWindowActive();
  if (!IncomingAlertWanted(m_ctx.settings.Vars.NoGUI, active)) return;
  if (m_notify) return NotifyIncomingCall(call);
  TDesktopAlert::TContent c;
  c.header = m_ctx.title;
  c.message = IncomingAlertText(m_texts, call);
  c.messageBold = true;
  c.messageClickable = true;
  c.picture = m_iconMain;
  c.buttons = {m_iconAccept, m_iconIgnore};
  c.look = IncomingLook();
  auto* alert = new TDesktopAlert(c);
  // The handle serves as a mark by which CloseIncomingCallAlert finds the alert; it is compared
  // and passed on, not dereferenced here.
  alert->tag = call.handle;
  void* handle = call.handle;
  QPointer<TDesktopAlert> guard(alert);
  // Index 0 is accept and 1 is ignore, following the order of c.buttons above. The handle is
  // captured by value because call is gone by the time of a click. The hook may itself cause the
  // alert to go, so the guard is tested again afterwards.
  connect(alert, &TDesktopAlert::ButtonClicked, this, [this, handle, guard](int index) {
    if (index == 0) {
      if (m_ctx.acceptCall) m_ctx.acceptCall(handle);
    } else if (m_ctx.ignoreCall) {
      m_ctx.ignoreCall(handle);
    }
    if (guard) guard->close();
  });
  // A click on the text brings up the phone but neither accepts nor rejects the call. The alert is
  // not closed inside its own mouse event but queued for CloseQueued; another click within the 25
  // ms restarts the timer, and one pass then closes all queued alerts.
  connect(alert, &TDesktopAlert::MessageClicked, this, [this, guard] {
    m_closeQueue.push_back(guard);
    TimerCloseIncomingCallAlerts.start(kCloseQueueMs);
    if (m_ctx.showPhone) m_ctx.showPhone();
  });
  m_stack.Add(alert);
  m_incoming.push_back(alert);
  alert->show();
}

void TfrmTools::CloseQueued() {
  TimerCloseIncomingCallAlerts.stop();
  for (auto& a : m_closeQueue)
    if (a) a->close();
  m_closeQueue.clear();
}

// Called with the handle that ShowIncomingCallAlert received; it withdraws a desktop notification
// for that call as well as closing a window.
void TfrmTools::CloseIncomingCallAlert(void* handle) {
  if (handle == nullptr) return;
  WithdrawIncomingNote(handle);
  for (auto& a : m_incoming)
    if (a && a->tag == handle) a->close();
  // close() deletes the alert only later, from the event loop, so an entry just closed usually
  // remains until a following call finds it null. IncomingAlerts skips it meanwhile because it is
  // no longer visible.
  std::erase_if(m_incoming, [](const QPointer<TDesktopAlert>& a) { return a.isNull(); });
}

std::vector<TDesktopAlert*> TfrmTools::IncomingAlerts() const {
  std::vector<TDesktopAlert*> out;
  for (const auto& a : m_incoming)
    if (a && a->isVisible()) out.push_back(a.data());
  return out;
}

void TfrmTools::FetchCustomMessage(const std::string& address) {
  // No CustomMessageHandled follows for an empty address, so a listener must not wait for it in
  // that case.
  if (fd::TrimText(address).empty()) return;
  // The member keeps the fetcher alive until its answer arrives; a new fetch replaces, and thereby
  // destroys, an earlier one.
  m_fetch = std::make_unique<fd::TAutoProvConfigFetcher>();
  m_fetch->SetURL(address);
  m_fetch->SetAgent(m_ctx.title.toStdString());
  m_fetch->onDone = [this] {
    if (m_fetch->ResultState() == fd::fsSuccess) {
      HandleCustomMessageReply(m_fetch->Reply());
    } else {
      Log(fd::TLogSystem::kWarning, "The custom message could not be fetched");
      emit CustomMessageHandled(false);
    }
  };
  m_fetch->Start();
}

void TfrmTools::HandleCustomMessageReply(const std::string& xml) {
  TCustomMessage message;
  // The size is checked before the reply is copied into a QByteArray. Usable means well-formed XML
  // within the limit; a description without any known element still counts and shows an alert with
  // default looks.
  const bool usable = qsizetype(xml.size()) <= kMaxCustomMessageBytes &&
                      ParseCustomMessage(QByteArray(xml.data(), qsizetype(xml.size())), &message);
  if (usable)
    ShowCustomMessage(message);
  else
    Log(fd::TLogSystem::kWarning, "The custom message is no valid description");
  emit CustomMessageHandled(usable);
}

// The address is checked at the moment of the click, so a description with an address that may not
// be opened is still shown, and its click only writes a log line.
void TfrmTools::OpenProviderAddress(const QString& url) {
  if (!OpenableAddress(url)) {
    Log(fd::TLogSystem::kWarning, "Refused to open " + fd::UrlForLog(url.toStdString()));
    return;
  }
  if (m_ctx.openUrl) m_ctx.openUrl(url);
}

void TfrmTools::ShowCustomMessage(const TCustomMessage& m) {
  if (m_notify) return NotifyCustomMessage(m);
  // Only one provider message is open at a time; a new one takes the place of the old.
  if (m_custom) m_custom->close();
  TDesktopAlert::TContent c;
  c.header = m.title;
  c.message = m.body;
  // Without an address the text is not clickable at all, so bodyClickCloses has an effect only
  // together with bodyUrl.
  c.messageClickable = !m.bodyUrl.isEmpty();
  c.picture = m.picture;
  c.look = m.look;
  for (const TCustomMessage::TButton& b : m.buttons) c.buttons.push_back(b.image);
  auto* alert = new TDesktopAlert(c);
  alert->setObjectName("CustomMessageAlert");
  QPointer<TDesktopAlert> guard(alert);
  auto open = [this](const QString& url) { OpenProviderAddress(url); };
  // The buttons are copied into the lambda because m is a reference that need not outlive this
  // call, while the click comes much later.
  connect(alert, &TDesktopAlert::ButtonClicked, this, [buttons = m.buttons, guard, open](int index) {
    if (index < 0 || size_t(index) >= buttons.size()) return;
    open(buttons[size_t(index)].url);
    if (buttons[size_t(index)].closeWindow && guard) guard->close();
  });
  connect(alert, &TDesktopAlert::MessageClicked, this, [url = m.bodyUrl, closes = m.bodyClickCloses, guard, open] {
    if (url.isEmpty()) return;
    open(url);
    if (closes && guard) guard->close();
  });
  m_stack.Add(alert);
  // CustomAlert() returns this pointer, and the next message closes the alert through it; it turns
  // null by itself once the alert is deleted.
  m_custom = alert;
  alert->show();
}

// Neither prompt holds its caller up: the engine part that asked may be
// gone before the user closes it.
void TfrmTools::ShowNoVideoDevice() {
  OpenMessageDialog(LangText("Phone", "strNoVideoDeviceAvailable"), mtWarning, MsgButton(mbOK), nullptr);
}

void TfrmTools::ShowVersionIsUpToDate() {
  OpenMessageDialog(Q(fd::GetLangStr(14)), mtInformation, MsgButton(mbOK), nullptr);
}



// Needs neither a TfrmTools nor its context, so it can be called before one exists.
void ShowProvisioningRefused() { OpenMessageDialog(Q(fd::GetLangStr(19)), mtWarning, MsgButton(mbOK), nullptr); }

}  // namespace quorix::ui
