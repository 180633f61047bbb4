// The alerts as the desktop's notifications, against a small notification
// service on a private session bus: what is sent, the user's actions and
// dismissals, withdrawals before and after the service numbered a
// notification, signals from strangers; then in the program as it is wired
// (the fake SIP library): a ringing call's accept and ignore, the call's end
// withdrawing its notification, the provider's message opening its address.
#include "quorix/ui/desktop_notifications.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusMessage>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/services.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/tests/fake_notification_service.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
namespace fd = quorix::foundation;
using fd::test::WaitFor;
using TNote = TDesktopNotifications::TNote;

TEST(DesktopNotificationsDecisions, PlatformsAndBodies) {
  // Only the two Wayland names give true. The empty name, for a platform that is not known, counts
  // as one that needs no notifications.
  const std::pair<const char*, bool> platforms[] = {
      {"wayland", true}, {"wayland-egl", true}, {"xcb", false}, {"offscreen", false}, {"", false}};
  for (const auto& [name, want] : platforms) EXPECT_EQ(AlertsNeedNotifications(name), want) << name;
  // With true the markup characters are escaped, so a caller's name cannot format the text. With
  // false they stay as they are. Either way "\r\n" becomes a single "\n", also at the end of the
  // text.
  EXPECT_EQ(NotificationBody("From: <b>Ann</b> & co\r\nFor: alice", true),
            "From: &lt;b&gt;Ann&lt;/b&gt; &amp; co\nFor: alice");
  EXPECT_EQ(NotificationBody("From: <b>Ann</b>\r\n", false), "From: <b>Ann</b>\n");
}

class DesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    std::string why;
    // Without a private bus the tests are skipped, not failed. TearDown still runs after a skip,
    // with notes still null.
    if (!service.Start(&why)) GTEST_SKIP() << why;
    notes = std::make_unique<TDesktopNotifications>(service.AppBus(), "Quorix");
  }
  void TearDown() override {
    // The client goes first, because it talks over a connection to the service's bus.
    notes.reset();
    service.Stop();
  }
  // Show returns before the service has the notification, so a test waits here before it reads
  // Notes(). It waits for at least n, and then goes by index.
  bool NoteCount(size_t n) {
    return WaitFor([&] { return service.Notes().size() >= n; }, 10000);
  }

  test::TFakeNotificationService service;
  std::unique_ptr<TDesktopNotifications> notes;
};

TEST_F(DesktopNotificationsTest, ActionsReachTheirOwnerOnceAndDismissalsClose) {
  std::vector<std::string> got;
  // "default" is the action of a click on the notification itself, so it needs no label. The
  // actions travel as one flat list of key and label in turn, which makes these two pairs four
  // strings.
  TNote call{.summary = "Quorix",
             .body = "From: <Ann>",
             .actions = {{"default", ""}, {"accept", "Accept"}},
             .timeOutMs = 30000,
             .critical = true};
  // Show returns the client's own key, which IsOpen and Close take. The number the service gives
  // is another one, and the fake service's calls below go by that.
  const auto first = notes->Show(
      call, [&](const QString& a) { got.push_back("first " + a.toStdString()); },
      [&] { got.push_back("first closed"); });
  const auto second = notes->Show(
      {.summary = "Provider", .body = "Hello"}, [&](const QString& a) { got.push_back("second " + a.toStdString()); },
      [&] { got.push_back("second closed"); });
  ASSERT_TRUE(NoteCount(2));
  const auto sent = service.Notes();
  EXPECT_EQ(sent[0].app, "Quorix");
  EXPECT_EQ(sent[0].summary, "Quorix");
  EXPECT_EQ(sent[0].body, "From: &lt;Ann&gt;");
  EXPECT_EQ(sent[0].actions, (QStringList{"default", "", "accept", "Accept"}));
  EXPECT_EQ(sent[0].timeout, 30000);
  // The urgency levels of the desktop's notification protocol are 0 low, 1 normal and 2 critical.
  // The second notification leaves critical unset and goes out as normal.
  EXPECT_EQ(sent[0].hints.value("urgency").toInt(), 2);
  EXPECT_EQ(sent[1].hints.value("urgency").toInt(), 1);
  EXPECT_EQ(sent[1].timeout, 0) << "stays until closed";
  ASSERT_TRUE(WaitFor([&] { return notes->IsOpen(first) && notes->IsOpen(second); }));

  // An action not offered, and one from a stranger on the bus, count for nothing.
  service.Act(sent[0].id, "delete-everything");
  // The forged signal has the right path, interface and name and the real number of the second
  // notification. Only its sender is not the service, so the client has to look at who sent it.
  QDBusConnection stranger = service.AppBus();
  stranger.send(QDBusMessage::createSignal(test::TFakeNotificationService::kPath,
                                           test::TFakeNotificationService::kInterface, "ActionInvoked")
                << sent[1].id << QString("default"));
  // The offered one arrives once; the close after it is not a second answer.
  service.Invoke(sent[0].id, "accept");
  ASSERT_TRUE(WaitFor([&] { return !got.empty(); }));
  service.Dismiss(sent[1].id);
  ASSERT_TRUE(WaitFor([&] { return got.size() >= 2; }));
  // A wrong extra answer would come late, after the two expected ones. These rounds give it time
  // to arrive before the list is compared as a whole.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  // "first closed" is missing on purpose: a notification answers its owner once, with an action or
  // with the close, not with both.
  EXPECT_EQ(got, (std::vector<std::string>{"first accept", "second closed"}));
  EXPECT_EQ(notes->OpenCount(), 0u);
}

TEST_F(DesktopNotificationsTest, WithdrawnBeforeAndAfterTheServiceNumberedIt) {
  bool called = false;
  // Withdrawn at once: the service's number is not known yet.
  const auto early = notes->Show(
      {.summary = "a"}, [&](const QString&) { called = true; }, [&] { called = true; });
  // No events have been processed since Show, so a reply with the number cannot have been handled.
  // The client has to remember the withdrawal and send it once the number is there. The
  // notification itself still reaches the service, which is why two are counted below.
  notes->Close(early);
  const auto later = notes->Show(
      {.summary = "b"}, [&](const QString&) { called = true; }, [&] { called = true; });
  ASSERT_TRUE(NoteCount(2));
  ASSERT_TRUE(WaitFor([&] { return service.Withdrawn().size() == 1; }));
  // The early one is forgotten and only the later one counts as open.
  ASSERT_TRUE(WaitFor([&] { return notes->IsOpen(later) && notes->OpenCount() == 1; }));
  notes->Close(later);
  notes->Close(later);  // twice is once
  ASSERT_TRUE(WaitFor([&] { return service.Withdrawn().size() == 2; }));
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  const auto sent = service.Notes();
  // Exactly two entries in the order of the withdrawals: the second Close of the same key sent
  // nothing more to the service.
  EXPECT_EQ(service.Withdrawn(), (std::vector<uint>{sent[0].id, sent[1].id}));
  EXPECT_FALSE(called) << "our own withdrawal answers nobody";
  EXPECT_EQ(notes->OpenCount(), 0u);
}

TEST(DesktopNotificationsAlone, WithoutABusTheNotificationFailsAndIsNotKept) {
  test::EnsureApplication();
  QString failure;
  // A connection name that was never connected gives a connection that is not open, so sending on
  // it fails without any service.
  TDesktopNotifications lonely(QDBusConnection("qx-never-connected"), "Quorix");
  // Connected before Show, so a failure reported from within Show is caught as well.
  QObject::connect(&lonely, &TDesktopNotifications::Failed, [&](const QString& why) { failure = why; });
  bool answered = false;
  const auto key = lonely.Show(
      {.summary = "x"}, [&](const QString&) { answered = true; }, [&] { answered = true; });
  EXPECT_TRUE(WaitFor([&] { return !failure.isEmpty(); }));
  EXPECT_FALSE(lonely.IsOpen(key));
  // The key is no longer kept by now. Closing it must not call either of the owner's functions.
  lonely.Close(key);
  EXPECT_FALSE(answered);
}

// ---- In the program ----------------------------------------------------------------

class NotifiedProgram : public test::ProgramFixture {
 protected:
  NotifiedProgram() : ProgramFixture("qx-notified", std::make_unique<en::test::TFakeSipLibrary>()) {
    // The base class holds the library from here on. The cast gets the fake's own type back for
    // scripting, and it holds because the line above passed in that very type.
    m_fake = static_cast<en::test::TFakeSipLibrary*>(m_loader.get());
    m_fake->SetClock(m_clock);
    m_fake->ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
    m_fake->ScriptEndNotifies(true);
  }
  void SetUp() override {
    ProgramFixture::SetUp();
    std::string why;
    if (!m_service.Start(&why)) GTEST_SKIP() << why;
    TMainFormContext ctx =
        Context(WriteSettings("[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\n"
                              "string Username = \"alice\"\nstring Realm = \"example.test\"\n"));
    // The same clock the fake library got in the constructor, so one Tick moves the time for both.
    ctx.clock = &m_clock;
    m_program = Running(ctx);
    ASSERT_TRUE(m_program);
    Engine().StartEngine();
    // Nothing else drives the engine here, so the condition ticks on each try. Calls can only come
    // in once account 0 is registered.
    ASSERT_TRUE(WaitFor(
        [&] {
          Tick();
          return Wiring().Accounts() && Wiring().Accounts()->GetAccount(0)->GetState() == en::masRegistered;
        }));
    // As on a native Wayland desktop.
    Wiring().Tools()->UseNotifications(std::make_unique<TDesktopNotifications>(m_service.AppBus(), "Quorix"));
    // Addresses the program opens are recorded in m_browser and no real browser starts.
    fd::SetDesktopOpener(&m_browser);
  }
  void TearDown() override {
    // The opener is a global pointer to a member of this fixture, so it is taken back before the
    // fixture goes. The program is freed before the service, whose bus its notifications use.
    fd::SetDesktopOpener(nullptr);
    m_program.reset();
    m_service.Stop();
    ProgramFixture::TearDown();
  }
  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  // One turn by hand: pending events first, then the clock, then the engine's timer handler, which
  // so sees the new time.
  void Tick(int ms = 100) {
    QApplication::processEvents();
    m_clock.advance(ms);
    Engine().EngineRunTimerTimer();
  }
  // A call rings; its notification as the service got it.
  test::TFakeNotificationService::TNote Ring(const std::string& from, void** handle) {
    // Earlier notifications stay in the list, so a new one is known by the count going up, and it
    // is the last. If none comes, an empty note is returned, and the callers check its id against
    // 0.
    const size_t before = m_service.Notes().size();
    *handle = m_fake->AddIncomingCall(Wiring().Accounts()->GetAccount(0)->Handle(), from);
    EXPECT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_INCOMING_CALL, *handle));
    const bool sent = WaitFor(
        [&] {
          Tick();
          return m_service.Notes().size() > before;
        },
        10000);
    return sent ? m_service.Notes().back() : test::TFakeNotificationService::TNote{};
  }
  bool NoCalls() {
    return WaitFor(
        [&] {
          Tick();
          return Wiring().Lines()->GetCallCount() == 0;
        },
        5000);
  }

  class StubBrowser : public fd::TDesktopOpener {
   public:
    bool Open(const std::string& url) override {
      opened.push_back(url);
      return true;
    }
    std::vector<std::string> opened;
  };

  test::TFakeNotificationService m_service;
  fd::test::EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  qx::ManualClock m_clock;
  en::test::TFakeSipLibrary* m_fake = nullptr;
  StubBrowser m_browser;
  // Declared last and so destroyed first, while the clock, the browser and the service it was
  // given still exist.
  test::RunningProgram m_program{nullptr};
};

TEST_F(NotifiedProgram, ARingingCallIsAcceptedIgnoredOrWithdrawnThroughItsNotification) {
  // Hidden, so that the window being visible further down can only come from accepting the call.
  Wiring().PhoneWindow()->hide();
  void* call = nullptr;
  auto note = Ring("Ann (sip:+491234@example.test)", &call);
  ASSERT_NE(note.id, 0u) << "no notification for the call";
  EXPECT_TRUE(Wiring().Tools()->IncomingAlerts().empty()) << "no window besides";
  EXPECT_EQ(note.summary, "Quorix");
  // The number is taken from the address and its "+" is written as "00": +491234 becomes 00491234.
  // "For" names the account's user.
  EXPECT_EQ(note.body, "Incoming call\nFrom: 00491234\nFor: alice");
  EXPECT_EQ(note.actions, (QStringList{"default", "", "accept", LangText("Phone", "strAlertAccept"), "ignore",
                                       LangText("Phone", "strAlertIgnore")}));
  EXPECT_EQ(note.hints.value("urgency").toInt(), 2);
  m_service.Invoke(note.id, "accept");
  ASSERT_TRUE(WaitFor(
      [&] {
        Tick();
        return !m_fake->CallsOf("sipAcceptCall").empty();
      }));
  EXPECT_TRUE(Wiring().PhoneWindow()->isVisible());
  Engine().CallCommands().HangUpActiveLine();
  ASSERT_TRUE(NoCalls());

  Wiring().PhoneWindow()->hide();
  note = Ring("Bob (sip:200@example.test)", &call);
  ASSERT_NE(note.id, 0u);
  m_service.Invoke(note.id, "ignore");
  ASSERT_TRUE(WaitFor(
      [&] {
        Tick();
        return !m_fake->CallsOf("sipRejectCall").empty();
      }));
  ASSERT_TRUE(NoCalls());
  // The user's choice has already closed both notifications, so the program withdrew neither. The
  // list is still empty here, and the one number expected below must be Carl's.
  EXPECT_TRUE(m_service.Withdrawn().empty());

  // The caller gives up: the notification is withdrawn.
  note = Ring("Carl (sip:300@example.test)", &call);
  ASSERT_NE(note.id, 0u);
  ASSERT_TRUE(m_fake->Notify(SIP_NOTIFY_STATE_DISCONNECTED, call));
  ASSERT_TRUE(NoCalls());
  EXPECT_TRUE(WaitFor(
      [&] {
        Tick();
        return m_service.Withdrawn() == std::vector<uint>{note.id};
      }));
  EXPECT_EQ(Wiring().Tools()->Notifications()->OpenCount(), 0u);
}

TEST_F(NotifiedProgram, TheProvidersMessageOffersOnlyWebAddressesAsPlainText) {
  TCustomMessage m;
  m.title = "Your provider";
  m.body = "New <b>prices</b>\r\nfrom Monday";
  // Not a web address, so the body gets no "default" action. The second button's javascript
  // address is left out for the same reason.
  m.bodyUrl = "file:///etc/passwd";
  m.buttons = {{QImage(), "https://provider.example/prices", true}, {QImage(), "javascript:alert(1)", true}};
  m.look.timeOutMs = 5000;
  Wiring().Tools()->ShowCustomMessage(m);
  ASSERT_TRUE(WaitFor([&] { return m_service.Notes().size() == 1; }));
  const auto note = m_service.Notes()[0];
  EXPECT_EQ(note.summary, "Your provider");
  EXPECT_EQ(note.body, "New &lt;b&gt;prices&lt;/b&gt;\nfrom Monday");
  // One pair remains of three addresses. The key carries the button's index, 0, and the label is
  // the host of its address, as the button has no picture or text to show.
  EXPECT_EQ(note.actions, (QStringList{"button0", "provider.example"}));
  EXPECT_EQ(note.timeout, 5000);
  EXPECT_EQ(Wiring().Tools()->CustomAlert(), nullptr);
  ASSERT_TRUE(WaitFor([&] { return Wiring().Tools()->Notifications()->OpenCount() == 1; }));
  m_service.Invoke(note.id, "button0");
  ASSERT_TRUE(WaitFor([&] { return !m_browser.opened.empty(); }));
  // The whole address is opened, not the host shown as the label.
  EXPECT_EQ(m_browser.opened, std::vector<std::string>{"https://provider.example/prices"});
}

}  // namespace
}  // namespace quorix::ui
