// Calls, contacts and voice messages in the running program on the real
// libraries and the virtual sound card: account alice at kamailio calls
// baresip (answered), SIPp calls alice and gives up (missed), and a call is
// stored as the answering machine leaves it, with its message. The phone
// window's tabs and the history and contacts window show all three with
// their types, times, colours and filters; the missed call is bold until
// the window closes; a row calls baresip back; the message plays on the
// ring device and, deleted, is gone from both windows and both files; a
// contact added in the phone window dials baresip; after a restart all of
// it is still there. Every page and tab is kept as a screenshot.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <filesystem>
#include <iostream>
#include <optional>

#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "platform/wav_file.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/call_parties.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/contacts.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/call_history_window.h"
#include "quorix/ui/contact_editor.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/list_test_support.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"
#include "tests/interop/tone_check.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::test::EnvGuard;
using test::WaitFor;

constexpr int kPeerMs = 20000;
constexpr double kMessageTone = 600;

class HistoryInTheProgram : public test::ProgramFixture {
 protected:
  HistoryInTheProgram() : ProgramFixture("qx-history", engine::MakeFolderLoader()) {}

  void SetUp() override {
    ProgramFixture::SetUp();
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    std::string error;
    ASSERT_TRUE(m_kamailio.start(&error)) << error;
    ASSERT_TRUE(m_bob.startRegistered(m_kamailio, {}, &error)) << error;
    ASSERT_TRUE(qxtest::writeToneWav(Path("mic.wav"), 1000, 1, &error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- bob ---\n" << m_bob.logText() << "\n--- kamailio ---\n" << m_kamailio.logText();
      const std::string log = m_log.Text();
      std::cerr << "\n--- the program's log (its end) ---\n"
                << log.substr(log.size() - std::min<size_t>(log.size(), 8000));
    }
    m_program.reset();
    ProgramFixture::TearDown();
  }

  std::string Path(const std::string& name) const { return m_dir.path() + "/" + name; }
  std::string Settings() const {
    return "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nint Port = " +
           std::to_string(m_kamailio.port()) +
           "\nstring Username = \"alice\"\nstring Password = \"secret\"\nstring Realm = \"example.test\"\n"
           "[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " + std::to_string(m_sipPort) +
           "\n[\\System]\nbool CallHistoryEnabled = true\n"
           // Messages play on the ring device.
           "[\\Media\\Audio]\nstring RingDevice = \"virtual-ring\"\n";
  }
  // The program on its settings (first run) or on what it saved (a restart),
  // its account registered.
  void Start(bool restart) {
    m_program = restart ? Running(Context(SaveFile())) : Running(Settings());
    ASSERT_TRUE(m_program);
    ASSERT_TRUE(WaitFor(
        [&] {
          en::TAccountManager* a = Wiring().Accounts();
          return a && a->GetAccount(0) && a->GetAccount(0)->GetState() == en::masRegistered;
        },
        kPeerMs))
        << "alice did not register";
  }
  void Exit() {
    QSignalSpy closed(&Wiring().Form(), &TfrmKestroMain::FormClosed);
    m_program->findChild<QAction*>("Action_AppExit")->trigger();
    ASSERT_TRUE(WaitFor([&] { return closed.count() == 1; }, kPeerMs)) << "the program did not end";
    m_program.reset();
  }
  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  TfrmGUI& Window() { return *Wiring().PhoneWindow(); }
  TPhoneLists& Lists() { return *Window().Lists(); }
  QTabWidget* Tabs() { return Window().findChild<QTabWidget*>("PageControlMain"); }
  bool Idle() {
    return WaitFor([&] { return Wiring().Lines() && Wiring().Lines()->GetCallCount() == 0; }, kPeerMs);
  }
  bool BobEvents(const char* type, size_t n) {
    return WaitFor([&] { return m_bob.eventCount(type) >= n; }, kPeerMs);
  }
  QTreeWidgetItem* CallNode(const QString& remoteStart) {
    QTreeWidget* tree = Lists().TreeCallHistory;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (tree->topLevelItem(i)->text(2).startsWith(remoteStart)) return tree->topLevelItem(i);
    return nullptr;
  }
  int Row(const QString& remoteStart) {
    en::TDataTable& t = Engine().Datasets().CallHistory();
    for (int r = 0; r < t.RecordCount(); ++r)
      if (t.Text(r, "RemoteParty").startsWith(remoteStart)) return r;
    return -1;
  }
  // SIPp calls alice through kamailio with this From: the ringing display
  // says "From: <shown>" (a picture of it when shot is named), the call is
  // refused from the window, SIPp takes the 486, the call is stored and
  // the display no longer rings.
  ::testing::AssertionResult RingsAsAndIsRefused(const std::string& from, const std::string& shown,
                                                 const std::string& shot = {}) {
    const int before = Engine().CallHistory().Count();
    const auto* display = Window().findChild<QLabel*>("lblDisplayMain");
    if (display == nullptr) return ::testing::AssertionFailure() << "no display";
    qxtest::Sipp sipp;
    std::string error;
    if (!sipp.start("caller_refused", {"-s", "alice", "-set", "from", from, "-m", "1"}, &error,
                    "127.0.0.1:" + std::to_string(m_kamailio.port())))
      return ::testing::AssertionFailure() << error;
    const auto ringing = [&] {
      const en::TMyCall* call = Wiring().Lines()->FindCallByLine(1);
      return call != nullptr && call->GetState() == en::mlcsOffering &&
             display->text().contains(QString::fromStdString("From: " + shown));
    };
    if (!WaitFor(ringing, kPeerMs)) {
      sipp.dump();
      return ::testing::AssertionFailure()
             << "the ringing display does not name the caller: " << display->text().left(300).toStdString();
    }
    if (!shot.empty()) test::SaveScreenshot(&Window(), shot);
    QTest::mouseClick(Window().findChild<QPushButton*>("btnHookON"), Qt::LeftButton);
    if (!WaitFor([&] { return !sipp.running(); }, kPeerMs)) return ::testing::AssertionFailure() << "not refused";
    if (sipp.status() != 0) {
      sipp.dump();
      return ::testing::AssertionFailure() << "SIPp ended with " << sipp.status();
    }
    if (!Idle()) return ::testing::AssertionFailure() << "a line is still taken";
    if (!WaitFor([&] { return Engine().CallHistory().Count() == before + 1; }, kPeerMs))
      return ::testing::AssertionFailure() << "the call was not stored";
    // The display leaves the incoming-call block on its next refresh.
    if (!WaitFor([&] { return !display->text().contains("From:"); }, kPeerMs))
      return ::testing::AssertionFailure() << "the display still rings";
    return ::testing::AssertionSuccess();
  }
  std::vector<QString> ShownCalls() {
    std::vector<QString> out;
    QTreeWidget* tree = Lists().TreeCallHistory;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (!tree->topLevelItem(i)->isHidden()) out.push_back(tree->topLevelItem(i)->text(2));
    return out;
  }

  EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  EnvGuard m_mic{qx::kVirtualMicEnv, m_dir.path() + "/mic.wav"};
  EnvGuard m_speaker{qx::kVirtualSpeakerEnv, m_dir.path() + "/speaker.wav"};
  EnvGuard m_ring{qx::kVirtualRingEnv, m_dir.path() + "/ring.wav"};
  qxtest::KamailioRegistrar m_kamailio;
  qxtest::BaresipPeer m_bob;
  const uint16_t m_sipPort = qxtest::freeUdpPort();
  // Declared before the program, which goes first.
  test::ProgramLogCapture m_log;
  test::RunningProgram m_program{nullptr};
};

TEST_F(HistoryInTheProgram, CallsMessagesAndContactsInBothWindowsSurviveARestart) {
  Start(false);
  ASSERT_FALSE(HasFatalFailure());
  std::string error;

  // An answered outgoing call: alice calls bob and talks for two seconds.
  QTest::keyClicks(&Window(), "bob");
  QTest::keyClick(&Window(), Qt::Key_Return);
  ASSERT_TRUE(BobEvents("CALL_ESTABLISHED", 1)) << "bob did not answer";
  WaitFor([] { return false; }, 2000);
  QTest::mouseClick(Window().findChild<QPushButton*>("btnHookON"), Qt::LeftButton);
  ASSERT_TRUE(BobEvents("CALL_CLOSED", 1));
  ASSERT_TRUE(Idle());

  // A missed incoming call: SIPp rings alice and gives up.
  qxtest::Sipp sipp;
  ASSERT_TRUE(
      sipp.start("caller_cancel", {"-s", "alice", "-m", "1"}, &error, "127.0.0.1:" + std::to_string(m_kamailio.port())))
      << error;
  ASSERT_TRUE(WaitFor([&] { return !sipp.running(); }, kPeerMs));
  if (sipp.status() != 0) sipp.dump();
  EXPECT_EQ(sipp.status(), 0);
  ASSERT_TRUE(WaitFor([&] { return Engine().CallHistory().Count() == 2; }, kPeerMs))
      << "the missed call was not stored";
  ASSERT_TRUE(Idle());
  // The display leaves the incoming-call block on its next refresh.
  const auto* display = Window().findChild<QLabel*>("lblDisplayMain");
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(WaitFor([&] { return !display->text().contains("0301999"); }, kPeerMs)) << display->text().toStdString();

  // A call the answering machine took, stored as a call's end stores it:
  // its message as "<id>.kvm" and "<item>.cvm", the record, event 259.
  const std::string messageId = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
  {
    en::TEndedCall call;
    call.created = fd::NowDateTime();
    call.connected = call.created + 4 / 86400.0;
    call.disconnected = call.created + 20 / 86400.0;
    call.localParty = "alice";
    call.remoteParty = "Dave (0307777)";
    call.answeringMachineTook = true;
    call.amMessageId = messageId;
    const auto save = [](const std::string& file) {
      test::WriteVoiceMessage(file, test::WavImage(3 * 8000, kMessageTone, 8000));
    };
    const en::TStoredCall stored =
        en::StoreCallInHistory(Engine().CallHistory(), Engine().RecordingFolder(), call, save);
    Engine().Datasets().AppendCall(stored);
  }
  const std::string kvm = Engine().RecordingFolder() + messageId + ".kvm";
  const std::string cvm = Engine().CallHistory().GetItemAt(2)->MediaFile(".cvm");
  ASSERT_TRUE(std::filesystem::exists(kvm));
  ASSERT_TRUE(std::filesystem::exists(cvm));

  // The phone window: three calls with their pictures; the missed filter.
  Window().ShowPhone();
  Tabs()->setCurrentWidget(Lists().TabSheetCalls);
  ASSERT_EQ(Lists().TreeCallHistory->topLevelItemCount(), 3);
  ASSERT_NE(CallNode("bob"), nullptr);
  ASSERT_NE(CallNode("Carol"), nullptr) << "remote parties: " << ShownCalls().size();
  ASSERT_NE(CallNode("Dave"), nullptr);
  EXPECT_EQ(CallNode("bob")->data(0, TPhoneLists::kSecondPictureRole).toInt(), 1);
  EXPECT_EQ(CallNode("Carol")->data(0, TPhoneLists::kSecondPictureRole).toInt(), 2);
  EXPECT_EQ(CallNode("Dave")->data(0, TPhoneLists::kFirstPictureRole).toInt(), 6);
  EXPECT_TRUE(QRegularExpression("^0:0[2-9]$").match(CallNode("bob")->text(3)).hasMatch())
      << CallNode("bob")->text(3).toStdString();
  EXPECT_EQ(CallNode("Carol")->text(3), "0:00");
  test::SaveScreenshot(&Window(), "history_e2e_phone_calls");
  Window().MenuCommand(16);
  EXPECT_EQ(ShownCalls().size(), 1u);  // the machine's call was answered by it
  EXPECT_TRUE(ShownCalls().front().startsWith("Carol"));
  test::SaveScreenshot(&Window(), "history_e2e_phone_missed");
  Window().MenuCommand(13);

  // The history window from the tray: types, times, colours, the bold.
  Wiring().Form().findChild<QAction*>("Action_ShowCallHistory")->trigger();
  TfrmCallHistoryContacts* h = Wiring().HistoryWindow();
  ASSERT_TRUE(h->isVisible());
  en::TDataTable& calls = Engine().Datasets().CallHistory();
  ASSERT_EQ(calls.RecordCount(), 3);
  const int bobRow = Row("bob"), carolRow = Row("Carol"), daveRow = Row("Dave");
  ASSERT_TRUE(bobRow >= 0 && carolRow >= 0 && daveRow >= 0);
  EXPECT_EQ(calls.Text(bobRow, "CallType"), "OUTGOING");
  EXPECT_EQ(calls.Value(bobRow, "CallTypeInt").toInt(), 1);
  EXPECT_EQ(calls.Value(carolRow, "CallTypeInt").toInt(), 0);
  EXPECT_EQ(calls.Value(daveRow, "CallTypeInt").toInt(), -1);
  EXPECT_GE(calls.Value(bobRow, "Duration").toDouble() * 86400, 1.5);
  QAbstractItemModel* grid = h->GridCallHistory->model();
  const auto viewRow = [&](int tableRow) {
    for (int r = 0; r < grid->rowCount(); ++r)
      if (grid->index(r, calls.FieldIndex("RemoteParty")).data().toString() == calls.Text(tableRow, "RemoteParty"))
        return r;
    return -1;
  };
  const auto cell = [&](int tableRow, const char* field, int role) {
    return grid->index(viewRow(tableRow), calls.FieldIndex(field)).data(role);
  };
  EXPECT_EQ(viewRow(daveRow), 0);  // the newest first
  EXPECT_EQ(cell(bobRow, "CreatedTime", Qt::DisplayRole).toString(),
            DateTimeDisplayText(calls.Value(bobRow, "CreatedTime").toDouble()));
  EXPECT_EQ(cell(bobRow, "Duration", Qt::DisplayRole).toString().left(3), "0:0");
  EXPECT_EQ(cell(bobRow, "RemoteParty", Qt::BackgroundRole).value<QColor>(),
            TfrmCallHistoryContacts::RowColour(1, true));
  EXPECT_EQ(cell(carolRow, "RemoteParty", Qt::BackgroundRole).value<QColor>(),
            TfrmCallHistoryContacts::RowColour(0, false));
  EXPECT_TRUE(cell(carolRow, "RemoteParty", Qt::FontRole).value<QFont>().bold());
  EXPECT_TRUE(cell(daveRow, "RemoteParty", Qt::FontRole).value<QFont>().bold());
  EXPECT_FALSE(cell(bobRow, "RemoteParty", Qt::FontRole).value<QFont>().bold());
  test::SaveScreenshot(h, "history_e2e_calls");
  h->TabControlFilter->setCurrentIndex(TfrmCallHistoryContacts::hfMissed);
  EXPECT_EQ(grid->rowCount(), 2);
  test::SaveScreenshot(h, "history_e2e_calls_missed");
  h->TabControlFilter->setCurrentIndex(TfrmCallHistoryContacts::hfOutgoing);
  EXPECT_EQ(grid->rowCount(), 1);
  h->TabControlFilter->setCurrentIndex(TfrmCallHistoryContacts::hfAll);
  for (auto page : {TfrmCallHistoryContacts::pgContacts, TfrmCallHistoryContacts::pgMWI,
                    TfrmCallHistoryContacts::pgBanned, TfrmCallHistoryContacts::pgRecordings}) {
    h->PageControl->setCurrentIndex(page);
    test::SaveScreenshot(h, "history_e2e_page_" + std::to_string(int(page)));
  }
  // The mailbox of the registered account is listed.
  ASSERT_EQ(h->ListViewMWI->topLevelItemCount(), 1);

  // Calling back from bob's row rings bob.
  h->PageControl->setCurrentWidget(h->TabSheetCallHistory);
  h->FocusCall(bobRow);
  h->navCallBack->trigger();
  ASSERT_TRUE(BobEvents("CALL_ESTABLISHED", 2)) << "the call back did not reach bob";
  Engine().CallCommands().HangUpActiveLine();
  ASSERT_TRUE(BobEvents("CALL_CLOSED", 2));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(calls.RecordCount(), 4);

  // Closing the window ends the bold.
  h->close();
  EXPECT_FALSE(cell(carolRow, "RemoteParty", Qt::FontRole).value<QFont>().bold());

  // The voice message plays on the ring device.
  h->ShowCallHistoryContacts(false);
  h->PageControl->setCurrentWidget(h->TabSheetRecordings);
  QTreeWidgetItem* entry = nullptr;
  for (int i = 0; i < h->ListViewRecordings->topLevelItemCount(); ++i)
    if (h->ListViewRecordings->topLevelItem(i)->data(0, TfrmCallHistoryContacts::kFileRole).toString().toStdString() ==
        messageId + ".kvm")
      entry = h->ListViewRecordings->topLevelItem(i);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->text(2), "0:03");
  std::vector<int16_t> ring;
  qx::readWavFile(Path("ring.wav"), &ring, &error);
  const size_t before = ring.size();
  h->ListViewRecordings->setCurrentItem(entry);
  QTest::mouseClick(h->btnPlay, Qt::LeftButton);
  ASSERT_TRUE(h->Player().IsPlaying());
  test::SaveScreenshot(h, "history_e2e_playing");
  ASSERT_TRUE(WaitFor([&] { return !h->Player().IsPlaying(); }, kPeerMs));
  ASSERT_TRUE(qx::readWavFile(Path("ring.wav"), &ring, &error)) << error;
  qxtest::expectTone(ring, before, ring.size(), kMessageTone, 1000, 2500, "the ring device");

  // Deleted in the phone window: gone from both windows and both files.
  Tabs()->setCurrentWidget(Lists().TabSheetCalls);
  Lists().TreeCallHistory->setCurrentItem(CallNode("Dave"));
  QTest::mouseClick(Lists().btnVmPlayerDelete, Qt::LeftButton);
  EXPECT_FALSE(std::filesystem::exists(kvm));
  EXPECT_FALSE(std::filesystem::exists(cvm));
  EXPECT_EQ(CallNode("Dave")->data(0, TPhoneLists::kFirstPictureRole).toInt(), -1);
  EXPECT_TRUE(calls.Text(Row("Dave"), "AmRecordID").isEmpty());
  EXPECT_EQ(calls.Value(Row("Dave"), "CallTypeInt").toInt(), 0);
  EXPECT_EQ(h->ListViewRecordings->topLevelItemCount(), 0);
  h->close();

  // A contact added in the phone window dials bob from its number line.
  Tabs()->setCurrentWidget(Lists().TabSheetContacts);
  Lists().AddContact();
  ASSERT_EQ(Lists().Editors().size(), 1u);
  TfrmContactEditor* editor = Lists().Editors()[0];
  test::SaveScreenshot(editor, "history_e2e_contact_editor");
  editor->SetFirstName("Bob");
  editor->SetLastName("Baresip");
  editor->SetPhonePrivate("bob");
  QTest::mouseClick(editor->btnOK, Qt::LeftButton);
  ASSERT_EQ(Engine().PhoneContacts().Count(), 1);
  QTreeWidgetItem* node = Lists().FindContactNode(Engine().PhoneContacts().GetItem(fd::ContactKeyByIndex(0))->ID);
  ASSERT_NE(node, nullptr);
  test::SaveScreenshot(&Window(), "history_e2e_phone_contacts");
  QTreeWidget* tree = Lists().TreeContatcs;
  const QRect line = tree->visualItemRect(node->child(1));
  ASSERT_TRUE(line.isValid());
  // A user's double click: a click, then the second press (Qt Test sends
  // the latter alone).
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, line.center());
  QTest::mouseDClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, line.center());
  ASSERT_TRUE(BobEvents("CALL_ESTABLISHED", 3)) << "the contact's number did not reach bob";
  Engine().CallCommands().HangUpActiveLine();
  ASSERT_TRUE(BobEvents("CALL_CLOSED", 3));
  ASSERT_TRUE(Idle());
  Tabs()->setCurrentWidget(Lists().TabSheetRecordings);
  test::SaveScreenshot(&Window(), "history_e2e_phone_recordings");

  // After a restart all of it is still there.
  Exit();
  ASSERT_FALSE(HasFatalFailure());
  Start(true);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Lists().TreeCallHistory->topLevelItemCount(), 5);
  EXPECT_EQ(Engine().Datasets().CallHistory().RecordCount(), 5);
  ASSERT_EQ(Engine().PhoneContacts().Count(), 1);
  EXPECT_EQ(Engine().PhoneContacts().GetItem(fd::ContactKeyByIndex(0))->PhonePrivate, "bob");
  EXPECT_NE(Row("Carol"), -1);
  EXPECT_TRUE(Engine().Datasets().CallHistory().Text(Row("Dave"), "AmRecordID").isEmpty());
  EXPECT_FALSE(std::filesystem::exists(kvm));
  Wiring().Form().findChild<QAction*>("Action_ShowCallHistory")->trigger();
  test::SaveScreenshot(Wiring().HistoryWindow(), "history_e2e_after_restart");
}

// A caller is shown whatever form its From takes: a bare address (whose
// ";tag" belongs to the header), an address in angle brackets, or one with
// a quoted display name. SIPp calls alice through kamailio; the ringing
// display names the caller, the call is refused from the phone window, and
// the Calls tab lists it with its caller.
TEST_F(HistoryInTheProgram, EveryFormOfTheCallersFromShowsTheCaller) {
  Start(false);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* from;  // the tag is added by the scenario
    const char* remoteParty;
    const char* shot;
  };
  const Case cases[] = {
      {"sip:alice@foreign.test", "alice", "caller_bare_address"},
      {"<sip:alice@foreign.test>", "alice", "caller_angle_address"},
      {"\"Alice Example\" <sip:alice@foreign.test>", "Alice Example (alice)", "caller_quoted_name"},
  };
  Window().ShowPhone();
  Tabs()->setCurrentWidget(Lists().TabSheetCalls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const auto listed = [&] {
      const std::vector<QString> shown = ShownCalls();
      return std::count(shown.begin(), shown.end(), QString(c.remoteParty));
    };
    const auto listedBefore = listed();
    ASSERT_TRUE(RingsAsAndIsRefused(c.from, "alice", "history_e2e_" + std::string(c.shot)));
    // The Calls tab lists it with its caller.
    const bool shown = WaitFor([&] { return listed() == listedBefore + 1; }, kPeerMs);
    const std::vector<QString> rows = ShownCalls();
    EXPECT_TRUE(shown) << "the Calls tab does not list " << c.remoteParty << "; it lists "
                       << QStringList(rows.begin(), rows.end()).join(" | ").toStdString();
  }
  test::SaveScreenshot(&Window(), "history_e2e_callers_in_the_calls_tab");
}

// What a caller puts in its From cannot hide it. A NUL in the display name,
// sent straight to the phone, is refused with 400 before anything rings.
// Display names of 4 100 bytes and 10 KB, quoted or not, escaped control
// characters, a name holding its own "(number)" and a 10 KB user part
// (SIPp through kamailio) ring with the caller's address on the display,
// in the Calls tab and in the history's row. Control characters a peer
// sends (an ESC in a MESSAGE's header, which the log shows whole) reach
// the log only escaped.
TEST_F(HistoryInTheProgram, ACallerCannotHideBehindItsDisplayName) {
  using namespace std::string_literals;
  Start(false);
  ASSERT_FALSE(HasFatalFailure());
  Window().ShowPhone();
  Tabs()->setCurrentWidget(Lists().TabSheetCalls);

  sockaddr_in phone{};
  phone.sin_family = AF_INET;
  phone.sin_port = htons(m_sipPort);
  phone.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  qxtest::ScriptedPeer peer;
  const auto request = [&](const std::string& method, const std::string& from, const std::string& extra,
                           const std::string& body) {
    const std::string port = std::to_string(peer.port());
    return method + " sip:alice@127.0.0.1:" + std::to_string(m_sipPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           port + ";branch=z9hG4bK" + method + port + "\r\nMax-Forwards: 70\r\nFrom: " + from +
           "\r\nTo: <sip:alice@example.test>\r\nCall-ID: " + method + "-" + port + "@lab.test\r\nCSeq: 1 " + method +
           "\r\nContact: <sip:evil@127.0.0.1:" + port + ">\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const int stored = Engine().CallHistory().Count();
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  ASSERT_TRUE(peer.send(request("INVITE", "\"+1 555 0100\0\" <sip:evil@lab.test>;tag=t23"s,
                                "Content-Type: application/sdp\r\n", sdp),
                        phone));
  std::optional<qxtest::Datagram> answer = peer.receiveSip(kPeerMs);
  ASSERT_TRUE(answer.has_value()) << "no answer to the INVITE with a NUL";
  EXPECT_EQ(answer->text.rfind("SIP/2.0 400 Bad Request - Malformed From\r\n", 0), 0u) << answer->text;
  EXPECT_EQ(Wiring().Lines()->GetCallCount(), 0) << "it rang";
  EXPECT_EQ(Engine().CallHistory().Count(), stored);

  // A message whose header carries an ESC sequence: the log shows the
  // header, escaped. It comes through kamailio: a message from anywhere
  // but the registrar is refused.
  sockaddr_in registrar = phone;
  registrar.sin_port = htons(m_kamailio.port());
  ASSERT_TRUE(peer.send(request("MESSAGE", "<sip:evil@lab.test>;tag=m1",
                                "Subject: \x1B]0;owned\x07\x1B[2J\r\nContent-Type: text/plain\r\n", "hi"),
                        registrar));
  answer = peer.receiveSip(kPeerMs);
  ASSERT_TRUE(answer.has_value()) << "no answer to the MESSAGE";
  EXPECT_EQ(answer->text.rfind("SIP/2.0 200 ", 0), 0u) << answer->text;
  EXPECT_TRUE(WaitFor([&] { return m_log.Said("Subject: \\x1B]0;owned\\x07\\x1B[2J"); }, kPeerMs))
      << "the message's header is not in the log, escaped";

  struct Case {
    const char* what;
    std::string from;  // the tag is added by the scenario
    std::string address;  // as the display shows it
  };
  const Case cases[] = {
      {"4 100-byte quoted name", "\"" + std::string(4100, 'N') + "\" <sip:evil@lab.test>", "evil"},
      {"10 KB quoted name", "\"" + std::string(10240, 'Q') + "\" <sip:evil@lab.test>", "evil"},
      {"10 KB unquoted name", std::string(10240, 'U') + " <sip:evil@lab.test>", "evil"},
      {"escaped control characters in the name",
       "\"Evil\\\x1B[2J\\\x07 \xE2\x80\xAE"
       "CEO\" <sip:evil@lab.test>",
       "evil"},
      {"parentheses in the name", "\"Bank (+1 555 0100) Support\" <sip:evil@lab.test>", "evil"},
      {"10 KB user part", "<sip:" + std::string(10240, '5') + "@lab.test>", std::string(100, '5')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = Engine().CallHistory().Count();
    ASSERT_TRUE(RingsAsAndIsRefused(c.from, c.address));
    const en::TDataTable& rows = Engine().Datasets().CallHistory();
    const std::string party = rows.Text(rows.RecordCount() - 1, "RemoteParty").toStdString();
    const std::string listed = Engine().CallHistory().GetItemAt(before)->RemoteParty.toStdString();
    EXPECT_EQ(listed, party);
    EXPECT_LE(party.size(), en::kMaxPartyText);
    if (c.address == "evil") {
      EXPECT_EQ(party.substr(party.size() - std::min<size_t>(party.size(), 7)), " (evil)") << party;
    } else {
      EXPECT_EQ(party.rfind(c.address, 0), 0u) << party;
    }
    for (char ch : party) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << party;
    EXPECT_EQ(party.find("\xE2\x80\xAE"), std::string::npos) << "a direction override is kept";
    EXPECT_TRUE(WaitFor([&] {
      const std::vector<QString> shown = ShownCalls();
      return std::count(shown.begin(), shown.end(), QString::fromStdString(party)) == 1;
    }, kPeerMs))
        << "the Calls tab does not list " << party.substr(0, 80);
  }
  test::SaveScreenshot(&Window(), "history_e2e_callers_that_would_hide");
  // Nothing below a blank but a tab reached the log.
  const std::string log = m_log.Text();
  for (size_t i = 0; i < log.size(); ++i) {
    const auto ch = static_cast<unsigned char>(log[i]);
    ASSERT_TRUE(ch >= 0x20 || ch == '\t' || ch == '\n')
        << "byte " << int(ch) << " in: " << log.substr(log.rfind('\n', i) + 1, 200);
  }
}

}  // namespace
}  // namespace quorix::ui
