// The Dialogic link: the browser configuration's hosts (raw lines, checks,
// skipped lines), the call reports, the orders (letter case, pieces, only
// from listed hosts), the reload queue, and the datagram socket following
// the settings.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <future>

#include "quorix/engine/call_info.h"
#include "quorix/engine/dialogic_handler.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine::test {
namespace {

namespace fd = quorix::foundation;
using std::chrono::milliseconds;

// The same id twice, as bytes and as text. The bytes stand in the order the text prints them, with
// no swapping inside the first three groups: 0x12 0x34 0x56 0x78 reads 12345678.
const fd::TGuid kDialogicGuid = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const std::string kGuidText = "{12345678-9ABC-DEF0-0123-456789ABCDEF}";

TEST(DialogicRecords, HostsReportsAndOrders) {
  std::vector<std::string> skipped;
  // One text mixes good and bad host lines, with CRLF line ends. The host names of 256 and 255
  // letters sit on either side of the length limit: the first is skipped, the second kept.
  const TDialogicSettings s = ParseDialogicSettings(
      "[UDP]\r\nEnabled=1\r\nLocalPort=70000\r\n[UDP_HOSTS]\r\n127.0.0.1:5000\r\n; a comment\r\n"
      "pbx.example.test:7000\r\n10.0.0.5:70000\r\nhost:abc\r\nnoport\r\nsrv1:9\r\n" +
          std::string(256, 'h') + ":1\r\n" + std::string(255, 'h') + ":2\r\n",
      &skipped);
  EXPECT_TRUE(s.enabled);
  // LocalPort keeps only its low 16 bits, so 70000 becomes 70000 - 65536 = 4464. The same number
  // as a host's port gets that line skipped instead.
  EXPECT_EQ(s.localPort, 70000 & 0xFFFF);
  EXPECT_EQ(s.hosts, (std::vector<TDialogicHost>{
                         {"127.0.0.1", 5000}, {"pbx.example.test", 7000}, {"srv1", 9}, {std::string(255, 'h'), 2}}));
  // Skipped lines come back as written and in file order. The comment line is in neither list.
  EXPECT_EQ(skipped, (std::vector<std::string>{"10.0.0.5:70000", "host:abc", "noport", std::string(256, 'h') + ":1"}));
  EXPECT_FALSE(ParseDialogicSettings("").enabled);

  struct Report {
    uint8_t state;
    bool incoming;
    // Empty where the state or the direction gives no report.
    std::string expected;
  } reports[] = {
      {mlcsOffering, true, "vf," + kGuidText + ",2,mlcsOffering,Smith; John <sip:99@pbx>,alice"},
      {mlcsAccepted, true, "vf," + kGuidText + ",2,mlcsAccepted,Smith; John <sip:99@pbx>,alice"},
      {mlcsConnected, true, "vf," + kGuidText + ",2,mlcsConnected,Smith; John <sip:99@pbx>,alice"},
      {mlcsIdle, true, "vf," + kGuidText + ",2,mlcsIdle,Smith; John <sip:99@pbx>,alice"},
      {mlcsOnHold, true, ""},
      {mlcsDisconnected, true, ""},
      {mlcsOffering, false, ""},
  };
  // The caller goes in as "Smith, John" and comes out as "Smith; John": commas separate the
  // report's fields, so one inside a name would shift those after it.
  for (const Report& r : reports)
    EXPECT_EQ(DialogicReport({kDialogicGuid, 2, r.state, r.incoming, "Smith, John <sip:99@pbx>", "alice"}), r.expected)
        << int(r.state);

  // An empty piece between commas is dropped, so "wq,," still parses, while a fourth real piece, a
  // missing one, a bad id or an unknown verb refuses the order.
  struct Order {
    std::string text;
    bool ok, answer;
  } orders[] = {
      {"WQ," + kGuidText + ",ANSWER", true, true},
      {"wq," + kGuidText + ",hangup", true, false},
      {"wq,," + kGuidText + ",Answer", true, true},
      {"wq," + kGuidText + ",answer,more", false, false},
      {"wq," + kGuidText, false, false},
      {"wq,{not-a-guid},answer", false, false},
      {"wq," + kGuidText + ",dial", false, false},
  };
  for (const Order& o : orders) {
    // A fresh order for each text, so an id left from an earlier row cannot satisfy the check.
    TDialogicOrder order;
    EXPECT_EQ(ParseDialogicOrder(o.text, order), o.ok) << o.text;
    if (o.ok) {
      EXPECT_EQ(order.guid, kDialogicGuid) << o.text;
      EXPECT_EQ(order.answer, o.answer) << o.text;
    }
  }
}

struct Datagrams {
  // Each port the link asked for, in order; 0 means the socket is closed.
  std::vector<uint16_t> ports;
  std::vector<std::string> sent;
  std::vector<std::string> done;
  int reloads = 0;
};

class DialogicLink : public ::testing::Test {
 protected:
  void SetUp() override { fd::test::CreateApplicationOnce<QCoreApplication>("links_tests"); }
  // Replaces the whole file. The stream is a temporary, so the text is flushed and closed by the
  // end of the statement, before a link reads it.
  void Config(const std::string& text) { std::ofstream(m_dir + "/browser.ini") << text; }
  // The link applies the settings while it is constructed, so Config has to come first. Its
  // callbacks write into m_d, also when it is destroyed, so it must not outlive the fixture.
  std::unique_ptr<TDialogicHandler> Make() {
    TDialogicContext c;
    c.configFile = [this] { return m_dir + "/browser.ini"; };
    c.folder = m_dir;
    c.setApplicationPort = [this](uint16_t p) {
      m_d.ports.push_back(p);
      return true;
    };
    c.send = [this](const std::string& h, uint16_t p, const std::string& t) {
      m_d.sent.push_back(h + ":" + std::to_string(p) + " " + t);
      return true;
    };
    c.hangUp = [this](const fd::TGuid& g) {
      m_d.done.push_back("hangup " + fd::GuidToString(g));
      return true;
    };
    c.answer = [this](const fd::TGuid& g) {
      m_d.done.push_back("answer " + fd::GuidToString(g));
      return true;
    };
    c.reloadBrowserConfig = [this] { ++m_d.reloads; };
    return std::make_unique<TDialogicHandler>(std::move(c));
  }
  // Declared before m_dir, which is initialised from its path.
  fd::test::TempDir m_tmp{"qx-dialogic"};
  const std::string m_dir = m_tmp.path();
  Datagrams m_d;
};

TEST_F(DialogicLink, ReportsGoToEveryHostAndOrdersComeOnlyFromThem) {
  Config("[UDP]\nEnabled=1\nLocalPort=5098\n[UDP_HOSTS]\n127.0.0.1:6001\n127.0.0.3:6002\n");
  auto link = Make();
  EXPECT_EQ(m_d.ports, std::vector<uint16_t>{5098});
  link->OnCallState({kDialogicGuid, 1, mlcsOffering, true, "bob", "alice"});
  // An outgoing call adds nothing: both datagrams expected below come from the offering call, one
  // for each host.
  link->OnCallState({kDialogicGuid, 1, mlcsDialing, false, "alice", "bob"});
  EXPECT_EQ(m_d.sent, (std::vector<std::string>{"127.0.0.1:6001 vf," + kGuidText + ",1,mlcsOffering,bob,alice",
                                                "127.0.0.3:6002 vf," + kGuidText + ",1,mlcsOffering,bob,alice"}));

  link->ProcessApplicationMessage("WQ," + kGuidText + ",ANSWER", "127.0.0.1");
  link->ProcessApplicationMessage("wq," + kGuidText + ",hangup", "127.0.0.3");
  // Unlisted or unknown senders are refused.
  link->ProcessApplicationMessage("wq," + kGuidText + ",hangup", "127.0.0.2");
  link->ProcessApplicationMessage("wq," + kGuidText + ",hangup", "");
  EXPECT_EQ(m_d.done, (std::vector<std::string>{"answer " + kGuidText, "hangup " + kGuidText}));

  // A reload reads the file again; switched off the socket closes and no
  // report goes out; the link's end closes it too.
  Config("[UDP]\nEnabled=0\nLocalPort=5098\n[UDP_HOSTS]\n127.0.0.1:6001\n");
  link->ReloadSettings();
  // Drops the two earlier reports, so the checks below count only what is sent after the reload.
  m_d.sent.clear();
  link->OnCallState({kDialogicGuid, 1, mlcsOffering, true, "bob", "alice"});
  EXPECT_TRUE(m_d.sent.empty());
  // Switched on without a port: reports, but no orders can arrive.
  Config("[UDP]\nEnabled=1\n[UDP_HOSTS]\n127.0.0.1:6001\n");
  link->ReloadSettings();
  link->OnCallState({kDialogicGuid, 1, mlcsConnected, true, "bob", "alice"});
  EXPECT_EQ(m_d.sent.size(), 1u);
  link.reset();
  // In order: 5098 when the link is made, 0 when switched off, 0 when switched on without a port,
  // and 0 when the link is destroyed.
  EXPECT_EQ(m_d.ports, (std::vector<uint16_t>{5098, 0, 0, 0}));
}

TEST_F(DialogicLink, TheQueueAsksForTheReloadOnTheEngineThread) {
  // No configuration file is written here; the queue is there all the same.
  auto link = Make();
  ASSERT_TRUE(link->QueueInstalled());
  // Sends from a second thread while this one keeps pumping, and returns the answer byte, or -1 if
  // the sending failed. An answer that was never filled in shows as 0xEE. The thread uses message
  // by reference, which holds because get() waits for it before ask returns.
  const auto ask = [&](std::vector<uint8_t> message) {
    auto sent = std::async(std::launch::async, [&] {
      uint8_t answer = 0xEE;
      const bool ok =
          fd::SendIpcQueueMessage(kDialogicQueue, message.data(), uint32_t(message.size()), &answer, 1, 500, m_dir);
      return ok ? int(answer) : -1;
    });
    EXPECT_TRUE(PumpUntil([&] { return sent.wait_for(milliseconds(0)) == std::future_status::ready; }));
    return sent.get();
  };
  EXPECT_EQ(ask({dqReloadBrowserConfig}), 1);
  // The answer 1 does not show that the reload has run, so the count is awaited separately.
  ASSERT_TRUE(PumpUntil([&] { return m_d.reloads == 1; }));
  EXPECT_EQ(ask({2}), 0);
  EXPECT_EQ(ask({1, 1}), 0);
  // Gives a reload wrongly set off by the two refused messages time to show up in the count.
  PumpFor(milliseconds(100));
  EXPECT_EQ(m_d.reloads, 1);
}

}  // namespace
}  // namespace quorix::engine::test
