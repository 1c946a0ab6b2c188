/*
 * Checks a sample rate converter at three levels: what its creation accepts, how it streams block
 * by block, and how it converts one block on its own. The streaming tests ask for an exact number
 * of output frames per call and tell a refused block (no value) from one that yields nothing (0).
 * The one-shot tests add silent pad blocks after the input until the wanted count is reached.
 * Inputs are generated sines, so the aligned result at the other rate can be computed and compared
 * directly.
 */
#include "ArdvexCore/engine/VResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace ardvex::engine {
namespace {

// The phase is 0 at frame 0 at any rate, so tones made at two rates describe the same signal from
// the same instant. A 1000 Hz tone over 480 frames at 48000 is 10 whole cycles, so repeating that
// block gives a continuous stream.
std::vector<float> tone(int64_t frames, double frequency, double rate, double amplitude = 0.5) {
  std::vector<float> samples(static_cast<size_t>(frames));
  for (int64_t n = 0; n < frames; ++n) {
    samples[static_cast<size_t>(n)] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
  }
  return samples;
}

TEST(VResamplerTest, CreationPicksTheDirectionOrFails) {
  struct Case {
    const char* name;
    int64_t sourceRate;
    int64_t targetRate;
    int64_t inputCapacity;
    int64_t outputCapacity;
    bool made;
    ResamplerDirection direction;
  };
  // The working output capacities are the converted input length rounded up, plus 16: 2880 frames
  // from 44100 to 48000 make 3134.7, so 3135 + 16 = 3151. The failing rows leave the direction
  // empty because it is not read for them.
  const Case cases[] = {
      {"up", 44100, 48000, 2880, 3151, true, ResamplerDirection::resamplerUp},
      {"down", 48000, 44100, 2880, 2662, true, ResamplerDirection::resamplerDown},
      {"same rate still makes a converter", 48000, 48000, 480, 496, true, ResamplerDirection::sameRate},
      {"no output room", 44100, 48000, 2880, 0, false, {}},
      {"no source rate", 0, 48000, 2880, 3151, false, {}},
      {"no target rate", 44100, 0, 2880, 3151, false, {}},
      {"no input room", 44100, 48000, 0, 3151, false, {}},
      {"input room beyond 31 bits", 44100, 48000, int64_t{1} << 31, 3151, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resampler = VResampler::create(c.sourceRate, c.targetRate, c.inputCapacity, c.outputCapacity);
    ASSERT_EQ(resampler != nullptr, c.made);
    if (!resampler) continue;
    EXPECT_EQ(resampler->direction, c.direction);
    EXPECT_EQ(resampler->channelCount, 1);
    const bool down = c.direction == ResamplerDirection::resamplerDown;
    ASSERT_EQ(resampler->resamplerDown != nullptr, down);
    // Equal rates keep their state on the up side, so exactly one of the two states exists, and
    // the dereference below relies on these two assertions.
    ASSERT_EQ(resampler->resamplerUp != nullptr, !down);
    const ResamplerState& state = down ? *resampler->resamplerDown : *resampler->resamplerUp;
    EXPECT_EQ(state.inputCapacity, c.inputCapacity);
    EXPECT_EQ(state.outputCapacity, c.outputCapacity);
    EXPECT_NE(state.state, nullptr);
  }
}

TEST(VResamplerTest, ConvertExactRefusesOutOfRangeBlocks) {
  auto resampler = VResampler::create(44100, 48000, 441, 496);
  ASSERT_NE(resampler, nullptr);
  std::vector<float> in(500), out(600);
  struct Case {
    const char* name;
    int64_t inputOffset;
    int64_t inputCount;
    int64_t outputOffset;
    int64_t outputCount;
  };
  // The valid block here is 441 frames in and 480 out, and each row breaks one limit. 442 still
  // fits the 500-frame buffer but not the converter's capacity of 441, while 100 + 441 = 541 fits
  // the capacity but runs past the buffer.
  const Case cases[] = {
      {"negative input count", 0, -1, 0, 480},
      {"input above the capacity", 0, 442, 0, 480},
      {"input past the buffer", 100, 441, 0, 480},
      {"negative input offset", -1, 441, 0, 480},
      {"no output", 0, 441, 0, 0},
      {"output past the buffer", 0, 441, 200, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resampler->convertExact(in, c.inputOffset, c.inputCount, out, c.outputOffset, c.outputCount),
              std::nullopt);
  }
}

TEST(VResamplerTest, SameRateCopiesEqualCountsAndAnswersZeroOtherwise) {
  auto resampler = VResampler::create(48000, 48000, 480, 496);
  ASSERT_NE(resampler, nullptr);
  EXPECT_TRUE(resampler->prime());
  EXPECT_EQ(resampler->latencyFrames(), 0);
  const std::vector<float> in = tone(480, 1000, 48000);
  // The tone stays within 0.5 of zero, so a frame left at -1 cannot pass for a copied one.
  std::vector<float> out(500, -1.0f);
  EXPECT_EQ(resampler->convertExact(in, 0, 480, out, 10, 480), 480);
  EXPECT_EQ(std::vector<float>(out.begin() + 10, out.begin() + 490), in);
  // Unequal counts at one rate are in range, so the answer is 0 and not the empty value.
  EXPECT_EQ(resampler->convertExact(in, 0, 480, out, 0, 479), 0);
}

TEST(VResamplerTest, PrimedStreamAnswersEveryBlockFromTheFirst) {
  auto resampler = VResampler::create(48000, 44100, 480, 457);
  ASSERT_NE(resampler, nullptr);
  ASSERT_TRUE(resampler->prime());
  EXPECT_GT(resampler->latencyFrames(), 0);
  const std::vector<float> in = tone(480, 1000, 48000);
  std::vector<float> out(441);
  for (int block = 0; block < 200; ++block) {
    SCOPED_TRACE(block);
    // 480 frames at 48000 last as long as 441 at 44100. Despite the filter's latency, priming lets
    // even block 0 return its full count.
    ASSERT_EQ(resampler->convertExact(in, 0, 480, out, 0, 441), 441);
  }
}

// A block converted on its own comes out aligned with its input: the one
// shot re-renders buffered playout audio, which must not move in time.
TEST(VResamplerTest, OneShotConvertsABlockAlignedWithItsInput) {
  auto resampler = VResampler::create(44100, 48000, 4410, 4816, VResampler::kOneShotRecipe);
  ASSERT_NE(resampler, nullptr);
  const std::vector<float> in = tone(4410, 1000, 44100);
  const std::vector<float> pad(256, 0.0f);
  std::vector<float> out(4816);
  // Used as a stream first: the one shot must start afresh regardless.
  std::vector<float> scratch(4816);
  for (int i = 0; i < 5; ++i) (void)resampler->convertExact(in, 0, 4410, scratch, 0, 4800);

  ASSERT_EQ(resampler->convertOneShot(in, 4410, out, 4816, 4800, pad), 4800);
  const std::vector<float> ideal = tone(4800, 1000, 48000);
  double residual = 0;
  int64_t counted = 0;
  // Away from the block's abrupt edges, where the filter rings.
  for (size_t n = 400; n < 4400; ++n, ++counted) residual += std::pow(out[n] - ideal[n], 2.0);
  // Root mean square error over 4000 frames, relative to a full scale of 1. The limit of -110 dB
  // is about 0.0000032, whereas output late by a single frame would give about 0.046, so the check
  // also catches a shift in time.
  residual = std::sqrt(residual / static_cast<double>(counted));
  EXPECT_LT(residual, std::pow(10.0, -110.0 / 20.0)) << 20.0 * std::log10(residual) << " dBFS";
}

TEST(VResamplerTest, OneShotPadsShortBlocksAndGivesUpAfterSixtyFourPads) {
  const std::vector<float> in = tone(64, 1000, 44100);
  const std::vector<float> pad(256, 0.0f);
  const std::vector<float> onePad(1, 0.0f);
  struct Case {
    const char* name;
    int64_t sourceRate;
    int64_t targetRate;
    int64_t inputCount;
    int64_t outputCapacity;
    int64_t wanted;
    const std::vector<float>* pad;
    int64_t expected;
  };
  // 64 frames at 44100 make only 69.7 at 48000, so 70 needs a pad. With one-frame pads, 64 + 64 =
  // 128 input frames make about 139, far below 4000, and the answer is 0 rather than a partial
  // count. At equal rates a block counts only if its length equals the wanted one.
  const Case cases[] = {
      {"short block completed by pads", 44100, 48000, 64, 100, 70, &pad, 70},
      {"wanted limited by the output capacity", 44100, 48000, 64, 50, 70, &pad, 50},
      {"64 one-frame pads are not enough", 44100, 48000, 64, 4000, 4000, &onePad, 0},
      {"nothing wanted", 44100, 48000, 64, 100, 0, &pad, 0},
      {"no input", 44100, 48000, 0, 100, 70, &pad, 0},
      {"same rate, equal counts copy", 48000, 48000, 64, 100, 64, &pad, 64},
      {"same rate, pad of the wanted length", 48000, 48000, 64, 300, 256, &pad, 256},
      {"same rate, nothing fits", 48000, 48000, 64, 100, 70, &pad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resampler = VResampler::create(c.sourceRate, c.targetRate, 256, 300);
    ASSERT_NE(resampler, nullptr);
    std::vector<float> out(300);
    EXPECT_EQ(resampler->convertOneShot(in, c.inputCount, out, c.outputCapacity, c.wanted, *c.pad), c.expected);
  }
}

}  // namespace
}  // namespace ardvex::engine
