/*
 * Checks a set of active channels held as two 64-bit words and filled from channel lists, level
 * readings or JSON. Channels count from 1, so channel n sits at bit n - 1 of the first word up to
 * 64 and at bit n - 65 of the second up to 128; numbers outside that range are ignored. The JSON
 * form carries the two words as unsigned integers.
 */
#include "ArdvexCore/policies/ChannelActivityMask.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ardvex {
namespace {

TEST(ChannelActivityMaskTest, MembersAreChannelsOneTo128) {
  const auto mask = ChannelActivityMask::fromChannels({0, 1, 64, 65, 128, 129, -1, 64});
  EXPECT_EQ(mask.channels1_64, (uint64_t{1} << 0) | (uint64_t{1} << 63));
  EXPECT_EQ(mask.channels65_128, (uint64_t{1} << 0) | (uint64_t{1} << 63));
  EXPECT_EQ(mask.activeChannels(), (std::vector<int>{1, 64, 65, 128}));
  EXPECT_FALSE(mask.contains(0));
  EXPECT_FALSE(mask.contains(129));
  EXPECT_TRUE(ChannelActivityMask{}.isEmpty());
  EXPECT_TRUE(ChannelActivityMask::fromChannels(std::vector<int>{0, 200}).isEmpty());
}

TEST(ChannelActivityMaskTest, SetActiveTogglesOnlyValidChannels) {
  ChannelActivityMask mask;
  mask.setActive(200, true);
  mask.setActive(0, true);
  EXPECT_TRUE(mask.isEmpty());
  mask.setActive(100, true);
  // Channel 100 is in the second word, at bit 100 - 65 = 35.
  EXPECT_EQ(mask.channels65_128, uint64_t{1} << 35);
  mask.setActive(100, false);
  EXPECT_TRUE(mask.isEmpty());
}

TEST(ChannelActivityMaskTest, LevelsStrictlyAboveThreshold) {
  const float levels[] = {0.0001f, 0.00011f};
  EXPECT_EQ(ChannelActivityMask::fromLevels(levels, 0.0001f), ChannelActivityMask::fromChannels({2}));

  std::vector<float> many(200, 0.0f);
  // A greater-than comparison with NaN is false, so channel 1 stays inactive.
  many[0] = std::nanf("");
  many[127] = 1.0f;
  many[128] = 1.0f;  // channel 129 does not exist
  EXPECT_EQ(ChannelActivityMask::fromLevels(many, 0.0001f).activeChannels(), (std::vector<int>{128}));
}

TEST(ChannelActivityMaskTest, JsonKeepsAll64BitsAndRequiresBothKeys) {
  const auto top = ChannelActivityMask::fromChannels({128});
  const nlohmann::json j = top;
  // Bit 63 alone is 2^63, one more than a signed 64-bit integer can hold, so this fails if the
  // value is written as a signed number.
  EXPECT_EQ(j.dump(), R"({"channels1_64":0,"channels65_128":9223372036854775808})");
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<ChannelActivityMask>(), top);

  EXPECT_EQ(nlohmann::json(ChannelActivityMask{}).dump(), R"({"channels1_64":0,"channels65_128":0})");
  const auto all = nlohmann::json::parse(R"({"channels1_64":18446744073709551615,"channels65_128":1})");
  EXPECT_EQ(all.get<ChannelActivityMask>().channels1_64, UINT64_MAX);

  // Each text is valid JSON, so the exception comes from the conversion. 18446744073709551616 is
  // 2^64, which the parser stores as a floating-point number, so it is rejected as 1.5 is.
  const char* bad[] = {
      R"({"channels1_64":0})",
      R"({"channels65_128":0})",
      R"({"channels1_64":-1,"channels65_128":0})",
      R"({"channels1_64":1.5,"channels65_128":0})",
      R"({"channels1_64":18446744073709551616,"channels65_128":0})",
      R"({"channels1_64":"1","channels65_128":0})",
      R"([0,0])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(nlohmann::json::parse(text).get<ChannelActivityMask>(), nlohmann::json::exception);
  }
}

// Regression: a document built in code stores integer literals as signed
// numbers; those that are 0 or more are unsigned 64-bit values all the same.
TEST(ChannelActivityMaskTest, JsonBuiltInCodeWithSignedLiteralsDecodes) {
  const nlohmann::json built = {{"channels1_64", 5}, {"channels65_128", int64_t{1} << 62}};
  const auto mask = built.get<ChannelActivityMask>();
  // 5 is binary 101, bits 0 and 2, giving channels 1 and 3; bit 62 of the second word is 65 + 62 =
  // 127.
  EXPECT_EQ(mask.activeChannels(), (std::vector<int>{1, 3, 127}));
  const nlohmann::json negative = {{"channels1_64", -5}, {"channels65_128", 0}};
  // A negative number must throw instead of wrapping to a large mask.
  EXPECT_THROW(negative.get<ChannelActivityMask>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace ardvex
