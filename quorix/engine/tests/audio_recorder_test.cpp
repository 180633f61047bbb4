// The call recorder on the scripted fake library: the audio library's mixed
// blocks fired as its thread fires them end up in a WAV file whose header
// is right, recordings into the folder are listed and announced, and every
// way to start and stop leaves one complete file or none.
#include "quorix/engine/audio_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/wav_file.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/listeners.h"

namespace quorix::engine::test {
namespace {

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into the result.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Puts the value together byte by byte, lowest first, so the result does not depend on the host's
// byte order: 00 71 02 00 gives 160000. Nothing checks the bounds; b must hold at least at + 4
// bytes.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// 320 bytes (20 ms) whose samples count up from first.
std::vector<uint8_t> Block(int16_t first, size_t bytes = 320) {
  std::vector<uint8_t> b(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    // The sum is narrowed back to 16 bits, then made unsigned so that the shift below works on a
    // non-negative value. Block(100, 8) holds 100 to 103, that is 64 00 65 00 66 00 67 00.
    const auto s = uint16_t(int16_t(first + int16_t(i / 2)));
    b[i] = uint8_t(s & 0xFF);
    b[i + 1] = uint8_t(s >> 8);
  }
  return b;
}

// Fixture that joins the recorder to a fake library, a recording list and a clock set by hand.
// Member order matters: folder is built from dir and list from folder.
class AudioRecorderTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The listener list has to exist before Listen is added to it. A failed assertion here makes
    // gtest skip the test body.
    EnsureCoreApplication();
    foundation::CreateListenerList();
    foundation::AddEventListener(&Listen, this);
    sip = std::make_unique<TMySipEngine>(fake, [](const TSipEvent&) {});
    ASSERT_TRUE(sip->IsBound());
  }
  void TearDown() override {
    // The recorder goes first because its context still reaches sip, list and the event listeners,
    // and a running recording is finished as it goes. The listener leaves before its list is
    // freed.
    recorder.reset();
    sip.reset();
    foundation::RemoveEventListener(&Listen, this);
    foundation::FreeListenerList();
  }
  static void Listen(void* context, foundation::TMyListenerEvent event, void* sender, int32_t) {
    auto* self = static_cast<AudioRecorderTest*>(context);
    // Keeps the sender's pointer, so a test can check that the event carried the very item held in
    // the list.
    if (event == foundation::leRecordingAdded) self->added.push_back(sender);
  }

  void Make() {
    // The callbacks read the fixture when they are called, not when they are made, so a test can
    // move now between Start and Stop.
    TRecorderContext c;
    c.sip = [this] { return sip.get(); };
    c.recordingFolder = [this] { return folder; };
    c.recordings = [this] { return &list; };
    c.now = [this] { return now; };
    c.started = [this](const std::string& f) { started.push_back(f); };
    c.stopped = [this](const std::string& f) { stopped.push_back(f); };
    recorder = std::make_unique<TMyAudioRecorder>(std::move(c));
  }
  // Fires blocks as the audio library's thread does.
  void FireFromLibrary(const std::vector<std::vector<uint8_t>>& blocks) {
    std::thread library([&] {
      for (const auto& b : blocks) fake.FireAudioRecord(b);
    });
    // Joined before returning: every block has been fired, in order, by the time the test goes on.
    library.join();
  }

  LogCapture log;
  foundation::test::TempDir dir{"qx-recorder"};
  std::string folder = dir.path() + "/Recording/";
  TFakeSipLibrary fake;
  std::unique_ptr<TMySipEngine> sip;
  foundation::TMyRecordingList list{folder};
  // Counted in days, so one second is 1.0 / 86400.
  foundation::TDateTime now = 46000.25;
  std::unique_ptr<TMyAudioRecorder> recorder;
  std::vector<std::string> started, stopped;
  std::vector<void*> added;
};

TEST_F(AudioRecorderTest, TenSecondsMakeTheFileWithItsHeaderAndListEntry) {
  Make();
  recorder->Start(2, "Alice (alice)", "0301234", true, "");
  ASSERT_TRUE(recorder->Recording());
  ASSERT_TRUE(fake.HasAudioRecordCallback());
  const std::string file = recorder->FileName();
  EXPECT_EQ(file.rfind(folder, 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 4), ".wav");
  std::vector<std::vector<uint8_t>> blocks;
  // Each block starts at another value, so the first and last blocks can be told apart in the
  // file.
  for (int i = 0; i < 500; ++i) blocks.push_back(Block(int16_t(i)));
  FireFromLibrary(blocks);
  // The blocks do not move the clock; the stop time and the 0:10 duration come from this step
  // alone.
  now += 10.0 / 86400;
  recorder->Stop();
  EXPECT_FALSE(recorder->Recording());
  EXPECT_FALSE(fake.HasAudioRecordCallback());

  const std::vector<uint8_t> b = FileBytes(file);
  // 500 blocks of 320 bytes make 160000, plus the 44-byte header. It is fatal on a mismatch
  // because the reads below index into b.
  ASSERT_EQ(b.size(), 160044u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size leaves out its own tag and length field: 160044 - 8.
  EXPECT_EQ(Le32(b, 4), 160036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(Le32(b, 16), 16u);
  EXPECT_EQ(Le16(b, 20), 1);
  EXPECT_EQ(Le16(b, 22), 1);
  EXPECT_EQ(Le32(b, 24), 8000u);
  // Bytes per second: 8000 samples of 2 bytes, one channel.
  EXPECT_EQ(Le32(b, 28), 16000u);
  EXPECT_EQ(Le16(b, 32), 2);
  EXPECT_EQ(Le16(b, 34), 16);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(Le32(b, 40), 160000u);
  // The bytes as delivered, in order.
  EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), b.begin() + 44));
  EXPECT_TRUE(std::equal(blocks[499].begin(), blocks[499].end(), b.end() - 320));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; only the owner may read or write a recording.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(list.Count(), 1);
  const foundation::TMyRecordingListItem* item = list.GetItemAt(0);
  EXPECT_EQ(item->MediaFile(".wav"), file);
  EXPECT_EQ(item->LocalParty, "Alice (alice)");
  EXPECT_EQ(item->RemoteParty, "0301234");
  EXPECT_EQ(item->Origin, foundation::coOutbound);
  EXPECT_EQ(item->Slot, 2);
  EXPECT_DOUBLE_EQ(item->RecordStartTime, 46000.25);
  // Subtracting day counts near 46000 loses some low digits; 1e-9 of a day is under 0.1 ms.
  EXPECT_NEAR(item->RecordStopTime - item->RecordStartTime, 10.0 / 86400, 1e-9);
  EXPECT_EQ(item->GetDurationText(), "0:10");
  EXPECT_EQ(added, std::vector<void*>{const_cast<foundation::TMyRecordingListItem*>(item)});
  EXPECT_EQ(started, std::vector<std::string>{file});
  EXPECT_EQ(stopped, std::vector<std::string>{file});
}

// Every way in and out: what the recorder reports, the files, the list.
TEST_F(AudioRecorderTest, StartAndStopCases) {
  struct Case {
    const char* name;
    std::function<void(AudioRecorderTest&)> run;
    // The state expected after run, for both the recorder and the library's hook.
    bool recording;
    int listed, startedEvents, stoppedEvents;
  };
  const std::vector<Case> cases = {
      {"pressed twice quickly: one recording",
       [](AudioRecorderTest& t) {
         t.recorder->Start(0, "a", "b", false, "");
         // Ignored while the first recording runs: no second file entry and no second started
         // event.
         t.recorder->Start(0, "a", "c", false, "");
         t.recorder->Stop();
       },
       false, 1, 1, 1},
      {"stop without a recording", [](AudioRecorderTest& t) { t.recorder->Stop(); }, false, 0, 0, 0},
      {"a file that cannot be made",
       [](AudioRecorderTest& t) {
         // The folder's place is taken by a file.
         std::ofstream(t.dir.path() + "/Recording") << "x";
         t.recorder->Start(0, "a", "b", false, "");
       },
       false, 0, 0, 0},
      {"a named file: not listed, both events",
       [](AudioRecorderTest& t) {
         // Lies outside the Recording folder, so the clearing between cases leaves it for the
         // check after the loop.
         t.recorder->Start(0, "a", "b", true, t.dir.path() + "/named.wav");
         t.FireFromLibrary({Block(1)});
         t.recorder->Stop();
       },
       false, 0, 1, 1},
      {"running", [](AudioRecorderTest& t) { t.recorder->Start(1, "a", "b", false, ""); }, true, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the plain file that an earlier case put in the folder's place.
    std::filesystem::remove_all(dir.path() + "/Recording");
    list.Clear();
    started.clear();
    stopped.clear();
    added.clear();
    Make();
    c.run(*this);
    EXPECT_EQ(recorder->Recording(), c.recording);
    EXPECT_EQ(fake.HasAudioRecordCallback(), c.recording);
    EXPECT_EQ(list.Count(), c.listed);
    EXPECT_EQ(int(added.size()), c.listed);
    EXPECT_EQ(int(started.size()), c.startedEvents);
    EXPECT_EQ(int(stopped.size()), c.stoppedEvents);
    // Ends the recording that the last case leaves running, after its expectations were checked.
    recorder.reset();
  }
  const std::vector<uint8_t> named = FileBytes(dir.path() + "/named.wav");
  ASSERT_EQ(named.size(), 44u + 320u);
  EXPECT_EQ(Le32(named, 40), 320u);
}

// Blocks split samples and arrive after the hook went off: the file holds
// every whole sample handed over while recording, nothing after.
TEST_F(AudioRecorderTest, SplitSamplesAndLateBlocks) {
  Make();
  recorder->Start(0, "a", "b", false, "");
  const std::vector<uint8_t> whole = Block(100, 8);
  // The first cut falls inside the second sample: 3 + 5 bytes, then 4 more, make 12 bytes or six
  // whole samples.
  FireFromLibrary({{whole.begin(), whole.begin() + 3}, {whole.begin() + 3, whole.end()}, Block(7, 4)});
  recorder->Stop();
  // The library still fires the hook it had: the recorder is gone from it.
  FireFromLibrary({Block(9)});
  const std::vector<uint8_t> b = FileBytes(recorder->FileName());
  ASSERT_EQ(b.size(), 44u + 12u);
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), b.begin() + 44));
  // 56 bytes in the file less the 8 that RIFF does not count.
  EXPECT_EQ(Le32(b, 4), 48u);
}

// A recording still running when the recorder goes (the engine shuts down)
// keeps a file with a valid header and its list entry.
TEST_F(AudioRecorderTest, FreedWhileRecordingLeavesACompleteFile) {
  Make();
  recorder->Start(0, "a", "b", false, "");
  // Copied now, since the recorder is gone when the file is read.
  const std::string file = recorder->FileName();
  FireFromLibrary({Block(1), Block(2), Block(3)});
  // No Stop before this: destruction alone has to unhook the library, complete the header and add
  // the list entry.
  recorder.reset();
  EXPECT_FALSE(fake.HasAudioRecordCallback());
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(qx::readWavFile(file, &samples, &error)) << error;
  // Three blocks of 160 samples.
  EXPECT_EQ(samples.size(), 480u);
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
}  // namespace quorix::engine::test
