#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ArdvexCore/policies/RelativeArrivalDelayTracker.h"
#include "ArdvexCore/policies/RelativeDelayPeakTracker.h"

namespace ardvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RelativeArrivalDelayTrackerTest, ConstructionClampsAndStartsEmpty) {
  const RelativeArrivalDelayTracker t(0.01, 1);
  EXPECT_DOUBLE_EQ(t.bucketSeconds(), 0.1);
  EXPECT_EQ(t.bucketCount(), 2);
  EXPECT_EQ(t.bucketMinima(), (std::vector<double>{kInf, kInf}));
  EXPECT_EQ(t.closedBucketsMin(), kInf);
  EXPECT_FALSE(t.currentBucketStart());
}

TEST(RelativeArrivalDelayTrackerTest, DelayIsTransitAboveTheRecentFloor) {
  // The sender's clock runs 1000 s ahead: only differences of transit matter.
  RelativeArrivalDelayTracker u(1.0, 8);
  EXPECT_EQ(u.observe(10.0, 1009.9), 0);               // first call: 0 whatever the times
  EXPECT_NEAR(u.observe(10.5, 1010.37), 0.030, 1e-9);  // transit 0.030 above the first
  EXPECT_EQ(u.observe(10.6, 1010.51), 0);              // below every remembered transit
}

TEST(RelativeArrivalDelayTrackerTest, FloorExpiresAfterTheRingMovesOn) {
  // 1 s buckets, 8 remembered. Transit 0.100 at t = 0, then 0.150 every
  // half second. Bucket [0, 1) holds the floor until the ninth closed bucket,
  // [8, 9), overwrites its slot at t = 9.
  RelativeArrivalDelayTracker t(1.0, 8);
  EXPECT_EQ(t.observe(0.0, -0.100), 0);
  for (double a = 0.5; a < 8.9; a += 0.5) {
    SCOPED_TRACE(a);
    EXPECT_NEAR(t.observe(a, a - 0.150), 0.050, 1e-9);
  }
  EXPECT_NEAR(t.observe(8.75, 8.75 - 0.170), 0.070, 1e-9);
  // Now the floor is the smallest transit since: 0.150.
  EXPECT_NEAR(t.observe(9.0, 9.0 - 0.170), 0.020, 1e-9);
  EXPECT_NEAR(t.closedBucketsMin(), 0.150, 1e-12);
}

TEST(RelativeArrivalDelayTrackerTest, LongSilenceKeepsOnlyTheBucketJustClosed) {
  RelativeArrivalDelayTracker t(1.0, 8);
  t.observe(0.0, -0.100);
  t.observe(3.2, 3.2 - 0.120);  // closes [0, 1), two empty buckets, opens [3, 4)
  EXPECT_EQ(t.currentBucketStart(), 3.0);
  EXPECT_EQ(t.bucketWriteIndex(), 3);
  // 20 s later (k = 20): closes [3, 4) with 0.120, writes 7 empty buckets over
  // the rest of the ring (including the 0.100 slot), opens [23, 24).
  EXPECT_NEAR(t.observe(23.4, 23.4 - 0.200), 0.080, 1e-9);
  EXPECT_EQ(t.currentBucketStart(), 23.0);
  EXPECT_EQ(t.bucketWriteIndex(), 3);  // 3 + 1 + 7 = 11 = 3 mod 8
  int finite = 0;
  for (double v : t.bucketMinima()) finite += std::isfinite(v) ? 1 : 0;
  EXPECT_EQ(finite, 1);
  EXPECT_NEAR(t.closedBucketsMin(), 0.120, 1e-12);

  t.reset();
  EXPECT_EQ(t, RelativeArrivalDelayTracker(1.0, 8));
}

TEST(RelativeDelayPeakTrackerTest, ConstructionClampsToFloors) {
  const RelativeDelayPeakTracker t(0.1, 0.5, std::numeric_limits<double>::quiet_NaN(), 1, 0.2);
  EXPECT_DOUBLE_EQ(t.decayHalfLifeSeconds(), 0.5);
  EXPECT_DOUBLE_EQ(t.spikeFactor(), 1);
  EXPECT_DOUBLE_EQ(t.spikeFloorSeconds(), 0);
  EXPECT_EQ(t.peakModeSpikeCount(), 2);
  EXPECT_DOUBLE_EQ(t.spikeWindowSeconds(), 1);
  EXPECT_EQ(t.spikeTimes(), (std::vector<double>{0, 0}));
  EXPECT_EQ(RelativeDelayPeakTracker(12, 1.6, -1, 2, 20).spikeFloorSeconds(), 0);
}

TEST(RelativeDelayPeakTrackerTest, PeakHalvesEveryHalfLife) {
  RelativeDelayPeakTracker t(12, 1.6, 0.05, 2, 20);
  t.observe(0.2, 1.0, 100);  // high baseline: no spike
  EXPECT_DOUBLE_EQ(t.peakSeconds(), 0.2);
  t.observe(0.0, 1.0, 112);
  EXPECT_NEAR(t.peakSeconds(), 0.1, 1e-12);
  t.observe(-0.3, 1.0, 118);  // negative: decays but never lowers below the decay
  EXPECT_NEAR(t.peakSeconds(), 0.1 * std::exp2(-0.5), 1e-12);
  EXPECT_EQ(t.lastUpdate(), 118);
  t.observe(0.01, 1.0, 110);  // earlier time: no decay
  EXPECT_NEAR(t.peakSeconds(), 0.1 * std::exp2(-0.5), 1e-12);
  EXPECT_EQ(t.contributionSeconds(), 0);
}

TEST(RelativeDelayPeakTrackerTest, ContributesOnlyWhileSpikesAreFrequent) {
  struct Case {
    double secondSpike;
    bool peakMode;
  } cases[] = {{15, true}, {20, true}, {25, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondSpike);
    RelativeDelayPeakTracker t(12, 1.6, 0.05, 2, 20);
    t.observe(0.3, 0.01, 0);  // threshold max(0.05, 0.016): a spike
    EXPECT_EQ(t.contributionSeconds(), 0);  // one spike is not enough
    EXPECT_FALSE(t.spikeRingFilled());
    t.observe(0.3, 0.01, c.secondSpike);
    EXPECT_TRUE(t.spikeRingFilled());
    EXPECT_EQ(t.contributionSeconds(), c.peakMode ? 0.3 : 0);
  }

  // A delay exactly at the threshold is no spike: max(0.05, 0 x 1.6) = 0.05.
  RelativeDelayPeakTracker t(12, 1.6, 0.05, 2, 20);
  t.observe(0.05, 0.0, 0);
  t.observe(0.05, 0.0, 1);
  EXPECT_EQ(t.spikeWriteIndex(), 0);
  EXPECT_FALSE(t.spikeRingFilled());
  // Spikes at 2 and 3 arm peak mode; it ends once the older of the last two
  // is more than 20 s back, even without new spikes.
  t.observe(0.2, 0.1, 2);
  t.observe(0.2, 0.1, 3);
  EXPECT_NEAR(t.contributionSeconds(), t.peakSeconds(), 1e-15);
  EXPECT_GT(t.contributionSeconds(), 0);
  t.observe(0.0, 0.1, 22);
  EXPECT_GT(t.contributionSeconds(), 0);
  t.observe(0.0, 0.1, 22.5);
  EXPECT_EQ(t.contributionSeconds(), 0);

  t.reset();
  EXPECT_EQ(t, RelativeDelayPeakTracker(12, 1.6, 0.05, 2, 20));
}

}  // namespace
}  // namespace ardvex
