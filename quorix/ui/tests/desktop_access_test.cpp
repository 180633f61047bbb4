// The program at home on a desktop, on the offscreen platform: every
// control of the phone window, the settings dialog and the message box has
// an accessible name and description and the text fields and lists are
// reached with Tab; the phone icon and the launcher's name; termination
// requests while a modal dialog runs its own loop.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "quorix/foundation/announcements.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/desktop_identity.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/termination.h"
#include "quorix/ui/tests/phone_fake.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_pictures.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;

QString NameOf(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}
QString DescriptionOf(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Description) : QString();
}

class PhoneWindowAccess : public test::PhoneWindowFixture {};

TEST_F(PhoneWindowAccess, EveryControlHasANameAndDescriptionAndFieldsTakeTab) {
  TfrmGUI& w = Window();
  EXPECT_EQ(ControlsWithoutAccessibleText(&w), QStringList());
  EXPECT_EQ(FieldsTabDoesNotReach(&w), QStringList());
  // The two round buttons no longer both read as a telephone sign.
  struct Named {
    const char* object;
    const char* name;
  } named[] = {{"btnHookOFF", "Call"},
               {"btnHookON", "Hang up"},
               {"btnLine1", "Line 1"},
               {"btnLine6", "Line 6"},
               {"SliderMicro", "Microphone level"},
               {"LevelSpeaker", "Speaker signal"},
               {"btnDigit_Star", "Star"},
               {"ElEdit1", "Number to dial"}};
  for (const Named& n : named) {
    QWidget* c = w.findChild<QWidget*>(n.object);
    ASSERT_NE(c, nullptr) << n.object;
    EXPECT_EQ(NameOf(c), n.name) << n.object;
    EXPECT_FALSE(DescriptionOf(c).isEmpty()) << n.object;
  }
  test::SaveScreenshot(&w, "phone_window_accessible");
}

TEST_F(PhoneWindowAccess, AControlAddedWithoutARowIsFlagged) {
  TfrmGUI& w = Window();
  // A new icon-only button and an unnamed list, as another change might add them.
  auto* b = new QPushButton(QString(QChar(0x260E)), &w);
  b->setObjectName("btnSomethingNew");
  auto* list = new QTreeWidget(&w);
  list->setFocusPolicy(Qt::NoFocus);
  ApplyAccessibleTexts(&w);
  const QStringList missing = ControlsWithoutAccessibleText(&w);
  EXPECT_TRUE(missing.contains("btnSomethingNew")) << missing.join(',').toStdString();
  EXPECT_TRUE(missing.contains("QTreeWidget")) << missing.join(',').toStdString();
  // The list reaches Tab once the texts are applied.
  EXPECT_TRUE(list->focusPolicy() & Qt::TabFocus);
}

TEST_F(PhoneWindowAccess, NamesFollowTheLanguage) {
  TfrmGUI& w = Window();
  auto* call = w.findChild<QWidget*>("btnHookOFF");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(NameOf(call), "Call");
  const fd::TIniTable english = fd::LanguageTexts().CurrentTable;
  fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1031.ini"));
  fd::LanguageTexts().ApplyLanguageToAllForms();
  EXPECT_EQ(NameOf(call), "Anrufen");
  EXPECT_TRUE(DescriptionOf(call).startsWith(QString::fromUtf8("Wählt"))) << DescriptionOf(call).toStdString();
  fd::LanguageTexts().CurrentTable = english;
  fd::LanguageTexts().ApplyLanguageToAllForms();
  EXPECT_EQ(NameOf(call), "Call");
}

class SettingsDialogAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    fd::CreateListenerList();
    std::string error;
    ASSERT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), m_store, QX_RESOURCES_DIR, error)) << error;
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    m_model.LoadSettingsFromStore();
    m_model.Vars.SettingsEnabled = true;
    m_model.Vars.AccountSettingsVisible = true;
    m_model.Vars.MaxProxies = 1;
    m_announcements.LoadFromFile("/nonexistent/none.kna");
  }
  void TearDown() override {
    m_dialog.reset();
    fd::LanguageTexts().CurrentTable.Clear();
    fd::FreeListenerList();
  }

  fd::TMyRegistry m_store;
  fd::TSettingsModel m_model{m_store};
  fd::TMyAnnouncements m_announcements;
  std::unique_ptr<TfrmSettingsEditor> m_dialog;
};

TEST_F(SettingsDialogAccess, EveryControlIsNamedAndTabReachesTheFields) {
  TSettingsDialogContext c(m_model);
  c.announcements = [this] { return &m_announcements; };
  m_dialog = std::make_unique<TfrmSettingsEditor>(c);
  m_dialog->LoadSettings();
  m_dialog->show();
  EXPECT_EQ(ControlsWithoutAccessibleText(m_dialog.get()), QStringList());
  EXPECT_EQ(FieldsTabDoesNotReach(m_dialog.get()), QStringList());
  // Tab from the first field walks through the user name and password.
  auto* user = m_dialog->findChild<QLineEdit*>("txtAccountUsername");
  auto* password = m_dialog->findChild<QLineEdit*>("txtAccountPassword");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(password, nullptr);
  QSet<QWidget*> reached;
  QWidget* start = m_dialog->findChild<QLineEdit*>();
  ASSERT_NE(start, nullptr);
  for (QWidget* w = start->nextInFocusChain(); w && w != start && reached.size() < 1000; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) reached.insert(w);
  EXPECT_TRUE(reached.contains(user));
  EXPECT_TRUE(reached.contains(password));
}

// A control whose name leaves out the caption a person reads beside it, and
// two shown controls of one window with one name, are found; a name that
// says more than its caption, a symbol's name and a hidden twin are not.
TEST(AccessibleNames, ANameSaysItsCaptionAndNoTwoShownControlsShareOne) {
  test::EnsureApplication();
  QWidget window;
  auto* grid = new QGridLayout(&window);
  const auto add = [&](QWidget* w, const char* name, int row, int column) {
    w->setObjectName(name);
    grid->addWidget(w, row, column);
    return w;
  };
  add(new QLabel("Port"), "lblPort", 0, 0);
  add(new QSpinBox, "spinPort", 0, 1)->setAccessibleName("SIP server port");
  add(new QLabel("Outbound &proxy:"), "lblProxy", 1, 0);
  add(new QLineEdit, "txtProxy", 1, 1)->setAccessibleName("Proxy server");
  add(new QRadioButton("Record here"), "radioLocal", 2, 0)->setAccessibleName("Local answering machine");
  add(new QPushButton("Play"), "btnPlay1", 3, 0);
  add(new QPushButton("Play"), "btnPlay2", 3, 1);
  add(new QToolButton, "btnUp", 4, 0)->setAccessibleName("Move up");
  static_cast<QToolButton*>(window.findChild<QWidget*>("btnUp"))->setText(QString::fromUtf8("\u25B2"));
  auto* group = static_cast<QGroupBox*>(add(new QGroupBox("Mailbox check address"), "gbCheck", 5, 0));
  auto* inside = new QVBoxLayout(group);
  auto* field = new QLineEdit(group);
  field->setObjectName("txtCheck");
  field->setAccessibleName("Voice mail address");
  inside->addWidget(field);
  add(new QPushButton("Hidden"), "btnHidden1", 6, 0)->hide();
  add(new QPushButton("Hidden"), "btnHidden2", 6, 1);
  window.show();

  EXPECT_EQ(VisibleCaption(window.findChild<QWidget*>("txtProxy")), "Outbound proxy");
  EXPECT_EQ(VisibleCaption(field), "Mailbox check address");
  EXPECT_EQ(VisibleCaption(window.findChild<QWidget*>("btnUp")), "") << "a symbol is no caption";
  QStringList heardOtherwise = NamesThatLeaveOutTheirCaption(&window);
  heardOtherwise.sort();
  EXPECT_EQ(heardOtherwise, (QStringList{"radioLocal: \"Local answering machine\" for \"Record here\"",
                                         "txtCheck: \"Voice mail address\" for \"Mailbox check address\"",
                                         "txtProxy: \"Proxy server\" for \"Outbound proxy\""}));
  EXPECT_EQ(NamesSharedByControls(&window), QStringList{"Play"});
}

TEST(MessageBoxAccess, ButtonsAndCheckBoxAreNamed) {
  test::EnsureApplication();
  fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
  const auto clear = qScopeGuard([] { fd::LanguageTexts().CurrentTable.Clear(); });
  std::unique_ptr<TMessageForm> form(
      BuildMessageDialog("Really?", mtConfirmation,
                         MsgButton(mbYes) | MsgButton(mbNo) | MsgButton(mbOK) | MsgButton(mbCancel) |
                             MsgButton(mbAbort) | MsgButton(mbRetry) | MsgButton(mbIgnore) | MsgButton(mbAll) |
                             MsgButton(mbNoToAll) | MsgButton(mbYesToAll) | MsgButton(mbHelp),
                         true, "Do not ask again", false, nullptr));
  EXPECT_EQ(ControlsWithoutAccessibleText(form.get()), QStringList());
  EXPECT_EQ(NameOf(form->findChild<QWidget*>("NoToAll")), "No to all");
}

TEST(DesktopIdentity, LauncherNameAndPhoneIconInEverySize) {
  test::EnsureApplication();
  ApplyDesktopIdentity();
  EXPECT_EQ(QGuiApplication::desktopFileName(), "org.quorix.Quorix");
  const QIcon icon = ProgramIcon();
  ASSERT_FALSE(icon.isNull());
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QPixmap pm = icon.pixmap(size, size);
    EXPECT_EQ(pm.size(), QSize(size, size)) << size;
    // A drawing, not one flat colour.
    const QImage image = pm.toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += std::max(1, size / 16))
      for (int x = 0; x < image.width(); x += std::max(1, size / 16)) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 3) << size;
  }
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  // Decoded once: the window icon and the tray's are the same icon.
  EXPECT_EQ(ProgramIcon().cacheKey(), icon.cacheKey());
  EXPECT_EQ(QApplication::windowIcon().cacheKey(), icon.cacheKey());
}

// Sizes between the pictures are made from the next larger one; none is
// made larger than the largest; a disabled icon is drawn apart.
TEST(DesktopIdentity, PhoneIconBetweenAndBeyondItsSizes) {
  test::EnsureApplication();
  const QIcon icon = ProgramIcon();
  EXPECT_EQ(icon.availableSizes().size(), 8);
  EXPECT_EQ(icon.pixmap(20, 20).size(), QSize(20, 20));
  EXPECT_EQ(icon.actualSize(QSize(20, 20)), QSize(20, 20));
  EXPECT_EQ(icon.pixmap(300, 300).size(), QSize(256, 256));
  EXPECT_EQ(icon.actualSize(QSize(300, 300)), QSize(256, 256));
  const QImage normal = icon.pixmap(QSize(32, 32)).toImage();
  const QImage disabled = icon.pixmap(QSize(32, 32), QIcon::Disabled).toImage();
  EXPECT_EQ(disabled.size(), QSize(32, 32));
  EXPECT_NE(disabled, normal);
}

// A picture is read in the format named, and only in it.
TEST(UiPictures, ReadImageTakesTheNamedFormatOnly) {
  test::EnsureApplication();
  QImage picture(7, 5, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  auto bytesOf = [&](const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(picture.save(&buffer, format));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  const std::vector<uint8_t> png = bytesOf("PNG"), bmp = bytesOf("BMP");
  const std::vector<uint8_t> garbage(64, 0x5a);
  const struct {
    const std::vector<uint8_t>* data;
    const char* format;
    bool reads;
  } cases[] = {{&png, "png", true},  {&bmp, "bmp", true},      {&png, "bmp", false},
               {&bmp, "png", false}, {&garbage, "png", false}, {&garbage, "bmp", false}};
  for (const auto& c : cases) {
    const QImage image = ReadImageData(c.data->data(), c.data->size(), c.format);
    EXPECT_EQ(!image.isNull(), c.reads) << c.format << " of " << c.data->size() << " bytes";
    if (c.reads) {
      EXPECT_EQ(image.size(), QSize(7, 5));
    }
  }
  EXPECT_TRUE(ReadImageData(nullptr, 0, "png").isNull());
  EXPECT_TRUE(PngPixmap(png).size() == QSize(7, 5));
  EXPECT_TRUE(PngPixmap(bmp).isNull());
}

// The application's style makes its standard icons when first drawn: the
// same pictures as the platform's style, and the style keeps its name.
TEST(UiPictures, StandardIconsAreTheStylesMadeOnFirstUse) {
  test::EnsureApplication();
  const QString name = QApplication::style()->name();
  const auto restore = qScopeGuard([&] { QApplication::setStyle(QStyleFactory::create(name)); });
  std::unique_ptr<QStyle> plain(QStyleFactory::create(name));
  ASSERT_NE(plain, nullptr);
  MakeStandardIconsOnFirstUse();
  QStyle* style = QApplication::style();
  EXPECT_EQ(style->objectName(), name);
  // Once is enough.
  MakeStandardIconsOnFirstUse();
  EXPECT_EQ(QApplication::style(), style);
  for (QStyle::StandardPixmap which :
       {QStyle::SP_MediaSkipBackward, QStyle::SP_ArrowRight, QStyle::SP_ToolBarHorizontalExtensionButton,
        QStyle::SP_MessageBoxWarning, QStyle::SP_DialogApplyButton}) {
    const QIcon icon = style->standardIcon(which);
    ASSERT_FALSE(icon.isNull()) << which;
    const QIcon expected = plain->standardIcon(which);
    EXPECT_EQ(icon.availableSizes(), expected.availableSizes()) << which;
    EXPECT_EQ(icon.pixmap(16, 16).toImage(), expected.pixmap(16, 16).toImage()) << which;
    // An option's direction is the caller's.
    QStyleOption rtl;
    rtl.direction = Qt::RightToLeft;
    EXPECT_EQ(style->standardIcon(which, &rtl).pixmap(16, 16).toImage(),
              plain->standardIcon(which, &rtl).pixmap(16, 16).toImage())
        << which;
  }
}

// The tray takes the installed one-colour handset by its theme name (a
// panel's tray host may recolour it); not installed, the phone icon.
TEST(DesktopIdentity, TheTrayTakesTheOneColourHandsetWhereInstalled) {
  test::EnsureApplication();
  const QStringList paths = QIcon::themeSearchPaths();
  const QString theme = QIcon::themeName();
  const auto restore = qScopeGuard([&] {
    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
  });
  foundation::test::TempDir icons("qx-icons");
  QIcon::setThemeName("hicolor");
  QIcon::setThemeSearchPaths({QString::fromStdString(icons.path())});
  EXPECT_EQ(TraySymbolIcon().cacheKey(), ProgramIcon().cacheKey());

  const std::string hicolor = icons.path() + "/hicolor";
  std::filesystem::create_directories(hicolor + "/symbolic/apps");
  std::ofstream(hicolor + "/index.theme") << "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                                             "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n";
  std::filesystem::copy_file(QX_RESOURCES_DIR "/desktop/org.quorix.Quorix-symbolic.svg",
                             hicolor + "/symbolic/apps/org.quorix.Quorix-symbolic.svg");
  QIcon::setThemeSearchPaths({QString::fromStdString(icons.path())});
  const QIcon tray = TraySymbolIcon();
  EXPECT_EQ(tray.name(), kTrayIconName);
  EXPECT_FALSE(tray.pixmap(22, 22).isNull());
}

// A request while a modal dialog runs its own loop closes it; dialogs
// opened after the request close as soon as they show.
TEST(TerminationGate, RequestClosesTheOpenDialogAndThoseThatFollow) {
  test::EnsureApplication();
  TTerminationGate gate;
  std::vector<std::string> handled;
  int results[2] = {-1, -1};
  QTimer::singleShot(0, [&] { gate.Request("SIGTERM"); });
  results[0] = RunMessageDialogAt("No configuration found!", mtCustom, MsgButton(mbOK), nullptr, -1, -1);
  EXPECT_STREQ(gate.Requested(), "SIGTERM");
  // The message that would follow does not wait for anyone either.
  results[1] = RunMessageDialogAt("Bad configuration!", mtCustom, MsgButton(mbOK), nullptr, -1, -1);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  // From now on the program's handler is called.
  gate.SetHandler([&](const char* why) { handled.emplace_back(why); });
  gate.Request("the desktop session ends");
  EXPECT_EQ(handled, std::vector<std::string>{"the desktop session ends"});
  EXPECT_STREQ(gate.Requested(), "SIGTERM");
}

}  // namespace
}  // namespace quorix::ui
