#include "ArdvexCore/wire/ArdvexReedSolomonCache.h"

#include <gtest/gtest.h>

#include "testsupport/AllocationCounter.h"

namespace ardvex::wire {
namespace {

TEST(ArdvexReedSolomonCacheTest, KeepsBuiltShapesAndReplacesTheLeastRecentlyUsed) {
  ArdvexReedSolomonCache cache(2, {{8, 3}, {8, 2}, {0, 1}});
  EXPECT_EQ(cache.size(), 2u);  // the refused warm shape is skipped

  {
    // Warm shapes come back built, in any order, without allocating.
    test::AllocationCounter counter;
    for (int round = 0; round < 3; ++round) {
      const ArdvexReedSolomon* a = cache.code(8, 2);
      const ArdvexReedSolomon* b = cache.code(8, 3);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(a->m(), 2);
      EXPECT_EQ(b->m(), 3);
    }
    EXPECT_EQ(counter.count(), 0u);
  }

  EXPECT_EQ(cache.code(200, 57), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  // (8, 2) was used less recently than (8, 3), so (4, 2) takes its place.
  const ArdvexReedSolomon* added = cache.code(4, 2);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, *ArdvexReedSolomon::make(4, 2));
  EXPECT_EQ(cache.size(), 2u);
  {
    test::AllocationCounter counter;
    ASSERT_TRUE(cache.code(8, 3));
    ASSERT_TRUE(cache.code(4, 2));
    EXPECT_EQ(counter.count(), 0u);
  }
  {
    test::AllocationCounter counter;
    ASSERT_TRUE(cache.code(8, 2));  // built again
    EXPECT_GT(counter.count(), 0u);
  }
}

}  // namespace
}  // namespace ardvex::wire
