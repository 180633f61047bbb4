// The small windows around the phone on the offscreen platform: the about
// box, the dial-country list, the buzzer and the desktop alerts.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractItemView>
#include <QAbstractNativeEventFilter>
#include <QBuffer>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QToolButton>
#include <QTreeWidget>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/about_box.h"
#include "quorix/ui/buzzer_window.h"
#include "quorix/ui/country_selector.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
using fd::test::LogCapture;

QByteArray ImageBytes(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

QImage Filled(int w, int h, QRgb color) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(color);
  return img;
}

void StoreBinary(fd::TMyRegistry& store, const std::string& key, const std::string& name, const QByteArray& bytes) {
  fd::TStoreKeyGuard guard(store);
  ASSERT_TRUE(store.OpenKey(key, true));
  fd::TMemoryStream s;
  s.Write(bytes.constData(), size_t(bytes.size()));
  store.WriteBinaryData(name, s);
}

// How many events of one type an object has received.
struct EventCount : QObject {
  EventCount(QObject* target, QEvent::Type type) : type(type) { target->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == type) ++count;
    return false;
  }
  QEvent::Type type;
  int count = 0;
};

// How often another client (the window manager starting a move) took the
// pointer away from an X window: the server tells the window that the
// pointer left it for a grab.
struct PointerGrabs : QAbstractNativeEventFilter {
  explicit PointerGrabs(WId window) : window(window) { qApp->installNativeEventFilter(this); }
  ~PointerGrabs() override { qApp->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_LEAVE_NOTIFY) return false;
    const auto* leave = static_cast<const xcb_leave_notify_event_t*>(message);
    if (leave->event == window && leave->mode == XCB_NOTIFY_MODE_GRAB) ++count;
    return false;
  }
  WId window;
  int count = 0;
};

class SmallWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureApplication(); }
  fd::TMyRegistry store;
  fd::TSettingsModel settings{store};
};

// ---- About box ----------------------------------------------------------------------

TEST_F(SmallWindowsTest, TheAboutBoxShowsBothVersionsAtTheConfiguredHeight) {
  // Without a picture and without the setting: an empty frame, line at 120.
  TfrmAbout plain({.title = "Quorix", .programFile = "", .sipLibraryFile = "/nowhere/libhalvek.so"});
  EXPECT_EQ(plain.objectName(), "frmAbout");
  EXPECT_EQ(plain.windowTitle(), "Quorix");
  EXPECT_TRUE(plain.Image1->pixmap().isNull());
  EXPECT_EQ(plain.Image1->size(), QSize(350, 202));
  EXPECT_EQ(plain.lblVersion->y(), 120);
  EXPECT_EQ(plain.lblVersion->width(), 350);
  EXPECT_TRUE(plain.lblVersion->text().endsWith(" / <NA>")) << plain.lblVersion->text().toStdString();
  EXPECT_FALSE(plain.lblVersion->text().startsWith("<NA>"));
  EXPECT_EQ(plain.btnOK->text(), Q(fd::GetLangStr(1)));

  // The picture and the height from the store; the store's key stays.
  {
    fd::TStoreKeyGuard guard(store);
    ASSERT_TRUE(store.OpenKey("\\GUI\\Graphics\\", true));
    store.WriteInteger("about_version_y", 150);
  }
  ASSERT_TRUE(store.OpenKey("\\Language\\", true));
  const std::string keyBefore = store.GetCurrentPath();
  const QByteArray png = ImageBytes(Filled(350, 202, 0xFF3366CC), "PNG");
  TfrmAbout branded({.title = "Quorix",
                     .picture = std::vector<uint8_t>(png.begin(), png.end()),
                     .store = &store,
                     .programFile = "",
                     .sipLibraryFile = ""});
  EXPECT_EQ(branded.lblVersion->y(), 150);
  EXPECT_EQ(store.GetCurrentPath(), keyBefore);
  // A store without the key is not given one.
  fd::TMyRegistry empty;
  TfrmAbout none({.store = &empty});
  EXPECT_EQ(none.lblVersion->y(), 120);
  EXPECT_FALSE(empty.KeyExists("\\GUI\\Graphics\\"));
  // The picture is decoded when the box is first shown.
  EXPECT_TRUE(branded.Image1->pixmap().isNull());
  branded.show();
  EXPECT_FALSE(branded.Image1->pixmap().isNull());
  test::SaveScreenshot(&branded, "about_box");
  branded.btnOK->click();
  EXPECT_EQ(branded.result(), 1);
}

// ---- Country list -------------------------------------------------------------------

class CountrySelectorTest : public SmallWindowsTest {
 protected:
  CountrySelectorTest() {
    const QByteArray png = ImageBytes(Filled(24, 16, 0xFF00AA00), "PNG");
    const std::vector<uint8_t> flag(png.begin(), png.end());
    for (const char* name : {"DE.PNG", "GB.PNG", "ZZ.PNG", "US.PNG", "AT.PNG", "FR.PNG", "IT.PNG", "ES.PNG", "NL.PNG",
                             "BE.PNG", "CH.PNG", "PL.PNG"})
      flags.push_back({name, flag});
  }
  TCountryLookup Lookup() {
    return [this](const std::string& iso, std::string* name, std::string* codes) {
      const auto it = names.find(iso);
      if (it == names.end()) return false;
      if (name) *name = german ? it->second.second : it->second.first;
      if (codes) *codes = dialCodes.count(iso) ? dialCodes.at(iso) : "";
      return true;
    };
  }
  std::vector<std::string> Column(const TfrmCountrySelector& s, int column) {
    std::vector<std::string> out;
    for (int i = 0; i < s.List()->topLevelItemCount(); ++i)
      out.push_back(s.List()->topLevelItem(i)->text(column).toStdString());
    return out;
  }
  TFlagList flags;
  std::map<std::string, std::pair<std::string, std::string>> names = {
      {"DE", {"Germany", "Deutschland"}},
      {"GB", {"United Kingdom", "Vereinigtes Koenigreich"}},
      {"US", {"United States", "Vereinigte Staaten"}},
      {"AT", {"Austria", "Oesterreich"}},
      {"FR", {"France", "Frankreich"}},
      {"IT", {"Italy", "Italien"}},
      {"ES", {"Spain", "Spanien"}},
      {"NL", {"Netherlands", "Niederlande"}},
      {"BE", {"Belgium", "Belgien"}},
      {"CH", {"Switzerland", "Schweiz"}},
      {"PL", {"Poland", "Polen"}}};
  std::map<std::string, std::string> dialCodes = {{"DE", "49"}, {"GB", "44"}, {"US", "1"}};
  bool german = false;
};

TEST_F(CountrySelectorTest, TheListIsSortedByNameAndTaggedByFlag) {
  LogCapture log;
  TfrmCountrySelector s(flags, Lookup());
  EXPECT_TRUE(log.Contains("Country List has 12 items"));
  const std::vector<std::string> shown = Column(s, 0);
  ASSERT_EQ(shown.size(), 12u);
  EXPECT_EQ(shown.front(), "??? (ZZ)");
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  // Tags are the flags' indexes, the second column their dial codes.
  for (int i = 0; i < s.List()->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = s.List()->topLevelItem(i);
    const int tag = item->data(0, Qt::UserRole).toInt();
    const std::string code = flags[size_t(tag)].first.substr(0, 2);
    if (code == "ZZ") {
      EXPECT_EQ(item->text(1), "???");
    } else {
      EXPECT_EQ(item->text(0).toStdString(), names[code].first);
    }
    if (code == "GB") {
      EXPECT_EQ(item->text(1), "44");
    }
  }
  EXPECT_EQ(s.VisibleRows(), 10);
  const int line = s.List()->sizeHintForRow(0);
  EXPECT_EQ(s.height(), 10 * line + 5);
  s.SetVisibleRows(4);
  EXPECT_EQ(s.height(), 4 * line + 5);

  // A language change renames and sorts again; the unknown code is "???".
  german = true;
  s.RefreshCountryNames();
  const std::vector<std::string> renamed = Column(s, 0);
  EXPECT_EQ(renamed.front(), "???");
  EXPECT_NE(std::find(renamed.begin(), renamed.end(), "Deutschland"), renamed.end());
  EXPECT_TRUE(std::is_sorted(renamed.begin(), renamed.end()));
}

TEST_F(CountrySelectorTest, EnterChoosesEscapeAndOutsideClicksDoNot) {
  TfrmCountrySelector s(flags, Lookup());
  QSignalSpy chosen(&s, &TfrmCountrySelector::OnCountrySelected);
  EXPECT_EQ(s.SelectedCountryTag(), -1);
  // Tags outside the list change nothing.
  for (int tag : {-1, 12, 99}) s.SelectCountryByTag(tag);
  EXPECT_EQ(s.SelectedCountryTag(), -1);
  s.SelectCountryByTag(1);  // GB
  EXPECT_EQ(s.SelectedCountryTag(), 1);
  s.SelectCountryByTag(40);
  EXPECT_EQ(s.SelectedCountryTag(), 1);

  s.Popup(QPoint(10, 10));
  ASSERT_TRUE(s.isVisible());
  // With more countries than rows the name column leaves the scroll bar room.
  EXPECT_LT(s.List()->columnWidth(0) + TfrmCountrySelector::kCodesWidth, s.List()->width());
  test::SaveScreenshot(&s, "country_list");
  QTest::keyClick(s.List(), Qt::Key_Escape);
  EXPECT_FALSE(s.isVisible());
  EXPECT_EQ(chosen.count(), 0);
  EXPECT_EQ(s.SelectedCountryTag(), 1);

  s.Popup(QPoint(10, 10));
  QTest::keyClick(s.List(), Qt::Key_Down);
  QTest::keyClick(s.List(), Qt::Key_Return);
  EXPECT_FALSE(s.isVisible());
  ASSERT_EQ(chosen.count(), 1);
  EXPECT_NE(s.SelectedCountryTag(), 1);

  // A left-button release over a row chooses it.
  s.Popup(QPoint(10, 10));
  QTreeWidgetItem* first = s.List()->topLevelItem(0);
  const QPoint at = s.List()->visualItemRect(first).center();
  QTest::mouseRelease(s.List()->viewport(), Qt::LeftButton, {}, at);
  EXPECT_EQ(chosen.count(), 2);
  EXPECT_EQ(s.SelectedCountryTag(), 2);  // "??? (ZZ)" sorts first
  EXPECT_FALSE(s.isVisible());
}

// ---- Buzzer -------------------------------------------------------------------------

TEST(BuzzerPlacementTest, Table) {
  const QSize w(213, 165);
  const QRect work(0, 0, 1280, 994);  // a panel of 30 at the bottom
  const QRect desk(0, 0, 1280, 1024);
  const QRect twoMonitors(-1920, 0, 3200, 1080);  // one left of the primary
  struct Case {
    int startPos;
    QPoint stored;
    QRect desktop;
    std::optional<QPoint> want;
  } const cases[] = {
      {1, {500, 500}, desk, QPoint(0, 0)},
      {2, {500, 500}, desk, QPoint(1280 - 213, 0)},
      {3, {500, 500}, desk, QPoint(0, 994 - 165)},
      {4, {500, 500}, desk, QPoint(1280 - 213, 994 - 165)},
      {5, {500, 500}, desk, QPoint((1280 - 213) / 2, (994 - 165) / 2)},
      {0, {500, 400}, desk, QPoint(500, 400)},
      {0, {1200, 900}, desk, QPoint(1280 - 213, 1024 - 165)},
      {6, {-20, -5}, desk, QPoint(0, 0)},
      {-1, {-1500, 100}, twoMonitors, QPoint(-1500, 100)},
      {0, {-2000, 100}, twoMonitors, QPoint(-1920, 100)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuzzerPlacement(c.startPos, c.stored, w, work, c.desktop), c.want)
        << c.startPos << " " << c.stored.x() << "," << c.stored.y();
  }
  // A work area away from the origin (a panel on the left, a second row).
  EXPECT_EQ(BuzzerPlacement(1, {}, w, QRect(48, 24, 1000, 700), desk), QPoint(48, 24));
  EXPECT_EQ(BuzzerPlacement(4, {}, w, QRect(48, 24, 1000, 700), desk), QPoint(48 + 1000 - 213, 24 + 700 - 165));
  // Without a primary monitor the corners leave the window where it is.
  EXPECT_EQ(BuzzerPlacement(4, {}, w, std::nullopt, desk), std::nullopt);
}

TEST_F(SmallWindowsTest, TheBuzzerIsDrawnFromTheStoreAndRefusesToClose) {
  {
    TfrmBuzzer bare(settings, "Quorix");
    EXPECT_EQ(bare.size(), QSize(213, 165));
    EXPECT_EQ(bare.VsButton1->geometry(), QRect(8, 13, 41, 41));
    EXPECT_TRUE(bare.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(bare.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(bare.windowFlags() & Qt::Tool);
  }
  // A 200-pixel button picture: five frames of 40.
  QImage back = Filled(213, 165, 0xFF204080);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) back.setPixel(x, y, 0xFFFF00FF);
  StoreBinary(store, "\\GUI\\Buzzer\\", "BuzzerBack.bmp", ImageBytes(back, "BMP"));
  StoreBinary(store, "\\GUI\\Buzzer\\", "BuzzerButton.bmp", ImageBytes(Filled(200, 30, 0xFF30A050), "BMP"));
  {
    fd::TStoreKeyGuard guard(store);
    store.OpenKey("\\GUI\\Buzzer\\", true);
    store.WriteInteger("BtnPosX", 60);
    store.WriteInteger("BtnPosY", 70);
  }
  settings.Vars.Buzzer_StartPos = 4;
  TfrmBuzzer buzzer(settings, "Quorix");
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(buzzer.geometry().bottomRight(), work.bottomRight());
  // The pictures are read when it is first shown.
  EXPECT_EQ(buzzer.VsButton1->geometry(), QRect(8, 13, 41, 41));

  QSignalSpy clicks(&buzzer, &TfrmBuzzer::OnButtonClick);
  buzzer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&buzzer));
  EXPECT_EQ(buzzer.VsButton1->geometry(), QRect(60, 70, 40, 30));
  // The magenta corner is cut out of the window.
  EXPECT_FALSE(buzzer.mask().contains(QPoint(2, 2)));
  EXPECT_TRUE(buzzer.mask().contains(QPoint(100, 100)));
  // Once mapped it stands in its corner, on the X server as the program
  // sees it (openbox frames it while the toolkit reads its place), and
  // that place is kept.
  const QPoint corner = work.bottomRight() - QPoint(buzzer.width() - 1, buzzer.height() - 1);
  ASSERT_EQ(buzzer.pos(), corner) << buzzer.pos().x() << "," << buzzer.pos().y();
  if (test::RealDesktopPointer()) {
    EXPECT_TRUE(test::WaitFor([&] { return test::XWindowPlace(buzzer.winId()) == corner; }));
  }
  EXPECT_EQ(QPoint(settings.Vars.Buzzer_PosX, settings.Vars.Buzzer_PosY), buzzer.pos());
  test::SaveScreenshot(&buzzer, "buzzer_test_pictures");
  // Neither Alt+F4 nor a close request closes it.
  QTest::keyClick(&buzzer, Qt::Key_F4, Qt::AltModifier);
  EXPECT_FALSE(buzzer.close());
  EXPECT_TRUE(buzzer.isVisible());
  QTest::mouseClick(buzzer.VsButton1, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 1);

  // Dragged by its background when allowed; the place is kept.
  settings.Vars.Buzzer_AllowMove = true;
  const QPoint from = buzzer.pos();
  const QPoint moved = from + QPoint(-40, -20);
  if (test::RealDesktopPointer()) {
    // The window manager moves it with the real pointer. Each step waits
    // for what it causes: the press seen by the buzzer, the manager's grab
    // of the pointer (its move has begun), the window following the
    // pointer, the place told to the program after the release.
    EventCount presses(&buzzer, QEvent::MouseButtonPress);
    PointerGrabs grabs(buzzer.winId());
    const QPoint grab = buzzer.mapToGlobal(QPoint(150, 20));
    auto pointerTo = [&](QPoint at) {
      return test::XdoTool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
    };
    ASSERT_TRUE(pointerTo(grab));
    ASSERT_TRUE(test::XdoTool({"mousedown", "1"}));
    EXPECT_TRUE(test::WaitFor([&] { return presses.count == 1; }, test::kWindowManagerMs));
    EXPECT_TRUE(test::WaitFor([&] { return grabs.count >= 1; }, test::kWindowManagerMs));
    for (const QPoint step : {QPoint(-20, -10), QPoint(-40, -20)}) {
      EXPECT_TRUE(pointerTo(grab + step));
      EXPECT_TRUE(
          test::WaitFor([&] { return test::XWindowPlace(buzzer.winId()) == from + step; }, test::kWindowManagerMs))
          << step.x() << "," << step.y();
    }
    EXPECT_TRUE(test::XdoTool({"mouseup", "1"}));
    EXPECT_TRUE(test::WaitFor([&] { return buzzer.pos() == moved; }, test::kWindowManagerMs))
        << buzzer.pos().x() << "," << buzzer.pos().y();
  } else {
    QTest::mousePress(&buzzer, Qt::LeftButton, {}, QPoint(150, 20));
    QMouseEvent move(QEvent::MouseMove, QPointF(110, 0), buzzer.mapToGlobal(QPointF(110, 0)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&buzzer, &move);
    EXPECT_EQ(buzzer.pos(), moved);
  }
  EXPECT_EQ(QPoint(settings.Vars.Buzzer_PosX, settings.Vars.Buzzer_PosY), moved);

  // Shown again at its stored place, as the program shows it: the drag's
  // place stands, the corner first asked for is not asked again.
  settings.Vars.Buzzer_StartPos = 0;
  buzzer.hide();
  buzzer.PlaceWindow();
  buzzer.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&buzzer));
  EXPECT_EQ(buzzer.pos(), moved) << buzzer.pos().x() << "," << buzzer.pos().y();
  if (test::RealDesktopPointer()) {
    EXPECT_TRUE(test::WaitFor([&] { return test::XWindowPlace(buzzer.winId()) == moved; }));
  }
  EXPECT_EQ(QPoint(settings.Vars.Buzzer_PosX, settings.Vars.Buzzer_PosY), moved);
  buzzer.hide();
}

// ---- Desktop alerts -----------------------------------------------------------------

TEST(AlertTextTest, IncomingCallLines) {
  const TIncomingTexts t{"Incoming call", "From:", "For:"};
  struct Case {
    TIncomingAlertCall call;
    const char* want;
  } const cases[] = {
      {{nullptr, "Acme", "sip:0301234@pbx.example", "alice"},
       "\r\nIncoming call (Acme)\r\nFrom: 0301234\r\nFor: alice"},
      {{nullptr, "", "sip:0301234@pbx.example", "alice"}, "\r\nIncoming call\r\nFrom: 0301234\r\nFor: alice"},
      {{nullptr, "Acme", "Ann (+491234)", "bob"}, "\r\nIncoming call (Acme)\r\nFrom: 00491234\r\nFor: bob"},
  };
  for (const Case& c : cases) EXPECT_EQ(IncomingAlertText(t, c.call).toStdString(), c.want);
  const std::pair<const char*, const char*> callers[] = {
      {"Bob (sip:bob@example.test)", "bob"},
      {"Ann (sip:+491234@example.test)", "00491234"},
      {"SIPS:200@h", "200"},
      {"0301234", "0301234"},
      {"", ""},
  };
  for (const auto& [party, want] : callers) EXPECT_EQ(AlertCaller(party), want) << party;
  // No alert over the active phone window, unless the program runs without it.
  EXPECT_TRUE(IncomingAlertWanted(false, false));
  EXPECT_FALSE(IncomingAlertWanted(false, true));
  EXPECT_TRUE(IncomingAlertWanted(true, true));
}

TEST(AlertTextTest, OnlyWebAddressesOpen) {
  for (const char* ok : {"http://example.com/x", "https://example.com/a?b=c", " https://h/ "})
    EXPECT_TRUE(OpenableAddress(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://h/x", "/bin/sh", "", "http://"})
    EXPECT_FALSE(OpenableAddress(bad)) << bad;
}

QString Base64Png(int side) {
  return QString::fromLatin1(ImageBytes(Filled(side, side, 0xFFCC0000), "PNG").toBase64());
}

TEST(CustomMessageTest, DescriptionsAsTheyComeFromAProvider) {
  const QString icon = Base64Png(32);
  const QByteArray xml = QString(R"(<?xml version="1.0"?>
<Message>
  <MsgTitle Value="Welcome"/>
  <MsgBody Value="Line one\nLine two &lt;b&gt;"/>
  <MsgBodyOnClickURL Value="https://provider.example/news"/>
  <MsgBodyOnClickCloseWindow Value="0"/>
  <MsgWinSize Width="400" Height="150"/>
  <MsgTimeOut Value="5"/>
  <MsgAllowClose Value="false"/>
  <ColorCaptionFrom Value="FF0000"/>
  <ColorWindowTo Value="zzzzzz"/>
  <MsgImage Value="%1"/>
  <Icons>
    <ICON Image="%1" OnClickURL="https://provider.example/shop"/>
    <icon Image="%1" OnClickURL="https://provider.example/help" OnClickCloseWindow="0"/>
    <Icon Image="%1"/>
    <ICON OnClickURL="https://provider.example/none"/>
  </Icons>
</Message>)")
                             .arg(icon)
                             .toUtf8();
  TCustomMessage m;
  ASSERT_TRUE(ParseCustomMessage(xml, &m));
  EXPECT_EQ(m.title, "Welcome");
  EXPECT_EQ(m.body, "Line one\r\nLine two <b>");
  EXPECT_EQ(m.bodyUrl, "https://provider.example/news");
  EXPECT_FALSE(m.bodyClickCloses);
  EXPECT_EQ(m.look.width, 400);
  EXPECT_EQ(m.look.height, 150);
  EXPECT_EQ(m.look.timeOutMs, 5000);
  EXPECT_FALSE(m.look.allowClose);
  EXPECT_EQ(m.look.captionFrom, QColor(255, 0, 0));
  EXPECT_EQ(m.look.windowTo, TAlertLook().windowTo) << "a broken colour keeps the default";
  EXPECT_EQ(m.picture.size(), QSize(32, 32));
  // Lower-case "icon" counts; entries without image or address give none.
  ASSERT_EQ(m.buttons.size(), 2u);
  EXPECT_EQ(m.buttons[0].url, "https://provider.example/shop");
  EXPECT_TRUE(m.buttons[0].closeWindow);
  EXPECT_EQ(m.buttons[1].url, "https://provider.example/help");
  EXPECT_FALSE(m.buttons[1].closeWindow);

  struct Bad {
    const char* what;
    QByteArray xml;
    bool parses;
  };
  const Bad bad[] = {
      {"not XML", "<Message><MsgTitle Value='x'>", false},
      {"garbage", "\x01\x02 hello", false},
      {"too long", QByteArray(kMaxCustomMessageBytes + 1, ' '), false},
      {"empty root", "<Message/>", true},
  };
  for (const Bad& b : bad) {
    TCustomMessage out;
    out.title = "kept";
    EXPECT_EQ(ParseCustomMessage(b.xml, &out), b.parses) << b.what;
    if (!b.parses) {
      EXPECT_EQ(out.title, "kept") << b.what;
    }
  }
}

TEST(CustomMessageTest, IconsAreBoundedAndBrokenOnesLeaveThePictureEmpty) {
  EXPECT_EQ(DecodeIcon(Base64Png(48)).size(), QSize(48, 48));
  EXPECT_TRUE(DecodeIcon(Base64Png(kMaxIconSide + 1)).isNull()) << "too many pixels";
  EXPECT_TRUE(DecodeIcon("not base64 !!").isNull());
  EXPECT_TRUE(DecodeIcon(QString::fromLatin1(QByteArray("no picture at all").toBase64())).isNull());
  EXPECT_TRUE(DecodeIcon(QString(kMaxIconBytes * 2, 'A')).isNull()) << "too many bytes";
  // A broken picture in a description leaves the rest usable.
  TCustomMessage m;
  ASSERT_TRUE(ParseCustomMessage(R"(<M><MsgTitle Value="t"/><MsgImage Value="@@@"/></M>)", &m));
  EXPECT_EQ(m.title, "t");
  EXPECT_TRUE(m.picture.isNull());
  EXPECT_EQ(DecodeBase64("aGVsbG8="), QByteArray("hello"));
  EXPECT_EQ(DecodeBase64("aGVs\r\nbG8="), QByteArray("hello"));
  EXPECT_EQ(DecodeBase64("a!b"), std::nullopt);
}

class ToolsTest : public SmallWindowsTest {
 protected:
  std::unique_ptr<TfrmTools> Make() {
    TToolsContext c{.settings = settings, .title = "Quorix"};
    c.phoneWindowActive = [this] { return phoneActive; };
    c.acceptCall = [this](void* h) { accepted.push_back(h); };
    c.ignoreCall = [this](void* h) { ignored.push_back(h); };
    c.showPhone = [this] { ++phoneShown; };
    c.openUrl = [this](const QString& url) {
      opened.push_back(url.toStdString());
      return true;
    };
    return std::make_unique<TfrmTools>(std::move(c));
  }
  static TIncomingAlertCall Call(intptr_t handle) {
    return {reinterpret_cast<void*>(handle), "Acme", "sip:0301234@pbx.example", "alice"};
  }
  bool phoneActive = false;
  std::vector<void*> accepted, ignored;
  std::vector<std::string> opened;
  int phoneShown = 0;
};

// Alerts shown one after another stand in a column from the bottom right
// of the work area, each above the one before, as the X server has them.
// On openbox the toolkit read an alert's place while the manager was still
// framing it (0,0): the next alert was stacked from that and covered the
// first.
TEST_F(ToolsTest, AlertsShownInTurnStandInAColumnWhereTheServerHasThem) {
  settings.Vars.TimeOut = 0;
  auto tools = Make();
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  QRect below(work.left(), work.bottom() + 1, work.width(), 0);
  for (intptr_t call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    tools->ShowIncomingCallAlert(Call(call));
    TDesktopAlert* alert = tools->IncomingAlerts().back();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // The toolkit's place is the server's (a window manager may nudge it).
    if (test::RealDesktopPointer()) {
      EXPECT_TRUE(test::WaitFor([&] { return test::XWindowPlace(alert->winId()) == alert->pos(); }))
          << alert->pos().x() << "," << alert->pos().y();
    }
    const QRect at = alert->geometry();
    EXPECT_EQ(at.right(), work.right() - 4);
    EXPECT_LT(at.bottom(), below.top()) << at.y() << " under " << below.y();
    EXPECT_GE(at.bottom(), below.top() - 4 - 4) << at.y() << " far above " << below.y();
    below = at;
  }
}

TEST_F(ToolsTest, IncomingCallAlertsAcceptIgnoreAndCloseByTheirCall) {
  settings.Vars.TimeOut = 0;
  auto tools = Make();
  tools->ShowIncomingCallAlert(Call(11));
  tools->ShowIncomingCallAlert(Call(22));
  tools->ShowIncomingCallAlert(Call(33));
  ASSERT_EQ(tools->IncomingAlerts().size(), 3u);
  TDesktopAlert* first = tools->IncomingAlerts()[0];
  TDesktopAlert* second = tools->IncomingAlerts()[1];
  EXPECT_EQ(first->lblHeader->text(), "Quorix");
  const TIncomingTexts texts{LangText("Phone", "strCallIncomingCall"), LangText("Phone", "strCallIncomingCallFrom"),
                             LangText("Phone", "strCallIncomingCallFor")};
  EXPECT_EQ(first->lblMessage->text(), IncomingAlertText(texts, Call(11)).trimmed());
  EXPECT_TRUE(first->lblMessage->text().contains("(Acme)\r\n"));
  EXPECT_TRUE(first->lblMessage->font().bold());
  ASSERT_EQ(first->buttons.size(), 2u);
  EXPECT_NE(first->btnClose, nullptr);
  // Stacked upwards from the bottom right of the work area.
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_LE(first->geometry().right(), work.right());
  EXPECT_LE(first->geometry().bottom(), work.bottom());
  EXPECT_LE(second->geometry().bottom(), first->geometry().top());
  test::SaveScreenshot(first, "incoming_call_alert");

  first->buttons[0]->click();  // accept
  EXPECT_EQ(accepted, std::vector<void*>{reinterpret_cast<void*>(11)});
  second->buttons[1]->click();  // ignore
  EXPECT_EQ(ignored, std::vector<void*>{reinterpret_cast<void*>(22)});
  ASSERT_EQ(tools->IncomingAlerts().size(), 1u);
  // The line closes the alert of its call; a null handle closes nothing.
  tools->CloseIncomingCallAlert(nullptr);
  tools->CloseIncomingCallAlert(reinterpret_cast<void*>(99));
  EXPECT_EQ(tools->IncomingAlerts().size(), 1u);
  tools->CloseIncomingCallAlert(reinterpret_cast<void*>(33));
  EXPECT_TRUE(tools->IncomingAlerts().empty());

  // A click on the message shows the phone and closes the alert soon after.
  tools->ShowIncomingCallAlert(Call(44));
  TDesktopAlert* alert = tools->IncomingAlerts().at(0);
  QTest::mouseClick(alert->lblMessage, Qt::LeftButton);
  EXPECT_EQ(phoneShown, 1);
  EXPECT_TRUE(test::WaitFor([&] { return tools->IncomingAlerts().empty(); }));
}

TEST_F(ToolsTest, NoAlertOverTheActivePhoneWindowAndTheSettingsApply) {
  auto tools = Make();
  phoneActive = true;
  tools->ShowIncomingCallAlert(Call(1));
  EXPECT_TRUE(tools->IncomingAlerts().empty());
  settings.Vars.NoGUI = true;
  tools->ShowIncomingCallAlert(Call(2));
  EXPECT_EQ(tools->IncomingAlerts().size(), 1u);
  // Size, duration, close box and colours of the settings.
  settings.Vars.WindowWidth = 360;
  settings.Vars.WindowHeight = 140;
  settings.Vars.TimeOut = 30000;
  settings.Vars.AllowClose = false;
  tools->ShowIncomingCallAlert(Call(3));
  TDesktopAlert* a = tools->IncomingAlerts().back();
  EXPECT_EQ(a->size(), QSize(360, 140));
  EXPECT_EQ(a->TimeOutMs(), 30000);
  EXPECT_EQ(a->btnClose, nullptr);
  tools->CloseIncomingCallAlert(reinterpret_cast<void*>(2));
  tools->CloseIncomingCallAlert(reinterpret_cast<void*>(3));
}

TEST_F(ToolsTest, TheProvidersMessageOpensOnlyWebAddresses) {
  auto tools = Make();
  QSignalSpy handled(tools.get(), &TfrmTools::CustomMessageHandled);
  const QString icon = Base64Png(32);
  const std::string xml = QString(R"(<Message>
  <MsgTitle Value="Your provider"/>
  <MsgBody Value="New prices from Monday.\nClick for details."/>
  <MsgBodyOnClickURL Value="file:///etc/passwd"/>
  <MsgTimeOut Value="5"/>
  <MsgImage Value="%1"/>
  <Icons>
    <ICON Image="%1" OnClickURL="https://provider.example/shop" OnClickCloseWindow="0"/>
    <ICON Image="%1" OnClickURL="file:///bin/sh" OnClickCloseWindow="0"/>
  </Icons>
</Message>)")
                              .arg(icon)
                              .toStdString();
  tools->HandleCustomMessageReply(xml);
  ASSERT_EQ(handled.count(), 1);
  EXPECT_TRUE(handled.at(0).at(0).toBool());
  QPointer<TDesktopAlert> alert = tools->CustomAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->TimeOutMs(), 5000);
  EXPECT_EQ(alert->lblMessage->textFormat(), Qt::PlainText);
  EXPECT_EQ(alert->lblMessage->text(), "New prices from Monday.\r\nClick for details.");
  ASSERT_EQ(alert->buttons.size(), 2u);
  test::SaveScreenshot(alert, "custom_message_alert");
  alert->buttons[0]->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://provider.example/shop"});
  EXPECT_EQ(tools->CustomAlert(), alert) << "this button keeps the alert";
  alert->buttons[1]->click();
  QTest::mouseClick(alert->lblMessage, Qt::LeftButton);
  EXPECT_EQ(opened.size(), 1u) << "file addresses are refused";

  // A new message replaces the open one; a broken one shows nothing.
  tools->HandleCustomMessageReply("<Message><MsgTitle Value=\"Second\"/></Message>");
  EXPECT_TRUE(alert.isNull() || !alert->isVisible());
  ASSERT_NE(tools->CustomAlert(), nullptr);
  EXPECT_EQ(tools->CustomAlert()->lblHeader->text(), "Second");
  tools->HandleCustomMessageReply("<Message><MsgTitle");
  EXPECT_FALSE(handled.last().at(0).toBool());
}

}  // namespace
}  // namespace quorix::ui
