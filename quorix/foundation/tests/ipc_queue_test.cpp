// Named message queues: messages from other threads reach the program's
// thread in order, the worker answers a waiting sender, a full queue turns
// messages away, peers of another user are refused, a freed queue delivers
// nothing more; the gate's bounded wait and the packed texts of the records.
#include "quorix/foundation/ipc_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace {

using namespace quorix::foundation;
using namespace std::chrono_literals;

template <class Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class IpcQueue : public ::testing::Test {
 protected:
  void SetUp() override { test::EnsureCoreApplication(); }
  void TearDown() override { SetPeerUidSourceForTest({}); }
  bool Send(const std::string& name, const std::string& text, uint8_t* answer = nullptr, uint32_t answerLen = 0) {
    return SendIpcQueueMessage(name, text.data(), uint32_t(text.size()), answer, answerLen, 500, m_dir);
  }
  test::TempDir m_tmp{"qx-queue"};
  const std::string m_dir = m_tmp.path();
};

TEST_F(IpcQueue, MessagesReachTheProgramThreadInOrderAndTheWorkerAnswers) {
  std::vector<std::string> got;
  bool offThread = false;
  TMyIpcQueue queue(
      "Links_1",
      [&](const TIpcQueueMessage& m) {
        offThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        got.emplace_back(m.begin(), m.end());
      },
      [](const uint8_t* m, uint32_t n, uint8_t* a, uint32_t) { a[0] = n == 1 && m[0] == 1 ? 1 : 0; }, m_dir);
  ASSERT_TRUE(queue.IsActive());
  // A second holder of the name stays inactive.
  EXPECT_FALSE(TMyIpcQueue("Links_1", {}, {}, m_dir).IsActive());

  // Senders on another thread; nothing is delivered while the program's
  // thread does not run its loop.
  std::thread sender([&] {
    for (const char* t : {"one", "two", "three"}) EXPECT_TRUE(Send("Links_1", t));
  });
  sender.join();
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(offThread);

  // The answer comes from the message alone, before the program's thread ran.
  std::atomic<uint8_t> answer{7};
  std::thread asker([&] {
    uint8_t a[1] = {9};
    EXPECT_TRUE(Send("Links_1", std::string(1, '\1'), a, 1));
    answer = a[0];
  });
  asker.join();
  EXPECT_EQ(answer.load(), 1);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 4; }));
}

TEST_F(IpcQueue, FullQueueDropsForeignPeersAreRefusedAndAFreedQueueDeliversNothing) {
  std::vector<std::string> got;
  auto queue = std::make_unique<TMyIpcQueue>(
      "Small", [&](const TIpcQueueMessage& m) { got.emplace_back(m.begin(), m.end()); }, TIpcQueueAnswer(), m_dir, 2);
  ASSERT_TRUE(queue->IsActive());
  std::thread sender([&] {
    for (const char* t : {"a", "b", "c", "d"}) Send("Small", t);
  });
  sender.join();
  // A sender waiting for no answer returns once its message is written: the
  // worker may still be taking the last ones in. The program's thread stays
  // away meanwhile, so the queue stays full.
  for (int i = 0; i < 500 && queue->Dropped() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(queue->Dropped(), 2u);
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  // Another user's process: neither side talks to it.
  SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  std::thread foreign([&] { EXPECT_FALSE(Send("Small", "evil")); });
  foreign.join();
  SetPeerUidSourceForTest({});

  // Sent, then the queue is freed before the program's thread ran.
  std::thread late([&] { EXPECT_TRUE(Send("Small", "late")); });
  late.join();
  queue.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(got.size(), 2u);
  // A handler that frees its own queue ends the delivery.
  std::unique_ptr<TMyIpcQueue> self;
  int calls = 0;
  self = std::make_unique<TMyIpcQueue>(
      "Self",
      [&](const TIpcQueueMessage&) {
        ++calls;
        self.reset();
      },
      TIpcQueueAnswer(), m_dir);
  std::thread two([&] {
    Send("Self", "x");
    Send("Self", "y");
  });
  two.join();
  ASSERT_TRUE(PumpUntil([&] { return calls == 1; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

TEST_F(IpcQueue, GateWaitIsBoundedAndAGivenUpCallNeverRuns) {
  TProgramThreadGate gate;
  std::atomic<int> ran{0};
  // The program's thread is busy (not pumping): the caller gives up.
  bool result = true;
  std::thread caller([&] { result = gate.Run([&] { ++ran; }, 50); });
  caller.join();
  EXPECT_FALSE(result);
  QCoreApplication::processEvents();
  EXPECT_EQ(ran.load(), 0);
  // Served while it waits.
  std::atomic<bool> done{false};
  std::thread served([&] {
    result = gate.Run([&] { ++ran; }, 5000);
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  served.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(ran.load(), 1);
  // On the program's thread itself: at once. Closed: never.
  EXPECT_TRUE(gate.Run([&] { ++ran; }, 0));
  gate.Close();
  std::thread closed([&] { result = gate.Run([&] { ++ran; }, 5000); });
  closed.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ran.load(), 2);
}

TEST(PackedText, LengthBytesAreClampedAndUtf8IsCutWhole) {
  struct Case {
    std::string text;
    size_t width;
    std::string stored;
  } cases[] = {{"0301234", 256, "0301234"},
               {std::string(300, 'x'), 256, std::string(255, 'x')},
               {std::string(200, 'y'), 129, std::string(128, 'y')},
               {"ab\xC3\xA4", 4, "ab"},  // "ä" would not fit whole
               {"", 8, ""}};
  for (const Case& c : cases) {
    std::vector<uint8_t> field(c.width, 0xEE);
    PutPackedText(field.data(), field.size(), c.text);
    EXPECT_EQ(GetPackedText(field.data(), field.size()), c.stored) << c.text.size();
    EXPECT_EQ(field[0], c.stored.size());
    for (size_t i = 1 + c.stored.size(); i < field.size(); ++i) ASSERT_EQ(field[i], 0) << i;
  }
  // A hostile length byte reads no further than its field.
  std::vector<uint8_t> field(129, 'z');
  field[0] = 255;
  EXPECT_EQ(GetPackedText(field.data(), field.size()), std::string(128, 'z'));
}

}  // namespace
