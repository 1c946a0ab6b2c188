#include "ArdvexCore/policies/ArdvexPCMSampleCodecPolicy.h"

#include <limits>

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

}  // namespace
}  // namespace ardvex
