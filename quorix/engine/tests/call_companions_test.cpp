// The parts every call owns, on the scripted fake library and the manual
// clock, through the line manager and the notification handler: the
// answering machine of incoming calls (forwarding, and the local machine
// with its announcements, the caller's message and the voice-message
// files) and the post-dial detector of outgoing calls with predialing.
#include "quorix/engine/call_companions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/wav_file.h"
#include "quorix/engine/answering_machine.h"
#include "quorix/engine/simple_line_recorder.h"
#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::engine::test {
namespace {

// Builds the handle text that the tests paste into expected journal lines. The fixture's journal
// is compared as whole strings, so the prefix and the lower-case hex digits must match what the
// fake library writes.
std::string Hex(void* handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(handle)));
  return buf;
}

// n samples of value v as a block of bytes.
std::vector<uint8_t> Samples(size_t n, int16_t v) {
  std::vector<uint8_t> b(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The low byte goes first. The cast to unsigned comes before the shift so that negative values
    // split cleanly: -3 becomes 0xFFFD and is stored as FD FF.
    b[2 * i] = uint8_t(uint16_t(v) & 0xFF);
    b[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
  }
  return b;
}

std::vector<uint8_t> CompanionFileBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error, so two missing files would
  // compare as equal. A test that compares two files must also prove that there is content.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The WAV value of a voice-message file; empty when it does not decipher.
std::vector<uint8_t> StoredWave(const std::string& file) {
  foundation::TMyRegistry store;
  if (!foundation::LoadRegistryFile(file, store, foundation::StoreKeyText(), foundation::kStoreFileMarker)) return {};
  store.CloseKey();
  foundation::TMemoryStream wav;
  // The value must carry tag 3 and also be readable as binary data. A failure of either gives the
  // same empty result as a file that does not load, and callers see it as a wrong size.
  if (store.ReadValueTag("WAV") != 3 || !store.ReadBinaryData("WAV", wav)) return {};
  return wav.Bytes();
}

// A WAV image of n samples of value v.
foundation::TMemoryStream Wave(size_t n, int16_t v) {
  const foundation::TMemoryStream pcm(Samples(n, v));
  foundation::TMemoryStream wav;
  foundation::WriteWaveFile(&pcm, &wav);
  // Writing leaves the stream behind the data, so it is rewound for a consumer that reads from the
  // current position.
  wav.Seek(0);
  return wav;
}

class CompanionsTest : public CallsFixture {
 protected:
  // Prepares the context that the companions of all calls in a test share. The lambdas look up the
  // SIP object and the accounts each time they are asked, so SetUp does not depend on these
  // existing yet, and objects made later are found.
  void SetUp() override {
    CallsFixture::SetUp();
    context = std::make_shared<TCompanionContext>(TCompanionContext{settings, clock});
    context->sip = [this] { return sip.get(); };
    context->accounts = [this] { return accounts.get(); };
    // Stands in for the stored announcements. The two parts differ in length and value (part 1 is
    // 100 samples of 1000, part 2 is 300 samples of 2000), so a mix-up shows in the length of the
    // playback buffer. Each request is noted as id/part.
    context->announcementAudio = [this](const std::string& id, int part, foundation::TMemoryStream& out) {
      announcementsAsked.push_back(id + "/" + std::to_string(part));
      out = Wave(part == 1 ? 100 : 300, int16_t(part * 1000));
      return true;
    };
    context->beep = [this] { return &beep; };
    context->postDialDigits = [this](const std::string& digits, void* call) { postDial.push_back({digits, call}); };
    // Each call gets companions of its own, while the context behind them is shared.
    makeCompanions = [this](TMyCall& call) { return std::make_unique<TMyCallCompanions>(call, context); };
  }

  // Writes the voice-mail settings of the first account. The tests call it before Make(), so that
  // the engine starts with them. A failed ASSERT in here leaves only this helper, and the test
  // itself would run on.
  void WriteVoiceMail(int kind, int afterSeconds, const std::string& url = "", int minutes = 3, bool enabled = true) {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\VoiceMail\\", true));
    s.WriteBool("Enabled", enabled);
    s.WriteInteger("Kind", kind);
    s.WriteInteger("ActiveAfterSeconds", afterSeconds);
    s.WriteString("RemoteForwardURL", url);
    s.WriteInteger("LocalRecordTime", minutes);
    s.WriteString("AnnouncementID", "{11111111-2222-3333-4444-555555555555}");
  }

  // The downcast holds because the makeCompanions hook set in SetUp builds exactly this type for
  // each call.
  TMyCallCompanions& CompanionsOn(int line) { return static_cast<TMyCallCompanions&>(Line(line)->Companions()); }
  TAnsweringMachine& MachineOn(int line) { return CompanionsOn(line).Machine(); }
  bool Journaled(const std::string& entry) const { return fake.Count(entry) > 0; }
  // The position of entry in the journal; -1 when absent.
  int JournalIndex(const std::string& entry) const {
    // Searches one copy of the journal from the start, so the first of several equal entries
    // counts. Tests that compare positions rely on this, and clear the journal when older entries
    // would get in the way.
    const std::vector<std::string> j = fake.Journal();
    for (size_t i = 0; i < j.size(); ++i)
      if (j[i] == entry) return int(i);
    return -1;
  }
  // Fires the end of the running playback and waits for the machine.
  void PlaybackEnds(void* h, int line, TAnsweringMachineState next) {
    // The end of playback is only reported here; the machine may change its state later. The
    // events are therefore pumped until the expected state is reached, and the state it stuck in
    // is printed if that fails.
    ASSERT_TRUE(fake.FirePlaybackDone(h));
    ASSERT_TRUE(PumpUntil([&] { return MachineOn(line).GetState() == next; }))
        << AnsweringMachineStateName(MachineOn(line).GetState());
  }
  // An incoming call on slot 0 brought to the machine's state `stage`
  // (local kind, answer after 4 s, 3 minutes); with message, the caller
  // spoke 0.1 s before the stage was left.
  void* Drive(TAnsweringMachineState stage, bool message) {
    // Walks through the stages in their order and returns as soon as the wanted one is reached. 40
    // steps of 100 ms make the 4 s before the machine answers, and the single step of 180000 ms is
    // the 3-minute recording limit. The expectations on the way show where a broken transition
    // happened.
    void* h = Incoming();
    if (stage == amsInactiv) return h;
    Dispatch(40, 100);
    EXPECT_EQ(MachineOn(1).GetState(), amsAnnouncement1);
    if (stage == amsAnnouncement1) return h;
    PlaybackEnds(h, 1, amsRecording);
    // The audio comes from another thread, as it does from a media thread. The join makes sure
    // that all 1600 bytes (800 samples of 2 bytes) are in before the test goes on.
    if (message) std::thread([&] { fake.FireLineRecord(h, Samples(800, 1234)); }).join();
    if (stage == amsRecording) return h;
    Dispatch(1, 180000);
    EXPECT_EQ(MachineOn(1).GetState(), amsAnnouncement2);
    if (stage == amsAnnouncement2) return h;
    PlaybackEnds(h, 1, amsMustTerminateCall);
    return h;
  }
  // The caller hangs up; the call ends and leaves its history record.
  void CallerHangsUp(void* h) {
    // The disconnect is delivered first and then dispatched, so that the call can finish and write
    // its record. Only after that are the idle calls purged; the tests look at the history when
    // this returns.
    Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h);
    Dispatch(2);
    lines->PurgeIdleCalls();
  }
  std::vector<std::string> VoiceFiles(const char* extension) const {
    std::vector<std::string> out;
    // Looks at the top level of the folder only. The extension is compared with its dot, and the
    // paths come back as a list, so callers may delete the files while they loop over it.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().extension() == extension) out.push_back(e.path().string());
    return out;
  }

  std::shared_ptr<TCompanionContext> context;
  // The context hands this out by address, so it has to live as long as calls may ask for it. Its
  // 40 samples add 80 bytes to each playback sequence.
  foundation::TMemoryStream beep = Wave(40, 500);
  std::vector<std::string> announcementsAsked;
  std::vector<std::pair<std::string, void*>> postDial;
};

// ---- Pieces --------------------------------------------------------------

TEST(AnsweringMachinePieces, SequencesAreTheSilencesAnnouncementsAndBeep) {
  const std::vector<int16_t> a1(100, 11), a2(300, 22), beep(40, 33);
  const TPlaybackSequences s = BuildPlaybackSequences(a1, a2, beep);
  // Lengths are in bytes: a second is 8000 samples, or 16000 bytes. The 100 samples of
  // announcement 1 add 200 bytes, the 300 of announcement 2 add 600 and the beep adds 80.
  ASSERT_EQ(s.first.size(), 16000u + 200 + 8000 + 80 + 8000);
  ASSERT_EQ(s.second.size(), 8000u + 8000 + 80 + 16000 + 600 + 16000);
  const auto at = [](const std::vector<uint8_t>& b, size_t sample) {
    // Joins the two bytes again, low byte first; the shift binds tighter than the or. The result
    // goes back to a signed sample.
    return int16_t(uint16_t(b[2 * sample]) | uint16_t(b[2 * sample + 1]) << 8);
  };
  // 1 s silence, announcement 1, 0.5 s, beep, 0.5 s.
  EXPECT_EQ(at(s.first, 0), 0);
  EXPECT_EQ(at(s.first, 7999), 0);
  EXPECT_EQ(at(s.first, 8000), 11);
  EXPECT_EQ(at(s.first, 8099), 11);
  EXPECT_EQ(at(s.first, 8100), 0);
  // The beep starts at sample 8000 + 100 + 4000 = 12100: the first second, the announcement, then
  // half a second. It ends 40 samples later.
  EXPECT_EQ(at(s.first, 12100), 33);
  EXPECT_EQ(at(s.first, 12139), 33);
  EXPECT_EQ(at(s.first, 12140), 0);
  // 0.5 + 0.5 s, beep, 1 s, announcement 2, 1 s.
  EXPECT_EQ(at(s.second, 7999), 0);
  EXPECT_EQ(at(s.second, 8000), 33);
  EXPECT_EQ(at(s.second, 8040), 0);
  // Announcement 2 follows 8000 samples of silence, 40 of beep and another 8000 of silence, so it
  // runs from 16040 to 16339.
  EXPECT_EQ(at(s.second, 16040), 22);
  EXPECT_EQ(at(s.second, 16339), 22);
  EXPECT_EQ(at(s.second, 16340), 0);
  // Nothing to play: the silences and the beep stay.
  EXPECT_EQ(BuildPlaybackSequences({}, {}, beep).first.size(), 32000u + 80);
}

TEST(AnsweringMachinePieces, SoundsLoseTheirHeadersWhereverTheDataChunkIs) {
  // A header with a chunk before "data": cutting 44 bytes would click.
  std::vector<uint8_t> wav = Wave(10, 7).Bytes();
  const uint8_t list[] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  // Offset 36 is the end of the RIFF and format parts, so the extra chunk of 12 bytes lands right
  // before "data" and moves the samples from offset 44 to 56.
  wav.insert(wav.begin() + 36, std::begin(list), std::end(list));
  // The size field counts everything after its own first 8 bytes and has to grow with the inserted
  // chunk. Here the file has 44 + 20 + 12 = 76 bytes, so the field becomes 68, low byte first.
  const uint32_t riff = uint32_t(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  EXPECT_EQ(SoundSamples(wav), std::vector<int16_t>(10, 7));
  EXPECT_TRUE(SoundSamples({}).empty());
  // 43 bytes are one short of the smallest header, and the 100 bytes in the next check are long
  // enough but no WAV at all. Both must give no samples instead of noise.
  EXPECT_TRUE(SoundSamples(std::vector<uint8_t>(43, 1)).empty());
  EXPECT_TRUE(SoundSamples(std::vector<uint8_t>(100, 1)).empty());
}

TEST(AnsweringMachinePieces, MessageIdsAre32HexDigits) {
  // A GUID text has 38 characters. Without the two braces and the four hyphens 32 remain, which
  // makes the id usable as a plain file name.
  EXPECT_EQ(MessageIdOf("{0A1B2C3D-0000-1111-2222-333344445555}"), "0A1B2C3D000011112222333344445555");
  const std::string id = MessageIdOf(foundation::NewGuidString());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
}

TEST(AnsweringMachinePieces, VoiceMessageFileIsTheEnvelopedStore) {
  foundation::test::TempDir dir("qx-vm");
  // Neither of the two folders exists yet, so the writer has to create the whole path before it
  // can write the file.
  const std::string file = dir.path() + "/new/folder/ab.kvm";
  ASSERT_TRUE(WriteVoiceMessage(file, Samples(5, -3)));
  // The permissions are compared for equality: the owner may read and write, and any extra bit for
  // the group or others fails the test, since the file holds a private message.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  foundation::TMyRegistry store;
  ASSERT_TRUE(foundation::LoadRegistryFile(file, store, foundation::StoreKeyText(), foundation::kStoreFileMarker));
  store.CloseKey();
  EXPECT_EQ(store.ReadValueTag("WAV"), 3);
  foundation::TMemoryStream wav;
  ASSERT_TRUE(store.ReadBinaryData("WAV", wav));
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(qx::parseWav(wav.Bytes().data(), wav.Size(), &samples, &error)) << error;
  // Five samples take 10 bytes after the 44-byte header. The negative value shows that the sign
  // survives the way through the store.
  EXPECT_EQ(wav.Size(), 44u + 10u);
  EXPECT_EQ(samples, std::vector<int16_t>(5, -3));
}

// ---- The local answering machine ------------------------------------------------

TEST_F(CompanionsTest, LocalMachineAnswersPlaysRecordsAndHangsUp) {
  WriteVoiceMail(kVoiceMailLocal, 4);
  Make();
  // Lets the fake library answer a hang-up with its end notification, which this test needs
  // because here the machine, not the caller, ends the call.
  fake.ScriptEndNotifies(true);
  void* h = Incoming();
  const std::string x = Hex(h);
  ASSERT_EQ(StateOf(1), mlcsOffering);
  EXPECT_TRUE(MachineOn(1).Enabled());
  // Both announcements are already fetched while the call is still ringing, so the answer itself
  // does not have to wait for them.
  EXPECT_EQ(announcementsAsked, (std::vector<std::string>{"{11111111-2222-3333-4444-555555555555}/1",
                                                          "{11111111-2222-3333-4444-555555555555}/2"}));
  // 39 steps of 100 ms are 3.9 s, just short of the configured 4 s. The one step below completes
  // them.
  Dispatch(39, 100);
  EXPECT_FALSE(Journaled("sipAcceptCall(" + x + ")")) << "answered before 4 s";

  Dispatch(1, 100);
  const int accept = JournalIndex("sipAcceptCall(" + x + ")");
  const int detach = JournalIndex("sipDetachAudioLine(" + x + ", true)");
  // 32280 bytes are the first sequence with this fixture's sounds: 32000 of silence, 200 of
  // announcement and 80 of beep. The devices must be detached before it starts, which the
  // comparisons below check by journal position.
  const int play = JournalIndex("sipSetAudioPlaybackBuffer(" + x + ", ptr, 32280, 85, 85, 1, fn)");
  ASSERT_GE(accept, 0);
  EXPECT_GT(detach, accept);
  EXPECT_GT(play, detach);
  EXPECT_EQ(MachineOn(1).GetState(), amsAnnouncement1);
  EXPECT_TRUE(MachineOn(1).Taken());
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h);
  Dispatch();
  EXPECT_EQ(StateOf(1), mlcsConnected);
  EXPECT_TRUE(Line(1)->Info().answeringMachineActive);

  // The caller is recorded only from the end of announcement 1 on.
  fake.ClearJournal();
  PlaybackEnds(h, 1, amsRecording);
  EXPECT_TRUE(Journaled("sipSetLineRecordCallback(" + x + ", fn)"));
  std::thread([&] {
    // Each block has its own value, so the saved file can later be checked for the right start.
    // Three blocks of 160 samples give the 960 bytes expected below.
    for (int i = 0; i < 3; ++i) fake.FireLineRecord(h, Samples(160, int16_t(100 + i)));
  }).join();
  EXPECT_EQ(MachineOn(1).MessageBytes(), 960u);

  // The 180 s limit of the default 3 minutes.
  Dispatch(1, 179900);
  EXPECT_EQ(MachineOn(1).GetState(), amsRecording);
  Dispatch(1, 100);
  EXPECT_EQ(MachineOn(1).GetState(), amsAnnouncement2);
  EXPECT_TRUE(Journaled("sipSetLineRecordCallback(" + x + ", null)"));
  EXPECT_TRUE(Journaled("sipSetAudioPlaybackBuffer(" + x + ", ptr, 48680, 85, 85, 1, fn)"));
  // A block that arrives after the recording hook was removed must not lengthen the message.
  fake.FireLineRecord(h, Samples(160, 9));
  EXPECT_EQ(MachineOn(1).MessageBytes(), 960u) << "recorded after the limit";

  PlaybackEnds(h, 1, amsMustTerminateCall);
  Dispatch();
  EXPECT_EQ(MachineOn(1).GetState(), amsTerminated);
  EXPECT_TRUE(Journaled("sipHangupCall(" + x + ")"));

  // The hang-up's DISCONNECTED ends the call: the message is kept twice.
  ASSERT_TRUE(PumpUntil([&] {
    Dispatch();
    return lines->GetCallCount() == 0 || StateOf(1) == mlcsIdle;
  }));
  ASSERT_EQ(history.Count(), 1);
  const foundation::TMyCallHistoryListItem* item = history.GetItemAt(0);
  const std::vector<std::string> kvm = VoiceFiles(".kvm");
  ASSERT_EQ(kvm.size(), 1u);
  EXPECT_EQ(std::filesystem::path(kvm[0]).stem().string().size(), 32u);
  // One file written twice: the same bytes, and the message deciphers
  // from either.
  EXPECT_EQ(CompanionFileBytes(item->MediaFile(".cvm")), CompanionFileBytes(kvm[0]));
  const std::vector<uint8_t> saved = StoredWave(kvm[0]);
  // This also gives the byte comparison above its worth: two missing files would have been equal
  // too, but they would not hold 44 + 960 bytes.
  ASSERT_EQ(saved.size(), 44u + 960u);
  EXPECT_EQ(StoredWave(item->MediaFile(".cvm")), saved);
  foundation::TMemoryStream wav;
  ASSERT_TRUE(item->LoadMedia(wav));
  ASSERT_EQ(wav.Size(), 44u + 960u);
  // The first block takes 320 bytes behind the header, offsets 44 to 363, and carries the value
  // 100.
  EXPECT_EQ(std::vector<uint8_t>(wav.Bytes().begin() + 44, wav.Bytes().begin() + 364), Samples(160, 100));
  EXPECT_TRUE(item->AnsweringMachineText.isEmpty());
}

// The caller may hang up whenever: the call ends normally, and what was
// recorded by then is saved.
TEST_F(CompanionsTest, CallerHangsUpInEveryState) {
  struct Case {
    TAnsweringMachineState stage;
    bool message;
    bool taken;
  };
  // Recording appears twice because reaching that state is not enough: with no audio received the
  // call must leave a history item but no message files.
  const Case cases[] = {{amsInactiv, false, false},     {amsAnnouncement1, false, true},
                        {amsRecording, false, true},    {amsRecording, true, true},
                        {amsAnnouncement2, true, true}, {amsMustTerminateCall, true, true}};
  WriteVoiceMail(kVoiceMailLocal, 4);
  Make();
  // The history is not emptied between the cases, so the expected count runs on. The message files
  // are removed before each case and can be counted from zero.
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(AnsweringMachineStateName(c.stage)) + (c.message ? " with a message" : ""));
    for (const char* ext : {".kvm", ".cvm"})
      for (const std::string& f : VoiceFiles(ext)) std::filesystem::remove(f);
    void* h = Drive(c.stage, c.message);
    EXPECT_EQ(MachineOn(1).Taken(), c.taken);
    CallerHangsUp(h);
    EXPECT_EQ(lines->GetCallCount(), 0);
    // The caller's audio is no longer taken, and a late block finds nothing.
    EXPECT_FALSE(fake.HasLineRecordCallback(h));
    fake.FireLineRecord(h, Samples(160, 1));
    ASSERT_EQ(history.Count(), ++stored);
    EXPECT_EQ(VoiceFiles(".kvm").size(), c.message ? 1u : 0u);
    EXPECT_EQ(VoiceFiles(".cvm").size(), c.message ? 1u : 0u);
    if (c.message) {
      foundation::TMemoryStream wav;
      ASSERT_TRUE(history.GetItemAt(stored - 1)->LoadMedia(wav));
      EXPECT_EQ(wav.Size(), 44u + 1600u);
    }
  }
}

TEST_F(CompanionsTest, UserAnswersBeforeTheMachine) {
  WriteVoiceMail(kVoiceMailLocal, 4);
  Make();
  void* h = Incoming();
  Dispatch(20, 100);
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h);
  // The user answered after 2 s. Another 6 s carry the clock well past the machine's 4 s, so a
  // delay that was not cancelled would show here.
  Dispatch(60, 100);
  EXPECT_EQ(StateOf(1), mlcsConnected);
  EXPECT_EQ(MachineOn(1).GetState(), amsInactiv);
  EXPECT_FALSE(MachineOn(1).Taken());
  EXPECT_EQ(Calls("sipSetAudioPlaybackBuffer"), 0u);
  EXPECT_FALSE(Line(1)->Info().answeringMachineActive);
}

TEST_F(CompanionsTest, NothingWithoutVoiceMail) {
  WriteVoiceMail(kVoiceMailLocal, 1, "", 3, false);
  Make();
  Incoming();
  // 10 s pass against a delay of 1 s. The settings stay readable as configured, but without the
  // Enabled flag the machine must leave the call ringing.
  Dispatch(100, 100);
  EXPECT_EQ(StateOf(1), mlcsOffering);
  EXPECT_TRUE(MachineOn(1).Configured());
  EXPECT_FALSE(MachineOn(1).Enabled());
  EXPECT_EQ(Calls("sipAcceptCall"), 0u);
}

TEST_F(CompanionsTest, NothingForOutgoingCalls) {
  WriteVoiceMail(kVoiceMailLocal, 1);
  Make();
  const int line = PlaceCall();
  Dispatch(50, 100);
  EXPECT_FALSE(Line(line)->Companions().AnsweringMachineEnabled());
  EXPECT_EQ(Calls("sipAcceptCall"), 0u);
}

// With call waiting off, a second call is answered by the machine at once.
TEST_F(CompanionsTest, AnswerNowCallIsTakenAtOnce) {
  // The delay of 30 s is deliberately out of reach: the test never moves the clock that far, so an
  // answer can only come from the rule for calls that find call waiting off.
  WriteVoiceMail(kVoiceMailLocal, 30);
  settings.Vars.AllowKnock = false;
  settings.Vars.MaxLines = 2;
  Make();
  const int first = PlaceCall();
  Connect(first);
  fake.ClearJournal();
  void* h = Incoming("Carol (sip:carol@example.test)");
  // The user's own call already has a line, so the line of the new one is found through its handle
  // instead of being assumed.
  const int line = lines->FindCallBySipHandle(h)->GetLineID();
  EXPECT_TRUE(Line(line)->IsAnswerNow());
  EXPECT_EQ(MachineOn(line).GetState(), amsAnnouncement1);
  EXPECT_TRUE(Journaled("sipDetachAudioLine(" + Hex(h) + ", true)"));
  EXPECT_TRUE(Journaled("sipSetAudioPlaybackBuffer(" + Hex(h) + ", ptr, 32280, 85, 85, 1, fn)"));
  // Its connection does not hold the user's call.
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h);
  Dispatch();
  EXPECT_EQ(Calls("sipHoldCall"), 0u);
}

// ---- Forwarding -------------------------------------------------------------------

TEST_F(CompanionsTest, ForwardKindAnswersDetachedAndTransfers) {
  WriteVoiceMail(kVoiceMailForward, 2, "sip:carol@example.test");
  Make();
  void* h = Incoming();
  const std::string x = Hex(h);
  Dispatch(19, 100);
  EXPECT_EQ(Calls("sipAcceptCall"), 0u);
  Dispatch(1, 100);
  const int detach = JournalIndex("sipDetachAudioLine(" + x + ", true)");
  const int accept = JournalIndex("sipAcceptCall(" + x + ")");
  const int transfer = JournalIndex("sipTransferCall(" + x + ", \"sip:carol@example.test\")");
  // The order differs from the local machine, which accepts first and detaches afterwards. Here
  // the detach has to come first, then the accept, and the transfer needs an answered call.
  ASSERT_GE(detach, 0) << "the devices must be off before the call is answered";
  EXPECT_GT(accept, detach);
  EXPECT_GT(transfer, accept);
  EXPECT_TRUE(MachineOn(1).Forwarded());
  // Forwarding does not pass through the announcement and recording states; only the Forwarded
  // flag tells that the machine acted.
  EXPECT_EQ(MachineOn(1).GetState(), amsInactiv);
  EXPECT_EQ(Calls("sipHangupCall"), 0u);
  Dispatch(30, 100);
  EXPECT_EQ(Calls("sipTransferCall"), 1u) << "forwarded once";

  // The target refuses: nobody is left alone with an open line.
  Deliver(SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED, h);
  EXPECT_TRUE(Journaled("sipHangupCall(" + x + ")"));
  CallerHangsUp(h);
  ASSERT_EQ(history.Count(), 1);
  EXPECT_EQ(history.GetItemAt(0)->AnsweringMachineText, "sip:carol@example.test");
  EXPECT_TRUE(VoiceFiles(".kvm").empty());
}

TEST_F(CompanionsTest, ForwardKindWithoutAnAddressKeepsRinging) {
  WriteVoiceMail(kVoiceMailForward, 1, "");
  Make();
  void* h = Incoming();
  Dispatch(100, 100);
  EXPECT_EQ(StateOf(1), mlcsOffering);
  // An empty address has to be noticed before the call is accepted, or the caller would be
  // connected with nowhere to go.
  EXPECT_EQ(Calls("sipAcceptCall"), 0u);
  EXPECT_EQ(Calls("sipTransferCall"), 0u);
  // Answered by the user, it is not shown as forwarded.
  Deliver(SIP_NOTIFY_STATE_CONNECTED, h);
  Dispatch();
  CallerHangsUp(h);
  ASSERT_EQ(history.Count(), 1);
  EXPECT_TRUE(history.GetItemAt(0)->AnsweringMachineText.isEmpty());
}

// The caller's audio keeps coming on the media thread while the call ends
// and its message is saved.
TEST_F(CompanionsTest, MessageArrivingWhileTheCallEnds) {
  WriteVoiceMail(kVoiceMailLocal, 1);
  Make();
  void* h = Incoming();
  Dispatch(10, 100);
  PlaybackEnds(h, 1, amsRecording);
  std::atomic<bool> stop{false};
  std::thread media([&] {
    // The loop is bounded, so the thread ends by itself even if the stop flag were never set.
    for (int i = 0; i < 5000 && !stop; ++i) fake.FireLineRecord(h, Samples(160, 5));
  });
  // Waits for more than ten blocks of 320 bytes, so there is a message to save when the call ends.
  // The result is not asserted here: leaving the test with the thread still joinable would
  // terminate the program.
  PumpUntil([&] { return MachineOn(1).MessageBytes() > 3200; });
  CallerHangsUp(h);
  stop = true;
  // The join has to come before the first ASSERT below for the same reason.
  media.join();
  ASSERT_EQ(history.Count(), 1);
  foundation::TMemoryStream wav;
  ASSERT_TRUE(history.GetItemAt(0)->LoadMedia(wav));
  EXPECT_GT(wav.Size(), 44u + 3200u);
  // The message must consist of whole blocks of 320 bytes; a remainder would mean that a block was
  // cut while the message was being saved.
  EXPECT_EQ((wav.Size() - 44) % 320, 0u);
}

// ---- Predialing -------------------------------------------------------------------

TEST(PostDialPieces, BlocksWithSound) {
  struct Case {
    std::vector<int16_t> samples;
    bool sound;
  };
  // The limit lies between 64, still silence, and 65, already sound, and one loud sample is enough
  // for a block. -32768 is listed because its magnitude does not fit into 16 bits.
  const Case cases[] = {{{0, 0, 0}, false}, {{8, -8, 8, -8}, false}, {{64, -64}, false},
                        {{0, 65}, true},    {{0, -1000, 0}, true},   {{}, false},
                        {{32767}, true},    {{-32768}, true}};
  for (const Case& c : cases) {
    std::vector<uint8_t> b;
    for (int16_t s : c.samples) {
      b.push_back(uint8_t(uint16_t(s) & 0xFF));
      b.push_back(uint8_t(uint16_t(s) >> 8));
    }
    EXPECT_EQ(TSimpleLineRecorder::BlockHasSound(b.data(), uint32_t(b.size())), c.sound)
        << ::testing::PrintToString(c.samples);
  }
  // A lone byte is no sample.
  const uint8_t odd[] = {0xFF};
  EXPECT_FALSE(TSimpleLineRecorder::BlockHasSound(odd, 1));
  EXPECT_FALSE(TSimpleLineRecorder::BlockHasSound(nullptr, 4));
}

class PredialTest : public CompanionsTest {
 protected:
  // Switches predialing on: calls go to TelephoneNumber first, and the number the user typed
  // follows once the far end is heard. MaxRecordCounter is the number of blocks with sound that
  // this takes, here three.
  void SetUp() override {
    CompanionsTest::SetUp();
    settings.Vars.PreDialing_Enabled = true;
    settings.Vars.TelephoneNumber = "0800111";
    settings.Vars.MaxRecordCounter = 3;
  }
  void Fire(void* h, int blocks, int16_t value) {
    std::thread([&] {
      for (int i = 0; i < blocks; ++i) fake.FireLineRecord(h, Samples(160, value));
    }).join();
  }
};

TEST_F(PredialTest, SilenceNeverReleasesThreeBlocksWithSoundDo) {
  Make();
  const int line = PlaceCall("+49301234");
  // The call is created with the predial number, not with the one that was typed.
  EXPECT_NE(fake.CallsOf("sipCreateCall").back().find(", \"0800111\","), std::string::npos)
      << fake.CallsOf("sipCreateCall").back();
  void* h = Line(line)->GetSipHandle();
  const std::string x = Hex(h);
  EXPECT_EQ(Calls("sipDetachAudioLine"), 0u) << "a call that is not connected is left alone";
  Connect(line);
  Dispatch();
  EXPECT_TRUE(Journaled("sipSetLineRecordCallback(" + x + ", fn)"));
  EXPECT_TRUE(Journaled("sipDetachAudioLine(" + x + ", true)"));
  TSimpleLineRecorder& detector = CompanionsOn(line).PostDial();
  EXPECT_TRUE(detector.Listening());

  // Digital silence and G.711 A-law silence (+-8) go on for ever.
  Fire(h, 200, 0);
  Fire(h, 200, 8);
  Fire(h, 200, -8);
  Dispatch(5);
  EXPECT_EQ(detector.SoundCounter(), 0u);
  EXPECT_TRUE(postDial.empty());
  // Two blocks are one short of the limit. The third, below, is negative and shows that loudness
  // counts, not sign.
  Fire(h, 2, 3000);
  Dispatch();
  EXPECT_TRUE(postDial.empty());
  Fire(h, 1, -3000);
  Dispatch();
  ASSERT_EQ(postDial.size(), 1u);
  // The number as dialled through the rules: "+" became "00".
  EXPECT_EQ(postDial[0].first, "0049301234");
  EXPECT_EQ(postDial[0].second, h);
  EXPECT_TRUE(Journaled("sipSetLineRecordCallback(" + x + ", null)"));
  EXPECT_TRUE(Journaled("sipDetachAudioLine(" + x + ", false)"));
  EXPECT_TRUE(detector.Done());
  // After the release the hook is gone, so further sound must not send the digits a second time.
  Fire(h, 10, 3000);
  Dispatch(3);
  EXPECT_EQ(postDial.size(), 1u);
}

TEST_F(PredialTest, DigitsAreTheResolvedNumberWithoutHost) {
  struct Case {
    const char* typed;
    const char* digits;
  };
  // A leading "+" turns into "00" and everything from the "@" on is dropped, while letters and "#"
  // inside the number stay as typed.
  const Case cases[] = {{"0301234", "0301234"}, {"+4930", "004930"}, {"123@pbx.example.test", "123"}, {"12a#", "12a#"}};
  Make();
  fake.ScriptEndNotifies(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    postDial.clear();
    const int line = PlaceCall(c.typed);
    void* h = Line(line)->GetSipHandle();
    Connect(line);
    Dispatch();
    Fire(h, 3, 1000);
    Dispatch();
    ASSERT_EQ(postDial.size(), 1u);
    EXPECT_EQ(postDial[0].first, c.digits);
    lines->HangUpAll();
    // The next case must start without a leftover call, so the loop dispatches the end
    // notifications and purges until no line remains.
    ASSERT_TRUE(PumpUntil([&] {
      Dispatch();
      lines->PurgeIdleCalls();
      return lines->GetCallCount() == 0;
    }));
  }
}

TEST_F(PredialTest, OffItDoesNothing) {
  settings.Vars.PreDialing_Enabled = false;
  Make();
  const int line = PlaceCall("0301234");
  // With predialing off the typed number is dialled directly, and the later checks show that the
  // connected call keeps its audio devices and gets no recording hook.
  EXPECT_NE(fake.CallsOf("sipCreateCall").back().find("\"0301234\""), std::string::npos);
  void* h = Connect(line);
  Dispatch(10);
  EXPECT_FALSE(fake.HasLineRecordCallback(h));
  EXPECT_EQ(Calls("sipDetachAudioLine"), 0u);
  EXPECT_FALSE(CompanionsOn(line).PostDial().Listening());
}

// A call that ends while listening lets go of the audio hook.
TEST_F(PredialTest, CallEndingWhileListening) {
  Make();
  const int line = PlaceCall("0301234");
  void* h = Connect(line);
  Dispatch();
  ASSERT_TRUE(fake.HasLineRecordCallback(h));
  Deliver(SIP_NOTIFY_STATE_DISCONNECTED, h);
  Dispatch(2);
  EXPECT_FALSE(fake.HasLineRecordCallback(h));
  // Sound that arrives after the end would have been enough for a release, five blocks against
  // three, but must no longer send digits for a dead call.
  Fire(h, 5, 3000);
  lines->PurgeIdleCalls();
  EXPECT_EQ(lines->GetCallCount(), 0);
  EXPECT_TRUE(postDial.empty());
}

}  // namespace
}  // namespace quorix::engine::test
