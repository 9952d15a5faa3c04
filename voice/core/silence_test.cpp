/*
 * Feeds synthetic signals with known loud stretches to the loudness and trimming functions and
 * compares the exact bounds of what is kept, which follow from the default settings at 16 kHz.
 */
#include "core/silence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvane::voice {
namespace {

TEST(Silence, Rms) {
  EXPECT_EQ(Rms({}), 0);
  EXPECT_EQ(Rms(std::vector{0.5f, -0.5f}), 0.5f);
}

TEST(Silence, KeepsPaddedSpeech) {
  // A 20 ms frame is 320 samples, the padding 4000, and 300 ms of speech 15 frames. So 4800 loud
  // samples keep 4800 + 4000 = 8800.
  const struct {
    int size, loud_begin, loud_end, kept_begin, kept_end;
  } cases[] = {
      {319, 0, 319, 0, 0},                   // Less than a frame.
      {160000, 0, 0, 0, 0},                  // Silence.
      {16000, 0, 14 * 320, 0, 0},            // One frame too few.
      {16000, 0, 15 * 320, 0, 8800},         // Just enough.
      {160000, 32000, 64000, 28000, 68000},  // Padded on both sides.
      {16100, 9600, 16100, 5600, 16100},     // The padding reaches into the last, partial frame.
  };
  for (const auto& c : cases) {
    std::vector<float> samples(c.size);
    std::fill(samples.begin() + c.loud_begin, samples.begin() + c.loud_end, 0.1f);
    const Samples kept = SilenceTrim{}.Trim(samples);
    EXPECT_EQ(std::ssize(kept), c.kept_end - c.kept_begin) << c.size << ", loud until " << c.loud_end;
    // The result must be a view into the input, not a copy.
    EXPECT_TRUE(kept.empty() || kept.data() == &samples[c.kept_begin]) << c.size << ", loud until " << c.loud_end;
  }
}

TEST(Silence, FollowsItsSettings) {
  const std::vector<float> samples(16000, 0.5f);
  // A frame exactly at the threshold counts as voiced.
  EXPECT_EQ(SilenceTrim{.threshold = 0.5f}.Trim(samples).size(), samples.size());
  EXPECT_TRUE(SilenceTrim{.frame_ms = 0}.Trim(samples).empty());
}

}  // namespace
}  // namespace orvane::voice
