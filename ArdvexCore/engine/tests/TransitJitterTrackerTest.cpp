#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ArdvexCore/engine/TransitJitterTracker.h"

namespace ardvex::engine {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TransitJitterTrackerTest, DepartureFromTheBuildAndTheHeadersMillisecond) {
  struct Case {
    const char* name;
    double built;
    uint64_t headerMillis;
    double departure;
  };
  const std::vector<Case> cases = {
      {"no header clock: the build", 100.0123456, 0, 100.0123456},
      {"left within its build's millisecond: the build", 100.0123456, 100012, 100.0123456},
      {"left later: the middle of its millisecond", 100.0123456, 100021, 100.0215},
      {"a header before the build (a foreign clock): the build", 100.0123456, 99000, 100.0123456},
      {"a header 10 s after the build: no departure of ours", 100.0123456, 110013, 100.0123456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(TransitJitterTracker::departureSeconds(c.built, c.headerMillis), c.departure, 1e-9);
  }
  EXPECT_TRUE(std::isnan(TransitJitterTracker::departureSeconds(kNaN, 100021)));
}

// A sender that builds two 10 ms packet times at once and lets the second
// leave 10.3 ms later, every 20 ms, over a link that takes 0.3 ms: every
// arrival against its build differs from the last by 10.3 ms.
TEST(TransitJitterTrackerTest, TheSendersPacingWaitIsNoJitterOnceItsDepartureIsKnown) {
  struct Case {
    const char* name;
    bool headerSaysDeparture;  // else it says the build's millisecond
    bool header;
    double jitterMs;
  };
  const std::vector<Case> cases = {
      {"the header says when it left", true, true, 0.0},
      {"the header says when it was built", false, true, 10.3},
      {"no header clock", false, false, 10.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransitJitterTracker tracker;
    uint32_t sequence = 0;
    for (int burst = 0; burst < 50; ++burst) {
      const double built = 1000.0002 + 0.020 * burst;
      for (const double wait : {0.0, 0.0103}) {
        const double departed = built + wait;
        const uint64_t header = !c.header               ? 0
                                : c.headerSaysDeparture ? static_cast<uint64_t>(departed * 1000.0)
                                                        : static_cast<uint64_t>(built * 1000.0);
        tracker.observe(sequence++, built, header, departed + 0.0003);
      }
    }
    EXPECT_NEAR(tracker.jitterSeconds() * 1000.0, c.jitterMs, 1e-6);
  }
}

// Transit alternating 1 and 3 ms is 2 ms of jitter; once it holds still
// the estimate falls by a sixteenth a packet (RFC 3550's gain). Further
// fragments of a packet time, arriving after its first, add nothing; a
// packet time whose build is no number is no sample.
TEST(TransitJitterTrackerTest, FollowsTheTransitsVariationAtTheStandardGain) {
  TransitJitterTracker tracker;
  uint32_t sequence = 0;
  double t = 50.0;
  const auto packet = [&](double transit, double built) {
    tracker.observe(sequence, built, 0, t + transit);
    tracker.observe(sequence, built, 0, t + transit + 0.0002);  // its next fragment
    ++sequence;
    t += 0.005;
  };
  for (int i = 0; i < 40; ++i) packet(i % 2 ? 0.003 : 0.001, t);
  EXPECT_NEAR(tracker.jitterSeconds(), 0.002, 1e-12);
  EXPECT_NEAR(tracker.takeIntervalPeakSeconds(), 0.002, 1e-12);
  packet(0.001, kNaN);
  EXPECT_NEAR(tracker.jitterSeconds(), 0.002, 1e-12);
  for (int i = 0; i < 16; ++i) packet(0.001, t);
  // The first of these moves from transit 3 ms (the last counted) to 1 ms.
  const double expected = (0.002 + (0.002 - 0.002) / 16.0) * std::pow(15.0 / 16.0, 15);
  EXPECT_NEAR(tracker.jitterSeconds(), expected, 1e-12);
  EXPECT_NEAR(tracker.takeIntervalPeakSeconds(), 0.002, 1e-12) << "the interval's peak";
  EXPECT_NEAR(tracker.takeIntervalPeakSeconds(), expected, 1e-12) << "a new interval starts at the estimate";
  tracker.reset();
  EXPECT_EQ(tracker.jitterSeconds(), 0);
}

}  // namespace
}  // namespace ardvex::engine
