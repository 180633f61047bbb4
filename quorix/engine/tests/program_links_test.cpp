// Links to other programs on the engine's side: the URL handler's queue
// (calls, hang-up and mute only when allowed, the instance's own queue,
// refused sizes and peers) and the programming interface's channels (the
// exact records both ways, hostile sizes, a listener that never answers).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/wav_file.h"
#include "quorix/engine/protocol_handler.h"
#include "quorix/engine/tarvo_sdk.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/local_socket.h"
#include "quorix/foundation/protocol_links.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine::test {
namespace {

namespace fd = quorix::foundation;
using std::chrono::milliseconds;

// Runs fn on another thread while the program's thread serves the links.
template <class F>
auto OffThread(F fn) {
  auto result = std::async(std::launch::async, fn);
  EXPECT_TRUE(
      PumpUntil([&] { return result.wait_for(milliseconds(0)) == std::future_status::ready; }, milliseconds(10000)));
  return result.get();
}

struct UrlActions {
  std::vector<std::string> calls;
  int hangUps = 0;
  std::vector<bool> mutes;
};

TProtocolHandlerContext UrlContext(UrlActions& a, const std::string& folder, bool allow, int phoneId = 0) {
  TProtocolHandlerContext c;
  c.phoneId = phoneId;
  c.allowCallControl = allow;
  c.folder = folder;
  c.makeCall = [&a](const std::string& t) { a.calls.push_back(t); };
  c.hangUpSelected = [&a] { ++a.hangUps; };
  c.setMute = [&a](bool m) { a.mutes.push_back(m); };
  return c;
}

fd::TIpcQueueMessage Bytes(const std::string& s) { return fd::TIpcQueueMessage(s.begin(), s.end()); }

class ProgramLinks : public ::testing::Test {
 protected:
  void SetUp() override { fd::test::CreateApplicationOnce<QCoreApplication>("links_tests"); }
  void TearDown() override { fd::SetPeerUidSourceForTest({}); }
  fd::test::TempDir m_tmp{"qx-links"};
  const std::string m_dir = m_tmp.path();
};

TEST_F(ProgramLinks, UrlMessagesCallHangUpAndMuteOnlyAsAllowed) {
  struct Case {
    uint8_t command;
    std::string text;
    bool allow;
    std::vector<std::string> calls;
    int hangUps;
    std::vector<bool> mutes;
  } cases[] = {
      {fd::pcMakeCall, "sip:123@127.0.0.1", false, {"sip:123@127.0.0.1"}, 0, {}},
      {fd::pcMakeCall, std::string(300, '7'), false, {std::string(255, '7')}, 0, {}},
      {fd::pcMute, "on", true, {}, 0, {true}},
      {fd::pcMute, "On", true, {}, 0, {true}},
      {fd::pcMute, "1", true, {}, 0, {true}},
      {fd::pcMute, "OFF", true, {}, 0, {false}},
      {fd::pcMute, "0", true, {}, 0, {false}},
      {fd::pcMute, "yes", true, {}, 0, {}},
      {fd::pcHangUp, "", true, {}, 1, {}},
      // Off by default: no web page ends a call or opens the microphone.
      {fd::pcMute, "off", false, {}, 0, {}},
      {fd::pcHangUp, "", false, {}, 0, {}},
      {7, "x", true, {}, 0, {}},
  };
  for (const Case& c : cases) {
    UrlActions a;
    TProtocolHandler handler(UrlContext(a, m_dir, c.allow));
    handler.HandleMessage(Bytes(fd::ProtocolMessage(c.command, c.text)));
    EXPECT_EQ(a.calls, c.calls) << int(c.command) << " " << c.text;
    EXPECT_EQ(a.hangUps, c.hangUps) << int(c.command) << " " << c.text;
    EXPECT_EQ(a.mutes, c.mutes) << int(c.command) << " " << c.text;
  }
  // Other sizes are refused; a length byte past the field reads the field.
  UrlActions a;
  TProtocolHandler handler(UrlContext(a, m_dir, true));
  std::string message = fd::ProtocolMessage(fd::pcMakeCall, "123");
  handler.HandleMessage(Bytes(message.substr(0, 256)));
  handler.HandleMessage(Bytes(message + '\0'));
  EXPECT_TRUE(a.calls.empty());
  message = std::string(1, '\0') + std::string(1, char(255)) + std::string(255, '5');
  handler.HandleMessage(Bytes(message));
  EXPECT_EQ(a.calls, std::vector<std::string>{std::string(255, '5')});
}

TEST_F(ProgramLinks, EachInstanceListensOnItsOwnQueueForItsOwnUser) {
  UrlActions plain, one, two;
  TProtocolHandler p0(UrlContext(plain, m_dir, true));
  TProtocolHandler p1(UrlContext(one, m_dir, true, 1));
  TProtocolHandler p2(UrlContext(two, m_dir, true, 2));
  ASSERT_TRUE(p0.Installed() && p1.Installed() && p2.Installed());
  EXPECT_EQ(p0.QueueName(), "KESTRO-886B74E60885400DB7D779C9EB1B2E9A");
  EXPECT_EQ(p2.QueueName(), "KESTRO-886B74E60885400DB7D779C9EB1B2E9A_2");
  // A second phone with the same id does not get the queue.
  UrlActions dup;
  EXPECT_FALSE(TProtocolHandler(UrlContext(dup, m_dir, true, 2)).Installed());

  const auto send = [this](int id, uint8_t command, const std::string& text) {
    return OffThread([&] {
      const std::string m = fd::ProtocolMessage(command, text);
      return fd::SendIpcQueueMessage(fd::ProtocolQueueName(id), m.data(), uint32_t(m.size()), nullptr, 0, 500, m_dir);
    });
  };
  ASSERT_TRUE(send(2, fd::pcMakeCall, "0301234"));
  ASSERT_TRUE(send(0, fd::pcMute, "on"));
  ASSERT_TRUE(PumpUntil([&] { return two.calls.size() == 1 && plain.mutes.size() == 1; }));
  EXPECT_EQ(two.calls[0], "0301234");
  EXPECT_TRUE(one.calls.empty() && one.mutes.empty());

  // Another user's process is not heard.
  fd::SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  EXPECT_FALSE(send(1, fd::pcMakeCall, "666"));
  fd::SetPeerUidSourceForTest({});
  PumpFor(milliseconds(100));
  EXPECT_TRUE(one.calls.empty());
}

// ---- The programming interface ----------------------------------------------------

struct SdkRecorder {
  bool enabled = true;
  bool callOnLine = true;
  bool recording = false;
  std::vector<std::string> started;
  int stops = 0;
};

TTarvoSdkContext SdkContext(SdkRecorder& r, const std::string& folder) {
  TTarvoSdkContext c;
  c.enabled = [&r] { return r.enabled; };
  c.recording = [&r] { return r.recording; };
  c.startRecording = [&r](const std::string& f) {
    r.started.push_back(f);
    if (r.callOnLine) r.recording = true;
  };
  c.stopRecording = [&r] {
    ++r.stops;
    r.recording = false;
  };
  c.folder = folder;
  return c;
}

class ProgrammingInterface : public ProgramLinks {
 protected:
  // One exchange as the other program makes it, with its own sizes.
  std::vector<uint8_t> Ask(const std::vector<uint8_t>& request, uint32_t answerLen, bool* ok = nullptr) {
    return OffThread([&] {
      std::vector<uint8_t> answer(answerLen, 0xEE);
      const bool sent = fd::SendIpcRequest(kSdkRequestChannel, request.data(), uint32_t(request.size()), answer.data(),
                                           answerLen, 500, m_dir);
      if (ok) *ok = sent;
      return answer;
    });
  }
  std::vector<uint8_t> Request(uint8_t command, const std::string& file = std::string()) {
    const TSdkRecord r = MakeSdkRecord(command, file);
    return std::vector<uint8_t>(r.begin(), r.end());
  }
};

TEST_F(ProgrammingInterface, StartAndStopRecordingAnswerTheRecord) {
  SdkRecorder rec;
  TTarvoSDK sdk(SdkContext(rec, m_dir));
  ASSERT_TRUE(sdk.Installed());
  const std::vector<uint8_t> zeros(kSdkRecordSize, 0);

  // Switched off: all zeros, nothing recorded.
  rec.enabled = false;
  bool ok = false;
  EXPECT_EQ(Ask(Request(sdkStartRecording, m_dir + "/a.wav"), kSdkRecordSize, &ok), zeros);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(rec.started.empty());

  rec.enabled = true;
  std::vector<uint8_t> a = Ask(Request(sdkStartRecording, m_dir + "/a.wav"), kSdkRecordSize);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[kSdkResultOffset], 1);
  EXPECT_EQ(fd::GetPackedText(a.data() + 1, kSdkTextWidth), kSdkStartInfo);
  EXPECT_EQ(std::string(kSdkStartInfo).size(), 18u);
  EXPECT_EQ(rec.started, std::vector<std::string>{m_dir + "/a.wav"});
  for (size_t i = 1 + 1 + 18; i < kSdkRecordSize; ++i) {
    if (i != kSdkResultOffset) {
      ASSERT_EQ(a[i], 0) << i;
    }
  }

  // Already recording: the echo, result 0, no text; the recording goes on.
  a = Ask(Request(sdkStartRecording, m_dir + "/b.wav"), kSdkRecordSize);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[kSdkResultOffset], 0);
  EXPECT_EQ(a[1], 0);
  EXPECT_EQ(rec.started.size(), 1u);

  // Stop: 1, also with nothing recording.
  for (int i = 0; i < 2; ++i) {
    a = Ask(Request(sdkStopRecording), kSdkRecordSize);
    EXPECT_EQ(a[0], 2);
    EXPECT_EQ(a[kSdkResultOffset], 1);
  }
  EXPECT_FALSE(rec.recording);

  // No call on the line: result 0, the text still there.
  rec.callOnLine = false;
  a = Ask(Request(sdkStartRecording, m_dir + "/c.wav"), kSdkRecordSize);
  EXPECT_EQ(a[kSdkResultOffset], 0);
  EXPECT_EQ(fd::GetPackedText(a.data() + 1, kSdkTextWidth), kSdkStartInfo);

  // Hostile records: wrong sizes get zeros and do nothing; a length byte of
  // 255 reads no further than the field.
  rec.callOnLine = true;
  const size_t before = rec.started.size();
  std::vector<uint8_t> shortOne = Request(sdkStartRecording, "x.wav");
  shortOne.pop_back();
  std::vector<uint8_t> longOne = Request(sdkStartRecording, "x.wav");
  longOne.push_back(0);
  EXPECT_EQ(Ask(shortOne, kSdkRecordSize), zeros);
  EXPECT_EQ(Ask(longOne, kSdkRecordSize), zeros);
  EXPECT_EQ(Ask(Request(sdkStartRecording, "x.wav"), kSdkRecordSize - 1), std::vector<uint8_t>(kSdkRecordSize - 1, 0));
  EXPECT_EQ(rec.started.size(), before);
  std::vector<uint8_t> wide(kSdkRecordSize, 'f');
  wide[0] = sdkStartRecording;
  wide[1] = 255;
  Ask(wide, kSdkRecordSize);
  ASSERT_EQ(rec.started.size(), before + 1);
  EXPECT_EQ(rec.started.back(), std::string(255, 'f'));

  // Another user's process is refused.
  fd::SetPeerUidSourceForTest([](int) { return 0x7FFFFFFEL; });
  Ask(Request(sdkStopRecording), kSdkRecordSize, &ok);
  EXPECT_FALSE(ok);
}

TEST_F(ProgrammingInterface, NotificationsCarryTheEventAndTheCutPathWithinTheBound) {
  SdkRecorder rec;
  TTarvoSDK sdk(SdkContext(rec, m_dir));
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> heard;
  std::atomic<bool> stall{false};
  fd::TMyIpcChannel listener(
      kSdkNotifyChannel, 4088,
      [&](const uint8_t* r, uint32_t n, uint8_t*, uint32_t) {
        if (stall) std::this_thread::sleep_for(milliseconds(3000));
        std::lock_guard lock(mutex);
        heard.emplace_back(r, r + n);
      },
      m_dir);
  ASSERT_TRUE(listener.IsActive());

  const std::string longPath = "/" + std::string(299, 'p');
  EXPECT_TRUE(sdk.NotifyRecordingStarted(longPath));
  EXPECT_TRUE(sdk.NotifyRecordingStopped("/r/x.wav"));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].size(), kSdkRecordSize);
    EXPECT_EQ(heard[0][0], sdkRecordingStarted);
    EXPECT_EQ(fd::GetPackedText(heard[0].data() + 1, kSdkTextWidth), longPath.substr(0, 255));
    EXPECT_EQ(heard[1][0], sdkRecordingStopped);
    EXPECT_EQ(fd::GetPackedText(heard[1].data() + 1, kSdkTextWidth), "/r/x.wav");
  }
  // Switched off: nothing goes out.
  rec.enabled = false;
  EXPECT_FALSE(sdk.NotifyRecordingStarted("/r/y.wav"));
  rec.enabled = true;
  // A listener that never answers holds the phone only within the bound.
  stall = true;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sdk.NotifyRecordingStarted("/r/z.wav"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(1500));
}

TEST_F(ProgrammingInterface, AFileNamedByAnotherProgramIsNeverFollowedThroughALink) {
  // The recorder creates another program's file without following a link
  // planted at that name; its own files are made as before.
  const std::string target = m_dir + "/precious";
  ASSERT_EQ(::symlink(target.c_str(), (m_dir + "/named.wav").c_str()), 0);
  qx::WavWriter writer;
  std::string error;
  EXPECT_FALSE(writer.create(m_dir + "/named.wav", &error, /*noFollow=*/true));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(writer.create(m_dir + "/plain.wav", &error, /*noFollow=*/true)) << error;
  writer.close();
}

}  // namespace
}  // namespace quorix::engine::test
