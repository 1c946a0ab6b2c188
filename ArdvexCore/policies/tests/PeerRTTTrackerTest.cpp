/*
 * Feeds round-trip samples in seconds to a tracker keyed by endpoint text and compares its state
 * with figures worked out by hand. A sample passes a range check, then an outlier gate that
 * depends on the endpoint's current average, and then updates the smoothed time, the jitter and
 * the count. The order of samples therefore matters, and most tests use a new tracker for each
 * sequence. The last test shares one tracker between threads without a lock of its own.
 */
#include "ArdvexCore/policies/PeerRTTTracker.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ardvex {
namespace {

constexpr const char* kPeer = "192.168.1.20:7400";

TEST(PeerRTTTrackerTest, SmoothsLikeTheRetransmissionTimer) {
  // RFC 6298 section 2 with alpha 1/8, beta 1/4, computed by hand:
  //   R1 = 0.100: SRTT 0.100, RTTVAR 0.050
  //   R2 = 0.120: RTTVAR 3/4 x 0.050 + 1/4 x 0.020 = 0.0425, SRTT 7/8 x 0.100 + 1/8 x 0.120 = 0.1025
  //   R3 = 0.080: RTTVAR 3/4 x 0.0425 + 1/4 x 0.0225 = 0.0375, SRTT 0.0896875 + 0.010 = 0.0996875
  //   R4 = 0.110: RTTVAR 0.028125 + 0.002578125 = 0.030703125, SRTT 0.0872265625 + 0.01375 = 0.1009765625
  PeerRTTTracker t(PeerRTTTracker::defaultAlpha, PeerRTTTracker::defaultBeta);
  struct Step {
    double sample, srtt, jitter;
  } steps[] = {{0.100, 0.100, 0.050},
               {0.120, 0.1025, 0.0425},
               {0.080, 0.0996875, 0.0375},
               {0.110, 0.1009765625, 0.030703125}};
  int64_t n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sample);
    t.update(kPeer, s.sample);
    EXPECT_NEAR(*t.srtt(kPeer), s.srtt, 1e-15);
    EXPECT_NEAR(*t.jitter(kPeer), s.jitter, 1e-15);
    EXPECT_EQ(t.sampleCount(kPeer), ++n);
    // The hand figures need a tolerance for rounding, but stats() and the single getters must
    // agree to the last bit.
    const auto stats = t.stats(kPeer);
    EXPECT_EQ(stats.srtt, t.srtt(kPeer));
    EXPECT_EQ(stats.jitter, t.jitter(kPeer));
  }

  // A default-built tracker gives 7/8 x 0.02 + 1/8 x 0.03 = 0.02125, the same weight as above.
  PeerRTTTracker u;
  u.update(kPeer, 0.02);
  EXPECT_DOUBLE_EQ(*u.srtt(kPeer), 0.02);
  EXPECT_DOUBLE_EQ(*u.jitter(kPeer), 0.01);
  u.update(kPeer, 0.03);
  EXPECT_NEAR(*u.jitter(kPeer), 0.01, 1e-15);  // 0.25 x 0.01 + 0.75 x 0.01
  EXPECT_NEAR(*u.srtt(kPeer), 0.02125, 1e-15);
}

TEST(PeerRTTTrackerTest, IgnoresInvalidSamples) {
  PeerRTTTracker t;
  // Each value comes first for an unknown endpoint, so a refused sample must not leave an entry
  // behind. NaN needs its own case because comparisons with it are false.
  for (double bad : {-0.001, 10.5, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(bad);
    t.update(kPeer, bad);
    EXPECT_FALSE(t.srtt(kPeer));
    EXPECT_EQ(t.sampleCount(kPeer), 0);
  }
  // Both ends of the range, 0 and 10 s, are accepted. Comparing the optional itself with 0.0 also
  // tells a stored zero from no value.
  t.update("a:1", 0);
  EXPECT_EQ(t.srtt("a:1"), 0.0);
  t.update("b:1", 10.0);
  EXPECT_EQ(t.srtt("b:1"), 10.0);
  t.update("c:1", std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(t.sampleCount("c:1"), 1);
}

TEST(PeerRTTTrackerTest, OutlierGateTakesOnlyTheThirdInARow) {
  // Threshold max(4 x SRTT, 0.04): with SRTT 0.005 the 40 ms floor applies.
  PeerRTTTracker small;
  small.update(kPeer, 0.005);
  small.update(kPeer, 0.04);  // at the threshold: taken
  EXPECT_EQ(small.sampleCount(kPeer), 2);
  PeerRTTTracker small2;
  small2.update(kPeer, 0.005);
  small2.update(kPeer, 0.041);  // above: dropped
  EXPECT_EQ(small2.sampleCount(kPeer), 1);
  EXPECT_EQ(small2.srtt(kPeer), 0.005);

  PeerRTTTracker t;
  // SRTT 0.1 puts the gate at 0.4, so 0.5 is an outlier. The first two leave average, jitter and
  // count as they were.
  t.update(kPeer, 0.1);
  t.update(kPeer, 0.5);
  t.update(kPeer, 0.5);
  EXPECT_EQ(t.srtt(kPeer), 0.1);
  EXPECT_EQ(t.jitter(kPeer), 0.05);
  EXPECT_EQ(t.sampleCount(kPeer), 1);
  t.update(kPeer, 0.5);  // third in a row: 1/8 x 0.5 + 7/8 x 0.1
  EXPECT_NEAR(*t.srtt(kPeer), 0.15, 1e-15);
  EXPECT_NEAR(*t.jitter(kPeer), 0.75 * 0.05 + 0.25 * 0.4, 1e-15);
  EXPECT_EQ(t.sampleCount(kPeer), 2);

  // A normal sample between outliers restarts the run. SRTT 0.15 -> gate 0.6.
  PeerRTTTracker r;
  r.update(kPeer, 0.15);
  r.update(kPeer, 1.0);
  r.update(kPeer, 1.0);
  // This accepted sample equals the average, so SRTT stays 0.15 and the two outliers after it
  // count as one and two, not three and four.
  r.update(kPeer, 0.15);
  r.update(kPeer, 1.0);
  r.update(kPeer, 1.0);
  EXPECT_NEAR(*r.srtt(kPeer), 0.15, 1e-15);
  EXPECT_EQ(r.sampleCount(kPeer), 2);
  // Outlier runs are per endpoint.
  r.update("other:1", 0.15);
  r.update("other:1", 1.0);
  r.update(kPeer, 1.0);  // the third of kPeer's run
  EXPECT_GT(*r.srtt(kPeer), 0.2);
  EXPECT_EQ(r.srtt("other:1"), 0.15);
}

TEST(PeerRTTTrackerTest, ForgetResetAndSnapshot) {
  PeerRTTTracker t;
  t.update("a:1", 0.01);
  t.update("b:2", 0.02);
  EXPECT_EQ(t.snapshot(), (std::map<std::string, double, std::less<>>{{"a:1", 0.01}, {"b:2", 0.02}}));
  // Forgetting must clear every getter's answer for this endpoint, not just its snapshot entry.
  t.forget("a:1");
  EXPECT_FALSE(t.srtt("a:1"));
  EXPECT_FALSE(t.jitter("a:1"));
  EXPECT_EQ(t.sampleCount("a:1"), 0);
  // A forgotten endpoint starts over: its next sample is a first sample.
  t.update("a:1", 0.3);
  EXPECT_EQ(t.srtt("a:1"), 0.3);
  t.reset();
  EXPECT_TRUE(t.snapshot().empty());
  EXPECT_FALSE(t.stats("b:2").srtt);
}

TEST(PeerRTTTrackerTest, ConcurrentUpdatesAndReads) {
  PeerRTTTracker t;
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&t, w] {
      const std::string key = "peer:" + std::to_string(w);
      // Samples run from 0.010 to 0.014, below the 40 ms floor of the gate, so none is dropped and
      // the exact counts below hold.
      for (int i = 0; i < 2000; ++i) t.update(key, 0.01 + 0.001 * (i % 5));
    });
  }
  threads.emplace_back([&t] {
    for (int i = 0; i < 2000; ++i) {
      (void)t.stats("peer:0");
      (void)t.snapshot();
      // Forgetting peer:2 restarts its count at a moment that depends on scheduling, so only an
      // upper bound can be checked for it.
      if (i % 500 == 0) t.forget("peer:2");
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.sampleCount("peer:0"), 2000);
  EXPECT_EQ(t.sampleCount("peer:1"), 2000);
  EXPECT_LE(t.sampleCount("peer:2"), 2000);
}

}  // namespace
}  // namespace ardvex
