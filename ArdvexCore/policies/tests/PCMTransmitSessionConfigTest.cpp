/*
 * Checks what a transmit session config derives from its arguments: the active channels from the
 * send map and an optional list, and gains of 1 when none are given. The channel rule is checked
 * both through the static function and through the constructor, which must agree. The last test
 * changes one field at a time to show that it counts in equality.
 */
#include "ArdvexCore/policies/PCMTransmitSessionConfig.h"

#include <gtest/gtest.h>

namespace ardvex {
namespace {

PCMTransmitSessionConfig make(std::vector<int> sendMap, std::optional<std::vector<float>> gains,
                              std::optional<std::vector<int>> requested) {
  return PCMTransmitSessionConfig("s", 1, std::nullopt, "127.0.0.1:9000", std::move(sendMap), std::move(gains),
                                  std::move(requested), Codec::pcm, 480, 48000, false, false, 64000);
}

TEST(PCMTransmitSessionConfigTest, ActiveChannelRule) {
  std::vector<int> slots3And5(8, 0);
  slots3And5[3] = 4;
  slots3And5[5] = 1;
  std::vector<int> wide(200, 1);  // beyond 128 slots: only 0 ... 127 count
  std::vector<int> expectedWide(128);
  for (int i = 0; i < 128; ++i) expectedWide[static_cast<size_t>(i)] = i;

  // A slot is active when its index is below 128, inside the map, and its value is above 0. With a
  // list, the list sets the order: {5, 5, 200, 3} keeps 5, drops the repeat and 200, then keeps 3.
  // An absent list takes every active slot, while an empty one takes none.
  struct Case {
    const char* name;
    std::vector<int> sendMap;
    std::optional<std::vector<int>> requested;
    std::vector<int> active;
  } cases[] = {
      {"no list", slots3And5, std::nullopt, {3, 5}},
      {"listed order, repeats and out-of-range dropped", slots3And5, std::vector<int>{5, 5, 200, 3}, {5, 3}},
      {"unpatched and negative slots dropped", {0, -1, 2, 1}, std::vector<int>{-1, 0, 1, 2, 3, 4}, {2, 3}},
      {"zero or negative values never active", {0, -1, 2, 1}, std::nullopt, {2, 3}},
      {"empty list stays empty", slots3And5, std::vector<int>{}, {}},
      {"empty map", {}, std::nullopt, {}},
      {"wide map", wide, std::nullopt, expectedWide},
      {"listed channel past 127 dropped", wide, std::vector<int>{127, 128, 199}, {127}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PCMTransmitSessionConfig::activeChannels(c.sendMap, c.requested), c.active);
    EXPECT_EQ(make(c.sendMap, std::nullopt, c.requested).activeTransmitChannels, c.active);
  }
}

TEST(PCMTransmitSessionConfigTest, GainsDefaultToUnityAndMapIsKept) {
  const auto config = make({0, 7, 300}, std::nullopt, std::nullopt);
  EXPECT_EQ(config.sendGains, (std::vector<float>{1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(config.sendMap, (std::vector<int>{0, 7, 300}));  // not normalised
  EXPECT_TRUE(make({}, std::nullopt, std::nullopt).sendGains.empty());
  // Given gains are kept as they are, even two of them for a map of one slot.
  EXPECT_EQ(make({1}, std::vector<float>{0.25f, 0.5f}, std::nullopt).sendGains, (std::vector<float>{0.25f, 0.5f}));
}

TEST(PCMTransmitSessionConfigTest, EqualityIsMemberwise) {
  const auto base = make({1, 1}, std::nullopt, std::nullopt);
  EXPECT_EQ(base, make({1, 1}, std::nullopt, std::nullopt));
  auto other = base;
  other.sendGains[1] = 0.5f;
  EXPECT_NE(base, other);
  // Starting again from base leaves a single difference, so each check tests one field alone.
  other = base;
  other.endpointKey.reset();
  EXPECT_NE(base, other);
  other = base;
  other.destinationStreamID = 0;  // present 0 differs from absent
  EXPECT_NE(base, other);
}

}  // namespace
}  // namespace ardvex
