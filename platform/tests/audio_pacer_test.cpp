#include "platform/audio_pacer.h"

#include <gtest/gtest.h>

namespace {

TEST(AudioPacer, CaptureGetsWhatTimeProducedUpToTheBuffer) {
  qx::ManualClock clock;
  qx::AudioPacer p(clock, 8000, 0, 800);
  EXPECT_EQ(p.credit(), 0);
  clock.advance(19);
  EXPECT_EQ(p.credit(), 152);
  clock.advance(1);
  EXPECT_EQ(p.credit(), 160);
  p.consume(160);
  EXPECT_EQ(p.credit(), 0);
  EXPECT_EQ(p.takeDropped(), 0);
  // A reader that stalls for a second finds only the buffer; the rest is
  // reported once as dropped.
  clock.advance(1000);
  EXPECT_EQ(p.credit(), 800);
  EXPECT_EQ(p.credit(), 800);
  EXPECT_EQ(p.takeDropped(), 7200);
  EXPECT_EQ(p.takeDropped(), 0);
  p.consume(800);
  clock.advance(20);
  EXPECT_EQ(p.credit(), 160);
  EXPECT_EQ(p.maxCredit(), 800);
}

TEST(AudioPacer, PlaybackMayFillItsBufferAheadThenFollowsTime) {
  qx::ManualClock clock;
  qx::AudioPacer p(clock, 8000, 800, 800);
  EXPECT_EQ(p.credit(), 800);
  p.consume(800);
  EXPECT_EQ(p.credit(), 0);
  clock.advance(40);
  EXPECT_EQ(p.credit(), 320);
  p.consume(100);
  EXPECT_EQ(p.credit(), 220);
  // After a stall the writer may refill the buffer, no more (an underrun).
  clock.advance(5000);
  EXPECT_EQ(p.credit(), 800);
  p.restart();
  EXPECT_EQ(p.credit(), 800);
  EXPECT_EQ(p.takeDropped(), 0);
}

TEST(AudioPacer, ToleranceAndOddParameters) {
  qx::ManualClock clock;
  qx::AudioPacer fast(clock, 8000, 0, 1000000, 10);
  qx::AudioPacer exact(clock, 8000, 0, 1000000);
  clock.advance(1000);
  EXPECT_EQ(fast.credit(), 8080);
  EXPECT_EQ(exact.credit(), 8000);
  // An initial credit above the limit is cut to it; negative values are 0.
  qx::AudioPacer odd(clock, 8000, 5000, 300);
  EXPECT_EQ(odd.credit(), 300);
  qx::AudioPacer none(clock, 8000, -5, -5);
  clock.advance(100);
  EXPECT_EQ(none.credit(), 0);
  none.consume(-10);
  EXPECT_EQ(none.credit(), 0);
}

}  // namespace
