// The block judge of the link tests on made signals whose answers are
// known: a tone off by a given drift is clean at its pitch, a gap or a
// click spoils its block and counts its milliseconds, a wrong tone is not
// clean, the gain is read back.

#include "testsupport/ToneBlockJudge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>
#include <vector>

namespace ardvex::test {
namespace {

constexpr double kRate = 48000;

std::vector<float> sine(double hz, double amplitude, size_t frames, double phase = 0.3) {
  std::vector<float> samples(frames);
  for (size_t n = 0; n < frames; ++n) {
    samples[n] = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(n) / kRate + phase));
  }
  return samples;
}

TEST(ToneBlockJudgeTest, ADriftedToneIsCleanAtItsOwnPitch) {
  struct Case {
    double hz;
    double ppm;
  };
  for (const Case c : {Case{310, 0}, Case{310, 100}, Case{1570, -50.005}, Case{18370, 100.005}, Case{12730, -300},
                       Case{4130, 1000}}) {
    SCOPED_TRACE(std::to_string(c.hz) + " Hz at " + std::to_string(c.ppm) + " ppm");
    const auto samples = sine(c.hz * (1 + c.ppm / 1e6), 0.25, 48000);
    DirectionJudgement judged;
    // The fit starts from the drift expected; a few ppm off it changes nothing.
    judgeStretch({samples}, {c.hz}, c.ppm + 3, kRate, judged);
    EXPECT_EQ(judged.blocks, 10u);
    EXPECT_EQ(judged.clean, 10u);
    EXPECT_GT(judged.worstSnrDb, 90);  // float samples: about 130 dB
    EXPECT_EQ(judged.offToneMs, 0);
    ASSERT_EQ(judged.stretchPitchPpm.size(), 1u);
    EXPECT_NEAR(judged.stretchPitchPpm[0], c.ppm, 0.05);
    EXPECT_NEAR(judged.gainsDb(0.25)[0], 0, 0.001);
  }
}

TEST(ToneBlockJudgeTest, AGapOrAClickSpoilsItsBlockAlone) {
  auto samples = sine(770, 0.25, 48000);
  // 10 ms of silence in block 3, one sample's click in block 7.
  std::fill(samples.begin() + 3 * 4800 + 1000, samples.begin() + 3 * 4800 + 1480, 0.0f);
  samples[7 * 4800 + 2222] += 0.2f;
  // Judged as two stretches, as the links tests judge a minute: the
  // report places each unclean block from the first stretch's start.
  DirectionJudgement judged;
  judgeStretch({std::vector<float>(samples.begin(), samples.begin() + 24000)}, {770}, 0, kRate, judged);
  judgeStretch({std::vector<float>(samples.begin() + 24000, samples.end())}, {770}, 0, kRate, judged);
  EXPECT_EQ(judged.blocks, 10u);
  EXPECT_EQ(judged.clean, 8u);
  EXPECT_NEAR(judged.cleanFraction(), 0.8, 1e-12);
  // The gap's 10 ms cover two to three 5 ms windows, the click one.
  EXPECT_GE(judged.offToneMs, 15);
  EXPECT_LE(judged.offToneMs, 20);
  EXPECT_NEAR(judged.stretchPitchPpm[0], 0, 0.05);
  EXPECT_NEAR(judged.stretchPitchPpm[1], 0, 0.05);
  EXPECT_EQ(judged.uncleanChannelsByBlock, (std::map<size_t, size_t>{{3, 1}, {7, 1}}));
  EXPECT_NE(judged.figures(0.25).find("unclean blocks at (s, channels): 0.3 x1 0.7 x1"), std::string::npos)
      << judged.figures(0.25);
}

// A splice (the playout skipping or repeating audio under a 5 ms
// crossfade) breaks its block's phase: not clean, and a tone with a break,
// never silence. Read as no tone at all, such blocks went into the links'
// reports as -300 dB with no time off the tone.
TEST(ToneBlockJudgeTest, ASpliceSpoilsItsBlockAsATonesBreakNotAsSilence) {
  for (const double hz : {410.0, 1730.0, 4130.0, 13370.0, 17930.0}) {
    for (const int skip : {480, -480, 120}) {
      SCOPED_TRACE(std::to_string(hz) + " Hz, splice by " + std::to_string(skip) + " frames");
      const auto before = sine(hz, 0.25, 4800);
      const auto after = sine(hz, 0.25, 4800, 0.3 + 2 * std::numbers::pi * hz * skip / kRate);
      std::vector<float> samples(before);
      constexpr size_t kAt = 2000;
      constexpr size_t kFade = 240;
      for (size_t n = kAt; n < samples.size(); ++n) {
        const double g = n < kAt + kFade ? 0.5 - 0.5 * std::cos(std::numbers::pi * double(n - kAt) / kFade) : 1.0;
        samples[n] = float((1 - g) * before[n] + g * after[n]);
      }
      DirectionJudgement judged;
      judgeStretch({samples}, {hz}, 0, kRate, judged);
      EXPECT_EQ(judged.clean, 0u);
      EXPECT_GT(judged.worstSnrDb, -20);
      EXPECT_GE(judged.offToneMs, 5);
    }
  }
}

TEST(ToneBlockJudgeTest, AnotherToneOrSilenceIsNeverClean) {
  DirectionJudgement judged;
  judgeStretch({sine(890, 0.25, 9600), std::vector<float>(9600, 0.0f)}, {770, 310}, 0, kRate, judged);
  EXPECT_EQ(judged.blocks, 4u);
  EXPECT_EQ(judged.clean, 0u);
  EXPECT_TRUE(std::isnan(judged.stretchPitchPpm[0]));
  EXPECT_EQ(judged.gainsDb(0.25)[0], -300);
}

TEST(ToneBlockJudgeTest, NoiseAt50DbBelowTheToneIsNotClean) {
  auto samples = sine(1130, 0.25, 4800);
  uint32_t seed = 1;
  for (float& s : samples) {
    seed = seed * 1664525u + 1013904223u;
    // Uniform noise of RMS 0.25 / sqrt(2) x 10^(-50/20).
    s += float((double(seed) / 4294967296.0 - 0.5) * std::sqrt(12.0) * 0.25 / std::sqrt(2.0) * std::pow(10, -2.5));
  }
  DirectionJudgement judged;
  judgeStretch({samples}, {1130}, 0, kRate, judged);
  EXPECT_EQ(judged.clean, 0u);
  EXPECT_NEAR(judged.worstSnrDb, 50, 0.5);
}

}  // namespace
}  // namespace ardvex::test
