/*
 * Checks which tone the sound engine plays, on which device, and how keypad digits are echoed and
 * sent. Most tests set up calls in a fake call view, let the engine tick against a virtual sound
 * card, and then measure the recorded samples for cadence, pitch and level; the tone choice itself
 * is also tested as a plain function. The engine learns of changes only through Tick, so a test
 * alters the calls or settings first and ticks afterwards. Recordings hold 8 samples per
 * millisecond, which is how times and sample counts convert below.
 */
#include "quorix/engine/sound_engine.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/audio_device.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/tests/virtual_card.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {
namespace {

using test::Cadence;
using test::MatchesPattern;
using test::Rms;
using test::ToneShare;
using test::VirtualCard;
using Tone = TSoundEngine::TTone;

TSoundCallInfo Call(int line, uint8_t state, bool hasAudio = false) {
  TSoundCallInfo c;
  c.line = line;
  c.state = state;
  c.accountSlot = 0;
  c.hasAudio = hasAudio;
  c.sipHandle = 100 + line;
  return c;
}

// Stands in for the phone's calls: a test writes the fields, the engine reads them at its next
// tick, and digits the engine sends are collected in order.
class FakeCalls final : public TSoundCallView {
 public:
  std::optional<TSoundCallInfo> selected, ringing;
  bool others = false;  // calls that are neither selected nor ringing
  std::map<int, bool> accountRingBack{{0, true}};
  std::vector<std::pair<int, char>> sent;

  std::optional<TSoundCallInfo> SelectedCall() const override { return selected; }
  std::optional<TSoundCallInfo> RingingCall() const override { return ringing; }
  bool HasAnyCall() const override { return selected || ringing || others; }
  // An unknown slot gives nothing, which is not the same as false: the engine treats a missing
  // account as one that allows ring-back.
  std::optional<bool> AccountPlaysRingBack(int slot) const override {
    const auto it = accountRingBack.find(slot);
    if (it == accountRingBack.end()) return std::nullopt;
    return it->second;
  }
  void SendDtmf(const TSoundCallInfo& call, char digit) override { sent.emplace_back(call.sipHandle, digit); }
};

// The generated tones' amplitude (25 % of full scale) at the speaker level.
constexpr int kSpeakerLevel = 80;
// 80 percent of 8191 is 6552.8, and a sine of that amplitude has an RMS of about 4633, the level
// the recordings are measured against.
constexpr double kToneAmplitude = 8191.0 * kSpeakerLevel / 100;
constexpr double kToneRms = kToneAmplitude / M_SQRT2;

// The engine works on the other members, so it is declared after them, and a test can change
// settings or calls while it runs. Everything is switched on at the start; a test turns off what
// it wants to do without.
struct SoundRig {
  VirtualCard card;
  foundation::TSettings vars{};
  foundation::TAudioResources resources;
  TAudioSettings audio;  // the virtual card's devices
  FakeCalls calls;
  std::unique_ptr<TSoundEngine> engine;

  SoundRig() {
    vars.PlayRingBack = vars.AllowKnock = vars.DTMF_PlayLocal = vars.DTMF_PlayRemote = true;
    vars.RingToneIndex = 1;
    // Tones and ringing get separate devices, so a sound on the wrong one shows up in the other
    // recording.
    audio.SetOutputDeviceName("virtual-speaker");
    audio.SetRingDeviceName("virtual-ring");
    audio.SetSpeakerAttenuation(kSpeakerLevel);
    engine = std::make_unique<TSoundEngine>(TSoundEngine::Context{vars, resources, audio, calls, card.clock});
  }
  // The engine goes first, while the card, settings and calls it uses are still alive.
  ~SoundRig() { engine.reset(); }

  // ms of card time with a tick every 10 ms.
  void Run(int ms) {
    // The card draws from both players, so call tones and digit echoes are recorded as they would
    // sound together.
    card.Run(ms, {&engine->TonePlayer(), &engine->DigitPlayer()}, [this] { engine->Tick(); });
  }
};

// The choice depends on the two calls, the two switches and the tone playing now. The current tone
// is passed in because some combinations leave it alone; several rows start from a different tone
// than they expect, to show that it really changes.
TEST(SoundEngine, ToneChoiceFollowsTheCalls) {
  const auto none = std::optional<TSoundCallInfo>();
  struct Case {
    const char* what;
    std::optional<TSoundCallInfo> selected, ringing;
    bool ringBack, knock;
    uint8_t current, want;
  };
  // A ringing call only knocks when it is a second one. If the selected call is itself the ringing
  // one, it rings, and a selected call on hold does not turn ringing into knocking either.
  const Case cases[] = {
      {"no selected call keeps the tone", none, Call(2, mlcsOffering), true, true, Tone::kBusy, Tone::kBusy},
      {"dial tone", Call(1, mlcsDialtone), none, true, true, Tone::kNone, Tone::kDialTone},
      {"dialing is silent", Call(1, 4), none, true, true, Tone::kDialTone, Tone::kNone},
      {"ring-back", Call(1, mlcsRingBack), none, true, true, Tone::kNone, Tone::kRingBack},
      {"ring-back not allowed", Call(1, mlcsRingBack), none, false, true, Tone::kRingBack, Tone::kNone},
      {"proceeding alone is silent", Call(1, mlcsProceeding), none, true, true, Tone::kNone, Tone::kNone},
      {"busy", Call(1, mlcsBusy), none, true, true, Tone::kNone, Tone::kBusy},
      {"connected is silent", Call(1, mlcsConnected), none, true, true, Tone::kKnock, Tone::kNone},
      {"the selected call rings", Call(2, mlcsOffering), Call(2, mlcsOffering), true, true, Tone::kNone, Tone::kRing},
      {"second call during dial tone", Call(1, mlcsDialtone), Call(2, 1), true, true, Tone::kNone, Tone::kDialTone},
      {"second call while proceeding", Call(1, mlcsProceeding), Call(2, 1), true, true, Tone::kNone, Tone::kRingBack},
      {"... without ring-back", Call(1, mlcsProceeding), Call(2, 1), false, true, Tone::kRingBack, Tone::kNone},
      {"second call while connected knocks", Call(1, mlcsConnected), Call(2, 1), true, true, Tone::kNone, Tone::kKnock},
      {"... unless knocking is off", Call(1, mlcsConnected), Call(2, 1), true, false, Tone::kKnock, Tone::kNone},
      {"second call while on hold rings", Call(1, mlcsOnHold), Call(2, 1), true, true, Tone::kNone, Tone::kRing},
      {"second call in another state keeps the tone", Call(1, mlcsBusy), Call(2, 1), true, true, Tone::kBusy, Tone::kBusy},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TSoundEngine::ChooseTone(c.selected, c.ringing, c.ringBack, c.knock, c.current), c.want) << c.what;
}

// The last case has the program switch off and early media on and still expects ring-back: without
// an account on the slot neither of them is looked at.
TEST(SoundEngine, RingBackNeedsBothSwitchesAndNoEarlyMedia) {
  struct Case {
    const char* what;
    std::optional<bool> account;  // nothing: no account on the slot
    bool program, earlyMedia;
    uint8_t want;
  };
  const Case cases[] = {
      {"both on", true, true, false, Tone::kRingBack},
      {"account off", false, true, false, Tone::kNone},
      {"program off", true, false, false, Tone::kNone},
      {"early media", true, true, true, Tone::kNone},
      {"no account: allowed", std::nullopt, false, true, Tone::kRingBack},
  };
  for (const Case& c : cases) {
    SoundRig rig;
    rig.vars.PlayRingBack = c.program;
    rig.calls.accountRingBack.clear();
    // For the case without an account the map stays empty, so the fake view answers with nothing.
    if (c.account) rig.calls.accountRingBack[0] = *c.account;
    rig.calls.selected = Call(1, mlcsRingBack, c.earlyMedia);
    rig.engine->Tick();
    EXPECT_EQ(rig.engine->CurrentTone(), c.want) << c.what;
    // The chosen tone and the player must agree after a single tick, not only the engine's own
    // record of the tone.
    EXPECT_EQ(rig.engine->TonePlayer().IsPlaying(), c.want != Tone::kNone) << c.what;
  }
}

// Each call-progress tone on the speaker: 425 Hz at the speaker level, in
// its cadence; nothing on the ring device.
TEST(SoundEngine, CallProgressTonesHaveTheirPitchLevelAndCadence) {
  struct Case {
    const char* what;
    std::optional<TSoundCallInfo> selected, ringing;
    std::vector<test::Run> pattern;
    size_t periods;
    int ms;
  };
  // Each run lasts longer than the periods it must show: ring-back needs 3650 ms of 4000, busy 3
  // times 900 of 3000, knock 1910 of 2200. An empty pattern stands for a tone without pauses.
  const Case cases[] = {
      {"dial tone", Call(1, mlcsDialtone), std::nullopt, {}, 0, 1000},
      {"ring-back", Call(1, mlcsRingBack), std::nullopt, {{true, 1100}, {false, 2550}}, 1, 4000},
      {"busy", Call(1, mlcsBusy), std::nullopt, {{true, 500}, {false, 400}}, 3, 3000},
      {"knock", Call(1, mlcsConnected), Call(2, mlcsOffering), {{true, 80}, {false, 50}, {true, 80}, {false, 1700}}, 1, 2200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoundRig rig;
    rig.calls.selected = c.selected;
    rig.calls.ringing = c.ringing;
    rig.Run(c.ms);
    const auto out = rig.card.Speaker();
    ASSERT_GE(out.size(), size_t(c.ms) * 8 - qx::kVirtualFileWriteFrames);  // the file trails the card
    EXPECT_TRUE(rig.card.Ring().empty());
    // A quarter of the expected level, about 1158, separates sound from silence well away from
    // both.
    const auto runs = Cadence(out, kToneRms / 4);
    if (c.pattern.empty()) {
      EXPECT_EQ(runs.size(), 1u);  // continuous
    } else {
      std::string why;
      EXPECT_TRUE(MatchesPattern(runs, c.pattern, c.periods, &why)) << why;
    }
    // Pitch and level over the first 80 ms, which sound in every cadence.
    EXPECT_GT(ToneShare(out.data(), 640, 425), 0.95);
    // 640 samples are 80 ms, as long as the shortest burst, the knock.
    EXPECT_NEAR(Rms(out.data(), 640), kToneRms, kToneRms * 0.03);
  }
}

TEST(SoundEngine, RingingSoundsOnTheRingDeviceFadingInAndFollowsItsDevice) {
  SoundRig rig;
  // The selected call is also the ringing one, the combination that rings instead of knocking.
  rig.calls.selected = rig.calls.ringing = Call(2, mlcsOffering);
  rig.Run(4000);
  EXPECT_EQ(rig.engine->CurrentTone(), Tone::kRing);
  EXPECT_TRUE(rig.card.Speaker().empty());
  auto ring = rig.card.Ring();
  ASSERT_GE(ring.size(), 31000u);
  std::string why;
  // The threshold is much lower than for the other tones because ringing starts at a tenth of the
  // level, an RMS of about 463, which a quarter of the full level would take for silence.
  EXPECT_TRUE(MatchesPattern(Cadence(ring, 200), {{true, 1100}, {false, 2550}}, 1, &why)) << why;
  EXPECT_GT(ToneShare(ring.data() + 29600, 1600, 425), 0.95);
  // 10 % at first, full after 1.8 s (the second ring, at 3.65 s).
  EXPECT_NEAR(Rms(ring.data(), 160), kToneRms * 0.10, kToneRms * 0.02);
  // Sample 29600 is 3.7 s in, 50 ms after the second ring starts, and 1600 samples are 200 ms, so
  // the window lies wholly within that ring and past the fade.
  EXPECT_NEAR(Rms(ring.data() + 29600, 1600), kToneRms, kToneRms * 0.03);

  // The ring device changes while it rings: the ringing moves there.
  rig.audio.SetRingDeviceName("virtual-speaker");
  const size_t rang = rig.card.Ring().size();
  rig.Run(1000);
  // At most one more tick, 10 ms or 80 samples, may still reach the old device.
  EXPECT_LE(rig.card.Ring().size(), rang + 80);
  EXPECT_GE(rig.card.Speaker().size(), 7000u);
  // A level change reaches the playing tone.
  rig.audio.SetSpeakerAttenuation(40);
  rig.Run(2700);  // into the next ring burst
  const auto speaker = rig.card.Speaker();
  ASSERT_GE(speaker.size(), 800u);
  // Rings start every 3.65 s, so the third one runs from 7.3 s. The card has now run 7.7 s in all,
  // which puts the last 800 samples inside it as long as the cadence carried on across the device
  // change. Level 40 is half of the earlier 80.
  EXPECT_NEAR(Rms(speaker.data() + speaker.size() - 800, 800), kToneRms / 2, kToneRms * 0.03);

  // The last call ends: silence from the next tick on.
  rig.calls.selected.reset();
  rig.calls.ringing.reset();
  rig.engine->Tick();
  EXPECT_EQ(rig.engine->CurrentTone(), Tone::kNone);
  EXPECT_FALSE(rig.engine->TonePlayer().IsPlaying());
  const size_t before = rig.card.Speaker().size();
  rig.Run(300);
  // The tone has to stop writing altogether; a recording that went on with zeros would still grow.
  EXPECT_EQ(rig.card.Speaker().size(), before);
}

TEST(SoundEngine, KeypadDigitsSoundTheirTwoTonesAndGoToAConnectedCall) {
  SoundRig rig;
  rig.calls.selected = Call(3, mlcsConnected);
  const std::string keys = "147*2580369#";
  // The stray "x" comes second, so the digits after it also show that it holds nothing up.
  for (char c : std::string("1x47*2580369#")) rig.engine->QueueDigit(c);
  // Twelve keys in 3600 ms leave 300 ms for each, enough for the 200 ms tone and its pause.
  rig.Run(3600);
  // Sent as DTMF, one by one, the stray character left out.
  ASSERT_EQ(rig.calls.sent.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(rig.calls.sent[i].first, 103);
    EXPECT_EQ(rig.calls.sent[i].second, keys[i]);
  }
  // Echoed: 200 ms of the key's two tones each, then a pause.
  const auto out = rig.card.Speaker();
  const auto runs = Cadence(out, 300);
  size_t at = 0, key = 0;
  // Walks through sounds and pauses side by side with the keys: at is the sample where the run
  // begins, key the digit expected next.
  for (const test::Run& r : runs) {
    if (r.on) {
      ASSERT_LT(key, keys.size()) << "more sounds than keys";
      EXPECT_NEAR(r.ms, 200, 10) << keys[key];
      // The frequency table holds the digits at their own value, then the star at 10 and the hash
      // at 11.
      const size_t index = keys[key] == '*' ? 10 : keys[key] == '#' ? 11 : size_t(keys[key] - '0');
      const int16_t* x = out.data() + at + 80;  // away from the edges
      // Leaves out 10 ms at either end, where the tone starts and stops, so that only the steady
      // part is measured.
      const size_t n = size_t(r.ms - 20) * 8;
      const double low = ToneShare(x, n, foundation::kDtmfFrequencies[index][0]);
      const double high = ToneShare(x, n, foundation::kDtmfFrequencies[index][1]);
      // Both tones are equally loud, so each holds about half of the energy. A wrong key would
      // miss at least one of the two.
      EXPECT_NEAR(low, 0.5, 0.05) << keys[key];
      EXPECT_NEAR(high, 0.5, 0.05) << keys[key];
      // The pause before the first key and the silence after the last one are not measured, since
      // neither lies between two digits.
      ++key;
    } else if (key > 0 && key < keys.size()) {
      EXPECT_GE(r.ms, 40) << "pause after " << keys[key - 1];
    }
    at += size_t(r.ms) * 8;
  }
  // The check inside the loop catches too many sounds, this one too few.
  EXPECT_EQ(key, keys.size());
}

TEST(SoundEngine, DigitsWithoutEchoGoOnePerTickAndOnlyToAConnectedCall) {
  struct Case {
    const char* what;
    uint8_t state;
    bool remote;
    size_t wantSent;
  };
  const Case cases[] = {
      {"connected", mlcsConnected, true, 3},
      {"connected, remote off", mlcsConnected, false, 0},
      {"dial tone", mlcsDialtone, true, 0},
  };
  for (const Case& c : cases) {
    SoundRig rig;
    // With the echo off there is no tone to wait for, so the ticks alone set the pace at which
    // digits leave the queue.
    rig.vars.DTMF_PlayLocal = false;
    rig.vars.DTMF_PlayRemote = c.remote;
    rig.calls.selected = Call(1, c.state);
    for (char d : std::string("9#0")) rig.engine->QueueDigit(d);
    rig.engine->Tick();
    // Three digits are queued, but the first tick may send no more than one; the next two ticks
    // send the rest.
    EXPECT_EQ(rig.calls.sent.size(), std::min<size_t>(c.wantSent, 1)) << c.what;
    rig.engine->Tick();
    rig.engine->Tick();
    EXPECT_EQ(rig.calls.sent.size(), c.wantSent) << c.what;
    EXPECT_FALSE(rig.engine->IsDigitPlaying()) << c.what;
  }
}

TEST(SoundEngine, DisabledItFallsSilent) {
  SoundRig rig;
  rig.calls.selected = Call(1, mlcsDialtone);
  rig.engine->Tick();
  EXPECT_TRUE(rig.engine->TonePlayer().IsPlaying());
  rig.engine->Disable();
  EXPECT_EQ(rig.engine->CurrentTone(), Tone::kNone);
  // The call is still in dial tone, so this tick would start the tone again if the engine were not
  // disabled.
  rig.engine->Tick();
  EXPECT_FALSE(rig.engine->TonePlayer().IsPlaying());
  // A call that is neither selected nor ringing keeps the current tone.
  SoundRig other;
  other.calls.selected = Call(1, mlcsBusy);
  other.engine->Tick();
  other.calls.selected.reset();
  other.calls.others = true;
  // Compare the end of the last call in the ringing test: there no call is left and the tone
  // stops, while here another call still exists and busy goes on.
  other.engine->Tick();
  EXPECT_EQ(other.engine->CurrentTone(), Tone::kBusy);
}

}  // namespace
}  // namespace quorix::engine
