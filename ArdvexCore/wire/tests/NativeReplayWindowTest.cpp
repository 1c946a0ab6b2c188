#include "ArdvexCore/wire/NativeReplayWindow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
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

// The session window against the rule written out with a set: every number
// accepted once, none below highest − 4095. Jumps of every size (within a
// word, across words, past the whole width) and late numbers near both ends
// of the window, so a bit shifted into the wrong place shows.
TEST(NativeReplayWindowTest, TheSessionWindowFollowsTheRuleAcrossItsWholeWidth) {
  constexpr uint64_t kWidth = SessionReplayWindow::kWidth;
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    SessionReplayWindow window;
    std::set<uint64_t> accepted;
    uint64_t highest = 1'000'000;
    ASSERT_TRUE(window.accept(highest));
    accepted.insert(highest);
    const uint64_t jumps[] = {1, 2, 63, 64, 65, 127, 640, 4095, 4096, 5000};
    for (int step = 0; step < 20000; ++step) {
      uint64_t s;
      const int kind = static_cast<int>(random() % 4);
      if (kind == 0) {
        s = highest + jumps[random() % std::size(jumps)];
      } else if (kind == 1) {
        s = highest - std::min<uint64_t>(highest, random() % (kWidth + 64));  // near or past the old end
      } else if (kind == 2) {
        s = highest - std::min<uint64_t>(highest, random() % 200);  // recent, often a repeat
      } else {
        s = highest - std::min<uint64_t>(highest, kWidth - 1 + random() % 2);  // the last slot, or one past
      }
      const bool expected = s > highest || (highest - s < kWidth && !accepted.contains(s));
      ASSERT_EQ(window.accept(s), expected) << "step " << step << " sequence " << s << " highest " << highest;
      if (expected) {
        accepted.insert(s);
        highest = std::max(highest, s);
      }
      ASSERT_EQ(window.highest(), highest);
    }
  }
}

}  // namespace
}  // namespace ardvex::wire
