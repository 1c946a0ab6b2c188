#include "ArdvexCore/policies/ArdvexPCMSampleCodecPolicy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ArdvexCore/policies/tests/NotANumber.h"

namespace ardvex {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
using test::kNaNf;

TEST(ArdvexPCMSampleCodecPolicyTest, Int16) {
  struct Case {
    float x;
    int16_t sample;
  } cases[] = {
      {1.0f, 32767},     {-1.0f, -32767},   // symmetric: never -32768
      {-2.0f, -32767},   {2.0f, 32767},     {kInf, 32767}, {-kInf, -32767},
      {0.5f, 16384},     // 16383.5 rounds away from zero
      {-0.5f, -16384},   {0.0f, 0},         {-0.0f, 0},
      {1.0f / 32767.0f, 1},
      {0.99999994f, 32767},  // the largest float below 1
      {kNaNf, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(ArdvexPCMSampleCodecPolicy::int16Sample(c.x), c.sample);
  }
}

TEST(ArdvexPCMSampleCodecPolicyTest, Int24) {
  struct Case {
    float x;
    uint32_t pattern;
  } cases[] = {
      {1.0f, 0x7FFFFFu},      {-1.0f, 0x800000u},   // -8388608 at the clip, not -8388607
      {-5.0f, 0x800000u},     {5.0f, 0x7FFFFFu},
      {-1e-7f, 0xFFFFFFu},    // -0.839 rounds to -1
      {0.0f, 0u},             {0.5f, 0x400000u},    // 4194303.5 rounds up
      {-0.5f, 0xC00000u},     // -4194304 = 0x1000000 - 0x400000
      {0.99999994f, 0x7FFFFFu},
      {-0.99999994f, 0x800001u},  // -8388607
      {kNaNf, 0u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const uint32_t pattern = ArdvexPCMSampleCodecPolicy::int24Sample(c.x);
    EXPECT_EQ(pattern, c.pattern);
    EXPECT_EQ(pattern & 0xFF000000u, 0u);
  }
}

// The run encoder takes four samples at a time where it can and the rest
// one by one: every sample of every run length and alignment must give
// int24Sample's pattern, clips, halves, NaN and signed zeros included.
TEST(ArdvexPCMSampleCodecPolicyTest, Int24RunsGiveEachSamplesPattern) {
  std::vector<float> values = {1.0f,        -1.0f,        5.0f,      -5.0f,         kInf,
                               -kInf,       kNaNf,        -kNaNf,    0.0f,          -0.0f,
                               0.99999994f, -0.99999994f, 0.5f,      -0.5f,         -1e-7f,
                               1e-7f,       1e-40f,       -1e-40f,   0.5f / 8388607.0f, -0.5f / 8388607.0f,
                               1.5f / 8388607.0f, -1.5f / 8388607.0f, 2.5f / 8388607.0f, -2.5f / 8388607.0f,
                               std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f)};
  // A sweep across the range in uneven steps, past both clips.
  for (float x = -1.25f; x < 1.25f; x += 0.000731f) values.push_back(x);
  for (size_t length : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{7}, size_t{8}, size_t{13}}) {
    for (size_t first = 0; first + length <= values.size(); first += std::max<size_t>(length, 1)) {
      std::vector<uint8_t> bytes(3 * length + 1, 0xEE);
      ArdvexPCMSampleCodecPolicy::writeInt24Run(values.data() + first, static_cast<int64_t>(length), bytes.data());
      for (size_t i = 0; i < length; ++i) {
        const uint32_t expected = ArdvexPCMSampleCodecPolicy::int24Sample(values[first + i]);
        const uint32_t written = bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16;
        ASSERT_EQ(written, expected) << "value " << values[first + i] << " run of " << length;
      }
      ASSERT_EQ(bytes.back(), 0xEE) << "wrote past the run of " << length;
    }
  }
}

}  // namespace
}  // namespace ardvex
