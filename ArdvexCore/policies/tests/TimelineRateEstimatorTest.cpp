#include "ArdvexCore/policies/TimelineRateEstimator.h"
#include "ArdvexCore/policies/tests/RecordedHostLegWindows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ardvex {
namespace {

// A sender of 2.5 ms packets (120 frames at 48 kHz) whose clock runs `ppm`
// off ours, seen through a network: each packet's sighting is its due time
// plus the delay `late` gives it (at least 0). Arrivals are handed over in
// time order, as a socket delivers them, reordered packets included.
struct Sender {
  using Late = std::function<double(int64_t packet, double due)>;
  Sender(double ppm, double seconds, Late late = [](int64_t, double) { return 0.0; })
      : ppm(ppm), seconds(seconds), late(std::move(late)) {}
  double ppm;
  double seconds;
  Late late;
  // Frames the sender's timeline skips over at a packet (a capture cycle
  // its graph lost), keyed by packet number.
  std::vector<std::pair<int64_t, double>> skips;

  std::vector<std::pair<double, double>> sightings() const {
    std::vector<std::pair<double, double>> out;
    const double rate = 48000 * (1 + ppm / 1e6);
    double lost = 0;
    size_t skip = 0;
    for (int64_t k = 0; k * 120 / rate < seconds; ++k) {
      while (skip < skips.size() && skips[skip].first == k) lost += skips[skip++].second;
      const double position = 120.0 * static_cast<double>(k);
      const double due = 10.0 + (position + lost) / rate + 0.003;
      out.emplace_back(due + late(k, due), position);
    }
    std::stable_sort(out.begin(), out.end());
    return out;
  }
};

TimelineRateEstimator run(const Sender& sender) {
  TimelineRateEstimator estimator(48000);
  for (const auto& [seconds, position] : sender.sightings()) estimator.observe(seconds, position);
  return estimator;
}

// Exact sightings give the rate as soon as the estimate is valid, whatever
// the drift; before that, nothing is claimed.
TEST(TimelineRateEstimatorTest, ExactSightingsGiveTheRateAtOnce) {
  for (const double ppm : {0.0, 1.0, -1.0, 20.0, -300.0, 1000.0, -1000.0}) {
    SCOPED_TRACE(ppm);
    TimelineRateEstimator estimator(48000);
    bool validSeen = false;
    for (const auto& [seconds, position] : Sender{ppm, 3.0}.sightings()) {
      estimator.observe(seconds, position);
      const TimelineRateEstimator::Estimate& e = estimator.estimate();
      if (!e.valid) continue;
      if (!validSeen) {
        EXPECT_GE(e.spanSeconds, TimelineRateEstimator::kMinimumSpanSeconds);
      }
      validSeen = true;
      ASSERT_NEAR(e.ppm, ppm, 1e-6);
      ASSERT_LE(e.errorPpm, 1.0);
      ASSERT_EQ(e.leanPpm, 0.0);
    }
    EXPECT_TRUE(validSeen);
    EXPECT_LT(estimator.estimate().spanSeconds, 3.0);
  }
}

// A sender whose graph hands its capture over in periods of 2048 frames
// sends each period's packets in a burst at its end: the earliest of most
// windows lies milliseconds above the envelope, and the windows touch it
// only as the periods' phases against the packets come round (every 0.64
// s). The rate is still exact, and claimed so within seconds.
TEST(TimelineRateEstimatorTest, BurstsOfLongPeriodsGiveTheRateWithinSeconds) {
  for (const double ppm : {0.0, 50.0, -300.0, 1000.0}) {
    SCOPED_TRACE(ppm);
    const double rate = 48000 * (1 + ppm / 1e6);
    const Sender sender{ppm, 10.0, [&](int64_t k, double) {
                          const double end = static_cast<double>((k + 1) * 120);
                          const double periodEnd = std::ceil(end / 2048) * 2048;
                          return (periodEnd - end) / rate;
                        }};
    TimelineRateEstimator estimator(48000);
    double validAt = -1;
    for (const auto& [seconds, position] : sender.sightings()) {
      estimator.observe(seconds, position);
      const TimelineRateEstimator::Estimate& e = estimator.estimate();
      if (!e.valid) continue;
      if (validAt < 0) validAt = seconds - 10.0;
      ASSERT_NEAR(e.ppm, ppm, 1e-6);
      ASSERT_LE(e.errorPpm, 1.0);
    }
    EXPECT_GE(validAt, 0.0);
    EXPECT_LE(validAt, 3.0);
  }
}

// Networks that delay packets: only ever later, so the earliest sighting of
// each window lies on the envelope. Uniform variation with reordering, a
// few packets far late, stalls that release a burst, and all of them: the
// rate within a ppm (2 ppm for 20 ms of variation) after 32 s.
TEST(TimelineRateEstimatorTest, LateAndReorderedPacketsDoNotReadAsDrift) {
  struct Case {
    const char* name;
    double ppm;
    std::function<double(int64_t, double)> late;
    double tolerancePpm;
  };
  std::mt19937 random(17);
  std::vector<double> uniform5(20000), uniform20(20000), rare(20000);
  for (double& v : uniform5) v = std::uniform_real_distribution<double>(0, 0.010)(random);
  for (double& v : uniform20) v = std::uniform_real_distribution<double>(0, 0.040)(random);
  for (size_t i = 0; i < rare.size(); ++i) rare[i] = i % 100 == 37 ? 0.006 : 0.0;
  const auto stall = [](int64_t, double due) {
    // Held for 0.6 s every 7 s and released at once.
    const double phase = std::fmod(due, 7.0);
    return phase < 0.6 ? 0.6 - phase : 0.0;
  };
  const Case cases[] = {
      {"+-5 ms uniform, reordered", 20, [&](int64_t k, double) { return uniform5[static_cast<size_t>(k) % uniform5.size()]; }, 1},
      {"+-20 ms uniform, reordered", -50, [&](int64_t k, double) { return uniform20[static_cast<size_t>(k) % uniform20.size()]; }, 2},
      {"1 % 6 ms late", 5, [&](int64_t k, double) { return rare[static_cast<size_t>(k) % rare.size()]; }, 1},
      {"stalls of 0.6 s", -1, stall, 1},
      {"all at once", 100,
       [&](int64_t k, double due) {
         return uniform5[static_cast<size_t>(k) % uniform5.size()] + rare[static_cast<size_t>(k) % rare.size()] + stall(k, due);
       },
       1},
      {"one clock, +-5 ms", 0, [&](int64_t k, double) { return uniform5[static_cast<size_t>(k) % uniform5.size()]; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimelineRateEstimator estimator = run(Sender{c.ppm, 40.0, c.late});
    const TimelineRateEstimator::Estimate& e = estimator.estimate();
    ASSERT_TRUE(e.valid);
    EXPECT_NEAR(e.ppm, c.ppm, c.tolerancePpm);
    // The error it claims covers the error it makes.
    EXPECT_LE(std::abs(e.ppm - c.ppm), e.errorPpm);
    EXPECT_EQ(estimator.shifts(), 0);
  }
}

// A sender whose graph lost a capture cycle (2048 frames) sends the rest of
// its timeline 43 ms later for good; a route that got shorter brings it
// earlier. The rate is kept, and the step taken as one, 10 s after the
// start as 1 s after it (exact sightings: the timeline starts again at the
// step while no rate is known). A stall of 2.5 s, all its packets late,
// then released, is no shift.
TEST(TimelineRateEstimatorTest, ALastingShiftOfTheEnvelopeKeepsTheRate) {
  for (const int64_t at : {400, 4000}) {
    for (const double lost : {2048.0, 240.0, -120.0}) {
      SCOPED_TRACE(std::to_string(lost) + " frames at packet " + std::to_string(at));
      Sender sender{40, 40.0};
      sender.skips = {{at, lost}};
      const TimelineRateEstimator estimator = run(sender);
      ASSERT_TRUE(estimator.estimate().valid);
      EXPECT_NEAR(estimator.estimate().ppm, 40, 0.01);
      EXPECT_EQ(estimator.shifts(), 1);
    }
  }
  const auto stall = [](int64_t, double due) { return due > 20 && due < 22.5 ? 22.5 - due : 0.0; };
  const TimelineRateEstimator estimator = run(Sender{-40, 40.0, stall});
  ASSERT_TRUE(estimator.estimate().valid);
  EXPECT_NEAR(estimator.estimate().ppm, -40, 0.01);
  EXPECT_EQ(estimator.shifts(), 0);
}

// The same seen through a loaded network: every datagram on time, or for
// runs of 0.2 to 3 s each late by up to 4 ms, and a capture cycle lost at
// 9 s. Delays only lift a window, so the step is measured from the lowest
// window before it to the lowest after, and the history stays one line to
// within what the load left on the lowest of them (a few microseconds, the
// least of a thousand delays of up to 4 ms). Regression: measured from the
// median heights of windows the load had lifted, the step went 100 us
// astray and read as a drift of -5 ppm claiming 0.25 for the 20 s after;
// a receiver took it over the legs that read one clock.
TEST(TimelineRateEstimatorTest, AStepSeenThroughALoadedNetworkIsNoRate) {
  constexpr double kAstraySeconds = 20e-6;
  for (const double ppm : {0.0, 40.0}) {
    for (const uint32_t seed : {3u, 7u, 11u, 19u}) {
      SCOPED_TRACE(std::to_string(ppm) + " ppm, seed " + std::to_string(seed));
      std::mt19937 random(seed);
      double runEnds = 0;
      bool loaded = false;
      Sender sender{ppm, 40.0, [&](int64_t, double due) {
                      if (due >= runEnds) {
                        loaded = !loaded && std::bernoulli_distribution(0.5)(random);
                        runEnds = due + std::uniform_real_distribution<double>(0.2, 3.0)(random);
                      }
                      return loaded ? std::uniform_real_distribution<double>(0, 0.004)(random) : 0.0;
                    }};
      sender.skips = {{3600, 1024.0}};
      TimelineRateEstimator estimator(48000, false);
      double astray = 0;
      for (const auto& [seconds, position] : sender.sightings()) {
        if (!estimator.observe(seconds, position) || estimator.shifts() == 0) continue;
        const TimelineRateEstimator::Estimate& e = estimator.estimate();
        if (e.valid) astray = std::max(astray, std::abs(e.ppm - ppm) * 1e-6 * e.spanSeconds);
      }
      EXPECT_EQ(estimator.shifts(), 1);
      EXPECT_LE(astray, kAstraySeconds);
    }
  }
}

// A sender's audio against its own host clock, as each datagram says when
// its audio was complete (the capture device's stamp of the cycle that
// completed it): exact, but a graph under load loses capture cycles, and
// each one puts the rest of the timeline a period later for good. One
// cycle in a hundred lost is a staircase, not a slope: the rate stays the
// capture clock's, from the first valid estimate on, at the periods a graph
// hands out. Read as a slope it was -1000 to -3700 ppm, and a receiver on
// one clock with the sender held a drift it never had.
TEST(TimelineRateEstimatorTest, CaptureCyclesLostNowAndThenAreStepsNotARate) {
  for (const auto& [period, every] : {std::pair{128u, 1000}, std::pair{256u, 400}, std::pair{1024u, 100}}) {
    for (const double ppm : {0.0, 50.0, -100.0}) {
      SCOPED_TRACE(std::to_string(period) + "-frame periods, " + std::to_string(ppm) + " ppm");
      const double rate = 48000 * (1 + ppm / 1e6);
      TimelineRateEstimator estimator(48000);
      int64_t captured = 0;
      int64_t packet = 0;
      int64_t valid = 0;
      int64_t lost = 0;
      for (int64_t cycle = 0; static_cast<double>(cycle) * period / rate < 20; ++cycle) {
        const double complete = 10.0 + static_cast<double>(cycle + 1) * period / rate;
        if (cycle % every == 37) {
          // Told from a drift once two windows have followed it.
          if (complete - 10.0 < 19.5) ++lost;
          continue;
        }
        captured += period;
        for (; (packet + 1) * 120 <= captured; ++packet) {
          estimator.observe(complete, static_cast<double>(packet * 120));
          const TimelineRateEstimator::Estimate& e = estimator.estimate();
          if (complete - 10.0 < 3 || !e.valid) continue;
          ++valid;
          ASSERT_NEAR(e.ppm, ppm, 0.1) << "at " << complete - 10.0 << " s";
        }
      }
      EXPECT_GT(valid, 0);
      EXPECT_TRUE(estimator.estimate().valid);
      // A step a window splits is taken in two.
      EXPECT_GE(estimator.shifts(), lost);
    }
  }
}

// A device's periods seen by the thread that serves them: 1024 frames at a
// time, the thread up to 0.3 ms late; and the same device restarting at
// another period (the count of frames goes on).
TEST(TimelineRateEstimatorTest, DevicePeriodsSeenLateGiveTheDeviceRate) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> wake(0, 0.0003);
  TimelineRateEstimator estimator(48000);
  const double rate = 48000 * (1 - 30 / 1e6);
  double frames = 0;
  for (int64_t period = 0; frames / rate < 40; ++period) {
    estimator.observe(frames / rate + wake(random), frames);
    frames += frames / rate < 20 ? 1024 : 2048;
  }
  ASSERT_TRUE(estimator.estimate().valid);
  EXPECT_NEAR(estimator.estimate().ppm, -30, 1);
}

// One machine's host clock read against itself through its own loaded
// threads (datagrams built every 10 ms, each late by an exponential delay:
// most prompt, a few far late; 1 s windows, as a sender's host clock is
// read): the rate is exactly one, and an estimate whose error and lean are
// both a couple of ppm or less is within a couple of ppm. The halves of a
// few windows lining up by chance claimed 1.4 ppm of an estimate 7.8 ppm
// off, which a receiver took as the sender's clock at once.
TEST(TimelineRateEstimatorTest, ASeenClockUnderLoadIsWithinItsErrorAndLeanWhereBothAreSmall) {
  for (const auto line : {TimelineRateEstimator::Line::envelope, TimelineRateEstimator::Line::averaged}) {
    for (const double meanLate : {0.0005, 0.001, 0.003, 0.010}) {
      for (unsigned seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(std::string(line == TimelineRateEstimator::Line::averaged ? "averaged, " : "envelope, ") +
                     std::to_string(meanLate * 1000) + " ms, seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::exponential_distribution<double> late(1 / meanLate);
        TimelineRateEstimator estimator(1.0, false, 1.0, line);
        for (int k = 0; k < 1400; ++k) {
          const double built = 100.0 + k * 0.01;
          if (!estimator.observe(built + 0.0005 + late(random), built)) continue;
          const TimelineRateEstimator::Estimate& e = estimator.estimate();
          if (e.valid && e.errorPpm <= 2 && e.leanPpm <= 2) {
            ASSERT_LE(std::abs(e.ppm), 2) << "claimed " << e.errorPpm << " ppm, lean " << e.leanPpm << " ppm";
          }
        }
      }
    }
  }
}

// A sender's host clock against ours as recorded between two programs on
// one host through +-5 ms of variation (RecordedHostLegWindows.h): one
// clock. Each second's earliest sighting lies some tenth of a millisecond
// above the envelope by chance (a datagram both little delayed and sent
// early in the whole millisecond it names), and the envelope's edge rests
// on the two lowest: from 25 s on it was 5.0 to 5.8 ppm off in each of
// these runs, and the pitch with it. The averaged line is within 3 ppm
// from then on.
TEST(TimelineRateEstimatorTest, AHostClockThroughJitterIsReadFromTheAveragedLine) {
  using test::RecordedWindow;
  constexpr double kFromSeconds = 25;
  constexpr double kWithinPpm = 3;
  const std::pair<const char*, std::vector<RecordedWindow>> runs[] = {
      {"first run", {test::kFirstRun.begin(), test::kFirstRun.end()}},
      {"first run, back", {test::kFirstRunBack.begin(), test::kFirstRunBack.end()}},
      {"second run", {test::kSecondRun.begin(), test::kSecondRun.end()}},
      {"third run", {test::kThirdRun.begin(), test::kThirdRun.end()}},
  };
  for (const auto& [name, windows] : runs) {
    SCOPED_TRACE(name);
    TimelineRateEstimator estimator(1.0, false, 1.0, TimelineRateEstimator::Line::averaged);
    // The run's first datagram starts the windows, as it did.
    estimator.observe(100.0, 100.0 - 0.001);
    double worst = 0;
    int judged = 0;
    for (const RecordedWindow& w : windows) {
      const double arrival = 100.0 + w.seconds;
      if (!estimator.observe(arrival, arrival - w.microseconds * 1e-6) || w.seconds < kFromSeconds) continue;
      const TimelineRateEstimator::Estimate& e = estimator.estimate();
      ASSERT_TRUE(e.valid) << "at " << w.seconds << " s";
      worst = std::max(worst, std::abs(e.ppm));
      ++judged;
    }
    EXPECT_GT(judged, 50);
    EXPECT_LE(worst, kWithinPpm);
  }
}

// A host clock read against itself where the least delay fell by 300 us
// over the first seven seconds (programs starting beside busy cores), then
// stayed, against one 50 ppm off with a flat least delay; both seen
// through the same scatter of each second's least (1 s windows, datagrams
// every 2.5 ms). The fall reads as a drift at first, in the newer half of
// the windows as well; a few seconds after it ends, that half reads one
// clock. The drift's newer half reads the drift throughout.
TEST(TimelineRateEstimatorTest, TheNewerHalfOfALeastDelayThatFellAndStayedReadsOneClock) {
  for (const auto& [fell, line] : {std::pair{true, TimelineRateEstimator::Line::envelope},
                                   std::pair{false, TimelineRateEstimator::Line::envelope},
                                   std::pair{true, TimelineRateEstimator::Line::averaged},
                                   std::pair{false, TimelineRateEstimator::Line::averaged}}) {
    SCOPED_TRACE(std::string(fell ? "one clock, the least delay falling for 7 s" : "50 ppm") +
                 (line == TimelineRateEstimator::Line::averaged ? ", averaged" : ", envelope"));
    std::mt19937 random(3);
    std::exponential_distribution<double> late(1 / 0.0005);
    std::uniform_real_distribution<double> scatter(0, 0.00006);
    TimelineRateEstimator estimator(1.0, false, 1.0, line);
    bool ledAstray = false;
    double load = 0;
    for (int k = 0; k < 8000; ++k) {
      const double built = 100.0 + k * 0.0025;
      const double t = k * 0.0025;
      if (k % 100 == 0) load = scatter(random);
      const double fall = fell ? 0.0003 * std::max(0.0, 1 - t / 7) : 0.0;
      const double arrival = built * (fell ? 1.0 : 1 - 50e-6) + fall + load + late(random);
      if (!estimator.observe(arrival, built)) continue;
      const TimelineRateEstimator::Estimate held = estimator.heldEstimate();
      if (!held.valid) continue;
      const bool rulesOut = std::abs(held.ppm) > 2 * held.errorPpm && std::abs(held.recentPpm) > 2 * held.errorPpm;
      if (fell) {
        ledAstray = ledAstray || rulesOut;
        if (t >= 14) {
          EXPECT_FALSE(rulesOut) << "at " << t << " s: " << held.ppm << " +- " << held.errorPpm << ", newer half "
                                 << held.recentPpm;
        }
      } else if (t >= 10) {
        EXPECT_TRUE(rulesOut) << "at " << t << " s: " << held.ppm << " +- " << held.errorPpm << ", newer half "
                              << held.recentPpm;
        EXPECT_NEAR(held.recentPpm, 50, 2 * held.errorPpm);
      }
    }
    if (fell) {
      EXPECT_TRUE(ledAstray) << "the fall never read as a drift: nothing shown";
    }
  }
}

// A fit that loses its footing (windows on a 40 ppm line for eight
// seconds, then flat: its halves disagree by 40 ppm) is no longer valid,
// and the last valid estimate still says 40 ppm with the error it claimed
// then. Held, it carries the fit's doubt and its newer half instead.
TEST(TimelineRateEstimatorTest, AHeldEstimateCarriesTheDoubtOfAFitThatLostItsFooting) {
  TimelineRateEstimator estimator(1.0, false, 1.0);
  std::mt19937 random(9);
  std::uniform_real_distribution<double> scatter(0, 0.000005);
  bool doubted = false;
  for (int k = 0; k < 6400 && !doubted; ++k) {
    const double t = k * 0.0025;
    const double arrival = 100.0 + t - 40e-6 * std::min(t, 8.0) + scatter(random);
    if (!estimator.observe(arrival, 100.0 + t)) continue;
    const TimelineRateEstimator::Estimate& now = estimator.estimate();
    const TimelineRateEstimator::Estimate& last = estimator.lastEstimate();
    const TimelineRateEstimator::Estimate held = estimator.heldEstimate();
    if (now.valid) {
      EXPECT_EQ(held.errorPpm, now.errorPpm);
      EXPECT_EQ(held.recentPpm, now.recentPpm);
      continue;
    }
    if (!last.valid || now.windows < TimelineRateEstimator::kMinimumWindows) continue;
    doubted = true;
    SCOPED_TRACE("at " + std::to_string(t) + " s");
    EXPECT_NEAR(last.ppm, 40, 1);
    EXPECT_LT(last.errorPpm, TimelineRateEstimator::kMaximumErrorPpm);
    EXPECT_EQ(held.ppm, last.ppm);
    EXPECT_GT(held.errorPpm, TimelineRateEstimator::kMaximumErrorPpm);
    EXPECT_LT(std::abs(held.recentPpm), 2 * held.errorPpm);
  }
  EXPECT_TRUE(doubted);
}

// A reset forgets the sightings (a new timeline) but not the last rate.
TEST(TimelineRateEstimatorTest, AResetKeepsTheLastEstimate) {
  TimelineRateEstimator estimator = run(Sender{250, 5.0});
  ASSERT_TRUE(estimator.estimate().valid);
  estimator.reset();
  EXPECT_FALSE(estimator.estimate().valid);
  EXPECT_EQ(estimator.windowsClosed(), 0);
  EXPECT_TRUE(estimator.lastEstimate().valid);
  EXPECT_NEAR(estimator.lastEstimate().ppm, 250, 1e-6);
}

}  // namespace
}  // namespace ardvex
