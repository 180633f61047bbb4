#pragma once
// Tones in recorded call audio (8 kHz mono), measured over 20 ms blocks:
// whether a stretch carries the far end's tone, and not our own; and both
// directions of a call with a far end (baresip, linphonec) at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/tests/audio_test_util.h"
#include "tests/interop/baresip_fixture.h"

namespace qxtest {

using qx_audio_test::kToneBlock;
using qx_audio_test::measureTone;
using qx_audio_test::ToneMeasure;

// The stretch [from, to) holds `hz` clearly (and not `other`) for at least
// minMs of its time.
inline void expectTone(const std::vector<int16_t>& s, size_t from, size_t to, double hz, double other, int minMs,
                       const char* who) {
  const ToneMeasure m = measureTone(s, from, to, hz);
  const ToneMeasure o = measureTone(s, from, to, other);
  std::printf("    %s: samples %zu..%zu, %.0f Hz share %.3f (%zu of %zu blocks), %.0f Hz share %.3f\n", who, from,
              std::min(to, s.size()), hz, m.share, m.toneBlocks, m.blocks, other, o.share);
  ASSERT_GT(m.total, 1e9) << who << " got next to nothing";
  EXPECT_GT(m.share, 0.8) << who << " does not carry the " << hz << " Hz tone";
  EXPECT_LT(o.share, 0.05) << who << " carries " << other << " Hz (its own side's tone)";
  EXPECT_GE(m.toneBlocks, static_cast<size_t>(minMs / 20)) << who;
}

// No `hz` tone in [from, to): silence or nothing at all.
inline void expectNoTone(const std::vector<int16_t>& s, size_t from, size_t to, double hz, const char* who) {
  const ToneMeasure m = measureTone(s, from, to, hz);
  std::printf("    %s: samples %zu..%zu, %.0f Hz in %zu of %zu blocks\n", who, from, std::min(to, s.size()), hz,
              m.toneBlocks, m.blocks);
  EXPECT_LE(m.toneBlocks, 3u) << who << " still carries " << hz << " Hz";
}

// How far both recordings of a call with a far end have come: our
// speaker's WAV file on the virtual card, and what the far end (a baresip,
// a linphonec: anything with receivedAudio) heard.
struct AudioMarks {
  size_t ours = 0;
  size_t theirs = 0;
};

template <class Peer>
AudioMarks audioMarks(const std::string& speakerPath, const Peer& peer) {
  AudioMarks m;
  std::vector<int16_t> s;
  std::string error;
  if (readGrowingWav(speakerPath, &s, &error)) m.ours = s.size();
  if (peer.receivedAudio(&s, &error)) m.theirs = s.size();
  return m;
}

// Since from, each side heard the other's tone (and not its own) for minMs
// at least.
template <class Peer>
void expectAudioBothWays(const std::string& speakerPath, const Peer& peer, const AudioMarks& from,
                                double ourHz, double theirHz, int minMs) {
  std::vector<int16_t> ours, theirs;
  std::string error;
  ASSERT_TRUE(readGrowingWav(speakerPath, &ours, &error)) << error;
  ASSERT_TRUE(peer.receivedAudio(&theirs, &error)) << error;
  expectTone(ours, from.ours, ours.size(), theirHz, ourHz, minMs, "our speaker");
  expectTone(theirs, from.theirs, theirs.size(), ourHz, theirHz, minMs, "the far end");
}

// Whether, since from, each side has heard the other's tone for minMs: what
// a test waits for before expectAudioBothWays, as a busy machine delivers the
// audio later than the wall clock says.
template <class Peer>
bool heardBothWays(const std::string& speakerPath, const Peer& peer, const AudioMarks& from,
                          double ourHz, double theirHz, int minMs) {
  std::vector<int16_t> ours, theirs;
  std::string error;
  if (!readGrowingWav(speakerPath, &ours, &error) || !peer.receivedAudio(&theirs, &error)) return false;
  const size_t blocks = static_cast<size_t>(minMs / 20);
  return measureTone(ours, from.ours, ours.size(), theirHz).toneBlocks >= blocks &&
         measureTone(theirs, from.theirs, theirs.size(), ourHz).toneBlocks >= blocks;
}

// Since from (skipping skipSamples of each recording, where the last
// moments before from may still arrive), neither side heard the other's
// tone.
template <class Peer>
void expectSilenceBothWays(const std::string& speakerPath, const Peer& peer, const AudioMarks& from,
                                  double ourHz, double theirHz, size_t skipSamples = 0) {
  std::vector<int16_t> ours, theirs;
  std::string error;
  ASSERT_TRUE(readGrowingWav(speakerPath, &ours, &error)) << error;
  ASSERT_TRUE(peer.receivedAudio(&theirs, &error)) << error;
  expectNoTone(ours, from.ours + skipSamples, ours.size(), theirHz, "our speaker");
  expectNoTone(theirs, from.theirs + skipSamples, theirs.size(), ourHz, "the far end");
}

}  // namespace qxtest
