#include "ArdvexCore/wire/NativeReplayWindow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace ardvex::wire {
namespace {

// Each case feeds a fresh window a list of (sequence, expected answer).
struct Case {
  const char* what;
  std::vector<std::pair<uint64_t, bool>> steps;
};

TEST(NativeReplayWindowTest, AcceptsAndRejectsAsTheWindowRuleSays) {
  constexpr uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"first number may be 0", {{0, true}, {0, false}, {1, true}}},
      {"first number may be anything", {{kMax - 5, true}, {kMax - 6, true}}},
      {"duplicate of the highest", {{100, true}, {100, false}}},
      {"oldest slot (d = 63) once, d = 64 never", {{100, true}, {37, true}, {37, false}, {36, false}}},
      {"jump by 64 resets the bitmap", {{100, true}, {164, true}, {101, true}, {100, false}, {164, false}}},
      {"jump by 63 keeps the old highest", {{100, true}, {163, true}, {100, false}, {101, true}}},
      {"out of order inside the window", {{100, true}, {102, true}, {101, true}, {101, false}, {102, false}}},
      {"shifted bits keep their meaning", {{10, true}, {12, true}, {20, true}, {10, false}, {12, false}, {11, true}}},
      {"largest jump, nothing newer afterwards", {{0, true}, {kMax, true}, {kMax, false}, {0, false}, {kMax - 63, true}}},
      {"below the window after the top", {{kMax, true}, {kMax - 64, false}, {kMax - 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NativeReplayWindow window;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(window.accept(c.steps[i].first), c.steps[i].second) << "sequence " << c.steps[i].first;
    }
  }
}

TEST(NativeReplayWindowTest, RejectionLeavesTheWindowUnchanged) {
  NativeReplayWindow window;
  EXPECT_FALSE(window.highest());
  ASSERT_TRUE(window.accept(100));
  ASSERT_TRUE(window.accept(98));
  const auto highest = window.highest();
  const uint64_t bitmap = window.bitmap();
  EXPECT_EQ(bitmap, 0b101u);
  EXPECT_FALSE(window.accept(98));
  EXPECT_FALSE(window.accept(20));
  EXPECT_EQ(window.highest(), highest);
  EXPECT_EQ(window.bitmap(), bitmap);
}

TEST(NativeReplayWindowTest, EveryNumberOfALongRunIsAcceptedExactlyOnce) {
  NativeReplayWindow window;
  // Pairs swapped (1,0,3,2,...): always within the window, never a repeat.
  for (uint64_t s = 0; s < 1000; s += 2) {
    EXPECT_TRUE(window.accept(s + 1));
    EXPECT_TRUE(window.accept(s));
  }
  for (uint64_t s = 936; s < 1000; ++s) EXPECT_FALSE(window.accept(s)) << s;
  EXPECT_FALSE(window.accept(935));  // now below the window
}

}  // namespace
}  // namespace ardvex::wire
